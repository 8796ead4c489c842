#include "launch.h"

#include <windows.h>
#include <stdio.h>
#include <string.h>
#include "child/cleanup.h"
#include "launcher/fatal.h"
#include "launcher/state.h"
#include "pathspec/pathspec.h"

namespace {

constexpr uint64_t variableNameUnits = 40;
constexpr uint64_t processIdUnits = 128;

static_assert(sizeof(STARTUPINFOW) == 104);

void setParentVariable()
{
    char narrow[processIdUnits];
    snprintf(narrow, sizeof narrow, "%ld", static_cast<long>(GetCurrentProcessId()));
    wchar_t wide[processIdUnits];
    wide[0] = 0;
    appendNarrowText(wide, narrow, processIdUnits);
    setChildEnvironmentVariable("TALVEK_ONEFILE_PARENT", wide);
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
    enterCleanupLock();
    stopIfTreeRemoved();
    if (!CreateProcessW(state.childProgramPath, const_cast<wchar_t*>(commandLine), nullptr, nullptr, FALSE,
                        NORMAL_PRIORITY_CLASS, nullptr, nullptr, &startup, &started)) {
        DWORD code = GetLastError();
        leaveCleanupLock();
        fatalLaunchChild(code);
    }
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
