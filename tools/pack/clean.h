// clean: removing the folders that launchers ended from outside left behind, below the temp folder
// or beside a packed .exe's kept folder. Windows only (clean_windows.cpp); elsewhere it refuses.
#pragma once

#include <filesystem>
#include <optional>

namespace talvek::pack {

struct CleanRequest {
    // The temp folder to look in, or (neither given) the system's.
    std::optional<std::filesystem::path> temp;
    // A packed .exe with a kept folder: look beside that folder instead.
    std::optional<std::filesystem::path> unpackedBy;
    // Name what would go, remove nothing.
    bool dryRun = false;
};

// Fails (exit 1) where clean means nothing: on any system but Windows.
void checkCleanWorksHere();

// Removes the folders whose launcher is no longer running, reporting each folder removed or kept
// and a count; throws an io Error listing what was not removed completely.
void cleanRunFolders(const CleanRequest& request);

} // namespace talvek::pack
