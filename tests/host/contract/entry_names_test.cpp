// The entry name table (tests/contract/entry_names.h) run against both sides: each row becomes a
// real packed .exe (the probe and the named entry) that runs under wine with its own TEMP and
// current folder, and the same .exe goes through verify, list and extract of both builds of
// talvek-pack. A last test holds the packer to the same table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "both_builds.h"
#include "entry_names.h"
#include "harness.h"
#include "table_rows.h"
#include "display.h"
#include "names.h"
#include "utf.h"

namespace {

using namespace talvek::test;
using talvek::contracttest::EntryNameCase;
using talvek::contracttest::entryNameCases;
using talvek::contracttest::LauncherTakes;
using talvek::packtest::PackBuild;
using talvek::packtest::packBuilds;

const std::string decodeMessage = "Error, couldn't decode attached data.\r\n";
const std::string entryData = "the entry under test\r\n";
// All 32 bits of the child's status come back through the launcher.
constexpr std::uint32_t childExit = 0x8C0DE042u;

std::string utf8(std::u16string_view text)
{
    return *talvek::utf16ToUtf8(text, false);
}

std::u16string writtenAs(const EntryNameCase& row)
{
    return row.writtenAs != nullptr ? std::u16string(row.writtenAs) : row.name.text();
}

// The prefix's serial and printer ports: plain files here (scripts/setup), whatever a name says.
std::vector<std::string> portContents()
{
    const char* prefix = std::getenv("WINEPREFIX");
    std::vector<std::string> contents;
    for (const char* kind : {"com", "lpt"})
        for (int number = 1; number <= 9; ++number) {
            fs::path port = fs::path(prefix != nullptr ? prefix : "") / "dosdevices" / (kind + std::to_string(number));
            if (!fs::is_regular_file(port))
                throw std::runtime_error(port.string() + " is not a plain file; scripts/setup points the ports at files");
            contents.push_back(port.filename().string() + " = " + readFile(port));
        }
    return contents;
}

// One row's packed .exe and the folders around its run.
class RowScene {
public:
    explicit RowScene(const EntryNameCase& row) : row_(row)
    {
        fs::create_directories(temp());
        fs::create_directories(cwd());
        fs::create_directories(exe().parent_path());
        std::vector<TestEntry> entries;
        if (row.first) {
            entries.push_back({row.name.text(), readFile(probeExe())});
        } else {
            entries.push_back({u"probe.exe", readFile(probeExe())});
            entries.push_back({row.name.text(), entryData});
        }
        makeLauncher(exe(), quickContainer(entryStream(entries)));
    }

    fs::path root() const { return root_.path(); }
    fs::path temp() const { return root() / "temp"; }
    fs::path cwd() const { return root() / "cwd"; }
    fs::path exe() const { return root() / "bin" / "fendral.exe"; }
    fs::path report() const { return root() / "report.txt"; }

    WineRun run() const
    {
        WineJob job;
        job.app = exe();
        job.cwd = cwd();
        job.temp(temp());
        job.set("TALVEK_PROBE_REPORT", windowsPath(report()));
        job.set("TALVEK_PROBE_EXIT", std::to_string(childExit));
        job.timeoutMs = 30000;
        return runUnderWine(job);
    }

    // The files the entry stream writes before the one under test, as fileTree lists them below
    // the unpack folder.
    std::vector<std::string> writtenBefore() const
    {
        if (row_.first)
            return {};
        return {"probe.exe " + std::to_string(readFile(probeExe()).size())};
    }

private:
    const EntryNameCase& row_;
    TempDir root_{"talvek-contract-names"};
};

// The one folder the run made in TEMP, "onefile_<pid>_<time>", or empty when there is none.
std::string unpackFolderIn(const fs::path& temp, std::uint32_t pid)
{
    std::string found;
    for (const auto& entry : fs::directory_iterator(temp)) {
        std::string name = entry.path().filename().string();
        EXPECT_TRUE(std::regex_match(name, std::regex("onefile_" + std::to_string(pid) + "_[0-9]+"))) << name;
        found = name;
    }
    return found;
}

void expectLauncher(const EntryNameCase& row, const RowScene& scene)
{
    std::vector<std::string> portsBefore = portContents();
    std::vector<std::string> besideBefore = fileTree(scene.root() / "bin");
    WineRun run = scene.run();
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(portContents(), portsBefore);
    EXPECT_EQ(fileTree(scene.root() / "bin"), besideBefore);
    EXPECT_EQ(fileTree(scene.cwd()), std::vector<std::string>{});

    switch (row.launcher) {
    case LauncherTakes::writes: {
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.status, childExit) << std::hex << run.status;
        ASSERT_TRUE(fs::exists(scene.report())) << "the child did not run";
        auto report = parseReport(readFile(scene.report()));
        // The child ran from the unpack folder the launcher made in TEMP, which is gone again.
        std::string self = reportValue(report, "self");
        std::string expectedFolder = windowsPath(scene.temp()) + "\\onefile_" + std::to_string(run.pid) + "_";
        EXPECT_EQ(self.rfind(expectedFolder, 0), 0u) << self;
        std::string program = row.first ? utf8(row.name.text()) : "probe.exe";
        std::string below = self.substr(std::min(self.size(), expectedFolder.size()));
        std::size_t digits = below.find_first_not_of("0123456789");
        EXPECT_TRUE(digits != 0 && digits != std::string::npos && below.substr(digits) == "\\" + program) << self;
        // The probe lists the files of its own folder and below.
        std::vector<std::string> files;
        if (row.first) {
            files.push_back(program.substr(program.rfind('\\') + 1) + " " + std::to_string(readFile(probeExe()).size()));
        } else {
            files.push_back(utf8(writtenAs(row)) + " " + std::to_string(entryData.size()));
            files.push_back("probe.exe " + std::to_string(readFile(probeExe()).size()));
        }
        std::sort(files.begin(), files.end());
        EXPECT_EQ(reportValues(report, "file"), files);
        EXPECT_EQ(fileTree(scene.temp()), std::vector<std::string>{});
        break;
    }
    case LauncherTakes::refusesAsDamaged:
    case LauncherTakes::cannotOpen: {
        EXPECT_FALSE(fs::exists(scene.report())) << "the child ran";
        EXPECT_EQ(run.status, 2u) << std::hex << run.status;
        // What the entries before it wrote stays in the unpack folder, and nothing of the entry
        // under test but the folders on its way.
        std::string folder = unpackFolderIn(scene.temp(), run.pid);
        std::vector<std::string> left;
        if (!folder.empty()) {
            left.push_back(folder + "/");
            for (const std::string& file : scene.writtenBefore())
                left.push_back(folder + "/" + file);
            if (row.folderMade != nullptr)
                left.push_back(folder + "/" + utf8(row.folderMade) + "/");
        }
        std::sort(left.begin(), left.end());
        EXPECT_EQ(fileTree(scene.temp()), left);
        if (row.launcher == LauncherTakes::refusesAsDamaged) {
            EXPECT_EQ(run.out, decodeMessage);
            EXPECT_EQ(run.err, "");
            EXPECT_EQ(folder.empty(), row.first) << "the unpack folder is made with the first file";
        } else {
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err, "Error, failed to open '" + windowsPath(scene.temp()) + "\\" + folder + "\\" +
                                   utf8(row.name.text()) + "' for writing.\r\n");
        }
        break;
    }
    case LauncherTakes::cannotStart: {
        EXPECT_FALSE(fs::exists(scene.report())) << "the child ran";
        EXPECT_EQ(run.status, 2u) << std::hex << run.status;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err.rfind("Error, couldn't launch child ([Error 2] ", 0), 0u) << run.err;
        // The unpack folder stays, with the program written whole.
        std::string folder = unpackFolderIn(scene.temp(), run.pid);
        std::vector<std::string> left = {folder + "/"};
        std::string path = utf8(row.name.text());
        std::replace(path.begin(), path.end(), '\\', '/');
        for (std::size_t at = path.find('/'); at != std::string::npos; at = path.find('/', at + 1))
            left.push_back(folder + "/" + path.substr(0, at) + "/");
        left.push_back(folder + "/" + path + " " + std::to_string(readFile(probeExe()).size()));
        std::sort(left.begin(), left.end());
        EXPECT_EQ(fileTree(scene.temp()), left);
        break;
    }
    }
}

void expectVerifyAndList(const EntryNameCase& row, const RowScene& scene, const PackBuild& build)
{
    SCOPED_TRACE(build.name());
    talvek::packtest::ToolRun verify = build.run({"verify", build.path(scene.exe())});
    if (row.verifyPasses) {
        EXPECT_EQ(verify.status, 0) << verify.err;
        EXPECT_NE(verify.out.find(": ok, " + std::string(row.first ? "1 entry" : "2 entries")), std::string::npos)
            << verify.out;
    } else {
        EXPECT_EQ(verify.status, 1);
        EXPECT_NE(verify.err.find(row.verifySays), std::string::npos) << verify.err;
        EXPECT_EQ(verify.out, "");
    }

    // list reads the names as verify does and shows each, escaped; only a name longer than the
    // launcher reads stops it.
    talvek::packtest::ToolRun list = build.run({"list", build.path(scene.exe())});
    std::u16string name = row.name.text();
    if (name.size() > talvek::maxEntryNameUnits) {
        EXPECT_EQ(list.status, 1);
        EXPECT_NE(list.err.find(row.verifySays), std::string::npos) << list.err;
    } else {
        EXPECT_EQ(list.status, 0) << list.err;
        EXPECT_NE(list.out.find("  " + talvek::displayText(name) + "\n"), std::string::npos) << list.out;
    }
}

void expectExtract(const EntryNameCase& row, const RowScene& scene, const PackBuild& build)
{
    SCOPED_TRACE(build.name());
    TempDir out("talvek-contract-extract");
    fs::path into = out / "into";
    talvek::packtest::ToolRun extract = build.run({"extract", build.path(scene.exe()), build.path(into)});
    std::vector<std::string> expected;
    std::uint64_t probeSize = readFile(probeExe()).size();
    if (!row.first)
        expected.push_back("probe.exe " + std::to_string(probeSize));
    // Whether the program can start is verify's concern, not extract's, which writes its file.
    if (row.verifyPasses || row.first) {
        EXPECT_EQ(extract.status, 0) << extract.err;
        std::string written = utf8(writtenAs(row));
        std::replace(written.begin(), written.end(), '\\', '/');
        for (std::size_t at = written.find('/'); at != std::string::npos; at = written.find('/', at + 1))
            expected.push_back(written.substr(0, at) + "/");
        expected.push_back(written + " " + std::to_string(row.first ? probeSize : entryData.size()));
    } else {
        EXPECT_EQ(extract.status, 1);
        EXPECT_NE(extract.err.find(row.verifySays), std::string::npos) << extract.err;
    }
    // A container that cannot be read to its end is refused before anything is written.
    if (row.name.text().size() > talvek::maxEntryNameUnits)
        expected.clear();
    std::sort(expected.begin(), expected.end());
    // A refused entry leaves what came before it; nothing is written outside the folder.
    EXPECT_EQ(fileTree(into), expected);
    std::vector<std::string> around;
    for (const auto& entry : fs::directory_iterator(out.path()))
        around.push_back(entry.path().filename().string());
    EXPECT_EQ(around, fs::exists(into) ? std::vector<std::string>{"into"} : std::vector<std::string>{});
}

class EntryNames : public ::testing::TestWithParam<EntryNameCase> {};

TEST_P(EntryNames, LauncherVerifyListAndExtractOnTheSameExe)
{
    const EntryNameCase& row = GetParam();
    RowScene scene(row);
    {
        SCOPED_TRACE("the launcher");
        expectLauncher(row, scene);
    }
    for (const PackBuild& build : packBuilds) {
        expectVerifyAndList(row, scene, build);
        expectExtract(row, scene, build);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, EntryNames, ::testing::ValuesIn(entryNameCases),
                         [](const auto& info) { return talvek::contracttest::testName(info.param); });

// The contract itself, row by row: what either build of verify passes, the launcher writes. (A
// program beyond the path length wine starts is written all the same; the limit is wine's.)
TEST(EntryNameContract, VerifyPassesNoNameTheLauncherRefusesOrCannotWrite)
{
    talvek::contracttest::expectVerifyPassesOnlyWhatTheLauncherTakes(entryNameCases, [](const auto& row) {
        return row.launcher == LauncherTakes::writes || row.launcher == LauncherTakes::cannotStart;
    });
}

// The row's name as a Linux path below a folder, when Linux can hold each of its components as
// given: none empty, "." or "..", none with a '/', an unpaired surrogate or more than 255 bytes.
std::optional<fs::path> linuxPath(const EntryNameCase& row)
{
    fs::path path;
    const std::u16string name = row.name.text();
    if (name.find(u'/') != std::u16string::npos)
        return std::nullopt;
    for (std::u16string_view component : talvek::nameComponents(name)) {
        std::optional<std::string> bytes = talvek::utf16ToUtf8(component, true);
        if (!bytes || bytes->empty() || *bytes == "." || *bytes == ".." || bytes->size() > 255)
            return std::nullopt;
        path /= *bytes;
    }
    return path;
}

// The packer holds to the same table: every name it packs, verify passes and the launcher writes;
// every name verify refuses, it refuses to pack, except a main program too long for a typical temp
// folder, which it packs with a warning (a short temp folder may leave room) and verify refuses.
// Each row whose name a Linux folder can hold is packed from one.
TEST(EntryNameContract, TalvekPackPacksWhatVerifyPassesAndNothingTheLauncherRefuses)
{
    for (const EntryNameCase& row : entryNameCases) {
        std::optional<fs::path> path = linuxPath(row);
        if (!path)
            continue;
        SCOPED_TRACE(row.label);
        TempDir scratch("talvek-contract-pack");
        fs::path app = scratch / "app";
        writeFile(app / *path, row.first ? readFile(probeExe()) : entryData);
        if (!row.first)
            writeFile(app / "probe.exe", readFile(probeExe()));
        std::string main = row.first ? talvek::packtest::arg(*path) : "probe.exe";
        talvek::packtest::ToolRun pack = talvek::packtest::runTool(
            talvek::packtest::packArguments(app, main, scratch / "packed.exe", {"--level", "1"}));
        const bool beyondTheLimit = pack.err.find("more than the launcher's limit of 1023") != std::string::npos;
        EXPECT_EQ(pack.status == 0 && !beyondTheLimit, row.verifyPasses) << pack.err;
        if (pack.status != 0 || beyondTheLimit)
            continue;
        EXPECT_TRUE(row.launcher == LauncherTakes::writes || row.launcher == LauncherTakes::cannotStart);
        talvek::packtest::ToolRun verify = talvek::packtest::runTool({"verify", talvek::packtest::arg(scratch / "packed.exe")});
        EXPECT_EQ(verify.status, 0) << verify.err;
    }
}

} // namespace
