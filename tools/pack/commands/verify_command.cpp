// talvek-pack verify: a packed .exe or a container file decoded and checked as the launcher reads it.
#include "command.h"
#include "display.h"
#include "packed_file.h"
#include "pe_face.h"
#include "platform/console.h"

namespace talvek::pack {

namespace {

// This stands above verifyCommand because objects in one source file are initialized in order, and
// that initializer uses the list.
const std::vector<Option> noOptions = {};

constexpr std::string_view verifyExitCodes = R"(
Exit status:
  0  ok: the launcher will read the file as it was written
  1  a problem was found (each is named), or a wrong command line
  2  I/O error: the file could not be read
)";

// The window limit of 2^27 + 1 is 134,217,729 bytes, so a frame declaring exactly that much is
// still within it.
constexpr std::string_view verifyText = R"(Decodes all of FILE (a packed .exe or a container file) and checks it as the launcher will read
it: the signature, zstd frames whose windows are at most 2^27 + 1 bytes and that need no
dictionary, entry records up to the end marker with names of at most 1023 UTF-16 units that
Windows can hold and that stay inside the target folder, nothing after the end marker, the last
frame ending right before the trailer, both trailer fields, nothing after the trailer, a first
entry that is a Windows program the launcher can start; for a packed .exe with unpack settings
(--unpack-to), that they name its payload and entries and that the launcher would take them, as
pack checks them; and for one whose files are cut into several frames (--frames), that its frame
table lists the frames and entries the attached data holds. Prints "ok" (and, for a signed .exe, a line
"signature: ..." with the size of its certificate table) and exits 0, or names each problem and
exits 1.
)";

int runVerify(const Arguments& arguments)
{
    arguments.expectPositional(1, "one FILE");
    fs::path path = arguments.positional()[0];
    PackedFile packed(path);
    // This has to come before the report: the "ok" below is printed without a further test, so a
    // problem must leave from here as an error. The entry count and frame details are then read
    // from the same PackedFile's reader after the whole check.
    const std::uint64_t bytes = verifyPacked(packed);
    // A reference, not a copy: the reader belongs to packed, which must outlive it.
    ContainerReader& reader = packed.reader();
    writeOut(displayPath(path) + ": ok, " + counted(reader.entries(), "entry", "entries") + ", " + byteCount(bytes) +
             " of files; container " + byteCount(reader.size()) + framesText(reader) + ", window " +
             windowText(reader.frame().windowSize) + (reader.frame().checksum ? ", content checksum verified\n" : "\n"));
    // Only a signed file says so: the signature is no concern of the launcher's.
    if (packed.file().inExecutable() && pe::certificateTableSize(packed.file().fileBytes()) != 0)
        writeOut("signature: " + signatureText(packed.file().fileBytes()) + "\n");
    // A signature does not alter the status; a signed and an unsigned file that pass both end with
    // success.
    return exitOk;
}

} // namespace

// The empty text takes the place where packCommand has its details, since verifyText already says
// everything.
const Command verifyCommand{"verify", "FILE", noOptions, verifyText, "", verifyExitCodes, runVerify};

} // namespace talvek::pack
