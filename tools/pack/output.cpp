/*
 * Guards the places the tool writes to, and writes a result so that it appears under its final
 * name only when complete. checkOutput and checkExtractFolder compare files by identity rather
 * than by path text, and end the command with a bad input error when writing could hit something
 * being read. TemporaryOutput then collects the data in a temporary file beside the target; commit
 * moves it into place, and without a commit the destructor removes it. The temporary file is
 * registered for removal on an interrupt for as long as it may exist.
 */
#include "output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <system_error>

#include "messages.h"
#include "platform/files.h"
#include "platform/interrupts.h"
#include "names.h"
#include "display.h"

namespace talvek::pack {

namespace {

// The path as the system resolves it, absolute, for walking up its folders: on Windows ".." is
// resolved lexically, on Linux through the links on the way.
fs::path resolvedPath(const fs::path& path)
{
#ifdef _WIN32
    return absoluteLexical(path);
#else
    // weakly_canonical follows links in the part of the path that exists and accepts a missing
    // rest, which suits an output not yet written.
    std::error_code error;
    fs::path resolved = fs::weakly_canonical(fs::absolute(path, error), error);
    return error ? absoluteLexical(path) : resolved;
#endif
}

// Whether path (which need not exist) is the folder `folder` or lies below it.
bool isWithin(const fs::path& path, const FileKey& folder)
{
    // Climbs from the path to the root and compares each folder's identity, so another spelling or
    // a link to the folder is still recognized. For /a/app/out/x.exe and the folder /a/app the
    // third step matches.
    for (fs::path at = resolvedPath(path);; at = at.parent_path()) {
        if (std::optional<FileKey> key = fileKey(at); key && key->sameAs(folder))
            return true;
        // Ends at the root, which has no relative part; the second test stops a path that is its
        // own parent from looping forever.
        if (!at.has_relative_path() || at.parent_path() == at)
            return false;
    }
}

void checkOutputKind(const fs::path& output)
{
#ifdef _WIN32
    if (std::optional<std::u16string> name = nameUnits(output.filename())) {
        std::u16string_view device = windowsDeviceName(*name);
        if (!device.empty())
            badInput(output, "names the device " + displayText(device) +
                                 " (Windows opens the device for that name, in any folder); -o names a file");
    }
#endif
    // badInput does not return, so the cases without a break cannot run into the next one.
    switch (fileKind(output)) {
    case FileKind::missing:
    case FileKind::file:
        return;
    case FileKind::folder:
        badInput(output, "is a folder; -o names the file to write");
    case FileKind::link:
        badInput(output, "is a link; the output would replace the link itself, not what it points to: "
                         "name the file itself, or remove the link first");
    case FileKind::other:
        badInput(output, "is not a regular file (a device, pipe or socket); talvek-pack replaces only a "
                         "regular file with its output");
    }
}

} // namespace

// The checks go from the path alone to its surroundings: the kind of the output, the application
// folder, the named inputs, then the packed files. An empty packedFolder skips the folder check.
void checkOutput(const fs::path& output, const std::vector<ReadFile>& inputs, const fs::path& packedFolder,
                 const std::vector<fs::path>& packedFiles)
{
    checkOutputKind(output);
    const std::string never = "; talvek-pack never writes over what it reads";
    if (!packedFolder.empty())
        if (std::optional<FileKey> folder = fileKey(packedFolder); folder && isWithin(output, *folder))
            badInput(output, "lies inside the application folder " + displayPath(packedFolder) +
                                 " being packed: it would replace or join the application's files, and every "
                                 "later pack would carry it; write the output outside that folder");
    // What is not there yet cannot be an input.
    std::optional<FileKey> target = fileKey(output);
    if (!target)
        return;
    for (const ReadFile& input : inputs)
        if (std::optional<FileKey> read = fileKey(input.path); read && read->sameAs(*target))
            badInput(output, "is " + input.role + " (" + displayPath(input.path) + ")" + never);
    // Outside the folder, only another name of the same file (a hard link) can be one of its files.
    if (target->links < 2)
        return;
    for (const fs::path& file : packedFiles)
        if (std::optional<FileKey> read = fileKey(file); read && read->sameAs(*target))
            badInput(output, "is one of the files being packed (" + displayPath(file) + ")" + never);
}

void checkExtractFolder(const fs::path& folder, const fs::path& input)
{
    std::optional<FileKey> target = fileKey(folder);
    // A folder that does not exist yet can hold nothing. isWithin also accepts the path itself, so
    // this catches a folder argument that is the input file; the comparison below picks the
    // wording for the two cases.
    if (!target || !isWithin(input, *target))
        return;
    std::optional<FileKey> read = fileKey(input);
    std::string what = read && read->sameAs(*target) ? "is the file being extracted from"
                                                     : "holds the file being extracted from (" + displayPath(input) + ")";
    badInput(folder, what + ", which extracted entries could replace; extract into another folder");
}

TemporaryOutput::TemporaryOutput(const fs::path& finalPath) : final_(finalPath)
{
    // Two random numbers of eight hex digits each keep runs that write to the same folder from
    // choosing the same name.
    std::random_device random;
    char name[64];
    std::snprintf(name, sizeof name, ".talvek-pack-%08x%08x.tmp", random(), random());
    fs::path directory = finalPath.parent_path();
    // In the target's own folder, so that the final replacement stays within one file system.
    temporary_ = directory.empty() ? fs::path(name) : directory / name;
    // Registered before the file is created, so there is no moment at which an interrupt would
    // leave it behind.
    removeOnInterrupt(temporary_);
    stream_.open(systemPath(temporary_), std::ios::binary | std::ios::out | std::ios::trunc);
    if (!stream_) {
        // Saved at once, because the next calls may change errno.
        int error = errno;
        // The destructor does not run for an object whose constructor throws, so the registration
        // has to be undone here.
        keepOnInterrupt(temporary_);
        ioError(finalPath, "cannot create a file there: " + std::string(std::strerror(error)));
    }
}

TemporaryOutput::~TemporaryOutput()
{
    if (done_)
        return;
    // Closed first, since Windows may refuse to delete a file that is still open. The error_code
    // form of remove keeps a failure from throwing out of the destructor.
    stream_.close();
    std::error_code ignored;
    fs::remove(temporary_, ignored);
    keepOnInterrupt(temporary_);
}

void TemporaryOutput::close()
{
    // Makes a second call harmless: commit calls close even when the caller already has.
    if (!stream_.is_open())
        return;
    // Flushing apart from closing brings out a failed write, such as on a full disk, while errno
    // still belongs to it.
    stream_.flush();
    bool written = static_cast<bool>(stream_);
    int error = errno;
    stream_.close();
    if (!written || !stream_)
        ioError(final_, "cannot write: " + std::string(std::strerror(error)));
}

void TemporaryOutput::commit()
{
    close();
    try {
        // Needs the closed, fully written file. If this fails, done_ stays false and the
        // destructor removes the temporary file; the error names the final path, the one the user
        // gave.
        replaceFile(temporary_, final_);
    } catch (const std::system_error& error) {
        ioError(final_, error.code().message());
    }
    done_ = true;
    keepOnInterrupt(temporary_);
}

} // namespace talvek::pack
