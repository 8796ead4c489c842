/*
 * Turns the bytes of a packed executable or a bare container into one PackedReading. readPacked
 * has heldContainer find the container, then pulls the entries through a ContainerReader in order,
 * noting facts about them and handing headers and data to the visitor as they come. For an
 * executable it then compares the unpack settings with the entries just read and collects the
 * face. Errors from the container reach the caller, while errors from the settings become text in
 * the result.
 */
#include "packed_exe_reader.h"

#include <algorithm>
#include <set>

#include "names.h"
#include "display.h"
#include "pe_face.h"
#include "platform/paths.h"
#include "unpack_checks.h"

namespace talvek::pack {

namespace {

constexpr std::size_t dataChunk = 64 * 1024;

} // namespace

HeldContainer heldContainer(std::span<const std::uint8_t> file)
{
    // The size test comes first so that an empty or one-byte file is not indexed; such a file
    // counts as a bare container and is left to the container reader to judge.
    if (file.size() < 2 || file[0] != 'M' || file[1] != 'Z')
        return {file, false};
    std::optional<std::span<const std::uint8_t>> resource;
    try {
        resource = pe::findResourceView(file, pe::attachedDataKey);
    } catch (const Error& error) {
        throw Error(Fault::badInput, std::string("is not a usable executable: ") + error.what());
    }
    if (!resource)
        throw Error(Fault::badInput, "is an executable without attached data (no RCDATA resource " +
                                         std::to_string(pe::attachedDataKey.id) + ")");
    return {*resource, true};
}

std::string extractionProblem(std::u16string_view name)
{
    // The result continues a sentence begun by the entry's label, as in verifyPacked. The first
    // finding wins.
    if (std::string why = containmentProblem(name); !why.empty())
        return "would leave the folder: the name " + why;
    // The launcher makes the folders on an entry's way at backslashes only, so a name with a '/'
    // fails there unless another entry happened to make its folder first.
    if (name.find(u'/') != std::u16string_view::npos)
        return "has a name Windows cannot hold: it contains the character '/', which Windows does not allow in file "
               "names (entry names separate folders with '\\')";
    for (std::u16string_view component : nameComponents(name)) {
        if (std::string why = windowsNameProblem(component); !why.empty())
            return "has a name Windows cannot hold: \"" + displayText(component) + "\" " + why;
        if (!nameFromUnits(component))
            return "has a name this system cannot spell (an unpaired UTF-16 surrogate)";
    }
    return {};
}

PackedFace packedFace(std::span<const std::uint8_t> image)
{
    PackedFace face;
    face.subsystem = pe::programSubsystem(image);
    try {
        // An image without an icon group leaves both iconSizes and iconProblem empty, so a missing
        // resource can be told from an unreadable one.
        if (std::optional<std::vector<std::uint8_t>> group = pe::firstResource(image, pe::resourceTypeIconGroup))
            face.iconSizes = pe::iconGroupSizes(*group);
    } catch (const Error& error) {
        face.iconProblem = error.what();
    }
    try {
        if (std::optional<std::vector<std::uint8_t>> record = pe::firstResource(image, pe::resourceTypeVersion))
            face.versionStrings = pe::versionStrings(*record);
    } catch (const Error& error) {
        face.versionProblem = error.what();
    }
    try {
        if (std::optional<std::vector<std::uint8_t>> manifest = pe::firstResource(image, pe::resourceTypeManifest))
            face.elevation = pe::requestedElevation(*manifest);
    } catch (const Error& error) {
        face.manifestProblem = error.what();
    }
    try {
        face.signatureBytes = pe::certificateTableSize(image);
    } catch (const Error&) {
        // Not a PE image at all; the other readers have said so already.
    }
    return face;
}

PackedReading readPacked(std::span<const std::uint8_t> file, const EntryVisitor& visitor)
{
    const HeldContainer held = heldContainer(file);
    PackedReading reading;
    reading.inExecutable = held.inExecutable;
    ContainerReader reader(held.bytes);
    reading.frame = reader.frame();
    reading.containerBytes = reader.size();

    std::set<std::u16string> seen;
    std::vector<char> chunk(dataChunk);
    std::vector<std::uint8_t> head;
    while (std::optional<EntryHeader> header = reader.next()) {
        PackedEntry entry{.name = header->name, .size = header->size, .nameProblem = extractionProblem(header->name)};
        // The insert fails when the folded name is already in the set, so A.txt followed by a.txt
        // marks the second entry and not the first.
        entry.repeatsEarlier = !seen.insert(windowsFoldKey(header->name)).second;
        if (visitor.header)
            visitor.header(entry);
        const bool first = reading.entries.empty();
        // Runs until read gives 0 even without a data callback, because damage in the data shows
        // only when it is decoded. An empty entry gets a header call but no data or progress call.
        while (std::size_t got = reader.read(chunk)) {
            // Fills head across chunks up to the limit: if that were 100,000 bytes, full chunks
            // would give 65,536 from the first and 34,464 from the second.
            if (first && head.size() < pe::programHeadBytes)
                head.insert(head.end(), chunk.begin(), chunk.begin() + std::min(got, pe::programHeadBytes - head.size()));
            // The span points into chunk, which the next read overwrites, so a visitor must use or
            // copy the data before it returns.
            if (visitor.data)
                visitor.data({chunk.data(), got});
            if (visitor.progress)
                visitor.progress(reader.consumed(), reader.decoded());
        }
        if (first)
            reading.firstEntryProblem = programPathProblem(header->name);
        if (first && reading.firstEntryProblem.empty())
            reading.firstEntryProblem = pe::programProblem(head, header->name);
        reading.entries.push_back(std::move(entry));
    }
    reading.trailingProblems = reader.finish();
    reading.decodedBytes = reader.decoded();

    if (held.inExecutable) {
        try {
            reading.settings = unpackSettingsOf(file);
            if (reading.settings) {
                std::vector<UnpackEntry> entries;
                entries.reserve(reading.entries.size());
                for (const PackedEntry& entry : reading.entries)
                    entries.push_back({entry.name, entry.size});
                reading.settingsProblems =
                    unpackSettingsProblems(*reading.settings, payloadIdentity(held.bytes), entries);
            }
        } catch (const Error& error) {
            // If unpackSettingsOf threw, settings is still empty, and only this text tells a
            // malformed resource from an absent one.
            reading.settingsProblems.push_back(error.what());
        }
        reading.face = packedFace(file);
    }
    return reading;
}

} // namespace talvek::pack
