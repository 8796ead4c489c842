#pragma once

#include <windows.h>

namespace talvek::wintest {

// Whether the process with that id is still running; false when it cannot be opened (ended and
// gone, or never there).
bool processRunning(DWORD pid);

} // namespace talvek::wintest
