// talvek-pack: turns an application folder into one launcher .exe, and reads such files back.
#include <new>
#include <system_error>

#include "commands/command.h"
#include "display.h"
#include "messages.h"
#include "platform/console.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

namespace talvek::pack {

using Native = std::filesystem::path::string_type;

namespace {

// The raw string begins with a line break, which puts a blank line between the overview and this
// text in helpText. Only the general help ends with it; a command's own help ends with that
// command's exitCodes. The numbers stand here as plain text and must stay in step with ExitCode in
// messages.h.
constexpr std::string_view overviewExitCodes = R"(
Exit status:
  0  success
  1  bad input: a wrong command line, or an input the command cannot take as it is (each
     command's --help says which)
  2  I/O error: a file or folder could not be read or written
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
  attach [--launcher TEMPLATE.exe | --subsystem console|gui] --resource FILE -o OUT.exe
                    put FILE into a copy of the launcher as its attached data
  list FILE [--json | --notices]
                    the entries of a packed .exe or a container, sizes and totals; or the
                    third-party notices its launcher carries, which go with the .exe
  verify FILE       decode everything and check it as the launcher will read it
  extract FILE DIR  write the entries of FILE below DIR
  clean [--temp DIR | --unpacked-by EXE] [--dry-run]
                    remove folders that launchers ended from outside left in the temp folder,
                    or beside EXE's kept folder (Windows)

  talvek-pack COMMAND --help   the details of one command
  talvek-pack --version        the version of talvek-pack and of its zstd library
)";

// Every command, in the order the overview names them.
const Command* const commands[] = {&packCommand, &containerCommand, &attachCommand, &listCommand,
                                   &verifyCommand, &extractCommand, &cleanCommand};

// The match is exact, case included. An unknown name gives nullptr, which run turns into a bad
// input error and helpText into the general help.
const Command* findCommand(std::string_view name)
{
    for (const Command* command : commands)
        if (command->name == name)
            return command;
    return nullptr;
}

// "usage: talvek-pack pack APP_DIR --main RELPATH ...", wrapped below the command's name.
std::string usageLine(const Command& command)
{
    // Columns in a line of usage, the leading "usage: talvek-pack" counted.
    constexpr std::size_t width = 100;
    std::string text = "usage: talvek-pack " + std::string(command.name);
    // Further lines are indented by the length of the opening words, so their pieces line up below
    // the first one. For "usage: talvek-pack pack" that is 23 spaces, plus the space put before
    // each piece.
    const std::size_t indent = text.size();
    std::size_t lineLength = indent;
    std::vector<std::string> pieces = optionSynopsis(command.options);
    // The operands go in front as one piece, so a line break never splits them.
    if (!command.operands.empty())
        pieces.insert(pieces.begin(), std::string(command.operands));
    for (const std::string& piece : pieces) {
        // With an indent of 23, a first piece of 76 characters just fits (23 + 1 + 76 = 100). The
        // second condition keeps a piece that is too long by itself on the current line, where a
        // break would only leave a line without any piece.
        if (lineLength + 1 + piece.size() > width && lineLength > indent) {
            text += "\n" + std::string(indent, ' ');
            lineLength = indent;
        }
        text += " " + piece;
        lineLength += 1 + piece.size();
    }
    return text + "\n";
}

// The parts come in a fixed order: usage, text, options, details, exit codes. Options and details
// are left out when empty, so no heading stands over nothing.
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
    // A name that is no command is no failure here: "help nosuch" prints the general help and
    // exits with 0, while "nosuch" as the command itself ends with exitBadInput.
    const Command* command = findCommand(name);
    return command == nullptr ? std::string(overview) + std::string(overviewExitCodes) : commandHelp(*command);
}

// Every line of the message as an error of its own, each naming the file when there is one.
void printError(const std::string& message, const fs::path& path = {})
{
    std::size_t start = 0;
    // The comparison includes message.size(), so an empty message still prints one error line. For
    // "a\nb" start goes 0, 2, 4 and the loop ends after two lines.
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
        // Help that nobody asked for goes through writeErr and counts as bad input; help that was
        // asked for goes through writeOut and exits with 0.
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
        // Thrown inside the try block, so an unknown command is printed and turned into an exit
        // status by the same handler as a command's own errors.
        if (found == nullptr)
            badInput("unknown command \"" + command + "\" (see talvek-pack --help)");
        Arguments parsed(found->name, rest, found->options);
        // Asked before the command runs, so --help has none of the command's effects. The text is
        // the same as that of "help" followed by the command's name.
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
        // Lack of memory shares the status of I/O errors, since status 1 would tell the caller
        // that the input is at fault.
        printError("out of memory");
        return exitIoError;
    } catch (const std::exception& error) {
        // Handlers are tried from top to bottom. This one takes the base class, so it has to stay
        // last, or it would catch filesystem_error and bad_alloc before their own handlers.
        printError(error.what());
        return exitIoError;
    }
}

} // namespace

} // namespace talvek::pack

#ifdef _WIN32
// The wide entry point receives UTF-16 arguments, which is the character type of Native on
// Windows. File names thus reach the commands without passing through a narrow code page.
int wmain(int argc, wchar_t** argv)
#else
int main(int argc, char** argv)
#endif
{
    // The program's own name is dropped here, so arguments[0] in run is the command.
    std::vector<talvek::pack::Native> arguments(argv + 1, argv + argc);
    return talvek::pack::run(arguments);
}
