// A kept unpack folder end to end under wine: a launcher packed with talvek-pack's --unpack-to and
// a path template that names neither {PID} nor {TIME} unpacks once into its folder and keeps it; later runs
// start the child from it without writing anything; many first runs at once end with one folder;
// damaged, foreign, read-only and file-shaped folders are repaired, left alone or stepped around;
// and a run stopped while unpacking leaves no half folder behind.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <stdexcept>
#include <thread>

#include "harness.h"
#include "kept_scene.h"

namespace {

using namespace talvek::test;
using namespace talvek::test::kept;
using Report = std::vector<std::pair<std::string, std::string>>;

constexpr std::uint32_t stoppedAfterConsoleEvent = 0xC000013A;

// Leftovers of unpacking or replacing beside the kept folder.
std::vector<std::string> transitional(const Scene& scene)
{
    std::vector<std::string> found;
    for (const std::string& name : names(scene.parent()))
        if (name.find(".unpacking_") != std::string::npos || name.find(".removing_") != std::string::npos)
            found.push_back(name);
    return found;
}

// A run that could not use K started its child elsewhere: from the next candidate, kept complete,
// or from a folder of its own, gone after the run.
void expectRanBesideKept(const Scene& scene, const fs::path& from)
{
    EXPECT_FALSE(from.empty());
    EXPECT_NE(from, scene.folder());
    if (from == scene.hashed())
        EXPECT_EQ(scene.incomplete(from), "");
    else
        EXPECT_FALSE(fs::exists(from)) << from;
}

TEST(KeptFolder, FirstRunUnpacksAndKeepsItASecondRunWritesNothing)
{
    Scene scene;
    fs::path report = scene.report();
    WineRun first = scene.run(scene.exe(), report, 0xC0DE1234u, " alpha \"b c\"");
    EXPECT_FALSE(first.timedOut);
    EXPECT_EQ(first.status, 0xC0DE1234u) << std::hex << first.status;
    EXPECT_EQ(first.out, "");
    EXPECT_EQ(first.err, "");
    ASSERT_TRUE(fs::exists(report));
    Report seen = parseReport(readFile(report));
    EXPECT_EQ(childFolder(report), scene.folder());
    EXPECT_EQ(reportValue(seen, "arg1"), "alpha");
    EXPECT_EQ(reportValue(seen, "arg2"), "b c");
    EXPECT_EQ(sorted(reportValues(seen, "file")), scene.childFiles());
    // K and nothing else: no sibling of the unpacking is left, and the marker names this payload.
    EXPECT_EQ(names(scene.temp()), std::vector<std::string>{"apps"});
    EXPECT_EQ(names(scene.parent()), std::vector<std::string>{"kept"});
    EXPECT_EQ(scene.incomplete(scene.folder()), "");

    Snapshot before = snapshot(scene.parent());
    fs::remove(report);
    WineRun second = scene.run(scene.exe(), report, 7, " second \"x y\" third");
    EXPECT_FALSE(second.timedOut);
    EXPECT_EQ(second.status, 7u) << std::hex << second.status;
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "");
    ASSERT_TRUE(fs::exists(report));
    seen = parseReport(readFile(report));
    EXPECT_EQ(childFolder(report), scene.folder());
    EXPECT_EQ(reportValue(seen, "arg1"), "second");
    EXPECT_EQ(reportValue(seen, "arg2"), "x y");
    EXPECT_EQ(reportValue(seen, "arg3"), "third");
    EXPECT_EQ(snapshot(scene.parent()), before);
}

// The probe has no version record: the values given when packing alone name the folder, and a
// second start finds it complete and writes nothing there.
TEST(KeptFolder, ValuesGivenWhenPackingNameTheFolderOfAMainWithoutAVersionRecord)
{
    Scene::Options options;
    options.keptBelowTemp = "Orlesk Händel/Fendral Studio/2.1.0.7";
    options.specBelowTemp = "{COMPANY}\\{PRODUCT}\\{VERSION}";
    options.packOptions = "--company 'Orlesk Händel' --product 'Fendral Studio' --version 2.1.0.7";
    Scene scene(options);
    ASSERT_NO_THROW(scene.firstRun());
    EXPECT_EQ(names(scene.temp()), std::vector<std::string>{"Orlesk Händel"});

    // TEMP itself gets the harness's canaries on every run.
    const fs::path company = scene.temp() / "Orlesk Händel";
    Snapshot before = snapshot(company);
    fs::path report = scene.report();
    WineRun second = scene.run(scene.exe(), report, 5, " again");
    EXPECT_EQ(second.status, 5u) << second.out << second.err;
    EXPECT_EQ(childFolder(report), scene.folder());
    EXPECT_EQ(reportValue(parseReport(readFile(report)), "arg1"), "again");
    EXPECT_EQ(snapshot(company), before);
}

TEST(KeptFolder, TenFirstRunsAtOnceEndWithOneCompleteFolder)
{
    constexpr int launches = 10;
    Scene scene;
    std::vector<std::future<WineRun>> pending;
    for (int i = 0; i < launches; ++i)
        pending.push_back(std::async(std::launch::async, [&scene, i] {
            return scene.run(scene.exe(), scene.report("report-" + std::to_string(i)), 100 + i);
        }));
    for (int i = 0; i < launches; ++i) {
        SCOPED_TRACE("launch " + std::to_string(i));
        WineRun run = pending[static_cast<std::size_t>(i)].get();
        fs::path report = scene.report("report-" + std::to_string(i));
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.status, static_cast<std::uint32_t>(100 + i)) << std::hex << run.status;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "");
        ASSERT_TRUE(fs::exists(report));
        // A run that lost the race starts its child from the winner's folder, not from its own.
        EXPECT_EQ(childFolder(report), scene.folder());
        EXPECT_EQ(sorted(reportValues(parseReport(readFile(report)), "file")), scene.childFiles());
    }
    EXPECT_EQ(names(scene.temp()), std::vector<std::string>{"apps"});
    EXPECT_EQ(names(scene.parent()), std::vector<std::string>{"kept"});
    EXPECT_EQ(scene.incomplete(scene.folder()), "");
}

enum class RunsFrom { kept, hashed, notKept, nowhere };

struct Damage {
    const char* what;
    std::function<void(Scene&)> make;
    RunsFrom from;
    // Whatever stands at K is exactly as the damage left it afterwards.
    bool untouched;
};

fs::path inKept(const Scene& scene, const char* relative)
{
    return scene.folder() / relative;
}

TEST(KeptFolder, DamagedForeignReadOnlyAndFileShapedFolders)
{
    const std::string openFailure = "Error, failed to open '";
    const Damage cases[] = {
        {"K holds another payload",
         [](Scene& scene) {
             fs::path other = scene.root() / "other";
             Files files = besideProbe();
             files.emplace_back("other.txt", "another application\n");
             makeApp(other, files);
             pack(other, scene.root() / "bin" / "other.exe", scene.spec());
             WineRun run = scene.run(scene.root() / "bin" / "other.exe", scene.report("other"), 0);
             if (run.status != 0 || childFolder(scene.report("other")) != scene.folder())
                 throw std::runtime_error("the other payload did not take K: " + run.out + run.err);
         },
         RunsFrom::hashed, true},
        {"a file removed", [](Scene& scene) { scene.firstRun(); fs::remove(inKept(scene, "lib/ext/module.pyd")); },
         RunsFrom::kept, false},
        {"a file truncated",
         [](Scene& scene) { scene.firstRun(); fs::resize_file(inKept(scene, "lib/runtime.dll"), 100); },
         RunsFrom::kept, false},
        // Without the marker nothing shows the folder is ours: it could be anyone's that happens
        // to stand at the name, so it is left whole.
        {"the marker missing", [](Scene& scene) { scene.firstRun(); fs::remove(inKept(scene, markerName)); },
         RunsFrom::hashed, true},
        {"someone else's folder at the name",
         [](Scene& scene) { writeFile(inKept(scene, "notes/diary.txt"), "not the launcher's\n"); },
         RunsFrom::hashed, true},
        {"K a file", [](Scene& scene) { writeFile(scene.folder(), "a file where the folder would go\n"); },
         RunsFrom::hashed, true},
        {"K read-only and complete", [](Scene& scene) { scene.firstRun(); scene.makeImmutable(scene.folder()); },
         RunsFrom::kept, true},
        {"K read-only with a file removed",
         [](Scene& scene) {
             scene.firstRun();
             fs::remove(inKept(scene, "readme.txt"));
             scene.makeImmutable(scene.folder());
         },
         RunsFrom::notKept, true},
        {"the parent read-only, K complete",
         [](Scene& scene) { scene.firstRun(); scene.makeImmutable(scene.parent()); },
         RunsFrom::kept, true},
        {"the parent read-only, no K",
         [](Scene& scene) {
             fs::create_directories(scene.parent());
             scene.makeImmutable(scene.parent());
         },
         RunsFrom::nowhere, true},
    };
    for (const Damage& damage : cases) {
        SCOPED_TRACE(damage.what);
        Scene scene;
        damage.make(scene);
        Snapshot left = snapshot(scene.folder());
        fs::path report = scene.report();
        WineRun run = scene.run(scene.exe(), report, 0x80000021u, " damaged");
        EXPECT_FALSE(run.timedOut);
        fs::path from = childFolder(report);
        EXPECT_EQ(transitional(scene), std::vector<std::string>{});
        if (damage.untouched)
            EXPECT_EQ(snapshot(scene.folder()), left);
        switch (damage.from) {
        case RunsFrom::kept:
        case RunsFrom::hashed: {
            fs::path expected = damage.from == RunsFrom::kept ? scene.folder() : scene.hashed();
            EXPECT_EQ(run.status, 0x80000021u) << std::hex << run.status;
            EXPECT_EQ(run.out + run.err, "");
            EXPECT_EQ(from, expected);
            EXPECT_EQ(scene.incomplete(expected), "");
            if (fs::exists(report))
                EXPECT_EQ(sorted(reportValues(parseReport(readFile(report)), "file")), scene.childFiles());
            break;
        }
        case RunsFrom::notKept:
            EXPECT_EQ(run.status, 0x80000021u) << std::hex << run.status;
            EXPECT_EQ(run.out + run.err, "");
            expectRanBesideKept(scene, from);
            break;
        case RunsFrom::nowhere: {
            // The message that a folder that cannot be made has always given: the first file's
            // path in the folder this run tried to make.
            EXPECT_EQ(run.status, 2u) << std::hex << run.status;
            EXPECT_EQ(run.out, "");
            std::string folder = std::regex_replace(windowsPath(scene.folder()), std::regex(R"([\\.])"), R"(\$&)");
            std::regex message(R"(Error, failed to open ')" + folder + R"((\.unpacking_)" + std::to_string(run.pid) +
                               R"(_[0-9]+)?\\probe\.exe' for writing\.\r\n)");
            EXPECT_TRUE(std::regex_match(run.err, message)) << run.err;
            EXPECT_TRUE(from.empty());
            EXPECT_EQ(names(scene.parent()), std::vector<std::string>{});
            break;
        }
        }
        // Nothing but K and the next candidate ever appears beside them.
        for (const std::string& name : names(scene.parent()))
            EXPECT_TRUE(name == "kept" || name == "kept." + scene.id()) << name;
    }
}

// A run whose child still runs from K keeps K from being replaced: a damaged K in use is left to
// it, and the next run goes elsewhere.
TEST(KeptFolder, ADamagedFolderInUseIsNotPulledFromUnderItsChild)
{
    Scene scene;
    scene.firstRun();
    fs::path release = scene.root() / "release";
    fs::path holderReport = scene.report("holder");
    auto holder = std::async(std::launch::async, [&] {
        return scene.run(scene.exe(), holderReport, 3, "", {{"TALVEK_PROBE_WAIT_FOR", windowsPath(release)}});
    });
    // The holder waits for this file however the test ends, so that it never waits out its time.
    struct Release {
        fs::path file;
        ~Release() { writeFile(file, ""); }
    } releaseAtEnd{release};
    // The probe creates its report and then writes it in one piece: an empty report is not yet one.
    for (int i = 0; i < 6000 && childFolder(holderReport).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(childFolder(holderReport), scene.folder());
    fs::remove(scene.folder() / "readme.txt");
    Snapshot left = snapshot(scene.folder());

    fs::path report = scene.report();
    WineRun run = scene.run(scene.exe(), report, 4);
    writeFile(release, "");
    WineRun held = holder.get();
    EXPECT_EQ(held.status, 3u) << std::hex << held.status;
    EXPECT_EQ(run.status, 4u) << std::hex << run.status;
    EXPECT_EQ(run.out + run.err, "");
    expectRanBesideKept(scene, childFolder(report));
    EXPECT_EQ(snapshot(scene.folder()), left);
    EXPECT_EQ(transitional(scene), std::vector<std::string>{});
}

// A console event while a first run unpacks (delivered between entries by a copy of the launcher
// that calls its handler there) removes that run's unpacking folder and leaves no K; the next
// first run unpacks whole.
TEST(KeptFolderInterrupted, ConsoleEventWhileUnpackingLeavesNoHalfFolder)
{
    Scene::Options options;
    options.files.emplace_back("lib/large.bin", std::string(48u << 20, 'L'));
    options.launcher = cleanupBuild() / "event_launcher.exe";
    Scene scene(options);
    for (const char* event : {"0", "2"}) {
        SCOPED_TRACE(std::string("event ") + event);
        WineRun run = scene.run(scene.exe(), scene.report(), 0, "",
                                {{"TALVEK_TEST_EVENT_AT_LOCK", "3"}, {"TALVEK_TEST_EVENT", event}});
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.status, stoppedAfterConsoleEvent) << std::hex << run.status;
        EXPECT_EQ(run.out + run.err, "");
        EXPECT_FALSE(fs::exists(scene.report()));
        EXPECT_EQ(names(scene.parent()), std::vector<std::string>{});
    }
    WineRun run = scene.run(scene.exe(), scene.report(), 9);
    EXPECT_EQ(run.status, 9u) << std::hex << run.status;
    EXPECT_EQ(childFolder(scene.report()), scene.folder());
    EXPECT_EQ(names(scene.parent()), std::vector<std::string>{"kept"});
    EXPECT_EQ(scene.incomplete(scene.folder()), "");
}

// A first run ended hard while it unpacks (no handler runs) may leave its unpacking folder; the
// next first run of the same path template removes it and unpacks whole.
TEST(KeptFolderInterrupted, TheNextFirstRunRemovesAKilledRunsUnpackingFolder)
{
    constexpr std::uintmax_t hugeBytes = 1u << 30;
    // Large enough that unpacking takes seconds, so that the run is ended in the middle of it; the
    // application folder loses it once packed, so that comparisons need not read it.
    Scene::Options options;
    options.addToApp = [](const fs::path& app) {
        std::ofstream huge(app / "lib" / "huge.bin", std::ios::binary);
        std::string piece(1u << 20, 'H');
        for (std::uintmax_t written = 0; written < hugeBytes; written += piece.size())
            huge.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    };
    Scene scene(options);
    fs::remove(scene.app() / "lib" / "huge.bin");

    auto killed = std::async(std::launch::async, [&] { return scene.run(scene.exe(), scene.report(), 0); });
    std::string sibling;
    while (sibling.empty() && killed.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready)
        for (const std::string& name : names(scene.parent()))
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
    ASSERT_FALSE(fs::exists(scene.folder())) << "the run finished unpacking before it was ended: " << kill.out;
    EXPECT_FALSE(fs::exists(scene.report()));

    WineRun next = scene.run(scene.exe(), scene.report(), 0x10);
    EXPECT_EQ(next.status, 0x10u) << std::hex << next.status;
    EXPECT_EQ(next.out + next.err, "");
    EXPECT_EQ(childFolder(scene.report()), scene.folder());
    EXPECT_EQ(names(scene.parent()), std::vector<std::string>{"kept"});
    EXPECT_EQ(fileTree(scene.folder()).size(), fileTree(scene.app()).size() + 2) << "huge.bin and the marker";
    EXPECT_EQ(fs::file_size(scene.folder() / "lib" / "huge.bin"), hugeBytes);
    EXPECT_EQ(readFile(scene.folder() / markerName), scene.id());
}

// Leftovers named as a first run names its unpacking and retiring folders, of runs that are over,
// go with the next first run; names that only resemble them stay. Process ids that are not multiples
// of four are never given out, so these runs are over; {PID} writes one above 2^31 - 1 negative.
TEST(KeptFolderInterrupted, AFirstRunRemovesLeftoversOfEndedRunsOnly)
{
    Scene scene;
    const std::vector<std::string> leftovers = {
        "kept.unpacking_4001_1", "kept.unpacking_-2147480001_1", "kept.removing_4001_1",
        "kept." + scene.id() + ".unpacking_4001_1", "kept." + scene.id() + ".removing_4001_1",
    };
    const std::vector<std::string> lookalikes = {
        "kept.unpacking_4001", "kept.unpacking_04x_1", "kept.removing_4001_1.old", "kept.backup", "other.unpacking_4001_1",
        "kept.0123.unpacking_4001_1",
    };
    for (const std::string& name : leftovers)
        writeFile(scene.parent() / name / "lib" / "runtime.dll", "half written");
    for (const std::string& name : lookalikes)
        writeFile(scene.parent() / name / "keep.txt", "not a leftover");
    writeFile(scene.parent() / "kept.unpacking_4005_1", "a file, not a folder");

    WineRun run = scene.run(scene.exe(), scene.report(), 0x7FFFFFFFu);
    EXPECT_EQ(run.status, 0x7FFFFFFFu) << std::hex << run.status;
    EXPECT_EQ(run.out + run.err, "");
    EXPECT_EQ(childFolder(scene.report()), scene.folder());
    std::vector<std::string> expected = lookalikes;
    expected.push_back("kept");
    expected.push_back("kept.unpacking_4005_1");
    EXPECT_EQ(names(scene.parent()), sorted(expected));
    for (const std::string& name : lookalikes)
        EXPECT_EQ(readFile(scene.parent() / name / "keep.txt"), "not a leftover") << name;
}

// A path template naming {PID} or {TIME} unpacks per run as before: no marker, the folder gone afterwards.
TEST(KeptFolder, ASpecNamingPidOrTimeUnpacksPerRunAndRemovesTheFolder)
{
    for (const std::string spec : {"{TEMP}\\apps\\run_{PID}", "{TEMP}\\apps\\at_{time}"}) {
        SCOPED_TRACE(spec);
        Scene scene;
        fs::path exe = scene.root() / "bin" / "per-run.exe";
        pack(scene.app(), exe, spec);
        fs::create_directories(scene.parent());
        WineRun run = scene.run(exe, scene.report(), 0xFFFFFFFEu);
        EXPECT_EQ(run.status, 0xFFFFFFFEu) << std::hex << run.status;
        EXPECT_EQ(run.out + run.err, "");
        fs::path from = childFolder(scene.report());
        EXPECT_EQ(from.parent_path(), scene.parent());
        if (spec.find("PID") != std::string::npos)
            EXPECT_EQ(from.filename(), "run_" + std::to_string(run.pid));
        else
            EXPECT_TRUE(std::regex_match(from.filename().string(), std::regex("at_[0-9]+"))) << from;
        EXPECT_EQ(sorted(reportValues(parseReport(readFile(scene.report())), "file")), scene.childFiles(false));
        EXPECT_EQ(names(scene.parent()), std::vector<std::string>{});
    }
}

} // namespace
