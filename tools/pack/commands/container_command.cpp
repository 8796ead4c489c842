// talvek-pack container: the attached data alone, as pack would put it into the launcher.
#include <chrono>

#include "command.h"
#include "messages.h"
#include "packing.h"
#include "packing_options.h"
#include "platform/console.h"

namespace talvek::pack {

namespace {

// Defines the container command, which writes the attached data alone to a file. Its option table
// is derived from pack's at startup, so an option shared by both is described once. runContainer
// reads the settings and paths, has planFor build a plan of the folder, checks the output against
// that plan, then writes through a TemporaryOutput that is committed last. An error at an earlier
// step therefore leaves before the commit.
constexpr std::string_view containerExitCodes = R"(
Exit status:
  0  written (warnings may have been printed)
  1  bad input: a wrong command line, a folder that cannot be packed as it is, an output that
     would replace what is not an earlier output; nothing is written
  2  I/O error: a file or folder could not be read or written; nothing is left behind
)";

constexpr std::string_view containerText = R"(Writes the attached data that pack would put into the launcher: the signature "VOQ", one zstd
frame of the entry records, and a 12-byte trailer. The folder is checked, and --exclude taken, as
for pack (see talvek-pack pack --help). Use attach to put the file into a launcher.
)";

// pack's, less what belongs to the launcher around the container.
const std::vector<Option>& containerOptions()
{
    // The table is built once, on the first call, and lives until the program ends, so the
    // reference held by containerCommand stays valid. That first call comes from
    // containerCommand's own initializer, so packOptions() has to work during static
    // initialization.
    static const std::vector<Option> options = [] {
        std::vector<Option> options = packOptions();
        // Options are dropped by exact name. A new pack option that concerns the launcher will
        // show up in container too, unless its name is added here.
        std::erase_if(options,
                      [](const Option& option) {
                          return option.name == "--launcher" || option.name == "--subsystem" || option.name == "--icon" ||
                                 option.name == "--version-info" || option.name == "--launcher-resources" ||
                                 option.name == "--unpack-to" || option.name == "--company" ||
                                 option.name == "--product" || option.name == "--version" ||
                                 option.name == "--description" || option.name == "--copyright" ||
                                 option.name == "--main-args";
                      });
        // Replacing the entry in place keeps -o where pack lists it and changes its value name and
        // help. This works on a copy, so pack's table is unaffected.
        for (Option& option : options)
            if (option.name == "-o")
                option = {"-o", "PAYLOAD.bin", "the file to write; it appears only when complete", 0, 0, true};
        return options;
    }();
    return options;
}

int runContainer(const Arguments& arguments)
{
    arguments.expectPositional(1, "one APP_DIR");
    CompressionSettings settings = compressionSettings(arguments);
    fs::path mainProgram = arguments.requiredPath("--main");
    fs::path output = arguments.requiredPath("-o");
    PackPlan plan = planFor(arguments, mainProgram);
    checkPlannedOutput(plan, arguments.positional()[0], output, {});

    // The clock starts after planning, so the time given to packSummary leaves out the work of
    // planFor.
    auto start = std::chrono::steady_clock::now();
    TemporaryOutput file(output);
    std::uint64_t frameBytes = writeContainerTo(file, output, plan, settings);
    // The commit has to follow the complete write: if writeContainerTo throws, this line is
    // skipped and the output is not put in place.
    file.commit();
    // frameBytes leaves out what surrounds the frame, so the signature and the trailer are added
    // to get the file's size. A frame of 1000 bytes with the 12-byte trailer gives 1012 plus the
    // signature.
    writeOut("wrote " + displayPath(output) + ": " +
             packSummary(plan, sizeof contract::attachedDataSignature + frameBytes + containerTrailerBytes, settings, start) + "\n");
    return exitOk;
}

} // namespace

const Command containerCommand{"container", "APP_DIR", containerOptions(), containerText, "",
                               containerExitCodes, runContainer};

} // namespace talvek::pack
