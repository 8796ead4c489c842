// Reading a container back: decoding its frames as one stream and handing out the entry records
// one after another, with the launcher's decoder settings (default context: window at most
// 2^27 + 1 bytes, no dictionary). Memory stays bounded whatever the size of the entries.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "container.h"

namespace talvek {

// The launcher's decoder accepts windows up to this size.
inline constexpr std::uint64_t maxWindowSize = (std::uint64_t{1} << maxWindowLog) + 1;

// Of all frames: the largest window, and whether every frame carries a checksum.
struct FrameFacts {
    std::uint64_t windowSize = 0;
    bool checksum = false;
};

// Where a frame starts: among the compressed bytes after the signature, and in the entry stream.
struct FrameStart {
    std::uint64_t compressedOffset = 0;
    std::uint64_t streamOffset = 0;
    bool operator==(const FrameStart&) const = default;
};

struct EntryHeader {
    std::u16string name;
    std::uint64_t size = 0;
};

// Decodes a container's entry records in order. The constructor checks the signature and the
// frame header (a zstd frame, window within the launcher's limit, no dictionary); reading checks
// the records. Every problem is a badInput Error saying what is wrong.
class ContainerReader {
public:
    explicit ContainerReader(std::span<const std::uint8_t> container);
    ~ContainerReader();
    ContainerReader(const ContainerReader&) = delete;
    ContainerReader& operator=(const ContainerReader&) = delete;

    const FrameFacts& frame() const { return frame_; }
    // The frames met so far, in order; all of them once the stream has been read to its end.
    const std::vector<FrameStart>& frameStarts() const { return frameStarts_; }
    // The next entry's name and size, or nullopt at the end marker. Data of the entry before that
    // was not read is skipped.
    std::optional<EntryHeader> next();
    // Up to out.size() bytes of the current entry's data; 0 once all of it has been read.
    std::size_t read(std::span<char> out);
    // After the end marker: what follows it, checked against the writer's layout (no content after
    // the end marker, the frame ends, then exactly the trailer with both fields right). Returns
    // the problems found, empty when there are none.
    std::vector<std::string> finish();

    // Entries whose header has been read.
    std::uint64_t entries() const { return entries_; }
    // Bytes of the container consumed so far, and its size (for progress).
    std::uint64_t consumed() const;
    std::uint64_t size() const { return container_.size(); }
    // Decoded bytes handed out or skipped so far.
    std::uint64_t decoded() const { return decoded_; }

private:
    bool refill();
    bool continueIntoNextFrame();
    std::size_t take(char* out, std::size_t count);
    void takeExactly(char* out, std::size_t count, const char* what);
    // What follows the last zstd frame when that is a skippable frame rather than the trailer
    // ("a skippable frame of 20 bytes"), or empty.
    std::string frameAfterFrame() const;
    // Fails for a record stream whose decoded content ran out `where`.
    [[noreturn]] void streamEnded(const std::string& where);

    std::span<const std::uint8_t> container_;
    struct Decoder;
    Decoder* decoder_;
    FrameFacts frame_;
    std::vector<FrameStart> frameStarts_;
    // Decoded bytes the frames have given so far, handed out or not.
    std::uint64_t produced_ = 0;
    std::vector<char> staging_;
    std::size_t stagingStart_ = 0;
    std::size_t stagingEnd_ = 0;
    bool frameEnded_ = false;
    bool endMarkerSeen_ = false;
    std::uint64_t remaining_ = 0;
    std::uint64_t entries_ = 0;
    std::uint64_t decoded_ = 0;
};

} // namespace talvek
