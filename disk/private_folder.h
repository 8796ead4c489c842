// Folders that only the current user (and the system) may change: the launcher makes its kept
// folder so, and trusts a kept folder on later runs only when it still is so.
#pragma once

#include <windows.h>

// Security for a new folder: owned by the current user, with a protected list that gives full
// control to the user and SYSTEM only, inherited by everything made below it. nullptr when the
// current user cannot be told.
SECURITY_ATTRIBUTES* privateFolderSecurity();

// Whether the folder (opened with READ_CONTROL) is owned by the current user and lets nobody but
// the user, SYSTEM and the Administrators (or the creator of an entry, for that entry) write into it, change it or its permissions, directly
// or through what its entries inherit. Another user's folder, or one that others may write into,
// may hold anything they put there.
bool isPrivateFolder(HANDLE folder);
