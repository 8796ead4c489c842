// What pack, container and attach read alike from their command lines: the folder's plan, the
// launcher template, and the files read besides the folder.
#pragma once

#include <optional>
#include <vector>

#include "arguments.h"
#include "attach.h"
#include "output.h"
#include "pe_program.h"
#include "plan.h"

namespace talvek::pack {

// The plan of APP_DIR, the first operand, with --exclude.
PackPlan planFor(const Arguments& arguments, const fs::path& mainProgram);

// --subsystem, which chooses among the launchers beside talvek-pack and so goes without --launcher.
std::optional<pe::Subsystem> subsystemOption(const Arguments& arguments);

// The template named by --launcher, or the launcher for programs of `subsystem` beside this
// program.
fs::path launcherPath(const Arguments& arguments, pe::Subsystem subsystem);

// Every file besides the application folder's that the command reads, from its options: the
// template (named or the one beside talvek-pack) and whichever of --resource, --icon and
// --version-info the command has and was given. The folder and its files, the main program among
// them, are checked by place and by file key in checkOutput.
std::vector<ReadFile> readFiles(const Arguments& arguments, const fs::path& launcher);

// The warnings of an attach, for the user.
void report(const AttachResult& result);

} // namespace talvek::pack
