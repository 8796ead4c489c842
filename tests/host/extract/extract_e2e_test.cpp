// Unpacking failures seen from outside: the launcher's exact line on standard error, its exit
// status, and what it leaves in the temporary folder.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace talvek::test;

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

    WineJob job;
    job.app = launcher;
    job.temp(temp);
    WineRun run = runUnderWine(job);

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

// A small tmpfs, mounted for one test and always unmounted again.
class SmallDisk {
public:
    SmallDisk(const fs::path& dir, const char* size) : dir_(dir)
    {
        fs::create_directories(dir);
        std::string options = std::string("size=") + size;
        mounted_ = mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
        if (!mounted_)
            error_ = std::strerror(errno);
    }
    ~SmallDisk()
    {
        if (mounted_)
            umount2(dir_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }

private:
    fs::path dir_;
    bool mounted_ = false;
    std::string error_;
};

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

    WineJob job;
    job.app = launcher;
    job.temp(temp);
    WineRun run = runUnderWine(job);

    EXPECT_EQ(run.status, 2u);
    EXPECT_EQ(run.out, "");
    // The system's text keeps its own line end in front of the parenthesis; text mode then puts a
    // carriage return before every line feed.
    EXPECT_EQ(run.err, crlf("Error, couldn't unpack file to target path. ([Error 112] " + systemText(112) + ")\n"));
    fs::path target = targetDirectoryIn(temp, run.pid);
    EXPECT_TRUE(fs::exists(target / "fendral.exe"));
    EXPECT_TRUE(fs::exists(target / "big.bin")) << "the partial file stays";
}

} // namespace
