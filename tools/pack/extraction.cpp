// Extracting a packed file's entries below a folder, each file made new.
#include "extraction.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <vector>

#include "display.h"
#include "names.h"
#include "output.h"
#include "packed_exe_reader.h"
#include "platform/files.h"
#include "progress.h"
#include "unpack_settings.h"

namespace talvek::pack {

namespace {

constexpr std::size_t extractChunk = 64 * 1024;

bool allZero(const char* bytes, std::size_t count)
{
    static const char zeros[extractChunk] = {};
    return std::memcmp(bytes, zeros, count) == 0;
}

// Writes the current entry's data into a file made new at path; runs of zero blocks become holes
// where the file system has them.
void writeEntry(ContainerReader& reader, PackedFile& opened, const fs::path& path, Progress& progress)
{
    std::optional<NewFile> out;
    try {
        out.emplace(path);
    } catch (const std::system_error& error) {
        if (fileExisted(error))
            badInput(path, "is there already (a pipe, device or link that this system does not show as a file, or "
                           "something made meanwhile); extract writes only files it makes new");
        ioError(path, "cannot create: " + error.code().message());
    }
    std::vector<char> chunk(extractChunk);
    std::uint64_t hole = 0;
    try {
        for (;;) {
            std::size_t got = 0;
            try {
                got = reader.read(chunk);
            } catch (const Error& error) {
                opened.fail(error);
            }
            if (got == 0)
                break;
            if (allZero(chunk.data(), got)) {
                hole += got;
            } else {
                if (hole != 0)
                    out->skip(hole);
                hole = 0;
                out->write(chunk.data(), got);
            }
            progress.update(reader.consumed(), reader.decoded());
        }
        if (hole != 0) {
            out->skip(hole - 1);
            out->write("", 1);
        }
        out->close();
    } catch (const std::system_error& error) {
        ioError(path, "cannot write: " + error.code().message());
    }
}

// Makes the place of an entry's file free. Nothing may stand there, since the file is made new;
// with --force a regular file may, and is removed first, as a name: never opened, so that a hard
// link's other names keep their bytes.
void clearPlace(const fs::path& target, const std::string& label, const fs::path& input, bool force)
{
    switch (fileKind(target)) {
    case FileKind::missing:
        return;
    case FileKind::folder:
        badInput(target, "is a folder where " + label + " is a file");
    case FileKind::link:
        badInput(target, "is a link; " + label + " is not written through it, nor does it replace it");
    case FileKind::other:
        badInput(target, "is not a regular file (a device, pipe or socket); " + label + " is never written into it");
    case FileKind::file:
        break;
    }
    checkOutput(target, {{input, "the file being extracted from"}});
    if (!force)
        badInput(target, "is there already; extract makes every file new, and replaces a regular file only with "
                         "--force");
    if (std::string problem = removeRegularFile(target); !problem.empty())
        badInput(target, problem + "; " + label + " is not written");
}

// The sizes an extraction writes, known before any of it is written: the unpack settings' entry
// list when the .exe carries readable settings (no decoding needed), otherwise the entry headers,
// read in a first pass that stops once the total passes `limit`.
struct DeclaredSizes {
    std::vector<std::uint64_t> sizes;
    std::uint64_t total = 0;
    // False when the first pass stopped early: the total is a lower bound.
    bool complete = true;
    std::string source;

    void add(std::uint64_t size)
    {
        sizes.push_back(size);
        total = size > UINT64_MAX - total ? UINT64_MAX : total + size;
    }
};

DeclaredSizes declaredSizes(const PackedFile& opened, std::uint64_t limit)
{
    DeclaredSizes declared;
    if (opened.file().inExecutable()) {
        std::optional<UnpackSettings> settings;
        try {
            settings = unpackSettingsOf(opened.file().fileBytes());
        } catch (const Error&) {
            // Settings that cannot be read declare nothing; the entry headers still do.
        }
        if (settings) {
            declared.source = "its unpack settings";
            for (const UnpackEntry& entry : settings->entries)
                declared.add(entry.size);
            return declared;
        }
    }
    declared.source = "its entry headers";
    try {
        ContainerReader reader(opened.file().bytes());
        while (std::optional<EntryHeader> entry = reader.next()) {
            declared.add(entry->size);
            if (declared.total > limit) {
                declared.complete = false;
                break;
            }
        }
    } catch (const Error& error) {
        opened.fail(error);
    }
    return declared;
}

// The space free to this user on the file system that holds folder, or on the one of its nearest
// parent that exists; nullopt when the system does not say.
std::optional<std::uint64_t> freeSpace(const fs::path& folder)
{
    for (fs::path at = absoluteLexical(folder);; at = at.parent_path()) {
        std::error_code error;
        fs::space_info space = fs::space(at, error);
        if (!error)
            return space.available;
        if (!at.has_relative_path() || at.parent_path() == at)
            return std::nullopt;
    }
}

// Refuses (nothing written) a payload that unpacks to more than --max-size or than the output's
// file system has free.
DeclaredSizes checkRoom(const PackedFile& opened, const fs::path& path, const fs::path& root,
                        std::optional<std::uint64_t> maxSize)
{
    const std::optional<std::uint64_t> room = freeSpace(root);
    DeclaredSizes declared = declaredSizes(opened, std::min(room.value_or(UINT64_MAX), maxSize.value_or(UINT64_MAX)));
    const std::string amount = (declared.complete ? "" : "at least ") + byteCount(declared.total) + " (declared by " +
                               declared.source + ")";
    if (maxSize && declared.total > *maxSize)
        badInput(path, "unpacks to " + amount + ", more than --max-size " + byteCount(*maxSize) + "; nothing was written");
    if (room && declared.total > *room)
        ioError(root, "has " + byteCount(*room) + " free, too little for " + displayPath(path) + ", which unpacks to " +
                          amount + "; nothing was written");
    return declared;
}

} // namespace

std::uint64_t extractPacked(PackedFile& packed, const fs::path& root, bool force, std::optional<std::uint64_t> maxSize)
{
    const fs::path& path = packed.path();
    ContainerReader& reader = packed.reader();
    std::error_code error;
    if (isLink(root))
        badInput(root, "is a link; extract writes into a real folder only");
    checkExtractFolder(root, path);
    const DeclaredSizes declared = checkRoom(packed, path, root, maxSize);
    fs::create_directories(root, error);
    if (error)
        ioError(root, "cannot make the folder: " + error.message());
    std::uint64_t bytes = 0;
    {
        Progress progress("extracting", reader.size(), true);
        try {
            while (std::optional<EntryHeader> entry = reader.next()) {
                std::string label = entryLabel(reader.entries(), entry->name);
                // The room was measured by the declared sizes; an entry bigger than declared would
                // write past it. The reader hands out exactly the header's size of bytes.
                const std::uint64_t index = reader.entries() - 1;
                if (index >= declared.sizes.size())
                    packed.failWith(label + " is not among the " + std::to_string(declared.sizes.size()) +
                                    " entries declared by " + declared.source + "; extraction stops there");
                if (entry->size > declared.sizes[index])
                    packed.failWith(label + " holds " + std::to_string(entry->size) + " bytes, more than the " +
                                    std::to_string(declared.sizes[index]) + " declared for it by " + declared.source +
                                    "; extraction stops there");
                if (std::string why = extractionProblem(entry->name); !why.empty())
                    packed.failWith(label + " is refused: it " + why);
                fs::path target = root;
                std::vector<std::u16string_view> parts = nameComponents(entry->name);
                for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
                    target /= *nameFromUnits(parts[i]);
                    FileKind kind = fileKind(target);
                    if (kind == FileKind::link)
                        badInput(target, "is a link; " + label + " is not written through it");
                    if (kind == FileKind::missing) {
                        try {
                            makeFolder(target);
                        } catch (const std::system_error& failure) {
                            ioError(target, failure.code().message());
                        }
                    } else if (kind != FileKind::folder) {
                        badInput(target, "is a file where " + label + " needs a folder");
                    }
                }
                target /= *nameFromUnits(parts.back());
                clearPlace(target, label, path, force);
                writeEntry(reader, packed, target, progress);
                bytes += entry->size;
            }
            progress.finish();
            reportTrailingProblems(reader, path);
        } catch (const Error& error) {
            progress.finish();
            packed.fail(error);
        }
    }
    return bytes;
}

} // namespace talvek::pack
