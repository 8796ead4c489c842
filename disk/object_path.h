// Objects on disk taken as themselves: opened without following a link, and used only where the
// system places the opened object exactly at the path asked for. Every rename and deletion the
// launcher makes goes through such a handle, never through a path after a check: a link put in
// place between a check and a use (or one that wine opens as its target) then fails the check
// instead of sending the rename or deletion elsewhere.
//
// The path buffers here are shared by every caller: the launcher makes all these calls with its
// cleanup lock held.
#pragma once

#include <windows.h>

// The longest path the system takes, in the "\\?\" form, terminator included.
constexpr DWORD extendedPathUnits = 32768;

// Opens the object at path itself, for access with sharing. nullptr when it is missing or cannot
// be opened, when the system opens something other than the object at exactly that path (a link
// on its last step, or a link that the system follows), or when it is a reparse point.
HANDLE openObjectAt(const wchar_t* path, DWORD access, DWORD sharing);

// Renames the object (opened with DELETE) to newPath on the same volume. Never replaces what
// stands at newPath; Windows refuses it while a file below a folder is open.
bool renameObject(HANDLE object, const wchar_t* newPath);

// A read-only object refuses deletion (and under wine a read-only folder refuses it to what it
// holds) until the attribute is cleared.
void clearReadOnly(HANDLE object, DWORD attributes);

// The object goes when its last handle is closed (a folder only when it is empty by then). A
// read-only object has the attribute cleared first, or the system refuses.
bool markObjectForDeletion(HANDLE object, DWORD attributes);

// The attributes of what stands at path, read through the extended-length form, so that paths
// of 260 units and more are read too; INVALID_FILE_ATTRIBUTES when there is nothing.
DWORD attributesAt(const wchar_t* path);

// The object path: the place the tree walk is at, as an extended-length path whose volume part
// is followed by the system's own name of the walk's top folder's parent and then the names the
// walk appends. Objects are opened there only where the system names them exactly so.
bool locateObject(const wchar_t* path);
const wchar_t* objectPath();
DWORD objectPathLength();
bool appendToObjectPath(const wchar_t* text);
void cutObjectPath(DWORD length);
// The object at the object path itself, or nullptr (see openObjectAt; reparse points included,
// which a walk removes as links).
HANDLE openAtObjectPath(DWORD access, DWORD sharing);
