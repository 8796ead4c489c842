// talvek-pack attach: a file put into a copy of the launcher as its attached data.
#include "attach.h"
#include "command.h"
#include "face.h"
#include "messages.h"
#include "packing_options.h"
#include "platform/console.h"

namespace talvek::pack {

namespace {

// Defines the attach command: an option table, the help texts and runAttach, joined in one Command
// record at the end. runAttach turns the parsed command line into paths, checks them, lets
// attach() do the copying and prints its report and a one-line summary. The checks on the data
// file, the output and the template stand before the attach() call, so a command line they reject
// stops before that call. Success is the one status returned here; failures leave as thrown
// errors.
constexpr std::string_view attachExitCodes = R"(
Exit status:
  0  written (warnings may have been printed)
  1  bad input: a wrong command line, a template that is not a usable launcher, an --icon or
     --version-info file without a usable icon or version record, an output that
     would replace one of the files read; nothing is written
  2  I/O error: a file could not be read or written; nothing is left behind
)";

// The two zeros before true fill low and high. As low is not below high, the value counts as text
// or a path, and true then makes the option required. The Command record keeps a reference to this
// table, so it has to live as long as the program.
const std::vector<Option> attachOptions = {
    {"--launcher", "TEMPLATE.exe", "the launcher to copy (default: launcher.exe beside talvek-pack); a\n"
                                   "launcher (that file or a packed .exe), not any Windows program"},
    {"--subsystem", "console|gui", "copy launcher-console.exe (console) or launcher.exe (gui, the default)\n"
                                   "from beside talvek-pack"},
    {"--resource", "FILE", "the file that becomes the attached data, normally a container", 0, 0, true},
    {"-o", "OUT.exe", "the file to write; neither of the files read", 0, 0, true},
    {"--icon", "FILE", "the icon the .exe shows: every image of FILE, an .ico, or the first icon group\n"
                       "of FILE, an .exe or .dll (default: the launcher's)"},
    {"--version-info", "FILE", "the version record the .exe shows, from FILE, an .exe or .dll (default: the\n"
                               "launcher's)"},
};

constexpr std::string_view attachText = R"(Copies the launcher template to OUT.exe with FILE's bytes as its attached data (resource RCDATA
27, language 0), replacing attached data that is there and keeping every other resource.
A certificate table, which no longer matches after the change, is dropped with a warning.
--icon and --version-info replace the launcher's icon group and version record.
)";

int runAttach(const Arguments& arguments)
{
    arguments.expectPositional(0, "no arguments besides its options");
    fs::path resourcePath = arguments.requiredPath("--resource");
    fs::path output = arguments.requiredPath("-o");
    // A command line without --subsystem falls back to gui, which keeps the default that the help
    // text promises.
    fs::path launcher = launcherPath(arguments, subsystemOption(arguments).value_or(pe::Subsystem::gui));
    if (!fs::exists(resourcePath))
        badInput(resourcePath, "there is no such file");
    // The launcher has to be resolved first: it is one of the files read that the output is
    // compared with.
    checkOutput(output, readFiles(arguments, launcher));
    checkLauncherTemplate(launcher);
    // chooseFace runs while the argument is being built, so an error it throws for --icon or
    // --version-info arrives before attach() starts.
    AttachResult result = attach({.launcher = launcher, .attachedData = resourcePath, .output = output,
                                  .resources = chooseFace({arguments.path("--icon"), arguments.path("--version-info")}, std::nullopt)});
    report(result);
    writeOut("wrote " + displayPath(output) + ": " + byteCount(result.outputBytes) + "\n");
    return exitOk;
}

} // namespace

const Command attachCommand{"attach", "", attachOptions, attachText, "", attachExitCodes, runAttach};

} // namespace talvek::pack
