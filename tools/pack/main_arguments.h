// The main program's fixed arguments (pack --main-args): the resource (RCDATA 30) that hands the
// launcher the text it places after the program's name and before the user's own arguments, so
// that a runtime packed as the main program is given its script. {APP_DIR} in the text stands for
// the folder the application was unpacked into.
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

inline constexpr pe::ResourceKey mainArgumentsKey{pe::resourceTypeRcdata, contract::mainArgumentsResource, 0};
// The launcher reads the text into contract::mainArgumentsUnits units, the terminator included.
inline constexpr std::size_t maxMainArgumentsUnits = contract::mainArgumentsUnits - 1;

struct MainArguments {
    std::u16string text;
    // The folders between the application folder and the main program.
    std::uint32_t depth = 0;
};

// The problem with --main-args' text as the launcher would take it, or empty: an empty text, one
// of more than maxMainArgumentsUnits units, or a name between braces (letters, digits and '_')
// other than {APP_DIR}, which would be a mistake: the launcher puts in no other variable. Other
// braces ("{a:1}", "{ }") are the text's own.
std::string mainArgumentsProblem(std::u16string_view text);

// The main program's depth: the folders in its entry name.
std::uint32_t mainProgramDepth(std::u16string_view entryName);

std::vector<std::uint8_t> encodeMainArguments(const MainArguments& arguments);
// Reads the resource back; throws a badInput Error saying what the launcher would refuse.
MainArguments decodeMainArguments(std::span<const std::uint8_t> bytes);
// The fixed arguments a packed .exe's image carries, found in any language as the launcher finds
// them, or none; throws a badInput Error when the resource is there but malformed.
std::optional<MainArguments> mainArgumentsOf(std::span<const std::uint8_t> image);

} // namespace talvek::pack
