// The reader's view of the world in these tests: the attached data comes from memory instead of
// the executable's resources, and every decompression call the reader makes is recorded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace served {

// What the replaced FindResourceA/LoadResource/LockResource/SizeofResource hand out as the
// attached data; none means FindResourceA finds nothing.
void serve(std::string resource);
void serveNothing();

// The arguments of the last FindResourceA call.
struct Lookup {
    const void* module;
    std::uintptr_t name;
    std::uintptr_t type;
    int calls;
};
Lookup lastLookup();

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

} // namespace served
