#include "cleanup.h"

#include <atomic>
#include "disk/tree_removal.h"
#include "launcher/state.h"

namespace {

constexpr DWORD childGraceMilliseconds = 5000;
constexpr UINT childEndedExitCode = 0;
// What the system's default handling ends a process with after a console event.
constexpr DWORD stoppedAfterConsoleEvent = 0xC000013A;

SRWLOCK cleanupLock = SRWLOCK_INIT;
// The thread holding the cleanup lock, 0 when none: a failure on the main thread while it holds
// the lock must not wait for the lock again. Written by the holder only; another thread reading
// it sees 0 or a holder other than itself, which is all it asks.
std::atomic<DWORD> cleanupLockHolder{0};

// The handle stays open: while childProcess is set, the main thread waits on it and reads the
// exit code from it, and it alone closes it afterwards.
void endChild()
{
    if (state.childProcess == nullptr)
        return;
    if (WaitForSingleObject(state.childProcess, childGraceMilliseconds) != WAIT_OBJECT_0)
        TerminateProcess(state.childProcess, childEndedExitCode);
}

} // namespace

void enterCleanupLock()
{
    AcquireSRWLockExclusive(&cleanupLock);
    cleanupLockHolder.store(GetCurrentThreadId());
}

void leaveCleanupLock()
{
    cleanupLockHolder.store(0);
    ReleaseSRWLockExclusive(&cleanupLock);
}

void removeOwnFolder(const wchar_t* folder)
{
    enterCleanupLock();
    removeTree(folder);
    leaveCleanupLock();
}

void discardTargetDirectory()
{
    enterCleanupLock();
    if (state.targetDirectoryCreated.load())
        removeTree(state.targetDirectory);
    state.targetDirectoryCreated.store(false);
    leaveCleanupLock();
}

void discardTargetAfterFailure()
{
    if (!state.keptFolderInUse)
        return;
    bool held = cleanupLockHolder.load() == GetCurrentThreadId();
    if (!held)
        enterCleanupLock();
    if (state.openEntryFile != nullptr) {
        CloseHandle(state.openEntryFile);
        state.openEntryFile = nullptr;
    }
    if (state.targetDirectoryCreated.load() && !state.cleanupRemovedTree)
        removeTree(state.targetDirectory);
    state.targetDirectoryCreated.store(false);
    if (!held)
        leaveCleanupLock();
}

void markExtractionStarted()
{
    state.extractionStarted.store(true);
}

void stopIfTreeRemoved()
{
    if (state.cleanupRemovedTree)
        giveWayToCleanup();
}

bool isCleanupRequested()
{
    return state.cleanupRequested.load();
}

void giveWayToCleanup()
{
    leaveCleanupLock();
    ExitThread(stoppedAfterConsoleEvent);
}

void cleanupChildAndFiles()
{
    enterCleanupLock();
    endChild();
    if (state.extractionStarted.load()) {
        // A folder of the target's name that this run did not make is not ours to remove.
        if (state.targetDirectoryCreated.load())
            removeTree(state.targetDirectory);
        state.cleanupRemovedTree = true;
    }
    leaveCleanupLock();
}

BOOL WINAPI consoleControlHandler(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        state.cleanupRequested.store(true);
        cleanupChildAndFiles();
        break;
    default:
        break;
    }
    return FALSE;
}
