// Run folders' names and whether their runs are over, on Windows.
#include "run_folders.h"

#include <iterator>

#include <tlhelp32.h>

#include "platform/windows_files.h"

namespace talvek::pack {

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

bool isTombstoneName(std::wstring_view name, const RunFolderNames& names)
{
    // The suffix is tested first, so the subtraction cannot go below zero.
    // "onefile_12_34.removing" is judged as "onefile_12_34".
    return name.ends_with(tombstoneSuffix) &&
           parseRunFolderName(name.substr(0, name.size() - tombstoneSuffix.size()), names).has_value();
}

ProcessOfTheName processOfTheName(const contract::RunNumbers& target)
{
    bool canWait = true;
    // SYNCHRONIZE is what the wait below needs. Where it is refused, the second attempt asks for
    // the query right alone, and the exit code has to tell whether the process ended.
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, target.processId);
    if (process == nullptr && GetLastError() == ERROR_ACCESS_DENIED) {
        canWait = false;
        process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, target.processId);
    }
    // OpenProcess gives ERROR_INVALID_PARAMETER for an id that no process has. Another error, such
    // as denied access, proves nothing about the run, so the answer is unknown.
    if (process == nullptr)
        return GetLastError() == ERROR_INVALID_PARAMETER ? ProcessOfTheName::gone : ProcessOfTheName::unknown;
    FILETIME created{}, exited{}, kernel{}, user{};
    bool known = GetProcessTimes(process, &created, &exited, &kernel, &user);
    DWORD code = 0;
    // An ended process can still be opened while someone holds a handle to it, so opening it does
    // not prove that it runs. The zero timeout makes the wait a question that returns at once.
    bool ended = canWait ? WaitForSingleObject(process, 0) == WAIT_OBJECT_0
                         : GetExitCodeProcess(process, &code) && code != STILL_ACTIVE;
    CloseHandle(process);
    if (ended)
        return ProcessOfTheName::gone;
    if (!known)
        return ProcessOfTheName::unknown;
    // The two halves form one count of 100 ns steps, compared directly with the time in the
    // folder's name. A process created after that time only took over the id.
    std::uint64_t start = (std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
    // The launcher reads the time after it has started, so its own creation is never later.
    return start > target.time ? ProcessOfTheName::reused : ProcessOfTheName::running;
}

std::optional<std::vector<Program>> runningPrograms(DWORD& error)
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        error = GetLastError();
        return std::nullopt;
    }
    std::vector<Program> programs;
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the structure's size is set beforehand.
    entry.dwSize = sizeof entry;
    // Static because 64 KiB is much for a stack; calls share the buffer, so two threads must not
    // run this at once.
    static wchar_t image[32768];
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        // A process that cannot be examined (the system's own, another account's) is not the child
        // of a launcher this account ran; on Windows the rename still catches its open files.
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
        if (process == nullptr)
            continue;
        // Set again for each process: the query takes the buffer's room here and overwrites it
        // with the path's length.
        DWORD length = static_cast<DWORD>(std::size(image));
        bool known = QueryFullProcessImageNameW(process, 0, image, &length);
        CloseHandle(process);
        if (!known)
            continue;
        Program program{entry.th32ProcessID, plainPath(std::wstring(image, length)), {}};
        // Opening for attributes only, with all sharing allowed, does not get in the way of the
        // running program. The open follows links, so finalImage is the real place of the file; it
        // stays empty when the open fails.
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

std::optional<Program> programRunningFrom(const std::vector<Program>& programs, const std::vector<std::wstring>& folders)
{
    // Either spelling below a folder is enough, so a program started through a short name or a
    // link is found by its final path.
    for (const Program& program : programs)
        for (const std::wstring& folder : folders)
            if (isBelow(program.image, plainPath(folder)) || isBelow(program.finalImage, plainPath(folder)))
                return program;
    return std::nullopt;
}

std::string runsFrom(const Program& program)
{
    // Without a backslash, find_last_of gives npos, and adding 1 wraps to 0, which keeps the whole
    // text.
    std::wstring name = program.image.substr(program.image.find_last_of(L'\\') + 1);
    return "process " + std::to_string(program.pid) + " (" + displayWide(name) + ")";
}

} // namespace talvek::pack
