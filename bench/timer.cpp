// Start-up timer for the benchmarks: starts one program, waits for it, and reports when it was
// started, when it ended and how much memory it held at most.
//
// usage: bench-timer.exe REPORT [NAME=VALUE...] -- PROGRAM [ARGUMENT...]
//   REPORT      file that receives "key=value" lines (UTF-8):
//                 start=  system time (FILETIME units) taken right before CreateProcessW
//                 end=    system time right after the wait for the program's end returned
//                 exit=   the program's exit code, 8 hex digits
//                 peak=   the program's peak working set in bytes (0 when the system gave none)
//   NAME=VALUE  set a variable in the program's environment (and so its children's)
//   PROGRAM     run with the given arguments, each in double quotes
// While the program runs, its memory counters are read every few milliseconds: once a process
// has ended, wine no longer reports them, and the peak of a finished run would be lost.
// Exit codes: 0 the program ran (whatever its own code), 2 bad usage, 3 the program could not
// be started or waited for, 4 the report could not be written.
#include <windows.h>
#include <psapi.h>
#include <stdio.h>
#include <string>
#include <vector>
#include "usage.h"

namespace {

unsigned long long preciseNow()
{
    FILETIME now;
    GetSystemTimePreciseAsFileTime(&now);
    return (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

[[noreturn]] void fail(int status, const wchar_t* what, const std::wstring& detail)
{
    fwprintf(stderr, L"bench-timer: %ls %ls (error %lu)\n", what, detail.c_str(), GetLastError());
    ExitProcess(status);
}

bool sameName(const wchar_t* entry, const std::wstring& name)
{
    return wcslen(entry) > name.size() && entry[name.size()] == L'=' &&
           CompareStringOrdinal(entry, static_cast<int>(name.size()), name.data(), static_cast<int>(name.size()),
                                TRUE) == CSTR_EQUAL;
}

// Our own environment with the given assignments replacing variables of the same name.
std::vector<wchar_t> environmentBlock(const std::vector<std::wstring>& assignments)
{
    std::vector<wchar_t> block;
    wchar_t* current = GetEnvironmentStringsW();
    for (const wchar_t* entry = current; *entry != 0; entry += wcslen(entry) + 1) {
        bool replaced = false;
        for (const std::wstring& assignment : assignments)
            replaced = replaced || sameName(entry, assignment.substr(0, assignment.find(L'=')));
        if (!replaced)
            block.insert(block.end(), entry, entry + wcslen(entry) + 1);
    }
    FreeEnvironmentStringsW(current);
    for (const std::wstring& assignment : assignments)
        block.insert(block.end(), assignment.c_str(), assignment.c_str() + assignment.size() + 1);
    block.push_back(0);
    return block;
}

SIZE_T peakWorkingSet(HANDLE process)
{
    PROCESS_MEMORY_COUNTERS counters;
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(process, &counters, sizeof counters))
        return 0;
    return counters.PeakWorkingSetSize;
}

constexpr DWORD pollMilliseconds = 5;
constexpr const char* usage = "usage: bench-timer.exe REPORT [NAME=VALUE...] -- PROGRAM [ARGUMENT...]\n";

} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (isHelpRequest(argc, argv)) {
        fputs(usage, stdout);
        return 0;
    }
    int separator = 2;
    while (separator < argc && wcscmp(argv[separator], L"--") != 0)
        ++separator;
    if (argc < 4 || separator >= argc - 1) {
        fputs(usage, stderr);
        return 2;
    }
    std::vector<std::wstring> assignments;
    for (int i = 2; i < separator; ++i) {
        if (wcschr(argv[i], L'=') == nullptr || argv[i][0] == L'=')
            fail(2, L"not an assignment:", argv[i]);
        assignments.push_back(argv[i]);
    }
    std::wstring program = argv[separator + 1];
    std::wstring commandLine;
    for (int i = separator + 1; i < argc; ++i)
        commandLine += (commandLine.empty() ? L"\"" : L" \"") + std::wstring(argv[i]) + L"\"";
    std::vector<wchar_t> environment = environmentBlock(assignments);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    unsigned long long start = preciseNow();
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                        environment.data(), nullptr, &startup, &started))
        fail(3, L"cannot start", program);
    CloseHandle(started.hThread);
    SIZE_T peak = 0;
    for (;;) {
        DWORD waited = WaitForSingleObject(started.hProcess, pollMilliseconds);
        if (waited == WAIT_OBJECT_0)
            break;
        if (waited != WAIT_TIMEOUT)
            fail(3, L"cannot wait for", program);
        SIZE_T now = peakWorkingSet(started.hProcess);
        if (now > peak)
            peak = now;
    }
    unsigned long long end = preciseNow();
    SIZE_T last = peakWorkingSet(started.hProcess);
    if (last > peak)
        peak = last;
    DWORD exitCode = 0;
    GetExitCodeProcess(started.hProcess, &exitCode);
    CloseHandle(started.hProcess);

    char text[256];
    snprintf(text, sizeof text, "start=%llu\nend=%llu\nexit=%08lX\npeak=%llu\n", start, end,
             static_cast<unsigned long>(exitCode), static_cast<unsigned long long>(peak));
    FILE* report = _wfopen(argv[1], L"wb");
    if (report == nullptr || fputs(text, report) < 0 || fclose(report) != 0)
        fail(4, L"cannot write", argv[1]);
    return 0;
}
