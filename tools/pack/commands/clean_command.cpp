// talvek-pack clean: the folders that launchers ended from outside left behind.
#include "clean.h"
#include "command.h"
#include "messages.h"

namespace talvek::pack {

namespace {

// Defines the clean command, which checks its command line, fills a CleanRequest and hands it to
// cleanRunFolders. The request selects one of two places to look: the temp folder, or the
// surroundings of the kept folder that a given .exe unpacks into. The two choices exclude each
// other, and that is settled here before the request is passed on. The finding, testing and
// removing of folders happen behind cleanRunFolders; this code holds the options, the help texts
// and the exit status for success.
constexpr std::string_view cleanExitCodes = R"(
Exit status:
  0  done: every folder that could go was removed (or, with --dry-run, named)
  1  a wrong command line, a temp folder that is not a folder, an --unpacked-by EXE that is no
     packed .exe with a kept folder, or not Windows
  2  I/O error: the temp folder could not be found or listed, or a folder was not removed
     completely (a later clean finishes it)
)";

const std::vector<Option> cleanOptions = {
    {"--temp", "DIR", "the temp folder to look in (default: the system's, as the launcher finds it)"},
    {"--unpacked-by", "EXE", "look beside the kept folder of EXE, a packed .exe with --unpack-to, instead:\n"
                             "at the folders its first runs unpack into or retire, not at the temp folder"},
    {"--dry-run", "", "say what would be removed, remove nothing"},
};

constexpr std::string_view cleanText = R"(A launcher that is ended from outside (for example by the task manager) leaves its folder
onefile_<pid>_<time> in the temp folder. clean removes such folders, directly below the temp
folder and named exactly that way, whose launcher is no longer running: no process has that id,
or the process that has it was started after <time>. Folders of running launchers stay, and so
do folders from which a program still runs (a child whose launcher was killed) or whose files
another program holds open: clean first renames a folder to onefile_<pid>_<time>.removing, which
fails while anything in it is in use, and a later clean finishes such a folder.

With --unpacked-by EXE, clean looks instead beside the kept folder K that EXE unpacks into (its
--unpack-to path template, expanded as EXE's launcher expands it when this account starts EXE by
its full path; the first line of the output names K): at K.unpacking_<pid>_<time>, in which a
first run unpacks, and K.removing_<pid>_<time>, a damaged kept folder being retired, each also with
.<identity> (16 hex digits) after K, the process id and time written as the launcher writes them.
Those whose run is over go as above, renamed first to their name with .removing added. K and
K.<identity> themselves are never touched. An EXE whose kept folder its launcher would not keep
(outside {TEMP}, {CACHE_DIR} and {HOME}, or with a folder name Windows cannot make) is refused.
)";

constexpr std::string_view cleanDetails = R"(Every removal is reported. Links and junctions inside a folder are removed as links: what they
point to is never touched. clean works on Windows only; elsewhere it says so and exits 1.
)";

int runClean(const Arguments& arguments)
{
    // Elsewhere clean says so before it looks at its command line.
    checkCleanWorksHere();
    // A stray word is refused instead of ignored: in "clean D:\temp" the folder would otherwise go
    // unnoticed, and the default temp folder would be cleaned in its place.
    arguments.expectPositional(0, "no arguments besides its options");
    CleanRequest request;
    request.dryRun = arguments.flag("--dry-run");
    // Both paths stay nullopt when their option is absent. With neither given, the request carries
    // no folder at all, which stands for the system's temp folder as the help describes.
    request.unpackedBy = arguments.path("--unpacked-by");
    request.temp = arguments.path("--temp");
    // Giving both is an error, so that neither is dropped silently. For example, "--temp D:\t
    // --unpacked-by app.exe" ends here, before any folder has been looked at, also when --dry-run
    // is set.
    if (request.unpackedBy && request.temp)
        badInput("--temp and --unpacked-by do not go together: a kept folder's leftovers lie beside it, where its "
                 "path template puts it");
    // The return value is fixed, so folders that could not be removed have to be reported by an
    // error thrown from this call; otherwise the exit status would be 0.
    cleanRunFolders(request);
    return exitOk;
}

} // namespace

const Command cleanCommand{"clean", "", cleanOptions, cleanText, cleanDetails, cleanExitCodes, runClean};

} // namespace talvek::pack
