// Entry extraction: the record stream becomes files below the target directory.
#include <gtest/gtest.h>

#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <algorithm>
#include <string>
#include <vector>

#include "child/cleanup.h"
#include "fixture.h"
#include "launcher/base/fatal.h"
#include "launcher/base/state.h"
#include "seams.h"
#include "served_resource.h"

namespace {

using fixture::container;
using fixture::Entry;
using fixture::nameOfUnits;
using fixture::patternBytes;
using fixture::recordStream;
using fixture::tree;
using fixture::utf8;
using Files = std::map<std::wstring, std::string>;

constexpr char decodeFailure[] = "Error, couldn't decode attached data.\n";

// The launcher writes the decode failure to standard output; a death test sees standard error.
void standardOutputToError()
{
    fflush(stdout);
    _dup2(_fileno(stderr), _fileno(stdout));
}

Files filesOf(const std::vector<Entry>& entries)
{
    Files files;
    for (const Entry& entry : entries) {
        for (std::size_t at = entry.name.find(L'\\'); at != std::wstring::npos; at = entry.name.find(L'\\', at + 1))
            files[entry.name.substr(0, at + 1)] = "";
        files[entry.name] = entry.data;
    }
    return files;
}

// Compares without printing megabytes of content when they differ.
void expectSameFiles(const Files& expected, const Files& actual)
{
    std::vector<std::string> missing, unexpected, differing;
    for (const auto& [name, data] : expected) {
        auto found = actual.find(name);
        if (found == actual.end())
            missing.push_back(utf8(name));
        else if (found->second != data)
            differing.push_back(utf8(name) + " (" + std::to_string(found->second.size()) + " bytes, expected " +
                                std::to_string(data.size()) + ")");
    }
    for (const auto& [name, data] : actual)
        if (!expected.contains(name))
            unexpected.push_back(utf8(name));
    EXPECT_EQ(missing, std::vector<std::string>{});
    EXPECT_EQ(unexpected, std::vector<std::string>{});
    EXPECT_EQ(differing, std::vector<std::string>{});
}

class ExtractTest : public fixture::Test {
protected:
    std::wstring targetDir() const { return work() + L"\\target"; }
    void SetUp() override
    {
        fixture::Test::SetUp();
        target(targetDir());
    }
};

// ---------------------------------------------------------------------------------------------
// A payload of the shipped shape: 53 files, 13 directories, the child program first.

std::vector<Entry> shippedShape()
{
    std::vector<std::wstring> names{L"fendral.exe", L"python311.dll", L"vcruntime140.dll", L"vcruntime140_1.dll",
                                    L"libcrypto-1_1.dll", L"libssl-1_1.dll"};
    for (int i = 1; i <= 21; ++i)
        names.push_back(L"ext_" + std::to_wstring(i) + L".pyd");
    // A file deeper down comes before any file of its parent, as in the shipped data.
    for (int i = 1; i <= 3; ++i)
        names.push_back(L"ezdxf\\acc\\accel_" + std::to_wstring(i) + L".pyd");
    for (int i = 1; i <= 2; ++i)
        names.push_back(L"fontTools\\misc\\misc_" + std::to_wstring(i) + L".pyd");
    for (int i = 1; i <= 2; ++i)
        names.push_back(L"fontTools\\varLib\\var_" + std::to_wstring(i) + L".pyd");
    for (int i = 1; i <= 3; ++i)
        names.push_back(L"numpy\\core\\core_" + std::to_wstring(i) + L".pyd");
    names.push_back(L"numpy\\fft\\fft_1.pyd");
    for (int i = 1; i <= 2; ++i)
        names.push_back(L"numpy\\linalg\\linalg_" + std::to_wstring(i) + L".pyd");
    for (int i = 1; i <= 5; ++i)
        names.push_back(L"numpy\\random\\random_" + std::to_wstring(i) + L".pyd");
    names.push_back(L"numpy.libs\\libshared-1.dll");
    std::wstring longest = L"numpy.libs\\libgenerated-";
    longest += std::wstring(95 - longest.size() - 4, L'x') + L".dll";
    names.push_back(longest);
    for (int i = 1; i <= 6; ++i)
        names.push_back(L"wx\\wx_" + std::to_wstring(i) + L".pyd");

    std::vector<Entry> entries;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Small files, one of them in several pieces; none empty.
        std::size_t size = i == 1 ? 70000 : 1 + (i * 7919) % 5000;
        entries.push_back({names[i], patternBytes(size, static_cast<std::uint32_t>(i))});
    }
    return entries;
}

TEST_F(ExtractTest, ShippedShapeGivesItsFilesDirectoriesAndCache)
{
    std::vector<Entry> entries = shippedShape();
    ASSERT_EQ(entries.size(), 53u);
    ASSERT_EQ(std::max_element(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
                  return a.name.size() < b.name.size();
              })->name.size(),
              95u);
    served::serve(container(recordStream(entries)));

    fixture::extract();

    expectSameFiles(filesOf(entries), tree(targetDir()));
    Files directories;
    for (const auto& [name, data] : tree(targetDir()))
        if (name.ends_with(L"\\"))
            directories[name] = data;
    EXPECT_EQ(directories.size() + 1, 13u) << "the target directory and twelve below it";

    const std::wstring t = targetDir() + L"\\";
    std::vector<seams::DirectoryCall> expected{
        {targetDir(), true, 0},
        {t + L"ezdxf\\acc", false, ERROR_PATH_NOT_FOUND},
        {t + L"ezdxf", true, 0},
        {t + L"ezdxf\\acc", true, 0},
        {t + L"fontTools\\misc", false, ERROR_PATH_NOT_FOUND},
        {t + L"fontTools", true, 0},
        {t + L"fontTools\\misc", true, 0},
        {t + L"fontTools\\varLib", true, 0},
        {t + L"numpy\\core", false, ERROR_PATH_NOT_FOUND},
        {t + L"numpy", true, 0},
        {t + L"numpy\\core", true, 0},
        {t + L"numpy\\fft", true, 0},
        {t + L"numpy\\linalg", true, 0},
        {t + L"numpy\\random", true, 0},
        {t + L"numpy.libs", true, 0},
        {t + L"wx", true, 0},
    };
    EXPECT_EQ(seams::directoryCalls, expected);
    EXPECT_EQ(state.createdDirectories.count, 14);
    EXPECT_TRUE(state.targetDirectoryCreated.load());
    EXPECT_EQ(std::wstring(state.childProgramPath), t + L"fendral.exe");
    EXPECT_EQ(std::wstring(state.currentEntryPath), t + entries.back().name);
    EXPECT_EQ(std::wstring(state.currentEntryName), L"");
}

TEST_F(ExtractTest, EndMarkerFirstMakesNothing)
{
    served::serve(container(recordStream({})));

    fixture::extract();

    EXPECT_FALSE(fixture::exists(targetDir()));
    EXPECT_EQ(seams::directoryCalls.size(), 0u);
    EXPECT_EQ(seams::writeRequests.size(), 0u);
    EXPECT_EQ(std::wstring(state.childProgramPath), L"");
    EXPECT_EQ(state.createdDirectories.count, 0);
    EXPECT_FALSE(state.targetDirectoryCreated.load());
}

// ---------------------------------------------------------------------------------------------
// Payloads that unpack: the files they leave, the child program, the writes they take.

struct Unpacked {
    const char* label;
    std::vector<Entry> entries;
    Files files;                      // empty: the entries' own, the last of a repeated name winning
    std::vector<DWORD> writeRequests;  // empty: not checked
    // Nonzero: one more entry first, whose full path has this many units.
    std::size_t firstPathUnits = 0;
};

std::ostream& operator<<(std::ostream& out, const Unpacked& row)
{
    return out << row.label;
}

std::vector<Unpacked> unpackedRows()
{
    std::string big = patternBytes(32769, 7);
    return {
        {"EmptyEntry", {{L"first.bin", "xyz"}, {L"empty.txt", ""}}, {}, {3}},
        {"ExistingFileCutToZero", {{L"first.bin", "xyz"}, {L"b.txt", "content"}, {L"b.txt", ""}},
         {{L"first.bin", "xyz"}, {L"b.txt", ""}}, {3, 7}},
        {"OnePieceOf32768", {{L"first.bin", big.substr(0, 32768)}}, {}, {32768}},
        {"TwoPiecesFor32769", {{L"first.bin", big}}, {}, {32768, 1}},
        {"RepeatedNameLaterWins", {{L"first.bin", "first"}, {L"other", "x"}, {L"first.bin", "second!"}},
         {{L"first.bin", "second!"}, {L"other", "x"}}, {5, 1, 7}},
        {"NamesThatOnlyLookLikeParents",
         {{L"first.bin", "1"}, {L"a..b", "2"}, {L"..a", "3"}, {L"a\\.b", "4"}, {L"c\\...d", "5"}}, {}, {}},
        // Longer or shorter bases, other digits, a device name only as the extension.
        {"NamesThatOnlyLookLikeDevices",
         {{L"first.bin", "1"}, {L"CONSOLE", "2"}, {L"com10.txt", "3"}, {L"lpt", "4"}, {L"xnul", "5"},
          {L"a.con", "6"}, {L"COM\u2074", "7"}, {L"con_x\\aux1\\prn-", "8"}, {L"COMa", "9"}},
         {}, {}},
        {"NameOf1023Units", {{L"first.bin", "1"}, {nameOfUnits(1023), "long"}}, {}, {1, 4}},
        {"FirstEntryPathOf1023Units", {{L"second.bin", "2"}}, {}, {5, 1}, 1023},
    };
}

class UnpackedTest : public ExtractTest, public ::testing::WithParamInterface<Unpacked> {
protected:
    // A name that makes the full path of an entry pathUnits long.
    std::wstring nameFilling(std::size_t pathUnits) const { return nameOfUnits(pathUnits - targetDir().size() - 1); }
};

TEST_P(UnpackedTest, LeavesTheFiles)
{
    Unpacked row = GetParam();
    if (row.firstPathUnits != 0)
        row.entries.insert(row.entries.begin(), {nameFilling(row.firstPathUnits), "child"});
    served::serve(container(recordStream(row.entries)));

    fixture::extract();

    expectSameFiles(row.files.empty() ? filesOf(row.entries) : row.files, tree(targetDir()));
    EXPECT_EQ(std::wstring(state.childProgramPath), targetDir() + L"\\" + row.entries.front().name);
    if (!row.writeRequests.empty()) {
        EXPECT_EQ(seams::writeRequests, row.writeRequests);
    }
}

INSTANTIATE_TEST_SUITE_P(Payloads, UnpackedTest, ::testing::ValuesIn(unpackedRows()),
                         [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------------------------
// Streams that end the launcher with the decode failure. What was written before stays, nothing
// of the failing entry is written unless its data has begun, and no buffer is overrun: at exit the
// fields next to the name and the child's path still hold what the last accepted step left.

struct Refused {
    const char* label;
    std::vector<Entry> entries;  // unpacked first
    std::string tail;            // raw bytes after them
    Files files;                 // what stays below the target directory
    std::wstring lastPath;       // currentEntryPath at the end, relative to the target directory
    // Nonzero: the stream is one first entry whose full path has this many units.
    std::size_t firstPathUnits = 0;
};

std::ostream& operator<<(std::ostream& out, const Refused& row)
{
    return out << row.label;
}

std::wstring expectedChildAtExit;
std::wstring expectedPathAtExit;

// Runs at the launcher's exit, before the runtime flushes standard output.
void reportNeighbours()
{
    bool intact = std::wstring(state.childProgramPath) == expectedChildAtExit &&
                  std::wstring(state.currentEntryPath) == expectedPathAtExit;
    fflush(stdout);
    fputs(intact ? "neighbours intact\n" : "neighbours changed\n", stderr);
}

std::string entryHeaderOnly(const std::wstring& name, std::uint64_t size)
{
    std::string stream = recordStream({{name, ""}}, false);
    for (int i = 0; i < 8; ++i)
        stream[stream.size() - 8 + i] = static_cast<char>(size >> (8 * i));
    return stream;
}

std::vector<Refused> refusedRows()
{
    std::string first = "first entry";
    std::string piece = patternBytes(32768 + 100, 3);
    std::vector<Refused> rows{
        {"NameWithoutItsZeroUnit", {{L"first.bin", first}}, fixture::unterminatedName(L"ab"),
         {{L"first.bin", first}}, L"first.bin"},
        {"SizeCutShort", {{L"first.bin", first}}, fixture::unterminatedName(L"size") + std::string(2, '\0') + "\x10\x20",
         {{L"first.bin", first}}, L"size"},
        {"DataShorterThanSize", {{L"first.bin", first}}, entryHeaderOnly(L"partial.bin", 40000) + piece,
         {{L"first.bin", first}, {L"partial.bin", piece.substr(0, 32768)}}, L"partial.bin"},
        {"NoEndMarker", {{L"first.bin", first}}, "", {{L"first.bin", first}}, L"first.bin"},
        {"NameOf1024Units", {{L"first.bin", first}}, recordStream({{nameOfUnits(1024), "data"}}),
         {{L"first.bin", first}}, L"first.bin"},
        {"FirstEntryPathOf1024Units", {}, "", {}, L"", 1024},
        {"FirstEntryNameOf1023Units", {}, recordStream({{nameOfUnits(1023), "child"}}), {}, nameOfUnits(1023)},
    };
    // Names that would reach outside the target directory (a root, a drive, a stream, a parent)
    // or name a device instead of a file, in any component, case and spelling.
    struct Unsafe {
        const char* label;
        std::wstring name;
    } unsafe[] = {
        {"LeadingBackslash", L"\\x"},        {"LeadingSlash", L"/x"},           {"DriveRelative", L"C:x"},
        {"Stream", L"a:b"},                  {"ParentFirst", L"..\\x"},         {"ParentInside", L"a\\..\\b"},
        {"ParentBetweenSlashes", L"a/../b"}, {"ParentAlone", L".."},            {"ParentLast", L"a\\.."},
        {"ParentLastAfterSlash", L"a/.."},   {"ParentMixedSeparators", L"a/..\\b"},
        {"UncRoot", L"\\\\server\\share\\x"}, {"DriveAbsolute", L"C:\\x"},
        {"Com1", L"COM1"},                   {"ConLowerCase", L"con"},          {"NulWithExtension", L"nul.txt"},
        {"DeviceAsFolder", L"sub\\aux\\x"}, {"PrnMixedCase", L"pRn"},          {"TrailingDots", L"LPT9..."},
        {"SpaceBeforeExtension", L"NUL .txt"}, {"TrailingSpaces", L"Com3  "},    {"DotThenSpace", L"aux. "},
        {"ConinInFolder", L"sub\\CONIN$"}, {"ConoutWithExtension", L"CoNoUt$.log"},
        {"ComZero", L"com0"},                {"LptZero", L"LPT0.dat"},          {"SeveralExtensions", L"Com1.tar.gz"},
        {"SuperscriptOne", L"COM\u00B9"},   {"SuperscriptTwo", L"lpt\u00B2.txt"}, {"SuperscriptThree", L"Com\u00B3"},
        {"AfterSlash", L"sub/com1.txt"},     {"DeepLast", L"a\\b\\c\\Lpt1"},
    };
    for (const Unsafe& name : unsafe)
        rows.push_back({name.label, {{L"first.bin", first}}, recordStream({{name.name, "outside"}}),
                        {{L"first.bin", first}}, L"first.bin"});
    return rows;
}

class RefusedTest : public ExtractTest, public ::testing::WithParamInterface<Refused> {};

TEST_P(RefusedTest, EndsWithTheDecodeFailure)
{
    Refused row = GetParam();
    if (row.firstPathUnits != 0) {
        row.lastPath = nameOfUnits(row.firstPathUnits - targetDir().size() - 1);
        row.tail = recordStream({{row.lastPath, "child"}});
    }
    served::serve(container(recordStream(row.entries, false) + row.tail));
    expectedChildAtExit = row.entries.empty() ? L"" : targetDir() + L"\\" + row.entries.front().name;
    expectedPathAtExit = targetDir() + L"\\" + row.lastPath;

    EXPECT_EXIT(
        {
            standardOutputToError();
            atexit(reportNeighbours);
            fixture::extract();
        },
        ::testing::ExitedWithCode(2), ::testing::Eq(std::string(decodeFailure) + "neighbours intact\n"));

    // Nothing beside the target directory either; and without a file, not even that.
    Files expected;
    for (const auto& [name, data] : row.files)
        expected[L"target\\" + name] = data, expected[L"target\\"] = "";
    expectSameFiles(expected, tree(work()));
}

INSTANTIATE_TEST_SUITE_P(Streams, RefusedTest, ::testing::ValuesIn(refusedRows()),
                         [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------------------------
// The abnormal end: a fast-fail request where the system offers one, else status 3; no word, no
// exit processing. The composed path's bound is one way there: with names of at most 1023 units
// and a first-entry path of at most 1023, only a long target directory reaches it.

struct AbnormalEnd {
    const char* label;
    seams::FastFail fastFail;
    DWORD status;
};

std::ostream& operator<<(std::ostream& out, const AbnormalEnd& row)
{
    return out << row.label;
}

class AbnormalEndTest : public ExtractTest, public ::testing::WithParamInterface<AbnormalEnd> {
protected:
    // Exit processing would run this; the abnormal end must not.
    static void reportExitProcessing() { fputs("exit processing ran\n", stderr); }
    void dieWith(void (*statement)())
    {
        seams::fastFail = GetParam().fastFail;
        EXPECT_EXIT(
            {
                atexit(reportExitProcessing);
                statement();
            },
            ::testing::ExitedWithCode(static_cast<int>(GetParam().status)), ::testing::Eq(expectedOutput));
    }
    std::string expectedOutput;
};

TEST_P(AbnormalEndTest, ComposedPathOf4096UnitsEndsBeforeTheSize)
{
    std::wstring longTarget = work() + L"\\" + nameOfUnits(3072 - work().size() - 1);
    ASSERT_EQ(longTarget.size(), 3072u);
    target(longTarget);
    // No size follows the name: reading it would end with the decode failure instead.
    served::serve(container(fixture::unterminatedName(nameOfUnits(1023)) + std::string(2, '\0')));

    dieWith(fixture::extract);
    EXPECT_EQ(tree(work()), Files{});
}

TEST_P(AbnormalEndTest, SpecExpansionFailureEndsAfterItsWholeLine)
{
    expectedOutput = "Error, couldn't runtime expand spec '{HOME}'.\n";
    dieWith([] { fatalSpecExpansion(L"{HOME}"); });
}

INSTANTIATE_TEST_SUITE_P(Systems, AbnormalEndTest,
                         ::testing::Values(AbnormalEnd{"FastFail", seams::FastFail::asTheSystemSays, 0xC0000409},
                                           AbnormalEnd{"NoFastFail", seams::FastFail::absent, 3}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(AbnormalEndSystem, WineOffersFastFail)
{
    // The row above that trusts the system expects 0xC0000409: true only where the feature is there.
    EXPECT_TRUE(IsProcessorFeaturePresent(PF_FASTFAIL_AVAILABLE));
}

// Accepted: the size is read and the file opened. Wine cannot open it (its Linux path, with the
// prefix's drive link in front, is longer than Linux takes), so the open failure shows the path
// went through whole.
TEST_F(ExtractTest, ComposedPathOf4095UnitsIsAccepted)
{
    std::wstring longTarget = work() + L"\\" + nameOfUnits(3071 - work().size() - 1);
    ASSERT_EQ(longTarget.size(), 3071u);
    target(longTarget);
    // An earlier entry already is the child program; only later entries can be this long.
    wcscpy_s(state.childProgramPath, shortPathUnits, L"Z:\\earlier\\child.exe");
    std::wstring path = longTarget + L"\\" + nameOfUnits(1023, L'm');
    ASSERT_EQ(path.size(), 4095u);
    served::serve(container(recordStream({{path.substr(longTarget.size() + 1), "at the limit"}})));

    EXPECT_EXIT(fixture::extract(), ::testing::ExitedWithCode(2),
                ::testing::Eq("Error, failed to open '" + utf8(path) + "' for writing.\n"));
}

// ---------------------------------------------------------------------------------------------
// Writes that the system takes only in part.

std::vector<DWORD> halvingRequests(const std::vector<DWORD>& pieces)
{
    std::vector<DWORD> requests;
    for (DWORD left : pieces) {
        while (left > 0) {
            requests.push_back(left);
            left -= left > 1 ? left / 2 : left;
        }
    }
    return requests;
}

TEST_F(ExtractTest, ShortWritesAreContinuedUntilThePieceIsWritten)
{
    std::vector<Entry> entries{{L"first.bin", patternBytes(100000, 1)}, {L"d\\second.bin", patternBytes(32769, 2)},
                               {L"third.bin", "3"}};
    served::serve(container(recordStream(entries)));
    seams::writeMode = seams::WriteMode::halves;

    fixture::extract();

    expectSameFiles(filesOf(entries), tree(targetDir()));
    EXPECT_EQ(seams::writeRequests, halvingRequests({32768, 32768, 32768, 1696, 32768, 1, 1}));
}

std::string systemText(DWORD code)
{
    char* text = nullptr;
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                   nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<char*>(&text), 0,
                   nullptr);
    std::string copy = text != nullptr ? text : "";
    LocalFree(text);
    return copy;
}

// The system took none of the bytes and said nothing: a full disk, not the stale last error.
TEST_F(ExtractTest, AWriteOfNothingIsTheWriteFailureOfAFullDisk)
{
    std::vector<Entry> entries{{L"first.bin", "first"}, {L"second.bin", "second"}};
    served::serve(container(recordStream(entries)));

    EXPECT_EXIT(
        {
            seams::writeMode = seams::WriteMode::nothing;
            fixture::extract();
        },
        ::testing::ExitedWithCode(2),
        ::testing::Eq("Error, couldn't unpack file to target path. ([Error 112] " + systemText(ERROR_DISK_FULL) + ")\n"));

    expectSameFiles({{L"first.bin", ""}}, tree(targetDir()));
}

// ---------------------------------------------------------------------------------------------
// The target directory: made by this run before anything below it, or not used at all.

TEST_F(ExtractTest, TargetDirectoryIsMadeFirstWithWhatIsMissingAboveIt)
{
    const std::wstring missing = work() + L"\\missing", temp = missing + L"\\temp", t = temp + L"\\onefile";
    target(t);
    std::vector<Entry> entries{{L"a\\b\\child.exe", "child"}, {L"c.txt", "c"}};
    served::serve(container(recordStream(entries)));

    fixture::extract();

    std::vector<seams::DirectoryCall> expected{
        {t, false, ERROR_PATH_NOT_FOUND},
        {temp, false, ERROR_PATH_NOT_FOUND},
        {missing, true, 0},
        {temp, true, 0},
        {t, true, 0},
        // Only then below it.
        {t + L"\\a\\b", false, ERROR_PATH_NOT_FOUND},
        {t + L"\\a", true, 0},
        {t + L"\\a\\b", true, 0},
    };
    EXPECT_EQ(seams::directoryCalls, expected);
    EXPECT_TRUE(state.targetDirectoryCreated.load());
    expectSameFiles(filesOf(entries), tree(t));
}

// ---------------------------------------------------------------------------------------------
// A console event while a large entry is written: its cleanup does not wait for the whole entry.

DWORD WINAPI extractOnThread(void*)
{
    fixture::extract();
    return 0;
}

DWORD WINAPI deliverCloseEvent(void*)
{
    return consoleControlHandler(CTRL_CLOSE_EVENT) ? 1 : 0;
}

// The cleanup deletes a tree; should it ever reach beyond it, the current folder is the work
// directory, never the folder the tests were started from.
class CurrentFolder {
public:
    explicit CurrentFolder(const std::wstring& dir)
    {
        GetCurrentDirectoryW(MAX_PATH, previous_);
        SetCurrentDirectoryW(dir.c_str());
    }
    ~CurrentFolder() { SetCurrentDirectoryW(previous_); }
    CurrentFolder(const CurrentFolder&) = delete;
    CurrentFolder& operator=(const CurrentFolder&) = delete;

private:
    wchar_t previous_[MAX_PATH] = {};
};

struct ConsoleEvent {
    const char* label;
    std::size_t afterWrite;  // the event comes right after this write
    std::vector<std::wstring> created;  // the entry files opened, relative to the target directory
};

std::ostream& operator<<(std::ostream& out, const ConsoleEvent& row)
{
    return out << row.label;
}

class ConsoleEventTest : public ExtractTest, public ::testing::WithParamInterface<ConsoleEvent> {};

// The handler runs on a thread of its own, as the system would run it, while another thread
// extracts; the write after which it comes returns only once the handler has asked for the cleanup.
TEST_P(ConsoleEventTest, TakesTheTreeWithoutWaitingForTheEntryAndNothingMoreIsWritten)
{
    const ConsoleEvent& row = GetParam();
    constexpr std::size_t pieces = 12;
    std::vector<Entry> entries{{L"first.bin", "first"},
                               {L"sub\\big.bin", patternBytes(pieces * 32768, 5)},
                               {L"after.bin", "after"}};
    served::serve(container(recordStream(entries)));
    CurrentFolder inWork(work());
    markExtractionStarted();
    HANDLE handler = nullptr;
    seams::afterWrite = [&](std::size_t number, HANDLE file) {
        if (number != row.afterWrite)
            return;
        seams::watchedHandle.store(file);
        handler = CreateThread(nullptr, 0, deliverCloseEvent, nullptr, 0, nullptr);
        while (!state.cleanupRequested.load())
            Sleep(1);
    };

    HANDLE extraction = CreateThread(nullptr, 0, extractOnThread, nullptr, 0, nullptr);
    ASSERT_NE(extraction, nullptr);
    ASSERT_EQ(WaitForSingleObject(extraction, 30000), WAIT_OBJECT_0);
    ASSERT_NE(handler, nullptr);
    ASSERT_EQ(WaitForSingleObject(handler, 30000), WAIT_OBJECT_0);
    DWORD extractionEnd = 0, handlerResult = 2;
    GetExitCodeThread(extraction, &extractionEnd);
    GetExitCodeThread(handler, &handlerResult);
    CloseHandle(extraction);
    CloseHandle(handler);

    EXPECT_EQ(extractionEnd, 0xC000013Au) << "the extracting thread ends instead of going on";
    EXPECT_EQ(handlerResult, 0u) << "the system's default handling is left to end the process";
    EXPECT_EQ(seams::writeRequests.size(), row.afterWrite) << "no piece is written after the request";
    std::vector<std::wstring> created;
    for (const std::wstring& name : row.created)
        created.push_back(targetDir() + L"\\" + name);
    EXPECT_EQ(seams::createdFiles, created) << "no entry is begun after the request";
    EXPECT_TRUE(seams::watchedHandleClosed.load()) << "the file written last is closed";
    EXPECT_FALSE(fixture::exists(targetDir())) << "the tree is removed";
}

// first.bin takes the first write, the big file's pieces the next twelve.
INSTANTIATE_TEST_SUITE_P(
    Moments, ConsoleEventTest,
    ::testing::Values(ConsoleEvent{"BetweenPieces", 1 + 3, {L"first.bin", L"sub\\big.bin"}},
                      ConsoleEvent{"BetweenEntries", 1, {L"first.bin"}},
                      ConsoleEvent{"AfterTheLastPiece", 1 + 12, {L"first.bin", L"sub\\big.bin"}}),
    [](const auto& info) { return std::string(info.param.label); });

} // namespace
