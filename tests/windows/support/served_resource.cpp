/*
 * Answers a lookup of name 27 and type 10 from a string held here, through four replacements for
 * the kernel32 resource functions. The find step hands out the address of a static char, the load
 * step trades it for another, and the lock and size steps recognise those addresses and read the
 * string. Other names and handles go on to the real functions.
 */
#include "served_resource.h"

#include <windows.h>

#include <utility>

namespace served {

namespace {

std::string resourceBytes;
// Kept apart from resourceBytes because an empty resource can still be found.
bool resourcePresent = false;
Lookup lookup{};
// Stand-ins for the resource handles; only their identity matters.
char resourceToken;
char loadedToken;

template <typename Function>
Function kernel32(const char* name)
{
    // Looked up by name at run time: a direct call would go through the replaced import pointer
    // and land in the replacement again.
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), name)));
}

bool isAttachedDataLookup(LPCSTR name, LPCSTR type)
{
    return IS_INTRESOURCE(name) && IS_INTRESOURCE(type) && reinterpret_cast<ULONG_PTR>(name) == 27 &&
           reinterpret_cast<ULONG_PTR>(type) == 10;
}

HRSRC WINAPI servedFindResourceA(HMODULE module, LPCSTR name, LPCSTR type)
{
    // Recorded before the choice below, so lookups passed on to the system count too.
    lookup = {module, reinterpret_cast<std::uintptr_t>(name), reinterpret_cast<std::uintptr_t>(type), lookup.calls + 1};
    if (isAttachedDataLookup(name, type))
        return resourcePresent ? reinterpret_cast<HRSRC>(&resourceToken) : nullptr;
    static auto real = kernel32<decltype(&FindResourceA)>("FindResourceA");
    return real(module, name, type);
}

HGLOBAL WINAPI servedLoadResource(HMODULE module, HRSRC resource)
{
    if (resource == reinterpret_cast<HRSRC>(&resourceToken))
        return reinterpret_cast<HGLOBAL>(&loadedToken);
    static auto real = kernel32<decltype(&LoadResource)>("LoadResource");
    return real(module, resource);
}

LPVOID WINAPI servedLockResource(HGLOBAL loaded)
{
    // The result points into resourceBytes itself, so it holds only until the next serve or
    // serveNothing.
    if (loaded == reinterpret_cast<HGLOBAL>(&loadedToken))
        return resourceBytes.data();
    static auto real = kernel32<decltype(&LockResource)>("LockResource");
    return real(loaded);
}

DWORD WINAPI servedSizeofResource(HMODULE module, HRSRC resource)
{
    if (resource == reinterpret_cast<HRSRC>(&resourceToken))
        return static_cast<DWORD>(resourceBytes.size());
    static auto real = kernel32<decltype(&SizeofResource)>("SizeofResource");
    return real(module, resource);
}

} // namespace

void serve(std::string resource)
{
    resourceBytes = std::move(resource);
    resourcePresent = true;
    lookup = {};
}

void serveNothing()
{
    resourceBytes.clear();
    resourcePresent = false;
    lookup = {};
}

Lookup lastLookup()
{
    return lookup;
}

} // namespace served

// mingw calls imported functions through these pointers; a definition here wins over the
// import library's, so only the test executable sees the replacements.
extern "C" {
void* __imp_FindResourceA = reinterpret_cast<void*>(&served::servedFindResourceA);
void* __imp_LoadResource = reinterpret_cast<void*>(&served::servedLoadResource);
void* __imp_LockResource = reinterpret_cast<void*>(&served::servedLockResource);
void* __imp_SizeofResource = reinterpret_cast<void*>(&served::servedSizeofResource);
}
