/*
 * Empties a directory depth first, then removes it; failures are not reported.
 */
#include "remove_tree.h"

#include <windows.h>

namespace talvek::wintest {

void removeTree(const std::wstring& dir)
{
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW((dir + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            if (name == L"." || name == L"..")
                continue;
            const std::wstring path = dir + L"\\" + name;
            // DeleteFileW refuses a read-only file, so the attribute is cleared first; found still
            // holds the old attributes for the test below.
            SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                removeTree(path);
            else
                DeleteFileW(path.c_str());
        } while (FindNextFileW(search, &found));
        // An open search would keep the directory itself from going away.
        FindClose(search);
    }
    RemoveDirectoryW(dir.c_str());
}

} // namespace talvek::wintest
