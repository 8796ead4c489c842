// Linked into a launcher variant: every shell folder lookup fails, as it would for a user whose
// profile folder cannot be found. Replaces the import the launcher calls through.
#include <windows.h>
#include <shlobj.h>

namespace {

HRESULT WINAPI failingFolderLookup(HWND, int, HANDLE, DWORD, LPWSTR)
{
    return E_FAIL;
}

} // namespace

extern "C" {
decltype(&SHGetFolderPathW) __imp_SHGetFolderPathW = failingFolderLookup;
}
