// The launcher's removal of its target folder under wine: whatever the tree holds (paths around
// and far beyond 260 units, names beginning with "..", deep folders the child made, links the
// child's side made while it ran), the run removes that folder and touches nothing else: not its
// current folder, not what a link inside points at.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

using namespace talvek::test;

// A current folder holding files and a folder of its own, as a user's working folder would.
class CurrentFolder {
public:
    CurrentFolder()
    {
        writeFile(folder_ / "notes.txt", "keep me");
        writeFile(folder_ / "project" / "main.c", "int main(void) { return 0; }");
        writeFile(folder_ / ".hidden", "dot file");
        before_ = fileTree(folder_.path());
    }
    const fs::path& path() const { return folder_.path(); }
    void expectIntact() const { EXPECT_EQ(fileTree(folder_.path()), before_) << "the current folder changed"; }

private:
    TempDir folder_{"talvek-tree-cwd"};
    std::vector<std::string> before_;
};

// Everything below dir without following links: folders end in "/", links in " -> link".
std::vector<std::string> entriesBelow(const fs::path& dir)
{
    std::vector<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        std::string relative = entry.path().lexically_relative(dir).generic_string();
        if (entry.is_symlink())
            entries.push_back(relative + " -> link");
        else if (entry.is_directory())
            entries.push_back(relative + "/");
        else
            entries.push_back(relative);
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

// The run ended with status, said nothing, left nothing in temp and changed nothing in cwd.
void expectQuietRunLeavingNothing(const WineRun& run, std::uint32_t status, const fs::path& temp, const CurrentFolder& cwd)
{
    EXPECT_EQ(run.status, status) << std::hex << run.status;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(entriesBelow(temp), std::vector<std::string>{});
    cwd.expectIntact();
}

// A folder path from the payload whose full path below temp comes to about `units` units: the
// target folder's name carries the process id, whose digits are not known beforehand.
std::u16string deepPayloadFolder(const fs::path& temp, std::size_t units)
{
    std::size_t target = windowsPath(temp).size() + std::string("\\onefile_100_133000000000000000").size();
    std::u16string folder;
    while (target + folder.size() + 1 < units) {
        std::size_t segment = std::min<std::size_t>(100, units - target - folder.size() - 1);
        if (!folder.empty())
            folder += u"\\";
        folder += std::u16string(segment, u'p');
    }
    return folder;
}

struct PayloadTree {
    const char* what;
    std::vector<TestEntry> entries;
};

TEST(TreeRemoval, PayloadTreesGoCompletelyAndNothingElseIsTouched)
{
    TempDir folder("talvek-tree-e2e");
    TempDir temp("talvek-tree-temp");
    const PayloadTree trees[] = {
        {"names beginning with ..",
         {{u"..config\\settings.ini", "a=1"}, {u"..config\\..\u00e9t\u00e9\\x.txt", "x"}, {u"..data", "d"}}},
        {"a folder path of about 300 units", {{deepPayloadFolder(temp.path(), 300) + u"\\lib.dll", "MZ"}}},
        {"a folder path of about 1000 units",
         {{deepPayloadFolder(temp.path(), 1000) + u"\\lib.dll", "MZ"}, {u"top.txt", "t"}}},
    };
    for (const PayloadTree& tree : trees) {
        SCOPED_TRACE(tree.what);
        CurrentFolder cwd;
        fs::path launcher = folder / "fendral.exe";
        makeProbeLauncher(launcher, tree.entries);
        WineJob job;
        job.app = launcher;
        job.cwd = cwd.path();
        job.temp(temp.path()).set("TALVEK_PROBE_QUIET", "1").set("TALVEK_PROBE_EXIT", "7");
        WineRun run = runUnderWine(job);

        expectQuietRunLeavingNothing(run, 7, temp.path(), cwd);
    }
}

// The child makes a chain of folders below its own folder whose deepest path has exactly the
// given length, so the limit of 260 units is met to the unit.
TEST(TreeRemoval, DeepFoldersTheChildMadeGoCompletelyAndNothingElseIsTouched)
{
    TempDir folder("talvek-tree-e2e");
    fs::path launcher = folder / "fendral.exe";
    makeProbeLauncher(launcher, {{u"sub\\b.txt", "beta"}});
    for (int units : {259, 260, 300, 1000, 4000}) {
        SCOPED_TRACE("deepest folder " + std::to_string(units) + " units");
        TempDir temp("talvek-tree-temp");
        CurrentFolder cwd;
        WineJob job;
        job.app = launcher;
        job.cwd = cwd.path();
        job.temp(temp.path()).set("TALVEK_PROBE_QUIET", "1").set("TALVEK_PROBE_DEEP_TREE", std::to_string(units));
        WineRun run = runUnderWine(job);

        // 0xBADD1E: the probe could not make its tree.
        expectQuietRunLeavingNothing(run, 0, temp.path(), cwd);
    }
}

// Makes the go-ahead file when it goes, so that a waiting child never outlives a failed test.
class GoAhead {
public:
    explicit GoAhead(fs::path file) : file_(std::move(file)) {}
    ~GoAhead() { give(); }
    void give()
    {
        if (!fs::exists(file_))
            writeFile(file_, "go");
    }

private:
    fs::path file_;
};

fs::path onlyTargetFolder(const fs::path& temp)
{
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(temp))
        if (entry.path().filename().string().starts_with("onefile_"))
            found.push_back(entry.path());
    return found.size() == 1 ? found[0] : fs::path();
}

// Links made from the Linux side inside the tree while the child runs, pointing at a folder and a
// file outside it. wine opens a Unix link as its target, so the launcher cannot remove such a
// link as a link: it leaves exactly the links and the folders holding them, and what they point
// at stays untouched. (On Windows the same walk removes links as links.)
TEST(TreeRemoval, LinksMadeInsideTheTreeAreNeverFollowed)
{
    TempDir folder("talvek-tree-e2e");
    TempDir temp("talvek-tree-temp");
    TempDir outside("talvek-tree-outside");
    CurrentFolder cwd;
    writeFile(outside / "folder" / "a.txt", "alpha");
    writeFile(outside / "folder" / "inner" / "b.txt", "beta");
    writeFile(outside / "file.txt", "gamma");
    std::vector<std::string> outsideBefore = fileTree(outside.path());

    fs::path launcher = folder / "fendral.exe";
    makeProbeLauncher(launcher, {{u"sub\\b.txt", "beta"}, {u"c.txt", "gamma"}});
    fs::path report = folder / "report.txt";
    fs::path go = folder / "go.txt";
    WineJob job;
    job.app = launcher;
    job.cwd = cwd.path();
    job.temp(temp.path()).set("TALVEK_PROBE_REPORT", windowsPath(report)).set("TALVEK_PROBE_WAIT_FOR", windowsPath(go));

    GoAhead goAhead(go);
    std::future<WineRun> running = std::async(std::launch::async, [&job] { return runUnderWine(job); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(report) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    fs::path target = onlyTargetFolder(temp.path());
    bool linked = !target.empty();
    if (linked) {
        fs::create_directory_symlink(outside / "folder", target / "folderlink");
        fs::create_symlink(outside / "file.txt", target / "sub" / "filelink");
        fs::create_directory_symlink(outside.path(), target / "sub" / "..outside");
    }
    goAhead.give();
    WineRun run = running.get();
    ASSERT_TRUE(linked) << "the child did not start in time";

    EXPECT_EQ(run.status, 0u) << std::hex << run.status;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(fileTree(outside.path()), outsideBefore);
    cwd.expectIntact();
    std::string name = target.filename().string();
    EXPECT_EQ(entriesBelow(temp.path()),
              (std::vector<std::string>{name + "/", name + "/folderlink -> link", name + "/sub/",
                                        name + "/sub/..outside -> link", name + "/sub/filelink -> link"}));
}

} // namespace
