// Path spec expansion against a made-up machine: the temporary folder, process id, clock and shell
// folders come from fakes that replace only those system calls at link time, and the program name
// from an argument vector of our own.
#include <windows.h>
#include <shlobj.h>
#include <stdio.h>
#include <stdlib.h>

#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/base/text.h"
#include "pathspec/pathspec.h"

namespace {

// What the fakes report. While no machine is set they forward to the real system, which the
// runtime's start-up and the death test machinery rely on.
struct Machine {
    const wchar_t* temp = L"C:\\Users\\user\\AppData\\Local\\Temp\\"; // null: GetTempPathW fails
    const wchar_t* program = L"C:\\Apps\\Fendral\\fendral.exe";
    const wchar_t* home = L"C:\\Users\\user";                          // null: lookup fails
    const wchar_t* cacheDir = L"C:\\Users\\user\\AppData\\Local\\";    // null: lookup fails
    HRESULT folderResult = S_OK;
    DWORD pid = 7312;
    long long time = 133584336000000000; // 24 April 2024 12:00:00 UTC
};

const Machine* machine = nullptr;

template <typename Function>
Function realFunction(const wchar_t* module, const char* name)
{
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(LoadLibraryW(module), name)));
}

// Like the system: the path and its length when it fits, else the size it needs and nothing written.
DWORD WINAPI fakeGetTempPathW(DWORD size, LPWSTR buffer)
{
    if (machine == nullptr)
        return realFunction<decltype(&GetTempPathW)>(L"kernel32.dll", "GetTempPathW")(size, buffer);
    if (machine->temp == nullptr) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    DWORD length = static_cast<DWORD>(wcslen(machine->temp));
    if (length >= size)
        return length + 1;
    wcscpy(buffer, machine->temp);
    return length;
}

DWORD WINAPI fakeGetCurrentProcessId()
{
    if (machine == nullptr)
        return realFunction<decltype(&GetCurrentProcessId)>(L"kernel32.dll", "GetCurrentProcessId")();
    return machine->pid;
}

VOID WINAPI fakeGetSystemTimeAsFileTime(LPFILETIME now)
{
    if (machine == nullptr)
        return realFunction<decltype(&GetSystemTimeAsFileTime)>(L"kernel32.dll", "GetSystemTimeAsFileTime")(now);
    unsigned long long count = static_cast<unsigned long long>(machine->time);
    now->dwLowDateTime = static_cast<DWORD>(count);
    now->dwHighDateTime = static_cast<DWORD>(count >> 32);
}

HRESULT WINAPI fakeSHGetFolderPathW(HWND owner, int folder, HANDLE token, DWORD flags, LPWSTR path)
{
    if (machine == nullptr)
        return realFunction<decltype(&SHGetFolderPathW)>(L"shell32.dll", "SHGetFolderPathW")(owner, folder, token,
                                                                                              flags, path);
    // The current location of the user's own folder, not a default one.
    if (owner != nullptr || token != nullptr || flags != SHGFP_TYPE_CURRENT)
        return E_INVALIDARG;
    const wchar_t* value = folder == CSIDL_PROFILE ? machine->home
                         : folder == CSIDL_LOCAL_APPDATA ? machine->cacheDir
                         : nullptr;
    if (value == nullptr)
        return E_FAIL;
    wcscpy(path, value);
    return machine->folderResult;
}

} // namespace

// The launcher calls imported functions through these pointers; ours win over the import libraries'.
extern "C" {
decltype(&GetTempPathW) __imp_GetTempPathW = fakeGetTempPathW;
decltype(&GetCurrentProcessId) __imp_GetCurrentProcessId = fakeGetCurrentProcessId;
decltype(&GetSystemTimeAsFileTime) __imp_GetSystemTimeAsFileTime = fakeGetSystemTimeAsFileTime;
decltype(&SHGetFolderPathW) __imp_SHGetFolderPathW = fakeSHGetFolderPathW;
}

namespace {

constexpr wchar_t guardBefore = L'\\'; // a backslash, so trimming past the start would eat it
constexpr wchar_t canary = 0xBEEF;
constexpr size_t canaryUnits = 16;

// The runtime's argument vector pointed at our own program name while a machine is in place.
class OnMachine {
public:
    explicit OnMachine(const Machine& fake) : saved_(__wargv), program_(fake.program)
    {
        arguments_[0] = program_.data();
        arguments_[1] = nullptr;
        __wargv = arguments_;
        machine = &fake;
    }
    ~OnMachine()
    {
        machine = nullptr;
        __wargv = saved_;
    }
    OnMachine(const OnMachine&) = delete;
    OnMachine& operator=(const OnMachine&) = delete;

private:
    wchar_t** saved_;
    std::wstring program_;
    wchar_t* arguments_[2];
};

// An output of room units with a backslash right before it and canaries right after it; the units
// in between start as junk, since the expansion must not rely on a cleared buffer.
struct GuardedOutput {
    explicit GuardedOutput(uint64_t room) : units(room + 1 + canaryUnits, canary), room(room)
    {
        units[0] = guardBefore;
        std::fill(units.begin() + 1, units.begin() + 1 + static_cast<ptrdiff_t>(room), L'Z');
    }
    wchar_t* output() { return units.data() + 1; }
    std::wstring text() { return std::wstring(output(), wcsnlen(output(), room)); }
    bool terminated() { return wcsnlen(output(), room) < room; }
    bool guardsIntact() const
    {
        if (units[0] != guardBefore)
            return false;
        for (size_t unit = room + 1; unit < units.size(); ++unit)
            if (units[unit] != canary)
                return false;
        return true;
    }

    std::vector<wchar_t> units;
    uint64_t room;
};

struct Case {
    std::string label;
    std::wstring spec;
    bool expanded;
    std::wstring output; // on failure: the text expanded up to the failing point
    Machine machine = {};
    uint64_t room = 4096;
};

std::wstring repeated(size_t count, wchar_t unit)
{
    return std::wstring(count, unit);
}

std::vector<Case> expansionCases()
{
    const std::wstring example = L"C:\\Users\\user\\AppData\\Local\\Temp\\onefile_7312_133584336000000000";
    const std::wstring base = L"C:\\Apps\\Fendral\\fendral";
    return {
        {"worked example", L"{TEMP}\\onefile_{PID}_{TIME}", true, example},
        {"names fold ASCII case", L"{temp}|{Temp}|{tEMP}", true, L"T:|T:|T:", {.temp = L"T:\\"}},
        {"PROGRAM_BASE folds too", L"{program_base}|{PROGRAM_BASE}|{Program_Base}", true, base + L"|" + base + L"|" + base},
        {"'_' is no folded DEL", L"{PROGRAM\x7f" L"BASE}", false, L""},
        {"dotted capital I is no i", L"{P\u0130D}", false, L""},
        {"empty name", L"ab{}cd", false, L"ab"},
        {"unknown name", L"ab{NOPE}cd", false, L"ab"},
        {"blank inside the braces", L"x{TEMP }y", false, L"x"},
        {"spec ends inside a name", L"abc{TEMP", true, L"abc"},
        {"spec ends right after an opening brace", L"abc{", true, L"abc"},
        {"second brace restarts the name", L"{X{PID}", true, L"7312"},
        {"two variables in a row", L"{PID}{PID}", true, L"73127312"},
        {"closing brace outside a name is plain", L"a}b{PID}}", true, L"a}b7312}"},
        {"build constants", L"{COMPANY}|{PRODUCT}|{VERSION}", true, L"Orlesk Co., Ltd.|fendral|1.0.0.0-1.0.0.3"},

        {"PROGRAM_BASE cuts .EXE of a full path, PROGRAM keeps it", L"{PROGRAM}|{PROGRAM_BASE}", true,
         L"C:\\Program Files\\Fendral\\FENDRAL.EXE|C:\\Program Files\\Fendral\\FENDRAL",
         {.program = L"C:\\Program Files\\Fendral\\FENDRAL.EXE"}},
        {"mixed-case .ExE", L"{PROGRAM_BASE}", true, L"fendral", {.program = L"fendral.ExE"}},
        {"name without the ending stays whole", L"{PROGRAM_BASE}", true, L"fendral.com", {.program = L"fendral.com"}},
        {".exe alone gives nothing", L"[{PROGRAM_BASE}]", true, L"[]", {.program = L".exe"}},
        {"only the part added is looked at", L"ab.{PROGRAM_BASE}", true, L"ab.exe", {.program = L"exe"}},
        {"double ending loses only the last", L"{PROGRAM_BASE}", true, L"a.exe", {.program = L"a.exe.exe"}},

        {"HOME at a drive root", L"{HOME}|{HOME}\\Users", true, L"C:|C:\\Users", {.home = L"C:\\"}},
        {"all trailing backslashes go", L"{HOME}", true, L"C:\\Users\\user", {.home = L"C:\\Users\\user\\\\"}},
        {"HOME and CACHE_DIR are their own folders", L"{HOME}|{CACHE_DIR}\\fendral", true,
         L"C:\\Users\\user|C:\\Users\\user\\AppData\\Local\\fendral"},
        {"HOME adding only a backslash eats the path spec's own", L"x\\{HOME}", true, L"x", {.home = L"\\"}},
        {"TEMP of backslashes eats the path spec's own", L"x\\\\{TEMP}", true, L"x", {.temp = L"\\\\\\"}},
        {"trimming stops at the start of the output", L"\\\\{CACHE_DIR}", true, L"", {.cacheDir = L"\\"}},
        {"no trimming after PROGRAM", L"x\\{PROGRAM}|{PROGRAM}", true, L"x\\C:\\Apps\\|C:\\Apps\\", {.program = L"C:\\Apps\\"}},
        {"no trimming after an empty PROGRAM", L"x\\{PROGRAM}", true, L"x\\", {.program = L""}},
        {"no trimming after PROGRAM_BASE", L"{PROGRAM_BASE}", true, L"C:\\Apps\\", {.program = L"C:\\Apps\\.exe"}},

        {"TIME is signed", L"{TIME}", true, L"-1", {.time = -1}},
        {"TIME at its lowest", L"{TIME}", true, L"-9223372036854775808", {.time = LLONG_MIN}},
        {"TIME's low half is unsigned", L"{TIME}", true, L"4294967295", {.time = 0xFFFFFFFFLL}},
        {"TIME's high half lies above", L"{TIME}", true, L"4294967296", {.time = 0x100000000LL}},
        {"PID is a signed 32-bit number", L"{PID}|{pid}", true, L"-1|-1", {.pid = 0xFFFFFFFF}},
        {"PID zero", L"{PID}", true, L"0", {.pid = 0}},

        {"name of 1023 units", L"{" + repeated(1023, L'A') + L"}", false, L""},
        {"name of 1024 units", L"{" + repeated(1024, L'A') + L"}", false, L""},
        {"very long name", L"ab{PID" + repeated(70000, L' ') + L"}", false, L"ab"},
        {"overlong name restarted by a brace", L"{" + repeated(2000, L'x') + L"{PID}", true, L"7312"},
        {"overlong open name at the end is dropped", L"ab{" + repeated(2000, L'x'), true, L"ab"},

        {"HOME lookup fails", L"a{HOME}b", false, L"a", {.home = nullptr}},
        {"HOME fails whatever came before", L"{TEMP}\\{PID}\\{HOME}", false,
         L"C:\\Users\\user\\AppData\\Local\\Temp\\7312\\", {.home = nullptr}},
        {"CACHE_DIR lookup fails", L"a{CACHE_DIR}b", false, L"a", {.cacheDir = nullptr}},
        {"a success code other than S_OK fails", L"a{HOME}", false, L"a", {.folderResult = S_FALSE}},
        {"no temporary folder", L"a{TEMP}\\b", false, L"a", {.temp = nullptr}},
        {"temporary folder that does not fit the room left", L"abc{TEMP}", false, L"abc", {.temp = L"C:\\Tmp\\"}, 10},
        {"temporary folder that just fits the room left", L"abc{TEMP}", true, L"abcC:\\Tm", {.temp = L"C:\\Tm\\"}, 10},
        {"value that just fits", L"{PID}", true, L"7312", {}, 5},
        {"value that just fits the room left", L"ab{PROGRAM}", true, L"abfendra", {.program = L"fendra"}, 9},
    };
}

TEST(PathSpecExpansion, Table)
{
    for (const Case& row : expansionCases()) {
        SCOPED_TRACE(row.label);
        OnMachine onMachine(row.machine);
        GuardedOutput out(row.room);
        EXPECT_EQ(expandPathSpec(out.output(), row.spec.c_str(), row.room), row.expanded);
        EXPECT_TRUE(out.terminated());
        EXPECT_EQ(out.text(), row.output);
        EXPECT_TRUE(out.guardsIntact());
    }
}

TEST(PathSpecExpansion, PlainUnitsUpToTheRoom)
{
    Machine fake;
    OnMachine onMachine(fake);
    const uint64_t room = 4096;

    GuardedOutput fits(room);
    EXPECT_TRUE(expandPathSpec(fits.output(), repeated(4095, L'a').c_str(), room));
    EXPECT_EQ(fits.text(), repeated(4095, L'a'));
    EXPECT_TRUE(fits.guardsIntact());

    // The last unit has no room beside its terminator: the output stops before it.
    GuardedOutput full(room);
    EXPECT_FALSE(expandPathSpec(full.output(), (repeated(4095, L'a') + L"b").c_str(), room));
    EXPECT_EQ(full.output()[4095], L'\0');
    EXPECT_EQ(full.text(), repeated(4095, L'a'));
    EXPECT_TRUE(full.guardsIntact());
}

TEST(PathSpecExpansion, AppendHelpersExtendExistingText)
{
    Machine fake{.home = L"C:\\Users\\user"};
    OnMachine onMachine(fake);

    GuardedOutput narrow(8);
    wcscpy(narrow.output(), L"ab");
    appendNarrowText(narrow.output(), "-12\xE9", 8);
    appendNarrowText(narrow.output(), "", 8);
    EXPECT_EQ(narrow.text(), L"ab-12\u00E9");
    EXPECT_TRUE(narrow.guardsIntact());

    GuardedOutput folder(32);
    wcscpy(folder.output(), L"ab");
    EXPECT_TRUE(appendShellFolder(folder.output(), CSIDL_PROFILE, 32));
    EXPECT_EQ(folder.text(), L"abC:\\Users\\user");

    Machine failing{.home = nullptr};
    OnMachine onFailing(failing);
    GuardedOutput untouched(32);
    wcscpy(untouched.output(), L"ab");
    EXPECT_FALSE(appendShellFolder(untouched.output(), CSIDL_PROFILE, 32));
    EXPECT_EQ(untouched.text(), L"ab");
    EXPECT_EQ(untouched.output()[3], L'Z');
}

// A value too long for the room left ends the process. The abnormal end first asks the system
// whether it offers fast fail; there the dying child reports whether anything landed past the
// room before the end.
GuardedOutput* dyingOutput = nullptr;

void reportGuards()
{
    fputs(dyingOutput != nullptr && dyingOutput->guardsIntact() ? "guards intact\n" : "guards damaged\n", stderr);
    fflush(stderr);
}

} // namespace

// The headers declare this one without an import pointer, so the call is wrapped at link time.
extern "C" BOOL WINAPI __real_IsProcessorFeaturePresent(DWORD feature);
extern "C" BOOL WINAPI __wrap_IsProcessorFeaturePresent(DWORD feature)
{
    if (feature == PF_FASTFAIL_AVAILABLE && dyingOutput != nullptr)
        reportGuards();
    return __real_IsProcessorFeaturePresent(feature);
}

namespace {

void expandTooLong(const Case& row)
{
    static Machine fake;
    fake = row.machine;
    OnMachine onMachine(fake);
    static GuardedOutput out(0);
    out = GuardedOutput(row.room);
    dyingOutput = &out;
    expandPathSpec(out.output(), row.spec.c_str(), row.room);
}

// A fast-fail request, which wine offers.
bool endsAbnormally(int status)
{
    return static_cast<DWORD>(status) == 0xC0000409;
}

TEST(PathSpecExpansionDeathTest, ValueThatDoesNotFitEndsTheLauncher)
{
    const std::vector<Case> rows = {
        {"PROGRAM longer than the room", L"{PROGRAM}", false, L"", {.program = L"C:\\Apps\\Fendral\\f.exe"}, 8},
        {"PROGRAM longer than the room left", L"ab{PROGRAM}", false, L"", {.program = L"fendra"}, 8},
        {"PROGRAM_BASE of a long name", L"{PROGRAM_BASE}", false, L"", {.program = L"C:\\Apps\\fendral.exe"}, 8},
        {"COMPANY", L"{COMPANY}", false, L"", {}, 16},
        {"PRODUCT", L"{PRODUCT}", false, L"", {}, 7},
        {"VERSION", L"{VERSION}", false, L"", {}, 15},
        {"PID", L"{PID}", false, L"", {}, 4},
        {"TIME", L"{TIME}", false, L"", {}, 18},
        {"HOME", L"x{HOME}", false, L"", {}, 14},
        {"CACHE_DIR", L"{CACHE_DIR}", false, L"", {.cacheDir = L"C:\\Local"}, 8},
    };
    for (const Case& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EXIT(expandTooLong(row), endsAbnormally, "guards intact");
    }
}

} // namespace
