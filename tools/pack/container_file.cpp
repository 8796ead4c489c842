/*
 * Maps a file once, at construction, and keeps what heldContainer finds: the container's bytes and
 * whether an executable surrounds them.
 */
#include "container_file.h"

#include <optional>
#include <string>

#include "container.h"
#include "packed_exe_reader.h"

namespace talvek::pack {

ContainerFile::ContainerFile(const std::filesystem::path& path) : file_(path)
{
    HeldContainer held = heldContainer(file_.bytes());
    container_ = held.bytes;
    inExecutable_ = held.inExecutable;
}

} // namespace talvek::pack
