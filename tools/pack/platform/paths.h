// Paths as each system spells them: names are bytes that should be UTF-8 on Linux and UTF-16 on
// Windows, where the extended-length form reaches past 260 units.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace talvek::pack {

namespace fs = std::filesystem;

// A path as UTF-8 for messages; bytes that are not UTF-8 (Linux) appear as \xNN.
std::string displayPath(const fs::path& path);
// The UTF-16 units of one file name: Linux names must be valid UTF-8, Windows names are taken as
// they are.
std::optional<std::u16string> nameUnits(const fs::path& fileName);
// The file name for UTF-16 units, or nullopt when this system cannot spell it (an unpaired
// surrogate on Linux).
std::optional<fs::path> nameFromUnits(std::u16string_view units);
// A command-line argument as UTF-8 (options, numbers).
std::string argumentText(const fs::path::string_type& argument);

// The form of a path that the system takes at any length: on Windows the extended-length form
// ("\\?\C:\...", absolute), since names below an application folder may pass 260 units;
// elsewhere the path itself.
fs::path systemPath(const fs::path& path);

// The absolute form of a path with "." and ".." taken away lexically, as Windows itself resolves
// them, and without the extended-length prefix, so that it splits into folders as usual (the C++
// library's absolute() mangles "\\?\" paths on Windows).
fs::path absoluteLexical(const fs::path& path);

// The directory this program was started from. Throws std::system_error.
fs::path programDirectory();

} // namespace talvek::pack
