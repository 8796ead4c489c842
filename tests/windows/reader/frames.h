// The reader tests' attached data: containers around frames made by hand or by the zstd tool,
// served as the launcher's resource, with every decompression call the reader makes recorded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace frames {

// Serves `resource` as the attached data and forgets the calls recorded so far.
void serve(std::string resource);

// One ZSTD_decompressStream call as the reader made it.
struct LibraryCall {
    std::size_t outputCapacity;
    std::size_t produced;
    std::size_t consumed;
    bool error;
};
std::vector<LibraryCall>& libraryCalls();

// "VOQ" + frame + trailer; the usual trailer when none is given.
std::string container(std::string_view frame);
std::string container(std::string_view frame, std::string_view trailer);

// A block of a hand-made frame: stored as it stands, or as one byte repeated (the content there
// must be that byte throughout).
struct Block {
    std::size_t size;
    bool repeated = false;
};
// A frame of such blocks, whose sizes must add up to the content; no content size, no
// checksum, a window of 2^windowLog bytes.
std::string rawFrame(std::string_view content, const std::vector<Block>& blocks, int windowLog = 20);

// A file made at build time by the zstd tool.
std::string frameFile(const char* name);

} // namespace frames
