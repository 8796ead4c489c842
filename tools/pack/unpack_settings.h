// Where a packed .exe unpacks its files, when the packer says so (--unpack-to): the settings
// resource (RCDATA 28) that hands the launcher the path template, the values of {COMPANY},
// {PRODUCT} and {VERSION}, the payload's identity and the entry list with which it tells a
// complete kept folder from a stale or damaged one; and the frame table that goes with a payload
// cut into several frames.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "container_reader.h"
#include "contract/packed_contract.h"
#include "path_template.h"
#include "pe_image.h"

namespace talvek::pack {

inline constexpr pe::ResourceKey unpackSettingsKey{pe::resourceTypeRcdata, contract::settingsResource, 0};
inline constexpr pe::ResourceKey frameTableKey{pe::resourceTypeRcdata, contract::frameTableResource, 0};

struct UnpackEntry {
    std::u16string name;
    std::uint64_t size = 0;
    bool operator==(const UnpackEntry&) const = default;
};

struct UnpackSettings {
    std::u16string spec;
    bool kept = false;
    // XXH64 (seed 0) of the attached data resource's bytes.
    std::uint64_t identity = 0;
    ProgramNaming naming;
    // In container order, the main program first.
    std::vector<UnpackEntry> entries;
};

// The identity of an attached data resource, as the settings carry it and the marker holds it.
std::uint64_t payloadIdentity(std::span<const std::uint8_t> attachedData);
// 16 lowercase hex digits, as in the marker file.
std::string identityText(std::uint64_t identity);

// The settings a packed .exe's image carries, or none; throws a badInput Error when the resource
// is there but malformed, or the image's resources cannot be read.
std::optional<UnpackSettings> unpackSettingsOf(std::span<const std::uint8_t> image);

std::vector<std::uint8_t> encodeUnpackSettings(const UnpackSettings& settings);
// Reads the resource back; throws a badInput Error saying what is malformed.
UnpackSettings decodeUnpackSettings(std::span<const std::uint8_t> bytes);

// The frame table (RCDATA 29): where each frame of a cut entry stream starts, and the entries,
// with which the launcher plans every file before it decodes the frames on several threads.
struct FrameTable {
    std::vector<FrameStart> frames;
    std::vector<UnpackEntry> entries;
    bool operator==(const FrameTable&) const = default;
};

// The table a container's frames and entries make, read by decoding the whole container; none
// for a container of one frame, which the launcher decodes front to back. Throws the reader's
// badInput Error for a container that does not decode.
std::optional<FrameTable> frameTableOfContainer(std::span<const std::uint8_t> container);
// The table a packed .exe's image carries, or none; throws a badInput Error when it is malformed.
std::optional<FrameTable> frameTableOf(std::span<const std::uint8_t> image);

std::vector<std::uint8_t> encodeFrameTable(const FrameTable& table);
FrameTable decodeFrameTable(std::span<const std::uint8_t> bytes);

} // namespace talvek::pack
