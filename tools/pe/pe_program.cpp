// Telling a startable Windows program from everything else that can sit where one is expected.
#include "pe_program.h"

#include <algorithm>
#include <cstdio>

#include "pe_model.h"

namespace talvek::pe {

namespace {

using detail::hex;
using detail::load16;
using detail::load32;

constexpr uint16_t machineX86 = 0x14c;
constexpr uint16_t machineX64 = 0x8664;
constexpr uint16_t machineArm64 = 0xaa64;
constexpr uint16_t fileExecutableImage = 0x0002;
constexpr uint16_t fileDll = 0x2000;
constexpr uint16_t magicPe32 = 0x10b;
constexpr uint16_t magicPe32Plus = 0x20b;
constexpr uint16_t subsystemGui = 2;
constexpr uint16_t subsystemConsole = 3;
// The subsystem field sits at the same place in the PE32 and the PE32+ optional header: PE32 has
// 4 bytes more before ImageBase (BaseOfData) and 4 fewer in it.
constexpr uint32_t optSubsystem = detail::fieldOffset(&detail::OptionalHeader64::subsystem);
// Both the PE32 and the PE32+ case read the subsystem through this one offset, so a change to the
// fields of OptionalHeader64 that moves it has to stop the build.
static_assert(optSubsystem == 68);

const char* const startable = "it starts x86-64, x86 and ARM64 programs";

// The result is set into phrases such as "is a DLL for ...", so an unknown machine still yields
// readable text: 0x1234 gives "machine type 0x1234". Having a name here does not mean being
// accepted; programProblem decides that.
std::string machineName(uint16_t machine)
{
    switch (machine) {
    case machineX86: return "x86";
    case machineX64: return "x86-64";
    case machineArm64: return "ARM64";
    case 0x1c0: return "ARM";
    case 0x1c4: return "ARM Thumb-2";
    case 0x200: return "Itanium";
    case 0xa641: return "ARM64EC";
    case 0x5064: return "RISC-V 64-bit";
    default: return "machine type " + hex(machine);
    }
}

// GUI (2) and console (3) have no case, because programProblem asks for a name only after ruling
// both out.
std::string subsystemName(uint16_t subsystem)
{
    switch (subsystem) {
    case 0: return "no subsystem";
    case 1: return "the native subsystem (drivers and system processes)";
    case 5: return "the OS/2 console subsystem";
    case 7: return "the POSIX console subsystem";
    case 8: return "the Windows 9x driver subsystem";
    case 9: return "the Windows CE subsystem";
    case 10: return "the EFI application subsystem";
    case 11: return "the EFI boot service driver subsystem";
    case 12: return "the EFI runtime driver subsystem";
    case 13: return "the EFI ROM subsystem";
    case 14: return "the Xbox subsystem";
    case 16: return "the Windows boot application subsystem";
    default: return "subsystem " + std::to_string(subsystem);
    }
}

// Folds ASCII letters only, which suffices because the extensions compared are ASCII: 'B' (0x42)
// becomes 'b' (0x62).
char16_t lower(char16_t c)
{
    return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c;
}

// Only the name is folded, so the extension has to be passed in lower case: "Run.CMD" matches
// u".cmd".
bool hasExtension(std::u16string_view name, std::u16string_view extension)
{
    // A name that is nothing but the extension does not match, nor does an empty one. The test
    // also keeps the subtraction below from wrapping.
    if (name.size() <= extension.size())
        return false;
    std::u16string_view tail = name.substr(name.size() - extension.size());
    return std::equal(tail.begin(), tail.end(), extension.begin(),
        [](char16_t a, char16_t b) { return lower(a) == b; });
}

// Bytes from 0x80 up pass, so UTF-8 counts as text, while UTF-16 text in Latin letters fails on
// its zero bytes.
bool looksLikeText(std::span<const uint8_t> head)
{
    return std::none_of(head.begin(), head.end(), [](uint8_t c) {
        return c == 0 || (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1a && c != 0x1b);
    });
}

// What a file that does not start with "MZ" is.
std::string notAnImage(std::span<const uint8_t> head, std::u16string_view fileName)
{
    const std::string notProgram = ", not a Windows program";
    // Has to come first: looksLikeText accepts an empty range, and the hex dump at the end reads
    // head[0].
    if (head.empty())
        return "is an empty file" + notProgram;
    if (head.size() >= 2 && head[0] == '#' && head[1] == '!')
        return "is a script (it starts with \"#!\")" + notProgram + "; the launcher starts executable images only";
    // Goes by the name before the content is judged; further down, a script would be reported as a
    // mere text file.
    for (std::u16string_view script : {u".ps1", u".vbs", u".vbe", u".js", u".jse", u".wsf", u".wsh", u".py", u".sh"})
        if (hasExtension(fileName, script))
            return "is a script" + notProgram + "; the launcher starts executable images only";
    if (head.size() >= 4 && head[0] == 0x7f && head[1] == 'E' && head[2] == 'L' && head[3] == 'F')
        return "is an ELF program for Linux or another Unix" + notProgram;
    if (looksLikeText(head))
        return "is a text file" + notProgram + " (an executable image starts with \"MZ\")";
    char start[16];
    if (head.size() > 1)
        std::snprintf(start, sizeof start, "%02x %02x", head[0], head[1]);
    else
        std::snprintf(start, sizeof start, "%02x", head[0]);
    return "is not a Windows program: an executable image starts with \"MZ\" (4d 5a), this file with " +
        std::string(start);
}

// What an "MZ" file without a PE header is.
std::string withoutPeHeader(std::span<const uint8_t> head, const Error& error)
{
    // locatePeHeader may have failed because the head is shorter than a DOS header, and then there
    // is no offset field to read.
    if (head.size() >= detail::DosHeader::size) {
        const uint32_t offset = load32(head.data() + detail::DosHeader::peOffsetField);
        // Only two signature letters are read here, so an old header close to the end of the head
        // is still recognized. The sum is taken in 64 bits because the offset can be as high as
        // 0xffffffff.
        if (uint64_t{offset} + 2 <= head.size()) {
            const uint8_t* p = head.data() + offset;
            if ((p[0] == 'N' && p[1] == 'E') || (p[0] == 'L' && (p[1] == 'E' || p[1] == 'X')))
                return "is a 16-bit Windows or OS/2 program, which 64-bit Windows cannot start";
        }
        // Reached also when the head was cut at 64 KiB, where the missing header says nothing
        // about the file being damaged. An offset of 0x10000 is the first to get this message.
        if (uint64_t{offset} >= programHeadBytes)
            return "names its PE header at offset " + hex(offset) +
                ", beyond the first 64 KiB where executable images have it; not a program the launcher can start";
    }
    return std::string("is not a Windows program: it starts with \"MZ\" but ") + error.what() +
        " (a DOS program or a damaged image)";
}

// Callers may pass a whole file; cutting it here gives the same answer for the file as for its
// first 64 KiB.
std::span<const uint8_t> programHead(std::span<const uint8_t> file)
{
    return file.first(std::min(file.size(), programHeadBytes));
}

uint64_t optionalHeaderOffset(uint32_t peOffset)
{
    return uint64_t{peOffset} + 4 + detail::encodedSize<detail::CoffHeader>();
}

} // namespace

std::string programProblem(std::span<const uint8_t> head, std::u16string_view fileName)
{
    // CreateProcessW goes by the name here, whatever the content.
    if (hasExtension(fileName, u".cmd") || hasExtension(fileName, u".bat"))
        return "is a batch script, not a Windows program: the launcher starts its main program with the launcher's "
            "own command line, and Windows would run a script as \"cmd.exe /c\" with that line, which starts the "
            "launcher again, without end; make the main program an .exe (which may run the script)";
    head = programHead(head);
    if (head.size() < 2 || head[0] != 'M' || head[1] != 'Z')
        return notAnImage(head, fileName);
    uint32_t peOffset = 0;
    try {
        // The search sees the head only, so a header beyond it counts as absent. The Error is
        // turned into a phrase, since this function reports by its return value.
        peOffset = detail::locatePeHeader(head);
    } catch (const Error& error) {
        return withoutPeHeader(head, error);
    }
    // locatePeHeader has checked that the signature and the COFF header lie within the head, so
    // decoding needs no bounds test.
    const auto coff = detail::decode<detail::CoffHeader>(head.data() + peOffset + 4);
    const uint16_t machine = coff.machine;
    const uint16_t characteristics = coff.characteristics;
    const uint16_t optionalHeaderSize = coff.sizeOfOptionalHeader;
    const std::string kind = machineName(machine);

    // Tested before the executable flag because DLLs normally carry both flags, and this answer is
    // the more helpful one.
    if (characteristics & fileDll)
        return "is a DLL for " + kind + ", not a program: a DLL cannot be started on its own; name the application's .exe";
    if (!(characteristics & fileExecutableImage))
        return "is a PE file for " + kind + " that is not marked as an executable image (an object file or a failed "
            "link), which Windows does not start";
    // Also a precondition for the magic test below, which takes every machine other than x86 to be
    // 64-bit.
    if (machine != machineX64 && machine != machineX86 && machine != machineArm64)
        return "is a program for " + kind + ", which the launcher cannot start; " + startable;

    const uint64_t optionalHeader = optionalHeaderOffset(peOffset);
    // The declared size and the bytes at hand both have to reach the end of the subsystem field,
    // 68 + 2 = 70 bytes in. With the PE header at 0x80, the optional header starts at 0x98 and the
    // head needs at least 0xde bytes.
    if (optionalHeaderSize < optSubsystem + 2 || optionalHeader + optSubsystem + 2 > head.size())
        return "is a damaged executable image: its optional header is missing or too short (" +
            std::to_string(optionalHeaderSize) + " bytes)";
    const uint8_t* opt = head.data() + optionalHeader;
    const uint16_t magic = load16(opt);
    const uint16_t expected = machine == machineX86 ? magicPe32 : magicPe32Plus;
    if (magic != expected)
        return "is a damaged executable image: an " + kind + " image with optional header magic " + hex(magic) +
            " (expected " + hex(expected) + ")";
    const uint16_t subsystem = load16(opt + optSubsystem);
    if (subsystem != subsystemGui && subsystem != subsystemConsole)
        return "is an " + kind + " image for " + subsystemName(subsystem) +
            ", not a Windows GUI or console program, which the launcher cannot start";
    return {};
}

std::string_view subsystemWord(Subsystem subsystem)
{
    return subsystem == Subsystem::console ? "console" : "gui";
}

std::optional<Subsystem> programSubsystem(std::span<const uint8_t> head)
{
    // The empty name matches no extension, so the content alone decides here, unlike in a call
    // with the file's real name.
    if (!programProblem(head, u"").empty())
        return std::nullopt;
    // An accepted program has its headers, with the subsystem field, within the head.
    head = programHead(head);
    const uint8_t* opt = head.data() + optionalHeaderOffset(detail::locatePeHeader(head));
    // programProblem has let only two subsystem values through, so whatever is not console is GUI.
    return load16(opt + optSubsystem) == subsystemConsole ? Subsystem::console : Subsystem::gui;
}

} // namespace talvek::pe
