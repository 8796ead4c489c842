// The kept unpack folder against what someone else may have put on disk, under wine: links named
// like a first run's leftovers, K itself a link, a marker swapped for a link between the check and
// the deletion, folders of another owner or open to everyone's writes, the leftover name table, a
// full disk, an entry list that ends right before an unreadable page, listings refused
// FindExInfoBasic, and kept templates that do not lie in the user's own folders. What is not the
// launcher's own is never renamed, written or deleted; the child still starts.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <regex>
#include <set>
#include <span>
#include <stdexcept>
#include <thread>

#include "harness.h"
#include "kept_scene.h"
#include "leftover_names.h"
#include "pe_image.h"
#include "small_disk.h"
#include "unpack_settings.h"

namespace {

using namespace talvek::test;
using namespace talvek::test::kept;

// Canaries in a folder outside TEMP: files and a folder two levels deep.
void plantCanaries(const fs::path& dir)
{
    writeFile(dir / "canary.txt", "not the launcher's\n");
    writeFile(dir / "lib" / "runtime.dll", "not the launcher's either\n");
    writeFile(dir / "deep" / "er" / "keep.txt", "keep\n");
}

// The child ran from a complete folder of this payload at K or K.<identity>, or from a folder of
// its own beside them that is gone after the run.
void expectRanFromCompleteOrOwn(const Scene& scene, const fs::path& from)
{
    ASSERT_FALSE(from.empty()) << "the child did not report";
    if (from == scene.folder() || from == scene.hashed()) {
        EXPECT_EQ(scene.incomplete(from), "");
    } else {
        EXPECT_EQ(from.parent_path(), scene.parent());
        EXPECT_FALSE(fs::exists(from)) << from;
    }
}

void expectQuietStatus(const WineRun& run, std::uint32_t status)
{
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, status) << std::hex << run.status;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
}

// ---- Links ---------------------------------------------------------------------------------------

// Unix folder links beside K named as a first run names its leftovers, pointing at folders
// elsewhere: wine lists them as folders with the reparse flag (0x410), renames their targets when
// asked to rename them, and cannot remove them. A first run's sweep leaves them and what they point
// at alone.
TEST(KeptFolderLinks, LinksNamedLikeLeftoversAndTheirTargetsAreLeftAlone)
{
    Scene scene;
    fs::path outside = scene.root() / "outside";
    const std::vector<std::string> linkNames = {
        "kept.unpacking_11_1", "kept.removing_1_100",
        "kept." + scene.id() + ".unpacking_13_1", "kept." + scene.id() + ".removing_17_1",
    };
    fs::create_directories(scene.parent());
    for (const std::string& name : linkNames) {
        plantCanaries(outside / name);
        fs::create_directory_symlink(outside / name, scene.parent() / name);
    }
    Snapshot before = snapshot(outside);

    WineRun run = scene.run(scene.exe(), scene.report(), 0x80000007u);

    expectQuietStatus(run, 0x80000007u);
    EXPECT_EQ(childFolder(scene.report()), scene.folder());
    EXPECT_EQ(scene.incomplete(scene.folder()), "");
    EXPECT_EQ(changes(before, snapshot(outside)), std::vector<std::string>{});
    std::vector<std::string> expected = linkNames;
    expected.push_back("kept");
    EXPECT_EQ(names(scene.parent()), sorted(expected));
    for (const std::string& name : linkNames)
        EXPECT_TRUE(fs::is_symlink(scene.parent() / name) && fs::read_symlink(scene.parent() / name) == outside / name)
            << name;
}

// K itself a link to a folder elsewhere: neither used nor retired, whatever that folder holds.
TEST(KeptFolderLinks, AKeptFolderThatIsALinkIsNeitherUsedNorRetired)
{
    struct Case {
        const char* what;
        // Applied to a complete copy of this payload's folder.
        void (*change)(const fs::path& copy);
    };
    const Case cases[] = {
        {"a copy with this payload's marker and an entry missing",
         [](const fs::path& copy) { fs::remove(copy / "lib" / "ext" / "module.pyd"); }},
        {"a complete copy", [](const fs::path&) {}},
    };
    for (const Case& link : cases) {
        SCOPED_TRACE(link.what);
        Scene scene;
        scene.firstRun();
        fs::path target = scene.root() / "outside" / "copy";
        fs::create_directories(target.parent_path());
        fs::rename(scene.folder(), target);
        link.change(target);
        plantCanaries(target / "theirs");
        fs::create_directory_symlink(target, scene.folder());
        Snapshot before = snapshot(target);

        WineRun run = scene.run(scene.exe(), scene.report(), 0x21);

        expectQuietStatus(run, 0x21);
        EXPECT_EQ(childFolder(scene.report()), scene.hashed());
        EXPECT_EQ(scene.incomplete(scene.hashed()), "");
        EXPECT_EQ(changes(before, snapshot(target)), std::vector<std::string>{});
        EXPECT_TRUE(fs::is_symlink(scene.folder()) && fs::read_symlink(scene.folder()) == target);
        EXPECT_EQ(names(scene.parent()), sorted({"kept", "kept." + scene.id()}));
    }
}

// Watches K from the Linux side, the way another program of the user could act: at the first close
// of K's marker (after the launcher has read it), a link prepared outside K is renamed over the
// marker in one step. inotify queues events in the order they happened, so the queue also tells
// whether the launcher's marker was still in place when the link replaced it: no deletion or
// rename of the marker, and no move of K, came before the link arrived.
class MarkerSwap {
public:
    MarkerSwap(fs::path folder, fs::path link) : folder_(std::move(folder)), link_(std::move(link))
    {
        descriptor_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (descriptor_ < 0 ||
            inotify_add_watch(descriptor_, folder_.c_str(),
                              IN_CLOSE_NOWRITE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF) < 0)
            throw std::runtime_error("cannot watch " + folder_.string());
        watcher_ = std::thread([this] { watch(); });
    }
    ~MarkerSwap()
    {
        stop();
        close(descriptor_);
    }
    MarkerSwap(const MarkerSwap&) = delete;
    MarkerSwap& operator=(const MarkerSwap&) = delete;

    // Reads what is still queued and stops watching.
    void stop()
    {
        if (!watcher_.joinable())
            return;
        stopping_ = true;
        watcher_.join();
    }
    // The link took the marker's place while the launcher's marker was still there.
    bool inTime() const { return swapped_ && linkArrived_ && !markerGoneFirst_; }
    // The events seen, for failure messages.
    const std::string& story() const { return story_; }

private:
    void watch()
    {
        alignas(inotify_event) char buffer[8192];
        for (;;) {
            pollfd ready{descriptor_, POLLIN, 0};
            bool waiting = poll(&ready, 1, 10) > 0;
            if (!waiting) {
                if (stopping_)
                    return;
                continue;
            }
            ssize_t length = read(descriptor_, buffer, sizeof buffer);
            for (ssize_t at = 0; at < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                take(*event);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    void take(const inotify_event& event)
    {
        std::string name = event.len > 0 ? event.name : "";
        bool marker = name == markerName;
        bool moved = (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0;
        if (marker || moved)
            story_ += " " + (marker ? name : std::string("K")) + ":0x" + hex(event.mask);
        if (!swapTried_) {
            if (marker && (event.mask & IN_CLOSE_NOWRITE) != 0) {
                swapTried_ = true;
                swapped_ = std::rename(link_.c_str(), (folder_ / markerName).c_str()) == 0;
                story_ += swapped_ ? " [swapped]" : " [swap failed]";
            }
            return;
        }
        if (linkArrived_)
            return;
        if (marker && (event.mask & IN_MOVED_TO) != 0)
            linkArrived_ = true;
        else if ((marker && (event.mask & (IN_DELETE | IN_MOVED_FROM)) != 0) ||
                 (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0)
            markerGoneFirst_ = true;
    }

    static std::string hex(std::uint32_t mask)
    {
        char text[16];
        std::snprintf(text, sizeof text, "%x", mask);
        return text;
    }

    fs::path folder_;
    fs::path link_;
    int descriptor_ = -1;
    std::thread watcher_;
    std::atomic<bool> stopping_{false};
    bool swapTried_ = false;
    bool swapped_ = false;
    bool linkArrived_ = false;
    bool markerGoneFirst_ = false;
    std::string story_;
};

// A damaged K of this payload (an entry removed) is retired by a first run; its marker is swapped
// for a link to a file elsewhere between the launcher's reading it and its deletion. The file holds
// the payload's identity, so whatever the launcher checks after the swap still reads as the marker:
// only the deletion itself can tell, and it must not follow the link.
TEST(KeptFolderLinks, AMarkerSwappedForALinkBeforeRetiringKeepsTheLinksTarget)
{
    constexpr int attempts = 5;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        // A large entry, so that unpacking keeps the first run busy between its checks.
        Scene::Options options;
        options.files.emplace_back("lib/large.bin", std::string(16u << 20, 'L'));
        Scene scene(options);
        scene.firstRun();
        fs::remove(scene.folder() / "readme.txt");
        fs::path outside = scene.root() / "outside";
        writeFile(outside / "canary.txt", scene.id());
        Snapshot before = snapshot(outside);
        fs::path link = scene.root() / "swap" / "marker-link";
        fs::create_directories(link.parent_path());
        fs::create_symlink(outside / "canary.txt", link);

        MarkerSwap swap(scene.folder(), link);
        WineRun run = scene.run(scene.exe(), scene.report(), 0x5A);
        swap.stop();

        // Whether or not the swap came in time, nothing outside may change.
        ASSERT_EQ(changes(before, snapshot(outside)), std::vector<std::string>{}) << "inotify events:" << swap.story();
        expectQuietStatus(run, 0x5A);
        expectRanFromCompleteOrOwn(scene, childFolder(scene.report()));
        if (swap.inTime())
            return;
        std::printf("attempt %d: the link came too late:%s\n", attempt, swap.story().c_str());
    }
    FAIL() << "in " << attempts << " attempts the link never replaced the marker before the launcher removed it or moved K";
}

// ---- Owners and access ---------------------------------------------------------------------------

// A path's security as the system reads it back, from security_report.exe.
struct Security {
    std::string user;
    std::string owner;
    // "TYPE FLAGS MASK SID" per ACE, in order.
    std::vector<std::string> aces;
    std::string text;
};

Security securityOf(const fs::path& path)
{
    WineJob job;
    job.app = cleanupBuild() / "security_report.exe";
    job.commandLine = "security_report \"" + windowsPath(path) + "\"";
    WineRun run = runUnderWine(job);
    if (run.status != 0)
        throw std::runtime_error("security_report failed for " + path.string() + ": " + run.err);
    auto report = parseReport(run.out);
    return {reportValue(report, "user"), reportValue(report, "owner"), reportValues(report, "ace"), run.out};
}

constexpr unsigned accessAllowedAceType = 0;
constexpr std::uint32_t fullControl = 0x1F01FF;
const char systemSid[] = "S-1-5-18";

// A complete copy of this payload's folder, made from Linux as the test's own user with mode 755
// (what wine reports as owned by the current user, with read access for everyone), then changed.
struct Premade {
    const char* what;
    // Applied with chown/chmod to the copy at K and, when asked, to a second copy at K.<identity>.
    const char* atKept;
    const char* atHashed;
    // Where the child runs from: K, K.<identity> or (empty) a folder of its own.
    const char* runsFrom;
};

void applyShell(const char* change, const fs::path& path)
{
    if (change == nullptr || *change == 0)
        return;
    std::string command = std::string(change) + " " + shellQuoted(path);
    if (runTool(command, true).status != 0)
        throw std::runtime_error(command + " failed");
}

// A folder at K or K.<identity> is used only when its owner is the current user and nobody else
// may write into it: someone else's folder with a copied marker and files of the packed sizes runs
// nothing, and is not touched.
TEST(KeptFolderOwnership, FoldersOfAnotherOwnerOrWritableByOthersArePassedOver)
{
    const Premade cases[] = {
        {"the user's own copy (the control: used)", "", nullptr, "kept"},
        {"K owned by nobody", "chown -R nobody", nullptr, "hashed"},
        {"K writable by everyone (777)", "chmod 777", nullptr, "hashed"},
        {"K writable by others (o+w)", "chmod o+w", nullptr, "hashed"},
        {"K owned by nobody, K.<identity> writable by everyone", "chown -R nobody", "chmod 777", ""},
        {"K writable by others, K.<identity> owned by nobody", "chmod o+w", "chown -R nobody", ""},
    };
    Scene scene;
    scene.firstRun();
    fs::path pristine = scene.root() / "pristine";
    fs::rename(scene.folder(), pristine);
    for (const Premade& premade : cases) {
        SCOPED_TRACE(premade.what);
        fs::remove_all(scene.parent());
        auto place = [&](const fs::path& at, const char* change) {
            fs::create_directories(at.parent_path());
            fs::copy(pristine, at, fs::copy_options::recursive);
            fs::permissions(at, fs::perms(0755));
            applyShell(change, at);
        };
        place(scene.folder(), premade.atKept);
        if (premade.atHashed != nullptr)
            place(scene.hashed(), premade.atHashed);
        Snapshot kept = snapshot(scene.folder());
        Snapshot hashed = snapshot(scene.hashed());

        fs::remove(scene.report());
        WineRun run = scene.run(scene.exe(), scene.report(), 0x33);

        expectQuietStatus(run, 0x33);
        fs::path from = childFolder(scene.report());
        std::string expected = premade.runsFrom;
        if (expected == "kept") {
            EXPECT_EQ(from, scene.folder());
        } else if (expected == "hashed") {
            EXPECT_EQ(from, scene.hashed());
            EXPECT_EQ(scene.incomplete(scene.hashed()), "");
        } else {
            EXPECT_FALSE(from.empty());
            EXPECT_NE(from, scene.folder());
            EXPECT_NE(from, scene.hashed());
            EXPECT_EQ(from.parent_path(), scene.parent());
            EXPECT_FALSE(fs::exists(from)) << from;
        }
        EXPECT_EQ(changes(kept, snapshot(scene.folder())), std::vector<std::string>{});
        if (premade.atHashed != nullptr)
            EXPECT_EQ(changes(hashed, snapshot(scene.hashed())), std::vector<std::string>{});
        std::set<std::string> allowed = {"kept", "kept." + scene.id()};
        for (const std::string& name : names(scene.parent()))
            EXPECT_TRUE(allowed.count(name) == 1) << name;
    }
}

// The folder a first run makes (and keeps) gives full control to the current user and SYSTEM only,
// and the current user owns it, as the system's own calls read it back. wine keeps no descriptor
// here: it maps the list to Unix mode bits (0750 for this one: the Unix group, which no Windows
// program sees, keeps read access) and builds what it reports from them, without the protected
// flag. On the Linux side, then, nobody but the owner may write, and others have no access at all.
TEST(KeptFolderOwnership, TheFolderAFirstRunMakesIsTheUsersAlone)
{
    Scene scene;
    scene.firstRun();

    Security security = securityOf(scene.folder());

    EXPECT_EQ(security.owner, security.user) << security.text;
    std::vector<std::string> granted;
    for (const std::string& ace : security.aces) {
        unsigned type = 0, flags = 0;
        unsigned long mask = 0;
        char sid[200] = "";
        if (std::sscanf(ace.c_str(), "%u %u %lx %199s", &type, &flags, &mask, sid) != 4)
            ADD_FAILURE() << "unreadable ACE " << ace;
        // Denied entries take rights away; only what is granted, and to whom, can widen access.
        if (type == accessAllowedAceType)
            granted.push_back(std::string(sid) + (mask == fullControl ? " full" : " partial"));
    }
    EXPECT_EQ(sorted(granted), sorted({security.user + " full", std::string(systemSid) + " full"})) << security.text;
    fs::perms mode = fs::status(scene.folder()).permissions();
    EXPECT_EQ(static_cast<unsigned>(mode & (fs::perms::group_write | fs::perms::others_all)), 0u)
        << "mode " << std::oct << static_cast<unsigned>(mode);
}

// ---- Leftovers -----------------------------------------------------------------------------------

// The leftover name table that talvek-pack clean passes, here against the launcher's own sweep: a
// first run removes exactly the folders the table calls leftovers.
TEST(KeptFolderLeftovers, AFirstRunSweepsExactlyTheLeftoversOfTheNameTable)
{
    Scene scene;
    std::vector<std::string> stay = {"kept"};
    for (const auto& name : talvek::contracttest::leftoverNameCases) {
        std::string folder = std::string("kept") + name.afterKeptName;
        writeFile(scene.parent() / folder / "lib" / "runtime.dll", "half written");
        if (!name.leftover)
            stay.push_back(folder);
    }

    WineRun run = scene.run(scene.exe(), scene.report(), 0x7FFFFFFFu);

    expectQuietStatus(run, 0x7FFFFFFFu);
    EXPECT_EQ(childFolder(scene.report()), scene.folder());
    EXPECT_EQ(names(scene.parent()), sorted(stay));
    for (const std::string& name : stay)
        if (name != "kept" && fs::exists(scene.parent() / name / "lib" / "runtime.dll"))
            EXPECT_EQ(readFile(scene.parent() / name / "lib" / "runtime.dll"), "half written") << name;
}

// ---- A full disk ---------------------------------------------------------------------------------

// TEMP on a 3 MiB tmpfs and a payload larger than that (random bytes, which no level compresses,
// so the packed .exe lives outside it): a first run fails with the unpack-write error, and removes
// its unpacking folder before it ends, three times over, after sweeping a leftover of an ended run
// first. Once space is freed, the next run unpacks and keeps K.
TEST(KeptFolderDiskFull, FailedFirstRunsLeaveNothingAndARunAfterSpaceIsFreedKeepsTheFolder)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small file system needs root";
    Scene::Options options;
    options.keptBelowTemp = "kept";
    std::mt19937_64 random(26);
    std::string noise(4u << 20, '\0');
    for (char& byte : noise)
        byte = static_cast<char>(random());
    options.files.emplace_back("data/noise.bin", noise);
    Scene scene(options);
    SmallDisk disk(scene.temp(), "3m");
    if (!disk.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs at TEMP here: " << disk.error();
    writeFile(scene.temp() / "kept.unpacking_4001_1" / "lib" / "runtime.dll", std::string(300000, 'h'));

    for (int run = 1; run <= 3; ++run) {
        SCOPED_TRACE("failed first run " + std::to_string(run));
        WineRun failed = scene.run(scene.exe(), scene.report(), 0);
        EXPECT_EQ(failed.status, 2u) << std::hex << failed.status;
        EXPECT_EQ(failed.out, "");
        EXPECT_EQ(failed.err, crlf("Error, couldn't unpack file to target path. ([Error 112] " + systemText(112) + ")\n"));
        EXPECT_FALSE(fs::exists(scene.report()));
        EXPECT_EQ(names(scene.temp()), std::vector<std::string>{});
    }

    disk.resize("64m");
    WineRun run = scene.run(scene.exe(), scene.report(), 0x44);
    expectQuietStatus(run, 0x44);
    EXPECT_EQ(childFolder(scene.report()), scene.folder());
    EXPECT_EQ(scene.incomplete(scene.folder()), "");
    EXPECT_EQ(names(scene.temp()), std::vector<std::string>{"kept"});
}

// ---- The entry list's bounds ---------------------------------------------------------------------

// A copy of the launcher that is handed its settings resource ending right before an unreadable
// page: the complete-folder check of a second run reads no further than the last packed entry, and
// starts the child.
TEST(KeptFolderBounds, TheCompleteFolderCheckStopsAtTheLastPackedEntry)
{
    Scene::Options options;
    options.launcher = cleanupBuild() / "settings_at_page_end_launcher.exe";
    Scene scene(options);
    scene.firstRun();

    WineRun run = scene.run(scene.exe(), scene.report(), 0x0BADF00Du, " second");

    expectQuietStatus(run, 0x0BADF00Du);
    EXPECT_EQ(childFolder(scene.report()), scene.folder());
    EXPECT_EQ(names(scene.parent()), std::vector<std::string>{"kept"});
}

// ---- Listings ------------------------------------------------------------------------------------

// A copy of the launcher whose listings are refused FindExInfoBasic, as on Windows Vista and
// Server 2008: a per-run folder still goes at the end, a first run still sweeps leftovers of ended
// runs, and a damaged kept folder is still retired whole.
TEST(KeptFolderListings, WithFindExInfoBasicRefusedEveryFolderIsStillRemoved)
{
    Scene::Options options;
    options.launcher = cleanupBuild() / "standard_listing_launcher.exe";
    Scene scene(options);
    {
        SCOPED_TRACE("a per-run folder");
        fs::path perRun = scene.root() / "bin" / "per-run.exe";
        pack(scene.app(), perRun, "{TEMP}\\onefile_{PID}_{TIME}", options.launcher);
        WineRun run = scene.run(perRun, scene.report("per-run"), 0x11);
        expectQuietStatus(run, 0x11);
        fs::path from = childFolder(scene.report("per-run"));
        EXPECT_EQ(from.parent_path(), scene.temp());
        EXPECT_TRUE(std::regex_match(from.filename().string(), std::regex("onefile_" + std::to_string(run.pid) + "_[0-9]+")))
            << from;
        EXPECT_EQ(names(scene.temp()), std::vector<std::string>{});
    }
    {
        SCOPED_TRACE("leftovers of ended runs");
        for (const std::string& name : std::vector<std::string>{"kept.unpacking_4001_1", "kept.removing_4001_1",
                                                                "kept." + scene.id() + ".unpacking_4001_1"})
            writeFile(scene.parent() / name / "lib" / "runtime.dll", "half written");
        WineRun run = scene.run(scene.exe(), scene.report("first"), 0x12);
        expectQuietStatus(run, 0x12);
        EXPECT_EQ(childFolder(scene.report("first")), scene.folder());
        EXPECT_EQ(names(scene.parent()), std::vector<std::string>{"kept"});
    }
    {
        SCOPED_TRACE("a damaged kept folder");
        fs::remove(scene.folder() / "readme.txt");
        WineRun run = scene.run(scene.exe(), scene.report("repair"), 0x13);
        expectQuietStatus(run, 0x13);
        EXPECT_EQ(childFolder(scene.report("repair")), scene.folder());
        EXPECT_EQ(scene.incomplete(scene.folder()), "");
        EXPECT_EQ(names(scene.parent()), std::vector<std::string>{"kept"});
    }
}

// ---- Templates outside the user's own folders ----------------------------------------------------

// What snapshot sees below dir, without dir itself: the canaries of every run come and go in the
// current folder and TEMP, and leave their times behind.
Snapshot below(const fs::path& dir)
{
    Snapshot entries = snapshot(dir);
    entries.erase(".");
    return entries;
}

// exe with its settings resource carrying `spec` as a kept folder's template: what talvek-pack
// refuses to write, made here to test the launcher's own check.
void rewriteKeptTemplate(const fs::path& exe, const std::string& spec)
{
    std::string image = readFile(exe);
    std::span bytes(reinterpret_cast<const std::uint8_t*>(image.data()), image.size());
    auto settings = talvek::pack::unpackSettingsOf(bytes);
    if (!settings)
        throw std::runtime_error(exe.string() + " carries no unpack settings");
    settings->spec = std::u16string(spec.begin(), spec.end());
    settings->kept = true;
    std::vector<std::uint8_t> resource = talvek::pack::encodeUnpackSettings(*settings);
    std::vector<std::uint8_t> edited = talvek::pe::setResource(bytes, talvek::pack::unpackSettingsKey, resource);
    writeFile(exe, std::string_view(reinterpret_cast<const char*>(edited.data()), edited.size()));
}

// A kept template that does not start with {TEMP}, {CACHE_DIR} or {HOME} and a folder name below
// it: the launcher runs as a per-run launcher would ({TEMP}\onefile_<pid>_<time>, gone at the end),
// writes nothing into the current folder and uses no folder found there, such as a complete copy
// at the place {PROGRAM_BASE}.cache\v1 names when the program is typed without its folder.
TEST(KeptFolderTemplates, AKeptTemplateOutsideTheUsersOwnFoldersRunsPerRun)
{
    const char* const specs[] = {"apps\\kept", "{PROGRAM_BASE}.cache\\v1", "{TEMP}\\..\\escape", "{TEMP}"};
    for (const char* spec : specs) {
        SCOPED_TRACE(spec);
        Scene scene;
        scene.firstRun();
        fs::path cwd = scene.root() / "cwd";
        fs::create_directories(cwd);
        fs::create_directories(cwd / "fendral.cache");
        fs::rename(scene.folder(), cwd / "fendral.cache" / "v1");
        fs::remove_all(scene.parent());
        rewriteKeptTemplate(scene.exe(), spec);
        Snapshot cwdBefore = below(cwd);
        std::vector<std::string> rootBefore = names(scene.root());

        WineJob job;
        job.app = scene.exe();
        job.commandLine = "fendral one";
        job.cwd = cwd;
        WineRun run = scene.run(job, scene.report(), 0xFEDCBA98u);

        expectQuietStatus(run, 0xFEDCBA98u);
        fs::path from = childFolder(scene.report());
        EXPECT_EQ(from.parent_path(), scene.temp());
        EXPECT_TRUE(std::regex_match(from.filename().string(), std::regex("onefile_" + std::to_string(run.pid) + "_[0-9]+")))
            << from;
        if (fs::exists(scene.report()))
            EXPECT_EQ(sorted(reportValues(parseReport(readFile(scene.report())), "file")), scene.childFiles(false));
        EXPECT_EQ(names(scene.temp()), std::vector<std::string>{});
        EXPECT_EQ(changes(cwdBefore, below(cwd)), std::vector<std::string>{});
        EXPECT_EQ(names(scene.root()), rootBefore);
    }
}

} // namespace
