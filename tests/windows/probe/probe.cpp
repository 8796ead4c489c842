// The probe child: reports what a started child sees, and does what its environment asks.
//   TALVEK_PROBE_REPORT  file to write the report to (UTF-8); without it, standard output
//   TALVEK_PROBE_SLEEP_MS  sleep this long before exiting
//   TALVEK_PROBE_HOLD    keep this file open without delete sharing while sleeping
//   TALVEK_PROBE_EXIT    exit code, decimal or 0x-hex (default 0)
//   TALVEK_PROBE_QUIET   write no report at all (for start-up benchmarks)
//   TALVEK_PROBE_DEEP_TREE  N: after the report, make a chain of folders below its own folder
//                        whose deepest folder's full path has exactly N units, one file in each
//   TALVEK_PROBE_WAIT_FOR  after the report (and the tree), wait until this file exists
//                        (at most two minutes)
//   TALVEK_PROBE_DIGEST  any value: each file line also carries the FNV-1a 64 of the file's bytes
//                        (16 lowercase hexadecimal digits), so that a test sees what was unpacked
// The report is one "key=value" line per fact: start time, command line, current directory,
// the launcher's two variables, its own path, the whole environment and the files beside it.
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>
#include <string>
#include <vector>
#include <algorithm>

namespace {

std::string utf8(const std::wstring& text)
{
    if (text.empty())
        return {};
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), bytes, nullptr, nullptr);
    return out;
}

bool variable(const wchar_t* name, std::wstring& value)
{
    DWORD needed = GetEnvironmentVariableW(name, nullptr, 0);
    if (needed == 0)
        return false;
    value.resize(needed);
    DWORD length = GetEnvironmentVariableW(name, value.data(), needed);
    value.resize(length);
    return true;
}

std::wstring variableOr(const wchar_t* name, const wchar_t* fallback)
{
    std::wstring value;
    return variable(name, value) ? value : std::wstring(fallback);
}

// FNV-1a 64 of the file's bytes, or "unreadable".
std::string digestOf(const std::wstring& path)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return "unreadable";
    unsigned long long hash = 0xcbf29ce484222325ull;
    std::vector<unsigned char> buffer(1 << 20);
    DWORD got = 0;
    while (ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) && got > 0)
        for (DWORD at = 0; at < got; ++at)
            hash = (hash ^ buffer[at]) * 0x100000001b3ull;
    CloseHandle(file);
    char text[17];
    snprintf(text, sizeof text, "%016llx", hash);
    return text;
}

void listFiles(const std::wstring& root, const std::wstring& relative, std::vector<std::string>& lines)
{
    std::wstring unused;
    const bool digest = variable(L"TALVEK_PROBE_DIGEST", unused);
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((root + L"\\" + relative + L"*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return;
    do {
        std::wstring name = found.cFileName;
        if (name == L"." || name == L"..")
            continue;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            listFiles(root, relative + name + L"\\", lines);
        } else {
            unsigned long long size = (static_cast<unsigned long long>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
            lines.push_back("file=" + utf8(relative + name) + " " + std::to_string(size) +
                            (digest ? " " + digestOf(root + L"\\" + relative + name) : std::string()));
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

std::string report()
{
    std::vector<std::string> lines;
    FILETIME now;
    GetSystemTimePreciseAsFileTime(&now);
    lines.push_back("start=" + std::to_string((static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime));
    lines.push_back("pid=" + std::to_string(GetCurrentProcessId()));
    lines.push_back("cmdline=" + utf8(GetCommandLineW()));
    for (int i = 0; i < __argc; ++i)
        lines.push_back("arg" + std::to_string(i) + "=" + utf8(__wargv[i]));

    wchar_t buffer[32768];
    DWORD length = GetCurrentDirectoryW(32768, buffer);
    lines.push_back("cwd=" + utf8(std::wstring(buffer, length)));
    std::wstring value;
    lines.push_back("parent=" + (variable(L"TALVEK_ONEFILE_PARENT", value) ? utf8(value) : std::string("<unset>")));
    lines.push_back("binary=" + (variable(L"TALVEK_ONEFILE_BINARY", value) ? utf8(value) : std::string("<unset>")));
    length = GetModuleFileNameW(nullptr, buffer, 32768);
    std::wstring self(buffer, length);
    lines.push_back("self=" + utf8(self));

    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* entry = block; *entry != 0; entry += wcslen(entry) + 1)
        lines.push_back("env=" + utf8(entry));
    FreeEnvironmentStringsW(block);

    std::vector<std::string> files;
    listFiles(self.substr(0, self.find_last_of(L'\\')), L"", files);
    std::sort(files.begin(), files.end());
    lines.insert(lines.end(), files.begin(), files.end());

    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

void writeReport(const std::string& text)
{
    std::wstring path;
    if (!variable(L"TALVEK_PROBE_REPORT", path)) {
        fwrite(text.data(), 1, text.size(), stdout);
        fflush(stdout);
        return;
    }
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        ExitProcess(0xBADF11E);
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
}

std::wstring ownFolder()
{
    std::wstring self(32768, L'\0');
    self.resize(GetModuleFileNameW(nullptr, self.data(), 32768));
    return self.substr(0, self.find_last_of(L'\\'));
}

bool makeFolderWithFile(const std::wstring& path)
{
    std::wstring extended = L"\\\\?\\" + path;
    if (!CreateDirectoryW(extended.c_str(), nullptr))
        return false;
    HANDLE file = CreateFileW((extended + L"\\f").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(file);
    return true;
}

// Folders of up to 100 units each below "deep", the last one cut to end at exactly `units`.
void makeDeepTree(unsigned long units)
{
    std::wstring path = ownFolder() + L"\\deep";
    if (units < path.size() || !makeFolderWithFile(path))
        ExitProcess(0xBADD1E);
    while (path.size() < units) {
        size_t room = units - path.size();
        // A last step of one unit would be a bare separator: leave two for it.
        size_t segment = room > 102 ? 100 : room == 102 ? 50 : room - 1;
        if (segment == 0)
            ExitProcess(0xBADD1E);
        path += L"\\" + std::wstring(segment, L'd');
        if (!makeFolderWithFile(path))
            ExitProcess(0xBADD1E);
    }
}

void waitForFile(const std::wstring& path)
{
    for (int waited = 0; waited < 120000 && GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES; waited += 10)
        Sleep(10);
}

} // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    std::wstring value;
    if (!variable(L"TALVEK_PROBE_QUIET", value))
        writeReport(report());
    if (variable(L"TALVEK_PROBE_DEEP_TREE", value))
        makeDeepTree(wcstoul(value.c_str(), nullptr, 10));
    if (variable(L"TALVEK_PROBE_WAIT_FOR", value))
        waitForFile(value);

    HANDLE held = INVALID_HANDLE_VALUE;
    if (variable(L"TALVEK_PROBE_HOLD", value))
        held = CreateFileW(value.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, 0, nullptr);
    unsigned long sleep = wcstoul(variableOr(L"TALVEK_PROBE_SLEEP_MS", L"0").c_str(), nullptr, 10);
    if (sleep > 0)
        Sleep(sleep);
    if (held != INVALID_HANDLE_VALUE)
        CloseHandle(held);
    return static_cast<int>(wcstoul(variableOr(L"TALVEK_PROBE_EXIT", L"0").c_str(), nullptr, 0));
}
