// The launcher's failures end to end: a launcher .exe with a chosen resource runs under wine with
// its own empty TEMP; its standard output and error go to files (so a status-2 message must have
// been written out by the exit processing), and the whole 32-bit status comes back.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace talvek::test;

const std::string headerMessage = "Error, couldn't find attached data header.\r\n";
const std::string decodeMessage = "Error, couldn't decode attached data.\r\n";
const std::string expansionMessage = "Error, couldn't runtime expand spec '{TEMP}\\onefile_{PID}_{TIME}'.\r\n";

// The abnormal end is a fast-fail request where the system offers one, as wine does; the other
// branch (status 3) is tested in tests/windows/unpacking with the feature reported absent.
constexpr std::uint32_t abnormalEndStatus = 0xC0000409u;

// A failing run is quick; this only stops a hang from holding up the suite.
constexpr unsigned failureTimeoutMs = 20000;

struct Outcome {
    WineRun run;
    std::vector<std::string> leftInTemp;
};

// Runs job.app with a TEMP of its own and reports what stayed in that folder.
Outcome runWithFreshTemp(WineJob job)
{
    TempDir temp("talvek-failures-temp");
    job.timeoutMs = failureTimeoutMs;
    job.temp(temp.path());
    Outcome outcome{runUnderWine(job), {}};
    outcome.leftInTemp = fileTree(temp.path());
    return outcome;
}

WineJob jobFor(const fs::path& app, bool standardHandles = true)
{
    WineJob job;
    job.app = app;
    job.standardHandles = standardHandles;
    return job;
}

Outcome runWithResource(std::string_view resource, bool standardHandles = true)
{
    TempDir dir("talvek-failures-app");
    makeLauncher(dir / "fendral.exe", resource);
    return runWithFreshTemp(jobFor(dir / "fendral.exe", standardHandles));
}

// Bytes that no compressor can shrink, the same on every run.
std::string noise(std::size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(generator());
    return bytes;
}

// A frame made by the zstd command-line tool from a pipe, so without a content size.
std::string zstdTool(const std::string& arguments, std::string_view input)
{
    TempDir dir("talvek-failures-zstd");
    writeFile(dir / "in", input);
    std::string command = "zstd -q " + arguments + " -c < '" + (dir / "in").string() + "' > '" + (dir / "out").string() + "'";
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("failed: " + command);
    return readFile(dir / "out");
}

std::string smallStream()
{
    return entryStream({{u"readme.txt", "read me\r\n"}, {u"data\\numbers.bin", noise(5000, 1)}});
}

TEST(AttachedDataHeader, MissingShortOrWrongSignatureFailsBeforeAnythingIsWritten)
{
    struct Case {
        const char* name;
        std::string resource;
    };
    const Case cases[] = {
        {"empty", ""},
        {"one byte", "V"},
        {"two bytes", "VO"},
        {"lower case", "voq" + quickContainer(smallStream()).substr(3)},
        {"reversed", "QOV" + quickContainer(smallStream()).substr(3)},
        {"rotated", "OVQ" + quickContainer(smallStream()).substr(3)},
        {"last letter off", "VOR" + quickContainer(smallStream()).substr(3)},
        {"a bare frame", quickContainer(smallStream()).substr(3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome outcome = runWithResource(c.resource);
        EXPECT_EQ(outcome.run.out, headerMessage);
        EXPECT_EQ(outcome.run.err, "");
        EXPECT_EQ(outcome.run.status, 2u);
        EXPECT_EQ(outcome.leftInTemp, std::vector<std::string>{});
    }

    SCOPED_TRACE("no resource: the template itself");
    Outcome outcome = runWithFreshTemp(jobFor(launcherTemplate()));
    EXPECT_EQ(outcome.run.out, headerMessage);
    EXPECT_EQ(outcome.run.err, "");
    EXPECT_EQ(outcome.run.status, 2u);
    EXPECT_EQ(outcome.leftInTemp, std::vector<std::string>{});
}

TEST(AttachedDataDecoding, FramesTheLibraryRejectsFailBeforeAnythingIsWritten)
{
    std::string stream = smallStream();
    // The shipped shape: window descriptor 0x88 (2^27), no content size, no checksum.
    std::string atLimit = zstdTool("-3 --no-check --long=27", stream);
    ASSERT_EQ(atLimit.substr(4, 2), std::string("\x00\x88", 2));

    std::string aboveLimit = atLimit;
    aboveLimit[5] = '\x89';  // 2^27 + 2^24: one step beyond the library's default limit
    std::string far = zstdTool("-3 --no-check --long=28", stream);
    ASSERT_EQ(far[5], '\x90');  // 2^28

    // Dictionary id flag (1 byte), the id after the window descriptor; no dictionary is loaded.
    std::string dictionary = atLimit;
    dictionary[4] = '\x01';
    dictionary.insert(6, 1, '\x2A');

    std::string checked = zstdTool("-3 --check", stream);
    ASSERT_NE(checked[4] & 0x04, 0);
    std::string badChecksum = checked;
    badChecksum.back() ^= 0x01;

    // One compressed block, cut in its middle: the library decodes nothing of it and waits for
    // input that never comes. (A stored block would be handed out as far as it goes.)
    std::string text;
    for (int i = 0; text.size() < 100000; ++i)
        text += std::to_string(i * 7919) + "\r\n";
    std::string whole = zstdTool("-3 --no-check", entryStream({{u"numbers.txt", text}}));
    ASSERT_EQ(whole[6] & 0x07, 0x05) << "a single compressed block was expected";
    std::string truncated = whole.substr(0, whole.size() / 2);

    struct Case {
        const char* name;
        std::string resource;
    };
    const Case cases[] = {
        {"signature only", "VOQ"},
        {"signature and trailer only", std::string("VOQ\0\0\0\0\x03\0\0\0\0\0\0\0", 15)},
        {"window one step above the limit", talvek::wrapContainer(aboveLimit)},
        {"window 2^28", talvek::wrapContainer(far)},
        {"dictionary named", talvek::wrapContainer(dictionary)},
        {"checksum mismatch", talvek::wrapContainer(badChecksum)},
        {"truncated frame", talvek::wrapContainer(truncated)},
        {"truncated frame, no trailer", "VOQ" + truncated},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome outcome = runWithResource(c.resource);
        EXPECT_FALSE(outcome.run.timedOut);
        EXPECT_EQ(outcome.run.out, decodeMessage);
        EXPECT_EQ(outcome.run.err, "");
        EXPECT_EQ(outcome.run.status, 2u);
        EXPECT_EQ(outcome.leftInTemp, std::vector<std::string>{});
    }
}

TEST(AttachedDataDecoding, FrameAtTheWindowLimitRunsItsChild)
{
    // The counterpart of the rejected windows: the same kind of frame at 2^27 unpacks and runs.
    std::string frame = zstdTool("-3 --no-check --long=27", entryStream({{u"probe.exe", readFile(probeExe())}}));
    ASSERT_EQ(frame[5], '\x88');
    TempDir dir("talvek-failures-app");
    makeLauncher(dir / "fendral.exe", talvek::wrapContainer(frame));
    Outcome outcome = runWithFreshTemp(jobFor(dir / "fendral.exe").set("TALVEK_PROBE_QUIET", "1").set("TALVEK_PROBE_EXIT", "0x2A"));
    EXPECT_EQ(outcome.run.out, "");
    EXPECT_EQ(outcome.run.err, "");
    EXPECT_EQ(outcome.run.status, 0x2Au);
    EXPECT_EQ(outcome.leftInTemp, std::vector<std::string>{});
}

TEST(AttachedDataDecoding, FailureWhileUnpackingLeavesThePartlyFilledTargetDirectory)
{
    // Stored blocks of noise; the cut lies in the third, after the first entry and part of the
    // second have been written.
    std::string second = noise(400000, 3);
    std::string frame = zstdTool("-3 --no-check", entryStream({{u"first.txt", "first entry\r\n"}, {u"sub\\second.bin", second}}));
    Outcome outcome = runWithResource(talvek::wrapContainer(frame.substr(0, frame.size() - 50000)));
    EXPECT_EQ(outcome.run.out, decodeMessage);
    EXPECT_EQ(outcome.run.err, "");
    EXPECT_EQ(outcome.run.status, 2u);

    ASSERT_EQ(outcome.leftInTemp.size(), 4u) << ::testing::PrintToString(outcome.leftInTemp);
    std::smatch target;
    ASSERT_TRUE(std::regex_match(outcome.leftInTemp[0], target, std::regex("(onefile_([0-9]+)_[0-9]+)/")))
        << outcome.leftInTemp[0];
    EXPECT_EQ(target[2], std::to_string(outcome.run.pid));
    std::string top = target[1];
    EXPECT_EQ(outcome.leftInTemp[1], top + "/first.txt 13");
    EXPECT_EQ(outcome.leftInTemp[2], top + "/sub/");
    std::smatch partial;
    ASSERT_TRUE(std::regex_match(outcome.leftInTemp[3], partial, std::regex(top + "/sub/second\\.bin ([0-9]+)")));
    std::size_t written = std::stoul(partial[1]);
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, second.size());
}

// A temporary folder longer than any path buffer: the target directory cannot be named, which
// ends the launcher abnormally before it even looks at its attached data.
WineJob overlongTempJob(const fs::path& temp, bool standardHandles)
{
    WineJob job = jobFor(launcherTemplate(), standardHandles);
    job.timeoutMs = failureTimeoutMs;
    std::string overlong = windowsPath(temp) + "\\" + std::string(4100, 'x');
    job.set("TEMP", overlong).set("TMP", overlong);
    return job;
}

TEST(AbnormalEnd, TargetDirectoryThatCannotBeNamedEndsAbnormallyAfterTheMessage)
{
    TempDir temp("talvek-failures-temp");
    WineRun run = runUnderWine(overlongTempJob(temp.path(), true));
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, expansionMessage);
    EXPECT_EQ(run.status, abnormalEndStatus) << std::hex << run.status;
    EXPECT_EQ(fileTree(temp.path()), std::vector<std::string>{});
}

TEST(NoStandardHandles, NothingIsPrintedAndTheStatusesStay)
{
    Outcome header = runWithFreshTemp(jobFor(launcherTemplate(), false));
    EXPECT_EQ(header.run.out + header.run.err, "");
    EXPECT_EQ(header.run.status, 2u);

    Outcome decode = runWithResource("VOQ", false);
    EXPECT_EQ(decode.run.out + decode.run.err, "");
    EXPECT_EQ(decode.run.status, 2u);

    TempDir temp("talvek-failures-temp");
    WineRun abnormal = runUnderWine(overlongTempJob(temp.path(), false));
    EXPECT_EQ(abnormal.out + abnormal.err, "");
    EXPECT_EQ(abnormal.status, abnormalEndStatus) << std::hex << abnormal.status;
}

} // namespace
