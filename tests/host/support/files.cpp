/*
 * Makes and clears scratch folders, reads and writes whole files as raw bytes, and builds payloads
 * in memory. A payload takes shape in steps: entries become one record stream, the stream is
 * compressed as a single frame or as several, and the compressed bytes are wrapped as a container.
 * A folder, file or write that fails throws, so a test stops at the cause.
 */
#include "files.h"

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#ifdef _WIN32
#include "remove_tree.h"
#endif

namespace talvek::test {

TempDir::TempDir(std::string_view prefix)
{
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = fs::temp_directory_path() / (std::string(prefix) + "-" + std::to_string(random()));
        // create_directory returns false for a folder that already exists, so only a folder made
        // by this very call is adopted and later deleted. A taken name costs one of the 100
        // attempts.
        if (fs::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot make a scratch folder below " + fs::temp_directory_path().string());
}

#ifdef _WIN32
TempDir::~TempDir()
{
    // The library's remove_all stops at read-only files and at paths beyond 260 units here.
    wintest::removeTree(L"\\\\?\\" + fs::absolute(path_).wstring());
}
#else
TempDir::~TempDir()
{
    // The error_code overload keeps a failed removal from throwing, which would end the program if
    // it left a destructor.
    std::error_code ignored;
    // Files a Windows program left read-only are still removable by their owner here.
    fs::remove_all(path_, ignored);
}
#endif

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    std::ostringstream content;
    content << in.rdbuf();
    return std::move(content).str();
}

std::vector<std::string> lines(std::string_view text)
{
    std::vector<std::string> result;
    std::size_t start = 0;
    // "a\r\n\nb" gives "a", "" and "b": blank lines are kept. A final line feed adds no empty
    // line, because start then equals the text's size and the loop ends.
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        result.emplace_back(line);
        start = end + 1;
    }
    return result;
}

void writeFile(const fs::path& path, std::string_view bytes)
{
    if (path.has_parent_path())
        fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::string> treeListing(const fs::path& dir, bool withSizes)
{
    std::vector<std::string> listing;
    if (!fs::exists(dir))
        return listing;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        const std::u8string relative = fs::relative(entry.path(), dir).generic_u8string();
        std::string line(relative.begin(), relative.end());
        if (entry.is_directory())
            line += "/";
        else if (withSizes)
            line += " " + std::to_string(entry.file_size());
        listing.push_back(std::move(line));
    }
    // Directory iteration has no fixed order. Sorting works on the finished lines, suffixes
    // included, so "a.txt 3" comes before "a/".
    std::sort(listing.begin(), listing.end());
    return listing;
}

std::string entryStream(const std::vector<TestEntry>& entries, bool endMarker)
{
    std::string stream;
    for (const TestEntry& entry : entries) {
        appendEntryHeader(stream, entry.name, entry.data.size());
        stream += entry.data;
    }
    if (endMarker)
        appendEndMarker(stream);
    return stream;
}

std::string quickContainer(std::string_view stream, CompressionSettings settings)
{
    return wrapContainer(compressFrame(stream, settings));
}

std::span<const std::uint8_t> bytesOf(const std::string& text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string framedContainer(std::string_view stream, const std::vector<std::size_t>& cuts, bool checksum)
{
    CompressionSettings quick{3, 1, 0, maxWindowLog, false, checksum};
    std::ostringstream frames;
    std::size_t start = 0;
    // One more round than there are cuts: a 12-byte stream cut at 4 and 10 gives frames of 4, 6
    // and 2 bytes, and no cuts give one frame. The lengths are unsigned, so a cut must not lie
    // before the previous one or past the stream's end.
    for (std::size_t index = 0; index <= cuts.size(); ++index) {
        std::size_t end = index < cuts.size() ? cuts[index] : stream.size();
        FrameWriter writer(frames, end - start, quick, true);
        writer.write(stream.substr(start, end - start));
        writer.finish();
        start = end;
    }
    return wrapContainer(std::move(frames).str());
}

} // namespace talvek::test
