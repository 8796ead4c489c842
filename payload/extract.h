// Entry extraction: the decompressed attached data as files below the target directory.
#pragma once

#include <windows.h>

// Reads entry records up to the end marker and writes each below the target directory; the
// first entry's full path becomes the child program.
void extractEntries();

// Names stay below the folder they are unpacked into and name files there.
bool isContainedName(const wchar_t* name);

// The full path of the entry of that name into currentEntryPath.
void composeEntryPath(const wchar_t* name);
// The first entry's path, in currentEntryPath, becomes the child program; false when it does not
// fit the child's buffer, which no payload the packer writes does.
bool rememberChildProgram();
// Creates the file at currentEntryPath, and the folders above it; false when that fails.
bool createEntryFile(HANDLE& file);

// Writes all of bytes to file, or ends the launcher with the write failure.
void writeWhole(HANDLE file, const unsigned char* bytes, DWORD length);
