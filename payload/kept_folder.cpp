#include "kept_folder.h"

#include <windows.h>
#include "child/cleanup.h"
#include "launcher/fatal.h"
#include "launcher/settings.h"
#include "launcher/state.h"
#include "launcher/text.h"
#include "pathspec/pathspec.h"
#include "payload/extract.h"

namespace {

// Written last into a complete folder; holds the payload's identity.
const wchar_t markerName[] = L".onefile-complete";
constexpr DWORD identityDigits = 16;
// Room kept behind the folder's path for the longest sibling or marker name made from it.
constexpr uint64_t siblingSuffixUnits = 64;
constexpr int candidateCount = 2;

enum FolderState {
    folderAbsent,
    // Complete and of this payload; its marker is now held in keptFolderMarker.
    folderComplete,
    // Of this payload, with an entry missing or of another size.
    folderDamaged,
    // Another payload's folder, one without a marker, a file, or a folder nobody may read now.
    folderUnusable,
};

void formatIdentity(char* digits)
{
    static const char hex[] = "0123456789abcdef";
    uint64_t identity = state.packedSettings.payloadIdentity;
    for (DWORD digit = identityDigits; digit-- > 0;) {
        digits[digit] = hex[identity & 0xF];
        identity >>= 4;
    }
}

// The kept folder itself, then the one named by this payload's identity: a folder that another
// payload of the same path template keeps (an older version, say) is never taken over, as it may be in use.
void composeCandidate(wchar_t* path, int candidate)
{
    copyWideText(path, state.keptFolder, widePathUnits);
    if (candidate == 0)
        return;
    char name[identityDigits + 2] = ".";
    formatIdentity(name + 1);
    name[identityDigits + 1] = 0;
    appendNarrowText(path, name, widePathUnits);
}

void composeBelow(wchar_t* path, const wchar_t* folder, const wchar_t* name)
{
    copyWideText(path, folder, widePathUnits);
    appendWideText(path, L"\\", widePathUnits);
    appendWideText(path, name, widePathUnits);
}

bool isMissing(DWORD error)
{
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

bool holdsThisIdentity(HANDLE marker)
{
    char expected[identityDigits];
    formatIdentity(expected);
    char found[identityDigits + 1];
    DWORD read = 0;
    if (!ReadFile(marker, found, sizeof found, &read, nullptr) || read != identityDigits)
        return false;
    for (DWORD digit = 0; digit < identityDigits; ++digit) {
        if (found[digit] != expected[digit])
            return false;
    }
    return true;
}

// Every entry is there as a file of its packed size: the listing's sizes only, no contents read.
bool holdsEveryEntry(const wchar_t* folder)
{
    wchar_t path[widePathUnits];
    PackedEntry entry = firstPackedEntry();
    for (uint32_t index = 0; index < packedEntryCount(); ++index, entry = nextPackedEntry(entry)) {
        if (!isContainedName(entry.name))
            fatalDecode();
        composeBelow(path, folder, entry.name);
        WIN32_FILE_ATTRIBUTE_DATA found;
        if (!GetFileAttributesExW(path, GetFileExInfoStandard, &found) ||
            (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            return false;
        uint64_t size = (static_cast<uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
        if (size != entry.size)
            return false;
    }
    return true;
}

// The marker is opened for reading with read sharing only and, when the folder is complete, held
// for the whole run: a run that would retire the folder needs it to itself.
FolderState inspectFolder(const wchar_t* folder)
{
    DWORD attributes = GetFileAttributesW(folder);
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return isMissing(GetLastError()) ? folderAbsent : folderUnusable;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return folderUnusable;

    wchar_t markerPath[widePathUnits];
    composeBelow(markerPath, folder, markerName);
    HANDLE marker = CreateFileW(markerPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    // Without a marker of ours the folder is not ours: a run writes the marker before it moves its
    // tree into place, so a folder at the name without one was made by someone else.
    if (marker == INVALID_HANDLE_VALUE)
        return folderUnusable;
    if (!holdsThisIdentity(marker)) {
        CloseHandle(marker);
        return folderUnusable;
    }
    if (!holdsEveryEntry(folder)) {
        CloseHandle(marker);
        return folderDamaged;
    }
    state.keptFolderMarker = marker;
    return folderComplete;
}

void runChildFrom(const wchar_t* folder)
{
    wchar_t path[widePathUnits];
    composeBelow(path, folder, firstPackedEntry().name);
    // A cut path would start another file.
    if (wideTextLength(path) >= shortPathUnits)
        fatalDecode();
    copyWideText(state.childProgramPath, path, shortPathUnits);
}

// A damaged folder of ours goes only when no run uses it: its marker is taken for deletion
// without sharing (which fails while any run holds it), then the folder is renamed aside, which
// Windows refuses while a file in it is open, and removed under its new name. A marker gone since
// the folder was inspected means another run is retiring it already.
bool retireDamagedFolder(const wchar_t* folder)
{
    wchar_t path[widePathUnits];
    composeBelow(path, folder, markerName);
    HANDLE marker = CreateFileW(path, DELETE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (marker == INVALID_HANDLE_VALUE)
        return false;
    FILE_DISPOSITION_INFO disposition = {TRUE};
    BOOL deleted = SetFileInformationByHandle(marker, FileDispositionInfo, &disposition, sizeof disposition);
    CloseHandle(marker);
    if (!deleted)
        return false;
    copyWideText(path, folder, widePathUnits);
    if (!expandPathSpec(path + wideTextLength(path), L".removing_{PID}_{TIME}", siblingSuffixUnits))
        return false;
    if (!MoveFileExW(folder, path, 0))
        return false;
    removeOwnFolder(path);
    return true;
}

// Never replaces anything: a folder that appeared at the place meanwhile stays, and wins.
bool moveIntoPlace(const wchar_t* folder)
{
    enterCleanupLock();
    stopIfTreeRemoved();
    bool moved = MoveFileExW(state.targetDirectory, folder, 0) != 0;
    // The tree now lives under the kept name: no cleanup of this run removes it.
    if (moved)
        state.targetDirectoryCreated.store(false);
    leaveCleanupLock();
    return moved;
}

void holdMovedFolder(const wchar_t* folder)
{
    wchar_t path[widePathUnits];
    composeBelow(path, folder, markerName);
    HANDLE marker = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (marker != INVALID_HANDLE_VALUE)
        state.keptFolderMarker = marker;
}

void writeMarker()
{
    composeBelow(state.currentEntryPath, state.targetDirectory, markerName);
    enterCleanupLock();
    stopIfTreeRemoved();
    HANDLE marker = CreateFileW(state.currentEntryPath, GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    if (marker == INVALID_HANDLE_VALUE)
        fatalOpenForWriting();
    char digits[identityDigits];
    formatIdentity(digits);
    writeWhole(marker, reinterpret_cast<const unsigned char*>(digits), identityDigits);
    CloseHandle(marker);
    leaveCleanupLock();
}

// Leftovers of runs that ended before they moved their tree into place or removed it: siblings
// named after a candidate folder, ".unpacking_" or ".removing_", and the process id and start
// time of the run that made them.
struct LeftoverName {
    bool unpacking;
    uint64_t processId;
    uint64_t time;
};

const wchar_t* skipPrefix(const wchar_t* text, const wchar_t* prefix)
{
    for (; *prefix != 0; ++text, ++prefix) {
        if (*text != *prefix)
            return nullptr;
    }
    return text;
}

const wchar_t* skipDecimal(const wchar_t* text, uint64_t& value)
{
    value = 0;
    int digits = 0;
    for (; *text >= L'0' && *text <= L'9'; ++text, ++digits) {
        if (digits == 19)
            return nullptr;
        value = value * 10 + static_cast<uint64_t>(*text - L'0');
    }
    return digits > 0 ? text : nullptr;
}

// The identity-named alternative's "." and 16 hexadecimal digits, if the name has them.
const wchar_t* skipIdentityName(const wchar_t* text)
{
    if (text[0] != L'.')
        return text;
    for (DWORD digit = 1; digit <= identityDigits; ++digit) {
        wchar_t unit = text[digit];
        if (!((unit >= L'0' && unit <= L'9') || (unit >= L'a' && unit <= L'f')))
            return text;
    }
    return text + identityDigits + 1;
}

bool parseLeftoverName(const wchar_t* name, const wchar_t* keptName, LeftoverName& leftover)
{
    const wchar_t* rest = skipPrefix(name, keptName);
    if (rest == nullptr)
        return false;
    rest = skipIdentityName(rest);
    const wchar_t* afterKind = skipPrefix(rest, L".unpacking_");
    leftover.unpacking = afterKind != nullptr;
    if (afterKind == nullptr)
        afterKind = skipPrefix(rest, L".removing_");
    if (afterKind == nullptr)
        return false;
    // {PID} writes a process id above 2^31 - 1 as a negative number.
    bool negative = *afterKind == L'-';
    rest = skipDecimal(afterKind + (negative ? 1 : 0), leftover.processId);
    if (rest == nullptr || *rest != L'_')
        return false;
    if (negative) {
        if (leftover.processId == 0 || leftover.processId > 0x80000000u)
            return false;
        leftover.processId = 0x100000000u - leftover.processId;
    }
    rest = skipDecimal(rest + 1, leftover.time);
    return rest != nullptr && *rest == 0 && leftover.processId <= MAXDWORD;
}

// The run is over when its process id is gone, or now names a process that started after the
// run named its folder.
bool hasRunEnded(const LeftoverName& leftover)
{
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(leftover.processId));
    if (process == nullptr)
        return GetLastError() == ERROR_INVALID_PARAMETER;
    DWORD exitCode = 0;
    bool ended = GetExitCodeProcess(process, &exitCode) && exitCode != STILL_ACTIVE;
    FILETIME created, exited, kernelTime, userTime;
    if (!ended && GetProcessTimes(process, &created, &exited, &kernelTime, &userTime)) {
        uint64_t start = (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
        ended = start > leftover.time;
    }
    CloseHandle(process);
    return ended;
}

// An unpacking leftover is renamed aside before it is removed: Windows refuses that while a
// program runs from it (a run that fell back to its own folder and was ended from outside while
// its child ran on).
void removeLeftover(const wchar_t* path, bool unpacking)
{
    if (!unpacking) {
        removeOwnFolder(path);
        return;
    }
    wchar_t aside[widePathUnits];
    copyWideText(aside, state.keptFolder, widePathUnits);
    if (!expandPathSpec(aside + wideTextLength(aside), L".removing_{PID}_{TIME}", siblingSuffixUnits))
        return;
    if (MoveFileExW(path, aside, 0))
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

// Removes the leftovers of earlier first runs of this spec whose runs are over.
void removeLeftovers()
{
    wchar_t parent[widePathUnits];
    const wchar_t* keptName = nullptr;
    splitKeptFolder(parent, keptName);
    wchar_t pattern[widePathUnits];
    copyWideText(pattern, state.keptFolder, widePathUnits);
    appendWideText(pattern, L".*", widePathUnits);
    WIN32_FIND_DATAW found;
    HANDLE listing = FindFirstFileExW(pattern, FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (listing == INVALID_HANDLE_VALUE)
        return;
    wchar_t path[widePathUnits];
    do {
        LeftoverName leftover;
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || !parseLeftoverName(found.cFileName, keptName, leftover))
            continue;
        if (!hasRunEnded(leftover))
            continue;
        composeBelow(path, parent, found.cFileName);
        removeLeftover(path, leftover.unpacking);
    } while (FindNextFileW(listing, &found));
    FindClose(listing);
}

// Takes one candidate place for the unpacked tree; true when the child's folder is settled.
bool settleAt(const wchar_t* folder)
{
    FolderState found = inspectFolder(folder);
    if (found == folderComplete) {
        discardTargetDirectory();
        runChildFrom(folder);
        return true;
    }
    if (found == folderUnusable || (found == folderDamaged && !retireDamagedFolder(folder)))
        return false;
    if (moveIntoPlace(folder)) {
        holdMovedFolder(folder);
        runChildFrom(folder);
        return true;
    }
    // Another run moved its tree into place first.
    if (inspectFolder(folder) != folderComplete)
        return false;
    discardTargetDirectory();
    runChildFrom(folder);
    return true;
}

} // namespace

bool isKeptFolderWanted()
{
    return state.packedSettings.keptFolder;
}

void nameKeptFolder()
{
    const wchar_t* spec = targetPathSpecInUse();
    // Room is left for the identity-named alternative and a sibling name behind either.
    if (!expandPathSpec(state.keptFolder, spec, widePathUnits - 2 * siblingSuffixUnits))
        fatalSpecExpansion(spec);
    uint64_t length = wideTextLength(state.keptFolder);
    while (length > 0 && state.keptFolder[length - 1] == L'\\')
        state.keptFolder[--length] = 0;
    // Siblings are made beside the folder: it needs a parent of its own, not a drive's root.
    bool hasParent = false;
    for (uint64_t unit = 1; unit < length; ++unit)
        hasParent = hasParent || state.keptFolder[unit] == L'\\';
    if (!hasParent)
        fatalSpecExpansion(spec);
    copyWideText(state.targetDirectory, state.keptFolder, widePathUnits);
    if (!expandPathSpec(state.targetDirectory + length, L".unpacking_{PID}_{TIME}", siblingSuffixUnits))
        fatalSpecExpansion(spec);
}

bool useCompleteKeptFolder()
{
    wchar_t folder[widePathUnits];
    for (int candidate = 0; candidate < candidateCount; ++candidate) {
        composeCandidate(folder, candidate);
        if (inspectFolder(folder) == folderComplete) {
            runChildFrom(folder);
            return true;
        }
    }
    return false;
}

void keepUnpackedFolder()
{
    writeMarker();
    wchar_t folder[widePathUnits];
    bool settled = false;
    for (int candidate = 0; candidate < candidateCount && !settled; ++candidate) {
        composeCandidate(folder, candidate);
        settled = settleAt(folder);
    }
    // A first run has unpacked the whole application anyway; a later run does not look.
    removeLeftovers();
}
