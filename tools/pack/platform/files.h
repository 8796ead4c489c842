// Files and folders as each system has them: what is at a path without following a link, which
// file a path names, listing and making folders, reading a file, making one new, removing one, and
// renaming a finished output over its final name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace talvek::pack {

namespace fs = std::filesystem;

enum class FileKind { missing, file, folder, link, other };
// What is at path, without following a link. A link is a symbolic link, or on Windows any
// reparse point (junction, mount point).
FileKind fileKind(const fs::path& path);
inline bool isLink(const fs::path& path)
{
    return fileKind(path) == FileKind::link;
}

// Which file or folder a path names, links followed: two paths name the same one (through links,
// "..", another spelling, letter case or a hard link) exactly when their keys are the same.
// The device and inode on Linux; the volume serial number and file index on Windows.
struct FileKey {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    // How many names the file has (hard links).
    std::uint64_t links = 0;
    bool sameAs(const FileKey& other) const { return volume == other.volume && index == other.index; }
};
// nullopt when nothing is there or it cannot be examined.
std::optional<FileKey> fileKey(const fs::path& path);

struct FolderEntry {
    fs::path name;
    FileKind kind;
};
// The entries of a folder, without "." and "..". Throws std::system_error.
std::vector<FolderEntry> listFolder(const fs::path& folder);
// Makes one folder; false when something is already there. Throws std::system_error.
bool makeFolder(const fs::path& path);

// The size and the last-write time of a file, to tell whether it changed.
struct FileStamp {
    std::uint64_t size = 0;
    std::int64_t modified = 0;
    bool operator==(const FileStamp&) const = default;
};

// A file opened for reading, with the reasons of failures in the system's words.
class InputFile {
public:
    // Throws std::system_error.
    explicit InputFile(const fs::path& path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    // Up to `count` bytes; 0 at the end of the file. Throws std::system_error.
    std::size_t read(char* out, std::size_t count);
    FileStamp stamp() const;

private:
    std::intptr_t handle_;
};

// A file made new for writing: creation fails when anything at all stands at the path (a file,
// a hard link, a link even to nothing, a pipe, a device), so nothing there is ever written
// through. Throws std::system_error; fileExisted() tells that failure from the others.
class NewFile {
public:
    explicit NewFile(const fs::path& path);
    ~NewFile();
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    void write(const char* data, std::size_t count);
    // Moves on `count` bytes without writing them: a hole where the file system has them, zeros
    // otherwise, once something is written after it.
    void skip(std::uint64_t count);
    void close();

private:
    std::intptr_t handle_;
    bool open_ = true;
};
bool fileExisted(const std::system_error& error);

// Removes the file the caller found at path, as a name: never what a link there leads to, and
// without opening it for writing. On Windows through a handle opened without following links and
// checked to be a regular file lying at path (the deletion clean's tree removal uses); under wine,
// where a Unix link to a file cannot be opened as itself, such a link stays. Returns why it stays,
// or empty (also when it is already gone).
std::string removeRegularFile(const fs::path& path);

// Lets whoever may read the file run it, as a compiler's output is: on Linux mode 0777 less the
// umask; nothing on Windows, where its name makes a file a program. Throws std::system_error.
void makeRunnable(const fs::path& path);

// Renames `from` over `to`, replacing it. Throws std::system_error.
void replaceFile(const fs::path& from, const fs::path& to);

// Throws std::system_error for the system's last failure (GetLastError on Windows, errno
// elsewhere), with `what` as its text.
[[noreturn]] void throwSystemError(const char* what);

} // namespace talvek::pack
