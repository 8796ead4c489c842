#include "launch.h"

#include <windows.h>
#include <string.h>
#include "child/cleanup.h"
#include "contract/packed_contract.h"
#include "launcher/base/fatal.h"
#include "launcher/base/main_arguments.h"
#include "launcher/base/state.h"
#include "launcher/base/target_directory.h"
#include "launcher/base/text.h"

namespace {

// The longest variable name the launcher sets ("TALVEK_ONEFILE_BINARY", 21 units) with room to spare.
constexpr uint64_t variableNameUnits = 40;
// A process id in decimal takes at most 11 units, sign included; the rest is room to spare.
constexpr uint64_t processIdUnits = 128;

// The start-up record as 64-bit Windows lays it out: its size is what tells the system which
// record it is given.
static_assert(sizeof(STARTUPINFOW) == 104);

// As {PID} writes it.
void setParentVariable()
{
    wchar_t wide[processIdUnits];
    wide[0] = 0;
    appendDecimal(wide, static_cast<long>(GetCurrentProcessId()), processIdUnits);
    setChildEnvironmentVariable("TALVEK_ONEFILE_PARENT", wide);
}

#ifdef TALVEK_CONSOLE_LAUNCHER

// The console launcher stands in for its child in a console, a pipe or a redirection: the child
// shares the console and starts with our own standard input, output and error. They are made
// inheritable only for the start and then given back their own inheritance, so that no program
// started later receives them through us unasked. With inheritance on, the child also gets the
// handles that our own starter made inheritable for us, as any console program's child does; we
// make none. A list of handles to inherit would be tighter, but on Windows 7 console handles are
// pseudo-handles that such a list refuses, as it refuses a null or a repeated entry: the start
// would fail where a plain console program's would not.
constexpr DWORD standardHandleIds[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
constexpr int standardHandleCount = sizeof standardHandleIds / sizeof standardHandleIds[0];

// Our standard handles as the child gets them, and the inheritance each had before the start.
struct LentHandles {
    HANDLE handles[standardHandleCount];
    DWORD flags[standardHandleCount];
    bool flagsKnown[standardHandleCount];
};

constexpr BOOL childInheritsHandles = TRUE;

LentHandles lent;

// A missing or stale handle is handed on as it is: the child meets it as its own starter's
// missing handle, and the start itself does not depend on it.
void lendStandardHandles(STARTUPINFOW& startup)
{
    for (int index = 0; index < standardHandleCount; ++index) {
        HANDLE handle = GetStdHandle(standardHandleIds[index]);
        lent.handles[index] = handle;
        lent.flagsKnown[index] = handle != nullptr && handle != INVALID_HANDLE_VALUE &&
                                 GetHandleInformation(handle, &lent.flags[index]);
    }
    // Only after every flag is read: output and error are often one handle.
    for (int index = 0; index < standardHandleCount; ++index) {
        if (lent.flagsKnown[index])
            SetHandleInformation(lent.handles[index], HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
    startup.dwFlags |= STARTF_USESTDHANDLES;
    startup.hStdInput = lent.handles[0];
    startup.hStdOutput = lent.handles[1];
    startup.hStdError = lent.handles[2];
}

void takeBackStandardHandles()
{
    for (int index = 0; index < standardHandleCount; ++index) {
        if (lent.flagsKnown[index])
            SetHandleInformation(lent.handles[index], HANDLE_FLAG_INHERIT, lent.flags[index] & HANDLE_FLAG_INHERIT);
    }
}

#else

// A desktop application's launcher has no console and no standard handles worth handing on: the
// child inherits nothing.
constexpr BOOL childInheritsHandles = FALSE;

void lendStandardHandles(STARTUPINFOW&)
{
}

void takeBackStandardHandles()
{
}

#endif

// ---- The child's command line with the main program's fixed arguments ----

// Where the first argument of a command line ends, by the system's rule for a program's name: a
// quoted name ends at the next quote, an unquoted one at the first space or tab.
const wchar_t* afterFirstArgument(const wchar_t* line)
{
    if (*line == L'"') {
        ++line;
        while (*line != 0 && *line != L'"')
            ++line;
        return *line == L'"' ? line + 1 : line;
    }
    while (*line != 0 && *line != L' ' && *line != L'\t')
        ++line;
    return line;
}

// Appends `count` units to the child's command line, whose `used` units are taken; false when
// they would not fit with the terminator.
bool appendToCommandLine(uint64_t& used, const wchar_t* units, uint64_t count)
{
    if (count >= childCommandLineUnits - used)
        return false;
    memcpy(state.childCommandLine + used, units, count * sizeof(wchar_t));
    used += count;
    state.childCommandLine[used] = 0;
    return true;
}

// The application folder: the child program's path without its name and the folders between.
// Kept in a path buffer, which the child program's path always fits.
bool findApplicationFolder(wchar_t* folder)
{
    copyWideText(folder, state.childProgramPath, widePathUnits);
    uint64_t end = wideTextLength(folder);
    for (uint32_t level = 0; level <= mainProgramDepth(); ++level) {
        while (end > 0 && folder[end - 1] != L'\\')
            --end;
        if (end < 2)
            return false;
        folder[--end] = 0;
    }
    return true;
}

// {APP_DIR}: the folder as one argument, quoted when it holds a space or tab. A path ends in a
// backslash only at a drive's root, and a backslash before the closing quote is doubled so that
// it stays a backslash.
bool appendApplicationFolder(uint64_t& used, const wchar_t* folder)
{
    uint64_t length = wideTextLength(folder);
    bool quoted = false;
    for (uint64_t unit = 0; unit < length; ++unit)
        quoted = quoted || folder[unit] == L' ' || folder[unit] == L'\t';
    if (!quoted)
        return appendToCommandLine(used, folder, length);
    bool endsInBackslash = length > 0 && folder[length - 1] == L'\\';
    return appendToCommandLine(used, L"\"", 1) && appendToCommandLine(used, folder, length) &&
           (!endsInBackslash || appendToCommandLine(used, L"\\", 1)) && appendToCommandLine(used, L"\"", 1);
}

// Whether {APP_DIR} (ASCII letters in any case) begins at text. The comparison stops at the first
// unit that differs, the terminator among them, so it reads nothing past the text's end.
bool startsWithApplicationFolder(const wchar_t* text)
{
    const uint64_t nameLength = sizeof contract::appDirVariable - 1;
    return text[0] == L'{' && contract::equalsAsciiCapitals(text + 1, nameLength, contract::appDirVariable) &&
           text[nameLength + 1] == L'}';
}

// The fixed arguments with {APP_DIR} put in; every other unit as it stands.
bool appendMainArguments(uint64_t& used, const wchar_t* folder)
{
    const uint64_t variableLength = sizeof contract::appDirVariable + 1;
    for (const wchar_t* text = mainArgumentsText(); *text != 0;) {
        if (startsWithApplicationFolder(text)) {
            if (!appendApplicationFolder(used, folder))
                return false;
            text += variableLength;
        } else {
            if (!appendToCommandLine(used, text, 1))
                return false;
            ++text;
        }
    }
    return true;
}

// Our own command line with the fixed arguments after the program's name: the name as we got it,
// a space, the arguments, and the rest of our line, byte for byte. A line the system could not
// take is refused whole rather than cut, and a folder unpacked for this run alone goes with it:
// no start of the .exe could use it (a kept folder that took its name stays).
const wchar_t* commandLineWithMainArguments(const wchar_t* own)
{
    wchar_t folder[widePathUnits];
    if (!findApplicationFolder(folder))
        fatalAttachedDataHeader();
    const wchar_t* rest = afterFirstArgument(own);
    uint64_t used = 0;
    state.childCommandLine[0] = 0;
    if (!appendToCommandLine(used, own, static_cast<uint64_t>(rest - own)) || !appendToCommandLine(used, L" ", 1) ||
        !appendMainArguments(used, folder) || !appendToCommandLine(used, rest, wideTextLength(rest))) {
        discardTargetDirectory();
        fatalMessage("Error, the command line with the main program's fixed arguments is too long to start it.");
    }
    return state.childCommandLine;
}

// Starts the child with the cleanup lock held from the test of the tree to the storing of the
// handle, so a console event's cleanup sees either no child and an intact tree, or the child.
HANDLE startChild()
{
    STARTUPINFOW startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started;
    memset(&started, 0, sizeof started);

    const wchar_t* commandLine = GetCommandLineW();
    if (mainArgumentsText() != nullptr)
        commandLine = commandLineWithMainArguments(commandLine);
    enterCleanupLock();
    stopIfTreeRemoved();
    lendStandardHandles(startup);
    if (!CreateProcessW(state.childProgramPath, const_cast<wchar_t*>(commandLine), nullptr, nullptr,
                        childInheritsHandles, NORMAL_PRIORITY_CLASS, nullptr, nullptr, &startup, &started)) {
        DWORD code = GetLastError();
        takeBackStandardHandles();
        leaveCleanupLock();
        fatalLaunchChild(code);
    }
    takeBackStandardHandles();
    CloseHandle(started.hThread);
    state.childProcess = started.hProcess;
    leaveCleanupLock();
    return started.hProcess;
}

} // namespace

void setChildEnvironmentVariable(const char* name, const wchar_t* value)
{
    wchar_t wideName[variableNameUnits];
    wideName[0] = 0;
    appendNarrowText(wideName, name, variableNameUnits);
    SetEnvironmentVariableW(wideName, value);
}

const wchar_t* getModuleFilePath()
{
    GetModuleFileNameW(nullptr, state.moduleFilePath, static_cast<DWORD>(moduleFilePathUnits));
    return state.moduleFilePath;
}

uint32_t launchChild()
{
    setParentVariable();
    setChildEnvironmentVariable("TALVEK_ONEFILE_BINARY", getModuleFilePath());

    HANDLE child = startChild();
    // A console event's cleanup may end the child meanwhile; it leaves this handle open for us.
    WaitForSingleObject(child, INFINITE);
    DWORD exitCode = 0;
    if (!GetExitCodeProcess(child, &exitCode))
        exitCode = 1;

    enterCleanupLock();
    CloseHandle(child);
    state.childProcess = nullptr;
    leaveCleanupLock();

    cleanupChildAndFiles();
    return exitCode;
}
