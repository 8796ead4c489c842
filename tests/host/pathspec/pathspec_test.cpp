// The launcher's target directory under wine: the temporary folder it is given, "\onefile_", its
// process id, "_" and the current time; and the end of a launcher whose profile folder lookup fails.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <regex>
#include <string>

#include "harness.h"
#include "pe_image.h"

namespace {

using namespace talvek::test;
using Report = std::vector<std::pair<std::string, std::string>>;

// The current time as a FILETIME count: 100-nanosecond intervals since 1 January 1601 (UTC).
int64_t fileTimeNow()
{
    constexpr int64_t unixEpochAsFileTime = 116444736000000000;
    auto sinceUnixEpoch = std::chrono::system_clock::now().time_since_epoch();
    return unixEpochAsFileTime + std::chrono::duration_cast<std::chrono::nanoseconds>(sinceUnixEpoch).count() / 100;
}

// One launch of a probe launcher with TEMP pointed at temp; the probe reports to a file of its own.
struct Launch {
    WineRun run;
    Report report;
};

Launch launchProbe(const fs::path& launcher, const fs::path& temp, const fs::path& reportFile, unsigned sleepMs)
{
    WineJob job;
    job.app = launcher;
    job.temp(temp).set("TALVEK_PROBE_REPORT", windowsPath(reportFile));
    if (sleepMs > 0)
        job.set("TALVEK_PROBE_SLEEP_MS", std::to_string(sleepMs));
    Launch launch;
    launch.run = runUnderWine(job);
    if (fs::exists(reportFile))
        launch.report = parseReport(readFile(reportFile));
    return launch;
}

// The target directory of a launch, from where the probe found itself unpacked.
std::string targetDirectory(const Report& report)
{
    std::string self = reportValue(report, "self");
    const std::string file = "\\probe.exe";
    if (self.size() < file.size() || self.compare(self.size() - file.size(), file.size(), file) != 0)
        return "<probe not at the top of a directory: " + self + ">";
    return self.substr(0, self.size() - file.size());
}

TEST(TargetDirectory, IsTheTempFolderThenPidAndTime)
{
    TempDir work("talvek-pathspec");
    TempDir temp("talvek-pathspec-temp");
    makeProbeLauncher(work / "fendral.exe");

    int64_t before = fileTimeNow();
    Launch launch = launchProbe(work / "fendral.exe", temp.path(), work / "report.txt", 0);
    int64_t after = fileTimeNow();
    ASSERT_EQ(launch.run.status, 0u) << launch.run.err;

    // The folder as given, with exactly one backslash before the directory's name.
    std::string directory = targetDirectory(launch.report);
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(directory, parts, std::regex(R"((.*)\\onefile_(-?[0-9]+)_(-?[0-9]+))"))) << directory;
    EXPECT_EQ(parts[1].str(), windowsPath(temp.path()));
    EXPECT_EQ(parts[2].str(), std::to_string(launch.run.pid));
    EXPECT_EQ(parts[2].str(), reportValue(launch.report, "parent"));

    // Read from the system clock while the launcher ran, before its child started.
    int64_t time = std::stoll(parts[3].str());
    EXPECT_GE(time, before - 20000000) << "two seconds of slack for the clocks' resolutions";
    EXPECT_LE(time, after);
    EXPECT_LE(time, std::stoll(reportValue(launch.report, "start")));
}

TEST(TargetDirectory, DiffersBetweenTwoLaunchesAtOnce)
{
    TempDir work("talvek-pathspec");
    TempDir temp("talvek-pathspec-temp");
    makeProbeLauncher(work / "fendral.exe");

    // Each probe stays long enough for the other launcher to start and unpack beside it.
    const unsigned sleepMs = 3000;
    auto first = std::async(std::launch::async, launchProbe, work / "fendral.exe", temp.path(), work / "first.txt", sleepMs);
    auto second = std::async(std::launch::async, launchProbe, work / "fendral.exe", temp.path(), work / "second.txt", sleepMs);
    Launch one = first.get(), two = second.get();
    ASSERT_EQ(one.run.status, 0u) << one.run.err;
    ASSERT_EQ(two.run.status, 0u) << two.run.err;

    int64_t startOne = std::stoll(reportValue(one.report, "start"));
    int64_t startTwo = std::stoll(reportValue(two.report, "start"));
    ASSERT_LT(std::llabs(startOne - startTwo), int64_t{sleepMs} * 10000) << "the two children did not run at once";

    std::string prefix = windowsPath(temp.path()) + "\\onefile_";
    EXPECT_EQ(targetDirectory(one.report).rfind(prefix, 0), 0u) << targetDirectory(one.report);
    EXPECT_EQ(targetDirectory(two.report).rfind(prefix, 0), 0u) << targetDirectory(two.report);
    EXPECT_NE(targetDirectory(one.report), targetDirectory(two.report));
}

// A launcher variant built with every shell folder lookup failing (tests/windows/pathspec).
fs::path homeLookupFailsTemplate()
{
    return windowsBuild() / "tests" / "windows" / "pathspec" / "launcher_home_lookup_fails.exe";
}

TEST(HomeLookup, FailureEndsTheLauncherAbnormallyWithTheSpecMessage)
{
    ASSERT_TRUE(fs::exists(homeLookupFailsTemplate())) << homeLookupFailsTemplate() << " is not built";
    TempDir work("talvek-pathspec");
    TempDir temp("talvek-pathspec-temp");
    std::string payload = quickContainer(entryStream({{u"probe.exe", readFile(probeExe())}}));
    attachResource(homeLookupFailsTemplate(), payload, work / "fendral.exe");

    Launch launch = launchProbe(work / "fendral.exe", temp.path(), work / "report.txt", 0);
    EXPECT_EQ(launch.run.err, crlf("Error, couldn't runtime expand spec '{HOME}'.\n"));
    EXPECT_EQ(launch.run.out, "");
    EXPECT_TRUE(launch.run.status == 3 || launch.run.status == 0xC0000409) << std::hex << launch.run.status;
    EXPECT_FALSE(fs::exists(work / "report.txt")) << "the child was started";
}

} // namespace
