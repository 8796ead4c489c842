// Linked into a copy of the launcher: delivers a console event at a chosen moment of the main
// sequence, on a thread of its own as the system would, and lets the main thread go on only once
// the handler has returned; or refuses the handler's registration.
//   TALVEK_TEST_REFUSE_HANDLER any value: SetConsoleCtrlHandler fails with ERROR_INVALID_PARAMETER
//   TALVEK_TEST_EVENT_AT_LOCK  N: just before the main thread's N-th taking of the cleanup lock
//                              (one per entry while unpacking, then the storing of the child's
//                              handle, then its release after the wait)
//   TALVEK_TEST_EVENT          the event type (decimal, default 0: Ctrl+C)
//   TALVEK_TEST_EVENT_AT_WRITE N: as the N-th write call of any thread begins, the event comes on
//                              a thread of its own while that write goes on; once the handler has
//                              returned, that thread ends the process as the system's default
//                              handling does (for writes of several threads at once)
// The moments just before a taking of the lock are the ones at which the main thread is between
// two steps and holds nothing. The system's default handling after the handler is not imitated:
// what the main thread does next is the launcher's own doing.
#include <windows.h>
#include <stdint.h>
#include <stdlib.h>
#include "child/cleanup.h"
#include "launcher/base/state.h"

namespace {

const DWORD mainThread = GetCurrentThreadId();
unsigned long mainThreadTakings = 0;

unsigned long numberFromEnvironment(const wchar_t* name, unsigned long fallback)
{
    wchar_t text[32];
    DWORD length = GetEnvironmentVariableW(name, text, 32);
    return length > 0 && length < 32 ? wcstoul(text, nullptr, 0) : fallback;
}

DWORD WINAPI deliverEvent(void* event)
{
    consoleControlHandler(static_cast<DWORD>(reinterpret_cast<uintptr_t>(event)));
    return 0;
}

BOOL WINAPI seamSetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add)
{
    if (GetEnvironmentVariableW(L"TALVEK_TEST_REFUSE_HANDLER", nullptr, 0) > 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    using Register = BOOL(WINAPI*)(PHANDLER_ROUTINE, BOOL);
    auto real = reinterpret_cast<Register>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetConsoleCtrlHandler")));
    return real(handler, add);
}

// What the system's default handling ends a process with after Ctrl+C.
constexpr UINT stoppedAfterConsoleEvent = 0xC000013A;
volatile LONG writeCalls = 0;

DWORD WINAPI deliverEventAndEnd(void* event)
{
    consoleControlHandler(static_cast<DWORD>(reinterpret_cast<uintptr_t>(event)));
    ExitProcess(stoppedAfterConsoleEvent);
}

BOOL WINAPI seamWriteFile(HANDLE file, const void* bytes, DWORD count, DWORD* written, OVERLAPPED* place)
{
    if (static_cast<unsigned long>(InterlockedIncrement(&writeCalls)) ==
        numberFromEnvironment(L"TALVEK_TEST_EVENT_AT_WRITE", 0)) {
        uintptr_t event = numberFromEnvironment(L"TALVEK_TEST_EVENT", CTRL_C_EVENT);
        HANDLE handler = CreateThread(nullptr, 0, deliverEventAndEnd, reinterpret_cast<void*>(event), 0, nullptr);
        CloseHandle(handler);
    }
    using Write = BOOL(WINAPI*)(HANDLE, const void*, DWORD, DWORD*, OVERLAPPED*);
    static Write real =
        reinterpret_cast<Write>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "WriteFile")));
    return real(file, bytes, count, written, place);
}

} // namespace

extern "C" {
void* __imp_SetConsoleCtrlHandler = reinterpret_cast<void*>(&seamSetConsoleCtrlHandler);
void* __imp_WriteFile = reinterpret_cast<void*>(&seamWriteFile);
}

// The launcher's code calls the lock function directly rather than through its import pointer,
// so the link wraps that call (-Wl,--wrap=AcquireSRWLockExclusive).
extern "C" void WINAPI __real_AcquireSRWLockExclusive(SRWLOCK* lock);

extern "C" void WINAPI __wrap_AcquireSRWLockExclusive(SRWLOCK* lock)
{
    // Only takings of the cleanup lock count: the locks the main thread takes while it holds that
    // one (a framed extraction's) are not moments between steps, and a handler delivered there
    // would wait for the lock the main thread holds while the main thread waits for it.
    if (GetCurrentThreadId() == mainThread && !holdsCleanupLock() &&
        ++mainThreadTakings == numberFromEnvironment(L"TALVEK_TEST_EVENT_AT_LOCK", 0)) {
        uintptr_t event = numberFromEnvironment(L"TALVEK_TEST_EVENT", CTRL_C_EVENT);
        HANDLE handler = CreateThread(nullptr, 0, deliverEvent, reinterpret_cast<void*>(event), 0, nullptr);
        WaitForSingleObject(handler, INFINITE);
        CloseHandle(handler);
    }
    __real_AcquireSRWLockExclusive(lock);
}
