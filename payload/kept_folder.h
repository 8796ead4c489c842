// An unpack folder kept from one run to the next: a first run unpacks into a unique sibling and
// moves it into place once complete; later runs start the child from it without unpacking.
#pragma once

// Whether this launcher's packed spec names a kept folder.
bool isKeptFolderWanted();

// Expands the kept folder's spec into keptFolder and names the target directory, the unique
// sibling a first run unpacks into, and sets keptFolderInUse. False, with nothing named, when the
// expansion is no folder below one of the user's own folders ({TEMP}, {CACHE_DIR}, {HOME}) made
// of plain folder names: such a place cannot be trusted on later runs, and the run then unpacks
// as a per-run launcher does. Ends the launcher as a failed expansion would when a folder lookup
// fails.
bool nameKeptFolder();

// A complete folder of this payload (the kept folder, or its payload-named alternative) becomes
// the child's folder; false when none is complete.
bool useCompleteKeptFolder();

// After unpacking into the target directory: marks it complete and moves it into place, or uses
// a folder that another run completed meanwhile. When no place can be had, the child runs from
// the target directory, which is then removed at the end like a per-run folder.
void keepUnpackedFolder();
