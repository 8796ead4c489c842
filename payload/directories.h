// Directory creation for entry extraction, with a cache of directories known to exist.
#pragma once

// True when the directory is taken to exist: cached, a drive, just made, or already there.
bool createDirectoryCached(const wchar_t* path);

// Makes every missing directory above path (a file, or a directory).
bool createParentDirectories(const wchar_t* path);

// Makes the run's own target directory, and the missing folders above it. True only when this
// call newly made the target directory; a folder, file or link already standing at that path,
// whoever put it there, is never taken for ours.
bool createTargetDirectory();
