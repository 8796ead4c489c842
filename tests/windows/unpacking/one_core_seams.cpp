// Linked into a copy of the launcher: the process may run on one processor only, as when it is
// started with an affinity of one core.
#include <windows.h>

namespace {

BOOL WINAPI seamGetProcessAffinityMask(HANDLE, PDWORD_PTR processMask, PDWORD_PTR systemMask)
{
    *processMask = 1;
    *systemMask = 1;
    return TRUE;
}

} // namespace

// mingw calls imported functions through these pointers; defined here, it wins over the import
// library for the launcher's code in this executable.
extern "C" {
void* __imp_GetProcessAffinityMask = reinterpret_cast<void*>(&seamGetProcessAffinityMask);
}
