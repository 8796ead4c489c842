// The public entry points: resource lookup and replacement on images in memory and on files.
#include "pe_image.h"

#include <cerrno>
#include <chrono>
#include <fstream>
#include <system_error>

#include "pe_model.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace talvek::pe {

namespace detail {
std::vector<uint8_t> writeImage(
    const PeImage& image, const ResourceDirectory& tree, std::vector<std::string>* warnings);
}

std::vector<uint8_t> setResource(
    std::span<const uint8_t> image, ResourceKey key, std::span<const uint8_t> data, std::vector<std::string>* warnings)
{
    const detail::PeImage parsed = detail::readPeImage(image);
    detail::ResourceDirectory tree = detail::readResourceTree(parsed);
    detail::setLeaf(tree, key, data);
    return detail::writeImage(parsed, tree, warnings);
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

std::optional<std::vector<uint8_t>> findResource(std::span<const uint8_t> image, ResourceKey key)
{
    const std::optional<std::span<const uint8_t>> view = findResourceView(image, key);
    if (!view)
        return std::nullopt;
    return std::vector<uint8_t>(view->begin(), view->end());
}

namespace {

namespace fs = std::filesystem;

std::string displayPath(const fs::path& path)
{
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::error_code lastError()
{
    return std::error_code(errno != 0 ? errno : EIO, std::generic_category());
}

std::vector<uint8_t> readWholeFile(const fs::path& path)
{
    std::error_code error;
    const uintmax_t size = fs::file_size(path, error);
    if (error)
        throw fs::filesystem_error("cannot read the launcher template", path, error);
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw fs::filesystem_error("cannot open the launcher template", path, lastError());
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    errno = 0;
    if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size())) || in.peek() != EOF)
        throw fs::filesystem_error(
            "cannot read the launcher template (did it change while being read?)", path, lastError());
    return bytes;
}

// Removes the temporary file unless it was renamed into place.
class TemporaryFile {
public:
    explicit TemporaryFile(fs::path path)
        : path_(std::move(path))
    {
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile()
    {
        if (!committed_) {
            std::error_code ignored;
            fs::remove(path_, ignored);
        }
    }
    const fs::path& path() const { return path_; }

    void commitAs(const fs::path& target)
    {
#ifdef _WIN32
        if (!MoveFileExW(path_.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            throw fs::filesystem_error("cannot replace the output", target,
                std::error_code(static_cast<int>(GetLastError()), std::system_category()));
#else
        std::error_code error;
        fs::rename(path_, target, error);
        if (error)
            throw fs::filesystem_error("cannot replace the output", target, error);
#endif
        committed_ = true;
    }

private:
    fs::path path_;
    bool committed_ = false;
};

} // namespace

void attachResourceFile(const fs::path& templatePath, std::span<const uint8_t> data, const fs::path& outputPath,
    std::vector<std::string>* warnings)
{
    const std::vector<uint8_t> image = readWholeFile(templatePath);
    std::vector<uint8_t> result;
    try {
        result = setResource(image, attachedDataKey, data, warnings);
    } catch (const PeError& error) {
        throw PeError(displayPath(templatePath) + ": " + error.what());
    }

    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    fs::path temporaryName = outputPath.filename();
    temporaryName += ".tmp" + std::to_string(stamp);
    TemporaryFile temporary(outputPath.parent_path() / temporaryName);
    {
        std::ofstream out(temporary.path(), std::ios::binary | std::ios::trunc);
        if (!out)
            throw fs::filesystem_error("cannot create the output", outputPath, lastError());
        errno = 0;
        out.write(reinterpret_cast<const char*>(result.data()), static_cast<std::streamsize>(result.size()));
        out.close();
        if (!out)
            throw fs::filesystem_error("cannot write the output", outputPath, lastError());
    }
#ifndef _WIN32
    // The output is a program like its template: keep the template's permission bits.
    std::error_code ignored;
    fs::permissions(temporary.path(), fs::status(templatePath, ignored).permissions(), ignored);
#endif
    temporary.commitAs(outputPath);
}

} // namespace talvek::pe
