// How talvek-pack's commands end and speak: exit statuses, failures (talvek::Error, naming the file
// when there is one), warnings, and the wording of sizes in results.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "tool_error.h"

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

// "133227032 bytes (127.1 MiB)"-style sizes for summaries.
std::string byteCount(std::uint64_t bytes);
// A frame's window: "2^23 bytes", or the number of bytes when it is no power of two.
std::string windowText(std::uint64_t windowSize);

} // namespace talvek::pack
