// clean under wine: which onefile_<pid>_<time> folders go and which stay, that deleting never
// reaches through a link, and what a real launcher leaves: a launcher killed from outside while its
// child still runs from the folder, the tombstone of a removal that was cut short, and trees deeper
// than the classic path limit. (That clean is for Windows only is a Linux host test.)
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli_support.h"
#include "process_running.h"
#include "tests/contract/leftover_names.h"
#include "unix_links.h"

namespace talvek::packtest {
namespace {

using wintest::fileTimeCount;
using wintest::fileTimeNow;
using wintest::makeUnixLink;
using wintest::ownStartTime;
using wintest::removeWithUnixLinks;

// The probe child of the same build, next to this test's own directory.
fs::path probePath()
{
    std::wstring self(32768, L'\0');
    self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
    return fs::path(self).parent_path().parent_path() / "probe" / "probe.exe";
}

// A process of the test, ended if it still runs when the test leaves: a failed check must not
// leave a sleeping child behind.
class Process {
public:
    explicit Process(HANDLE handle = nullptr) : handle_(handle) {}
    ~Process()
    {
        if (handle_ != nullptr) {
            TerminateProcess(handle_, 1);
            WaitForSingleObject(handle_, 10000);
            CloseHandle(handle_);
        }
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    Process& operator=(Process&& other)
    {
        std::swap(handle_, other.handle_);
        return *this;
    }
    HANDLE handle() const { return handle_; }
    bool running() const { return handle_ != nullptr && WaitForSingleObject(handle_, 0) == WAIT_TIMEOUT; }
    // A hard kill, as `taskkill /F` does it: no handler of the process runs.
    void kill()
    {
        TerminateProcess(handle_, 1);
        WaitForSingleObject(handle_, INFINITE);
    }

private:
    HANDLE handle_;
};

bool sameVariable(const std::wstring& entry, const std::wstring& name)
{
    return entry.size() > name.size() && entry[name.size()] == L'=' &&
           CompareStringOrdinal(entry.data(), static_cast<int>(name.size()), name.data(), static_cast<int>(name.size()),
                                TRUE) == CSTR_EQUAL;
}

// This process's environment with the settings in place of the variables of the same names.
std::wstring environmentWith(const std::vector<std::pair<std::wstring, std::wstring>>& settings)
{
    std::wstring block;
    wchar_t* own = GetEnvironmentStringsW();
    for (const wchar_t* entry = own; *entry != 0; entry += wcslen(entry) + 1) {
        std::wstring text = entry;
        if (std::none_of(settings.begin(), settings.end(), [&](const auto& s) { return sameVariable(text, s.first); }))
            block += text + L'\0';
    }
    FreeEnvironmentStringsW(own);
    for (const auto& [name, value] : settings)
        block += name + L"=" + value + L'\0';
    return block + L'\0';
}

Process start(const fs::path& program, const fs::path& currentFolder, const std::wstring& environment)
{
    std::wstring commandLine = L"\"" + program.wstring() + L"\"";
    std::wstring block = environment;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                        block.data(), currentFolder.c_str(), &startup, &process))
        throw std::runtime_error("cannot start " + arg(program));
    CloseHandle(process.hThread);
    return Process(process.hProcess);
}

// The probe's "key=value" report once it is complete (its last lines list its files), or nothing
// when the launcher ended without one.
std::optional<std::string> awaitReport(const fs::path& report, const Process& launcher)
{
    for (int wait = 0; wait < 6000; ++wait) {
        try {
            std::string text = readFile(report);
            if (text.find("\nfile=") != std::string::npos && text.back() == '\n')
                return text;
        } catch (const std::runtime_error&) {
            // Not there yet, or the probe is still writing it (it shares nothing meanwhile).
        }
        if (!launcher.running())
            return std::nullopt;
        Sleep(10);
    }
    return std::nullopt;
}

std::string reportValue(const std::string& report, const std::string& key)
{
    for (const std::string& line : lines(report))
        if (line.rfind(key + "=", 0) == 0)
            return line.substr(key.size() + 1);
    return {};
}

bool has(const std::vector<std::string>& said, const std::string& line)
{
    return std::find(said.begin(), said.end(), line) != said.end();
}

TEST(CleanWithARunningChild, KeepsEveryFileWhileTheChildRunsAndRemovesTheFolderAfterwards)
{
    TempDir work;
    TempDir temp;
    writeFile(work / "app" / "data.txt", "data");
    writeFile(work / "app" / "sub" / "deep.txt", "deep");
    fs::copy_file(probePath(), work / "app" / "probe.exe");
    ToolRun pack = runTool({"pack", arg(work / "app"), "--main", "probe.exe", "-o", arg(work / "fendral.exe"), "--launcher",
                            arg(launcherTemplatePath())});
    ASSERT_EQ(pack.status, 0) << pack.err;
    // Canaries: beside the launcher's folder in TEMP, and in the launcher's current folder.
    writeFile(temp / "canary.txt", "beside");
    writeFile(work / "cwd" / "canary.txt", "current");

    fs::path report = work / "report.txt";
    // The child sleeps until the test kills it: clean must find it running.
    Process launcher = start(work / "fendral.exe", work / "cwd",
                             environmentWith({{L"TMP", temp.path().wstring()},
                                              {L"TEMP", temp.path().wstring()},
                                              {L"TALVEK_PROBE_REPORT", report.wstring()},
                                              {L"TALVEK_PROBE_SLEEP_MS", L"600000"}}));
    std::optional<std::string> said = awaitReport(report, launcher);
    ASSERT_TRUE(said) << "the child did not report";
    DWORD childId = std::stoul(reportValue(*said, "pid"));
    Process child(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, childId));
    ASSERT_NE(child.handle(), nullptr);
    std::string launcherId = reportValue(*said, "parent");
    ASSERT_EQ(launcherId, std::to_string(GetProcessId(launcher.handle())));
    fs::path folder = utf8Path(reportValue(*said, "self")).parent_path();
    ASSERT_EQ(folder.parent_path(), temp.path());
    std::string shown = arg(temp / folder.filename());
    const std::vector<std::string> unpacked = {"data.txt", "probe.exe", "sub/", "sub/deep.txt"};
    ASSERT_EQ(listTree(folder), unpacked);

    launcher.kill();
    ASSERT_TRUE(child.running());
    ToolRun whileRunning = runTool({"clean", "--temp", arg(temp.path())});
    EXPECT_EQ(whileRunning.status, 0) << whileRunning.err;
    EXPECT_EQ(whileRunning.err, "");
    std::vector<std::string> lines1 = lines(whileRunning.out);
    EXPECT_TRUE(has(lines1, "kept " + shown + ": a program runs from it, process " + std::to_string(childId) + " (probe.exe)"))
        << whileRunning.out;
    EXPECT_EQ(lines1.back(), "0 removed, 1 kept");
    EXPECT_EQ(listTree(folder), unpacked);
    EXPECT_EQ(readFile(folder / "sub" / "deep.txt"), "deep");
    EXPECT_EQ(listTree(temp.path()).size(), unpacked.size() + 2) << "a tombstone or another folder appeared";

    child.kill();
    ToolRun afterwards = runTool({"clean", "--temp", arg(temp.path())});
    EXPECT_EQ(afterwards.status, 0) << afterwards.err;
    EXPECT_EQ(afterwards.err, "");
    std::vector<std::string> lines2 = lines(afterwards.out);
    EXPECT_TRUE(has(lines2, "removed " + shown + ": process " + launcherId + " is no longer running")) << afterwards.out;
    EXPECT_EQ(lines2.back(), "1 removed, 0 kept");
    EXPECT_EQ(listTree(temp.path()), std::vector<std::string>{"canary.txt"});
    EXPECT_EQ(readFile(temp / "canary.txt"), "beside");
    EXPECT_EQ(listTree(work / "cwd"), std::vector<std::string>{"canary.txt"});
    EXPECT_EQ(readFile(work / "app" / "data.txt"), "data");
}

void fill(const fs::path& folder)
{
    writeFile(folder / "main.exe", "MZ");
    writeFile(folder / "lib" / "module.pyd", "module");
}

bool heldOpen(const fs::path& file)
{
    HANDLE handle = CreateFileW(file.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (handle != INVALID_HANDLE_VALUE)
        CloseHandle(handle);
    return handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION;
}

// A program running from elsewhere (a helper the child started, say) that holds a file of the
// folder open, or works in it as its current folder: the folder stays whole until the program
// ends. On Windows the rename fails; under wine it succeeds, and the look through the renamed
// folder finds what is open.
TEST(CleanWithSomethingInUse, KeepsTheFolderWholeUntilTheProgramEnds)
{
    struct Use {
        const char* what;
        fs::path held;
        fs::path currentFolder;
    };
    const Use uses[] = {
        {"a file held open", "lib/log.txt", {}},
        {"a folder inside as current folder", {}, "lib"},
        {"the folder itself as current folder", {}, "."},
    };
    const std::vector<std::string> whole = {"lib/", "lib/log.txt", "lib/module.pyd", "main.exe"};
    for (const Use& use : uses) {
        SCOPED_TRACE(use.what);
        TempDir work;
        TempDir temp;
        fs::path stale = temp / "onefile_2147483644_7";
        fill(stale);
        writeFile(stale / "lib" / "log.txt", "written by a helper");
        fs::path report = work / "report.txt";
        std::vector<std::pair<std::wstring, std::wstring>> settings = {{L"TALVEK_PROBE_REPORT", report.wstring()},
                                                                       {L"TALVEK_PROBE_SLEEP_MS", L"600000"}};
        if (!use.held.empty())
            settings.emplace_back(L"TALVEK_PROBE_HOLD", (stale / use.held).wstring());
        Process helper = start(probePath(), use.currentFolder.empty() ? work.path() : stale / use.currentFolder,
                               environmentWith(settings));
        ASSERT_TRUE(awaitReport(report, helper));
        // The probe opens the file right after its report.
        for (int wait = 0; wait < 6000 && !use.held.empty() && !heldOpen(stale / use.held); ++wait)
            Sleep(10);

        ToolRun whileInUse = runTool({"clean", "--temp", arg(temp.path())});
        EXPECT_EQ(whileInUse.status, 0) << whileInUse.err;
        std::vector<std::string> said = lines(whileInUse.out);
        ASSERT_FALSE(said.empty());
        EXPECT_EQ(said.front().rfind("kept " + arg(stale) + ": ", 0), 0u) << whileInUse.out;
        EXPECT_NE(said.front().find("in use"), std::string::npos) << whileInUse.out;
        EXPECT_EQ(said.back(), "0 removed, 1 kept");
        EXPECT_EQ(listTree(stale), whole);
        EXPECT_EQ(readFile(stale / "lib" / "log.txt"), "written by a helper");
        EXPECT_EQ(listTree(temp.path()).size(), whole.size() + 1) << "a tombstone or another folder appeared";

        helper.kill();
        ToolRun afterwards = runTool({"clean", "--temp", arg(temp.path())});
        EXPECT_EQ(afterwards.status, 0) << afterwards.err;
        EXPECT_EQ(lines(afterwards.out).back(), "1 removed, 0 kept") << afterwards.out;
        EXPECT_EQ(listTree(temp.path()), std::vector<std::string>{});
    }
}

// A clean that was cut short leaves the folder under its tombstone name; the next one finishes it.
// Nothing that merely resembles a tombstone is touched, and a folder whose tombstone name is taken
// stays whole: the rename never replaces anything.
TEST(Clean, FinishesTombstonesAndNeverRenamesOverAnything)
{
    TempDir temp;
    const std::string tombstone = "onefile_2147483644_5.removing";
    const std::string stale = "onefile_2147483636_5";
    const std::string blocked = "onefile_2147483640_5";
    const std::vector<std::string> lookalikes = {"onefile_12.removing", "onefile_1_2.removing.old", "onefile_01_2.removing",
                                                 "my-onefile_1_2.removing", "onefile_1_2.removal"};
    fill(temp / tombstone);
    fill(temp / stale);
    fill(temp / blocked);
    writeFile(temp / (blocked + ".removing"), "a file of someone else");
    for (const std::string& name : lookalikes)
        fill(temp / name);

    ToolRun dry = runTool({"clean", "--temp", arg(temp.path()), "--dry-run"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_TRUE(has(lines(dry.out), "would remove " + arg(temp / tombstone) + ": an earlier clean began removing it")) << dry.out;
    EXPECT_EQ(lines(dry.out).back(), "3 to remove, 0 kept");
    EXPECT_TRUE(fs::exists(temp / tombstone / "lib" / "module.pyd"));

    ToolRun run = runTool({"clean", "--temp", arg(temp.path())});
    std::vector<std::string> said = lines(run.out);
    EXPECT_TRUE(has(said, "removed " + arg(temp / tombstone) + ": an earlier clean began removing it")) << run.out;
    EXPECT_TRUE(has(said, "removed " + arg(temp / stale) + ": process 2147483636 is no longer running")) << run.out;
    EXPECT_TRUE(has(said, "could not remove " + arg(temp / blocked) + " completely (process 2147483640 is no longer running)"))
        << run.out;
    EXPECT_EQ(said.back(), "2 removed, 0 kept, 1 not removed completely");
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(arg(temp / blocked) + ": cannot rename it to " + arg(temp / (blocked + ".removing")) +
                           " before removing it: "),
              std::string::npos)
        << run.err;
    EXPECT_EQ(readFile(temp / (blocked + ".removing")), "a file of someone else");
    EXPECT_EQ(listTree(temp / blocked), (std::vector<std::string>{"lib/", "lib/module.pyd", "main.exe"}));
    std::vector<std::string> left = {blocked, blocked + ".removing"};
    left.insert(left.end(), lookalikes.begin(), lookalikes.end());
    std::sort(left.begin(), left.end());
    std::vector<std::string> top;
    for (const fs::directory_entry& entry : fs::directory_iterator(temp.path()))
        top.push_back(arg(entry.path().filename()));
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, left);
}

// A chain of folders below root whose deepest folder's full path has `units` units, with a
// file at the bottom; made through extended-length paths, which reach past 260 units.
void makeDeepTree(const fs::path& root, std::size_t units)
{
    std::wstring path = L"\\\\?\\" + fs::absolute(root).wstring();
    ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr));
    // units + 4: the extended-length prefix does not count.
    for (int level = 0; path.size() < units + 4; ++level) {
        std::size_t room = units + 4 - path.size();
        path += L"\\" + std::wstring(room > 100 ? 90 : room - 1, static_cast<wchar_t>(L'a' + level % 26));
        ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr)) << path.size() << " units: error " << GetLastError();
    }
    HANDLE file = CreateFileW((path + L"\\bottom.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);
}

// The classic limit is no limit for clean: trees of 259 to 3000 units go completely.
TEST(Clean, RemovesTreesBeyondTheClassicPathLimit)
{
    TempDir temp;
    writeFile(temp / "canary.txt", "beside");
    const std::size_t depths[] = {259, 260, 300, 1000, 3000};
    std::vector<std::string> names;
    for (std::size_t units : depths) {
        names.push_back("onefile_2147483644_" + std::to_string(units));
        ASSERT_NO_FATAL_FAILURE(makeDeepTree(temp / names.back(), units));
    }

    ToolRun run = runTool({"clean", "--temp", arg(temp.path())});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    for (const std::string& name : names)
        EXPECT_TRUE(has(lines(run.out), "removed " + arg(temp / name) + ": process 2147483644 is no longer running")) << run.out;
    EXPECT_EQ(listTree(temp.path()), std::vector<std::string>{"canary.txt"});
}

// The names directly below folder, sorted.
std::vector<std::string> topNames(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
        names.push_back(arg(entry.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
}

// Removes a folder made outside the scratch folders (in the account's application data) at the end.
struct RemovedAfterwards {
    fs::path folder;
    ~RemovedAfterwards()
    {
        std::error_code error;
        if (!folder.empty())
            fs::remove_all(folder, error);
    }
};

// A real launcher makes its kept folder K first, so that clean's expansion of the path template is
// checked against the launcher's own; then leftovers of first runs stand beside K: one folder for
// each name of the leftover-name table, which the launcher's sweep passes too, and those of runs
// that only clean looks at (one still running, a process id since reused, a tombstone). Those of
// ended runs go; the rest, K and K.<identity> stay.
TEST(CleanUnpackedBy, RemovesLeftoversOfEndedRunsBesideTheKeptFolderOnly)
{
    // Variables in any case, each of the user's folders a kept folder may lie below, a trailing
    // backslash: all as the launcher expands them.
    const std::string ownFolder = "talvek-clean-test-" + std::to_string(GetCurrentProcessId());
    const std::string specs[] = {"{temp}\\" + ownFolder + "\\{Product}\\", "{CACHE_DIR}\\" + ownFolder + "\\{VERSION}",
                                 "{Home}\\" + ownFolder + "\\kept"};
    for (const std::string& spec : specs) {
        SCOPED_TRACE(spec);
        TempDir work;
        writeFile(work / "app" / "data.txt", "data");
        fs::copy_file(probePath(), work / "app" / "probe.exe");
        ToolRun pack = runTool({"pack", arg(work / "app"), "--main", "probe.exe", "-o", arg(work / "fendral.exe"),
                                "--launcher", arg(launcherTemplatePath()), "--level", "3", "--unpack-to", spec});
        ASSERT_EQ(pack.status, 0) << pack.err;
        fs::path report = work / "report.txt";
        Process launcher = start(work / "fendral.exe", work.path(), environmentWith({{L"TALVEK_PROBE_REPORT", report.wstring()}}));
        std::optional<std::string> said = awaitReport(report, launcher);
        ASSERT_TRUE(said) << "the child did not report";
        ASSERT_EQ(WaitForSingleObject(launcher.handle(), 60000), WAIT_OBJECT_0);
        const fs::path kept = utf8Path(reportValue(*said, "self")).parent_path();
        const fs::path parent = kept.parent_path();
        RemovedAfterwards cached{parent.filename() == utf8Path(ownFolder) ? parent : fs::path()};
        ASSERT_FALSE(cached.folder.empty()) << arg(kept);
        const std::vector<std::string> unpacked = listTree(kept);
        ASSERT_EQ(unpacked, (std::vector<std::string>{".onefile-complete", "data.txt", "probe.exe"}));

        const std::string k = arg(kept.filename());
        const std::string self = std::to_string(GetCurrentProcessId());
        // (name, the reason clean gives, "" for any ended run's)
        using Removed = std::vector<std::pair<std::string, std::string>>;
        const std::string running = k + ".fedcba9876543210.unpacking_" + self + "_" + std::to_string(fileTimeNow());
        const Removed cleanOnly = {
            {k + ".unpacking_2147483644_" + std::to_string(fileTimeNow()), "process 2147483644 is no longer running"},
            // "%ld" writes a process id above 2^31 - 1 as a negative number.
            {k + ".0123456789abcdef.removing_-4_5", "process 4294967292 is no longer running"},
            {k + ".removing_" + self + "_" + std::to_string(ownStartTime() - 10000000),
             "process id " + self + " now belongs to a program started after the folder was made"},
            {k + ".unpacking_7_8.removing", "an earlier clean began removing it"},
        };
        // The file system folds case, and the table has names that differ in case only: one round of
        // clean for each set of names that can stand side by side.
        std::vector<std::vector<contracttest::LeftoverNameCase>> rounds;
        for (const contracttest::LeftoverNameCase& name : contracttest::leftoverNameCases) {
            auto folds = [&](const contracttest::LeftoverNameCase& other) {
                return CompareStringOrdinal(utf8Path(name.afterKeptName).c_str(), -1,
                                            utf8Path(other.afterKeptName).c_str(), -1, TRUE) == CSTR_EQUAL;
            };
            auto round = std::find_if(rounds.begin(), rounds.end(),
                                      [&](const auto& names) { return std::none_of(names.begin(), names.end(), folds); });
            if (round == rounds.end())
                rounds.push_back({name});
            else
                round->push_back(name);
        }
        for (std::size_t round = 0; round < rounds.size(); ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            const bool first = round == 0;
            Removed removed = first ? cleanOnly : Removed{};
            std::vector<std::string> stays = {"onefile_1_2"};
            if (first)
                stays.push_back(running);
            for (const contracttest::LeftoverNameCase& name : rounds[round]) {
                if (name.leftover)
                    removed.emplace_back(k + name.afterKeptName, "");
                else
                    stays.push_back(k + name.afterKeptName);
            }
            for (const auto& [name, reason] : removed)
                fill(parent / utf8Path(name));
            for (const std::string& name : stays)
                fill(parent / utf8Path(name));
            const std::vector<std::string> made = stays;
            if (first) {
                writeFile(parent / (k + ".removing_1_2"), "a file, not a folder");
                stays.push_back(k + ".removing_1_2");
            }
            stays.push_back(k);
            std::sort(stays.begin(), stays.end());
            auto reported = [&](const std::vector<std::string>& output, const std::string& verb, const std::string& name,
                                const std::string& reason) {
                std::string line = verb + " " + arg(parent / utf8Path(name)) + ": ";
                return std::any_of(output.begin(), output.end(), [&](const std::string& text) {
                    return reason.empty() ? text.starts_with(line) && text.ends_with(" is no longer running")
                                          : text == line + reason;
                });
            };
            const std::string keptCount = first ? "1 kept" : "0 kept";

            ToolRun dry = runTool({"clean", "--unpacked-by", arg(work / "fendral.exe"), "--dry-run"});
            EXPECT_EQ(dry.status, 0) << dry.err;
            std::vector<std::string> lines1 = lines(dry.out);
            ASSERT_FALSE(lines1.empty());
            EXPECT_EQ(lines1.front(), "kept folder: " + arg(kept));
            for (const auto& [name, reason] : removed)
                EXPECT_TRUE(reported(lines1, "would remove", name, reason)) << name << "\n" << dry.out;
            EXPECT_EQ(lines1.back(), std::to_string(removed.size()) + " to remove, " + keptCount);
            EXPECT_EQ(topNames(parent).size(), stays.size() + removed.size());

            ToolRun run = runTool({"clean", "--unpacked-by", arg(work / "fendral.exe")});
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.err, "");
            std::vector<std::string> lines2 = lines(run.out);
            for (const auto& [name, reason] : removed)
                EXPECT_TRUE(reported(lines2, "removed", name, reason)) << name << "\n" << run.out;
            if (first)
                EXPECT_TRUE(has(lines2, "kept " + arg(parent / running) + ": its launcher, process " + self +
                                            ", is still running"))
                    << run.out;
            EXPECT_EQ(lines2.back(), std::to_string(removed.size()) + " removed, " + keptCount);
            EXPECT_EQ(topNames(parent), stays);
            EXPECT_EQ(listTree(kept), unpacked);
            for (const std::string& name : made)
                EXPECT_EQ(listTree(parent / utf8Path(name)), (std::vector<std::string>{"lib/", "lib/module.pyd", "main.exe"}))
                    << name;
            // The next round starts beside K alone.
            for (const std::string& name : stays)
                if (name != k)
                    fs::remove_all(parent / utf8Path(name));
        }
    }
}

// Only a packed .exe with a kept folder in the user's own folders names where to look; a kept
// folder that no run has made yet leaves nothing to do.
TEST(CleanUnpackedBy, NeedsAPackedExeWithAKeptFolder)
{
    TempDir work;
    fs::create_directory(work / "app");
    fs::copy_file(probePath(), work / "app" / "main.exe");
    const std::string never = "talvek-never-" + std::to_string(GetCurrentProcessId());
    const std::vector<std::string> packs[] = {{}, {"--unpack-to", "{TEMP}\\run_{PID}_{TIME}"},
                                              {"--unpack-to", "{TEMP}\\" + never + "\\{product}"}};
    const char* names[] = {"plain.exe", "per-run.exe", "kept.exe"};
    for (int i = 0; i < 3; ++i) {
        std::vector<std::string> command = {"pack", arg(work / "app"), "--main", "main.exe", "-o", arg(work / names[i]),
                                            "--launcher", arg(launcherTemplatePath()), "--level", "3"};
        command.insert(command.end(), packs[i].begin(), packs[i].end());
        ToolRun pack = runTool(command);
        ASSERT_EQ(pack.status, 0) << pack.err;
    }
    // Kept folders that no talvek-pack packs any more, and that the launcher does not keep.
    const std::pair<const char*, std::u16string> crafted[] = {{"beside.exe", u"{PROGRAM_BASE}.never\\{product}"},
                                                              {"relative.exe", u"acme-cache\\v1"}};
    for (const auto& [name, spec] : crafted) {
        fs::copy_file(work / "kept.exe", work / name);
        rewriteUnpackSettings(work / name, {spec, u"", u"main", u"0.0.0.0-0.0.0.0"});
    }
    struct Case {
        std::vector<std::string> arguments;
        std::string error;
    };
    const std::string notKept = ": its launcher keeps no folder with its unpack settings: a kept folder must lie below "
                                "{TEMP}, {CACHE_DIR} or {HOME}, and '";
    const Case refused[] = {
        {{"--unpacked-by", arg(work / "plain.exe")}, arg(work / "plain.exe") + ": carries no unpack settings"},
        {{"--unpacked-by", arg(work / "per-run.exe")}, arg(work / "per-run.exe") + ": unpacks into a new folder on every run"},
        {{"--unpacked-by", arg(work / "missing.exe")}, arg(work / "missing.exe") + ": there is no such file"},
        {{"--unpacked-by", arg(work / "app" / "data.txt")}, ": is not a usable executable"},
        {{"--unpacked-by", arg(work / "kept.exe"), "--temp", arg(work.path())}, "do not go together"},
        {{"--unpacked-by", arg(work / "beside.exe")},
         arg(work / "beside.exe") + notKept + "{PROGRAM_BASE}.never\\{product}' begins with {PROGRAM_BASE}"},
        {{"--unpacked-by", arg(work / "relative.exe")}, arg(work / "relative.exe") + notKept + "acme-cache\\v1' is relative"},
    };
    writeFile(work / "app" / "data.txt", "not an executable");
    for (const Case& test : refused) {
        std::vector<std::string> command = {"clean"};
        command.insert(command.end(), test.arguments.begin(), test.arguments.end());
        ToolRun run = runTool(command);
        EXPECT_EQ(run.status, 1) << test.arguments[1] << run.err;
        EXPECT_EQ(run.out, "") << test.arguments[1];
        EXPECT_NE(run.err.find(test.error), std::string::npos) << run.err;
    }
    EXPECT_FALSE(fs::exists(work / "beside.never"));

    ToolRun nothing = runTool({"clean", "--unpacked-by", arg(work / "kept.exe")});
    EXPECT_EQ(nothing.status, 0) << nothing.err;
    wchar_t temp[MAX_PATH + 1];
    std::wstring tempFolder(temp, GetTempPathW(MAX_PATH + 1, temp));
    EXPECT_EQ(lines(nothing.out), (std::vector<std::string>{"kept folder: " + arg(fs::path(tempFolder) / utf8Path(never) / "main"),
                                                            "0 removed, 0 kept"}));
}

// The id and start of a process that has ended since.
std::pair<DWORD, std::int64_t> endedProcess()
{
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    std::wstring commandLine = L"\"" + toolPath().wstring() + L"\" --version";
    if (!CreateProcessW(toolPath().c_str(), commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &process))
        throw std::runtime_error("cannot start talvek-pack");
    WaitForSingleObject(process.hProcess, INFINITE);
    FILETIME created{}, exited{}, kernel{}, user{};
    GetProcessTimes(process.hProcess, &created, &exited, &kernel, &user);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return {process.dwProcessId, fileTimeCount(created)};
}

std::string targetName(long long pid, std::int64_t time)
{
    return "onefile_" + std::to_string(pid) + "_" + std::to_string(time);
}

void fillTargetFolder(const fs::path& folder)
{
    writeFile(folder / "fendral.exe", "MZ");
    writeFile(folder / "lib" / "deep" / "module.pyd", "module");
    writeFile(folder / "lib" / "empty.dat", "");
    fs::create_directories(folder / "empty-folder");
    writeFile(folder / "read-only.txt", "locked");
    SetFileAttributesW((folder / "read-only.txt").c_str(), FILE_ATTRIBUTE_READONLY);
}

TEST(Clean, RemovesFoldersOfLaunchersThatAreGoneAndKeepsTheRest)
{
    TempDir temp;
    auto [endedPid, endedStart] = endedProcess();
    DWORD self = GetCurrentProcessId();
    std::int64_t current = fileTimeNow();
    std::vector<std::pair<std::string, std::string>> removed = {
        {targetName(endedPid, endedStart + 1), "process " + std::to_string(endedPid) + " is no longer running"},
        {targetName(2147483644, current), "process 2147483644 is no longer running"},
        // "%ld" writes a process id above 2^31 - 1 as a negative number.
        {targetName(-4, current), "process 4294967292 is no longer running"},
        {targetName(self, ownStartTime() - 10000000),
         "process id " + std::to_string(self) + " now belongs to a program started after the folder was made"},
    };
    std::string running = targetName(self, current);
    std::vector<std::string> otherNames = {"onefile_", "onefile_12", "onefile_x_1", "onefile_1_2_3", "onefile_01_5",
                                           "Onefile_8_9", "onefile_8_", "onefile_ 8_9", "my-onefile_8_9"};
    for (const auto& [name, reason] : removed)
        fillTargetFolder(temp / name);
    fillTargetFolder(temp / running);
    for (const std::string& name : otherNames)
        fillTargetFolder(temp / name);
    writeFile(temp / "onefile_6_7", "a file, not a folder");

    ToolRun dry = runTool({"clean", "--temp", arg(temp.path()), "--dry-run"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    std::vector<std::string> said = lines(dry.out);
    for (const auto& [name, reason] : removed) {
        EXPECT_TRUE(has(said, "would remove " + arg(temp / name) + ": " + reason)) << dry.out;
        EXPECT_TRUE(fs::exists(temp / name / "lib" / "deep" / "module.pyd"));
    }
    EXPECT_EQ(said.back(), "4 to remove, 1 kept");

    ToolRun run = runTool({"clean", "--temp", arg(temp.path())});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    said = lines(run.out);
    for (const auto& [name, reason] : removed) {
        EXPECT_TRUE(has(said, "removed " + arg(temp / name) + ": " + reason)) << run.out;
        EXPECT_FALSE(fs::exists(temp / name)) << name;
    }
    EXPECT_TRUE(has(said, "kept " + arg(temp / running) + ": its launcher, process " + std::to_string(self) +
                              ", is still running"))
        << run.out;
    EXPECT_EQ(said.back(), "4 removed, 1 kept");
    EXPECT_TRUE(fs::exists(temp / running / "read-only.txt"));
    for (const std::string& name : otherNames)
        EXPECT_TRUE(fs::exists(temp / name / "lib" / "deep" / "module.pyd")) << name;
    EXPECT_EQ(readFile(temp / "onefile_6_7"), "a file, not a folder");
}

TEST(Clean, NeverReachesThroughALink)
{
    TempDir temp;
    TempDir outside;
    writeFile(outside / "precious" / "keep.txt", "keep me");
    writeFile(outside / "single.txt", "keep me too");
    fs::path stale = temp / targetName(2147483644, fileTimeNow());
    fillTargetFolder(stale);
    if (!makeUnixLink(outside / "precious", stale / "lib" / "folder-link") ||
        !makeUnixLink(outside / "single.txt", stale / "file-link.txt"))
        GTEST_SKIP() << "links can be made here only under wine";
    // A link in the temp folder itself is not a folder a launcher made.
    fs::path linked = temp / targetName(2147483640, fileTimeNow());
    ASSERT_TRUE(makeUnixLink(outside / "precious", linked));

    ToolRun run = runTool({"clean", "--temp", arg(temp.path())});
    EXPECT_EQ(readFile(outside / "precious" / "keep.txt"), "keep me");
    EXPECT_EQ(readFile(outside / "single.txt"), "keep me too");
    EXPECT_TRUE(has(lines(run.out), "kept " + arg(linked) + ": a link, not a folder the launcher made")) << run.out;
    // wine opens a Unix link's target even when asked for the link itself, so clean leaves both
    // links, and with them the folders above them; on Windows the links themselves go.
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find("file-link.txt: left in place: it is a link"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("folder-link: left in place: it is a link"), std::string::npos) << run.err;
    // What stays carries the name the folder took for its removal.
    EXPECT_EQ(listTree(fs::path(stale) += ".removing"),
              (std::vector<std::string>{"file-link.txt", "lib/", "lib/folder-link/", "lib/folder-link/keep.txt"}));
    removeWithUnixLinks(temp.path());
}

TEST(Clean, TempFolderMustExist)
{
    TempDir temp;
    ToolRun run = runTool({"clean", "--temp", arg(temp / "missing")});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("missing: is not a folder"), std::string::npos) << run.err;
    run = runTool({"clean", "--dry-run"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(lines(run.out).back().find(" to remove, "), std::string::npos) << run.out;
}

} // namespace
} // namespace talvek::packtest
