/*
 * Starts talvek-pack as a child process with its outputs sent to files in a temporary folder, and
 * reads them back once it has ended. Around that it builds the inputs the tests need, by packing
 * samples and by editing resources inside an image, and compares folder trees. Paths pass through
 * arg and utf8Path, so names keep their Unicode on both systems; only the start of the process and
 * the naming of build products differ by platform.
 */
#include "cli_support.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <stdexcept>

#include "contract/packed_contract.h"
#include "pe_face.h"

#ifdef _WIN32
#include <windows.h>

#include "remove_tree.h"
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
// POSIX leaves it to the program to declare this; runTool hands it on so that the child gets the
// same environment.
extern char** environ;
#endif

namespace talvek::packtest {

namespace {

// Build products are named by their Linux paths; under wine those are on drive Z:.
fs::path buildProduct(const char* path)
{
#ifdef _WIN32
    std::string text = path;
    // An absolute path such as /b/tool.exe becomes Z:\b\tool.exe; an empty or relative one stays
    // as it is.
    if (!text.empty() && text[0] == '/') {
        std::replace(text.begin(), text.end(), '/', '\\');
        text = "Z:" + text;
    }
    return utf8Path(text);
#else
    return fs::path(path);
#endif
}

} // namespace

fs::path toolPath()
{
    return buildProduct(TALVEK_PACK_BINARY);
}

fs::path launcherTemplatePath()
{
    return buildProduct(TALVEK_LAUNCHER_TEMPLATE);
}

std::string arg(const fs::path& path)
{
    // On Windows path::string() would convert to the narrow code page and could lose characters,
    // so the text is taken as UTF-8 and copied unit by unit.
    std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

fs::path utf8Path(std::string_view text)
{
    // The char8_t string makes the path decode the text as UTF-8; plain char would be read in the
    // narrow code page on Windows.
    return fs::path(std::u8string(text.begin(), text.end()));
}

std::vector<std::string> packArguments(const fs::path& app, const std::string& main, const fs::path& out,
                                       const std::vector<std::string>& more)
{
    std::vector<std::string> arguments{"pack", arg(app), "--main", main, "-o", arg(out), "--launcher",
                                       arg(launcherTemplatePath())};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
}

std::vector<std::string> PackInputs::pack(const fs::path& out) const
{
    return {"pack", app, "--main", "main.exe", "-o", arg(out), "--launcher", launcher, "--level", "1"};
}

PackInputs makePackInputs(const TempDir& scratch, std::string_view mainBytes)
{
    writeFile(scratch / "app" / "main.exe", mainBytes);
    fs::copy_file(launcherTemplatePath(), scratch / "template.exe");
    fs::create_directory(scratch / "out");
    PackInputs inputs{arg(scratch / "app"), arg(scratch / "template.exe"), arg(scratch / "payload.bin"),
                      arg(scratch / "packed.exe")};
    // The order matters: attach reads the payload that container has just written. The first
    // command that fails ends the setup with its error output.
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"container", inputs.app, "--main", "main.exe", "-o", inputs.payload, "--level", "1"},
          std::vector<std::string>{"attach", "--launcher", inputs.launcher, "--resource", inputs.payload, "-o", inputs.packed}}) {
        ToolRun run = runTool(command);
        if (run.status != 0)
            throw std::runtime_error("talvek-pack " + command[0] + " failed: " + run.err);
    }
    return inputs;
}

namespace {

// A view without a copy, valid only while the vector lives; a temporary passed inside a call lasts
// until that call is done.
std::string_view textOf(const std::vector<std::uint8_t>& bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

} // namespace

void writeProgramWithVersion(const fs::path& path, const std::vector<std::pair<std::u16string, std::u16string>>& strings)
{
    std::vector<pe::VersionString> views(strings.begin(), strings.end());
    const std::string image = readFile(launcherTemplatePath());
    writeFile(path, textOf(pe::setResource(bytesOf(image), {pe::resourceTypeVersion, pe::faceResourceId,
                                                            pe::faceLanguage},
                                           pe::versionRecord(views))));
}

ToolRun packKeptSample(const fs::path& scratch, const fs::path& exe)
{
    // Written before the pack, which reads it through --version-info. A failed pack is not thrown
    // here: the caller gets the ToolRun and checks its status.
    writeProgramWithVersion(scratch / "version.exe", {{u"CompanyName", u"Orlesk"}, {u"ProductName", u"fendral"},
                                                      {u"ProductVersion", u"1.0"}, {u"FileVersion", u"1.0"}});
    return runTool(packArguments(scratch / "app", "main.exe", exe,
                                 {"--level", "1", "--version-info", arg(scratch / "version.exe"), "--unpack-to",
                                  "{CACHE_DIR}\\{COMPANY}\\{PRODUCT}"}));
}

void rewriteUnpackSettings(const fs::path& exe, const SettingsTexts& texts)
{
    const pe::ResourceKey key{pe::resourceTypeRcdata, contract::settingsResource, 0};
    const std::string image = readFile(exe);
    std::optional<std::vector<std::uint8_t>> settings = pe::findResource(bytesOf(image), key);
    if (!settings)
        throw std::runtime_error(arg(exe) + " carries no unpack settings");
    // The fixed part, then the four texts, then the entries.
    std::vector<std::uint8_t> rewritten(settings->begin(), settings->begin() + contract::settingsFixedBytes);
    // Walks the old settings while `rewritten` grows on its own, so a new text may be longer or
    // shorter than the one it replaces.
    std::size_t at = contract::settingsFixedBytes;
    for (const std::u16string* text : {&texts.spec, &texts.company, &texts.product, &texts.version}) {
        // Both bytes of a unit must be zero to end a text, since one alone can be half of a
        // character: U+0100 is stored as 00 01. The settings must hold four terminated texts.
        while ((*settings)[at] != 0 || (*settings)[at + 1] != 0)
            at += 2;
        at += 2;
        // Low byte first, so U+0416 is written as 16 04.
        for (char16_t unit : *text)
            rewritten.insert(rewritten.end(), {static_cast<std::uint8_t>(unit & 0xFF), static_cast<std::uint8_t>(unit >> 8)});
        rewritten.insert(rewritten.end(), {0, 0});
    }
    // `at` is now just past the fourth terminator, so what follows is carried over unchanged.
    rewritten.insert(rewritten.end(), settings->begin() + static_cast<std::ptrdiff_t>(at), settings->end());
    writeFile(exe, textOf(pe::setResource(bytesOf(image), key, rewritten)));
}

std::vector<std::string> listTree(const fs::path& dir)
{
    return test::treeListing(dir, false);
}

std::string treeDifference(const fs::path& expected, const fs::path& actual)
{
    std::vector<std::string> want = listTree(expected), got = listTree(actual);
    // Names are settled first, so the loop below can open each one in both trees. The binary
    // searches rely on listTree's sorted order.
    if (want != got) {
        std::string text = "the trees differ:\n  only in " + arg(expected) + ":";
        for (const std::string& name : want)
            if (!std::binary_search(got.begin(), got.end(), name))
                text += " " + name;
        text += "\n  only in " + arg(actual) + ":";
        for (const std::string& name : got)
            if (!std::binary_search(want.begin(), want.end(), name))
                text += " " + name;
        return text;
    }
    std::vector<char> a(1 << 20), b(1 << 20);
    for (const std::string& name : want) {
        // A folder has no bytes to compare; its name has already matched.
        if (name.back() == '/')
            continue;
        fs::path left = expected / utf8Path(name), right = actual / utf8Path(name);
        if (fs::file_size(left) != fs::file_size(right))
            return name + ": " + std::to_string(fs::file_size(left)) + " bytes, extracted " +
                   std::to_string(fs::file_size(right));
        std::ifstream l(left, std::ios::binary), r(right, std::ios::binary);
        std::uint64_t offset = 0;
        // A short last read ends the loop, but only after its bytes are compared: with 1.5 MiB the
        // second pass gets 524288 bytes and checks them. The offset reported is the start of the 1
        // MiB block, so a difference at byte 1500000 is given as 1048576.
        while (l && r) {
            l.read(a.data(), static_cast<std::streamsize>(a.size()));
            r.read(b.data(), static_cast<std::streamsize>(b.size()));
            if (l.gcount() != r.gcount() || !std::equal(a.begin(), a.begin() + l.gcount(), b.begin()))
                return name + ": the bytes differ after offset " + std::to_string(offset);
            offset += static_cast<std::uint64_t>(l.gcount());
        }
    }
    return {};
}

#ifdef _WIN32

namespace {

std::wstring wide(const std::string& text)
{
    return utf8Path(text).wstring();
}

// One argument quoted so that the C runtime's parser gives it back unchanged.
std::wstring quoted(const std::wstring& argument)
{
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count as escapes only before a quote, so they are held back until the next
        // character is known. One backslash and a quote become three backslashes and the quote; in
        // back\slash the single one stays.
        out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        out.push_back(c);
    }
    out.append(2 * backslashes, L'\\');
    return out + L"\"";
}

HANDLE inheritable(const fs::path& path, bool write)
{
    // TRUE makes the handle inheritable; without it the child could not use it as a standard
    // stream.
    SECURITY_ATTRIBUTES security{sizeof security, nullptr, TRUE};
    HANDLE handle = CreateFileW(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, &security, write ? CREATE_ALWAYS : OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        throw std::runtime_error("cannot open " + arg(path));
    return handle;
}

} // namespace

ToolRun runTool(const std::vector<std::string>& arguments)
{
    TempDir work;
    std::wstring commandLine = quoted(toolPath().wstring());
    for (const std::string& argument : arguments)
        commandLine += L" " + quoted(wide(argument));
    HANDLE input = inheritable(L"NUL", false);
    HANDLE output = inheritable(work / "out", true);
    HANDLE error = inheritable(work / "err", true);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = output;
    startup.hStdError = error;
    PROCESS_INFORMATION process{};
    // Under heavy load wine's process creation now and then fails inside wine itself (error 1359)
    // before the program has run at all; such a start is tried again.
    BOOL started = FALSE;
    DWORD startError = 0;
    for (int attempt = 0; attempt < 3 && !started; ++attempt) {
        // CreateProcessW may write into the command line, hence the mutable buffer. Handles are
        // inherited so that the three in `startup` reach the child.
        started = CreateProcessW(toolPath().c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                 &startup, &process);
        // Taken at once, before the CloseHandle calls below can change the last error.
        startError = started ? 0 : GetLastError();
        if (!started && startError != ERROR_INTERNAL_ERROR)
            break;
    }
    // The child holds its own copies by now. Closing these on success and failure alike leaves the
    // output files free to be deleted with the folder.
    CloseHandle(input);
    CloseHandle(output);
    CloseHandle(error);
    if (!started)
        throw std::runtime_error("cannot start " + arg(toolPath()) + " (error " + std::to_string(startError) + ")");
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return ToolRun{static_cast<int>(code), readFile(work / "out"), readFile(work / "err")};
}

#else

ToolRun runTool(const std::vector<std::string>& arguments)
{
    TempDir work;
    std::string tool = toolPath().string();
    std::vector<char*> argv{tool.data()};
    // argv needs mutable strings that outlive the spawn. The copies are complete before any
    // pointer is taken, so none moves afterwards.
    std::vector<std::string> copies(arguments);
    for (std::string& argument : copies)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string outPath = (work / "out").string(), errPath = (work / "err").string();
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t child = 0;
    int spawned = posix_spawn(&child, tool.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself and does not report it through errno.
    if (spawned != 0)
        throw std::runtime_error("cannot start " + tool + ": " + std::strerror(spawned));
    int status = 0;
    // A signal can interrupt the wait before the child has ended, so it is repeated.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal has no exit status and gets the shell's form: signal 9 gives 137.
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return ToolRun{code, readFile(work / "out"), readFile(work / "err")};
}

#endif

} // namespace talvek::packtest
