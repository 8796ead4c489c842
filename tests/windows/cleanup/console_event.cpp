// Sends a real Ctrl+C through the console to a launcher that shares it.
// usage: console_event.exe TEMPDIR READYFILE STATUSFILE LAUNCHER
// Starts LAUNCHER in this console with TEMP and TMP set to TEMPDIR, waits until READYFILE exists
// (the probe child's report: the child is running), generates CTRL_C_EVENT for every process of
// the console, and waits for the launcher to end. STATUSFILE receives "key=value" lines:
//   generated=0|1, error=N (when generating failed), exit=XXXXXXXX (the launcher's status),
//   ended_ms=N (from the event to the launcher's end), child_alive=0|1 (the probe, afterwards)
// Needs a console: under wine that is a terminal (a pty) around wine.
// Exit status: 0 after a run (see STATUSFILE), 1 for bad use or a launcher that did not start,
// 2 when the child never became ready or the launcher did not end.
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>

#include "process_running.h"

namespace {

BOOL WINAPI keepRunning(DWORD)
{
    return TRUE;
}

bool fileExists(const wchar_t* path)
{
    return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

// The probe's own process id, from the "pid=" line of its report.
DWORD reportedChild(const wchar_t* reportPath)
{
    FILE* report = _wfopen(reportPath, L"rb");
    if (report == nullptr)
        return 0;
    char line[4096];
    DWORD pid = 0;
    while (fgets(line, sizeof line, report)) {
        if (strncmp(line, "pid=", 4) == 0)
            pid = strtoul(line + 4, nullptr, 10);
    }
    fclose(report);
    return pid;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: console_event.exe TEMPDIR READYFILE STATUSFILE LAUNCHER\n");
        return 1;
    }
    const wchar_t* readyFile = argv[2];
    FILE* status = _wfopen(argv[3], L"wb");
    if (status == nullptr) {
        fprintf(stderr, "console_event: cannot write %ls\n", argv[3]);
        return 1;
    }
    SetEnvironmentVariableW(L"TEMP", argv[1]);
    SetEnvironmentVariableW(L"TMP", argv[1]);
    // A handler, not the ignore flag: that flag would pass to the launcher and hide the event.
    SetConsoleCtrlHandler(keepRunning, TRUE);

    std::wstring commandLine = L"\"" + std::wstring(argv[4]) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION launcher{};
    if (!CreateProcessW(argv[4], commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &launcher)) {
        fprintf(stderr, "console_event: cannot start %ls (error %lu)\n", argv[4], GetLastError());
        return 1;
    }
    CloseHandle(launcher.hThread);
    for (int tries = 0; !fileExists(readyFile); ++tries) {
        if (tries == 6000 || WaitForSingleObject(launcher.hProcess, 10) == WAIT_OBJECT_0) {
            fprintf(stderr, "console_event: the child never reported\n");
            TerminateProcess(launcher.hProcess, 0xDEADDEAD);
            return 2;
        }
    }
    // The report is written whole right after the probe starts; give it that moment.
    Sleep(200);
    DWORD child = reportedChild(readyFile);

    ULONGLONG before = GetTickCount64();
    if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
        fprintf(status, "generated=0\nerror=%lu\n", GetLastError());
        fclose(status);
        TerminateProcess(launcher.hProcess, 0xDEADDEAD);
        return 0;
    }
    DWORD waited = WaitForSingleObject(launcher.hProcess, 60000);
    ULONGLONG ended = GetTickCount64() - before;
    if (waited != WAIT_OBJECT_0) {
        fprintf(stderr, "console_event: the launcher did not end\n");
        TerminateProcess(launcher.hProcess, 0xDEADDEAD);
        return 2;
    }
    DWORD exitCode = 0;
    GetExitCodeProcess(launcher.hProcess, &exitCode);
    fprintf(status, "generated=1\nexit=%08lx\nended_ms=%llu\nchild_alive=%d\n", exitCode, ended,
            child != 0 && talvek::wintest::processRunning(child) ? 1 : 0);
    fclose(status);
    return 0;
}
