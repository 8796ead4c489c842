#include "system_seams.h"

#include <stdio.h>
#include <new>
#include <wchar.h>
#include "launcher/base/state.h"

namespace seams {

Counters counters;

namespace {

// The real functions, looked up on first use. No locks here: the seams run inside the C++
// runtime's own waits and closes, so they may take none of its locks.
template <typename Function>
Function lookUp(std::atomic<Function>& slot, const wchar_t* module, const char* name)
{
    Function function = slot.load();
    if (function == nullptr) {
        function = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(LoadLibraryW(module), name)));
        slot.store(function);
    }
    return function;
}

#define REAL(module, name)                                                                            \
    ([]() {                                                                                           \
        static std::atomic<decltype(&::name)> slot{nullptr};                                          \
        return lookUp(slot, module, #name);                                                           \
    }())

std::atomic<bool> trackChildren{false};
std::atomic<HANDLE> childHandle{nullptr};
std::atomic<DWORD> childId{0};
std::atomic<bool> childHandleClosed{false};

std::atomic<int> cleanupCallsInside{0};
SRWLOCK watchedTreeLock = SRWLOCK_INIT;
std::wstring* watchedTree = nullptr;

// Brackets one system call that only a cleanup run makes; runs never overlap, so neither may these.
struct CleanupCall {
    CleanupCall()
    {
        if (cleanupCallsInside.fetch_add(1) != 0)
            counters.overlaps.fetch_add(1);
    }
    ~CleanupCall() { cleanupCallsInside.fetch_sub(1); }
};

// Once the child's handle is closed, the system hands its value out again: the cleanup's own walk
// opens and closes files under it. A call on a value that names a live object other than the
// child's process is such a newcomer's, not a use of the closed handle; one on a value the system
// no longer knows is.
bool reissued(HANDLE handle)
{
    DWORD flags = 0;
    return childHandleClosed.load() && GetHandleInformation(handle, &flags) && GetProcessId(handle) != childId.load();
}

bool isTrackedChild(HANDLE handle)
{
    return handle != nullptr && handle == childHandle.load() && !reissued(handle);
}

// The handle value still names the tracked child and has not been closed through us.
bool childHandleOpen(HANDLE handle)
{
    return !childHandleClosed.load() && GetProcessId(handle) == childId.load();
}

char misuseNote[160];

void noteMisuse(const char* call, HANDLE handle)
{
    counters.childHandleMisuses.fetch_add(1);
    snprintf(misuseNote, sizeof misuseNote, "%s on the child's handle %p on thread %lu after %s (process id now %lu)",
             call, handle, GetCurrentThreadId(), childHandleClosed.load() ? "its close" : "no close",
             GetProcessId(handle));
}

const wchar_t* lastName(const wchar_t* path)
{
    const wchar_t* separator = wcsrchr(path, L'\\');
    return separator != nullptr ? separator + 1 : path;
}

// The open of the target directory itself with which each removal attempt starts its walk (the
// open that deletes it at the end asks for delete access).
bool opensTargetItself(const wchar_t* path, DWORD access, DWORD flags)
{
    const wchar_t* target = lastName(state.targetDirectory);
    return (flags & FILE_FLAG_OPEN_REPARSE_POINT) != 0 && (access & DELETE) == 0 && path != nullptr && target[0] != 0 &&
           wcscmp(lastName(path), target) == 0;
}

HANDLE WINAPI seamCreateFileW(const wchar_t* path, DWORD access, DWORD sharing, SECURITY_ATTRIBUTES* security,
                              DWORD disposition, DWORD flags, HANDLE templateFile)
{
    if (!opensTargetItself(path, access, flags))
        return REAL(L"kernel32.dll", CreateFileW)(path, access, sharing, security, disposition, flags, templateFile);
    CleanupCall inside;
    counters.attempts.fetch_add(1);
    // A little time inside, so that a second run entering meanwhile is seen.
    REAL(L"kernel32.dll", Sleep)(1);
    return REAL(L"kernel32.dll", CreateFileW)(path, access, sharing, security, disposition, flags, templateFile);
}

DWORD WINAPI seamGetFileAttributesW(const wchar_t* path)
{
    CleanupCall inside;
    counters.queries.fetch_add(1);
    return REAL(L"kernel32.dll", GetFileAttributesW)(path);
}

void WINAPI seamSleep(DWORD milliseconds)
{
    if (milliseconds != 100) {
        REAL(L"kernel32.dll", Sleep)(milliseconds);
        return;
    }
    CleanupCall inside;
    counters.pauses.fetch_add(1);
    REAL(L"kernel32.dll", Sleep)(milliseconds);
}

BOOL WINAPI seamTerminateProcess(HANDLE process, UINT exitCode)
{
    CleanupCall inside;
    counters.terminations.fetch_add(1);
    counters.lastTerminationCode.store(exitCode);
    if (isTrackedChild(process) && !childHandleOpen(process))
        noteMisuse("TerminateProcess", process);
    return REAL(L"kernel32.dll", TerminateProcess)(process, exitCode);
}

DWORD WINAPI seamWaitForSingleObject(HANDLE handle, DWORD milliseconds)
{
    if (!isTrackedChild(handle))
        return REAL(L"kernel32.dll", WaitForSingleObject)(handle, milliseconds);
    if (!childHandleOpen(handle))
        noteMisuse("WaitForSingleObject", handle);
    if (milliseconds == INFINITE)
        return REAL(L"kernel32.dll", WaitForSingleObject)(handle, milliseconds);
    CleanupCall inside;
    counters.graceWaits.fetch_add(1);
    counters.lastGraceMilliseconds.store(milliseconds);
    DWORD result = REAL(L"kernel32.dll", WaitForSingleObject)(handle, milliseconds);
    if (result == WAIT_TIMEOUT)
        counters.graceWaitsTimedOut.fetch_add(1);
    return result;
}

BOOL WINAPI seamGetExitCodeProcess(HANDLE process, DWORD* exitCode)
{
    if (isTrackedChild(process) && !childHandleOpen(process))
        noteMisuse("GetExitCodeProcess", process);
    return REAL(L"kernel32.dll", GetExitCodeProcess)(process, exitCode);
}

BOOL WINAPI seamCloseHandle(HANDLE handle)
{
    if (isTrackedChild(handle)) {
        if (childHandleOpen(handle))
            counters.childHandleCloses.fetch_add(1);
        else
            noteMisuse("CloseHandle", handle);
        childHandleClosed.store(true);
    }
    return REAL(L"kernel32.dll", CloseHandle)(handle);
}

BOOL WINAPI seamCreateProcessW(const wchar_t* application, wchar_t* commandLine, SECURITY_ATTRIBUTES* processAttributes,
                               SECURITY_ATTRIBUTES* threadAttributes, BOOL inheritHandles, DWORD flags,
                               void* environment, const wchar_t* directory, STARTUPINFOW* startup,
                               PROCESS_INFORMATION* started)
{
    if (trackChildren.load()) {
        AcquireSRWLockShared(&watchedTreeLock);
        if (watchedTree != nullptr && !watchedTree->empty() &&
            REAL(L"kernel32.dll", GetFileAttributesW)(watchedTree->c_str()) == INVALID_FILE_ATTRIBUTES)
            counters.startsWithoutTree.fetch_add(1);
        ReleaseSRWLockShared(&watchedTreeLock);
    }
    BOOL result = REAL(L"kernel32.dll", CreateProcessW)(application, commandLine, processAttributes, threadAttributes,
                                                       inheritHandles, flags, environment, directory, startup, started);
    if (result && trackChildren.load()) {
        counters.childrenStarted.fetch_add(1);
        childHandleClosed.store(false);
        childId.store(started->dwProcessId);
        childHandle.store(started->hProcess);
    }
    return result;
}

} // namespace

void reset(bool track)
{
    stopTracking();
    // Atomics cannot be assigned as a record: the counters are made anew in place, with the
    // starting values their declarations give.
    counters.~Counters();
    new (&counters) Counters();
    misuseNote[0] = 0;
    trackChildren.store(track);
}

RemovalLoop removalLoop()
{
    return {counters.attempts.load(), counters.queries.load(), counters.pauses.load()};
}

std::ostream& operator<<(std::ostream& out, const RemovalLoop& loop)
{
    return out << loop.attempts << " attempts, " << loop.queries << " queries, " << loop.pauses << " pauses";
}

void stopTracking()
{
    trackChildren.store(false);
    childHandle.store(nullptr);
    childId.store(0);
    childHandleClosed.store(false);
}

void watchTree(const std::wstring& root)
{
    AcquireSRWLockExclusive(&watchedTreeLock);
    if (watchedTree == nullptr)
        watchedTree = new std::wstring;
    *watchedTree = root;
    ReleaseSRWLockExclusive(&watchedTreeLock);
}

std::string lastMisuse()
{
    return misuseNote;
}

void realSleep(DWORD milliseconds)
{
    REAL(L"kernel32.dll", Sleep)(milliseconds);
}

BOOL realTerminateProcess(HANDLE process, UINT exitCode)
{
    return REAL(L"kernel32.dll", TerminateProcess)(process, exitCode);
}

} // namespace seams

// mingw calls imported functions through these pointers; defined here, they win over the import
// libraries for every caller in this executable, the launcher's code included.
extern "C" {
void* __imp_CreateFileW = reinterpret_cast<void*>(&seams::seamCreateFileW);
void* __imp_GetFileAttributesW = reinterpret_cast<void*>(&seams::seamGetFileAttributesW);
void* __imp_Sleep = reinterpret_cast<void*>(&seams::seamSleep);
void* __imp_TerminateProcess = reinterpret_cast<void*>(&seams::seamTerminateProcess);
void* __imp_WaitForSingleObject = reinterpret_cast<void*>(&seams::seamWaitForSingleObject);
void* __imp_GetExitCodeProcess = reinterpret_cast<void*>(&seams::seamGetExitCodeProcess);
void* __imp_CloseHandle = reinterpret_cast<void*>(&seams::seamCloseHandle);
void* __imp_CreateProcessW = reinterpret_cast<void*>(&seams::seamCreateProcessW);
}
