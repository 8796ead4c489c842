// The launcher: unpack the attached application below the temporary folder, run its first file
// with our own command line, wait, remove the files, and end with the child's exit code.
#include <windows.h>
#include "child/cleanup.h"
#include "child/launch.h"
#include "launcher/fatal.h"
#include "launcher/state.h"
#include "pathspec/pathspec.h"
#include "payload/extract.h"
#include "payload/reader.h"

int launcherMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    if (!expandPathSpec(state.targetDirectory, targetPathSpec, widePathUnits))
        fatalSpecExpansion(targetPathSpec);
    if (!SetConsoleCtrlHandler(consoleControlHandler, TRUE))
        fatalMessage("Error, failed to register signal handler.");
    openAttachedData();
    markExtractionStarted();
    extractEntries();
    closeAttachedData();
    return static_cast<int>(launchChild());
}

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, PWSTR commandLine, int show)
{
    return launcherMain(instance, previous, commandLine, show);
}
