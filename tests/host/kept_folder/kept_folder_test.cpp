// A kept unpack folder end to end under wine: a launcher packed with talvek-pack's --unpack-to and
// a path template that names neither {PID} nor {TIME} unpacks once into its folder and keeps it; later runs
// start the child from it without writing anything; many first runs at once end with one folder;
// damaged, foreign, read-only and file-shaped folders are repaired, left alone or stepped around;
// and a run stopped while unpacking leaves no half folder behind.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <span>
#include <stdexcept>
#include <thread>

#include "harness.h"
#include "pe_image.h"

// XXH64 from the zstd build that talvek-pack links (its names carry the ZSTD_ prefix).
extern "C" unsigned long long ZSTD_XXH64(const void* input, std::size_t length, unsigned long long seed);

namespace {

using namespace talvek::test;
using Report = std::vector<std::pair<std::string, std::string>>;

const char keptSpec[] = "{TEMP}\\apps\\kept";
const char markerName[] = ".onefile-complete";
constexpr std::uint32_t stoppedAfterConsoleEvent = 0xC000013A;

fs::path cleanupBuild()
{
    return windowsBuild() / "tests" / "windows" / "cleanup";
}

// The files beside the probe in the test application: a folder two levels deep, a file large
// enough to be written in pieces, and small ones.
const std::vector<std::pair<std::string, std::string>> besideProbe = {
    {"lib/runtime.dll", std::string(70000, 'r')},
    {"lib/ext/module.pyd", "module"},
    {"data/settings.ini", "[main]\r\nmode=kept\r\n"},
    {"readme.txt", "read me\n"},
};

void makeApp(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& files = besideProbe)
{
    writeFile(dir / "probe.exe", readFile(probeExe()));
    for (const auto& [name, bytes] : files)
        writeFile(dir / name, bytes);
}

// Packs the folder app (probe.exe first) into exe with talvek-pack and the given path template.
void pack(const fs::path& app, const fs::path& exe, const std::string& spec, const fs::path& launcher = launcherTemplate())
{
    std::string command = shellQuoted(TALVEK_PACK_BINARY) + " pack " + shellQuoted(app) + " --main probe.exe -o " +
                          shellQuoted(exe) + " --launcher " + shellQuoted(launcher) + " --level 1 --unpack-to '" +
                          spec + "'";
    ToolRun run = runTool(command, true);
    if (run.status != 0)
        throw std::runtime_error(command + " failed with " + std::to_string(run.status) + ": " + run.out);
}

// The payload's identity as the marker holds it: XXH64 of the attached data resource, 16 hex digits.
std::string identity(const fs::path& exe)
{
    std::string image = readFile(exe);
    auto resource = talvek::pe::findResource(
        std::span(reinterpret_cast<const std::uint8_t*>(image.data()), image.size()), talvek::pe::attachedDataKey);
    if (!resource)
        throw std::runtime_error(exe.string() + " has no attached data");
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", ZSTD_XXH64(resource->data(), resource->size(), 0));
    return text;
}

// A Windows path under wine ("Z:\a\b") as the Linux path it names.
fs::path linuxPath(std::string text)
{
    if (text.rfind("Z:", 0) == 0)
        text.erase(0, 2);
    std::replace(text.begin(), text.end(), '\\', '/');
    return fs::path(text).lexically_normal();
}

// The folder the child ran from, from its report; empty when there is no report.
fs::path childFolder(const fs::path& report)
{
    if (!fs::exists(report))
        return {};
    return linuxPath(reportValue(parseReport(readFile(report)), "self")).parent_path();
}

std::vector<std::string> sorted(std::vector<std::string> items)
{
    std::sort(items.begin(), items.end());
    return items;
}

// Each entry below root (and root itself): kind, size, inode, modification and change times in
// nanoseconds. Equal snapshots mean nothing was written, replaced, renamed or re-attributed there.
std::map<std::string, std::string> snapshot(const fs::path& root)
{
    std::map<std::string, std::string> entries;
    auto record = [&](const fs::path& path) {
        struct stat info {};
        if (lstat(path.c_str(), &info) != 0)
            return;
        entries[path.lexically_relative(root).generic_string()] =
            std::to_string(info.st_mode) + " " + std::to_string(info.st_size) + " " + std::to_string(info.st_ino) +
            " m" + std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec) + " c" +
            std::to_string(info.st_ctim.tv_sec) + "." + std::to_string(info.st_ctim.tv_nsec);
    };
    record(root);
    if (fs::is_directory(fs::symlink_status(root)))
        for (const auto& entry : fs::recursive_directory_iterator(root))
            record(entry.path());
    return entries;
}

// The names in a folder, sorted; none when it does not exist.
std::vector<std::string> names(const fs::path& dir)
{
    std::vector<std::string> found;
    if (fs::is_directory(dir))
        for (const auto& entry : fs::directory_iterator(dir))
            found.push_back(entry.path().filename().string());
    return sorted(found);
}

// One packed test application and the folders around its runs: TEMP is root/temp, the kept folder
// K is TEMP/apps/kept.
class Kept {
public:
    // addToApp adds files to the application folder before it is packed.
    explicit Kept(const std::vector<std::pair<std::string, std::string>>& files = besideProbe,
                  const fs::path& launcher = launcherTemplate(),
                  const std::function<void(const fs::path&)>& addToApp = {})
    {
        fs::create_directories(temp());
        fs::create_directories(exe().parent_path());
        makeApp(app(), files);
        if (addToApp)
            addToApp(app());
        pack(app(), exe(), keptSpec, launcher);
        id_ = identity(exe());
    }
    Kept(const Kept&) = delete;
    Kept& operator=(const Kept&) = delete;
    ~Kept()
    {
        // The folders made immutable lose it again before the scratch folder goes.
        for (const fs::path& path : immutable_)
            runTool("chattr -i " + shellQuoted(path));
    }

    fs::path root() const { return root_.path(); }
    fs::path temp() const { return root() / "temp"; }
    fs::path apps() const { return temp() / "apps"; }
    fs::path folder() const { return apps() / "kept"; }
    fs::path hashed() const { return apps() / ("kept." + id_); }
    fs::path app() const { return root() / "app"; }
    fs::path exe() const { return root() / "bin" / "fendral.exe"; }
    fs::path report(const std::string& name = "report") const { return root() / (name + ".txt"); }
    const std::string& id() const { return id_; }

    // The files the child sees beside itself in a complete kept folder, as the probe reports them.
    std::vector<std::string> childFiles(bool withMarker = true) const
    {
        std::vector<std::string> files;
        for (std::string line : fileTree(app())) {
            if (line.back() == '/')
                continue;
            std::replace(line.begin(), line.end(), '/', '\\');
            files.push_back(line);
        }
        if (withMarker)
            files.push_back(std::string(markerName) + " 16");
        return sorted(files);
    }

    // What is wrong with dir as this payload's complete kept folder: "" when nothing.
    std::string incomplete(const fs::path& dir) const
    {
        std::vector<std::string> expected = fileTree(app());
        expected.push_back(std::string(markerName) + " 16");
        if (sorted(expected) != fileTree(dir))
            return dir.string() + " does not hold the payload's files and marker alone";
        for (const auto& entry : fs::recursive_directory_iterator(app()))
            if (entry.is_regular_file() &&
                readFile(entry.path()) != readFile(dir / fs::relative(entry.path(), app())))
                return (dir / fs::relative(entry.path(), app())).string() + " has other bytes";
        if (readFile(dir / markerName) != id_)
            return "the marker holds \"" + readFile(dir / markerName) + "\", not " + id_;
        return "";
    }

    // chattr +i: as root, permissions stop nothing; an immutable folder refuses new, removed and
    // renamed entries to anyone, and cannot be renamed itself.
    void makeImmutable(const fs::path& path)
    {
        if (runTool("chattr +i " + shellQuoted(path), true).status != 0)
            throw std::runtime_error("cannot make " + path.string() + " immutable");
        immutable_.push_back(path);
    }

private:
    TempDir root_{"talvek-kept"};
    std::string id_;
    std::vector<fs::path> immutable_;
};

WineRun runKept(const Kept& kept, const fs::path& exe, const fs::path& report, std::uint32_t exitCode,
                const std::string& arguments = "", const std::vector<std::pair<std::string, std::string>>& extra = {})
{
    WineJob job;
    job.app = exe;
    job.commandLine = "\"" + windowsPath(exe) + "\"" + arguments;
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", exitCode);
    job.temp(kept.temp()).set("TALVEK_PROBE_REPORT", windowsPath(report)).set("TALVEK_PROBE_EXIT", code);
    for (const auto& [name, value] : extra)
        job.set(name, value);
    return runUnderWine(job);
}

// A first run that must succeed, for cases that start from a complete kept folder.
void firstRun(const Kept& kept)
{
    fs::path report = kept.report("first");
    WineRun run = runKept(kept, kept.exe(), report, 0);
    if (run.status != 0 || childFolder(report) != kept.folder() || !kept.incomplete(kept.folder()).empty())
        throw std::runtime_error("the first run did not leave a complete kept folder: status " +
                                 std::to_string(run.status) + ", " + run.out + run.err + kept.incomplete(kept.folder()));
    fs::remove(report);
}

// Leftovers of unpacking or replacing beside the kept folder.
std::vector<std::string> transitional(const Kept& kept)
{
    std::vector<std::string> found;
    for (const std::string& name : names(kept.apps()))
        if (name.find(".unpacking_") != std::string::npos || name.find(".removing_") != std::string::npos)
            found.push_back(name);
    return found;
}

// A run that could not use K started its child elsewhere: from the next candidate, kept complete,
// or from a folder of its own, gone after the run.
void expectRanBesideKept(const Kept& kept, const fs::path& from)
{
    EXPECT_FALSE(from.empty());
    EXPECT_NE(from, kept.folder());
    if (from == kept.hashed())
        EXPECT_EQ(kept.incomplete(from), "");
    else
        EXPECT_FALSE(fs::exists(from)) << from;
}

TEST(KeptFolder, FirstRunUnpacksAndKeepsItASecondRunWritesNothing)
{
    Kept kept;
    fs::path report = kept.report();
    WineRun first = runKept(kept, kept.exe(), report, 0xC0DE1234u, " alpha \"b c\"");
    EXPECT_FALSE(first.timedOut);
    EXPECT_EQ(first.status, 0xC0DE1234u) << std::hex << first.status;
    EXPECT_EQ(first.out, "");
    EXPECT_EQ(first.err, "");
    ASSERT_TRUE(fs::exists(report));
    Report seen = parseReport(readFile(report));
    EXPECT_EQ(childFolder(report), kept.folder());
    EXPECT_EQ(reportValue(seen, "arg1"), "alpha");
    EXPECT_EQ(reportValue(seen, "arg2"), "b c");
    EXPECT_EQ(sorted(reportValues(seen, "file")), kept.childFiles());
    // K and nothing else: no sibling of the unpacking is left, and the marker names this payload.
    EXPECT_EQ(names(kept.temp()), std::vector<std::string>{"apps"});
    EXPECT_EQ(names(kept.apps()), std::vector<std::string>{"kept"});
    EXPECT_EQ(kept.incomplete(kept.folder()), "");

    std::map<std::string, std::string> before = snapshot(kept.apps());
    fs::remove(report);
    WineRun second = runKept(kept, kept.exe(), report, 7, " second \"x y\" third");
    EXPECT_FALSE(second.timedOut);
    EXPECT_EQ(second.status, 7u) << std::hex << second.status;
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "");
    ASSERT_TRUE(fs::exists(report));
    seen = parseReport(readFile(report));
    EXPECT_EQ(childFolder(report), kept.folder());
    EXPECT_EQ(reportValue(seen, "arg1"), "second");
    EXPECT_EQ(reportValue(seen, "arg2"), "x y");
    EXPECT_EQ(reportValue(seen, "arg3"), "third");
    EXPECT_EQ(snapshot(kept.apps()), before);
}

TEST(KeptFolder, TenFirstRunsAtOnceEndWithOneCompleteFolder)
{
    constexpr int launches = 10;
    Kept kept;
    std::vector<std::future<WineRun>> pending;
    for (int i = 0; i < launches; ++i)
        pending.push_back(std::async(std::launch::async, [&kept, i] {
            return runKept(kept, kept.exe(), kept.report("report-" + std::to_string(i)), 100 + i);
        }));
    for (int i = 0; i < launches; ++i) {
        SCOPED_TRACE("launch " + std::to_string(i));
        WineRun run = pending[static_cast<std::size_t>(i)].get();
        fs::path report = kept.report("report-" + std::to_string(i));
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.status, static_cast<std::uint32_t>(100 + i)) << std::hex << run.status;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "");
        ASSERT_TRUE(fs::exists(report));
        // A run that lost the race starts its child from the winner's folder, not from its own.
        EXPECT_EQ(childFolder(report), kept.folder());
        EXPECT_EQ(sorted(reportValues(parseReport(readFile(report)), "file")), kept.childFiles());
    }
    EXPECT_EQ(names(kept.temp()), std::vector<std::string>{"apps"});
    EXPECT_EQ(names(kept.apps()), std::vector<std::string>{"kept"});
    EXPECT_EQ(kept.incomplete(kept.folder()), "");
}

enum class RunsFrom { kept, hashed, notKept, nowhere };

struct Damage {
    const char* what;
    std::function<void(Kept&)> make;
    RunsFrom from;
    // Whatever stands at K is exactly as the damage left it afterwards.
    bool untouched;
};

fs::path inKept(const Kept& kept, const char* relative)
{
    return kept.folder() / relative;
}

TEST(KeptFolder, DamagedForeignReadOnlyAndFileShapedFolders)
{
    const std::string openFailure = "Error, failed to open '";
    const Damage cases[] = {
        {"K holds another payload",
         [](Kept& kept) {
             fs::path other = kept.root() / "other";
             std::vector<std::pair<std::string, std::string>> files = besideProbe;
             files.emplace_back("other.txt", "another application\n");
             makeApp(other, files);
             pack(other, kept.root() / "bin" / "other.exe", keptSpec);
             WineRun run = runKept(kept, kept.root() / "bin" / "other.exe", kept.report("other"), 0);
             if (run.status != 0 || childFolder(kept.report("other")) != kept.folder())
                 throw std::runtime_error("the other payload did not take K: " + run.out + run.err);
         },
         RunsFrom::hashed, true},
        {"a file removed", [](Kept& kept) { firstRun(kept); fs::remove(inKept(kept, "lib/ext/module.pyd")); },
         RunsFrom::kept, false},
        {"a file truncated", [](Kept& kept) { firstRun(kept); fs::resize_file(inKept(kept, "lib/runtime.dll"), 100); },
         RunsFrom::kept, false},
        // Without the marker nothing shows the folder is ours: it could be anyone's that happens
        // to stand at the name, so it is left whole.
        {"the marker missing", [](Kept& kept) { firstRun(kept); fs::remove(inKept(kept, markerName)); },
         RunsFrom::hashed, true},
        {"someone else's folder at the name",
         [](Kept& kept) { writeFile(inKept(kept, "notes/diary.txt"), "not the launcher's\n"); },
         RunsFrom::hashed, true},
        {"K a file", [](Kept& kept) { writeFile(kept.folder(), "a file where the folder would go\n"); },
         RunsFrom::hashed, true},
        {"K read-only and complete", [](Kept& kept) { firstRun(kept); kept.makeImmutable(kept.folder()); },
         RunsFrom::kept, true},
        {"K read-only with a file removed",
         [](Kept& kept) {
             firstRun(kept);
             fs::remove(inKept(kept, "readme.txt"));
             kept.makeImmutable(kept.folder());
         },
         RunsFrom::notKept, true},
        {"the parent read-only, K complete", [](Kept& kept) { firstRun(kept); kept.makeImmutable(kept.apps()); },
         RunsFrom::kept, true},
        {"the parent read-only, no K",
         [](Kept& kept) {
             fs::create_directories(kept.apps());
             kept.makeImmutable(kept.apps());
         },
         RunsFrom::nowhere, true},
    };
    for (const Damage& damage : cases) {
        SCOPED_TRACE(damage.what);
        Kept kept;
        damage.make(kept);
        std::map<std::string, std::string> left = snapshot(kept.folder());
        fs::path report = kept.report();
        WineRun run = runKept(kept, kept.exe(), report, 0x80000021u, " damaged");
        EXPECT_FALSE(run.timedOut);
        fs::path from = childFolder(report);
        EXPECT_EQ(transitional(kept), std::vector<std::string>{});
        if (damage.untouched)
            EXPECT_EQ(snapshot(kept.folder()), left);
        switch (damage.from) {
        case RunsFrom::kept:
        case RunsFrom::hashed: {
            fs::path expected = damage.from == RunsFrom::kept ? kept.folder() : kept.hashed();
            EXPECT_EQ(run.status, 0x80000021u) << std::hex << run.status;
            EXPECT_EQ(run.out + run.err, "");
            EXPECT_EQ(from, expected);
            EXPECT_EQ(kept.incomplete(expected), "");
            if (fs::exists(report))
                EXPECT_EQ(sorted(reportValues(parseReport(readFile(report)), "file")), kept.childFiles());
            break;
        }
        case RunsFrom::notKept:
            EXPECT_EQ(run.status, 0x80000021u) << std::hex << run.status;
            EXPECT_EQ(run.out + run.err, "");
            expectRanBesideKept(kept, from);
            break;
        case RunsFrom::nowhere: {
            // The message that a folder that cannot be made has always given: the first file's
            // path in the folder this run tried to make.
            EXPECT_EQ(run.status, 2u) << std::hex << run.status;
            EXPECT_EQ(run.out, "");
            std::string folder = std::regex_replace(windowsPath(kept.folder()), std::regex(R"([\\.])"), R"(\$&)");
            std::regex message(R"(Error, failed to open ')" + folder + R"((\.unpacking_)" + std::to_string(run.pid) +
                               R"(_[0-9]+)?\\probe\.exe' for writing\.\r\n)");
            EXPECT_TRUE(std::regex_match(run.err, message)) << run.err;
            EXPECT_TRUE(from.empty());
            EXPECT_EQ(names(kept.apps()), std::vector<std::string>{});
            break;
        }
        }
        // Nothing but K and the next candidate ever appears beside them.
        for (const std::string& name : names(kept.apps()))
            EXPECT_TRUE(name == "kept" || name == "kept." + kept.id()) << name;
    }
}

// A run whose child still runs from K keeps K from being replaced: a damaged K in use is left to
// it, and the next run goes elsewhere.
TEST(KeptFolder, ADamagedFolderInUseIsNotPulledFromUnderItsChild)
{
    Kept kept;
    firstRun(kept);
    fs::path release = kept.root() / "release";
    fs::path holderReport = kept.report("holder");
    auto holder = std::async(std::launch::async, [&] {
        return runKept(kept, kept.exe(), holderReport, 3, "", {{"TALVEK_PROBE_WAIT_FOR", windowsPath(release)}});
    });
    // The holder waits for this file however the test ends, so that it never waits out its time.
    struct Release {
        fs::path file;
        ~Release() { writeFile(file, ""); }
    } releaseAtEnd{release};
    // The probe creates its report and then writes it in one piece: an empty report is not yet one.
    for (int i = 0; i < 6000 && childFolder(holderReport).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(childFolder(holderReport), kept.folder());
    fs::remove(kept.folder() / "readme.txt");
    std::map<std::string, std::string> left = snapshot(kept.folder());

    fs::path report = kept.report();
    WineRun run = runKept(kept, kept.exe(), report, 4);
    writeFile(release, "");
    WineRun held = holder.get();
    EXPECT_EQ(held.status, 3u) << std::hex << held.status;
    EXPECT_EQ(run.status, 4u) << std::hex << run.status;
    EXPECT_EQ(run.out + run.err, "");
    expectRanBesideKept(kept, childFolder(report));
    EXPECT_EQ(snapshot(kept.folder()), left);
    EXPECT_EQ(transitional(kept), std::vector<std::string>{});
}

// A console event while a first run unpacks (delivered between entries by a copy of the launcher
// that calls its handler there) removes that run's unpacking folder and leaves no K; the next
// first run unpacks whole.
TEST(KeptFolderInterrupted, ConsoleEventWhileUnpackingLeavesNoHalfFolder)
{
    std::vector<std::pair<std::string, std::string>> files = besideProbe;
    files.emplace_back("lib/large.bin", std::string(48u << 20, 'L'));
    Kept kept(files, cleanupBuild() / "event_launcher.exe");
    for (const char* event : {"0", "2"}) {
        SCOPED_TRACE(std::string("event ") + event);
        WineRun run = runKept(kept, kept.exe(), kept.report(), 0, "",
                              {{"TALVEK_TEST_EVENT_AT_LOCK", "3"}, {"TALVEK_TEST_EVENT", event}});
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.status, stoppedAfterConsoleEvent) << std::hex << run.status;
        EXPECT_EQ(run.out + run.err, "");
        EXPECT_FALSE(fs::exists(kept.report()));
        EXPECT_EQ(names(kept.apps()), std::vector<std::string>{});
    }
    WineRun run = runKept(kept, kept.exe(), kept.report(), 9);
    EXPECT_EQ(run.status, 9u) << std::hex << run.status;
    EXPECT_EQ(childFolder(kept.report()), kept.folder());
    EXPECT_EQ(names(kept.apps()), std::vector<std::string>{"kept"});
    EXPECT_EQ(kept.incomplete(kept.folder()), "");
}

// A first run ended hard while it unpacks (no handler runs) may leave its unpacking folder; the
// next first run of the same path template removes it and unpacks whole.
TEST(KeptFolderInterrupted, TheNextFirstRunRemovesAKilledRunsUnpackingFolder)
{
    constexpr std::uintmax_t hugeBytes = 1u << 30;
    // Large enough that unpacking takes seconds, so that the run is ended in the middle of it; the
    // application folder loses it once packed, so that comparisons need not read it.
    Kept kept(besideProbe, launcherTemplate(), [](const fs::path& app) {
        std::ofstream huge(app / "lib" / "huge.bin", std::ios::binary);
        std::string piece(1u << 20, 'H');
        for (std::uintmax_t written = 0; written < hugeBytes; written += piece.size())
            huge.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    });
    fs::remove(kept.app() / "lib" / "huge.bin");

    auto killed = std::async(std::launch::async, [&] { return runKept(kept, kept.exe(), kept.report(), 0); });
    std::string sibling;
    while (sibling.empty() && killed.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready)
        for (const std::string& name : names(kept.apps()))
            if (name.rfind("kept.unpacking_", 0) == 0)
                sibling = name;
    ASSERT_FALSE(sibling.empty()) << "the first run ended before its unpacking folder was seen";
    std::string pid = sibling.substr(std::string("kept.unpacking_").size());
    pid = pid.substr(0, pid.find('_'));
    ToolRun kill = runTool("wine taskkill /F /PID " + pid + " </dev/null", true);
    WineRun run = killed.get();
    ASSERT_EQ(std::to_string(run.pid), pid);
    // The status of a process ended from outside is whatever the killer chose (wine's taskkill: 0);
    // that the child never started is what shows the run was cut short.
    ASSERT_FALSE(fs::exists(kept.folder())) << "the run finished unpacking before it was ended: " << kill.out;
    EXPECT_FALSE(fs::exists(kept.report()));

    WineRun next = runKept(kept, kept.exe(), kept.report(), 0x10);
    EXPECT_EQ(next.status, 0x10u) << std::hex << next.status;
    EXPECT_EQ(next.out + next.err, "");
    EXPECT_EQ(childFolder(kept.report()), kept.folder());
    EXPECT_EQ(names(kept.apps()), std::vector<std::string>{"kept"});
    EXPECT_EQ(fileTree(kept.folder()).size(), fileTree(kept.app()).size() + 2) << "huge.bin and the marker";
    EXPECT_EQ(fs::file_size(kept.folder() / "lib" / "huge.bin"), hugeBytes);
    EXPECT_EQ(readFile(kept.folder() / markerName), kept.id());
}

// Leftovers named as a first run names its unpacking and retiring folders, of runs that are over,
// go with the next first run; names that only resemble them stay. Process ids that are not multiples
// of four are never given out, so these runs are over; {PID} writes one above 2^31 - 1 negative.
TEST(KeptFolderInterrupted, AFirstRunRemovesLeftoversOfEndedRunsOnly)
{
    Kept kept;
    const std::vector<std::string> leftovers = {
        "kept.unpacking_4001_1", "kept.unpacking_-2147480001_1", "kept.removing_4001_1",
        "kept." + kept.id() + ".unpacking_4001_1", "kept." + kept.id() + ".removing_4001_1",
    };
    const std::vector<std::string> lookalikes = {
        "kept.unpacking_4001", "kept.unpacking_04x_1", "kept.removing_4001_1.old", "kept.backup", "other.unpacking_4001_1",
        "kept.0123.unpacking_4001_1",
    };
    for (const std::string& name : leftovers)
        writeFile(kept.apps() / name / "lib" / "runtime.dll", "half written");
    for (const std::string& name : lookalikes)
        writeFile(kept.apps() / name / "keep.txt", "not a leftover");
    writeFile(kept.apps() / "kept.unpacking_4005_1", "a file, not a folder");

    WineRun run = runKept(kept, kept.exe(), kept.report(), 0x7FFFFFFFu);
    EXPECT_EQ(run.status, 0x7FFFFFFFu) << std::hex << run.status;
    EXPECT_EQ(run.out + run.err, "");
    EXPECT_EQ(childFolder(kept.report()), kept.folder());
    std::vector<std::string> expected = lookalikes;
    expected.push_back("kept");
    expected.push_back("kept.unpacking_4005_1");
    EXPECT_EQ(names(kept.apps()), sorted(expected));
    for (const std::string& name : lookalikes)
        EXPECT_EQ(readFile(kept.apps() / name / "keep.txt"), "not a leftover") << name;
}

// A path template naming {PID} or {TIME} unpacks per run as before: no marker, the folder gone afterwards.
TEST(KeptFolder, ASpecNamingPidOrTimeUnpacksPerRunAndRemovesTheFolder)
{
    for (const std::string spec : {"{TEMP}\\apps\\run_{PID}", "{TEMP}\\apps\\at_{time}"}) {
        SCOPED_TRACE(spec);
        Kept kept;
        fs::path exe = kept.root() / "bin" / "per-run.exe";
        pack(kept.app(), exe, spec);
        fs::create_directories(kept.apps());
        WineRun run = runKept(kept, exe, kept.report(), 0xFFFFFFFEu);
        EXPECT_EQ(run.status, 0xFFFFFFFEu) << std::hex << run.status;
        EXPECT_EQ(run.out + run.err, "");
        fs::path from = childFolder(kept.report());
        EXPECT_EQ(from.parent_path(), kept.apps());
        if (spec.find("PID") != std::string::npos)
            EXPECT_EQ(from.filename(), "run_" + std::to_string(run.pid));
        else
            EXPECT_TRUE(std::regex_match(from.filename().string(), std::regex("at_[0-9]+"))) << from;
        EXPECT_EQ(sorted(reportValues(parseReport(readFile(kept.report())), "file")), kept.childFiles(false));
        EXPECT_EQ(names(kept.apps()), std::vector<std::string>{});
    }
}

} // namespace
