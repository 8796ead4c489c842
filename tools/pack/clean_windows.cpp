// What clean does: removes target folders that launchers left behind (after being ended from outside),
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
#include "clean.h"

#include <algorithm>

#include <windows.h>
#include <shlobj.h>

#include "display.h"
#include "mapped_file.h"
#include "messages.h"
#include "platform/console.h"
#include "platform/windows_files.h"
#include "run_folders.h"
#include "unpack_checks.h"
#include "utf.h"

namespace talvek::pack {

namespace {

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
            tally.fail(shown, reason, {displayWide(path) + ": cannot rename it to " + displayWide(tombstone) + " before removing it: " +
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
            why = "something in it is in use by another program: " + displayWide(path + check.heldFile->substr(tombstone.size()));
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
        tally.fail(shown, reason, {displayWide(path) + ": " + why});
    else
        tally.fail(shown, reason, {displayWide(path) + ": " + why + "; it stays as " + displayWide(tombstone) + " (" +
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
        tally.fail(shown, *reason, {displayWide(path) + ": cannot list the running programs: " + systemText(error)});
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
        tally.fail(shown, *reason + (candidate.tombstone ? "" : "; what is left is in " + displayWide(path)), remover.problems);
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
// their trailing backslashes), then its folder names as keptFolderPath puts the values in.
KeptFolder keptFolderOf(const fs::path& exe, const UnpackSettings& settings)
{
    const KeptFolderPath kept = keptFolderPath(settings.spec, settings.naming);
    std::wstring path;
    if (kept.base == "TEMP") {
        std::optional<fs::path> temp = systemTempFolder();
        if (!temp)
            ioError(exe, "cannot expand its kept folder '" + displayText(settings.spec) + "': the system names no temp folder");
        path = temp->wstring();
    } else {
        wchar_t folder[MAX_PATH];
        if (SHGetFolderPathW(nullptr, kept.base == "HOME" ? CSIDL_PROFILE : CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT,
                             folder) != S_OK)
            ioError(exe, "cannot expand its kept folder '" + displayText(settings.spec) + "': the system names no {" +
                             std::string(kept.base) + "} folder");
        path = folder;
    }
    // The system's folders end in a backslash, and the template supplies its own.
    while (!path.empty() && path.back() == L'\\')
        path.pop_back();
    path += L'\\' + wideText(kept.below);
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

void checkCleanWorksHere()
{
}

void cleanRunFolders(const CleanRequest& request)
{
    std::optional<fs::path> folder = request.temp;
    RunFolderNames names;
    bool present = true;
    if (request.unpackedBy) {
        KeptFolder kept = keptFolderOf(*request.unpackedBy, keptFolderSettings(*request.unpackedBy));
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
        cleanFolder(folderFinal, *folder, candidate, request.dryRun, tally);
    writeOut(std::to_string(tally.removed) + (request.dryRun ? " to remove, " : " removed, ") + std::to_string(tally.kept) + " kept" +
             (tally.failed ? ", " + std::to_string(tally.failed) + " not removed completely" : std::string()) + "\n");
    if (tally.failed)
        throw Error(Fault::io, joinLines(tally.failures));
}

} // namespace talvek::pack
