/*
 * Empties a folder depth first, then removes it: removeContents and removeTree call each other
 * once per nested level, and the first failure stops the walk at every level.
 */
#include "remove-tree.h"
#include <windows.h>

namespace {

bool isDotOrDotDot(const wchar_t* name)
{
    return name[0] == L'.' && (name[1] == 0 || (name[1] == L'.' && name[2] == 0));
}

bool removeContents(const std::wstring& directory)
{
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileExW((directory + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                     nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE)
        return false;
    bool removed = true;
    do {
        // Entering ".." would climb out and delete the parent's contents.
        if (isDotOrDotDot(found.cFileName))
            continue;
        std::wstring path = directory + L"\\" + found.cFileName;
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            removed = DeleteFileW(path.c_str()) != 0;
        else if (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
            removed = RemoveDirectoryW(path.c_str()) != 0;
        else
            removed = removeTree(path);
    } while (removed && FindNextFileW(search, &found));
    // Either a removal failed, which skips FindNextFileW, or the listing ended; the code is read
    // before FindClose can overwrite it.
    DWORD error = GetLastError();
    FindClose(search);
    SetLastError(error);
    return removed && error == ERROR_NO_MORE_FILES;
}

} // namespace

bool removeTree(const std::wstring& directory)
{
    // removeContents has closed its search handle by now; an open one would keep the folder from
    // disappearing.
    return removeContents(directory) && RemoveDirectoryW(directory.c_str()) != 0;
}
