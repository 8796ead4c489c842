// The resource tree: reading it from an image, editing one leaf, writing it in a canonical layout.
#include <algorithm>
#include <cstring>
#include <deque>
#include <unordered_set>

#include "pe_model.h"

namespace talvek::pe::detail {

namespace {

// Turns the resource section of an image into an in-memory tree, changes it by type, id and
// language, and lays it out again as bytes. Reading descends recursively from offset 0, and one
// reader carries the visited offsets and the entry budget through the whole walk. Editing finds or
// creates the three levels of a key, keeping named entries ahead of numbered ones. Size
// calculation and writing share one breadth-first layout, so the writer must advance its offsets
// by exactly the steps that layout counted.
constexpr uint32_t highBit = 0x80000000u;
// The root is depth 0, so a directory at depth 16 is still read and one at 17 is refused. This
// bounds the recursion of readDirectory.
constexpr int maxDepth = 16;
constexpr uint32_t directoryHeaderSize = encodedSize<ResourceDirectoryTable>();
constexpr uint32_t entrySize = encodedSize<ResourceDirectoryEntry>();
constexpr uint32_t dataEntrySize = encodedSize<ResourceDataEntry>();

// Integer division drops the remainder: 13 with alignment 8 gives 20 / 8 * 8 = 16, while 16 stays
// 16. The alignment must not be zero.
uint64_t alignUp(uint64_t v, uint64_t a)
{
    return (v + a - 1) / a * a;
}

class TreeReader {
public:
    TreeReader(const PeImage& image, uint32_t rva)
        : image_(image)
    {
        int index = image.sectionAt(rva);
        if (index < 0)
            throw Error(Fault::badInput, "the resource directory at RVA " + hex(rva) + " lies outside every section");
        const Section& s = image.sections[static_cast<size_t>(index)];
        sectionName_ = s.displayName();
        const uint32_t offset = rva - s.virtualAddress;
        if (offset >= s.loadedSize())
            throw Error(Fault::badInput,
                "the resource directory at RVA " + hex(rva) + " lies past the file data of section " + sectionName_);
        // Every offset inside the tree counts from the directory's own start, so the region begins
        // there and not at the section start. The check above keeps it from being empty.
        region_ = image.file.subspan(s.pointerToRawData + offset, s.loadedSize() - offset);
        // A tree whose directories do not overlap has at most one entry per 8 bytes of its section;
        // more would mean directories sharing bytes, which only a hostile file does.
        entryBudget_ = region_.size() / entrySize;
    }

    ResourceDirectory readDirectory(uint32_t offset, int depth)
    {
        if (depth > maxDepth)
            throw Error(Fault::badInput, "the resource tree is nested deeper than " + std::to_string(maxDepth) +
                                         " levels");
        // Any second arrival at an offset is refused, even from a sibling branch that forms no
        // loop. Each directory in the result therefore has exactly one parent.
        if (!visited_.insert(offset).second)
            throw Error(Fault::badInput, "the resource directory at offset " + hex(offset) +
                                         " is reached twice (a loop in the tree)");
        const auto table = decode<ResourceDirectoryTable>(need(offset, directoryHeaderSize, "resource directory"));
        ResourceDirectory dir;
        dir.characteristics = table.characteristics;
        dir.timeDateStamp = table.timeDateStamp;
        dir.majorVersion = table.majorVersion;
        dir.minorVersion = table.minorVersion;
        const uint32_t namedCount = table.numberOfNamedEntries;
        // The sum is held in 32 bits because two 16-bit counts can reach 131070.
        const uint32_t count = namedCount + table.numberOfIdEntries;
        // The budget is shared by the whole tree, not renewed per directory. With a 4096-byte
        // region it starts at 512; a root with 500 entries leaves 12 for everything below it.
        if (count > entryBudget_)
            throw Error(Fault::badInput, "the resource tree has more entries than its section can hold");
        entryBudget_ -= count;
        const uint8_t* entries =
            need(uint64_t{offset} + directoryHeaderSize, uint64_t{entrySize} * count, "resource directory entries");
        // Reserving comes after the budget and bounds checks, so a bogus count cannot trigger an
        // allocation larger than the region could justify.
        dir.entries.reserve(count);
        for (uint32_t k = 0; k < count; ++k) {
            const auto fields = decode<ResourceDirectoryEntry>(entries + entrySize * k);
            ResourceEntry entry;
            entry.named = (fields.nameOrId & highBit) != 0;
            // Named entries must come first. With namedCount 2, entries 0 and 1 need the high bit
            // and all later ones must lack it. Editing and writing rely on this order.
            if (entry.named != (k < namedCount))
                throw Error(Fault::badInput, "the resource directory at offset " + hex(offset) +
                                             " mixes named and numbered entries");
            if (entry.named) {
                const uint32_t nameOffset = fields.nameOrId & ~highBit;
                // The length prefix counts 16-bit units, not bytes, hence the doubling in the next
                // check.
                const uint16_t length = load16(need(nameOffset, 2, "resource name"));
                const uint8_t* units = need(uint64_t{nameOffset} + 2, uint64_t{length} * 2, "resource name");
                entry.name.resize(length);
                for (uint16_t u = 0; u < length; ++u)
                    entry.name[u] = static_cast<char16_t>(load16(units + 2 * u));
            } else {
                if (fields.nameOrId > 0xffff)
                    throw Error(Fault::badInput, "the resource directory at offset " + hex(offset) +
                                                 " has an entry id " + hex(fields.nameOrId) + " above 0xffff");
                entry.id = static_cast<uint16_t>(fields.nameOrId);
            }
            // The high bit of the target picks the kind of child: set means a subdirectory, clear
            // means a data entry. Both offsets are relative to the tree.
            if (fields.target & highBit) {
                entry.directory = std::make_unique<ResourceDirectory>(readDirectory(fields.target & ~highBit, depth + 1));
            } else {
                // The data entry itself is found by tree offset, but the data it describes is
                // given by RVA, so it is looked up through the image and not through region_.
                const auto data = decode<ResourceDataEntry>(need(fields.target, dataEntrySize, "resource data entry"));
                entry.leaf.codePage = data.codePage;
                entry.leaf.reserved = data.reserved;
                // An empty leaf skips the lookup, so its RVA is not checked and its data stays
                // empty.
                if (data.size != 0)
                    entry.leaf.data = image_.bytesAt(data.dataRva, data.size, "resource data");
            }
            dir.entries.push_back(std::move(entry));
        }
        return dir;
    }

private:
    const uint8_t* need(uint64_t offset, uint64_t size, const char* what) const
    {
        // Comparing the size with what remains after the offset avoids a sum that could wrap. In a
        // 120-byte region, offset 100 leaves 20, so a size of 30 throws.
        if (offset > region_.size() || size > region_.size() - offset)
            throw Error(Fault::badInput, std::string(what) + " at offset " + hex(offset) +
                " of the resource tree runs past the end of section " + sectionName_);
        return region_.data() + offset;
    }

    // Held by reference, so the image must outlive the reader.
    const PeImage& image_;
    std::span<const uint8_t> region_;
    std::string sectionName_;
    std::unordered_set<uint32_t> visited_;
    uint64_t entryBudget_ = 0;
};

// The position at which an id entry belongs: after the named entries, before the first larger id.
std::vector<ResourceEntry>::iterator idEntry(ResourceDirectory& dir, uint16_t id, bool& found)
{
    auto it = dir.entries.begin();
    // With ids 1, 3, 6 and a wanted id of 4, this stops at 6, which is where 4 would be inserted.
    while (it != dir.entries.end() && (it->named || it->id < id))
        ++it;
    found = it != dir.entries.end() && !it->named && it->id == id;
    // An unsorted directory may hold the id further on.
    if (!found) {
        // With ids 5, 2 and a wanted id of 2, the walk above stops at 5. Without this second
        // search a duplicate 2 would be inserted.
        auto later =
            std::find_if(it, dir.entries.end(), [&](const ResourceEntry& e) { return !e.named && e.id == id; });
        if (later != dir.entries.end()) {
            found = true;
            return later;
        }
    }
    return it;
}

// Scans in stored order without assuming sorted ids. If an id occurs twice the first one wins, the
// same entry idEntry picks, so lookups and edits agree.
const ResourceEntry* findId(const ResourceDirectory& dir, uint16_t id)
{
    for (const ResourceEntry& e : dir.entries)
        if (!e.named && e.id == id)
            return &e;
    return nullptr;
}

// Finds the entry or creates it in place. The returned reference points into the entries vector,
// so a later insertion into the same directory can invalidate it.
ResourceEntry& childEntry(ResourceDirectory& dir, uint16_t id, bool wantDirectory, const std::string& where)
{
    bool found = false;
    auto it = idEntry(dir, id, found);
    if (found) {
        if ((it->directory != nullptr) != wantDirectory)
            throw Error(Fault::badInput,
                "resource " + where + " is " + (wantDirectory ? "data, not a directory" : "a directory, not data"));
        return *it;
    }
    const size_t ids =
        std::count_if(dir.entries.begin(), dir.entries.end(), [](const ResourceEntry& e) { return !e.named; });
    // The table stores the number of id entries in 16 bits, so 65535 is the most a directory may
    // hold.
    if (ids >= 0xffff)
        throw Error(Fault::badInput, "resource directory " + where + " is full");
    ResourceEntry entry;
    entry.id = id;
    if (wantDirectory)
        entry.directory = std::make_unique<ResourceDirectory>();
    return *dir.entries.insert(it, std::move(entry));
}

// Where each part of a serialized tree goes. Directories are laid out breadth first; data entries,
// names and data follow in the order in which a breadth-first walk meets them.
struct TreeLayout {
    // These pointers refer into the caller's tree, which must stay alive and unchanged while the
    // layout is used.
    std::vector<const ResourceDirectory*> directories;
    std::vector<const ResourceEntry*> leaves;
    uint64_t directoriesSize = 0;
    uint64_t namesSize = 0;
    uint64_t dataSize = 0;

    explicit TreeLayout(const ResourceDirectory& root)
    {
        directories.push_back(&root);
        // The vector doubles as the work queue and grows during the loop. Indexing is needed
        // because push_back may reallocate and would invalidate iterators.
        for (size_t i = 0; i < directories.size(); ++i) {
            const ResourceDirectory* dir = directories[i];
            directoriesSize += directoryHeaderSize + uint64_t{entrySize} * dir->entries.size();
            for (const ResourceEntry& e : dir->entries) {
                // Two bytes for the length plus two per unit. Equal names are counted each time,
                // matching the writer, which does not share them.
                if (e.named)
                    namesSize += 2 + 2 * uint64_t{e.name.size()};
                if (e.directory) {
                    directories.push_back(e.directory.get());
                } else {
                    leaves.push_back(&e);
                    // Padding goes before a leaf, not after it. Leaves of 5 and 3 bytes give 5,
                    // then 8 + 3 = 11.
                    dataSize = alignUp(dataSize, 8) + e.leaf.size();
                }
            }
        }
    }
    uint64_t dataEntriesOffset() const { return directoriesSize; }
    uint64_t namesOffset() const { return directoriesSize + uint64_t{dataEntrySize} * leaves.size(); }
    // Starting the data on a multiple of 8 makes the padding counted in dataSize, which began from
    // 0, equal to the padding at the real offsets.
    uint64_t dataOffset() const { return alignUp(namesOffset() + namesSize, 8); }
    uint64_t total() const { return dataOffset() + dataSize; }
};

} // namespace

ResourceDirectory readResourceTree(const PeImage& image)
{
    const DataDirectory dir = image.directory(dirResources);
    if (dir.rva == 0)
        return {};
    // One reader serves one walk: its visited offsets would make a second read from the root fail.
    TreeReader reader(image, dir.rva);
    return reader.readDirectory(0, 0);
}

// Expects exactly three levels: type, id, language. A missing level or an entry of the wrong kind
// gives null. The pointer refers into the tree, so edits to the tree can invalidate it.
const ResourceLeaf* findLeaf(const ResourceDirectory& root, ResourceKey key)
{
    const ResourceEntry* type = findId(root, key.type);
    if (!type || !type->directory)
        return nullptr;
    const ResourceEntry* name = findId(*type->directory, key.id);
    if (!name || !name->directory)
        return nullptr;
    const ResourceEntry* language = findId(*name->directory, key.language);
    if (!language || language->directory)
        return nullptr;
    return &language->leaf;
}

namespace {

// Each step inserts only into the directory below the previous one, so the earlier references stay
// valid. A wrong-kind or full-directory error can only arise where all the parents already
// existed, so it leaves no half-built branch behind.
ResourceLeaf& leafToSet(ResourceDirectory& root, ResourceKey key)
{
    const std::string where =
        std::to_string(key.type) + "/" + std::to_string(key.id) + "/" + std::to_string(key.language);
    ResourceEntry& type = childEntry(root, key.type, true, std::to_string(key.type));
    ResourceEntry& name =
        childEntry(*type.directory, key.id, true, std::to_string(key.type) + "/" + std::to_string(key.id));
    return childEntry(*name.directory, key.language, false, where).leaf;
}

} // namespace

// Replaces the contents only; an existing leaf keeps its code page and reserved value. Clearing
// streamedSize undoes an earlier setStreamedLeaf.
void setLeaf(ResourceDirectory& root, ResourceKey key, std::span<const uint8_t> data)
{
    ResourceLeaf& leaf = leafToSet(root, key);
    leaf.data = data;
    leaf.streamedSize.reset();
}

void setStreamedLeaf(ResourceDirectory& root, ResourceKey key, uint64_t size)
{
    ResourceLeaf& leaf = leafToSet(root, key);
    leaf.data = {};
    leaf.streamedSize = size;
}

// Erases every entry with this id, duplicates included, along with its subtree. Having none is not
// an error.
void removeResourceType(ResourceDirectory& root, uint16_t type)
{
    std::erase_if(root.entries, [type](const ResourceEntry& e) { return !e.named && e.id == type; });
}

// Needs no base RVA, because the address changes field values but never the layout. The result
// equals the size serializeResourceTree reports for the same tree.
uint64_t resourceTreeSize(const ResourceDirectory& root)
{
    return TreeLayout(root).total();
}

SerializedTree serializeResourceTree(const ResourceDirectory& root, uint32_t baseRva)
{
    const TreeLayout layout(root);
    // Offsets of directories and names share a 32-bit field with the flag bit, so they must stay
    // below it. Leaf data is addressed by RVA instead and is not part of this check.
    if (layout.namesOffset() + layout.namesSize >= highBit)
        throw Error(Fault::badInput, "the resource directory tables would exceed 2 GiB");
    SerializedTree tree;
    tree.size = layout.total();
    // The buffer stops where leaf data begins; the contents of leaves are not copied into it.
    tree.tables.resize(static_cast<size_t>(layout.dataOffset()));
    uint8_t* out = tree.tables.data();
    uint64_t nextDirectory = 0; // offset of the next directory to be placed
    uint64_t nextDataEntry = layout.dataEntriesOffset();
    uint64_t nextName = layout.namesOffset();
    uint64_t nextData = layout.dataOffset();
    // The first child directory follows the root directly: a root with 2 entries takes 16 + 2 * 8
    // = 32 bytes, so that child sits at offset 32.
    uint64_t childOffset = directoryHeaderSize + uint64_t{entrySize} * root.entries.size();

    for (const ResourceDirectory* dir : layout.directories) {
        uint8_t* d = out + nextDirectory;
        nextDirectory += directoryHeaderSize + uint64_t{entrySize} * dir->entries.size();
        const auto named =
            std::count_if(dir->entries.begin(), dir->entries.end(), [](const ResourceEntry& e) { return e.named; });
        // Only the counts are computed here; entries are written in stored order. The table is
        // valid because reading and insertion keep named entries in front.
        encode(ResourceDirectoryTable{dir->characteristics, dir->timeDateStamp, dir->majorVersion, dir->minorVersion,
                   static_cast<uint16_t>(named), static_cast<uint16_t>(dir->entries.size() - static_cast<size_t>(named))},
            d);
        uint8_t* entry = d + directoryHeaderSize;
        for (const ResourceEntry& e : dir->entries) {
            ResourceDirectoryEntry fields;
            if (e.named) {
                fields.nameOrId = highBit | static_cast<uint32_t>(nextName);
                store16(out + nextName, static_cast<uint16_t>(e.name.size()));
                for (size_t u = 0; u < e.name.size(); ++u)
                    store16(out + nextName + 2 + 2 * u, static_cast<uint16_t>(e.name[u]));
                nextName += 2 + 2 * e.name.size();
            } else {
                fields.nameOrId = e.id;
            }
            if (e.directory) {
                // Breadth-first order: children are placed in the order their parents list them.
                fields.target = highBit | static_cast<uint32_t>(childOffset);
                // Advancing by the child's own size keeps this in step with nextDirectory, which
                // reaches the same child later in the outer loop.
                childOffset += directoryHeaderSize + uint64_t{entrySize} * e.directory->entries.size();
            } else {
                fields.target = static_cast<uint32_t>(nextDataEntry);
                // Must round up before the RVA is written and mirror the layout's own padding, or
                // the data would no longer match the reported total.
                nextData = alignUp(nextData, 8);
                // The one place where the base matters: with baseRva 0x5000 and data at tree
                // offset 0x60, the entry stores 0x5060.
                encode(ResourceDataEntry{static_cast<uint32_t>(baseRva + nextData), static_cast<uint32_t>(e.leaf.size()),
                           e.leaf.codePage, e.leaf.reserved},
                    out + nextDataEntry);
                nextDataEntry += dataEntrySize;
                // An empty leaf still gets its data entry but no item in the data list, since
                // there is nothing to write. Other leaves are listed by offset and address, so the
                // source tree must outlive the use of that list.
                if (e.leaf.size() != 0)
                    tree.data.push_back({nextData, &e.leaf});
                nextData += e.leaf.size();
            }
            encode(fields, entry);
            entry += entrySize;
        }
    }
    return tree;
}

} // namespace talvek::pe::detail
