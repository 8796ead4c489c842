/*
 * Runs either build of talvek-pack and returns the same ToolRun for both: the Linux one goes
 * straight to runTool, the Windows one through a wine job whose command line starts with the
 * program's own quoted path.
 */
#include "both_builds.h"

#include <algorithm>

namespace talvek::packtest {

namespace {

std::string quoted(const std::string& word)
{
    return "\"" + word + "\"";
}

std::string withoutCarriageReturns(std::string text)
{
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

} // namespace

fs::path windowsTool()
{
    return test::windowsBuild() / "tools" / "talvek-pack.exe";
}

test::WineRun runWindowsTool(const std::vector<std::string>& arguments)
{
    test::WineJob job;
    job.app = windowsTool();
    job.commandLine = quoted(test::windowsPath(windowsTool()));
    for (const std::string& argument : arguments)
        job.commandLine += " " + quoted(argument);
    return test::runUnderWine(job);
}

std::string PackBuild::path(const fs::path& path) const
{
    return windows ? test::windowsPath(path) : arg(path);
}

ToolRun PackBuild::run(const std::vector<std::string>& arguments) const
{
    if (!windows)
        return runTool(arguments);
    test::WineRun run = runWindowsTool(arguments);
    // The 32-bit status becomes an int, so 0xC0000005 reads as -1073741819. Dropping each '\r'
    // lets one expected text serve both builds.
    return {static_cast<int>(run.status), withoutCarriageReturns(run.out), withoutCarriageReturns(run.err)};
}

} // namespace talvek::packtest
