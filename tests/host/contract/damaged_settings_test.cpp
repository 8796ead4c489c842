// The damaged settings table (tests/contract/damaged_settings.h) run against both sides: each row
// edits the settings resource of one packed .exe, which then runs under wine with its own TEMP and
// current folder and goes through verify and list of both builds of talvek-pack.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "both_builds.h"
#include "damaged_settings.h"
#include "harness.h"
#include "table_rows.h"
#include "pe_image.h"
#include "unpack_settings.h"

namespace {

using namespace talvek::test;
using talvek::contracttest::damagedSettingsCases;
using talvek::contracttest::DamagedSettingsCase;
using talvek::contracttest::SettingsEdit;
using talvek::contracttest::SettingsField;
using talvek::contracttest::SettingsTaken;
using talvek::packtest::PackBuild;
using talvek::packtest::packBuilds;

using Bytes = std::vector<std::uint8_t>;

// Both refusals end with status 2, so these texts are what tells one from the other.
const std::string headerMessage = "Error, couldn't find attached data header.\r\n";
const std::string decodeMessage = "Error, couldn't decode attached data.\r\n";
const std::string readme = "read me\r\n";
// The top bit is set, so the comparison also covers exit statuses that would be negative as a
// signed number.
constexpr std::uint32_t childExit = 0x9E77C0DEu;
// Differs from childExit and from 2, so the status alone separates a child that ran, a refusal and
// an abnormal end.
constexpr std::uint32_t abnormalEndStatus = 0xC0000409u;

// Where each field of a settings resource starts; for a text, where its terminator is.
struct SettingsLayout {
    // Indexed by the field's enum value. The extra slot is for SettingsField::end, which holds the
    // total length, so end has to stay the highest value used.
    std::size_t start[static_cast<int>(SettingsField::end) + 1] = {};
    std::size_t terminator[static_cast<int>(SettingsField::end) + 1] = {};

    std::size_t& at(SettingsField field) { return start[static_cast<int>(field)]; }
    // Means something only for texts; for a number the slot stays 0. The text itself is the bytes
    // from at(field) up to, but not including, this offset.
    std::size_t& endOf(SettingsField field) { return terminator[static_cast<int>(field)]; }
};

// The layout of settings as talvek-pack writes them (whole, well formed).
SettingsLayout layoutOf(const Bytes& settings)
{
    // Both lambdas move one shared cursor, so the order of the calls below is the format itself.
    // The five numbers take 4 + 4 + 4 + 4 + 8 = 24 bytes, which puts the path template at 24.
    SettingsLayout layout;
    std::size_t at = 0;
    auto number = [&](SettingsField field, std::size_t width) {
        layout.at(field) = at;
        at += width;
    };
    auto text = [&](SettingsField field) {
        layout.at(field) = at;
        // Looks at whole units, as a plain letter has a zero high byte. An empty text stops at
        // once, with its start equal to its terminator, and still takes two bytes.
        while (settings.at(at) != 0 || settings.at(at + 1) != 0)
            at += 2;
        layout.endOf(field) = at;
        at += 2;
    };
    number(SettingsField::signature, 4);
    number(SettingsField::format, 4);
    number(SettingsField::flags, 4);
    number(SettingsField::entryCount, 4);
    number(SettingsField::identity, 8);
    text(SettingsField::pathTemplate);
    text(SettingsField::company);
    text(SettingsField::product);
    text(SettingsField::version);
    // The entry count, low byte first. Offset 12 follows from the three 4-byte numbers before it
    // and has to change with them.
    const std::uint32_t count = settings[12] | settings[13] << 8 | settings[14] << 16 | settings[15] << 24;
    for (std::uint32_t entry = 0; entry < count; ++entry) {
        bool first = entry == 0;
        // Every entry after the first writes the same last slots, so the final one stays. With the
        // two entries packed here, entry 1 is the last; with a single entry those slots would stay
        // 0.
        number(first ? SettingsField::firstEntrySize : SettingsField::lastEntrySize, 8);
        text(first ? SettingsField::firstEntryName : SettingsField::lastEntryName);
    }
    layout.at(SettingsField::end) = at;
    return layout;
}

// Has to agree with the widths layoutOf gives to number(); otherwise a number edit would leave
// half a field or run into the next one. Only number fields have a meaningful answer here, though
// the texts also fall to 4.
std::size_t widthOf(SettingsField field)
{
    switch (field) {
    case SettingsField::identity:
    case SettingsField::firstEntrySize:
    case SettingsField::lastEntrySize:
        return 8;
    default:
        return 4;
    }
}

// Low byte first, so x becomes 78 00. No terminator is added, because the replaced text keeps the
// one it had.
Bytes units(std::u16string_view text)
{
    Bytes bytes;
    for (char16_t unit : text) {
        bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    return bytes;
}

Bytes edited(Bytes settings, const DamagedSettingsCase& row)
{
    // Offsets are taken before anything changes. They hold for one edit only, since most edits
    // move what comes after them.
    SettingsLayout layout = layoutOf(settings);
    const std::size_t start = layout.at(row.field);
    switch (row.edit) {
    case SettingsEdit::none:
        break;
    case SettingsEdit::cut:
        // The value counts from the start of the field: identity starts at 16, so a value of 3
        // leaves 19 bytes, which cuts that number in the middle.
        settings.resize(start + static_cast<std::size_t>(row.value));
        break;
    case SettingsEdit::number:
        for (std::size_t byte = 0; byte < widthOf(row.field); ++byte)
            settings[start + byte] = static_cast<std::uint8_t>(row.value >> (8 * byte));
        break;
    case SettingsEdit::textOfUnits:
    case SettingsEdit::longFolder: {
        // The value is the number of x units. For longFolder the template adds 7 units before them
        // and 13 after, so 200 gives a text of 220.
        std::u16string text(static_cast<std::size_t>(row.value), u'x');
        if (row.edit == SettingsEdit::longFolder)
            text = u"{TEMP}\\" + text + u"_{PID}_{TIME}";
        Bytes replacement = units(text);
        // Stops short of the terminator, so the new text is still ended. The iterators are made
        // anew for the insert because erase invalidates the old ones.
        settings.erase(settings.begin() + static_cast<std::ptrdiff_t>(start),
                       settings.begin() + static_cast<std::ptrdiff_t>(layout.endOf(row.field)));
        settings.insert(settings.begin() + static_cast<std::ptrdiff_t>(start), replacement.begin(), replacement.end());
        break;
    }
    case SettingsEdit::unterminated: {
        auto terminator = settings.begin() + static_cast<std::ptrdiff_t>(layout.endOf(row.field));
        // Takes out both bytes of the zero unit and nothing else. The text then runs on into the
        // bytes of the next field, or to the end of the resource if it was the last name.
        settings.erase(terminator, terminator + 2);
        break;
    }
    case SettingsEdit::appended:
        settings.insert(settings.end(), static_cast<std::size_t>(row.value), 0);
        break;
    }
    return settings;
}

// The .exe talvek-pack packs from probe.exe and data/readme.txt with the rows' path template.
std::string packedExe(const fs::path& scratch)
{
    writeFile(scratch / "app" / "probe.exe", readFile(probeExe()));
    writeFile(scratch / "app" / "data" / "readme.txt", readme);
    // The template fixes the folder name up to the time, which lets the test recognise the folder
    // from the process id alone.
    talvek::packtest::ToolRun pack = talvek::packtest::runTool(talvek::packtest::packArguments(
        scratch / "app", "probe.exe", scratch / "packed.exe",
        {"--level", "1", "--unpack-to", "{TEMP}\\contract_{PID}_{TIME}"}));
    if (pack.status != 0)
        throw std::runtime_error("talvek-pack pack failed: " + pack.err);
    return readFile(scratch / "packed.exe");
}

// image with its settings resource replaced by `settings` in `language`.
std::string withSettings(const std::string& image, const Bytes& settings, std::uint16_t language)
{
    Bytes out;
    // Language 0 takes the path of the key the settings were found under, and replaces them there.
    if (language == 0) {
        out = talvek::pe::setResource(bytesOf(image), talvek::pack::unpackSettingsKey, settings);
    } else {
        // Every RCDATA resource goes, then the attached data comes back as it was and the settings
        // in the other language.
        std::optional<Bytes> attached = talvek::pe::findResource(bytesOf(image), talvek::pe::attachedDataKey);
        // The attached data is handed over as a stream with its length beside it, so it is wrapped
        // here.
        std::istringstream data(std::string(attached->begin(), attached->end()));
        // Same type and id as the usual settings, with only the language changed. It has to
        // outlive the call below, which gets a pointer to it.
        const talvek::pe::Resource moved{{talvek::pe::resourceTypeRcdata, talvek::pack::unpackSettingsKey.id, language}, settings};
        std::ostringstream written;
        talvek::pe::writeImageWithResource(bytesOf(image), talvek::pe::attachedDataKey, data, attached->size(), written,
                                           nullptr, {&moved, 1});
        // str() returns a new string at each call, so it is kept once; begin and end taken from
        // two calls would belong to different strings.
        std::string text = written.str();
        out.assign(text.begin(), text.end());
    }
    return std::string(out.begin(), out.end());
}

class DamagedSettings : public ::testing::TestWithParam<DamagedSettingsCase> {};

// One edited .exe serves all the checks: the launcher runs it first, then both builds verify and
// list that same file.
TEST_P(DamagedSettings, LauncherVerifyAndListOnTheSameExe)
{
    const DamagedSettingsCase& row = GetParam();
    TempDir root("talvek-contract-settings");
    const std::string image = packedExe(root.path());
    std::optional<Bytes> settings = talvek::pe::findResource(bytesOf(image), talvek::pack::unpackSettingsKey);
    ASSERT_TRUE(settings.has_value()) << "talvek-pack wrote no settings";
    const fs::path exe = root / "bin" / "fendral.exe";
    writeFile(exe, withSettings(image, edited(*settings, row), row.language));
    const fs::path temp = root / "temp", cwd = root / "cwd", report = root / "report.txt";
    fs::create_directories(temp);
    fs::create_directories(cwd);

    {
        SCOPED_TRACE("the launcher");
        WineJob job;
        job.app = exe;
        job.cwd = cwd;
        job.temp(temp);
        job.set("TALVEK_PROBE_REPORT", windowsPath(report));
        job.set("TALVEK_PROBE_EXIT", std::to_string(childExit));
        job.timeoutMs = 30000;
        WineRun run = runUnderWine(job);
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(fileTree(cwd), std::vector<std::string>{});
        // Whatever the outcome, the .exe has to be the only thing in its folder, so neither the
        // launcher nor the child may write beside it.
        EXPECT_EQ(fileTree(root / "bin"), std::vector<std::string>{"fendral.exe " + std::to_string(fs::file_size(exe))});
        // Known only after the run, as the process id is part of the name. The time is left open
        // and matched as digits further down.
        const std::string folder = "contract_" + std::to_string(run.pid) + "_";
        switch (row.launcher) {
        case SettingsTaken::runs:
        case SettingsTaken::runsKept: {
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err, "");
            EXPECT_EQ(run.status, childExit) << std::hex << run.status;
            ASSERT_TRUE(fs::exists(report)) << "the child did not run";
            auto seen = parseReport(readFile(report));
            // The child ran from the folder the template names, with every entry beside it.
            std::smatch ranIn;
            std::string self = reportValue(seen, "self");
            std::string prefix = windowsPath(temp) + "\\";
            // Fatal because the substr below relies on it: a shorter path would make it throw.
            ASSERT_EQ(self.rfind(prefix, 0), 0u) << self;
            std::string below = self.substr(prefix.size());
            // Matches, for example, contract_52_1234\probe.exe, and group 1 keeps the folder name
            // for the kept case. The match points into the searched string, so that string has to
            // be a named variable that lives on.
            EXPECT_TRUE(std::regex_match(below, ranIn, std::regex("(" + folder + "[0-9]+)\\\\probe[.]exe"))) << self;
            std::vector<std::string> files = {"data\\readme.txt " + std::to_string(readme.size()),
                                              "probe.exe " + std::to_string(readFile(probeExe()).size())};
            std::vector<std::string> left;
            // Without this branch left stays empty, so a plain run has to remove its folder from
            // TEMP.
            if (row.launcher == SettingsTaken::runsKept) {
                // The kept folder stays, complete, with its marker.
                std::string kept = ranIn.size() > 1 ? ranIn[1].str() : "?";
                // Goes in front because the lists are compared in order and the child reports the
                // 16-byte marker before the other files.
                files.insert(files.begin(), ".onefile-complete 16");
                left = {kept + "/", kept + "/.onefile-complete 16", kept + "/data/", kept + "/data/readme.txt " +
                        std::to_string(readme.size()), kept + "/probe.exe " + std::to_string(readFile(probeExe()).size())};
            }
            EXPECT_EQ(reportValues(seen, "file"), files);
            EXPECT_EQ(fileTree(temp), left);
            break;
        }
        case SettingsTaken::refusesAsDamaged:
        case SettingsTaken::refusesTheProgramPath:
            // The two refusals share every check but the message. Unlike a failed decode of the
            // frames, neither may leave a folder in TEMP.
            EXPECT_EQ(run.out, row.launcher == SettingsTaken::refusesAsDamaged ? headerMessage : decodeMessage);
            EXPECT_EQ(run.err, "");
            EXPECT_EQ(run.status, 2u) << std::hex << run.status;
            EXPECT_FALSE(fs::exists(report)) << "the child ran";
            EXPECT_EQ(fileTree(temp), std::vector<std::string>{});
            break;
        // An abnormal end is silent on both streams and has to come without a child or a folder
        // left in TEMP, so the status is its only sign.
        case SettingsTaken::endsAbnormally:
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err, "");
            EXPECT_EQ(run.status, abnormalEndStatus) << std::hex << run.status;
            EXPECT_FALSE(fs::exists(report)) << "the child ran";
            EXPECT_EQ(fileTree(temp), std::vector<std::string>{});
            break;
        }
    }

    for (const PackBuild& build : packBuilds) {
        SCOPED_TRACE(build.name());
        talvek::packtest::ToolRun verify = build.run({"verify", build.path(exe)});
        if (row.verifyPasses) {
            EXPECT_EQ(verify.status, 0) << verify.err;
            // The two entries are probe.exe and data/readme.txt.
            EXPECT_NE(verify.out.find(": ok, 2 entries"), std::string::npos) << verify.out;
        } else {
            // The same .exe that gets status 1 here still has to get 0 from list below, so damaged
            // settings fail the one command and not the other.
            EXPECT_EQ(verify.status, 1);
            EXPECT_NE(verify.err.find(row.verifySays), std::string::npos) << verify.err;
            EXPECT_EQ(verify.out, "");
        }
        // list shows what it can read of the settings and never fails on them.
        talvek::packtest::ToolRun list = build.run({"list", build.path(exe)});
        EXPECT_EQ(list.status, 0) << list.err;
        EXPECT_NE(list.out.find(row.listShows), std::string::npos) << list.out;
    }
}

// Each row becomes a test of its own, named by testName. gtest needs these names to be unique and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, DamagedSettings, ::testing::ValuesIn(damagedSettingsCases),
                         [](const auto& info) { return talvek::contracttest::testName(info.param); });

// The contract itself, row by row: what verify passes, the launcher runs.
TEST(DamagedSettingsContract, VerifyPassesNothingTheLauncherRefuses)
{
    // Two outcomes count as taken, with the folder removed or kept. An abnormal end doesn't, so
    // verify has to reject those settings just like the ones the launcher refuses with a message.
    talvek::contracttest::expectVerifyPassesOnlyWhatTheLauncherTakes(damagedSettingsCases, [](const auto& row) {
        return row.launcher == SettingsTaken::runs || row.launcher == SettingsTaken::runsKept;
    });
}

} // namespace
