// Unix symbolic links from a Windows test under wine, which cannot make junctions: a link inside a
// folder is what a Windows program there can meet.
#pragma once

#include <filesystem>

namespace talvek::wintest {

// Makes `link` a Unix symbolic link to `target`; false where that cannot be done (not under wine).
bool makeUnixLink(const std::filesystem::path& target, const std::filesystem::path& link);

// Removes a folder holding Unix links without following them, which wine's own deletion would.
void removeWithUnixLinks(const std::filesystem::path& folder);

} // namespace talvek::wintest
