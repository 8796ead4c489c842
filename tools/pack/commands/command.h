// One talvek-pack command, everything about it in one place: its name, its operands, its options
// (each with its range and help), its help texts, its exit statuses, and what runs it. Each command
// is a file of this folder; main.cpp lists them.
#pragma once

#include <string_view>
#include <vector>

#include "arguments.h"

namespace talvek::pack {

struct Command {
    std::string_view name;
    std::string_view operands;
    const std::vector<Option>& options;
    std::string_view text;
    std::string_view details;
    std::string_view exitCodes;
    // Takes the parsed command line, prints the results, and returns the exit code or throws Error.
    int (*run)(const Arguments& arguments);
};

extern const Command packCommand;
extern const Command containerCommand;
extern const Command attachCommand;
extern const Command listCommand;
extern const Command verifyCommand;
extern const Command extractCommand;
extern const Command cleanCommand;

// pack's options, of which container's are a part.
const std::vector<Option>& packOptions();

} // namespace talvek::pack
