// Seam object of the phase-timing build of the launcher (launcher-phases.exe): the launcher's
// own sources, linked with this object, which puts clocks around the system calls that do the work
// (by replacing their import pointers) and marks the main sequence's step boundaries at the calls
// of C names that each step begins or ends with (the system's, by their import pointers, and
// zstd's, by -Wl,--wrap). The launcher's own functions are never named here, so the profile does
// not depend on how C++ spells them. The shipped launcher carries none of this.
//
// With TALVEK_BENCH_PHASES naming a file, the run ends by writing "key=value" lines to it:
//   system times in FILETIME units at the step boundaries (winmain, expanded, opened, extracted,
//   closed, spawned, childended, cleaned, returned), and for each timed call its total time in
//   100 ns units and its number of calls (decode, write, open, close, mkdir, delete, sleep,
//   spawn), and the process's peak working set.
#include <windows.h>
#include <psapi.h>
#include <stdio.h>
#include "precise_clock.h"
#include "zstd.h"

namespace {

struct Mark {
    const char* name;
    unsigned long long time;
};
Mark marks[16];
int markCount;

void mark(const char* name)
{
    if (markCount < 16)
        marks[markCount++] = {name, preciseNow()};
}

// Summed over every thread that makes the call: a payload cut into frames is decoded and written
// by several at once, so a tally may exceed the wall-clock time of its phase.
struct Tally {
    const char* name;
    volatile LONG64 ticks;
    volatile LONG64 calls;
};
enum { decodeTally, writeTally, openTally, closeTally, mkdirTally, sleepTally, spawnTally, tallyCount };
Tally tallies[tallyCount] = {{"decode", 0, 0}, {"write", 0, 0}, {"open", 0, 0}, {"close", 0, 0},
                             {"mkdir", 0, 0},  {"sleep", 0, 0}, {"spawn", 0, 0}};
bool extracting;

long long ticksNow()
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

// Times one call in performance-counter ticks, converted when reported.
struct Timed {
    Tally& tally;
    long long started = ticksNow();
    explicit Timed(int which) : tally(tallies[which]) {}
    ~Timed()
    {
        InterlockedAdd64(&tally.ticks, ticksNow() - started);
        InterlockedIncrement64(&tally.calls);
    }
};

template <typename Function> Function* realFunction(const wchar_t* module, const char* name)
{
    HMODULE handle = GetModuleHandleW(module);
    if (handle == nullptr)
        handle = LoadLibraryW(module);
    return reinterpret_cast<Function*>(reinterpret_cast<void*>(GetProcAddress(handle, name)));
}

HANDLE WINAPI timedCreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                               DWORD disposition, DWORD flags, HANDLE templateFile)
{
    static auto* call = realFunction<decltype(CreateFileW)>(L"kernel32.dll", "CreateFileW");
    Timed timed(openTally);
    return call(path, access, share, security, disposition, flags, templateFile);
}

BOOL WINAPI timedWriteFile(HANDLE file, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED overlapped)
{
    static auto* call = realFunction<decltype(WriteFile)>(L"kernel32.dll", "WriteFile");
    Timed timed(writeTally);
    return call(file, data, size, written, overlapped);
}

BOOL WINAPI timedCloseHandle(HANDLE handle)
{
    static auto* call = realFunction<decltype(CloseHandle)>(L"kernel32.dll", "CloseHandle");
    if (!extracting)
        return call(handle);
    Timed timed(closeTally);
    return call(handle);
}

BOOL WINAPI timedCreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES security)
{
    static auto* call = realFunction<decltype(CreateDirectoryW)>(L"kernel32.dll", "CreateDirectoryW");
    Timed timed(mkdirTally);
    return call(path, security);
}

BOOL WINAPI timedCreateProcessW(LPCWSTR application, LPWSTR commandLine, LPSECURITY_ATTRIBUTES processSecurity,
                                LPSECURITY_ATTRIBUTES threadSecurity, BOOL inherit, DWORD flags, LPVOID environment,
                                LPCWSTR directory, LPSTARTUPINFOW startup, LPPROCESS_INFORMATION information)
{
    static auto* call = realFunction<decltype(CreateProcessW)>(L"kernel32.dll", "CreateProcessW");
    BOOL result;
    {
        Timed timed(spawnTally);
        result = call(application, commandLine, processSecurity, threadSecurity, inherit, flags, environment,
                      directory, startup, information);
    }
    mark("spawned");
    return result;
}

void WINAPI timedSleep(DWORD milliseconds)
{
    static auto* call = realFunction<decltype(Sleep)>(L"kernel32.dll", "Sleep");
    Timed timed(sleepTally);
    call(milliseconds);
}

// The target path is expanded when the launcher registers its console handler, right after.
BOOL WINAPI markedSetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add)
{
    static auto* call = realFunction<decltype(SetConsoleCtrlHandler)>(L"kernel32.dll", "SetConsoleCtrlHandler");
    mark("expanded");
    return call(handler, add);
}

// The launcher asks for the child's exit code as soon as its wait ends; cleanup follows.
BOOL WINAPI markedGetExitCodeProcess(HANDLE process, LPDWORD code)
{
    static auto* call = realFunction<decltype(GetExitCodeProcess)>(L"kernel32.dll", "GetExitCodeProcess");
    mark("childended");
    return call(process, code);
}

void writeReport()
{
    wchar_t path[MAX_PATH];
    if (GetEnvironmentVariableW(L"TALVEK_BENCH_PHASES", path, MAX_PATH) == 0)
        return;
    FILE* report = _wfopen(path, L"wb");
    if (report == nullptr)
        return;
    for (int i = 0; i < markCount; ++i)
        fprintf(report, "%s=%llu\n", marks[i].name, marks[i].time);
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    for (const Tally& tally : tallies)
        fprintf(report, "%s=%llu %llu\n", tally.name,
                static_cast<unsigned long long>(tally.ticks * 10000000.0 / frequency.QuadPart), static_cast<unsigned long long>(tally.calls));
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
    fprintf(report, "peak=%llu\n", static_cast<unsigned long long>(counters.PeakWorkingSetSize));
    fclose(report);
}

} // namespace

extern "C" {
void* __imp_CreateFileW = reinterpret_cast<void*>(&timedCreateFileW);
void* __imp_WriteFile = reinterpret_cast<void*>(&timedWriteFile);
void* __imp_CloseHandle = reinterpret_cast<void*>(&timedCloseHandle);
void* __imp_CreateDirectoryW = reinterpret_cast<void*>(&timedCreateDirectoryW);
void* __imp_CreateProcessW = reinterpret_cast<void*>(&timedCreateProcessW);
void* __imp_Sleep = reinterpret_cast<void*>(&timedSleep);
void* __imp_SetConsoleCtrlHandler = reinterpret_cast<void*>(&markedSetConsoleCtrlHandler);
void* __imp_GetExitCodeProcess = reinterpret_cast<void*>(&markedGetExitCodeProcess);

int WINAPI __real_wWinMain(HINSTANCE, HINSTANCE, PWSTR, int);
int WINAPI __wrap_wWinMain(HINSTANCE instance, HINSTANCE previous, PWSTR commandLine, int show)
{
    mark("winmain");
    int result = __real_wWinMain(instance, previous, commandLine, show);
    // Cleanup is the main sequence's last step: only returns lie between its end and this one.
    mark("cleaned");
    mark("returned");
    writeReport();
    return result;
}

size_t __real_ZSTD_decompressStream(ZSTD_DCtx*, ZSTD_outBuffer*, ZSTD_inBuffer*);
size_t __wrap_ZSTD_decompressStream(ZSTD_DCtx* context, ZSTD_outBuffer* output, ZSTD_inBuffer* input)
{
    Timed timed(decodeTally);
    return __real_ZSTD_decompressStream(context, output, input);
}

// Opening the attached data ends with making the decoder, closing it begins with freeing it.
ZSTD_DCtx* __real_ZSTD_createDCtx(void);
ZSTD_DCtx* __wrap_ZSTD_createDCtx(void)
{
    ZSTD_DCtx* context = __real_ZSTD_createDCtx();
    mark("opened");
    extracting = true;
    return context;
}

size_t __real_ZSTD_freeDCtx(ZSTD_DCtx*);
size_t __wrap_ZSTD_freeDCtx(ZSTD_DCtx* context)
{
    extracting = false;
    mark("extracted");
    size_t result = __real_ZSTD_freeDCtx(context);
    mark("closed");
    return result;
}
}
