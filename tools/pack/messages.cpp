/*
 * Builds the wording that the commands share and turns failures into exceptions. badInput and
 * ioError throw an Error that run in main.cpp catches, prints and maps to the exit status, while
 * warn prints at once and lets the command go on.
 */
#include "messages.h"
#include "platform/console.h"

#include <cstdio>

namespace talvek::pack {

std::string joinLines(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines) {
        // The separator depends on the text so far, not on the position, so empty lines at the
        // front leave no trace.
        if (!text.empty())
            text += '\n';
        text += line;
    }
    return text;
}

void badInput(const std::string& reason)
{
    throw Error(Fault::badInput, reason);
}

void badInput(const fs::path& path, const std::string& reason)
{
    throw Error(Fault::badInput, path, reason);
}

void ioError(const std::string& reason)
{
    throw Error(Fault::io, reason);
}

void ioError(const fs::path& path, const std::string& reason)
{
    throw Error(Fault::io, path, reason);
}

void warn(const std::string& message)
{
    writeErr("talvek-pack: warning: " + message + "\n");
}

std::string about(const fs::path& path, const std::string& reason)
{
    return displayPath(path) + ": " + reason;
}

std::string windowText(std::uint64_t windowSize)
{
    // Only 2^10 to 2^31 are written as powers: 8388608 gives "2^23 bytes", while 1000 and 512 stay
    // plain numbers.
    for (int log = 10; log <= 31; ++log)
        if (windowSize == (std::uint64_t{1} << log))
            return "2^" + std::to_string(log) + " bytes";
    return std::to_string(windowSize) + " bytes";
}

std::string byteCount(std::uint64_t bytes)
{
    char text[64];
    if (bytes < 1024 * 1024)
        std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    else
        std::snprintf(text, sizeof text, "%llu bytes (%.1f MiB)", static_cast<unsigned long long>(bytes),
                      static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

} // namespace talvek::pack
