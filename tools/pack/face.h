// What a packed .exe shows of itself in Explorer, the taskbar and its properties: the icon group
// and version record that replace the launcher template's. By default the main program's, so that
// the packed program wears the application's own face; without a version record of its own, a
// neutral one made from its file name, so that it never claims to be the launcher's product.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "pe_image.h"

namespace talvek::pack {

// The main program, for the defaults.
struct MainProgram {
    fs::path path;
    // Its file name as it is unpacked.
    std::u16string fileName;
};

// What the command line asks of the face: --icon, --version-info, and (pack only)
// --launcher-resources.
struct FaceChoice {
    std::optional<fs::path> iconFile;
    std::optional<fs::path> versionFile;
    bool launcherResources = false;
};

// The resources that replace the template's (an icon group with its images, a version record),
// empty for what the template keeps. --icon and --version-info name their files; without them the
// main program's are taken when `main` is given, and the template's stay otherwise. Bad input
// (not an icon file, a program without the resource, a damaged one) fails naming the file; a main
// program whose resources cannot be read keeps the template's icon, with a warning.
std::vector<pe::Resource> chooseFace(const FaceChoice& choice, const std::optional<MainProgram>& main);

// A warning when the main program's manifest asks for elevation, which the launcher, running as
// whoever starts it, cannot give its child.
void warnAboutElevation(const MainProgram& main);

} // namespace talvek::pack
