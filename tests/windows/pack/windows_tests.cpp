// What only the Windows build of talvek-pack meets when it packs, under wine: links in an
// application folder, and outputs that are inputs by another spelling or devices by name. clean's
// tests are in clean_test.cpp.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <cstdint>
#include <functional>

#include "cli_support.h"
#include "sample_app.h"
#include "unix_links.h"

namespace talvek::packtest {
namespace {

using wintest::makeUnixLink;
using wintest::removeWithUnixLinks;

// The link sits inside the folder to be packed and its target outside it. The refusal has to name
// the link and leave nothing in the output folder, not even a partial file.
TEST(PackWindows, FolderLinkInTheApplicationFolderIsRefused)
{
    TempDir scratch;
    writeFile(scratch / "app" / "main.exe", "MZ");
    writeFile(scratch / "elsewhere" / "data.txt", "outside");
    // A false return means the link was not made, so the test is skipped instead of failing on a
    // system that cannot set it up.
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
    // Every unit is mapped on its own, drive and folder names included. The result still leads to
    // the same file only because Windows lookups ignore case.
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
    // RegGetValueW counts in bytes, so this is 2048 for the 1024 units. A missing value, one that
    // is not a string or one that does not fit returns an error and counts as "not a file".
    DWORD size = sizeof target;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, L"Software\\Wine\\Ports", port, RRF_RT_REG_SZ, nullptr, target, &size) !=
        ERROR_SUCCESS)
        return false;
    std::wstring unix = target;
    // Searching backwards from position 0 tests the prefix alone: "/dev/ttyS0" is turned down,
    // while "/home/dev/com1" goes on.
    if (unix.empty() || unix[0] != L'/' || unix.rfind(L"/dev/", 0) == 0)
        return false;
    // Wine's Z: drive stands for the Unix root, so "/tmp/com1" is looked up as "Z:\tmp\com1". The
    // file must already exist, as a missing one gives INVALID_FILE_ATTRIBUTES.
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
        // Text looked for anywhere in the error output. It repeats the path's spelling as given on
        // the command line, and may stop at "(" where a path of the scratch folder would follow.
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
    // Both ports must lead to files before either name is tried, since a pack that failed to
    // refuse would write to them. Otherwise the test is marked failed, but the remaining cases
    // still run.
    if (portIsAFile(L"COM1") && portIsAFile(L"LPT1")) {
        cases.push_back({pack(scratch / "out" / "COM1"),
                         "COM1: names the device COM1 (Windows opens the device for that name, in any folder); -o names a file"});
        cases.push_back({pack(scratch / "out" / "lpt1.exe"), "lpt1.exe: names the device lpt1"});
    } else {
        ADD_FAILURE() << "the prefix's COM1 or LPT1 may lead to a device (scripts/setup maps them to files): not tried";
    }
    if (linked)
        cases.push_back({pack(scratch / "out" / "template-link.exe"), "template-link.exe: is the launcher template ("});
    // Taken once, after the inputs and the link are in place. As no case may change the tree, a
    // file left by one also fails those after it.
    std::vector<std::string> before = listTree(scratch.path());
    std::string templateBytes = readFile(scratch / "template.exe"), payloadBytes = readFile(scratch / "payload.bin");
    for (const Case& test : cases) {
        ToolRun run = runTool(test.arguments);
        EXPECT_EQ(run.status, 1) << test.message << ": " << run.err;
        EXPECT_NE(run.err.find(test.message), std::string::npos) << run.err;
        EXPECT_EQ(listTree(scratch.path()), before) << test.message;
        // Comparing inside EXPECT_TRUE keeps the files' bytes out of the failure message, which
        // EXPECT_EQ would print.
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
    // Success here shows that the prefixed folder is accepted as such, so the refusal above came
    // from where the output lies.
    ToolRun outside = runTool({"pack", extended, "--main", "main.exe", "-o", arg(scratch / "out" / "app.exe"), "--launcher", launcher});
    EXPECT_EQ(outside.status, 0) << outside.err;
    if (linked)
        removeWithUnixLinks(scratch / "out");
}

} // namespace
} // namespace talvek::packtest
