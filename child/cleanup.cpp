#include "cleanup.h"

#include <shellapi.h>
#include "launcher/state.h"
#include "launcher/text.h"

namespace {

constexpr DWORD childGraceMilliseconds = 5000;
constexpr UINT childEndedExitCode = 0;
constexpr int deletionAttempts = 21;
constexpr DWORD pauseBetweenAttemptsMilliseconds = 100;
constexpr FILEOP_FLAGS deletionFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI;
// What the system's default handling ends a process with after a console event.
constexpr DWORD stoppedAfterConsoleEvent = 0xC000013A;

SRWLOCK cleanupLock = SRWLOCK_INIT;

// The shell reads a list of paths closed by an empty one: the directory, then two zero units,
// with room for both even when the directory fills its whole buffer.
wchar_t deletionList[widePathUnits + 1];

void removeTargetDirectoryOnce()
{
    copyWideText(deletionList, state.targetDirectory, widePathUnits);
    deletionList[wideTextLength(deletionList) + 1] = 0;

    SHFILEOPSTRUCTW request;
    request.hwnd = nullptr;
    request.wFunc = FO_DELETE;
    request.pFrom = deletionList;
    request.pTo = L"";
    request.fFlags = deletionFlags;
    request.fAnyOperationsAborted = FALSE;
    request.hNameMappings = nullptr;
    request.lpszProgressTitle = L"";
    SHFileOperationW(&request);
}

bool targetDirectoryExists()
{
    DWORD attributes = GetFileAttributesW(state.targetDirectory);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

void removeTargetDirectory()
{
    removeTargetDirectoryOnce();
    for (int attempt = 1; attempt < deletionAttempts; ++attempt) {
        if (!targetDirectoryExists())
            return;
        Sleep(pauseBetweenAttemptsMilliseconds);
        removeTargetDirectoryOnce();
    }
}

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
}

void leaveCleanupLock()
{
    ReleaseSRWLockExclusive(&cleanupLock);
}

void markExtractionStarted()
{
    state.extractionStarted.store(true);
}

void stopIfTreeRemoved()
{
    if (!state.cleanupRemovedTree)
        return;
    leaveCleanupLock();
    ExitThread(stoppedAfterConsoleEvent);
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
        removeTargetDirectory();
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
