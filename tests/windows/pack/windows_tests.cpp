// What only the Windows build of talvek-pack meets, under wine: clean (which onefile_<pid>_<time>
// folders go, which stay, and that deleting never reaches through a link), links in an
// application folder, and outputs that are inputs by another spelling or devices by name.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <cstdint>
#include <functional>

#include "cli_support.h"
#include "process_running.h"
#include "sample_app.h"

namespace talvek::packtest {
namespace {

using wintest::fileTimeCount;
using wintest::fileTimeNow;
using wintest::ownStartTime;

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

// The Linux path of a path under wine.
std::string unixPath(const fs::path& path)
{
    using UnixName = char*(CDECL*)(LPCWSTR);
    auto unixName = reinterpret_cast<UnixName>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
    if (unixName == nullptr)
        return {};
    char* name = unixName(path.c_str());
    std::string text = name != nullptr ? name : "";
    HeapFree(GetProcessHeap(), 0, name);
    return text;
}

// Runs a Unix program, which wine starts as such; its handle does not tell when it has ended,
// so the caller waits for what it does.
bool runUnix(const wchar_t* program, const std::string& commandLine)
{
    std::wstring line = utf8Path(commandLine).wstring();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return false;
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return true;
}

bool waitFor(const std::function<bool()>& condition)
{
    for (int wait = 0; wait < 500; ++wait) {
        if (condition())
            return true;
        Sleep(10);
    }
    return false;
}

// Under wine a Unix symbolic link is what a link inside a folder can be: wine cannot make
// junctions.
bool makeUnixLink(const fs::path& target, const fs::path& link)
{
    std::string folder = unixPath(link.parent_path());
    if (folder.empty())
        return false;
    if (!runUnix(L"Z:\\bin\\ln", "ln -s \"" + unixPath(target) + "\" \"" + folder + "/" + arg(link.filename()) + "\""))
        return false;
    return waitFor([&] { return GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES; });
}

// Removes a folder holding Unix links without following them, which wine's own deletion would.
void removeWithUnixLinks(const fs::path& folder)
{
    if (runUnix(L"Z:\\bin\\rm", "rm -rf \"" + unixPath(folder) + "\""))
        waitFor([&] { return GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES; });
}

bool has(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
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

TEST(PackWindows, FolderLinkInTheApplicationFolderIsRefused)
{
    TempDir scratch;
    writeFile(scratch / "app" / "main.exe", "MZ");
    writeFile(scratch / "elsewhere" / "data.txt", "outside");
    if (!makeUnixLink(scratch / "elsewhere", scratch / "app" / "linked"))
        GTEST_SKIP() << "links can be made here only under wine";
    fs::create_directory(scratch / "out");
    ToolRun run = runTool({"pack", arg(scratch / "app"), "--main", "main.exe", "-o", arg(scratch / "out" / "app.exe"),
                           "--launcher", arg(launcherTemplatePath())});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("linked: is a symbolic link or junction; links are not followed"), std::string::npos) << run.err;
    EXPECT_TRUE(fs::is_empty(scratch / "out"));
    removeWithUnixLinks(scratch.path());
}

fs::path upperCase(const fs::path& path)
{
    std::wstring text = path.wstring();
    for (wchar_t& c : text)
        c = static_cast<wchar_t>(towupper(c));
    return fs::path(text);
}

// Whether wine maps the port (COM1, LPT1) to a plain file rather than the host's device
// (scripts/setup names a file of the prefix for each), so that a talvek-pack that wrote to the
// port's name would reach no hardware.
bool portIsAFile(const wchar_t* port)
{
    wchar_t target[1024] = {};
    DWORD size = sizeof target;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, L"Software\\Wine\\Ports", port, RRF_RT_REG_SZ, nullptr, target, &size) !=
        ERROR_SUCCESS)
        return false;
    std::wstring unix = target;
    if (unix.empty() || unix[0] != L'/' || unix.rfind(L"/dev/", 0) == 0)
        return false;
    std::replace(unix.begin(), unix.end(), L'/', L'\\');
    DWORD attributes = GetFileAttributesW((L"Z:" + unix).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE));
}

TEST(PackWindowsOutput, CaseVariantsLinksAndDeviceNamesAreRefused)
{
    TempDir scratch;
    const PackInputs inputs = makePackInputs(scratch, sample::programBytes("main"));
    const std::string &launcher = inputs.launcher, &payload = inputs.payload, &packed = inputs.packed;
    bool linked = makeUnixLink(scratch / "template.exe", scratch / "out" / "template-link.exe");
    auto pack = [&](const fs::path& out) { return inputs.pack(out); };
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    std::vector<Case> cases = {
        {pack(upperCase(scratch / "app" / "main.exe")), "MAIN.EXE: lies inside the application folder"},
        {pack(L"\\\\?\\" + (scratch / "app" / "new.exe").wstring()), "new.exe: lies inside the application folder"},
        {pack(upperCase(scratch / "template.exe")), "TEMPLATE.EXE: is the launcher template ("},
        {{"attach", "--launcher", launcher, "--resource", payload, "-o", arg(upperCase(scratch / "payload.bin"))},
         "PAYLOAD.BIN: is the resource being attached ("},
        {{"extract", packed, arg(upperCase(scratch.path()))}, ": holds the file being extracted from ("},
        {pack(scratch / "out" / "con .txt"), "names the device con"},
        {pack("NUL"), "NUL: names the device NUL"},
    };
    if (portIsAFile(L"COM1") && portIsAFile(L"LPT1")) {
        cases.push_back({pack(scratch / "out" / "COM1"),
                         "COM1: names the device COM1 (Windows opens the device for that name, in any folder); -o names a file"});
        cases.push_back({pack(scratch / "out" / "lpt1.exe"), "lpt1.exe: names the device lpt1"});
    } else {
        ADD_FAILURE() << "the prefix's COM1 or LPT1 may lead to a device (scripts/setup maps them to files): not tried";
    }
    if (linked)
        cases.push_back({pack(scratch / "out" / "template-link.exe"), "template-link.exe: is the launcher template ("});
    std::vector<std::string> before = listTree(scratch.path());
    std::string templateBytes = readFile(scratch / "template.exe"), payloadBytes = readFile(scratch / "payload.bin");
    for (const Case& test : cases) {
        ToolRun run = runTool(test.arguments);
        EXPECT_EQ(run.status, 1) << test.message << ": " << run.err;
        EXPECT_NE(run.err.find(test.message), std::string::npos) << run.err;
        EXPECT_EQ(listTree(scratch.path()), before) << test.message;
        EXPECT_TRUE(readFile(scratch / "template.exe") == templateBytes) << test.message;
        EXPECT_TRUE(readFile(scratch / "payload.bin") == payloadBytes) << test.message;
        EXPECT_EQ(readFile(scratch / "app" / "main.exe"), sample::programBytes("main")) << test.message;
    }
    // The application folder by its extended-length name: an output inside is still refused, one
    // outside is written.
    std::string extended = arg(L"\\\\?\\" + (scratch / "app").wstring());
    ToolRun inside = runTool({"pack", extended, "--main", "main.exe", "-o", arg(scratch / "app" / "new.exe"), "--launcher", launcher});
    EXPECT_EQ(inside.status, 1) << inside.err;
    EXPECT_NE(inside.err.find("new.exe: lies inside the application folder"), std::string::npos) << inside.err;
    ToolRun outside = runTool({"pack", extended, "--main", "main.exe", "-o", arg(scratch / "out" / "app.exe"), "--launcher", launcher});
    EXPECT_EQ(outside.status, 0) << outside.err;
    if (linked)
        removeWithUnixLinks(scratch / "out");
}

} // namespace
} // namespace talvek::packtest
