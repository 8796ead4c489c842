// Linked into a copy of the launcher: the settings resource (RCDATA 28) is handed to the launcher
// as a copy whose last byte is the last byte before a page that cannot be read, so that a read of
// even one byte past the packed entry list ends the run with an access violation instead of
// parsing whatever follows the resource in the image.
#include <windows.h>
#include <string.h>

namespace {

constexpr int settingsResource = 28;

LPVOID realLockResource(HGLOBAL loaded)
{
    using Lock = LPVOID(WINAPI*)(HGLOBAL);
    static Lock real = reinterpret_cast<Lock>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "LockResource")));
    return real(loaded);
}

// The copy, made once: the resource's bytes end where an unreadable page begins.
const void* settingsBeforeUnreadablePage(const void* bytes, DWORD size)
{
    static const void* copy = nullptr;
    if (copy != nullptr)
        return copy;
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    SIZE_T page = system.dwPageSize;
    SIZE_T readable = (size + page - 1) / page * page;
    auto* block = static_cast<unsigned char*>(VirtualAlloc(nullptr, readable + page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD previous = 0;
    if (block == nullptr || !VirtualProtect(block + readable, page, PAGE_NOACCESS, &previous))
        ExitProcess(0xBADC0DE1);
    unsigned char* start = block + readable - size;
    memcpy(start, bytes, size);
    copy = start;
    return copy;
}

LPVOID WINAPI seamLockResource(HGLOBAL loaded)
{
    LPVOID bytes = realLockResource(loaded);
    HRSRC settings = FindResourceA(nullptr, MAKEINTRESOURCEA(settingsResource), MAKEINTRESOURCEA(10));
    if (bytes == nullptr || settings == nullptr || bytes != realLockResource(LoadResource(nullptr, settings)))
        return bytes;
    return const_cast<void*>(settingsBeforeUnreadablePage(bytes, SizeofResource(nullptr, settings)));
}

} // namespace

// mingw calls imported functions through these pointers; defined here, it wins over the import
// library for the launcher's code in this executable.
extern "C" {
void* __imp_LockResource = reinterpret_cast<void*>(&seamLockResource);
}
