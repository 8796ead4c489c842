// A program that does nothing, built twice: once linking only kernel32 and the C runtime, once
// also importing shell32 (BENCH_IMPORT_SHELL32). The difference between their runs is what
// loading shell32 costs a process before its first instruction.
#include <windows.h>
#ifdef BENCH_IMPORT_SHELL32
#include <shlobj.h>
#endif

int wmain(int argc, wchar_t** argv)
{
#ifdef BENCH_IMPORT_SHELL32
    // Never true in the benchmark; it only keeps the import, and so the load, in the image.
    if (argc > 1000) {
        wchar_t path[MAX_PATH];
        return SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, 0, path) == S_OK ? 1 : 0;
    }
#endif
    (void)argc;
    (void)argv;
    return 0;
}
