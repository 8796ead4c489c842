// Where a packed .exe unpacks its files, when the packer says so (--unpack-to): the target path
// template, checked at pack time the way the launcher reads it, and the settings resource
// (RCDATA 28) that hands the launcher the path template, the values of {COMPANY}, {PRODUCT} and
// {VERSION}, the payload's identity and the entry list with which it tells a complete kept folder
// from a stale or damaged one.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pe_image.h"

namespace talvek::pack {

inline constexpr pe::ResourceKey unpackSettingsKey{pe::resourceTypeRcdata, 28, 0};
inline constexpr char unpackSettingsSignature[4] = {'V', 'O', 'Q', 'S'};
inline constexpr std::uint32_t unpackSettingsFormat = 1;
// Set when the path template names neither {PID} nor {TIME}: the folder outlives the run.
inline constexpr std::uint32_t unpackSettingsKept = 1;
// The launcher's buffer for the path template and for its expansion holds 4096 units, the
// terminator included.
inline constexpr std::size_t maxUnpackSpecUnits = 4095;
// The file a launcher writes last into a kept folder; no top-level entry may take its name.
inline constexpr std::u16string_view keptMarkerName = u".onefile-complete";
// The launcher's own path template when the packer names none.
inline constexpr std::u16string_view defaultUnpackSpec = u"{TEMP}\\onefile_{PID}_{TIME}";

// A path template that passed the syntax check, and what it names.
struct UnpackSpec {
    std::u16string text;
    bool kept = false;
    bool namesCompany = false;
    bool namesProduct = false;
    bool namesVersion = false;
};

// Checks a path template's syntax: every "{" closed by a "}" before the next "{" or the end,
// every name one of the ten variables (ASCII letters in any case), not empty, at most 4095 units.
// A "}" outside a name is a plain character, as the launcher takes it. Throws a badInput Error
// naming the problem and quoting the template.
UnpackSpec parseUnpackSpec(std::u16string_view spec);

// The variable a name between braces stands for, in the launcher's own spelling; empty for none.
std::u16string_view unpackVariableNamed(std::u16string_view name);

// The texts the launcher puts in for {COMPANY}, {PRODUCT} and {VERSION}: the version record's
// CompanyName, ProductName, and ProductVersion "-" FileVersion; a missing string is empty.
struct ProgramNaming {
    std::u16string company;
    std::u16string product;
    std::u16string version;
};
// From a version record; no record gives empty texts and a VERSION of "-". Throws a badInput
// Error for a damaged record.
ProgramNaming namingOf(const std::optional<std::vector<std::uint8_t>>& versionRecord);

struct UnpackEntry {
    std::u16string name;
    std::uint64_t size = 0;
};

// Fails (badInput, one line per problem) when the path template names {COMPANY}, {PRODUCT} or
// {VERSION} and its value is not one plain path component, or when a kept folder's entries would
// take the marker's name at the top level.
void checkUnpackTarget(const UnpackSpec& spec, const ProgramNaming& naming, std::span<const UnpackEntry> entries);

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

// The differences between the settings a packed .exe carries and its attached data, one line each;
// empty when they agree.
std::vector<std::string> unpackSettingsProblems(const UnpackSettings& settings, std::uint64_t identity,
                                                std::span<const UnpackEntry> entries);

} // namespace talvek::pack
