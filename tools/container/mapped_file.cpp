/*
 * Maps a file read-only into memory, through one implementation for Windows and one for POSIX
 * systems. The constructor opens the file, takes its size, maps the whole of it and closes the
 * descriptor or handle, since the view outlives both; the destructor has only the view to release.
 * A constructor that throws gets no destructor call, so each failing step closes what was opened
 * before it.
 */
#include "mapped_file.h"

#include <string>
#include <system_error>

#include "container.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace talvek {

namespace {

std::string systemMessage(int code)
{
    return std::system_category().message(code);
}

} // namespace

#ifdef _WIN32

MappedFile::MappedFile(const std::filesystem::path& path)
{
    // Others may read, rename or delete the file while this handle is open, but an attempt to open
    // it for writing fails.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        throw Error(Fault::io, "cannot open: " + systemMessage(static_cast<int>(GetLastError())));
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size)) {
        DWORD error = GetLastError();
        CloseHandle(file);
        throw Error(Fault::io, "cannot read: " + systemMessage(static_cast<int>(error)));
    }
    size_ = static_cast<std::size_t>(size.QuadPart);
    // Neither system maps zero bytes, so an empty file keeps a null data_ and bytes() is an empty
    // span.
    if (size_ != 0) {
        HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
        // Taken before CloseHandle, which may overwrite the thread's last error.
        DWORD error = GetLastError();
        if (mapping != nullptr) {
            data_ = static_cast<const std::uint8_t*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
            error = GetLastError();
            CloseHandle(mapping);
        }
        if (data_ == nullptr) {
            CloseHandle(file);
            throw Error(Fault::io, "cannot map into memory: " + systemMessage(static_cast<int>(error)));
        }
    }
    CloseHandle(file);
}

MappedFile::~MappedFile()
{
    if (data_ != nullptr)
        UnmapViewOfFile(data_);
}

#else

MappedFile::MappedFile(const std::filesystem::path& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw Error(Fault::io, "cannot open: " + systemMessage(errno));
    struct stat facts {};
    if (fstat(fd, &facts) != 0) {
        int error = errno;
        ::close(fd);
        throw Error(Fault::io, "cannot read: " + systemMessage(error));
    }
    // open() also succeeds on a directory or a device, whose st_size is no length to map.
    if (!S_ISREG(facts.st_mode)) {
        ::close(fd);
        throw Error(Fault::io, "is not a regular file");
    }
    size_ = static_cast<std::size_t>(facts.st_size);
    if (size_ != 0) {
        void* view = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (view == MAP_FAILED) {
            int error = errno;
            ::close(fd);
            throw Error(Fault::io, "cannot map into memory: " + systemMessage(error));
        }
        data_ = static_cast<const std::uint8_t*>(view);
        // Only a read-ahead hint, so its result is ignored.
        madvise(view, size_, MADV_SEQUENTIAL);
    }
    ::close(fd);
}

MappedFile::~MappedFile()
{
    if (data_ != nullptr)
        munmap(const_cast<std::uint8_t*>(data_), size_);
}

#endif

} // namespace talvek
