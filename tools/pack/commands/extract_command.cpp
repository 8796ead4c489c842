// talvek-pack extract: the entries of a packed .exe or a container file, written below a folder.
#include "command.h"
#include "display.h"
#include "extraction.h"
#include "platform/console.h"

namespace talvek::pack {

namespace {

// Defines the extract command: its options, its help texts and a short runExtract that passes the
// parsed values on. The file is opened as a PackedFile, extractPacked writes its entries below the
// folder and returns the byte count, and the summary is printed from that count and the reader's
// entry count. The rules on names, links, free space and existing files are applied behind
// extractPacked, so the help text here has to be kept in step with that code.
constexpr std::string_view extractExitCodes = R"(
Exit status:
  0  every entry was written
  1  bad input: a wrong command line, a damaged container, a name that would leave DIR or that
     this system cannot hold, a link, device or pipe on an entry's way, anything at an entry's
     place (without --force; with it, anything but a regular file), an entry bigger than
     declared; or FILE unpacks to more than --max-size, and nothing is written; entries written
     before stay
  2  I/O error: FILE could not be read, a file below DIR could not be written; or DIR's file
     system has less free space than FILE's entries declare, and nothing is written
)";

// The sizes accepted by --max-size come from Arguments::size, not from a range in this table, so
// low and high stay at zero. For example, "--max-size 2M" means 2 * 1024 * 1024 = 2097152 bytes.
const std::vector<Option> extractOptions = {
    {"--force", "", "replace a regular file that stands at an entry's place: it is removed first,\n"
                    "never written through (a hard link's other names keep their bytes); a link,\n"
                    "folder, device or pipe is still refused"},
    {"--max-size", "SIZE", "refuse FILE when its entries declare more than SIZE bytes in all, before\n"
                           "anything is written; K, M or G after the number counts in KiB, MiB, GiB"},
};
constexpr std::string_view extractText = R"(Writes the entries of FILE (a packed .exe or a container file) below DIR, making DIR and the
folders inside it as needed. Every file is made new: anything at an entry's place (a file, a hard
link, a link, a pipe, a device) stops the extraction with an error naming it and is never written
through; with --force a regular file there is removed first. A name that would leave DIR (an
absolute path, a drive, a ':' stream, a '..' component, with '\' or '/' as separator) or that
Windows cannot hold stops the extraction too, and so does a link inside DIR on the way of an
entry. Entries written before that stay. A DIR that is or holds FILE is refused.

Before anything is written, the sizes FILE's entries declare (the unpack settings' entry list of an
.exe packed with --unpack-to, otherwise the entry headers, read in a first pass) are added up and
compared with the space free on DIR's file system and with --max-size; a payload that does not fit
is refused with both numbers. While writing, an entry bigger than declared stops the extraction.
Runs of zero bytes are written as holes where the file system has them.
)";

int runExtract(const Arguments& arguments)
{
    // This has to come before the two positional() reads below, which index the vector without a
    // bounds check.
    arguments.expectPositional(2, "FILE and DIR");
    fs::path path = arguments.positional()[0];
    fs::path root = arguments.positional()[1];
    const bool force = arguments.flag("--force");
    // An absent option stays nullopt and means no limit. That differs from "--max-size 0", which
    // is a limit of zero bytes.
    const std::optional<std::uint64_t> maxSize = arguments.size("--max-size");
    // Opening comes before any work on DIR, so a FILE that cannot be opened stops the command with
    // the folder untouched.
    PackedFile packed(path);
    const std::uint64_t bytes = extractPacked(packed, root, force, maxSize);
    // entries() is the reader's running count of entries read, so it has to be asked after the
    // extraction to give the full number.
    writeOut("extracted " + counted(packed.reader().entries(), "file", "files") + ", " + byteCount(bytes) + ", into " +
             displayPath(root) + "\n");
    return exitOk;
}

} // namespace

const Command extractCommand{"extract", "FILE DIR", extractOptions, extractText, "", extractExitCodes,
                             runExtract};

} // namespace talvek::pack
