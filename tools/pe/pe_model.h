// The in-memory model behind pe_image.h: the parsed headers and section table of an image, and its
// resource tree. Internal to talvek_pe (the fuzz target uses it to check its invariants).
#pragma once

#include <array>
#include <deque>
#include <iosfwd>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pe_format.h"
#include "pe_image.h"

namespace talvek::pe::detail {

std::string hex(uint64_t value);

// Data directory indices and section flags that the editor acts upon.
inline constexpr unsigned dirCertificates = 4;
inline constexpr unsigned dirResources = 2;
inline constexpr unsigned dirBaseRelocations = 5;
inline constexpr unsigned dirDebug = 6;
inline constexpr uint32_t scnCode = 0x00000020;
inline constexpr uint32_t scnInitializedData = 0x00000040;
inline constexpr uint32_t scnDiscardable = 0x02000000;
inline constexpr uint32_t scnExecute = 0x20000000;
inline constexpr uint32_t scnRead = 0x40000000;
inline constexpr uint32_t sectionHeaderSize = 40;

struct Section : SectionHeader {
    std::string displayName() const;
    // The address range the section claims: its virtual size, or its raw size when that is zero.
    uint32_t extent() const { return virtualSize != 0 ? virtualSize : sizeOfRawData; }
    // How many bytes at the section's start come from the file.
    uint32_t loadedSize() const
    {
        return virtualSize != 0 && virtualSize < sizeOfRawData ? virtualSize : sizeOfRawData;
    }
};

// The headers and section table of a PE32+ image, checked against the file's bounds.
struct PeImage {
    std::span<const uint8_t> file;
    uint32_t peOffset = 0; // e_lfanew: the "PE\0\0" signature
    uint32_t optionalHeaderOffset = 0;
    uint32_t sectionTableOffset = 0;
    CoffHeader coff;
    OptionalHeader64 optional;
    std::vector<DataDirectory> directories; // NumberOfRvaAndSizes entries, at most 16
    std::vector<Section> sections; // in table order, which is ascending address order
    uint64_t endOfSectionData = 0; // where the raw data of the sections (and headers) end

    DataDirectory directory(unsigned index) const
    {
        return index < directories.size() ? directories[index] : DataDirectory{};
    }
    // Index of the section whose address range holds rva, or -1.
    int sectionAt(uint32_t rva) const;
    // `size` bytes at `rva`, which must lie within the file-backed part of one section.
    std::span<const uint8_t> bytesAt(uint32_t rva, uint32_t size, const char* what) const;
};

// Where the PE checksum field lies, for an image whose "PE\0\0" signature is at peOffset.
constexpr uint64_t checkSumFieldOffset(uint32_t peOffset)
{
    return uint64_t{peOffset} + 4 + encodedSize<CoffHeader>() + fieldOffset(&OptionalHeader64::checkSum);
}

// The PE image checksum of a file fed to it front to back in pieces (the checksum field given as
// zeros): 16-bit one's-complement sum of the little-endian words, plus the file length.
class PeChecksum {
public:
    void add(std::span<const uint8_t> bytes);
    void skipZeros(uint64_t count);
    uint32_t value() const;

private:
    uint64_t sum_ = 0;
    uint64_t position_ = 0;
};

// Where the data directories start in the file.
uint32_t dataDirectoriesOffset(const PeImage& image);

PeImage readPeImage(std::span<const uint8_t> file);
// The data directories and section table of any Windows image, PE32 or PE32+, checked only as far
// as reading resources from it needs (every section's file data within `file`); `optional` is left
// empty. For the programs whose icon and version record are copied, not for images to edit.
PeImage readImageForResources(std::span<const uint8_t> file);
// The offset of the "PE\0\0" signature that the DOS header names, checked to lie with the COFF
// header inside `file`. Throws a badInput Error ("not a PE image: ...") otherwise.
uint32_t locatePeHeader(std::span<const uint8_t> file);

// The resource tree. Entries keep their order; a directory owns its subdirectories.
struct ResourceDirectory;

struct ResourceLeaf {
    std::span<const uint8_t> data; // into the input image, or the caller's new data
    // Set for the caller's new data when it comes from a stream: data is empty then, and the
    // writer copies this many bytes from the stream.
    std::optional<uint64_t> streamedSize;
    uint32_t codePage = 0;
    uint32_t reserved = 0;

    uint64_t size() const { return streamedSize.value_or(data.size()); }
};

struct ResourceEntry {
    bool named = false;
    uint16_t id = 0;
    std::u16string name;
    std::unique_ptr<ResourceDirectory> directory; // set for a subdirectory, else `leaf` applies
    ResourceLeaf leaf;
};

struct ResourceDirectory {
    uint32_t characteristics = 0;
    uint32_t timeDateStamp = 0;
    uint16_t majorVersion = 0;
    uint16_t minorVersion = 0;
    std::vector<ResourceEntry> entries; // named entries first, then id entries
};

// Parses the tree that data directory 2 points to (an empty root when there is none).
ResourceDirectory readResourceTree(const PeImage& image);

// The leaf at type/id/language, or null.
const ResourceLeaf* findLeaf(const ResourceDirectory& root, ResourceKey key);
// Puts `data` at key, replacing a leaf there (its code page is kept) or inserting the entries
// needed in ascending id order. Throws a badInput Error when a level on the way is a leaf, not a directory.
void setLeaf(ResourceDirectory& root, ResourceKey key, std::span<const uint8_t> data);
// As setLeaf, for data of `size` bytes that the caller streams when the image is written.
void setStreamedLeaf(ResourceDirectory& root, ResourceKey key, uint64_t size);

// Removes every resource of `type`.
void removeResourceType(ResourceDirectory& root, uint16_t type);

// Serialized size of the tree: directory tables, data entries, names, then the data, each datum
// aligned to 8 bytes.
uint64_t resourceTreeSize(const ResourceDirectory& root);

// A serialized tree: its tables in memory, its data as references to the leaves.
struct SerializedTree {
    struct Datum {
        uint64_t offset; // from the start of the tree
        const ResourceLeaf* leaf;
    };
    // Directory tables, data entries and names, zero-padded to where the first datum starts.
    std::vector<uint8_t> tables;
    std::vector<Datum> data; // in ascending offset order
    uint64_t size = 0; // resourceTreeSize
};
// The tree laid out with data entries giving addresses relative to `baseRva`, the address of the
// tree's first byte in the image.
SerializedTree serializeResourceTree(const ResourceDirectory& root, uint32_t baseRva);

// An edited image, laid out: the place of every byte is known before the first one is written.
struct ImageLayout {
    struct Piece {
        uint64_t offset;
        std::span<const uint8_t> bytes; // the input image's bytes, or a buffer of the layout
        // Set instead of `bytes` for the leaf whose data the caller streams (streamedSize bytes).
        const ResourceLeaf* streamed = nullptr;
        uint64_t size() const { return streamed ? *streamed->streamedSize : bytes.size(); }
    };
    // In ascending offset order, not overlapping; the bytes between them and up to `size` are zeros.
    std::vector<Piece> pieces;
    uint64_t size = 0;
    // The optional header as written (its checksum zero), rewritten with the checksum at the end.
    OptionalHeader64 optional;
    uint32_t optionalHeaderOffset = 0;
    // What the memory pieces own beyond the input image: headers, tree tables, patched copies.
    std::deque<std::vector<uint8_t>> buffers;

    // `size` bytes at output `offset` that may be changed before writing: they must lie within one
    // memory piece, which becomes a copy of its own. Null when they do not.
    uint8_t* writableBytes(uint64_t offset, uint64_t size);
};

// Lays out `image` with its resource tree replaced by `tree` (the strategy is in pe_image.h).
ImageLayout layOutImage(const PeImage& image, const ResourceDirectory& tree, std::vector<std::string>* warnings);

// Writes the laid-out image to `out` front to back, copying a streamed leaf's data from `streamed`
// in bounded pieces, then rewrites the optional header with the checksum of what it wrote. `out`
// must be seekable. Throws an io Error when `streamed` ends early or `out` fails.
void streamImage(const ImageLayout& layout, std::istream* streamed, std::ostream& out);

} // namespace talvek::pe::detail
