// Files on Linux: links are never followed where a file is opened, made or listed.
#include "platform/files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace talvek::pack {

namespace {
// Reports a link only when the mode comes from a call that does not follow links, as in fileKind
// and listFolder. Pipes, sockets and devices end as other.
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

void throwSystemError(const char* what)
{
    // errno is read here, so nothing that may change it can stand between the failed call and this
    // one.
    throw std::system_error(errno, std::generic_category(), what);
}

FileKind fileKind(const fs::path& path)
{
    struct stat facts {};
    // Any failure counts as missing, also a path whose folder may not be searched.
    return lstat(path.c_str(), &facts) == 0 ? kindOf(facts.st_mode) : FileKind::missing;
}

std::optional<FileKey> fileKey(const fs::path& path)
{
    struct stat facts {};
    // stat follows links, unlike the lstat in fileKind: a link gets the key of its target, and a
    // link to nothing gets nullopt.
    if (stat(path.c_str(), &facts) != 0)
        return std::nullopt;
    return FileKey{static_cast<std::uint64_t>(facts.st_dev), static_cast<std::uint64_t>(facts.st_ino),
                        static_cast<std::uint64_t>(facts.st_nlink)};
}

std::vector<FolderEntry> listFolder(const fs::path& folder)
{
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr)
        throwSystemError("cannot list");
    std::vector<FolderEntry> entries;
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    while (dirent* entry = readdir(listing)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat facts {};
        // Looked up relative to the open folder, so the answer is about this folder even if its
        // path is renamed meanwhile. An entry that vanished since readdir saw it stays in the list
        // as missing.
        FileKind kind = fstatat(dirfd(listing), entry->d_name, &facts, AT_SYMLINK_NOFOLLOW) == 0 ? kindOf(facts.st_mode)
                                                                                                 : FileKind::missing;
        entries.push_back({fs::path(name), kind});
        // fstatat may have left an error behind, which would make a normal end of the listing look
        // like a failure.
        errno = 0;
    }
    // closedir may overwrite errno, so the value is kept and put back for throwSystemError.
    int error = errno;
    closedir(listing);
    if (error != 0) {
        errno = error;
        throwSystemError("cannot list");
    }
    return entries;
}

bool makeFolder(const fs::path& path)
{
    if (mkdir(path.c_str(), 0777) == 0)
        return true;
    // A file or a link at the path gives EEXIST too, so false does not promise a folder.
    if (errno == EEXIST)
        return false;
    throwSystemError("cannot make the folder");
}

InputFile::InputFile(const fs::path& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        throwSystemError("cannot open");
    handle_ = fd;
}

InputFile::~InputFile()
{
    ::close(static_cast<int>(handle_));
}

std::size_t InputFile::read(char* out, std::size_t count)
{
    for (;;) {
        ssize_t got = ::read(static_cast<int>(handle_), out, count);
        if (got >= 0)
            return static_cast<std::size_t>(got);
        // A signal that arrives before any byte was read is no failure; the same read is tried
        // again.
        if (errno != EINTR)
            throwSystemError("cannot read");
    }
}

FileStamp InputFile::stamp() const
{
    struct stat facts {};
    if (fstat(static_cast<int>(handle_), &facts) != 0)
        throwSystemError("cannot read the file's size and time");
    FileStamp stamp;
    stamp.size = static_cast<std::uint64_t>(facts.st_size);
    // Nanoseconds since the epoch: 2 s and 5 ns give 2000000005. Windows counts in another unit,
    // so stamps compare only within one system.
    stamp.modified = static_cast<std::int64_t>(facts.st_mtim.tv_sec) * 1000000000 + facts.st_mtim.tv_nsec;
    return stamp;
}

NewFile::NewFile(const fs::path& path)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        throwSystemError("cannot create");
    handle_ = fd;
}

NewFile::~NewFile()
{
    // A failure to close goes unnoticed here; a caller that must know the data was accepted calls
    // close() first.
    if (open_)
        ::close(static_cast<int>(handle_));
}

void NewFile::write(const char* data, std::size_t count)
{
    // A write may take only part: of 10 bytes with 4 taken, the next round starts at data + 4 with
    // 6 left.
    while (count > 0) {
        ssize_t written = ::write(static_cast<int>(handle_), data, count);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            // A result of zero sets no errno, so a reason is supplied before throwSystemError
            // reads it.
            if (written == 0)
                errno = ENOSPC;
            throwSystemError("cannot write");
        }
        data += written;
        count -= static_cast<std::size_t>(written);
    }
}

void NewFile::skip(std::uint64_t count)
{
    if (lseek(static_cast<int>(handle_), static_cast<off_t>(count), SEEK_CUR) < 0)
        throwSystemError("cannot write");
}

void NewFile::close()
{
    if (!open_)
        return;
    // Cleared before the call, so the destructor does not close the descriptor again when this
    // throws; its number may belong to another file by then.
    open_ = false;
    if (::close(static_cast<int>(handle_)) != 0)
        throwSystemError("cannot write");
}

bool fileExisted(const std::system_error& error)
{
    return error.code() == std::errc::file_exists;
}

void replaceFile(const fs::path& from, const fs::path& to)
{
    // The name changes in one step, so others see either the old file or the new one. Both paths
    // must lie on the same file system.
    if (std::rename(from.c_str(), to.c_str()) != 0)
        throwSystemError("cannot rename");
}

void makeRunnable(const fs::path& path)
{
    // The umask is read by setting it and setting it back; nothing else creates files meanwhile.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // With a umask of 022 the mode becomes 0777 less 022, that is 0755.
    if (::chmod(path.c_str(), 0777 & ~mask) != 0)
        throwSystemError("cannot make it executable");
}

std::string removeRegularFile(const fs::path& path)
{
    // unlink takes the name itself: a link put there since the caller looked goes as a link, and
    // a folder is refused.
    if (unlink(path.c_str()) == 0 || errno == ENOENT)
        return {};
    return std::string("cannot remove: ") + std::strerror(errno);
}

} // namespace talvek::pack
