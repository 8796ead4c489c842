// The console launcher under wine, carrying programs nobody here wrote (wine's own find.exe, which
// filters standard input and exits 1 when nothing matches) and the console child: what reaches the
// child through pipes and redirected files, its exit code in all 32 bits, cmd waiting for it, a
// Ctrl+C typed into a terminal, and the subsystem that tells Windows to do all of this.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

using namespace talvek::test;

constexpr std::uint16_t guiSubsystem = 2;
constexpr std::uint16_t consoleSubsystem = 3;
constexpr std::uint32_t stoppedAfterConsoleEvent = 0xC000013A;
// As the harness: wine's own failures to start anything are tried again, not taken as results.
constexpr int wineStartAttempts = 3;

const char findInput[] = "hello\r\nbye\r\n";

fs::path consoleTemplate()
{
    return windowsBuild() / "launcher" / "launcher-console.exe";
}

fs::path consoleBuild()
{
    return windowsBuild() / "tests" / "windows" / "console";
}

// A program of wine's own, a real third-party Windows program.
fs::path systemProgram(const std::string& name)
{
    const char* prefix = std::getenv("WINEPREFIX");
    if (prefix == nullptr || *prefix == 0)
        throw std::runtime_error("WINEPREFIX is not set");
    return fs::path(prefix) / "drive_c" / "windows" / "system32" / name;
}

fs::path systemFind()
{
    return systemProgram("find.exe");
}

// talvek-pack with both launchers beside it, as users get it, so that it takes the template its
// choice by subsystem names.
fs::path installedPacker()
{
    static TempDir bin("talvek-console-bin");
    if (!fs::exists(bin / "talvek-pack")) {
        fs::copy_file(consoleTemplate(), bin / "launcher-console.exe");
        fs::copy_file(launcherTemplate(), bin / "launcher.exe");
        fs::copy_file(TALVEK_PACK_BINARY, bin / "talvek-pack");
    }
    return bin / "talvek-pack";
}

// Packs a folder holding only `program` (as `main`) into `output` with the installed packer and
// `options`; returns what it printed.
std::string packProgram(const fs::path& program, const std::string& main, const fs::path& output,
                        const std::string& options = "")
{
    TempDir app("talvek-console-app");
    fs::copy_file(program, app / main);
    ToolRun packed = runTool(shellQuoted(installedPacker()) + " pack " + shellQuoted(app.path()) + " --main " + main +
                                 " --level 3 -o " + shellQuoted(output) + " " + options,
                             true);
    EXPECT_EQ(packed.status, 0) << packed.out;
    return packed.out;
}

// The Subsystem field and the subsystem version of a PE32+ optional header.
struct Subsystem {
    std::uint16_t kind = 0;
    std::uint16_t major = 0;
    std::uint16_t minor = 0;
};

std::uint16_t littleEndian16(const std::string& bytes, std::size_t at)
{
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes.at(at)) |
                                      static_cast<unsigned char>(bytes.at(at + 1)) << 8);
}

Subsystem subsystemOf(const fs::path& exe)
{
    std::string bytes = readFile(exe);
    std::size_t header = littleEndian16(bytes, 0x3c) | static_cast<std::size_t>(littleEndian16(bytes, 0x3e)) << 16;
    std::size_t optional = header + 4 + 20;
    EXPECT_EQ(bytes.substr(header, 4), std::string("PE\0\0", 4)) << exe;
    EXPECT_EQ(littleEndian16(bytes, optional), 0x20b) << exe;
    return {littleEndian16(bytes, optional + 68), littleEndian16(bytes, optional + 48),
            littleEndian16(bytes, optional + 50)};
}

// The two templates, and what the packer makes of a console program (find.exe) and a GUI one
// (notepad.exe): the launcher of the main program's subsystem unless --subsystem says otherwise,
// with a warning then; list says which. Windows starts a console program with a console and lets
// cmd wait for it, a GUI program not; nothing else tells them apart.
TEST(ConsoleTemplate, PackTakesTheLauncherOfTheMainProgramsSubsystem)
{
    for (const auto& [exe, kind] : {std::pair{consoleTemplate(), consoleSubsystem}, {launcherTemplate(), guiSubsystem}}) {
        SCOPED_TRACE(exe.string());
        Subsystem subsystem = subsystemOf(exe);
        EXPECT_EQ(subsystem.kind, kind);
        EXPECT_EQ(subsystem.major, 6);
        EXPECT_EQ(subsystem.minor, 0);
    }
    TempDir folder("talvek-console-subsystem");
    const struct {
        const char* main;
        const char* options;
        std::uint16_t kind;
        const char* warning;
    } packs[] = {
        {"find.exe", "", consoleSubsystem, ""},
        {"notepad.exe", "", guiSubsystem, ""},
        {"find.exe", "--subsystem gui", guiSubsystem, "--subsystem gui: the main program is a console program;"},
        {"notepad.exe", "--subsystem=console", consoleSubsystem,
            "--subsystem console: the main program is a GUI program;"},
    };
    for (const auto& pack : packs) {
        SCOPED_TRACE(std::string(pack.main) + " " + pack.options);
        fs::path packed = folder / "packed.exe";
        std::string printed = packProgram(systemProgram(pack.main), pack.main, packed, pack.options);
        EXPECT_EQ(subsystemOf(packed).kind, pack.kind);
        if (*pack.warning)
            EXPECT_NE(printed.find(std::string("talvek-pack: warning: ") + pack.warning), std::string::npos) << printed;
        else
            EXPECT_EQ(printed.find("warning"), std::string::npos) << printed;
        ToolRun list = runTool(shellQuoted(installedPacker()) + " list " + shellQuoted(packed));
        std::vector<std::string> listed = lines(list.out);
        EXPECT_NE(std::find(listed.begin(), listed.end(),
                            pack.kind == consoleSubsystem ? "launcher: console" : "launcher: gui"),
                  listed.end())
            << list.out;
    }
}

TEST(ConsoleTemplate, WrongSubsystemChoicesAreBadInput)
{
    TempDir folder("talvek-console-choices");
    fs::create_directories(folder / "app");
    fs::copy_file(systemFind(), folder / "app" / "find.exe");
    fs::create_directories(folder / "old");
    fs::copy_file(TALVEK_PACK_BINARY, folder / "old" / "talvek-pack");
    fs::copy_file(launcherTemplate(), folder / "old" / "launcher.exe");
    const std::string pack = " pack " + shellQuoted(folder / "app") + " --main find.exe -o " +
                             shellQuoted(folder / "out.exe") + " ";
    const struct {
        std::string command;
        std::string error;
    } cases[] = {
        {shellQuoted(installedPacker()) + pack + "--subsystem tui",
            "talvek-pack: error: option --subsystem takes console or gui, not \"tui\"\n"},
        {shellQuoted(installedPacker()) + pack + "--subsystem gui --launcher " + shellQuoted(launcherTemplate()),
            "talvek-pack: error: --subsystem chooses among the launchers beside talvek-pack, --launcher names one "
            "itself: give one of them\n"},
        // An installation from before the console launcher: the console program is not packed with
        // the desktop launcher behind the user's back.
        {shellQuoted(folder / "old" / "talvek-pack") + pack,
            "talvek-pack: error: no launcher template: launcher-console.exe, the launcher for console programs, is "
            "not beside talvek-pack (" + (folder / "old" / "launcher-console.exe").string() +
            "); name one with --launcher\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        ToolRun run = runTool(c.command, true);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, c.error);
        EXPECT_FALSE(fs::exists(folder / "out.exe"));
    }
}

TEST(ConsoleTemplate, CarriesTheDesktopLaunchersIconManifestAndVersionRecord)
{
    for (int type : {3, 14, 16, 24}) {
        SCOPED_TRACE("resource type " + std::to_string(type));
        auto extract = [type](const fs::path& exe) {
            return runTool("wrestool -x --raw -t " + std::to_string(type) + " " + shellQuoted(exe)).out;
        };
        std::string desktop = extract(launcherTemplate());
        EXPECT_FALSE(desktop.empty());
        EXPECT_EQ(extract(consoleTemplate()), desktop);
    }
}

// How standard input and output reach wrun, which hands its own standard handles to the launcher.
enum class Route { pipe, file };

struct RoutedRun {
    std::string out;
    std::uint32_t status = 0;
    std::vector<std::string> leftInTemp;
};

// Runs `app` with `arguments` through wrun in a scratch folder, `input` arriving on standard input
// and standard output leaving through `route`, with TEMP and TMP in a scratch folder of their own.
RoutedRun runRouted(const fs::path& app, const std::string& arguments, const std::string& input, Route route)
{
    for (int attempt = 1;; ++attempt) {
        TempDir work("talvek-console-run");
        TempDir temp("talvek-console-temp");
        fs::create_directories(work / "cwd");
        writeFile(work / "in", input);
        writeFile(work / "job", "app=" + windowsPath(app) + "\ncmdline=\"" + windowsPath(app) + "\" " + arguments +
                                    "\ncwd=" + windowsPath(work / "cwd") + "\nenv=TEMP=" + windowsPath(temp.path()) +
                                    "\nenv=TMP=" + windowsPath(temp.path()) + "\nstatus=" + windowsPath(work / "status") +
                                    "\nstarted=" + windowsPath(work / "started") + "\ntimeout=60000\n");
        std::string wrun = "wine " + shellQuoted(windowsPath(wrunExe())) + " " + shellQuoted(windowsPath(work / "job"));
        std::string command = "cd " + shellQuoted(work / "cwd") + " && " +
                              (route == Route::pipe ? "cat ../in | " + wrun + " 2>../err | cat"
                                                    : wrun + " <../in >../out 2>../err");
        ToolRun run = runTool(command);
        RoutedRun routed;
        routed.out = route == Route::pipe ? run.out : readFile(work / "out");
        if (!fs::exists(work / "status")) {
            std::string err = readFile(work / "err");
            bool notStarted = !fs::exists(work / "started") ||
                              err.find("wrun: cannot start the app (error 1359)") != std::string::npos;
            if (notStarted && attempt < wineStartAttempts)
                continue;
            throw std::runtime_error("wrun wrote no status for " + app.string() + "; its stderr: " + err);
        }
        for (const auto& [key, value] : parseReport(readFile(work / "status"))) {
            if (key == "exit")
                routed.status = static_cast<std::uint32_t>(std::stoul(value, nullptr, 16));
        }
        routed.leftInTemp = fileTree(temp.path());
        return routed;
    }
}

// find.exe packed with the console launcher behaves as find.exe itself, byte for byte: the same
// lines out, the same status, through a pipe and through redirected files, and nothing left.
TEST(ConsoleLauncher, CarriedFindFiltersStandardInputAsFindItself)
{
    TempDir folder("talvek-console-find");
    fs::path packed = folder / "f.exe";
    packProgram(systemFind(), "find.exe", packed);
    fs::copy_file(systemFind(), folder / "find.exe");

    const struct {
        const char* pattern;
        const char* out;
        std::uint32_t status;
    } searches[] = {{"\"hello\"", "hello\r\n", 0}, {"\"nomatch\"", "", 1}};
    for (Route route : {Route::pipe, Route::file}) {
        for (const auto& search : searches) {
            SCOPED_TRACE(std::string(route == Route::pipe ? "through pipes, " : "through files, ") + search.pattern);
            RoutedRun itself = runRouted(folder / "find.exe", search.pattern, findInput, route);
            RoutedRun carried = runRouted(packed, search.pattern, findInput, route);
            EXPECT_EQ(itself.out, search.out);
            EXPECT_EQ(itself.status, search.status);
            EXPECT_EQ(carried.out, itself.out);
            EXPECT_EQ(carried.status, itself.status) << std::hex << carried.status;
            EXPECT_EQ(carried.leftInTemp, std::vector<std::string>{});
        }
    }
}

// The console child reports whether it was handed standard handles (under wine it gets them
// either way, Windows only from a console launcher) and exits with the code it is given.
TEST(ConsoleLauncher, HandsOnStandardHandlesAndTheChildsWholeExitCode)
{
    TempDir folder("talvek-console-codes");
    fs::path console = folder / "c.exe";
    fs::path desktop = folder / "d.exe";
    packProgram(consoleBuild() / "console_child.exe", "console_child.exe", console);
    packProgram(consoleBuild() / "console_child.exe", "console_child.exe", desktop, "--subsystem gui");

    const struct {
        fs::path launcher;
        const char* code;
        std::uint32_t status;
        const char* out;
    } runs[] = {
        {console, "0", 0, "stdhandles=1\r\n"},
        {console, "0xC0000135", 0xC0000135, "stdhandles=1\r\n"},
        {console, "0x80000003", 0x80000003, "stdhandles=1\r\n"},
        {console, "0x100", 0x100, "stdhandles=1\r\n"},
        {desktop, "0x100", 0x100, "stdhandles=0\r\n"},
    };
    for (const auto& item : runs) {
        SCOPED_TRACE(item.launcher.filename().string() + " " + item.code);
        TempDir temp("talvek-console-temp");
        WineJob job;
        job.app = item.launcher;
        job.commandLine = "\"" + windowsPath(item.launcher) + "\" " + item.code;
        job.temp(temp.path());
        WineRun run = runUnderWine(job);
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.status, item.status) << std::hex << run.status;
        EXPECT_EQ(run.out, item.out);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(fileTree(temp.path()), std::vector<std::string>{});
    }
}

// The launcher's own failures still reach its console (here the runner's files) as before.
TEST(ConsoleLauncher, ReportsItsOwnFailureOnItsStandardOutput)
{
    TempDir temp("talvek-console-temp");
    WineJob job;
    job.app = consoleTemplate();
    job.temp(temp.path());
    WineRun run = runUnderWine(job);
    EXPECT_EQ(run.status, 2u) << std::hex << run.status;
    EXPECT_EQ(run.out, "Error, couldn't find attached data header.\r\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(fileTree(temp.path()), std::vector<std::string>{});
}

// wine's cmd reading commands from a file acts as an interactive prompt: it waits for a console
// program and takes its status, and starts a GUI program without waiting (status 0). So only the
// console launcher gives cmd find's status, its output before the next prompt, and an empty
// temporary folder the moment cmd ends.
TEST(ConsoleLauncher, CmdWaitsForItAndTakesTheChildsStatus)
{
    TempDir folder("talvek-console-cmd");
    packProgram(systemFind(), "find.exe", folder / "f.exe");
    packProgram(systemFind(), "find.exe", folder / "g.exe", "--subsystem gui");
    writeFile(folder / "in.txt", findInput);

    const struct {
        const char* launcher;
        std::vector<std::string> expected;
        bool waited;
    } sessions[] = {
        {"f.exe", {"EL=1", "hello", "EL=0"}, true},
        {"g.exe", {"EL=0", "EL=0"}, false},
    };
    for (const auto& session : sessions) {
        SCOPED_TRACE(session.launcher);
        TempDir temp("talvek-console-temp");
        std::string launcher = windowsPath(folder / session.launcher);
        writeFile(folder / "session.txt", "set TEMP=" + windowsPath(temp.path()) + "\r\nset TMP=" +
                                              windowsPath(temp.path()) + "\r\n\"" + launcher +
                                              "\" \"nomatch\" < in.txt\r\necho EL=%ERRORLEVEL%\r\n\"" + launcher +
                                              "\" \"hello\" < in.txt\r\necho EL=%ERRORLEVEL%\r\nexit\r\n");
        // Output to a file, so that wine returns when cmd ends, not when the last holder of a pipe does.
        std::string shownText;
        std::vector<std::string> leftWhenCmdEnded;
        for (int attempt = 1; attempt <= wineStartAttempts; ++attempt) {
            runTool("cd " + shellQuoted(folder.path()) + " && wine cmd <session.txt >shown.txt");
            leftWhenCmdEnded = fileTree(temp.path());
            shownText = readFile(folder / "shown.txt");
            if (shownText.find("EL=") != std::string::npos)
                break;
        }
        if (!session.waited) {
            // The launchers cmd did not wait for end and clean up by themselves meanwhile.
            for (int wait = 0; wait < 600 && !fileTree(temp.path()).empty(); ++wait)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            shownText = readFile(folder / "shown.txt");
        }
        // What the commands printed after cmd's prompts, in order; where cmd did not wait, find's own
        // line may land anywhere and only the statuses are compared.
        const std::string prompt = windowsPath(folder.path()) + ">";
        std::vector<std::string> shown;
        for (std::string line : lines(shownText)) {
            if (line.starts_with(prompt))
                line.erase(0, prompt.size());
            if ((line == "hello" && session.waited) || line.rfind("EL=", 0) == 0)
                shown.push_back(line);
        }
        EXPECT_EQ(shown, session.expected) << shownText;
        if (session.waited)
            EXPECT_EQ(leftWhenCmdEnded, std::vector<std::string>{});
        EXPECT_EQ(fileTree(temp.path()), std::vector<std::string>{});
    }
}

// A Windows program run by wine inside a terminal of its own, which gives it a console; what the
// terminal shows is read all the time, or wine would block on a full terminal.
class Terminal {
public:
    explicit Terminal(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), "wine");
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        wine_ = forkpty(&terminal_, nullptr, nullptr, nullptr);
        if (wine_ < 0)
            throw std::runtime_error("cannot open a terminal for wine");
        if (wine_ == 0) {
            execvp("wine", argv.data());
            _exit(127);
        }
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;
    ~Terminal()
    {
        if (running()) {
            kill(wine_, SIGKILL);
            waitpid(wine_, &waitStatus_, 0);
        }
        close(terminal_);
    }

    // Reads what the terminal shows until `done` holds or wine has ended; false after `limit`.
    template <typename Condition>
    bool pumpUntil(Condition done, std::chrono::seconds limit)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            pollfd readable{terminal_, POLLIN, 0};
            if (poll(&readable, 1, 50) > 0) {
                char buffer[4096];
                ssize_t got = read(terminal_, buffer, sizeof buffer);
                if (got > 0)
                    shown_.append(buffer, static_cast<std::size_t>(got));
            }
            if (!running())
                return done();
        }
        return true;
    }
    // wine's console takes the terminal out of line mode once it reads keys itself: what is typed
    // before would reach it as one cooked line.
    bool readsKeys()
    {
        termios settings{};
        return tcgetattr(terminal_, &settings) == 0 && (settings.c_lflag & ICANON) == 0;
    }
    void type(std::string_view keys) { (void)!write(terminal_, keys.data(), keys.size()); }
    bool running()
    {
        if (ended_)
            return false;
        ended_ = waitpid(wine_, &waitStatus_, WNOHANG) == wine_;
        return !ended_;
    }
    int status() const { return ended_ && WIFEXITED(waitStatus_) ? WEXITSTATUS(waitStatus_) : -1; }
    const std::string& shown() const { return shown_; }

private:
    pid_t wine_ = -1;
    int terminal_ = -1;
    int waitStatus_ = 0;
    bool ended_ = false;
    std::string shown_;
};

std::size_t occurrences(const std::string& text, std::string_view part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// A Ctrl+C typed into the terminal while find, carried by the console launcher, waits for the next
// line of the console: the console delivers it to both processes; find ends on it at once, and
// the launcher's handler sees it end, removes the tree and hands over to the default handling.
TEST(ConsoleLauncherInATerminal, TypedCtrlCEndsTheChildAndTheLauncherAndRemovesTheTree)
{
    TempDir folder("talvek-console-ctrlc");
    fs::path packed = folder / "f.exe";
    packProgram(systemFind(), "find.exe", packed);
    const std::string line = "hello there";

    for (int attempt = 1;; ++attempt) {
        TempDir temp("talvek-console-ctrlc-temp");
        fs::path status = folder / "status.txt";
        fs::remove(status);
        Terminal terminal({windowsPath(consoleBuild() / "console_host.exe"), windowsPath(status),
                           windowsPath(temp.path()), windowsPath(packed), "\"hello\""});
        bool keysRead = terminal.pumpUntil([&] { return terminal.readsKeys() && !fileTree(temp.path()).empty(); },
                                           std::chrono::seconds(60));
        // wine's own failure to start anything: console_host ended without starting the launcher.
        if (!keysRead && !terminal.running() && !fs::exists(status) && attempt < wineStartAttempts)
            continue;
        ASSERT_TRUE(keysRead) << terminal.shown();

        terminal.type(line + "\r");
        // The console's echo of the typed line, then find's own copy of it.
        ASSERT_TRUE(terminal.pumpUntil([&] { return occurrences(terminal.shown(), line) >= 2; }, std::chrono::seconds(60)))
            << terminal.shown();
        terminal.type("\x03");
        ASSERT_TRUE(terminal.pumpUntil([&] { return !terminal.running(); }, std::chrono::seconds(60))) << terminal.shown();

        ASSERT_EQ(terminal.status(), 0) << terminal.shown();
        std::string statusText = readFile(status);
        auto outcome = parseReport(statusText);
        // wine's default handling ends a process with 0 where Windows uses 0xC000013A.
        std::uint32_t exit = static_cast<std::uint32_t>(std::stoul(reportValue(outcome, "exit"), nullptr, 16));
        EXPECT_TRUE(exit == 0 || exit == stoppedAfterConsoleEvent) << std::hex << exit;
        EXPECT_EQ(reportValue(outcome, "children"), "0") << statusText;
        EXPECT_EQ(fileTree(temp.path()), std::vector<std::string>{});
        return;
    }
}

} // namespace
