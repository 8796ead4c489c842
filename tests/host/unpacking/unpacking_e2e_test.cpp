// Unpacking failures seen from outside: the launcher's exact line, its exit status, and what it
// leaves in the temporary folder and around it.
#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "harness.h"
#include "pe_image.h"
#include "small_disk.h"

namespace {

using namespace talvek::test;

// A run of launcher with its temporary folder at temp, everything else as the harness sets it.
WineRun runWithTemp(const fs::path& launcher, const fs::path& temp)
{
    WineJob job;
    job.app = launcher;
    job.temp(temp);
    return runUnderWine(job);
}

// The one directory the launcher made in temp: onefile_<pid>_<time>.
fs::path targetDirectoryIn(const fs::path& temp, std::uint32_t pid)
{
    std::vector<fs::path> made;
    for (const auto& entry : fs::directory_iterator(temp))
        made.push_back(entry.path());
    EXPECT_EQ(made.size(), 1u);
    if (made.empty())
        return temp / "<none>";
    std::string prefix = "onefile_" + std::to_string(pid) + "_";
    EXPECT_EQ(made.front().filename().string().rfind(prefix, 0), 0u) << made.front();
    return made.front();
}

struct Folder {
    const char* label;
    const char* name;  // UTF-8
};

std::ostream& operator<<(std::ostream& out, const Folder& row)
{
    return out << row.label;
}

class OpenFailureTest : public ::testing::TestWithParam<Folder> {};

// A name whose parent is a file: the directory cannot be made, and the open fails. The line
// carries the whole path, in UTF-8 whatever script the folder names are in.
TEST_P(OpenFailureTest, PrintsTheWholePathAndEndsWithStatus2)
{
    TempDir work("talvek-extract-e2e");
    fs::path temp = work / fs::path(std::u8string(reinterpret_cast<const char8_t*>(GetParam().name)));
    fs::create_directories(temp);
    fs::path launcher = work / "fendral.exe";
    makeLauncher(launcher, quickContainer(entryStream({{u"fendral.exe", "the child"}, {u"fendral.exe\\x.txt", "x"}})));

    WineRun run = runWithTemp(launcher, temp);

    fs::path target = targetDirectoryIn(temp, run.pid);
    EXPECT_EQ(run.status, 2u);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Error, failed to open '" + windowsPath(target) + "\\fendral.exe\\x.txt' for writing.\r\n");
    EXPECT_EQ(fileTree(temp), (std::vector<std::string>{target.filename().string() + "/",
                                                        target.filename().string() + "/fendral.exe 9"}));
}

INSTANTIATE_TEST_SUITE_P(
    Folders, OpenFailureTest,
    ::testing::Values(Folder{"Ascii", "temp"}, Folder{"Cyrillic", "\xD0\x9F\xD0\xBE\xD0\xBB\xD1\x8C\xD0\xB7\xD0\xBE\xD0\xB2\xD0\xB0\xD1\x82\xD0\xB5\xD0\xBB\xD1\x8C"},
                      Folder{"Japanese", "\xE3\x83\xA6\xE3\x83\xBC\xE3\x82\xB6\xE3\x83\xBC"},
                      Folder{"Mixed", "\xD0\xB4\xD0\xB0\xE3\x81\xAF\x20\xC3\xA9"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(DiskFullTest, WriteFailureCarriesError112AndTheSystemText)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small file system needs root";
    TempDir work("talvek-extract-full");
    fs::path temp = work / "temp";
    SmallDisk disk(temp, "1m");
    if (!disk.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
    fs::path launcher = work / "fendral.exe";
    makeLauncher(launcher, quickContainer(entryStream({{u"fendral.exe", "the child"},
                                                       {u"big.bin", std::string(4 << 20, 'x')}})));

    WineRun run = runWithTemp(launcher, temp);

    EXPECT_EQ(run.status, 2u);
    EXPECT_EQ(run.out, "");
    // The system's text keeps its own line end in front of the parenthesis; text mode then puts a
    // carriage return before every line feed.
    EXPECT_EQ(run.err, crlf("Error, couldn't unpack file to target path. ([Error 112] " + systemText(112) + ")\n"));
    fs::path target = targetDirectoryIn(temp, run.pid);
    EXPECT_TRUE(fs::exists(target / "fendral.exe"));
    EXPECT_TRUE(fs::exists(target / "big.bin")) << "the partial file stays";
}

// ---------------------------------------------------------------------------------------------
// A target directory name that is already taken: the launcher refuses it and touches nothing there.

// The launcher variant with a fixed process id and clock, and the name it always uses.
fs::path fixedNameTemplate()
{
    return windowsBuild() / "tests" / "windows" / "unpacking" / "fixed_name_launcher.exe";
}
constexpr char fixedTargetName[] = "onefile_4242_133444555666777888";

// Every file and folder below dir, links shown as links with where they point, files with their
// content: a before and after picture that nothing may change.
std::vector<std::string> snapshot(const fs::path& dir)
{
    std::vector<std::string> lines;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        std::string relative = fs::relative(it->path(), dir).generic_string();
        if (it->is_symlink())
            lines.push_back(relative + " -> " + fs::read_symlink(it->path()).string());
        else if (it->is_directory())
            lines.push_back(relative + "/");
        else
            lines.push_back(relative + " = " + readFile(it->path()));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

struct Taken {
    const char* label;
    // Puts something at target; outside is a folder beside the temporary folder to point at.
    std::function<void(const fs::path& target, const fs::path& outside)> take;
};

std::ostream& operator<<(std::ostream& out, const Taken& row)
{
    return out << row.label;
}

// Canaries where a launcher that used the name would write: the first entry's own folder.
void plantCanaries(const fs::path& dir)
{
    fs::create_directories(dir / "sub");
    writeFile(dir / "canary.txt", "canary");
    writeFile(dir / "sub" / "kept.txt", "kept");
}

class TakenTargetTest : public ::testing::TestWithParam<Taken> {};

TEST_P(TakenTargetTest, IsLeftUntouchedAndTheRunEndsWithTheOpenFailure)
{
    TempDir work("talvek-taken-target");
    fs::path temp = work / "temp", outside = work / "outside", target = temp / fixedTargetName;
    fs::create_directories(temp);
    plantCanaries(outside);
    GetParam().take(target, outside);
    std::vector<std::string> tempBefore = snapshot(temp), outsideBefore = snapshot(outside);
    fs::path launcher = work / "fendral.exe";
    std::string resource = quickContainer(entryStream({{u"sub\\fendral.exe", "the child"}, {u"b.txt", "b"}}));
    attachResource(fixedNameTemplate(), resource, launcher);

    WineRun run = runWithTemp(launcher, temp);

    EXPECT_EQ(run.status, 2u);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Error, failed to open '" + windowsPath(target) + "\\sub\\fendral.exe' for writing.\r\n");
    EXPECT_EQ(snapshot(temp), tempBefore);
    EXPECT_EQ(snapshot(outside), outsideBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Names, TakenTargetTest,
    ::testing::Values(Taken{"Folder", [](const fs::path& target, const fs::path&) { plantCanaries(target); }},
                      Taken{"EmptyFolder", [](const fs::path& target, const fs::path&) { fs::create_directory(target); }},
                      Taken{"File", [](const fs::path& target, const fs::path&) { writeFile(target, "a file"); }},
                      Taken{"LinkToAFolder",
                            [](const fs::path& target, const fs::path& outside) { fs::create_directory_symlink(outside, target); }},
                      Taken{"LinkToAFile",
                            [](const fs::path& target, const fs::path& outside) { fs::create_symlink(outside / "canary.txt", target); }},
                      Taken{"DanglingLink",
                            [](const fs::path& target, const fs::path& outside) { fs::create_directory_symlink(outside / "gone", target); }}),
    [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------------------------
// Device names: refused as damaged data before anything of the entry is written.

// The prefix's serial and printer ports, which must be plain files of a scratch folder here.
std::vector<fs::path> devicePorts()
{
    const char* prefix = std::getenv("WINEPREFIX");
    std::vector<fs::path> ports;
    for (const char* kind : {"com", "lpt"})
        for (int number = 1; number <= 9; ++number)
            ports.push_back(fs::path(prefix != nullptr ? prefix : "") / "dosdevices" / (kind + std::to_string(number)));
    return ports;
}

std::vector<std::string> portContents()
{
    std::vector<std::string> contents;
    for (const fs::path& port : devicePorts())
        contents.push_back(port.filename().string() + " = " + readFile(port));
    return contents;
}

TEST(DeviceNames, AreTheDecodeFailureAndReachNoDevice)
{
    // Never let a failing launcher reach real hardware: every port must lead to a plain file.
    for (const fs::path& port : devicePorts())
        ASSERT_TRUE(fs::is_regular_file(port)) << port << " is not a plain file; scripts/setup points the ports at files";
    const std::vector<std::u16string> names{u"COM1", u"lpt2.txt", u"sub\\Com9", u"PRN", u"x\\aux.dat", u"NUL",
                                            u"sub\\nul .txt", u"CONOUT$", u"LPT1..."};
    for (const std::u16string& name : names) {
        SCOPED_TRACE(std::string(name.begin(), name.end()));
        TempDir work("talvek-device-names");
        fs::path temp = work / "temp";
        fs::create_directories(temp);
        fs::path launcher = work / "fendral.exe";
        makeLauncher(launcher, quickContainer(entryStream({{u"fendral.exe", "the child"}, {name, "to the device"}})));
        std::vector<std::string> portsBefore = portContents();

        WineRun run = runWithTemp(launcher, temp);

        EXPECT_EQ(run.status, 2u);
        EXPECT_EQ(run.out, "Error, couldn't decode attached data.\r\n");
        EXPECT_EQ(run.err, "");
        fs::path target = targetDirectoryIn(temp, run.pid);
        EXPECT_EQ(fileTree(temp), (std::vector<std::string>{target.filename().string() + "/",
                                                            target.filename().string() + "/fendral.exe 9"}));
        EXPECT_EQ(portContents(), portsBefore);
    }
}

} // namespace
