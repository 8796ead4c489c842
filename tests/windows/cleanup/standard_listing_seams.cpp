// Linked into a copy of the launcher: folder listings behave as on Windows Vista and Server 2008,
// which refuse FindExInfoBasic (ERROR_INVALID_PARAMETER) and list only with FindExInfoStandard.
#include <windows.h>

namespace {

HANDLE WINAPI seamFindFirstFileExW(const wchar_t* pattern, FINDEX_INFO_LEVELS level, void* found,
                                   FINDEX_SEARCH_OPS search, void* filter, DWORD flags)
{
    if (level == FindExInfoBasic) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    using Find = HANDLE(WINAPI*)(const wchar_t*, FINDEX_INFO_LEVELS, void*, FINDEX_SEARCH_OPS, void*, DWORD);
    static Find real = reinterpret_cast<Find>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "FindFirstFileExW")));
    return real(pattern, level, found, search, filter, flags);
}

} // namespace

// mingw calls imported functions through these pointers; defined here, it wins over the import
// library for the launcher's code in this executable.
extern "C" {
void* __imp_FindFirstFileExW = reinterpret_cast<void*>(&seamFindFirstFileExW);
}
