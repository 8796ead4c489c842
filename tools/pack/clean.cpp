// clean: removes target folders that launchers left behind (after being ended from outside),
// i.e. folders named exactly onefile_<pid>_<time> directly below the temp folder whose launcher
// is no longer running: the process id is gone, or now belongs to a process created after <time>.
// With --unpacked-by, the same for the folders that first runs of a packed .exe leave beside its
// kept folder K (K[.<identity>].unpacking_<pid>_<time>, K[.<identity>].removing_<pid>_<time>),
// K found by expanding the .exe's path template as its launcher does.
//
// A launcher killed from outside may leave its child running from the folder, so a folder goes
// only when it is not in use. Two checks, because neither holds everywhere: no running process
// has its program file below the folder (the process list gives every program's path, under wine
// too), and the folder can be renamed to a tombstone name beside it, which Windows refuses while
// any file below it is open (wine allows it, hence the first check). The renamed folder is then
// deleted; a tombstone that an interrupted clean left is recognised and finished later.
//
// Deleting never leaves the folder being deleted: every object is opened without following a
// link, and deleted only when the system says that the opened object lies exactly where the walk
// expects it. On Windows a junction or symbolic link inside is thus removed as a link and its
// target is untouched; where a link cannot be opened as itself (wine follows Unix symbolic
// links), it is left in place and reported.
#include "arguments.h"
#include "messages.h"
#include "commands.h"
#include "mapped_file.h"
#include "display.h"
#include "utf.h"
#include "pe_image.h"
#include "unpack_settings.h"

#include <algorithm>
#include <iterator>

#ifdef _WIN32
#include <windows.h>
#include <shlobj.h>
#include <tlhelp32.h>
#include <winternl.h>
#else
#include <cerrno>
#include <cstring>
#include <unistd.h>
#endif

namespace talvek::pack {

#ifdef _WIN32

namespace {

// The names that runs give the folders clean may remove. A launcher's per-run folder is
// "onefile_<pid>_<time>" in the temp folder; beside a kept folder K, a first run unpacks into
// "K[.<identity>].unpacking_<pid>_<time>" and retires a damaged folder as
// "K[.<identity>].removing_<pid>_<time>" (contract::parseLeftoverName). K's name is compared
// exactly, as the launcher compares it.
struct RunFolderNames {
    // K's name; empty for the per-run folders.
    std::wstring keptName;

    // What every such name begins with.
    std::wstring stem() const { return keptName.empty() ? std::wstring(perRunStem) : keptName; }

    static constexpr std::wstring_view perRunStem = L"onefile_";
};

std::optional<contract::RunNumbers> parseRunFolderName(std::wstring_view name, const RunFolderNames& names)
{
    contract::RunNumbers run{};
    if (!names.keptName.empty())
        return contract::parseLeftoverName(name.data(), name.size(), names.keptName.data(), names.keptName.size(), run) ==
                       contract::leftoverNone
                   ? std::nullopt
                   : std::optional(run);
    if (!name.starts_with(RunFolderNames::perRunStem))
        return std::nullopt;
    name.remove_prefix(RunFolderNames::perRunStem.size());
    return contract::parseRunNumbers(name.data(), name.size(), run) ? std::optional(run) : std::nullopt;
}

// A folder being removed carries its run's folder name and this suffix: the names runs make end in
// a digit, so no launcher ever makes or uses a tombstone's name.
constexpr std::wstring_view tombstoneSuffix = L".removing";

bool isTombstoneName(std::wstring_view name, const RunFolderNames& names)
{
    return name.ends_with(tombstoneSuffix) &&
           parseRunFolderName(name.substr(0, name.size() - tombstoneSuffix.size()), names).has_value();
}

// What the process id in a folder's name stands for now.
enum class ProcessOfTheName { running, gone, reused, unknown };

ProcessOfTheName processOfTheName(const contract::RunNumbers& target)
{
    bool canWait = true;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, target.processId);
    if (process == nullptr && GetLastError() == ERROR_ACCESS_DENIED) {
        canWait = false;
        process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, target.processId);
    }
    if (process == nullptr)
        return GetLastError() == ERROR_INVALID_PARAMETER ? ProcessOfTheName::gone : ProcessOfTheName::unknown;
    FILETIME created{}, exited{}, kernel{}, user{};
    bool known = GetProcessTimes(process, &created, &exited, &kernel, &user);
    DWORD code = 0;
    bool ended = canWait ? WaitForSingleObject(process, 0) == WAIT_OBJECT_0
                         : GetExitCodeProcess(process, &code) && code != STILL_ACTIVE;
    CloseHandle(process);
    if (ended)
        return ProcessOfTheName::gone;
    if (!known)
        return ProcessOfTheName::unknown;
    std::uint64_t start = (std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
    // The launcher reads the time after it has started, so its own creation is never later.
    return start > target.time ? ProcessOfTheName::reused : ProcessOfTheName::running;
}

// A path without the extended-length prefix: "\\?\C:\x" as "C:\x", "\\?\UNC\host\x" as "\\host\x".
std::wstring plainPath(const std::wstring& path)
{
    constexpr std::wstring_view prefix = L"\\\\?\\", unc = L"UNC\\";
    if (path.rfind(prefix, 0) != 0)
        return path;
    if (path.compare(prefix.size(), unc.size(), unc) == 0)
        return L"\\\\" + path.substr(prefix.size() + unc.size());
    return path.substr(prefix.size());
}

std::string display(const std::wstring& text)
{
    return displayPath(fs::path(plainPath(text)));
}

std::string systemText(DWORD error)
{
    std::string text = std::system_category().message(static_cast<int>(error));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.'))
        text.pop_back();
    return text;
}

bool samePath(const std::wstring& a, const std::wstring& b)
{
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

bool isBelow(const std::wstring& path, const std::wstring& folder)
{
    return path.size() > folder.size() && path[folder.size()] == L'\\' &&
           CompareStringOrdinal(path.data(), static_cast<int>(folder.size()), folder.data(),
                                static_cast<int>(folder.size()), TRUE) == CSTR_EQUAL;
}

// The object's name as the system holds it. wine gives it as "\??\C:\..." (the final path it
// builds GetFinalPathNameByHandleW from, at any length); Windows names the device instead.
std::optional<std::wstring> objectPath(HANDLE handle)
{
    using QueryObject = LONG(NTAPI*)(HANDLE, int, void*, ULONG, ULONG*);
    static const auto query =
        reinterpret_cast<QueryObject>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
    constexpr int objectNameInformation = 1;
    if (query == nullptr)
        return std::nullopt;
    std::vector<std::uint64_t> buffer((sizeof(UNICODE_STRING) + 65536 + 7) / 8);
    ULONG length = 0;
    if (query(handle, objectNameInformation, buffer.data(), static_cast<ULONG>(buffer.size() * 8), &length) < 0)
        return std::nullopt;
    const auto* name = reinterpret_cast<const UNICODE_STRING*>(buffer.data());
    std::wstring text(name->Buffer, name->Length / sizeof(wchar_t));
    if (text.rfind(L"\\??\\", 0) != 0)
        return std::nullopt;
    text[1] = L'\\';
    return text;
}

// The system's full path of an open object, "\\?\" form; the error when it gives none.
std::optional<std::wstring> finalPath(HANDLE handle, DWORD* error = nullptr)
{
    std::wstring buffer(1024, L'\0');
    for (;;) {
        DWORD length = GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                 FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) {
            DWORD failure = GetLastError();
            // wine's answer for a path past 260 units, whatever the buffer.
            if (failure == ERROR_MORE_DATA)
                if (std::optional<std::wstring> path = objectPath(handle))
                    return path;
            if (error != nullptr)
                *error = failure;
            return std::nullopt;
        }
        if (length < buffer.size()) {
            buffer.resize(length);
            return buffer;
        }
        buffer.resize(length + 1);
    }
}

// How a path past the system's length shows: Windows ends at 32767 units; wine at the Unix limit of
// 4096 bytes, where its open fails with a general failure.
bool tooLong(const std::wstring& path, DWORD error)
{
    return path.size() > MAX_PATH && (error == ERROR_FILENAME_EXCED_RANGE || error == ERROR_BUFFER_OVERFLOW ||
                                      error == ERROR_GEN_FAILURE);
}

// Opens the object at path itself (not a link's target) and makes sure that it lies at expected.
// On failure, problem says why; it stays empty when the object is simply gone. inUse tells that
// another program holds the object open without letting it be deleted.
HANDLE openInPlace(const std::wstring& path, const std::wstring& expected, DWORD access, std::string& problem,
                   bool& inUse)
{
    HANDLE handle = CreateFileW(path.c_str(), access | DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        inUse = error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
        if (inUse)
            problem = display(path) + ": in use by another program (" + systemText(error) + ")";
        else if (tooLong(path, error))
            problem = display(path) + ": cannot open: its path is " + std::to_string(plainPath(path).size()) +
                      " units long, more than this system handles (" + systemText(error) + ")";
        else if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
            problem = display(path) + ": cannot open: " + systemText(error);
        return handle;
    }
    DWORD error = 0;
    std::optional<std::wstring> actual = finalPath(handle, &error);
    if (!actual)
        problem = display(path) + ": left in place: the system does not say where it lies (" + systemText(error) +
                  "), so it may be a link";
    else if (!samePath(*actual, expected))
        problem = display(path) + ": left in place: it is a link to " + display(*actual) +
                  ", and this system opens its target instead of the link";
    else
        return handle;
    CloseHandle(handle);
    return INVALID_HANDLE_VALUE;
}

// Deletes the object opened by openInPlace; why it stays, or empty.
std::string deleteOpened(HANDLE handle, const std::wstring& path)
{
    FILE_DISPOSITION_INFO disposition{TRUE};
    if (SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition))
        return {};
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
                return {};
            error = GetLastError();
        }
    }
    return display(path) + ": cannot delete: " + systemText(error);
}

class TreeRemover {
public:
    // checkOnly: open everything as the removal would, delete nothing, and stop at the first file
    // that another program holds open.
    explicit TreeRemover(bool checkOnly = false) : checkOnly_(checkOnly) {}

    std::vector<std::string> problems;
    std::optional<std::wstring> heldFile;

    // Removes the folder `path`, expected at `expected` (a final path), and everything below it;
    // false when something stays. A folder whose contents stay is not reported itself: the reason
    // is below it.
    bool removeFolder(const std::wstring& path, const std::wstring& expected)
    {
        bool gone = false;
        HANDLE handle = openHere(path, expected, FILE_LIST_DIRECTORY, gone);
        if (handle == INVALID_HANDLE_VALUE)
            return gone;
        bool emptied = true;
        // The listing comes through the handle whose place was checked, not through the name.
        for (const auto& [name, attributes] : listing(handle, path, emptied)) {
            if (heldFile)
                break;
            std::wstring child = expected + L"\\" + name;
            bool folderItself = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
            if (folderItself) {
                emptied = removeFolder(child, child) && emptied;
                continue;
            }
            // A file, or a link of any kind: deleting the opened object removes the link itself.
            HANDLE file = openHere(child, child, 0, gone);
            if (file == INVALID_HANDLE_VALUE) {
                emptied = gone && emptied;
                continue;
            }
            emptied = (checkOnly_ || dispose(file, child)) && emptied;
            CloseHandle(file);
        }
        bool removed = emptied && (checkOnly_ || dispose(handle, path));
        CloseHandle(handle);
        return removed;
    }

private:
    // Sets gone when the object is no longer there (another clean took it): that counts as removed.
    HANDLE openHere(const std::wstring& path, const std::wstring& expected, DWORD access, bool& gone)
    {
        std::string problem;
        bool inUse = false;
        HANDLE handle = openInPlace(path, expected, access, problem, inUse);
        gone = handle == INVALID_HANDLE_VALUE && problem.empty();
        if (!problem.empty())
            problems.push_back(problem);
        if (inUse && !heldFile)
            heldFile = path;
        return handle;
    }

    std::vector<std::pair<std::wstring, DWORD>> listing(HANDLE folder, const std::wstring& path, bool& complete)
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
        if (GetLastError() != ERROR_NO_MORE_FILES) {
            problems.push_back(display(path) + ": cannot list: " + systemText(GetLastError()));
            complete = false;
        }
        return entries;
    }

    bool dispose(HANDLE handle, const std::wstring& path)
    {
        std::string problem = deleteOpened(handle, path);
        if (!problem.empty())
            problems.push_back(problem);
        return problem.empty();
    }

    bool checkOnly_;
};

// A running process and where its program file lies: the path the system gives for the process,
// and the final path of that file (which resolves short names and other spellings).
struct Program {
    DWORD pid = 0;
    std::wstring image;
    std::wstring finalImage;
};

std::optional<std::vector<Program>> runningPrograms(DWORD& error)
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        error = GetLastError();
        return std::nullopt;
    }
    std::vector<Program> programs;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    static wchar_t image[32768];
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        // A process that cannot be examined (the system's own, another account's) is not the child
        // of a launcher this account ran; on Windows the rename still catches its open files.
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
        if (process == nullptr)
            continue;
        DWORD length = static_cast<DWORD>(std::size(image));
        bool known = QueryFullProcessImageNameW(process, 0, image, &length);
        CloseHandle(process);
        if (!known)
            continue;
        Program program{entry.th32ProcessID, plainPath(std::wstring(image, length)), {}};
        HANDLE file = CreateFileW(image, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            program.finalImage = plainPath(finalPath(file).value_or(std::wstring()));
            CloseHandle(file);
        }
        programs.push_back(std::move(program));
    }
    CloseHandle(snapshot);
    return programs;
}

// The first program that runs from below one of the folders (final paths).
std::optional<Program> programRunningFrom(const std::vector<Program>& programs, const std::vector<std::wstring>& folders)
{
    for (const Program& program : programs)
        for (const std::wstring& folder : folders)
            if (isBelow(program.image, plainPath(folder)) || isBelow(program.finalImage, plainPath(folder)))
                return program;
    return std::nullopt;
}

std::string runsFrom(const Program& program)
{
    std::wstring name = program.image.substr(program.image.find_last_of(L'\\') + 1);
    return "process " + std::to_string(program.pid) + " (" + display(name) + ")";
}

// Gives the open folder another name in the same parent; never replaces what is there.
bool renameOpenFolder(HANDLE folder, const std::wstring& newPath, DWORD& error)
{
    // The full path: a bare name would be taken relative to the current folder.
    std::vector<std::uint64_t> buffer((sizeof(FILE_RENAME_INFO) + newPath.size() * sizeof(wchar_t) + 7) / 8 + 1);
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->ReplaceIfExists = FALSE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(newPath.size() * sizeof(wchar_t));
    std::copy(newPath.begin(), newPath.end(), rename->FileName);
    if (SetFileInformationByHandle(folder, FileRenameInfo, rename, static_cast<DWORD>(buffer.size() * 8)))
        return true;
    error = GetLastError();
    return false;
}

struct Tally {
    unsigned removed = 0, kept = 0, failed = 0;
    std::vector<std::string> failures;

    void keep(const std::string& shown, const std::string& why)
    {
        writeOut("kept " + shown + ": " + why + "\n");
        ++kept;
    }

    void fail(const std::string& shown, const std::string& reason, std::vector<std::string> problems)
    {
        writeOut("could not remove " + shown + " completely (" + reason + ")\n");
        failures.insert(failures.end(), problems.begin(), problems.end());
        ++failed;
    }
};

struct Candidate {
    std::wstring name;
    DWORD attributes = 0;
    bool tombstone = false;
    // The run that named the folder; none for a tombstone.
    contract::RunNumbers run{};
};

// Why the folder may go, or nothing when it stays (and has been reported).
std::optional<std::string> reasonToRemove(const Candidate& candidate, const std::string& shown, Tally& tally)
{
    if (candidate.tombstone)
        return "an earlier clean began removing it";
    std::string pid = std::to_string(candidate.run.processId);
    switch (processOfTheName(candidate.run)) {
    case ProcessOfTheName::running:
        tally.keep(shown, "its launcher, process " + pid + ", is still running");
        return std::nullopt;
    case ProcessOfTheName::unknown:
        tally.keep(shown, "process " + pid + " exists but cannot be examined");
        return std::nullopt;
    case ProcessOfTheName::gone:
        return "process " + pid + " is no longer running";
    case ProcessOfTheName::reused:
        return "process id " + pid + " now belongs to a program started after the folder was made";
    }
    return std::nullopt;
}

// Takes a launcher's folder out of use under its tombstone name; false when it stays (and has been
// reported). Under wine the rename succeeds even while files below are open, so the renamed
// folder is looked at again: for a program that started from it in between, and for a file that
// another program holds open (such as a log of a helper started from elsewhere).
bool moveToTombstone(const std::wstring& path, const std::wstring& tombstone, const std::string& shown,
                     const std::string& reason, Tally& tally)
{
    std::string problem;
    bool inUse = false;
    HANDLE folder = openInPlace(path, path, 0, problem, inUse);
    // A program whose current folder it is holds the folder itself open.
    if (inUse)
        tally.keep(shown, "it is in use by another program");
    else if (folder == INVALID_HANDLE_VALUE && !problem.empty())
        tally.fail(shown, reason, {problem});
    if (folder == INVALID_HANDLE_VALUE)
        return false;
    DWORD error = 0;
    if (!renameOpenFolder(folder, tombstone, error)) {
        CloseHandle(folder);
        if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION)
            tally.keep(shown, "something in it is in use, or this account may not move it (" + systemText(error) + ")");
        else
            tally.fail(shown, reason, {display(path) + ": cannot rename it to " + display(tombstone) + " before removing it: " +
                                       systemText(error)});
        return false;
    }
    std::optional<std::vector<Program>> programs = runningPrograms(error);
    std::string why;
    if (!programs) {
        why = "cannot list the running programs: " + systemText(error);
    } else if (std::optional<Program> running = programRunningFrom(*programs, {path, tombstone})) {
        why = "a program started from it meanwhile, " + runsFrom(*running);
    } else {
        TreeRemover check(true);
        check.removeFolder(tombstone, tombstone);
        if (check.heldFile)
            why = "something in it is in use by another program: " + display(path + check.heldFile->substr(tombstone.size()));
    }
    if (why.empty()) {
        CloseHandle(folder);
        return true;
    }
    DWORD backError = 0;
    bool back = renameOpenFolder(folder, path, backError);
    CloseHandle(folder);
    if (back && programs)
        tally.keep(shown, why);
    else if (back)
        tally.fail(shown, reason, {display(path) + ": " + why});
    else
        tally.fail(shown, reason, {display(path) + ": " + why + "; it stays as " + display(tombstone) + " (" +
                                   systemText(backError) + ")"});
    return false;
}

void cleanFolder(const std::wstring& folderFinal, const fs::path& folder, const Candidate& candidate, bool dryRun,
                 Tally& tally)
{
    std::string shown = displayPath(folder / candidate.name);
    if (candidate.attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        tally.keep(shown, candidate.tombstone ? "a link, not a folder that clean renamed" : "a link, not a folder the launcher made");
        return;
    }
    std::optional<std::string> reason = reasonToRemove(candidate, shown, tally);
    if (!reason)
        return;
    std::wstring path = folderFinal + L"\\" + candidate.name;
    DWORD error = 0;
    std::optional<std::vector<Program>> programs = runningPrograms(error);
    if (!programs) {
        tally.fail(shown, *reason, {display(path) + ": cannot list the running programs: " + systemText(error)});
        return;
    }
    if (std::optional<Program> running = programRunningFrom(*programs, {path})) {
        tally.keep(shown, "a program runs from it, " + runsFrom(*running));
        return;
    }
    if (dryRun) {
        writeOut("would remove " + shown + ": " + *reason + "\n");
        ++tally.removed;
        return;
    }
    if (!candidate.tombstone) {
        std::wstring tombstone = path + std::wstring(tombstoneSuffix);
        if (!moveToTombstone(path, tombstone, shown, *reason, tally))
            return;
        path = tombstone;
    }
    TreeRemover remover;
    remover.removeFolder(path, path);
    if (!remover.problems.empty()) {
        tally.fail(shown, *reason + (candidate.tombstone ? "" : "; what is left is in " + display(path)), remover.problems);
        return;
    }
    writeOut("removed " + shown + ": " + *reason + "\n");
    ++tally.removed;
}

// The system's temp folder as the launcher finds it (with its trailing backslash), or nothing.
std::optional<fs::path> systemTempFolder()
{
    wchar_t buffer[MAX_PATH + 2];
    DWORD length = GetTempPathW(MAX_PATH + 2, buffer);
    if (length == 0 || length > MAX_PATH + 1)
        return std::nullopt;
    return fs::path(std::wstring(buffer, length));
}

// The settings of a packed .exe whose launcher keeps its folder; anything else is refused, naming
// the file and why.
UnpackSettings keptFolderSettings(const fs::path& exe)
{
    std::error_code error;
    if (!fs::exists(exe, error))
        badInput(exe, "there is no such file");
    try {
        MappedFile file(exe);
        std::optional<UnpackSettings> found;
        try {
            found = unpackSettingsOf(file.bytes());
        } catch (const Error& problem) {
            badInput(exe, std::string("is not a usable executable: ") + problem.what());
        }
        if (!found)
            badInput(exe, "carries no unpack settings (it was packed without --unpack-to): it unpacks into a new "
                          "onefile_<pid>_<time> folder below the temp folder on every run; clean without --unpacked-by "
                          "removes those");
        UnpackSettings& settings = *found;
        UnpackSpec spec;
        try {
            spec = parseUnpackSpec(settings.spec);
        } catch (const Error& problem) {
            badInput(exe, std::string("its unpack settings' path template is unusable: ") + problem.what());
        }
        if (!settings.kept || !spec.kept)
            badInput(exe, "unpacks into a new folder on every run ('" + displayText(settings.spec) +
                              "'), not into a kept folder; its launcher removes that folder itself");
        // Such settings are not what talvek-pack makes; the launcher keeps no folder with them.
        std::vector<std::string> problems = unpackTargetProblems(spec, settings.naming, settings.entries);
        for (std::string& problem : problems)
            problem = "its launcher keeps no folder with its unpack settings: " + problem;
        if (!problems.empty())
            badInput(exe, joinLines(problems));
        return settings;
    } catch (const Error& problem) {
        problem.rethrowAbout(exe);
    }
}

// Where a kept folder lies: beside it, in its parent, a first run makes its siblings.
struct KeptFolder {
    fs::path path;
    fs::path parent;
    std::wstring name;
};

// The kept folder of exe, its path template expanded as the launcher expands it when this account
// starts exe: the template passed unpackTargetProblems, so it is the user's folder of its first
// variable ({TEMP} from GetTempPathW, {HOME} and {CACHE_DIR} from the shell's folders, without
// their trailing backslashes), then folder names with the values of {COMPANY}, {PRODUCT} and
// {VERSION} put in, without the backslashes that end it.
KeptFolder keptFolderOf(const fs::path& exe, const UnpackSettings& settings)
{
    const std::u16string_view spec = settings.spec;
    std::size_t close = spec.find(u'}');
    std::string_view base = unpackVariableNamed(spec.substr(1, close - 1));
    std::wstring path;
    if (base == "TEMP") {
        std::optional<fs::path> temp = systemTempFolder();
        if (!temp)
            ioError(exe, "cannot expand its kept folder '" + displayText(spec) + "': the system names no temp folder");
        path = temp->wstring();
    } else {
        wchar_t folder[MAX_PATH];
        if (SHGetFolderPathW(nullptr, base == "HOME" ? CSIDL_PROFILE : CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT,
                             folder) != S_OK)
            ioError(exe, "cannot expand its kept folder '" + displayText(spec) + "': the system names no {" +
                             std::string(base) + "} folder");
        path = folder;
    }
    // The system's folders end in a backslash, and the template supplies its own.
    while (!path.empty() && path.back() == L'\\')
        path.pop_back();
    for (std::size_t at = close + 1; at < spec.size(); ++at) {
        if (spec[at] != u'{') {
            path.push_back(static_cast<wchar_t>(spec[at]));
            continue;
        }
        close = spec.find(u'}', at);
        std::string_view name = unpackVariableNamed(spec.substr(at + 1, close - at - 1));
        at = close;
        const std::u16string& value = name == "COMPANY" ? settings.naming.company
                                      : name == "PRODUCT" ? settings.naming.product
                                                          : settings.naming.version;
        path += wideText(value);
    }
    while (!path.empty() && path.back() == L'\\')
        path.pop_back();
    // Split where the launcher splits it: at the last backslash.
    std::size_t split = path.rfind(L'\\');
    std::wstring parent = path.substr(0, split);
    // "C:" alone would be the drive's current folder.
    if (parent.size() == 2 && parent[1] == L':')
        parent.push_back(L'\\');
    return {fs::path(path), fs::path(parent), path.substr(split + 1)};
}

// The folder's final path, without a trailing backslash.
std::wstring openFolder(const fs::path& folder)
{
    std::error_code error;
    if (!fs::is_directory(folder, error))
        badInput(folder, "is not a folder");
    HANDLE handle = CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    std::optional<std::wstring> resolved = handle == INVALID_HANDLE_VALUE ? std::nullopt : finalPath(handle);
    if (handle != INVALID_HANDLE_VALUE)
        CloseHandle(handle);
    if (!resolved)
        ioError(folder, "cannot open the folder");
    while (!resolved->empty() && resolved->back() == L'\\')
        resolved->pop_back();
    return *resolved;
}

// The folders directly below folderFinal that carry one of the names, and tombstones of them.
std::vector<Candidate> candidatesIn(const std::wstring& folderFinal, const fs::path& folder, const RunFolderNames& names)
{
    WIN32_FIND_DATAW found{};
    // Standard, not Basic: Vista and Server 2008 refuse FindExInfoBasic.
    HANDLE search = FindFirstFileExW((folderFinal + L"\\" + names.stem() + L"*").c_str(), FindExInfoStandard, &found,
                                     FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_NOT_FOUND)
        ioError(folder, "cannot list the folder");
    std::vector<Candidate> candidates;
    if (search != INVALID_HANDLE_VALUE) {
        do {
            Candidate candidate{found.cFileName, found.dwFileAttributes, isTombstoneName(found.cFileName, names), {}};
            std::optional<contract::RunNumbers> run =
                candidate.tombstone ? std::nullopt : parseRunFolderName(candidate.name, names);
            if (run)
                candidate.run = *run;
            if ((candidate.tombstone || run) && (candidate.attributes & FILE_ATTRIBUTE_DIRECTORY))
                candidates.push_back(std::move(candidate));
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    // Tombstones first: one left over would otherwise stand in the way of its folder's rename.
    std::stable_partition(candidates.begin(), candidates.end(), [](const Candidate& c) { return c.tombstone; });
    return candidates;
}

} // namespace

std::string removeRegularFile(const fs::path& path)
{
    // The place expected is the folder's own final path and the name: a name that reaches
    // elsewhere (a link wine opens as its target) does not lie there.
    const std::wstring full = systemPath(path).native();
    const std::wstring folder = systemPath(path.parent_path()).native();
    HANDLE parent = CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (parent == INVALID_HANDLE_VALUE)
        return "left in place: its folder cannot be opened (" + systemText(GetLastError()) + ")";
    DWORD error = 0;
    std::optional<std::wstring> parentFinal = finalPath(parent, &error);
    CloseHandle(parent);
    if (!parentFinal)
        return "left in place: the system does not say where its folder lies (" + systemText(error) + ")";
    std::string problem;
    bool inUse = false;
    HANDLE file = openInPlace(full, *parentFinal + L"\\" + path.filename().wstring(), 0, problem, inUse);
    if (file != INVALID_HANDLE_VALUE) {
        FILE_ATTRIBUTE_TAG_INFO facts{};
        if (!GetFileInformationByHandleEx(file, FileAttributeTagInfo, &facts, sizeof facts))
            problem = "left in place: cannot tell what it is (" + systemText(GetLastError()) + ")";
        else if (facts.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE))
            problem = "left in place: it is not a regular file";
        else
            problem = deleteOpened(file, full);
        CloseHandle(file);
    }
    // The deletion's messages name the object; the caller names it already.
    const std::string named = display(full) + ": ";
    return problem.rfind(named, 0) == 0 ? problem.substr(named.size()) : problem;
}

int runClean(const Arguments& arguments)
{
    arguments.expectPositional(0, "no arguments besides its options");
    bool dryRun = arguments.flag("--dry-run");
    std::optional<fs::path> unpackedBy = arguments.path("--unpacked-by");
    std::optional<fs::path> folder = arguments.path("--temp");
    if (unpackedBy && folder)
        badInput("--temp and --unpacked-by do not go together: a kept folder's leftovers lie beside it, where its "
                 "path template puts it");
    RunFolderNames names;
    bool present = true;
    if (unpackedBy) {
        KeptFolder kept = keptFolderOf(*unpackedBy, keptFolderSettings(*unpackedBy));
        writeOut("kept folder: " + displayPath(kept.path) + "\n");
        folder = kept.parent;
        names.keptName = kept.name;
        // No run has unpacked there yet.
        std::error_code error;
        present = fs::exists(*folder, error) || error;
    } else if (!folder) {
        folder = systemTempFolder();
        if (!folder)
            ioError("cannot find the temp folder; name it with --temp");
    }

    std::vector<Candidate> candidates;
    std::wstring folderFinal;
    if (present) {
        folderFinal = openFolder(*folder);
        candidates = candidatesIn(folderFinal, *folder, names);
    }
    Tally tally;
    for (const Candidate& candidate : candidates)
        cleanFolder(folderFinal, *folder, candidate, dryRun, tally);
    writeOut(std::to_string(tally.removed) + (dryRun ? " to remove, " : " removed, ") + std::to_string(tally.kept) + " kept" +
             (tally.failed ? ", " + std::to_string(tally.failed) + " not removed completely" : std::string()) + "\n");
    if (tally.failed)
        throw Error(Fault::io, joinLines(tally.failures));
    return exitOk;
}

#else

std::string removeRegularFile(const fs::path& path)
{
    // unlink takes the name itself: a link put there since the caller looked goes as a link, and
    // a folder is refused.
    if (unlink(path.c_str()) == 0 || errno == ENOENT)
        return {};
    return std::string("cannot remove: ") + std::strerror(errno);
}

int runClean(const Arguments&)
{
    badInput("clean works on Windows only, where launchers make their target folders; run talvek-pack.exe clean there");
}

#endif

} // namespace talvek::pack
