// Reading a packed .exe, or a bare container, from its bytes in memory: everything list, verify and
// extract take from a file somebody else made before they print or write anything. The PE image and
// its resources, the attached data through the container reader (every entry header and every
// byte), the unpack settings and their check against the container, and the face (icon group,
// version record, manifest, signature). Nothing here touches the file system, so the same code runs
// under the fuzzer (fuzz/packed_exe) and in the commands.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "container_reader.h"
#include "pe_program.h"
#include "unpack_settings.h"

namespace talvek::pack {

// The container a file holds: the file itself, or for an executable (a file that starts with
// "MZ") its attached data resource.
struct HeldContainer {
    std::span<const std::uint8_t> bytes;
    bool inExecutable = false;
};

// Throws a badInput Error when an executable is malformed or carries no attached data.
HeldContainer heldContainer(std::span<const std::uint8_t> file);

// Why an entry name cannot be written below a folder on this system, or empty: it would leave the
// folder, Windows cannot hold one of its components, or this system cannot spell it.
std::string extractionProblem(std::u16string_view name);

// What a packed .exe shows of itself. A resource that cannot be read leaves its problem instead
// of its facts; the attached data is what the commands are about.
struct PackedFace {
    std::optional<pe::Subsystem> subsystem;
    std::vector<std::string> iconSizes;
    std::string iconProblem;
    std::vector<std::pair<std::u16string, std::u16string>> versionStrings;
    std::string versionProblem;
    // "requireAdministrator", "highestAvailable" or empty.
    std::string elevation;
    std::string manifestProblem;
    // The Authenticode certificate table's size, 0 for an unsigned image.
    std::uint32_t signatureBytes = 0;
};

// Never throws for a damaged image: each part's problem is recorded on its own.
PackedFace packedFace(std::span<const std::uint8_t> image);

struct PackedEntry {
    std::u16string name;
    std::uint64_t size = 0;
    // extractionProblem's finding, empty for a name that can be written.
    std::string nameProblem;
    // Whether an earlier entry has the same name as Windows compares them.
    bool repeatsEarlier = false;
};

// What reading a whole file gave.
struct PackedReading {
    bool inExecutable = false;
    FrameFacts frame;
    std::uint64_t containerBytes = 0;
    std::uint64_t decodedBytes = 0;
    std::vector<PackedEntry> entries;
    // About the first entry, the program the launcher starts; empty when it can start it.
    std::string firstEntryProblem;
    // What follows the end marker, as ContainerReader::finish reports it.
    std::vector<std::string> trailingProblems;
    // For an executable: its unpack settings when it carries some, what is wrong with them (a
    // malformed resource included), and its face.
    std::optional<UnpackSettings> settings;
    std::vector<std::string> settingsProblems;
    std::optional<PackedFace> face;
};

// Receives each entry's header and then its data in pieces, in container order; extract writes
// them out, the rest skip them. `progress` follows every piece with the container bytes consumed
// and the bytes decoded so far (for a progress bar against heldContainer(file).bytes.size()).
struct EntryVisitor {
    std::function<void(const PackedEntry&)> header;
    std::function<void(std::span<const char>)> data;
    std::function<void(std::uint64_t consumed, std::uint64_t decoded)> progress;
};

// Reads `file` whole, every entry's data included. Throws the container reader's badInput Error at
// the first damage of the container (what the visitor got up to then stands); a damaged image
// around an intact container is recorded in the reading instead.
PackedReading readPacked(std::span<const std::uint8_t> file, const EntryVisitor& visitor = {});

} // namespace talvek::pack
