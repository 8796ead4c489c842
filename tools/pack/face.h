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

// The texts of the version record given as plain values (pack's --company, --product, --version,
// --description, --copyright): each replaces its strings in whichever record the .exe would carry
// otherwise, so that any main program can name the application, and {COMPANY}, {PRODUCT} and
// {VERSION} with it.
struct VersionValues {
    std::optional<std::u16string> company;
    std::optional<std::u16string> product;
    // One to four numbers separated by dots, also written as the record's fixed version numbers.
    std::optional<std::u16string> version;
    std::optional<std::u16string> description;
    std::optional<std::u16string> copyright;

    bool any() const { return company || product || version || description || copyright; }
};

// Fails, naming each option and its problem, unless the record and the launcher can take every
// value given: not empty, at most maxUnpackSpecUnits units (what the launcher reads of {COMPANY},
// {PRODUCT} and {VERSION}), and a --version of one to four numbers from 0 to 65535. Whether they
// make folder names is checked with the path template that uses them (checkedUnpackTarget).
void checkVersionValues(const VersionValues& values);

// What the command line asks of the face: --icon, --version-info, the plain values, and (pack
// only) --launcher-resources.
struct FaceChoice {
    std::optional<fs::path> iconFile;
    std::optional<fs::path> versionFile;
    bool launcherResources = false;
    VersionValues values = {};
};

// The resources that replace the template's (an icon group with its images, a version record),
// empty for what the template keeps. --icon and --version-info name their files; without them the
// main program's are taken when `main` is given, and the template's stay otherwise. Bad input
// (not an icon file, a program without the resource, a damaged one) fails naming the file; a main
// program whose resources cannot be read keeps the template's icon, with a warning. The plain
// values go over the version record chosen so (pack only: with a main program).
std::vector<pe::Resource> chooseFace(const FaceChoice& choice, const std::optional<MainProgram>& main);

// A warning when the main program's manifest asks for elevation, which the launcher, running as
// whoever starts it, cannot give its child.
void warnAboutElevation(const MainProgram& main);

} // namespace talvek::pack
