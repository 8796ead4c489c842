// Unusual temporary folders, end to end under wine: names in other scripts and with spaces, paths
// beyond the classic 260-unit limit, a first entry whose path exceeds the child path buffer, a
// folder longer than the system hands out as the temporary folder, a folder that is missing, one
// on a drive that does not exist, and one that is a file.
#include <gtest/gtest.h>

#include <algorithm>

#include "scene.h"

namespace {

using namespace talvek::test;
using Report = std::vector<std::pair<std::string, std::string>>;

const char decodeFailure[] = "Error, couldn't decode attached data.\r\n";
const std::vector<std::string> nothing;
// The longest TEMP that the system accepts as the temporary folder.
constexpr std::size_t longestTemp = 258;

std::string probeLine(const std::string& name, std::size_t size)
{
    return name + " " + std::to_string(size);
}

std::string probeLine() { return probeLine("probe.exe", probeBytes().size()); }

// Number of UTF-16 units of UTF-8 text.
std::size_t utf16Units(std::string_view text)
{
    std::size_t units = 0;
    for (std::size_t i = 0; i < text.size();) {
        auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        units += length == 4 ? 2 : 1;
        i += length;
    }
    return units;
}

// Gives the scene a temporary folder whose Windows path has exactly units UTF-16 units, made of
// components of 100 units.
void useLongTemp(Scene& scene, std::size_t units)
{
    fs::path folder = scene.root();
    char letter = 'a';
    while (windowsPath(folder).size() + 102 <= units)
        folder /= std::string(100, letter++);
    folder /= std::string(units - windowsPath(folder).size() - 1, letter);
    fs::create_directories(folder);
    scene.useTemp(folder);
}

WineRun run(const Scene& scene, std::vector<std::pair<std::string, std::string>> extra = {})
{
    WineJob job = scene.job(scene.exe());
    for (auto& [name, value] : extra)
        job.set(name, value);
    return runUnderWine(job);
}

// The end of an open failure's line for the entry name, after the target directory.
void expectOpenFailure(const WineRun& result, const std::string& folder, const std::string& name)
{
    EXPECT_EQ(result.status, 2u);
    EXPECT_EQ(result.out, "");
    std::string prefix = "Error, failed to open '" + folder + "\\onefile_" + std::to_string(result.pid) + "_";
    std::string suffix = "\\" + name + "' for writing.\r\n";
    EXPECT_EQ(result.err.substr(0, prefix.size()), prefix) << result.err;
    EXPECT_TRUE(result.err.ends_with(suffix)) << result.err;
}

TEST(OddEnvironment, TempPathInCyrillicAndJapaneseWithSpaces)
{
    Scene scene("talvek-oddtemp");
    scene.useTemp(scene.root() / "Временные файлы" / "一時 フォルダ 😀");
    fs::create_directories(scene.temp());
    const std::vector<TestEntry> entries = {
        {u"данные\\отчёт за год.txt", "годовой отчёт\r\n"},
        {u"設定\\ユーザー 設定.json", "{\"lang\": \"ja\"}"},
        {u"plain\\file.bin", std::string(40000, '\x5a')},
    };
    makeProbeLauncher(scene.exe(), entries);
    WineRun result = run(scene, {{"TALVEK_PROBE_EXIT", "77"}});
    EXPECT_EQ(result.status, 77u);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    Report report = scene.probeReport();
    std::string self = reportValue(report, "self");
    EXPECT_EQ(self.rfind(scene.targetPrefix(result.pid), 0), 0u) << self;
    std::vector<std::string> expected = {probeLine("plain\\file.bin", 40000), probeLine(),
                                         probeLine("данные\\отчёт за год.txt", 27),
                                         probeLine("設定\\ユーザー 設定.json", 14)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(reportValues(report, "file"), expected);
    EXPECT_EQ(fileTree(scene.temp()), nothing);
    EXPECT_EQ(scene.strayWrites(result.pid), nothing);
}

TEST(OddEnvironment, EntryPathsBeyond260UnitsLandRunAndAreRemoved)
{
    Scene scene("talvek-longpath");
    // Short enough for the child's own path to stay below 260 units (see the next test).
    useLongTemp(scene, 200);
    std::u16string deep;
    std::string deepText;
    for (int level = 0; level < 20; ++level) {
        deep += u"level" + std::u16string(1, static_cast<char16_t>(u'a' + level)) + u"\\";
        deepText += "level" + std::string(1, static_cast<char>('a' + level)) + "\\";
    }
    const std::vector<TestEntry> entries = {
        {deep + u"leaf.txt", "deep leaf"},
        {deep + std::u16string(200, u'w') + u"\\" + std::u16string(200, u'v') + u".dat", std::string(33000, 'd')},
        {u"top.txt", ""},
    };
    makeProbeLauncher(scene.exe(), entries);
    WineRun result = run(scene, {{"TALVEK_PROBE_EXIT", "0x1234"}});
    EXPECT_EQ(result.status, 0x1234u);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    std::vector<std::string> expected = {
        probeLine(deepText + "leaf.txt", 9),
        probeLine(deepText + std::string(200, 'w') + "\\" + std::string(200, 'v') + ".dat", 33000),
        probeLine(), probeLine("top.txt", 0)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(reportValues(scene.probeReport(), "file"), expected);
    std::string self = reportValue(scene.probeReport(), "self");
    EXPECT_GT(utf16Units(self.substr(0, self.rfind('\\'))) + utf16Units(expected[1]), 700u);

    // Paths of 260 units and more, which the shell's deletion cannot take, go with the rest.
    EXPECT_EQ(fileTree(scene.temp()), nothing);
    EXPECT_EQ(scene.strayWrites(result.pid), nothing);
}

TEST(OddEnvironment, TreeJustBelow260UnitsIsRemoved)
{
    // The same depth of nesting, with every path below 260 units: removed as usual.
    Scene scene("talvek-longpath");
    useLongTemp(scene, 60);
    std::u16string deep;
    for (int level = 0; level < 20; ++level)
        deep += u"level" + std::u16string(1, static_cast<char16_t>(u'a' + level)) + u"\\";
    makeProbeLauncher(scene.exe(), {{deep + u"leaf.txt", "deep leaf"}});
    WineRun result = run(scene);
    EXPECT_EQ(result.status, 0u);
    EXPECT_EQ(reportValues(scene.probeReport(), "file").size(), 2u);
    EXPECT_EQ(fileTree(scene.temp()), nothing);
    EXPECT_EQ(scene.strayWrites(result.pid), nothing);
}

TEST(OddEnvironment, ChildPathBeyond260UnitsIsNotStartedAndTheLaunchFailureIsReported)
{
    // Files land at any length, but starting a program from a path of 260 units or more is
    // refused (error 2 under wine): the launch failure, status 2, files left for inspection.
    Scene scene("talvek-longpath");
    useLongTemp(scene, 240);
    makeProbeLauncher(scene.exe(), {{u"data.txt", "data"}});
    WineRun result = run(scene);
    EXPECT_EQ(result.status, 2u);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with("Error, couldn't launch child ([Error 2] ")) << result.err;
    EXPECT_FALSE(fs::exists(scene.report()));
    EXPECT_EQ(fileTree(scene.leftTarget(result.pid)),
              (std::vector<std::string>{"data.txt 4", "probe.exe " + std::to_string(probeBytes().size())}));
    EXPECT_EQ(scene.strayWrites(result.pid), nothing);
}

TEST(OddEnvironment, FirstEntryPathBeyondTheChildPathLimitIsADecodeFailureThatWritesNothing)
{
    Scene scene("talvek-longpath");
    useLongTemp(scene, longestTemp);
    // Target directory: the folder, "\onefile_", pid, "_", 18 digits of time; then the name.
    std::u16string name;
    while (windowsPath(scene.temp()).size() + 9 + 1 + 1 + 18 + 1 + name.size() <= 1030)
        name += u"component\\";
    name += u"child.exe";
    makeLauncher(scene.exe(), quickContainer(entryStream({{name, probeBytes()}, {u"other.txt", "x"}})));
    WineRun result = run(scene);
    EXPECT_EQ(result.status, 2u);
    EXPECT_EQ(result.out, decodeFailure);
    EXPECT_EQ(result.err, "");
    // Refused before anything was made: not even the target directory.
    EXPECT_EQ(fileTree(scene.temp()), nothing);
    EXPECT_EQ(scene.strayWrites(result.pid), nothing);
}

TEST(OddEnvironment, TempLongerThanTheSystemHandsOutEndsWithTheSpecMessage)
{
    // The system hands out a temporary folder of at most 259 units, its closing backslash
    // included; a longer TEMP cannot be expanded.
    Scene scene("talvek-longpath");
    useLongTemp(scene, longestTemp + 1);
    makeProbeLauncher(scene.exe());
    WineRun result = run(scene);
    // The fast-fail request that wine offers.
    EXPECT_EQ(result.status, 0xC0000409u) << std::hex << result.status;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Error, couldn't runtime expand spec '{TEMP}\\onefile_{PID}_{TIME}'.\r\n");
    EXPECT_EQ(fileTree(scene.temp()), nothing);
    EXPECT_FALSE(fs::exists(scene.report()));
    EXPECT_EQ(scene.strayWrites(result.pid), nothing);
}

TEST(OddEnvironment, MissingTempFolderIsMadeOnTheWayAndTheRunSucceeds)
{
    Scene scene("talvek-oddtemp");
    scene.useTemp(scene.root() / "missing" / "deeper");
    makeProbeLauncher(scene.exe(), {{u"sub\\file.txt", "abc"}});
    WineRun result = run(scene, {{"TALVEK_PROBE_EXIT", "5"}});
    EXPECT_EQ(result.status, 5u);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(reportValues(scene.probeReport(), "file"), (std::vector<std::string>{probeLine(), "sub\\file.txt 3"}));
    // The directory walk made the missing folders above the target directory; they stay, empty.
    EXPECT_EQ(fileTree(scene.root() / "missing"), std::vector<std::string>{"deeper/"});
    EXPECT_EQ(scene.strayWrites(result.pid), nothing);
}

TEST(OddEnvironment, TempOnADriveThatDoesNotExistIsAnOpenFailure)
{
    Scene scene("talvek-oddtemp");
    makeProbeLauncher(scene.exe());
    WineJob job = scene.job(scene.exe());
    job.set("TEMP", "Q:\\no such\\folder");
    job.set("TMP", "Q:\\no such\\folder");
    WineRun result = runUnderWine(job);
    expectOpenFailure(result, "Q:\\no such\\folder", "probe.exe");
    EXPECT_EQ(scene.strayWrites(result.pid), nothing);
}

TEST(OddEnvironment, TempThatIsAFileIsAnOpenFailureAndTheFileStays)
{
    Scene scene("talvek-oddtemp");
    makeProbeLauncher(scene.exe());
    scene.useTemp(scene.root() / "temp.file");
    writeFile(scene.temp(), "not a folder");
    WineRun result = run(scene);
    expectOpenFailure(result, windowsPath(scene.temp()), "probe.exe");
    EXPECT_EQ(readFile(scene.temp()), "not a folder");
    EXPECT_EQ(scene.strayWrites(result.pid), nothing);
}

} // namespace
