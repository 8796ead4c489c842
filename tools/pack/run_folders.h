// Which folders a launcher's runs leave, and whether the run that named one is over: the names
// (a per-run folder, a first run's leftovers beside a kept folder, and the tombstones clean renames
// them to) and the liveness of the process a name records. Windows only: clean's side.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <windows.h>

#include "contract/packed_contract.h"

namespace talvek::pack {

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

// The run a folder name records, or nothing for a name no run of this kind gives.
std::optional<contract::RunNumbers> parseRunFolderName(std::wstring_view name, const RunFolderNames& names);

// A folder being removed carries its run's folder name and this suffix: the names runs make end in
// a digit, so no launcher ever makes or uses a tombstone's name.
inline constexpr std::wstring_view tombstoneSuffix = L".removing";

// A run folder's name with tombstoneSuffix after it.
bool isTombstoneName(std::wstring_view name, const RunFolderNames& names);

// What the process id in a folder's name stands for now.
enum class ProcessOfTheName { running, gone, reused, unknown };

ProcessOfTheName processOfTheName(const contract::RunNumbers& target);

// A running process and where its program file lies: the path the system gives for the process,
// and the final path of that file (which resolves short names and other spellings).
struct Program {
    DWORD pid = 0;
    std::wstring image;
    std::wstring finalImage;
};

// Every process this account may examine; nothing, with the error, when the system lists none.
std::optional<std::vector<Program>> runningPrograms(DWORD& error);
// The first program that runs from below one of the folders (final paths).
std::optional<Program> programRunningFrom(const std::vector<Program>& programs, const std::vector<std::wstring>& folders);
// "process 1234 (app.exe)" for messages.
std::string runsFrom(const Program& program);

} // namespace talvek::pack
