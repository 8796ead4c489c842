// Ending a running child and removing the target directory, at the normal end and on console events.
#pragma once

#include <windows.h>

BOOL WINAPI consoleControlHandler(DWORD event);
void cleanupChildAndFiles();

// The cleanup lock: serialises cleanup runs, the main thread's use of childProcess, and every use
// of the object path (disk/object_path.h), whose buffers the tree removal shares. It is a static
// slim lock, so it exists from process start, before the handler can be registered.
void enterCleanupLock();
void leaveCleanupLock();

// For the main thread, with the cleanup lock held: when a console event's cleanup has already
// removed the target directory, nothing more may be written into it or started from it. The
// system is ending the process after such an event, so the main thread just stops.
void stopIfTreeRemoved();

void markExtractionStarted();

// For the main thread: removes a folder that this run made or took over, the same careful way as
// the target directory (nothing outside it, no link followed), with the cleanup lock held.
void removeOwnFolder(const wchar_t* folder);
// For a failure on the main thread, whether or not it holds the cleanup lock: a run that unpacks
// for a kept folder closes the file it was writing and removes its target directory, so that a
// failed first run (a full disk, say) leaves nothing for the next to trip over. A per-run folder
// stays as it is, for `talvek-pack clean`.
void discardTargetAfterFailure();
// For the main thread, when the target directory is not needed after all: removes it now, and no
// later cleanup touches that name again.
void discardTargetDirectory();

// For the main thread while it writes an entry with the cleanup lock held: true once a console
// event waits to clean up. The main thread then closes its file and calls giveWayToCleanup.
bool isCleanupRequested();
// Leaves the cleanup lock to the waiting console event's cleanup and ends the main thread: the
// system ends the process after that event, and nothing more may be written into the tree.
[[noreturn]] void giveWayToCleanup();
