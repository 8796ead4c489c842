// Turning an application folder into the list of entries to pack, with every check that can be
// made before any output is written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "pe_program.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace talvek::pack {

struct SourceFile {
    fs::path path;
    // Relative to the folder, components separated by backslashes, as the launcher writes it.
    std::u16string name;
    FileStamp stamp;
};

struct PackPlan {
    // The main program first, then the other files ordered by their names' UTF-16 units.
    std::vector<SourceFile> files;
    std::uint64_t dataBytes = 0;
    // The size of the decoded entry record stream, end marker included.
    std::uint64_t streamBytes = 0;
    std::vector<std::string> warnings;
    // The main program's, which chooses the default launcher template.
    pe::Subsystem mainSubsystem = pe::Subsystem::gui;
};

// Walks appDir without following links, leaving out every file and folder whose path below
// appDir matches one of the --exclude patterns `excludes` ("*" within a name, "?" one character,
// "**" across folders; a folder left out takes everything below it along, links included). Fails (exit 1) with one line per problem found: a
// missing folder, a main program outside it, not a file, or not a Windows program the launcher can
// start, names that Windows cannot hold or that would collide there, names too long for the
// launcher, names that are not UTF-8, links, special files; fails with an I/O error (exit 2) when a
// folder or file cannot be read. Folders without files, a main program path that may not fit the
// launcher's limit and paths that reach Windows's classic limit of 260 units below a typical temp
// folder become warnings.
// An --exclude pattern that matches nothing is a warning; a main program that one matches, an error.
PackPlan planFolder(const fs::path& appDir, const fs::path& mainProgram, const std::vector<std::string>& excludes = {});

// The bytes of one entry record's header for `name`.
std::uint64_t recordHeaderBytes(const std::u16string& name);

} // namespace talvek::pack
