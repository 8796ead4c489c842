// Removes a folder and everything below it with the plain file calls (FindFirstFileW,
// DeleteFileW, RemoveDirectoryW): what deleting a tree costs without the shell. A folder that is
// a reparse point is removed as a link, not entered.
#pragma once
#include <string>

// False when something could not be listed or removed; GetLastError() then tells why.
bool removeTree(const std::wstring& directory);
