/*
 * Decodes a container held in memory and parses its entry records. refill() decompresses into a
 * fixed staging block and crosses from frame to frame, take() copies or skips bytes out of that
 * block, and next() and read() build the record view on top, with remaining_ counting the current
 * entry's unread data. The order of use is next() and read() until next() gives nullopt, then
 * finish() to check what follows the end marker. A broken record stream throws, while finish()
 * collects faults behind the end marker as texts.
 */
#include "container_reader.h"

#include <algorithm>
#include <cstring>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include "names.h"
#include "display.h"

namespace talvek {

namespace {

} // namespace

// input refers to the container's own bytes, so these must outlive the reader. Its pos counts the
// compressed bytes used after the signature; the frame offsets, consumed() and the trailer's
// position derive from it. The context may still be null when the constructor fails, which
// ZSTD_freeDCtx accepts.
struct ContainerReader::Decoder {
    ZSTD_DCtx* context = nullptr;
    ZSTD_inBuffer input{};
    ~Decoder() { ZSTD_freeDCtx(context); }
};

namespace {

// The launcher's staging block has the same size.
constexpr std::size_t stagingBytes = 128 * 1024;

std::uint64_t readLittleEndian(const std::uint8_t* bytes, int count)
{
    std::uint64_t value = 0;
    // Starts from the highest byte, so 02 01 gives 0x0102. The caller must have checked that count
    // bytes are there.
    for (int i = count - 1; i >= 0; --i)
        value = (value << 8) | bytes[i];
    return value;
}

// The header of the frame at `frame` (its number counted from 1, for messages): a zstd frame whose
// window the launcher's decoder takes, without a dictionary.
FrameFacts checkFrameHeader(std::span<const std::uint8_t> frame, std::size_t number)
{
    std::string which = number == 1 ? "the frame" : "frame " + std::to_string(number);
    ZSTD_frameHeader header{};
    std::size_t result = ZSTD_getFrameHeader(&header, frame.data(), frame.size());
    if (ZSTD_isError(result))
        throw Error(Fault::badInput, (number == 1 ? std::string("does not hold a zstd frame after the signature: ")
                                                  : "has a frame " + std::to_string(number) + " that is no zstd frame: ") +
                                         ZSTD_getErrorName(result));
    // A positive result is the number of bytes the library wants to see before it can read the
    // header, so the data stops too early.
    if (result != 0)
        throw Error(Fault::badInput, "ends inside " + (number == 1 ? std::string("the frame header") : which + "'s header"));
    // Tested before the dictionary and window, which describe only a real zstd frame.
    if (header.frameType != ZSTD_frame)
        throw Error(Fault::badInput, "holds a skippable frame where the zstd frame belongs");
    if (header.dictID != 0)
        throw Error(Fault::badInput, "has a frame that names dictionary " + std::to_string(header.dictID) +
                                         "; the launcher decodes without one");
    if (header.windowSize > maxWindowSize)
        throw Error(Fault::badInput, "has a frame window of " + std::to_string(header.windowSize) +
                                         " bytes; the launcher decodes windows up to 2^27 + 1 bytes");
    return {header.windowSize, header.checksumFlag != 0};
}

} // namespace

ContainerReader::ContainerReader(std::span<const std::uint8_t> container)
    : container_(container), decoder_(new Decoder)
{
    // The destructor does not run for a constructor that throws, so the decoder is deleted in the
    // handler.
    try {
        if (container.size() < sizeof contract::attachedDataSignature)
            throw Error(Fault::badInput, "is too short for the signature (" + std::to_string(container.size()) +
                                         " bytes)");
        if (std::memcmp(container.data(), contract::attachedDataSignature, sizeof contract::attachedDataSignature) != 0)
            throw Error(Fault::badInput, "does not start with the signature \"VOQ\"");
        std::span<const std::uint8_t> rest = container.subspan(sizeof contract::attachedDataSignature);
        frame_ = checkFrameHeader(rest, 1);
        // The first frame is recorded here; later ones are added by continueIntoNextFrame, which
        // takes the next frame's number from this list's size.
        frameStarts_.push_back({0, 0});
        decoder_->context = ZSTD_createDCtx();
        if (decoder_->context == nullptr)
            throw Error(Fault::badInput, "cannot create a decompression context");
        decoder_->input = {rest.data(), rest.size(), 0};
        staging_.resize(stagingBytes);
    } catch (...) {
        delete decoder_;
        throw;
    }
}

ContainerReader::~ContainerReader()
{
    delete decoder_;
}

std::uint64_t ContainerReader::consumed() const
{
    // Counts what the decoder has taken in, which can be ahead of the data handed out because
    // decoded bytes wait in staging.
    return sizeof contract::attachedDataSignature + decoder_->input.pos;
}

bool ContainerReader::refill()
{
    stagingStart_ = stagingEnd_ = 0;
    // Repeats while a call yields no output, as with an empty frame, so true means that staging
    // holds at least one byte and false that the last frame has ended.
    while (!frameEnded_) {
        ZSTD_outBuffer output{staging_.data(), staging_.size(), 0};
        std::size_t result = ZSTD_decompressStream(decoder_->context, &output, &decoder_->input);
        if (ZSTD_isError(result))
            throw Error(Fault::badInput, std::string("has a frame that does not decode: ") + ZSTD_getErrorName(result));
        // Must be added before continueIntoNextFrame, which records the sum as the next frame's
        // place in the entry stream.
        produced_ += output.pos;
        // A result of 0 means the frame is fully decoded and flushed. Output from that same call
        // is still handed out below.
        if (result == 0)
            frameEnded_ = !continueIntoNextFrame();
        stagingEnd_ = output.pos;
        if (output.pos > 0)
            return true;
        // No output, no input left and an open frame: another call could make no progress, so the
        // loop would never end.
        if (!frameEnded_ && decoder_->input.pos == decoder_->input.size)
            throw Error(Fault::badInput, "ends inside the frame (the compressed data is cut short)");
    }
    return false;
}

// Returns fewer than count bytes only when the stream has ended. A null out discards the bytes,
// though they are still decoded and counted.
std::size_t ContainerReader::take(char* out, std::size_t count)
{
    std::size_t done = 0;
    while (done < count) {
        if (stagingStart_ == stagingEnd_ && !refill())
            break;
        std::size_t piece = std::min(count - done, stagingEnd_ - stagingStart_);
        if (out != nullptr)
            std::memcpy(out + done, staging_.data() + stagingStart_, piece);
        stagingStart_ += piece;
        done += piece;
    }
    decoded_ += done;
    return done;
}

void ContainerReader::takeExactly(char* out, std::size_t count, const char* what)
{
    // entries_ grows only once a header is complete, so the entry being read here is entries_ + 1.
    if (take(out, count) != count)
        streamEnded("inside the " + std::string(what) + " of entry " + std::to_string(entries_ + 1));
}

// The launcher's decoder goes on into a zstd frame that follows an ended one: the entry stream
// may be cut into several frames. Each one's header is held to the first one's rules.
bool ContainerReader::continueIntoNextFrame()
{
    std::span<const std::uint8_t> after = container_.subspan(sizeof contract::attachedDataSignature + decoder_->input.pos);
    // The trailer begins with four zero bytes, which do not match the magic number, so the chain
    // of frames ends there.
    if (after.size() < 4 || readLittleEndian(after.data(), 4) != ZSTD_MAGICNUMBER)
        return false;
    FrameFacts next = checkFrameHeader(after, frameStarts_.size() + 1);
    // Keeps the facts valid for all frames: windows of 1 MiB and 8 MiB report 8 MiB, and one frame
    // without a checksum clears the flag.
    frame_.windowSize = std::max(frame_.windowSize, next.windowSize);
    frame_.checksum = frame_.checksum && next.checksum;
    frameStarts_.push_back({decoder_->input.pos, produced_});
    return true;
}

std::string ContainerReader::frameAfterFrame() const
{
    if (!frameEnded_)
        return {};
    std::span<const std::uint8_t> after = container_.subspan(sizeof contract::attachedDataSignature + decoder_->input.pos);
    if (after.size() < 4)
        return {};
    std::uint64_t magic = readLittleEndian(after.data(), 4);
    // Skippable frames have 16 magic numbers that differ in the low four bits, which the mask
    // leaves out.
    if ((magic & ZSTD_MAGIC_SKIPPABLE_MASK) != ZSTD_MAGIC_SKIPPABLE_START)
        return {};
    const char* kind = "a skippable frame";
    std::size_t size = ZSTD_findFrameCompressedSize(after.data(), after.size());
    return std::string(kind) + (ZSTD_isError(size) ? " (cut short)" : " of " + std::to_string(size) + " bytes");
}

void ContainerReader::streamEnded(const std::string& where)
{
    // Names a skippable frame as the likelier cause when one stands where the stream stops;
    // otherwise only the place is reported.
    if (std::string follower = frameAfterFrame(); !follower.empty())
        throw Error(Fault::badInput, "holds " + follower + " after its last zstd frame, whose content ends " + where +
                                     "; a container holds the record stream in zstd frames only");
    throw Error(Fault::badInput, "has a record stream that ends " + where);
}

std::optional<EntryHeader> ContainerReader::next()
{
    if (endMarkerSeen_)
        return std::nullopt;
    // Unread data has to be decoded to reach the next record. Pieces keep the count within size_t:
    // 300000 bytes go as 131072, 131072 and 37856.
    while (remaining_ > 0) {
        std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, stagingBytes));
        if (take(nullptr, piece) != piece)
            streamEnded("inside the data of entry " + std::to_string(entries_));
        remaining_ -= piece;
    }
    unsigned char unit[2];
    // Uses take rather than takeExactly, because nothing at all means a missing end marker, while
    // a single byte means a name cut in half.
    std::size_t got = take(reinterpret_cast<char*>(unit), 2);
    if (got == 0)
        streamEnded("after " + counted(entries_, "entry", "entries") + ", without its end marker");
    if (got == 1)
        streamEnded("inside the name of entry " + std::to_string(entries_ + 1));
    EntryHeader header;
    for (;;) {
        char16_t value = static_cast<char16_t>(unit[0] | (unit[1] << 8));
        if (value == 0)
            break;
        // Tested before the unit is added, so a name of exactly the maximum length passes, and a
        // damaged stream cannot grow the name without bound.
        if (header.name.size() == maxEntryNameUnits)
            throw Error(Fault::badInput, "has an entry name longer than the launcher's " +
                                             std::to_string(maxEntryNameUnits) + " UTF-16 units (entry " +
                                             std::to_string(entries_ + 1) + ", starting \"" +
                                             displayText(header.name.substr(0, 40)) + "\")");
        header.name.push_back(value);
        takeExactly(reinterpret_cast<char*>(unit), 2, "name");
    }
    if (header.name.empty()) {
        endMarkerSeen_ = true;
        return std::nullopt;
    }
    unsigned char size[8];
    takeExactly(reinterpret_cast<char*>(size), 8, "size");
    header.size = readLittleEndian(size, 8);
    // The stated size is not checked here; data that falls short shows up when it is read or
    // skipped.
    remaining_ = header.size;
    ++entries_;
    return header;
}

std::size_t ContainerReader::read(std::span<char> out)
{
    // Zero comes back for an empty buffer as well as for a finished entry.
    std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, out.size()));
    if (count == 0)
        return 0;
    std::size_t got = take(out.data(), count);
    if (got != count)
        streamEnded("inside the data of entry " + std::to_string(entries_));
    remaining_ -= got;
    return got;
}

std::vector<std::string> ContainerReader::finish()
{
    std::vector<std::string> problems;
    if (!endMarkerSeen_)
        throw Error(Fault::badInput, "was not read up to its end marker");
    std::uint64_t extra = 0;
    try {
        // Draining also brings the decoder to the end of the last frame, so that input.pos below
        // marks where the trailer starts.
        while (std::size_t got = take(nullptr, stagingBytes))
            extra += got;
    } catch (const Error& error) {
        problems.push_back(std::string("after its end marker, the container ") + error.what());
        return problems;
    }
    if (extra != 0)
        problems.push_back(std::to_string(extra) + " bytes of decoded content follow the end marker");
    if (std::string follower = frameAfterFrame(); !follower.empty()) {
        problems.push_back(follower + " follows the last frame where the 12-byte trailer belongs; a container "
                           "holds zstd frames only");
        return problems;
    }
    std::uint64_t frameBytes = decoder_->input.pos;
    std::uint64_t after = container_.size() - sizeof contract::attachedDataSignature - frameBytes;
    if (after < containerTrailerBytes) {
        problems.push_back("the 12-byte trailer after the frame is missing or cut short (" + std::to_string(after) +
                           " bytes follow the frame)");
        // Stops here because the field checks below would read past the container's end.
        return problems;
    }
    const std::uint8_t* trailer = container_.data() + sizeof contract::attachedDataSignature + frameBytes;
    if (readLittleEndian(trailer, 4) != 0)
        problems.push_back("the trailer's first field is not zero");
    // The same sum that containerTrailer writes: 100 bytes of frames give the signature's size
    // plus 104.
    std::uint64_t expected = sizeof contract::attachedDataSignature + frameBytes + 4;
    std::uint64_t stated = readLittleEndian(trailer + 4, 8);
    if (stated != expected)
        problems.push_back("the trailer's size field says " + std::to_string(stated) + " where the frame gives " +
                           std::to_string(expected));
    if (after > containerTrailerBytes)
        problems.push_back(std::to_string(after - containerTrailerBytes) + " bytes follow the trailer");
    return problems;
}

} // namespace talvek
