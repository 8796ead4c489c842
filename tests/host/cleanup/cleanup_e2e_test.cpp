// Console events against the whole launcher under wine: an event at each moment of the main
// sequence (delivered by a copy of the launcher that calls its handler at that moment), and a real
// Ctrl+C sent through a console while the child runs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "harness.h"
#include "pe_image.h"

namespace {

using namespace talvek::test;

constexpr std::uint32_t stoppedAfterConsoleEvent = 0xC000013A;
constexpr std::uint32_t childExitCode = 5;

fs::path cleanupBuild()
{
    return windowsBuild() / "tests" / "windows" / "cleanup";
}

// The probe first, then four files, two of them in sub-directories: the main thread takes the
// cleanup lock once per entry (1 to 5), to store the child's handle (6) and to release it (7).
const std::vector<TestEntry> besideProbe = {
    {u"a.txt", "alpha"},
    {u"sub\\b.txt", "beta"},
    {u"sub\\deeper\\c.txt", "gamma"},
    {u"d.txt", "delta"},
};

void makeEventLauncher(const fs::path& path)
{
    std::vector<TestEntry> all{{u"probe.exe", readFile(probeExe())}};
    all.insert(all.end(), besideProbe.begin(), besideProbe.end());
    std::string resource = quickContainer(entryStream(all));
    attachResource(cleanupBuild() / "event_launcher.exe", resource, path);
}

struct EventMoment {
    const char* moment;
    // The main thread's taking of the cleanup lock before which the event comes; 0: no event.
    int atLock;
    std::uint32_t event;
    bool childRuns;
    std::uint32_t status;
};

// With the tree removed under it, the main thread stops before its next entry or before starting
// the child, and the process ends with the main thread's end. An event once the child has ended
// leaves the child's exit code standing. Every run leaves TEMP empty.
TEST(ConsoleEventMoment, MainThreadNeverWritesIntoOrStartsFromARemovedTree)
{
    TempDir folder("talvek-cleanup-e2e");
    fs::path launcher = folder / "fendral.exe";
    makeEventLauncher(launcher);

    const EventMoment moments[] = {
        {"no event", 0, 0, true, childExitCode},
        {"before the first entry", 1, 0, false, stoppedAfterConsoleEvent},
        {"between the second and third entries", 3, 1, false, stoppedAfterConsoleEvent},
        {"after the last entry, before the child starts", 6, 2, false, stoppedAfterConsoleEvent},
        {"log-off between entries", 4, 5, false, stoppedAfterConsoleEvent},
        {"an ignored event between entries", 3, 4, true, childExitCode},
        {"after the child ended, before its handle is released", 7, 6, true, childExitCode},
    };
    for (const EventMoment& moment : moments) {
        SCOPED_TRACE(moment.moment);
        TempDir temp("talvek-cleanup-temp");
        fs::path report = folder / "report.txt";
        fs::remove(report);
        WineJob job;
        job.app = launcher;
        job.temp(temp.path())
            .set("TALVEK_PROBE_REPORT", windowsPath(report))
            .set("TALVEK_PROBE_EXIT", std::to_string(childExitCode))
            .set("TALVEK_TEST_EVENT_AT_LOCK", std::to_string(moment.atLock))
            .set("TALVEK_TEST_EVENT", std::to_string(moment.event));
        WineRun run = runUnderWine(job);

        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.status, moment.status) << std::hex << run.status;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(fs::exists(report), moment.childRuns);
        EXPECT_EQ(fileTree(temp.path()), std::vector<std::string>{});
    }
}

// A payload cut into frames is written by several threads at once; an event while they write
// ends every one of them before the cleanup removes the tree, and the process ends as the
// system's default handling ends it. The event comes on its own thread as the third write begins.
TEST(ConsoleEventMoment, WhileSeveralThreadsUnpackLeavesNothing)
{
    TempDir folder("talvek-cleanup-e2e");
    fs::path launcher = folder / "fendral.exe";
    std::vector<TestEntry> all{{u"probe.exe", readFile(probeExe())}};
    for (int file = 0; file < 8; ++file) {
        std::string data(4 << 20, '\0');
        for (std::size_t at = 0; at < data.size(); at += 3)
            data[at] = static_cast<char>(at * (file + 3) >> 9);
        all.push_back({u"part" + std::u16string(1, static_cast<char16_t>(u'0' + file)) + u".bin", std::move(data)});
    }
    std::string stream = entryStream(all);
    std::vector<std::size_t> cuts;
    for (std::size_t frame = 1; frame < 8; ++frame)
        cuts.push_back(stream.size() * frame / 8);
    attachResource(cleanupBuild() / "event_launcher.exe", framedContainer(stream, cuts), launcher);

    TempDir temp("talvek-cleanup-temp");
    fs::path report = folder / "report.txt";
    WineJob job;
    job.app = launcher;
    job.temp(temp.path())
        .set("TALVEK_PROBE_REPORT", windowsPath(report))
        .set("TALVEK_PROBE_EXIT", std::to_string(childExitCode))
        .set("TALVEK_TEST_EVENT_AT_WRITE", "3");
    WineRun run = runUnderWine(job);

    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, stoppedAfterConsoleEvent) << std::hex << run.status;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(fs::exists(report));
    EXPECT_EQ(fileTree(temp.path()), std::vector<std::string>{});
}

// The handler is registered before anything is unpacked, so a refused registration leaves
// nothing on disk and starts no child.
TEST(ConsoleHandlerRegistration, RefusedRegistrationEndsBeforeUnpacking)
{
    TempDir folder("talvek-cleanup-e2e");
    TempDir temp("talvek-cleanup-temp");
    fs::path launcher = folder / "fendral.exe";
    makeEventLauncher(launcher);
    fs::path report = folder / "report.txt";
    WineJob job;
    job.app = launcher;
    job.temp(temp.path()).set("TALVEK_PROBE_REPORT", windowsPath(report)).set("TALVEK_TEST_REFUSE_HANDLER", "1");
    WineRun run = runUnderWine(job);

    EXPECT_EQ(run.status, 2u) << std::hex << run.status;
    EXPECT_EQ(run.out, "Error, failed to register signal handler.\r\n");
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(fs::exists(report));
    EXPECT_EQ(fileTree(temp.path()), std::vector<std::string>{});
}

struct TerminalRun {
    int status = -1;
    std::string shown;
    bool timedOut = false;
};

// Runs wine with arguments inside a terminal of its own, which gives the Windows program a
// console, with extra variables in its environment.
TerminalRun runInTerminal(const std::vector<std::string>& arguments,
                          const std::vector<std::pair<std::string, std::string>>& variables,
                          std::chrono::seconds limit)
{
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry)
        environment.emplace_back(*entry);
    for (const auto& [name, value] : variables)
        environment.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> copies{"wine"};
    copies.insert(copies.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : copies)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    TerminalRun run;
    int terminal = -1;
    pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (child < 0)
        throw std::runtime_error("cannot open a terminal for wine");
    if (child == 0) {
        execvpe("wine", argv.data(), envp.data());
        _exit(127);
    }
    // Keep reading what the console shows, or wine would block on a full terminal.
    auto deadline = std::chrono::steady_clock::now() + limit;
    int waitStatus = 0;
    for (;;) {
        pollfd readable{terminal, POLLIN, 0};
        if (poll(&readable, 1, 50) > 0) {
            char buffer[4096];
            ssize_t got = read(terminal, buffer, sizeof buffer);
            if (got > 0)
                run.shown.append(buffer, static_cast<std::size_t>(got));
        }
        if (waitpid(child, &waitStatus, WNOHANG) == child)
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            run.timedOut = true;
            kill(child, SIGKILL);
            waitpid(child, &waitStatus, 0);
            break;
        }
    }
    close(terminal);
    run.status = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
    return run;
}

// Under wine a console exists only around a terminal; there, a Ctrl+C generated for the console
// reaches the launcher and its child (both GUI programs that share their starter's console).
// The child ends on it at once, well within the grace period; the launcher's handler sees it end,
// removes the tree and hands over to the system's default handling.
TEST(ConsoleEventDelivered, CtrlCWhileTheChildRunsEndsBothAndRemovesTheTree)
{
    TempDir folder("talvek-cleanup-ctrlc");
    TempDir temp("talvek-cleanup-ctrlc-temp");
    fs::path launcher = folder / "fendral.exe";
    makeProbeLauncher(launcher, besideProbe);
    fs::path ready = folder / "ready.txt";
    fs::path status = folder / "status.txt";

    TerminalRun run = runInTerminal({windowsPath(cleanupBuild() / "console_event.exe"), windowsPath(temp.path()),
                                     windowsPath(ready), windowsPath(status), windowsPath(launcher)},
                                    {{"TALVEK_PROBE_SLEEP_MS", "60000"}, {"TALVEK_PROBE_REPORT", windowsPath(ready)}},
                                    std::chrono::seconds(120));
    ASSERT_FALSE(run.timedOut) << run.shown;
    ASSERT_EQ(run.status, 0) << run.shown;
    std::string statusText = readFile(status);
    auto outcome = parseReport(statusText);
    ASSERT_EQ(reportValue(outcome, "generated"), "1") << statusText;
    EXPECT_EQ(reportValue(outcome, "child_alive"), "0") << statusText;
    EXPECT_LT(std::stoul(reportValue(outcome, "ended_ms")), 5000u) << statusText;
    // wine's default handling ends a process with 0 where Windows uses 0xC000013A.
    std::uint32_t exit = static_cast<std::uint32_t>(std::stoul(reportValue(outcome, "exit"), nullptr, 16));
    EXPECT_TRUE(exit == 0 || exit == stoppedAfterConsoleEvent) << std::hex << exit;
    EXPECT_EQ(fileTree(temp.path()), std::vector<std::string>{});
}

} // namespace
