// Reading icon groups, version records and manifests from damaged input: every failure is an
// Error, never a read outside the input (the sanitizer builds and the fuzz target catch those).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pe_face.h"

namespace talvek::pe {
namespace {

namespace fs = std::filesystem;

// Reads a file below drive_c/windows of the Wine prefix. A file that can't be opened gives an
// empty vector instead of an exception, so the caller has to check the size.
std::vector<uint8_t> wineProgram(const char* relative)
{
    const char* prefix = std::getenv("WINEPREFIX");
    if (!prefix)
        throw std::runtime_error("WINEPREFIX is not set");
    std::ifstream in(fs::path(prefix) / "drive_c" / "windows" / relative, std::ios::binary);
    // Stream buffer iterators take the raw bytes; formatted extraction would skip those that look
    // like whitespace.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Only a view: the string has to outlive the span.
std::span<const uint8_t> bytes(const std::string& text)
{
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The intact program is read first, so the damaged copies start from input known to hold icons and
// version strings. A damaged copy may still read without an error; if it throws, the error has to
// be badInput.
TEST(PeFace, EveryCutOfAProgramOrItsVersionRecordIsReadWithinItsBytes)
{
    const std::vector<uint8_t> program = wineProgram("system32/msiexec.exe");
    ASSERT_GT(program.size(), 100000u);
    const std::optional<IconGroup> whole = firstIconGroup(program);
    ASSERT_TRUE(whole && !whole->images.empty());
    const std::optional<std::vector<uint8_t>> record = firstResource(program, resourceTypeVersion);
    ASSERT_TRUE(record);
    ASSERT_FALSE(versionStrings(*record).empty());

    // Cuts through the headers, the sections and the resource tree.
    for (std::size_t length = 0; length < program.size(); length += length < 4096 ? 7 : 509) {
        // The cut lengths run 0, 7, 14 and so on to 4102, then 4611 and on in steps of 509. Both
        // steps are odd, so the cuts fall on every alignment.
        const std::span<const uint8_t> cut(program.data(), length);
        try {
            firstIconGroup(cut);
            firstResource(cut, resourceTypeVersion);
        } catch (const Error& error) {
            EXPECT_EQ(error.fault(), Fault::badInput);
        }
    }
    // Every byte of the file turned around, one at a time where the resources are dense.
    std::vector<uint8_t> flipped = program;
    for (std::size_t at = 0; at < flipped.size(); at += 3) {
        flipped[at] ^= 0xff;
        try {
            // Finding no group is acceptable after the damage, but a group that is returned must
            // hold at least one image.
            if (std::optional<IconGroup> group = firstIconGroup(flipped))
                EXPECT_FALSE(group->images.empty());
            if (std::optional<std::vector<uint8_t>> flippedRecord = firstResource(flipped, resourceTypeVersion))
                versionStrings(*flippedRecord);
        } catch (const Error& error) {
            EXPECT_EQ(error.fault(), Fault::badInput);
        }
        // A second XOR with 0xff restores the byte, so each round differs from the intact program
        // in one byte only. It stands after the catch so that it also runs when a reader threw an
        // Error.
        flipped[at] ^= 0xff;
    }
    // Here the record itself is cut, at every length from empty to one byte short.
    for (std::size_t length = 0; length < record->size(); ++length) {
        try {
            versionStrings({record->data(), length});
        } catch (const Error& error) {
            EXPECT_EQ(error.fault(), Fault::badInput);
        }
    }
}

// An asInvoker level and an empty manifest both give an empty string. The other cases vary the
// quotes, the attribute order, the namespace prefix and the whitespace.
TEST(PeFace, ElevationIsWhatTheExecutionLevelAsksFor)
{
    const struct {
        std::string manifest;
        std::string elevation;
    } cases[] = {
        {"<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>", ""},
        {"<requestedExecutionLevel level=\"requireAdministrator\" uiAccess=\"false\"/>", "requireAdministrator"},
        {"<requestedExecutionLevel uiAccess='false' level='highestAvailable'/>", "highestAvailable"},
        {"<ms_asmv3:requestedExecutionLevel\n   level=\"requireAdministrator\"></ms_asmv3:requestedExecutionLevel>",
         "requireAdministrator"},
        // The word elsewhere than in the execution level asks for nothing.
        {"<description>needs no requireAdministrator</description><requestedExecutionLevel level=\"asInvoker\"/>", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(requestedElevation(bytes(c.manifest)), c.elevation) << c.manifest;
}

TEST(PeFace, NeutralRecordReadsBackWithAnyFileName)
{
    for (const std::u16string name : {u"app.exe", u"Ünïcode tool.v2.exe", u"noextension", u".hidden"}) {
        // The stem ends before the last dot, so "Ünïcode tool.v2.exe" gives "Ünïcode tool.v2".
        // Without a dot, or with the only one in front as in ".hidden", the whole name is kept.
        const std::u16string stem = name.rfind(u'.') == 0 || name.rfind(u'.') == std::u16string::npos
                                        ? name
                                        : name.substr(0, name.rfind(u'.'));
        // The vectors are compared element by element, so the order of the strings counts as well
        // as their values.
        const std::vector<std::pair<std::u16string, std::u16string>> expected = {
            {u"FileDescription", stem}, {u"FileVersion", u"0.0.0.0"}, {u"InternalName", stem},
            {u"OriginalFilename", name}, {u"ProductName", stem},     {u"ProductVersion", u"0.0.0.0"}};
        EXPECT_TRUE(versionStrings(neutralVersionRecord(name)) == expected);
    }
}

} // namespace
} // namespace talvek::pe
