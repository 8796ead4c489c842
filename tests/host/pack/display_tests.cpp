// What talvek-pack shows of a file somebody else made: names, version strings and path templates
// escaped wherever they are printed, so that they cannot rewrite the terminal, and list --json
// carrying them exactly. Shared by the Linux build's tests and talvek-pack.exe's under wine.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli_support.h"
#include "utf.h"
#include "sample_app.h"

namespace talvek::packtest {
namespace {

using sample::programBytes;
using test::entryStream;
using test::quickContainer;

// The lone unit is appended with + because a Unicode literal may not spell an unpaired surrogate.
// ListJsonCarriesNamesAndStringsExactly compares names with this constant to pick the one entry
// that needs nameUnits.
const std::u16string loneSurrogate = std::u16string(u"lone") + char16_t(0xD800);

// Entry names that would hide an entry, show a line that is not there or turn text around, each
// with how list shows it.
struct Hostile {
    std::u16string name;
    std::string shown;
};
const Hostile hostileNames[] = {
    {u"\x1b[2K\rfake.txt", "\\x1b[2K\\x0dfake.txt"},
    {u"readme\u202Etxt.exe", "readme\\u202etxt.exe"},
    {u"tab\there\nnext", "tab\\x09here\\x0anext"},
    {u"c1\u0085\u009b31m\u007f", "c1\\u0085\\u009b31m\\x7f"},
    {u"zero\u200Bwidth\u2066\U000E0041", "zero\\u200bwidth\\u2066\\udb40\\udc41"},
    // A backslash before what reads as an escape is escaped itself; elsewhere it stays.
    {u"slash\\x1b\\u202e", "slash\\x5cx1b\\x5cu202e"},
    {u"plain\\日本\\x.txt", "plain\\日本\\x.txt"},
    {loneSurrogate, "lone\\ud800"},
};

// What in a command's output would change what the terminal shows, or "" when nothing does.
std::string hiddenText(const std::string& output)
{
    // The checks below look at UTF-16 units, so output that does not decode is reported first
    // instead of being searched.
    std::optional<std::u16string> text = utf8ToUtf16(output);
    if (!text)
        return "bytes that are not UTF-8";
    for (std::size_t i = 0; i < text->size(); ++i) {
        const char16_t unit = (*text)[i];
        // A carriage return counts as a line end only right before a line feed, as Windows
        // programs write it. Alone, it would send the cursor back to overwrite the line.
        const bool lineEnd = unit == u'\n' || (unit == u'\r' && i + 1 < text->size() && (*text)[i + 1] == u'\n');
        // These are the C0 controls, DEL with the C1 controls, zero-width characters and direction
        // marks, line separators with the bidirectional overrides, the invisible format characters
        // and the byte order mark. 0xDB40 is the high surrogate of U+E0000 to U+E03FF, where the
        // invisible tag characters lie.
        if ((unit < 0x20 && !lineEnd) || (unit >= 0x7F && unit <= 0x9F) || (unit >= 0x200B && unit <= 0x200F) ||
            (unit >= 0x2028 && unit <= 0x202E) || (unit >= 0x2060 && unit <= 0x206F) || unit == 0xFEFF ||
            unit == 0xDB40)
            return "the unit " + std::to_string(unit) + " at " + std::to_string(i);
    }
    return {};
}

bool has(const std::string& text, std::string_view part)
{
    return text.find(part) != std::string::npos;
}

class StrangersText : public ::testing::Test {
protected:
    // Builds crafted.exe in two steps: the entries go into a bare container, then attach joins it
    // to the launcher template with the version strings of another program. A failed assertion
    // here keeps the test body from running.
    void SetUp() override
    {
        // An ordinary main program comes first, which shifts each hostile name by one place in the
        // listing.
        entries.push_back({u"main.exe", programBytes("main")});
        for (const Hostile& hostile : hostileNames)
            entries.push_back({hostile.name, "data of " + hostile.shown});
        // The container stays in the folder because the JSON test also lists it on its own.
        writeFile(scratch / "payload.bin", quickContainer(entryStream(entries)));
        writeProgramWithVersion(scratch / "version.exe", versionStrings);
        exe = scratch / "crafted.exe";
        ToolRun attach = runTool({"attach", "--launcher", arg(launcherTemplatePath()), "--resource",
                                  arg(scratch / "payload.bin"), "--version-info", arg(scratch / "version.exe"), "-o",
                                  arg(exe)});
        ASSERT_EQ(attach.status, 0) << attach.err;
    }

    TempDir scratch;
    // What went into the stream, in stream order. The JSON test computes its expected names, sizes
    // and offsets from it.
    std::vector<test::TestEntry> entries;
    // The third value tries to forge a FileVersion line with a line break, and the last pair hides
    // an escape character in the key instead of the value. The JSON test compares the whole
    // vector, so order counts too.
    const std::vector<std::pair<std::u16string, std::u16string>> versionStrings = {
        {u"FileDescription", u"desc\x1b[31mred"},
        {u"ProductName", u"name\u202Egnp.exe"},
        {u"CompanyName", u"co\r\nFileVersion: 9.9"},
        {u"Odd\x1b", u"key"},
    };
    fs::path exe;
};

TEST_F(StrangersText, ListVerifyAndExtractShowNamesAndVersionStringsEscaped)
{
    ToolRun list = runTool({"list", arg(exe)});
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(hiddenText(list.out), "") << list.out;
    EXPECT_EQ(hiddenText(list.err), "") << list.err;
    std::vector<std::string> listed = lines(list.out);
    // Makes listed[i + 1] below valid for each hostile name.
    ASSERT_GT(listed.size(), std::size(hostileNames));
    for (std::size_t i = 0; i < std::size(hostileNames); ++i) {
        const std::string& line = listed[i + 1];
        // The name starts at column 16, after the size. The min keeps substr from throwing on a
        // shorter line, so that one fails the comparison instead.
        EXPECT_EQ(line.substr(std::min(line.size(), std::size_t{16})), hostileNames[i].shown);
    }
    // Whole lines are looked up, so a company name that broke its line in two would not be found.
    for (const char* line : {"FileDescription: desc\\x1b[31mred", "ProductName: name\\u202egnp.exe",
                             "CompanyName: co\\x0d\\x0aFileVersion: 9.9"})
        EXPECT_NE(std::find(listed.begin(), listed.end(), line), listed.end()) << line << "\n" << list.out;

    ToolRun verify = runTool({"verify", arg(exe)});
    EXPECT_EQ(verify.status, 1);
    EXPECT_EQ(hiddenText(verify.err), "") << verify.err;
    // Entry numbers count from 1 and main.exe is entry 1, so entry 2 is hostileNames[0] and entry
    // 4 is hostileNames[2].
    EXPECT_TRUE(has(verify.err, "entry 2 \"\\x1b[2K\\x0dfake.txt\"")) << verify.err;
    EXPECT_TRUE(has(verify.err, "entry 4 \"tab\\x09here\\x0anext\"")) << verify.err;

    ToolRun extract = runTool({"extract", arg(exe), arg(scratch / "out")});
    EXPECT_EQ(extract.status, 1);
    EXPECT_EQ(hiddenText(extract.err), "") << extract.err;
    EXPECT_TRUE(has(extract.err, "entry 2 \"\\x1b[2K\\x0dfake.txt\" is refused")) << extract.err;
}

TEST_F(StrangersText, ListJsonCarriesNamesAndStringsExactly)
{
    ToolRun list = runTool({"list", "--json", arg(exe)});
    ASSERT_EQ(list.status, 0) << list.err;
    // ASCII only: the JSON escapes carry every other character.
    EXPECT_TRUE(std::all_of(list.out.begin(), list.out.end(), [](char c) {
        return c == '\n' || c == '\r' || (c >= 0x20 && c < 0x7F);
    })) << list.out;
    const nlohmann::json json = nlohmann::json::parse(list.out);

    const nlohmann::json& listed = json.at("entries");
    ASSERT_EQ(listed.size(), entries.size());
    // Runs along the decoded stream: past an entry's header it is the offset list reports, past
    // its data it is where the next header starts.
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const nlohmann::json& entry = listed[i];
        const std::u16string& name = entries[i].name;
        // A header takes two bytes for each unit of the name and for one more unit, then eight
        // bytes. For main.exe that is 2 * 9 + 8, so its data starts at 26.
        offset += 2 * (name.size() + 1) + 8;
        EXPECT_EQ(entry.at("size").get<std::uint64_t>(), entries[i].data.size());
        EXPECT_EQ(entry.at("offset").get<std::uint64_t>(), offset) << i;
        offset += entries[i].data.size();
        if (name == loneSurrogate) {
            // No JSON string holds an unpaired surrogate: U+FFFD there, the exact units beside it.
            EXPECT_EQ(entry.at("name").get<std::string>(), "lone\xEF\xBF\xBD");
            EXPECT_EQ(entry.at("nameUnits").get<std::vector<std::uint16_t>>(),
                      std::vector<std::uint16_t>(name.begin(), name.end()));
        } else {
            // Decoding back to UTF-16 compares exact units, so a name that was escaped for display
            // or altered would fail here.
            EXPECT_EQ(utf8ToUtf16(entry.at("name").get<std::string>()), name) << i;
            EXPECT_FALSE(entry.contains("nameUnits"));
        }
    }
    EXPECT_EQ(json.at("total").at("files"), entries.size());
    // After the last entry's data the stream holds only a two-byte end marker.
    EXPECT_EQ(json.at("container").at("decoded").get<std::uint64_t>(), offset + 2);
    EXPECT_TRUE(json.at("unpack").is_null());

    const nlohmann::json& face = json.at("face");
    EXPECT_EQ(face.at("launcher"), "gui");
    EXPECT_EQ(face.at("signatureBytes"), 0);
    std::vector<std::pair<std::u16string, std::u16string>> strings;
    // Gathers the pairs in the order listed, so the comparison below also catches missing, extra
    // or swapped strings.
    for (const nlohmann::json& string : face.at("version"))
        strings.emplace_back(*utf8ToUtf16(string.at("key").get<std::string>()),
                             *utf8ToUtf16(string.at("value").get<std::string>()));
    EXPECT_EQ(strings, versionStrings);

    // A container file has neither settings nor a face.
    ToolRun bare = runTool({"list", "--json", arg(scratch / "payload.bin")});
    ASSERT_EQ(bare.status, 0) << bare.err;
    const nlohmann::json container = nlohmann::json::parse(bare.out);
    // The entries match those of the program around the same container, because offsets count from
    // the start of the decoded stream and not of the file.
    EXPECT_EQ(container.at("entries"), listed);
    EXPECT_TRUE(container.at("face").is_null());
}

TEST(Display, PathTemplateAndSettingsTextsAreEscaped)
{
    TempDir scratch;
    writeFile(scratch / "app" / "main.exe", programBytes("main"));
    const fs::path exe = scratch / "kept.exe";
    ToolRun pack = packKeptSample(scratch.path(), exe);
    ASSERT_EQ(pack.status, 0) << pack.err;
    const SettingsTexts texts{u"{CACHE_DIR}\\\x1b[8mhidden\u202E\\{PRODUCT}", u"Or\x1blesk", u"fen\u2067dral",
                              u"1.0-1.0"};
    // The texts are put in after packing, so the program carries settings that were not given to
    // pack.
    rewriteUnpackSettings(exe, texts);
    // The template's own backslash stays single and the escape for the real ESC character follows
    // it, so two backslashes stand side by side. In hostileNames, a backslash before the plain
    // letters x1b becomes \x5c instead.
    const std::string shown = "{CACHE_DIR}\\\\x1b[8mhidden\\u202e\\{PRODUCT}";

    ToolRun list = runTool({"list", arg(exe)});
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(hiddenText(list.out), "") << list.out;
    const std::vector<std::string> listed = lines(list.out);
    EXPECT_NE(std::find(listed.begin(), listed.end(), "unpack to: " + shown + " (kept folder)"), listed.end()) << list.out;

    ToolRun verify = runTool({"verify", arg(exe)});
    EXPECT_EQ(verify.status, 1);
    EXPECT_EQ(hiddenText(verify.err), "") << verify.err;
    EXPECT_TRUE(has(verify.err, "'" + shown + "'")) << verify.err;

    ToolRun json = runTool({"list", "--json", arg(exe)});
    ASSERT_EQ(json.status, 0) << json.err;
    const nlohmann::json unpack = nlohmann::json::parse(json.out).at("unpack");
    // The JSON carries the units themselves, so these compare with the raw texts and not with the
    // escaped form in shown.
    EXPECT_EQ(utf8ToUtf16(unpack.at("template").get<std::string>()), texts.spec);
    EXPECT_EQ(utf8ToUtf16(unpack.at("company").get<std::string>()), texts.company);
    EXPECT_EQ(utf8ToUtf16(unpack.at("product").get<std::string>()), texts.product);
    EXPECT_EQ(unpack.at("version"), "1.0-1.0");
    EXPECT_EQ(unpack.at("kept"), true);
    EXPECT_EQ(unpack.at("identity").get<std::string>().size(), 16u);
    ASSERT_EQ(unpack.at("entries").size(), 1u);
    EXPECT_EQ(unpack.at("entries")[0].at("name"), "main.exe");
}

TEST(Display, PathJoinedWithAnEntryNameIsEscaped)
{
    TempDir scratch;
    const std::u16string folder = u"dir\u202Egnp.exe";
    writeFile(scratch / "payload.bin",
              quickContainer(entryStream({{u"main.exe", programBytes("main")}, {folder + u"\\inner.txt", "x"}})));
    // An ordinary file already has the name of the folder that entry 2 needs. The folder cannot be
    // made, and the error has to print a path on disk as well as the entry name.
    writeFile(scratch / "out" / utf8Path(*utf16ToUtf8(folder, true)), "a file where the entry needs a folder");
    ToolRun extract = runTool({"extract", arg(scratch / "payload.bin"), arg(scratch / "out")});
    EXPECT_EQ(extract.status, 1);
    EXPECT_EQ(hiddenText(extract.err), "") << extract.err;
    EXPECT_TRUE(has(extract.err, "dir\\u202egnp.exe: ")) << extract.err;
    // The backslash between folder and file is the entry's own separator and stays as it is, since
    // what follows does not read as an escape.
    EXPECT_TRUE(has(extract.err, "entry 2 \"dir\\u202egnp.exe\\inner.txt\"")) << extract.err;
}

} // namespace
} // namespace talvek::packtest
