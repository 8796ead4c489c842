// Test support that builds for Linux and for Windows alike: scratch folders, whole files, and
// payloads made from entry records.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "container.h"

namespace talvek::test {

namespace fs = std::filesystem;

// A fresh folder below the system's temp folder, removed with everything in it when the object
// goes (read-only files and paths beyond 260 units included).
class TempDir {
public:
    explicit TempDir(std::string_view prefix = "talvek-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const fs::path& relative) const { return path_ / relative; }

private:
    fs::path path_;
};

std::string readFile(const fs::path& path);
// The lines of a text, "\r\n" or "\n" ended.
std::vector<std::string> lines(std::string_view text);
// A text's bytes, as the tools' readers take them.
std::span<const std::uint8_t> bytesOf(const std::string& text);
// Makes the folders on the way.
void writeFile(const fs::path& path, std::string_view bytes);
// Everything below dir, sorted: each path relative to dir as UTF-8 with '/' between folders, a
// folder ending in '/', a file followed by " " and its size when withSizes is set. Empty when dir
// is missing.
std::vector<std::string> treeListing(const fs::path& dir, bool withSizes);

// One entry record of a test payload.
struct TestEntry {
    std::u16string name;
    std::string data;
};

// The decompressed entry record stream for entries, closed by the end marker when asked.
std::string entryStream(const std::vector<TestEntry>& entries, bool endMarker = true);
// A quick frame of stream (level 3, the smallest window that fits, no checksum unless asked)
// wrapped as the attached data.
std::string quickContainer(std::string_view stream, CompressionSettings settings = {3, 1, 0, maxWindowLog, false, false});
// The stream as quick frames cut at `cuts` (increasing offsets within it), each naming its
// content size as the frames of a cut stream do, wrapped as the attached data. Attached through
// talvek::pack::attach, it gets its frame table.
std::string framedContainer(std::string_view stream, const std::vector<std::size_t>& cuts, bool checksum = false);

} // namespace talvek::test
