#include "directories.h"

#include <windows.h>
#include <stdlib.h>
#include <string.h>
#include "disk/private_folder.h"
#include "launcher/base/fatal.h"
#include "launcher/base/state.h"
#include "launcher/base/text.h"
#include "pathspec/pathspec.h"

namespace {

bool equalsExactly(const wchar_t* left, const wchar_t* right)
{
    for (; *left != 0 && *left == *right; ++left, ++right) {
    }
    return *left == *right;
}

bool isCached(const wchar_t* path)
{
    const CreatedDirectories& cache = state.createdDirectories;
    for (int32_t slot = 0; slot < cache.count; ++slot)
        if (equalsExactly(cache.slots[slot], path))
            return true;
    return false;
}

// A heap copy that cannot be made leaves the path unrecorded: a later request for it then asks
// the system again, which answers that it exists. No slot ever holds a missing copy.
void recordDirectory(const wchar_t* path)
{
    CreatedDirectories& cache = state.createdDirectories;
    if (cache.count >= createdDirectorySlots)
        return;
    uint64_t bytes = (wideTextLength(path) + 1) * sizeof(wchar_t);
    wchar_t* copy = static_cast<wchar_t*>(malloc(bytes));
    if (copy == nullptr)
        return;
    memcpy(copy, path, bytes);
    cache.slots[cache.count++] = copy;
}

void seedCacheWithHome()
{
    wchar_t home[widePathUnits];
    if (!expandPathSpec(home, homePathSpec, widePathUnits))
        fatalSpecExpansion(homePathSpec);
    recordDirectory(home);
}

bool isDrive(const wchar_t* path)
{
    return path[0] != 0 && path[1] == L':' && path[2] == 0;
}

// Cuts path at its last backslash after the first unit; false when it has none.
bool cutAtLastBackslash(wchar_t* path)
{
    for (uint64_t position = wideTextLength(path); position-- > 1;) {
        if (path[position] == L'\\') {
            path[position] = 0;
            return true;
        }
    }
    return false;
}

// Undoes the last cut: the terminator that ends path was a backslash.
void restoreLastBackslash(wchar_t* path)
{
    path[wideTextLength(path)] = L'\\';
}

void seedCacheOnFirstUse()
{
    if (state.createdDirectories.count == 0)
        seedCacheWithHome();
}

// Succeeds only when the system makes the directory now: "already exists" is a refusal here. A
// kept folder is trusted on later runs only while nobody else may change it, so the folder that
// becomes one is made private from the start.
bool makeNewDirectory(const wchar_t* path)
{
    SECURITY_ATTRIBUTES* security = nullptr;
    if (state.keptFolderInUse) {
        security = privateFolderSecurity();
        if (security == nullptr)
            return false;
    }
    if (!CreateDirectoryW(path, security))
        return false;
    recordDirectory(path);
    return true;
}

} // namespace

bool createDirectoryCached(const wchar_t* path)
{
    seedCacheOnFirstUse();
    if (isCached(path))
        return true;
    if (isDrive(path))
        return true;
    if (!CreateDirectoryW(path, nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return false;
    recordDirectory(path);
    return true;
}

// Walks up while a directory cannot be made, then tries each of those once more on the way
// down, farthest first: the attempts of a recursive walk, in the same order, without a path
// buffer per level on the stack.
bool createParentDirectories(const wchar_t* path)
{
    wchar_t directory[widePathUnits];
    copyWideText(directory, path, widePathUnits);

    uint64_t failedLevels = 0;
    bool walkEndedOnSuccess = false;
    while (cutAtLastBackslash(directory)) {
        if (createDirectoryCached(directory)) {
            walkEndedOnSuccess = true;
            break;
        }
        ++failedLevels;
    }
    if (failedLevels == 0)
        return true;
    if (walkEndedOnSuccess)
        restoreLastBackslash(directory);

    bool made = false;
    for (uint64_t level = failedLevels; level > 0; --level) {
        made = createDirectoryCached(directory);
        if (level > 1)
            restoreLastBackslash(directory);
    }
    return made;
}

// A predictable name in a shared temporary folder may have been taken before this run: by a
// folder of someone else's files, or by a link into one. Extraction writes only below a
// directory that this call made, so it never writes through such a name, and cleanup removes
// only what this run made. The folders above it (the temporary folder and its parents) may
// exist as usual.
bool createTargetDirectory()
{
    seedCacheOnFirstUse();
    bool made = makeNewDirectory(state.targetDirectory);
    if (!made && GetLastError() != ERROR_ALREADY_EXISTS) {
        createParentDirectories(state.targetDirectory);
        made = makeNewDirectory(state.targetDirectory);
    }
    if (made)
        state.targetDirectoryCreated.store(true);
    return made;
}
