// The talvek-pack commands. Each takes its parsed command line, prints its results, and returns
// the exit code or throws Error.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "arguments.h"

namespace talvek::pack {

using Native = std::filesystem::path::string_type;

int runPack(const Arguments& arguments);
int runContainer(const Arguments& arguments);
int runAttach(const Arguments& arguments);
int runList(const Arguments& arguments);
int runVerify(const Arguments& arguments);
int runExtract(const Arguments& arguments);
int runClean(const Arguments& arguments);

} // namespace talvek::pack
