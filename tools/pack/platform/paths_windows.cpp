// Paths on Windows: names are UTF-16 already, and the extended-length form reaches past 260 units.
#include "platform/paths.h"

#include <windows.h>

#include "display.h"
#include "platform/files.h"
#include "utf.h"

namespace talvek::pack {

std::string displayPath(const fs::path& path)
{
    return displayText(unitsOf(path.native()));
}

std::optional<std::u16string> nameUnits(const fs::path& fileName)
{
    return unitsOf(fileName.native());
}

std::optional<fs::path> nameFromUnits(std::u16string_view text)
{
    return fs::path(wideText(text));
}

std::string argumentText(const fs::path::string_type& argument)
{
    // The value itself, not its display: options take backslashes and any character as given.
    return *utf16ToUtf8(unitsOf(argument), false);
}

fs::path systemPath(const fs::path& path)
{
    const std::wstring& text = path.native();
    // A path that already has the prefix goes back as it is, so a second call adds no second
    // prefix.
    if (text.rfind(L"\\\\?\\", 0) == 0)
        return path;
    std::wstring full(1024, L'\0');
    for (;;) {
        DWORD length = GetFullPathNameW(text.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (length == 0)
            return path;
        // On success the length leaves out the terminating null and is below the buffer's size;
        // otherwise it is the size needed, and the loop asks again with more room.
        if (length < full.size()) {
            full.resize(length);
            break;
        }
        full.resize(length + 1);
    }
    // A share's "\\host\x" loses its two backslashes and becomes "\\?\UNC\host\x".
    if (full.rfind(L"\\\\", 0) == 0)
        return fs::path(L"\\\\?\\UNC\\" + full.substr(2));
    return fs::path(L"\\\\?\\" + full);
}

fs::path absoluteLexical(const fs::path& path)
{
    std::wstring text = systemPath(path).native();
    // This prefix is tried first, since the shorter one below matches it too. Its 8 units make way
    // for the two backslashes of a share.
    if (text.rfind(L"\\\\?\\UNC\\", 0) == 0)
        return fs::path(L"\\\\" + text.substr(8));
    if (text.rfind(L"\\\\?\\", 0) == 0)
        return fs::path(text.substr(4));
    // Reached when systemPath got no full path and returned its argument.
    return fs::path(text);
}

fs::path programDirectory()
{
    std::wstring buffer(512, L'\0');
    for (;;) {
        DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0)
            throwSystemError("cannot find the program's own path");
        // A path that does not fit is cut to the buffer, and the length returned equals its size,
        // so only a smaller length is a whole path.
        if (length < buffer.size()) {
            buffer.resize(length);
            return fs::path(buffer).parent_path();
        }
        buffer.resize(buffer.size() * 2);
    }
}

} // namespace talvek::pack
