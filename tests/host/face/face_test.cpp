// What a packed .exe shows of itself: the main program's icon group and version record (or a
// neutral record), an .ico or another program's by choice, or the launcher's own; read back with
// wrestool and compared byte for byte with the programs they came from. Then signing the packed
// .exe afterwards with osslsigncode, and running it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>

#include "harness.h"
#include "pe_image.h"

namespace talvek::test {
namespace {

// The path is compiled in through a macro, so the tests start the real program as a process and
// judge it by its output, exit status and files.
fs::path tool()
{
    return TALVEK_PACK_BINARY;
}

// Throws when the variable is unset, so a missing Wine setup fails a test with that message
// instead of a confusing path under the current folder.
fs::path windowsFolder()
{
    const char* prefix = std::getenv("WINEPREFIX");
    if (!prefix)
        throw std::runtime_error("WINEPREFIX is not set");
    return fs::path(prefix) / "drive_c" / "windows";
}

// Third-party programs: an icon group and a version record; an icon group, no version record;
// six icon groups and a version record; a version record and no icon.
fs::path msiexec() { return windowsFolder() / "system32" / "msiexec.exe"; }
fs::path notepad() { return windowsFolder() / "system32" / "notepad.exe"; }
fs::path regedit() { return windowsFolder() / "regedit.exe"; }
fs::path winver() { return windowsFolder() / "system32" / "winver.exe"; }

// Standard error is folded into the output, so warnings and errors land in the same `out` that the
// tests search. `main` and `more` go into the shell line unquoted: callers must quote anything in
// `more` that holds spaces, backslashes or braces.
ToolRun pack(const fs::path& app, const std::string& main, const fs::path& out, const std::string& more = "")
{
    return runTool(shellQuoted(tool()) + " pack " + shellQuoted(app) + " --main " + main + " -o " + shellQuoted(out) +
                       " --launcher " + shellQuoted(launcherTemplate()) + " --level 3 " + more + " 2>&1",
                   true);
}

// A folder holding a copy of `program` alone, packed to `out`.
ToolRun packProgram(const TempDir& scratch, const fs::path& program, const fs::path& out, const std::string& more = "")
{
    // Both calls tolerate what an earlier call left, so one scratch folder can serve several packs
    // in a row. The folder holds the program alone only as long as each call with that scratch
    // names the same program.
    fs::create_directories(scratch / "app");
    fs::copy_file(program, scratch / "app" / program.filename(), fs::copy_options::overwrite_existing);
    return pack(scratch / "app", program.filename().string(), out, more);
}

// An empty result throws as well as a failed run. Without that, comparing two raw() results could
// succeed because both resources were missing.
std::string raw(const fs::path& exe, int type, const std::string& name)
{
    ToolRun run = runTool("wrestool -x --raw -t " + std::to_string(type) + " -n " + name + " " + shellQuoted(exe));
    if (run.status != 0 || run.out.empty())
        throw std::runtime_error("wrestool found no resource " + std::to_string(type) + "/" + name + " in " + exe.string());
    return run.out;
}

// The names of the resources of `type`, in wrestool's order (the file's).
std::vector<std::string> names(const fs::path& exe, int type)
{
    std::vector<std::string> found;
    std::istringstream listing(runTool("wrestool -l -t " + std::to_string(type) + " " + shellQuoted(exe)).out);
    // Only lines of this shape count, so anything else wrestool prints is passed over. The
    // captured name stops at the first space.
    const std::regex entry("--type=\\d+ --name=([^ ]+) --language=\\d+ .*");
    for (std::string line; std::getline(listing, line);) {
        std::smatch match;
        // A resource stored in several languages gives one line per language under the same name.
        // Comparing with the last name found folds such neighbours into one entry; equal names
        // that are not adjacent would both stay.
        if (std::regex_match(line, match, entry) && (found.empty() || found.back() != match[1]))
            found.push_back(match[1]);
    }
    return found;
}

// Reads a little-endian 16-bit value: bytes 34 12 give 0x1234. A read past the end throws, so a
// truncated resource ends the test with a message rather than reading stray memory.
unsigned u16(const std::string& bytes, std::size_t at)
{
    if (at + 2 > bytes.size())
        throw std::out_of_range("read past " + std::to_string(bytes.size()) + " bytes");
    // The casts matter because plain char may be signed: a byte such as 0xEF would otherwise widen
    // to a negative number and set all the upper bits of the result.
    return static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8;
}

// The image ids a stored icon group names, in its order.
std::vector<std::string> groupIds(const std::string& group)
{
    std::vector<std::string> ids;
    // A stored group has a 6-byte header with the image count at offset 4, then 14-byte entries
    // whose last two bytes are the image id. The ids therefore sit at offsets 18, 32, 46 and so
    // on.
    for (unsigned i = 0; i < u16(group, 4); ++i)
        ids.push_back(std::to_string(u16(group, 6 + 14 * i + 12)));
    return ids;
}

// Used where order must not count: a group names its images in its own order, while the listing
// follows the file's resource directory.
std::set<std::string> asSet(const std::vector<std::string>& list)
{
    return {list.begin(), list.end()};
}

// The icon group of `exe` is `group`, and its icon images are exactly those the group names, each
// the bytes `image(id)` gives.
template <class Image>
void expectIconGroup(const fs::path& exe, const std::string& group, Image image)
{
    // A failed ASSERT leaves only this helper, not the test that called it, so the caller goes on
    // to its next check.
    ASSERT_EQ(names(exe, 14), std::vector<std::string>{"1"});
    // Comparing inside EXPECT_TRUE keeps the binary bytes out of the failure message, which
    // EXPECT_EQ would print.
    EXPECT_TRUE(raw(exe, 14, "1") == group) << "the icon group differs";
    // Equality in both directions: an image the group names must exist, and no other icon image,
    // such as one left from the launcher's own icon, may remain.
    EXPECT_EQ(asSet(names(exe, 3)), asSet(groupIds(group)));
    for (const std::string& id : groupIds(group))
        EXPECT_TRUE(raw(exe, 3, id) == image(id)) << "icon image " << id << " differs";
}

// A version record's strings and fixed versions, read on their own terms: nodes of length, value
// length, type and key, each aligned to 4 bytes.
struct VersionRecord {
    // Strings from every string table go into this one map, so if a record has several tables, the
    // last one read wins for a repeated key.
    std::map<std::string, std::string> strings;
    // Thirteen 32-bit words in stored order. Word 0 is the signature, words 2 and 3 are the file
    // version and words 4 and 5 the product version, high half first.
    std::vector<unsigned> fixed; // the VS_FIXEDFILEINFO words
};

// Turns UTF-16 into one char per unit by keeping the low byte, stopping at a zero unit or at
// `end`. That is exact for ASCII. For other text it loses the high byte, though the length still
// equals the number of units, which readNodes relies on to find a value.
std::string narrow(const std::string& bytes, std::size_t at, std::size_t end)
{
    std::string text;
    for (; at + 2 <= end && u16(bytes, at) != 0; at += 2)
        text += static_cast<char>(u16(bytes, at));
    return text;
}

// Walks the sibling nodes between `at` and `end` and calls itself for their children. Depth 0 is
// the record's root, 1 the blocks below it, 2 the string tables, 3 the single strings. Offsets
// count from the start of the whole resource, because the 4-byte alignment does too.
void readNodes(const std::string& bytes, std::size_t at, std::size_t end, int depth, VersionRecord& record)
{
    while (at + 6 <= end) {
        // The stored length leaves out the padding after the node, so the next sibling starts at
        // the rounded-up end: a node at 0 with length 53 is followed by one at 56.
        const std::size_t length = u16(bytes, at), next = (at + length + 3) & ~std::size_t{3};
        // A length below the 6-byte header could leave `at` where it is and loop forever, and one
        // past `end` would read into the parent's neighbour. Both throw.
        if (length < 6 || at + length > end)
            throw std::runtime_error("version node length " + std::to_string(length));
        const std::string key = narrow(bytes, at + 6, at + length);
        // The value follows the 6-byte header, the key at two bytes a character and its 2-byte
        // terminator, rounded up to 4. For the root key VS_VERSION_INFO, 15 characters, that is 6
        // + 30 + 2 = 38, so the value starts at 40.
        const std::size_t value = (at + 6 + 2 * key.size() + 2 + 3) & ~std::size_t{3};
        if (depth == 0) {
            // Each word is put together from two halves, the low one first: 0x04bd and 0xfeef make
            // 0xfeef04bd. The root is taken to have a full fixed part; a resource too short for it
            // makes u16 throw.
            for (std::size_t i = 0; i < 13; ++i)
                record.fixed.push_back(u16(bytes, value + 4 * i) | u16(bytes, value + 4 * i + 2) << 16);
            // The field at offset 2 is the value's length, in bytes for the root. With the usual
            // 52 bytes the children start at 40 + 52 = 92, which is already aligned.
            readNodes(bytes, value + u16(bytes, at + 2), at + length, 1, record);
        } else if (depth == 3) {
            // The end of the node bounds the read, so a string that has no value, where `value`
            // may lie at or past that end, comes out empty.
            record.strings[key] = narrow(bytes, value, at + length);
        } else if (key == "StringFileInfo" || depth == 2) {
            // At depth 1 only the string block is entered, and a block such as VarFileInfo is
            // stepped over. At depth 2 the key is a language and code page, which differs between
            // programs, so any key is accepted.
            readNodes(bytes, value, at + length, depth + 1, record);
        }
        // Rounding can carry this past `end` after the last node; the loop condition then stops
        // the walk.
        at = next;
    }
}

VersionRecord versionRecord(const std::string& bytes)
{
    VersionRecord record;
    readNodes(bytes, 0, bytes.size(), 0, record);
    return record;
}

// What list says of the face: its lines from "icon:" on.
std::vector<std::string> faceLines(const fs::path& exe)
{
    ToolRun run = runTool(shellQuoted(tool()) + " list " + shellQuoted(exe));
    std::vector<std::string> all = lines(run.out);
    // Whatever list prints ahead of the icon line is dropped, so the callers can count from a
    // fixed place: index 0 is the icon and the last line is the signature.
    auto icon = std::find_if(all.begin(), all.end(), [](const std::string& l) { return l.starts_with("icon: "); });
    if (run.status != 0 || icon == all.end())
        throw std::runtime_error("list failed: " + run.out);
    return {icon, all.end()};
}

TEST(PackedFace, WearsTheMainProgramsFirstIconGroupAndVersionRecordOrANeutralRecord)
{
    for (const fs::path& main : {msiexec(), regedit(), notepad()}) {
        SCOPED_TRACE(main.string());
        // A new folder for each program keeps the earlier one out of the packed folder.
        TempDir scratch;
        const fs::path out = scratch / "packed.exe";
        ToolRun run = packProgram(scratch, main, out);
        ASSERT_EQ(run.status, 0) << run.out;
        // Warnings share this output, so a single line means that only the normal report was
        // printed.
        EXPECT_EQ(lines(run.out).size(), 1u) << "no warning expected: " << run.out;

        // The first group in the file's order is the one expected. For a program with several
        // groups, taking any other would show up in the byte comparison.
        const std::string group = raw(main, 14, names(main, 14).front());
        expectIconGroup(out, group, [&](const std::string& id) { return raw(main, 3, id); });

        ASSERT_EQ(names(out, 16), std::vector<std::string>{"1"});
        const VersionRecord packed = versionRecord(raw(out, 16, "1"));
        const std::vector<std::string> versions = names(main, 16);
        if (!versions.empty()) {
            EXPECT_TRUE(raw(out, 16, "1") == raw(main, 16, versions.front())) << "the version record differs";
        } else {
            const std::string stem = main.stem().string(), file = main.filename().string();
            // The whole map is compared, so an additional string in the neutral record fails as
            // surely as a missing one.
            EXPECT_EQ(packed.strings, (std::map<std::string, std::string>{
                                          {"FileDescription", stem}, {"FileVersion", "0.0.0.0"}, {"InternalName", stem},
                                          {"OriginalFilename", file}, {"ProductName", stem}, {"ProductVersion", "0.0.0.0"}}));
            ASSERT_EQ(packed.fixed.size(), 13u);
            EXPECT_EQ(packed.fixed[0], 0xfeef04bdu);
            for (std::size_t word = 2; word < 6; ++word)
                EXPECT_EQ(packed.fixed[word], 0u) << "version word " << word;
        }
        // The launcher's manifest stays: long paths, run as invoker.
        EXPECT_TRUE(raw(out, 24, "1") == raw(launcherTemplate(), 24, "1"));

        std::vector<std::string> listed = faceLines(out);
        // One icon line, six strings and one signature line make eight.
        ASSERT_EQ(listed.size(), 8u);
        EXPECT_TRUE(listed[0].starts_with("icon: ")) << listed[0];
        // Each image is printed as width x height, as in "16x16 32-bit", so the number of 'x'
        // characters is the number of images in the group.
        EXPECT_EQ(std::count(listed[0].begin(), listed[0].end(), 'x'), static_cast<long>(groupIds(group).size())) << listed[0];
        const char* keys[] = {"FileDescription", "ProductName", "CompanyName", "FileVersion", "ProductVersion",
                              "LegalCopyright"};
        for (int i = 0; i < 6; ++i) {
            auto value = packed.strings.find(keys[i]);
            // A string the record lacks is still listed, as "(none)", which keeps the line
            // positions the same for every program.
            EXPECT_EQ(listed[1 + i], std::string(keys[i]) + ": " + (value == packed.strings.end() ? "(none)" : value->second));
        }
        EXPECT_EQ(listed[7], "signature: none");
    }
}

TEST(PackedFace, ThirtyTwoBitMainProgramGivesItsIconAndVersionRecordToo)
{
    // PE32 keeps its data directories 16 bytes nearer its optional header's start than PE32+.
    TempDir scratch;
    // The resource script gives both the icon group and the version record the name 1, so the
    // checks below can ask for "1" without looking the names up first.
    writeFile(scratch / "x86.rc", "1 ICON \"" + (sourceDir() / "resources" / "launcher.ico").string() +
                                      "\"\n1 VERSIONINFO\nFILEVERSION 1,2,3,4\nBEGIN\nBLOCK \"StringFileInfo\"\n"
                                      "BEGIN\nBLOCK \"040904b0\"\nBEGIN\nVALUE \"FileDescription\", \"x86 tool\"\n"
                                      "END\nEND\nEND\n");
    writeFile(scratch / "x86.c", "int main(void) { return 7; }\n");
    ToolRun build = runTool("cd " + shellQuoted(scratch.path()) +
                                " && i686-w64-mingw32-windres x86.rc -O coff -o x86.res && "
                                "i686-w64-mingw32-gcc -mwindows x86.c x86.res -o x86.exe",
                            true);
    ASSERT_EQ(build.status, 0) << build.out;
    const fs::path main = scratch / "x86.exe";
    ToolRun run = packProgram(scratch, main, scratch / "out.exe");
    ASSERT_EQ(run.status, 0) << run.out;
    expectIconGroup(scratch / "out.exe", raw(main, 14, "1"), [&](const std::string& id) { return raw(main, 3, id); });
    EXPECT_TRUE(raw(scratch / "out.exe", 16, "1") == raw(main, 16, "1"));
    EXPECT_EQ(faceLines(scratch / "out.exe")[1], "FileDescription: x86 tool");
}

// A 32-bit bitmap icon image of size x size: header, colour rows, mask rows.
std::string bitmapImage(unsigned size, char shade)
{
    // The 40 bytes start as zeros, so only the fields that differ from zero are put in below.
    std::string header(40, '\0');
    auto put = [&](std::size_t at, unsigned value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            header[at + i] = static_cast<char>(value >> (8 * i));
    };
    // The height field covers the colour rows and the mask rows together, hence twice the size: a
    // 16 x 16 image stores 32. The other values are the header length, the width, one plane and 32
    // bits per pixel.
    put(0, 40, 4), put(4, size, 4), put(8, 2 * size, 4), put(12, 1, 2), put(14, 32, 2);
    // Mask rows hold one bit per pixel, padded to 4 bytes: 16 pixels take 4 bytes and 48 take 8. A
    // 16 x 16 image is thus 40 + 1024 + 64 = 1128 bytes.
    return header + std::string(size * size * 4, shade) + std::string((size + 31) / 32 * 4 * size, '\0');
}

// An .ico of `images` ({size, bytes}), its directory naming each in turn.
std::string iconFile(const std::vector<std::pair<unsigned, std::string>>& images)
{
    std::string directory = {0, 0, 1, 0, static_cast<char>(images.size()), 0}, data;
    // Image data begins after the 6-byte header and the 16-byte entries, so at 6 + 64 = 70 for
    // four images.
    std::size_t offset = 6 + 16 * images.size();
    for (const auto& [size, bytes] : images) {
        std::string entry(16, '\0');
        // Width and height have one byte each, and the format writes 256 as 0, which is what the
        // remainder gives.
        entry[0] = entry[1] = static_cast<char>(size % 256);
        entry[4] = 1, entry[6] = 32;
        for (int i = 0; i < 4; ++i) {
            entry[8 + i] = static_cast<char>(bytes.size() >> (8 * i));
            // The offset uses the data gathered so far, so it has to be worked out before this
            // image's bytes are added. The first image of a one-image file gets offset 22.
            entry[12 + i] = static_cast<char>((offset + data.size()) >> (8 * i));
        }
        directory += entry;
        data += bytes;
    }
    return directory + data;
}

// A PNG's signature and header chunk for a 256 x 256 RGBA image, and some data.
const std::string pngImage = std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x01\0\0\0\x01\0\x08\x06\0\0\0", 29) +
                             std::string(300, '\x5a');

TEST(PackedFace, IconAndVersionInfoOptionsTakeTheirFilesInstead)
{
    TempDir scratch;
    const std::vector<std::pair<unsigned, std::string>> images = {
        {16, bitmapImage(16, 'a')}, {32, bitmapImage(32, 'b')}, {48, bitmapImage(48, 'c')}, {256, pngImage}};
    // The images differ in size and fill, so a swapped or misnumbered one fails the byte
    // comparison.
    const std::string ico = iconFile(images);
    writeFile(scratch / "app.ico", ico);

    // Every image of the .ico, numbered 1 to 4 in its order, the directory's other fields as they are.
    ToolRun run = packProgram(scratch, notepad(), scratch / "ico.exe", "--icon " + shellQuoted(scratch / "app.ico"));
    ASSERT_EQ(run.status, 0) << run.out;
    // The explicit length of 6 is needed because the text holds zero bytes and would otherwise end
    // at the first. It is the group header with a count of 4.
    std::string group = std::string("\0\0\1\0\4\0", 6);
    // A file entry has 16 bytes and a group entry 14. The first 12 are the same; the file's 4-byte
    // data offset gives way to a 2-byte id, here 1 to 4.
    for (std::size_t i = 0; i < images.size(); ++i)
        group += ico.substr(6 + 16 * i, 12) + std::string{static_cast<char>(i + 1), 0};
    expectIconGroup(scratch / "ico.exe", group,
                    [&](const std::string& id) { return images.at(std::stoul(id) - 1).second; });
    // The last image is stored with size 0 in the directory, yet it must be listed as 256x256.
    EXPECT_EQ(faceLines(scratch / "ico.exe")[0], "icon: 16x16 32-bit, 32x32 32-bit, 48x48 32-bit, 256x256 32-bit");

    // Another program's first icon group and version record.
    run = packProgram(scratch, notepad(), scratch / "exe.exe",
                      "--icon " + shellQuoted(regedit()) + " --version-info " + shellQuoted(msiexec()));
    ASSERT_EQ(run.status, 0) << run.out;
    // The main program, the icon source and the version source are three different programs, so
    // taking either resource from the wrong one shows.
    expectIconGroup(scratch / "exe.exe", raw(regedit(), 14, names(regedit(), 14).front()),
                    [&](const std::string& id) { return raw(regedit(), 3, id); });
    EXPECT_TRUE(raw(scratch / "exe.exe", 16, "1") == raw(msiexec(), 16, names(msiexec(), 16).front()));

    // attach takes them too, and keeps the launcher's otherwise.
    run = runTool(shellQuoted(tool()) + " container " + shellQuoted(scratch / "app") + " --main notepad.exe --level 3 -o " +
                      shellQuoted(scratch / "payload.bin") + " && " + shellQuoted(tool()) + " attach --launcher " +
                      shellQuoted(launcherTemplate()) + " --resource " + shellQuoted(scratch / "payload.bin") +
                      " -o " + shellQuoted(scratch / "attached.exe") + " --icon " + shellQuoted(scratch / "app.ico"),
                  true);
    // The container is made from the folder the packProgram calls above filled with notepad.exe,
    // so this step depends on them having run.
    ASSERT_EQ(run.status, 0) << run.out;
    expectIconGroup(scratch / "attached.exe", group,
                    [&](const std::string& id) { return images.at(std::stoul(id) - 1).second; });
    // No version option was given to attach, so the launcher's record must come through byte for
    // byte.
    EXPECT_TRUE(raw(scratch / "attached.exe", 16, "1") == raw(launcherTemplate(), 16, "1"));
}

// --company, --product, --version, --description and --copyright go over whichever record the .exe
// would carry: a neutral one, the main program's, or --version-info's; every other string and
// fixed field stays that record's.
TEST(PackedFace, PlainValuesGoOverTheChosenVersionRecord)
{
    const std::string all = "--company 'Orlesk Handel' --product 'Fendral Studio' --version 2.1.0.7 "
                            "--description 'Fendral drawing' --copyright '(c) 2026 Orlesk'";
    const std::map<std::string, std::string> given = {
        {"CompanyName", "Orlesk Handel"}, {"ProductName", "Fendral Studio"}, {"FileVersion", "2.1.0.7"},
        {"ProductVersion", "2.1.0.7"},    {"FileDescription", "Fendral drawing"}, {"LegalCopyright", "(c) 2026 Orlesk"}};
    // One row per kind of base record. `base` is the program whose record is expected underneath,
    // which is not always the main program: in the third row it is the one given to
    // --version-info.
    struct Case {
        fs::path main;
        std::string options;
        // The record the values go over: none for the neutral one.
        fs::path base;
        std::map<std::string, std::string> given;
        // The fixed part's file and product version words, in the order they are stored.
        std::vector<unsigned> versionWords;
    };
    const Case cases[] = {
        {notepad(), all, "", given, {0x00020001u, 0x00000007u, 0x00020001u, 0x00000007u}},
        {msiexec(), all, msiexec(), given, {0x00020001u, 0x00000007u, 0x00020001u, 0x00000007u}},
        {notepad(), "--version-info " + shellQuoted(msiexec()) + " --product Fendral --version 3", msiexec(),
         {{"ProductName", "Fendral"}, {"FileVersion", "3"}, {"ProductVersion", "3"}}, {0x00030000u, 0, 0x00030000u, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        TempDir scratch;
        ToolRun run = packProgram(scratch, c.main, scratch / "out.exe", c.options);
        ASSERT_EQ(run.status, 0) << run.out;
        const VersionRecord packed = versionRecord(raw(scratch / "out.exe", 16, "1"));
        VersionRecord expected;
        if (c.base.empty()) {
            const std::string stem = c.main.stem().string();
            expected.strings = {{"FileDescription", stem}, {"FileVersion", "0.0.0.0"}, {"InternalName", stem},
                                {"OriginalFilename", c.main.filename().string()}, {"ProductName", stem},
                                {"ProductVersion", "0.0.0.0"}};
            // Only words 6 to 12 of this list are compared below; the version words 2 to 5 are
            // checked against the case's own `versionWords`.
            expected.fixed = {0xfeef04bdu, 0x00010000u, 0, 0, 0, 0, 0x3fu, 0, 0x00040004u, 1, 0, 0, 0};
        } else {
            expected = versionRecord(raw(c.base, 16, names(c.base, 16).front()));
        }
        // Laid over the base after it is complete, so given values replace the base's and strings
        // the base lacks are added.
        for (const auto& [key, value] : c.given)
            expected.strings[key] = value;
        // Comparing whole maps also proves that strings not named by an option were neither lost
        // nor changed.
        EXPECT_EQ(packed.strings, expected.strings);
        ASSERT_EQ(packed.fixed.size(), 13u);
        EXPECT_EQ(std::vector<unsigned>(packed.fixed.begin() + 2, packed.fixed.begin() + 6), c.versionWords);
        EXPECT_EQ(std::vector<unsigned>(packed.fixed.begin() + 6, packed.fixed.end()),
                  std::vector<unsigned>(expected.fixed.begin() + 6, expected.fixed.end()));

        const std::vector<std::string> listed = faceLines(scratch / "out.exe");
        for (const std::string key : {"ProductName", "FileVersion"})
            EXPECT_NE(std::find(listed.begin(), listed.end(), key + ": " + expected.strings[key]), listed.end()) << key;
    }
}

TEST(PackedFace, PlainValuesTheRecordOrTheLauncherCannotTakeAreRefused)
{
    TempDir scratch;
    // The template uses all three values as folder names, which brings the name checks into play.
    // The single quotes keep the shell away from the backslashes and braces, and the trailing
    // space separates the options added to it.
    const std::string kept = "--unpack-to '{CACHE_DIR}\\{COMPANY}\\{PRODUCT}\\{VERSION}' ";
    struct Case {
        std::string options;
        std::string problem;
    };
    // The limits are tried one step beyond: 4096 units against 4095, and 65536 against 65535. Some
    // rows give only part of the message, since it is searched for and not compared whole.
    const std::vector<Case> cases = {
        {"--company ''", "--company: the value is empty"},
        {"--product " + std::string(4096, 'p'), "--product: the value has 4096 UTF-16 units, more than the 4095"},
        {"--version 1.2.3.4.5", "--version: '1.2.3.4.5' is not a version: give one to four numbers from 0 to 65535"},
        {"--version 65536", "--version: '65536' is not a version"},
        {"--version 1..2", "--version: '1..2' is not a version"},
        {"--version v1.0", "--version: 'v1.0' is not a version"},
        {"--launcher-resources --company Orlesk", "--launcher-resources keeps the launcher's icon and version record; "
                                                  "it does not go with --company"},
        // Each value is a folder name of the kept folder, checked as the launcher makes it.
        {kept + "--company 'A/B' --product Fendral --version 2",
         "--unpack-to: the folder name '{COMPANY}' in '{CACHE_DIR}\\{COMPANY}\\{PRODUCT}\\{VERSION}' would be "
         "\"A/B\", which holds '/', a character Windows refuses in a name ({COMPANY} is the value of --company; give "
         "another with --company, or leave {COMPANY} out of the path template)"},
        {kept + "--company Orlesk --product NUL --version 2", "would be \"NUL\", which is a device name"},
        {kept + "--company Orlesk --product ' .. '", "would be \" .. \", which names no folder of its own"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        ToolRun run = packProgram(scratch, notepad(), scratch / "out.exe", c.options);
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(run.out.starts_with("talvek-pack: error: ")) << run.out;
        EXPECT_NE(run.out.find(c.problem), std::string::npos) << run.out;
        // The cases share one scratch folder, so this also depends on no earlier case having
        // written the file.
        EXPECT_FALSE(fs::exists(scratch / "out.exe"));
    }
}

TEST(PackedFace, LauncherResourcesKeepTheTemplatesIconAndVersionRecord)
{
    TempDir scratch;
    // The main program has an icon and a version record of its own, so copying them in spite of
    // the option would show.
    ToolRun run = packProgram(scratch, msiexec(), scratch / "out.exe", "--launcher-resources");
    ASSERT_EQ(run.status, 0) << run.out;
    // Icon images, icon groups, version records and manifests, by their standard resource type
    // numbers.
    for (int type : {3, 14, 16, 24}) {
        SCOPED_TRACE("type " + std::to_string(type));
        ASSERT_EQ(names(scratch / "out.exe", type), names(launcherTemplate(), type));
        for (const std::string& name : names(launcherTemplate(), type))
            EXPECT_TRUE(raw(scratch / "out.exe", type, name) == raw(launcherTemplate(), type, name)) << name;
    }
}

TEST(PackedFace, UnusableSourcesAreRefusedNamingTheFileAndNothingIsWritten)
{
    TempDir scratch;
    writeFile(scratch / "notes.txt", "not an icon");
    // Three images named, the directory cut off after the first; and one image past the file's end.
    writeFile(scratch / "cut.ico", iconFile({{16, bitmapImage(16, 'a')}}).replace(4, 1, "\3").substr(0, 22));
    std::string beyond = iconFile({{16, bitmapImage(16, 'a')}});
    // With the last byte gone, the entry still claims 1128 bytes from offset 22, up to 1150, in a
    // file of 1149.
    writeFile(scratch / "beyond.ico", beyond.substr(0, beyond.size() - 1));
    // A program whose version record is no version record.
    const std::string program = readFile(notepad());
    const std::string junk = "this is no version record";
    // The three numbers are type, name and language: a version record named 1. The program has
    // none of its own, so the junk is the only record to be found.
    std::vector<std::uint8_t> damaged = pe::setResource(
        {reinterpret_cast<const std::uint8_t*>(program.data()), program.size()}, {16, 1, 0},
        {reinterpret_cast<const std::uint8_t*>(junk.data()), junk.size()});
    writeFile(scratch / "damaged.exe", {reinterpret_cast<const char*>(damaged.data()), damaged.size()});
    // `named` is the file the error must start with. It is empty for the clash of two options,
    // where no file is at fault.
    struct Case {
        std::string options;
        fs::path named;
        std::string problem;
    };
    const std::vector<Case> cases = {
        {"--icon " + shellQuoted(scratch / "notes.txt"), scratch / "notes.txt", "is not an icon file"},
        {"--icon " + shellQuoted(scratch / "cut.ico"), scratch / "cut.ico", "names 3 images"},
        {"--icon " + shellQuoted(scratch / "beyond.ico"), scratch / "beyond.ico", "lies outside the file"},
        {"--icon " + shellQuoted(winver()), winver(), "has no icon group"},
        {"--icon " + shellQuoted(scratch / "missing.ico"), scratch / "missing.ico", "there is no such file"},
        {"--version-info " + shellQuoted(notepad()), notepad(), "has no version record"},
        {"--version-info " + shellQuoted(scratch / "notes.txt"), scratch / "notes.txt", "not a PE image"},
        {"--version-info " + shellQuoted(scratch / "damaged.exe"), scratch / "damaged.exe", "version record"},
        {"--launcher-resources --icon " + shellQuoted(regedit()), "", "does not go with --icon"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        // The main program could supply both an icon and a version record, so these cases also
        // show that an unusable source is an error and not a reason to fall back on the main
        // program.
        ToolRun run = packProgram(scratch, msiexec(), scratch / "out.exe", c.options);
        EXPECT_EQ(run.status, 1);
        const std::string prefix = "talvek-pack: error: " + (c.named.empty() ? "" : c.named.string() + ": ");
        EXPECT_TRUE(run.out.starts_with(prefix) && run.out.find(c.problem) != std::string::npos) << run.out;
        EXPECT_FALSE(fs::exists(scratch / "out.exe"));
    }
}

TEST(PackedFace, MainProgramAskingForElevationDrawsAWarning)
{
    const std::string original = readFile(notepad());
    // Only a view of `original`, which has to stay alive and unchanged while both levels build
    // their program from it.
    const std::span<const std::uint8_t> image(reinterpret_cast<const std::uint8_t*>(original.data()), original.size());
    for (const std::string level : {"requireAdministrator", "highestAvailable"}) {
        SCOPED_TRACE(level);
        TempDir scratch;
        const std::string manifest =
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
            "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\"><trustInfo "
            "xmlns=\"urn:schemas-microsoft-com:asm.v3\"><security><requestedPrivileges><requestedExecutionLevel level=\"" +
            level + "\" uiAccess=\"false\"/></requestedPrivileges></security></trustInfo></assembly>\n";
        // Makes sure the manifest set below goes under the name the program already uses, instead
        // of standing next to one with another name.
        ASSERT_EQ(names(notepad(), 24), std::vector<std::string>{"1"});
        std::vector<std::uint8_t> elevated = pe::setResource(
            image, {24, 1, 0}, {reinterpret_cast<const std::uint8_t*>(manifest.data()), manifest.size()});
        writeFile(scratch / "app" / "tool.exe", {reinterpret_cast<const char*>(elevated.data()), elevated.size()});
        ToolRun run = pack(scratch / "app", "tool.exe", scratch / "out.exe");
        ASSERT_EQ(run.status, 0) << run.out;
        // Packing succeeds all the same: the status is 0 and the warning comes first in the
        // output.
        EXPECT_TRUE(run.out.starts_with("talvek-pack: warning: " + (scratch / "app" / "tool.exe").string() +
                                        ": its manifest asks to run elevated (" + level + ")"))
            << run.out;
        // 740 is the Windows error for starting a program that needs elevation from a process
        // without it.
        EXPECT_NE(run.out.find("error 740"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("Run as administrator"), std::string::npos) << run.out;
    }
}

TEST(PackedSigning, SignedExeVerifiesRunsAndIsReported)
{
    TempDir scratch;
    ToolRun run = packProgram(scratch, probeExe(), scratch / "app.exe");
    ASSERT_EQ(run.status, 0) << run.out;
    // A throwaway key and certificate, made in the scratch folder for this run and marked for code
    // signing.
    ToolRun key = runTool("cd " + shellQuoted(scratch.path()) +
                              " && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 "
                              "-subj /CN=talvek-test -addext extendedKeyUsage=codeSigning",
                          true);
    ASSERT_EQ(key.status, 0) << key.out;
    ToolRun sign = runTool("osslsigncode sign -certs " + shellQuoted(scratch / "cert.pem") + " -key " +
                               shellQuoted(scratch / "key.pem") + " -n app -in " + shellQuoted(scratch / "app.exe") +
                               " -out " + shellQuoted(scratch / "signed.exe"),
                           true);
    ASSERT_EQ(sign.status, 0) << sign.out;
    // The self-signed certificate is its own root: the chain checks out against it alone.
    ToolRun check = runTool("osslsigncode verify -CAfile " + shellQuoted(scratch / "cert.pem") + " -in " +
                                shellQuoted(scratch / "signed.exe"),
                            true);
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_NE(check.out.find("Signature verification: ok"), std::string::npos) << check.out;

    EXPECT_EQ(faceLines(scratch / "app.exe").back(), "signature: none");
    // Kept for the comparison with verify below, which must end with exactly the same line.
    const std::string signature = faceLines(scratch / "signed.exe").back();
    EXPECT_TRUE(signature.starts_with("signature: Authenticode certificate table, ")) << signature;
    ToolRun verify = runTool(shellQuoted(tool()) + " verify " + shellQuoted(scratch / "signed.exe"), true);
    EXPECT_EQ(verify.status, 0) << verify.out;
    EXPECT_EQ(lines(verify.out).back(), signature) << verify.out;

    WineJob job;
    job.app = scratch / "signed.exe";
    // The exit value fills all 32 bits, so a status cut short or replaced on its way from the
    // probe through the launcher would not match.
    job.set("TALVEK_PROBE_QUIET", "1").set("TALVEK_PROBE_EXIT", "0xC0DE1234");
    WineRun ran = runUnderWine(job);
    EXPECT_EQ(ran.status, 0xC0DE1234u) << ran.err;

    // Packing onto a signed .exe drops its signature, which would no longer match, and says so.
    run = runTool(shellQuoted(tool()) + " pack " + shellQuoted(scratch / "app") + " --main probe.exe -o " +
                      shellQuoted(scratch / "again.exe") + " --level 3 --launcher " + shellQuoted(scratch / "signed.exe"),
                  true);
    ASSERT_EQ(run.status, 0) << run.out;
    // The launcher given here is itself a packed and signed program, so the result must carry the
    // new payload and no certificate table.
    EXPECT_NE(run.out.find("certificate"), std::string::npos) << run.out;
    EXPECT_EQ(faceLines(scratch / "again.exe").back(), "signature: none");
}

TEST(PackedFace, PackedThirdPartyProgramRuns)
{
    // regedit exports a key to a file and exits, with no window: the packed .exe does the same.
    TempDir scratch;
    ToolRun run = packProgram(scratch, regedit(), scratch / "regedit.exe");
    ASSERT_EQ(run.status, 0) << run.out;
    WineJob job;
    job.app = scratch / "regedit.exe";
    // The command line begins with the quoted program path, as Windows programs expect of their
    // first argument. The key name is quoted because it contains a space.
    job.commandLine = "\"" + windowsPath(job.app) + "\" /E " + windowsPath(scratch / "export.reg") +
                      " \"HKEY_CURRENT_USER\\Control Panel\\Desktop\"";
    WineRun ran = runUnderWine(job);
    EXPECT_EQ(ran.status, 0u) << ran.err;
    // The exit status alone would not show that the arguments reached the inner program; a file
    // with content at the requested path does.
    EXPECT_NE(readFile(scratch / "export.reg").size(), 0u);
}

} // namespace
} // namespace talvek::test
