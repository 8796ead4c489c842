// The in-memory model behind pe_image.h: the parsed headers and section table of an image, and its
// resource tree. Internal to talvek_pe (the fuzz target uses it to check its invariants).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "pe_image.h"

namespace talvek::pe::detail {

inline uint16_t load16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t load32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
        (static_cast<uint32_t>(p[3]) << 24);
}
inline void store16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void store32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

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

struct DataDirectory {
    uint32_t rva = 0;
    uint32_t size = 0;
};

struct Section {
    std::array<uint8_t, 8> name{};
    uint32_t virtualSize = 0;
    uint32_t virtualAddress = 0;
    uint32_t sizeOfRawData = 0;
    uint32_t pointerToRawData = 0;
    uint32_t pointerToRelocations = 0;
    uint32_t pointerToLinenumbers = 0;
    uint16_t numberOfRelocations = 0;
    uint16_t numberOfLinenumbers = 0;
    uint32_t characteristics = 0;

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
    uint32_t pointerToSymbolTable = 0;
    uint32_t entryPoint = 0;
    uint32_t sectionAlignment = 0;
    uint32_t fileAlignment = 0;
    uint32_t sizeOfHeaders = 0;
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

// Offsets of header fields, relative to the optional header (PE32+ layout).
inline constexpr uint32_t optSizeOfCode = 4;
inline constexpr uint32_t optSizeOfInitializedData = 8;
inline constexpr uint32_t optEntryPoint = 16;
inline constexpr uint32_t optSectionAlignment = 32;
inline constexpr uint32_t optFileAlignment = 36;
inline constexpr uint32_t optSizeOfImage = 56;
inline constexpr uint32_t optSizeOfHeaders = 60;
inline constexpr uint32_t optCheckSum = 64;
inline constexpr uint32_t optNumberOfRvaAndSizes = 108;
inline constexpr uint32_t optDataDirectories = 112;

PeImage readPeImage(std::span<const uint8_t> file);
// The offset of the "PE\0\0" signature that the DOS header names, checked to lie with the COFF
// header inside `file`. Throws PeError ("not a PE image: ...") otherwise.
uint32_t locatePeHeader(std::span<const uint8_t> file);

// The resource tree. Entries keep their order; a directory owns its subdirectories.
struct ResourceDirectory;

struct ResourceLeaf {
    std::span<const uint8_t> data; // into the input image, or the caller's new data
    uint32_t codePage = 0;
    uint32_t reserved = 0;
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
// needed in ascending id order. Throws PeError when a level on the way is a leaf, not a directory.
void setLeaf(ResourceDirectory& root, ResourceKey key, std::span<const uint8_t> data);

// Serialized size of the tree: directory tables, data entries, names, then the data, each datum
// aligned to 8 bytes.
uint64_t resourceTreeSize(const ResourceDirectory& root);
// Writes the tree to `out` (resourceTreeSize bytes, zeroed beforehand), with data entries giving
// addresses relative to `baseRva`, the address of out[0] in the image.
void writeResourceTree(const ResourceDirectory& root, uint8_t* out, uint32_t baseRva);

} // namespace talvek::pe::detail
