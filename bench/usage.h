// How every benchmark program answers --help: its usage on standard output, and success, so that
// bench/run's users can ask any of them what it takes.
#pragma once

#include <stdio.h>
#include <wchar.h>

inline bool isHelpRequest(int argc, wchar_t** argv)
{
    return argc == 2 && (wcscmp(argv[1], L"--help") == 0 || wcscmp(argv[1], L"-h") == 0);
}
