// What pack, container and attach read alike from their command lines.
#include "packing_options.h"

#include <system_error>

#include "messages.h"
#include "packing.h"

namespace talvek::pack {

PackPlan planFor(const Arguments& arguments, const fs::path& mainProgram)
{
    // The caller must have checked the operand count already, as runPack does with
    // expectPositional. texts hands over all the patterns, since --exclude may be repeated.
    return planFolder(arguments.positional()[0], mainProgram, arguments.texts("--exclude"));
}

std::optional<pe::Subsystem> subsystemOption(const Arguments& arguments)
{
    std::optional<std::string> given = arguments.choice("--subsystem");
    if (!given)
        return std::nullopt;
    if (arguments.path("--launcher"))
        badInput("--subsystem chooses among the launchers beside talvek-pack, --launcher names one itself: "
                 "give one of them");
    // Anything but "console" becomes gui here, so choice has to have turned away other words
    // before this point.
    return *given == "console" ? pe::Subsystem::console : pe::Subsystem::gui;
}

fs::path launcherPath(const Arguments& arguments, pe::Subsystem subsystem)
{
    if (std::optional<fs::path> given = arguments.path("--launcher")) {
        // A template named by the user is checked for existence only, and subsystem plays no part;
        // runPack examines its content afterwards with checkLauncherTemplate.
        if (!fs::exists(*given))
            badInput(*given, "there is no launcher template there");
        return *given;
    }
    const std::string name(defaultTemplateName(subsystem));
    fs::path beside;
    // Failing to find the program's own folder is turned into a bad input error, because the user
    // can get past it by giving --launcher.
    try {
        beside = programDirectory() / name;
    } catch (const std::system_error& error) {
        badInput(std::string("no --launcher given, and ") + error.what());
    }
    if (!fs::exists(beside))
        badInput("no launcher template: " + name + ", the launcher for " + std::string(pe::subsystemWord(subsystem)) +
                 " programs, is not beside talvek-pack (" + displayPath(beside) + "); name one with --launcher");
    return beside;
}

void report(const AttachResult& result)
{
    for (const std::string& warning : result.warnings)
        warn(warning);
}

std::vector<ReadFile> readFiles(const Arguments& arguments, const fs::path& launcher)
{
    // The launcher is listed first whether it was named or found, so the result is never empty.
    std::vector<ReadFile> files{{launcher, "the launcher template"}};
    const std::pair<std::string, std::string> named[] = {{"--resource", "the resource being attached"},
                                                         {"--icon", "the --icon file"},
                                                         {"--version-info", "the --version-info file"}};
    for (const auto& [option, role] : named)
        if (arguments.accepts(option))
            if (std::optional<fs::path> file = arguments.path(option))
                files.push_back({*file, role});
    return files;
}

} // namespace talvek::pack
