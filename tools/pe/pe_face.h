// What a Windows program shows of itself in Explorer, the taskbar and its properties: its icon
// group (RT_GROUP_ICON with the RT_ICON images it names) and its version record (RT_VERSION); and
// what else a packer reads from a program's resources and headers: whether its manifest asks for
// elevation and whether it carries a signature. Reads any Windows image, PE32 or PE32+, and .ico
// files; every offset and size is checked against the input, and a damaged one is a badInput Error.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pe_image.h"

namespace talvek::pe {

inline constexpr uint16_t resourceTypeIcon = 3;
inline constexpr uint16_t resourceTypeIconGroup = 14;
inline constexpr uint16_t resourceTypeVersion = 16;
inline constexpr uint16_t resourceTypeManifest = 24;

// Where a packed program's icon group and version record go: id 1, language neutral, as in the
// launcher template, so that they are found whatever the user's language.
inline constexpr uint16_t faceResourceId = 1;
inline constexpr uint16_t faceLanguage = 0;

struct IconImage {
    // The first 12 bytes of the image's directory entry, as the source has them (an .ico file and
    // an icon group share them): width, height (0 for 256), colour count, reserved, planes, bits
    // per pixel, byte count.
    std::array<uint8_t, 12> entry{};
    std::vector<uint8_t> bytes;
    uint16_t id = 0;

    unsigned width() const { return entry[0] == 0 ? 256 : entry[0]; }
    unsigned height() const { return entry[1] == 0 ? 256 : entry[1]; }
};

// An icon group: its images in the group's order.
struct IconGroup {
    std::vector<IconImage> images;
};

// The first icon group of a Windows image in resource order (named groups before numbered ones,
// which is the one Explorer shows), with its images; nullopt when it has none. An image keeps its
// resource id. Throws a badInput Error when the resources or the group are damaged, or the group
// names an image the file lacks.
std::optional<IconGroup> firstIconGroup(std::span<const uint8_t> image);

// The icon group of an .ico file: every image it holds, PNG ones included, numbered 1 to n in
// file order. Throws a badInput Error when the file is not an icon file or its directory is
// damaged (an image outside the file, none at all).
IconGroup readIconFile(std::span<const uint8_t> file);

// The first resource of `type` in resource order, or nullopt. Throws a badInput Error when the
// image or its resources are damaged.
std::optional<std::vector<uint8_t>> firstResource(std::span<const uint8_t> image, uint16_t type);

// The resources that carry `group`: RT_GROUP_ICON 1 naming the images by their ids, and each
// image as RT_ICON with its id, all at language 0.
std::vector<Resource> iconGroupResources(const IconGroup& group);
// The group directory as it is stored in RT_GROUP_ICON.
std::vector<uint8_t> iconGroupDirectory(const IconGroup& group);
// The sizes of the images in a stored group directory, "16x16 32-bit" and so on in the group's
// order (the depth left out where the group gives none).
// Throws a badInput Error when it is damaged.
std::vector<std::string> iconGroupSizes(std::span<const uint8_t> directory);

// A version record that claims nothing: FileDescription, ProductName and InternalName are
// `fileName` without its extension, OriginalFilename is `fileName`, FileVersion and ProductVersion
// 0.0.0.0 in text and in numbers, no CompanyName; string table 000004b0 (neutral, Unicode), a
// program's file type.
std::vector<uint8_t> neutralVersionRecord(std::u16string_view fileName);

// A version record whose string table 000004b0 (neutral, Unicode) holds `strings` in this order;
// FileVersion and ProductVersion 0.0.0.0 in numbers, a program's file type.
using VersionString = std::pair<std::u16string_view, std::u16string_view>;
std::vector<uint8_t> versionRecord(std::span<const VersionString> strings);

// `record` with `strings` in every string table of its StringFileInfo, each replacing the string of
// its key or added after the others (a record without a string table gets one, named after its
// first translation or else 000004b0), and, when `fixedVersion` is given, that version as the
// fixed part's file and product version numbers. Every other node stays as it is. Throws a
// badInput Error when the record is damaged or the result would pass the 65535 bytes a record holds.
std::vector<uint8_t> overlaidVersionRecord(std::span<const uint8_t> record, std::span<const VersionString> strings,
                                           const std::optional<std::array<uint16_t, 4>>& fixedVersion);

// The strings of a version record's first string table, in its order. Throws a badInput Error
// when the record is damaged or is no version record.
std::vector<std::pair<std::u16string, std::u16string>> versionStrings(std::span<const uint8_t> record);

// The elevation that a manifest's requestedExecutionLevel asks for, "requireAdministrator" or
// "highestAvailable", or empty when it asks for none (asInvoker, or no level).
std::string requestedElevation(std::span<const uint8_t> manifest);

// The size of the image's certificate table (an Authenticode signature), 0 when it has none.
// Throws a badInput Error when `image` is no PE image.
uint32_t certificateTableSize(std::span<const uint8_t> image);

} // namespace talvek::pe
