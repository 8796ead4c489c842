// The pieces every talvek-pack command shares: exit codes and failures, messages, the command
// line, progress on a terminal, and output files that appear only when complete.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "container.h"
#include "platform.h"

namespace talvek::pack {

enum ExitCode : int {
    exitOk = 0,
    // A wrong command line, an input that cannot be packed, a container that does not check out.
    exitBadInput = static_cast<int>(Fault::badInput),
    // A file or folder that cannot be read or written.
    exitIoError = static_cast<int>(Fault::io),
};

// The lines as one reason: talvek-pack prints each line of an Error's reason as an error of its own.
std::string joinLines(const std::vector<std::string>& lines);

// End the command with an Error, about a file or (for the command line) about nothing.
[[noreturn]] void badInput(const std::string& reason);
[[noreturn]] void badInput(const fs::path& path, const std::string& reason);
[[noreturn]] void ioError(const std::string& reason);
[[noreturn]] void ioError(const fs::path& path, const std::string& reason);
void warn(const std::string& message);
// "path: reason" for messages.
std::string about(const fs::path& path, const std::string& reason);

// One option of a command, everything about it in one place: its name, the value it takes, a
// number's range, whether it must or may be given more than once, and its help, in which
// "{range}" stands for the range ("1 to 22") and '\n' breaks a line.
struct Option {
    std::string_view name;
    // "N", "OUT.exe"; "console|gui" for a value that is one of those words; empty for a flag.
    std::string_view value;
    std::string_view help;
    // A number's range when low < high; otherwise the value is any text or path.
    long low = 0;
    long high = 0;
    bool required = false;
    bool repeatable = false;
};

// The options' pieces of a usage line ("--main RELPATH", "[--level N]", "[--exclude PATTERN]...")
// and their help lines.
std::vector<std::string> optionSynopsis(const std::vector<Option>& options);
std::string optionHelp(const std::vector<Option>& options);

// The command line of one command: its options and positional arguments.
class Arguments {
public:
    // Takes "--level 3", "--level=3", "-o OUT", flags, and "--" before positional arguments that
    // start with '-'; fails on an option the command does not have, a missing value, a value for a
    // flag, an option given twice that is not repeatable.
    Arguments(std::string_view command, const std::vector<fs::path::string_type>& arguments,
              const std::vector<Option>& options);
    bool help() const { return help_; }
    bool flag(const std::string& name) const;
    std::optional<fs::path> path(const std::string& name) const;
    fs::path requiredPath(const std::string& name) const;
    // A number option within its range, or fallback when absent.
    long number(const std::string& name, long fallback) const;
    // An option whose value is one of the words its table entry lists ("console|gui").
    std::optional<std::string> choice(const std::string& name) const;
    // Every value of a repeatable option as UTF-8 text, in the order given.
    std::vector<std::string> texts(const std::string& name) const;
    const std::vector<fs::path>& positional() const { return positional_; }
    // Fails unless there are exactly `count` positional arguments, named in `what`.
    void expectPositional(std::size_t count, const std::string& what) const;

private:
    const Option& option(const std::string& name) const;

    std::string command_;
    const std::vector<Option>& options_;
    std::map<std::string, std::vector<fs::path::string_type>> values_;
    std::vector<std::string> flags_;
    std::vector<fs::path> positional_;
    bool help_ = false;
};

// A line on standard error while a long step runs, when standard error is a terminal, cut to
// the terminal's width: "packing     42% [########            ]  56.1 of 133.2 MiB  38.0 MiB/s".
// Quiet otherwise. Decoding counts the bytes it produced, whose total is not known before the
// end, and says how much of the container it has read:
// "extracting  4812.3 MiB decoded, 0.6 of 0.6 MiB read  120.3 MiB/s".
class Progress {
public:
    Progress(std::string verb, std::uint64_t total, bool showsOutput = false);
    ~Progress();
    void update(std::uint64_t done, std::uint64_t output = 0);
    // Clears the bar, so that messages and results start on a clean line.
    void finish();

private:
    std::string verb_;
    std::uint64_t total_;
    bool showsOutput_;
    bool enabled_;
    bool shown_ = false;
    std::size_t shownWidth_ = 0;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_;
};

// A file a command reads, with what it is to the command ("the launcher template"), for messages.
struct ReadFile {
    fs::path path;
    std::string role;
};

// Refuses (exit 1) an output path before anything is written when writing it would replace what
// is not the command's own output: something there that is not a regular file (a folder, a
// device, a pipe, a socket, a link; on Windows a device name such as NUL or COM1), one of
// `inputs`, a place inside `packedFolder` (the application folder being packed, whose next pack
// would carry the output), or one of `packedFiles`. Inputs are compared by file identity, so
// that another spelling, "..", letter case or a link leading to one of them is caught too.
void checkOutput(const fs::path& output, const std::vector<ReadFile>& inputs, const fs::path& packedFolder = {},
                 const std::vector<fs::path>& packedFiles = {});

// Refuses (exit 1) a folder to extract into that is, or holds, the file being extracted from.
void checkExtractFolder(const fs::path& folder, const fs::path& input);

// A file written next to its final path under a temporary name, renamed over the final path
// by commit(); removed if the command fails or is interrupted before that.
class TemporaryOutput {
public:
    explicit TemporaryOutput(const fs::path& finalPath);
    ~TemporaryOutput();
    TemporaryOutput(const TemporaryOutput&) = delete;
    TemporaryOutput& operator=(const TemporaryOutput&) = delete;
    std::ofstream& stream() { return stream_; }
    const fs::path& path() const { return temporary_; }
    // Closes the stream; fails with an I/O error if anything was not written.
    void close();
    void commit();

private:
    fs::path final_;
    fs::path temporary_;
    std::ofstream stream_;
    bool done_ = false;
};

// The compression options shared by pack and container, and the settings they give.
const std::vector<Option>& compressionOptions();
CompressionSettings compressionSettings(const Arguments& arguments);

// "133227032 bytes (127.1 MiB)"-style sizes for summaries.
std::string byteCount(std::uint64_t bytes);
// A frame's window: "2^23 bytes", or the number of bytes when it is no power of two.
std::string windowText(std::uint64_t windowSize);

} // namespace talvek::pack
