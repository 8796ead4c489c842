// What a stranger's file or a hostile output folder can try on talvek-pack, against both builds
// (the Windows one under wine) with what the Linux side makes: outputs onto inputs by another
// name, files already at an entry's place (hard links, links, pipes), and a small .exe that
// declares more than the disk holds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <span>

#include "both_builds.h"
#include "cli_support.h"
#include "container.h"
#include "pe_image.h"
#include "sample_app.h"
#include "small_disk.h"
#include "unpack_settings.h"

namespace talvek::packtest {
namespace {

using sample::programBytes;

bool contains(const std::string& text, std::string_view part)
{
    return text.find(part) != std::string::npos;
}

// Every file and folder below dir with its bytes (a link as where it leads), to show that a refused
// command changed nothing.
std::map<std::string, std::string> contents(const fs::path& dir)
{
    // A map keeps the names sorted, so two snapshots compare equal whatever order the folder walk
    // gives. A hard link appears as a plain file with its bytes, so a write through one name shows
    // up under the other as well.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        std::string name = arg(fs::relative(entry.path(), dir));
        // The status of the link itself, not of what it leads to: otherwise a link to nothing
        // would count as no file, and a link to a file would be recorded as that file's bytes.
        // Only regular files are opened below, as opening a pipe that has no writer would block
        // the test.
        fs::file_status status = fs::symlink_status(entry.path());
        files[name] = fs::is_symlink(status)    ? "link to " + arg(fs::read_symlink(entry.path()))
                      : fs::is_regular_file(status) ? readFile(entry.path())
                      : fs::is_directory(status) ? "folder"
                                                 : "special";
    }
    return files;
}

// Each case gives the same program as the output and as the --icon or --version-info file, and
// names the output in one of three ways: the same path, a path through out/.., or a hard link. The
// first two can be matched by tidying the path, the third only by asking whether both names are
// one file.
TEST(HostileOutput, OutputOntoAnyFileReadIsRefusedBeforeAnythingIsWritten)
{
    TempDir scratch;
    const PackInputs inputs = makePackInputs(scratch, programBytes("main"));
    // A program with an icon group and a version record, for --icon and --version-info.
    writeProgramWithVersion(scratch / "face.exe", {{u"ProductName", u"Face"}});
    fs::create_hard_link(scratch / "face.exe", scratch / "out" / "face-hard.exe");
    for (const PackBuild& build : packBuilds) {
        SCOPED_TRACE(build.name());
        auto p = [&](const fs::path& path) { return build.path(path); };
        auto pack = [&](const fs::path& out, const std::string& option) {
            return std::vector<std::string>{"pack", p(scratch / "app"), "--main", "main.exe", "-o", p(out), "--launcher",
                                            p(scratch / "template.exe"), "--level", "1", option, p(scratch / "face.exe")};
        };
        auto attach = [&](const fs::path& out, const std::string& option) {
            return std::vector<std::string>{"attach", "--launcher", p(scratch / "template.exe"), "--resource",
                                            p(scratch / "payload.bin"), "-o", p(out), option, p(scratch / "face.exe")};
        };
        struct Case {
            std::vector<std::string> arguments;
            std::string message;
        };
        // The expected text starts at the output's file name, so the folders before it do not
        // matter. The hard link cases expect face-hard.exe, the name given with -o, not face.exe.
        // The open bracket ends the match and leaves what follows it unchecked.
        const std::string icon = ": is the --icon file (", version = ": is the --version-info file (";
        const std::vector<Case> cases = {
            {pack(scratch / "face.exe", "--icon"), "face.exe" + icon},
            {pack(scratch / "out" / ".." / "face.exe", "--version-info"), "face.exe" + version},
            {pack(scratch / "out" / "face-hard.exe", "--icon"), "face-hard.exe" + icon},
            {attach(scratch / "face.exe", "--version-info"), "face.exe" + version},
            {attach(scratch / "out" / "face-hard.exe", "--icon"), "face-hard.exe" + icon},
        };
        // Taken once for each build and compared after every case, so a stray temporary file
        // counts as a change just as altered bytes do.
        const std::map<std::string, std::string> before = contents(scratch.path());
        for (const Case& test : cases) {
            ToolRun run = build.run(test.arguments);
            EXPECT_EQ(run.status, 1) << test.message << ": " << run.err;
            EXPECT_TRUE(contains(run.err, test.message)) << run.err;
            EXPECT_TRUE(contains(run.err, "talvek-pack never writes over what it reads")) << run.err;
            EXPECT_TRUE(contents(scratch.path()) == before) << test.message << ": something was written";
        }
    }
}

// A container of main.exe and data.txt.
std::string twoEntryContainer()
{
    // The stream is a header and the bytes for each entry in turn, then the end marker, all
    // compressed as one frame and wrapped. main.exe comes first, so an extraction that is refused
    // at data.txt may already have written main.exe.
    std::string stream;
    for (const auto& [name, data] : std::vector<std::pair<std::u16string, std::string>>{
             {u"main.exe", programBytes()}, {u"data.txt", "new bytes"}}) {
        appendEntryHeader(stream, name, data.size());
        stream += data;
    }
    appendEndMarker(stream);
    CompressionSettings settings;
    settings.level = 3;
    return wrapContainer(compressFrame(stream, settings));
}

// Only a regular file gives way, and only to --force, and even then it has to be replaced by a new
// file, not rewritten in place. The hard link case tells the two apart: data.txt must end up with
// "new bytes" while outside.txt, which shared its data, still reads "outside". Truncating and
// refilling the old file would change both.
TEST(HostileOutputFolder, ExtractMakesEveryFileNew)
{
    TempDir scratch;
    const fs::path payload = scratch / "payload.bin";
    writeFile(payload, twoEntryContainer());
    const fs::path outside = scratch / "outside.txt";
    // What stands at data.txt's place before the extraction, made from the Linux side.
    struct Case {
        std::string label;
        bool force;
        std::function<void(const fs::path&)> make;
        // Whether data.txt is written (only a regular file, with --force).
        bool written;
    };
    auto plain = [](const fs::path& at) { writeFile(at, "old bytes"); };
    auto hard = [&](const fs::path& at) { fs::create_hard_link(outside, at); };
    auto link = [&](const fs::path& at) { fs::create_symlink(outside, at); };
    // The target does not exist, so a build that created data.txt by following the link would
    // leave a new file there. Every case ends by checking that it is still absent.
    auto dangling = [&](const fs::path& at) { fs::create_symlink(scratch / "made-through-a-link.txt", at); };
    // ASSERT_EQ returns from the function it stands in, which must return void. Here it leaves
    // only the lambda, so the case goes on after a failed mkfifo, with the failure recorded.
    auto fifo = [](const fs::path& at) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); };
    const std::vector<Case> cases = {
        {"a file", false, plain, false},
        {"a file, --force", true, plain, true},
        {"a hard link to a file outside", false, hard, false},
        {"a hard link to a file outside, --force", true, hard, true},
        {"a link to a file outside", false, link, false},
        {"a link to a file outside, --force", true, link, false},
        {"a link to nothing", false, dangling, false},
        {"a pipe", false, fifo, false},
        {"a pipe, --force", true, fifo, false},
    };
    for (const PackBuild& build : packBuilds) {
        for (const Case& test : cases) {
            SCOPED_TRACE(build.name() + ", " + test.label);
            // Written afresh for each case and removed at its end, so neither changed text nor a
            // hard link to it carries over into the next case.
            writeFile(outside, "outside");
            const fs::path dest = scratch / "dest";
            // Removing the folder removes links as links and leaves their targets alone, so
            // clearing dest cannot touch outside.txt.
            fs::remove_all(dest);
            fs::create_directory(dest);
            const fs::path place = dest / "data.txt";
            test.make(place);
            // Held open for reading, so that a build that wrote into the pipe could not hang; it
            // reads nothing.
            int reader = fs::is_fifo(fs::symlink_status(place)) ? open(place.c_str(), O_RDWR | O_NONBLOCK) : -1;
            std::map<std::string, std::string> before = contents(dest);
            std::vector<std::string> arguments{"extract", build.path(payload), build.path(dest)};
            if (test.force)
                arguments.push_back("--force");
            ToolRun run = build.run(arguments);
            if (test.written) {
                EXPECT_EQ(run.status, 0) << run.err;
                EXPECT_EQ(readFile(place), "new bytes");
                EXPECT_FALSE(fs::is_symlink(place));
            } else {
                EXPECT_EQ(run.status, 1) << run.err;
                // A refusal is exactly one line of error text, and that line has to name the
                // entry.
                EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
                EXPECT_TRUE(contains(run.err, "data.txt: ")) << run.err;
                // main.exe is left out of the comparison, as it may or may not have been written
                // before the refusal. What stays is the thing at data.txt and any stray file
                // beside it.
                before.erase("main.exe");
                std::map<std::string, std::string> after = contents(dest);
                after.erase("main.exe");
                EXPECT_TRUE(after == before) << "the thing at data.txt changed";
            }
            // The pipe is open for reading and writing, so it has a writer as long as this
            // descriptor lives. A read from it while empty therefore fails at once under
            // O_NONBLOCK instead of returning 0 for end of file. A result of 1 would mean that the
            // tool had written into it.
            if (reader >= 0) {
                char byte = 0;
                EXPECT_LT(read(reader, &byte, 1), 0) << "bytes went into the pipe";
                close(reader);
            }
            EXPECT_EQ(readFile(outside), "outside");
            EXPECT_FALSE(fs::exists(scratch / "made-through-a-link.txt"));
            fs::remove(outside);
        }
    }
}

// A sparse file of `size` bytes with a mark at its end.
void writeSparse(const fs::path& path, std::uint64_t size)
{
    // The file has to exist before resize_file, and opening it with in and out but no trunc keeps
    // the length just set. Only the last four bytes are written, so the rest can stay a hole. size
    // must be at least 4, or the position wraps below zero.
    writeFile(path, "");
    fs::resize_file(path, size);
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(static_cast<std::streamoff>(size - 4));
    file.write("end!", 4);
}

// Packs app into a launcher quickly with a small window, which keeps memory small.
fs::path packQuickly(const fs::path& app, const fs::path& out, const std::vector<std::string>& more = {})
{
    // Window log 20 means a window of 2^20 bytes, 1 MiB. The caller's own options go last.
    std::vector<std::string> arguments = packArguments(app, "main.exe", out, {"--level", "1", "--window-log", "20"});
    arguments.insert(arguments.end(), more.begin(), more.end());
    ToolRun run = runTool(arguments);
    // Throws because the ASSERT macros work only in functions that return void; the exception
    // fails the calling test.
    if (run.status != 0)
        throw std::runtime_error("pack failed: " + run.err);
    return out;
}

// One program declares 8 GiB and the other 64 MiB, and the test changes the size of the disk
// between runs. Too little room gives status 2, passing --max-size gives status 1, and both
// refusals have to come before the destination folder is made. Only the last run, with 100 MiB and
// no limit, extracts anything.
TEST(HostileFile, ExtractChecksTheRoomBeforeWritingAnything)
{
    TempDir scratch;
    // Declared after scratch and so destroyed before it, while the folder it is mounted in still
    // stands.
    test::SmallDisk disk(scratch / "disk", "16m");
    if (!disk.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs (" << disk.error() << "); this needs root";
    constexpr std::uint64_t huge = std::uint64_t{8} << 30, small = std::uint64_t{64} << 20;
    writeFile(scratch / "big" / "main.exe", programBytes());
    writeSparse(scratch / "big" / "huge.bin", huge);
    const fs::path hugeExe = packQuickly(scratch / "big", scratch / "huge.exe");
    // Nearly all of the 8 GiB is zeros and packs to less than 1 MiB, so the size of the .exe says
    // nothing about the room it needs.
    ASSERT_LT(fs::file_size(hugeExe), std::uint64_t{1} << 20);
    writeFile(scratch / "less" / "main.exe", programBytes());
    writeSparse(scratch / "less" / "small.bin", small);
    const fs::path smallExe = packQuickly(scratch / "less", scratch / "small.exe");
    // The total is the bytes of both entries, without their names and headers. The few hundred
    // bytes of main.exe count in the exact number but vanish in the rounded MiB figure.
    const std::string hugeTotal = std::to_string(huge + programBytes().size()) + " bytes (8192.0 MiB) (declared by its entry headers)";
    const std::string smallTotal = std::to_string(small + programBytes().size()) + " bytes (64.0 MiB) (declared by its entry headers)";

    for (const PackBuild& build : packBuilds) {
        SCOPED_TRACE(build.name());
        // The previous build's turn left the disk at 100 MiB.
        disk.resize("16m");
        const fs::path dest = scratch / "disk" / "dest";
        // The 8 GiB one does not fit in 16 MiB: refused, with both numbers, before DIR is made.
        ToolRun run = build.run({"extract", build.path(hugeExe), build.path(dest)});
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_TRUE(contains(run.err, "dest: has 16777216 bytes (16.0 MiB) free, too little for")) << run.err;
        EXPECT_TRUE(contains(run.err, "which unpacks to at least " + hugeTotal + "; nothing was written")) << run.err;
        EXPECT_TRUE(fs::is_empty(scratch / "disk"));
        // --max-size refuses it on any disk.
        run = build.run({"extract", build.path(hugeExe), build.path(scratch / "roomy"), "--max-size", "1G"});
        // 1G is read as 2^30, which is 1073741824 bytes. Status 1, not 2, shows that the limit
        // refused it and not the room on the disk.
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_TRUE(contains(run.err, "huge.exe: unpacks to at least " + hugeTotal)) << run.err;
        EXPECT_TRUE(contains(run.err, "more than --max-size 1073741824 bytes (1024.0 MiB); nothing was written")) << run.err;
        EXPECT_FALSE(fs::exists(scratch / "roomy"));

        // 64 MiB: too much for 16 MiB, fits in 100 MiB (as holes, mostly), unless --max-size says less.
        run = build.run({"extract", build.path(smallExe), build.path(dest)});
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_TRUE(contains(run.err, "which unpacks to at least " + smallTotal)) << run.err;
        EXPECT_TRUE(fs::is_empty(scratch / "disk"));
        disk.resize("100m");
        // 64M is 67108864 bytes, exactly the size of small.bin, so that file alone would pass. The
        // bytes of main.exe push the sum over, which shows that the limit holds for all entries
        // together.
        run = build.run({"extract", build.path(smallExe), build.path(dest), "--max-size", "64M"});
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_TRUE(contains(run.err, "small.exe: unpacks to at least " + smallTotal + ", more than --max-size 67108864 bytes")) << run.err;
        EXPECT_TRUE(fs::is_empty(scratch / "disk"));
        run = build.run({"extract", build.path(smallExe), build.path(dest)});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(fs::file_size(dest / "small.bin"), small);
        EXPECT_EQ(readFile(dest / "main.exe"), programBytes());
        // The next build's checks expect an empty disk.
        fs::remove_all(dest);
    }
}

// A packed .exe whose unpack settings list its entries smaller than they are: extraction takes
// the room check by the settings' sizes and stops at the first entry that is bigger.
TEST(HostileFile, ExtractStopsAtAnEntryBiggerThanDeclared)
{
    TempDir scratch;
    writeFile(scratch / "app" / "main.exe", programBytes());
    writeFile(scratch / "app" / "a.txt", "first");
    writeFile(scratch / "app" / "b.bin", std::string(100000, 'b'));
    const fs::path exe = packQuickly(scratch / "app", scratch / "app.exe", {"--unpack-to", "{TEMP}\\onefile_{PID}_{TIME}"});
    const std::string image = readFile(exe);
    // A view into image, which has to live until setResource has built the changed program in a
    // vector of its own.
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(image.data()), image.size());
    std::optional<pack::UnpackSettings> settings = pack::unpackSettingsOf(bytes);
    ASSERT_TRUE(settings);
    ASSERT_EQ(settings->entries.size(), 3u);
    ASSERT_EQ(settings->entries[2].name, u"b.bin");
    // Only the list in the settings changes; the packed data still holds 100000 bytes for b.bin.
    // Index 2 here is "entry 3" in the message, which counts from 1.
    settings->entries[2].size = 10;
    std::vector<std::uint8_t> rewritten = pe::setResource(bytes, pack::unpackSettingsKey, pack::encodeUnpackSettings(*settings));
    writeFile(exe, std::string_view(reinterpret_cast<const char*>(rewritten.data()), rewritten.size()));
    for (const PackBuild& build : packBuilds) {
        SCOPED_TRACE(build.name());
        // One folder for each build, so the second does not meet the first one's files.
        fs::path dest = scratch / ("dest-" + std::to_string(build.windows));
        ToolRun run = build.run({"extract", build.path(exe), build.path(dest)});
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_TRUE(contains(run.err, "app.exe: entry 3 \"b.bin\" holds 100000 bytes, more than the 10 "
                                      "declared for it by its unpack settings; extraction stops there")) << run.err;
        // The entries before the wrong one stay, and b.bin must not be left behind cut short, not
        // even with the 10 bytes declared for it.
        EXPECT_EQ(listTree(dest), (std::vector<std::string>{"a.txt", "main.exe"}));
    }
}

} // namespace
} // namespace talvek::packtest
