/*
 * Builds a throwaway folder tree for one launcher run and inspects it afterwards. The constructor
 * lays down the folders and the canary files, job points a run at them, and the query methods then
 * look for the report and for folders named after the run's pid. strayWrites compares the tree
 * with what the constructor made, so it is meant to be called once the run is over.
 */
#include "scene.h"

#include <algorithm>
#include <regex>

namespace talvek::test {

namespace {

const char canaryText[] = "written before the run; no run may touch it\n";

// Has to match fileTree's listing in order and format. The 44 is the length of canaryText with its
// newline, so a change to that text needs a change here.
std::vector<std::string> canaryTree()
{
    return {"deeper/", "deeper/keep.txt 44", "keep.txt 44"};
}

} // namespace

// temp_ is derived from root(), which works because root_ is declared before it and so initialised
// first.
Scene::Scene(std::string_view prefix) : root_(prefix), temp_(root() / "temp")
{
    fs::create_directories(temp());
    fs::create_directories(cwd());
    fs::create_directories(exe().parent_path());
    writeFile(root() / "canary" / "keep.txt", canaryText);
    writeFile(root() / "canary" / "deeper" / "keep.txt", canaryText);
}

WineJob Scene::job(const fs::path& app) const
{
    WineJob job;
    job.app = app;
    job.cwd = cwd();
    job.temp(temp());
    job.set("TALVEK_PROBE_REPORT", windowsPath(report()));
    return job;
}

std::vector<std::pair<std::string, std::string>> Scene::probeReport() const
{
    if (!fs::exists(report()))
        return {};
    return parseReport(readFile(report()));
}

std::string Scene::targetPrefix(std::uint32_t pid) const
{
    return windowsPath(temp()) + "\\onefile_" + std::to_string(pid) + "_";
}

fs::path Scene::leftTarget(std::uint32_t pid) const
{
    // The closing underscore keeps pid 12 from matching a folder of pid 123.
    const std::string prefix = "onefile_" + std::to_string(pid) + "_";
    if (!fs::is_directory(temp()))
        return {};
    for (const auto& entry : fs::directory_iterator(temp()))
        if (entry.path().filename().string().rfind(prefix, 0) == 0)
            return entry.path();
    return {};
}

std::vector<std::string> Scene::strayWrites(std::uint32_t pid) const
{
    std::vector<std::string> stray;
    // Matched against the whole name, so onefile_12_7 belongs to pid 12 while onefile_12_7x is
    // stray.
    const std::regex ownTarget("onefile_" + std::to_string(pid) + "_[0-9]+");
    if (fs::is_directory(temp())) {
        for (const auto& entry : fs::directory_iterator(temp())) {
            std::string name = entry.path().filename().string();
            if (!entry.is_directory() || !std::regex_match(name, ownTarget))
                stray.push_back("temp/" + name);
        }
    }
    for (const std::string& file : fileTree(cwd()))
        stray.push_back("cwd/" + file);
    // The listing shows added, missing or resized files, the reads a rewrite of equal length. The
    // listing comes first, so a missing file is reported before anything tries to read it.
    if (fileTree(root() / "canary") != canaryTree() || readFile(root() / "canary" / "keep.txt") != canaryText ||
        readFile(root() / "canary" / "deeper" / "keep.txt") != canaryText)
        stray.push_back("canary changed");
    // The way down from the root to the temporary folder holds nothing but the next step.
    fs::path relativeTemp = temp().lexically_relative(root());
    // With the default root/temp only root is examined here. After useTemp(root/a/b), root may
    // also hold a, and root/a only b.
    fs::path along = root();
    for (const fs::path& step : relativeTemp) {
        if (!fs::is_directory(along))
            break;
        for (const auto& entry : fs::directory_iterator(along)) {
            std::string name = entry.path().filename().string();
            bool known = name == step.string() ||
                         (along == root() && (name == "temp" || name == "cwd" || name == "canary" || name == "bin" ||
                                              name == "report.txt"));
            if (!known)
                stray.push_back((along / name).lexically_relative(root()).string());
        }
        along /= step;
    }
    for (const auto& entry : fs::directory_iterator(exe().parent_path()))
        if (entry.path() != exe())
            stray.push_back("bin/" + entry.path().filename().string());
    return stray;
}

const std::string& probeBytes()
{
    static const std::string bytes = readFile(probeExe());
    return bytes;
}

} // namespace talvek::test
