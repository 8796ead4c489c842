// Seam object of launcher-noflush.exe: the launcher's own sources, linked with this object, whose
// FlushFileBuffers reports success without flushing. A kept folder's first run then does all its
// work but wait for the disk, which is what bench/run sets against the real launcher's first run
// to show what making the folder survive a power cut costs. The shipped launcher carries none of
// this.
#include <windows.h>

namespace {

BOOL WINAPI unflushedFlushFileBuffers(HANDLE)
{
    return TRUE;
}

} // namespace

// mingw calls imported functions through these pointers; defined here, it wins over the import
// library for the launcher's code in this executable.
extern "C" {
void* __imp_FlushFileBuffers = reinterpret_cast<void*>(&unflushedFlushFileBuffers);
}
