// talvek-pack: turns an application folder into one launcher .exe, and reads such files back.
#include <new>
#include <system_error>

#include "arguments.h"
#include "messages.h"
#include "display.h"
#include "commands.h"
#include "pe_image.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

namespace talvek::pack {

namespace {

constexpr std::string_view overviewExitCodes = R"(
Exit status:
  0  success
  1  bad input: a wrong command line, or an input the command cannot take as it is (each
     command's --help says which)
  2  I/O error: a file or folder could not be read or written
)";

constexpr std::string_view packExitCodes = R"(
Exit status:
  0  written (warnings may have been printed)
  1  bad input: a wrong command line, a folder that cannot be packed as it is, a template that is
     not a usable launcher, an --icon or --version-info file without a usable icon or version
     record, an output that would replace what is not an earlier output; nothing is written
  2  I/O error: a file or folder could not be read or written; nothing is left behind
)";

constexpr std::string_view containerExitCodes = R"(
Exit status:
  0  written (warnings may have been printed)
  1  bad input: a wrong command line, a folder that cannot be packed as it is, an output that
     would replace what is not an earlier output; nothing is written
  2  I/O error: a file or folder could not be read or written; nothing is left behind
)";

constexpr std::string_view attachExitCodes = R"(
Exit status:
  0  written (warnings may have been printed)
  1  bad input: a wrong command line, a template that is not a usable launcher, an --icon or
     --version-info file without a usable icon or version record, an output that
     would replace one of the files read; nothing is written
  2  I/O error: a file could not be read or written; nothing is left behind
)";

constexpr std::string_view listExitCodes = R"(
Exit status:
  0  listed (a warning says when the launcher would refuse what it lists)
  1  bad input: a wrong command line, a file that is neither a container nor a launcher with
     attached data, a container whose entries cannot be read
  2  I/O error: the file could not be read
)";

constexpr std::string_view verifyExitCodes = R"(
Exit status:
  0  ok: the launcher will read the file as it was written
  1  a problem was found (each is named), or a wrong command line
  2  I/O error: the file could not be read
)";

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

constexpr std::string_view cleanExitCodes = R"(
Exit status:
  0  done: every folder that could go was removed (or, with --dry-run, named)
  1  a wrong command line, a temp folder that is not a folder, an --unpacked-by EXE that is no
     packed .exe with a kept folder, or not Windows
  2  I/O error: the temp folder could not be found or listed, or a folder was not removed
     completely (a later clean finishes it)
)";

constexpr std::string_view overview = R"(usage: talvek-pack COMMAND [ARGUMENTS]

Turns an application folder into one Windows .exe: the launcher, which carries every file of the
folder, unpacks them into a fresh folder below %TEMP% when started, runs the main program with
the same command line, removes the files again and exits with the program's exit code.

Commands:
  pack APP_DIR --main RELPATH -o OUT.exe [--launcher TEMPLATE.exe] [compression options]
                    pack a folder into a launcher .exe
  container APP_DIR --main RELPATH -o PAYLOAD.bin [compression options]
                    write the attached data (the container) alone
  attach --launcher TEMPLATE.exe --resource FILE -o OUT.exe
                    put FILE into a copy of the launcher as its attached data
  list FILE         the entries of a packed .exe or a container, sizes and totals
  verify FILE       decode everything and check it as the launcher will read it
  extract FILE DIR  write the entries of FILE below DIR
  clean [--temp DIR | --unpacked-by EXE] [--dry-run]
                    remove folders that launchers ended from outside left in the temp folder,
                    or beside EXE's kept folder (Windows)

  talvek-pack COMMAND --help   the details of one command
  talvek-pack --version        the version of talvek-pack and of its zstd library
)";

const std::vector<Option> packOptions = [] {
    std::vector<Option> options = {
        {"--main", "RELPATH", "the program to run, relative to APP_DIR ('/' or '\\' separate folders);\n"
                              "it is the first entry, the other files follow ordered by name; a Windows\n"
                              "program (an .exe for x86-64, x86 or ARM64), not a script or DLL", 0, 0, true},
        {"-o", "OUT.exe", "the file to write; it appears only when complete, and replaces only an\n"
                          "earlier output: never a file that is read, a link, folder or device, nor a\n"
                          "file inside APP_DIR", 0, 0, true},
        {"--launcher", "TEMPLATE.exe", "the launcher to copy (default: the one beside talvek-pack for the main\n"
                                       "program's subsystem, see --subsystem)"},
        {"--subsystem", "console|gui", "which launcher beside talvek-pack to copy: launcher-console.exe, whose\n"
                                       "program shares the console, standard handles and exit status with cmd,\n"
                                       "PowerShell and pipes, or launcher.exe for a desktop program (default: the\n"
                                       "main program's subsystem)"},
        {"--exclude", "PATTERN", "leave out the files and folders whose path below APP_DIR matches PATTERN\n"
                                 "(repeatable; a folder goes with everything below it): '*' stands for any\n"
                                 "characters within one name, '?' for one, '**' for any folders, as in\n"
                                 "node_modules/.bin or **/*.pdb; a pattern that matches nothing is a warning",
         0, 0, false, true},
        {"--icon", "FILE", "the icon the .exe shows: every image of FILE, an .ico, or the first icon group\n"
                           "of FILE, an .exe or .dll (default: the main program's first icon group, or\n"
                           "the launcher's when it has none)"},
        {"--version-info", "FILE", "the version record the .exe shows in its properties, from FILE, an .exe or\n"
                                   ".dll (default: the main program's, or when it has none, a neutral one\n"
                                   "naming the main program, versions 0.0.0.0, no company)"},
        {"--launcher-resources", "", "keep the launcher's own icon and version record"},
        {"--unpack-to", "SPEC", "the folder OUT.exe unpacks into, a path with variables such as {CACHE_DIR},\n"
                                "{COMPANY}, {PRODUCT}, {VERSION}, {TEMP}, {PID}, {TIME} (default\n"
                                "'{TEMP}\\onefile_{PID}_{TIME}', a fresh folder for every run); a template\n"
                                "without {PID} and {TIME} names a kept folder: unpacked by the first run,\n"
                                "used as it is by later runs of the same content; it lies in the user's own\n"
                                "folders: {TEMP}, {CACHE_DIR} or {HOME}, a backslash and folder names"},
    };
    const std::vector<Option>& compression = compressionOptions();
    options.insert(options.end(), compression.begin(), compression.end());
    return options;
}();

const std::vector<Option> containerOptions = [] {
    std::vector<Option> options = packOptions;
    std::erase_if(options,
                  [](const Option& option) {
                      return option.name == "--launcher" || option.name == "--subsystem" || option.name == "--icon" ||
                             option.name == "--version-info" || option.name == "--launcher-resources" ||
                             option.name == "--unpack-to";
                  });
    for (Option& option : options)
        if (option.name == "-o")
            option = {"-o", "PAYLOAD.bin", "the file to write; it appears only when complete", 0, 0, true};
    return options;
}();

const std::vector<Option> attachOptions = {
    {"--launcher", "TEMPLATE.exe", "the launcher to copy (default: launcher.exe beside talvek-pack); a\n"
                                   "launcher (that file or a packed .exe), not any Windows program"},
    {"--subsystem", "console|gui", "copy launcher-console.exe (console) or launcher.exe (gui, the default)\n"
                                   "from beside talvek-pack"},
    {"--resource", "FILE", "the file that becomes the attached data, normally a container", 0, 0, true},
    {"-o", "OUT.exe", "the file to write; neither of the files read", 0, 0, true},
    {"--icon", "FILE", "the icon the .exe shows: every image of FILE, an .ico, or the first icon group\n"
                       "of FILE, an .exe or .dll (default: the launcher's)"},
    {"--version-info", "FILE", "the version record the .exe shows, from FILE, an .exe or .dll (default: the\n"
                               "launcher's)"},
};

const std::vector<Option> noOptions = {};
const std::vector<Option> extractOptions = {
    {"--force", "", "replace a regular file that stands at an entry's place: it is removed first,\n"
                    "never written through (a hard link's other names keep their bytes); a link,\n"
                    "folder, device or pipe is still refused"},
    {"--max-size", "SIZE", "refuse FILE when its entries declare more than SIZE bytes in all, before\n"
                           "anything is written; K, M or G after the number counts in KiB, MiB, GiB"},
};
const std::vector<Option> listOptions = {
    {"--json", "", "print the listing as one JSON object (described in docs/talvek-pack.md): each entry's\n"
                   "name, size and offset, the unpack settings and what the .exe shows of itself"},
};

const std::vector<Option> cleanOptions = {
    {"--temp", "DIR", "the temp folder to look in (default: the system's, as the launcher finds it)"},
    {"--unpacked-by", "EXE", "look beside the kept folder of EXE, a packed .exe with --unpack-to, instead:\n"
                             "at the folders its first runs unpack into or retire, not at the temp folder"},
    {"--dry-run", "", "say what would be removed, remove nothing"},
};

constexpr std::string_view packText = R"(Packs every file below APP_DIR into a copy of the launcher template as one compressed resource.
When OUT.exe starts, it unpacks the files into a new folder below %TEMP% and runs RELPATH.
APP_DIR is the application folder; its files keep their paths below it. A console program gets
the console launcher, so that cmd waits for OUT.exe and pipes reach the program; a GUI program
gets the desktop launcher.
)";

constexpr std::string_view packDetails = R"(Before anything is written, the folder is checked, and every problem is reported: names that
Windows cannot hold (the characters : * ? " < > | and control characters, a trailing dot or
space, device names such as CON, NUL, COM1 or LPT1 with or without an extension), names that
differ only in case, names longer than 1023 UTF-16 units, names that are not UTF-8 (Linux),
symbolic links and junctions (not followed: put the file itself there), devices, pipes and
sockets; a main program that is not a Windows program the launcher can start (a batch script
would start the launcher again without end). Folders without files are not carried (a warning
says which). Warnings also tell when the main program's path below a typical temp folder would
pass the launcher's limit of 1023 units, and when paths there reach Windows's classic limit of
260 units. A file that changes while it is packed stops the pack with an error.

The .exe wears the main program's first icon group and its version record, replacing the
launcher's; a main program without a version record gets a neutral one made from its file name,
and one without an icon keeps the launcher's. The launcher's manifest always stays. A main program
whose manifest asks to run elevated draws a warning: the launcher runs as invoker and cannot start
it. A certificate table of the template is dropped with a warning; sign the .exe after packing.
)";

constexpr std::string_view containerText = R"(Writes the attached data that pack would put into the launcher: the signature "VOQ", one zstd
frame of the entry records, and a 12-byte trailer. The folder is checked, and --exclude taken, as
for pack (see talvek-pack pack --help). Use attach to put the file into a launcher.
)";

constexpr std::string_view attachText = R"(Copies the launcher template to OUT.exe with FILE's bytes as its attached data (resource RCDATA
27, language 0), replacing attached data that is there and keeping every other resource.
A certificate table, which no longer matches after the change, is dropped with a warning.
--icon and --version-info replace the launcher's icon group and version record.
)";

constexpr std::string_view listText = R"(Prints each entry's size in bytes and name, the main program first, then the totals, the sizes of
the container and of the decoded content, and the frame's window; for a packed .exe also which
launcher it is ("launcher: console" or "launcher: gui"), then what it shows of itself: its icon
sizes ("icon: 16x16 32-bit, ..."), the FileDescription, ProductName, CompanyName, FileVersion and
ProductVersion of its version record ((none) for one it lacks), and whether it carries an
Authenticode signature ("signature: none", or the size of its certificate table; checking the
signature is the signing tools' work). FILE is a packed .exe or a container file. A warning says
when the first entry is not a Windows program the launcher can start. Names and texts from FILE
are shown with control characters, bidirectional and other format characters escaped (\x1b,
\u202e); --json gives them exactly.
)";

constexpr std::string_view verifyText = R"(Decodes all of FILE (a packed .exe or a container file) and checks it as the launcher will read
it: the signature, a zstd frame whose window is at most 2^27 + 1 bytes and that needs no
dictionary, entry records up to the end marker with names of at most 1023 UTF-16 units that
Windows can hold and that stay inside the target folder, nothing after the end marker, the frame
ending right before the trailer, both trailer fields, nothing after the trailer, a first entry
that is a Windows program the launcher can start, and for a packed .exe with unpack settings
(--unpack-to), that they name its payload and entries and that the launcher would take them, as
pack checks them. Prints "ok" (and, for a signed .exe, a line
"signature: ..." with the size of its certificate table) and exits 0, or names each problem and
exits 1.
)";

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

// One command, everything about it in one place: its name, its operands, its options (each with
// its range and help), its help texts, its exit statuses, and what runs it.
struct Command {
    std::string_view name;
    std::string_view operands;
    const std::vector<Option>& options;
    std::string_view text;
    std::string_view details;
    std::string_view exitCodes;
    int (*run)(const Arguments& arguments);
};

const Command commands[] = {
    {"pack", "APP_DIR", packOptions, packText, packDetails, packExitCodes, runPack},
    {"container", "APP_DIR", containerOptions, containerText, "", containerExitCodes, runContainer},
    {"attach", "", attachOptions, attachText, "", attachExitCodes, runAttach},
    {"list", "FILE", listOptions, listText, "", listExitCodes, runList},
    {"verify", "FILE", noOptions, verifyText, "", verifyExitCodes, runVerify},
    {"extract", "FILE DIR", extractOptions, extractText, "", extractExitCodes, runExtract},
    {"clean", "", cleanOptions, cleanText, cleanDetails, cleanExitCodes, runClean},
};

const Command* findCommand(std::string_view name)
{
    for (const Command& command : commands)
        if (command.name == name)
            return &command;
    return nullptr;
}

// "usage: talvek-pack pack APP_DIR --main RELPATH ...", wrapped below the command's name.
std::string usageLine(const Command& command)
{
    constexpr std::size_t width = 100;
    std::string text = "usage: talvek-pack " + std::string(command.name);
    const std::size_t indent = text.size();
    std::size_t lineLength = indent;
    std::vector<std::string> pieces = optionSynopsis(command.options);
    if (!command.operands.empty())
        pieces.insert(pieces.begin(), std::string(command.operands));
    for (const std::string& piece : pieces) {
        if (lineLength + 1 + piece.size() > width && lineLength > indent) {
            text += "\n" + std::string(indent, ' ');
            lineLength = indent;
        }
        text += " " + piece;
        lineLength += 1 + piece.size();
    }
    return text + "\n";
}

std::string commandHelp(const Command& command)
{
    std::string help = usageLine(command) + "\n" + std::string(command.text);
    if (!command.options.empty())
        help += "\nOptions:\n" + optionHelp(command.options);
    if (!command.details.empty())
        help += "\n" + std::string(command.details);
    return help + std::string(command.exitCodes);
}

// The help of a command, or of the whole program for a name that is no command.
std::string helpText(std::string_view name)
{
    const Command* command = findCommand(name);
    return command == nullptr ? std::string(overview) + std::string(overviewExitCodes) : commandHelp(*command);
}

// Every line of the message as an error of its own, each naming the file when there is one.
void printError(const std::string& message, const fs::path& path = {})
{
    std::size_t start = 0;
    while (start <= message.size()) {
        std::size_t end = message.find('\n', start);
        if (end == std::string::npos)
            end = message.size();
        std::string line = message.substr(start, end - start);
        writeErr("talvek-pack: error: " + (path.empty() ? line : about(path, line)) + "\n");
        start = end + 1;
    }
}

int run(const std::vector<Native>& arguments)
{
    if (arguments.empty()) {
        writeErr(helpText(""));
        return exitBadInput;
    }
    std::string command = argumentText(arguments[0]);
    std::vector<Native> rest(arguments.begin() + 1, arguments.end());
    if (command == "--help" || command == "-h" || command == "help") {
        writeOut(helpText(rest.empty() ? "" : argumentText(rest[0])));
        return exitOk;
    }
    if (command == "--version") {
        writeOut("talvek-pack " TALVEK_PACK_VERSION " (zstd " + std::string(ZSTD_versionString()) + ")\n");
        return exitOk;
    }
    try {
        const Command* found = findCommand(command);
        if (found == nullptr)
            badInput("unknown command \"" + command + "\" (see talvek-pack --help)");
        Arguments parsed(found->name, rest, found->options);
        if (parsed.help()) {
            writeOut(helpText(found->name));
            return exitOk;
        }
        return found->run(parsed);
    } catch (const Error& error) {
        printError(error.what(), error.path());
        return error.exitStatus();
    } catch (const std::filesystem::filesystem_error& error) {
        // Its paths may hold an entry's name, raw.
        printError(displayBytes(error.what()));
        return exitIoError;
    } catch (const std::bad_alloc&) {
        printError("out of memory");
        return exitIoError;
    } catch (const std::exception& error) {
        printError(error.what());
        return exitIoError;
    }
}

} // namespace

} // namespace talvek::pack

#ifdef _WIN32
int wmain(int argc, wchar_t** argv)
#else
int main(int argc, char** argv)
#endif
{
    std::vector<talvek::pack::Native> arguments(argv + 1, argv + argc);
    return talvek::pack::run(arguments);
}
