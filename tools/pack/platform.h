// What differs between the Linux and the Windows build of talvek-pack: file names (bytes that
// should be UTF-8 on Linux, UTF-16 on Windows), console output, links, file stamps, renames, and
// removing temporary files when the user interrupts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvek::pack {

namespace fs = std::filesystem;

// A path as UTF-8 for messages; bytes that are not UTF-8 (Linux) appear as \xNN.
std::string displayPath(const fs::path& path);
// The UTF-16 units of one file name: Linux names must be valid UTF-8, Windows names are taken as
// they are.
std::optional<std::u16string> nameUnits(const fs::path& fileName);
// The file name for UTF-16 units, or nullopt when this system cannot spell it (an unpaired
// surrogate on Linux).
std::optional<fs::path> nameFromUnits(std::u16string_view units);
// A command-line argument as UTF-8 (options, numbers).
std::string argumentText(const fs::path::string_type& argument);

// UTF-8 text to standard output and standard error; a Windows console gets it as UTF-16.
void writeOut(std::string_view text);
void writeErr(std::string_view text);
bool stderrIsTerminal();
// The width of the terminal standard error writes to, in columns; 80 when it cannot be told.
int terminalColumns();

// The form of a path that the system takes at any length: on Windows the extended-length form
// ("\\?\C:\...", absolute), since names below an application folder may pass 260 units;
// elsewhere the path itself.
fs::path systemPath(const fs::path& path);

// The absolute form of a path with "." and ".." taken away lexically, as Windows itself resolves
// them, and without the extended-length prefix, so that it splits into folders as usual (the C++
// library's absolute() mangles "\\?\" paths on Windows).
fs::path absoluteLexical(const fs::path& path);

enum class FileKind { missing, file, folder, link, other };
// What is at path, without following a link. A link is a symbolic link, or on Windows any
// reparse point (junction, mount point).
FileKind fileKind(const fs::path& path);
bool isLink(const fs::path& path);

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
// checked to be a regular file lying at path (clean's deletion); under wine, where a Unix link to a
// file cannot be opened as itself, such a link stays. Returns why it stays, or empty (also when it
// is already gone). Lives with clean's deletion, in clean.cpp.
std::string removeRegularFile(const fs::path& path);

// Renames `from` over `to`, replacing it. Throws std::system_error.
void replaceFile(const fs::path& from, const fs::path& to);

// The directory this program was started from.
fs::path programDirectory();

// Temporary files to remove when the user interrupts the program (Ctrl+C, console close,
// SIGTERM); at most a few at a time.
void removeOnInterrupt(const fs::path& path);
void keepOnInterrupt(const fs::path& path);

} // namespace talvek::pack
