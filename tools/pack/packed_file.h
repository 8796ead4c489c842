// Reading a packed .exe or a container file for list, verify and extract: the file opened with
// failures that name it, the labels and lines they share about entries and signatures, and
// verify's whole decoding.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "container_file.h"
#include "container_reader.h"
#include "messages.h"

namespace talvek::pack {

// A packed .exe or a container file opened for reading, its container's reader at the start;
// failures name the file.
class PackedFile {
public:
    explicit PackedFile(const fs::path& path) : path_(path)
    {
        if (!fs::exists(path))
            badInput(path, "there is no such file");
        try {
            file_.emplace(path);
            reader_.emplace(file_->bytes());
        } catch (const Error& error) {
            fail(error);
        }
    }

    ContainerReader& reader() { return *reader_; }
    const ContainerFile& file() const { return *file_; }
    const fs::path& path() const { return path_; }

    // A failure met while reading, as one naming the file; one that names a file already (an
    // output being extracted, say) passes unchanged.
    [[noreturn]] void fail(const Error& error) const
    {
        // Problems of the executable itself have the file as their subject; the rest, its container.
        std::string subject = !file_ ? "" : file_->inExecutable() ? "its attached data " : "the container ";
        error.rethrowAbout(path_, subject);
    }

    [[noreturn]] void failWith(const std::string& problem) const { badInput(path_, problem); }

private:
    fs::path path_;
    std::optional<ContainerFile> file_;
    std::optional<ContainerReader> reader_;
};

// "entry 3 \"name\"" for messages.
std::string entryLabel(std::uint64_t number, const std::u16string& name);

// Whether the image carries an Authenticode signature; checking it is the signing tools' work.
std::string signatureText(std::span<const std::uint8_t> image);

// Why the launcher could not start the first entry, whose header the reader has just read, or
// empty. Reads the start of the entry's data.
std::string firstEntryProblem(ContainerReader& reader, const EntryHeader& entry);

// ", in 5 frames" for a container read to its end whose stream is cut into several frames; empty
// for one frame.
std::string framesText(const ContainerReader& reader);

// Warns about what follows the end marker, as a problem verify would report.
void reportTrailingProblems(ContainerReader& reader, const fs::path& path);

// Decodes all of the file and checks it as the launcher will read it (see talvek-pack verify
// --help), warning about repeated names; fails (badInput, one line per problem) when anything is
// wrong, and returns the bytes of the entries otherwise.
std::uint64_t verifyPacked(PackedFile& packed);

} // namespace talvek::pack
