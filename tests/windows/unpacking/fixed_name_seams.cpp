// Linked into a copy of the launcher: a fixed process id and a fixed clock, so that its target
// directory is always onefile_4242_133444555666777888 below its temporary folder.
#include <windows.h>

namespace {

constexpr DWORD fixedProcessId = 4242;
constexpr unsigned long long fixedTime = 133444555666777888ULL;

DWORD WINAPI seamGetCurrentProcessId()
{
    return fixedProcessId;
}

void WINAPI seamGetSystemTimeAsFileTime(FILETIME* now)
{
    now->dwLowDateTime = static_cast<DWORD>(fixedTime & 0xFFFFFFFFu);
    now->dwHighDateTime = static_cast<DWORD>(fixedTime >> 32);
}

} // namespace

// mingw calls imported functions through these pointers; a definition here wins over the import
// library's. Plain function pointers, so they hold their values before any start-up code runs.
extern "C" {
decltype(&GetCurrentProcessId) __imp_GetCurrentProcessId = seamGetCurrentProcessId;
decltype(&GetSystemTimeAsFileTime) __imp_GetSystemTimeAsFileTime = seamGetSystemTimeAsFileTime;
}
