// talvek_add_onefile from a fresh project outside the repository, through the CMake package this
// build installs: the example configured with the line its header documents, and a project whose
// application folder gains and loses files.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "sample_app.h"

namespace talvek::test {
namespace {

// talvek-pack list: the entry names, sorted, from the lines "  SIZE  NAME" (not the closing total).
std::vector<std::string> packedNames(const fs::path& exe)
{
    ToolRun run = runTool(shellQuoted(TALVEK_PACK_BINARY) + " list " + shellQuoted(exe), true);
    EXPECT_EQ(run.status, 0) << run.out;
    std::vector<std::string> names;
    // The whole line has to match: digits, exactly two spaces, then the name. "  12
    // data\greeting.txt" yields data\greeting.txt, and a line such as "launcher: gui" is passed
    // over because no number opens it.
    std::regex entry(R"(^ *[0-9]+  (.+)$)");
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        // The closing total has the same shape as an entry, a number and two spaces, so only its
        // text tells it apart.
        if (std::regex_match(line, match, entry) && !match[1].str().starts_with("total, "))
            names.push_back(match[1]);
    }
    // The order is by byte value, and the expected lists in the tests have to be written in it:
    // d\e.txt comes before main.exe.
    std::sort(names.begin(), names.end());
    return names;
}

// The folder on the PATH that holds program, or empty.
fs::path folderOnPath(const std::string& program)
{
    // A std::string must not be built from a null pointer, so an unset PATH becomes an empty one
    // and the search ends with no folder.
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    std::size_t start = 0;
    // The bound includes the size itself: after a trailing colon, start equals path.size(), where
    // substr still gives an empty string instead of throwing. For "/usr/bin:/opt" the first round
    // has start 0 and end 8, the second has start 9 and no further colon, so it takes the rest and
    // breaks.
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        fs::path folder = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // An empty element, which a shell would read as the current folder, is skipped.
        if (!folder.empty() && fs::exists(folder / program))
            return folder;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return {};
}

// A folder for PATH with CMake, ninja and the mingw-w64 tools, and nothing else: no wine.
fs::path buildToolsOnly(const fs::path& folder)
{
    // The folder has to be a fresh one, since create_symlink throws when a name is already taken.
    fs::create_directories(folder);
    // The links carry the plain names because the commands run with this folder as their entire
    // PATH. Putting the tools' real folders there instead would bring in whatever else is
    // installed beside them, wine included.
    fs::create_symlink(TALVEK_CMAKE, folder / "cmake");
    fs::create_symlink(TALVEK_NINJA, folder / "ninja");
    fs::path mingw = folderOnPath("x86_64-w64-mingw32-gcc-posix");
    // This records the failure but does not stop: the iterator below then throws on the empty
    // path, which ends the test.
    EXPECT_FALSE(mingw.empty()) << "no x86_64-w64-mingw32-gcc-posix on the PATH";
    for (const auto& entry : fs::directory_iterator(mingw))
        if (entry.path().filename().string().starts_with("x86_64-w64-mingw32-"))
            fs::create_symlink(entry.path(), folder / entry.path().filename());
    return folder;
}

// `cmake --install` of this build below prefix, only the component when one is named.
void installPackage(const fs::path& prefix, const std::string& component = "")
{
    // Without a component the whole installation goes below prefix, including bin/ with
    // talvek-pack and the launcher templates that later tests use by path.
    ToolRun installed = runTool(shellQuoted(TALVEK_CMAKE) + " --install " + shellQuoted(TALVEK_HOST_BUILD) + " --prefix " +
                                    shellQuoted(prefix) + (component.empty() ? "" : " --component " + component),
                                true);
    // ASSERT leaves only this function, not the test that called it. Callers therefore wrap the
    // call in ASSERT_NO_FATAL_FAILURE, or they would go on with a package that is not there.
    ASSERT_EQ(installed.status, 0) << installed.out;
}

// What one build printed and returned, and whether its output mentions packing. The flag says that
// the step was announced, not that it succeeded, so the tests check the status as well.
struct Built {
    ToolRun run;
    bool packed = false;
};

// Runs the build from the folder `in`, so a relative buildDir is taken from there. `paths` goes
// into the shell command as it stands and must arrive already quoted: either a shellQuoted folder,
// or the text "$PATH" in double quotes, which the shell replaces with the inherited value. The
// status is left to the caller to check.
Built build(const std::string& in, const std::string& paths, const fs::path& buildDir)
{
    Built built;
    built.run = runTool("cd " + shellQuoted(in) + " && PATH=" + paths + " cmake --build " + shellQuoted(buildDir), true);
    built.packed = built.run.out.find("Packing") != std::string::npos;
    return built;
}

TEST(CMakeFunction, ExampleBuildsWithItsDocumentedLineAndNoWine)
{
    // What a user has after ./make.sh build, copied away from the repository: the line is run in
    // its top folder, with relative paths as written, and with wine out of CMake's reach. Only the
    // toolchain file comes from cmake/: the example finds talvek_add_onefile in the package that
    // build/dist holds beside talvek-pack.
    TempDir scratch("talvek-cmake-example");
    fs::path top = scratch / "talvek";
    fs::create_directories(top / "examples");
    fs::create_directories(top / "cmake");
    fs::copy_file(sourceDir() / "cmake" / "mingw-w64.cmake", top / "cmake" / "mingw-w64.cmake");
    fs::copy(sourceDir() / "examples" / "onefile-cmake", top / "examples" / "onefile-cmake", fs::copy_options::recursive);
    fs::create_directories(top / "build" / "dist");
    fs::copy_file(TALVEK_PACK_BINARY, top / "build" / "dist" / "talvek-pack");
    fs::copy_file(launcherTemplate(), top / "build" / "dist" / "launcher.exe");
    fs::copy_file(windowsBuild() / "launcher" / "launcher-console.exe", top / "build" / "dist" / "launcher-console.exe");
    // Only the component "package" is installed, into the same folder as the copied talvek-pack
    // and templates, because the example has to find all of them in build/dist.
    ASSERT_NO_FATAL_FAILURE(installPackage(top / "build" / "dist", "package"));
    std::string paths = shellQuoted(buildToolsOnly(scratch / "tools"));

    // The shell expands $PWD after the cd, so the toolchain file gets an absolute path below top.
    // Cutting down PATH is not enough to hide wine: CMake also searches the default locations of
    // its platform, and the last option turns that off.
    ToolRun configured = runTool("cd " + shellQuoted(top) + " && PATH=" + paths +
                                     " cmake -S examples/onefile-cmake -B build/example -G Ninja"
                                     " -DCMAKE_TOOLCHAIN_FILE=\"$PWD/cmake/mingw-w64.cmake\""
                                     " -DTALVEK_PACK_EXECUTABLE=build/dist/talvek-pack"
                                     " -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF",
                                 true);
    ASSERT_EQ(configured.status, 0) << configured.out;
    std::string cache = readFile(top / "build" / "example" / "CMakeCache.txt");
    // This guards the test's own premise. If CMake had found wine after all, the rest could pass
    // without showing that the build manages without it.
    ASSERT_NE(cache.find("TALVEK_WINE:FILEPATH=TALVEK_WINE-NOTFOUND"), std::string::npos) << "wine was reachable";

    Built first = build(top, paths, "build/example");
    ASSERT_EQ(first.run.status, 0) << first.run.out;
    fs::path exe = top / "build" / "example" / "hello-onefile.exe";
    ASSERT_TRUE(first.packed && fs::exists(exe)) << first.run.out;
    // hello.exe is not among the copied sources' data: the build compiles it and puts it into the
    // folder before packing, so its presence here shows that the two steps ran in that order.
    EXPECT_EQ(packedNames(exe), (std::vector<std::string>{"data\\greeting.txt", "hello.exe"}));

    // The restricted PATH was given to the cmake commands alone, so wine is available again for
    // running the result.
    WineJob job;
    job.app = exe;
    job.commandLine = "hello-onefile.exe one";
    fs::create_directories(scratch / "temp");
    job.temp(scratch / "temp");
    WineRun run = runUnderWine(job);
    EXPECT_EQ(run.out, crlf(readFile(sourceDir() / "examples" / "onefile-cmake" / "data" / "greeting.txt") + "argument 1: one\n"));
    EXPECT_EQ(run.status, 7u) << run.err;
    // The launcher unpacked below this folder, so an empty folder shows that it cleaned up after
    // the child ended.
    EXPECT_TRUE(fs::is_empty(scratch / "temp"));

    // The program the build put into the folder makes the next build re-run CMake; the list is
    // the one packed, so nothing is packed, and the build after that does nothing at all.
    auto packedAt = fs::last_write_time(exe);
    Built second = build(top, paths, "build/example");
    EXPECT_EQ(second.run.status, 0) << second.run.out;
    EXPECT_FALSE(second.packed) << second.run.out;
    Built third = build(top, paths, "build/example");
    EXPECT_NE(third.run.out.find("ninja: no work to do."), std::string::npos) << third.run.out;
    // The time is compared after both builds, so a rewrite of the .exe by either one would show
    // even if its output had not mentioned packing.
    EXPECT_EQ(fs::last_write_time(exe), packedAt);
}

TEST(CMakeFunction, AddedAndRemovedFilesRepackWhateverTheirTimeStamps)
{
    // A folder in the source tree, changed between builds the ways that leave no newer time stamp
    // behind: each build packs exactly when the list changed, and what it packed is the folder.
    // talvek-pack and its template are the installed package's (no TALVEK_PACK_EXECUTABLE, no
    // LAUNCHER), and a newer template packs again.
    TempDir scratch("talvek-cmake-folder");
    ASSERT_NO_FATAL_FAILURE(installPackage(scratch / "installed"));
    fs::create_directories(scratch / "app");
    fs::copy_file(probeExe(), scratch / "app" / "main.exe");
    writeFile(scratch / "app" / "a.txt", "a");
    writeFile(scratch / "app" / "b.txt", "b");
    // This lies outside app, so it is not packed until a step copies it in.
    writeFile(scratch / "spare.txt", "spare");
    writeFile(scratch / "project" / "CMakeLists.txt",
              "cmake_minimum_required(VERSION 3.20)\n"
              "project(folder NONE)\n"
              "find_package(TalvekOnefile CONFIG REQUIRED)\n"
              "talvek_add_onefile(packed ALL APP_DIR ../app MAIN main.exe LEVEL 1)\n");
    // The quotes belong to the value: the shell that runs the build expands it to the PATH the
    // tests were started with.
    std::string paths = "\"$PATH\"";
    ToolRun configured = runTool("cd " + shellQuoted(scratch.path()) + " && cmake -S project -B build -G Ninja -DCMAKE_PREFIX_PATH=" +
                                     shellQuoted(scratch / "installed"),
                                 true);
    ASSERT_EQ(configured.status, 0) << configured.out;
    fs::path exe = scratch / "build" / "packed.exe";
    // Twenty years of 365 days, 175200 hours, puts a file's time well before the first packing. A
    // build that only looked for files newer than its output would miss it.
    auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 20);

    // One change to the folder and what the next build must do. The steps build on each other, so
    // names is the complete content after all changes so far, not just this step's. change is a
    // plain function pointer, which only a lambda without captures converts to; that is why the
    // scratch folder and the old time come in as arguments.
    struct Step {
        const char* what;
        void (*change)(const fs::path& scratch, fs::file_time_type old);
        bool packs;
        std::vector<std::string> names;
    };
    const Step steps[] = {
        {"first build", [](const fs::path&, fs::file_time_type) {}, true, {"a.txt", "b.txt", "main.exe"}},
        {"nothing changed", [](const fs::path&, fs::file_time_type) {}, false, {"a.txt", "b.txt", "main.exe"}},
        {"b.txt removed", [](const fs::path& s, fs::file_time_type) { fs::remove(s / "app" / "b.txt"); }, true, {"a.txt", "main.exe"}},
        {"old c.txt added",
         [](const fs::path& s, fs::file_time_type t) {
             fs::copy_file(s / "spare.txt", s / "app" / "c.txt");
             // The copy has just been given the current time, so the old one must be set
             // afterwards.
             fs::last_write_time(s / "app" / "c.txt", t);
         },
         true, {"a.txt", "c.txt", "main.exe"}},
        {"old folder added",
         [](const fs::path& s, fs::file_time_type t) {
             fs::create_directories(s / "app" / "d");
             fs::copy_file(s / "spare.txt", s / "app" / "d" / "e.txt");
             fs::last_write_time(s / "app" / "d" / "e.txt", t);
             // The folder's time comes last, because creating e.txt inside it sets the folder's
             // own time to now.
             fs::last_write_time(s / "app" / "d", t);
         },
         true, {"a.txt", "c.txt", "d\\e.txt", "main.exe"}},
        {"nothing changed again", [](const fs::path&, fs::file_time_type) {}, false, {"a.txt", "c.txt", "d\\e.txt", "main.exe"}},
        {"newer launcher template",
         [](const fs::path& s, fs::file_time_type) {
             // The list of names stays the same here; only the template's time moves, so this step
             // shows that the template counts as an input of its own.
             fs::last_write_time(s / "installed" / "bin" / "launcher.exe", fs::file_time_type::clock::now());
         },
         true, {"a.txt", "c.txt", "d\\e.txt", "main.exe"}},
    };
    // A failed build ends the test, since each later step expects the folder and the .exe that the
    // earlier ones left.
    for (const Step& step : steps) {
        step.change(scratch.path(), old);
        Built built = build(scratch.path(), paths, "build");
        ASSERT_EQ(built.run.status, 0) << step.what << "\n" << built.run.out;
        EXPECT_EQ(built.packed, step.packs) << step.what << "\n" << built.run.out;
        // Not packing is the weaker condition: a build that merely ran CMake again would meet it
        // too. Here ninja must find nothing to do at all.
        if (!step.packs)
            EXPECT_NE(built.run.out.find("ninja: no work to do."), std::string::npos) << step.what << "\n" << built.run.out;
        // This is checked after the idle builds as well: the .exe they left alone must still match
        // the folder.
        EXPECT_EQ(packedNames(exe), step.names) << step.what;
    }
}

// SUBSYSTEM takes the other template beside talvek-pack, as --subsystem does; the probe, a GUI
// program, gets the desktop launcher without it. A word talvek-pack does not know, or SUBSYSTEM
// with LAUNCHER, stops the configure step.
TEST(CMakeFunction, SubsystemChoosesTheTemplateBesideTalvekPack)
{
    TempDir scratch("talvek-cmake-subsystem");
    ASSERT_NO_FATAL_FAILURE(installPackage(scratch / "installed"));
    fs::create_directories(scratch / "app");
    fs::copy_file(probeExe(), scratch / "app" / "main.exe");
    const std::string head = "cmake_minimum_required(VERSION 3.20)\n"
                             "project(subsystem NONE)\n"
                             "find_package(TalvekOnefile CONFIG REQUIRED)\n";
    // Writes the project and configures it in a build folder of its own, so that the refused
    // projects cannot disturb the good one. The status is returned unchecked, because some callers
    // expect the step to fail.
    auto configure = [&](const std::string& project, const std::string& body) {
        writeFile(scratch / project / "CMakeLists.txt", head + body);
        return runTool("cd " + shellQuoted(scratch.path()) + " && cmake -S " + project + " -B build-" + project +
                           " -G Ninja -DCMAKE_PREFIX_PATH=" + shellQuoted(scratch / "installed"),
                       true);
    };

    // Both targets pack the same folder, so SUBSYSTEM alone accounts for any difference in their
    // launchers.
    ToolRun configured = configure("good", "talvek_add_onefile(gui ALL APP_DIR ../app MAIN main.exe LEVEL 1)\n"
                                           "talvek_add_onefile(console ALL APP_DIR ../app MAIN main.exe LEVEL 1 "
                                           "SUBSYSTEM console)\n");
    ASSERT_EQ(configured.status, 0) << configured.out;
    Built built = build(scratch.path(), "\"$PATH\"", "build-good");
    ASSERT_EQ(built.run.status, 0) << built.run.out;
    // Asking for the console launcher with a GUI program is only warned about: the build above
    // succeeded, and the warning has to reach the build's output.
    EXPECT_NE(built.run.out.find("--subsystem console: the main program is a GUI program"), std::string::npos)
        << built.run.out;
    for (const auto& [name, launcher] : {std::pair{"gui", "launcher: gui"}, {"console", "launcher: console"}}) {
        ToolRun list = runTool(shellQuoted(TALVEK_PACK_BINARY) + " list " +
                               shellQuoted(scratch / "build-good" / (std::string(name) + ".exe")));
        std::vector<std::string> listed = lines(list.out);
        // The comparison is of whole lines by content, since the elements are std::string, so a
        // longer line that merely contains the text does not count.
        EXPECT_NE(std::find(listed.begin(), listed.end(), launcher), listed.end()) << list.out;
    }

    const struct {
        const char* arguments;
        const char* error;
    } refused[] = {
        {"SUBSYSTEM tui", "SUBSYSTEM takes console or gui, not \"tui\""},
        {"SUBSYSTEM gui LAUNCHER ../app/main.exe", "SUBSYSTEM chooses among the templates"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.arguments);
        ToolRun run = configure("bad", std::string("talvek_add_onefile(bad APP_DIR ../app MAIN main.exe ") +
                                           c.arguments + ")\n");
        EXPECT_NE(run.status, 0);
        // The output is searched as CMake printed it, so each expected text has to fall within one
        // printed line.
        EXPECT_NE(run.out.find(c.error), std::string::npos) << run.out;
    }
}

// ICON, VERSION_INFO, the plain values, MAIN_ARGS and UNPACK_TO give the .exe the face and the unpack folder
// that talvek-pack's options of the same names give it, byte for byte, and a newer icon file packs
// again; LAUNCHER_RESOURCES with any of the first ones stops the configure step.
TEST(CMakeFunction, IconAndVersionInfoGiveTheFaceTalvekPackGives)
{
    TempDir scratch("talvek-cmake-face");
    ASSERT_NO_FATAL_FAILURE(installPackage(scratch / "installed"));
    fs::create_directories(scratch / "app");
    fs::copy_file(probeExe(), scratch / "app" / "main.exe");
    fs::copy_file(sourceDir() / "resources" / "launcher.ico", scratch / "face.ico");
    const char* prefix = std::getenv("WINEPREFIX");
    // The path below is built from this variable, and building one from a null pointer is
    // undefined, so the test stops here when it is unset or empty.
    ASSERT_TRUE(prefix != nullptr && *prefix != 0);
    const fs::path versionSource = fs::path(prefix) / "drive_c" / "windows" / "system32" / "msiexec.exe";
    const std::string head = "cmake_minimum_required(VERSION 3.20)\n"
                             "project(face NONE)\n"
                             "find_package(TalvekOnefile CONFIG REQUIRED)\n";
    // Unlike the helper in the subsystem test, this takes only the extra arguments and places them
    // inside a fixed talvek_add_onefile call.
    auto configure = [&](const std::string& project, const std::string& arguments) {
        writeFile(scratch / project / "CMakeLists.txt",
                  head + "talvek_add_onefile(face ALL APP_DIR ../app MAIN main.exe LEVEL 1 " + arguments + ")\n");
        return runTool("cd " + shellQuoted(scratch.path()) + " && cmake -S " + project + " -B build-" + project +
                           " -G Ninja -DCMAKE_PREFIX_PATH=" + shellQuoted(scratch / "installed"),
                       true);
    };

    // CMake takes the text between [[ and ]] literally: no escapes, no variables. So
    // {TEMP}\apps\{PRODUCT} keeps its backslashes and the quotes around "a b" stay part of the
    // value; inside a quoted argument both would need escaping.
    ToolRun configured = configure("good", "ICON ../face.ico VERSION_INFO \"" + versionSource.string() +
                                               "\" UNPACK_TO [[{TEMP}\\apps\\{PRODUCT}]] COMPANY Orlesk "
                                               "PRODUCT \"Fendral Studio\" VERSION 2.1.0.7 DESCRIPTION Fendral "
                                               "COPYRIGHT \"(c) 2026 Orlesk\" MAIN_ARGS [[--data {APP_DIR}\\data \"a b\"]] FRAMES 2");
    ASSERT_EQ(configured.status, 0) << configured.out;
    Built first = build(scratch.path(), "\"$PATH\"", "build-good");
    ASSERT_EQ(first.run.status, 0) << first.run.out;
    // The same packer, folder and values as in the project, level and frames included. Single
    // quotes do in the shell what the brackets do in CMake. A value changed in one place has to be
    // changed in the other, or the files will differ.
    ToolRun direct = runTool(shellQuoted(scratch / "installed" / "bin" / "talvek-pack") + " pack " +
                                 shellQuoted(scratch / "app") + " --main main.exe --level 1 --icon " +
                                 shellQuoted(scratch / "face.ico") + " --version-info " + shellQuoted(versionSource) +
                                 " --unpack-to '{TEMP}\\apps\\{PRODUCT}' --company Orlesk --product 'Fendral Studio' "
                                 "--version 2.1.0.7 --description Fendral --copyright '(c) 2026 Orlesk' "
                                 "--main-args '--data {APP_DIR}\\data \"a b\"' --frames 2 -o " +
                                 shellQuoted(scratch / "direct.exe"),
                             true);
    ASSERT_EQ(direct.status, 0) << direct.out;
    // The two outputs have different names and are made at different moments, so they can only be
    // equal if neither name nor time gets into the file.
    EXPECT_EQ(readFile(scratch / "build-good" / "face.exe"), readFile(scratch / "direct.exe"));
    // The backslashes came through the bracket argument and the build's command line.
    ToolRun listed = runTool(shellQuoted(scratch / "installed" / "bin" / "talvek-pack") + " list " +
                                 shellQuoted(scratch / "build-good" / "face.exe"),
                             true);
    EXPECT_NE(listed.out.find("unpack to: {TEMP}\\apps\\{PRODUCT} (kept folder)"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("ProductName: Fendral Studio\n"), std::string::npos) << listed.out;
    // The newline at the end of the expected text makes sure that nothing follows the value.
    EXPECT_NE(listed.out.find("main arguments: --data {APP_DIR}\\data \"a b\"\n"), std::string::npos) << listed.out;

    // The icon's bytes stay the same; its newer time alone has to bring on the packing.
    fs::last_write_time(scratch / "face.ico", fs::file_time_type::clock::now());
    Built again = build(scratch.path(), "\"$PATH\"", "build-good");
    EXPECT_TRUE(again.packed) << again.run.out;

    // One option that names a file and one plain value: both kinds have to meet the same refusal.
    for (const std::string other : {"ICON ../face.ico", "COMPANY Orlesk"}) {
        ToolRun refused = configure("bad", "LAUNCHER_RESOURCES " + other);
        EXPECT_NE(refused.status, 0);
        EXPECT_NE(refused.out.find("LAUNCHER_RESOURCES keeps the launcher's icon"), std::string::npos) << refused.out;
    }
}

TEST(CMakeFunction, MainProgramMustBeAWindowsProgram)
{
    // A project with talvek_add_onefile and no compiler: a script or text main stops the
    // configure step, a DLL (which CMake cannot tell from a program) the build, where talvek-pack
    // refuses it; a program gets packed.
    TempDir scratch;
    writeFile(scratch / "app" / "run.cmd", "@app.exe %*\r\n");
    writeFile(scratch / "app" / "notes.txt", "notes");
    // The final check builds this same file again to learn its size, so the header values there
    // must follow any change made here.
    writeFile(scratch / "app" / "helper.dll", sample::programBytes("", sample::ProgramHeader{0x8664, 0x2022, 2}));
    writeFile(scratch / "app" / "app.exe", sample::programBytes());
    // ${MAIN} and ${OUT} stay unexpanded in the file, and each case sets them with -D, so one
    // project serves them all. The function comes from the repository's cmake folder through
    // include, not from an installed package.
    writeFile(scratch / "project" / "CMakeLists.txt",
          "cmake_minimum_required(VERSION 3.20)\n"
          "project(onefile_main NONE)\n"
          "list(APPEND CMAKE_MODULE_PATH \"" + (sourceDir() / "cmake").string() + "\")\n"
          "include(TalvekOnefile)\n"
          "talvek_add_onefile(packed ALL APP_DIR \"" + (scratch / "app").string() + "\" MAIN ${MAIN} OUTPUT \"${OUT}\" LAUNCHER \"" +
              launcherTemplate().string() + "\" LEVEL 1)\n");
    // An empty output stands for packed.exe in the build folder. With configureError set the case
    // ends after configuring; with both errors empty the .exe has to be made.
    struct Case {
        std::string main;
        std::string output;
        std::string configureError;
        std::string buildError;
    };
    std::vector<Case> cases = {
        {"run.cmd", "", "MAIN run.cmd is a batch script, not a Windows program", ""},
        {"notes.txt", "", "is not a Windows program (an executable image starts with \"MZ\")", ""},
        {"app.exe", (scratch / "app" / "packed.exe").string(), "lies inside APP_DIR", ""},
        {"helper.dll", "", "", "--main helper.dll: is a DLL for x86-64, not a program"},
        {"app.exe", "", "", ""},
    };
    for (const Case& test : cases) {
        fs::path build = scratch / ("build-" + test.main);
        // app.exe appears in two cases and so shares build-app.exe; removing it lets the second
        // start without the cache that the refused configure step left.
        fs::remove_all(build);
        std::string output = test.output.empty() ? (build / "packed.exe").string() : test.output;
        ToolRun configure = runTool(
            "cmake -S " + shellQuoted(scratch / "project") + " -B " + shellQuoted(build) + " -G Ninja -DMAIN=" +
            test.main + " -DOUT=" + shellQuoted(output) + " -DTALVEK_PACK_EXECUTABLE=" + shellQuoted(TALVEK_PACK_BINARY),
            true);
        if (!test.configureError.empty()) {
            EXPECT_NE(configure.status, 0) << test.main;
            // CMake wraps its messages.
            std::string flat = std::regex_replace(configure.out, std::regex("\\s+"), " ");
            // With every run of white space turned into one space, a message broken between
            // "Windows" and "program" is found again.
            EXPECT_NE(flat.find(test.configureError), std::string::npos) << configure.out;
            continue;
        }
        ASSERT_EQ(configure.status, 0) << configure.out;
        ToolRun built = runTool("cmake --build " + shellQuoted(build), true);
        EXPECT_EQ(built.status == 0, test.buildError.empty()) << built.out;
        // For the case that succeeds buildError is empty, and find returns 0 for an empty text, so
        // the check holds there by itself.
        EXPECT_NE(built.out.find(test.buildError), std::string::npos) << built.out;
        // A refused main program must leave no output behind, not even a partial one.
        EXPECT_EQ(fs::exists(output), test.buildError.empty()) << test.main;
    }
    // The folder must be as it was written, with no packed.exe from the case that aimed its output
    // there. Each entry is a name and a size: "notes" has 5 bytes, and the script has 13, 11
    // characters and the line end of two.
    EXPECT_EQ(fileTree(scratch / "app"), (std::vector<std::string>{"app.exe " + std::to_string(sample::programBytes().size()),
        "helper.dll " + std::to_string(sample::programBytes("", sample::ProgramHeader{0x8664, 0x2022, 2}).size()),
        "notes.txt 5", "run.cmd 13"}));
}

} // namespace
} // namespace talvek::test
