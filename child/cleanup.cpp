#include "cleanup.h"

#include "launcher/base/state.h"
#include "launcher/base/target_directory.h"

namespace {

// A child that shares the console has received the same event and usually ends by itself: it
// gets this long to save its work and go before it is ended. A fixed value of the product.
constexpr DWORD childGraceMilliseconds = 5000;
// The exit code an ended child gets: a fixed value of the product.
constexpr UINT childEndedExitCode = 0;

// The handle stays open: while childProcess is set, the main thread waits on it and reads the
// exit code from it, and it alone closes it afterwards.
void endChild()
{
    if (state.childProcess == nullptr)
        return;
    // The end's result is not examined: a child gone meanwhile needs no ending, and one that the
    // launcher may not end is beyond its reach.
    if (WaitForSingleObject(state.childProcess, childGraceMilliseconds) != WAIT_OBJECT_0)
        TerminateProcess(state.childProcess, childEndedExitCode);
}

} // namespace

void cleanupChildAndFiles()
{
    enterCleanupLock();
    endChild();
    if (state.extractionStarted.load()) {
        removeTargetDirectoryIfMade();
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
    // Not handled: the system's default handling goes on to end the launcher.
    return FALSE;
}
