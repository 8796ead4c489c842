// Shared test support: payloads, launcher executables, and runs of Windows programs under wine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "container.h"
#include "files.h"

namespace talvek::test {

namespace fs = std::filesystem;

// Products of the cross build.
fs::path windowsBuild();
fs::path launcherTemplate();
// The launcher template that sees one processor in its affinity mask.
fs::path oneCoreLauncherTemplate();
fs::path probeExe();
fs::path wrunExe();
fs::path sourceDir();

// The Windows name of a Linux path under wine ("Z:" and backslashes).
std::string windowsPath(const fs::path& path);

// A copy of the launcher template at path, with resource as its attached data.
void makeLauncher(const fs::path& path, std::string_view resource);
// `templatePath` with `resource` attached, written to `path` the way talvek-pack makes launcher
// programs (talvek::pack::attach); throws what it throws.
void attachResource(const fs::path& templatePath, std::string_view resource, const fs::path& path);
// A launcher at path whose first entry is the probe child, followed by entries.
void makeProbeLauncher(const fs::path& path, const std::vector<TestEntry>& entries = {});

// Files below dir, relative with forward slashes, each with its size: "a/b.txt 12".
std::vector<std::string> fileTree(const fs::path& dir);

// Every run plants canaries (a file, and a folder with files two levels deep) in its current
// folder, in the folder its TEMP names and in that folder's parent, and checks them when the run
// has ended: a run that deleted or changed any of them throws, naming what it touched. The
// canaries are gone again when runUnderWine returns, so a test sees the folders as it left them.
struct WineJob {
    fs::path app;
    // The exact command line; empty means the app's Windows path in quotes.
    std::string commandLine;
    // The current folder; empty means a fresh scratch folder, never the test's own.
    fs::path cwd;
    // The Linux side of the temporary folder set by temp(), where canaries go.
    fs::path tempDir;
    std::vector<std::pair<std::string, std::string>> environment;
    std::vector<std::string> unset;
    bool standardHandles = true;
    unsigned timeoutMs = 120000;

    // Points TEMP and TMP at dir, as the launcher's temporary folder.
    WineJob& temp(const fs::path& dir);
    WineJob& set(std::string name, std::string value);
};

struct WineRun {
    std::string out;
    std::string err;
    std::uint32_t status = 0;
    std::uint32_t pid = 0;
    bool timedOut = false;
};

WineRun runUnderWine(const WineJob& job);

// The probe's report: "key=value" lines; keys may repeat (env=, file=).
std::vector<std::pair<std::string, std::string>> parseReport(std::string_view text);
std::string reportValue(const std::vector<std::pair<std::string, std::string>>& report, std::string_view key);
std::vector<std::string> reportValues(const std::vector<std::pair<std::string, std::string>>& report, std::string_view key);

// A host command run through the shell: its standard output (with standard error when asked)
// and its exit status, -1 when it did not exit normally.
struct ToolRun {
    int status = -1;
    std::string out;
};
ToolRun runTool(const std::string& command, bool withStandardError = false);
// A path as one shell word.
std::string shellQuoted(const fs::path& path);

// The system's own text for an error code, as the launcher gets it from FormatMessageA under wine.
std::string systemText(std::uint32_t code);

// Text-mode output of a Windows program: every line feed preceded by a carriage return.
std::string crlf(std::string_view text);

} // namespace talvek::test
