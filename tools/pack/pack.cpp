// pack, container and attach: writing containers and launcher executables.
#include <chrono>
#include <cstring>
#include <system_error>

#include "attach.h"
#include "face.h"
#include "arguments.h"
#include "messages.h"
#include "output.h"
#include "progress.h"
#include "commands.h"
#include "plan.h"
#include "mapped_file.h"
#include "pe_face.h"
#include "unpack_settings.h"

namespace talvek::pack {

namespace {

constexpr std::size_t readChunk = 1 << 20;

void streamFile(const SourceFile& file, FrameWriter& writer, std::vector<char>& buffer, std::uint64_t& done,
                Progress& progress)
{
    const std::string changed = "changed while being packed (its size or modification time is not what it was "
                                "when the folder was listed); pack again when it stays put";
    try {
        InputFile input(file.path);
        if (input.stamp() != file.stamp)
            badInput(file.path, changed);
        std::uint64_t left = file.stamp.size;
        while (left > 0) {
            std::size_t got = input.read(buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size())));
            if (got == 0)
                badInput(file.path, changed);
            writer.write({buffer.data(), got});
            left -= got;
            done += got;
            progress.update(done);
        }
        if (input.read(buffer.data(), 1) != 0 || input.stamp() != file.stamp)
            badInput(file.path, changed);
    } catch (const std::system_error& error) {
        ioError(file.path, error.code().message());
    }
}

// The container for plan, streamed to out: signature, frame, trailer. Returns the frame's size.
std::uint64_t writeContainer(const PackPlan& plan, const CompressionSettings& settings, std::ostream& out)
{
    out.write(contract::attachedDataSignature, sizeof contract::attachedDataSignature);
    Progress progress("packing", plan.dataBytes);
    FrameWriter writer(out, plan.streamBytes, settings);
    std::vector<char> buffer(readChunk);
    std::uint64_t done = 0;
    std::string header;
    for (const SourceFile& file : plan.files) {
        header.clear();
        appendEntryHeader(header, file.name, file.stamp.size);
        writer.write(header);
        streamFile(file, writer, buffer, done, progress);
    }
    header.clear();
    appendEndMarker(header);
    writer.write(header);
    std::uint64_t frameBytes = writer.finish();
    std::string trailer = containerTrailer(frameBytes);
    out.write(trailer.data(), static_cast<std::streamsize>(trailer.size()));
    return frameBytes;
}

// The container written into file; a write failure is an I/O error about the path the user knows.
std::uint64_t writeContainerTo(TemporaryOutput& file, const fs::path& reported, const PackPlan& plan,
                               const CompressionSettings& settings)
{
    try {
        return writeContainer(plan, settings, file.stream());
    } catch (const Error& error) {
        // The frame writer's failing stream is this output; the source files' failures name their
        // files already, and the settings' are about no file.
        if (error.fault() != Fault::io || !error.path().empty())
            throw;
        ioError(reported, std::string(error.what()) + ": " + std::strerror(errno));
    }
}

// The launcher for programs of `subsystem` that ships beside talvek-pack.
std::string_view defaultTemplateName(pe::Subsystem subsystem)
{
    return subsystem == pe::Subsystem::console ? "launcher-console.exe" : "launcher.exe";
}

// --subsystem, which chooses among the launchers beside talvek-pack and so goes without --launcher.
std::optional<pe::Subsystem> subsystemOption(const Arguments& arguments)
{
    std::optional<std::string> given = arguments.choice("--subsystem");
    if (!given)
        return std::nullopt;
    if (arguments.path("--launcher"))
        badInput("--subsystem chooses among the launchers beside talvek-pack, --launcher names one itself: "
                 "give one of them");
    return *given == "console" ? pe::Subsystem::console : pe::Subsystem::gui;
}

// The subsystem whose launcher a pack takes: --subsystem's, or the main program's. A choice
// against the main program's is the user's to make, and a warning says what it costs.
pe::Subsystem chosenSubsystem(const Arguments& arguments, const PackPlan& plan)
{
    std::optional<pe::Subsystem> given = subsystemOption(arguments);
    if (!given)
        return plan.mainSubsystem;
    pe::Subsystem chosen = *given;
    if (chosen == pe::Subsystem::console && plan.mainSubsystem == pe::Subsystem::gui)
        warn("--subsystem console: the main program is a GUI program; with the console launcher a console "
             "window opens beside it whenever it is started from Explorer or a shortcut");
    if (chosen == pe::Subsystem::gui && plan.mainSubsystem == pe::Subsystem::console)
        warn("--subsystem gui: the main program is a console program; with the GUI launcher cmd and PowerShell "
             "do not wait for it, and pipes and redirections do not reach it");
    return chosen;
}

// The template named by --launcher, or the launcher for programs of `subsystem` beside this
// program.
fs::path launcherPath(const Arguments& arguments, pe::Subsystem subsystem)
{
    if (std::optional<fs::path> given = arguments.path("--launcher")) {
        if (!fs::exists(*given))
            badInput(*given, "there is no launcher template there");
        return *given;
    }
    const std::string name(defaultTemplateName(subsystem));
    fs::path beside;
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

// The warnings of an attach, for the user.
void report(const AttachResult& result)
{
    for (const std::string& warning : result.warnings)
        warn(warning);
}

// Every file besides the application folder's that the command reads, from its options: the
// template (named or the one beside talvek-pack) and whichever of --resource, --icon and
// --version-info the command has and was given. The folder and its files, the main program among
// them, are checked by place and by file key in checkOutput.
std::vector<ReadFile> readFiles(const Arguments& arguments, const fs::path& launcher)
{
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

PackPlan planFor(const Arguments& arguments, const fs::path& mainProgram)
{
    return planFolder(arguments.positional()[0], mainProgram, arguments.texts("--exclude"));
}

// Fails unless the output replaces none of what is read; then the plan's warnings.
void checkPlannedOutput(const Arguments& arguments, const PackPlan& plan, const fs::path& output,
                        const std::vector<ReadFile>& otherInputs)
{
    std::vector<fs::path> files;
    files.reserve(plan.files.size());
    for (const SourceFile& file : plan.files)
        files.push_back(file.path);
    checkOutput(output, otherInputs, arguments.positional()[0], files);
    for (const std::string& warning : plan.warnings)
        warn(warning);
}

std::string summary(const PackPlan& plan, std::uint64_t written, const CompressionSettings& settings,
                    std::chrono::steady_clock::time_point start)
{
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char ratio[32];
    std::snprintf(ratio, sizeof ratio, "%.1f%%", plan.dataBytes == 0 ? 0.0 : 100.0 * static_cast<double>(written) /
                                                                               static_cast<double>(plan.dataBytes));
    char time[32];
    std::snprintf(time, sizeof time, "%.1f s", seconds);
    return std::to_string(plan.files.size()) + " files, " + byteCount(plan.dataBytes) + " -> " + byteCount(written) +
           " (" + ratio + "), level " + std::to_string(settings.level) + ", window " +
           windowText(std::uint64_t{1} << chooseWindowLog(plan.streamBytes, settings)) + ", " + time;
}

// --unpack-to's spec, checked before any work.
std::optional<UnpackSpec> unpackSpecOption(const Arguments& arguments)
{
    std::optional<std::u16string> spec = arguments.units("--unpack-to");
    if (!spec)
        return std::nullopt;
    return parseUnpackSpec(*spec);
}

// The version record the output will carry: the one among the resources that replace the
// template's, or else the template's own.
std::optional<std::vector<std::uint8_t>> outputVersionRecord(const std::vector<pe::Resource>& face,
                                                             const fs::path& launcher)
{
    for (const pe::Resource& resource : face)
        if (resource.key.type == pe::resourceTypeVersion)
            return resource.bytes;
    try {
        MappedFile templateFile(systemPath(launcher));
        return pe::firstResource(templateFile.bytes(), pe::resourceTypeVersion);
    } catch (const Error& error) {
        error.rethrowAbout(launcher, "its version record cannot be read: ");
    }
}

// What the launcher needs besides the path template to run from a kept folder, all but the payload's
// identity, which only the written container gives.
struct UnpackTarget {
    UnpackSpec spec;
    ProgramNaming naming;
    std::vector<UnpackEntry> entries;
};

UnpackTarget checkedUnpackTarget(const UnpackSpec& spec, const std::vector<pe::Resource>& face,
                                 const fs::path& launcher, const PackPlan& plan)
{
    UnpackTarget target{spec, {}, {}};
    std::optional<std::vector<std::uint8_t>> record = outputVersionRecord(face, launcher);
    try {
        target.naming = namingOf(record);
    } catch (const Error& error) {
        badInput(std::string("--unpack-to: the version record the .exe would carry cannot be read: ") + error.what());
    }
    for (const SourceFile& file : plan.files)
        target.entries.push_back({file.name, file.stamp.size});
    checkUnpackTarget(target.spec, target.naming, target.entries);
    return target;
}

// The settings resource for the container just written to `payload`.
pe::Resource unpackSettingsResource(const UnpackTarget& target, const fs::path& payload)
{
    UnpackSettings settings{.spec = target.spec.text, .kept = target.spec.kept, .identity = 0,
                            .naming = target.naming, .entries = target.entries};
    try {
        MappedFile written(systemPath(payload));
        settings.identity = payloadIdentity(written.bytes());
    } catch (const Error& error) {
        error.rethrowAbout(payload);
    }
    return {unpackSettingsKey, encodeUnpackSettings(settings)};
}

} // namespace

int runPack(const Arguments& arguments)
{
    arguments.expectPositional(1, "one APP_DIR");
    CompressionSettings settings = compressionSettings(arguments);
    fs::path mainProgram = arguments.requiredPath("--main");
    fs::path output = arguments.requiredPath("-o");
    std::optional<UnpackSpec> unpackSpec = unpackSpecOption(arguments);
    PackPlan plan = planFor(arguments, mainProgram);
    fs::path launcher = launcherPath(arguments, chosenSubsystem(arguments, plan));
    checkLauncherTemplate(launcher);
    checkPlannedOutput(arguments, plan, output, readFiles(arguments, launcher));
    const SourceFile& first = plan.files.front();
    const MainProgram main{first.path, first.name.substr(first.name.rfind(u'\\') + 1)};
    std::vector<pe::Resource> resources = chooseFace(arguments, main);
    std::optional<UnpackTarget> unpackTarget;
    if (unpackSpec)
        unpackTarget = checkedUnpackTarget(*unpackSpec, resources, launcher, plan);
    warnAboutElevation(main);

    auto start = std::chrono::steady_clock::now();
    // The container goes to a temporary file beside the output first; it never becomes the output.
    TemporaryOutput payload(output);
    std::uint64_t frameBytes = writeContainerTo(payload, payload.path(), plan, settings);
    payload.close();
    if (unpackTarget)
        resources.push_back(unpackSettingsResource(*unpackTarget, payload.path()));
    report(attach({.launcher = launcher, .attachedData = payload.path(), .output = output,
                   .resources = std::move(resources)}));
    writeOut("packed " + displayPath(output) + ": " +
             summary(plan, sizeof contract::attachedDataSignature + frameBytes + containerTrailerBytes, settings, start) + "\n");
    return exitOk;
}

int runContainer(const Arguments& arguments)
{
    arguments.expectPositional(1, "one APP_DIR");
    CompressionSettings settings = compressionSettings(arguments);
    fs::path mainProgram = arguments.requiredPath("--main");
    fs::path output = arguments.requiredPath("-o");
    PackPlan plan = planFor(arguments, mainProgram);
    checkPlannedOutput(arguments, plan, output, {});

    auto start = std::chrono::steady_clock::now();
    TemporaryOutput file(output);
    std::uint64_t frameBytes = writeContainerTo(file, output, plan, settings);
    file.commit();
    writeOut("wrote " + displayPath(output) + ": " +
             summary(plan, sizeof contract::attachedDataSignature + frameBytes + containerTrailerBytes, settings, start) + "\n");
    return exitOk;
}

int runAttach(const Arguments& arguments)
{
    arguments.expectPositional(0, "no arguments besides its options");
    fs::path resourcePath = arguments.requiredPath("--resource");
    fs::path output = arguments.requiredPath("-o");
    fs::path launcher = launcherPath(arguments, subsystemOption(arguments).value_or(pe::Subsystem::gui));
    if (!fs::exists(resourcePath))
        badInput(resourcePath, "there is no such file");
    checkOutput(output, readFiles(arguments, launcher));
    checkLauncherTemplate(launcher);
    AttachResult result = attach({.launcher = launcher, .attachedData = resourcePath, .output = output,
                                  .resources = chooseFace(arguments, std::nullopt)});
    report(result);
    writeOut("wrote " + displayPath(output) + ": " + byteCount(result.outputBytes) + "\n");
    return exitOk;
}

} // namespace talvek::pack
