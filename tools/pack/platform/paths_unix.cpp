// Paths on Linux: names are bytes, taken as UTF-8.
#include "platform/paths.h"

#include <system_error>

#include "display.h"
#include "utf.h"

namespace talvek::pack {

std::string displayPath(const fs::path& path)
{
    return displayBytes(path.native());
}

std::optional<std::u16string> nameUnits(const fs::path& fileName)
{
    return utf8ToUtf16(fileName.native());
}

std::optional<fs::path> nameFromUnits(std::u16string_view text)
{
    // With true, an unpaired surrogate gives nullopt instead of bytes that would not be valid
    // UTF-8.
    std::optional<std::string> bytes = utf16ToUtf8(text, true);
    if (!bytes)
        return std::nullopt;
    return fs::path(*bytes);
}

std::string argumentText(const fs::path::string_type& argument)
{
    return argument;
}

fs::path systemPath(const fs::path& path)
{
    return path;
}

fs::path absoluteLexical(const fs::path& path)
{
    // Nothing on disk is looked up for "..": "a/../b" becomes "b" even where "a" is a symbolic
    // link to another folder.
    return fs::absolute(path).lexically_normal();
}

fs::path programDirectory()
{
    std::error_code error;
    // The kernel keeps this link to the running executable, so neither the current folder nor the
    // typed command matters.
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error)
        throw std::system_error(error, "cannot find the program's own path");
    return self.parent_path();
}

} // namespace talvek::pack
