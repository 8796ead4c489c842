// The damaged frame table table (tests/contract/damaged_frame_tables.h) run against both sides:
// each row edits the frame table of one packed .exe, which then runs under wine on every core and
// on one, with its own TEMP and current folder, and goes through verify of both builds.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "both_builds.h"
#include "damaged_frame_tables.h"
#include "harness.h"
#include "pe_image.h"
#include "table_rows.h"
#include "unpack_settings.h"

namespace {

using namespace talvek::test;
using talvek::contracttest::damagedFrameTableCases;
using talvek::contracttest::DamagedFrameTableCase;
using talvek::contracttest::FrameTableEdit;
using talvek::contracttest::FrameTableTaken;
using talvek::packtest::PackBuild;
using talvek::packtest::packBuilds;

using Bytes = std::vector<std::uint8_t>;

// Differs from 2, the status the refusing rows expect, so a run that ends with it shows that the
// child's own exit status came back through the launcher. The child gets it as decimal text,
// 8040933.
constexpr std::uint32_t childExit = 0x7AB1E5u;
const std::string readme = "read me\r\n";

// Every seventh byte takes the low eight bits of its count, so offsets 7 and 14 hold 1 and 2, and
// offset 1792 (256 * 7) is back at 0. Two calls give the same bytes, which lets the test below
// take the expected size from a fresh call.
std::string zeros()
{
    std::string bytes(300000, '\0');
    for (std::size_t at = 0; at < bytes.size(); at += 7)
        bytes[at] = static_cast<char>(at / 7);
    return bytes;
}

// The .exe talvek-pack packs in four frames from probe.exe, data/readme.txt and data/zeros.bin.
std::string packedExe(const fs::path& scratch)
{
    writeFile(scratch / "app" / "probe.exe", readFile(probeExe()));
    writeFile(scratch / "app" / "data" / "readme.txt", readme);
    writeFile(scratch / "app" / "data" / "zeros.bin", zeros());
    talvek::packtest::ToolRun pack = talvek::packtest::runTool(
        talvek::packtest::packArguments(scratch / "app", "probe.exe", scratch / "packed.exe", {"--level", "1", "--frames", "4"}));
    // Thrown rather than asserted: a fatal gtest assertion can only stand in a function that
    // returns void, and this one returns the image.
    if (pack.status != 0)
        throw std::runtime_error("talvek-pack pack failed: " + pack.err);
    return readFile(scratch / "packed.exe");
}

// Low byte first: 0x0102 in width 2 is stored as 02 01. Bits above the width are dropped, and a
// field that runs past the end throws out of at() instead of writing outside the table. The width
// may be 8 at most, as a shift by 64 is undefined.
void putNumber(Bytes& bytes, std::size_t at, std::uint64_t value, std::size_t width)
{
    for (std::size_t byte = 0; byte < width; ++byte)
        bytes.at(at + byte) = static_cast<std::uint8_t>(value >> (8 * byte));
}

// The inverse of putNumber: it starts at the highest byte and shifts each lower one in behind it.
std::uint64_t numberAt(const Bytes& bytes, std::size_t at, std::size_t width)
{
    std::uint64_t value = 0;
    for (std::size_t byte = width; byte > 0; --byte)
        value = value << 8 | bytes.at(at + byte - 1);
    return value;
}

// Where entry `index` starts in a well-formed table (its size, then its name).
std::size_t entryAt(const Bytes& table, std::uint32_t index)
{
    // The entries follow a 16-byte header and 16 bytes for each frame, with the frame count read
    // from offset 8. With four frames entry 0 starts at 16 + 64 = 80.
    std::size_t at = 16 + 16 * numberAt(table, 8, 4);
    for (std::uint32_t entry = 0; entry < index; ++entry) {
        at += 8;
        // A name ends at a whole zero unit, so both bytes are tested and the step is two: the zero
        // high byte of a plain letter doesn't end it. An entry with a nine-unit name takes 8 + 18
        // + 2 = 28 bytes.
        while (table.at(at) != 0 || table.at(at + 1) != 0)
            at += 2;
        at += 2;
    }
    return at;
}

// Works on its own copy and makes one edit. What row.index means depends on the edit: a byte
// offset for header, a frame for the two offsets, an entry for the size and the name.
Bytes edited(Bytes table, const DamagedFrameTableCase& row)
{
    // Shifts a number by row.value instead of replacing it. The sum is unsigned and wraps, so a
    // value of -1 turns 100 into 99, and turns 0 into the largest number the width holds.
    auto move = [&](std::size_t at, std::size_t width) { putNumber(table, at, numberAt(table, at, width) + row.value, width); };
    switch (row.edit) {
    case FrameTableEdit::none:
        break;
    case FrameTableEdit::cut:
        // The value is the length that remains, not the number of bytes taken off.
        table.resize(static_cast<std::size_t>(row.value));
        break;
    case FrameTableEdit::appended:
        table.insert(table.end(), static_cast<std::size_t>(row.value), 0);
        break;
    case FrameTableEdit::header:
        // Replaces four bytes at a raw offset; index 8, for one, overwrites the frame count that
        // entryAt reads.
        putNumber(table, row.index, static_cast<std::uint64_t>(row.value), 4);
        break;
    case FrameTableEdit::compressedOffset:
        // Each frame has two 8-byte numbers, the compressed offset and then the stream offset: for
        // frame 2 they are at 48 and 56.
        move(16 + 16 * row.index, 8);
        break;
    case FrameTableEdit::streamOffset:
        move(16 + 16 * row.index + 8, 8);
        break;
    case FrameTableEdit::entrySize:
        move(entryAt(table, row.index), 8);
        break;
    case FrameTableEdit::entryNameUnit:
        // Replaces only the first unit of the name, just past the 8-byte size, so the table keeps
        // its length and the later entries stay where they were.
        putNumber(table, entryAt(table, row.index) + 8, static_cast<std::uint64_t>(row.value), 2);
        break;
    }
    return table;
}

// Holds no state: each row packs its own .exe in its own scratch folder, so the rows don't depend
// on each other or on their order.
class DamagedFrameTables : public ::testing::TestWithParam<DamagedFrameTableCase> {};

TEST_P(DamagedFrameTables, LauncherOnEveryCoreAndOnOneAndVerify)
{
    const DamagedFrameTableCase& row = GetParam();
    TempDir root("talvek-contract-frames");
    const std::string image = packedExe(root.path());
    std::optional<Bytes> table = talvek::pe::findResource(bytesOf(image), talvek::pack::frameTableKey);
    ASSERT_TRUE(table.has_value()) << "talvek-pack wrote no frame table";
    // The rows' frame indexes and the "in 4 frames" text expected of verify both rest on this
    // count.
    ASSERT_EQ(numberAt(*table, 8, 4), 4u);
    const Bytes damaged = edited(*table, row);
    const Bytes packed = talvek::pe::setResource(bytesOf(image), talvek::pack::frameTableKey, damaged);
    const fs::path exe = root / "bin" / "fendral.exe";
    writeFile(exe, std::string(packed.begin(), packed.end()));
    // The same attached data and frame table around the launcher that sees one processor.
    const fs::path oneCore = root / "bin" / "one-core.exe";
    {
        std::optional<Bytes> attached = talvek::pe::findResource(bytesOf(image), talvek::pe::attachedDataKey);
        // The attached data goes in first, because the frame table is then set in the file this
        // call writes.
        attachResource(oneCoreLauncherTemplate(), std::string(attached->begin(), attached->end()), oneCore);
        Bytes again = talvek::pe::setResource(bytesOf(readFile(oneCore)), talvek::pack::frameTableKey, damaged);
        writeFile(oneCore, std::string(again.begin(), again.end()));
    }

    for (const fs::path& launcher : {exe, oneCore}) {
        SCOPED_TRACE(launcher.filename().string());
        const fs::path temp = root / "temp", cwd = root / "cwd", report = root / "report.txt";
        // Both launchers share these paths. A report or folder left by the first run would be
        // taken for the second's, so all three go first; removing a path that doesn't exist is no
        // error.
        fs::remove_all(temp);
        fs::remove_all(cwd);
        fs::remove(report);
        fs::create_directories(temp);
        fs::create_directories(cwd);
        WineJob job;
        job.app = launcher;
        job.cwd = cwd;
        job.temp(temp);
        job.set("TALVEK_PROBE_REPORT", windowsPath(report));
        job.set("TALVEK_PROBE_EXIT", std::to_string(childExit));
        job.timeoutMs = 30000;
        WineRun run = runUnderWine(job);
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(fileTree(cwd), std::vector<std::string>{});
        switch (row.launcher) {
        case FrameTableTaken::runs:
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.status, childExit) << std::hex << run.status;
            // Fatal, since the next check reads the report. It ends the whole test for this row,
            // with the second launcher and verify.
            ASSERT_TRUE(fs::exists(report)) << "the child did not run";
            // Whole lists are compared, so a missing, extra, reordered or wrongly sized file
            // fails. readme.txt counts 9 bytes and zeros.bin 300000.
            EXPECT_EQ(reportValues(parseReport(readFile(report)), "file"),
                      (std::vector<std::string>{"data\\readme.txt " + std::to_string(readme.size()),
                                                "data\\zeros.bin " + std::to_string(zeros().size()),
                                                "probe.exe " + std::to_string(readFile(probeExe()).size())}));
            EXPECT_EQ(fileTree(temp), std::vector<std::string>{});
            break;
        // Both refusals end with status 2. The message tells them apart, and so does TEMP, which
        // has to be empty here but may keep the run's own folder after a failed decode.
        case FrameTableTaken::refusesAsDamaged:
            EXPECT_EQ(run.out, "Error, couldn't find attached data header.\r\n");
            EXPECT_EQ(run.status, 2u) << std::hex << run.status;
            EXPECT_FALSE(fs::exists(report)) << "the child ran";
            EXPECT_EQ(fileTree(temp), std::vector<std::string>{});
            break;
        case FrameTableTaken::refusesToDecode: {
            EXPECT_EQ(run.out, "Error, couldn't decode attached data.\r\n");
            EXPECT_EQ(run.status, 2u) << std::hex << run.status;
            EXPECT_FALSE(fs::exists(report)) << "the child ran";
            // A failed run of its own folder leaves that folder, as with damaged data, and nothing
            // beside it.
            for (const std::string& left : fileTree(temp))
                EXPECT_EQ(left.rfind("onefile_" + std::to_string(run.pid) + "_", 0), 0u) << left;
            break;
        }
        }
    }

    for (const PackBuild& build : packBuilds) {
        SCOPED_TRACE(build.name());
        talvek::packtest::ToolRun verify = build.run({"verify", build.path(exe)});
        if (row.verifyPasses) {
            EXPECT_EQ(verify.status, 0) << verify.err;
            EXPECT_NE(verify.out.find(": ok, 3 entries"), std::string::npos) << verify.out;
            EXPECT_NE(verify.out.find(", in 4 frames"), std::string::npos) << verify.out;
        } else {
            // A rejected table gives its reason on standard error only; a success line on standard
            // output next to it would fail the row.
            EXPECT_EQ(verify.status, 1);
            EXPECT_NE(verify.err.find(row.verifySays), std::string::npos) << verify.err;
            EXPECT_EQ(verify.out, "");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, DamagedFrameTables, ::testing::ValuesIn(damagedFrameTableCases),
                         [](const auto& info) { return talvek::contracttest::testName(info.param); });

// Packs and runs nothing: it checks the rows against each other, with runs as the one outcome that
// counts as the launcher taking the table.
TEST(DamagedFrameTablesContract, VerifyPassesNothingTheLauncherRefuses)
{
    talvek::contracttest::expectVerifyPassesOnlyWhatTheLauncherTakes(
        damagedFrameTableCases, [](const auto& row) { return row.launcher == FrameTableTaken::runs; });
}

} // namespace
