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

const std::string version = TALVEK_PACK_VERSION_TEXT;
const std::string linuxName = "talvek-onefile-" + version + "-linux-x86_64";
const std::string windowsName = "talvek-onefile-" + version + "-windows-x86_64";

// scripts/dist of this build and the cross build into out; prefix goes before the command.
void makeArchives(const fs::path& out, const std::string& prefix = "")
{
    ToolRun made = runTool(prefix + shellQuoted(sourceDir() / "scripts" / "dist") + " " + shellQuoted(TALVEK_HOST_BUILD) + " " +
                               shellQuoted(windowsBuild()) + " " + shellQuoted(out),
                           true);
    ASSERT_EQ(made.status, 0) << made.out;
    ASSERT_TRUE(fs::exists(out / (linuxName + ".tar.gz")) && fs::exists(out / (windowsName + ".zip"))) << made.out;
}

// The archive's top folder, unpacked below into.
fs::path unpack(const fs::path& archive, const fs::path& into)
{
    fs::create_directories(into);
    std::string command = archive.extension() == ".zip" ? "unzip -q " + shellQuoted(archive) + " -d " + shellQuoted(into)
                                                        : "tar -xzf " + shellQuoted(archive) + " -C " + shellQuoted(into);
    ToolRun unpacked = runTool(command, true);
    EXPECT_EQ(unpacked.status, 0) << unpacked.out;
    std::string name = archive.filename().string();
    return into / name.substr(0, name.find(archive.extension() == ".zip" ? ".zip" : ".tar.gz"));
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

bool hasConsoleLauncher()
{
    return fs::exists(windowsBuild() / "launcher" / "launcher-console.exe");
}

TEST(Dist, ArchivesAreTheSameBytesFromTheSameBuildWithFixedOwnersTimesAndModes)
{
    TempDir scratch("talvek-dist-same");
    ASSERT_NO_FATAL_FAILURE(makeArchives(scratch / "first"));
    // Another umask and time zone, and a while later: nothing of it may reach the archives.
    ASSERT_NO_FATAL_FAILURE(makeArchives(scratch / "second", "umask 077 && TZ=Pacific/Kiritimati "));
    for (const std::string& name : {linuxName + ".tar.gz", windowsName + ".zip"}) {
        std::string first = readFile(scratch / "first" / name);
        EXPECT_TRUE(first == readFile(scratch / "second" / name)) << name << " differs between two runs";
    }

    ToolRun committed = runTool("git -C " + shellQuoted(sourceDir()) + " log -1 --format=%ct");
    ASSERT_EQ(committed.status, 0);
    std::time_t stamp = std::stoll(committed.out);
    // A zip's time counts seconds in twos.
    std::time_t zipStamp = stamp - stamp % 2;
    std::tm utc{};
    gmtime_r(&zipStamp, &utc);
    char zipTime[32];
    std::strftime(zipTime, sizeof zipTime, "%Y-%m-%dT%H:%M:%S", &utc);

    // Every member in name order, folders and programs 0755, the rest 0644.
    enum Kind { folder, program, file };
    struct Member {
        std::string name;
        Kind kind;
    };
    std::vector<Member> members = {{"", folder}, {"bin", folder}};
    if (hasConsoleLauncher())
        members.push_back({"bin/launcher-console.exe", file});
    std::vector<Member> rest = {
        {"bin/launcher.exe", file},
        {"bin/talvek-pack", program},
        {"lib", folder},
        {"lib/cmake", folder},
        {"lib/cmake/TalvekOnefile", folder},
        {"lib/cmake/TalvekOnefile/TalvekOnefile.cmake", file},
        {"lib/cmake/TalvekOnefile/TalvekOnefileConfig.cmake", file},
        {"lib/cmake/TalvekOnefile/TalvekOnefileConfigVersion.cmake", file},
        {"share", folder},
        {"share/doc", folder},
        {"share/doc/talvek-onefile", folder},
        {"share/doc/talvek-onefile/NOTICE.txt", file},
        {"share/doc/talvek-onefile/README.md", file},
        {"share/doc/talvek-onefile/docs", folder},
    };
    members.insert(members.end(), rest.begin(), rest.end());
    // Every doc, so that the README's links hold.
    std::vector<std::string> docs;
    for (const auto& doc : fs::directory_iterator(sourceDir() / "docs"))
        if (doc.path().extension() == ".md")
            docs.push_back(doc.path().filename().string());
    std::sort(docs.begin(), docs.end());
    for (const std::string& doc : docs)
        members.push_back({"share/doc/talvek-onefile/docs/" + doc, file});

    std::vector<std::string> tarLines, zipLines;
    for (const Member& member : members) {
        std::string mode = member.kind == file ? "0o644" : "0o755";
        std::string tarName = linuxName + (member.name.empty() ? "" : "/" + member.name);
        tarLines.push_back(tarName + " " + mode + " 0 0 root root " + std::to_string(stamp));
        std::string zipName = windowsName + "/" + member.name;
        if (member.name == "bin/talvek-pack")
            zipName += ".exe";
        if (member.kind == folder && !member.name.empty())
            zipName += "/";
        std::string zipMode = member.kind == folder ? "0o40755" : member.kind == program ? "0o100755" : "0o100644";
        zipLines.push_back(zipName + " " + zipMode + " 3 " + zipTime + " 0");
    }
    tarLines.push_back("gzip-mtime 0");

    fs::path lister = sourceDir() / "tests" / "host" / "dist" / "archive_members.py";
    ToolRun tar = runTool("python3 " + shellQuoted(lister) + " " + shellQuoted(scratch / "first" / (linuxName + ".tar.gz")), true);
    ToolRun zip = runTool("python3 " + shellQuoted(lister) + " " + shellQuoted(scratch / "first" / (windowsName + ".zip")), true);
    ASSERT_EQ(tar.status, 0) << tar.out;
    ASSERT_EQ(zip.status, 0) << zip.out;
    EXPECT_EQ(lines(tar.out), tarLines);
    EXPECT_EQ(lines(zip.out), zipLines);

    // zstd's license in the notice, whole.
    fs::path linux = unpack(scratch / "first" / (linuxName + ".tar.gz"), scratch / "unpacked");
    std::string notice = readFile(linux / "share" / "doc" / "talvek-onefile" / "NOTICE.txt");
    EXPECT_NE(notice.find(readFile(TALVEK_ZSTD_LICENSE)), std::string::npos) << notice;
}

TEST(Dist, LinuxTalvekPackHasNoDynamicLoaderAndRunsWithAnEmptyEnvironment)
{
    TempDir scratch("talvek-dist-static");
    ASSERT_NO_FATAL_FAILURE(makeArchives(scratch / "archives"));
    fs::path program = unpack(scratch / "archives" / (linuxName + ".tar.gz"), scratch / "unpacked") / "bin" / "talvek-pack";

    std::string image = readFile(program);
    ASSERT_GE(image.size(), sizeof(Elf64_Ehdr));
    Elf64_Ehdr header;
    std::memcpy(&header, image.data(), sizeof header);
    ASSERT_EQ(std::memcmp(header.e_ident, ELFMAG, SELFMAG), 0);
    ASSERT_EQ(header.e_ident[EI_CLASS], ELFCLASS64);
    EXPECT_EQ(header.e_machine, EM_X86_64);
    ASSERT_GT(header.e_phnum, 0);
    ASSERT_LE(header.e_phoff + std::uint64_t{header.e_phnum} * sizeof(Elf64_Phdr), image.size());
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment;
        std::memcpy(&segment, image.data() + header.e_phoff + i * sizeof(Elf64_Phdr), sizeof segment);
        EXPECT_NE(segment.p_type, static_cast<std::uint32_t>(PT_INTERP)) << "a dynamic loader is named";
        EXPECT_NE(segment.p_type, static_cast<std::uint32_t>(PT_DYNAMIC)) << "shared libraries are named";
    }

    ToolRun bare = runTool("cd " + shellQuoted(scratch.path()) + " && env -i " + shellQuoted(program) + " --version", true);
    EXPECT_EQ(bare.status, 0) << bare.out;
    EXPECT_TRUE(bare.out.starts_with("talvek-pack " + version + " (zstd ")) << bare.out;
}

// examples/demo-app with the probe as its main program fendral.exe, in a scratch folder.
fs::path demoApp(const fs::path& scratch)
{
    fs::path app = scratch / "demo-app";
    fs::copy(sourceDir() / "examples" / "demo-app", app, fs::copy_options::recursive);
    fs::copy_file(probeExe(), app / "fendral.exe");
    return app;
}

// The probe's "file=" lines for the files of app, sorted.
std::vector<std::string> probeFiles(const fs::path& app)
{
    std::vector<std::string> files;
    for (const std::string& line : fileTree(app)) {
        if (line.ends_with("/"))
            continue;
        std::string name = line.substr(0, line.rfind(' '));
        std::replace(name.begin(), name.end(), '/', '\\');
        files.push_back(name + line.substr(line.rfind(' ')));
    }
    std::sort(files.begin(), files.end());
    return files;
}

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
            if (!use.windows) {
                ToolRun run = runTool("cd " + shellQuoted(scratch.path()) + " && " + shellQuoted(bin / "talvek-pack") + " pack " +
                                          shellQuoted(app) + " --main fendral.exe --level 3 -o " + shellQuoted(output),
                                      true);
                return {static_cast<std::uint32_t>(run.status), run.out};
            }
            WineJob job;
            job.app = bin / "talvek-pack.exe";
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
        job.set("TALVEK_PROBE_EXIT", "42");
        WineRun run = runUnderWine(job);
        EXPECT_EQ(run.status, 42u) << run.out << run.err;
        std::vector<std::string> files = reportValues(parseReport(readFile(scratch / "report.txt")), "file");
        std::sort(files.begin(), files.end());
        EXPECT_EQ(files, probeFiles(app));
        EXPECT_TRUE(fs::is_empty(scratch / "temp"));

        fs::remove(bin / "launcher.exe");
        fs::path missing = scratch / "missing.exe";
        std::tie(status, said) = pack(missing);
        EXPECT_EQ(status, 1u) << said;
        std::string where = use.windows ? windowsPath(bin / "launcher.exe") : (bin / "launcher.exe").string();
        EXPECT_NE(said.find(where), std::string::npos) << said;
        EXPECT_FALSE(fs::exists(missing));
    }
}

TEST(Dist, PackageIsFoundWhereTheArchiveWasUnpackedAndOnlyForItsOwnSystem)
{
    TempDir scratch("talvek-dist-package");
    ASSERT_NO_FATAL_FAILURE(makeArchives(scratch / "archives"));
    fs::path linux = unpack(scratch / "archives" / (linuxName + ".tar.gz"), scratch / "linux");
    fs::path windows = unpack(scratch / "archives" / (windowsName + ".zip"), scratch / "windows");
    writeFile(scratch / "project" / "CMakeLists.txt",
              "cmake_minimum_required(VERSION 3.20)\n"
              "project(uses_package NONE)\n"
              "find_package(TalvekOnefile " + version + " CONFIG REQUIRED)\n"
              "file(GENERATE OUTPUT facts.txt CONTENT \"$<TARGET_FILE:Talvek::pack>\\n$<TARGET_FILE:Talvek::launcher>\\n"
              "${TalvekOnefile_VERSION}\\n\")\n"
              "if(NOT COMMAND talvek_add_onefile)\n"
              "  message(FATAL_ERROR \"no talvek_add_onefile\")\n"
              "endif()\n");
    auto configure = [&](const fs::path& prefix, const std::string& buildName) {
        return runTool("cd " + shellQuoted(scratch.path()) + " && " + shellQuoted(TALVEK_CMAKE) + " -S project -B " + buildName +
                           " -DCMAKE_PREFIX_PATH=" + shellQuoted(prefix),
                       true);
    };

    ToolRun found = configure(linux, "build-linux");
    ASSERT_EQ(found.status, 0) << found.out;
    EXPECT_EQ(readFile(scratch / "build-linux" / "facts.txt"),
              (linux / "bin" / "talvek-pack").string() + "\n" + (linux / "bin" / "launcher.exe").string() + "\n" + version + "\n");

    ToolRun refused = configure(windows, "build-windows");
    EXPECT_NE(refused.status, 0) << refused.out;
    EXPECT_NE(refused.out.find("no talvek-pack for this machine in"), std::string::npos) << refused.out;
}

} // namespace
} // namespace talvek::test
