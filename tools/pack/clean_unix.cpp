// clean on Linux: launchers make their folders on Windows only.
#include "clean.h"

#include "messages.h"

namespace talvek::pack {

void checkCleanWorksHere()
{
    badInput("clean works on Windows only, where launchers make their target folders; run talvek-pack.exe clean there");
}

void cleanRunFolders(const CleanRequest&)
{
    checkCleanWorksHere();
}

} // namespace talvek::pack
