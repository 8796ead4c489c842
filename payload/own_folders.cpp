/*
 * Names a kept folder's siblings and opens, renames and removes folders through handles.
 * setOwnFolderAside composes the new name, then renames through the very handle openOwnFolder
 * checked, so a path swapped in between cannot redirect the rename. Removal comes last, after the
 * caller releases the cleanup lock, which removeOwnFolder takes itself.
 */
#include "own_folders.h"

#include "contract/packed_contract.h"
#include "disk/object_path.h"
#include "disk/private_folder.h"
#include "disk/tree_removal.h"
#include "launcher/base/state.h"
#include "launcher/base/text.h"
#include "pathspec/pathspec.h"

namespace {

bool isFolderItself(HANDLE object)
{
    FILE_ATTRIBUTE_TAG_INFO tag;
    // A junction or directory symlink carries the directory attribute too, so the reparse bit must
    // also be clear. A failed query counts as no.
    return GetFileInformationByHandleEx(object, FileAttributeTagInfo, &tag, sizeof tag) &&
           (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

// With the cleanup lock held: renames the folder at path, if it is this user's own, to aside.
bool renameOwnFolder(const wchar_t* path, const wchar_t* aside)
{
    HANDLE folder = openOwnFolder(path, DELETE | SYNCHRONIZE);
    if (folder == nullptr)
        return false;
    bool renamed = renameObject(folder, aside);
    CloseHandle(folder);
    return renamed;
}

} // namespace

void composeBelow(wchar_t* path, const wchar_t* folder, const wchar_t* name)
{
    copyWideText(path, folder, widePathUnits);
    appendWideText(path, L"\\", widePathUnits);
    appendWideText(path, name, widePathUnits);
}

bool composeSibling(wchar_t* path, const wchar_t* folder, const char* suffixTemplate)
{
    wchar_t suffix[contract::keptSiblingSuffixUnits];
    suffix[0] = 0;
    appendNarrowText(suffix, suffixTemplate, contract::keptSiblingSuffixUnits);
    copyWideText(path, folder, widePathUnits);
    uint64_t length = wideTextLength(path);
    // Only the suffix is expanded, so braces in the folder's own name stay literal. It is written
    // over the folder's terminator: after 40 units, widePathUnits - 40 remain, terminator
    // included.
    return expandPathSpec(path + length, suffix, widePathUnits - length);
}

HANDLE openOwnFolder(const wchar_t* path, DWORD access)
{
    HANDLE folder = openObjectAt(path, access | READ_CONTROL | FILE_READ_ATTRIBUTES, sharingAll);
    if (folder == nullptr)
        return nullptr;
    // On success the caller owns the handle and must close it.
    if (isFolderItself(folder) && isPrivateFolder(folder))
        return folder;
    CloseHandle(folder);
    return nullptr;
}

bool setOwnFolderAside(const wchar_t* path, const wchar_t* asideBase, wchar_t* aside)
{
    return composeSibling(aside, asideBase, contract::removingSuffixTemplate) && renameOwnFolder(path, aside);
}

void removeOwnFolder(const wchar_t* folder)
{
    enterCleanupLock();
    removeTree(folder);
    leaveCleanupLock();
}
