// One packed test application with a kept unpack folder, and the folders around its runs under
// wine: what the end-to-end tests of the kept folder set up, run and look at.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace talvek::test::kept {

using Files = std::vector<std::pair<std::string, std::string>>;

inline constexpr char markerName[] = ".onefile-complete";

// Where the launcher copies with replaced system calls of tests/windows/cleanup are built.
fs::path cleanupBuild();

// The files beside the probe in the test application: a folder two levels deep, a file large
// enough to be written in pieces, and small ones.
const Files& besideProbe();

// The folder `dir` as an application: probe.exe first, then files.
void makeApp(const fs::path& dir, const Files& files = besideProbe());

// Packs the folder app (probe.exe first) into exe with talvek-pack and the given path template;
// `more` adds options, as shell words.
void pack(const fs::path& app, const fs::path& exe, const std::string& spec, const fs::path& launcher = launcherTemplate(),
          const std::string& more = "");

// The payload's identity as the marker holds it: XXH64 of the attached data resource, 16 lowercase
// hexadecimal digits. Throws when exe's unpack settings are missing or carry another identity.
std::string identityOf(const fs::path& exe);

// A Windows path under wine ("Z:\a\b") as the Linux path it names.
fs::path linuxPath(std::string text);
// The folder the child ran from, from its report; empty when there is no report.
fs::path childFolder(const fs::path& report);

std::vector<std::string> sorted(std::vector<std::string> items);
// The names in a folder, sorted; none when it does not exist.
std::vector<std::string> names(const fs::path& dir);
// Each entry below root (and root itself, as "."), links not followed: kind, owner, size, inode,
// modification and change times, and where a link points. Equal snapshots mean nothing there was
// written, replaced, renamed, deleted or re-attributed.
using Snapshot = std::map<std::string, std::string>;
Snapshot snapshot(const fs::path& root);
// What differs from before to after, one line an entry ("gone x", "new x", "changed x"): empty
// when nothing does.
std::vector<std::string> changes(const Snapshot& before, const Snapshot& after);

// The application packed with a kept folder below TEMP (root/temp): K is TEMP/<keptBelowTemp>.
class Scene {
public:
    struct Options {
        std::string keptBelowTemp = "apps/kept";
        // The path template below {TEMP} when it is not keptBelowTemp itself (with variables, say),
        // and more options for the pack.
        std::string specBelowTemp = {};
        std::string packOptions = {};
        Files files = besideProbe();
        fs::path launcher = launcherTemplate();
        // Adds files to the application folder before it is packed.
        std::function<void(const fs::path& app)> addToApp = {};
    };

    Scene();
    explicit Scene(const Options& options);
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;
    ~Scene();

    fs::path root() const { return root_.path(); }
    fs::path temp() const { return root() / "temp"; }
    fs::path folder() const { return temp() / keptBelowTemp_; }
    fs::path parent() const { return folder().parent_path(); }
    fs::path hashed() const { return parent() / (folder().filename().string() + "." + id_); }
    fs::path app() const { return root() / "app"; }
    fs::path exe() const { return root() / "bin" / "fendral.exe"; }
    fs::path report(const std::string& name = "report") const { return root() / "reports" / (name + ".txt"); }
    const std::string& id() const { return id_; }
    // The path template the application was packed with.
    std::string spec() const;

    // The files the child sees beside itself, as the probe reports them.
    std::vector<std::string> childFiles(bool withMarker = true) const;
    // What is wrong with dir as this payload's complete kept folder: "" when nothing.
    std::string incomplete(const fs::path& dir) const;

    // Runs exe with TEMP at temp(), the probe reporting to report and ending with exitCode.
    WineRun run(const fs::path& exe, const fs::path& report, std::uint32_t exitCode, const std::string& arguments = "",
                const std::vector<std::pair<std::string, std::string>>& extra = {}) const;
    // The same, with the job's command line and current folder as given.
    WineRun run(WineJob job, const fs::path& report, std::uint32_t exitCode) const;
    // A first run of exe() that must leave K complete.
    void firstRun() const;

    // chattr +i: as root, permissions stop nothing; an immutable folder refuses new, removed and
    // renamed entries to anyone, and cannot be renamed itself. Undone before the scene goes.
    void makeImmutable(const fs::path& path);

private:
    TempDir root_{"talvek-kept"};
    std::string keptBelowTemp_;
    std::string specBelowTemp_;
    std::string id_;
    std::vector<fs::path> immutable_;
};

} // namespace talvek::test::kept
