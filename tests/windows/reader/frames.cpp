/*
 * Builds zstd frames and the containers around them byte by byte, loads ready-made ones from disk,
 * and records how the library is driven while they are decoded. A test passes a container to
 * serve, which forwards it to the served resource and empties the call list. From then on the
 * wrapped decompression function appends one entry per call to that shared list, which
 * libraryCalls exposes by reference, so results must be read before the next serve.
 */
#include "frames.h"

#include <windows.h>
#include <stdio.h>
#include <stdexcept>

#include "served_resource.h"
#include "zstd.h"

namespace frames {

namespace {

std::vector<LibraryCall> calls;

} // namespace

void serve(std::string resource)
{
    served::serve(std::move(resource));
    calls.clear();
}

std::vector<LibraryCall>& libraryCalls()
{
    return calls;
}

std::string container(std::string_view frame)
{
    std::string trailer(4, '\0');
    // Offset in the container at which the frame ends, 3 being the length of "VOQ". It is stored
    // low byte first: a 9-byte frame gives 12, written as 0C and seven zeros.
    std::uint64_t front = 3 + frame.size();
    for (int i = 0; i < 8; ++i)
        trailer += static_cast<char>(front >> (8 * i));
    return container(frame, trailer);
}

std::string container(std::string_view frame, std::string_view trailer)
{
    return "VOQ" + std::string(frame) + std::string(trailer);
}

std::string rawFrame(std::string_view content, const std::vector<Block>& blocks, int windowLog)
{
    std::string frame = "\x28\xB5\x2F\xFD";
    frame += '\0';  // descriptor: window descriptor present, nothing else
    frame += static_cast<char>((windowLog - 10) << 3);
    std::size_t offset = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const Block& block = blocks[i];
        std::string_view part = content.substr(offset, block.size);
        std::uint32_t last = i + 1 == blocks.size() ? 1 : 0;
        std::uint32_t type = block.repeated ? 1 : 0;
        // Size from bit 3 up, type in bits 1 and 2, last flag in bit 0. A final stored block of
        // 131072 bytes gives 0x100001, written as 01 00 10.
        std::uint32_t header = static_cast<std::uint32_t>(block.size << 3) | type << 1 | last;
        frame += static_cast<char>(header);
        frame += static_cast<char>(header >> 8);
        frame += static_cast<char>(header >> 16);
        if (block.repeated) {
            if (part.find_first_not_of(part[0]) != std::string_view::npos)
                throw std::logic_error("a repeated block over varying content");
            frame += part[0];
        } else {
            frame += part;
        }
        offset += block.size;
    }
    if (offset != content.size())
        throw std::logic_error("block sizes do not add up to the content");
    return frame;
}

std::string frameFile(const char* name)
{
    std::string path = std::string(TALVEK_FRAMES_DIR) + "/" + name;
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr)
        throw std::runtime_error("cannot open " + path);
    std::string bytes;
    char piece[65536];
    size_t got;
    while ((got = fread(piece, 1, sizeof piece, file)) > 0)
        bytes.append(piece, got);
    fclose(file);
    return bytes;
}

} // namespace frames

// The library is reached by name: wrapped at link time, so every call the reader makes is seen.
extern "C" {
size_t __real_ZSTD_decompressStream(ZSTD_DCtx* context, ZSTD_outBuffer* output, ZSTD_inBuffer* input);

size_t __wrap_ZSTD_decompressStream(ZSTD_DCtx* context, ZSTD_outBuffer* output, ZSTD_inBuffer* input)
{
    // Positions run on from call to call, so they are saved here to get this call's share by
    // subtraction. The capacity is the whole buffer size, not the room left.
    size_t outputBefore = output->pos, inputBefore = input->pos, capacity = output->size;
    size_t result = __real_ZSTD_decompressStream(context, output, input);
    frames::calls.push_back({capacity, output->pos - outputBefore, input->pos - inputBefore, ZSTD_isError(result) != 0});
    return result;
}
}
