// Resource editing of PE32+ executables, with no toolchain at hand: reads a template image into a
// small model (headers, section table, resource tree), edits the resource tree, lays the image out
// again and serializes it. Every offset and size taken from the input is checked before use; a
// malformed or unsupported input gives an Error, never a crash or a read outside the input.
//
// Layout of the edited image, in order of preference:
//  1. In place: the section that holds the resource tree keeps its address and is rewritten with
//     the new tree, when it is followed only by sections that nothing points into (the base
//     relocations, discardable debug data), which then move up behind it; or when the new tree
//     fits below the address of the next section. Our own template takes this road (.rsrc is
//     followed by .reloc).
//  2. A new section ".rsrc" placed after the last section that cannot move, when the section
//     table has room for one more header. When the headers are too full, they grow by one file
//     alignment unit (all section data shift down in the file) as long as they stay below the
//     first section's address. The old resource section keeps its bytes, since something might
//     still point into it; it is renamed ".oldrsrc" so that tools which find resources by section
//     name see the new tree.
//  3. As a last resort the tree is appended to the last section that cannot move (the section
//     table needs no new entry). Loaders find it through the data directory; tools that look for
//     a section named ".rsrc" do not, and a warning says so.
// Sections keep their order; data appended after the last section (other than a certificate
// table) is kept after the new last section. The file is laid out tightly, section after section,
// except that the section holding the resource tree starts on a 4 KiB boundary of the file, so
// that a loader can map the attached data instead of reading it in at load. Every file offset
// that points into moved data (COFF symbol table, debug directory entries) is adjusted. Because
// the output of an edit is already in this canonical form, editing it again with the same
// resource gives the same bytes.
//
// An Authenticode certificate table signs the whole file and is stale after any edit: it is
// dropped, its data directory entry zeroed, and a warning names that. The PE checksum is
// recomputed.
//
// The attached data may be far larger than the template: it is never held whole. The writer reads
// the template into a model (headers, section table, resource tree), lays the output out in full
// (every offset and size, as a list of pieces: bytes of the template, small buffers of its own,
// the attached data), and only then writes the pieces in file order, summing the checksum as they
// pass.
//
// Images whose section alignment is below 4 KiB (raw data offsets tied to addresses) are not
// supported.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "contract/packed_contract.h"
#include "tool_error.h"

namespace talvek::pe {

// Failures are talvek::Error: of kind badInput for a malformed, truncated or unsupported image
// (the reason says what is wrong and where), of kind io when streamed data ends early or the
// output cannot be written.

// A resource named by integers at all three levels: type, name, language.
struct ResourceKey {
    uint16_t type;
    uint16_t id;
    uint16_t language;
};

inline constexpr uint16_t resourceTypeRcdata = 10;
// Where the launcher looks for its attached data.
inline constexpr ResourceKey attachedDataKey{resourceTypeRcdata, contract::attachedDataResource, 0};

// A resource to put into an image.
struct Resource {
    ResourceKey key;
    std::vector<uint8_t> bytes;
};

// Writes to `out` a copy of `image` (a PE32+ file) in which resource `key` holds the `dataSize`
// bytes that `data` supplies from its current position, replacing any resource with that key and
// keeping every other resource, named ones included, byte for byte. When `replacing` is given,
// every resource of a type that appears among it goes first (all names, all languages), and then
// each of `replacing` is put in. The layout is computed first;
// then the image goes out front to back, `data` copied in pieces of at most 1 MiB, and last the
// checksum field is filled in, so `out` must be seekable. Warnings (e.g. a dropped certificate
// table) are appended to *warnings when it is not null. Throws a badInput Error on a malformed image or one
// that cannot hold the result (before anything is written), an io Error when `data` ends early or
// `out` fails: the caller tells which by the streams' states.
void writeImageWithResource(std::span<const uint8_t> image, ResourceKey key, std::istream& data, uint64_t dataSize,
    std::ostream& out, std::vector<std::string>* warnings = nullptr, std::span<const Resource> replacing = {});

// As writeImageWithResource, for data and result in memory.
std::vector<uint8_t> setResource(std::span<const uint8_t> image, ResourceKey key, std::span<const uint8_t> data,
    std::vector<std::string>* warnings = nullptr);

// The bytes of one resource, or nullopt when the image has no resource with that key.
// Throws a badInput Error on a malformed image.
std::optional<std::vector<uint8_t>> findResource(std::span<const uint8_t> image, ResourceKey key);

// As findResource, without copying: a view into `image`.
std::optional<std::span<const uint8_t>> findResourceView(std::span<const uint8_t> image, ResourceKey key);

// The resource of `type` and `id` that a program finds when it asks by those alone (FindResource,
// as the launcher does): the neutral language's when there is one, else the first language's.
std::optional<std::span<const uint8_t>> findResourceViewInAnyLanguage(std::span<const uint8_t> image, uint16_t type,
                                                                      uint16_t id);

// The PE image checksum: 16-bit one's-complement sum of the file with the checksum field taken as
// zero, plus the file length. Throws a badInput Error when `image` has no PE header to locate the field.
uint32_t computePeChecksum(std::span<const uint8_t> image);

} // namespace talvek::pe
