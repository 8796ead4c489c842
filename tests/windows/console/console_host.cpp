// Starts a program in this console and outlives a Ctrl+C typed into it, so that a test can see
// how the program took the event.
// usage: console_host.exe STATUSFILE TEMPDIR PROGRAM [ARGUMENTS...]
// PROGRAM starts with TEMP and TMP set to TEMPDIR, sharing this console and its standard handles,
// with the command line "PROGRAM" ARGUMENTS. When it has ended, STATUSFILE receives
//   exit=XXXXXXXX    its exit code, all 32 bits
//   pid=N            its process id
//   children=N       how many processes it started are still running
// Exit status: 0 after a run, 1 for bad use or a program that did not start, 2 when it did not
// end within two minutes of its start.
#include <windows.h>
#include <tlhelp32.h>
#include <stdio.h>
#include <string>

#include "process_running.h"

namespace {

// A handler rather than the ignore flag, which the program would inherit and so not see the event.
BOOL WINAPI keepRunning(DWORD)
{
    return TRUE;
}

int runningChildrenOf(DWORD parent)
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return -1;
    int running = 0;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ParentProcessID == parent && talvek::wintest::processRunning(entry.th32ProcessID))
            ++running;
    }
    CloseHandle(snapshot);
    return running;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: console_host.exe STATUSFILE TEMPDIR PROGRAM [ARGUMENTS...]\n");
        return 1;
    }
    SetConsoleCtrlHandler(keepRunning, TRUE);
    SetEnvironmentVariableW(L"TEMP", argv[2]);
    SetEnvironmentVariableW(L"TMP", argv[2]);
    std::wstring commandLine = L"\"" + std::wstring(argv[3]) + L"\"";
    for (int index = 4; index < argc; ++index)
        commandLine += L" " + std::wstring(argv[index]);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(argv[3], commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &started)) {
        fprintf(stderr, "console_host: cannot start %ls (error %lu)\n", argv[3], GetLastError());
        return 1;
    }
    CloseHandle(started.hThread);
    if (WaitForSingleObject(started.hProcess, 120000) != WAIT_OBJECT_0) {
        fprintf(stderr, "console_host: %ls did not end\n", argv[3]);
        TerminateProcess(started.hProcess, 0xDEADDEAD);
        return 2;
    }
    DWORD exitCode = 0;
    GetExitCodeProcess(started.hProcess, &exitCode);
    FILE* status = _wfopen(argv[1], L"wb");
    if (status == nullptr) {
        fprintf(stderr, "console_host: cannot write %ls\n", argv[1]);
        return 1;
    }
    fprintf(status, "exit=%08lx\npid=%lu\nchildren=%d\n", exitCode, started.dwProcessId,
            runningChildrenOf(started.dwProcessId));
    fclose(status);
    return 0;
}
