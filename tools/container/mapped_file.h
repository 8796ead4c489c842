#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "tool_error.h"

namespace talvek {

// A whole file mapped read-only into memory, so that a container or a template of any size is
// read without being copied in. Throws an io Error when it cannot be opened or mapped;
// the caller, which knows the path the user gave, names the file.
class MappedFile {
public:
    explicit MappedFile(const std::filesystem::path& path);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

private:
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

} // namespace talvek
