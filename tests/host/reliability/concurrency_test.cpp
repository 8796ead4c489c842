// Many starts of one packed executable at the same moment, all with the same temporary folder:
// each run must get its own target directory, its own child and its own exit code, and leave
// nothing behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <iostream>
#include <set>

#include "scene.h"

namespace {

using namespace talvek::test;

TEST(Concurrency, TwentySimultaneousLaunchesKeepTheirRunsApartAndLeaveNothing)
{
    constexpr int launches = 20;
    constexpr unsigned sleepMs = 500;
    const std::vector<TestEntry> entries = {
        {u"lib\\runtime.dll", std::string(70000, 'r')},
        {u"lib\\ext\\module.pyd", "module"},
        {u"data\\settings.ini", "[main]\r\nmode=batch\r\n"},
    };
    Scene scene("talvek-concurrency");
    makeProbeLauncher(scene.exe(), entries);
    const std::vector<std::string> payloadFiles = {
        "data\\settings.ini 20", "lib\\ext\\module.pyd 6", "lib\\runtime.dll 70000",
        "probe.exe " + std::to_string(probeBytes().size())};

    std::vector<std::future<WineRun>> pending;
    for (int i = 0; i < launches; ++i) {
        WineJob job = scene.job(scene.exe());
        job.environment.pop_back(); // each run reports to a file of its own
        job.set("TALVEK_PROBE_REPORT", windowsPath(scene.root() / ("report-" + std::to_string(i) + ".txt")));
        job.set("TALVEK_PROBE_SLEEP_MS", std::to_string(sleepMs));
        job.set("TALVEK_PROBE_EXIT", std::to_string(100 + i));
        job.timeoutMs = 60000;
        pending.push_back(std::async(std::launch::async, runUnderWine, job));
    }
    std::vector<WineRun> runs;
    for (auto& run : pending)
        runs.push_back(run.get());

    std::set<std::string> targets;
    std::vector<unsigned long long> starts;
    for (int i = 0; i < launches; ++i) {
        SCOPED_TRACE("launch " + std::to_string(i));
        const WineRun& run = runs[static_cast<std::size_t>(i)];
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.status, static_cast<std::uint32_t>(100 + i));
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "");
        fs::path reportPath = scene.root() / ("report-" + std::to_string(i) + ".txt");
        ASSERT_TRUE(fs::exists(reportPath));
        auto report = parseReport(readFile(reportPath));
        EXPECT_EQ(reportValue(report, "parent"), std::to_string(run.pid));
        std::string self = reportValue(report, "self");
        EXPECT_EQ(self.rfind(scene.targetPrefix(run.pid), 0), 0u) << self;
        targets.insert(self.substr(0, self.rfind('\\')));
        EXPECT_EQ(reportValues(report, "file"), payloadFiles);
        starts.push_back(std::stoull(reportValue(report, "start")));
    }
    EXPECT_EQ(targets.size(), static_cast<std::size_t>(launches));

    // The children really overlapped: count those asleep at the busiest moment (start times are
    // in 100 ns units; each child sleeps sleepMs after its report).
    std::size_t busiest = 0;
    for (unsigned long long start : starts)
        busiest = std::max<std::size_t>(busiest, std::count_if(starts.begin(), starts.end(), [&](unsigned long long other) {
                                                     return other <= start && start < other + sleepMs * 10000ull;
                                                 }));
    EXPECT_GE(busiest, 2u);
    std::cout << "[figures] concurrency: " << launches << " launches, " << targets.size()
              << " distinct target directories, at most " << busiest << " children running at once\n";

    EXPECT_EQ(fileTree(scene.temp()), std::vector<std::string>{});
    std::vector<std::string> stray;
    for (const std::string& item : scene.strayWrites(0))
        if (item.rfind("report-", 0) != 0)
            stray.push_back(item);
    EXPECT_EQ(stray, std::vector<std::string>{});
}

} // namespace
