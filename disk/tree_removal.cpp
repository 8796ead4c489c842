#include "tree_removal.h"

#include <windows.h>
#include "disk/object_path.h"

namespace {

// A child that has just ended may still hold its files for a moment (virus scanners and the
// search indexer open new files too): 20 more passes, 100 ms apart, give them two seconds before
// what is left stays for `talvek-pack clean`.
constexpr int deletionAttempts = 21;
constexpr DWORD pauseBetweenAttemptsMilliseconds = 100;

// Every level adds at least a separator and one unit to the path, so the path runs out of room
// before the walk runs out of levels.
constexpr int walkLevelSlots = extendedPathUnits / 2;
// A folder being walked is held open without delete sharing, so that nobody can rename or
// remove it (and put a link in its place) while it is listed by its path. The handle cannot
// delete it as well: the system's own listing opens the folder without delete sharing.
// Its attributes are read, and its read-only attribute cleared, through this handle.
constexpr DWORD walkedFolderAccess = FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;
constexpr DWORD walkedFolderSharing = FILE_SHARE_READ | FILE_SHARE_WRITE;
// What is removed is opened for the deletion and for clearing its read-only attribute first, and
// shares everything: opening it for the removal stops nobody.
constexpr DWORD removalAccess = DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;
constexpr DWORD removalSharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// One folder on the way down: its handle (held while it is listed), its listing, and the length
// of its path in the object path.
struct WalkLevel {
    HANDLE folder;
    HANDLE listing;
    bool listingStarted;
    DWORD pathLength;
};

// The walk's levels and the listing's current entry, used by one walk at a time under the
// caller's lock.
WalkLevel walkLevels[walkLevelSlots];
int walkDepth;
WIN32_FIND_DATAW foundEntry;

// A file, a link of any kind, or an emptied folder, removed as itself. Where the system opens a
// link's target instead (wine, for Unix links), the object is not at the object path and stays.
void removeEntryAtObjectPath(DWORD attributes)
{
    HANDLE entry = openAtObjectPath(removalAccess, removalSharing);
    if (entry == nullptr)
        return;
    markObjectForDeletion(entry, attributes);
    CloseHandle(entry);
}

// Opens the folder at the object path as the next level down, if it is a folder itself and not a link.
void enterFolderAtObjectPath()
{
    if (walkDepth == walkLevelSlots)
        return;
    HANDLE folder = openAtObjectPath(walkedFolderAccess, walkedFolderSharing);
    if (folder == nullptr)
        return;
    FILE_BASIC_INFO basic;
    if (!GetFileInformationByHandleEx(folder, FileBasicInfo, &basic, sizeof basic) ||
        (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        CloseHandle(folder);
        return;
    }
    clearReadOnly(folder, basic.FileAttributes);
    walkLevels[walkDepth] = {folder, INVALID_HANDLE_VALUE, false, objectPathLength()};
    ++walkDepth;
}

void leaveFolder()
{
    WalkLevel& level = walkLevels[--walkDepth];
    if (level.listing != INVALID_HANDLE_VALUE)
        FindClose(level.listing);
    CloseHandle(level.folder);
    cutObjectPath(level.pathLength);
    // Its read-only attribute went when it was entered.
    removeEntryAtObjectPath(0);
}

// The next entry of the level's folder in foundEntry, or false at the end of its listing. The
// standard information level: Windows Vista and Server 2008 refuse the basic one.
bool findNextEntry(WalkLevel& level)
{
    if (level.listingStarted)
        return level.listing != INVALID_HANDLE_VALUE && FindNextFileW(level.listing, &foundEntry);
    level.listingStarted = true;
    if (!appendToObjectPath(L"\\*"))
        return false;
    level.listing = FindFirstFileExW(objectPath(), FindExInfoStandard, &foundEntry, FindExSearchNameMatch, nullptr, 0);
    cutObjectPath(level.pathLength);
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
    cutObjectPath(level.pathLength);
    if (!findNextEntry(level)) {
        leaveFolder();
        return;
    }
    if (isSelfOrParentEntry(foundEntry.cFileName))
        return;
    if (!appendToObjectPath(L"\\") || !appendToObjectPath(foundEntry.cFileName))
        return;
    if (isFolderItself(foundEntry.dwFileAttributes))
        enterFolderAtObjectPath();
    else
        removeEntryAtObjectPath(foundEntry.dwFileAttributes);
}

void removeTreeOnce(const wchar_t* folder)
{
    if (!locateObject(folder))
        return;
    enterFolderAtObjectPath();
    while (walkDepth > 0)
        walkOneStep();
}

bool folderStandsAt(const wchar_t* path)
{
    DWORD attributes = attributesAt(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

} // namespace

void removeTree(const wchar_t* folder)
{
    removeTreeOnce(folder);
    for (int attempt = 1; attempt < deletionAttempts && folderStandsAt(folder); ++attempt) {
        Sleep(pauseBetweenAttemptsMilliseconds);
        removeTreeOnce(folder);
    }
}
