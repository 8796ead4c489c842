#pragma once

#include <windows.h>

#include <cstdint>

namespace talvek::wintest {

// Whether the process with that id is still running; false when it cannot be opened (ended and
// gone, or never there).
bool processRunning(DWORD pid);

// The system time now and this process's creation time, as FILETIME counts: how the launcher's
// {TIME} and the process list date a run.
std::int64_t fileTimeCount(const FILETIME& time);
std::int64_t fileTimeNow();
std::int64_t ownStartTime();

} // namespace talvek::wintest
