// The Linux and the Windows build of talvek-pack are one program: the same folder packed with the
// same options gives the same bytes, and both report the same zstd.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "both_builds.h"
#include "cli_support.h"
#include "harness.h"
#include "sample_app.h"
#include "zstd.h"

namespace talvek::packtest {
namespace {

// The Windows build ends its lines with a carriage return and a line feed, the Linux one with a
// line feed alone. Dropping every carriage return from the Windows text makes the two comparable.
std::string withoutCarriageReturns(std::string text)
{
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

// Compressed bytes may change from one zstd release to the next, so a release that differs between
// the builds would also break the byte comparisons below. This test names that cause directly.
TEST(PackIdenticalOutput, LinuxAndWindowsBuildsReportTheSameZstd)
{
    ToolRun linux = runTool({"--version"});
    test::WineRun windows = runWindowsTool({"--version"});
    ASSERT_EQ(linux.status, 0) << linux.err;
    ASSERT_EQ(windows.status, 0u) << windows.err;
    EXPECT_EQ(withoutCarriageReturns(windows.out), linux.out);
    // The release the tests themselves link, which is the one scripts/fetch-zstd brings.
    EXPECT_NE(linux.out.find("(zstd " + std::string(ZSTD_versionString()) + ")"), std::string::npos) << linux.out;
}

// Both builds pack one and the same folder, so a difference can only come from the builds or from
// how they are called.
TEST(PackIdenticalOutput, LinuxAndWindowsBuildsPackTheSameBytes)
{
    TempDir scratch;
    sample::SampleApp app = sample::makeSampleApp(scratch / "app", 128);
    // No option here holds a path, so both builds can share the sets. The empty set compares the
    // builds' defaults; the others cover one and two compression threads, a 1 MiB window (2^20
    // bytes) and the checksum.
    const std::vector<std::vector<std::string>> optionSets = {
        {},
        {"--level", "3", "--threads", "1"},
        {"--level", "3", "--threads", "2", "--window-log", "20", "--checksum"},
    };
    for (std::size_t i = 0; i < optionSets.size(); ++i) {
        SCOPED_TRACE("options " + std::to_string(i));
        fs::path linuxOut = scratch / ("linux-" + std::to_string(i) + ".exe");
        fs::path windowsOut = scratch / ("windows-" + std::to_string(i) + ".exe");

        // Both command lines give the same options in the same order and differ only in how paths
        // are spelled and in the output's name. If either found its way into the packed file, the
        // comparison would fail.
        std::vector<std::string> linuxArguments = {"pack", arg(scratch / "app"), "--main", app.mainProgram, "-o",
                                                   arg(linuxOut), "--launcher", arg(test::launcherTemplate())};
        std::vector<std::string> windowsArguments = {"pack", test::windowsPath(scratch / "app"), "--main", app.mainProgram,
                                                     "-o", test::windowsPath(windowsOut), "--launcher",
                                                     test::windowsPath(test::launcherTemplate())};
        linuxArguments.insert(linuxArguments.end(), optionSets[i].begin(), optionSets[i].end());
        windowsArguments.insert(windowsArguments.end(), optionSets[i].begin(), optionSets[i].end());

        ToolRun linux = runTool(linuxArguments);
        // Ends the test with the tool's own error text, before an output that may not exist is
        // read.
        ASSERT_EQ(linux.status, 0) << linux.err;
        test::WineRun windows = runWindowsTool(windowsArguments);
        ASSERT_EQ(windows.status, 0u) << windows.err;

        std::string linuxBytes = readFile(linuxOut), windowsBytes = readFile(windowsOut);
        // The sizes are compared as numbers, which read well in a failure. The bytes are compared
        // as a single true or false, since EXPECT_EQ would print both programs in full.
        EXPECT_EQ(linuxBytes.size(), windowsBytes.size());
        EXPECT_TRUE(linuxBytes == windowsBytes) << "the outputs differ";
    }
}

// The icon group and version record come out the same too: a main program's own, a neutral
// record, another program's by --icon and --version-info.
TEST(PackIdenticalOutput, LinuxAndWindowsBuildsGiveTheSameIconAndVersionRecord)
{
    // The programs packed here come from the wine prefix. The variable is checked first because a
    // path cannot be built from a null pointer.
    const char* prefix = std::getenv("WINEPREFIX");
    ASSERT_NE(prefix, nullptr);
    const fs::path system32 = fs::path(prefix) / "drive_c" / "windows" / "system32";
    TempDir scratch;
    fs::create_directories(scratch / "app");
    for (const char* program : {"msiexec.exe", "notepad.exe"})
        fs::copy_file(system32 / program, scratch / "app" / program, fs::copy_options::none);
    // The options are kept once for each build because they hold paths here, and each build needs
    // its own spelling. Both lists must mean the same thing, or the outputs differ for a reason
    // that is not the builds' fault.
    struct Case {
        std::string main;
        std::vector<std::string> linux, windows;
    };
    // In the third case the main program is notepad.exe while the icon and version record are read
    // from msiexec.exe in system32, outside the packed folder.
    const std::vector<Case> cases = {
        {"msiexec.exe", {}, {}},
        {"notepad.exe", {}, {}},
        {"notepad.exe", {"--icon", arg(system32 / "msiexec.exe"), "--version-info", arg(system32 / "msiexec.exe")},
         {"--icon", test::windowsPath(system32 / "msiexec.exe"), "--version-info",
          test::windowsPath(system32 / "msiexec.exe")}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        const Case& c = cases[i];
        fs::path linuxOut = scratch / ("linux-" + std::to_string(i) + ".exe");
        fs::path windowsOut = scratch / ("windows-" + std::to_string(i) + ".exe");
        std::vector<std::string> linuxArguments = {"pack", arg(scratch / "app"), "--main", c.main, "-o", arg(linuxOut),
                                                   "--launcher", arg(test::launcherTemplate()), "--level", "3"};
        std::vector<std::string> windowsArguments = {"pack", test::windowsPath(scratch / "app"), "--main", c.main, "-o",
                                                     test::windowsPath(windowsOut), "--launcher",
                                                     test::windowsPath(test::launcherTemplate()), "--level", "3"};
        linuxArguments.insert(linuxArguments.end(), c.linux.begin(), c.linux.end());
        windowsArguments.insert(windowsArguments.end(), c.windows.begin(), c.windows.end());
        ToolRun linux = runTool(linuxArguments);
        ASSERT_EQ(linux.status, 0) << linux.err;
        test::WineRun windows = runWindowsTool(windowsArguments);
        ASSERT_EQ(windows.status, 0u) << windows.err;
        EXPECT_TRUE(readFile(linuxOut) == readFile(windowsOut)) << "the outputs differ";
    }
}

} // namespace
} // namespace talvek::packtest
