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

#include "contract/packed_contract.h"
#include "pe_image.h"

namespace talvek::pack {

inline constexpr pe::ResourceKey unpackSettingsKey{pe::resourceTypeRcdata, contract::settingsResource, 0};
// The launcher reads the path template, and each of the texts of {COMPANY}, {PRODUCT} and
// {VERSION}, into a buffer of contract::pathUnits units, the terminator included.
inline constexpr std::size_t maxUnpackSpecUnits = contract::pathUnits - 1;

// A path template that passed the syntax check, and what it names.
struct UnpackSpec {
    std::u16string text;
    bool kept = false;
    bool namesCompany = false;
    bool namesProduct = false;
    bool namesVersion = false;
};

// Checks a path template's syntax: every "{" closed by a "}" before the next "{" or the end,
// every name one of the launcher's variables (ASCII letters in any case), not empty, at most
// maxUnpackSpecUnits units. A "}" outside a name is a plain character, as the launcher takes it.
// Throws a badInput Error naming the problem and quoting the template.
UnpackSpec parseUnpackSpec(std::u16string_view spec);

// The variable a name between braces stands for, as contract::pathVariables spells it; empty for none.
std::string_view unpackVariableNamed(std::u16string_view name);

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

// What the launcher would refuse, or would not keep, in settings that carry this path template
// and these texts, one line per problem, each naming what it is about (the caller says where the
// settings come from): a text longer than the launcher reads; for a kept folder a template that
// does not begin with {TEMP}, {CACHE_DIR} or {HOME}, a backslash and a folder name (a kept folder
// is trusted on later runs, so it lies in the user's own folders), a folder name below that which
// Windows cannot make once the values of {COMPANY}, {PRODUCT} and {VERSION} are in
// (contract::folderNameProblem), a path too long for the launcher, a top-level entry taking the
// marker's name; for a folder per run, literal text or values that no run could make a folder of.
// `spec.kept` says which of the two the settings are.
std::vector<std::string> unpackTargetProblems(const UnpackSpec& spec, const ProgramNaming& naming,
                                              std::span<const UnpackEntry> entries);
// Fails (badInput, "--unpack-to: " and one line per problem) when there are any.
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

// What is wrong with the settings a packed .exe carries: their differences from its attached data,
// and what unpackTargetProblems finds in them; one line each, empty when all is well.
std::vector<std::string> unpackSettingsProblems(const UnpackSettings& settings, std::uint64_t identity,
                                                std::span<const UnpackEntry> entries);

} // namespace talvek::pack
