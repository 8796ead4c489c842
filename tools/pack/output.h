// Writing outputs safely: refusing a path whose writing would replace what is not an earlier output,
// and files that appear under their name only when complete.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/paths.h"

namespace talvek::pack {

// A file a command reads, with what it is to the command ("the launcher template"), for messages.
struct ReadFile {
    fs::path path;
    std::string role;
};

// Refuses (exit 1) an output path before anything is written when writing it would replace what
// is not the command's own output: something there that is not a regular file (a folder, a
// device, a pipe, a socket, a link; on Windows a device name such as NUL or COM1), one of
// `inputs`, a place inside `packedFolder` (the application folder being packed, whose next pack
// would carry the output), or one of `packedFiles`. Inputs are compared by file key, so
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

} // namespace talvek::pack
