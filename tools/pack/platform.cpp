/*
 * Carries out the packer's file, console and interrupt work twice, once on the Win32 API and once
 * on POSIX, with _WIN32 choosing the half that is built. Failed opens, reads, writes, listings and
 * renames leave as std::system_error with the system's own code, which fileExisted can then test;
 * queries such as fileKind, fileKey and terminalColumns give a fallback value instead. On Windows,
 * opening, listing and renaming take their paths through systemPath first. removeOnInterrupt
 * copies a path into a fixed slot shared with the interrupt handler, and keepOnInterrupt frees
 * that slot.
 */
#include "platform.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "display.h"
#include "utf.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace talvek::pack {

namespace {

constexpr std::size_t interruptSlots = 4;
// In units of NativeChar with the terminating null included, so the longest path a slot takes is
// 8191 units.
constexpr std::size_t interruptPathRoom = 8192;
using NativeChar = fs::path::value_type;
// Written by the main thread before the slot is marked used; read by the interrupt handler.
NativeChar interruptPaths[interruptSlots][interruptPathRoom];
// The flag alone says whether a slot's path may be read, so it is set after the path is complete
// and cleared to free the slot.
std::atomic<bool> interruptUsed[interruptSlots];

// Runs inside a signal handler or on the console handler's thread, so it keeps to fixed arrays,
// atomics and one system call per slot: no allocation, no locks, no exceptions. A failed removal
// is ignored, since nobody is left to tell.
void removeRegisteredFiles()
{
    for (std::size_t slot = 0; slot < interruptSlots; ++slot) {
        if (!interruptUsed[slot].load())
            continue;
#ifdef _WIN32
        DeleteFileW(interruptPaths[slot]);
#else
        unlink(interruptPaths[slot]);
#endif
    }
}

#ifdef _WIN32
// Windows calls this on a thread of its own while the main thread may still be running, which is
// why the slot flags are atomic.
BOOL WINAPI consoleHandler(DWORD)
{
    removeRegisteredFiles();
    // The system's default handling then ends the process.
    return FALSE;
}

void installInterruptHandler()
{
    // Windows keeps a list of handlers and would add the same one again on every call, so it is
    // registered once.
    static bool installed = false;
    if (!installed)
        SetConsoleCtrlHandler(consoleHandler, TRUE);
    installed = true;
}

// Call it straight after the failed function: another system call in between may replace the error
// code. Where cleanup has to come first, save the code and set it again, as listFolder does.
[[noreturn]] void throwLastError(const char* what)
{
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

void writeHandle(DWORD which, FILE* stream, std::string_view text)
{
    HANDLE handle = GetStdHandle(which);
    DWORD mode = 0;
    // GetConsoleMode succeeds for a console and fails for a file or pipe, so redirected output
    // drops to the fwrite below and stays UTF-8.
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode)) {
        // Text that is not valid UTF-8 is first made printable by displayBytes; a lone question
        // mark is the last resort.
        std::optional<std::u16string> converted = utf8ToUtf16(text);
        std::wstring line = converted ? wideText(*converted) : wideText(utf8ToUtf16(displayBytes(text)).value_or(u"?"));
        DWORD written = 0;
        WriteConsoleW(handle, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
        return;
    }
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}
#else
void onSignal(int signal)
{
    removeRegisteredFiles();
    // Without the default action back in place, the raised signal would come to this handler
    // again. With it, the process ends by the signal itself, and its parent can see that.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

void installInterruptHandler()
{
    static bool installed = false;
    if (!installed) {
        for (int signal : {SIGINT, SIGTERM, SIGHUP})
            std::signal(signal, onSignal);
    }
    installed = true;
}

[[noreturn]] void throwErrno(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}
#endif

} // namespace

#ifdef _WIN32

std::string displayPath(const fs::path& path)
{
    return displayText(unitsOf(path.native()));
}

std::optional<std::u16string> nameUnits(const fs::path& fileName)
{
    return unitsOf(fileName.native());
}

// Has a value for any input here, as a Windows name may hold unpaired surrogates; the POSIX
// version can return nullopt.
std::optional<fs::path> nameFromUnits(std::u16string_view text)
{
    return fs::path(wideText(text));
}

std::string argumentText(const fs::path::string_type& argument)
{
    // The value itself, not its display: options take backslashes and any character as given.
    return *utf16ToUtf8(unitsOf(argument), false);
}

void writeOut(std::string_view text)
{
    writeHandle(STD_OUTPUT_HANDLE, stdout, text);
}

void writeErr(std::string_view text)
{
    writeHandle(STD_ERROR_HANDLE, stderr, text);
}

bool stderrIsTerminal()
{
    DWORD mode = 0;
    HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

int terminalColumns()
{
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info))
        return 80;
    // Both edges of the window rectangle are inclusive: Left 0 and Right 119 make 120 columns.
    // This is the visible part, not the width of the scroll buffer.
    int columns = info.srWindow.Right - info.srWindow.Left + 1;
    return columns > 0 ? columns : 80;
}

fs::path systemPath(const fs::path& path)
{
    const std::wstring& text = path.native();
    // A path that already has the prefix is returned untouched, so applying this function twice
    // does no harm.
    if (text.rfind(L"\\\\?\\", 0) == 0)
        return path;
    std::wstring full(1024, L'\0');
    for (;;) {
        // The result has two meanings: the length without the null when the text fitted, or the
        // size needed with the null when it did not. A length below the buffer size therefore
        // means success.
        DWORD length = GetFullPathNameW(text.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        // The path goes back as given, and the caller's own system call then reports what is wrong
        // with it.
        if (length == 0)
            return path;
        if (length < full.size()) {
            full.resize(length);
            break;
        }
        full.resize(length + 1);
    }
    // A network path needs a prefix of its own: \\server\share\a loses its two leading backslashes
    // and becomes \\?\UNC\server\share\a, while C:\a becomes \\?\C:\a.
    if (full.rfind(L"\\\\", 0) == 0)
        return fs::path(L"\\\\?\\UNC\\" + full.substr(2));
    return fs::path(L"\\\\?\\" + full);
}

fs::path absoluteLexical(const fs::path& path)
{
    std::wstring text = systemPath(path).native();
    // Tested before the shorter prefix, which matches these paths too and would leave
    // UNC\server\share. Cutting 8 units and putting two backslashes back gives \\server\share.
    if (text.rfind(L"\\\\?\\UNC\\", 0) == 0)
        return fs::path(L"\\\\" + text.substr(8));
    if (text.rfind(L"\\\\?\\", 0) == 0)
        return fs::path(text.substr(4));
    return fs::path(text);
}

namespace {
FileKind kindOf(DWORD attributes)
{
    // Comes first because a junction or folder link also carries the directory attribute; tested
    // the other way round, it would pass for a plain folder and a walk would go through it.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return FileKind::link;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return FileKind::folder;
    if (attributes & FILE_ATTRIBUTE_DEVICE)
        return FileKind::other;
    return FileKind::file;
}
} // namespace

FileKind fileKind(const fs::path& path)
{
    DWORD attributes = GetFileAttributesW(systemPath(path).c_str());
    // Any failure counts as missing, a refused access included, not just an absent name.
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
    // The file index comes in two 32-bit halves; high 1 and low 2 make 4294967298. Widening before
    // the shift keeps the high half from being lost.
    return FileKey{facts.dwVolumeSerialNumber, (std::uint64_t{facts.nFileIndexHigh} << 32) | facts.nFileIndexLow,
                        facts.nNumberOfLinks};
}

std::vector<FolderEntry> listFolder(const fs::path& folder)
{
    std::vector<FolderEntry> entries;
    WIN32_FIND_DATAW found{};
    std::wstring pattern = systemPath(folder).native();
    // A drive root already ends in a backslash, and the system does not tidy up doubled separators
    // in an extended-length path.
    if (!pattern.empty() && pattern.back() != L'\\')
        pattern += L'\\';
    pattern += L'*';
    // Standard, not Basic: Vista and Server 2008 refuse FindExInfoBasic.
    HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoStandard, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
        // Ordinary folders match at least "." and "..", but a drive root has neither, so an empty
        // one reports that no file was found.
        if (GetLastError() == ERROR_FILE_NOT_FOUND)
            return entries;
        throwLastError("cannot list");
    }
    do {
        std::wstring name = found.cFileName;
        if (name != L"." && name != L"..")
            entries.push_back({fs::path(name), kindOf(found.dwFileAttributes)});
    } while (FindNextFileW(search, &found));
    // Read before FindClose, which may change it. The loop ends the same way at the end of the
    // folder and on a failure, and this code alone tells them apart.
    DWORD error = GetLastError();
    FindClose(search);
    if (error != ERROR_NO_MORE_FILES) {
        SetLastError(error);
        throwLastError("cannot list");
    }
    return entries;
}

bool makeFolder(const fs::path& path)
{
    if (CreateDirectoryW(systemPath(path).c_str(), nullptr))
        return true;
    // Anything under that name gives false, a plain file as well as a folder. A missing parent
    // folder is a failure and throws.
    if (GetLastError() == ERROR_ALREADY_EXISTS)
        return false;
    throwLastError("cannot make the folder");
}

bool isLink(const fs::path& path)
{
    return fileKind(path) == FileKind::link;
}

InputFile::InputFile(const fs::path& path)
{
    // Sharing is granted for reading, writing and deleting, so an open file does not block other
    // programs. It can change while it is read, which comparing stamp() results can show.
    HANDLE file = CreateFileW(systemPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        throwLastError("cannot open");
    handle_ = reinterpret_cast<std::intptr_t>(file);
}

InputFile::~InputFile()
{
    CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::size_t InputFile::read(char* out, std::size_t count)
{
    DWORD got = 0;
    // ReadFile takes a 32-bit count. Uncapped, a request for exactly 4 GiB would be cut to 0 and
    // look like the end of the file; capped, it returns at most 1 GiB.
    DWORD ask = static_cast<DWORD>(std::min<std::size_t>(count, 1u << 30));
    if (!ReadFile(reinterpret_cast<HANDLE>(handle_), out, ask, &got, nullptr))
        throwLastError("cannot read");
    return got;
}

FileStamp InputFile::stamp() const
{
    BY_HANDLE_FILE_INFORMATION facts{};
    if (!GetFileInformationByHandle(reinterpret_cast<HANDLE>(handle_), &facts))
        throwLastError("cannot read the file's size and time");
    FileStamp stamp;
    stamp.size = (std::uint64_t{facts.nFileSizeHigh} << 32) | facts.nFileSizeLow;
    // Counted in steps of 100 nanoseconds, where the POSIX version counts single nanoseconds, so
    // stamps are for comparing within one system.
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
        throwLastError("cannot create");
    handle_ = reinterpret_cast<std::intptr_t>(file);
}

// Closes what close() did not, for instance while an exception passes, and drops any error. Call
// close() to learn whether the file was completed.
NewFile::~NewFile()
{
    if (open_)
        CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

void NewFile::write(const char* data, std::size_t count)
{
    // A large write may take fewer bytes than asked and report success; the rest goes again.
    while (count > 0) {
        DWORD written = 0;
        DWORD ask = static_cast<DWORD>(std::min<std::size_t>(count, 1u << 30));
        if (!WriteFile(reinterpret_cast<HANDLE>(handle_), data, ask, &written, nullptr))
            throwLastError("cannot write");
        // Success with nothing written would keep this loop going forever, so it is reported as a
        // full disk.
        if (written == 0)
            throw std::system_error(ERROR_DISK_FULL, std::system_category(), "cannot write");
        data += written;
        count -= written;
    }
}

// Moves the file position only. A file that ends with a skip keeps its earlier size until
// something is written behind it.
void NewFile::skip(std::uint64_t count)
{
    LARGE_INTEGER distance{};
    distance.QuadPart = static_cast<LONGLONG>(count);
    if (!SetFilePointerEx(reinterpret_cast<HANDLE>(handle_), distance, nullptr, FILE_CURRENT))
        throwLastError("cannot write");
}

void NewFile::close()
{
    if (!open_)
        return;
    // Cleared before the handle is closed, so that the destructor does not close it a second time
    // when the failure below throws.
    open_ = false;
    if (!CloseHandle(reinterpret_cast<HANDLE>(handle_)))
        throwLastError("cannot write");
}

// The category must match as well as the number, as the same value means something else elsewhere.
// throwLastError uses the system category.
bool fileExisted(const std::system_error& error)
{
    return error.code().category() == std::system_category() &&
           (error.code().value() == ERROR_FILE_EXISTS || error.code().value() == ERROR_ALREADY_EXISTS);
}

void replaceFile(const fs::path& from, const fs::path& to)
{
    // No copying is allowed for, so both paths must lie on the same volume. The write-through flag
    // holds the call until the move has reached the disk.
    if (!MoveFileExW(systemPath(from).c_str(), systemPath(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        throwLastError("cannot rename");
}

fs::path programDirectory()
{
    std::wstring buffer(512, L'\0');
    for (;;) {
        DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0)
            throwLastError("cannot find the program's own path");
        // A path that does not fit is cut off and the buffer size returned, without the size
        // needed. The buffer therefore doubles, 512 to 1024 to 2048, until the length is smaller
        // than it.
        if (length < buffer.size()) {
            buffer.resize(length);
            return fs::path(buffer).parent_path();
        }
        buffer.resize(buffer.size() * 2);
    }
}

#else

std::string displayPath(const fs::path& path)
{
    return displayBytes(path.native());
}

std::optional<std::u16string> nameUnits(const fs::path& fileName)
{
    return utf8ToUtf16(fileName.native());
}

std::optional<fs::path> nameFromUnits(std::u16string_view text)
{
    std::optional<std::string> bytes = utf16ToUtf8(text, true);
    if (!bytes)
        return std::nullopt;
    return fs::path(*bytes);
}

std::string argumentText(const fs::path::string_type& argument)
{
    return argument;
}

void writeOut(std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
}

void writeErr(std::string_view text)
{
    // Standard output may still hold buffered text; sending it first keeps the two streams in
    // order on a shared terminal.
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stderr);
}

bool stderrIsTerminal()
{
    return isatty(STDERR_FILENO) == 1;
}

int terminalColumns()
{
    winsize size{};
    // Some terminals answer but report a width of 0, which is treated like no answer.
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0)
        return 80;
    return size.ws_col;
}

fs::path systemPath(const fs::path& path)
{
    return path;
}

fs::path absoluteLexical(const fs::path& path)
{
    // The ".." is resolved on the text alone: /x/a/../b becomes /x/b even where a is a link
    // leading elsewhere.
    return fs::absolute(path).lexically_normal();
}

namespace {
FileKind kindOf(mode_t mode)
{
    if (S_ISLNK(mode))
        return FileKind::link;
    if (S_ISDIR(mode))
        return FileKind::folder;
    if (S_ISREG(mode))
        return FileKind::file;
    return FileKind::other;
}
} // namespace

FileKind fileKind(const fs::path& path)
{
    struct stat facts {};
    // lstat looks at the name itself, so a link to nothing is still a link rather than missing.
    return lstat(path.c_str(), &facts) == 0 ? kindOf(facts.st_mode) : FileKind::missing;
}

std::optional<FileKey> fileKey(const fs::path& path)
{
    struct stat facts {};
    // stat follows links, unlike fileKind, so a link whose target is gone gives nullopt.
    if (stat(path.c_str(), &facts) != 0)
        return std::nullopt;
    return FileKey{static_cast<std::uint64_t>(facts.st_dev), static_cast<std::uint64_t>(facts.st_ino),
                        static_cast<std::uint64_t>(facts.st_nlink)};
}

std::vector<FolderEntry> listFolder(const fs::path& folder)
{
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr)
        throwErrno("cannot list");
    std::vector<FolderEntry> entries;
    // readdir returns null both at the end and on an error, and leaves errno alone at the end. It
    // has to be 0 before each call for the test after the loop to work.
    errno = 0;
    while (dirent* entry = readdir(listing)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat facts {};
        // Asked relative to the open folder, without following links. An entry that vanished since
        // it was read is listed as missing instead of ending the whole listing.
        FileKind kind = fstatat(dirfd(listing), entry->d_name, &facts, AT_SYMLINK_NOFOLLOW) == 0 ? kindOf(facts.st_mode)
                                                                                                 : FileKind::missing;
        entries.push_back({fs::path(name), kind});
        // fstatat or the allocations above may have set errno, which would turn a normal end into
        // a failure.
        errno = 0;
    }
    int error = errno;
    closedir(listing);
    if (error != 0) {
        errno = error;
        throwErrno("cannot list");
    }
    return entries;
}

bool makeFolder(const fs::path& path)
{
    if (mkdir(path.c_str(), 0777) == 0)
        return true;
    if (errno == EEXIST)
        return false;
    throwErrno("cannot make the folder");
}

bool isLink(const fs::path& path)
{
    return fileKind(path) == FileKind::link;
}

InputFile::InputFile(const fs::path& path)
{
    // Opening fails if the last component is a link, even one put there after the folder was
    // listed. Links in the folders above it are still followed.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        throwErrno("cannot open");
    handle_ = fd;
}

InputFile::~InputFile()
{
    ::close(static_cast<int>(handle_));
}

std::size_t InputFile::read(char* out, std::size_t count)
{
    // A signal that arrives before any byte was read is no failure, so the read is tried again. A
    // short read is returned as it is, and callers must loop until 0.
    for (;;) {
        ssize_t got = ::read(static_cast<int>(handle_), out, count);
        if (got >= 0)
            return static_cast<std::size_t>(got);
        if (errno != EINTR)
            throwErrno("cannot read");
    }
}

FileStamp InputFile::stamp() const
{
    struct stat facts {};
    if (fstat(static_cast<int>(handle_), &facts) != 0)
        throwErrno("cannot read the file's size and time");
    FileStamp stamp;
    stamp.size = static_cast<std::uint64_t>(facts.st_size);
    stamp.modified = static_cast<std::int64_t>(facts.st_mtim.tv_sec) * 1000000000 + facts.st_mtim.tv_nsec;
    return stamp;
}

NewFile::NewFile(const fs::path& path)
{
    // O_CREAT with O_EXCL makes the check and the creation one step, so no other process can slip
    // a file in between. The mode is reduced by the user's umask.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        throwErrno("cannot create");
    handle_ = fd;
}

NewFile::~NewFile()
{
    if (open_)
        ::close(static_cast<int>(handle_));
}

void NewFile::write(const char* data, std::size_t count)
{
    while (count > 0) {
        ssize_t written = ::write(static_cast<int>(handle_), data, count);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            // A write that returns 0 does not set errno, so a stale value would be reported
            // without this.
            if (written == 0)
                errno = ENOSPC;
            throwErrno("cannot write");
        }
        data += written;
        count -= static_cast<std::size_t>(written);
    }
}

void NewFile::skip(std::uint64_t count)
{
    if (lseek(static_cast<int>(handle_), static_cast<off_t>(count), SEEK_CUR) < 0)
        throwErrno("cannot write");
}

void NewFile::close()
{
    if (!open_)
        return;
    open_ = false;
    // Not tried again after a failure: Linux has released the descriptor by then, and its number
    // may already belong to another file. Delayed write errors can first show up here.
    if (::close(static_cast<int>(handle_)) != 0)
        throwErrno("cannot write");
}

bool fileExisted(const std::system_error& error)
{
    return error.code() == std::errc::file_exists;
}

void replaceFile(const fs::path& from, const fs::path& to)
{
    // Replaces the target in one step, so others see the old file or the new one. Both paths must
    // be on the same file system.
    if (std::rename(from.c_str(), to.c_str()) != 0)
        throwErrno("cannot rename");
}

fs::path programDirectory()
{
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error)
        throw std::system_error(error, "cannot find the program's own path");
    return self.parent_path();
}

#endif

// Registration is a best effort: a path that is too long, or a fifth one while four are held, is
// passed over without a word and simply outlives an interrupt. The handler is installed at the
// first path that fits.
void removeOnInterrupt(const fs::path& path)
{
    const fs::path::string_type& text = path.native();
    if (text.size() >= interruptPathRoom)
        return;
    installInterruptHandler();
    for (std::size_t slot = 0; slot < interruptSlots; ++slot) {
        if (interruptUsed[slot].load())
            continue;
        // The null is copied too, as the handler passes the slot to the system as a C string: a
        // path of 4 units takes 5.
        std::memcpy(interruptPaths[slot], text.c_str(), (text.size() + 1) * sizeof(NativeChar));
        interruptUsed[slot].store(true);
        return;
    }
}

// Compares text, not files, so pass the path exactly as it was registered. Every slot holding it
// is freed, and an unknown path changes nothing. Until this call, an interrupt removes whatever
// then stands at that name.
void keepOnInterrupt(const fs::path& path)
{
    for (std::size_t slot = 0; slot < interruptSlots; ++slot)
        if (interruptUsed[slot].load() && path.native() == interruptPaths[slot])
            interruptUsed[slot].store(false);
}

} // namespace talvek::pack
