// Telling a program the launcher can start from everything else: real images made by the cross
// compilers, every cut of real headers, and headers that say something else.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "harness.h"
#include "pe_program.h"
#include "sample_app.h"

namespace {

namespace fs = std::filesystem;
namespace pe = talvek::pe;
using Bytes = std::vector<uint8_t>;

// Converts each char to uint8_t, so bytes of 0x80 and above keep their bit pattern and later
// comparisons and shifts don't meet negative values.
Bytes load(const fs::path& path)
{
    const std::string bytes = talvek::test::readFile(path);
    return Bytes(bytes.begin(), bytes.end());
}

// Joins the two inputs of the judgement, content and file name. The default name has an ordinary
// program's extension, so tests that leave it out depend on the content alone.
std::string problem(const Bytes& bytes, std::u16string_view name = u"main.exe")
{
    return pe::programProblem(bytes, name);
}

// Lets a test expect only the telling part of a message. An empty part is found in every text, so
// acceptance has to be tested as equality with "" instead.
bool contains(const std::string& text, std::string_view part)
{
    return text.find(part) != std::string::npos;
}

// Stores the low byte first, as PE headers do: 0x14c becomes 4c 01. The checked at() throws when
// an offset lies outside the image, so a wrong offset fails the test instead of writing past the
// buffer.
void put16(Bytes& bytes, size_t at, uint16_t value)
{
    bytes.at(at) = static_cast<uint8_t>(value);
    bytes.at(at + 1) = static_cast<uint8_t>(value >> 8);
}

// Low half first, to stay little-endian across all four bytes: 0xfffffff0 is stored as f0 ff ff
// ff.
void put32(Bytes& bytes, size_t at, uint32_t value)
{
    put16(bytes, at, static_cast<uint16_t>(value));
    put16(bytes, at + 2, static_cast<uint16_t>(value >> 16));
}

// Read from disk on the first call and then shared by the tests for the rest of the run. It is
// const because each test must change or cut a copy, not the image the others use.
const Bytes& launcherTemplate()
{
    static const Bytes bytes = load(talvek::test::launcherTemplate());
    return bytes;
}

// Reads the little-endian 32-bit field at 0x3c, where an MZ file names its PE header. The indexing
// is unchecked, so the image needs at least 64 bytes.
uint32_t peOffset(const Bytes& image)
{
    return static_cast<uint32_t>(image[0x3c] | image[0x3d] << 8 | image[0x3e] << 16 | image[0x3f] << 24);
}

// Every kind of file the commands meet as a main program (pack's and container's --main, verify's
// and list's first entry, clean's kept program), with what it is called; the commands' own tests
// keep one refused and one accepted file each, end to end.
TEST(PeProgram, EachKindOfFileIsNamedAndOnlyProgramsPass)
{
    using talvek::sample::programBytes;
    using talvek::sample::ProgramHeader;
    // Goes by the string's length, so zero bytes inside the content survive.
    auto bytes = [](const std::string& text) { return Bytes(text.begin(), text.end()); };
    struct Case {
        std::u16string name;
        std::string bytes;
        std::string problem; // "" when it can be started
    };
    // The header triples are machine, characteristics and subsystem. In the characteristics 0x2000
    // marks a DLL and 0x0002 an executable image: 0x2022 has both and is refused as a DLL, while
    // 0x0020 has neither and is refused as not executable. Most messages are given only in part.
    const Case cases[] = {
        {u"run.cmd", "@echo off\r\nstart app.exe %*\r\n",
         "is a batch script, not a Windows program: the launcher starts its main program with the launcher's own "
         "command line, and Windows would run a script as \"cmd.exe /c\" with that line, which starts the launcher "
         "again, without end; make the main program an .exe (which may run the script)"},
        {u"run.cmd", "@app.exe %*\r\n", "is a batch script, not a Windows program"},
        // The name decides for a script even when its content looks like a program.
        {u"RUN.BAT", programBytes(), "is a batch script, not a Windows program"},
        {u"readme.txt", "Start app.exe.\n", "is a text file, not a Windows program (an executable image starts with \"MZ\")"},
        {u"notes.txt", "notes", "is a text file, not a Windows program"},
        {u"empty.exe", "", "is an empty file, not a Windows program"},
        {u"tool.sh", "#!/bin/sh\nexec wine app.exe\n", "is a script (it starts with \"#!\"), not a Windows program"},
        {u"random.exe", std::string("\x01\x02\x03\x00", 4),
         "is not a Windows program: an executable image starts with \"MZ\" (4d 5a), this file with 01 02"},
        {u"helper.dll", programBytes("", ProgramHeader{0x8664, 0x2022, 2}),
         "is a DLL for x86-64, not a program: a DLL cannot be started on its own; name the application's .exe"},
        {u"renamed-dll.exe", programBytes("", ProgramHeader{0x14c, 0x2102, 2}), "is a DLL for x86, not a program"},
        {u"arm32.exe", programBytes("", ProgramHeader{0x1c4, 0x0022, 2}),
         "is a program for ARM Thumb-2, which the launcher cannot start; it starts x86-64, x86 and ARM64 programs"},
        {u"object.exe", programBytes("", ProgramHeader{0x8664, 0x0020, 3}), "that is not marked as an executable image"},
        {u"efi.exe", programBytes("", ProgramHeader{0x8664, 0x0022, 10}), "is an x86-64 image for the EFI application subsystem"},
        {u"dos.exe", "MZ" + std::string(126, '\0'), "is not a Windows program: it starts with \"MZ\" but not a PE image"},
        {u"console.exe", programBytes(), ""},
        {u"gui.exe", programBytes("", ProgramHeader{0x8664, 0x0022, 2}), ""},
        {u"x86.exe", programBytes("", ProgramHeader{0x14c, 0x0102, 2}), ""},
        {u"arm64.exe", programBytes("", ProgramHeader{0xaa64, 0x0022, 3}), ""},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(std::string(test.name.begin(), test.name.end()));
        std::string said = problem(bytes(test.bytes), test.name);
        // An accepted file must yield exactly "", because contains() with an empty part would pass
        // for any refusal.
        if (test.problem.empty())
            EXPECT_EQ(said, "");
        else
            EXPECT_TRUE(contains(said, test.problem)) << said;
    }
}

TEST(PeProgram, ProgramsTheCrossCompilersMakePassAndTheirDllsDoNot)
{
    EXPECT_EQ(problem(launcherTemplate()), "");
#ifdef TALVEK_PROGRAM_FIXTURES
    const fs::path fixtures = TALVEK_PROGRAM_FIXTURES;
    EXPECT_EQ(problem(load(fixtures / "console-x86.exe")), "");
    EXPECT_EQ(problem(load(fixtures / "gui-x86-64.exe")), "");
    // Named .exe on purpose: the DLL must be recognised by its headers, not by its extension.
    EXPECT_EQ(problem(load(fixtures / "library-x86-64.dll"), u"library.exe"),
        "is a DLL for x86-64, not a program: a DLL cannot be started on its own; name the application's .exe");
    EXPECT_TRUE(contains(problem(load(fixtures / "library-x86.dll")), "is a DLL for x86, not a program"));
#else
    // Reached after the template has been judged, so that check counts even without the fixtures.
    GTEST_SKIP() << "no cross compilers: only the launcher template was judged";
#endif
}

TEST(PeProgram, EveryCutOfRealHeadersIsJudgedWithinItsBytes)
{
    // A program's headers end with the optional header's subsystem field; any shorter start of the
    // file is not enough to start it. Each cut is its own allocation, so that a read past its end
    // is a read past an allocation (caught by the sanitizers of the fuzz build).
    const Bytes& image = launcherTemplate();
    // 24 is the 4-byte signature plus the 20-byte COFF header; 70 is the subsystem's offset of 68
    // in the optional header plus its two bytes. With a PE header at 128, 221 bytes must be
    // refused and 222 accepted.
    const size_t needed = peOffset(image) + 24 + 70;
    // Starts with the empty file and runs 16 bytes past the boundary, so both sides of it are
    // tested.
    for (size_t length = 0; length <= needed + 16; ++length) {
        Bytes cut(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(length));
        std::string said = problem(cut);
        if (length < needed)
            EXPECT_NE(said, "") << length << " bytes";
        else
            EXPECT_EQ(said, "") << length << " bytes";
    }
}

TEST(PeProgram, HeadersThatSaySomethingElseAreNamed)
{
    const Bytes& image = launcherTemplate();
    const uint32_t pe = peOffset(image);
    // The COFF header follows the 4-byte signature, and the optional header follows the 20 bytes
    // of the COFF header.
    const size_t coff = pe + 4, optional = coff + 20;
    struct Case {
        std::string label;
        std::function<void(Bytes&)> change;
        std::string message;
    };
    // Each change breaks one thing in an otherwise good image. Offset 0xff0 leaves 16 of the 4096
    // bytes, too few for signature and COFF header. The 64 KiB case first grows the file to
    // 0x20000, so that 0x10000 lies inside it and only the limit can refuse it. An optional header
    // of 60 bytes ends before the subsystem at 68.
    std::vector<Case> cases = {
        {"PE header offset past the end", [](Bytes& b) { put32(b, 0x3c, 0xff0); },
         "is not a Windows program: it starts with \"MZ\" but not a PE image: the PE header offset 0xff0 lies past the end of the file"},
        {"PE header offset far past the end", [](Bytes& b) { put32(b, 0x3c, 0xfffffff0u); }, "names its PE header at offset 0xfffffff0, beyond the first 64 KiB"},
        {"PE header beyond 64 KiB", [](Bytes& b) { b.resize(0x20000); put32(b, 0x3c, 0x10000); }, "names its PE header at offset 0x10000, beyond the first 64 KiB"},
        {"16-bit program", [&](Bytes& b) { b[pe] = 'N'; b[pe + 1] = 'E'; }, "is a 16-bit Windows or OS/2 program"},
        {"PE32+ magic on x86", [&](Bytes& b) { put16(b, coff, 0x14c); }, "is a damaged executable image: an x86 image with optional header magic 0x20b (expected 0x10b)"},
        {"optional header too short", [&](Bytes& b) { put16(b, coff + 16, 60); }, "its optional header is missing or too short (60 bytes)"},
        {"native subsystem", [&](Bytes& b) { put16(b, optional + 68, 1); }, "is an x86-64 image for the native subsystem"},
        {"unknown machine", [&](Bytes& b) { put16(b, coff, 0x1234); }, "is a program for machine type 0x1234, which the launcher cannot start"},
        {"not executable", [&](Bytes& b) { put16(b, coff + 18, 0x0020); }, "not marked as an executable image"},
    };
    for (const Case& test : cases) {
        // A fresh copy for each case, so changes don't add up or reach the shared template. The
        // first 4096 bytes suffice because the headers decide.
        Bytes changed(image.begin(), image.begin() + 4096);
        test.change(changed);
        EXPECT_TRUE(contains(problem(changed), test.message)) << test.label << ": " << problem(changed);
    }
    // Batch scripts go by their name, as CreateProcessW does.
    EXPECT_TRUE(contains(problem(image, u"setup.Cmd"), "is a batch script"));
    EXPECT_TRUE(contains(problem(Bytes{0x7f, 'E', 'L', 'F', 2, 1, 1, 0}), "is an ELF program for Linux or another Unix"));
}

} // namespace
