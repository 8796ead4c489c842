/*
 * Builds launcher programs from templates of the cross build and runs Windows programs under wine.
 * A run is described by a WineJob, which is written out as a job file for wrun; wine starts wrun
 * with it, and wrun's status file together with the captured output becomes the WineRun. Canaries
 * are planted before the start and checked after the end, before any result is read. A failure is
 * thrown as std::runtime_error, and its text decides whether the run is tried again. The helpers
 * at the end parse reports and run host commands.
 */
#include "harness.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "attach.h"
#include "pe_image.h"

// POSIX leaves the declaration of environ to the program. Passing it on gives wine the test's
// whole environment; the job's own variables travel in the job file instead.
extern char** environ;

namespace talvek::test {

namespace {

// A variable that is unset or empty gives the fallback, which the callers here choose relative to
// the test's current folder.
fs::path requiredEnvironmentPath(const char* name, const char* fallback)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != 0 ? fs::path(value) : fs::path(fallback);
}

} // namespace

fs::path windowsBuild()
{
    return requiredEnvironmentPath("TALVEK_WINDOWS_BUILD", "build/windows");
}

fs::path sourceDir()
{
    return requiredEnvironmentPath("TALVEK_SOURCE_DIR", ".");
}

fs::path launcherTemplate()
{
    return windowsBuild() / "launcher" / "launcher.exe";
}

fs::path oneCoreLauncherTemplate()
{
    return windowsBuild() / "tests" / "windows" / "unpacking" / "one_core_launcher.exe";
}

fs::path probeExe()
{
    return windowsBuild() / "tests" / "windows" / "probe" / "probe.exe";
}

fs::path wrunExe()
{
    return windowsBuild() / "tests" / "windows" / "wrun" / "wrun.exe";
}

// The path need not exist, since it is only normalized as text: "/tmp/x/../job" becomes
// "Z:\tmp\job". That matters for files the run has yet to create, such as its status file.
std::string windowsPath(const fs::path& path)
{
    std::string text = fs::absolute(path).lexically_normal().string();
    std::replace(text.begin(), text.end(), '/', '\\');
    return "Z:" + text;
}

void attachResource(const fs::path& templatePath, std::string_view resource, const fs::path& path)
{
    // attach takes the resource as a file, so the bytes pass through a scratch folder that lives
    // until this function returns.
    TempDir scratch("talvek-attach");
    writeFile(scratch / "resource.bin", resource);
    pack::attach({.launcher = templatePath, .attachedData = scratch / "resource.bin", .output = path});
}

void makeLauncher(const fs::path& path, std::string_view resource)
{
    attachResource(launcherTemplate(), resource, path);
}

void makeProbeLauncher(const fs::path& path, const std::vector<TestEntry>& entries)
{
    std::vector<TestEntry> all{{u"probe.exe", readFile(probeExe())}};
    all.insert(all.end(), entries.begin(), entries.end());
    makeLauncher(path, quickContainer(entryStream(all)));
}

std::vector<std::string> fileTree(const fs::path& dir)
{
    return treeListing(dir, true);
}

WineJob& WineJob::temp(const fs::path& dir)
{
    // The Linux path is kept beside the two variables because canaries are planted from the Linux
    // side. Setting TEMP through set() alone leaves tempDir empty, and that folder then gets no
    // canaries.
    tempDir = dir;
    set("TEMP", windowsPath(dir));
    return set("TMP", windowsPath(dir));
}

WineJob& WineJob::set(std::string name, std::string value)
{
    // Entries are appended and never replaced, so a name set twice appears twice in the job file,
    // in the order of the calls.
    environment.emplace_back(std::move(name), std::move(value));
    return *this;
}

namespace {

// Under heavy load wine's process creation now and then fails inside wine itself (error 1359)
// before the program under test has run at all; such a start is tried again.
constexpr int wineStartAttempts = 3;
constexpr std::string_view wineInternalStartFailure = "wrun: cannot start the app (error 1359)";
// Now and then wine itself ends before wrun has run at all, silently (its own errors are muted):
// nothing was started, so that run, too, is tried again.
constexpr std::string_view wineEndedBeforeWrun = "wine ended before wrun ran";

const char canaryText[] = "planted before the run; no run may touch it\n";

// The canaries of one run. Their names carry a tag of their own, so runs that share a folder
// (concurrent launches with one TEMP) neither see nor remove each other's.
class Canaries {
public:
    // The process id tells test processes apart and the atomic counter tells runs within one
    // process apart: the first run of process 4242 gets "talvek-canary-4242-1".
    Canaries()
    {
        static std::atomic<unsigned> runs{0};
        tag_ = "talvek-canary-" + std::to_string(getpid()) + "-" + std::to_string(++runs);
    }
    Canaries(const Canaries&) = delete;
    Canaries& operator=(const Canaries&) = delete;
    ~Canaries()
    {
        // A canary that the run deleted is no error here. Nothing may throw, as this destructor
        // can run while the exception that reports the damage is already on its way.
        std::error_code ignored;
        for (const fs::path& dir : planted_) {
            fs::remove(dir / (tag_ + ".txt"), ignored);
            fs::remove_all(dir / tag_, ignored);
        }
    }

    // Plants in dir when it is an existing folder (not through a link) not planted in yet.
    void plant(const fs::path& dir)
    {
        std::error_code error;
        if (dir.empty() || !fs::is_directory(fs::symlink_status(dir, error)))
            return;
        // Normalizing makes two spellings such as /tmp/x and /tmp/y/../x compare equal, so a
        // current folder that is also the parent of TEMP is planted once.
        fs::path normal = fs::absolute(dir).lexically_normal();
        if (std::find(planted_.begin(), planted_.end(), normal) != planted_.end())
            return;
        writeFile(normal / (tag_ + ".txt"), canaryText);
        writeFile(normal / tag_ / "keep.txt", canaryText);
        writeFile(normal / tag_ / "deeper" / "keep.txt", canaryText);
        planted_.push_back(normal);
    }

    // What is missing or changed, one line each.
    std::vector<std::string> damage() const
    {
        std::vector<std::string> found;
        for (const fs::path& dir : planted_)
            for (const fs::path& file : {dir / (tag_ + ".txt"), dir / tag_ / "keep.txt", dir / tag_ / "deeper" / "keep.txt"}) {
                std::error_code error;
                // Links are not followed, so a canary replaced by a link or a folder counts as
                // gone, and readFile is reached only for a regular file.
                if (!fs::is_regular_file(fs::symlink_status(file, error)))
                    found.push_back(file.string() + " is gone");
                else if (readFile(file) != canaryText)
                    found.push_back(file.string() + " was changed");
            }
        return found;
    }

private:
    std::string tag_;
    std::vector<fs::path> planted_;
};

// Makes a single attempt. The scratch folder is declared before the canaries, so the canaries are
// removed first and the folder last, after the output and status have been read from it.
WineRun runUnderWineOnce(const WineJob& job)
{
    TempDir work("talvek-wine");
    fs::path cwd = job.cwd;
    if (cwd.empty()) {
        cwd = work / "cwd";
        fs::create_directories(cwd);
    }
    Canaries canaries;
    canaries.plant(cwd);
    if (!job.tempDir.empty()) {
        canaries.plant(job.tempDir);
        // A canary in the parent catches a run that deletes one level above its temporary folder.
        canaries.plant(fs::absolute(job.tempDir).lexically_normal().parent_path());
    }

    // Each setting takes one line, so a line feed inside a value would split it in two.
    std::string jobText = "app=" + windowsPath(job.app) + "\n";
    if (!job.commandLine.empty())
        jobText += "cmdline=" + job.commandLine + "\n";
    jobText += "cwd=" + windowsPath(cwd) + "\n";
    for (const auto& [name, value] : job.environment)
        jobText += "env=" + name + "=" + value + "\n";
    for (const std::string& name : job.unset)
        jobText += "unset=" + name + "\n";
    if (!job.standardHandles)
        jobText += "stdhandles=0\n";
    jobText += "timeout=" + std::to_string(job.timeoutMs) + "\n";
    // Both files lie in a folder made for this attempt, so neither exists until the run creates
    // it, and the checks below cannot meet leftovers of an earlier attempt.
    jobText += "status=" + windowsPath(work / "status") + "\n";
    jobText += "started=" + windowsPath(work / "started") + "\n";
    writeFile(work / "job", jobText);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::string outPath = (work / "out").string(), errPath = (work / "err").string();
    // Output goes to files because the loop below only polls for the child's end: with a pipe that
    // nobody reads, a talkative program would block once it was full.
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // wrun itself, too, runs in a scratch folder and never in the test's (the build tree's).
    std::string workPath = work.path().string();
    posix_spawn_file_actions_addchdir_np(&actions, workPath.c_str());
    std::string wrun = windowsPath(wrunExe()), jobPath = windowsPath(work / "job");
    char wine[] = "wine";
    char* argv[] = {wine, wrun.data(), jobPath.data(), nullptr};
    pid_t child = 0;
    // posix_spawnp returns the error number itself, which is why strerror is given spawned and not
    // errno.
    int spawned = posix_spawnp(&child, "wine", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        throw std::runtime_error("cannot start wine: " + std::string(std::strerror(spawned)));

    // wrun ends the program at its own time limit; this only guards against wine itself hanging.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(job.timeoutMs) + std::chrono::seconds(60);
    int waitStatus = 0;
    // With WNOHANG, waitpid returns 0 as long as the child runs. For the default limit of 120000
    // ms the deadline falls 180 seconds after the start.
    while (waitpid(child, &waitStatus, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            // This blocking wait reaps the killed child, so no zombie stays behind.
            waitpid(child, &waitStatus, 0);
            throw std::runtime_error("wine did not return for " + job.app.string());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    // Damage is checked before the status, so it is reported even when the program also failed in
    // another way.
    std::vector<std::string> damage = canaries.damage();
    if (!damage.empty()) {
        std::string lines;
        for (const std::string& line : damage)
            lines += "\n  " + line;
        throw std::runtime_error("the run of " + job.app.string() + " touched what is not its own:" + lines);
    }

    WineRun run;
    run.out = readFile(work / "out");
    run.err = readFile(work / "err");
    if (!fs::exists(work / "status")) {
        std::string ending = WIFEXITED(waitStatus) ? "wine exited with " + std::to_string(WEXITSTATUS(waitStatus))
                             : WIFSIGNALED(waitStatus) ? "wine was ended by signal " + std::to_string(WTERMSIG(waitStatus))
                                                       : "wine ended";
        // Without the started file wine ended before wrun ran: the program under test never started.
        std::string when = fs::exists(work / "started") ? "" : std::string(wineEndedBeforeWrun) + ", ";
        // The message quotes standard error in full because runUnderWine searches it for wrun's
        // start failure; without the quote such a start would not be tried again.
        throw std::runtime_error("wrun wrote no status for " + job.app.string() + " (" + when + ending +
                                 "); its stdout: \"" + run.out + "\"; its stderr: \"" + run.err + "\"");
    }
    // The exit code is read as hexadecimal and the process id as decimal: "exit=10" gives 16,
    // "pid=10" gives 10. Other keys are skipped, and a missing key leaves the default of its
    // field.
    for (const auto& [key, value] : parseReport(readFile(work / "status"))) {
        if (key == "exit")
            run.status = static_cast<std::uint32_t>(std::stoul(value, nullptr, 16));
        else if (key == "pid")
            run.pid = static_cast<std::uint32_t>(std::stoul(value));
        else if (key == "timeout")
            run.timedOut = value == "1";
    }
    return run;
}

} // namespace

WineRun runUnderWine(const WineJob& job)
{
    // Attempts count from 1, so the third failure is passed on, as is any failure without one of
    // the two texts. Repeating is right only for those: a program that had already run could have
    // changed the job's folders.
    for (int attempt = 1;; ++attempt) {
        try {
            return runUnderWineOnce(job);
        } catch (const std::runtime_error& error) {
            std::string_view what = error.what();
            bool notStarted = what.find(wineInternalStartFailure) != std::string_view::npos ||
                              what.find(wineEndedBeforeWrun) != std::string_view::npos;
            if (attempt == wineStartAttempts || !notStarted)
                throw;
        }
    }
}

// Lines are split at the first '=', so "env=A=B" gives the key "env" and the value "A=B". Lines
// without one are dropped, and the order is kept.
std::vector<std::pair<std::string, std::string>> parseReport(std::string_view text)
{
    std::vector<std::pair<std::string, std::string>> report;
    for (const std::string& line : lines(text)) {
        std::size_t equals = line.find('=');
        if (equals != std::string::npos)
            report.emplace_back(line.substr(0, equals), line.substr(equals + 1));
    }
    return report;
}

// The first match wins. A missing key gives a text such as "<missing pid>", so a failed comparison
// in a test names the key.
std::string reportValue(const std::vector<std::pair<std::string, std::string>>& report, std::string_view key)
{
    for (const auto& [name, value] : report)
        if (name == key)
            return value;
    return "<missing " + std::string(key) + ">";
}

std::vector<std::string> reportValues(const std::vector<std::pair<std::string, std::string>>& report, std::string_view key)
{
    std::vector<std::string> values;
    for (const auto& [name, value] : report)
        if (name == key)
            values.push_back(value);
    return values;
}

ToolRun runTool(const std::string& command, bool withStandardError)
{
    ToolRun run;
    // The redirection is added to the end of the command text, so in a list or pipeline it covers
    // the last command only.
    FILE* pipe = popen((command + (withStandardError ? " 2>&1" : " 2>/dev/null")).c_str(), "r");
    if (pipe == nullptr)
        throw std::runtime_error("cannot run " + command);
    char buffer[65536];
    std::size_t n = 0;
    // Reading goes on until the command closes its output, before pclose waits for it. Appending
    // by count keeps null bytes.
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        run.out.append(buffer, n);
    int status = pclose(pipe);
    // popen succeeds even when the shell cannot find the command; that shows up here as status
    // 127.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::string shellQuoted(const fs::path& path)
{
    return "'" + path.string() + "'";
}

std::string systemText(std::uint32_t code)
{
    WineJob job;
    job.app = windowsBuild() / "tests" / "windows" / "syserr" / "syserr.exe";
    // This replaces the whole command line, so it has to begin with a program name: code 5 gives
    // "syserr 5".
    job.commandLine = "syserr " + std::to_string(code);
    WineRun run = runUnderWine(job);
    if (run.status != 0)
        throw std::runtime_error("syserr failed for " + std::to_string(code) + ": " + run.err);
    return run.out;
}

// A carriage return already present is not noticed: "a\r\n" becomes "a\r\r\n", as text mode itself
// would write it.
std::string crlf(std::string_view text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

} // namespace talvek::test
