#include "leftover_sweep.h"

#include <windows.h>
#include "contract/packed_contract.h"
#include "launcher/base/state.h"
#include "launcher/base/text.h"
#include "payload/own_folders.h"

namespace {

// The run is over when its process id is gone, or now names a process that started after the
// run named its folder.
bool hasRunEnded(const contract::RunNumbers& run)
{
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, run.processId);
    if (process == nullptr)
        return GetLastError() == ERROR_INVALID_PARAMETER;
    DWORD exitCode = 0;
    bool ended = GetExitCodeProcess(process, &exitCode) && exitCode != STILL_ACTIVE;
    FILETIME created, exited, kernelTime, userTime;
    if (!ended && GetProcessTimes(process, &created, &exited, &kernelTime, &userTime)) {
        uint64_t start = (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
        ended = start > run.time;
    }
    CloseHandle(process);
    return ended;
}

// An unpacking leftover is renamed aside before it is removed: Windows refuses that while a
// program runs from it (a run that fell back to its own folder and was ended from outside while
// its child ran on). A retiring leftover was set aside already; it is removed if it is this user's own.
void removeLeftover(const wchar_t* path, contract::LeftoverKind kind)
{
    wchar_t aside[widePathUnits];
    enterCleanupLock();
    bool own;
    if (kind == contract::leftoverUnpacking) {
        own = setOwnFolderAside(path, state.keptFolder, aside);
    } else {
        HANDLE folder = openOwnFolder(path, 0);
        own = folder != nullptr;
        if (own)
            CloseHandle(folder);
        copyWideText(aside, path, widePathUnits);
    }
    leaveCleanupLock();
    if (own)
        removeOwnFolder(aside);
}

// The kept folder's parent and name, split at its last backslash (nameKeptFolder made sure of one).
void splitKeptFolder(wchar_t* parent, const wchar_t*& name)
{
    copyWideText(parent, state.keptFolder, widePathUnits);
    uint64_t end = wideTextLength(parent);
    while (parent[end - 1] != L'\\')
        --end;
    parent[end - 1] = 0;
    name = state.keptFolder + end;
}

} // namespace

void removeEndedRunsLeftovers()
{
    wchar_t parent[widePathUnits];
    const wchar_t* keptName = nullptr;
    splitKeptFolder(parent, keptName);
    wchar_t pattern[widePathUnits];
    copyWideText(pattern, state.keptFolder, widePathUnits);
    appendWideText(pattern, L".*", widePathUnits);
    // The standard information level: Windows Vista and Server 2008 refuse the basic one.
    WIN32_FIND_DATAW found;
    HANDLE listing = FindFirstFileExW(pattern, FindExInfoStandard, &found, FindExSearchNameMatch, nullptr, 0);
    if (listing == INVALID_HANDLE_VALUE)
        return;
    uint64_t keptLength = wideTextLength(keptName);
    wchar_t path[widePathUnits];
    do {
        contract::RunNumbers run;
        // A link is never a leftover: renaming one would move what it points to.
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
            continue;
        contract::LeftoverKind kind =
            contract::parseLeftoverName(found.cFileName, wideTextLength(found.cFileName), keptName, keptLength, run);
        if (kind == contract::leftoverNone || !hasRunEnded(run))
            continue;
        composeBelow(path, parent, found.cFileName);
        removeLeftover(path, kind);
    } while (FindNextFileW(listing, &found));
    FindClose(listing);
}
