// clean: removes target folders that launchers left behind (after being ended from outside),
// i.e. folders named exactly onefile_<pid>_<time> directly below the temp folder whose launcher
// is no longer running: the process id is gone, or now belongs to a process created after <time>.
//
// Deleting never leaves the folder being deleted: every object is opened without following a
// link, and deleted only when the system says that the opened object lies exactly where the walk
// expects it. On Windows a junction or symbolic link inside is thus removed as a link and its
// target is untouched; where a link cannot be opened as itself (wine follows Unix symbolic
// links), it is left in place and reported.
#include "cli.h"
#include "commands.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace talvek::pack {

#ifdef _WIN32

namespace {

struct TargetName {
    DWORD pid = 0;
    std::int64_t time = 0;
};

// Decimal digits without a leading zero (other than "0" itself), as printf writes them.
bool parseDecimal(std::wstring_view text, std::uint64_t limit, std::uint64_t& value)
{
    if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == L'0'))
        return false;
    value = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9')
            return false;
        std::uint64_t digit = static_cast<std::uint64_t>(c - L'0');
        if (value > (limit - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    return true;
}

// The launcher names its folder "onefile_" + pid ("%ld") + "_" + FILETIME ("%lld").
std::optional<TargetName> parseTargetName(std::wstring_view name)
{
    constexpr std::wstring_view prefix = L"onefile_";
    if (name.substr(0, prefix.size()) != prefix)
        return std::nullopt;
    name.remove_prefix(prefix.size());
    std::size_t separator = name.find(L'_');
    if (separator == std::wstring_view::npos)
        return std::nullopt;
    std::wstring_view pidText = name.substr(0, separator);
    std::wstring_view timeText = name.substr(separator + 1);
    // A process id above 2^31 - 1 comes out of "%ld" negative.
    bool negative = !pidText.empty() && pidText[0] == L'-';
    if (negative)
        pidText.remove_prefix(1);
    std::uint64_t pid = 0, time = 0;
    if (!parseDecimal(pidText, negative ? 0x80000000u : 0x7FFFFFFFu, pid) || (negative && pid == 0) ||
        !parseDecimal(timeText, 0x7FFFFFFFFFFFFFFFu, time))
        return std::nullopt;
    return TargetName{static_cast<DWORD>(negative ? 0x100000000u - pid : pid), static_cast<std::int64_t>(time)};
}

enum class LauncherState { running, gone, reused, unknown };

LauncherState launcherState(const TargetName& target)
{
    bool canWait = true;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, target.pid);
    if (process == nullptr && GetLastError() == ERROR_ACCESS_DENIED) {
        canWait = false;
        process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, target.pid);
    }
    if (process == nullptr)
        return GetLastError() == ERROR_INVALID_PARAMETER ? LauncherState::gone : LauncherState::unknown;
    FILETIME created{}, exited{}, kernel{}, user{};
    bool known = GetProcessTimes(process, &created, &exited, &kernel, &user);
    DWORD code = 0;
    bool ended = canWait ? WaitForSingleObject(process, 0) == WAIT_OBJECT_0
                         : GetExitCodeProcess(process, &code) && code != STILL_ACTIVE;
    CloseHandle(process);
    if (ended)
        return LauncherState::gone;
    if (!known)
        return LauncherState::unknown;
    std::int64_t start = static_cast<std::int64_t>((std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime);
    // The launcher reads the time after it has started, so its own creation is never later.
    return start > target.time ? LauncherState::reused : LauncherState::running;
}

std::string display(const std::wstring& text)
{
    return displayPath(fs::path(text));
}

// The system's full path of an open object, "\\?\" form.
std::optional<std::wstring> finalPath(HANDLE handle)
{
    std::wstring buffer(1024, L'\0');
    for (;;) {
        DWORD length = GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                 FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0)
            return std::nullopt;
        if (length < buffer.size()) {
            buffer.resize(length);
            return buffer;
        }
        buffer.resize(length + 1);
    }
}

bool samePath(const std::wstring& a, const std::wstring& b)
{
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

class TreeRemover {
public:
    std::vector<std::string> problems;

    // Removes the folder `path`, expected at `expected` (a final path), and everything below it.
    void removeFolder(const std::wstring& path, const std::wstring& expected)
    {
        HANDLE handle = openHere(path, expected, FILE_LIST_DIRECTORY);
        if (handle == INVALID_HANDLE_VALUE)
            return;
        // The listing comes through the handle whose place was checked, not through the name.
        for (const auto& [name, attributes] : listing(handle, path)) {
            std::wstring child = expected + L"\\" + name;
            bool folderItself = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
            if (folderItself) {
                removeFolder(child, child);
                continue;
            }
            // A file, or a link of any kind: deleting the opened object removes the link itself.
            HANDLE file = openHere(child, child, 0);
            if (file == INVALID_HANDLE_VALUE)
                continue;
            dispose(file, child);
            CloseHandle(file);
        }
        dispose(handle, path);
        CloseHandle(handle);
    }

private:
    // Opens the object at path itself (not a link's target), or reports why not.
    HANDLE openHere(const std::wstring& path, const std::wstring& expected, DWORD access)
    {
        HANDLE handle = CreateFileW(path.c_str(), access | DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            problems.push_back(display(path) + ": cannot open: " + systemText(GetLastError()));
            return handle;
        }
        std::optional<std::wstring> actual = finalPath(handle);
        if (!actual || !samePath(*actual, expected)) {
            CloseHandle(handle);
            problems.push_back(display(path) + ": left in place: it is a link" +
                               (actual ? " to " + display(*actual) : std::string()) +
                               ", and this system opens its target instead of the link");
            return INVALID_HANDLE_VALUE;
        }
        return handle;
    }

    std::vector<std::pair<std::wstring, DWORD>> listing(HANDLE folder, const std::wstring& path)
    {
        std::vector<std::pair<std::wstring, DWORD>> entries;
        alignas(8) static char buffer[64 * 1024];
        FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
        while (GetFileInformationByHandleEx(folder, kind, buffer, sizeof buffer)) {
            kind = FileIdBothDirectoryInfo;
            for (std::size_t at = 0;;) {
                auto* entry = reinterpret_cast<FILE_ID_BOTH_DIR_INFO*>(buffer + at);
                std::wstring name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
                if (name != L"." && name != L"..")
                    entries.emplace_back(name, entry->FileAttributes);
                if (entry->NextEntryOffset == 0)
                    break;
                at += entry->NextEntryOffset;
            }
        }
        if (GetLastError() != ERROR_NO_MORE_FILES)
            problems.push_back(display(path) + ": cannot list: " + systemText(GetLastError()));
        return entries;
    }

    void dispose(HANDLE handle, const std::wstring& path)
    {
        FILE_DISPOSITION_INFO disposition{TRUE};
        if (SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition))
            return;
        DWORD error = GetLastError();
        if (error == ERROR_ACCESS_DENIED) {
            // Read-only files and folders refuse deletion until the attribute is cleared.
            FILE_BASIC_INFO basic{};
            if (GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) &&
                (basic.FileAttributes & FILE_ATTRIBUTE_READONLY)) {
                basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
                if (basic.FileAttributes == 0)
                    basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
                if (SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic) &&
                    SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition))
                    return;
                error = GetLastError();
            }
        }
        problems.push_back(display(path) + ": cannot delete: " + systemText(error));
    }

    static std::string systemText(DWORD error)
    {
        std::string text = std::system_category().message(static_cast<int>(error));
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.'))
            text.pop_back();
        return text;
    }
};

fs::path systemTempFolder()
{
    wchar_t buffer[MAX_PATH + 2];
    DWORD length = GetTempPathW(MAX_PATH + 2, buffer);
    if (length == 0 || length > MAX_PATH + 1)
        ioError("cannot find the temp folder; name it with --temp");
    return fs::path(std::wstring(buffer, length));
}

} // namespace

int runClean(const std::vector<Native>& args)
{
    Arguments arguments("clean", args, {"--temp"}, {"--dry-run"});
    if (arguments.help()) {
        writeOut(helpText("clean"));
        return exitOk;
    }
    arguments.expectPositional(0, "no arguments besides its options");
    bool dryRun = arguments.flag("--dry-run");
    fs::path temp = arguments.path("--temp").value_or(systemTempFolder());
    std::error_code error;
    if (!fs::is_directory(temp, error))
        badInput(about(temp, "is not a folder"));

    HANDLE folder = CreateFileW(temp.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    std::optional<std::wstring> tempFinal = folder == INVALID_HANDLE_VALUE ? std::nullopt : finalPath(folder);
    if (folder != INVALID_HANDLE_VALUE)
        CloseHandle(folder);
    if (!tempFinal)
        ioError(about(temp, "cannot open the folder"));
    while (!tempFinal->empty() && tempFinal->back() == L'\\')
        tempFinal->pop_back();

    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileExW((*tempFinal + L"\\onefile_*").c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_NOT_FOUND)
        ioError(about(temp, "cannot list the folder"));
    std::vector<std::pair<std::wstring, DWORD>> candidates;
    if (search != INVALID_HANDLE_VALUE) {
        do
            candidates.emplace_back(found.cFileName, found.dwFileAttributes);
        while (FindNextFileW(search, &found));
        FindClose(search);
    }

    unsigned removed = 0, kept = 0, failed = 0;
    std::vector<std::string> failures;
    for (const auto& [name, attributes] : candidates) {
        std::optional<TargetName> target = parseTargetName(name);
        if (!target || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
            continue;
        std::string shown = displayPath(temp / name);
        if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            writeOut("kept " + shown + ": a link, not a folder the launcher made\n");
            ++kept;
            continue;
        }
        std::string pid = std::to_string(target->pid);
        std::string reason;
        switch (launcherState(*target)) {
        case LauncherState::running:
            writeOut("kept " + shown + ": its launcher, process " + pid + ", is still running\n");
            ++kept;
            continue;
        case LauncherState::unknown:
            writeOut("kept " + shown + ": process " + pid + " exists but cannot be examined\n");
            ++kept;
            continue;
        case LauncherState::gone:
            reason = "process " + pid + " is no longer running";
            break;
        case LauncherState::reused:
            reason = "process id " + pid + " now belongs to a program started after the folder was made";
            break;
        }
        if (dryRun) {
            writeOut("would remove " + shown + ": " + reason + "\n");
            ++removed;
            continue;
        }
        TreeRemover remover;
        std::wstring path = *tempFinal + L"\\" + name;
        remover.removeFolder(path, path);
        if (remover.problems.empty()) {
            writeOut("removed " + shown + ": " + reason + "\n");
            ++removed;
        } else {
            writeOut("could not remove " + shown + " completely (" + reason + ")\n");
            failures.insert(failures.end(), remover.problems.begin(), remover.problems.end());
            ++failed;
        }
    }
    writeOut(std::to_string(removed) + (dryRun ? " to remove, " : " removed, ") + std::to_string(kept) + " kept" +
             (failed ? ", " + std::to_string(failed) + " not removed completely" : std::string()) + "\n");
    if (failed)
        throw Failure(exitIoError, joinLines(failures));
    return exitOk;
}

#else

int runClean(const std::vector<Native>& args)
{
    Arguments arguments("clean", args, {"--temp"}, {"--dry-run"});
    if (arguments.help()) {
        writeOut(helpText("clean"));
        return exitOk;
    }
    badInput("clean works on Windows only, where launchers make their target folders; run talvek-pack.exe clean there");
}

#endif

} // namespace talvek::pack
