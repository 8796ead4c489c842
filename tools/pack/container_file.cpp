#include "container_file.h"

#include <optional>
#include <string>

#include "container.h"
#include "pe_image.h"

namespace talvek {

ContainerFile::ContainerFile(const std::filesystem::path& path) : file_(path)
{
    std::span<const std::uint8_t> bytes = file_.bytes();
    if (bytes.size() >= 2 && bytes[0] == 'M' && bytes[1] == 'Z') {
        inExecutable_ = true;
        std::optional<std::span<const std::uint8_t>> resource;
        try {
            resource = pe::findResourceView(bytes, pe::attachedDataKey);
        } catch (const Error& error) {
            throw Error(Fault::badInput, std::string("is not a usable executable: ") + error.what());
        }
        if (!resource)
            throw Error(Fault::badInput, "is an executable without attached data (no RCDATA resource " +
                                             std::to_string(pe::attachedDataKey.id) + ")");
        container_ = *resource;
    } else {
        container_ = bytes;
    }
}

} // namespace talvek
