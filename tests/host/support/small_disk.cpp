/*
 * Mounts a tmpfs with a size limit, remounts it at another size and finally detaches it; mounted_
 * records whether the first mount worked, and both later steps depend on it.
 */
#include "small_disk.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace talvek::test {

SmallDisk::SmallDisk(std::filesystem::path dir, const std::string& size) : dir_(std::move(dir))
{
    std::filesystem::create_directories(dir_);
    std::string options = "size=" + size;
    mounted_ = mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (!mounted_)
        error_ = std::strerror(errno);
}

SmallDisk::~SmallDisk()
{
    // MNT_DETACH lets the unmount succeed even while files on it are open.
    if (mounted_)
        umount2(dir_.c_str(), MNT_DETACH);
}

void SmallDisk::resize(const std::string& size)
{
    std::string options = "size=" + size;
    if (!mounted_ || mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT, options.c_str()) != 0)
        throw std::runtime_error("cannot give the tmpfs at " + dir_.string() + " the size " + size + ": " +
                                 std::strerror(errno));
}

} // namespace talvek::test
