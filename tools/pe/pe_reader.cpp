// Reading and checking the headers and section table of a PE32+ image.
#include <algorithm>
#include <cstdio>

#include "pe_model.h"

namespace talvek::pe::detail {

std::string hex(uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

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
        throw PeError(std::string(what) + " at RVA " + hex(rva) + " lies outside every section");
    const Section& s = sections[static_cast<size_t>(index)];
    uint64_t offset = rva - s.virtualAddress;
    if (offset + size > s.loadedSize())
        throw PeError(std::string(what) + " at RVA " + hex(rva) + " (" + std::to_string(size) +
            " bytes) runs past the file data of section " + s.displayName());
    return file.subspan(static_cast<size_t>(s.pointerToRawData + offset), size);
}

namespace {

bool isPowerOfTwo(uint32_t v)
{
    return v != 0 && (v & (v - 1)) == 0;
}
uint64_t alignUp(uint64_t v, uint64_t a)
{
    return (v + a - 1) / a * a;
}

} // namespace

uint32_t locatePeHeader(std::span<const uint8_t> file)
{
    if (file.size() < 64)
        throw PeError("not a PE image: " + std::to_string(file.size()) + " bytes, too short for a DOS header");
    if (file[0] != 'M' || file[1] != 'Z')
        throw PeError("not a PE image: no MZ signature");
    uint32_t peOffset = load32(file.data() + 0x3c);
    if (uint64_t{peOffset} + 24 > file.size())
        throw PeError("not a PE image: the PE header offset " + hex(peOffset) + " lies past the end of the file");
    const uint8_t* p = file.data() + peOffset;
    if (p[0] != 'P' || p[1] != 'E' || p[2] != 0 || p[3] != 0)
        throw PeError("not a PE image: no PE signature at offset " + hex(peOffset));
    return peOffset;
}

PeImage readPeImage(std::span<const uint8_t> file)
{
    PeImage image;
    image.file = file;
    const uint8_t* data = file.data();
    image.peOffset = locatePeHeader(file);
    const uint32_t coff = image.peOffset + 4;
    const uint16_t numberOfSections = load16(data + coff + 2);
    image.pointerToSymbolTable = load32(data + coff + 8);
    const uint16_t optionalHeaderSize = load16(data + coff + 16);
    image.optionalHeaderOffset = coff + 20;
    const uint32_t opt = image.optionalHeaderOffset;

    if (optionalHeaderSize < 2 || uint64_t{opt} + 2 > file.size())
        throw PeError("not a PE32+ image: no optional header");
    const uint16_t magic = load16(data + opt);
    if (magic != 0x20b)
        throw PeError("not a PE32+ image: optional header magic " + hex(magic));
    if (optionalHeaderSize < optDataDirectories)
        throw PeError("optional header of " + std::to_string(optionalHeaderSize) + " bytes is too short for PE32+");
    if (uint64_t{opt} + optionalHeaderSize > file.size())
        throw PeError("optional header runs past the end of the file");

    image.entryPoint = load32(data + opt + optEntryPoint);
    image.sectionAlignment = load32(data + opt + optSectionAlignment);
    image.fileAlignment = load32(data + opt + optFileAlignment);
    image.sizeOfHeaders = load32(data + opt + optSizeOfHeaders);
    const uint32_t directoryCount = load32(data + opt + optNumberOfRvaAndSizes);
    if (directoryCount > 16)
        throw PeError("NumberOfRvaAndSizes " + std::to_string(directoryCount) + " is above 16");
    if (optDataDirectories + 8 * directoryCount > optionalHeaderSize)
        throw PeError(std::to_string(directoryCount) + " data directories do not fit an optional header of " +
            std::to_string(optionalHeaderSize) + " bytes");
    for (uint32_t i = 0; i < directoryCount; ++i) {
        const uint8_t* d = data + opt + optDataDirectories + 8 * i;
        image.directories.push_back({load32(d), load32(d + 4)});
    }

    if (!isPowerOfTwo(image.sectionAlignment) || !isPowerOfTwo(image.fileAlignment))
        throw PeError("section alignment " + hex(image.sectionAlignment) + " or file alignment " +
            hex(image.fileAlignment) + " is not a power of two");
    if (image.sectionAlignment < 0x1000)
        throw PeError("section alignment " + hex(image.sectionAlignment) + " below 4 KiB is not supported");
    if (image.fileAlignment < 0x200 || image.fileAlignment > 0x10000 || image.fileAlignment > image.sectionAlignment)
        throw PeError(
            "file alignment " + hex(image.fileAlignment) + " is outside 0x200..0x10000 or above the section alignment");

    if (numberOfSections == 0)
        throw PeError("the image has no sections");
    if (numberOfSections > 96)
        throw PeError(std::to_string(numberOfSections) + " sections, more than the 96 a loader accepts");
    image.sectionTableOffset = opt + optionalHeaderSize;
    const uint64_t tableEnd = uint64_t{image.sectionTableOffset} + uint64_t{sectionHeaderSize} * numberOfSections;
    if (tableEnd > file.size())
        throw PeError("the section table runs past the end of the file");
    if (image.sizeOfHeaders > file.size())
        throw PeError("SizeOfHeaders " + hex(image.sizeOfHeaders) + " is larger than the file");
    if (tableEnd > image.sizeOfHeaders)
        throw PeError(
            "the section table ends at " + hex(tableEnd) + ", past SizeOfHeaders " + hex(image.sizeOfHeaders));

    image.endOfSectionData = image.sizeOfHeaders;
    uint64_t previousEnd = 0;
    for (uint32_t i = 0; i < numberOfSections; ++i) {
        const uint8_t* h = data + image.sectionTableOffset + sectionHeaderSize * i;
        Section s;
        std::copy(h, h + 8, s.name.begin());
        s.virtualSize = load32(h + 8);
        s.virtualAddress = load32(h + 12);
        s.sizeOfRawData = load32(h + 16);
        s.pointerToRawData = load32(h + 20);
        s.pointerToRelocations = load32(h + 24);
        s.pointerToLinenumbers = load32(h + 28);
        s.numberOfRelocations = load16(h + 32);
        s.numberOfLinenumbers = load16(h + 34);
        s.characteristics = load32(h + 36);
        const std::string name = "section " + s.displayName();

        if (s.virtualAddress % image.sectionAlignment != 0)
            throw PeError(
                name + " starts at RVA " + hex(s.virtualAddress) + ", not a multiple of the section alignment");
        if (s.virtualAddress < image.sizeOfHeaders)
            throw PeError(name + " starts at RVA " + hex(s.virtualAddress) + ", inside the headers");
        if (s.virtualAddress < previousEnd)
            throw PeError(name + " at RVA " + hex(s.virtualAddress) +
                " overlaps the section before it or is out of address order");
        previousEnd = alignUp(uint64_t{s.virtualAddress} + s.extent(), image.sectionAlignment);
        if (previousEnd > 0xffffffffu)
            throw PeError(name + " reaches past 4 GiB of address space");

        if (s.sizeOfRawData != 0) {
            if (s.pointerToRawData % image.fileAlignment != 0)
                throw PeError(
                    name + ": raw data offset " + hex(s.pointerToRawData) + " is not a multiple of the file alignment");
            if (s.pointerToRawData < image.sizeOfHeaders)
                throw PeError(name + ": raw data at offset " + hex(s.pointerToRawData) + " overlaps the headers");
            const uint64_t rawEnd = uint64_t{s.pointerToRawData} + s.sizeOfRawData;
            if (rawEnd > file.size())
                throw PeError(name + ": raw data at offset " + hex(s.pointerToRawData) + " (" +
                    std::to_string(s.sizeOfRawData) + " bytes) runs past the end of the file");
            image.endOfSectionData = std::max(image.endOfSectionData, rawEnd);
        }
        image.sections.push_back(s);
    }

    // A directory in use starts in the headers or in a section. One pointing past the image could
    // come to point into a section that an edit adds.
    for (unsigned d = 0; d < image.directories.size(); ++d) {
        const DataDirectory dir = image.directories[d];
        if (d != dirCertificates && dir.size != 0 && dir.rva >= image.sizeOfHeaders && image.sectionAt(dir.rva) < 0)
            throw PeError(
                "data directory " + std::to_string(d) + " at RVA " + hex(dir.rva) + " lies outside every section");
    }
    if (image.entryPoint != 0 && image.sectionAt(image.entryPoint) < 0)
        throw PeError("the entry point at RVA " + hex(image.entryPoint) + " lies outside every section");

    // Raw data of two sections must not share bytes: the writer moves each one on its own.
    std::vector<const Section*> byOffset;
    for (const Section& s : image.sections)
        if (s.sizeOfRawData != 0)
            byOffset.push_back(&s);
    std::sort(byOffset.begin(), byOffset.end(),
        [](const Section* a, const Section* b) { return a->pointerToRawData < b->pointerToRawData; });
    for (size_t i = 1; i < byOffset.size(); ++i)
        if (uint64_t{byOffset[i - 1]->pointerToRawData} + byOffset[i - 1]->sizeOfRawData >
            byOffset[i]->pointerToRawData)
            throw PeError("raw data of sections " + byOffset[i - 1]->displayName() + " and " +
                byOffset[i]->displayName() + " overlap in the file");
    return image;
}

} // namespace talvek::pe::detail

namespace talvek::pe {

uint32_t computePeChecksum(std::span<const uint8_t> image)
{
    const uint32_t peOffset = detail::locatePeHeader(image);
    const uint64_t field = uint64_t{peOffset} + 24 + detail::optCheckSum;
    if (field + 4 > image.size())
        throw PeError("not a PE image: the checksum field lies past the end of the file");

    // Sum of all little-endian 16-bit words, kept exact in 64 bits; folding it at the end gives the
    // same result as adding with end-around carry word by word.
    const uint8_t* p = image.data();
    const size_t size = image.size();
    uint64_t total = 0;
    size_t i = 0;
    while (size - i >= 8) {
        // Two 32-bit lanes each collect two words per round; flush them before they can overflow.
        uint64_t lanes = 0;
        const size_t stop = i + std::min<size_t>((size - i) / 8, 16384) * 8;
        for (; i < stop; i += 8) {
            uint64_t v = uint64_t{detail::load32(p + i)} | (uint64_t{detail::load32(p + i + 4)} << 32);
            lanes += (v & 0x0000ffff0000ffffull) + ((v >> 16) & 0x0000ffff0000ffffull);
        }
        total += (lanes & 0xffffffffu) + (lanes >> 32);
    }
    for (; i + 1 < size; i += 2)
        total += detail::load16(p + i);
    if (i < size)
        total += p[i];
    for (uint64_t b = field; b < field + 4; ++b)
        total -= uint64_t{p[b]} << (8 * (b & 1));

    while (total > 0xffff)
        total = (total & 0xffff) + (total >> 16);
    return static_cast<uint32_t>(total + size);
}

} // namespace talvek::pe
