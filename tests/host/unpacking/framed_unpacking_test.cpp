// Payloads cut into frames, unpacked under wine by the launcher on all of this machine's cores and
// by a copy that sees one processor: every file byte for byte as packed, wherever the frame edges
// fall; and when a payload holds several failures, the first in stream order is the one reported,
// with the tree left as a front-to-back unpacking leaves it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "container_reader.h"
#include "harness.h"
#include "pe_image.h"
#include "unpack_settings.h"

namespace {

using namespace talvek::test;

constexpr std::uint32_t childExit = 0x5EC0FFEEu;
const std::string decodeMessage = "Error, couldn't decode attached data.\r\n";

struct Template {
    const char* label;
    std::function<fs::path()> path;
};

const Template templates[] = {{"every core", launcherTemplate}, {"one core", oneCoreLauncherTemplate}};

// FNV-1a 64, as the probe reports each file's bytes.
std::string digest(std::string_view bytes)
{
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char byte : bytes)
        hash = (hash ^ byte) * 0x100000001b3ull;
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

// Bytes that compress a little but repeat nowhere near: every frame edge falls among real matches.
std::string varied(std::size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    std::uint32_t state = seed * 2654435761u + 1;
    for (std::size_t at = 0; at < size; ++at) {
        state = state * 1103515245u + 12345u;
        bytes[at] = static_cast<char>("abcdefgh"[(state >> 16) & 7] + ((state >> 24) & 1));
    }
    return bytes;
}

// Where each entry's record and data start in the stream, and where the stream ends.
struct Offsets {
    std::vector<std::size_t> records, data;
    std::size_t end = 0;
    std::size_t record(std::size_t index) const { return records.at(index); }
    std::size_t dataOf(std::size_t index) const { return data.at(index); }
};

Offsets offsetsOf(const std::vector<TestEntry>& entries)
{
    Offsets offsets;
    std::size_t at = 0;
    for (const TestEntry& entry : entries) {
        offsets.records.push_back(at);
        at += 2 * (entry.name.size() + 1) + 8;
        offsets.data.push_back(at);
        at += entry.data.size();
    }
    offsets.end = at + 2;
    return offsets;
}

// The probe's file lines for entries, with digests, as it sorts them.
std::vector<std::string> expectedFiles(const std::vector<TestEntry>& entries)
{
    std::vector<std::string> files;
    for (const TestEntry& entry : entries) {
        std::string name(entry.name.begin(), entry.name.end());
        files.push_back(name + " " + std::to_string(entry.data.size()) + " " + digest(entry.data));
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<TestEntry> layoutEntries()
{
    return {{u"probe.exe", readFile(probeExe())},
            {u"a.txt", varied(100, 1)},
            {u"empty", ""},
            {u"sub\\b.bin", varied(70000, 2)},
            {u"sub\\zero", ""},
            {u"c.txt", varied(5000, 3)}};
}

struct Layout {
    const char* label;
    std::function<std::vector<std::size_t>(const Offsets&)> cuts;
};

// A run of exe with its temporary folder at temp, its child reporting every file with a digest.
WineJob digestJob(const fs::path& exe, const fs::path& temp, const fs::path& report)
{
    WineJob job;
    job.app = exe;
    job.temp(temp);
    job.set("TALVEK_PROBE_REPORT", windowsPath(report));
    job.set("TALVEK_PROBE_EXIT", std::to_string(childExit));
    job.set("TALVEK_PROBE_DIGEST", "1");
    return job;
}

// Runs the launcher made from `templatePath` and `container` with its own TEMP and current folder.
struct FramedRun {
    WineRun run;
    std::vector<std::string> files;
    bool childRan = false;
    std::vector<std::string> leftInTemp;
};

FramedRun runFramed(const fs::path& templatePath, const std::string& container)
{
    TempDir root("talvek-framed");
    const fs::path exe = root / "bin" / "fendral.exe", temp = root / "temp", report = root / "report.txt";
    fs::create_directories(temp);
    fs::create_directories(exe.parent_path());
    attachResource(templatePath, container, exe);
    FramedRun result;
    result.run = runUnderWine(digestJob(exe, temp, report));
    result.childRan = fs::exists(report);
    if (result.childRan)
        result.files = reportValues(parseReport(readFile(report)), "file");
    result.leftInTemp = fileTree(temp);
    return result;
}

// Frame edges inside data, inside a header's name and size, on record and data starts, on empty
// files, in and before the end marker, one frame per byte of a header, and one entry over three
// frames: the same files, byte for byte, on every core and on one.
TEST(FramedPayload, UnpacksAsPackedWhereverTheFrameEdgesFall)
{
    const std::vector<TestEntry> entries = layoutEntries();
    const Offsets o = offsetsOf(entries);
    const Layout layouts[] = {
        {"inside data", [](const Offsets& o) { return std::vector<std::size_t>{o.dataOf(0) + 1000, o.dataOf(3) + 10}; }},
        {"inside a name and inside a size",
         [](const Offsets& o) { return std::vector<std::size_t>{o.record(1) + 3, o.dataOf(3) - 4}; }},
        {"on record starts",
         [](const Offsets& o) { return std::vector<std::size_t>{o.record(1), o.record(2), o.record(3)}; }},
        {"on data starts", [](const Offsets& o) { return std::vector<std::size_t>{o.dataOf(1), o.dataOf(3)}; }},
        {"around empty files",
         [](const Offsets& o) { return std::vector<std::size_t>{o.record(2), o.dataOf(2), o.record(4), o.dataOf(4)}; }},
        {"the end marker alone", [](const Offsets& o) { return std::vector<std::size_t>{o.end - 2}; }},
        {"inside the end marker", [](const Offsets& o) { return std::vector<std::size_t>{o.dataOf(5) + 7, o.end - 1}; }},
        {"a frame per byte of a header",
         [](const Offsets& o) {
             std::vector<std::size_t> cuts;
             for (std::size_t at = o.record(3); at <= o.dataOf(3); ++at)
                 cuts.push_back(at);
             return cuts;
         }},
        {"one entry over three frames",
         [](const Offsets& o) { return std::vector<std::size_t>{o.dataOf(3) + 100, o.dataOf(3) + 40000}; }},
    };
    const std::string stream = entryStream(entries);
    ASSERT_EQ(stream.size(), o.end);
    for (const Layout& layout : layouts) {
        const std::string container = framedContainer(stream, layout.cuts(o));
        for (const Template& launcher : templates) {
            SCOPED_TRACE(std::string(layout.label) + ", " + launcher.label);
            FramedRun result = runFramed(launcher.path(), container);
            EXPECT_FALSE(result.run.timedOut);
            EXPECT_EQ(result.run.status, childExit) << std::hex << result.run.status;
            EXPECT_EQ(result.run.out, "");
            EXPECT_EQ(result.run.err, "");
            EXPECT_EQ(result.files, expectedFiles(entries));
            EXPECT_EQ(result.leftInTemp, std::vector<std::string>{});
        }
    }
}

// A kept folder's first run unpacks the frames on several threads and puts every file on the
// disk before its marker; the second run starts from the folder the first one left.
TEST(FramedPayload, KeptFolderIsCompleteAfterItsFirstRun)
{
    const std::vector<TestEntry> entries = layoutEntries();
    const Offsets o = offsetsOf(entries);
    const std::string container = framedContainer(entryStream(entries), {o.dataOf(0) + 5000, o.dataOf(3) + 30000});
    TempDir root("talvek-framed-kept");
    const fs::path exe = root / "bin" / "fendral.exe", temp = root / "temp", report = root / "report.txt";
    fs::create_directories(temp);
    fs::create_directories(exe.parent_path());
    attachResource(launcherTemplate(), container, exe);
    talvek::pack::UnpackSettings settings;
    settings.spec = u"{TEMP}\\kept";
    settings.kept = true;
    settings.identity = talvek::pack::payloadIdentity(bytesOf(container));
    for (const TestEntry& entry : entries)
        settings.entries.push_back({entry.name, entry.data.size()});
    std::string image = readFile(exe);
    std::vector<std::uint8_t> withSettings =
        talvek::pe::setResource(bytesOf(image), talvek::pack::unpackSettingsKey, talvek::pack::encodeUnpackSettings(settings));
    writeFile(exe, std::string(withSettings.begin(), withSettings.end()));

    std::vector<std::string> kept = {"kept/", "kept/.onefile-complete 16"};
    for (const std::string& file : expectedFiles(entries)) {
        std::string line = "kept/" + file.substr(0, file.rfind(' '));
        std::replace(line.begin(), line.end(), '\\', '/');
        kept.push_back(line);
    }
    kept.push_back("kept/sub/");
    std::sort(kept.begin(), kept.end());
    for (const char* run : {"first run", "second run"}) {
        SCOPED_TRACE(run);
        fs::remove(report);
        WineRun result = runUnderWine(digestJob(exe, temp, report));
        EXPECT_EQ(result.status, childExit) << std::hex << result.status;
        EXPECT_EQ(result.out + result.err, "");
        ASSERT_TRUE(fs::exists(report));
        std::vector<std::string> files = expectedFiles(entries);
        files.insert(files.begin(), ".onefile-complete 16 " + digest(readFile(temp / "kept" / ".onefile-complete")));
        EXPECT_EQ(reportValues(parseReport(readFile(report)), "file"), files);
        EXPECT_EQ(fileTree(temp), kept);
    }
}

// Where each frame of a container starts, as the tools' reader finds them.
std::vector<talvek::FrameStart> frameStartsOf(const std::string& container)
{
    talvek::ContainerReader reader(bytesOf(container));
    std::vector<char> skip(1 << 16);
    while (reader.next())
        while (reader.read(skip) != 0) {
        }
    reader.finish();
    return reader.frameStarts();
}

// What a failed per-run unpacking leaves in TEMP, folder name left out: "a.txt 100".
std::vector<std::string> leftBelowTarget(const std::vector<std::string>& tree)
{
    std::vector<std::string> below;
    for (const std::string& line : tree)
        if (std::size_t slash = line.find('/'); slash != std::string::npos && slash + 1 < line.size())
            below.push_back(line.substr(slash + 1));
    return below;
}

// Two failures in one payload, on both sides of each other: a damaged frame and a file that cannot
// be opened (its folder's name is taken by a file). The one earlier in the stream is reported, and
// the target directory holds what a front-to-back unpacking made before it: files whose records it
// read, the last one cut where it stopped; nothing planned beyond it, not even its folders.
TEST(FramedPayload, ReportsTheFirstOfSeveralFailuresInStreamOrder)
{
    const std::string probe = readFile(probeExe());
    const std::vector<TestEntry> entries = {{u"probe.exe", probe},
                                            {u"a", "a file where a folder is wanted"},
                                            {u"early.bin", varied(300000, 4)},
                                            {u"a\\b.txt", "cannot be opened"},
                                            {u"late\\deep\\late.bin", varied(300000, 5)},
                                            {u"tail.txt", "the end"}};
    const Offsets o = offsetsOf(entries);
    const std::string stream = entryStream(entries);
    const std::vector<std::size_t> cuts = {o.dataOf(2) + 1000, o.dataOf(2) + 150000, o.dataOf(4) + 1000,
                                           o.dataOf(4) + 150000};
    // Frame 3 of 5 holds the second half of early.bin and the record that cannot be opened, frame
    // 5 the end of late.bin: a byte in the middle of either is damaged, which its checksum finds if
    // the decoder does not.
    auto damaged = [&](std::size_t frame) {
        std::string container = framedContainer(stream, cuts, true);
        std::vector<talvek::FrameStart> starts = frameStartsOf(container);
        std::size_t begin = 3 + starts.at(frame).compressedOffset;
        std::size_t end = frame + 1 < starts.size() ? 3 + starts[frame + 1].compressedOffset : container.size() - 12;
        container[(begin + end) / 2] ^= 0x5A;
        return container;
    };
    const std::string earlyName = "early.bin " + std::to_string(entries[2].data.size());
    struct Case {
        const char* label;
        std::string container;
        std::string message;  // on standard output, "" for the open failure's on standard error
    };
    const Case cases[] = {
        {"a damaged frame before the file that cannot be opened", damaged(2), decodeMessage},
        {"the file that cannot be opened before a damaged frame", damaged(4), ""},
    };
    for (const Case& test : cases) {
        for (const Template& launcher : templates) {
            SCOPED_TRACE(std::string(test.label) + ", " + launcher.label);
            FramedRun result = runFramed(launcher.path(), test.container);
            EXPECT_FALSE(result.run.timedOut);
            EXPECT_EQ(result.run.status, 2u) << std::hex << result.run.status;
            EXPECT_FALSE(result.childRan);
            std::vector<std::string> left = leftBelowTarget(result.leftInTemp);
            if (!test.message.empty()) {
                EXPECT_EQ(result.run.out, test.message);
                EXPECT_EQ(result.run.err, "");
                // probe.exe and a are whole; early.bin stops inside its damaged frame.
                ASSERT_EQ(left.size(), 3u) << ::testing::PrintToString(result.leftInTemp);
                EXPECT_EQ(left[0], "a " + std::to_string(entries[1].data.size()));
                ASSERT_EQ(left[1].rfind("early.bin ", 0), 0u) << left[1];
                std::uint64_t cut = std::stoull(left[1].substr(10));
                EXPECT_GE(cut, cuts[1] - o.dataOf(2)) << "the frames before the damaged one are written";
                EXPECT_LT(cut, entries[2].data.size()) << "the file stops in the damaged frame";
                EXPECT_EQ(left[2], "probe.exe " + std::to_string(probe.size()));
            } else {
                EXPECT_EQ(result.run.out, "");
                EXPECT_EQ(result.run.err.rfind("Error, failed to open '", 0), 0u) << result.run.err;
                EXPECT_NE(result.run.err.find("\\a\\b.txt' for writing.\r\n"), std::string::npos) << result.run.err;
                EXPECT_EQ(left, (std::vector<std::string>{"a " + std::to_string(entries[1].data.size()), earlyName,
                                                          "probe.exe " + std::to_string(probe.size())}));
            }
        }
    }
}

} // namespace
