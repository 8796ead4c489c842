// The talvek-pack commands. Each takes the arguments after its name, prints its results, and
// returns the exit code or throws Failure.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace talvek::pack {

using Native = std::filesystem::path::string_type;

int runPack(const std::vector<Native>& arguments);
int runContainer(const std::vector<Native>& arguments);
int runAttach(const std::vector<Native>& arguments);
int runList(const std::vector<Native>& arguments);
int runVerify(const std::vector<Native>& arguments);
int runExtract(const std::vector<Native>& arguments);
int runClean(const std::vector<Native>& arguments);

// The help text of a command, or of the whole program for "".
std::string_view helpText(std::string_view command);

} // namespace talvek::pack
