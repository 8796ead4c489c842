// Console events and the cleanup of child and files, run against the real system with counting seams.
#include <windows.h>
#include <gtest/gtest.h>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "child/cleanup.h"
#include "child/launch.h"
#include "launcher/base/state.h"
#include "system_seams.h"

namespace {

namespace fs = std::filesystem;

constexpr DWORD stoppedAfterConsoleEvent = 0xC000013A;

std::wstring moduleDirectory()
{
    wchar_t path[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring text(path, length);
    return text.substr(0, text.find_last_of(L'\\'));
}

// The probe child of the same build, next to this test's own directory.
std::wstring probePath()
{
    return moduleDirectory() + L"\\..\\probe\\probe.exe";
}

std::wstring freshTargetPath()
{
    static int serial = 0;
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    return std::wstring(temp) + L"talvek-cleanup-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(++serial);
}

void writeSmallFile(const std::wstring& path)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << "cannot create " << fs::path(path).string();
    DWORD written = 0;
    WriteFile(file, "data", 4, &written, nullptr);
    CloseHandle(file);
}

// A small unpacked tree: a file at the top and one in a sub-directory.
void makeTree(const std::wstring& root)
{
    ASSERT_TRUE(CreateDirectoryW(root.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW((root + L"\\sub").c_str(), nullptr));
    writeSmallFile(root + L"\\a.txt");
    writeSmallFile(root + L"\\sub\\b.txt");
}

bool exists(const std::wstring& path)
{
    std::error_code ignored;
    return fs::exists(fs::path(path), ignored);
}

void removeQuietly(const std::wstring& path)
{
    std::error_code ignored;
    fs::remove_all(fs::path(path), ignored);
}

// Puts the launcher's shared state where launcherMain would have it after extraction; unless
// told otherwise, the target directory is one that extraction made.
void prepareState(const std::wstring& target, bool extractionStarted, bool targetMadeByThisRun = true)
{
    memset(state.targetDirectory, 0, sizeof state.targetDirectory);
    wcsncpy(state.targetDirectory, target.c_str(), widePathUnits - 1);
    memset(state.childProgramPath, 0, sizeof state.childProgramPath);
    wcsncpy(state.childProgramPath, probePath().c_str(), shortPathUnits - 1);
    state.extractionStarted.store(extractionStarted);
    state.targetDirectoryCreated.store(extractionStarted && targetMadeByThisRun);
    state.childProcess = nullptr;
    state.cleanupRemovedTree = false;
}

struct ProbeSettings {
    const wchar_t* sleepMs = nullptr;
    const wchar_t* exitCode = nullptr;
    std::wstring hold;
};

// The probe's knobs, in this process's environment so that every child started meanwhile sees them.
void setProbeEnvironment(const ProbeSettings& settings)
{
    SetEnvironmentVariableW(L"TALVEK_PROBE_QUIET", L"1");
    SetEnvironmentVariableW(L"TALVEK_PROBE_SLEEP_MS", settings.sleepMs);
    SetEnvironmentVariableW(L"TALVEK_PROBE_EXIT", settings.exitCode);
    SetEnvironmentVariableW(L"TALVEK_PROBE_HOLD", settings.hold.empty() ? nullptr : settings.hold.c_str());
}

// Another process holding path open without delete sharing, until the returned process is ended.
HANDLE startHolder(const std::wstring& path)
{
    setProbeEnvironment({L"60000", nullptr, path});
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    std::wstring commandLine = L"probe.exe";
    BOOL created = CreateProcessW(probePath().c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                  nullptr, &startup, &started);
    setProbeEnvironment({});
    if (!created)
        return nullptr;
    CloseHandle(started.hThread);
    // Held once opening it for deletion meets a sharing violation.
    for (int tries = 0; tries < 1000; ++tries) {
        HANDLE probe = CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (probe == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION)
            return started.hProcess;
        if (probe != INVALID_HANDLE_VALUE)
            CloseHandle(probe);
        seams::realSleep(10);
    }
    seams::realTerminateProcess(started.hProcess, 1);
    CloseHandle(started.hProcess);
    return nullptr;
}

void endHolder(HANDLE holder)
{
    seams::realTerminateProcess(holder, 1);
    WaitForSingleObject(holder, INFINITE);
    CloseHandle(holder);
}

HANDLE startThread(LPTHREAD_START_ROUTINE routine, void* argument)
{
    return CreateThread(nullptr, 0, routine, argument, 0, nullptr);
}

DWORD threadExitCode(HANDLE thread)
{
    WaitForSingleObject(thread, INFINITE);
    DWORD code = 0;
    GetExitCodeThread(thread, &code);
    return code;
}

// The main thread's part: launchChild on a thread of its own, since a launcher's main thread that
// finds the tree removed ends itself.
DWORD WINAPI runLaunchChild(void*)
{
    return launchChild();
}

HANDLE storedChild()
{
    enterCleanupLock();
    HANDLE child = state.childProcess;
    leaveCleanupLock();
    return child;
}

struct ConsoleEvent {
    DWORD event;
    DWORD delayMs;
    // Deliver only once the main thread has stored its child.
    bool afterChildStored;
    BOOL result;
};

DWORD WINAPI deliverConsoleEvent(void* argument)
{
    auto* event = static_cast<ConsoleEvent*>(argument);
    if (event->afterChildStored) {
        while (storedChild() == nullptr)
            seams::realSleep(1);
    }
    if (event->delayMs > 0)
        seams::realSleep(event->delayMs);
    event->result = consoleControlHandler(event->event);
    return 0;
}

class Cleanup : public ::testing::Test {
protected:
    void SetUp() override
    {
        target = freshTargetPath();
        prepareState(target, true);
        seams::reset();
    }

    void TearDown() override
    {
        seams::stopTracking();
        setProbeEnvironment({});
        removeQuietly(target);
        prepareState(L"", false);
    }

    std::wstring target;
};

TEST_F(Cleanup, HandlerRunsCleanupOnlyForInterruptCloseLogoffAndShutdown)
{
    // An ended child stays stored, so a run that touches the child shows as a wait on it.
    setProbeEnvironment({nullptr, L"9", {}});
    seams::reset(true);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    std::wstring commandLine = L"probe.exe";
    ASSERT_TRUE(CreateProcessW(probePath().c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &startup, &child));
    CloseHandle(child.hThread);
    WaitForSingleObject(child.hProcess, INFINITE);

    struct Case {
        DWORD event;
        bool runsCleanup;
    };
    const Case cases[] = {{CTRL_C_EVENT, true},  {CTRL_BREAK_EVENT, true}, {CTRL_CLOSE_EVENT, true},
                          {3, false},            {4, false},               {CTRL_LOGOFF_EVENT, true},
                          {CTRL_SHUTDOWN_EVENT, true}, {7, false},         {100, false},
                          {0x80000000, false},   {0xFFFFFFFF, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE("event " + std::to_string(c.event));
        makeTree(target);
        state.childProcess = child.hProcess;
        seams::counters.graceWaits = 0;
        seams::counters.attempts = 0;
        seams::counters.queries = 0;

        EXPECT_FALSE(consoleControlHandler(c.event));

        EXPECT_EQ(seams::counters.graceWaits.load(), c.runsCleanup ? 1 : 0);
        EXPECT_EQ(seams::counters.attempts.load(), c.runsCleanup ? 1 : 0);
        EXPECT_EQ(seams::counters.queries.load(), c.runsCleanup ? 1 : 0);
        EXPECT_EQ(exists(target + L"\\sub\\b.txt"), !c.runsCleanup);
        removeQuietly(target);
    }
    EXPECT_EQ(seams::counters.terminations.load(), 0);
    EXPECT_EQ(seams::counters.childHandleMisuses.load(), 0) << seams::lastMisuse();
    state.childProcess = nullptr;
    CloseHandle(child.hProcess);
}

TEST_F(Cleanup, EventBeforeExtractionBeganTouchesNeitherFilesNorChild)
{
    makeTree(target);
    prepareState(target, false);
    for (DWORD event : {CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT})
        EXPECT_FALSE(consoleControlHandler(event));
    EXPECT_EQ(seams::removalLoop(), (seams::RemovalLoop{0, 0, 0}));
    EXPECT_EQ(seams::counters.terminations.load(), 0);
    EXPECT_TRUE(exists(target + L"\\sub\\b.txt"));
    EXPECT_FALSE(state.cleanupRemovedTree);
}

TEST_F(Cleanup, FolderOfTheTargetsNameThatThisRunDidNotMakeStays)
{
    // The launcher refused a folder that was there before it: it is someone else's.
    makeTree(target);
    prepareState(target, true, false);
    EXPECT_FALSE(consoleControlHandler(CTRL_C_EVENT));
    EXPECT_EQ(seams::counters.attempts.load(), 0);
    EXPECT_TRUE(exists(target + L"\\sub\\b.txt"));
    // The main thread still stops: nothing more is written or started after the event.
    EXPECT_TRUE(state.cleanupRemovedTree);
}

TEST_F(Cleanup, DirectoryGoneAfterFirstAttemptCostsOneAttemptOneQueryNoPause)
{
    makeTree(target);
    cleanupChildAndFiles();

    EXPECT_EQ(seams::removalLoop(), (seams::RemovalLoop{1, 1, 0}));
    EXPECT_FALSE(exists(target));

    // With the tree gone, a later run repeats one attempt and one query.
    seams::reset();
    cleanupChildAndFiles();
    EXPECT_EQ(seams::removalLoop(), (seams::RemovalLoop{1, 1, 0}));
}

TEST_F(Cleanup, DirectoryThatResistsCosts21AttemptsAnd20PausesThenIsLeft)
{
    makeTree(target);
    std::wstring held = target + L"\\sub\\held.dat";
    HANDLE holder = startHolder(held);
    ASSERT_NE(holder, nullptr) << "the probe did not hold " << fs::path(held).string();
    seams::reset();

    cleanupChildAndFiles();

    EXPECT_EQ(seams::removalLoop(), (seams::RemovalLoop{21, 20, 20}));
    EXPECT_TRUE(exists(held));
    // Only what is held stays.
    EXPECT_FALSE(exists(target + L"\\a.txt"));
    EXPECT_FALSE(exists(target + L"\\sub\\b.txt"));
    endHolder(holder);
}

// What the shell's delete stumbles over: read-only files and folders, names beginning with "..",
// paths far beyond 260 units. All of it goes in the first attempt.
TEST_F(Cleanup, EveryKindOfEntryGoesInTheFirstAttempt)
{
    makeTree(target);
    std::wstring extended = L"\\\\?\\" + target;
    ASSERT_TRUE(CreateDirectoryW((extended + L"\\..config").c_str(), nullptr));
    writeSmallFile(extended + L"\\..config\\..settings");
    ASSERT_TRUE(CreateDirectoryW((extended + L"\\locked").c_str(), nullptr));
    writeSmallFile(extended + L"\\locked\\readonly.txt");
    ASSERT_TRUE(SetFileAttributesW((extended + L"\\locked\\readonly.txt").c_str(), FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(SetFileAttributesW((extended + L"\\locked").c_str(), FILE_ATTRIBUTE_READONLY));
    std::wstring deep = extended;
    for (int level = 0; level < 12; ++level) {
        deep += L"\\" + std::wstring(120, static_cast<wchar_t>(L'a' + level));
        ASSERT_TRUE(CreateDirectoryW(deep.c_str(), nullptr));
    }
    writeSmallFile(deep + L"\\deepest.txt");
    ASSERT_TRUE(SetFileAttributesW((deep + L"\\deepest.txt").c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));

    cleanupChildAndFiles();

    EXPECT_EQ(seams::removalLoop(), (seams::RemovalLoop{1, 1, 0}));
    EXPECT_EQ(GetFileAttributesW(extended.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(Cleanup, FileInTheDirectorysPlaceEndsTheLoopAfterOneQuery)
{
    HANDLE holder = startHolder(target);
    ASSERT_NE(holder, nullptr) << "the probe did not hold " << fs::path(target).string();
    seams::reset();

    cleanupChildAndFiles();

    EXPECT_EQ(seams::removalLoop(), (seams::RemovalLoop{1, 1, 0}));
    EXPECT_TRUE(exists(target));
    endHolder(holder);
}

TEST_F(Cleanup, ChildEndingWithinGracePeriodKeepsItsExitCode)
{
    makeTree(target);
    setProbeEnvironment({L"1000", L"42", {}});
    seams::reset(true);
    ConsoleEvent event{CTRL_C_EVENT, 0, true, TRUE};
    HANDLE handler = startThread(deliverConsoleEvent, &event);
    HANDLE main = startThread(runLaunchChild, nullptr);
    DWORD mainExit = threadExitCode(main);
    threadExitCode(handler);
    // From here on the child's handle value may name another object.
    seams::stopTracking();

    EXPECT_EQ(mainExit, 42u);
    EXPECT_FALSE(event.result);
    EXPECT_EQ(seams::counters.graceWaits.load(), 1);
    EXPECT_EQ(seams::counters.lastGraceMilliseconds.load(), 5000u);
    EXPECT_EQ(seams::counters.graceWaitsTimedOut.load(), 0);
    EXPECT_EQ(seams::counters.terminations.load(), 0);
    EXPECT_EQ(seams::counters.childHandleCloses.load(), 1);
    EXPECT_EQ(seams::counters.childHandleMisuses.load(), 0) << seams::lastMisuse();
    EXPECT_EQ(seams::counters.overlaps.load(), 0);
    EXPECT_EQ(state.childProcess, nullptr);
    EXPECT_FALSE(exists(target));
    CloseHandle(handler);
    CloseHandle(main);
}

// Two events while the child runs on: the first run waits the grace period out and ends the child
// with 0; the second finds it ended, or released already when the main thread took the lock first.
// Either way the main thread reads 0 from its still open handle.
TEST_F(Cleanup, ChildRunningPastGracePeriodIsEndedWithZeroAndMainThreadReadsIt)
{
    makeTree(target);
    setProbeEnvironment({L"60000", L"42", {}});
    seams::reset(true);
    ConsoleEvent first{CTRL_BREAK_EVENT, 0, true, TRUE};
    ConsoleEvent second{CTRL_CLOSE_EVENT, 0, true, TRUE};
    HANDLE handlers[] = {startThread(deliverConsoleEvent, &first), startThread(deliverConsoleEvent, &second)};
    HANDLE main = startThread(runLaunchChild, nullptr);
    DWORD mainExit = threadExitCode(main);
    threadExitCode(handlers[0]);
    threadExitCode(handlers[1]);
    seams::stopTracking();

    EXPECT_EQ(mainExit, 0u);
    EXPECT_FALSE(first.result);
    EXPECT_FALSE(second.result);
    EXPECT_EQ(seams::counters.lastGraceMilliseconds.load(), 5000u);
    EXPECT_GE(seams::counters.graceWaits.load(), 1);
    EXPECT_LE(seams::counters.graceWaits.load(), 2);
    EXPECT_EQ(seams::counters.graceWaitsTimedOut.load(), 1);
    EXPECT_EQ(seams::counters.terminations.load(), 1);
    EXPECT_EQ(seams::counters.lastTerminationCode.load(), 0u);
    EXPECT_EQ(seams::counters.childHandleCloses.load(), 1);
    EXPECT_EQ(seams::counters.childHandleMisuses.load(), 0) << seams::lastMisuse();
    EXPECT_EQ(seams::counters.overlaps.load(), 0);
    EXPECT_FALSE(exists(target));
    for (HANDLE handler : handlers)
        CloseHandle(handler);
    CloseHandle(main);
}

// Runs started at the same moment, on two or three threads: the main thread's run at the end of
// launchChild and handler runs. Each run waits for the one under way and then finds the tree gone,
// so every run costs exactly one attempt and one query, and none ever pauses. The threads stay for
// the whole loop (starting threads under wine costs more than a run).
struct Racer {
    HANDLE go = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE thread = nullptr;
    // 0xFFFFFFFF: the main thread's run; otherwise the event for a handler run.
    DWORD event = 0;
    bool stop = false;
};

DWORD WINAPI race(void* argument)
{
    auto* racer = static_cast<Racer*>(argument);
    for (;;) {
        WaitForSingleObject(racer->go, INFINITE);
        if (racer->stop)
            return 0;
        if (racer->event == 0xFFFFFFFF)
            cleanupChildAndFiles();
        else
            consoleControlHandler(racer->event);
        SetEvent(racer->done);
    }
}

TEST_F(Cleanup, RacingRunsNeverOverlap)
{
    const DWORD events[] = {CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT};
    Racer racers[3];
    for (Racer& racer : racers)
        racer.thread = startThread(race, &racer);
    constexpr int iterations = 200;
    for (int iteration = 0; iteration < iterations && !HasFailure(); ++iteration) {
        SCOPED_TRACE("iteration " + std::to_string(iteration));
        std::wstring root = freshTargetPath();
        makeTree(root);
        prepareState(root, true);
        seams::reset();

        // Two or three runs, one of them the main thread's in two iterations out of three.
        int runCount = 2 + iteration % 2;
        for (int run = 0; run < runCount; ++run)
            racers[run].event = run == 0 && iteration % 3 != 0 ? 0xFFFFFFFF : events[(iteration + 2 * run) % 5];
        for (int run = 0; run < runCount; ++run)
            SetEvent(racers[run].go);
        for (int run = 0; run < runCount; ++run)
            WaitForSingleObject(racers[run].done, INFINITE);

        EXPECT_EQ(seams::counters.overlaps.load(), 0);
        EXPECT_EQ(seams::removalLoop(), (seams::RemovalLoop{runCount, runCount, 0}));
        EXPECT_FALSE(exists(root));
        removeQuietly(root);
    }
    for (Racer& racer : racers) {
        racer.stop = true;
        SetEvent(racer.go);
        WaitForSingleObject(racer.thread, INFINITE);
        CloseHandle(racer.thread);
        CloseHandle(racer.go);
        CloseHandle(racer.done);
    }
}

// Events against the main thread's launch at every moment: before the child is stored, while it
// runs and after it is released, with one event or two. Whatever the order, runs never overlap,
// the child's handle is closed once and read only while open, and the tree goes.
TEST_F(Cleanup, EventsRacingTheLaunchNeverMisuseTheChildsHandle)
{
    setProbeEnvironment({nullptr, L"3", {}});
    const DWORD events[] = {CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT};
    constexpr int iterations = 40;
    int stoppedBeforeChild = 0, childRan = 0;
    for (int iteration = 0; iteration < iterations && !HasFailure(); ++iteration) {
        SCOPED_TRACE("iteration " + std::to_string(iteration));
        std::wstring root = freshTargetPath();
        makeTree(root);
        prepareState(root, true);
        seams::reset(true);
        seams::watchTree(root);

        // The handler threads exist before the child, so no handle of theirs can take the
        // child's handle value while it is tracked.
        ConsoleEvent first{events[iteration % 5], static_cast<DWORD>((iteration * 7) % 61), false, TRUE};
        ConsoleEvent second{events[(iteration + 2) % 5], static_cast<DWORD>((iteration * 13) % 61), false, TRUE};
        bool twoEvents = iteration % 3 != 0;
        HANDLE handlers[2] = {startThread(deliverConsoleEvent, &first),
                              twoEvents ? startThread(deliverConsoleEvent, &second) : nullptr};
        HANDLE main = startThread(runLaunchChild, nullptr);
        DWORD mainExit = threadExitCode(main);
        for (HANDLE handler : handlers) {
            if (handler != nullptr)
                threadExitCode(handler);
        }
        int started = seams::counters.childrenStarted.load();
        int closes = seams::counters.childHandleCloses.load();
        seams::stopTracking();

        EXPECT_EQ(seams::counters.overlaps.load(), 0);
        EXPECT_EQ(seams::counters.childHandleMisuses.load(), 0) << seams::lastMisuse();
        EXPECT_EQ(seams::counters.terminations.load(), 0);
        EXPECT_EQ(seams::counters.startsWithoutTree.load(), 0);
        if (started == 1) {
            ++childRan;
            EXPECT_EQ(mainExit, 3u);
            EXPECT_EQ(closes, 1);
        } else {
            ++stoppedBeforeChild;
            EXPECT_EQ(started, 0);
            EXPECT_EQ(mainExit, stoppedAfterConsoleEvent);
            EXPECT_EQ(closes, 0);
        }
        EXPECT_EQ(state.childProcess, nullptr);
        EXPECT_FALSE(exists(root));
        for (HANDLE handler : handlers) {
            if (handler != nullptr)
                CloseHandle(handler);
        }
        CloseHandle(main);
        removeQuietly(root);
    }
    seams::watchTree(L"");
    std::printf("main thread stopped before its child %d times, child ran %d times\n", stoppedBeforeChild, childRan);
}

} // namespace
