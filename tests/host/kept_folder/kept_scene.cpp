/*
 * Builds a small application, packs it with talvek-pack, runs the result under wine and checks the
 * folder it unpacks into. The Scene constructor writes the application folder, packs it and keeps
 * the identity computed from the packed executable. firstRun then runs that executable, and
 * incomplete compares the unpacked folder with the application folder and the identity. snapshot
 * and changes need no Scene: taken before and after a step, they tell which entries it touched.
 */
#include "kept_scene.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <span>
#include <stdexcept>

#include "pe_image.h"
#include "unpack_settings.h"

// XXH64 from the zstd build that talvek-pack links (its names carry the ZSTD_ prefix).
extern "C" unsigned long long ZSTD_XXH64(const void* input, std::size_t length, unsigned long long seed);

namespace talvek::test::kept {

fs::path cleanupBuild()
{
    return windowsBuild() / "tests" / "windows" / "cleanup";
}

const Files& besideProbe()
{
    static const Files files = {
        {"lib/runtime.dll", std::string(70000, 'r')},
        {"lib/ext/module.pyd", "module"},
        {"data/settings.ini", "[main]\r\nmode=kept\r\n"},
        {"readme.txt", "read me\n"},
    };
    return files;
}

void makeApp(const fs::path& dir, const Files& files)
{
    writeFile(dir / "probe.exe", readFile(probeExe()));
    for (const auto& [name, bytes] : files)
        writeFile(dir / name, bytes);
}

void pack(const fs::path& app, const fs::path& exe, const std::string& spec, const fs::path& launcher,
          const std::string& more)
{
    // spec stands in single quotes so that the shell leaves its braces and backslashes alone; it
    // must not hold a single quote itself. `more` goes in unquoted, so the shell splits it into
    // words.
    std::string command = shellQuoted(TALVEK_PACK_BINARY) + " pack " + shellQuoted(app) + " --main probe.exe -o " +
                          shellQuoted(exe) + " --launcher " + shellQuoted(launcher) + " --level 1 --unpack-to '" +
                          spec + "' " + more;
    ToolRun run = runTool(command, true);
    if (run.status != 0)
        throw std::runtime_error(command + " failed with " + std::to_string(run.status) + ": " + run.out);
}

std::string identityOf(const fs::path& exe)
{
    std::string image = readFile(exe);
    // A view into image, not a copy, so image must stay alive and unchanged while bytes is in use.
    std::span bytes(reinterpret_cast<const std::uint8_t*>(image.data()), image.size());
    // Hashed here rather than taken from the settings or the packer's own code, so that a marker
    // matching it shows the identity really is the data's.
    auto resource = pe::findResourceView(bytes, pe::attachedDataKey);
    if (!resource)
        throw std::runtime_error(exe.string() + " has no attached data");
    std::uint64_t identity = ZSTD_XXH64(resource->data(), resource->size(), 0);
    auto settings = pack::unpackSettingsOf(bytes);
    if (!settings)
        throw std::runtime_error(exe.string() + " carries no unpack settings");
    if (settings->identity != identity)
        throw std::runtime_error(exe.string() + "'s unpack settings carry the identity " +
                                 pack::identityText(settings->identity) + ", its attached data has " +
                                 pack::identityText(identity));
    return pack::identityText(identity);
}

// Works on the text alone, without looking at the disk: "Z:\tmp\a\..\b" becomes "/tmp/b". Only an
// upper-case "Z:" is removed; another drive's letter stays in the result.
fs::path linuxPath(std::string text)
{
    if (text.rfind("Z:", 0) == 0)
        text.erase(0, 2);
    std::replace(text.begin(), text.end(), '\\', '/');
    return fs::path(text).lexically_normal();
}

fs::path childFolder(const fs::path& report)
{
    // An empty report counts as none. The empty path returned then equals no real folder, so
    // firstRun's comparison fails as it should.
    if (!fs::exists(report) || fs::file_size(report) == 0)
        return {};
    return linuxPath(reportValue(parseReport(readFile(report)), "self")).parent_path();
}

std::vector<std::string> sorted(std::vector<std::string> items)
{
    std::sort(items.begin(), items.end());
    return items;
}

std::vector<std::string> names(const fs::path& dir)
{
    std::vector<std::string> found;
    std::error_code error;
    // The overload with an error code answers false for a missing folder instead of throwing.
    if (fs::is_directory(dir, error))
        for (const auto& entry : fs::directory_iterator(dir))
            found.push_back(entry.path().filename().string());
    return sorted(found);
}

Snapshot snapshot(const fs::path& root)
{
    Snapshot entries;
    auto record = [&](const fs::path& path) {
        struct stat info {};
        // An entry that cannot be examined is left out, so a missing root gives an empty snapshot.
        if (lstat(path.c_str(), &info) != 0)
            return;
        // The change time is included because setting a file's modification time back still moves
        // it.
        std::string line = std::to_string(info.st_mode) + " uid" + std::to_string(info.st_uid) + " " +
                           std::to_string(info.st_size) + " " + std::to_string(info.st_ino) + " m" +
                           std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec) + " c" +
                           std::to_string(info.st_ctim.tv_sec) + "." + std::to_string(info.st_ctim.tv_nsec);
        if (S_ISLNK(info.st_mode))
            line += " -> " + fs::read_symlink(path).string();
        entries[path.lexically_relative(root).generic_string()] = line;
    };
    record(root);
    // symlink_status keeps a root that is itself a link from being entered; the iterator does not
    // follow links to folders by default either.
    if (fs::is_directory(fs::symlink_status(root)))
        for (const auto& entry : fs::recursive_directory_iterator(root))
            record(entry.path());
    return entries;
}

// Entries are matched by name, so a rename shows as one "gone" and one "new" line. The "new" lines
// come after all the others.
std::vector<std::string> changes(const Snapshot& before, const Snapshot& after)
{
    std::vector<std::string> found;
    for (const auto& [name, entry] : before) {
        auto now = after.find(name);
        if (now == after.end())
            found.push_back("gone " + name);
        else if (now->second != entry)
            found.push_back("changed " + name + ": " + entry + " | " + now->second);
    }
    for (const auto& [name, entry] : after)
        if (before.count(name) == 0)
            found.push_back("new " + name);
    return found;
}

Scene::Scene() : Scene(Options{}) {}

Scene::~Scene()
{
    // An immutable folder would keep the scratch folder from going.
    for (const fs::path& path : immutable_)
        runTool("chattr -i " + shellQuoted(path));
}

// The order matters: addToApp must finish before the pack to be included, and the identity can be
// read only from the packed file. Until id_ is set, hashed() gives a name without it.
Scene::Scene(const Options& options) : keptBelowTemp_(options.keptBelowTemp), specBelowTemp_(options.specBelowTemp)
{
    fs::create_directories(temp());
    fs::create_directories(exe().parent_path());
    fs::create_directories(report().parent_path());
    makeApp(app(), options.files);
    if (options.addToApp)
        options.addToApp(app());
    pack(app(), exe(), spec(), options.launcher, options.packOptions);
    id_ = identityOf(exe());
}

// With the default options this gives "{TEMP}\apps\kept". folder() still uses keptBelowTemp_, so a
// separate specBelowTemp_ has to expand to that same place.
std::string Scene::spec() const
{
    std::string below = specBelowTemp_.empty() ? keptBelowTemp_ : specBelowTemp_;
    std::replace(below.begin(), below.end(), '/', '\\');
    return "{TEMP}\\" + below;
}

std::vector<std::string> Scene::childFiles(bool withMarker) const
{
    std::vector<std::string> files;
    for (std::string line : fileTree(app())) {
        // fileTree ends folders with a slash and gives files as "name size"; only the files are
        // kept, as in "lib\ext\module.pyd 6".
        if (line.back() == '/')
            continue;
        std::replace(line.begin(), line.end(), '/', '\\');
        files.push_back(line);
    }
    if (withMarker)
        files.push_back(std::string(markerName) + " 16");
    // Sorted only after the slashes are replaced, since a backslash sorts after digits and
    // capitals but a slash before them.
    return sorted(files);
}

std::string Scene::incomplete(const fs::path& dir) const
{
    std::vector<std::string> expected = fileTree(app());
    expected.push_back(std::string(markerName) + " 16");
    // Names and sizes are compared first, so the byte comparison below opens only files known to
    // be in dir. fileTree's own order must be the sorted one for this to match.
    if (sorted(expected) != fileTree(dir))
        return dir.string() + " does not hold the payload's files and marker alone";
    for (const auto& entry : fs::recursive_directory_iterator(app()))
        if (entry.is_regular_file() && readFile(entry.path()) != readFile(dir / fs::relative(entry.path(), app())))
            return (dir / fs::relative(entry.path(), app())).string() + " has other bytes";
    if (readFile(dir / markerName) != id_)
        return "the marker holds \"" + readFile(dir / markerName) + "\", not " + id_;
    return "";
}

WineRun Scene::run(const fs::path& exe, const fs::path& report, std::uint32_t exitCode, const std::string& arguments,
                   const std::vector<std::pair<std::string, std::string>>& extra) const
{
    WineJob job;
    job.app = exe;
    // The arguments are appended as they are, so a non-empty string must begin with its own blank.
    job.commandLine = "\"" + windowsPath(exe) + "\"" + arguments;
    for (const auto& [name, value] : extra)
        job.set(name, value);
    return run(std::move(job), report, exitCode);
}

WineRun Scene::run(WineJob job, const fs::path& report, std::uint32_t exitCode) const
{
    char code[16];
    // Eight digits keep all 32 bits: 42 becomes "0x0000002A". With the prefix and the final null
    // that takes 11 of the 16 characters.
    std::snprintf(code, sizeof code, "0x%08X", exitCode);
    job.temp(temp()).set("TALVEK_PROBE_REPORT", windowsPath(report)).set("TALVEK_PROBE_EXIT", code);
    return runUnderWine(job);
}

void Scene::firstRun() const
{
    fs::path report = this->report("first");
    WineRun run = this->run(exe(), report, 0);
    // All three must hold: exit code 0, a child that ran from folder(), and complete contents
    // there. If only one of the first two fails, the message ends without a reason from
    // incomplete.
    if (run.status != 0 || childFolder(report) != folder() || !incomplete(folder()).empty())
        throw std::runtime_error("the first run did not leave a complete kept folder: status " +
                                 std::to_string(run.status) + ", " + run.out + run.err + incomplete(folder()));
    // Removed so that a later look at the "first" report cannot read this run's result.
    fs::remove(report);
}

void Scene::makeImmutable(const fs::path& path)
{
    if (runTool("chattr +i " + shellQuoted(path), true).status != 0)
        throw std::runtime_error("cannot make " + path.string() + " immutable");
    // Recorded only once chattr has succeeded, so the destructor clears just the flags set here.
    immutable_.push_back(path);
}

} // namespace talvek::test::kept
