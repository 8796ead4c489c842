// This user's own folders beside a kept folder, as the kept folder's steps and the leftover sweep
// both handle them: the names of a folder's siblings, and opening, setting aside and removing a
// folder that only this user may change. Anyone else's folder, or one that others may write
// into, may hold whatever they put there, and is never touched.
#pragma once

#include <windows.h>

// Opening a folder to look at it, or to rename it, stops nobody else from doing the same.
constexpr DWORD sharingAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// path becomes folder, a backslash and name.
void composeBelow(wchar_t* path, const wchar_t* folder, const wchar_t* name);

// path becomes folder followed by a sibling suffix template of the contract, expanded; false
// when it does not fit.
bool composeSibling(wchar_t* path, const wchar_t* folder, const char* suffixTemplate);

// The folder at path, opened as itself for access, when it is a folder that only this user may
// change; else nullptr. With the cleanup lock held.
HANDLE openOwnFolder(const wchar_t* path, DWORD access);

// Renames the folder at path, if it is this user's own, to a "removing" sibling of asideBase,
// whose name it leaves in aside (widePathUnits). With the cleanup lock held.
bool setOwnFolderAside(const wchar_t* path, const wchar_t* asideBase, wchar_t* aside);

// For the main thread: removes a folder that this run made or took over, the same careful way as
// the target directory (nothing outside it, no link followed). Takes the cleanup lock.
void removeOwnFolder(const wchar_t* folder);
