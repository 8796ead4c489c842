/*
 * Puts an in-memory string in the place of a module's resource and logs both the lookup and the
 * decompression calls that follow. The serve functions set the shared state and reset both logs.
 * The four replacement resource functions then answer from it in the usual order: find yields a
 * handle, load passes it on, and lock and size turn it into the bytes and their count. The
 * remaining functions build or load the data to be served.
 */
#include "served_resource.h"

#include <windows.h>
#include <stdio.h>
#include <stdexcept>
#include "zstd.h"

namespace served {

namespace {

std::string resourceBytes;
bool resourcePresent = false;
Lookup lookup{};
std::vector<LibraryCall> calls;

} // namespace

void serve(std::string resource)
{
    resourceBytes = std::move(resource);
    resourcePresent = true;
    lookup = {};
    calls.clear();
}

void serveNothing()
{
    resourceBytes.clear();
    // Not the same as serving an empty string: here the lookup itself fails, while an empty
    // resource is found and has size 0.
    resourcePresent = false;
    lookup = {};
    calls.clear();
}

Lookup lastLookup()
{
    return lookup;
}

std::vector<LibraryCall>& libraryCalls()
{
    return calls;
}

namespace {

HRSRC WINAPI servedFindResourceA(HMODULE module, LPCSTR name, LPCSTR type)
{
    // Recorded before the match is tested, so failed lookups show up too. The count carries on
    // from the previous record until the next serve resets it.
    lookup = {module, reinterpret_cast<std::uintptr_t>(name), reinterpret_cast<std::uintptr_t>(type), lookup.calls + 1};
    // Integer identifiers travel as pointer values, so comparing the pointers is enough and no
    // string is read.
    if (!resourcePresent || name != MAKEINTRESOURCEA(27) || type != MAKEINTRESOURCEA(10))
        return nullptr;
    // The address serves only as a non-null token; the lock and size functions test it for null
    // and never follow it.
    return reinterpret_cast<HRSRC>(&resourceBytes);
}

HGLOBAL WINAPI servedLoadResource(HMODULE, HRSRC resource)
{
    return reinterpret_cast<HGLOBAL>(resource);
}

LPVOID WINAPI servedLockResource(HGLOBAL loaded)
{
    // This points into resourceBytes itself, so it is good only until the next serve or
    // serveNothing changes that string.
    return loaded == nullptr ? nullptr : resourceBytes.data();
}

DWORD WINAPI servedSizeofResource(HMODULE, HRSRC resource)
{
    return resource == nullptr ? 0 : static_cast<DWORD>(resourceBytes.size());
}

} // namespace

std::string container(std::string_view frame)
{
    std::string trailer(4, '\0');
    std::uint64_t front = 3 + frame.size();
    // Low byte first: a 300-byte frame gives 303, or 0x12F, written as 2F 01 and six zeros.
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
    // The exponent sits in the upper five bits, counted from 10, so windowLog must be at least 10:
    // 24 becomes 14 << 3, or 0x70.
    frame += static_cast<char>((windowLog - 10) << 3);
    std::size_t offset = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const Block& block = blocks[i];
        // substr shortens a part that runs past the content, while offset still grows by the full
        // block size; the sum check after the loop catches the difference.
        std::string_view part = content.substr(offset, block.size);
        std::uint32_t last = i + 1 == blocks.size() ? 1 : 0;
        std::uint32_t type = block.repeated ? 1 : 0;
        // Only the low three bytes are written, which leaves 21 bits for the size. A repeated
        // block of 100 that is not the last gives 800 | 2 = 0x322, written as 22 03 00.
        std::uint32_t header = static_cast<std::uint32_t>(block.size << 3) | type << 1 | last;
        frame += static_cast<char>(header);
        frame += static_cast<char>(header >> 8);
        frame += static_cast<char>(header >> 16);
        if (block.repeated) {
            if (part.find_first_not_of(part[0]) != std::string_view::npos)
                throw std::logic_error("a repeated block over varying content");
            // One byte stands for the whole block; the header's size says how often it repeats.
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
    // Binary mode, since text mode on Windows would alter line ends and stop at a 0x1A byte.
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

} // namespace served

// mingw calls imported functions through these pointers; a definition here wins over the
// import library's, so the reader under test reads the served bytes.
extern "C" {
void* __imp_FindResourceA = reinterpret_cast<void*>(&served::servedFindResourceA);
void* __imp_LoadResource = reinterpret_cast<void*>(&served::servedLoadResource);
void* __imp_LockResource = reinterpret_cast<void*>(&served::servedLockResource);
void* __imp_SizeofResource = reinterpret_cast<void*>(&served::servedSizeofResource);

size_t __real_ZSTD_decompressStream(ZSTD_DCtx* context, ZSTD_outBuffer* output, ZSTD_inBuffer* input);

size_t __wrap_ZSTD_decompressStream(ZSTD_DCtx* context, ZSTD_outBuffer* output, ZSTD_inBuffer* input)
{
    size_t outputBefore = output->pos, inputBefore = input->pos, capacity = output->size;
    size_t result = __real_ZSTD_decompressStream(context, output, input);
    // Failed calls are logged as well, with whatever progress the positions show, and the result
    // goes back to the caller unchanged.
    served::calls.push_back({capacity, output->pos - outputBefore, input->pos - inputBefore, ZSTD_isError(result) != 0});
    return result;
}
}
