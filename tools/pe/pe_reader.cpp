// Reading and checking the headers and section table of a PE32+ image.
#include <algorithm>
#include <cstdio>

#include "pe_model.h"

namespace talvek::pe::detail {

// The longest result, "0x" with 16 digits and the terminator, takes 19 bytes of the buffer.
std::string hex(uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// Ends at the first zero byte or at the end of the field, so a name that fills the field needs no
// terminator. Other bytes outside printable ASCII become '?', which keeps control characters from
// the input out of error messages.
std::string Section::displayName() const
{
    std::string text;
    for (uint8_t c : name) {
        if (c == 0)
            break;
        text += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
    }
    return text;
}

// The end is exclusive and computed in 64 bits, so a section near 4 GiB does not wrap. A section
// at 0x1000 with extent 0x234 holds 0x1000 to 0x1233; the padding from there to the next section
// belongs to none and gives -1. If ranges overlap, which readImageForResources does not rule out,
// the first in table order wins.
int PeImage::sectionAt(uint32_t rva) const
{
    for (size_t i = 0; i < sections.size(); ++i) {
        const Section& s = sections[i];
        if (rva >= s.virtualAddress && uint64_t{rva} < uint64_t{s.virtualAddress} + s.extent())
            return static_cast<int>(i);
    }
    return -1;
}

std::span<const uint8_t> PeImage::bytesAt(uint32_t rva, uint32_t size, const char* what) const
{
    int index = sectionAt(rva);
    if (index < 0)
        throw Error(Fault::badInput, std::string(what) + " at RVA " + hex(rva) + " lies outside every section");
    const Section& s = sections[static_cast<size_t>(index)];
    // Cannot go below zero, as sectionAt only returns a section that starts at or before rva.
    uint64_t offset = rva - s.virtualAddress;
    // Being inside the section's address range is not enough, since its tail may exist in memory
    // only. With virtual size 0x3000 and raw size 0x200, an address 0x800 into the section is
    // found by sectionAt but has no bytes in the file.
    if (offset + size > s.loadedSize())
        throw Error(Fault::badInput, std::string(what) + " at RVA " + hex(rva) + " (" + std::to_string(size) +
            " bytes) runs past the file data of section " + s.displayName());
    // The result is a view into the input, valid only as long as the caller keeps that memory.
    return file.subspan(static_cast<size_t>(s.pointerToRawData + offset), size);
}

namespace {

// v & (v - 1) clears the lowest set bit, so a single bit leaves zero: 0x200 & 0x1ff is 0, but
// 0x300 & 0x2ff is 0x200. Zero is ruled out separately.
bool isPowerOfTwo(uint32_t v)
{
    return v != 0 && (v & (v - 1)) == 0;
}
// Rounds up to a multiple of a, which must not be zero: 0x1234 with 0x1000 gives 0x2000, and
// 0x2000 stays as it is.
uint64_t alignUp(uint64_t v, uint64_t a)
{
    return (v + a - 1) / a * a;
}

} // namespace

uint32_t locatePeHeader(std::span<const uint8_t> file)
{
    if (file.size() < DosHeader::size)
        throw Error(Fault::badInput, "not a PE image: " + std::to_string(file.size()) +
                                     " bytes, too short for a DOS header");
    if (file[0] != 'M' || file[1] != 'Z')
        throw Error(Fault::badInput, "not a PE image: no MZ signature");
    uint32_t peOffset = load32(file.data() + DosHeader::peOffsetField);
    // Callers decode the COFF header at peOffset + 4 without a test of their own and rely on this
    // one. The sum is widened to 64 bits, as a 32-bit one could wrap for a huge offset and pass.
    if (uint64_t{peOffset} + 4 + encodedSize<CoffHeader>() > file.size())
        throw Error(Fault::badInput, "not a PE image: the PE header offset " + hex(peOffset) +
                                     " lies past the end of the file");
    const uint8_t* p = file.data() + peOffset;
    if (p[0] != 'P' || p[1] != 'E' || p[2] != 0 || p[3] != 0)
        throw Error(Fault::badInput, "not a PE image: no PE signature at offset " + hex(peOffset));
    return peOffset;
}

// Holds for PE32+ only; readImageForResources works out the place itself because PE32 has a
// shorter fixed part.
uint32_t dataDirectoriesOffset(const PeImage& image)
{
    return image.optionalHeaderOffset + encodedSize<OptionalHeader64>();
}

namespace {

// The COFF header and the fixed part of the PE32+ optional header.
void readHeaders(PeImage& image)
{
    const std::span<const uint8_t> file = image.file;
    image.peOffset = locatePeHeader(file);
    image.coff = decode<CoffHeader>(file.data() + image.peOffset + 4);
    image.optionalHeaderOffset = image.peOffset + 4 + encodedSize<CoffHeader>();
    const uint32_t opt = image.optionalHeaderOffset;
    const uint16_t optionalHeaderSize = image.coff.sizeOfOptionalHeader;

    if (optionalHeaderSize < 2 || uint64_t{opt} + 2 > file.size())
        throw Error(Fault::badInput, "not a PE32+ image: no optional header");
    // The magic needs only two bytes and is judged before the full length, so a short PE32 header
    // is reported as the wrong format rather than as too short.
    const uint16_t magic = load16(file.data() + opt);
    if (magic != OptionalHeader64::pe32PlusMagic)
        throw Error(Fault::badInput, "not a PE32+ image: optional header magic " + hex(magic));
    if (optionalHeaderSize < encodedSize<OptionalHeader64>())
        throw Error(Fault::badInput, "optional header of " + std::to_string(optionalHeaderSize) +
                                     " bytes is too short for PE32+");
    // Together with the test above this puts the whole fixed part inside the file. Later steps
    // also rely on it when they check a table against the declared header size only.
    if (uint64_t{opt} + optionalHeaderSize > file.size())
        throw Error(Fault::badInput, "optional header runs past the end of the file");
    image.optional = decode<OptionalHeader64>(file.data() + opt);
}

void readDataDirectories(PeImage& image)
{
    const uint32_t count = image.optional.numberOfRvaAndSizes;
    if (count > 16)
        throw Error(Fault::badInput, "NumberOfRvaAndSizes " + std::to_string(count) + " is above 16");
    // The largest table, 16 entries of 8 bytes after the fixed 112, needs a header of 240 bytes.
    // Fitting the declared size is enough, since readHeaders has checked that size against the
    // file.
    if (encodedSize<OptionalHeader64>() + encodedSize<DataDirectory>() * count > image.coff.sizeOfOptionalHeader)
        throw Error(Fault::badInput, std::to_string(count) + " data directories do not fit an optional header of " +
            std::to_string(image.coff.sizeOfOptionalHeader) + " bytes");
    const uint8_t* table = image.file.data() + dataDirectoriesOffset(image);
    for (uint32_t i = 0; i < count; ++i)
        image.directories.push_back(decode<DataDirectory>(table + encodedSize<DataDirectory>() * i));
}

void checkAlignments(const PeImage& image)
{
    const uint32_t section = image.optional.sectionAlignment, file = image.optional.fileAlignment;
    // This also rules out zero, by which readSection would otherwise divide.
    if (!isPowerOfTwo(section) || !isPowerOfTwo(file))
        throw Error(Fault::badInput,
            "section alignment " + hex(section) + " or file alignment " + hex(file) + " is not a power of two");
    if (section < 0x1000)
        throw Error(Fault::badInput, "section alignment " + hex(section) + " below 4 KiB is not supported");
    if (file < 0x200 || file > 0x10000 || file > section)
        throw Error(Fault::badInput, "file alignment " + hex(file) +
                                     " is outside 0x200..0x10000 or above the section alignment");
}

// One section header, checked against the alignments, the headers, the section before it (whose
// address range ends at previousEnd) and the file's bounds.
Section readSection(const PeImage& image, uint32_t index, uint64_t& previousEnd)
{
    const uint32_t sizeOfHeaders = image.optional.sizeOfHeaders;
    Section s;
    // Fills only the part that Section inherits from the decoded header. The caller has already
    // checked that the whole table lies in the file.
    static_cast<SectionHeader&>(s) =
        decode<SectionHeader>(image.file.data() + image.sectionTableOffset + encodedSize<SectionHeader>() * index);
    const std::string name = "section " + s.displayName();

    if (s.virtualAddress % image.optional.sectionAlignment != 0)
        throw Error(Fault::badInput, name + " starts at RVA " + hex(s.virtualAddress) +
                                     ", not a multiple of the section alignment");
    if (s.virtualAddress < sizeOfHeaders)
        throw Error(Fault::badInput, name + " starts at RVA " + hex(s.virtualAddress) + ", inside the headers");
    if (s.virtualAddress < previousEnd)
        throw Error(Fault::badInput,
            name + " at RVA " + hex(s.virtualAddress) + " overlaps the section before it or is out of address order");
    // Rounded up because a section occupies whole alignment units: one at 0x1000 with extent
    // 0x1234 ends at 0x2234, so the next may start at 0x3000 at the earliest. Gaps between
    // sections are accepted.
    previousEnd = alignUp(uint64_t{s.virtualAddress} + s.extent(), image.optional.sectionAlignment);
    // An end of exactly 4 GiB is refused as well, so every accepted end fits in 32 bits.
    if (previousEnd > 0xffffffffu)
        throw Error(Fault::badInput, name + " reaches past 4 GiB of address space");

    // Without raw data the file offset has no meaning, so it is not checked.
    if (s.sizeOfRawData != 0) {
        if (s.pointerToRawData % image.optional.fileAlignment != 0)
            throw Error(Fault::badInput,
                name + ": raw data offset " + hex(s.pointerToRawData) + " is not a multiple of the file alignment");
        if (s.pointerToRawData < sizeOfHeaders)
            throw Error(Fault::badInput, name + ": raw data at offset " + hex(s.pointerToRawData) +
                                         " overlaps the headers");
        if (uint64_t{s.pointerToRawData} + s.sizeOfRawData > image.file.size())
            throw Error(Fault::badInput, name + ": raw data at offset " + hex(s.pointerToRawData) + " (" +
                std::to_string(s.sizeOfRawData) + " bytes) runs past the end of the file");
    }
    return s;
}

void readSectionTable(PeImage& image)
{
    const uint16_t count = image.coff.numberOfSections;
    if (count == 0)
        throw Error(Fault::badInput, "the image has no sections");
    if (count > 96)
        throw Error(Fault::badInput, std::to_string(count) + " sections, more than the 96 a loader accepts");
    // The table follows the declared size of the optional header, which may be larger than the
    // part decoded here.
    image.sectionTableOffset = image.optionalHeaderOffset + image.coff.sizeOfOptionalHeader;
    const uint64_t tableEnd = uint64_t{image.sectionTableOffset} + uint64_t{encodedSize<SectionHeader>()} * count;
    const uint32_t sizeOfHeaders = image.optional.sizeOfHeaders;
    if (tableEnd > image.file.size())
        throw Error(Fault::badInput, "the section table runs past the end of the file");
    if (sizeOfHeaders > image.file.size())
        throw Error(Fault::badInput, "SizeOfHeaders " + hex(sizeOfHeaders) + " is larger than the file");
    // Section headers have to lie within SizeOfHeaders, because readSection checks addresses and
    // raw data against that value alone to keep them off the table.
    if (tableEnd > sizeOfHeaders)
        throw Error(Fault::badInput, "the section table ends at " + hex(tableEnd) + ", past SizeOfHeaders " +
                                     hex(sizeOfHeaders));

    // Starts at the end of the headers, which is the right answer when no section has raw data.
    image.endOfSectionData = sizeOfHeaders;
    // Zero lets the first section start anywhere past the headers; readSection then advances it
    // from one section to the next.
    uint64_t previousEnd = 0;
    for (uint32_t i = 0; i < count; ++i) {
        image.sections.push_back(readSection(image, i, previousEnd));
        const Section& s = image.sections.back();
        // Raw data need not follow the address order of the table, so the last section is not
        // necessarily the one that ends last in the file.
        if (s.sizeOfRawData != 0)
            image.endOfSectionData = std::max(image.endOfSectionData, uint64_t{s.pointerToRawData} + s.sizeOfRawData);
    }
}

// A directory in use starts in the headers or in a section. One pointing past the image could
// come to point into a section that an edit adds. The entry point, too, lies in a section.
void checkAddresses(const PeImage& image)
{
    for (unsigned d = 0; d < image.directories.size(); ++d) {
        const DataDirectory dir = image.directories[d];
        // The certificate entry is left out because it holds a file offset, not an RVA. An entry
        // with size zero counts as unused, whatever its address.
        if (d != dirCertificates && dir.size != 0 && dir.rva >= image.optional.sizeOfHeaders &&
            image.sectionAt(dir.rva) < 0)
            throw Error(Fault::badInput,
                "data directory " + std::to_string(d) + " at RVA " + hex(dir.rva) + " lies outside every section");
    }
    const uint32_t entryPoint = image.optional.addressOfEntryPoint;
    // Zero stands for an image without an entry point and is accepted.
    if (entryPoint != 0 && image.sectionAt(entryPoint) < 0)
        throw Error(Fault::badInput, "the entry point at RVA " + hex(entryPoint) + " lies outside every section");
}

// Raw data of two sections must not share bytes: the writer moves each one on its own.
void checkRawDataApart(const PeImage& image)
{
    std::vector<const Section*> byOffset;
    for (const Section& s : image.sections)
        if (s.sizeOfRawData != 0)
            byOffset.push_back(&s);
    // The table is in address order, so the check needs its own order by file offset; once sorted,
    // comparing neighbours is enough to find an overlap.
    std::sort(byOffset.begin(), byOffset.end(),
        [](const Section* a, const Section* b) { return a->pointerToRawData < b->pointerToRawData; });
    // Ranges that only touch pass: data at 0x400 of 0x200 bytes may be followed by data at 0x600.
    for (size_t i = 1; i < byOffset.size(); ++i)
        if (uint64_t{byOffset[i - 1]->pointerToRawData} + byOffset[i - 1]->sizeOfRawData >
            byOffset[i]->pointerToRawData)
            throw Error(Fault::badInput, "raw data of sections " + byOffset[i - 1]->displayName() + " and " +
                byOffset[i]->displayName() + " overlap in the file");
}

} // namespace

// The order matters. The directories are counted from the decoded headers, readSection divides by
// the alignments and so needs them checked, and the last two checks need the full section list.
// The result keeps a view of the input, which has to outlive it.
PeImage readPeImage(std::span<const uint8_t> file)
{
    PeImage image;
    image.file = file;
    readHeaders(image);
    readDataDirectories(image);
    checkAlignments(image);
    readSectionTable(image);
    checkAddresses(image);
    checkRawDataApart(image);
    return image;
}

// Unlike readPeImage, this accepts sections that are out of order, overlapping or unaligned, and
// directories that point nowhere. A bad address therefore shows up only when bytesAt is asked for
// it.
PeImage readImageForResources(std::span<const uint8_t> file)
{
    PeImage image;
    image.file = file;
    image.peOffset = locatePeHeader(file);
    image.coff = decode<CoffHeader>(file.data() + image.peOffset + 4);
    image.optionalHeaderOffset = image.peOffset + 4 + encodedSize<CoffHeader>();
    const uint32_t opt = image.optionalHeaderOffset;
    const uint16_t optionalHeaderSize = image.coff.sizeOfOptionalHeader;
    if (optionalHeaderSize < 2 || uint64_t{opt} + optionalHeaderSize > file.size())
        throw Error(Fault::badInput, "the optional header runs past the end of the file");
    // PE32 has 16 bytes fewer before the data directories (4-byte image base and stack and heap
    // sizes, with BaseOfData added).
    const uint16_t magic = load16(file.data() + opt);
    if (magic != OptionalHeader64::pe32PlusMagic && magic != 0x10b)
        throw Error(Fault::badInput, "not a PE32 or PE32+ image: optional header magic " + hex(magic));
    const uint32_t fixedPart = magic == 0x10b ? 96 : encodedSize<OptionalHeader64>();
    if (optionalHeaderSize < fixedPart)
        throw Error(Fault::badInput, "the optional header of " + std::to_string(optionalHeaderSize) +
                                     " bytes is too short");
    // The entry count is the last field of the fixed part in both formats, hence the - 4. A count
    // too large for the header is cut down rather than refused: a PE32 header of 224 bytes has
    // room for (224 - 96) / 8 = 16 entries.
    const uint32_t count = std::min<uint32_t>(load32(file.data() + opt + fixedPart - 4),
        (optionalHeaderSize - fixedPart) / encodedSize<DataDirectory>());
    for (uint32_t i = 0; i < std::min<uint32_t>(count, 16); ++i)
        image.directories.push_back(
            decode<DataDirectory>(file.data() + opt + fixedPart + encodedSize<DataDirectory>() * i));

    image.sectionTableOffset = opt + optionalHeaderSize;
    const uint16_t sections = image.coff.numberOfSections;
    if (uint64_t{image.sectionTableOffset} + uint64_t{encodedSize<SectionHeader>()} * sections > file.size())
        throw Error(Fault::badInput, "the section table runs past the end of the file");
    for (uint32_t i = 0; i < sections; ++i) {
        Section s;
        static_cast<SectionHeader&>(s) =
            decode<SectionHeader>(file.data() + image.sectionTableOffset + encodedSize<SectionHeader>() * i);
        // Tested even when the raw size is zero, so an offset beyond the end of the file is
        // refused here in either case.
        if (uint64_t{s.pointerToRawData} + s.sizeOfRawData > file.size())
            throw Error(Fault::badInput, "section " + s.displayName() + " runs past the end of the file");
        image.sections.push_back(s);
    }
    return image;
}

void PeChecksum::add(std::span<const uint8_t> bytes)
{
    // An empty piece has no bytes[0], which the odd case below reads.
    if (bytes.empty())
        return;
    size_t i = 0;
    // Words are counted from the start of the file, not of the piece, so pieces may be cut
    // anywhere: 01 and then 02 add 0x01 and 0x0200, the same as the word 0x0201.
    if (position_ % 2 != 0) {
        sum_ += uint64_t{bytes[0]} << 8; // the high byte of the word that the last piece began
        i = 1;
    }
    const uint8_t* p = bytes.data();
    const size_t size = bytes.size();
    while (size - i >= 8) {
        // Two 32-bit lanes each collect two words per round; flush them before they can overflow.
        uint64_t lanes = 0;
        // A lane grows by at most 2 * 0xffff per round, so 16384 rounds reach 0x7fff8000, which
        // still fits in its 32 bits.
        const size_t stop = i + std::min<size_t>((size - i) / 8, 16384) * 8;
        for (; i < stop; i += 8) {
            uint64_t v = uint64_t{load32(p + i)} | (uint64_t{load32(p + i + 4)} << 32);
            // The first mask picks words 0 and 2, the shifted one words 1 and 3, so the low lane
            // sums words 0 and 1 and the high lane words 2 and 3.
            lanes += (v & 0x0000ffff0000ffffull) + ((v >> 16) & 0x0000ffff0000ffffull);
        }
        sum_ += (lanes & 0xffffffffu) + (lanes >> 32);
    }
    for (; i + 1 < size; i += 2)
        sum_ += load16(p + i);
    // A leftover byte is the low half of its word. The next piece supplies the high half; at the
    // end of the file it counts as zero.
    if (i < size)
        sum_ += p[i];
    position_ += size;
}

// Zeros add nothing to the sum, but they count towards the length and decide whether the next byte
// is a low or a high one.
void PeChecksum::skipZeros(uint64_t count)
{
    position_ += count;
}

uint32_t PeChecksum::value() const
{
    // The sum is kept exact in 64 bits; folding it at the end gives the same result as adding with
    // end-around carry word by word.
    uint64_t total = sum_;
    // One pass may leave a carry, hence the loop: 0x2fffe becomes 0xfffe + 2 = 0x10000, and that
    // becomes 1.
    while (total > 0xffff)
        total = (total & 0xffff) + (total >> 16);
    return static_cast<uint32_t>(total + position_);
}

} // namespace talvek::pe::detail

namespace talvek::pe {

uint32_t computePeChecksum(std::span<const uint8_t> image)
{
    const uint32_t peOffset = detail::locatePeHeader(image);
    const uint64_t field = detail::checkSumFieldOffset(peOffset);
    // locatePeHeader vouches only for the bytes up to the end of the COFF header, and the checksum
    // field lies beyond them in the optional header.
    if (field + 4 > image.size())
        throw Error(Fault::badInput, "not a PE image: the checksum field lies past the end of the file");
    detail::PeChecksum checksum;
    checksum.add(image.first(static_cast<size_t>(field)));
    // The stored checksum is passed over, so the result is the same whatever the field holds now.
    checksum.skipZeros(4);
    checksum.add(image.subspan(static_cast<size_t>(field + 4)));
    return checksum.value();
}

} // namespace talvek::pe
