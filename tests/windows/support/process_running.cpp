/*
 * Tests a process through its handle and turns system times into single 64-bit counts.
 */
#include "process_running.h"

namespace talvek::wintest {

bool processRunning(DWORD pid)
{
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr)
        return false;
    // The handle is signalled once the process ends, so a zero wait that times out means it still
    // runs.
    bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return running;
}

std::int64_t fileTimeCount(const FILETIME& time)
{
    // Widened before the shift: high 1 and low 2 give 4294967298.
    return static_cast<std::int64_t>((std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime);
}

std::int64_t fileTimeNow()
{
    FILETIME time{};
    GetSystemTimeAsFileTime(&time);
    return fileTimeCount(time);
}

std::int64_t ownStartTime()
{
    FILETIME created{}, exited{}, kernel{}, user{};
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    return fileTimeCount(created);
}

} // namespace talvek::wintest
