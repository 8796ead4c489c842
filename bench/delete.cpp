// Deletes a folder either with the shell's call (SHFileOperationW, FO_DELETE) or with the plain
// walk the reference uses, and reports how long the delete alone took. Both ways live in this
// one program, so that loading the shell DLLs is outside either figure.
//
// usage: bench-delete.exe shell|walk TARGET_DIR REPORT
//   REPORT  receives "delete=" the time the delete took, in 100 ns units
// Exit codes: 0 done, 2 bad usage, 4 the folder could not be removed or the report written.
#include <windows.h>
#include <shellapi.h>
#include <stdio.h>
#include <string>
#include <vector>
#include "precise_clock.h"
#include "remove-tree.h"
#include "usage.h"

namespace {

bool removeWithShell(const std::wstring& directory)
{
    std::vector<wchar_t> list(directory.begin(), directory.end());
    list.push_back(0);
    list.push_back(0);
    SHFILEOPSTRUCTW request{};
    request.wFunc = FO_DELETE;
    request.pFrom = list.data();
    request.pTo = L"";
    request.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI;
    request.lpszProgressTitle = L"";
    return SHFileOperationW(&request) == 0 && GetFileAttributesW(directory.c_str()) == INVALID_FILE_ATTRIBUTES;
}

constexpr const char* usage = "usage: bench-delete.exe shell|walk TARGET_DIR REPORT\n";

} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (isHelpRequest(argc, argv)) {
        fputs(usage, stdout);
        return 0;
    }
    bool shell = argc == 4 && wcscmp(argv[1], L"shell") == 0;
    if (argc != 4 || (!shell && wcscmp(argv[1], L"walk") != 0)) {
        fputs(usage, stderr);
        return 2;
    }
    unsigned long long started = preciseNow();
    bool removed = shell ? removeWithShell(argv[2]) : removeTree(argv[2]);
    unsigned long long ended = preciseNow();
    if (!removed) {
        fprintf(stderr, "bench-delete: cannot remove %ls (error %lu)\n", argv[2], GetLastError());
        return 4;
    }
    FILE* report = _wfopen(argv[3], L"wb");
    if (report == nullptr || fprintf(report, "delete=%llu\n", ended - started) < 0 || fclose(report) != 0) {
        fprintf(stderr, "bench-delete: cannot write %ls\n", argv[3]);
        return 4;
    }
    return 0;
}
