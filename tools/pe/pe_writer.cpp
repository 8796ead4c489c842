// Laying out an image with a new resource tree, then writing it front to back (the strategy is
// described in pe_image.h).
#include <algorithm>
#include <cstring>
#include <istream>
#include <optional>
#include <ostream>

#include "pe_model.h"

namespace talvek::pe::detail {

namespace {

// Largest value that fits the 32-bit fields of the headers. Sizes, file offsets and addresses are
// summed in 64 bits and compared with this before they are narrowed, so an oversized result raises
// an error instead of wrapping.
constexpr uint64_t maxOffset = 0xffffffffu;
constexpr uint32_t maxSections = 96;
constexpr uint32_t maxZeroFill = 1 << 20;
constexpr uint32_t debugEntrySize = encodedSize<DebugDirectoryEntry>();
// A loader maps a section's raw data straight from the file only when it starts on a page
// boundary there; otherwise it may read the whole section in at load, which for tens of megabytes
// of attached data costs a tenth of a second before the program's first instruction (measured
// under wine). The section holding the resource tree therefore starts on such a boundary.
constexpr uint64_t pageSize = 4096;
// Section names are eight bytes wide. The shorter name is padded with zeros, while the other fills
// the field and has no terminator, so both are compared and assigned as whole arrays and not as C
// strings.
constexpr std::array<uint8_t, 8> rsrcName{'.', 'r', 's', 'r', 'c', 0, 0, 0};
constexpr std::array<uint8_t, 8> oldRsrcName{'.', 'o', 'l', 'd', 'r', 's', 'r', 'c'};

// Rounds v up to a multiple of a, which must not be zero. A value already on a multiple stays put:
// with a = 0x200, 0x1201 becomes 0x1400 and 0x1400 stays 0x1400.
uint64_t alignUp(uint64_t v, uint64_t a)
{
    return (v + a - 1) / a * a;
}
// Both ranges are half-open, so ranges that merely touch do not overlap. A patch of 8 bytes at
// 0x1ffc does overlap a section at 0x2000, because it ends at 0x2004.
bool overlaps(uint64_t a, uint64_t aSize, uint64_t b, uint64_t bSize)
{
    return a < b + bSize && b < a + aSize;
}
bool inside(uint64_t address, uint64_t start, uint64_t size)
{
    return address >= start && address < start + size;
}
// A directory in use points into a range when it starts there: that is where a loader looks.
bool pointsInto(DataDirectory d, uint64_t start, uint64_t size)
{
    return d.size != 0 && inside(d.rva, start, size);
}

// The addresses that base relocations patch. A section holding any of them cannot move or be
// rewritten.
std::vector<uint32_t> relocationTargets(const PeImage& image)
{
    std::vector<uint32_t> targets;
    const DataDirectory dir = image.directory(dirBaseRelocations);
    if (dir.rva == 0 || dir.size == 0)
        return targets;
    // The table is a run of blocks, each a page address and a byte count followed by 16-bit
    // entries. Because blockSize is checked against the bytes left before pos advances, the
    // subtraction in the loop condition cannot wrap below zero.
    const std::span<const uint8_t> table = image.bytesAt(dir.rva, dir.size, "base relocation table");
    size_t pos = 0;
    while (table.size() - pos >= encodedSize<BaseRelocationBlock>()) {
        const auto block = decode<BaseRelocationBlock>(table.data() + pos);
        const uint32_t page = block.pageRva, blockSize = block.blockSize;
        // A zero size ends the walk. Without this test, zero filler behind the last block would be
        // reported as a bad block.
        if (blockSize == 0)
            break;
        if (blockSize < encodedSize<BaseRelocationBlock>() || blockSize > table.size() - pos)
            throw Error(Fault::badInput, "base relocation block at RVA " + hex(dir.rva + pos) + " has a bad size " +
                                         hex(blockSize));
        for (size_t e = pos + encodedSize<BaseRelocationBlock>(); e + 2 <= pos + blockSize; e += 2) {
            // The top four bits of an entry are its type and the low twelve an offset in the page.
            // For example, 0xa010 in the block for page 0x3000 has type 10 and gives the target
            // 0x3010.
            const uint16_t fixup = load16(table.data() + e);
            if ((fixup >> 12) == 0)
                continue; // padding
            if ((fixup >> 12) == 4)
                e += 2; // HIGHADJ: the next slot is its operand, not an address
            const uint64_t target = uint64_t{page} + (fixup & 0xfffu);
            // Addresses outside the sections are rejected here, so the later overlap tests against
            // sections cover the whole list of targets.
            if (target > 0xffffffffu || image.sectionAt(static_cast<uint32_t>(target)) < 0)
                throw Error(Fault::badInput, "a base relocation at RVA " + hex(target) + " patches no section");
            targets.push_back(static_cast<uint32_t>(target));
        }
        pos += blockSize;
    }
    return targets;
}

// One section of the output, in address order.
struct OutSection {
    Section header; // final values; the raw data offset is assigned by the layout
    // For a section that holds the tree this covers just the bytes in front of the tree, so it can
    // be much shorter than header.sizeOfRawData. The bytes that no piece covers come out as zeros
    // when the image is streamed.
    std::span<const uint8_t> kept; // input bytes copied to the start of the section
    bool holdsTree = false;
    uint64_t treeOffset = 0; // where the resource tree starts in the section
    int source = -1; // input section index, or -1 for a new one
    int64_t addressShift = 0; // new address minus old
};

// A file range of the input and where it went.
struct Move {
    uint64_t from;
    uint64_t size;
    uint64_t to;
};

// Where input file offset `offset` went; offsets into nothing that was kept stay as they were.
std::optional<uint64_t> movedOffset(const std::vector<Move>& moves, uint64_t offset)
{
    // The first matching range wins. With a move of 0x200 bytes from 0x400 to 0x1000, offset 0x450
    // maps to 0x1050, while 0x600 is just past the range and does not match.
    for (const Move& m : moves)
        if (offset >= m.from && offset < m.from + m.size)
            return m.to + (offset - m.from);
    return std::nullopt;
}
uint64_t mapOffset(const std::vector<Move>& moves, uint64_t offset)
{
    return movedOffset(moves, offset).value_or(offset);
}

// InPlace rewrites the section that holds the old tree from the tree onward. NewSection leaves the
// old tree where it is and adds a section after the last fixed one. ExtendLast appends the tree to
// the last fixed section and serves as the fallback when the header table cannot grow.
enum class Plan { InPlace, NewSection, ExtendLast };

// Plans the output image and returns it as a list of pieces, without writing anything. Sections
// split at tail_: those before it keep their addresses, because code and data refer to them by
// address, and those from it on may slide up to make room. The plan settles which section holds
// the tree, out_ then describes the output sections in address order, and the file layout records
// each copied range as a Move, through which file offsets stored in the headers and the debug
// directory are translated.
class ImageWriter {
public:
    ImageWriter(const PeImage& image, const ResourceDirectory& tree, std::vector<std::string>* warnings)
        : in_(image)
        , tree_(tree)
        , warnings_(warnings)
    {
    }

    // The order of the steps matters. The movable tail depends on the relocation targets, the plan
    // depends on tail_ and treeSize_, and the sections need their final addresses before the tree
    // is serialized, since serialization takes the address at which the tree will sit.
    ImageLayout layOut()
    {
        // Without this slot there is nowhere to record the new tree's address, and writeHeaders
        // indexes the directory list at dirResources without another check.
        if (in_.directories.size() <= dirResources)
            throw Error(Fault::badInput, "the optional header has no resource data directory (NumberOfRvaAndSizes " +
                std::to_string(in_.directories.size()) + ")");
        treeSize_ = resourceTreeSize(tree_);
        if (treeSize_ > maxOffset)
            throw Error(Fault::badInput, "the resources would exceed 4 GiB");
        relocationTargets_ = relocationTargets(in_);
        findMovableTail();
        choosePlan();
        buildSections();
        assignAddresses();
        return placeInFile();
    }

private:
    bool isMovable(size_t i) const
    {
        const Section& s = in_.sections[i];
        // Discardable data that is neither code nor executable is the starting requirement. The
        // checks below then look for things that refer to the section by address: the entry point,
        // the data directories and the relocation targets.
        if (!(s.characteristics & scnDiscardable) || (s.characteristics & (scnCode | scnExecute)))
            return false;
        const uint64_t start = s.virtualAddress, size = s.extent();
        if (in_.optional.addressOfEntryPoint != 0 && inside(in_.optional.addressOfEntryPoint, start, size))
            return false;
        // The certificate entry is skipped because its address field is a file offset in the PE
        // format, not an RVA, so comparing it with section addresses would give chance matches.
        for (unsigned d = 0; d < in_.directories.size(); ++d) {
            const DataDirectory dir = in_.directories[d];
            if (d == dirCertificates || !pointsInto(dir, start, size))
                continue;
            // The relocation table may move with its section if it lies wholly inside it.
            if (d == dirBaseRelocations && dir.rva >= start && uint64_t{dir.rva} + dir.size <= start + size)
                continue;
            return false;
        }
        // Each target is taken as 8 bytes wide, the width of a 64-bit fixup. For narrower fixups
        // this errs on the side of keeping the section where it is.
        return std::none_of(relocationTargets_.begin(), relocationTargets_.end(),
            [&](uint32_t t) { return overlaps(t, 8, start, size); });
    }

    void findMovableTail()
    {
        tail_ = in_.sections.size();
        // Walks back from the end and stops at the first section that must stay, so the movable
        // sections form one unbroken run. A movable section in front of a fixed one is treated as
        // fixed. An image without sections also ends with tail_ at 0 and is refused, which lets
        // later code use sections.front() and tail_ - 1.
        while (tail_ > 0 && isMovable(tail_ - 1))
            --tail_;
        if (tail_ == 0)
            throw Error(Fault::badInput, "every section is movable discardable data; none can hold the resources");
    }

    // Whether the old tree and everything after it in its section may be overwritten.
    bool regionIsFree(uint64_t start, uint64_t size) const
    {
        // An entry point of 0 means the image has none, so it must not count as an address in use.
        if (in_.optional.addressOfEntryPoint != 0 && inside(in_.optional.addressOfEntryPoint, start, size))
            return false;
        // Unlike isMovable, this makes no exception for the relocation table: the region is
        // overwritten, not moved, so a table starting in it would be lost. The resource directory
        // is exempt because it is what gets replaced.
        for (unsigned d = 0; d < in_.directories.size(); ++d)
            if (d != dirCertificates && d != dirResources && pointsInto(in_.directories[d], start, size))
                return false;
        return std::none_of(relocationTargets_.begin(), relocationTargets_.end(),
            [&](uint32_t t) { return overlaps(t, 8, start, size); });
    }

    bool headerHasRoom()
    {
        // Checks that one more section header fits behind the table. With six sections, 40-byte
        // headers and a table at 0x188, the table ends at 0x278 and the new header at 0x2a0; a
        // file alignment of 0x200 then calls for 0x400 bytes of headers.
        const uint64_t tableEnd = in_.sectionTableOffset + uint64_t{sectionHeaderSize} * in_.sections.size();
        const uint64_t needed = tableEnd + sectionHeaderSize;
        if (in_.sections.size() >= maxSections)
            return false;
        newSizeOfHeaders_ = std::max<uint64_t>(in_.optional.sizeOfHeaders, alignUp(needed, in_.optional.fileAlignment));
        // The headers are mapped at the start of the image, so they may grow only up to the
        // address of the first section.
        if (newSizeOfHeaders_ > in_.sections.front().virtualAddress)
            return false;
        for (unsigned d = 0; d < in_.directories.size(); ++d) {
            const DataDirectory dir = in_.directories[d];
            // An entry with an address but no size is tested as one byte, so that data starting
            // exactly at the end of the table still blocks the slot.
            if (d != dirCertificates && dir.rva != 0 &&
                overlaps(dir.rva, std::max<uint32_t>(dir.size, 1), tableEnd, sectionHeaderSize))
                return false;
        }
        // Bytes after the table that something unknown may use are not ours to overwrite.
        for (uint64_t b = tableEnd; b < std::min<uint64_t>(needed, in_.optional.sizeOfHeaders); ++b)
            if (in_.file[b] != 0)
                return false;
        return true;
    }

    void choosePlan()
    {
        const DataDirectory dir = in_.directory(dirResources);
        resourceSection_ = dir.rva != 0 ? in_.sectionAt(dir.rva) : -1;
        newSizeOfHeaders_ = in_.optional.sizeOfHeaders;
        if (resourceSection_ >= 0) {
            const size_t r = static_cast<size_t>(resourceSection_);
            const Section& s = in_.sections[r];
            const uint64_t prefix = dir.rva - s.virtualAddress;
            // The old tree is replaced from its start to the end of its section, so that whole
            // stretch must be unused by anything else. Whatever precedes the tree in the section
            // is kept as the prefix.
            if (regionIsFree(dir.rva, s.virtualAddress + uint64_t{s.extent()} - dir.rva)) {
                const uint64_t contentEnd = uint64_t{s.virtualAddress} + prefix + treeSize_;
                // Growth is unlimited by neighbours when movable sections or nothing follow, as
                // those get new addresses. Otherwise the aligned end must not pass the next
                // section: for a tree at 0x5000, section alignment 0x1000 and the next section at
                // 0x7000, a tree of 0x1f00 bytes fits and one of 0x2001 bytes does not.
                if (r + 1 == tail_ || alignUp(contentEnd, in_.optional.sectionAlignment) <= in_.sections[r + 1].virtualAddress) {
                    plan_ = Plan::InPlace;
                    return;
                }
            }
        }
        plan_ = headerHasRoom() ? Plan::NewSection : Plan::ExtendLast;
        if (plan_ == Plan::ExtendLast) {
            // headerHasRoom may have raised this value before it found a reason to refuse, and no
            // header is added under this plan, so the input's size is restored.
            newSizeOfHeaders_ = in_.optional.sizeOfHeaders;
            // Appending turns the section's zero-filled tail into file bytes; a large one is not worth that.
            const Section& last = in_.sections[tail_ - 1];
            const uint64_t zeros = last.extent() - last.loadedSize();
            const std::string name = last.displayName();
            if (zeros > maxZeroFill)
                throw Error(Fault::badInput, "no room for the resources: no header slot for another section, and the "
                                             "last section, " + name + ", ends in " + std::to_string(zeros) +
                                             " bytes of uninitialized data");
        }
    }

    OutSection copyOf(size_t i) const
    {
        OutSection o;
        o.header = in_.sections[i];
        o.source = static_cast<int>(i);
        if (o.header.sizeOfRawData != 0) // the offset of a section without file data may be anything
            o.kept = in_.file.subspan(o.header.pointerToRawData, o.header.sizeOfRawData);
        return o;
    }

    // Turns o into the section with the tree: cuts the copied bytes to keepBytes and sizes the
    // section to end with the tree. With a tree of 0x500 bytes at offset 0x1240 and a file
    // alignment of 0x200, the virtual size becomes 0x1740 and the raw size 0x1800. It relies on
    // treeSize_ being set.
    void holdTree(OutSection& o, uint64_t treeOffset, uint64_t keepBytes) const
    {
        o.holdsTree = true;
        o.treeOffset = treeOffset;
        o.kept = o.kept.first(std::min<uint64_t>(keepBytes, o.header.loadedSize()));
        const uint64_t content = treeOffset + treeSize_;
        if (alignUp(content, in_.optional.fileAlignment) > maxOffset)
            throw Error(Fault::badInput, "the resource section would exceed 4 GiB");
        o.header.virtualSize = static_cast<uint32_t>(content);
        o.header.sizeOfRawData = static_cast<uint32_t>(alignUp(content, in_.optional.fileAlignment));
        o.header.characteristics |= scnInitializedData | scnRead;
    }

    // Fills out_ in address order, which is also the order of the output's section table: the
    // fixed sections, then the new one if the plan calls for it, then the movable tail.
    void buildSections()
    {
        const size_t last = tail_ - 1;
        for (size_t i = 0; i < tail_; ++i) {
            OutSection o = copyOf(i);
            if (plan_ == Plan::InPlace && static_cast<int>(i) == resourceSection_) {
                const uint64_t prefix = in_.directory(dirResources).rva - o.header.virtualAddress;
                holdTree(o, prefix, prefix);
            }
            // Tools find resources by section name: only the section with the new tree may keep it.
            if (plan_ != Plan::InPlace && o.header.name == rsrcName && !(plan_ == Plan::ExtendLast && i == last))
                o.header.name = oldRsrcName;
            if (plan_ == Plan::ExtendLast && i == last) {
                // The tree starts after the section's full extent in memory, not after its file
                // bytes, so variables in the zero-filled part keep their addresses. With 0x1000
                // file bytes and an extent of 0x1234 the tree goes to 0x1240, and the gap is
                // written as zeros.
                holdTree(o, alignUp(o.header.extent(), 16), o.header.loadedSize());
                warn("no room in the headers for another section: the resources were appended to section " +
                    o.header.displayName() + ", where tools that look for a section named .rsrc will not find them");
            }
            out_.push_back(o);
        }
        if (plan_ == Plan::NewSection) {
            OutSection o;
            o.header.name = rsrcName;
            // A new section takes over the flags of the section that held the old tree, if there
            // was one; holdTree then adds the readable and initialized-data flags in either case.
            o.header.characteristics = resourceSection_ >= 0
                ? in_.sections[static_cast<size_t>(resourceSection_)].characteristics
                : scnInitializedData | scnRead;
            holdTree(o, 0, 0);
            out_.push_back(o);
        }
        for (size_t i = tail_; i < in_.sections.size(); ++i)
            out_.push_back(copyOf(i));
    }

    void assignAddresses()
    {
        uint64_t end = 0; // end of the previous section's address range
        for (size_t k = 0; k < out_.size(); ++k) {
            OutSection& o = out_[k];
            // Fixed sections keep the input address copied into their header. A new section has
            // source -1 and, like the movable ones, is placed at the next section alignment
            // boundary after its predecessor.
            const bool fixed = o.source >= 0 && static_cast<size_t>(o.source) < tail_;
            if (!fixed) {
                const uint64_t address = alignUp(end, in_.optional.sectionAlignment);
                if (address > maxOffset)
                    throw Error(Fault::badInput, "the edited image would exceed 4 GiB of address space");
                if (o.source >= 0)
                    o.addressShift = static_cast<int64_t>(address) - o.header.virtualAddress;
                o.header.virtualAddress = static_cast<uint32_t>(address);
            } else if (o.holdsTree && k + 1 < out_.size() && out_[k + 1].source >= 0 &&
                static_cast<size_t>(out_[k + 1].source) < tail_) {
                // Rewritten in place before a section that stays: keep the address range closed up to it.
                const uint32_t next = out_[k + 1].header.virtualAddress;
                // If the new tree is smaller, the virtual size is stretched to meet the next
                // section. For a section at 0x3000 whose content is 0x500 bytes, with the next one
                // at 0x6000 and an alignment of 0x1000, the virtual size becomes 0x3000. The raw
                // size is unaffected.
                if (alignUp(uint64_t{o.header.virtualAddress} + o.header.virtualSize, in_.optional.sectionAlignment) < next)
                    o.header.virtualSize = next - o.header.virtualAddress;
            }
            end = uint64_t{o.header.virtualAddress} + o.header.extent();
        }
        sizeOfImage_ = alignUp(end, in_.optional.sectionAlignment);
        if (sizeOfImage_ > maxOffset)
            throw Error(Fault::badInput, "the edited image would exceed 4 GiB of address space");
    }

    // File layout: headers, then each section's raw data in address order, then what followed the
    // sections in the input, less a certificate table.
    ImageLayout placeInFile()
    {
        // The headers stay at offset 0, so offsets that point into them map to themselves. Ranges
        // for the sections and the trailing data are added as their places become known.
        std::vector<Move> moves{{0, in_.optional.sizeOfHeaders, 0}};
        uint64_t pos = newSizeOfHeaders_;
        for (OutSection& o : out_) {
            if (o.header.sizeOfRawData == 0)
                continue;
            pos = alignUp(pos,
                o.holdsTree ? std::max<uint64_t>(in_.optional.fileAlignment, pageSize) : in_.optional.fileAlignment);
            // The recorded length is that of the kept bytes, not of the input section. An offset
            // into the replaced part therefore has no match, which patchDebugDirectory uses to
            // detect a directory that would be lost.
            if (o.source >= 0 && !o.kept.empty())
                moves.push_back({in_.sections[static_cast<size_t>(o.source)].pointerToRawData, o.kept.size(), pos});
            o.header.pointerToRawData = static_cast<uint32_t>(pos);
            pos += o.header.sizeOfRawData;
            if (pos > maxOffset)
                throw Error(Fault::badInput, "the edited image would exceed 4 GiB");
        }

        std::vector<Move> trailing;
        for (std::span<const uint8_t> piece : trailingData()) {
            if (piece.empty())
                continue;
            trailing.push_back({static_cast<uint64_t>(piece.data() - in_.file.data()), piece.size(), pos});
            pos += piece.size();
        }
        if (pos > maxOffset)
            throw Error(Fault::badInput, "the edited image would exceed 4 GiB");
        moves.insert(moves.end(), trailing.begin(), trailing.end());

        ImageLayout layout;
        layout.size = pos;
        layout.optionalHeaderOffset = in_.optionalHeaderOffset;
        // The buffer starts out zeroed and is at least as long as the input's headers, so the copy
        // fits and any growth reads as zeros until a section header is written there.
        std::vector<uint8_t>& headers = layout.buffers.emplace_back(static_cast<size_t>(newSizeOfHeaders_));
        std::memcpy(headers.data(), in_.file.data(), in_.optional.sizeOfHeaders);
        layout.optional = writeHeaders(headers, moves);
        layout.pieces.push_back({0, headers, nullptr});
        // Pieces are added in ascending file order, kept bytes before the tree of the same
        // section, because streamImage writes front to back and rejects a piece that starts before
        // its current position.
        for (const OutSection& o : out_) {
            if (o.header.sizeOfRawData == 0)
                continue;
            if (!o.kept.empty())
                layout.pieces.push_back({o.header.pointerToRawData, o.kept, nullptr});
            if (o.holdsTree)
                placeTree(layout, o.header.pointerToRawData + o.treeOffset,
                    static_cast<uint32_t>(o.header.virtualAddress + o.treeOffset));
        }
        for (const Move& m : trailing)
            layout.pieces.push_back({m.to, in_.file.subspan(static_cast<size_t>(m.from), static_cast<size_t>(m.size)), nullptr});
        // Runs last because it looks up the piece that contains the directory, which may be in a
        // section or in any other part already listed.
        patchDebugDirectory(layout, moves);
        return layout;
    }

    // Adds the serialized tables as one piece, held in a buffer the layout owns, and then one
    // piece per leaf. The offset and the rva must name the same spot in the file and in memory.
    void placeTree(ImageLayout& layout, uint64_t offset, uint32_t rva) const
    {
        SerializedTree tree = serializeResourceTree(tree_, rva);
        const std::vector<uint8_t>& tables = layout.buffers.emplace_back(std::move(tree.tables));
        layout.pieces.push_back({offset, tables, nullptr});
        for (const SerializedTree::Datum& datum : tree.data) {
            // A streamed leaf has no bytes here; its piece carries the leaf itself, and the
            // content is read from the caller's stream when the image is written.
            if (datum.leaf->streamedSize)
                layout.pieces.push_back({offset + datum.offset, {}, datum.leaf});
            else
                layout.pieces.push_back({offset + datum.offset, datum.leaf->data, nullptr});
        }
    }

    // The bytes after the last section's raw data, less a certificate table and its alignment padding.
    std::vector<std::span<const uint8_t>> trailingData()
    {
        const uint64_t start = in_.endOfSectionData;
        const std::span<const uint8_t> all = in_.file.subspan(static_cast<size_t>(start));
        const DataDirectory cert = in_.directory(dirCertificates);
        // An empty entry means there is no certificate table, so everything after the sections is
        // carried over without a warning.
        if (cert.rva == 0 && cert.size == 0)
            return {all};
        warn("dropped the Authenticode certificate table (" + std::to_string(cert.size) +
            " bytes): it signed the template, not this output; sign the output again if it needs a signature");
        if (cert.rva < start || uint64_t{cert.rva} + cert.size > in_.file.size())
            return {all};
        std::span<const uint8_t> before =
            in_.file.subspan(static_cast<size_t>(start), static_cast<size_t>(cert.rva - start));
        std::span<const uint8_t> after = in_.file.subspan(uint64_t{cert.rva} + cert.size);
        // The table starts at an 8-byte boundary; zero bytes in front of it are its padding.
        if (before.size() < 8 && std::all_of(before.begin(), before.end(), [](uint8_t b) { return b == 0; }))
            before = {};
        return {before, after};
    }

    // The headers of the output, written into `headers` (a copy of the input's, grown to the new
    // SizeOfHeaders); returns the optional header as written, with a zero checksum.
    OptionalHeader64 writeHeaders(std::vector<uint8_t>& headers, const std::vector<Move>& moves)
    {
        CoffHeader coff = in_.coff;
        coff.numberOfSections = static_cast<uint16_t>(out_.size());
        if (coff.pointerToSymbolTable != 0)
            coff.pointerToSymbolTable = static_cast<uint32_t>(mapOffset(moves, coff.pointerToSymbolTable));
        // The COFF header follows the four-byte PE signature, hence the 4.
        encode(coff, headers.data() + in_.peOffset + 4);

        // Grow or shrink the size fields by what changed, whatever convention the linker used for them.
        int64_t codeDelta = 0, dataDelta = 0;
        // Subtracts the input's raw sizes and then adds the output's, so unchanged sections cancel
        // out. If the resource section grows from 0x600 to 0x1000 raw bytes, the initialized data
        // size rises by 0xa00.
        for (const Section& s : in_.sections) {
            if (s.characteristics & scnCode)
                codeDelta -= s.sizeOfRawData;
            if (s.characteristics & scnInitializedData)
                dataDelta -= s.sizeOfRawData;
        }
        for (const OutSection& o : out_) {
            if (o.header.characteristics & scnCode)
                codeDelta += o.header.sizeOfRawData;
            if (o.header.characteristics & scnInitializedData)
                dataDelta += o.header.sizeOfRawData;
        }
        OptionalHeader64 optional = in_.optional;
        optional.sizeOfCode = static_cast<uint32_t>(optional.sizeOfCode + codeDelta);
        optional.sizeOfInitializedData = static_cast<uint32_t>(optional.sizeOfInitializedData + dataDelta);
        optional.sizeOfImage = static_cast<uint32_t>(sizeOfImage_);
        optional.sizeOfHeaders = static_cast<uint32_t>(newSizeOfHeaders_);
        optional.checkSum = 0;
        encode(optional, headers.data() + in_.optionalHeaderOffset);

        std::vector<DataDirectory> directories = in_.directories;
        for (const OutSection& o : out_)
            if (o.holdsTree)
                directories[dirResources] = {
                    static_cast<uint32_t>(o.header.virtualAddress + o.treeOffset), static_cast<uint32_t>(treeSize_)};
        // The signature covers the input's bytes and cannot match the edited file, so the entry is
        // cleared.
        if (dirCertificates < directories.size())
            directories[dirCertificates] = {};
        const DataDirectory relocations = in_.directory(dirBaseRelocations);
        // The relocation table can sit in a section of the movable tail, so its address follows
        // that section. For a fixed section the shift is 0.
        if (relocations.rva != 0)
            directories[dirBaseRelocations] = {
                static_cast<uint32_t>(relocations.rva + shiftOf(relocations.rva)), relocations.size};
        for (size_t d = 0; d < directories.size(); ++d)
            encode(directories[d], headers.data() + dataDirectoriesOffset(in_) + encodedSize<DataDirectory>() * d);

        for (size_t k = 0; k < out_.size(); ++k) {
            SectionHeader s = out_[k].header;
            if (s.pointerToRelocations != 0)
                s.pointerToRelocations = static_cast<uint32_t>(mapOffset(moves, s.pointerToRelocations));
            if (s.pointerToLinenumbers != 0)
                s.pointerToLinenumbers = static_cast<uint32_t>(mapOffset(moves, s.pointerToLinenumbers));
            encode(s, headers.data() + in_.sectionTableOffset + sectionHeaderSize * k);
        }
        return optional;
    }

    // How far the section holding `rva` moved.
    int64_t shiftOf(uint32_t rva) const
    {
        // The index refers to the input's sections, so it is matched against source and not
        // against the position in out_, which differs once a section is inserted. Addresses
        // outside the sections count as unmoved.
        const int index = in_.sectionAt(rva);
        for (const OutSection& o : out_)
            if (index >= 0 && o.source == index)
                return o.addressShift;
        return 0;
    }

    // Debug directory entries give the file offset of their data; follow it where it moved.
    void patchDebugDirectory(ImageLayout& layout, const std::vector<Move>& moves) const
    {
        const DataDirectory dir = in_.directory(dirDebug);
        if (dir.rva == 0 || dir.size == 0)
            return;
        const std::span<const uint8_t> entries = in_.bytesAt(dir.rva, dir.size, "debug directory");
        // The entries are a view into the input file, so the pointer difference is their input
        // file offset, which is then translated to the output.
        const std::optional<uint64_t> where =
            movedOffset(moves, static_cast<uint64_t>(entries.data() - in_.file.data()));
        uint8_t* out = where ? layout.writableBytes(*where, entries.size()) : nullptr;
        if (!out)
            throw Error(Fault::badInput, "the debug directory lies in data that the edit replaces");
        for (size_t e = 0; e + debugEntrySize <= entries.size(); e += debugEntrySize) {
            // Entries are read from the input and written to the output copy, so the input stays
            // unchanged. Zero fields mean the data has no address or no file offset and are left
            // at zero.
            auto entry = decode<DebugDirectoryEntry>(entries.data() + e);
            if (entry.addressOfRawData != 0)
                entry.addressOfRawData = static_cast<uint32_t>(entry.addressOfRawData + shiftOf(entry.addressOfRawData));
            if (entry.pointerToRawData != 0)
                entry.pointerToRawData = static_cast<uint32_t>(mapOffset(moves, entry.pointerToRawData));
            encode(entry, out + e);
        }
    }

    void warn(std::string text)
    {
        if (warnings_)
            warnings_->push_back(std::move(text));
    }

    // The image and the tree are held by reference and must outlive the writer. warnings_ may be
    // null, in which case warn drops its text.
    const PeImage& in_;
    const ResourceDirectory& tree_;
    std::vector<std::string>* warnings_;
    uint64_t treeSize_ = 0;
    std::vector<uint32_t> relocationTargets_;
    size_t tail_ = 0; // sections from this index on are movable
    int resourceSection_ = -1;
    Plan plan_ = Plan::InPlace;
    uint64_t newSizeOfHeaders_ = 0;
    uint64_t sizeOfImage_ = 0;
    std::vector<OutSection> out_;
};

} // namespace

// The returned layout refers to the input's file bytes, and for streamed resources to leaves of
// the tree, without copying them. Both must stay alive and unchanged until the image has been
// written.
ImageLayout layOutImage(const PeImage& image, const ResourceDirectory& tree, std::vector<std::string>* warnings)
{
    return ImageWriter(image, tree, warnings).layOut();
}

// Returns a pointer through which count bytes at an output offset can be changed, or null if no
// single in-memory piece contains the whole range. Streamed pieces are skipped, as their bytes are
// not in memory.
uint8_t* ImageLayout::writableBytes(uint64_t offset, uint64_t count)
{
    for (Piece& piece : pieces) {
        if (piece.streamed || offset < piece.offset || offset + count > piece.offset + piece.bytes.size())
            continue;
        // A piece is owned by the layout if it starts where one of the buffers starts. Otherwise
        // it views foreign memory such as the input file, so it is copied into a new buffer and
        // redirected there. A second request for the same piece finds that buffer and keeps
        // earlier changes.
        auto owned = std::find_if(
            buffers.begin(), buffers.end(), [&](const std::vector<uint8_t>& b) { return b.data() == piece.bytes.data(); });
        if (owned == buffers.end()) {
            owned = buffers.emplace(buffers.end(), piece.bytes.begin(), piece.bytes.end());
            piece.bytes = *owned;
        }
        return owned->data() + (offset - piece.offset);
    }
    return nullptr;
}

namespace {

// How much of a streamed leaf is held at a time.
constexpr size_t copyPiece = 1 << 20;

// Writes the image's bytes in order and sums them for the checksum.
class ChecksummedOutput {
public:
    explicit ChecksummedOutput(std::ostream& out)
        : out_(out)
    {
    }

    void write(std::span<const uint8_t> bytes)
    {
        if (!out_.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size())))
            throw Error(Fault::io, "cannot write the image");
        checksum_.add(bytes);
        position_ += bytes.size();
    }

    // Pads up to offset and does nothing if the output is already there. This fills alignment gaps
    // between pieces and the unused ends of sections.
    void zerosUpTo(uint64_t offset)
    {
        static const uint8_t zeros[4096] = {};
        while (position_ < offset) {
            const size_t count = static_cast<size_t>(std::min<uint64_t>(offset - position_, sizeof zeros));
            if (!out_.write(reinterpret_cast<const char*>(zeros), static_cast<std::streamsize>(count)))
                throw Error(Fault::io, "cannot write the image");
            checksum_.skipZeros(count);
            position_ += count;
        }
    }

    // Passes count bytes from the stream through a buffer of at most 1 MiB, so a large resource is
    // never held in memory whole. A short read is an error, since the headers already promise the
    // full size.
    void copy(std::istream& in, uint64_t count)
    {
        std::vector<uint8_t> buffer(static_cast<size_t>(std::min<uint64_t>(count, copyPiece)));
        while (count > 0) {
            const size_t piece = static_cast<size_t>(std::min<uint64_t>(count, buffer.size()));
            if (!in.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(piece)))
                throw Error(Fault::io, "the attached data ended " +
                                       std::to_string(count - static_cast<uint64_t>(in.gcount())) +
                                       " bytes early or could not be read");
            write({buffer.data(), piece});
            count -= piece;
        }
    }

    uint64_t position() const { return position_; }
    uint32_t checksum() const { return checksum_.value(); }

private:
    std::ostream& out_;
    PeChecksum checksum_;
    // Counted from the start of the image, not of the stream, so it compares directly with the
    // piece offsets.
    uint64_t position_ = 0;
};

} // namespace

void streamImage(const ImageLayout& layout, std::istream* streamed, std::ostream& out)
{
    // The checksum is known only after the last byte, so the header has to be rewritten at the
    // end. An output that cannot report its position is refused before anything is written. Later
    // seeks are relative to start, so the image may begin in the middle of a stream.
    const std::ostream::pos_type start = out.tellp();
    if (start == std::ostream::pos_type(-1))
        throw Error(Fault::io, "cannot write the image: the output is not seekable");
    ChecksummedOutput image(out);
    for (const ImageLayout::Piece& piece : layout.pieces) {
        if (piece.offset < image.position())
            throw Error(Fault::badInput, "internal error: pieces of the image overlap at offset " + hex(piece.offset));
        image.zerosUpTo(piece.offset);
        if (!piece.streamed)
            image.write(piece.bytes);
        else if (streamed)
            image.copy(*streamed, piece.size());
        else
            throw Error(Fault::badInput, "internal error: no stream for the streamed resource");
    }
    // Covers the padding after the last piece, for instance when the tree ends before its
    // section's aligned raw size.
    image.zerosUpTo(layout.size);

    OptionalHeader64 optional = layout.optional;
    // The bytes summed so far had a zero in the checksum field, as the PE checksum requires.
    // Rewriting just the fixed part of the optional header puts the result in place and leaves the
    // data directories behind it alone.
    optional.checkSum = image.checksum();
    uint8_t bytes[encodedSize<OptionalHeader64>()];
    encode(optional, bytes);
    out.seekp(start + static_cast<std::streamoff>(layout.optionalHeaderOffset));
    out.write(reinterpret_cast<const char*>(bytes), sizeof bytes);
    // Leaves the output positioned after the image, so a caller can go on writing there. The test
    // that follows covers both seeks and the header write, since a failed stream stays failed.
    out.seekp(start + static_cast<std::streamoff>(layout.size));
    if (!out)
        throw Error(Fault::io, "cannot write the image");
}

} // namespace talvek::pe::detail
