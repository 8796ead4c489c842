// The whole run under wine: a launcher carrying the probe child unpacks it, starts it with the
// launcher's own command line, current directory and environment plus the two variables, hands
// back its exit code in all 32 bits and removes what it unpacked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace talvek::test;
using Report = std::vector<std::pair<std::string, std::string>>;

const std::vector<TestEntry> besideProbe = {
    {u"data\\readme.txt", "read me\r\n"},
    {u"data\\nested\\config.json", "{\"answer\": 42}\n"},
};

// Everything one run produced: the runner's view, the probe's report, and what stayed in TEMP.
struct Outcome {
    WineRun run;
    Report report;
    std::vector<std::string> leftInTemp;
    std::string temp;
};

class LaunchTest : public ::testing::Test {
protected:
    // Made once for the suite, but here rather than in SetUpTestSuite: a failure there would only
    // mark the tests skipped.
    void SetUp() override
    {
        if (folder_ != nullptr)
            return;
        folder_ = new TempDir("talvek-launch");
        // A space in the folder's name makes the launcher's own path need quotes.
        fs::create_directories(folder_->path() / "app folder");
        launcher_ = folder_->path() / "app folder" / "fendral.exe";
        makeProbeLauncher(launcher_, besideProbe);
    }
    static void TearDownTestSuite()
    {
        delete folder_;
        folder_ = nullptr;
    }

    static std::string launcherPath() { return windowsPath(launcher_); }
    static std::string quotedLauncher() { return "\"" + launcherPath() + "\""; }

    // Runs app under job with a fresh temporary folder; the probe reports to a file outside it.
    static Outcome run(WineJob job, const fs::path& app = launcher_)
    {
        TempDir temp("talvek-launch-temp");
        TempDir reportDir("talvek-launch-report");
        job.app = app;
        job.temp(temp.path());
        job.set("TALVEK_PROBE_REPORT", windowsPath(reportDir / "report.txt"));
        Outcome outcome;
        outcome.run = runUnderWine(job);
        EXPECT_FALSE(outcome.run.timedOut);
        if (fs::exists(reportDir / "report.txt"))
            outcome.report = parseReport(readFile(reportDir / "report.txt"));
        outcome.leftInTemp = fileTree(temp.path());
        outcome.temp = windowsPath(temp.path());
        return outcome;
    }

    static TempDir* folder_;
    static fs::path launcher_;
};

TempDir* LaunchTest::folder_ = nullptr;
fs::path LaunchTest::launcher_;

// The environment as "NAME=value" lines, minus the variables named in skip.
std::vector<std::string> environmentWithout(const Report& report, const std::vector<std::string>& skip)
{
    std::vector<std::string> lines;
    for (const std::string& line : reportValues(report, "env")) {
        std::string name = line.substr(0, line.find('=', 1));
        if (std::find(skip.begin(), skip.end(), name) == skip.end())
            lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST_F(LaunchTest, ChildGetsTheLaunchersCommandLineByteForByte)
{
    struct Case {
        std::string what;
        std::string commandLine;
        std::string arg0;
    };
    const std::string quoted = quotedLauncher();
    const std::vector<Case> cases = {
        {"quoted path alone", quoted, launcherPath()},
        {"spaces and empty arguments", quoted + " plain \"two words\" \"\" last", launcherPath()},
        {"runs of blanks kept as they are", quoted + "   a \t b   ", launcherPath()},
        {"quotes and backslashes", quoted + R"( "say \"hi\"" back\slash "trail\\" x\\\"y a\\\\"b c" \")",
         launcherPath()},
        {"Cyrillic, Japanese and a surrogate pair", quoted + " Привет \"日本語 テキスト\" 😀 \"a😀b\"", launcherPath()},
        {"name as typed, not a full path", "fendral --open \"C:\\drawings\\plan 1.dxf\"", "fendral"},
        {"unquoted relative name", R"(..\app\FENDRAL.EXE /x)", R"(..\app\FENDRAL.EXE)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WineJob job;
        job.commandLine = c.commandLine;
        Outcome outcome = run(job);
        EXPECT_EQ(outcome.run.status, 0u);
        EXPECT_EQ(outcome.run.err, "");
        EXPECT_EQ(reportValue(outcome.report, "cmdline"), c.commandLine);
        EXPECT_EQ(reportValue(outcome.report, "arg0"), c.arg0);
        EXPECT_EQ(outcome.leftInTemp, std::vector<std::string>{});
    }
}

TEST_F(LaunchTest, ChildRunsInTheLaunchersCurrentDirectory)
{
    // Neither the launcher's folder nor the temporary folder.
    TempDir elsewhere("talvek-launch-cwd");
    fs::create_directories(elsewhere / "работа 1");
    WineJob job;
    job.cwd = elsewhere / "работа 1";
    Outcome outcome = run(job);
    EXPECT_EQ(outcome.run.status, 0u);
    EXPECT_EQ(reportValue(outcome.report, "cwd"), windowsPath(elsewhere / "работа 1"));
}

TEST_F(LaunchTest, ChildSeesBothVariablesAndTheRestOfTheEnvironmentUnchanged)
{
    WineJob job;
    // An outer launcher's values, which ours must replace.
    job.set("TALVEK_ONEFILE_PARENT", "4712");
    job.set("TALVEK_ONEFILE_BINARY", "C:\\elsewhere\\outer.exe");
    job.set("TALVEK_TEST_NON_ASCII", "Grüße, Привет, 日本語 😀");
    job.set("TALVEK_TEST_EQUALS", "a=b==c=");
    job.set("TALVEK_TEST_EMPTY", "");
    job.set("TALVEK_TEST_SPACES", "  padded ; with \"quotes\"  ");
    job.set("ПЕРЕМЕННАЯ", "значение");
    job.set("TALVEK_TEST_LONG", std::string(5000, 'x'));

    // The same job without the launcher: the environment the launcher itself is given.
    Outcome direct = run(job, probeExe());
    Outcome launched = run(job);
    ASSERT_EQ(launched.run.status, 0u);

    const std::string pid = std::to_string(launched.run.pid);
    EXPECT_EQ(reportValue(launched.report, "parent"), pid);
    EXPECT_EQ(reportValue(launched.report, "binary"), launcherPath());
    // The child lies in <TEMP>\onefile_<pid>_<time>: the same pid text names the directory.
    std::string self = reportValue(launched.report, "self");
    std::string prefix = launched.temp + "\\onefile_" + pid + "_";
    EXPECT_EQ(self.substr(0, prefix.size()), prefix) << self;
    EXPECT_TRUE(std::regex_match(self.substr(std::min(prefix.size(), self.size())), std::regex("[0-9]+\\\\probe\\.exe")))
        << self;

    EXPECT_EQ(reportValue(direct.report, "parent"), "4712");
    // Each run has its own temporary folder and report file; the rest must match exactly.
    const std::vector<std::string> skip = {"TALVEK_ONEFILE_PARENT", "TALVEK_ONEFILE_BINARY", "TEMP", "TMP",
                                           "TALVEK_PROBE_REPORT"};
    std::vector<std::string> given = environmentWithout(direct.report, skip);
    for (const auto& [name, value] : job.environment) {
        if (name.rfind("TALVEK_ONEFILE_", 0) != 0) {
            EXPECT_NE(std::find(given.begin(), given.end(), name + "=" + value), given.end()) << name;
        }
    }
    EXPECT_EQ(environmentWithout(launched.report, skip), given);
    EXPECT_EQ(launched.leftInTemp, std::vector<std::string>{});
}

TEST_F(LaunchTest, ChildExitCodeBecomesTheLaunchersStatusInAll32Bits)
{
    for (std::uint32_t code : {0u, 1u, 42u, 255u, 256u, 0xC0000005u}) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%X", code);
        SCOPED_TRACE(text);
        WineJob job;
        job.set("TALVEK_PROBE_EXIT", text);
        Outcome outcome = run(job);
        EXPECT_EQ(outcome.run.status, code);
        EXPECT_EQ(outcome.run.out, "");
        EXPECT_EQ(outcome.run.err, "");
        EXPECT_EQ(outcome.leftInTemp, std::vector<std::string>{});
    }
}

TEST_F(LaunchTest, ChildThatCannotStartIsReportedAndItsFilesStay)
{
    TempDir folder("talvek-launch-bad");
    fs::path launcher = folder / "notexe.exe";
    const std::string notAProgram = "this is text, not a program\r\n";
    makeLauncher(launcher, quickContainer(entryStream({{u"app.exe", notAProgram}, besideProbe[0], besideProbe[1]})));

    Outcome outcome = run(WineJob{}, launcher);
    EXPECT_EQ(outcome.run.status, 2u);
    EXPECT_EQ(outcome.run.out, "");
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(outcome.run.err, parts,
                                 std::regex(R"(Error, couldn't launch child \(\[Error ([1-9][0-9]*)\] ([\s\S]*)\)\r\n)")))
        << outcome.run.err;
    // The system's text keeps its own line end, which text mode writes as "\r\r\n".
    std::string expectedText = systemText(static_cast<std::uint32_t>(std::stoul(parts[1])));
    EXPECT_NE(expectedText, "");
    EXPECT_EQ(parts[2], crlf(expectedText));

    const std::string pid = std::to_string(outcome.run.pid);
    ASSERT_FALSE(outcome.leftInTemp.empty());
    std::string directory = outcome.leftInTemp.front();
    EXPECT_TRUE(std::regex_match(directory, std::regex("onefile_" + pid + "_[0-9]+/"))) << directory;
    EXPECT_EQ(outcome.leftInTemp, (std::vector<std::string>{
                                      directory,
                                      directory + "app.exe " + std::to_string(notAProgram.size()),
                                      directory + "data/",
                                      directory + "data/nested/",
                                      directory + "data/nested/config.json " + std::to_string(besideProbe[1].data.size()),
                                      directory + "data/readme.txt " + std::to_string(besideProbe[0].data.size()),
                                  }));
}

} // namespace
