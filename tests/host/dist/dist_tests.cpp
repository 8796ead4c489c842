// The release archives: what they hold and how (the same bytes from the same build), and that what
// they hold works where a user unpacks it: the Linux talvek-pack without a dynamic loader or an
// environment, each talvek-pack with the templates beside it, and the CMake package from there.
#include <gtest/gtest.h>

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace talvek::test {
namespace {

// The version text goes into the archive names below, is expected at the start of what
// `talvek-pack --version` prints, and is the version find_package asks for, so one build setting
// ties the three together.
const std::string version = TALVEK_PACK_VERSION_TEXT;
// Each name serves twice: as the archive's file name without its suffix, and as the single top
// folder inside the archive. unpack and the member lists rely on the two being equal.
const std::string linuxName = "talvek-onefile-" + version + "-linux-x86_64";
const std::string windowsName = "talvek-onefile-" + version + "-windows-x86_64";

// scripts/dist of this build and the cross build into out; prefix goes before the command.
void makeArchives(const fs::path& out, const std::string& prefix = "")
{
    // The prefix is put in front of the command unquoted, as shell text, so a caller can pass
    // `umask 077 && TZ=... `. The paths are quoted one by one because they may hold spaces.
    ToolRun made = runTool(prefix + shellQuoted(sourceDir() / "scripts" / "dist") + " " + shellQuoted(TALVEK_HOST_BUILD) + " " +
                               shellQuoted(windowsBuild()) + " " + shellQuoted(out),
                           true);
    // A failed ASSERT leaves just this helper, not the test that called it. Callers wrap the call
    // in ASSERT_NO_FATAL_FAILURE so that they don't go on with archives that were not made.
    ASSERT_EQ(made.status, 0) << made.out;
    ASSERT_TRUE(fs::exists(out / (linuxName + ".tar.gz")) && fs::exists(out / (windowsName + ".zip"))) << made.out;
}

// The archive's top folder, unpacked below into.
fs::path unpack(const fs::path& archive, const fs::path& into)
{
    // tar -C wants a folder that exists already, so it is made before either tool runs.
    fs::create_directories(into);
    std::string command = archive.extension() == ".zip" ? "unzip -q " + shellQuoted(archive) + " -d " + shellQuoted(into)
                                                        : "tar -xzf " + shellQuoted(archive) + " -C " + shellQuoted(into);
    ToolRun unpacked = runTool(command, true);
    // EXPECT rather than ASSERT, since GoogleTest's fatal checks need a function that returns
    // void. After a failed unpacking the caller still gets a path, and its next read shows the
    // rest.
    EXPECT_EQ(unpacked.status, 0) << unpacked.out;
    std::string name = archive.filename().string();
    // The suffix is searched for as text, because extension() gives just ".gz" for a ".tar.gz" and
    // the version has dots of its own. With a version 1.2.0,
    // "talvek-onefile-1.2.0-linux-x86_64.tar.gz" gives the folder
    // "talvek-onefile-1.2.0-linux-x86_64".
    return into / name.substr(0, name.find(archive.extension() == ".zip" ? ".zip" : ".tar.gz"));
}

// Splits text at its newlines. A newline at the end adds no empty line, so "a\nb\n" gives two
// strings and an empty text gives none, while a blank line in the middle is kept as an empty
// string.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Tells whether the cross build made the console launcher. The archive is expected to hold that
// file exactly when the build has it, so a build without it passes too.
bool hasConsoleLauncher()
{
    return fs::exists(windowsBuild() / "launcher" / "launcher-console.exe");
}

// Checks two things in turn: that two runs of scripts/dist give equal bytes, and that the first
// run's members match a list built here from the source tree. Since the bytes are equal, listing
// the first run's archives is enough.
TEST(Dist, ArchivesAreTheSameBytesFromTheSameBuildWithFixedOwnersTimesAndModes)
{
    TempDir scratch("talvek-dist-same");
    ASSERT_NO_FATAL_FAILURE(makeArchives(scratch / "first"));
    // Another umask and time zone, and a while later: nothing of it may reach the archives.
    ASSERT_NO_FATAL_FAILURE(makeArchives(scratch / "second", "umask 077 && TZ=Pacific/Kiritimati "));
    for (const std::string& name : {linuxName + ".tar.gz", windowsName + ".zip"}) {
        std::string first = readFile(scratch / "first" / name);
        // Compared inside EXPECT_TRUE so that a difference prints the archive's name and not two
        // whole binary files.
        EXPECT_TRUE(first == readFile(scratch / "second" / name)) << name << " differs between two runs";
    }

    // The members are expected to carry the time of the last commit, which %ct prints as seconds
    // since 1970, and not the time of the build. The test therefore needs a git checkout with at
    // least one commit.
    ToolRun committed = runTool("git -C " + shellQuoted(sourceDir()) + " log -1 --format=%ct");
    ASSERT_EQ(committed.status, 0);
    // stoll stops at the newline that git prints after the number.
    std::time_t stamp = std::stoll(committed.out);
    // A zip's time counts seconds in twos.
    std::time_t zipStamp = stamp - stamp % 2;
    // Broken down as UTC, so the expected text doesn't depend on the time zone of the machine
    // running the test. An odd second has been rounded down by now: a stamp ending in 7 is
    // expected as 6.
    std::tm utc{};
    gmtime_r(&zipStamp, &utc);
    char zipTime[32];
    std::strftime(zipTime, sizeof zipTime, "%Y-%m-%dT%H:%M:%S", &utc);

    // Every member in name order, folders and programs 0755, the rest 0644; the relink kit in the
    // Linux archive only.
    enum Kind { folder, program, file };
    // One expected member, named below the top folder with no slash at its end; the empty name is
    // the top folder itself. The differences between tar and zip, such as ".exe" and closing
    // slashes, are added later when the lines are built.
    struct Member {
        std::string name;
        Kind kind;
        bool linuxOnly = false;
    };
    std::vector<Member> members = {
        {"", folder},
        {"bin", folder},
        {"bin/launcher.exe", file},
        {"bin/talvek-pack", program},
        {"lib", folder},
        {"lib/cmake", folder},
        {"lib/cmake/TalvekOnefile", folder},
        {"lib/cmake/TalvekOnefile/TalvekOnefile.cmake", file},
        {"lib/cmake/TalvekOnefile/TalvekOnefileConfig.cmake", file},
        {"lib/cmake/TalvekOnefile/TalvekOnefileConfigVersion.cmake", file},
        {"lib/talvek-onefile", folder, true},
        {"lib/talvek-onefile/relink", folder, true},
        {"lib/talvek-onefile/relink/libtalvek-pack.a", file, true},
        {"lib/talvek-onefile/relink/link.sh", program, true},
        {"share", folder},
        {"share/doc", folder},
        {"share/doc/talvek-onefile", folder},
        {"share/doc/talvek-onefile/LICENSE", file},
        {"share/doc/talvek-onefile/NOTICE.txt", file},
        {"share/doc/talvek-onefile/README.md", file},
        {"share/doc/talvek-onefile/cmake", folder},
        {"share/doc/talvek-onefile/cmake/mingw-w64.cmake", file},
        {"share/doc/talvek-onefile/docs", folder},
        {"share/doc/talvek-onefile/examples", folder},
        {"share/doc/talvek-onefile/launcher-notices.txt", file},
    };
    // Appended out of order, like the members after it; the sort below puts them in place.
    if (hasConsoleLauncher())
        members.push_back({"bin/launcher-console.exe", file});
    // Every doc and its plots, so that the README's links hold, and the CMake example as the
    // repository has it.
    for (const auto& doc : fs::directory_iterator(sourceDir() / "docs"))
        if (doc.path().extension() == ".md" || doc.path().extension() == ".svg")
            members.push_back({"share/doc/talvek-onefile/docs/" + doc.path().filename().string(), file});
    // Paths are taken relative to this folder and not to onefile-cmake, so that each name keeps
    // its "onefile-cmake/" part.
    const fs::path examples = sourceDir() / "examples";
    for (const auto& entry : fs::recursive_directory_iterator(examples / "onefile-cmake"))
        members.push_back({"share/doc/talvek-onefile/examples/" + entry.path().lexically_relative(examples).string(),
                           entry.is_directory() ? folder : file});
    // The recursive iterator gives what is below its starting folder but not that folder, so it is
    // added by hand.
    members.push_back({"share/doc/talvek-onefile/examples/onefile-cmake", folder});
    // Names compare byte by byte. A folder comes before its contents, capitals come before small
    // letters, and "bin/launcher-console.exe" comes before "bin/launcher.exe" because '-' is less
    // than '.'. The archives must hold their members in this same order.
    std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.name < b.name; });

    std::vector<std::string> tarLines, zipLines;
    for (const Member& member : members) {
        // The tar line has the permission bits alone, while the zip mode further down also has the
        // file type bits: 0o40000 for a folder and 0o100000 for a regular file.
        std::string mode = member.kind == file ? "0o644" : "0o755";
        // The top folder appears as the bare archive name here, without the slash that its zip
        // entry has.
        std::string tarName = linuxName + (member.name.empty() ? "" : "/" + member.name);
        tarLines.push_back(tarName + " " + mode + " 0 0 root root " + std::to_string(stamp));
        if (member.linuxOnly)
            continue;
        // For the empty name this already ends in a slash, which is why the top folder is left out
        // when closing slashes are added below; it would get two.
        std::string zipName = windowsName + "/" + member.name;
        if (member.name == "bin/talvek-pack")
            zipName += ".exe";
        if (member.kind == folder && !member.name.empty())
            zipName += "/";
        std::string zipMode = member.kind == folder ? "0o40755" : member.kind == program ? "0o100755" : "0o100644";
        zipLines.push_back(zipName + " " + zipMode + " 3 " + zipTime + " 0");
    }
    // The gzip wrapper has a time field of its own beside those of the tar members. It must be
    // zero, and the lister reports it after the members.
    tarLines.push_back("gzip-mtime 0");

    fs::path lister = sourceDir() / "tests" / "host" / "dist" / "archive_members.py";
    ToolRun tar = runTool("python3 " + shellQuoted(lister) + " " + shellQuoted(scratch / "first" / (linuxName + ".tar.gz")), true);
    ToolRun zip = runTool("python3 " + shellQuoted(lister) + " " + shellQuoted(scratch / "first" / (windowsName + ".zip")), true);
    ASSERT_EQ(tar.status, 0) << tar.out;
    ASSERT_EQ(zip.status, 0) << zip.out;
    // Whole lists are compared, so an extra member, a missing one or a changed order fails just as
    // a wrong mode or time does.
    EXPECT_EQ(lines(tar.out), tarLines);
    EXPECT_EQ(lines(zip.out), zipLines);

}

// The third-party texts each archive's programs need, whole, as the build machine's packages and
// zstd's release give them: the launcher's notices (zstd, the mingw-w64 pieces) in both, which is
// what list --notices prints from the template; the Linux one adds the GNU C library's terms and
// the LGPL's text, the Windows one the mingw-w64 runtime's whole record.
TEST(Dist, NoticesHoldEveryThirdPartyTextTheProgramsNeed)
{
    TempDir scratch("talvek-dist-notices");
    ASSERT_NO_FATAL_FAILURE(makeArchives(scratch / "archives"));
    struct Case {
        std::string archive;
        std::vector<fs::path> records;
    };
    // These records come from the packages installed on the machine that runs the test, so those
    // packages must be there and be the ones the archives were made with.
    const fs::path licences = "/usr/share/doc";
    for (const Case& c : {Case{linuxName + ".tar.gz", {licences / "libc6" / "copyright", "/usr/share/common-licenses/LGPL-2.1"}},
                          Case{windowsName + ".zip", {licences / "mingw-w64-x86-64-dev" / "copyright"}}}) {
        SCOPED_TRACE(c.archive);
        fs::path top = unpack(scratch / "archives" / c.archive, scratch / c.archive);
        fs::path docs = top / "share" / "doc" / "talvek-onefile";
        std::string notice = readFile(docs / "NOTICE.txt");
        std::string launcherNotices = readFile(docs / "launcher-notices.txt");
        // The build's own talvek-pack reads the template out of either archive, so the Windows
        // archive needs no wine here.
        ToolRun listed = runTool(shellQuoted(TALVEK_PACK_BINARY) + " list --notices " + shellQuoted(top / "bin" / "launcher.exe"));
        EXPECT_EQ(listed.status, 0);
        EXPECT_EQ(listed.out, launcherNotices);
        // The zstd licence has to be found as one unbroken piece, so rewrapped or shortened text
        // fails.
        EXPECT_NE(launcherNotices.find(readFile(TALVEK_ZSTD_LICENSE)), std::string::npos) << launcherNotices;
        // Copied because the case is const in this loop. The JSON library's record is then added
        // for both archives.
        std::vector<fs::path> records = c.records;
        records.push_back(licences / "nlohmann-json3-dev" / "copyright");
        for (const fs::path& record : records)
            EXPECT_NE(notice.find(readFile(record)), std::string::npos) << record;
        EXPECT_NE(notice.find(launcherNotices), std::string::npos);
        EXPECT_EQ(readFile(docs / "LICENSE"), readFile(sourceDir() / "LICENSE"));
    }
}

// Every relative link of the docs in each archive leads to a file of the archive, and to a heading
// of it when it names one; the checker itself finds a dead file and a dead anchor.
TEST(Dist, DocsLinkOnlyToWhatTheArchiveHolds)
{
    TempDir scratch("talvek-dist-links");
    ASSERT_NO_FATAL_FAILURE(makeArchives(scratch / "archives"));
    const fs::path checker = sourceDir() / "tests" / "host" / "dist" / "doc_links.py";
    for (const std::string& archive : {linuxName + ".tar.gz", windowsName + ".zip"}) {
        // The checker starts at share/doc, so it covers the README, the docs and the examples as
        // they lie in the archive, not as they lie in the repository.
        fs::path docs = unpack(scratch / "archives" / archive, scratch / archive) / "share" / "doc";
        ToolRun checked = runTool("python3 " + shellQuoted(checker) + " " + shellQuoted(docs), true);
        EXPECT_EQ(checked.status, 0) << archive << "\n" << checked.out;
    }
    writeFile(scratch / "dead" / "a.md", "# Top\n[here](#top) [gone](b.md) [lost](#nowhere) `[code](c.md)`\n");
    ToolRun dead = runTool("python3 " + shellQuoted(checker) + " " + shellQuoted(scratch / "dead"), true);
    EXPECT_EQ(dead.status, 1);
    EXPECT_EQ(dead.out, "a.md:2: b.md: no such file or folder\na.md:2: #nowhere: no heading makes the anchor #nowhere\n");
}

// Reads the ELF program headers of the unpacked program directly, then runs it with nothing in its
// environment.
TEST(Dist, LinuxTalvekPackHasNoDynamicLoaderAndRunsWithAnEmptyEnvironment)
{
    TempDir scratch("talvek-dist-static");
    ASSERT_NO_FATAL_FAILURE(makeArchives(scratch / "archives"));
    fs::path program = unpack(scratch / "archives" / (linuxName + ".tar.gz"), scratch / "unpacked") / "bin" / "talvek-pack";

    std::string image = readFile(program);
    ASSERT_GE(image.size(), sizeof(Elf64_Ehdr));
    Elf64_Ehdr header;
    // Copied out rather than read through a cast pointer, as the string's bytes have no promised
    // alignment for the ELF structs. The size check above keeps the copy inside the file.
    std::memcpy(&header, image.data(), sizeof header);
    ASSERT_EQ(std::memcmp(header.e_ident, ELFMAG, SELFMAG), 0);
    ASSERT_EQ(header.e_ident[EI_CLASS], ELFCLASS64);
    EXPECT_EQ(header.e_machine, EM_X86_64);
    // Without program headers the loop below would check nothing and pass.
    ASSERT_GT(header.e_phnum, 0);
    // The table must end within the file before the loop copies from it. Three headers of 56 bytes
    // at offset 64, for instance, end at 232.
    ASSERT_LE(header.e_phoff + std::uint64_t{header.e_phnum} * sizeof(Elf64_Phdr), image.size());
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment;
        std::memcpy(&segment, image.data() + header.e_phoff + i * sizeof(Elf64_Phdr), sizeof segment);
        EXPECT_NE(segment.p_type, static_cast<std::uint32_t>(PT_INTERP)) << "a dynamic loader is named";
        // A static program built to load at any address has no PT_INTERP but still has a
        // PT_DYNAMIC segment, so this check demands a plain static one.
        EXPECT_NE(segment.p_type, static_cast<std::uint32_t>(PT_DYNAMIC)) << "shared libraries are named";
    }

    // env -i starts the program with no variables at all, PATH included, which is why it is named
    // by its full path.
    ToolRun bare = runTool("cd " + shellQuoted(scratch.path()) + " && env -i " + shellQuoted(program) + " --version", true);
    EXPECT_EQ(bare.status, 0) << bare.out;
    // The zstd version that follows is left open, so a newer zstd doesn't break the test.
    EXPECT_TRUE(bare.out.starts_with("talvek-pack " + version + " (zstd ")) << bare.out;
}

// examples/demo-app with the probe as its main program fendral.exe, in a scratch folder.
fs::path demoApp(const fs::path& scratch)
{
    fs::path app = scratch / "demo-app";
    // Works on a copy, so the repository's example stays as it is. Neither copy overwrites: both
    // throw when a target file exists, so call this once per scratch folder, and the example must
    // have no fendral.exe of its own.
    fs::copy(sourceDir() / "examples" / "demo-app", app, fs::copy_options::recursive);
    fs::copy_file(probeExe(), app / "fendral.exe");
    return app;
}

// The probe's "file=" lines for the files of app, sorted.
std::vector<std::string> probeFiles(const fs::path& app)
{
    // Turns fileTree's lines into the form the probe reports: "data/a.txt 12" becomes "data\a.txt
    // 12". Folder lines, which end in a slash, are dropped, as the probe lists files.
    std::vector<std::string> files;
    for (const std::string& line : fileTree(app)) {
        if (line.ends_with("/"))
            continue;
        // The size follows the last space, so a name that has spaces itself stays whole.
        std::string name = line.substr(0, line.rfind(' '));
        std::replace(name.begin(), name.end(), '/', '\\');
        files.push_back(name + line.substr(line.rfind(' ')));
    }
    // Sorted again because the swapped separator changes the order: '/' comes before the letters,
    // but '\' comes after the capitals, so "a/b" precedes "aB" while "a\b" follows it.
    std::sort(files.begin(), files.end());
    return files;
}

// For each archive: packs the demo, runs the result under wine and compares the files its child
// saw, then deletes the template and expects packing to fail.
TEST(Dist, EachTalvekPackPacksTheDemoWithTheTemplateBesideItAndNamesAMissingOne)
{
    TempDir scratch("talvek-dist-use");
    ASSERT_NO_FATAL_FAILURE(makeArchives(scratch / "archives"));
    fs::path app = demoApp(scratch.path());
    fs::create_directories(scratch / "temp");

    struct Case {
        std::string archive;
        bool windows;
    };
    for (const Case& use : {Case{linuxName + ".tar.gz", false}, Case{windowsName + ".zip", true}}) {
        SCOPED_TRACE(use.archive);
        fs::path bin = unpack(scratch / "archives" / use.archive, scratch / (use.windows ? "windows" : "linux")) / "bin";
        fs::path exe = scratch / (use.windows ? "from-windows.exe" : "from-linux.exe");
        // talvek-pack pack, run where it was unpacked; its exit status and what it wrote.
        auto pack = [&](const fs::path& output) -> std::pair<std::uint32_t, std::string> {
            // The Linux program runs directly and the Windows one under wine. Both branches return
            // the same pair, so the checks below needn't know which one ran.
            if (!use.windows) {
                ToolRun run = runTool("cd " + shellQuoted(scratch.path()) + " && " + shellQuoted(bin / "talvek-pack") + " pack " +
                                          shellQuoted(app) + " --main fendral.exe --level 3 -o " + shellQuoted(output),
                                      true);
                return {static_cast<std::uint32_t>(run.status), run.out};
            }
            WineJob job;
            job.app = bin / "talvek-pack.exe";
            // The command line begins with the program's name, as Windows programs expect. The
            // paths are turned into Windows form because the program under wine reads them.
            job.commandLine = "talvek-pack.exe pack \"" + windowsPath(app) + "\" --main fendral.exe --level 3 -o \"" +
                              windowsPath(output) + "\"";
            WineRun run = runUnderWine(job);
            return {run.status, run.out + run.err};
        };

        auto [status, said] = pack(exe);
        ASSERT_EQ(status, 0u) << said;
        WineJob job;
        job.app = exe;
        job.temp(scratch / "temp");
        job.set("TALVEK_PROBE_REPORT", windowsPath(scratch / "report.txt"));
        // An exit status other than 0, 1 or 2 shows that the number came from the packed probe and
        // was passed on by the launcher.
        job.set("TALVEK_PROBE_EXIT", "42");
        WineRun run = runUnderWine(job);
        EXPECT_EQ(run.status, 42u) << run.out << run.err;
        std::vector<std::string> files = reportValues(parseReport(readFile(scratch / "report.txt")), "file");
        std::sort(files.begin(), files.end());
        EXPECT_EQ(files, probeFiles(app));
        // The run must remove its unpack folder. Both archives share this TEMP, so leftovers of
        // the first would also fail the second.
        EXPECT_TRUE(fs::is_empty(scratch / "temp"));

        // Has to come after the successful pack, which needs this template. Each archive has its
        // own bin folder, so the next case still finds its launcher.exe.
        fs::remove(bin / "launcher.exe");
        fs::path missing = scratch / "missing.exe";
        std::tie(status, said) = pack(missing);
        EXPECT_EQ(status, 1u) << said;
        // Each program is expected to name the path in the form of its own system, so the user can
        // find the place where the template should be.
        std::string where = use.windows ? windowsPath(bin / "launcher.exe") : (bin / "launcher.exe").string();
        EXPECT_NE(said.find(where), std::string::npos) << said;
        // A failed pack must leave no output file behind.
        EXPECT_FALSE(fs::exists(missing));
    }
}

// The GNU C library's licence asks that the static talvek-pack can be linked again: the kit's
// link.sh, run where the archive was unpacked with this machine's compiler, gives a program that
// packs the demo into the very bytes the released one does.
TEST(Dist, LinuxTalvekPackLinkedAgainFromItsKitPacksTheSameBytes)
{
    TempDir scratch("talvek-dist-relink");
    ASSERT_NO_FATAL_FAILURE(makeArchives(scratch / "archives"));
    fs::path top = unpack(scratch / "archives" / (linuxName + ".tar.gz"), scratch / "unpacked");
    fs::path app = demoApp(scratch.path());
    fs::create_directories(scratch / "work");
    // link.sh takes the output path as its argument. The new program goes into bin because
    // talvek-pack looks for launcher.exe beside itself; anywhere else it would have no template to
    // pack with.
    ToolRun linked = runTool("cd " + shellQuoted(scratch / "work") + " && " +
                                 shellQuoted(top / "lib" / "talvek-onefile" / "relink" / "link.sh") + " " +
                                 shellQuoted(top / "bin" / "talvek-pack.relinked"),
                             true);
    ASSERT_EQ(linked.status, 0) << linked.out;
    // Both programs get the same folder, options and level, leaving the program itself as the one
    // difference. The outputs are talvek-pack.exe and talvek-pack.relinked.exe in the scratch
    // folder.
    for (const std::string program : {"talvek-pack", "talvek-pack.relinked"}) {
        ToolRun packed = runTool("cd " + shellQuoted(scratch / "work") + " && " + shellQuoted(top / "bin" / program) +
                                     " pack " + shellQuoted(app) + " --main fendral.exe --level 3 -o " +
                                     shellQuoted(scratch / (program + ".exe")),
                                 true);
        ASSERT_EQ(packed.status, 0) << program << "\n" << packed.out;
    }
    EXPECT_TRUE(readFile(scratch / "talvek-pack.exe") == readFile(scratch / "talvek-pack.relinked.exe"))
        << "the relinked talvek-pack packs other bytes";
    // The version line also names the zstd version, so this notices a kit linked with another
    // zstd.
    EXPECT_EQ(runTool(shellQuoted(top / "bin" / "talvek-pack.relinked") + " --version").out,
              runTool(shellQuoted(top / "bin" / "talvek-pack") + " --version").out);
}

// The CMake example as each archive holds it, built with the line its header gives for an
// unpacked archive, from there: it packs itself with the archive's talvek-pack, and runs.
TEST(Dist, CMakeExampleBuildsFromTheArchive)
{
    TempDir scratch("talvek-dist-example");
    ASSERT_NO_FATAL_FAILURE(makeArchives(scratch / "archives"));
    fs::path docs = unpack(scratch / "archives" / (linuxName + ".tar.gz"), scratch / "unpacked") / "share" / "doc" / "talvek-onefile";
    std::string header = readFile(docs / "examples" / "onefile-cmake" / "CMakeLists.txt");
    // The command as the example's header writes it, comment sign and line break included. This
    // text and the command run below must be changed together, or the test would vouch for
    // instructions it doesn't run.
    const std::string line = "cmake -S examples/onefile-cmake -B /tmp/hello-onefile -G Ninja \\\n"
                             "#         -DCMAKE_TOOLCHAIN_FILE=\"$PWD/cmake/mingw-w64.cmake\" -DCMAKE_PREFIX_PATH=\"$PWD/../../..\"";
    ASSERT_NE(header.find(line), std::string::npos) << "the example's header no longer gives the line this test runs";
    fs::path build = scratch / "hello-onefile";
    // The header's command with this test's cmake and build folder. The shell expands $PWD after
    // the cd, so it is the docs folder; three levels up from share/doc/talvek-onefile is the top
    // of the archive, where find_package looks for lib/cmake.
    ToolRun configured = runTool("cd " + shellQuoted(docs) + " && " + shellQuoted(TALVEK_CMAKE) +
                                     " -S examples/onefile-cmake -B " + shellQuoted(build) + " -G Ninja"
                                     " -DCMAKE_TOOLCHAIN_FILE=\"$PWD/cmake/mingw-w64.cmake\" -DCMAKE_PREFIX_PATH=\"$PWD/../../..\"",
                                 true);
    ASSERT_EQ(configured.status, 0) << configured.out;
    ToolRun built = runTool("cd " + shellQuoted(docs) + " && " + shellQuoted(TALVEK_CMAKE) + " --build " + shellQuoted(build), true);
    ASSERT_EQ(built.status, 0) << built.out;
    // Proves that the archive's own talvek-pack was chosen and not another one on the machine.
    // lexically_normal folds the "../../.." away, as the cache holds the plain path.
    EXPECT_NE(readFile(build / "CMakeCache.txt").find("TALVEK_PACK_EXECUTABLE:FILEPATH=" + (docs / "../../../bin/talvek-pack").lexically_normal().string()),
              std::string::npos);

    WineJob job;
    job.app = build / "hello-onefile.exe";
    job.commandLine = "hello-onefile.exe one";
    fs::create_directories(scratch / "temp");
    job.temp(scratch / "temp");
    WineRun run = runUnderWine(job);
    // The program prints the packed greeting file and then its argument, so this line covers both
    // the data file and the command line reaching the child. crlf gives the expected text the line
    // ends of Windows output.
    EXPECT_EQ(run.out, crlf(readFile(docs / "examples" / "onefile-cmake" / "data" / "greeting.txt") + "argument 1: one\n"));
    EXPECT_EQ(run.status, 7u) << run.err;
    EXPECT_TRUE(fs::is_empty(scratch / "temp"));
}

TEST(Dist, PackageIsFoundWhereTheArchiveWasUnpackedAndOnlyForItsOwnSystem)
{
    TempDir scratch("talvek-dist-package");
    ASSERT_NO_FATAL_FAILURE(makeArchives(scratch / "archives"));
    fs::path linux = unpack(scratch / "archives" / (linuxName + ".tar.gz"), scratch / "linux");
    fs::path windows = unpack(scratch / "archives" / (windowsName + ".zip"), scratch / "windows");
    // A minimal project that uses the package. NONE spares it a compiler, and file(GENERATE) is
    // needed because the $<TARGET_FILE:...> expressions get their values when the build files are
    // generated, after message() has run.
    writeFile(scratch / "project" / "CMakeLists.txt",
              "cmake_minimum_required(VERSION 3.20)\n"
              "project(uses_package NONE)\n"
              "find_package(TalvekOnefile " + version + " CONFIG REQUIRED)\n"
              "file(GENERATE OUTPUT facts.txt CONTENT \"$<TARGET_FILE:Talvek::pack>\\n$<TARGET_FILE:Talvek::launcher>\\n"
              "${TalvekOnefile_VERSION}\\n\")\n"
              "if(NOT COMMAND talvek_add_onefile)\n"
              "  message(FATAL_ERROR \"no talvek_add_onefile\")\n"
              "endif()\n");
    // Each prefix gets its own build folder, since CMake caches where it found a package and a
    // shared folder could answer the second call with the first one's result.
    auto configure = [&](const fs::path& prefix, const std::string& buildName) {
        return runTool("cd " + shellQuoted(scratch.path()) + " && " + shellQuoted(TALVEK_CMAKE) + " -S project -B " + buildName +
                           " -DCMAKE_PREFIX_PATH=" + shellQuoted(prefix),
                       true);
    };

    ToolRun found = configure(linux, "build-linux");
    ASSERT_EQ(found.status, 0) << found.out;
    // The paths must point into the folder the test unpacked to, which shows that the package
    // works out its place when it is loaded and has no install path fixed in it.
    EXPECT_EQ(readFile(scratch / "build-linux" / "facts.txt"),
              (linux / "bin" / "talvek-pack").string() + "\n" + (linux / "bin" / "launcher.exe").string() + "\n" + version + "\n");

    ToolRun refused = configure(windows, "build-windows");
    EXPECT_NE(refused.status, 0) << refused.out;
    // A configure can fail for many reasons, so the message is checked too: the package must have
    // been found and then have turned this system down.
    EXPECT_NE(refused.out.find("no talvek-pack for this machine in"), std::string::npos) << refused.out;
}

} // namespace
} // namespace talvek::test
