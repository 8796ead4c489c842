// Where a file's container is: the file itself (a payload written by `container`), or the
// attached data of a launcher program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "mapped_file.h"

namespace talvek::pack {

// The container held by a file: the file itself, or the RCDATA resource 27 of an executable
// (a file that starts with "MZ"). Throws an io Error when the file cannot be read, a
// badInput Error when an executable is malformed or holds no such resource.
class ContainerFile {
public:
    explicit ContainerFile(const std::filesystem::path& path);
    std::span<const std::uint8_t> bytes() const { return container_; }
    bool inExecutable() const { return inExecutable_; }
    // The whole file, the executable around the container included.
    std::span<const std::uint8_t> fileBytes() const { return file_.bytes(); }

private:
    MappedFile file_;
    std::span<const std::uint8_t> container_;
    bool inExecutable_ = false;
};

} // namespace talvek::pack
