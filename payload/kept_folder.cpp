#include "kept_folder.h"

#include <windows.h>
#include "contract/packed_contract.h"
#include "disk/object_path.h"
#include "launcher/base/fatal.h"
#include "launcher/base/settings.h"
#include "launcher/base/state.h"
#include "launcher/base/target_directory.h"
#include "launcher/base/text.h"
#include "pathspec/pathspec.h"
#include "payload/extract.h"
#include "payload/own_folders.h"

namespace {

// The payload's identity as the marker and the alternative's name hold it.
constexpr DWORD identityDigits = contract::identityDigits;
// The kept folder itself and its identity-named alternative (composeCandidate).
constexpr int candidateCount = 2;

enum FolderState {
    folderAbsent,
    // Complete and of this payload; its marker is now held in keptFolderMarker.
    folderComplete,
    // Of this payload, with an entry missing or of another size.
    folderDamaged,
    // Not ours to use or change: a link, someone else's folder or one others may write into,
    // another payload's folder, one without a marker, a file, or a folder nobody may read now.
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

void composeMarkerPath(wchar_t* path, const wchar_t* folder)
{
    copyWideText(path, folder, widePathUnits);
    appendWideText(path, L"\\", widePathUnits);
    appendNarrowText(path, contract::keptMarkerName, widePathUnits);
}

bool isMissing(DWORD error)
{
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

bool holdsThisIdentity(HANDLE marker)
{
    char expected[identityDigits];
    formatIdentity(expected);
    // One byte more than the digits: a longer marker is not one of ours.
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
    for (uint32_t index = 0;;) {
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
        // The list ends with its last entry: nothing after it is read.
        if (++index == packedEntryCount())
            return true;
        entry = nextPackedEntry(entry);
    }
}

// With the cleanup lock held. The marker is opened for reading with read sharing only and, when
// the folder is complete, held for the whole run: a run that would retire the folder needs it to
// itself.
FolderState inspectFolderLocked(const wchar_t* folder)
{
    HANDLE own = openOwnFolder(folder, 0);
    if (own == nullptr)
        return folderUnusable;
    CloseHandle(own);

    wchar_t markerPath[widePathUnits];
    composeMarkerPath(markerPath, folder);
    HANDLE marker = openObjectAt(markerPath, GENERIC_READ, FILE_SHARE_READ);
    // Without a marker of ours the folder is not ours: a run writes the marker before it moves its
    // tree into place, so a folder at the name without one was made by someone else.
    if (marker == nullptr)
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

FolderState inspectFolder(const wchar_t* folder)
{
    // Most first runs find nothing: that needs no lock and no handle.
    if (GetFileAttributesW(folder) == INVALID_FILE_ATTRIBUTES)
        return isMissing(GetLastError()) ? folderAbsent : folderUnusable;
    enterCleanupLock();
    FolderState found = inspectFolderLocked(folder);
    leaveCleanupLock();
    return found;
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

// With the cleanup lock held. The marker is taken for deletion without sharing (which fails while
// any run holds it), then the folder is renamed aside, which Windows refuses while a file in it
// is open. Both are opened as themselves: a marker or folder swapped for a link since the folder
// was inspected fails the open, and nothing of the link's target is touched. A marker gone since
// means another run is retiring the folder already.
bool setDamagedFolderAside(const wchar_t* folder, wchar_t* aside)
{
    wchar_t path[widePathUnits];
    composeMarkerPath(path, folder);
    HANDLE marker = openObjectAt(path, DELETE, 0);
    if (marker == nullptr)
        return false;
    bool deleted = markObjectForDeletion(marker, 0);
    CloseHandle(marker);
    return deleted && setOwnFolderAside(folder, folder, aside);
}

// A damaged folder of ours goes only when no run uses it; it is removed under its new name.
bool retireDamagedFolder(const wchar_t* folder)
{
    wchar_t aside[widePathUnits];
    enterCleanupLock();
    bool setAside = setDamagedFolderAside(folder, aside);
    leaveCleanupLock();
    if (setAside)
        removeOwnFolder(aside);
    return setAside;
}

// Never replaces anything: a folder that appeared at the place meanwhile stays, and wins.
bool moveIntoPlace(const wchar_t* folder)
{
    enterCleanupLock();
    stopIfTreeRemoved();
    HANDLE unpacked = openObjectAt(state.targetDirectory, DELETE | SYNCHRONIZE, sharingAll);
    bool moved = unpacked != nullptr && renameObject(unpacked, folder);
    if (unpacked != nullptr)
        CloseHandle(unpacked);
    // The tree now lives under the kept name: no cleanup of this run removes it.
    if (moved)
        state.targetDirectoryCreated.store(false);
    leaveCleanupLock();
    return moved;
}

void holdMovedFolder(const wchar_t* folder)
{
    wchar_t path[widePathUnits];
    composeMarkerPath(path, folder);
    enterCleanupLock();
    HANDLE marker = openObjectAt(path, GENERIC_READ, FILE_SHARE_READ);
    if (marker != nullptr)
        state.keptFolderMarker = marker;
    leaveCleanupLock();
}

// The marker goes in last, after every file's data has reached the disk, and reaches it itself
// before the folder is moved into place: a power cut never leaves a marker beside torn files.
void writeMarker()
{
    composeMarkerPath(state.currentEntryPath, state.targetDirectory);
    enterCleanupLock();
    stopIfTreeRemoved();
    HANDLE marker = CreateFileW(state.currentEntryPath, GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    if (marker == INVALID_HANDLE_VALUE)
        fatalOpenForWriting();
    state.openEntryFile = marker;
    char digits[identityDigits];
    formatIdentity(digits);
    writeWhole(marker, reinterpret_cast<const unsigned char*>(digits), identityDigits);
    if (!FlushFileBuffers(marker))
        fatalUnpackWrite();
    state.openEntryFile = nullptr;
    CloseHandle(marker);
    leaveCleanupLock();
}

// ---- Where a kept folder may lie ----

bool isAbsolutePath(const wchar_t* path)
{
    bool drive = ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) && path[1] == L':' &&
                 path[2] == L'\\';
    bool share = path[0] == L'\\' && path[1] == L'\\' && path[2] != 0 && path[2] != L'\\' && path[2] != L'?' &&
                 path[2] != L'.';
    return drive || share;
}

// Rewrites the folder names of path from `start` on as Windows stores them (without the dots and
// spaces that end them); false when one is no plain folder name, or there is none.
bool keepPlainFolderNames(wchar_t* path, uint64_t start)
{
    uint64_t read = start;
    uint64_t write = start;
    for (;;) {
        uint64_t end = read;
        while (path[end] != 0 && path[end] != L'\\')
            ++end;
        uint64_t stored = contract::storedFolderNameLength(path + read, end - read);
        if (stored == 0)
            return false;
        for (uint64_t unit = 0; unit < stored; ++unit)
            path[write++] = path[read + unit];
        if (path[end] == 0) {
            path[write] = 0;
            return true;
        }
        path[write++] = L'\\';
        read = end + 1;
    }
}

// The kept folder lies below the folder its spec starts with, which must be a full path: a
// relative one would find (and run) whatever the current folder holds under that name.
bool expandKeptFolder(const wchar_t* spec)
{
    uint64_t baseSpecLength = 0;
    if (contract::keptBaseOf(spec, wideTextLength(spec), baseSpecLength) < 0 || spec[baseSpecLength] != L'\\')
        return false;
    wchar_t base[widePathUnits];
    wchar_t baseSpec[widePathUnits];
    copyWideText(baseSpec, spec, widePathUnits);
    baseSpec[baseSpecLength] = 0;
    if (!expandPathSpec(base, baseSpec, widePathUnits) || !expandPathSpec(state.keptFolder, spec, contract::keptFolderUnits))
        fatalSpecExpansion(spec);
    uint64_t length = wideTextLength(state.keptFolder);
    while (length > 0 && state.keptFolder[length - 1] == L'\\')
        state.keptFolder[--length] = 0;
    uint64_t baseLength = wideTextLength(base);
    for (uint64_t unit = 0; unit < baseLength; ++unit)
        if (state.keptFolder[unit] != base[unit])
            return false;
    return isAbsolutePath(state.keptFolder) && state.keptFolder[baseLength] == L'\\' &&
           keepPlainFolderNames(state.keptFolder, baseLength + 1);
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

bool nameKeptFolder()
{
    const wchar_t* spec = targetPathSpecInUse();
    if (!expandKeptFolder(spec)) {
        state.keptFolder[0] = 0;
        return false;
    }
    if (!composeSibling(state.targetDirectory, state.keptFolder, contract::unpackingSuffixTemplate))
        fatalSpecExpansion(spec);
    state.keptFolderInUse = true;
    return true;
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
}
