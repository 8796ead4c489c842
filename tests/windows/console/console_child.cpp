// A console child for the console launcher's tests: says whether its starter handed it standard
// handles, and ends with the exit code its first argument names (decimal or 0x-hex, default 0).
// usage: console_child.exe [CODE]
// It prints "stdhandles=1" when its start-up record carries STARTF_USESTDHANDLES, else
// "stdhandles=0", on standard output, and when TALVEK_CONSOLE_CHILD_REPORT names a file, there
// too (for starters whose output cannot be read).
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

int wmain(int argc, wchar_t** argv)
{
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    GetStartupInfoW(&startup);
    int handed = (startup.dwFlags & STARTF_USESTDHANDLES) != 0 ? 1 : 0;
    printf("stdhandles=%d\n", handed);
    fflush(stdout);
    wchar_t reportPath[4096];
    DWORD length = GetEnvironmentVariableW(L"TALVEK_CONSOLE_CHILD_REPORT", reportPath, 4096);
    if (length > 0 && length < 4096) {
        FILE* report = _wfopen(reportPath, L"wb");
        if (report != nullptr) {
            fprintf(report, "stdhandles=%d\n", handed);
            fclose(report);
        }
    }
    return argc > 1 ? static_cast<int>(wcstoul(argv[1], nullptr, 0)) : 0;
}
