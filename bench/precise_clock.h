// The clock every benchmark program reads: wine's system time in 100 ns units, the same clock in
// every process, so marks taken by the timer, the launcher and its child compare directly.
#pragma once

#include <windows.h>

inline unsigned long long preciseNow()
{
    FILETIME now;
    GetSystemTimePreciseAsFileTime(&now);
    return (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}
