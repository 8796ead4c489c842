// Packing: the container streamed from a plan, and what pack puts into the launcher beside it.
#include "packing.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "mapped_file.h"
#include "messages.h"
#include "pe_face.h"
#include "progress.h"
#include "unpack_checks.h"

namespace talvek::pack {

namespace {

constexpr std::size_t readChunk = 1 << 20;

// Copies exactly the number of bytes the plan recorded, because the entry header already written
// promises that size. The file's stamp is compared before the first read and again after the last,
// so a source edited between planning and packing fails here.
void streamFile(const SourceFile& file, FramedWriter& writer, std::vector<char>& buffer, std::uint64_t& done,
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
            // The minimum is taken in 64 bits before narrowing, so a huge remainder is cut to the
            // buffer's size and not truncated. A file of 2.5 MiB is read in pieces of at most 1
            // MiB, the last no longer than what is left.
            std::size_t got = input.read(buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size())));
            // The file ended before its recorded size. Without this check the loop would spin,
            // since `left` would no longer shrink.
            if (got == 0)
                badInput(file.path, changed);
            writer.write({buffer.data(), got});
            left -= got;
            done += got;
            progress.update(done);
        }
        // One more byte must not exist, which catches a file that grew; the stamp is read again
        // for one rewritten at the same length.
        if (input.read(buffer.data(), 1) != 0 || input.stamp() != file.stamp)
            badInput(file.path, changed);
    } catch (const std::system_error& error) {
        // Names the source file, which lets writeContainerTo tell this failure from one of the
        // output and pass it on unchanged.
        ioError(file.path, error.code().message());
    }
}

// The signature and the trailer go straight to `out`, while entry headers, file data and the end
// marker pass through the frame writer. The order of these writes is the layout of the container.
std::uint64_t writeContainer(const PackPlan& plan, const CompressionSettings& settings, std::ostream& out)
{
    out.write(contract::attachedDataSignature, sizeof contract::attachedDataSignature);
    Progress progress("packing", plan.dataBytes);
    FramedWriter writer(out, plan.streamBytes, settings);
    std::vector<char> buffer(readChunk);
    // Runs on across all files, since the progress total is the plan's data bytes; entry headers
    // are not counted in it.
    std::uint64_t done = 0;
    std::string header;
    for (const SourceFile& file : plan.files) {
        header.clear();
        // The size comes from the plan, before the file is opened, so streamFile has to deliver
        // just that many bytes or fail.
        appendEntryHeader(header, file.name, file.stamp.size);
        writer.write(header);
        streamFile(file, writer, buffer, done, progress);
    }
    header.clear();
    appendEndMarker(header);
    writer.write(header);
    // The frame must be finished before the trailer is built: the trailer is made from the frame's
    // size, and its bytes follow the frame's.
    std::uint64_t frameBytes = writer.finish();
    std::string trailer = containerTrailer(frameBytes);
    out.write(trailer.data(), static_cast<std::streamsize>(trailer.size()));
    return frameBytes;
}

// The version record the output will carry: the one among the resources that replace the
// template's, or else the template's own.
std::optional<std::vector<std::uint8_t>> outputVersionRecord(const std::vector<pe::Resource>& face,
                                                             const fs::path& launcher)
{
    // The first version resource among the replacements wins, and the template is then not opened
    // at all.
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

} // namespace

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

std::string_view defaultTemplateName(pe::Subsystem subsystem)
{
    return subsystem == pe::Subsystem::console ? "launcher-console.exe" : "launcher.exe";
}

std::string packSummary(const PackPlan& plan, std::uint64_t written, const CompressionSettings& settings,
                    std::chrono::steady_clock::time_point start)
{
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char ratio[32];
    // A plan whose files are all empty shows 0.0% and avoids a division by zero. Otherwise 250
    // bytes written for 1000 bytes of data show as 25.0%.
    std::snprintf(ratio, sizeof ratio, "%.1f%%", plan.dataBytes == 0 ? 0.0 : 100.0 * static_cast<double>(written) /
                                                                               static_cast<double>(plan.dataBytes));
    char time[32];
    std::snprintf(time, sizeof time, "%.1f s", seconds);
    // The window is worked out from the plan's stream size and the settings. The shifted 1 is 64
    // bits wide, so a logarithm of 31 or more does not overflow an int.
    return std::to_string(plan.files.size()) + " files, " + byteCount(plan.dataBytes) + " -> " + byteCount(written) +
           " (" + ratio + "), level " + std::to_string(settings.level) + ", window " +
           windowText(std::uint64_t{1} << chooseWindowLog(plan.streamBytes, settings)) + ", " + time;
}

void checkPlannedOutput(const PackPlan& plan, const fs::path& folder, const fs::path& output,
                        const std::vector<ReadFile>& otherInputs)
{
    std::vector<fs::path> files;
    files.reserve(plan.files.size());
    for (const SourceFile& file : plan.files)
        files.push_back(file.path);
    // Comes before the warnings, so a refused output fails without printing them first.
    checkOutput(output, otherInputs, folder, files);
    for (const std::string& warning : plan.warnings)
        warn(warning);
}

UnpackTarget checkedUnpackTarget(const UnpackSpec& spec, const std::vector<pe::Resource>& face,
                                 const fs::path& launcher, const PackPlan& plan, const GivenNaming& given)
{
    UnpackTarget target{spec, {}, {}};
    std::optional<std::vector<std::uint8_t>> record = outputVersionRecord(face, launcher);
    try {
        target.naming = namingOf(record, given);
    } catch (const Error& error) {
        // Says which option needed the record, since a damaged version record matters here for the
        // sake of the path template's values.
        badInput(std::string("--unpack-to: the version record the .exe would carry cannot be read: ") + error.what());
    }
    // Keeps the plan's order, in which the main program is the first entry.
    for (const SourceFile& file : plan.files)
        target.entries.push_back({file.name, file.stamp.size});
    checkUnpackTarget(target.spec, target.naming, target.entries);
    return target;
}

// The settings resource for the container just written to `payload`.
pe::Resource unpackSettingsResource(const UnpackTarget& target, const fs::path& payload)
{
    // The identity stays 0 until the payload has been read below; the other fields were settled by
    // checkedUnpackTarget before packing.
    UnpackSettings settings{.spec = target.spec.text, .kept = target.spec.kept, .identity = 0,
                            .naming = target.naming, .entries = target.entries};
    try {
        // The identity is computed from the bytes found at this path, so the container must be
        // completely written there before this function is called.
        MappedFile written(systemPath(payload));
        settings.identity = payloadIdentity(written.bytes());
    } catch (const Error& error) {
        error.rethrowAbout(payload);
    }
    return {unpackSettingsKey, encodeUnpackSettings(settings)};
}

} // namespace talvek::pack
