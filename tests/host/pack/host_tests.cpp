// talvek-pack cases that only the Linux build can meet or that need Linux tools: file names that
// Windows cannot hold, links and special files, the packed demo application run under wine and
// read by binutils, and the progress bar on a terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <csignal>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>

#include "cli_support.h"
#include "harness.h"
#include "sample_app.h"

// POSIX leaves it to the program to declare this. posix_spawn in the interrupt test takes it to
// give the child this process's environment.
extern char** environ;

namespace talvek::packtest {
namespace {

using sample::programBytes;

bool contains(const std::string& text, std::string_view part)
{
    return text.find(part) != std::string::npos;
}

// A pack at level 3, which is quick.
std::vector<std::string> quickPackArguments(const fs::path& app, const std::string& main, const fs::path& out,
                                            std::vector<std::string> more = {})
{
    // The level goes before the caller's options. Without any, its value ends the argument list,
    // and the interrupt test relies on that when it replaces the last argument.
    more.insert(more.begin(), {"--level", "3"});
    return packArguments(app, main, out, more);
}

// A host tool's output, standard error included, and whether it succeeded.
std::pair<bool, std::string> commandOutput(const std::string& command)
{
    test::ToolRun run = test::runTool(command, true);
    return {run.status == 0, run.out};
}


TEST(PackNames, WhatWindowsCannotHoldIsRefusedWithItsReason)
{
    struct Case {
        std::vector<std::string> files; // besides main.exe; '/' separates folders
        std::string message;
    };
    // Some messages include the file name in front, others only the reason. The case with Lib and
    // lib starts at "ib" because either spelling may be the one named first. The bytes C2 B9 are a
    // superscript one, which Windows reserves after COM just like the digit, and "aux .txt" shows
    // that a space before the extension does not help.
    std::vector<Case> cases = {
        {{"a:b.txt"}, "a:b.txt: the name contains the character ':', which Windows does not allow in file names"},
        {{"star*.txt"}, "contains the character '*'"},
        {{"what?.txt"}, "contains the character '?'"},
        {{"say\"hi\".txt"}, "contains the character '\"'"},
        {{"less<.txt"}, "contains the character '<'"},
        {{"more>.txt"}, "contains the character '>'"},
        {{"pipe|.txt"}, "contains the character '|'"},
        {{"back\\slash.txt"}, "contains the character '\\'"},
        {{"bell\x07.txt"}, "contains the control character U+0007"},
        {{"sub/trailing."}, "trailing.: the name ends with a dot, which Windows drops from file names"},
        {{"trailing "}, "ends with a space, which Windows drops"},
        {{"CON"}, "the name is the reserved device name CON (with or without an extension"},
        {{"lib/nul.txt"}, "is the reserved device name nul"},
        {{"Com1.tar.gz"}, "is the reserved device name Com1"},
        {{"LPT9"}, "is the reserved device name LPT9"},
        {{"aux .txt"}, "is the reserved device name aux"},
        {{"conin$"}, "is the reserved device name conin$"},
        {{"COM\xC2\xB9.log"}, "is the reserved device name COM\xC2\xB9"},
        {{"Readme.txt", "README.TXT"}, "would be the same name on Windows, which ignores case"},
        {{"Lib/a.dll", "lib/b.dll"}, "ib\" would be the same name on Windows, which ignores case"},
        {{"Файл.txt", "файл.txt"}, "would be the same name on Windows"},
        {{"bad\xFF.txt"}, "bad\\xff.txt: the name is not valid UTF-8"},
    };
    for (const Case& test : cases) {
        // A fresh folder for each case keeps one bad name from causing the refusal expected of
        // another.
        TempDir scratch;
        writeFile(scratch / "app" / "main.exe", programBytes());
        for (const std::string& file : test.files)
            writeFile(scratch / "app" / file, "x");
        // The output gets a folder of its own, so that finding it empty afterwards rules out a
        // partial or temporary file as well as a finished one.
        fs::create_directory(scratch / "out");
        ToolRun run = runTool(quickPackArguments(scratch / "app", "main.exe", scratch / "out" / "app.exe"));
        EXPECT_EQ(run.status, 1) << test.message;
        EXPECT_TRUE(contains(run.err, test.message)) << run.err;
        EXPECT_TRUE(fs::is_empty(scratch / "out")) << test.message;
    }
}

TEST(PackNames, EveryProblemIsListedAndNamesWindowsTakesPass)
{
    TempDir scratch;
    writeFile(scratch / "app" / "main.exe", programBytes());
    for (std::string name : {"one:.txt", "two?.txt", "NUL"})
        writeFile(scratch / "app" / name, "x");
    ToolRun run = runTool(quickPackArguments(scratch / "app", "main.exe", scratch / "app.exe"));
    EXPECT_EQ(run.status, 1);
    // One line for each of the three bad names: the check must not stop at the first.
    EXPECT_EQ(lines(run.err).size(), 3u) << run.err;

    TempDir fine;
    writeFile(fine / "app" / "main.exe", programBytes());
    // Near misses of the rules: longer words that begin with a device name, COM with two digits,
    // LPT with none, dots inside a name, and a space in front instead of at the end. The empty
    // error output below also rules out warnings.
    for (std::string name : {"CONSOLE.txt", "con-fig", ".hidden", "a..b", " leading", "nul_device", "COM10", "LPT", "com1x"})
        writeFile(fine / "app" / name, "x");
    run = runTool(quickPackArguments(fine / "app", "main.exe", fine / "app.exe"));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
}

TEST(PackNames, LinksAndSpecialFilesAreRefused)
{
    TempDir scratch;
    writeFile(scratch / "app" / "main.exe", programBytes());
    writeFile(scratch / "elsewhere" / "data.txt", "outside");
    fs::create_symlink(scratch / "elsewhere" / "data.txt", scratch / "app" / "file-link.txt");
    fs::create_directory_symlink(scratch / "elsewhere", scratch / "app" / "folder-link");
    // Opening a pipe for reading blocks until somebody writes, so a tool that opened it before
    // checking its type would hang this test.
    ASSERT_EQ(mkfifo((scratch / "app" / "pipe").c_str(), 0600), 0);
    fs::create_directory(scratch / "out");
    ToolRun run = runTool(quickPackArguments(scratch / "app", "main.exe", scratch / "out" / "app.exe"));
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(run.err, "file-link.txt: is a symbolic link or junction; links are not followed")) << run.err;
    EXPECT_TRUE(contains(run.err, "folder-link: is a symbolic link or junction")) << run.err;
    EXPECT_TRUE(contains(run.err, "pipe: is not a regular file or folder")) << run.err;
    EXPECT_TRUE(fs::is_empty(scratch / "out"));

    // A link given as the main program is refused as well.
    TempDir second;
    writeFile(second / "app" / "real.exe", programBytes());
    // The relative target resolves inside the app folder, so the link does lead to a real program.
    // It is refused for being a link, not for a missing file.
    fs::create_symlink("real.exe", second / "app" / "main.exe");
    run = runTool(quickPackArguments(second / "app", "main.exe", second / "app.exe"));
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(run.err, "main.exe: is a symbolic link")) << run.err;
}

// Folders with tool links (node_modules/.bin) can be packed as they are, leaving those out.
TEST(PackExclude, PatternsLeaveOutWhatTheyMatchOnTheRelativePath)
{
    TempDir scratch;
    fs::path app = scratch / "app";
    writeFile(app / "main.exe", programBytes());
    writeFile(app / "node_modules" / "tool" / "index.js", "js");
    writeFile(app / "node_modules" / "tool" / "docs" / "readme.md", "md");
    writeFile(app / "data" / "keep.txt", "keep");
    writeFile(app / "data" / "scratch.tmp", "tmp");
    writeFile(app / "data" / "deep" / "more.tmp", "tmp");
    // This folder holds a link, which pack refuses, so the patterns of each case below have to
    // cover it for the pack to succeed.
    fs::create_directory(app / "node_modules" / ".bin");
    fs::create_symlink("../tool/index.js", app / "node_modules" / ".bin" / "tool");
    struct Case {
        std::vector<std::string> patterns;
        std::vector<std::string> entries; // after main.exe, in stream order
        std::string warning;
    };
    std::vector<Case> cases = {
        {{"node_modules/.bin"}, {"data\\deep\\more.tmp", "data\\keep.txt", "data\\scratch.tmp",
                                 "node_modules\\tool\\docs\\readme.md", "node_modules\\tool\\index.js"}, ""},
        {{"node_modules/.bin/", "data/*.tmp"}, {"data\\deep\\more.tmp", "data\\keep.txt",
                                               "node_modules\\tool\\docs\\readme.md", "node_modules\\tool\\index.js"}, ""},
        {{"./node_modules", "**/*.tmp"}, {"data\\keep.txt"}, ""},
        {{"node_modules", "**/docs", "data/?eep.txt", "*.dll"}, {"data\\deep\\more.tmp", "data\\scratch.tmp"},
         "--exclude \"*.dll\" matches nothing below"},
    };
    for (const Case& test : cases) {
        std::vector<std::string> options;
        for (const std::string& pattern : test.patterns)
            options.insert(options.end(), {"--exclude", pattern});
        fs::path exe = scratch / "app.exe";
        ToolRun pack = runTool(quickPackArguments(app, "main.exe", exe, options));
        ASSERT_EQ(pack.status, 0) << pack.err;
        // Checked both ways: a warning has to appear when the case names one and must be absent
        // when it does not.
        EXPECT_EQ(contains(pack.err, "warning: --exclude"), !test.warning.empty()) << pack.err;
        if (!test.warning.empty())
            EXPECT_TRUE(contains(pack.err, test.warning)) << pack.err;
        std::vector<std::string> listed;
        std::smatch entry;
        // Entry lines are a right-aligned number, two spaces and the name. The line with the total
        // has the same shape, so it is left out by its text.
        for (const std::string& line : lines(runTool({"list", arg(exe)}).out))
            if (std::regex_match(line, entry, std::regex(" *[0-9]+  (.*)")) && !entry[1].str().starts_with("total, "))
                listed.push_back(entry[1]);
        std::vector<std::string> expected{"main.exe"};
        expected.insert(expected.end(), test.entries.begin(), test.entries.end());
        EXPECT_EQ(listed, expected);
    }
    // The link is excluded here too, so that the only thing left to object to is the pattern that
    // takes away the main program.
    ToolRun main = runTool(quickPackArguments(app, "main.exe", scratch / "no.exe", {"--exclude", "node_modules/.bin",
                                                                              "--exclude", "*.exe"}));
    EXPECT_EQ(main.status, 1);
    EXPECT_TRUE(contains(main.err, "--main main.exe: is left out by --exclude \"*.exe\"")) << main.err;
    EXPECT_FALSE(fs::exists(scratch / "no.exe"));
}

TEST(PackDemo, PackedDemoApplicationRunsUnderWineAndNamesItselfInItsResources)
{
    TempDir scratch;
    fs::path app = scratch / "Demo App";
    fs::copy(test::sourceDir() / "examples" / "demo-app", app, fs::copy_options::recursive);
    // The probe program is packed under the application's name. It reports the arguments and files
    // it sees and exits with the code it is given.
    fs::copy_file(test::probeExe(), app / "fendral.exe");
    fs::path exe = scratch / "fendral.exe";
    ToolRun pack = runTool(quickPackArguments(app, "fendral.exe", exe));
    ASSERT_EQ(pack.status, 0) << pack.err;

    fs::path temp = scratch / "temp";
    fs::create_directory(temp);
    test::WineJob job;
    job.app = exe;
    // The quoted argument contains a space, so the report shows whether the launcher passes the
    // command line on without splitting it again.
    job.commandLine = "\"" + test::windowsPath(exe) + "\" --open \"plan 1.dxf\"";
    // The report goes beside the temp folder and not into it, because that folder has to be empty
    // at the end.
    job.temp(temp).set("TALVEK_PROBE_REPORT", test::windowsPath(scratch / "report.txt")).set("TALVEK_PROBE_EXIT", "0x2A");
    test::WineRun run = test::runUnderWine(job);
    // 0x2A is the exit code asked of the probe, so it arrives only when the program ran and the
    // launcher handed its status on.
    EXPECT_EQ(run.status, 0x2Au) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    auto report = test::parseReport(readFile(scratch / "report.txt"));
    EXPECT_EQ(test::reportValue(report, "arg1"), "--open");
    EXPECT_EQ(test::reportValue(report, "arg2"), "plan 1.dxf");
    std::vector<std::string> carried = test::reportValues(report, "file");
    // The order in which the probe finds files is not part of the check, so the lines are sorted
    // before they are compared.
    std::sort(carried.begin(), carried.end());
    EXPECT_EQ(carried, (std::vector<std::string>{
                           "data\\nested\\config.json " + std::to_string(fs::file_size(app / "data" / "nested" / "config.json")),
                           "data\\readme.txt " + std::to_string(fs::file_size(app / "data" / "readme.txt")),
                           "fendral.exe " + std::to_string(fs::file_size(app / "fendral.exe")),
                           "lib\\notes.txt " + std::to_string(fs::file_size(app / "lib" / "notes.txt")),
                       }));
    EXPECT_TRUE(fs::is_empty(temp)) << "the launcher left files behind";

    auto [dumped, dump] = commandOutput("x86_64-w64-mingw32-objdump -p " + test::shellQuoted(exe));
    EXPECT_TRUE(dumped) << dump;
    EXPECT_TRUE(std::regex_search(dump, std::regex("Resource Directory \\[\\.rsrc\\]"))) << dump;
    // Keeps only the VALUE lines of windres's resource script, so that the comparison covers the
    // version record and not the other resources.
    auto versionLines = [](const std::string& rc) {
        std::vector<std::string> values;
        for (const std::string& line : lines(rc))
            if (contains(line, "VALUE "))
                values.push_back(line);
        return values;
    };
    auto [read, packedRc] = commandOutput("x86_64-w64-mingw32-windres -i " + test::shellQuoted(exe) + " -O rc");
    auto [readTemplate, templateRc] = commandOutput("x86_64-w64-mingw32-windres -i " + test::shellQuoted(launcherTemplatePath()) + " -O rc");
    ASSERT_TRUE(read && readTemplate) << packedRc << templateRc;
    // The main program has no version record: the packed one names it and claims no one's product,
    // the launcher's least of all.
    EXPECT_EQ(versionLines(packedRc), (std::vector<std::string>{
                                          "      VALUE \"FileDescription\", \"fendral\"",
                                          "      VALUE \"FileVersion\", \"0.0.0.0\"",
                                          "      VALUE \"InternalName\", \"fendral\"",
                                          "      VALUE \"OriginalFilename\", \"fendral.exe\"",
                                          "      VALUE \"ProductName\", \"fendral\"",
                                          "      VALUE \"ProductVersion\", \"0.0.0.0\"",
                                          "    VALUE \"Translation\", 0x0, 1200",
                                      }))
        << packedRc.substr(0, 2000);
    // The template does have a company name, so its absence from the packed program's lines above
    // means the record was replaced and not merely empty from the start.
    EXPECT_TRUE(contains(templateRc, "VALUE \"CompanyName\", \"Orlesk Co., Ltd.\"")) << templateRc.substr(0, 2000);
}

// Runs talvek-pack with its standard error on a terminal of `columns` columns (0: one that
// does not tell its size) and returns what the terminal got.
std::string terminalOutput(const std::vector<std::string>& arguments, int& status, unsigned short columns = 0)
{
    int terminal = -1;
    winsize size{};
    size.ws_row = 24;
    size.ws_col = columns;
    pid_t child = forkpty(&terminal, nullptr, nullptr, columns == 0 ? nullptr : &size);
    if (child == 0) {
        // forkpty puts all three standard streams on the terminal. Sending standard output
        // elsewhere leaves only standard error in the returned text.
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        // execv takes pointers to writable characters, so the arguments are copied. argv points
        // into these strings, which therefore must not change or go away before the call.
        std::vector<std::string> copies(arguments);
        std::string tool = toolPath().string();
        std::vector<char*> argv{tool.data()};
        for (std::string& argument : copies)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        execv(tool.c_str(), argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and buffers inherited from
        // the test process, which exit would run and flush a second time.
        _exit(127);
    }
    std::string out;
    char buffer[4096];
    for (;;) {
        // On Linux, reading this end fails with EIO once the child has closed its side, so an
        // error is the usual end here. Reading comes before waitpid because a child facing a full
        // terminal buffer would block and never exit.
        ssize_t got = read(terminal, buffer, sizeof buffer);
        if (got <= 0)
            break;
        out.append(buffer, static_cast<std::size_t>(got));
    }
    close(terminal);
    int wait = 0;
    waitpid(child, &wait, 0);
    status = WIFEXITED(wait) ? WEXITSTATUS(wait) : -1;
    return out;
}

TEST(PackProgress, BarOnATerminalOnlyForPackExtractAndVerify)
{
    TempDir scratch;
    // 3 << 20 is 3145728 characters, which makes the program about 3.0 MiB, the figure the bar is
    // expected to show.
    writeFile(scratch / "app" / "main.exe", programBytes(std::string(3 << 20, 'm')));
    int status = -1;
    std::string shown = terminalOutput(quickPackArguments(scratch / "app", "main.exe", scratch / "app.exe"), status);
    ASSERT_EQ(status, 0) << shown;
    EXPECT_TRUE(std::regex_search(shown, std::regex("\rpacking +100% \\[#+\\] +3\\.0 of 3\\.0 MiB +[0-9.]+ MiB/s"))) << shown;
    for (std::string command : {"verify", "extract"}) {
        std::vector<std::string> arguments{command, arg(scratch / "app.exe")};
        if (command == "extract")
            arguments.push_back(arg(scratch / "out"));
        shown = terminalOutput(arguments, status);
        EXPECT_EQ(status, 0) << shown;
        // The last letter is cut off and the ending left open: "verif" and "extrac" followed by
        // any lower-case letters.
        EXPECT_TRUE(std::regex_search(shown, std::regex("\r" + command.substr(0, command.size() - 1) +
                                                        "[a-z]* +[0-9.]+ MiB decoded, [0-9.]+ of [0-9.]+ MiB read +[0-9.]+ MiB/s")))
            << command << ": " << shown;
    }
    // A line as wide as the terminal would wrap and every update would start a new one.
    for (unsigned short columns : {40, 60}) {
        shown = terminalOutput(quickPackArguments(scratch / "app", "main.exe", scratch / "narrow.exe"), status, columns);
        ASSERT_EQ(status, 0) << shown;
        std::vector<std::string> updates;
        // Cuts the output at carriage returns, each of which starts a new update. "\rab\rcd" gives
        // "", "ab" and "cd": for the last piece find returns npos, and min turns that into the end
        // of the text.
        for (std::size_t start = 0, end; start < shown.size(); start = end + 1) {
            end = std::min(shown.find('\r', start), shown.size());
            updates.push_back(shown.substr(start, end - start));
        }
        // Without this, a tool that showed no bar at all on a narrow terminal would pass the width
        // check.
        EXPECT_GT(updates.size(), 1u) << shown;
        for (const std::string& update : updates)
            EXPECT_LT(update.size(), columns) << "\"" << update << "\"";
    }
    // The listing itself goes to the null device, so nothing may remain on the terminal.
    shown = terminalOutput({"list", arg(scratch / "app.exe")}, status);
    EXPECT_EQ(shown, "");
}

TEST(PackClean, SaysItIsForWindows)
{
    ToolRun run = runTool({"clean", "--dry-run"});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(run.err, "clean works on Windows only")) << run.err;
}

TEST(Extract, NeverWritesThroughALinkInsideTheFolder)
{
    TempDir scratch;
    std::string stream;
    // The size in each header has to equal the bytes appended after it: 2 for "MZ" and 4 for
    // "evil". Building the stream by hand allows an entry whose folder will turn out to be a link.
    appendEntryHeader(stream, u"main.exe", 2);
    stream += "MZ";
    appendEntryHeader(stream, u"lib\\evil.dll", 4);
    stream += "evil";
    appendEndMarker(stream);
    CompressionSettings settings;
    settings.level = 3;
    writeFile(scratch / "payload.bin", wrapContainer(compressFrame(stream, settings)));
    fs::create_directories(scratch / "dest");
    fs::create_directories(scratch / "outside");
    // The entry's folder already exists in the destination as a link that leads out of it.
    // Following it would put evil.dll into outside, which is checked to be empty at the end.
    fs::create_directory_symlink(scratch / "outside", scratch / "dest" / "lib");
    ToolRun run = runTool({"extract", arg(scratch / "payload.bin"), arg(scratch / "dest")});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(run.err, "lib: is a link; entry 2 \"lib\\evil.dll\" is not written through it")) << run.err;
    EXPECT_TRUE(fs::is_empty(scratch / "outside"));
}

// The names in a folder, links and special files not followed or opened.
std::vector<std::string> namesIn(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    // Directory order is unspecified, and callers compare these lists for equality.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(PackOutput, NeverReplacesLinksPipesDevicesOrInputsReachedThroughLinks)
{
    TempDir scratch;
    fs::path app = scratch / "app", out = scratch / "out";
    writeFile(app / "main.exe", programBytes("main"));
    writeFile(app / "data.txt", "data");
    // A copy of the template, so that a run that wrongly replaced its launcher could not damage
    // the one other tests use.
    fs::copy_file(launcherTemplatePath(), scratch / "template.exe");
    const std::string templateBytes = readFile(scratch / "template.exe");
    fs::create_directory(out);
    fs::create_symlink(app / "main.exe", out / "main-link.exe");
    // The target does not exist, so a check that follows links would see nothing here and take the
    // name as free.
    fs::create_symlink(out / "nothing-there.exe", out / "dangling.exe");
    fs::create_directory_symlink(app, out / "app-link");
    // A hard link has a path of its own but is the same file, so comparing paths would not show
    // that the output is an input.
    fs::create_hard_link(app / "data.txt", out / "data-hard.txt");
    fs::create_hard_link(scratch / "template.exe", out / "template-hard.exe");
    ASSERT_EQ(mkfifo((out / "fifo").c_str(), 0600), 0);
    // A device node of our own (the null device's numbers), never the system's /dev/null: without
    // the refusal, the output would be renamed over this node, not written into the device.
    bool device = mknod((out / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    struct Case {
        fs::path output;
        std::string message;
    };
    // In app-link/../template.exe the system follows the link first: app-link leads to app, and
    // its parent is the scratch folder, where the template lies. Shortening the path as text would
    // give out/template.exe, which does not exist.
    std::vector<Case> cases = {
        {out / "main-link.exe", "main-link.exe: is a link; the output would replace the link itself, not what it points to"},
        {out / "dangling.exe", "dangling.exe: is a link"},
        {out / "app-link" / "new.exe", "new.exe: lies inside the application folder"},
        {out / "app-link" / ".." / "template.exe", "template.exe: is the launcher template ("},
        {out / "data-hard.txt", "data-hard.txt: is one of the files being packed (" + arg(app / "data.txt") + ")"},
        {out / "template-hard.exe", "template-hard.exe: is the launcher template ("},
        {out / "fifo", "fifo: is not a regular file (a device, pipe or socket); talvek-pack replaces only a regular file"},
    };
    if (device)
        cases.push_back({out / "null", "null: is not a regular file (a device, pipe or socket)"});
    // Taken once everything is in place and before the first run. Equality after each run shows
    // that nothing was removed and no temporary file stayed.
    const std::vector<std::string> names = namesIn(out);
    for (const Case& test : cases) {
        ToolRun run = runTool({"pack", arg(app), "--main", "main.exe", "-o", arg(test.output), "--launcher",
                               arg(scratch / "template.exe"), "--level", "1"});
        EXPECT_EQ(run.status, 1) << arg(test.output) << ": " << run.err;
        EXPECT_TRUE(contains(run.err, test.message)) << run.err;
        EXPECT_EQ(namesIn(out), names) << arg(test.output);
        EXPECT_EQ(namesIn(app), (std::vector<std::string>{"data.txt", "main.exe"})) << arg(test.output);
        EXPECT_TRUE(fs::is_symlink(out / "main-link.exe") && fs::is_symlink(out / "dangling.exe"));
        // symlink_status looks at the name itself, so a pipe that had been replaced by a link to
        // one would not pass.
        EXPECT_TRUE(fs::is_fifo(fs::symlink_status(out / "fifo")));
        if (device) {
            EXPECT_TRUE(fs::is_character_file(fs::symlink_status(out / "null")));
        }
        EXPECT_EQ(readFile(app / "main.exe"), programBytes("main"));
        EXPECT_EQ(readFile(app / "data.txt"), "data");
        // Compared inside EXPECT_TRUE, so a mismatch does not print two whole programs.
        EXPECT_TRUE(readFile(scratch / "template.exe") == templateBytes);
    }
    // An earlier output is replaced, as ever.
    writeFile(out / "app.exe", "an earlier output");
    ToolRun run = runTool(quickPackArguments(app, "main.exe", out / "app.exe"));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(readFile(out / "app.exe").substr(0, 2), "MZ");
}

TEST(Extract, NeverWritesIntoAPipeOrItsOwnInput)
{
    TempDir scratch;
    std::string stream;
    // The order decides which entry stops each run: the pipe is entry 2, and copy.bin is reached
    // only after something else has taken the pipe's place.
    for (const auto& [name, data] : std::vector<std::pair<std::u16string, std::string>>{
             {u"main.exe", programBytes()}, {u"pipe", "into the pipe"}, {u"copy.bin", "over the input"}}) {
        appendEntryHeader(stream, name, data.size());
        stream += data;
    }
    appendEndMarker(stream);
    CompressionSettings settings;
    settings.level = 3;
    const std::string container = wrapContainer(compressFrame(stream, settings));
    fs::path payload = scratch / "in" / "payload.bin";
    writeFile(payload, container);

    // An entry whose file is a pipe. The test holds the pipe open for reading, so that an extract
    // that writes into it cannot hang.
    fs::create_directories(scratch / "dest");
    ASSERT_EQ(mkfifo((scratch / "dest" / "pipe").c_str(), 0600), 0);
    // With O_NONBLOCK the open returns at once although nobody has the pipe open for writing.
    int reader = open((scratch / "dest" / "pipe").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ToolRun run = runTool({"extract", arg(payload), arg(scratch / "dest")});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(run.err, "pipe: is not a regular file (a device, pipe or socket)")) << run.err;
    char byte = 0;
    // With no writer left, the read gives 0 at once, and -1 if one still had the pipe open. Only a
    // byte that was really written makes it 1.
    EXPECT_LE(read(reader, &byte, 1), 0) << "bytes went into the pipe";
    close(reader);
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(scratch / "dest" / "pipe")));

    // An entry whose file is another name (a hard link) of the input.
    fs::remove(scratch / "dest" / "pipe");
    writeFile(scratch / "dest" / "pipe", "");
    fs::create_hard_link(payload, scratch / "dest" / "copy.bin");
    // --force, or the files the first run left would stop it first.
    run = runTool({"extract", arg(payload), arg(scratch / "dest"), "--force"});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(run.err, "copy.bin: is the file being extracted from (" + arg(payload) + ")")) << run.err;
    // Writing through the hard link would have changed the payload itself, since both names share
    // the same data.
    EXPECT_TRUE(readFile(payload) == container);

    // A folder that holds the input, reached through a link to one of its parents.
    fs::create_directory_symlink(scratch.path(), scratch / "dest" / "up");
    run = runTool({"extract", arg(payload), arg(scratch / "dest" / "up" / "in")});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(run.err, "in: holds the file being extracted from")) << run.err;
    EXPECT_EQ(namesIn(scratch / "in"), std::vector<std::string>{"payload.bin"});
    EXPECT_TRUE(readFile(payload) == container);
}

TEST(PackInterrupt, InterruptedPackLeavesNoFileBehind)
{
    TempDir scratch;
    fs::create_directory(scratch / "app");
    sample::makeSampleApp(scratch / "app", 8);
    // Nothing but pack writes here, so the first file to appear shows that pack has begun its
    // output.
    fs::create_directory(scratch / "out");
    std::vector<std::string> arguments = quickPackArguments(scratch / "app", "fendral.exe", scratch / "out" / "app.exe");
    // Replaces the level's value, the last argument that quickPackArguments produced.
    arguments.back() = "19"; // slow enough to be caught in the middle
    std::string tool = toolPath().string();
    std::vector<char*> argv{tool.data()};
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both output streams go to the null device, so the run does not mix its messages into the
    // test's output.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    // posix_spawn returns the error number itself instead of setting errno, so success is 0.
    ASSERT_EQ(posix_spawn(&child, tool.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    bool caught = false;
    // Looks every 5 milliseconds, 12000 times at most, which allows about 60 seconds of waiting
    // before giving up.
    for (int wait = 0; wait < 12000 && !caught; ++wait) {
        caught = !fs::is_empty(scratch / "out");
        if (!caught)
            usleep(5000);
    }
    // The signal and the wait come before the assertion on caught, which leaves the test when it
    // fails. In this order the child is stopped and reaped in either case.
    kill(child, SIGINT);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(caught) << "no temporary file appeared";
    // The process has to end by the signal itself. Exiting with an error code would not count, and
    // neither would a pack that finished before the signal came.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    // The streamed part is evaluated only when the check fails, so front() is called only when the
    // folder has something in it.
    EXPECT_TRUE(fs::is_empty(scratch / "out")) << listTree(scratch / "out").front();
}

} // namespace
} // namespace talvek::packtest
