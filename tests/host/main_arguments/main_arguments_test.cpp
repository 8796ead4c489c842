// A main program packed with fixed arguments (pack --main-args) under wine: the launcher puts them
// after the program's name and before the user's own arguments, with {APP_DIR} as the folder it
// unpacked into, hands the rest of its command line on byte for byte, and refuses a line too long
// to start or a resource that does not hold together. A runtime nobody here wrote (wine's script
// host) runs a script from the packed folder exactly as it runs it by hand.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "harness.h"
#include "pe_image.h"

namespace talvek::test {
namespace {

using Report = std::vector<std::pair<std::string, std::string>>;

ToolRun pack(const fs::path& app, const std::string& main, const fs::path& out, const std::string& more)
{
    return runTool(shellQuoted(TALVEK_PACK_BINARY) + " pack " + shellQuoted(app) + " --main " + main + " -o " +
                       shellQuoted(out) + " --level 3 " + more + " 2>&1",
                   true);
}

// The application folder of the probe, packed with `mainArgs` (as one shell word) to `exe`.
void packProbe(const fs::path& scratch, const fs::path& exe, const std::string& mainArgs, const std::string& main = "probe.exe")
{
    fs::create_directories((scratch / "app" / main).parent_path());
    fs::create_directories(scratch / "app" / "data");
    fs::copy_file(probeExe(), scratch / "app" / main, fs::copy_options::overwrite_existing);
    writeFile(scratch / "app" / "data" / "readme.txt", "read me\r\n");
    ToolRun run = pack(scratch / "app", main, exe, "--launcher " + shellQuoted(launcherTemplate()) + " --main-args " + mainArgs);
    if (run.status != 0)
        throw std::runtime_error("pack failed: " + run.out);
}

struct Outcome {
    WineRun run;
    Report report;
    std::vector<std::string> leftInTemp;
};

Outcome runWithTemp(const fs::path& exe, const std::string& commandLine, const fs::path& temp)
{
    TempDir reportDir("talvek-main-args-report");
    fs::create_directories(temp);
    WineJob job;
    job.app = exe;
    job.commandLine = commandLine;
    job.temp(temp).set("TALVEK_PROBE_REPORT", windowsPath(reportDir / "report.txt"));
    Outcome outcome;
    outcome.run = runUnderWine(job);
    if (fs::exists(reportDir / "report.txt"))
        outcome.report = parseReport(readFile(reportDir / "report.txt"));
    outcome.leftInTemp = fileTree(temp);
    return outcome;
}

// The folder a child ran from, from its own path in the report.
std::string folderOf(const Report& report, int depth = 0)
{
    std::string self = reportValue(report, "self");
    for (int level = 0; level <= depth; ++level)
        self = self.substr(0, self.rfind('\\'));
    return self;
}

TEST(MainArguments, ComeAfterTheProgramsNameAndBeforeTheUsersOwnWhichStayByteForByte)
{
    TempDir scratch("talvek-main-args");
    const fs::path exe = scratch / "bin" / "fendral.exe";
    fs::create_directories(exe.parent_path());
    // {APP_DIR} alone, inside a word and in any case; a quoted text and braces of the text's own.
    packProbe(scratch.path(), exe, "'--data {APP_DIR}\\data\\readme.txt \"two words\" {app_dir} {a: 1} Grüße'");
    const std::string quoted = "\"" + windowsPath(exe) + "\"";
    const std::string fixed = " --data {}\\data\\readme.txt \"two words\" {} {a: 1} Grüße";
    struct Case {
        std::string what;
        std::string commandLine;
        // What the child gets: the name as given, and after the fixed arguments the rest as given.
        std::string name, rest;
        bool spacedTemp;
    };
    const std::vector<Case> cases = {
        {"quoted name alone", quoted, quoted, "", false},
        {"arguments with spaces, quotes and Unicode", quoted + R"( plain "two words" "" "say \"hi\"" back\slash Привет 😀)",
         quoted, R"( plain "two words" "" "say \"hi\"" back\slash Привет 😀)", true},
        {"runs of blanks and tabs kept", quoted + "   a \t b   ", quoted, "   a \t b   ", false},
        {"name as typed", "fendral --open \"C:\\drawings\\plan 1.dxf\"", "fendral", " --open \"C:\\drawings\\plan 1.dxf\"", true},
        {"unquoted name ends at a tab", "fendral\tx", "fendral", "\tx", false},
        {"quoted name ends at its closing quote", quoted + "x \"y z\"", quoted, "x \"y z\"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir temp("talvek-main-args-temp");
        Outcome outcome = runWithTemp(exe, c.commandLine, c.spacedTemp ? temp / "a temp" : temp / "temp");
        ASSERT_EQ(outcome.run.status, 0u) << outcome.run.out << outcome.run.err;
        std::string folder = folderOf(outcome.report);
        ASSERT_NE(folder.find(c.spacedTemp ? "\\a temp\\onefile_" : "\\temp\\onefile_"), std::string::npos) << folder;
        if (c.spacedTemp)
            folder = "\"" + folder + "\"";
        std::string expected = c.name + std::regex_replace(fixed, std::regex("\\{\\}"), folder) + c.rest;
        EXPECT_EQ(reportValue(outcome.report, "cmdline"), expected);
        EXPECT_EQ(reportValue(outcome.report, "arg1"), "--data");
        EXPECT_EQ(reportValue(outcome.report, "arg2"), folderOf(outcome.report) + "\\data\\readme.txt");
        EXPECT_EQ(reportValue(outcome.report, "arg4"), folderOf(outcome.report));
        EXPECT_EQ(outcome.leftInTemp, std::vector<std::string>{});
    }
}

TEST(MainArguments, AppDirIsTheApplicationFolderAlsoForAMainProgramInASubfolder)
{
    TempDir scratch("talvek-main-args-deep");
    const fs::path exe = scratch / "fendral.exe";
    packProbe(scratch.path(), exe, "'{APP_DIR}'", "bin/x64/probe.exe");
    TempDir temp("talvek-main-args-temp");
    Outcome outcome = runWithTemp(exe, "\"" + windowsPath(exe) + "\" user", temp / "temp");
    ASSERT_EQ(outcome.run.status, 0u) << outcome.run.out << outcome.run.err;
    EXPECT_EQ(reportValue(outcome.report, "arg1"), folderOf(outcome.report, 2));
    EXPECT_EQ(reportValue(outcome.report, "arg2"), "user");
}

TEST(MainArguments, ALineTooLongToStartIsRefusedWholeAndNothingStays)
{
    TempDir scratch("talvek-main-args-long");
    const fs::path exe = scratch / "fendral.exe";
    // 819 times {APP_DIR} and a space fit the text's limit; put in, they pass the system's 32767 units.
    std::string many;
    for (int i = 0; i < 819; ++i)
        many += "{APP_DIR} ";
    packProbe(scratch.path(), exe, "'" + many + "'");
    TempDir temp("talvek-main-args-temp");
    Outcome outcome = runWithTemp(exe, "\"" + windowsPath(exe) + "\"", temp / "temp");
    EXPECT_EQ(outcome.run.status, 2u);
    EXPECT_EQ(outcome.run.out, "Error, the command line with the main program's fixed arguments is too long to start it.\r\n");
    EXPECT_EQ(outcome.run.err, "");
    EXPECT_TRUE(outcome.report.empty());
    EXPECT_EQ(outcome.leftInTemp, std::vector<std::string>{});
}

// The resource as another tool might write it: the launcher refuses what does not hold together,
// as it refuses damaged settings, before it unpacks anything.
TEST(MainArguments, ADamagedResourceEndsTheLauncherBeforeItUnpacks)
{
    TempDir scratch("talvek-main-args-damaged");
    const fs::path good = scratch / "good.exe";
    packProbe(scratch.path(), good, "'{APP_DIR}'");
    const std::string image = readFile(good);
    const std::string text = std::string("{\0A\0P\0P\0_\0D\0I\0R\0}\0", 18);
    const std::string depth0 = std::string("\0\0\0\0", 4);
    struct Case {
        std::string what;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"another signature", "VOQS" + depth0 + text + std::string(2, '\0')},
        {"cut before the depth", "VOQA\1"},
        {"no terminator", "VOQA" + depth0 + text},
        {"bytes after the text", "VOQA" + depth0 + text + std::string(4, '\0')},
        {"an empty text", "VOQA" + depth0 + std::string(2, '\0')},
        {"a depth beyond any path", "VOQA" + std::string("\0\2\0\0", 4) + text + std::string(2, '\0')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint8_t> damaged = pe::setResource(
            {reinterpret_cast<const std::uint8_t*>(image.data()), image.size()}, {10, 30, 0},
            {reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()});
        const fs::path exe = scratch / "damaged.exe";
        writeFile(exe, {reinterpret_cast<const char*>(damaged.data()), damaged.size()});
        TempDir temp("talvek-main-args-temp");
        Outcome outcome = runWithTemp(exe, "\"" + windowsPath(exe) + "\"", temp / "temp");
        EXPECT_EQ(outcome.run.status, 2u);
        EXPECT_EQ(outcome.run.out, "Error, couldn't find attached data header.\r\n");
        EXPECT_TRUE(outcome.report.empty());
        EXPECT_EQ(outcome.leftInTemp, std::vector<std::string>{});
        ToolRun listed = runTool(shellQuoted(TALVEK_PACK_BINARY) + " verify " + shellQuoted(exe), true);
        EXPECT_EQ(listed.status, 1) << listed.out;
        EXPECT_NE(listed.out.find("the main program's fixed arguments"), std::string::npos) << listed.out;
    }
}

TEST(MainArguments, PackRefusesTextTheLauncherWouldNotTake)
{
    TempDir scratch("talvek-main-args-refused");
    fs::create_directories(scratch / "app");
    fs::copy_file(probeExe(), scratch / "app" / "probe.exe");
    struct Case {
        std::string mainArgs;
        std::string problem;
    };
    const std::vector<Case> cases = {
        {"''", "--main-args: the text is empty"},
        {"'{APP_DIR}\\x {TEMP}\\y'", "--main-args: unknown variable {TEMP} at unit 13 in '{APP_DIR}\\x {TEMP}\\y': the only "
                                     "one is {APP_DIR}"},
        {"'{APPDIR}'", "--main-args: unknown variable {APPDIR} at unit 1"},
        {"'" + std::string(8192, 'x') + "'", "--main-args: the text has 8192 UTF-16 units, more than the 8191 the launcher holds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mainArgs.substr(0, 40));
        ToolRun run = pack(scratch / "app", "probe.exe", scratch / "out.exe",
                           "--launcher " + shellQuoted(launcherTemplate()) + " --main-args " + c.mainArgs);
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(run.out.starts_with("talvek-pack: error: " + c.problem)) << run.out;
        EXPECT_FALSE(fs::exists(scratch / "out.exe"));
    }
}

fs::path windowsProgram(const std::string& name)
{
    const char* prefix = std::getenv("WINEPREFIX");
    if (!prefix)
        throw std::runtime_error("WINEPREFIX is not set");
    return fs::path(prefix) / "drive_c" / "windows" / "system32" / name;
}

// A runtime nobody here wrote, wine's script host, packed as the main program with its script
// beside it: the packed .exe runs the script with the user's arguments after it, and what the
// script sees (written as UTF-16 to a file), prints and ends with is what running the script by
// hand gives, byte for byte. The temporary folder's space makes {APP_DIR} need its quotes.
TEST(MainArguments, ARuntimeRunsItsScriptFromThePackedFolderAsByHand)
{
    TempDir scratch("talvek-main-args-runtime");
    fs::create_directories(scratch / "app" / "scripts");
    fs::copy_file(windowsProgram("cscript.exe"), scratch / "app" / "cscript.exe");
    writeFile(scratch / "app" / "scripts" / "show.js",
              "var seen = '';\r\n"
              "for (var i = 0; i < WScript.Arguments.length; i++) seen += '[' + WScript.Arguments(i) + ']\\r\\n';\r\n"
              "var to = WScript.CreateObject('WScript.Shell').Environment('PROCESS')('SHOW_TO');\r\n"
              "var file = new ActiveXObject('Scripting.FileSystemObject').CreateTextFile(to, true, true);\r\n"
              "file.Write(seen);\r\n"
              "file.Close();\r\n"
              "WScript.Echo(WScript.Arguments.length + ' arguments');\r\n"
              "WScript.Quit(40 + WScript.Arguments.length);\r\n");
    const fs::path exe = scratch / "bin" / "show.exe";
    fs::create_directories(exe.parent_path());
    // wine's cscript is a GUI program, so it gets the desktop launcher.
    ToolRun packed = pack(scratch / "app", "cscript.exe", exe,
                          "--launcher " + shellQuoted(launcherTemplate()) +
                              " --main-args '//nologo {APP_DIR}\\scripts\\show.js'");
    ASSERT_EQ(packed.status, 0) << packed.out;

    const std::string user = R"( alpha "b c" "say \"hi\"" back\slash Привет "日本語 テキスト" 😀 "")";
    TempDir temp("talvek-main-args-temp");
    fs::create_directories(temp / "a temp");
    auto runWith = [&](const fs::path& app, const std::string& commandLine, const fs::path& seen) {
        WineJob job;
        job.app = app;
        job.commandLine = commandLine;
        job.temp(temp / "a temp").set("SHOW_TO", windowsPath(seen));
        return runUnderWine(job);
    };
    WineRun byHand = runWith(scratch / "app" / "cscript.exe",
                             "\"" + windowsPath(scratch / "app" / "cscript.exe") + "\" //nologo " +
                                 windowsPath(scratch / "app" / "scripts" / "show.js") + user,
                             scratch / "by-hand.txt");
    WineRun launched = runWith(exe, "\"" + windowsPath(exe) + "\"" + user, scratch / "launched.txt");
    ASSERT_EQ(byHand.status, 48u) << byHand.out << byHand.err;
    EXPECT_EQ(launched.status, byHand.status) << launched.out << launched.err;
    EXPECT_EQ(launched.out, byHand.out);
    EXPECT_EQ(launched.err, byHand.err);
    // The script saw each argument whole, Unicode included, the same both ways.
    const std::string seen = readFile(scratch / "launched.txt");
    EXPECT_EQ(seen, readFile(scratch / "by-hand.txt"));
    EXPECT_NE(seen.find(std::string("[\0b\0 \0c\0]\0", 10)), std::string::npos);
    EXPECT_EQ(fileTree(temp / "a temp"), std::vector<std::string>{});
}

} // namespace
} // namespace talvek::test
