// extract's work: writing the entries of a packed .exe or a container file below a folder.
#pragma once

#include <cstdint>
#include <optional>

#include "packed_file.h"

namespace talvek::pack {

// Writes every entry of `packed` below `root` (see talvek-pack extract --help): the room is
// measured first against the sizes the file declares, the free space and maxSize; every file is
// made new, through no link, and with `force` a regular file in an entry's place is removed first.
// Returns the bytes written; fails naming the file or the entry, entries written before staying.
std::uint64_t extractPacked(PackedFile& packed, const fs::path& root, bool force, std::optional<std::uint64_t> maxSize);

} // namespace talvek::pack
