// The surroundings of one launcher run under wine: its own temporary folder, current directory,
// report file and a canary folder beside them, so that whatever a run writes where it must not
// shows up afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "harness.h"

namespace talvek::test {

class Scene {
public:
    explicit Scene(std::string_view prefix = "talvek-scene");
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    const fs::path& root() const { return root_.path(); }
    // The launcher's temporary folder: root/temp unless useTemp chose another.
    const fs::path& temp() const { return temp_; }
    // Makes path, which must lie below root, the temporary folder of later jobs; it is not created.
    void useTemp(const fs::path& path) { temp_ = path; }
    fs::path cwd() const { return root() / "cwd"; }
    fs::path report() const { return root() / "report.txt"; }
    // Where the launcher under test goes.
    fs::path exe() const { return root() / "bin" / "app.exe"; }

    // A job for app with this scene's temporary folder, current directory and report file.
    WineJob job(const fs::path& app) const;
    // The probe's report, empty when it wrote none.
    std::vector<std::pair<std::string, std::string>> probeReport() const;
    // The Windows path that every target directory of the launcher with this pid starts with.
    std::string targetPrefix(std::uint32_t pid) const;
    // The target directory the run with pid left in the temporary folder, or an empty path.
    fs::path leftTarget(std::uint32_t pid) const;

    // Everything the run with pid wrote outside its target directory: a file or folder in the
    // temporary folder other than onefile_<pid>_<digits>, anything in the current directory, a
    // change to the canary, or anything new beside them or along the way down to the temporary
    // folder. Empty when there is none.
    std::vector<std::string> strayWrites(std::uint32_t pid) const;

private:
    TempDir root_;
    fs::path temp_;
};

// The probe as packed into every test payload.
const std::string& probeBytes();

} // namespace talvek::test
