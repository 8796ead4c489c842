#include "object_path.h"

#include <string.h>

namespace {

// A folder opens only with backup semantics, and a link opens as itself, never as its target.
// What others may do meanwhile is each caller's sharing.
constexpr DWORD openingFlags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;

// The path given as an extended-length full path: where locateObject finds the parent and name.
// Written and read under the caller's lock, like every buffer here.
wchar_t extendedPath[extendedPathUnits];
// The object path: the volume, the system's name of the parent, and the names appended since.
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
// A rename's request: the new name in the system's own form ("\??\C:\..."), which every
// version of the call takes.
union {
    FILE_RENAME_INFO info;
    unsigned char bytes[sizeof(FILE_RENAME_INFO) + extendedPathUnits * sizeof(wchar_t)];
} renameRequest;

bool setWalkPath(const wchar_t* text)
{
    cutObjectPath(0);
    return appendToObjectPath(text);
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
// separator. Built in walkPath and kept in extendedPath.
bool makeExtendedPath(const wchar_t* path)
{
    DWORD length = GetFullPathNameW(path, extendedPathUnits, systemPath, nullptr);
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
        fits = setWalkPath(L"\\\\?\\UNC\\") && appendToObjectPath(systemPath + 2);
    else
        fits = setWalkPath(L"\\\\?\\") && appendToObjectPath(systemPath);
    if (!fits)
        return false;
    memcpy(extendedPath, walkPath, (walkPathLength + 1) * sizeof(wchar_t));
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
        cutObjectPath(volumePrefixLength);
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

// walkPath becomes the object's place as the system names its parent (links on the way to the
// parent are the system's business) followed by the object's own name.
bool locateThroughParent()
{
    DWORD nameStart = walkPathLength;
    while (nameStart > 0 && walkPath[nameStart - 1] != L'\\')
        --nameStart;
    if (nameStart < 2 || nameStart == walkPathLength)
        return false;
    // A drive's root keeps its separator when opened: "\\?\C:\".
    cutObjectPath(walkPath[nameStart - 2] == L':' ? nameStart : nameStart - 1);
    HANDLE parent = CreateFileW(walkPath, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (parent == INVALID_HANDLE_VALUE)
        return false;
    DWORD parentNameLength = takeObjectName(parent);
    while (parentNameLength > 0 && objectName.info.FileName[parentNameLength - 1] == L'\\')
        --parentNameLength;
    if (walkPath[walkPathLength - 1] == L'\\')
        cutObjectPath(walkPathLength - 1);
    bool found = (parentNameLength > 0 || objectName.info.FileNameLength > 0) && takeVolumePrefix(parent, parentNameLength);
    CloseHandle(parent);
    if (!found)
        return false;
    objectName.info.FileName[parentNameLength] = 0;
    return appendToObjectPath(objectName.info.FileName) && appendToObjectPath(L"\\") &&
           appendToObjectPath(extendedPath + nameStart);
}

bool isReparsePoint(HANDLE object)
{
    FILE_ATTRIBUTE_TAG_INFO tag;
    if (!GetFileInformationByHandleEx(object, FileAttributeTagInfo, &tag, sizeof tag))
        return true;
    return (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// newPath in the form the rename request needs: "\??\" and the full path, "\??\UNC\" for a
// network path.
bool composeRenameTarget(const wchar_t* newPath)
{
    if (!makeExtendedPath(newPath))
        return false;
    // extendedPath starts with "\\?\"; the system's own form differs in its second unit only.
    DWORD length = walkPathLength;
    if ((length + 1) * sizeof(wchar_t) > sizeof renameRequest - sizeof(FILE_RENAME_INFO))
        return false;
    memset(&renameRequest.info, 0, sizeof(FILE_RENAME_INFO));
    memcpy(renameRequest.info.FileName, extendedPath, (length + 1) * sizeof(wchar_t));
    renameRequest.info.FileName[1] = L'?';
    renameRequest.info.FileNameLength = length * sizeof(wchar_t);
    renameRequest.info.ReplaceIfExists = FALSE;
    renameRequest.info.RootDirectory = nullptr;
    return true;
}

} // namespace

const wchar_t* objectPath()
{
    return walkPath;
}

DWORD objectPathLength()
{
    return walkPathLength;
}

bool appendToObjectPath(const wchar_t* text)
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

void cutObjectPath(DWORD length)
{
    walkPathLength = length;
    walkPath[length] = 0;
}

DWORD attributesAt(const wchar_t* path)
{
    return makeExtendedPath(path) ? GetFileAttributesW(extendedPath) : INVALID_FILE_ATTRIBUTES;
}

bool locateObject(const wchar_t* path)
{
    return makeExtendedPath(path) && locateThroughParent();
}

HANDLE openAtObjectPath(DWORD access, DWORD sharing)
{
    HANDLE object = CreateFileW(walkPath, access, sharing, nullptr, OPEN_EXISTING, openingFlags, nullptr);
    if (object == INVALID_HANDLE_VALUE)
        return nullptr;
    if (isAtWalkPath(object))
        return object;
    CloseHandle(object);
    return nullptr;
}

HANDLE openObjectAt(const wchar_t* path, DWORD access, DWORD sharing)
{
    if (!locateObject(path))
        return nullptr;
    HANDLE object = openAtObjectPath(access, sharing);
    if (object != nullptr && isReparsePoint(object)) {
        CloseHandle(object);
        return nullptr;
    }
    return object;
}

bool renameObject(HANDLE object, const wchar_t* newPath)
{
    if (!composeRenameTarget(newPath))
        return false;
    DWORD size = static_cast<DWORD>(sizeof(FILE_RENAME_INFO) + renameRequest.info.FileNameLength);
    return SetFileInformationByHandle(object, FileRenameInfo, &renameRequest, size) != 0;
}

void clearReadOnly(HANDLE object, DWORD attributes)
{
    if ((attributes & FILE_ATTRIBUTE_READONLY) == 0)
        return;
    FILE_BASIC_INFO basic = {};
    basic.FileAttributes = attributes & ~(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
    if (basic.FileAttributes == 0)
        basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    // A failure shows in the deletion that follows.
    SetFileInformationByHandle(object, FileBasicInfo, &basic, sizeof basic);
}

bool markObjectForDeletion(HANDLE object, DWORD attributes)
{
    clearReadOnly(object, attributes);
    FILE_DISPOSITION_INFO disposition = {TRUE};
    return SetFileInformationByHandle(object, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}
