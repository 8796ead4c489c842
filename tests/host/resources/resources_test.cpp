// The launcher template as binutils and icoutils see it: PE32+ GUI image for Windows 6.0 that
// imports only system libraries, and its icon group, version record and manifest, read back
// from the raw resource bytes.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <cstdint>
#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "harness.h"

namespace {

using namespace talvek::test;


// A host tool's standard output; the test fails when the tool does.
std::string toolOutput(const std::string& command)
{
    ToolRun run = runTool(command);
    // Throwing ends the test before an empty or partial output is parsed as if it were the tool's
    // answer.
    if (run.status != 0)
        throw std::runtime_error(command + " failed");
    return run.out;
}

// The --raw switch yields the resource bytes as stored. Without it wrestool would turn an icon
// group into a complete .ico file, and the offsets checked below would not apply.
std::string rawResource(const fs::path& exe, int type, int name)
{
    return toolOutput("wrestool -x --raw -t " + std::to_string(type) + " -n " + std::to_string(name) + " " + shellQuoted(exe));
}

// Little-endian read: the bytes B0 04 give 0x04B0, which is 1200. The casts to unsigned char keep
// a byte such as B0 from being sign-extended and spoiling the upper half.
std::uint16_t u16(const std::string& bytes, std::size_t at)
{
    // The last readable offset is size minus 2. Throwing here turns a truncated resource into a
    // failed test, and parseVersionNode relies on it while it scans for the end of a key.
    if (at + 2 > bytes.size())
        throw std::out_of_range("read beyond " + std::to_string(bytes.size()) + " bytes");
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8);
}

std::uint32_t u32(const std::string& bytes, std::size_t at)
{
    // The upper half is widened before the shift, since a 16-bit value would be promoted to signed
    // int and a set top bit would overflow it.
    return u16(bytes, at) | static_cast<std::uint32_t>(u16(bytes, at + 2)) << 16;
}

// Big-endian, the byte order of PNG: 00 00 01 00 gives 256. A read past the end throws through
// at().
std::uint32_t u32be(const std::string& bytes, std::size_t at)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value = value << 8 | static_cast<unsigned char>(bytes.at(at + i));
    return value;
}

// "Field<blanks>value" lines of objdump -p.
std::string headerField(const std::string& dump, const std::string& field)
{
    std::smatch match;
    // The field name goes into the pattern unescaped, so it must hold no regex characters.
    // Anchoring at a line start keeps Subsystem from matching inside MajorSubsystemVersion. Blanks
    // before the value are dropped, but a tab within it stays, which is why the expected texts
    // contain one. A missing field gives a placeholder that shows up in the failed comparison.
    if (!std::regex_search(dump, match, std::regex("(^|\n)" + field + "[ \t]+([^\n]*)")))
        return "<no " + field + ">";
    return match[2];
}

TEST(LauncherImage, IsGuiPe32PlusForWindows6ImportingSystemLibrariesOnlyShell32AndAdvapi32Delayed)
{
    std::string dump = toolOutput("x86_64-w64-mingw32-objdump -p " + shellQuoted(launcherTemplate()));
    EXPECT_EQ(headerField(dump, "Magic"), "020b\t(PE32+)");
    EXPECT_EQ(headerField(dump, "Subsystem"), "00000002\t(Windows GUI)");
    EXPECT_EQ(headerField(dump, "MajorSubsystemVersion"), "6");
    EXPECT_EQ(headerField(dump, "MinorSubsystemVersion"), "0");
    EXPECT_EQ(headerField(dump, "MajorOSystemVersion"), "6");
    EXPECT_EQ(headerField(dump, "MinorOSystemVersion"), "0");

    // A set, because the order of the DLLs in the dump carries no meaning. The exact comparison
    // also fails when a DLL moves from the delayed to the ordinary imports.
    std::set<std::string> imports;
    std::regex dllName("DLL Name: ([^\n]+)");
    for (std::sregex_iterator it(dump.begin(), dump.end(), dllName), end; it != end; ++it)
        imports.insert((*it)[1]);
    EXPECT_EQ(imports, (std::set<std::string>{"KERNEL32.dll", "msvcrt.dll"}));
    // shell32 is bound on the first folder lookup and advapi32 on the kept folder's first
    // security call: their names and functions stand in the delayed import's tables, which
    // objdump does not list.
    std::string image = readFile(launcherTemplate());
    // These searches run over the raw file, so they prove that the names are present but not which
    // table holds them. Together with the exact import set above, they tell a delayed import from
    // an ordinary one.
    EXPECT_NE(image.find("shell32.dll"), std::string::npos);
    EXPECT_NE(image.find("SHGetFolderPathW"), std::string::npos);
    EXPECT_NE(image.find("advapi32.dll"), std::string::npos);
    EXPECT_NE(image.find("GetSecurityInfo"), std::string::npos);
}

// type, name, language of every resource wrestool lists.
std::set<std::tuple<int, int, int>> resourceList(const fs::path& exe)
{
    std::set<std::tuple<int, int, int>> list;
    std::istringstream lines(toolOutput("wrestool -l " + shellQuoted(exe)));
    std::regex entry("--type=(\\d+) --name=(\\d+) --language=(\\d+) .*");
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        // The pattern must cover the whole line and accepts numeric types, names and languages
        // only. Anything else, such as a resource with a textual name, is recorded as a failure,
        // and the loop goes on so that the remaining resources are still listed.
        if (!std::regex_match(line, match, entry)) {
            ADD_FAILURE() << "unexpected resource: " << line;
            continue;
        }
        list.emplace(std::stoi(match[1]), std::stoi(match[2]), std::stoi(match[3]));
    }
    return list;
}

// Triples of type, name and language, as resourceList returns them. The packed launcher is checked
// against the same set plus its attached data, so a resource added to the template is entered
// once, here.
const std::set<std::tuple<int, int, int>> templateResources = {
    {3, 1, 0}, {3, 2, 0}, {3, 3, 0}, {3, 4, 0}, {3, 5, 0}, {3, 6, 0}, {3, 7, 0},  // icon images
    {14, 1, 0},  // icon group
    {16, 1, 0},  // version record
    {24, 1, 0},  // manifest
    {10, 31, 0},  // the third-party notices (RCDATA)
};

TEST(LauncherResources, TemplateHasEveryResourceButTheAttachedDataAtLanguageZero)
{
    EXPECT_EQ(resourceList(launcherTemplate()), templateResources);
}

// The pieces of the toolchain's runtime each template links, as the link map its build writes
// names them: exactly those whose terms resources/notices.cmake and docs/licences.md were written
// for. A toolchain that brings in another piece (winpthreads, say) fails here, so that its terms
// are looked up and the notices completed before templates ship without them. Import stubs of
// system DLLs are no code of anyone's.
TEST(LauncherResources, NoticesCoverEveryRuntimePieceTheTemplatesLink)
{
    // Compared for equality below, so a piece that is no longer linked fails the test just as a
    // new one does. The entries are written as the patterns below capture them: a bare object
    // name, or archive(member) without the folder.
    std::set<std::string> covered = {"crt2u.o", "crtbegin.o", "crtend.o", "libgcc.a(_chkstk_ms.o)", "libgcc.a(_ctors.o)"};
    for (const char* piece : {"CRT_fp10", "_newmode", "cinitexe", "crt0_w", "crt_handler", "gccmain", "merr", "mingw_helpers",
                              "natstart", "pesect", "pseudo-reloc-list", "pseudo-reloc", "tlsmcrt", "tlssup", "tlsthrd",
                              "udllargc", "usermatherr", "wildcard", "xncommod", "xtxtmode"})
        covered.insert(std::string("libmingw32.a(lib64_libmingw32_a-") + piece + ".o)");
    for (const char* piece : {"delay-f", "delay-n", "delayimp", "dmisc", "gdtoa", "gmisc", "mingw_matherr", "mingw_pformat",
                              "mingw_vfprintf", "mingw_vsnprintf", "misc", "strnlen", "wcsnlen"})
        covered.insert(std::string("libmingwex.a(lib64_libmingwex_a-") + piece + ".o)");
    // These pieces carry the end of their prefix themselves, because members of libmsvcrt.a come
    // with either common_a- or extra_a- in their names.
    for (const char* piece : {"common_a-acrt_iob_func", "common_a-mbrtowc", "common_a-wcrtomb", "extra_a-__p__commode",
                              "extra_a-__p__fmode", "extra_a-__p__wcmdln", "extra_a-invalid_parameter_handler",
                              "extra_a-mingw_lock"})
        covered.insert(std::string("libmsvcrt.a(lib64_libmsvcrt_") + piece + ".o)");

    // The first pattern takes archive members from lines that start with the path itself, the
    // second takes single objects from LOAD lines. Both require a path under /usr and capture what
    // follows the last folder, so /usr/x/libgcc.a(_ctors.o) gives libgcc.a(_ctors.o). Objects from
    // other places, and indented lines of the map, do not match.
    const std::regex member(R"(^/usr/\S*/(lib[^/\s]+\.a\([^)\s]+\))$)"), object(R"(^LOAD /usr/\S*/([^/\s]+\.o)$)");
    // Import stubs are told by a member name of word characters alone that ends in s and digits, h
    // or t. The hyphen in lib64_libmingwex_a-mingw_pformat.o keeps that piece from being dropped
    // as a stub, although its name ends in t.
    const std::regex importStub(R"(^lib\w+\.a\(lib\w+?(s\d+|h|t)\.o\)$)");
    for (const char* name : {"launcher", "launcher-console"}) {
        SCOPED_TRACE(name);
        std::istringstream map(readFile(windowsBuild() / "launcher" / (std::string(name) + ".map")));
        std::set<std::string> linked;
        for (std::string line; std::getline(map, line);) {
            std::smatch match;
            // Each regex_match overwrites match, so the capture inserted below belongs to the
            // pattern that succeeded. A stub falls through to the object pattern, which rejects it
            // because the line does not start with LOAD.
            if ((std::regex_match(line, match, member) && !std::regex_match(match[1].str(), importStub)) ||
                std::regex_match(line, match, object))
                linked.insert(match[1]);
        }
        EXPECT_EQ(linked, covered);
    }
}

TEST(LauncherResources, PackedLauncherCarriesAttachedDataAsRcdata27AtLanguageZero)
{
    TempDir dir;
    std::string resource = quickContainer(entryStream({{u"a.txt", "alpha"}}));
    makeLauncher(dir / "app.exe", resource);
    auto expected = templateResources;
    expected.emplace(10, 27, 0);
    EXPECT_EQ(resourceList(dir / "app.exe"), expected);
    // The listing shows only that the entry exists; this comparison shows that the container can
    // be read back byte for byte, with no padding added.
    EXPECT_EQ(rawResource(dir / "app.exe", 10, 27), resource);
}

TEST(LauncherResources, IconGroupHoldsSevenImagesOfTheirSizesAndFormats)
{
    const fs::path exe = launcherTemplate();
    std::string group = rawResource(exe, 14, 1);
    ASSERT_EQ(u16(group, 0), 0);  // reserved
    ASSERT_EQ(u16(group, 2), 1);  // icons
    ASSERT_EQ(u16(group, 4), 7);
    // A 6-byte header and seven entries of 14 bytes make 104. This is asserted before the loop
    // because the entry offsets there depend on it.
    ASSERT_EQ(group.size(), 6u + 7 * 14);
    const int sizes[7] = {16, 24, 32, 48, 64, 128, 256};
    for (int i = 0; i < 7; ++i) {
        SCOPED_TRACE("icon " + std::to_string(i + 1));
        // The third icon's entry, for example, starts at 6 + 14 * 2 = 34.
        std::size_t entry = 6 + 14 * static_cast<std::size_t>(i);
        int size = sizes[i];
        std::string image = rawResource(exe, 3, i + 1);
        // The group names its images in order, with their sizes (256 written as 0) and depth.
        EXPECT_EQ(static_cast<unsigned char>(group[entry]), size % 256);
        EXPECT_EQ(static_cast<unsigned char>(group[entry + 1]), size % 256);
        EXPECT_EQ(u16(group, entry + 6), 32);
        EXPECT_EQ(u32(group, entry + 8), image.size());
        // The entry's last field is the resource name of the image it describes, so it has to
        // equal the name used to extract that image above.
        EXPECT_EQ(u16(group, entry + 12), i + 1);
        if (size < 256) {
            // Uncompressed 32-bit bitmap: header, colour rows, and the 1-bit mask rows.
            EXPECT_EQ(u32(image, 0), 40u);
            EXPECT_EQ(u32(image, 4), static_cast<std::uint32_t>(size));
            // The stored height counts the colour rows and the mask rows together, so a 16-pixel
            // icon says 32.
            EXPECT_EQ(u32(image, 8), static_cast<std::uint32_t>(2 * size));
            EXPECT_EQ(u16(image, 12), 1);
            EXPECT_EQ(u16(image, 14), 32);
            EXPECT_EQ(u32(image, 16), 0u);  // BI_RGB
            // Mask rows hold one bit per pixel and are padded to 4 bytes: 24 pixels take 4 bytes,
            // 48 take 8. The 16-pixel image therefore has 40 + 1024 + 64 = 1128 bytes.
            std::size_t maskRow = (static_cast<std::size_t>(size) + 31) / 32 * 4;
            EXPECT_EQ(image.size(), 40 + static_cast<std::size_t>(size * size * 4) + maskRow * size);
        } else {
            // PNG whose header chunk says 256 x 256, 8 bits per channel, colour with alpha.
            ASSERT_GE(image.size(), 33u);
            // The 33 bytes required above are the 8-byte signature and the complete header chunk:
            // length, name, 13 bytes of data and checksum. The fixed offsets below all lie within
            // them.
            EXPECT_EQ(image.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
            EXPECT_EQ(image.substr(12, 4), "IHDR");
            EXPECT_EQ(u32be(image, 16), 256u);
            EXPECT_EQ(u32be(image, 20), 256u);
            EXPECT_EQ(image[24], 8);
            EXPECT_EQ(image[25], 6);
        }
    }
}

// One node of a version record: length, value length, type, key, value, children, each
// aligned to 4 bytes from the record's start.
struct VersionNode {
    // Kept without its terminating zero, so it compares directly with a literal.
    std::u16string key;
    // 1 marks a text value, which also changes the unit in which the value's length is counted.
    std::uint16_t type = 0;
    // The raw bytes, terminator included for text; textValue decodes them.
    std::string value;
    std::vector<VersionNode> children;
};

// Rounds up to a multiple of 4: 38 becomes 40, and 40 stays 40.
std::size_t aligned(std::size_t at)
{
    return (at + 3) & ~std::size_t{3};
}

// Parses the node at offset at and, by recursion, its children. The whole record is passed down
// with an offset rather than a slice, because alignment counts from the record's start. Malformed
// lengths throw.
VersionNode parseVersionNode(const std::string& bytes, std::size_t at)
{
    std::size_t length = u16(bytes, at);
    std::size_t valueLength = u16(bytes, at + 2);
    VersionNode node;
    node.type = u16(bytes, at + 4);
    std::size_t end = at + length;
    // The minimum of 6 covers the three header words. It also guarantees progress, since the
    // parent's loop advances by this length and a zero would keep it on the same child for good.
    if (length < 6 || end > bytes.size())
        throw std::runtime_error("version node at " + std::to_string(at) + " has length " + std::to_string(length));
    std::size_t pos = at + 6;
    while (char16_t unit = u16(bytes, pos)) {
        node.key += unit;
        pos += 2;
    }
    // Skips the terminator and then the padding. In the root node the 15-character key starts at 6
    // and its terminator ends at 38, so the 52-byte value starts at 40 and the first child at 92.
    pos = aligned(pos + 2);
    // Text values count UTF-16 units (their terminator included), binary values bytes.
    std::size_t valueBytes = node.type == 1 ? 2 * valueLength : valueLength;
    if (pos + valueBytes > end)
        throw std::runtime_error("version node value runs past its node");
    node.value = bytes.substr(pos, valueBytes);
    pos = aligned(pos + valueBytes);
    // Whatever is left within the node's length is children. In a leaf, pos has already reached or
    // passed end, so the loop does not run.
    while (pos < end) {
        node.children.push_back(parseVersionNode(bytes, pos));
        pos = aligned(pos + u16(bytes, pos));
    }
    return node;
}

// Drops trailing zero units, so a value compares equal to a literal whatever terminator or zero
// padding follows it. An odd last byte is ignored.
std::u16string textValue(const std::string& value)
{
    std::u16string text;
    for (std::size_t i = 0; i + 1 < value.size(); i += 2)
        text += static_cast<char16_t>(u16(value, i));
    while (!text.empty() && text.back() == 0)
        text.pop_back();
    return text;
}

TEST(LauncherResources, VersionRecordCarriesTheFixedFieldsAndStrings)
{
    std::string record = rawResource(launcherTemplate(), 16, 1);
    VersionNode root = parseVersionNode(record, 0);
    EXPECT_EQ(u16(record, 0), record.size());
    EXPECT_EQ(root.key, u"VS_VERSION_INFO");

    const std::string& fixed = root.value;
    // Asserted first, since the reads below use fixed offsets up to 48, and the last of them ends
    // at exactly 52.
    ASSERT_EQ(fixed.size(), 52u);
    EXPECT_EQ(u32(fixed, 0), 0xFEEF04BDu);  // signature
    // Each version takes two 32-bit words with two numbers apiece, the higher half first:
    // 0x00010000 is 1.0 and 0x00000003 is 0.3.
    EXPECT_EQ(u32(fixed, 8), 0x00010000u);   // file version 1.0.0.3
    EXPECT_EQ(u32(fixed, 12), 0x00000003u);
    EXPECT_EQ(u32(fixed, 16), 0x00010000u);  // product version 1.0.0.0
    EXPECT_EQ(u32(fixed, 20), 0x00000000u);
    EXPECT_EQ(u32(fixed, 24), 0x3Fu);        // flags mask
    EXPECT_EQ(u32(fixed, 28), 0u);           // flags
    EXPECT_EQ(u32(fixed, 32), 4u);           // 32-bit Windows
    EXPECT_EQ(u32(fixed, 36), 1u);           // application
    EXPECT_EQ(u32(fixed, 40), 0u);           // subtype
    EXPECT_EQ(u32(fixed, 44), 0u);           // date
    EXPECT_EQ(u32(fixed, 48), 0u);

    ASSERT_EQ(root.children.size(), 2u);
    const VersionNode& stringInfo = root.children[0];
    EXPECT_EQ(stringInfo.key, u"StringFileInfo");
    ASSERT_EQ(stringInfo.children.size(), 1u);
    const VersionNode& table = stringInfo.children[0];
    // Language and code page in hexadecimal: 0000 and 04b0, that is 1200. The Translation value
    // checked at the end has to name the same pair.
    EXPECT_EQ(table.key, u"000004b0");
    std::map<std::u16string, std::u16string> strings;
    for (const VersionNode& entry : table.children) {
        EXPECT_EQ(entry.type, 1) << "text value expected for this key";
        EXPECT_TRUE(entry.children.empty());
        // emplace keeps the first value and reports false for a repeated key, so a duplicate
        // cannot hide behind the map.
        EXPECT_TRUE(strings.emplace(entry.key, textValue(entry.value)).second) << "a key appears twice";
    }
    const std::map<std::u16string, std::u16string> expected = {
        {u"CompanyName", u"Orlesk Co., Ltd."},
        {u"ProductName", u"fendral"},
        {u"FileDescription", u"Orlesk DXF\u30B3\u30F3\u30D0\u30FC\u30BF\u30FC"},  // Orlesk DXFコンバーター
        {u"ProductVersion", u"1.0.0.0"},
        {u"FileVersion", u"1.0.0.3"},
        {u"OriginalFilename", u"fendral.exe"},
        {u"InternalName", u"fendral"},
    };
    EXPECT_TRUE(strings == expected) << "the string table differs";
    // Names the keys that differ. It has to follow the comparison of the whole maps, because
    // strings[key] inserts an empty entry for a missing key. The narrowing of the key for the
    // message works because the keys are plain ASCII.
    for (const auto& [key, value] : expected)
        EXPECT_TRUE(strings[key] == value) << "value of " << std::string(key.begin(), key.end());

    const VersionNode& varInfo = root.children[1];
    EXPECT_EQ(varInfo.key, u"VarFileInfo");
    ASSERT_EQ(varInfo.children.size(), 1u);
    EXPECT_EQ(varInfo.children[0].key, u"Translation");
    // The explicit length is needed because the literal starts with zero bytes and would otherwise
    // end up empty.
    EXPECT_EQ(varInfo.children[0].value, std::string("\x00\x00\xB0\x04", 4));  // language 0, code page 1200
}

TEST(LauncherResources, ManifestDeclaresVistaToTenLongPathsAndInvokerLevel)
{
    std::string manifest = rawResource(launcherTemplate(), 24, 1);
    std::set<std::string> supported;
    // Captures the identifier with its braces. The comparison is exact in letter case but not in
    // order, and an additional system in the manifest fails it as well.
    std::regex supportedOs("<supportedOS\\s+Id=\"(\\{[^}]*\\})\"\\s*/>");
    for (std::sregex_iterator it(manifest.begin(), manifest.end(), supportedOs), end; it != end; ++it)
        supported.insert((*it)[1]);
    EXPECT_EQ(supported, (std::set<std::string>{
                             "{e2011457-1546-43c5-a5fe-008deee3d3f0}",  // Vista
                             "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  // 7
                             "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  // 8
                             "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  // 8.1
                             "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  // 10
                         }));
    // Accepts the element with or without a namespace prefix and with blanks around the value.
    EXPECT_TRUE(std::regex_search(manifest, std::regex("<(\\w+:)?longPathAware>\\s*true\\s*</(\\w+:)?longPathAware>")));
    // The attributes are expected in this order, so swapping them in the manifest would fail the
    // test although the XML means the same.
    EXPECT_TRUE(std::regex_search(
        manifest, std::regex("<requestedExecutionLevel\\s+level=\"asInvoker\"\\s+uiAccess=\"false\"\\s*/>")));
    EXPECT_TRUE(std::regex_search(manifest, std::regex("<compatibility xmlns=\"urn:schemas-microsoft-com:compatibility.v1\">")));
}

} // namespace
