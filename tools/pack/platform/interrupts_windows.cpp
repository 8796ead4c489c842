// Interrupts on Windows: a console control handler (Ctrl+C, Ctrl+Break, a closed console).
#include "platform/interrupts.h"

#include <windows.h>

namespace talvek::pack {

namespace {

BOOL WINAPI consoleHandler(DWORD)
{
    removeRegisteredFiles();
    // The system's default handling then ends the process.
    return FALSE;
}

} // namespace

void installInterruptHandler()
{
    static bool installed = false;
    if (!installed)
        SetConsoleCtrlHandler(consoleHandler, TRUE);
    installed = true;
}

void deleteOnInterrupt(const fs::path::value_type* path)
{
    // The process ends right after; a file that cannot go stays, as it would have.
    DeleteFileW(path);
}

} // namespace talvek::pack
