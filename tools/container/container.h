// The attached data: "VOQ", the zstd frames of the entry record stream, and a 12-byte trailer.
// The entry record stream is a sequence of records (UTF-16LE name, a zero unit, a 64-bit
// little-endian size, the data) closed by a single zero unit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "contract/packed_contract.h"
#include "tool_error.h"

namespace talvek {

inline constexpr std::size_t containerTrailerBytes = 12;
// The launcher decodes with the library's default window limit.
inline constexpr int maxWindowLog = 27;

struct CompressionSettings {
    int level = 19;
    // Worker threads; 0 means one per core. The output does not depend on it.
    unsigned threads = 0;
    // 0 chooses the smallest window that holds the content, at most the default cap.
    int windowLog = 0;
    // Cap for the chosen window; a smaller window decodes faster at a small cost in size.
    int defaultWindowLogCap = 23;
    bool longDistanceMatching = true;
    // A content checksum, which the launcher verifies: a damaged container then fails to decode
    // instead of starting a damaged program. It costs 4 bytes and a hash pass at start.
    bool checksum = true;
    // Frames the entry stream is cut into, each decoded apart from the others; 0 gives one frame
    // per contract::defaultFrameBytes of stream. One frame is the single frame of old, without a
    // content size in its header.
    std::uint64_t frames = 0;
};

// The frames a stream of contentSize bytes is cut into under settings: at least one, at most one
// per byte and contract::maxFrameCount.
std::uint64_t chooseFrameCount(std::uint64_t contentSize, const CompressionSettings& settings);

// The header of one entry record: the name's UTF-16LE units, a zero unit, the size.
void appendEntryHeader(std::string& stream, std::u16string_view name, std::uint64_t size);
// The end marker of the record stream: an empty name.
void appendEndMarker(std::string& stream);

// The window log a frame of contentSize bytes gets under settings.
int chooseWindowLog(std::uint64_t contentSize, const CompressionSettings& settings);

// Compresses a byte stream of known total size into one zstd frame, as pieces arrive. With
// recordContentSize the frame's header names its size, as every frame of a cut stream does.
class FrameWriter {
public:
    FrameWriter(std::ostream& out, std::uint64_t contentSize, const CompressionSettings& settings,
                bool recordContentSize = false);
    ~FrameWriter();
    FrameWriter(const FrameWriter&) = delete;
    FrameWriter& operator=(const FrameWriter&) = delete;

    void write(std::string_view bytes);
    // Ends the frame; returns the number of compressed bytes written.
    std::uint64_t finish();

private:
    void drive(std::string_view bytes, int mode);
    struct Context;
    std::ostream& out_;
    Context* context_;
    std::uint64_t written_ = 0;
    std::string buffer_;
};

// Compresses a byte stream of known total size into chooseFrameCount frames of nearly equal
// content, as pieces arrive; each frame starts without the history of the ones before it.
class FramedWriter {
public:
    FramedWriter(std::ostream& out, std::uint64_t contentSize, const CompressionSettings& settings);

    void write(std::string_view bytes);
    // Ends the last frame; returns the number of compressed bytes written.
    std::uint64_t finish();

private:
    void startFrame();

    std::ostream& out_;
    const CompressionSettings& settings_;
    std::uint64_t contentSize_;
    std::uint64_t frames_;
    std::uint64_t frame_ = 0;
    // Where the current frame's content ends in the stream, and how much has been written.
    std::uint64_t frameEnd_ = 0;
    std::uint64_t position_ = 0;
    std::uint64_t written_ = 0;
    std::unique_ptr<FrameWriter> writer_;
};

// The trailer that follows frames of frameBytes bytes in all.
std::string containerTrailer(std::uint64_t frameBytes);

// In-memory forms, for small payloads and tests.
std::string compressFrame(std::string_view content, const CompressionSettings& settings);
std::string wrapContainer(std::string_view frame);

} // namespace talvek
