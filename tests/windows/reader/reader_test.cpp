// The attached data reader: what it asks of the library, and the bytes it hands out.
#include <gtest/gtest.h>

#include <io.h>
#include <stdio.h>
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "launcher/base/state.h"
#include "payload/reader.h"
#include "frames.h"
#include "served_resource.h"

namespace {

using frames::container;
using frames::libraryCalls;
using frames::rawFrame;
using frames::serve;

constexpr std::size_t staging = 131072;

// Content whose every stretch differs from the others, so a byte out of place shows.
std::string numberedContent(std::size_t size)
{
    std::string content;
    for (std::uint32_t i = 0; content.size() < size; ++i)
        content += std::to_string(i * 2654435761u) + ",";
    content.resize(size);
    return content;
}

std::string read(std::size_t count)
{
    std::string bytes(count, '\0');
    readAttachedBytes(bytes.data(), count);
    return bytes;
}

// Reads size bytes in requests that follow pattern, over and over.
std::string readInPattern(std::size_t size, const std::vector<std::size_t>& pattern)
{
    std::string bytes(size, '\0');
    std::size_t done = 0;
    for (std::size_t i = 0; done < size; ++i) {
        std::size_t count = std::min(pattern[i % pattern.size()], size - done);
        readAttachedBytes(bytes.data() + done, count);
        done += count;
    }
    return bytes;
}

// The decode failure goes to standard output; a death test sees standard error only.
void sendStdoutToStderr()
{
    _dup2(_fileno(stderr), _fileno(stdout));
}

constexpr const char* decodeFailure = "^Error, couldn't decode attached data\\.\r?\n$";

TEST(Reader, ZeroByteRequestMakesNoLibraryCall)
{
    // Only the signature: the compressed input is used up from the start.
    serve("VOQ");
    openAttachedData();
    served::Lookup lookup = served::lastLookup();
    EXPECT_EQ(lookup.module, nullptr);
    EXPECT_EQ(lookup.name, 27u);
    EXPECT_EQ(lookup.type, 10u);  // RT_RCDATA
    readAttachedBytes(nullptr, 0);
    EXPECT_TRUE(libraryCalls().empty());
    closeAttachedData();

    // Without a trailer, reading the whole content uses the input up as well.
    std::string content = numberedContent(200000);
    serve("VOQ" + rawFrame(content, {{staging}, {200000 - staging}}));
    openAttachedData();
    EXPECT_EQ(read(content.size()), content);
    std::size_t callsAfterContent = libraryCalls().size();
    ZSTD_inBuffer input = state.compressedInput;
    ZSTD_outBuffer output = state.stagingBuffer;
    EXPECT_EQ(input.pos, input.size);
    readAttachedBytes(nullptr, 0);
    EXPECT_EQ(libraryCalls().size(), callsAfterContent);
    EXPECT_EQ(state.compressedInput.pos, input.pos);
    EXPECT_EQ(state.stagingBuffer.pos, output.pos);
    EXPECT_EQ(state.stagingBuffer.size, output.size);
    closeAttachedData();
}

TEST(Reader, RequestsAreServedAcrossRefills)
{
    // Stored blocks of exactly the staging size: each refill fills the staging block.
    std::string content = numberedContent(4 * staging);
    serve(container(rawFrame(content, {{staging}, {staging}, {staging}, {staging}})));
    openAttachedData();

    EXPECT_EQ(read(staging - 10), content.substr(0, staging - 10));
    ASSERT_EQ(libraryCalls().size(), 1u);
    EXPECT_EQ(libraryCalls()[0].produced, staging);
    EXPECT_EQ(state.stagingBuffer.size - state.stagingBuffer.pos, 10u);

    // 10 bytes left: they, and 32758 from the next refill.
    EXPECT_EQ(read(32768), content.substr(staging - 10, 32768));
    ASSERT_EQ(libraryCalls().size(), 2u);
    EXPECT_EQ(libraryCalls()[1].outputCapacity, staging);
    EXPECT_EQ(state.stagingBuffer.pos, 32758u);

    // Requests that fit what is staged make no call at all.
    std::size_t offset = staging + 32758;
    for (std::size_t count : {2, 8, 2, 32768}) {
        EXPECT_EQ(read(count), content.substr(offset, count));
        offset += count;
    }
    EXPECT_EQ(libraryCalls().size(), 2u);

    // One request over the rest: served by as many refills as it takes.
    EXPECT_EQ(read(content.size() - offset), content.substr(offset));
    EXPECT_EQ(libraryCalls().size(), 4u);
    closeAttachedData();
}

TEST(Reader, OneByteLeftIsTakenBeforeTheNextRefill)
{
    std::string content = numberedContent(2 * staging);
    serve(container(rawFrame(content, {{staging}, {staging}})));
    openAttachedData();
    EXPECT_EQ(read(staging - 1), content.substr(0, staging - 1));
    EXPECT_EQ(read(2), content.substr(staging - 1, 2));
    EXPECT_EQ(libraryCalls().size(), 2u);
    EXPECT_EQ(read(staging - 1), content.substr(staging + 1));
    closeAttachedData();
}

// A frame cut after a block whose decoding filled the staging block: the input is used up while
// the library still holds decoded bytes. (A complete frame never gets there: the library keeps
// its last input byte back until everything is flushed.)
std::string cutAfterFilledRefill(const std::string& content)
{
    std::string frame = rawFrame(content + "tail", {{100000}, {staging, true}, {4}});
    return "VOQ" + frame.substr(0, frame.size() - 7);
}

TEST(Reader, FilledRefillAllowsAnotherAfterTheInputIsUsedUp)
{
    std::string content = numberedContent(100000) + std::string(staging, 'z');
    serve(cutAfterFilledRefill(content));
    openAttachedData();
    EXPECT_EQ(read(content.size()), content);
    ASSERT_EQ(libraryCalls().size(), 2u);
    EXPECT_EQ(libraryCalls()[0].produced, staging);
    EXPECT_EQ(libraryCalls()[0].consumed, state.compressedInput.size);
    EXPECT_EQ(libraryCalls()[1].consumed, 0u);
    closeAttachedData();
}

struct PastTheEnd {
    const char* name;
    std::string resource;
    std::vector<std::size_t> requests;
};

TEST(ReaderDeathTest, ReadingPastTheContentFailsInsteadOfHanging)
{
    std::string content = numberedContent(2 * staging);
    std::string exact = rawFrame(content, {{staging}, {staging}});
    std::string cut = numberedContent(100000) + std::string(staging, 'z');
    std::size_t cliContent = frames::frameFile("content.bin").size();
    const PastTheEnd cases[] = {
        // The trailer is taken for the start of another frame.
        {"trailer, one request", container(exact), {content.size() + 1}},
        {"zstd tool frame, trailer", container(frames::frameFile("l3c.zst")), {cliContent, 32768}},
        // No trailer: the input is used up; a refill that filled the staging block allows one more.
        {"no trailer, one request", "VOQ" + exact, {content.size() + 1}},
        {"no trailer, after the content", "VOQ" + exact, {content.size(), 2}},
        {"cut frame, one request", cutAfterFilledRefill(cut), {cut.size() + 1}},
        // The permission to refill without input ends with the request that filled the block.
        {"cut frame, next request", cutAfterFilledRefill(cut), {staging, 1}},
    };
    for (const PastTheEnd& c : cases) {
        SCOPED_TRACE(c.name);
        serve(c.resource);
        EXPECT_EXIT(
            {
                sendStdoutToStderr();
                openAttachedData();
                for (std::size_t count : c.requests) {
                    std::string sink(count, '\0');
                    readAttachedBytes(sink.data(), count);
                }
                exit(0);
            },
            ::testing::ExitedWithCode(2), decodeFailure);
    }
}

TEST(ReaderDeathTest, SignatureOnlyFailsOnTheFirstNonEmptyRequest)
{
    serve("VOQ");
    EXPECT_EXIT(
        {
            sendStdoutToStderr();
            openAttachedData();
            readAttachedBytes(nullptr, 0);
            fputs("empty request returned\n", stdout);
            std::string sink(1, '\0');
            readAttachedBytes(sink.data(), 1);
            exit(0);
        },
        ::testing::ExitedWithCode(2), "^empty request returned\r?\nError, couldn't decode attached data\\.\r?\n$");
}

struct CliFrame {
    const char* file;
    bool checksum;
    bool contentSize;
};

const CliFrame cliFrames[] = {
    {"l1.zst", false, true},   {"l1c.zst", true, true},   {"l3.zst", false, false}, {"l3c.zst", true, false},
    {"l19.zst", false, true}, {"l19c.zst", true, true}, {"l22c.zst", true, false},
};

TEST(Reader, FramesOfTheZstdToolDecodeByteExact)
{
    std::string content = frames::frameFile("content.bin");
    const std::vector<std::vector<std::size_t>> patterns = {{2}, {8}, {32768}, {2, 2, 2, 8, 32768, 1, 32768, 777}};
    for (const CliFrame& frame : cliFrames) {
        SCOPED_TRACE(frame.file);
        std::string bytes = frames::frameFile(frame.file);
        // The fixture is what its name says: the descriptor's checksum and content size bits.
        ASSERT_GT(bytes.size(), 5u);
        unsigned char descriptor = static_cast<unsigned char>(bytes[4]);
        EXPECT_EQ((descriptor & 0x04) != 0, frame.checksum);
        EXPECT_EQ((descriptor & 0xC0) != 0 || (descriptor & 0x20) != 0, frame.contentSize);
        for (const auto& pattern : patterns) {
            serve(container(bytes));
            openAttachedData();
            EXPECT_TRUE(readInPattern(content.size(), pattern) == content) << "pattern starting " << pattern[0];
            closeAttachedData();
        }
    }
}

TEST(Reader, TrailerIsNeverExaminedWithinTheContent)
{
    std::string content = frames::frameFile("content.bin");
    std::string frame = frames::frameFile("l19c.zst");
    const std::string trailers[] = {
        std::string(12, '\0'),
        std::string(12, '\xFF'),
        std::string("\x50\x2A\x4D\x18\xFF\xFF\xFF\x0F\0\0\0\0", 12),  // a skippable frame's start
        std::string("\x28\xB5\x2F\xFD\x00\x88\x01\x00\x00\x00\x00\x00", 12),  // a frame's start
        std::string(),
        std::string(1000, 'x'),
    };
    serve(container(frame));
    openAttachedData();
    ASSERT_EQ(readInPattern(content.size(), {32768}), content);
    std::vector<frames::LibraryCall> usual = libraryCalls();
    closeAttachedData();
    for (const std::string& trailer : trailers) {
        SCOPED_TRACE(trailer.size());
        serve(container(frame, trailer));
        openAttachedData();
        EXPECT_TRUE(readInPattern(content.size(), {32768}) == content);
        ASSERT_EQ(libraryCalls().size(), usual.size());
        for (std::size_t i = 0; i < usual.size(); ++i) {
            EXPECT_EQ(libraryCalls()[i].produced, usual[i].produced);
            EXPECT_EQ(libraryCalls()[i].consumed, usual[i].consumed);
        }
        closeAttachedData();
    }
}

} // namespace
