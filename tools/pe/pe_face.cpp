// Icon groups, version records, manifests and certificate tables, read from images and .ico files
// and made anew.
#include "pe_face.h"

#include <algorithm>

#include "pe_model.h"

namespace talvek::pe {

namespace {

using detail::hex;
using detail::load16;
using detail::load32;
using detail::ResourceDirectory;
using detail::ResourceEntry;

constexpr uint32_t groupHeaderSize = 6;
constexpr uint32_t groupEntrySize = 14;
constexpr uint32_t icoEntrySize = 16;

// Marked noreturn because callers go on as if the condition they tested held, with no return after
// the call.
[[noreturn]] void damaged(const std::string& reason)
{
    throw Error(Fault::badInput, reason);
}

// The entry of the root's directory for `type`, or null.
const ResourceDirectory* typeDirectory(const ResourceDirectory& root, uint16_t type)
{
    // Named entries are passed over, since their id does not identify a type.
    for (const ResourceEntry& e : root.entries)
        if (!e.named && e.id == type)
            return e.directory.get();
    return nullptr;
}

// The leaf below a name entry: the one of `language` when there is one, else the first.
const detail::ResourceLeaf* languageLeaf(const ResourceEntry& name, std::optional<uint16_t> language = {})
{
    // A name entry may hold its data directly, without a language level; that leaf then serves for
    // whichever language was asked.
    if (!name.directory)
        return &name.leaf;
    const detail::ResourceLeaf* first = nullptr;
    for (const ResourceEntry& e : name.directory->entries) {
        if (e.directory)
            continue;
        if (language && !e.named && e.id == *language)
            return &e.leaf;
        if (!first)
            first = &e.leaf;
    }
    // Null when the directory holds no leaf, so callers must test the result.
    return first;
}

// The parsed image together with its resource tree. `image` must stay declared before `root`:
// members are initialised in order of declaration, and the tree is read from the image.
struct Tree {
    detail::PeImage image;
    ResourceDirectory root;

    explicit Tree(std::span<const uint8_t> file)
        : image(detail::readImageForResources(file)), root(detail::readResourceTree(image))
    {
    }
};

std::vector<uint8_t> copyOf(std::span<const uint8_t> bytes)
{
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

void append16(std::vector<uint8_t>& out, uint16_t value)
{
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

void append32(std::vector<uint8_t>& out, uint32_t value)
{
    append16(out, static_cast<uint16_t>(value));
    append16(out, static_cast<uint16_t>(value >> 16));
}

// `what` names the directory: "the icon group", or for an .ico file "the icon directory", where
// a file that does not start like one is no icon file at all.
void checkIconHeader(std::span<const uint8_t> bytes, uint32_t entrySize, const std::string& what)
{
    // The size test stands first so that the two loads, and the count read below, stay inside the
    // bytes.
    if (bytes.size() < groupHeaderSize || load16(bytes.data()) != 0 || load16(bytes.data() + 2) != 1)
        damaged(entrySize == icoEntrySize ? "is not an icon file (.ico): it does not start with an icon directory"
                                          : what + " does not start with an icon directory (reserved 0, type 1)");
    const uint16_t count = load16(bytes.data() + 4);
    if (count == 0)
        damaged(what + " holds no images");
    // Once this has passed, callers can index every entry without a further check. A group of 3
    // images needs 6 + 14 * 3 = 48 bytes, an .ico file 6 + 16 * 3 = 54.
    if (groupHeaderSize + uint64_t{entrySize} * count > bytes.size())
        damaged(what + " names " + std::to_string(count) + " images, more than its " +
                std::to_string(bytes.size()) + " bytes hold");
}

} // namespace

// Takes the first icon group in the tree, then finds each image it names among the icon resources.
// A file without a group gives none, while a group whose directory is malformed or whose image is
// missing is an error. The image bytes are copied, so the result does not depend on `file` staying
// alive.
std::optional<IconGroup> firstIconGroup(std::span<const uint8_t> file)
{
    const Tree tree(file);
    const ResourceDirectory* groups = typeDirectory(tree.root, resourceTypeIconGroup);
    if (!groups || groups->entries.empty())
        return std::nullopt;
    const ResourceEntry& name = groups->entries.front();
    const detail::ResourceLeaf* leaf = languageLeaf(name);
    if (!leaf)
        return std::nullopt;
    const std::span<const uint8_t> directory = leaf->data;
    checkIconHeader(directory, groupEntrySize, "the icon group");
    // The images are looked up in the language of the group's first entry, so that a file with
    // several languages does not mix them; languageLeaf falls back to the first leaf when an image
    // lacks that language. Without a language level this stays empty.
    std::optional<uint16_t> language;
    if (name.directory && !name.directory->entries.empty() && !name.directory->entries.front().named)
        language = name.directory->entries.front().id;
    const ResourceDirectory* icons = typeDirectory(tree.root, resourceTypeIcon);
    IconGroup group;
    for (uint16_t i = 0; i < load16(directory.data() + 4); ++i) {
        const uint8_t* entry = directory.data() + groupHeaderSize + groupEntrySize * i;
        IconImage icon;
        std::copy(entry, entry + icon.entry.size(), icon.entry.begin());
        // The id follows the 12 bytes that both entry formats share, and is kept apart from them
        // so that iconGroupDirectory can write it back after the entry.
        icon.id = load16(entry + 12);
        const detail::ResourceLeaf* image = nullptr;
        if (icons)
            for (const ResourceEntry& e : icons->entries)
                if (!e.named && e.id == icon.id)
                    image = languageLeaf(e, language);
        // A group with a gap would be of no use to whoever writes it into another file, so the
        // whole read fails.
        if (!image)
            damaged("the icon group names icon image " + std::to_string(icon.id) + ", which the file lacks");
        icon.bytes = copyOf(image->data);
        group.images.push_back(std::move(icon));
    }
    return group;
}

// Turns an .ico file into the same form firstIconGroup gives, so that iconGroupResources can write
// either. An .ico entry says where its image lies in the file, and a group entry names a resource
// id instead.
IconGroup readIconFile(std::span<const uint8_t> file)
{
    checkIconHeader(file, icoEntrySize, "the icon directory");
    IconGroup group;
    const uint16_t count = load16(file.data() + 4);
    for (uint16_t i = 0; i < count; ++i) {
        const uint8_t* entry = file.data() + groupHeaderSize + icoEntrySize * i;
        const uint32_t size = load32(entry + 8), offset = load32(entry + 12);
        // The sum is made in 64 bits, as a 32-bit one could wrap and pass. An image must also
        // start behind the directory: with 2 images that is 6 + 16 * 2 = 38, so an offset of 37 is
        // refused.
        if (size == 0 || uint64_t{offset} + size > file.size() || offset < groupHeaderSize + icoEntrySize * count)
            damaged("image " + std::to_string(i + 1) + " of the icon directory (" + std::to_string(size) +
                    " bytes at offset " + hex(offset) + ") lies outside the file's " + std::to_string(file.size()) +
                    " bytes of images");
        IconImage icon;
        std::copy(entry, entry + icon.entry.size(), icon.entry.begin());
        icon.bytes = copyOf(file.subspan(offset, size));
        // An .ico file has no ids, so the images are numbered from 1 in file order, which also
        // keeps them distinct.
        icon.id = static_cast<uint16_t>(i + 1);
        group.images.push_back(std::move(icon));
    }
    return group;
}

// Takes the first name of the type and its first leaf, whatever their id and language. None when
// the type is absent or has no leaf; otherwise a copy of the bytes.
std::optional<std::vector<uint8_t>> firstResource(std::span<const uint8_t> file, uint16_t type)
{
    const Tree tree(file);
    const ResourceDirectory* names = typeDirectory(tree.root, type);
    if (!names || names->entries.empty())
        return std::nullopt;
    const detail::ResourceLeaf* leaf = languageLeaf(names->entries.front());
    if (!leaf)
        return std::nullopt;
    return copyOf(leaf->data);
}

// The reverse of the parsing in firstIconGroup: reserved word 0, type 1, the count, then for each
// image its shared entry bytes and its id. The ids must be those under which the images are
// stored, as iconGroupResources sees to.
std::vector<uint8_t> iconGroupDirectory(const IconGroup& group)
{
    std::vector<uint8_t> out;
    append16(out, 0);
    append16(out, 1);
    append16(out, static_cast<uint16_t>(group.images.size()));
    for (const IconImage& image : group.images) {
        out.insert(out.end(), image.entry.begin(), image.entry.end());
        append16(out, image.id);
    }
    return out;
}

std::vector<Resource> iconGroupResources(const IconGroup& group)
{
    std::vector<Resource> resources;
    // The group gets the fixed id and language of the face, while the images keep their own ids,
    // because the directory refers to them by those.
    resources.push_back({{resourceTypeIconGroup, faceResourceId, faceLanguage}, iconGroupDirectory(group)});
    for (const IconImage& image : group.images) {
        // A group may name one image twice; it is stored once.
        if (std::none_of(resources.begin(), resources.end(),
                         [&](const Resource& r) { return r.key.type == resourceTypeIcon && r.key.id == image.id; }))
            resources.push_back({{resourceTypeIcon, image.id, faceLanguage}, image.bytes});
    }
    return resources;
}

// Describes the images in directory order, for instance "32x32 32-bit". It needs just the group
// directory, not the images themselves.
std::vector<std::string> iconGroupSizes(std::span<const uint8_t> directory)
{
    checkIconHeader(directory, groupEntrySize, "the icon group");
    std::vector<std::string> sizes;
    for (uint16_t i = 0; i < load16(directory.data() + 4); ++i) {
        IconImage image;
        std::copy_n(directory.data() + groupHeaderSize + groupEntrySize * i, image.entry.size(), image.entry.begin());
        // The bit count lies at offset 6 of an entry. Zero means that the entry does not state it,
        // and it is then left out of the text.
        const uint16_t bits = load16(image.entry.data() + 6);
        sizes.push_back(std::to_string(image.width()) + "x" + std::to_string(image.height()) +
                        (bits != 0 ? " " + std::to_string(bits) + "-bit" : ""));
    }
    return sizes;
}

namespace {

// One node of a version record: its length, value length, type (1 for text), key, value and
// children, each aligned to 4 bytes from the record's start.
std::vector<uint8_t> versionNode(std::u16string_view key, uint16_t type, std::span<const uint8_t> value,
                                 uint16_t valueLength, std::span<const uint8_t> children)
{
    std::vector<uint8_t> out(6);
    for (char16_t unit : key)
        append16(out, static_cast<uint16_t>(unit));
    append16(out, 0);
    out.resize((out.size() + 3) & ~std::size_t{3});
    out.insert(out.end(), value.begin(), value.end());
    // The children were aligned from their own start, so that start has to fall on a multiple of 4
    // for them to be aligned in the node too. A node without children gets no padding at its end.
    if (!children.empty()) {
        out.resize((out.size() + 3) & ~std::size_t{3});
        out.insert(out.end(), children.begin(), children.end());
    }
    // Every length in a record is 16 bits wide: a node that would pass that cannot be written.
    if (out.size() > 0xffff)
        damaged("the version record's node " + std::string(key.begin(), key.end()) + " would have " +
                std::to_string(out.size()) + " bytes, more than the 65535 a version record holds");
    detail::store16(out.data(), static_cast<uint16_t>(out.size()));
    detail::store16(out.data() + 2, valueLength);
    detail::store16(out.data() + 4, type);
    return out;
}

// A node that follows another is aligned to 4 bytes.
void appendNode(std::vector<uint8_t>& out, const std::vector<uint8_t>& node)
{
    // Padding goes in front of the node, not behind it, so it belongs to no node's own length and
    // the last child leaves none.
    out.resize((out.size() + 3) & ~std::size_t{3});
    out.insert(out.end(), node.begin(), node.end());
}

std::vector<uint8_t> stringNode(std::u16string_view key, std::u16string_view text)
{
    std::vector<uint8_t> value;
    for (char16_t unit : text)
        append16(value, static_cast<uint16_t>(unit));
    append16(value, 0);
    // A text's value length counts UTF-16 units with the closing zero, not bytes. The cast loses
    // nothing in a record that gets written: a text too long for 16 bits also takes more than
    // 65535 bytes, and versionNode refuses it.
    return versionNode(key, 1, value, static_cast<uint16_t>(text.size() + 1), {});
}

// A node as it lies in the record. The key is copied, but value and children are views, so the
// record must outlive them; versionTree makes a form that owns its bytes.
struct VersionNode {
    std::u16string key;
    uint16_t type = 0;
    uint16_t valueLength = 0;
    std::span<const uint8_t> value; // from the aligned end of the key to the first child
    std::span<const uint8_t> children;
};

// Reads the node at `at` and sets `next` to where a sibling would start. Offsets are aligned from
// the start of `bytes`, which agrees with the whole record because child spans themselves begin at
// a multiple of 4.
VersionNode readVersionNode(std::span<const uint8_t> bytes, std::size_t at, std::size_t& next)
{
    if (at + 6 > bytes.size())
        damaged("the version record's node at offset " + hex(at) + " runs past its end");
    const std::size_t length = load16(bytes.data() + at), valueLength = load16(bytes.data() + at + 2);
    const uint16_t type = load16(bytes.data() + at + 4);
    // A length below the 6-byte header is refused also because it could leave `next` where it was,
    // and versionChildren would then loop without end.
    if (length < 6 || at + length > bytes.size())
        damaged("the version record's node at offset " + hex(at) + " has length " + std::to_string(length) +
                ", outside its " + std::to_string(bytes.size()) + " bytes");
    const std::size_t end = at + length;
    VersionNode node;
    node.type = type;
    node.valueLength = static_cast<uint16_t>(valueLength);
    std::size_t pos = at + 6;
    for (;; pos += 2) {
        if (pos + 2 > end)
            damaged("the version record's key at offset " + hex(at) + " has no end");
        const char16_t unit = load16(bytes.data() + pos);
        if (unit == 0)
            break;
        node.key += unit;
    }
    // Skips the closing zero, then rounds up to 4. A node may stop right after its key without
    // padding, so the result is held to the node's end and the subtraction below cannot go
    // negative.
    pos = std::min((pos + 2 + 3) & ~std::size_t{3}, end);
    // Text values count UTF-16 units; some compilers count bytes there, so the children start
    // where the value's own length says, taken generously.
    const std::size_t valueBytes = std::min(type == 1 ? 2 * valueLength : valueLength, end - pos);
    node.value = bytes.subspan(pos, valueBytes);
    const std::size_t childrenStart = std::min((pos + valueBytes + 3) & ~std::size_t{3}, end);
    node.children = bytes.subspan(childrenStart, end - childrenStart);
    // May lie up to 3 bytes past the end when the last node has no padding; the loop in
    // versionChildren tests for that before it reads on.
    next = (end + 3) & ~std::size_t{3};
    return node;
}

std::vector<VersionNode> versionChildren(std::span<const uint8_t> children)
{
    std::vector<VersionNode> nodes;
    std::size_t at = 0;
    // Fewer than 6 bytes cannot hold another node and are taken as padding.
    while (at + 6 <= children.size()) {
        std::size_t next = 0;
        nodes.push_back(readVersionNode(children, at, next));
        at = next;
    }
    return nodes;
}

// Stops at the first zero unit or the end of the value, so a missing terminator does no harm, and
// neither does a value that readVersionNode took too generously. An odd last byte is ignored.
std::u16string textOf(std::span<const uint8_t> value)
{
    std::u16string text;
    for (std::size_t pos = 0; pos + 2 <= value.size(); pos += 2) {
        const char16_t unit = load16(value.data() + pos);
        if (unit == 0)
            break;
        text += unit;
    }
    return text;
}

// A version record read whole, so that some of its nodes can be changed and the rest written back
// as they were.
struct VersionTree {
    std::u16string key;
    uint16_t type = 0;
    // Kept as it was read, in units or in bytes, and not worked out anew from `value`, so that an
    // untouched node is written back with the length it had.
    uint16_t valueLength = 0;
    std::vector<uint8_t> value;
    std::vector<VersionTree> children;
};

// Copies a node and all below it out of the record. The recursion ends because children lie behind
// their parent's header and key, so each level has fewer bytes than the one above.
VersionTree versionTree(const VersionNode& node)
{
    VersionTree tree{node.key, node.type, node.valueLength, copyOf(node.value), {}};
    for (const VersionNode& child : versionChildren(node.children))
        tree.children.push_back(versionTree(child));
    return tree;
}

// Works from the leaves up, since a node's length includes its children. Lengths and padding are
// made afresh, so a changed text may be longer or shorter than the one it replaces; a node that
// outgrows 65535 bytes fails in versionNode.
std::vector<uint8_t> versionBytes(const VersionTree& tree)
{
    std::vector<uint8_t> children;
    for (const VersionTree& child : tree.children)
        appendNode(children, versionBytes(child));
    return versionNode(tree.key, tree.type, tree.value, tree.valueLength, children);
}

// The same content as stringNode, but as a tree node that can be put into a record read by
// versionTree.
VersionTree stringTree(std::u16string_view key, std::u16string_view text)
{
    VersionTree tree{std::u16string(key), 1, static_cast<uint16_t>(text.size() + 1), {}, {}};
    for (char16_t unit : text)
        append16(tree.value, static_cast<uint16_t>(unit));
    append16(tree.value, 0);
    return tree;
}

// Finds the first child with exactly this key, case included. The pointer leads into
// parent.children and is no longer valid once that vector grows.
VersionTree* childNamed(VersionTree& parent, std::u16string_view key)
{
    for (VersionTree& child : parent.children)
        if (child.key == key)
            return &child;
    return nullptr;
}

// The name of a new string table: the record's first translation (language and code page in
// lowercase hexadecimal), so that Explorer finds it, or else language neutral, Unicode.
std::u16string stringTableKey(VersionTree& root)
{
    VersionTree* varInfo = childNamed(root, u"VarFileInfo");
    VersionTree* translation = varInfo ? childNamed(*varInfo, u"Translation") : nullptr;
    if (!translation || translation->value.size() < 4)
        return u"000004b0";
    const std::string digits = "0123456789abcdef";
    std::u16string key;
    // Language first, then code page, four digits each: 0x0409 and 0x04b0 give 040904b0.
    for (uint16_t word : {load16(translation->value.data()), load16(translation->value.data() + 2)})
        for (int shift = 12; shift >= 0; shift -= 4)
            key += static_cast<char16_t>(digits[(word >> shift) & 0xf]);
    return key;
}

void putFixedVersion(std::vector<uint8_t>& fixed, const std::array<uint16_t, 4>& version)
{
    // The file version's two words, then the product version's, after signature and structure version.
    if (fixed.size() < 24)
        damaged("the version record's fixed part has " + std::to_string(fixed.size()) +
                " bytes, too few to hold its version numbers");
    const uint32_t high = uint32_t{version[0]} << 16 | version[1], low = uint32_t{version[2]} << 16 | version[3];
    for (std::size_t at : {8, 16}) {
        detail::store16(fixed.data() + at, static_cast<uint16_t>(high));
        detail::store16(fixed.data() + at + 2, static_cast<uint16_t>(high >> 16));
        detail::store16(fixed.data() + at + 4, static_cast<uint16_t>(low));
        detail::store16(fixed.data() + at + 6, static_cast<uint16_t>(low >> 16));
    }
}

} // namespace

// Reads the record into a tree, changes the fixed version and the given strings there, and writes
// the tree out again. Strings and nodes that are not named in `strings` keep their content and
// order.
std::vector<uint8_t> overlaidVersionRecord(std::span<const uint8_t> record, std::span<const VersionString> strings,
                                           const std::optional<std::array<uint16_t, 4>>& fixedVersion)
{
    versionStrings(record); // checks that it is a version record at all
    std::size_t next = 0;
    VersionTree root = versionTree(readVersionNode(record, 0, next));
    if (fixedVersion)
        putFixedVersion(root.value, *fixedVersion);
    // Leaves before the string table is looked for, so a change of the fixed version alone does
    // not add an empty one.
    if (strings.empty())
        return versionBytes(root);
    VersionTree* stringInfo = childNamed(root, u"StringFileInfo");
    if (!stringInfo) {
        // Before VarFileInfo, where compilers put it.
        root.children.insert(root.children.begin(), VersionTree{u"StringFileInfo", 1, 0, {}, {}});
        stringInfo = &root.children.front();
    }
    // A record without string tables gets one, named after its translation; existing tables keep
    // their names.
    if (stringInfo->children.empty()) {
        const std::u16string key = stringTableKey(root);
        stringInfo = childNamed(root, u"StringFileInfo");
        stringInfo->children.push_back(VersionTree{key, 1, 0, {}, {}});
    }
    // The strings go into every table, so a record with several languages does not show the old
    // text in one of them. A string that exists is replaced in its place, and a new one is added
    // at the end.
    for (VersionTree& table : stringInfo->children)
        for (const auto& [key, text] : strings) {
            if (VersionTree* string = childNamed(table, key))
                *string = stringTree(key, text);
            else
                table.children.push_back(stringTree(key, text));
        }
    return versionBytes(root);
}

std::vector<uint8_t> neutralVersionRecord(std::u16string_view fileName)
{
    const std::size_t dot = fileName.rfind(u'.');
    // Cuts at the last dot: tool.exe gives tool, and a.b.exe gives a.b. A name without a dot, or
    // with its only dot in front, stays whole, so the stem is not empty unless the name is.
    const std::u16string_view stem = dot == std::u16string_view::npos || dot == 0 ? fileName : fileName.substr(0, dot);
    const VersionString strings[] = {{u"FileDescription", stem}, {u"FileVersion", u"0.0.0.0"},
                                     {u"InternalName", stem},    {u"OriginalFilename", fileName},
                                     {u"ProductName", stem},     {u"ProductVersion", u"0.0.0.0"}};
    return versionRecord(strings);
}

// Builds the record from the inside out, because versionNode needs the finished bytes of the
// children: strings, their table, StringFileInfo, then VarFileInfo beside it, and the root around
// both.
std::vector<uint8_t> versionRecord(std::span<const VersionString> texts)
{
    std::vector<uint8_t> strings;
    for (const auto& [key, text] : texts)
        appendNode(strings, stringNode(key, text));
    const std::vector<uint8_t> table = versionNode(u"000004b0", 1, {}, 0, strings);
    const std::vector<uint8_t> stringInfo = versionNode(u"StringFileInfo", 1, {}, 0, table);
    std::vector<uint8_t> translation;
    // Language 0 and code page 0x04b0 (1200, UTF-16), the same pair that the table's key 000004b0
    // spells. The two must agree for a reader to find the table by its translation.
    append16(translation, 0x0000);
    append16(translation, 0x04b0);
    const std::vector<uint8_t> var = versionNode(u"Translation", 0, translation, 4, {});
    const std::vector<uint8_t> varInfo = versionNode(u"VarFileInfo", 1, {}, 0, var);
    std::vector<uint8_t> children;
    appendNode(children, stringInfo);
    appendNode(children, varInfo);
    // VS_FIXEDFILEINFO: signature, structure version, file and product versions 0.0.0.0, flags
    // mask, flags, Windows NT 32-bit (VOS_NT_WINDOWS32), an application, no subtype, no date.
    std::vector<uint8_t> fixed;
    for (uint32_t field : {0xfeef04bdu, 0x00010000u, 0u, 0u, 0u, 0u, 0x3fu, 0u, 0x00040004u, 1u, 0u, 0u, 0u})
        append32(fixed, field);
    // Type 0 marks a binary value, so its length counts bytes: 13 fields of 4 make 52.
    return versionNode(u"VS_VERSION_INFO", 0, fixed, static_cast<uint16_t>(fixed.size()), children);
}

// Gives the strings of the record's first string table, in order. It also serves
// overlaidVersionRecord as the test for a version record, so the checks of the root key and the
// signature must stay ahead of everything else.
std::vector<std::pair<std::u16string, std::u16string>> versionStrings(std::span<const uint8_t> record)
{
    std::size_t next = 0;
    const VersionNode root = readVersionNode(record, 0, next);
    if (root.key != u"VS_VERSION_INFO")
        damaged("not a version record: its first key is not VS_VERSION_INFO");
    if (root.value.size() < 4 || load32(root.value.data()) != 0xfeef04bd)
        damaged("the version record's fixed part lacks its signature 0xfeef04bd");
    std::vector<std::pair<std::u16string, std::u16string>> strings;
    for (const VersionNode& info : versionChildren(root.children)) {
        if (info.key != u"StringFileInfo")
            continue;
        const std::vector<VersionNode> tables = versionChildren(info.children);
        // Ends the search at the first StringFileInfo even when it has no table; the result is
        // then empty, not an error.
        if (tables.empty())
            break;
        for (const VersionNode& string : versionChildren(tables.front().children))
            strings.emplace_back(string.key, textOf(string.value));
        break;
    }
    return strings;
}

// Searches the manifest as plain text, without parsing XML, and returns the level that asks for
// more rights. Empty means that no such level was found, which covers asInvoker as well as a
// manifest without the element.
std::string requestedElevation(std::span<const uint8_t> manifest)
{
    const std::string_view text(reinterpret_cast<const char*>(manifest.data()), manifest.size());
    constexpr std::string_view element = "requestedExecutionLevel";
    for (std::size_t at = text.find(element); at != std::string_view::npos; at = text.find(element, at + 1)) {
        // Looks no further than the end of the tag, so a level named elsewhere in the manifest
        // does not count. When there is no closing bracket, substr takes the rest of the text.
        const std::string_view attributes = text.substr(at, text.find('>', at) - at);
        for (const char* level : {"requireAdministrator", "highestAvailable"})
            if (attributes.find(level) != std::string_view::npos)
                return level;
    }
    return {};
}

// Takes the size from the header's directory entry for certificates; the table itself is not read.
uint32_t certificateTableSize(std::span<const uint8_t> image)
{
    const detail::PeImage parsed = detail::readImageForResources(image);
    return parsed.directory(detail::dirCertificates).size;
}

} // namespace talvek::pe
