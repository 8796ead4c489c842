// The two builds of talvek-pack from the host tests: the Linux one run directly, the Windows one
// under wine, each given its paths in its own form. A case run against both sees what each build
// does to files the Linux side made (hard links, symbolic links, pipes, a small disk).
#pragma once

#include <string>
#include <vector>

#include "cli_support.h"
#include "harness.h"

namespace talvek::packtest {

fs::path windowsTool();
// talvek-pack.exe under wine with the given arguments, paths among them already in Windows form.
test::WineRun runWindowsTool(const std::vector<std::string>& arguments);

struct PackBuild {
    bool windows = false;

    std::string name() const { return windows ? "talvek-pack.exe under wine" : "talvek-pack"; }
    // A path as this build takes it on its command line.
    std::string path(const fs::path& path) const;
    // The exit status (all 32 bits under wine) and the outputs, without carriage returns.
    ToolRun run(const std::vector<std::string>& arguments) const;
};

inline const PackBuild packBuilds[] = {{false}, {true}};

} // namespace talvek::packtest
