// Removing the target directory this run made, under the cleanup lock, whoever asks: the main
// thread when the folder is not needed, a cleanup at the end or after a console event, and the
// failure path.
#pragma once

// With the cleanup lock held: removes the target directory when this run made it (a folder of
// that name that was there before is not ours), and nothing outside it.
void removeTargetDirectoryIfMade();

// For the main thread, when the target directory is not needed after all: removes it now, and no
// later cleanup touches that name again.
void discardTargetDirectory();

// For a failure on the main thread, whether or not it holds the cleanup lock: a run that unpacks
// for a kept folder closes the file it was writing and removes its target directory, so that a
// failed first run (a full disk, say) leaves nothing for the next to trip over. A per-run folder
// stays as it is, for `talvek-pack clean`.
void discardTargetAfterFailure();
