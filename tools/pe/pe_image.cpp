// The public entry points: resource lookup, and replacement written to a stream or to memory.
#include "pe_image.h"

#include <sstream>

#include "pe_model.h"

namespace talvek::pe {

// Each entry point starts from the bytes of a whole image and keeps no state between calls. The
// writers parse it into a PeImage and a resource tree, edit the tree, lay out a new image and
// stream it; the finders search the tree and return the leaf's data. A returned view requires the
// caller to keep `image` alive.
void writeImageWithResource(std::span<const uint8_t> image, ResourceKey key, std::istream& data, uint64_t dataSize,
    std::ostream& out, std::vector<std::string>* warnings, std::span<const Resource> replacing)
{
    const detail::PeImage parsed = detail::readPeImage(image);
    detail::ResourceDirectory tree = detail::readResourceTree(parsed);
    // Every type is cleared before anything is added. In a single loop, adding icon 2 would first
    // delete icon 1, which has the same type.
    for (const Resource& resource : replacing)
        detail::removeResourceType(tree, resource.key.type);
    for (const Resource& resource : replacing)
        detail::setLeaf(tree, resource.key, resource.bytes);
    // Set after the removals, so the streamed resource survives even if `replacing` has its type.
    // The layout knows only dataSize; the bytes are taken from `data` while writing.
    detail::setStreamedLeaf(tree, key, dataSize);
    detail::streamImage(detail::layOutImage(parsed, tree, warnings), &data, out);
}

std::vector<uint8_t> setResource(
    std::span<const uint8_t> image, ResourceKey key, std::span<const uint8_t> data, std::vector<std::string>* warnings)
{
    const detail::PeImage parsed = detail::readPeImage(image);
    detail::ResourceDirectory tree = detail::readResourceTree(parsed);
    detail::setLeaf(tree, key, data);
    std::ostringstream out;
    // No leaf is streamed here, so there is no input stream to pass.
    detail::streamImage(detail::layOutImage(parsed, tree, warnings), nullptr, out);
    const std::string bytes = std::move(out).str();
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::optional<std::span<const uint8_t>> findResourceView(std::span<const uint8_t> image, ResourceKey key)
{
    const detail::PeImage parsed = detail::readPeImage(image);
    const detail::ResourceDirectory tree = detail::readResourceTree(parsed);
    const detail::ResourceLeaf* leaf = detail::findLeaf(tree, key);
    if (!leaf)
        return std::nullopt;
    return leaf->data;
}

std::optional<std::span<const uint8_t>> findResourceViewInAnyLanguage(std::span<const uint8_t> image, uint16_t type,
                                                                      uint16_t id)
{
    const detail::PeImage parsed = detail::readPeImage(image);
    const detail::ResourceDirectory tree = detail::readResourceTree(parsed);
    // Language 0 wins wherever it stands in the tree; otherwise the first language in tree order
    // is returned.
    if (const detail::ResourceLeaf* neutral = detail::findLeaf(tree, {type, id, 0}))
        return neutral->data;
    for (const detail::ResourceEntry& typeEntry : tree.entries)
        if (!typeEntry.named && typeEntry.id == type && typeEntry.directory)
            for (const detail::ResourceEntry& nameEntry : typeEntry.directory->entries)
                if (!nameEntry.named && nameEntry.id == id && nameEntry.directory)
                    for (const detail::ResourceEntry& language : nameEntry.directory->entries)
                        if (!language.directory)
                            return language.leaf.data;
    return std::nullopt;
}

std::optional<std::vector<uint8_t>> findResource(std::span<const uint8_t> image, ResourceKey key)
{
    const std::optional<std::span<const uint8_t>> view = findResourceView(image, key);
    if (!view)
        return std::nullopt;
    return std::vector<uint8_t>(view->begin(), view->end());
}

} // namespace talvek::pe
