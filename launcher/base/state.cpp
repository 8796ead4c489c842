#include "state.h"

LauncherState state;

namespace {

// What the system's default handling ends a process with after a console event: the main thread
// that gives way ends with it too.
constexpr DWORD stoppedAfterConsoleEvent = 0xC000013A;

SRWLOCK cleanupLock = SRWLOCK_INIT;
// The thread holding the cleanup lock, 0 when none. Written by the holder only; another thread
// reading it sees 0 or a holder other than itself, which is all it asks.
std::atomic<DWORD> cleanupLockHolder{0};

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

bool holdsCleanupLock()
{
    return cleanupLockHolder.load() == GetCurrentThreadId();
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
