// Files on Windows, always through the extended-length form of their paths.
#include "platform/files.h"

#include <algorithm>
#include <cstdint>

#include <windows.h>
#include <winternl.h>

#include "platform/paths.h"
#include "platform/windows_files.h"

namespace talvek::pack {

namespace {
// The order matters: a junction carries the directory bit as well, and would pass for a plain
// folder if that bit were tested first.
FileKind kindOf(DWORD attributes)
{
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return FileKind::link;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return FileKind::folder;
    if (attributes & FILE_ATTRIBUTE_DEVICE)
        return FileKind::other;
    return FileKind::file;
}
} // namespace

void throwSystemError(const char* what)
{
    // Reads the thread's last error, so a caller with cleanup to do must save the code and set it
    // again before calling, as listFolder does.
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

FileKind fileKind(const fs::path& path)
{
    // The attributes are those of a link itself, not of its target. Any failure reads as missing,
    // a refused access included.
    DWORD attributes = GetFileAttributesW(systemPath(path).c_str());
    return attributes == INVALID_FILE_ATTRIBUTES ? FileKind::missing : kindOf(attributes);
}

std::optional<FileKey> fileKey(const fs::path& path)
{
    // Backup semantics open folders too; no access right is needed to read the key.
    HANDLE handle = CreateFileW(systemPath(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return std::nullopt;
    BY_HANDLE_FILE_INFORMATION facts{};
    BOOL known = GetFileInformationByHandle(handle, &facts);
    CloseHandle(handle);
    if (!known)
        return std::nullopt;
    // The index comes in two halves: high 1 and low 2 give 4294967298. The high half is widened
    // before the shift, since 32 bits would not hold the result.
    return FileKey{facts.dwVolumeSerialNumber, (std::uint64_t{facts.nFileIndexHigh} << 32) | facts.nFileIndexLow,
                        facts.nNumberOfLinks};
}

std::vector<FolderEntry> listFolder(const fs::path& folder)
{
    std::vector<FolderEntry> entries;
    WIN32_FIND_DATAW found{};
    std::wstring pattern = systemPath(folder).native();
    // A drive's root already ends in a backslash, and an extended-length path is not tidied by the
    // system, so a second one must not be added.
    if (!pattern.empty() && pattern.back() != L'\\')
        pattern += L'\\';
    pattern += L'*';
    // Standard, not Basic: Vista and Server 2008 refuse FindExInfoBasic.
    HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoStandard, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
        // A folder's listing normally holds at least "."; the root of an empty drive has no such
        // entry, and the search then finds nothing. That is an empty list, not a failure.
        if (GetLastError() == ERROR_FILE_NOT_FOUND)
            return entries;
        throwSystemError("cannot list");
    }
    // FindFirstFileExW has already filled in the first entry, so it is used before the next one is
    // asked for.
    do {
        std::wstring name = found.cFileName;
        if (name != L"." && name != L"..")
            entries.push_back({fs::path(name), kindOf(found.dwFileAttributes)});
    } while (FindNextFileW(search, &found));
    // Taken before FindClose, which may change it, and set again below for throwSystemError.
    DWORD error = GetLastError();
    FindClose(search);
    if (error != ERROR_NO_MORE_FILES) {
        SetLastError(error);
        throwSystemError("cannot list");
    }
    return entries;
}

bool makeFolder(const fs::path& path)
{
    if (CreateDirectoryW(systemPath(path).c_str(), nullptr))
        return true;
    // A file of that name gives the same error, so false does not promise a folder.
    if (GetLastError() == ERROR_ALREADY_EXISTS)
        return false;
    throwSystemError("cannot make the folder");
}

InputFile::InputFile(const fs::path& path)
{
    // All sharing is allowed, so other programs can still write, rename or delete the file while
    // it is read; comparing stamps is how a change shows.
    HANDLE file = CreateFileW(systemPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        throwSystemError("cannot open");
    handle_ = reinterpret_cast<std::intptr_t>(file);
}

InputFile::~InputFile()
{
    CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::size_t InputFile::read(char* out, std::size_t count)
{
    DWORD got = 0;
    // ReadFile takes a 32-bit count. A request for 4 GiB would be cut to 0 by the cast and look
    // like the end of the file; capped, it returns at most 1 GiB, and the caller goes on until it
    // gets 0.
    DWORD ask = static_cast<DWORD>(std::min<std::size_t>(count, 1u << 30));
    if (!ReadFile(reinterpret_cast<HANDLE>(handle_), out, ask, &got, nullptr))
        throwSystemError("cannot read");
    return got;
}

FileStamp InputFile::stamp() const
{
    BY_HANDLE_FILE_INFORMATION facts{};
    if (!GetFileInformationByHandle(reinterpret_cast<HANDLE>(handle_), &facts))
        throwSystemError("cannot read the file's size and time");
    FileStamp stamp;
    stamp.size = (std::uint64_t{facts.nFileSizeHigh} << 32) | facts.nFileSizeLow;
    // Counted in units of 100 nanoseconds, from two 32-bit halves. The value serves for comparing
    // with another stamp from this system, not as a Unix time.
    stamp.modified = static_cast<std::int64_t>((std::uint64_t{facts.ftLastWriteTime.dwHighDateTime} << 32) |
                                               facts.ftLastWriteTime.dwLowDateTime);
    return stamp;
}

NewFile::NewFile(const fs::path& path)
{
    // CREATE_NEW fails on any name that is there, a link's included; the reparse flag keeps a
    // link from being followed all the same.
    HANDLE file = CreateFileW(systemPath(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        throwSystemError("cannot create");
    handle_ = reinterpret_cast<std::intptr_t>(file);
}

NewFile::~NewFile()
{
    // Nothing is reported from here; close() is the way to learn of a failure.
    if (open_)
        CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

void NewFile::write(const char* data, std::size_t count)
{
    // A large write may take fewer bytes than asked and report success; the rest goes again.
    while (count > 0) {
        DWORD written = 0;
        // Capped as in InputFile::read: 4 GiB left would otherwise become a request for 0 bytes
        // and be taken for a full disk below.
        DWORD ask = static_cast<DWORD>(std::min<std::size_t>(count, 1u << 30));
        if (!WriteFile(reinterpret_cast<HANDLE>(handle_), data, ask, &written, nullptr))
            throwSystemError("cannot write");
        // Success with nothing written would repeat the loop forever. The call did not fail, so
        // GetLastError holds no reason and the code is given outright.
        if (written == 0)
            throw std::system_error(ERROR_DISK_FULL, std::system_category(), "cannot write");
        data += written;
        count -= written;
    }
}

void NewFile::skip(std::uint64_t count)
{
    LARGE_INTEGER distance{};
    distance.QuadPart = static_cast<LONGLONG>(count);
    if (!SetFilePointerEx(reinterpret_cast<HANDLE>(handle_), distance, nullptr, FILE_CURRENT))
        throwSystemError("cannot write");
}

void NewFile::close()
{
    if (!open_)
        return;
    // Cleared first, so that the destructor does not close the handle a second time when this
    // throws.
    open_ = false;
    if (!CloseHandle(reinterpret_cast<HANDLE>(handle_)))
        throwSystemError("cannot write");
}

bool fileExisted(const std::system_error& error)
{
    // The category is checked because the same number means something else in another one.
    return error.code().category() == std::system_category() &&
           (error.code().value() == ERROR_FILE_EXISTS || error.code().value() == ERROR_ALREADY_EXISTS);
}

void replaceFile(const fs::path& from, const fs::path& to)
{
    // Write-through makes the call return only once the move is on the disk. Copying is not
    // allowed by the flags, so a move to another volume fails instead of being done piecemeal.
    if (!MoveFileExW(systemPath(from).c_str(), systemPath(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        throwSystemError("cannot rename");
}

namespace {

// The object's name as the system holds it. wine gives it as "\??\C:\..." (the final path it
// builds GetFinalPathNameByHandleW from, at any length); Windows names the device instead.
std::optional<std::wstring> objectPath(HANDLE handle)
{
    using QueryObject = LONG(NTAPI*)(HANDLE, int, void*, ULONG, ULONG*);
    // Looked up by name once, at the first call, and kept; when the function is not found,
    // objectPath has no answer.
    static const auto query =
        reinterpret_cast<QueryObject>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
    constexpr int objectNameInformation = 1;
    if (query == nullptr)
        return std::nullopt;
    // Room for the structure and 65536 bytes of name, more than its 16-bit length can state. The
    // 64-bit elements give the alignment the structure needs, and adding 7 before dividing by 8
    // rounds the size up.
    std::vector<std::uint64_t> buffer((sizeof(UNICODE_STRING) + 65536 + 7) / 8);
    ULONG length = 0;
    if (query(handle, objectNameInformation, buffer.data(), static_cast<ULONG>(buffer.size() * 8), &length) < 0)
        return std::nullopt;
    const auto* name = reinterpret_cast<const UNICODE_STRING*>(buffer.data());
    // Length counts bytes, and the text need not end in a zero, so the string is built from
    // pointer and count.
    std::wstring text(name->Buffer, name->Length / sizeof(wchar_t));
    if (text.rfind(L"\\??\\", 0) != 0)
        return std::nullopt;
    text[1] = L'\\';
    return text;
}

// How a path past the system's length shows: Windows ends at 32767 units; wine at the Unix limit of
// 4096 bytes, where its open fails with a general failure.
bool tooLong(const std::wstring& path, DWORD error)
{
    // The length is tested too, because a general failure on a short path has some other cause.
    return path.size() > MAX_PATH && (error == ERROR_FILENAME_EXCED_RANGE || error == ERROR_BUFFER_OVERFLOW ||
                                      error == ERROR_GEN_FAILURE);
}

} // namespace

// Removes the extended-length prefix: "\\?\C:\a" becomes "C:\a", and "\\?\UNC\server\share"
// becomes "\\server\share". A path without the prefix comes back unchanged.
std::wstring plainPath(const std::wstring& path)
{
    constexpr std::wstring_view prefix = L"\\\\?\\", unc = L"UNC\\";
    if (path.rfind(prefix, 0) != 0)
        return path;
    if (path.compare(prefix.size(), unc.size(), unc) == 0)
        return L"\\\\" + path.substr(prefix.size() + unc.size());
    return path.substr(prefix.size());
}

std::string displayWide(const std::wstring& text)
{
    return displayPath(fs::path(plainPath(text)));
}

std::string systemText(DWORD error)
{
    std::string text = std::system_category().message(static_cast<int>(error));
    // System messages tend to end in a full stop and a line break, which would spoil the
    // parentheses they are put in: "Access is denied.\r\n" becomes "Access is denied".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.'))
        text.pop_back();
    return text;
}

// Compares spelling only, ignoring case and independent of the locale. Links and ".." are not
// resolved, so both paths must already be in the same final form.
bool samePath(const std::wstring& a, const std::wstring& b)
{
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

// The backslash test keeps "C:\ab" from counting as below "C:\a", while "C:\a\b" does. A folder is
// not below itself, and `folder` must come without a trailing backslash.
bool isBelow(const std::wstring& path, const std::wstring& folder)
{
    return path.size() > folder.size() && path[folder.size()] == L'\\' &&
           CompareStringOrdinal(path.data(), static_cast<int>(folder.size()), folder.data(),
                                static_cast<int>(folder.size()), TRUE) == CSTR_EQUAL;
}

// The path of an open object, whatever name it was opened by. `error` may be null, and it is
// written only when nullopt is returned.
std::optional<std::wstring> finalPath(HANDLE handle, DWORD* error)
{
    std::wstring buffer(1024, L'\0');
    for (;;) {
        DWORD length = GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                 FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) {
            DWORD failure = GetLastError();
            // wine's answer for a path past 260 units, whatever the buffer.
            if (failure == ERROR_MORE_DATA)
                if (std::optional<std::wstring> path = objectPath(handle))
                    return path;
            if (error != nullptr)
                *error = failure;
            return std::nullopt;
        }
        // On success the length leaves out the final zero, so it is below the buffer's size; when
        // the buffer is too small it is the size needed, zero included. The loop asks again, as
        // the path may have grown by a rename in between.
        if (length < buffer.size()) {
            buffer.resize(length);
            return buffer;
        }
        buffer.resize(length + 1);
    }
}

// Opens what is at `path` and keeps it only if its final path is `expected`. The caller closes the
// handle returned. An invalid handle with `problem` still empty means nothing was there. Neither
// `problem` nor `inUse` is reset here, so callers pass them in empty and false.
HANDLE openInPlace(const std::wstring& path, const std::wstring& expected, DWORD access, std::string& problem,
                   bool& inUse)
{
    // DELETE lets deleteOpened mark the object, and the right to write attributes lets it clear
    // the read-only one. Backup semantics are needed to open folders, and the reparse flag opens a
    // link instead of its target.
    HANDLE handle = CreateFileW(path.c_str(), access | DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        inUse = error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
        if (inUse)
            problem = displayWide(path) + ": in use by another program (" + systemText(error) + ")";
        else if (tooLong(path, error))
            problem = displayWide(path) + ": cannot open: its path is " + std::to_string(plainPath(path).size()) +
                      " units long, more than this system handles (" + systemText(error) + ")";
        else if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
            problem = displayWide(path) + ": cannot open: " + systemText(error);
        return handle;
    }
    DWORD error = 0;
    // The place is asked of the handle after opening, so the object checked is the one deleted
    // later, even if the name is pointed elsewhere in between.
    std::optional<std::wstring> actual = finalPath(handle, &error);
    if (!actual)
        problem = displayWide(path) + ": left in place: the system does not say where it lies (" + systemText(error) +
                  "), so it may be a link";
    else if (!samePath(*actual, expected))
        problem = displayWide(path) + ": left in place: it is a link to " + displayWide(*actual) +
                  ", and this system opens its target instead of the link";
    else
        return handle;
    CloseHandle(handle);
    return INVALID_HANDLE_VALUE;
}

// Only marks the object; it disappears when its last handle is closed, which is left to the
// caller. Returns empty on success, otherwise a message that begins with the path.
std::string deleteOpened(HANDLE handle, const std::wstring& path)
{
    FILE_DISPOSITION_INFO disposition{TRUE};
    if (SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition))
        return {};
    DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED) {
        // Read-only files and folders refuse deletion until the attribute is cleared.
        FILE_BASIC_INFO basic{};
        if (GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) &&
            (basic.FileAttributes & FILE_ATTRIBUTE_READONLY)) {
            basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
            // Zero here means "leave the attributes as they are", so a file whose only attribute
            // was read-only would keep it.
            if (basic.FileAttributes == 0)
                basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
            if (SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic) &&
                SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition))
                return {};
            // The second attempt's error replaces the refusal, which the attribute no longer
            // explains. If the object was not read-only, the first error stands.
            error = GetLastError();
        }
    }
    return displayWide(path) + ": cannot delete: " + systemText(error);
}

// Fails when something already stands at newPath, as replacing is switched off. The handle must
// have been opened with DELETE access, and `error` is set only when false is returned.
bool renameOpenFolder(HANDLE folder, const std::wstring& newPath, DWORD& error)
{
    // The full path: a bare name would be taken relative to the current folder.
    std::vector<std::uint64_t> buffer((sizeof(FILE_RENAME_INFO) + newPath.size() * sizeof(wchar_t) + 7) / 8 + 1);
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->ReplaceIfExists = FALSE;
    rename->RootDirectory = nullptr;
    // In bytes, without a final zero: a path of 10 units gives 20.
    rename->FileNameLength = static_cast<DWORD>(newPath.size() * sizeof(wchar_t));
    std::copy(newPath.begin(), newPath.end(), rename->FileName);
    if (SetFileInformationByHandle(folder, FileRenameInfo, rename, static_cast<DWORD>(buffer.size() * 8)))
        return true;
    error = GetLastError();
    return false;
}

// Works depth first: each entry goes before its folder, and a folder is deleted only if all below
// it went. With checkOnly_ the same walk opens and lists everything but deletes nothing, and the
// result tells whether it met an obstacle. Children are named from `expected`, so each one is
// checked against the place its parent was confirmed to have.
bool TreeRemover::removeFolder(const std::wstring& path, const std::wstring& expected)
{
    bool gone = false;
    HANDLE handle = openHere(path, expected, FILE_LIST_DIRECTORY, gone);
    // A folder that is already gone counts as removed.
    if (handle == INVALID_HANDLE_VALUE)
        return gone;
    bool emptied = true;
    // The listing comes through the handle whose place was checked, not through the name.
    for (const auto& [name, attributes] : listing(handle, path, emptied)) {
        // A file in use ends the walk at every level. The entry that was held has already made
        // `emptied` false, so the folders above it stay.
        if (heldFile)
            break;
        std::wstring child = expected + L"\\" + name;
        // A junction has both attributes; it must not be entered, or the contents of its target
        // would be deleted.
        bool folderItself = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
        if (folderItself) {
            // The call stands left of &&, so it runs even after an earlier entry failed, and as
            // much as possible is still removed.
            emptied = removeFolder(child, child) && emptied;
            continue;
        }
        // A file, or a link of any kind: deleting the opened object removes the link itself.
        HANDLE file = openHere(child, child, 0, gone);
        if (file == INVALID_HANDLE_VALUE) {
            // An entry that vanished since the listing is no obstacle; one that could not be
            // opened keeps the folder.
            emptied = gone && emptied;
            continue;
        }
        emptied = (checkOnly_ || dispose(file, child)) && emptied;
        // A marked file goes only when its handle closes, and the folder can be deleted only once
        // it is empty, so this must come before the folder's turn.
        CloseHandle(file);
    }
    bool removed = emptied && (checkOnly_ || dispose(handle, path));
    CloseHandle(handle);
    return removed;
}

// Wraps openInPlace for the walk: a message is added to `problems`, and `gone` is true only when
// there was nothing to open and nothing to report.
HANDLE TreeRemover::openHere(const std::wstring& path, const std::wstring& expected, DWORD access, bool& gone)
{
    std::string problem;
    bool inUse = false;
    HANDLE handle = openInPlace(path, expected, access, problem, inUse);
    gone = handle == INVALID_HANDLE_VALUE && problem.empty();
    if (!problem.empty())
        problems.push_back(problem);
    // The first file in use is kept; later ones do not replace it.
    if (inUse && !heldFile)
        heldFile = path;
    return handle;
}

std::vector<std::pair<std::wstring, DWORD>> TreeRemover::listing(HANDLE folder, const std::wstring& path, bool& complete)
{
    std::vector<std::pair<std::wstring, DWORD>> entries;
    // One buffer serves all calls, which works because names are copied into `entries` before
    // removeFolder descends and lists again. Two threads must not list at the same time. The
    // alignment is what the entry structure needs.
    alignas(8) static char buffer[64 * 1024];
    FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
    while (GetFileInformationByHandleEx(folder, kind, buffer, sizeof buffer)) {
        // The restart form begins at the first entry; used again it would return the same block
        // without end.
        kind = FileIdBothDirectoryInfo;
        for (std::size_t at = 0;;) {
            auto* entry = reinterpret_cast<FILE_ID_BOTH_DIR_INFO*>(buffer + at);
            // The name's length is in bytes and no zero ends it.
            std::wstring name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
            if (name != L"." && name != L"..")
                entries.emplace_back(name, entry->FileAttributes);
            if (entry->NextEntryOffset == 0)
                break;
            // The offset counts from the current entry, not from the start of the buffer; zero
            // marked the last entry of the block.
            at += entry->NextEntryOffset;
        }
    }
    // The loop ends by a failed call in any case; only this error means the listing is complete.
    if (GetLastError() != ERROR_NO_MORE_FILES) {
        problems.push_back(displayWide(path) + ": cannot list: " + systemText(GetLastError()));
        // Only ever set to false, so the caller starts with true. The entries read so far are
        // still returned and dealt with, but the folder itself stays.
        complete = false;
    }
    return entries;
}

// Leaves the handle open; the deletion takes effect when removeFolder closes it.
bool TreeRemover::dispose(HANDLE handle, const std::wstring& path)
{
    std::string problem = deleteOpened(handle, path);
    if (!problem.empty())
        problems.push_back(problem);
    return problem.empty();
}

void makeRunnable(const fs::path&)
{
}

std::string removeRegularFile(const fs::path& path)
{
    // The place expected is the folder's own final path and the name: a name that reaches
    // elsewhere (a link wine opens as its target) does not lie there.
    const std::wstring full = systemPath(path).native();
    const std::wstring folder = systemPath(path.parent_path()).native();
    HANDLE parent = CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (parent == INVALID_HANDLE_VALUE)
        return "left in place: its folder cannot be opened (" + systemText(GetLastError()) + ")";
    DWORD error = 0;
    std::optional<std::wstring> parentFinal = finalPath(parent, &error);
    CloseHandle(parent);
    if (!parentFinal)
        return "left in place: the system does not say where its folder lies (" + systemText(error) + ")";
    std::string problem;
    bool inUse = false;
    // With the folder's final path "\\?\C:\out" and the name "a.o", the file must lie at
    // "\\?\C:\out\a.o". No extra access is asked for, as openInPlace adds the rights deletion
    // needs.
    HANDLE file = openInPlace(full, *parentFinal + L"\\" + path.filename().wstring(), 0, problem, inUse);
    // An invalid handle skips all this: `problem` then holds the reason, or is empty when the file
    // was already gone.
    if (file != INVALID_HANDLE_VALUE) {
        FILE_ATTRIBUTE_TAG_INFO facts{};
        // Asked of the open handle, so the answer is about the very object that deleteOpened would
        // mark.
        if (!GetFileInformationByHandleEx(file, FileAttributeTagInfo, &facts, sizeof facts))
            problem = "left in place: cannot tell what it is (" + systemText(GetLastError()) + ")";
        else if (facts.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE))
            problem = "left in place: it is not a regular file";
        else
            problem = deleteOpened(file, full);
        CloseHandle(file);
    }
    // The deletion's messages name the object; the caller names it already.
    const std::string named = displayWide(full) + ": ";
    // "C:\out\a.o: cannot delete: Access is denied" is returned as "cannot delete: Access is
    // denied". Messages made in this function carry no path and pass unchanged.
    return problem.rfind(named, 0) == 0 ? problem.substr(named.size()) : problem;
}

} // namespace talvek::pack
