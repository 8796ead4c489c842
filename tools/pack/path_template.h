// The path template of --unpack-to, as the launcher reads it: its syntax, its variables, and the
// values of {COMPANY}, {PRODUCT} and {VERSION}, which are fixed when packing. The one expansion of
// its folder names lives here; the checks (unpack_checks.h) and clean's kept folder both use it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/packed_contract.h"

namespace talvek::pack {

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
// "{NAME}" for messages.
std::string braced(std::string_view variable);

// The texts the launcher puts in for {COMPANY}, {PRODUCT} and {VERSION}: the version record's
// CompanyName, ProductName, and ProductVersion "-" FileVersion; a missing string is empty. Values
// given when packing take their places.
struct ProgramNaming {
    std::u16string company;
    std::u16string product;
    std::u16string version;
    // Which of them pack's --company, --product and --version gave, for the messages about them.
    bool companyGiven = false;
    bool productGiven = false;
    bool versionGiven = false;
};
// The values given when packing (pack's --company, --product, --version), each taken as it is.
struct GivenNaming {
    std::optional<std::u16string> company;
    std::optional<std::u16string> product;
    std::optional<std::u16string> version;
};
// From a version record and the values given; no record gives empty texts and a VERSION of "-".
// Throws a badInput Error for a damaged record.
ProgramNaming namingOf(const std::optional<std::vector<std::uint8_t>>& versionRecord, const GivenNaming& given = {});

// The variables whose values are fixed when packing, where the launcher's values come from, and
// the option that gives one instead.
struct PackedValue {
    std::string_view variable;
    const char* source;
    std::u16string ProgramNaming::*text;
    const char* option;
    bool ProgramNaming::*given;
};
inline constexpr PackedValue packedValues[] = {
    {"COMPANY", "the CompanyName", &ProgramNaming::company, "--company", &ProgramNaming::companyGiven},
    {"PRODUCT", "the ProductName", &ProgramNaming::product, "--product", &ProgramNaming::productGiven},
    {"VERSION", "the ProductVersion, '-' and the FileVersion", &ProgramNaming::version, "--version",
     &ProgramNaming::versionGiven},
};
// The entry of packedValues for a variable, or null for one whose value only a run knows.
const PackedValue* packedValue(std::string_view variable);

// One folder name of the template, between backslashes, with the values fixed when packing put in.
struct FolderName {
    // Where it starts in the template, and its text there.
    std::size_t at = 0;
    std::u16string_view text;
    std::u16string expanded;
    std::vector<const PackedValue*> values;
    // The other variables it names, whose values only a run knows.
    std::vector<std::string_view> others;
};

// The folder names of spec (which passed parseUnpackSpec) from `from` on, split at its backslashes.
std::vector<FolderName> folderNames(std::u16string_view spec, std::size_t from, const ProgramNaming& naming);

// A kept folder's place: the variable of the user's folder it lies in ("TEMP", "CACHE_DIR",
// "HOME"), and its folder names below that with the values put in, joined by backslashes, without
// the backslashes that end the template: what the launcher makes of the template once it has its
// base folder.
struct KeptFolderPath {
    std::string_view base;
    std::u16string below;
};
// For a kept folder's template that unpackTargetProblems passed.
KeptFolderPath keptFolderPath(std::u16string_view spec, const ProgramNaming& naming);

} // namespace talvek::pack
