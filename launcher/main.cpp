// The launcher: unpack the attached application below the temporary folder, run its first file
// with our own command line (after the fixed arguments the packer gave it, if any), wait, remove
// the files, and end with the child's exit code. An application packed with a kept unpack folder
// is unpacked once and started from there later.
#include <windows.h>
#include "child/cleanup.h"
#include "child/launch.h"
#include "launcher/base/fatal.h"
#include "launcher/base/main_arguments.h"
#include "launcher/base/settings.h"
#include "launcher/base/state.h"
#include "pathspec/pathspec.h"
#include "payload/extract.h"
#include "payload/framed_extract.h"
#include "payload/kept_folder.h"
#include "payload/leftover_sweep.h"
#include "payload/reader.h"

namespace {

// A kept folder in a place the launcher cannot trust is not kept: the run unpacks into a folder
// of its own, as a launcher without a packed spec does.
void nameTargetDirectory()
{
    if (isKeptFolderWanted() && nameKeptFolder())
        return;
    const wchar_t* spec = isKeptFolderWanted() ? targetPathSpec : targetPathSpecInUse();
    if (!expandPathSpec(state.targetDirectory, spec, widePathUnits))
        fatalSpecExpansion(spec);
}

void unpackAttachedData()
{
    openAttachedData();
    markExtractionStarted();
    if (hasFrameTable())
        extractFramedEntries();
    else
        extractEntries();
    closeAttachedData();
}

} // namespace

int launcherMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    readPackedSettings();
    readMainArguments();
    nameTargetDirectory();
    if (!SetConsoleCtrlHandler(consoleControlHandler, TRUE))
        fatalMessage("Error, failed to register signal handler.");
    if (!state.keptFolderInUse) {
        unpackAttachedData();
    } else if (!useCompleteKeptFolder()) {
        removeEndedRunsLeftovers();
        unpackAttachedData();
        keepUnpackedFolder();
    }
    return static_cast<int>(launchChild());
}

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, PWSTR commandLine, int show)
{
    return launcherMain(instance, previous, commandLine, show);
}
