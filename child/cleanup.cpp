#include "cleanup.h"

#include "launcher/state.h"

namespace {

constexpr DWORD childGraceMilliseconds = 5000;
constexpr UINT childEndedExitCode = 0;
constexpr int deletionAttempts = 21;
constexpr DWORD pauseBetweenAttemptsMilliseconds = 100;
// What the system's default handling ends a process with after a console event.
constexpr DWORD stoppedAfterConsoleEvent = 0xC000013A;

// The tree is walked with extended-length paths ("\\?\" form), so that neither depth nor paths
// of 260 units and more stop it: the longest such path the system takes has 32767 units.
constexpr DWORD extendedPathUnits = 32768;
// Every level adds at least a separator and one unit to the path, so the path runs out of room
// before the walk runs out of levels.
constexpr int walkLevelSlots = extendedPathUnits / 2;
// A folder being walked is held open without delete sharing, so that nobody can rename or
// remove it (and put a link in its place) while it is listed by its path. The handle cannot
// delete it as well: the system's own listing opens the folder without delete sharing.
constexpr DWORD walkedFolderAccess = FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;
constexpr DWORD walkedFolderSharing = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD removalAccess = DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;
constexpr DWORD removalSharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

SRWLOCK cleanupLock = SRWLOCK_INIT;

// One folder on the way down: its handle (held while it is listed), its listing, and the length
// of its path in walkPath.
struct WalkLevel {
    HANDLE folder;
    HANDLE listing;
    bool listingStarted;
    DWORD pathLength;
};

// The target directory as an extended-length full path: what the loop queries and where the
// walk finds the target's parent and name.
wchar_t extendedTarget[extendedPathUnits];
// The path of the object the walk is at: the volume, the system's name of the target's parent,
// and from there the names the listings gave.
wchar_t walkPath[extendedPathUnits];
DWORD walkPathLength;
// Scratch for full and final paths as the system returns them.
wchar_t systemPath[extendedPathUnits];
// Where the volume ends in walkPath: the rest is compared with the system's names of objects.
DWORD volumePrefixLength;
union {
    FILE_NAME_INFO info;
    unsigned char bytes[sizeof(FILE_NAME_INFO) + extendedPathUnits * sizeof(wchar_t)];
} objectName;
WalkLevel walkLevels[walkLevelSlots];
int walkDepth;
WIN32_FIND_DATAW foundEntry;

bool appendToWalkPath(const wchar_t* text)
{
    DWORD length = walkPathLength;
    for (; *text != 0; ++text) {
        if (length + 1 >= extendedPathUnits) {
            walkPath[walkPathLength] = 0;
            return false;
        }
        walkPath[length++] = *text;
    }
    walkPath[length] = 0;
    walkPathLength = length;
    return true;
}

void cutWalkPath(DWORD length)
{
    walkPathLength = length;
    walkPath[length] = 0;
}

bool setWalkPath(const wchar_t* text)
{
    cutWalkPath(0);
    return appendToWalkPath(text);
}

bool startsWith(const wchar_t* text, const wchar_t* prefix)
{
    for (; *prefix != 0; ++text, ++prefix) {
        if (*text != *prefix)
            return false;
    }
    return true;
}

// "\\?\" + the full path, "\\?\UNC\" + server and share for a network path; no trailing
// separator. Built in walkPath and kept in extendedTarget.
bool makeExtendedTarget(const wchar_t* folder)
{
    DWORD length = GetFullPathNameW(folder, extendedPathUnits, systemPath, nullptr);
    if (length == 0 || length >= extendedPathUnits)
        return false;
    while (length > 0 && systemPath[length - 1] == L'\\')
        systemPath[--length] = 0;
    bool fits;
    if (startsWith(systemPath, L"\\\\?\\"))
        fits = setWalkPath(systemPath);
    else if (startsWith(systemPath, L"\\\\.\\"))
        return false;
    else if (startsWith(systemPath, L"\\\\"))
        fits = setWalkPath(L"\\\\?\\UNC\\") && appendToWalkPath(systemPath + 2);
    else
        fits = setWalkPath(L"\\\\?\\") && appendToWalkPath(systemPath);
    if (!fits)
        return false;
    for (DWORD unit = 0; unit <= walkPathLength; ++unit)
        extendedTarget[unit] = walkPath[unit];
    return true;
}

// The system's own name of an open object below its volume ("\\dir\\name"), with every link on
// the way resolved, in objectName; its length in units, or 0 when there is none that fits.
DWORD takeObjectName(HANDLE object)
{
    if (!GetFileInformationByHandleEx(object, FileNameInfo, &objectName, sizeof objectName))
        return 0;
    DWORD length = objectName.info.FileNameLength / sizeof(wchar_t);
    return length < extendedPathUnits ? length : 0;
}

// The opened object lies exactly at walkPath: no link on the way and none opened in its place.
// Names are compared unit for unit, so a link to a name differing only in case does not pass.
bool isAtWalkPath(HANDLE object)
{
    DWORD length = takeObjectName(object);
    if (length == 0 || volumePrefixLength + length != walkPathLength)
        return false;
    for (DWORD unit = 0; unit < length; ++unit) {
        if (objectName.info.FileName[unit] != walkPath[volumePrefixLength + unit])
            return false;
    }
    return true;
}

// The text of `length` units at `text` ends with the first `tailLength` units of objectName.
bool endsWithObjectName(const wchar_t* text, DWORD length, DWORD tailLength)
{
    if (tailLength > length)
        return false;
    for (DWORD unit = 0; unit < tailLength; ++unit) {
        if (text[length - tailLength + unit] != objectName.info.FileName[unit])
            return false;
    }
    return true;
}

// The volume part of the parent's path ("\\?\C:", "\\?\UNC"): the path as given where the
// system's name of the parent ends it (short names and all), otherwise the system's final path.
bool takeVolumePrefix(HANDLE parent, DWORD parentNameLength)
{
    if (endsWithObjectName(walkPath, walkPathLength, parentNameLength)) {
        volumePrefixLength = walkPathLength - parentNameLength;
        cutWalkPath(volumePrefixLength);
        return true;
    }
    DWORD length = GetFinalPathNameByHandleW(parent, systemPath, extendedPathUnits, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0 || length >= extendedPathUnits)
        return false;
    while (length > 0 && systemPath[length - 1] == L'\\')
        --length;
    if (!endsWithObjectName(systemPath, length, parentNameLength))
        return false;
    systemPath[length - parentNameLength] = 0;
    volumePrefixLength = length - parentNameLength;
    return setWalkPath(systemPath);
}

// walkPath becomes the target's place as the system names its parent (links on the way to the
// parent are the system's business) followed by the target's own name.
bool locateTargetThroughParent()
{
    DWORD nameStart = walkPathLength;
    while (nameStart > 0 && walkPath[nameStart - 1] != L'\\')
        --nameStart;
    if (nameStart < 2 || nameStart == walkPathLength)
        return false;
    // A drive's root keeps its separator when opened: "\\?\C:\".
    cutWalkPath(walkPath[nameStart - 2] == L':' ? nameStart : nameStart - 1);
    HANDLE parent = CreateFileW(walkPath, FILE_READ_ATTRIBUTES, removalSharing, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (parent == INVALID_HANDLE_VALUE)
        return false;
    DWORD parentNameLength = takeObjectName(parent);
    while (parentNameLength > 0 && objectName.info.FileName[parentNameLength - 1] == L'\\')
        --parentNameLength;
    if (walkPath[walkPathLength - 1] == L'\\')
        cutWalkPath(walkPathLength - 1);
    bool found = (parentNameLength > 0 || objectName.info.FileNameLength > 0) && takeVolumePrefix(parent, parentNameLength);
    CloseHandle(parent);
    if (!found)
        return false;
    objectName.info.FileName[parentNameLength] = 0;
    return appendToWalkPath(objectName.info.FileName) && appendToWalkPath(L"\\") &&
           appendToWalkPath(extendedTarget + nameStart);
}

HANDLE openAtWalkPath(DWORD access, DWORD sharing)
{
    HANDLE object = CreateFileW(walkPath, access, sharing, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (object == INVALID_HANDLE_VALUE)
        return nullptr;
    if (isAtWalkPath(object))
        return object;
    CloseHandle(object);
    return nullptr;
}

// A read-only object refuses deletion (and under wine a read-only folder refuses it to what it
// holds) until the attribute is cleared.
void clearReadOnly(HANDLE object, DWORD attributes)
{
    if ((attributes & FILE_ATTRIBUTE_READONLY) == 0)
        return;
    FILE_BASIC_INFO basic = {};
    basic.FileAttributes = attributes & ~(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
    if (basic.FileAttributes == 0)
        basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    SetFileInformationByHandle(object, FileBasicInfo, &basic, sizeof basic);
}

// The object goes when its last handle is closed; a folder that still holds anything stays.
void markForDeletion(HANDLE object)
{
    FILE_DISPOSITION_INFO disposition = {TRUE};
    SetFileInformationByHandle(object, FileDispositionInfo, &disposition, sizeof disposition);
}

// A file, a link of any kind, or an emptied folder, removed as itself. Where the system opens a
// link's target instead (wine, for Unix links), the object is not at walkPath and stays.
void removeEntryAtWalkPath(DWORD attributes)
{
    HANDLE entry = openAtWalkPath(removalAccess, removalSharing);
    if (entry == nullptr)
        return;
    clearReadOnly(entry, attributes);
    markForDeletion(entry);
    CloseHandle(entry);
}

// Opens the folder at walkPath as the next level down, if it is a folder itself and not a link.
void enterFolderAtWalkPath()
{
    if (walkDepth == walkLevelSlots)
        return;
    HANDLE folder = openAtWalkPath(walkedFolderAccess, walkedFolderSharing);
    if (folder == nullptr)
        return;
    FILE_BASIC_INFO basic;
    if (!GetFileInformationByHandleEx(folder, FileBasicInfo, &basic, sizeof basic) ||
        (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        CloseHandle(folder);
        return;
    }
    clearReadOnly(folder, basic.FileAttributes);
    walkLevels[walkDepth] = {folder, INVALID_HANDLE_VALUE, false, walkPathLength};
    ++walkDepth;
}

void leaveFolder()
{
    WalkLevel& level = walkLevels[--walkDepth];
    if (level.listing != INVALID_HANDLE_VALUE)
        FindClose(level.listing);
    CloseHandle(level.folder);
    cutWalkPath(level.pathLength);
    // Its read-only attribute went when it was entered.
    removeEntryAtWalkPath(0);
}

// The next entry of the level's folder in foundEntry, or false at the end of its listing.
bool findNextEntry(WalkLevel& level)
{
    if (level.listingStarted)
        return level.listing != INVALID_HANDLE_VALUE && FindNextFileW(level.listing, &foundEntry);
    level.listingStarted = true;
    if (!appendToWalkPath(L"\\*"))
        return false;
    level.listing = FindFirstFileExW(walkPath, FindExInfoBasic, &foundEntry, FindExSearchNameMatch, nullptr, 0);
    cutWalkPath(level.pathLength);
    return level.listing != INVALID_HANDLE_VALUE;
}

bool isFolderItself(DWORD attributes)
{
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

bool isSelfOrParentEntry(const wchar_t* name)
{
    return name[0] == L'.' && (name[1] == 0 || (name[1] == L'.' && name[2] == 0));
}

// One step of the walk: the next entry of the deepest folder, or that folder itself once its
// listing has ended. An entry whose path does not fit is left.
void walkOneStep()
{
    WalkLevel& level = walkLevels[walkDepth - 1];
    cutWalkPath(level.pathLength);
    if (!findNextEntry(level)) {
        leaveFolder();
        return;
    }
    if (isSelfOrParentEntry(foundEntry.cFileName))
        return;
    if (!appendToWalkPath(L"\\") || !appendToWalkPath(foundEntry.cFileName))
        return;
    if (isFolderItself(foundEntry.dwFileAttributes))
        enterFolderAtWalkPath();
    else
        removeEntryAtWalkPath(foundEntry.dwFileAttributes);
}

// Removes the target directory and what is below it, and nothing else: every object is opened
// without following a link and deleted through its handle only where the system places it
// exactly at the path the walk expects, so no link is followed and no path is shortened.
void removeTargetDirectoryOnce()
{
    if (!setWalkPath(extendedTarget) || !locateTargetThroughParent())
        return;
    enterFolderAtWalkPath();
    while (walkDepth > 0)
        walkOneStep();
}

bool targetDirectoryExists()
{
    DWORD attributes = GetFileAttributesW(extendedTarget);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

void removeTree(const wchar_t* folder)
{
    if (!makeExtendedTarget(folder))
        return;
    removeTargetDirectoryOnce();
    for (int attempt = 1; attempt < deletionAttempts; ++attempt) {
        if (!targetDirectoryExists())
            return;
        Sleep(pauseBetweenAttemptsMilliseconds);
        removeTargetDirectoryOnce();
    }
}

// The handle stays open: while childProcess is set, the main thread waits on it and reads the
// exit code from it, and it alone closes it afterwards.
void endChild()
{
    if (state.childProcess == nullptr)
        return;
    if (WaitForSingleObject(state.childProcess, childGraceMilliseconds) != WAIT_OBJECT_0)
        TerminateProcess(state.childProcess, childEndedExitCode);
}

} // namespace

void enterCleanupLock()
{
    AcquireSRWLockExclusive(&cleanupLock);
}

void leaveCleanupLock()
{
    ReleaseSRWLockExclusive(&cleanupLock);
}

void removeOwnFolder(const wchar_t* folder)
{
    enterCleanupLock();
    removeTree(folder);
    leaveCleanupLock();
}

void discardTargetDirectory()
{
    enterCleanupLock();
    if (state.targetDirectoryCreated.load())
        removeTree(state.targetDirectory);
    state.targetDirectoryCreated.store(false);
    leaveCleanupLock();
}

void markExtractionStarted()
{
    state.extractionStarted.store(true);
}

void stopIfTreeRemoved()
{
    if (state.cleanupRemovedTree)
        giveWayToCleanup();
}

bool isCleanupRequested()
{
    return state.cleanupRequested.load();
}

void giveWayToCleanup()
{
    leaveCleanupLock();
    ExitThread(stoppedAfterConsoleEvent);
}

void cleanupChildAndFiles()
{
    enterCleanupLock();
    endChild();
    if (state.extractionStarted.load()) {
        // A folder of the target's name that this run did not make is not ours to remove.
        if (state.targetDirectoryCreated.load())
            removeTree(state.targetDirectory);
        state.cleanupRemovedTree = true;
    }
    leaveCleanupLock();
}

BOOL WINAPI consoleControlHandler(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        state.cleanupRequested.store(true);
        cleanupChildAndFiles();
        break;
    default:
        break;
    }
    return FALSE;
}
