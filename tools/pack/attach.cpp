// Making a launcher program from a template and the file to attach.
#include "attach.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "container.h"
#include "messages.h"
#include "output.h"
#include "platform/files.h"
#include "pe_image.h"
#include "mapped_file.h"
#include "main_arguments.h"
#include "unpack_settings.h"

namespace talvek::pack {

namespace {

// The template's own failures name it; a malformed image is not a usable template.
[[noreturn]] void failWithTemplate(const Error& error, const fs::path& launcher)
{
    error.rethrowAbout(launcher, error.fault() == Fault::badInput ? "is not a usable launcher template: " : "");
}

std::string systemError()
{
    return errno != 0 ? std::strerror(errno) : "input/output error";
}

// The attached data, opened for reading front to back, with its size as it was when opened.
struct AttachedDataFile {
    explicit AttachedDataFile(const fs::path& path)
    {
        std::error_code error;
        size = fs::file_size(systemPath(path), error);
        if (error)
            ioError(path, "cannot read it: " + error.message());
        stream.open(systemPath(path), std::ios::binary);
        if (!stream)
            ioError(path, "cannot open it: " + systemError());
    }

    bool startsWithContainerSignature()
    {
        char head[sizeof contract::attachedDataSignature] = {};
        stream.read(head, sizeof head);
        const bool signed_ = stream.gcount() == sizeof head && std::memcmp(head, contract::attachedDataSignature, sizeof head) == 0;
        stream.clear();
        stream.seekg(0);
        return signed_;
    }

    std::ifstream stream;
    std::uint64_t size = 0;
};

// A packed .exe taken as the template carries the unpack settings, the main program's fixed
// arguments and the frame table of its own payload, which would not fit the new one. Every RCDATA
// resource of the template goes when one is among the replacing resources; new settings are, and
// without them an empty attached data entry, which the streamed data then fills, serves the same
// end.
// Templates without any of them are left alone, so that their output stays what it always was.
// The user hears of the settings and arguments lost: a frame table is made anew for every payload.
void dropStalePayloadResources(std::span<const std::uint8_t> templateBytes, std::vector<pe::Resource>& resources,
                               std::vector<std::string>& warnings, const fs::path& launcher)
{
    const bool settings = pe::findResourceView(templateBytes, unpackSettingsKey).has_value();
    const bool arguments = pe::findResourceView(templateBytes, mainArgumentsKey).has_value();
    if (!settings && !arguments && !pe::findResourceView(templateBytes, frameTableKey))
        return;
    const bool replaced = std::any_of(resources.begin(), resources.end(), [](const pe::Resource& resource) {
        return resource.key.type == pe::resourceTypeRcdata;
    });
    if (replaced)
        return;
    resources.push_back({pe::attachedDataKey, {}});
    if (settings)
        warnings.push_back(about(launcher, "carries the unpack settings of the payload it was packed with; they are "
                                           "left out, so the .exe unpacks into a fresh folder per run (pack with "
                                           "--unpack-to for settings that fit this payload)"));
    if (arguments)
        warnings.push_back(about(launcher, "carries the main program's fixed arguments of the payload it was packed "
                                           "with; they are left out, so the .exe hands on its command line as it is "
                                           "(pack with --main-args for arguments that fit this payload)"));
}

// The frame table of a container cut into several frames. Data that is no container, or one that
// does not decode, gets none: the launcher refuses it either way, and verify says why.
std::optional<pe::Resource> frameTableResource(const fs::path& attachedData)
{
    try {
        MappedFile data(systemPath(attachedData));
        if (std::optional<FrameTable> table = frameTableOfContainer(data.bytes()))
            return pe::Resource{frameTableKey, encodeFrameTable(*table)};
    } catch (const Error& error) {
        if (error.fault() != Fault::badInput || !error.path().empty())
            error.rethrowAbout(attachedData);
    }
    return std::nullopt;
}

// The template's notices belong to its code, which every output carries on: when the RCDATA
// resources are replaced as a whole (new unpack settings, a frame table, or stale ones dropped),
// they go back in.
void keepTemplateNotices(std::span<const std::uint8_t> templateBytes, std::vector<pe::Resource>& resources)
{
    constexpr pe::ResourceKey noticesKey{pe::resourceTypeRcdata, contract::noticesResource, 0};
    const bool rcdataReplaced = std::any_of(resources.begin(), resources.end(), [](const pe::Resource& resource) {
        return resource.key.type == pe::resourceTypeRcdata;
    });
    if (!rcdataReplaced)
        return;
    if (std::optional<std::span<const std::uint8_t>> notices = pe::findResourceView(templateBytes, noticesKey))
        resources.push_back({noticesKey, std::vector<std::uint8_t>(notices->begin(), notices->end())});
}

} // namespace

void checkLauncherTemplate(const fs::path& launcher)
{
    // Any program takes a resource; only a launcher unpacks it. Every build of the launcher
    // carries its message for missing attached data, which no other program has reason to.
    constexpr std::string_view launcherMessage = "Error, couldn't find attached data header.";
    try {
        MappedFile templateFile(systemPath(launcher));
        std::span<const std::uint8_t> bytes = templateFile.bytes();
        pe::findResourceView(bytes, pe::attachedDataKey);
        if (std::search(bytes.begin(), bytes.end(), launcherMessage.begin(), launcherMessage.end()) == bytes.end())
            badInput(launcher, "is a Windows program but not a launcher (it lacks the launcher's messages); "
                               "use launcher.exe from beside talvek-pack, or a packed .exe");
    } catch (const Error& error) {
        failWithTemplate(error, launcher);
    }
}

AttachResult attach(const AttachOptions& options)
{
    checkOutput(options.output,
        {{options.launcher, "the launcher template"}, {options.attachedData, "the resource being attached"}});
    AttachResult result;
    AttachedDataFile data(options.attachedData);
    if (!data.startsWithContainerSignature())
        result.warnings.push_back(about(options.attachedData,
            "does not start with the container signature \"VOQ\"; the launcher will refuse it"));

    std::optional<MappedFile> templateFile;
    try {
        templateFile.emplace(systemPath(options.launcher));
    } catch (const Error& error) {
        failWithTemplate(error, options.launcher);
    }

    std::vector<pe::Resource> resources = options.resources;
    try {
        dropStalePayloadResources(templateFile->bytes(), resources, result.warnings, options.launcher);
    } catch (const Error& error) {
        failWithTemplate(error, options.launcher);
    }
    if (std::optional<pe::Resource> table = frameTableResource(options.attachedData))
        resources.push_back(std::move(*table));
    try {
        keepTemplateNotices(templateFile->bytes(), resources);
    } catch (const Error& error) {
        failWithTemplate(error, options.launcher);
    }

    TemporaryOutput output(options.output);
    // The output is a program, like a compiler's: executable for whoever may read it.
    try {
        makeRunnable(output.path());
    } catch (const std::system_error& error) {
        ioError(options.output, "cannot make it executable: " + error.code().message());
    }
    std::vector<std::string> templateWarnings;
    try {
        pe::writeImageWithResource(
            templateFile->bytes(), pe::attachedDataKey, data.stream, data.size, output.stream(), &templateWarnings,
            resources);
    } catch (const Error& error) {
        if (error.fault() == Fault::badInput)
            failWithTemplate(error, options.launcher);
        if (!output.stream())
            ioError(options.output, "cannot write: " + systemError());
        ioError(options.attachedData, std::string(error.what()) + ": " + systemError());
    }
    if (data.stream.peek() != std::ifstream::traits_type::eof())
        ioError(options.attachedData, "grew while it was being attached; attach it again when it stays put");
    result.outputBytes = static_cast<std::uint64_t>(output.stream().tellp());
    output.commit();
    for (const std::string& warning : templateWarnings)
        result.warnings.push_back(about(options.launcher, warning));
    return result;
}

} // namespace talvek::pack
