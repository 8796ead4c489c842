// The Windows side of removing what talvek-pack may remove (clean's folders, a file extract
// replaces): every object opened without following a link, checked to lie where the caller
// expects it, and deleted or renamed through that handle, never by its name after a check; and
// the path helpers that this needs. Windows only: files_windows.cpp and clean's Windows side.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <windows.h>

namespace talvek::pack {

// A path without the extended-length prefix: "\\?\C:\x" as "C:\x", "\\?\UNC\host\x" as "\\host\x".
std::wstring plainPath(const std::wstring& path);
// A path for messages, without the extended-length prefix.
std::string displayWide(const std::wstring& text);
// The system's text for an error code, without the trailing full stop and line break.
std::string systemText(DWORD error);
// Whether two paths are the same as Windows compares them, and whether `path` lies below `folder`.
bool samePath(const std::wstring& a, const std::wstring& b);
bool isBelow(const std::wstring& path, const std::wstring& folder);

// The system's full path of an open object, "\\?\" form; the error when it gives none.
std::optional<std::wstring> finalPath(HANDLE handle, DWORD* error = nullptr);

// Opens the object at path itself (not a link's target) and makes sure that it lies at expected.
// On failure, problem says why; it stays empty when the object is simply gone. inUse tells that
// another program holds the object open without letting it be deleted.
HANDLE openInPlace(const std::wstring& path, const std::wstring& expected, DWORD access, std::string& problem,
                   bool& inUse);
// Deletes the object opened by openInPlace; why it stays, or empty.
std::string deleteOpened(HANDLE handle, const std::wstring& path);
// Gives the open folder another name in the same parent; never replaces what is there.
bool renameOpenFolder(HANDLE folder, const std::wstring& newPath, DWORD& error);

// Removes a folder and everything below it, each object through openInPlace and deleteOpened: a
// junction or symbolic link inside goes as a link, its target untouched; where a link cannot be
// opened as itself (wine follows Unix symbolic links), it is left in place and reported.
class TreeRemover {
public:
    // checkOnly: open everything as the removal would, delete nothing, and stop at the first file
    // that another program holds open.
    explicit TreeRemover(bool checkOnly = false) : checkOnly_(checkOnly) {}

    // Why objects stay, one line each; written by the removal, read by the caller.
    std::vector<std::string> problems;
    // The first file found held open by another program (checkOnly); written by the removal.
    std::optional<std::wstring> heldFile;

    // Removes the folder `path`, expected at `expected` (a final path), and everything below it;
    // false when something stays. A folder whose contents stay is not reported itself: the reason
    // is below it.
    bool removeFolder(const std::wstring& path, const std::wstring& expected);

private:
    // Sets gone when the object is no longer there (another clean took it): that counts as removed.
    HANDLE openHere(const std::wstring& path, const std::wstring& expected, DWORD access, bool& gone);
    std::vector<std::pair<std::wstring, DWORD>> listing(HANDLE folder, const std::wstring& path, bool& complete);
    bool dispose(HANDLE handle, const std::wstring& path);

    bool checkOnly_;
};

} // namespace talvek::pack
