// The on-disk structures of a PE32+ image that the editor reads and writes. Each lists its fields
// once, in file order; decode and encode walk that list, so no field is found by a bare offset.
// All fields are little-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

namespace talvek::pe::detail {

// Converts PE headers and directory records between file bytes and plain structs one byte at a
// time, so host byte order and struct padding have no effect. Each record's static fields function
// hands its members to a visitor in file order; encodedSize adds up their widths, fieldOffset
// locates one member, and decode and encode move the values. All four depend on that list, so a
// member left out of it or misplaced shifts everything behind it. The functions take bare pointers
// without a length, so bounds must be checked before the call.
inline uint16_t load16(const uint8_t* p)
{
    // Both bytes promote to int before the shift, so the high one is not lost: bytes 0b 02 give
    // 0x0b | 0x200 = 0x20b.
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t load32(const uint8_t* p)
{
    // Widening comes before the shift because a byte of 0x80 or more, promoted only to int, would
    // be shifted into the sign bit.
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
    // The lowest byte goes out first: 0x114 is stored as 14 01 00 00.
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The DOS header's one field the editor needs: where the "PE\0\0" signature is.
struct DosHeader {
    // The field fills bytes 60 to 63, the last four of the header, so input of at least `size`
    // bytes is enough to read it.
    static constexpr uint32_t peOffsetField = 0x3c;
    static constexpr uint32_t size = 64;
};

struct CoffHeader {
    uint16_t machine = 0;
    uint16_t numberOfSections = 0;
    uint32_t timeDateStamp = 0;
    uint32_t pointerToSymbolTable = 0;
    uint32_t numberOfSymbols = 0;
    // Counts the data directories as well as the fixed part. The section table begins this many
    // bytes after the COFF header, so its place must come from this value and not from
    // encodedSize<OptionalHeader64>().
    uint16_t sizeOfOptionalHeader = 0;
    uint16_t characteristics = 0;

    // Self is deduced so that one list serves both a mutable object (decode) and a const one
    // (encode). The comma operator runs the visits left to right, which makes their order here the
    // file layout.
    template <class Self, class Visit> static constexpr void fields(Self& s, Visit&& visit)
    {
        visit(s.machine), visit(s.numberOfSections), visit(s.timeDateStamp), visit(s.pointerToSymbolTable);
        visit(s.numberOfSymbols), visit(s.sizeOfOptionalHeader), visit(s.characteristics);
    }
};

// The fixed part of the PE32+ optional header; the data directories follow it.
struct OptionalHeader64 {
    uint16_t magic = 0;
    uint8_t majorLinkerVersion = 0;
    uint8_t minorLinkerVersion = 0;
    uint32_t sizeOfCode = 0;
    uint32_t sizeOfInitializedData = 0;
    uint32_t sizeOfUninitializedData = 0;
    uint32_t addressOfEntryPoint = 0;
    uint32_t baseOfCode = 0;
    // Eight bytes at offset 24. PE32 has two 4-byte fields in this place, so a PE32 header cannot
    // be decoded with this struct.
    uint64_t imageBase = 0;
    uint32_t sectionAlignment = 0;
    uint32_t fileAlignment = 0;
    uint16_t majorOperatingSystemVersion = 0;
    uint16_t minorOperatingSystemVersion = 0;
    uint16_t majorImageVersion = 0;
    uint16_t minorImageVersion = 0;
    uint16_t majorSubsystemVersion = 0;
    uint16_t minorSubsystemVersion = 0;
    uint32_t win32VersionValue = 0;
    uint32_t sizeOfImage = 0;
    uint32_t sizeOfHeaders = 0;
    uint32_t checkSum = 0;
    uint16_t subsystem = 0;
    uint16_t dllCharacteristics = 0;
    uint64_t sizeOfStackReserve = 0;
    uint64_t sizeOfStackCommit = 0;
    uint64_t sizeOfHeapReserve = 0;
    uint64_t sizeOfHeapCommit = 0;
    uint32_t loaderFlags = 0;
    // The number of DataDirectory records that follow. With the usual 16, the whole optional
    // header is 112 + 16 * 8 = 240 bytes.
    uint32_t numberOfRvaAndSizes = 0;

    static constexpr uint16_t pe32PlusMagic = 0x20b;

    template <class Self, class Visit> static constexpr void fields(Self& s, Visit&& visit)
    {
        visit(s.magic), visit(s.majorLinkerVersion), visit(s.minorLinkerVersion), visit(s.sizeOfCode);
        visit(s.sizeOfInitializedData), visit(s.sizeOfUninitializedData), visit(s.addressOfEntryPoint);
        visit(s.baseOfCode), visit(s.imageBase), visit(s.sectionAlignment), visit(s.fileAlignment);
        visit(s.majorOperatingSystemVersion), visit(s.minorOperatingSystemVersion), visit(s.majorImageVersion);
        visit(s.minorImageVersion), visit(s.majorSubsystemVersion), visit(s.minorSubsystemVersion);
        visit(s.win32VersionValue), visit(s.sizeOfImage), visit(s.sizeOfHeaders), visit(s.checkSum);
        visit(s.subsystem), visit(s.dllCharacteristics), visit(s.sizeOfStackReserve), visit(s.sizeOfStackCommit);
        visit(s.sizeOfHeapReserve), visit(s.sizeOfHeapCommit), visit(s.loaderFlags), visit(s.numberOfRvaAndSizes);
    }
};

// Both fields are zero for a table the image lacks. In the certificate table's entry, rva holds a
// file offset, because that table is not mapped into memory.
struct DataDirectory {
    uint32_t rva = 0;
    uint32_t size = 0;

    template <class Self, class Visit> static constexpr void fields(Self& s, Visit&& visit) { visit(s.rva), visit(s.size); }
};

struct SectionHeader {
    // Padded with zeros, but without a terminator when all eight bytes are used, so it must not be
    // read as a C string.
    std::array<uint8_t, 8> name{};
    uint32_t virtualSize = 0;
    uint32_t virtualAddress = 0;
    // Rounded up to the file alignment, so it can exceed virtualSize; when it is smaller, the
    // loader fills the rest of the section with zeros.
    uint32_t sizeOfRawData = 0;
    uint32_t pointerToRawData = 0;
    uint32_t pointerToRelocations = 0;
    uint32_t pointerToLinenumbers = 0;
    uint16_t numberOfRelocations = 0;
    uint16_t numberOfLinenumbers = 0;
    uint32_t characteristics = 0;

    template <class Self, class Visit> static constexpr void fields(Self& s, Visit&& visit)
    {
        visit(s.name), visit(s.virtualSize), visit(s.virtualAddress), visit(s.sizeOfRawData);
        visit(s.pointerToRawData), visit(s.pointerToRelocations), visit(s.pointerToLinenumbers);
        visit(s.numberOfRelocations), visit(s.numberOfLinenumbers), visit(s.characteristics);
    }
};

// Locates its data twice, by RVA and by file offset. Moving the data within the file means
// pointerToRawData has to change even if the RVA stays.
struct DebugDirectoryEntry {
    uint32_t characteristics = 0;
    uint32_t timeDateStamp = 0;
    uint16_t majorVersion = 0;
    uint16_t minorVersion = 0;
    uint32_t type = 0;
    uint32_t sizeOfData = 0;
    uint32_t addressOfRawData = 0;
    uint32_t pointerToRawData = 0;

    template <class Self, class Visit> static constexpr void fields(Self& s, Visit&& visit)
    {
        visit(s.characteristics), visit(s.timeDateStamp), visit(s.majorVersion), visit(s.minorVersion);
        visit(s.type), visit(s.sizeOfData), visit(s.addressOfRawData), visit(s.pointerToRawData);
    }
};

struct BaseRelocationBlock {
    uint32_t pageRva = 0;
    // Includes this 8-byte header: a block of 12 bytes has (12 - 8) / 2 = 2 relocation entries. A
    // walk over the blocks must reject values below 8, since zero would never advance it.
    uint32_t blockSize = 0;

    template <class Self, class Visit> static constexpr void fields(Self& s, Visit&& visit)
    {
        visit(s.pageRva), visit(s.blockSize);
    }
};

// Its entries follow directly, named ones before numbered ones: 2 named and 3 numbered take 16 + 5
// * 8 = 56 bytes with the table.
struct ResourceDirectoryTable {
    uint32_t characteristics = 0;
    uint32_t timeDateStamp = 0;
    uint16_t majorVersion = 0;
    uint16_t minorVersion = 0;
    uint16_t numberOfNamedEntries = 0;
    uint16_t numberOfIdEntries = 0;

    template <class Self, class Visit> static constexpr void fields(Self& s, Visit&& visit)
    {
        visit(s.characteristics), visit(s.timeDateStamp), visit(s.majorVersion), visit(s.minorVersion);
        visit(s.numberOfNamedEntries), visit(s.numberOfIdEntries);
    }
};

struct ResourceDirectoryEntry {
    uint32_t nameOrId = 0; // high bit: offset of a name, else an id
    // Offsets count from the start of the resource data, with the high bit masked off: 0x80000030
    // is a subdirectory at 0x30.
    uint32_t target = 0; // high bit: offset of a subdirectory, else of a data entry

    template <class Self, class Visit> static constexpr void fields(Self& s, Visit&& visit)
    {
        visit(s.nameOrId), visit(s.target);
    }
};

struct ResourceDataEntry {
    // An RVA within the image, unlike the offsets in the directory entries, so it must be
    // rewritten when the resource data moves to another address.
    uint32_t dataRva = 0;
    uint32_t size = 0;
    uint32_t codePage = 0;
    uint32_t reserved = 0;

    template <class Self, class Visit> static constexpr void fields(Self& s, Visit&& visit)
    {
        visit(s.dataRva), visit(s.size), visit(s.codePage), visit(s.reserved);
    }
};

namespace format {

template <class Field> constexpr uint32_t fieldSize()
{
    // The element count of an array equals its byte count only because the arrays here hold
    // uint8_t.
    if constexpr (std::is_integral_v<Field>)
        return sizeof(Field);
    else
        return static_cast<uint32_t>(std::tuple_size_v<Field>);
}

} // namespace format

// The size of a structure in the file: the sum of its fields.
template <class T> constexpr uint32_t encodedSize()
{
    T value{};
    uint32_t total = 0;
    T::fields(value, [&](auto& field) { total += format::fieldSize<std::remove_cvref_t<decltype(field)>>(); });
    return total;
}

// Where `member` lies in the file form of T.
template <class T, class Member> constexpr uint32_t fieldOffset(Member T::*member)
{
    T value{};
    uint32_t offset = 0, found = 0;
    T::fields(value, [&](auto& field) {
        using Field = std::remove_cvref_t<decltype(field)>;
        // Pointers to different types cannot be compared, so fields of another type are dropped at
        // compile time; the address then tells apart fields of the same type.
        if constexpr (std::is_same_v<Field, Member>)
            if (&field == &(value.*member))
                found = offset;
        offset += format::fieldSize<Field>();
    });
    // Zero is the offset of the first field, and also the result for a member that fields() does
    // not visit.
    return found;
}

// The fields before checkSum add up to 64 bytes; a wrong width or order among them stops the build
// here.
static_assert(fieldOffset(&OptionalHeader64::checkSum) == 64);
static_assert(encodedSize<CoffHeader>() == 20);
static_assert(encodedSize<OptionalHeader64>() == 112);
static_assert(encodedSize<DataDirectory>() == 8);
static_assert(encodedSize<SectionHeader>() == 40);
static_assert(encodedSize<DebugDirectoryEntry>() == 28);
static_assert(encodedSize<BaseRelocationBlock>() == 8);
static_assert(encodedSize<ResourceDirectoryTable>() == 16);
static_assert(encodedSize<ResourceDirectoryEntry>() == 8);
static_assert(encodedSize<ResourceDataEntry>() == 16);

// Reads a T from the start of `bytes`, which the caller has checked to hold encodedSize<T>() bytes.
template <class T> T decode(const uint8_t* bytes)
{
    T value{};
    T::fields(value, [&](auto& field) {
        using Field = std::remove_cvref_t<decltype(field)>;
        if constexpr (std::is_integral_v<Field>) {
            // Collecting in 64 bits keeps every shift defined, up to 56 for the last byte of an
            // 8-byte field.
            uint64_t v = 0;
            for (size_t i = 0; i < sizeof(Field); ++i)
                v |= uint64_t{bytes[i]} << (8 * i);
            field = static_cast<Field>(v);
        } else {
            for (size_t i = 0; i < field.size(); ++i)
                field[i] = bytes[i];
        }
        // Captured by reference, so the position carries over from one field to the next.
        bytes += format::fieldSize<Field>();
    });
    return value;
}

// Writes `value` to the encodedSize<T>() bytes at `out`.
template <class T> void encode(const T& value, uint8_t* out)
{
    T::fields(value, [&](const auto& field) {
        using Field = std::remove_cvref_t<decltype(field)>;
        if constexpr (std::is_integral_v<Field>) {
            for (size_t i = 0; i < sizeof(Field); ++i)
                out[i] = static_cast<uint8_t>(static_cast<uint64_t>(field) >> (8 * i));
        } else {
            for (size_t i = 0; i < field.size(); ++i)
                out[i] = field[i];
        }
        out += format::fieldSize<Field>();
    });
}

} // namespace talvek::pe::detail
