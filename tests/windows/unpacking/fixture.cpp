/*
 * Builds payloads for extraction tests, runs the launcher's extraction steps on them and reads the
 * results back from disk. Entries become a record stream through recordStream, and container
 * compresses and wraps that stream. A test points the launcher at a directory with target, calls
 * extract, then compares tree with what it expects. The launcher's global state and the seams
 * outlive a test, so SetUp resets both before each one.
 */
#include "fixture.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "container.h"
#include "remove_tree.h"
#include "launcher/base/state.h"
#include "payload/reader.h"
#include "payload/extract.h"
#include "seams.h"
#include "served_resource.h"

namespace fixture {

namespace {

// Carries the work directory's path to a death test's child, which inherits its parent's
// environment.
constexpr wchar_t workVariable[] = L"TALVEK_EXTRACT_TEST_WORK";

void resetLauncherState()
{
    // Heap copies of the directory cache are left behind, as the launcher leaves them.
    memset(static_cast<void*>(&state), 0, sizeof state);
}

std::wstring freshWorkDirectory()
{
    // Below Z:\tmp rather than wine's temporary folder: the short prefix leaves room for paths
    // near the 4095-unit limit, which the Linux side must also accept whole.
    static int made = 0;
    // The counter outlives each call, so tests in one process get different numbers. A directory
    // left by an earlier process with the same id only moves the search on to the next number.
    for (;;) {
        std::wstring dir = L"Z:\\tmp\\talvek-extract-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                           std::to_wstring(++made);
        if (CreateDirectoryW(dir.c_str(), nullptr))
            return dir;
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            ADD_FAILURE() << "cannot make a work directory, error " << GetLastError();
            return dir;
        }
    }
}

} // namespace

// Without the end marker the stream stops right after the last entry's data; no entries with the
// marker give the marker alone.
std::string recordStream(const std::vector<Entry>& entries, bool endMarker)
{
    std::string stream;
    for (const Entry& entry : entries) {
        talvek::appendEntryHeader(stream, std::u16string(entry.name.begin(), entry.name.end()), entry.data.size());
        stream += entry.data;
    }
    if (endMarker)
        talvek::appendEndMarker(stream);
    return stream;
}

std::string unterminatedName(const std::wstring& name)
{
    std::string bytes;
    for (wchar_t unit : name) {
        // Low byte first, as UTF-16 lies in memory on Windows: L'A' (0x0041) becomes 41 00.
        bytes.push_back(static_cast<char>(unit & 0xFF));
        bytes.push_back(static_cast<char>(unit >> 8));
    }
    return bytes;
}

std::string container(const std::string& stream)
{
    talvek::CompressionSettings quick{3, 1, 0, talvek::maxWindowLog, false, false};
    return talvek::wrapContainer(talvek::compressFrame(stream, quick));
}

// The same size and seed give the same bytes again, so a test can recompute what it expects.
std::string patternBytes(std::size_t size, std::uint32_t seed)
{
    std::string bytes(size, '\0');
    std::uint32_t value = seed * 2654435761u + 12345;
    for (char& byte : bytes) {
        value = value * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator repeat soon: the lowest
        // byte has a period of at most 256.
        byte = static_cast<char>(value >> 24);
    }
    return bytes;
}

std::string readWholeFile(const std::wstring& path)
{
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    // An unreadable file yields this text instead of a test failure, so a comparison with the
    // expected bytes shows the path.
    if (!in)
        return "<cannot read " + utf8(path) + ">";
    std::ostringstream content;
    content << in.rdbuf();
    return std::move(content).str();
}

void writeWholeFile(const std::wstring& path, const std::string& bytes)
{
    std::ofstream out(std::filesystem::path(path), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        ADD_FAILURE() << "cannot write " << utf8(path);
}

// True for directories as well as files; any failure to read the attributes counts as absent.
bool exists(const std::wstring& path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::map<std::wstring, std::string> tree(const std::wstring& dir)
{
    std::map<std::wstring, std::string> found;
    // Directories still to list, relative to dir: empty for dir itself, otherwise ending in a
    // backslash so that names can be appended directly.
    std::vector<std::wstring> pending{L""};
    while (!pending.empty()) {
        std::wstring relative = pending.back();
        pending.pop_back();
        WIN32_FIND_DATAW data;
        HANDLE search = FindFirstFileW((dir + L"\\" + relative + L"*").c_str(), &data);
        // A directory that cannot be listed adds nothing, so a missing dir gives an empty map.
        if (search == INVALID_HANDLE_VALUE)
            continue;
        do {
            std::wstring name = data.cFileName;
            if (name == L"." || name == L"..")
                continue;
            if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                found[relative + name + L"\\"] = "";
                pending.push_back(relative + name + L"\\");
            } else {
                found[relative + name] = readWholeFile(dir + L"\\" + relative + name);
            }
        } while (FindNextFileW(search, &data));
        FindClose(search);
    }
    return found;
}

std::string utf8(const std::wstring& text)
{
    // WideCharToMultiByte fails on a length of 0, so empty text never reaches it.
    if (text.empty())
        return {};
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), bytes, nullptr, nullptr);
    return out;
}

std::wstring nameOfUnits(std::size_t units, wchar_t fill)
{
    std::wstring name;
    // Each round adds 199 units and a backslash, leaving 1 to 200 for the last component, so the
    // name never ends in a backslash. For 450 units: 200, 400, then a final 50.
    while (units - name.size() > 200)
        name.append(199, fill) += L'\\';
    name.append(units - name.size(), fill);
    return name;
}

void extract()
{
    openAttachedData();
    extractEntries();
    closeAttachedData();
}

void Test::SetUp()
{
    resetLauncherState();
    served::serveNothing();
    if (::testing::internal::InDeathTestChild()) {
        wchar_t inherited[MAX_PATH];
        DWORD length = GetEnvironmentVariableW(workVariable, inherited, MAX_PATH);
        // The length is 0 when the variable is missing, and at least MAX_PATH when the value does
        // not fit.
        ASSERT_TRUE(length > 0 && length < MAX_PATH);
        work_ = inherited;
    } else {
        work_ = freshWorkDirectory();
        // A death test runs this test again in a new process, which must find the same directory.
        SetEnvironmentVariableW(workVariable, work_.c_str());
    }
    // Comes last so that the CreateDirectoryW calls made for the work directory are not in the
    // records a test examines.
    seams::clear();
}

void Test::TearDown()
{
    talvek::wintest::removeTree(work_);
    EXPECT_FALSE(exists(work_)) << "the work directory stays behind: " << utf8(work_);
}

void Test::target(const std::wstring& dir)
{
    // dir and its ending zero must fit in widePathUnits units; wcscpy_s does not shorten a longer
    // path.
    wcscpy_s(state.targetDirectory, widePathUnits, dir.c_str());
}

} // namespace fixture
