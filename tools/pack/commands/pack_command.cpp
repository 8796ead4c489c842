// talvek-pack pack: an application folder into a launcher .exe.
#include <chrono>
#include <optional>

#include "command.h"
#include "face.h"
#include "main_arguments.h"
#include "messages.h"
#include "packing.h"
#include "packing_options.h"
#include "platform/console.h"

namespace talvek::pack {

namespace {

// The raw literal starts right after its opening parenthesis, so this text begins with a line
// break, which packText and packDetails do not.
constexpr std::string_view packExitCodes = R"(
Exit status:
  0  written (warnings may have been printed)
  1  bad input: a wrong command line, a folder that cannot be packed as it is, a template that is
     not a usable launcher, an --icon or --version-info file without a usable icon or version
     record, an output that would replace what is not an earlier output; nothing is written
  2  I/O error: a file or folder could not be read or written; nothing is left behind
)";

constexpr std::string_view packText = R"(Packs every file below APP_DIR into a copy of the launcher template as one compressed resource.
When OUT.exe starts, it unpacks the files into a new folder below %TEMP% and runs RELPATH with
OUT.exe's command line (with --main-args, that text comes before the user's arguments).
APP_DIR is the application folder; its files keep their paths below it. A console program gets
the console launcher, so that cmd waits for OUT.exe and pipes reach the program; a GUI program
gets the desktop launcher.
)";

// In a raw literal the quotes and backslashes stand as typed, and the text ends at the first
// closing parenthesis directly followed by a quote. That pair must not occur in the wording; a
// quote followed by a parenthesis, as after "product-file version", is harmless.
constexpr std::string_view packDetails = R"(Before anything is written, the folder is checked, and every problem is reported: names that
Windows cannot hold (the characters : * ? " < > | and control characters, a trailing dot or
space, device names such as CON, NUL, COM1 or LPT1 with or without an extension), names that
differ only in case, names longer than 1023 UTF-16 units, names that are not UTF-8 (Linux),
symbolic links and junctions (not followed: put the file itself there), devices, pipes and
sockets; a main program that is not a Windows program the launcher can start (a batch script
would start the launcher again without end). Folders without files are not carried (a warning
says which). Warnings also tell when the main program's path below a typical temp folder would
pass the launcher's limit of 1023 units, and when paths there reach Windows's classic limit of
260 units. A file that changes while it is packed stops the pack with an error.

The .exe wears the main program's first icon group and its version record, replacing the
launcher's; a main program without a version record gets a neutral one made from its file name,
and one without an icon keeps the launcher's. --company, --product, --version, --description and
--copyright put their texts into that record (or the --version-info one), so that any main
program, a runtime among them, can name the application: {COMPANY}, {PRODUCT} and {VERSION} of
--unpack-to then take the values given (--version's as it is, not "product-file version"). The launcher's manifest always stays. A main program
whose manifest asks to run elevated draws a warning: the launcher runs as invoker and cannot start
it. A certificate table of the template is dropped with a warning; sign the .exe after packing.
)";

// The subsystem whose launcher a pack takes: --subsystem's, or the main program's. A choice
// against the main program's is the user's to make, and a warning says what it costs.
pe::Subsystem chosenSubsystem(const Arguments& arguments, const PackPlan& plan)
{
    // subsystemOption refuses --subsystem together with --launcher, so a value here means the
    // template is looked up beside talvek-pack.
    std::optional<pe::Subsystem> given = subsystemOption(arguments);
    if (!given)
        return plan.mainSubsystem;
    pe::Subsystem chosen = *given;
    // Each test names both sides of a mismatch, so a choice equal to the main program's passes
    // silently. For example, gui given for a console program fails this test, meets the next one,
    // warns, and gui is still returned.
    if (chosen == pe::Subsystem::console && plan.mainSubsystem == pe::Subsystem::gui)
        warn("--subsystem console: the main program is a GUI program; with the console launcher a console "
             "window opens beside it whenever it is started from Explorer or a shortcut");
    if (chosen == pe::Subsystem::gui && plan.mainSubsystem == pe::Subsystem::console)
        warn("--subsystem gui: the main program is a console program; with the GUI launcher cmd and PowerShell "
             "do not wait for it, and pipes and redirections do not reach it");
    return chosen;
}

// --unpack-to's spec, checked before any work.
std::optional<UnpackSpec> unpackSpecOption(const Arguments& arguments)
{
    std::optional<std::u16string> spec = arguments.units("--unpack-to");
    if (!spec)
        return std::nullopt;
    // Only the spec's text is parsed here. Its check against the version record, the launcher and
    // the plan has to wait for checkedUnpackTarget in runPack, when those exist.
    return parseUnpackSpec(*spec);
}

// --company, --product, --version, --description and --copyright, checked before any work.
VersionValues versionValues(const Arguments& arguments)
{
    // The initializers fill the fields by position, so their order must match the declaration of
    // VersionValues. An option that was not given leaves its field without a value, which is
    // different from an empty text.
    VersionValues values{arguments.units("--company"), arguments.units("--product"), arguments.units("--version"),
                         arguments.units("--description"), arguments.units("--copyright")};
    // No result is looked at, so a bad value has to leave by an error; returning means the values
    // can be used.
    checkVersionValues(values);
    return values;
}

// --main-args, checked before any work.
std::optional<std::u16string> mainArgumentsOption(const Arguments& arguments)
{
    std::optional<std::u16string> text = arguments.units("--main-args");
    // An empty problem text means the arguments are acceptable. The outer test keeps an absent
    // option apart from a given one: without --main-args nothing is checked, and runPack later
    // adds no resource for it.
    if (text)
        if (std::string problem = mainArgumentsProblem(*text); !problem.empty())
            badInput("--main-args: " + problem);
    return text;
}

// --icon, --version-info, --launcher-resources and the plain values.
FaceChoice faceChoice(const Arguments& arguments, const VersionValues& values)
{
    return {arguments.path("--icon"), arguments.path("--version-info"), arguments.flag("--launcher-resources"), values};
}

// Works in three stages: the command line is parsed, then the folder, template and output path are
// checked, and last the container is written to a temporary file and attached to a copy of the
// launcher. Problems leave as errors from the called functions, so the one return is the success
// status. Keep new checks above the creation of the payload, so that bad input is refused before
// anything is written.
int runPack(const Arguments& arguments)
{
    // This comes first because planFor and checkPlannedOutput index positional()[0] without
    // testing that an operand is there.
    arguments.expectPositional(1, "one APP_DIR");
    CompressionSettings settings = compressionSettings(arguments);
    fs::path mainProgram = arguments.requiredPath("--main");
    fs::path output = arguments.requiredPath("-o");
    std::optional<UnpackSpec> unpackSpec = unpackSpecOption(arguments);
    const VersionValues values = versionValues(arguments);
    const std::optional<std::u16string> mainArguments = mainArgumentsOption(arguments);
    // The options above are read before the folder is planned, so a mistake in one of them is
    // reported without waiting for a large folder.
    PackPlan plan = planFor(arguments, mainProgram);
    // With --launcher given, the subsystem passed here is the main program's and launcherPath does
    // not use it. Otherwise it selects the template, and a mismatch has been warned about by then.
    fs::path launcher = launcherPath(arguments, chosenSubsystem(arguments, plan));
    checkLauncherTemplate(launcher);
    // The launcher's path must be settled before this call, since readFiles lists it among the
    // files the output may not replace.
    checkPlannedOutput(plan, arguments.positional()[0], output, readFiles(arguments, launcher));
    // The plan keeps the main program as its first entry, and front() needs at least that one.
    // This is a reference into plan.files, so the list must not change while first is used, which
    // is down to the --main-args resource.
    const SourceFile& first = plan.files.front();
    // The file name is what follows the last backslash. For bin\tool.exe, rfind gives 3 and
    // substr(4) is tool.exe. For a plain tool.exe, rfind gives npos, and adding 1 wraps to 0, so
    // the whole name is kept.
    const MainProgram main{first.path, first.name.substr(first.name.rfind(u'\\') + 1)};
    // This list gathers everything that goes into the .exe besides the payload: the icon and
    // version resources first, then the unpack settings and main arguments where given.
    std::vector<pe::Resource> resources = chooseFace(faceChoice(arguments, values), main);
    std::optional<UnpackTarget> unpackTarget;
    // This runs after chooseFace because the target is worked out from the chosen resources as
    // well as from the plain values. It also runs before the payload is written, so a refused
    // target costs no compression.
    if (unpackSpec)
        unpackTarget = checkedUnpackTarget(*unpackSpec, resources, launcher, plan,
                                           {values.company, values.product, values.version});
    warnAboutElevation(main);

    // The clock starts after planning and checking, so the time handed to packSummary covers
    // writing the container and attaching it. A steady clock is not disturbed when the system time
    // is set meanwhile.
    auto start = std::chrono::steady_clock::now();
    // The container goes to a temporary file beside the output first; it never becomes the output.
    TemporaryOutput payload(output);
    std::uint64_t frameBytes = writeContainerTo(payload, payload.path(), plan, settings);
    // The next steps are given the payload's path, not this open object, so it is closed first;
    // otherwise they could meet a file whose last bytes are not written yet.
    payload.close();
    // The settings resource is built from the finished payload, so it cannot be added along with
    // the others before the container is written.
    if (unpackTarget)
        resources.push_back(unpackSettingsResource(*unpackTarget, payload.path()));
    // The depth is taken from the packed name, the path below APP_DIR, and is stored together with
    // the text.
    if (mainArguments)
        resources.push_back({mainArgumentsKey, encodeMainArguments({*mainArguments, mainProgramDepth(first.name)})});
    // attach runs to its end before report prints its warnings. The resources are moved into the
    // call, so the list must not be read afterwards.
    report(attach({.launcher = launcher, .attachedData = payload.path(), .output = output,
                   .resources = std::move(resources)}));
    // frameBytes counts the frames alone, so the signature before them and the trailer after them
    // are added to give the size of the whole attached data. The line is reached only when attach
    // has returned without an error.
    writeOut("packed " + displayPath(output) + ": " +
             packSummary(plan, sizeof contract::attachedDataSignature + frameBytes + containerTrailerBytes, settings, start) + "\n");
    return exitOk;
}

} // namespace

// The list is built on the first call and then shared by reference. Being behind a function, it is
// ready when packCommand's initializer asks for it during program start.
const std::vector<Option>& packOptions()
{
    static const std::vector<Option> options = [] {
        // After the help text, the third further value marks a required option, as for --main and
        // -o, which runPack reads with requiredPath. The fourth marks a repeatable one, as for
        // --exclude. Shorter entries leave these at their defaults, and an empty value name goes
        // with a plain flag.
        std::vector<Option> options = {
            {"--main", "RELPATH", "the program to run, relative to APP_DIR ('/' or '\\' separate folders);\n"
                                  "it is the first entry, the other files follow ordered by name; a Windows\n"
                                  "program (an .exe for x86-64, x86 or ARM64), not a script or DLL", 0, 0, true},
            {"-o", "OUT.exe", "the file to write; it appears only when complete, and replaces only an\n"
                              "earlier output: never a file that is read, a link, folder or device, nor a\n"
                              "file inside APP_DIR", 0, 0, true},
            {"--main-args", "TEXT", "arguments the main program gets after its name and before the user's own,\n"
                                    "as a runtime gets its script: '{APP_DIR}\\app\\main.js'; {APP_DIR} is the\n"
                                    "folder the application is unpacked into (quoted when it holds a space), the\n"
                                    "rest is passed as written (default: the user's command line alone)"},
            {"--launcher", "TEMPLATE.exe", "the launcher to copy (default: the one beside talvek-pack for the main\n"
                                           "program's subsystem, see --subsystem)"},
            {"--subsystem", "console|gui", "which launcher beside talvek-pack to copy: launcher-console.exe, whose\n"
                                           "program shares the console, standard handles and exit status with cmd,\n"
                                           "PowerShell and pipes, or launcher.exe for a desktop program (default: the\n"
                                           "main program's subsystem)"},
            {"--exclude", "PATTERN", "leave out the files and folders whose path below APP_DIR matches PATTERN\n"
                                     "(repeatable; a folder goes with everything below it): '*' stands for any\n"
                                     "characters within one name, '?' for one, '**' for any folders, as in\n"
                                     "node_modules/.bin or **/*.pdb; a pattern that matches nothing is a warning",
             0, 0, false, true},
            {"--icon", "FILE", "the icon the .exe shows: every image of FILE, an .ico, or the first icon group\n"
                               "of FILE, an .exe or .dll (default: the main program's first icon group, or\n"
                               "the launcher's when it has none)"},
            {"--version-info", "FILE", "the version record the .exe shows in its properties, from FILE, an .exe or\n"
                                       ".dll (default: the main program's, or when it has none, a neutral one\n"
                                       "naming the main program, versions 0.0.0.0, no company)"},
            {"--company", "TEXT", "the CompanyName of the .exe's version record, and {COMPANY} (replaces the\n"
                                  "one of the main program or --version-info; so do the four below)"},
            {"--product", "TEXT", "the ProductName of the version record, and {PRODUCT}"},
            {"--version", "X.Y.Z.W", "the FileVersion and ProductVersion of the version record, in its texts and\n"
                                     "numbers (one to four numbers from 0 to 65535), and {VERSION} as given"},
            {"--description", "TEXT", "the FileDescription of the version record, the name Task Manager shows"},
            {"--copyright", "TEXT", "the LegalCopyright of the version record"},
            {"--launcher-resources", "", "keep the launcher's own icon and version record (not with the options\n"
                                         "above)"},
            {"--unpack-to", "SPEC", "the folder OUT.exe unpacks into, a path with variables such as {CACHE_DIR},\n"
                                    "{COMPANY}, {PRODUCT}, {VERSION}, {TEMP}, {PID}, {TIME} (default\n"
                                    "'{TEMP}\\onefile_{PID}_{TIME}', a fresh folder for every run); a template\n"
                                    "without {PID} and {TIME} names a kept folder: unpacked by the first run,\n"
                                    "used as it is by later runs of the same content; it lies in the user's own\n"
                                    "folders: {TEMP}, {CACHE_DIR} or {HOME}, a backslash and folder names"},
        };
        // The shared compression options are copied to the end of the list, where
        // compressionSettings can find them in the parsed arguments. They too come from a
        // function, so no order of initialization between source files is relied on.
        const std::vector<Option>& compression = compressionOptions();
        options.insert(options.end(), compression.begin(), compression.end());
        return options;
    }();
    return options;
}

const Command packCommand{"pack", "APP_DIR", packOptions(), packText, packDetails, packExitCodes, runPack};

} // namespace talvek::pack
