// What the launcher would refuse, or would not keep, in unpack settings: checked when packing
// (--unpack-to), by verify against the attached data, and by clean before it goes near a kept folder.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "path_template.h"
#include "unpack_settings.h"

namespace talvek::pack {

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

// What is wrong with the settings a packed .exe carries: their differences from its attached data,
// and what unpackTargetProblems finds in them; one line each, empty when all is well.
std::vector<std::string> unpackSettingsProblems(const UnpackSettings& settings, std::uint64_t identity,
                                                std::span<const UnpackEntry> entries);

} // namespace talvek::pack
