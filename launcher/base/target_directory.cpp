#include "target_directory.h"

#include <windows.h>
#include "disk/tree_removal.h"
#include "launcher/base/state.h"

void removeTargetDirectoryIfMade()
{
    if (state.targetDirectoryCreated.load())
        removeTree(state.targetDirectory);
}

void discardTargetDirectory()
{
    enterCleanupLock();
    removeTargetDirectoryIfMade();
    state.targetDirectoryCreated.store(false);
    leaveCleanupLock();
}

void discardTargetAfterFailure()
{
    if (!state.keptFolderInUse)
        return;
    bool held = holdsCleanupLock();
    if (!held)
        enterCleanupLock();
    // The result of the close is of no use: the process ends right after.
    if (state.openEntryFile != nullptr) {
        CloseHandle(state.openEntryFile);
        state.openEntryFile = nullptr;
    }
    // A console event's cleanup has removed the tree already.
    if (!state.cleanupRemovedTree)
        removeTargetDirectoryIfMade();
    state.targetDirectoryCreated.store(false);
    if (!held)
        leaveCleanupLock();
}
