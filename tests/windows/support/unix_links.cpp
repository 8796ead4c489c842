/*
 * Has wine start the Linux ln and rm on paths translated to their Unix form. Both public functions
 * start a program and then poll the file system until its effect shows. Without
 * wine_get_unix_file_name in kernel32 the translation is empty, and makeUnixLink returns false
 * before starting anything.
 */
#include "unix_links.h"

#include <windows.h>

#include <functional>
#include <string>

namespace talvek::wintest {

namespace fs = std::filesystem;

namespace {

std::string utf8(const fs::path& path)
{
    // The char8_t units are copied one by one, so the UTF-8 bytes stay unchanged.
    std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// The Linux path of a path under wine.
std::string unixPath(const fs::path& path)
{
    using UnixName = char*(CDECL*)(LPCWSTR);
    auto unixName = reinterpret_cast<UnixName>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
    if (unixName == nullptr)
        return {};
    char* name = unixName(path.c_str());
    std::string text = name != nullptr ? name : "";
    // The name lies on the process heap and is freed there once text holds a copy.
    HeapFree(GetProcessHeap(), 0, name);
    return text;
}

// Runs a Unix program, which wine starts as such; its handle does not tell when it has ended,
// so the caller waits for what it does.
bool runUnix(const wchar_t* program, const std::string& commandLine)
{
    // CreateProcessW may write into its command line, so it gets a modifiable wide copy, converted
    // from UTF-8.
    std::wstring line = fs::path(std::u8string(commandLine.begin(), commandLine.end())).wstring();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return false;
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return true;
}

bool waitFor(const std::function<bool()>& condition)
{
    // 500 rounds of 10 ms give up after about five seconds.
    for (int wait = 0; wait < 500; ++wait) {
        if (condition())
            return true;
        Sleep(10);
    }
    return false;
}

} // namespace

bool makeUnixLink(const fs::path& target, const fs::path& link)
{
    std::string folder = unixPath(link.parent_path());
    if (folder.empty())
        return false;
    if (!runUnix(L"Z:\\bin\\ln", "ln -s \"" + unixPath(target) + "\" \"" + folder + "/" + utf8(link.filename()) + "\""))
        return false;
    return waitFor([&] { return GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES; });
}

void removeWithUnixLinks(const fs::path& folder)
{
    // The wait's result is dropped, so a folder that remains goes unreported.
    if (runUnix(L"Z:\\bin\\rm", "rm -rf \"" + unixPath(folder) + "\""))
        waitFor([&] { return GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES; });
}

} // namespace talvek::wintest
