// talvek-pack as its users meet it, run as a separate program: the Linux build in the host tests,
// the Windows build under wine in the Windows tests (the same source).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "cli_support.h"
#include "container.h"
#include "contract/packed_contract.h"
#include "display.h"
#include "pe_image.h"
#include "sample_app.h"

namespace talvek::packtest {
namespace {

using sample::programBytes;

using test::entryStream;
using test::quickContainer;

// A quick container whose frame carries a content checksum.
std::string checkedContainer(std::string_view stream)
{
    // The settings are matched by position, so this list has to keep the order in which the
    // settings type declares its fields. A field added or moved there can silently give these
    // values another meaning, since numbers and bools convert to one another. The tests that
    // damage a checksum depend on the frame really ending in one.
    return quickContainer(stream, {3, 1, 0, maxWindowLog, false, true});
}

// A frame by hand: header with the given descriptor bytes, then one raw last block.
std::string handmadeFrame(std::string_view descriptor, std::string_view content)
{
    // The length is given because these are bytes, not text. No checksum is written after the
    // block, so the descriptor bytes passed in must not announce one, and they must bring along
    // whatever header fields their flags call for.
    std::string frame("\x28\xB5\x2F\xFD", 4);
    frame += descriptor;
    // A zstd block header is three little-endian bytes: bit 0 marks the last block, bits 1 and 2
    // hold the type (0 is raw), and the size starts at bit 3. For 100 bytes of content the value
    // is 1 | 800 = 801 = 0x321, pushed as 21 03 00. Bits above 24 are dropped, so the content has
    // to stay small, as the short streams passed here do.
    std::uint32_t block = 1 | (static_cast<std::uint32_t>(content.size()) << 3);
    frame.push_back(static_cast<char>(block & 0xFF));
    frame.push_back(static_cast<char>((block >> 8) & 0xFF));
    frame.push_back(static_cast<char>((block >> 16) & 0xFF));
    frame += content;
    return frame;
}

// An empty part is found in any text, at position 0. A table row with an empty message would
// therefore pass this check whatever the tool said, which is why the tables that use "" for
// success branch on it before they get here.
bool contains(const std::string& text, std::string_view part)
{
    return text.find(part) != std::string::npos;
}

// The options of a synopsis ("attach [--launcher T | --subsystem W] --resource FILE -o OUT"):
// first those it requires, outside brackets, then those in brackets.
std::pair<std::set<std::string>, std::set<std::string>> synopsisOptions(std::string_view synopsis)
{
    // Works as a small scanner: characters gather in word until a separator, and take then files
    // the word by the bracket depth at that moment. From the synopsis in the comment above it
    // returns {--resource, -o} as required and {--launcher, --subsystem} as optional; attach, T,
    // W, FILE and OUT are dropped because they do not begin with a dash.
    std::set<std::string> required, optional;
    int depth = 0;
    std::string word;
    // Files the finished word and empties it. A lone "-" is passed over by the size test, and
    // after two separators in a row the word is empty, so the size test also keeps word[0] from
    // being asked of nothing.
    auto take = [&] {
        if (word.size() > 1 && word[0] == '-')
            (depth == 0 ? required : optional).insert(word);
        word.clear();
    };
    for (char c : synopsis) {
        if (c == '[' || c == ']' || c == ' ' || c == '\n' || c == '|') {
            // The word has to be taken before the depth changes, because it stood before the
            // bracket. In "[--json]" the closing bracket ends --json while depth is still 1, so it
            // counts as optional; with the two lines swapped it would be filed as required.
            take();
            depth += c == '[' ? 1 : c == ']' ? -1 : 0;
        } else {
            word += c;
        }
    }
    // The last word has no separator after it, so it is still waiting here. Without this call a
    // synopsis that ends in an option would lose that option.
    take();
    return {required, optional};
}

// Two checks in one: the help of the seven commands states the statuses that fit the command, and
// the one-line synopses of the general help agree with the usage at the head of the command's own
// help. A new command has to be added to both lists below, or nothing here looks at it.
TEST(PackCommandLine, EveryCommandHasHelpAndTheExitCodes)
{
    // Each command states its own exit statuses, not the packing ones everywhere.
    struct Case {
        std::string command;
        std::string ownStatus;
    };
    // The second text of a row is a phrase from that command's own list of exit statuses. pack and
    // container share theirs because both read an application folder; the other five must not
    // mention packing problems, which the loop checks separately.
    std::vector<Case> cases = {
        {"pack", "a folder that cannot be packed as it is"},
        {"container", "a folder that cannot be packed as it is"},
        {"attach", "would replace one of the files read"},
        {"list", "0  listed"},
        {"verify", "1  a problem was found"},
        {"extract", "0  every entry was written"},
        {"clean", "or a folder was not removed"},
    };
    for (const Case& test : cases) {
        ToolRun run = runTool({test.command, "--help"});
        EXPECT_EQ(run.status, 0) << test.command;
        EXPECT_TRUE(contains(run.out, "usage: talvek-pack " + test.command)) << run.out;
        EXPECT_TRUE(contains(run.out, "2  I/O error")) << test.command;
        EXPECT_TRUE(contains(run.out, test.ownStatus)) << run.out;
        if (test.command != "pack" && test.command != "container")
            EXPECT_FALSE(contains(run.out, "cannot be packed")) << run.out;
    }
    ToolRun overview = runTool({"--help"});
    EXPECT_EQ(overview.status, 0);
    for (std::string command : {"pack", "container", "attach", "list", "verify", "extract", "clean"}) {
        // The overview's line agrees with the command's own usage: what one requires, the other
        // does, and what one shows in brackets is optional in the other.
        std::erase(overview.out, '\r');
        // An entry of the general help is recognised by the line break and two spaces before the
        // name and the space after it, so a command mentioned in running text does not match. The
        // carriage returns were erased first because synopsisOptions does not treat them as
        // separators: one at the end of a line would stick to the last word.
        std::size_t start = overview.out.find("\n  " + command + " ");
        ASSERT_NE(start, std::string::npos) << command;
        // Skips the line break and the two spaces, then stops before the next line break. With
        // start at 100 and the line ending at 140 this takes 37 characters from 103. Just this one
        // line is read, so a required option wrapped onto a second line would be reported as left
        // out.
        std::string line = overview.out.substr(start + 3, overview.out.find('\n', start + 1) - start - 3);
        std::string help = runTool({command, "--help"}).out;
        std::erase(help, '\r');
        // The usage is what stands before the first blank line, and it may run over several lines
        // because a line break separates words too. The carriage returns had to go first, since
        // "\r\n\r\n" holds no "\n\n" and the whole help text would then be taken for the usage.
        std::string usage = help.substr(0, help.find("\n\n"));
        auto [required, optional] = synopsisOptions(line);
        auto [usageRequired, usageOptional] = synopsisOptions(usage);
        // Required options are compared in both directions, optional ones in one direction: the
        // overview may leave out an optional option that the usage shows, but it may not leave out
        // a required one or put an option on the wrong side of the brackets.
        for (const std::string& option : required)
            EXPECT_TRUE(usageRequired.count(option)) << command << ": the overview requires " << option << "\n" << usage;
        for (const std::string& option : optional)
            EXPECT_TRUE(usageOptional.count(option)) << command << ": the overview makes " << option << " optional\n"
                                                     << usage;
        for (const std::string& option : usageRequired)
            EXPECT_TRUE(required.count(option)) << command << ": the overview leaves out " << option << "\n" << line;
    }
    ToolRun version = runTool({"--version"});
    EXPECT_EQ(version.status, 0);
    // Checks the major version alone, so a new minor version needs no change here.
    EXPECT_TRUE(contains(version.out, "talvek-pack 1.")) << version.out;
}

// Bad input ends with status 1 and a message on standard error, the plain usage text for an empty
// command line included. Status 2 is kept for I/O errors, so a caller can tell the two apart.
TEST(PackCommandLine, WrongCommandLinesAreBadInput)
{
    TempDir scratch;
    // One byte is no Windows program, yet the rows expect messages about options. The command line
    // therefore has to be judged before the main program's bytes are.
    writeFile(scratch / "app" / "main.exe", "x");
    std::string app = arg(scratch / "app");
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    // The rows cover both ways of giving a value, "--level 0" and "--window-log=28", a value
    // missing at the end of the line, a value given to a switch that takes none, and numbers just
    // outside their range: 0 for a range that starts at 1, and 28 for one that ends at 27.
    std::vector<Case> cases = {
        {{}, "usage: talvek-pack COMMAND"},
        {{"frobnicate"}, "unknown command \"frobnicate\""},
        {{"pack"}, "takes one APP_DIR"},
        {{"pack", app, "-o", arg(scratch / "o.exe")}, "option --main is required"},
        {{"pack", app, "--main"}, "option --main needs a value"},
        {{"pack", app, "--main", "main.exe", "-o", arg(scratch / "o.exe"), "--level", "0"}, "--level takes a number from 1 to 22"},
        {{"pack", app, "--main", "main.exe", "-o", arg(scratch / "o.exe"), "--window-log=28"}, "--window-log takes a number from 10 to 27"},
        {{"pack", app, "--main", "main.exe", "-o", arg(scratch / "o.exe"), "--threads", "two"}, "--threads takes a number"},
        {{"pack", app, "--bogus"}, "unknown option --bogus"},
        {{"container", app, "--main", "main.exe", "-o", arg(scratch / "o.bin"), "--checksum=yes"}, "--checksum takes no value"},
        {{"list"}, "takes one FILE"},
        {{"extract", arg(scratch / "o.bin")}, "takes FILE and DIR"},
        {{"attach", "--resource", arg(scratch / "app" / "main.exe")}, "option -o is required"},
    };
    for (const Case& test : cases) {
        ToolRun run = runTool(test.arguments);
        EXPECT_EQ(run.status, 1) << test.message;
        EXPECT_TRUE(contains(run.err, test.message)) << run.err;
    }
    // The output paths o.exe and o.bin lie in this same folder, so the full listing shows that no
    // row created them, nor any temporary file beside them.
    EXPECT_EQ(listTree(scratch.path()), (std::vector<std::string>{"app/", "app/main.exe"}));
}

// Takes an application of the shipped size through pack, list, verify and extract. The exact
// numbers below belong to the sample that makeSampleApp builds, so a change to the sample means
// changing them as well.
TEST(PackRoundTrip, ShippedShapeComesBackByteForByte)
{
    TempDir scratch;
    fs::create_directory(scratch / "app");
    sample::SampleApp app = sample::makeSampleApp(scratch / "app");
    // Guards the numbers expected further down. If the sample no longer has its shipped size, the
    // test stops here with a plain reason instead of failing on list's lines.
    ASSERT_EQ(app.streamBytes, sample::shippedStreamBytes);
    fs::path exe = scratch / "app.exe";
    ToolRun pack = runTool(packArguments(scratch / "app", app.mainProgram, exe, {"--level", "3"}));
    ASSERT_EQ(pack.status, 0) << pack.err;
    EXPECT_EQ(pack.err, "");

    ToolRun list = runTool({"list", arg(exe)});
    ASSERT_EQ(list.status, 0) << list.err;
    std::vector<std::string> listed = lines(list.out);
    // There are 53 entry lines, then 3 for the total, the container and the launcher, then 9: the
    // leftovers line and the eight lines compared as a block below. The ASSERT also protects the
    // fixed indexes that follow, which would read past the end of a shorter list.
    ASSERT_EQ(listed.size(), 53u + 3 + 9);
    // The size is right-aligned in 14 columns and followed by two spaces and the name. Here that
    // is seven spaces before seven digits.
    EXPECT_EQ(listed.front(), "       1210368  fendral.exe");
    EXPECT_TRUE(contains(listed[53], "total, 53 files")) << listed[53];
    EXPECT_TRUE(contains(listed[54], "decoded 133227032 bytes")) << listed[54];
    EXPECT_EQ(listed[55], "launcher: gui");
    EXPECT_TRUE(listed[56].starts_with("leftovers: ")) << listed[56];
    // The main program has no icon and no version record: the launcher's icon, a neutral record.
    EXPECT_EQ(std::vector<std::string>(listed.begin() + 57, listed.end()),
              (std::vector<std::string>{"icon: 16x16 32-bit, 24x24 32-bit, 32x32 32-bit, 48x48 32-bit, 64x64 32-bit, "
                                        "128x128 32-bit, 256x256 32-bit",
                                        "FileDescription: fendral", "ProductName: fendral", "CompanyName: (none)",
                                        "FileVersion: 0.0.0.0", "ProductVersion: 0.0.0.0", "LegalCopyright: (none)",
                                        "signature: none"}));

    ToolRun verify = runTool({"verify", arg(exe)});
    EXPECT_EQ(verify.status, 0) << verify.err;
    EXPECT_TRUE(contains(verify.out, ": ok, 53 entries")) << verify.out;

    ToolRun extract = runTool({"extract", arg(exe), arg(scratch / "out")});
    ASSERT_EQ(extract.status, 0) << extract.err;
    EXPECT_EQ(treeDifference(scratch / "app", scratch / "out"), "");
    // treeDifference has already compared the two trees; this pins the sample's own shape as well.
    // listTree ends a folder's name with '/', so counting that last character counts the 13
    // folders.
    std::vector<std::string> tree = listTree(scratch / "out");
    EXPECT_EQ(std::count_if(tree.begin(), tree.end(), [](const std::string& name) { return name.back() == '/'; }), 13);
}

// Carries empty files and names from several scripts through pack, list and extract. Names go in
// with '/' and as UTF-8, are listed with '\\', and have to come back as the same tree.
TEST(PackRoundTrip, EmptyFilesAndNonAsciiNamesInUtf16Order)
{
    TempDir scratch;
    // UTF-16 order puts the emoji (a surrogate pair, 0xD83D...) before the full-width letter
    // (0xFF21); UTF-8 byte order would put it after.
    std::vector<std::pair<std::string, std::string>> files = {
        {"программа.exe", programBytes("main")},
        {"\xEF\xBC\xA1-fullwidth.txt", "A"},
        {"\xF0\x9F\x98\x80-emoji.txt", "smile"},
        {"empty.txt", ""},
        {"日本語/ファイル.dat", std::string(100000, '\x7f')},
        {"日本語/空", ""},
        {"Ärger/ß.txt", "strasse"},
    };
    for (const auto& [name, data] : files)
        writeFile(scratch / "app" / utf8Path(name), data);
    fs::path exe = scratch / "app.exe";
    ToolRun pack = runTool(packArguments(scratch / "app", "программа.exe", exe, {"--level", "3"}));
    ASSERT_EQ(pack.status, 0) << pack.err;

    ToolRun list = runTool({"list", arg(exe)});
    ASSERT_EQ(list.status, 0) << list.err;
    std::vector<std::string> listed = lines(list.out);
    // The main program leads although its first letter, U+043F, would sort after the U+00C4 of the
    // next folder; the rest follow in UTF-16 order. The total is 100000 + 7 + 5 + 1 = 100013 bytes
    // plus the main program. The padding is typed by hand for a main program whose size has three
    // digits.
    std::vector<std::string> expected = {
        "           " + std::to_string(programBytes("main").size()) + "  программа.exe",
        "             0  empty.txt",
        "             7  Ärger\\ß.txt",
        "        100000  日本語\\ファイル.dat",
        "             0  日本語\\空",
        "             5  \xF0\x9F\x98\x80-emoji.txt",
        "             1  \xEF\xBC\xA1-fullwidth.txt",
        "        " + std::to_string(100013 + programBytes("main").size()) + "  total, 7 files",
    };
    // Drops the lines after the total, which other tests check. Taking the smaller size matters
    // when list printed too little: resize would otherwise add empty strings and blur what was
    // really missing.
    listed.resize(std::min(listed.size(), expected.size()));
    EXPECT_EQ(listed, expected);

    ToolRun extract = runTool({"extract", arg(exe), arg(scratch / "out")});
    ASSERT_EQ(extract.status, 0) << extract.err;
    EXPECT_EQ(treeDifference(scratch / "app", scratch / "out"), "");
}

// Packs one folder with 1, 2 and 3 threads and wants identical files, so the way the work is
// shared out must leave no trace in the output.
TEST(PackOutput, SameBytesForAnyThreadCount)
{
    TempDir scratch;
    fs::create_directory(scratch / "app");
    sample::makeSampleApp(scratch / "app", 24);
    // A small window makes several compression jobs out of these 5.5 MB.
    std::vector<std::string> common{"--level", "3", "--window-log", "18"};
    std::string first;
    // The one-thread result becomes the reference and the other two are compared with it. The
    // comparison sits inside EXPECT_TRUE because EXPECT_EQ would print both binary files,
    // megabytes long, when they differ.
    for (std::string threads : {"1", "2", "3"}) {
        fs::path exe = scratch / ("app-" + threads + ".exe");
        std::vector<std::string> options = common;
        options.insert(options.end(), {"--threads", threads});
        ToolRun pack = runTool(packArguments(scratch / "app", "fendral.exe", exe, options));
        ASSERT_EQ(pack.status, 0) << pack.err;
        std::string bytes = readFile(exe);
        if (first.empty())
            first = bytes;
        else
            EXPECT_TRUE(bytes == first) << threads << " threads gave other bytes";
    }
}

// A damaged file must fail to decode instead of starting a damaged program, unless told otherwise.
TEST(PackOutput, FrameCarriesAContentChecksumUnlessToldNot)
{
    TempDir scratch;
    writeFile(scratch / "app" / "main.exe", programBytes("the main program"));
    struct Case {
        std::vector<std::string> options;
        int status;
        std::string said; // the end of list's last line, or the error
    };
    // The expected text is the end of the line. Without a checksum the line stops at the window
    // size, so ending in " bytes" also proves that ", content checksum" is not there. Giving both
    // switches is an error instead of letting the later one win.
    std::vector<Case> cases = {
        {{}, 0, ", content checksum"},
        {{"--checksum"}, 0, ", content checksum"},
        {{"--no-checksum"}, 0, " bytes"},
        {{"--checksum", "--no-checksum"}, 1, "--checksum and --no-checksum contradict each other"},
    };
    for (const Case& test : cases) {
        fs::path payload = scratch / "payload.bin";
        // Removes the file of the row before. Otherwise the last row's check that no payload
        // exists would find an old one, and a container command that wrote nothing could go
        // unnoticed.
        fs::remove(payload);
        std::vector<std::string> arguments{"container", arg(scratch / "app"), "--main", "main.exe", "-o", arg(payload),
                                           "--level", "3"};
        arguments.insert(arguments.end(), test.options.begin(), test.options.end());
        ToolRun container = runTool(arguments);
        ASSERT_EQ(container.status, test.status) << container.err;
        if (test.status != 0) {
            EXPECT_TRUE(contains(container.err, test.said)) << container.err;
            EXPECT_FALSE(fs::exists(payload));
            continue;
        }
        // For a bare container file the container line is the last that list prints; for a packed
        // .exe, lines about the launcher and its resources would follow. That is why this test
        // makes containers.
        std::string last = lines(runTool({"list", arg(payload)}).out).back();
        EXPECT_TRUE(last.ends_with(test.said)) << last;
    }
}

// The frames a packed .exe's stream is cut into, as its frame table lists them (0 without one),
// and whether its first frame's header names its content size.
struct PackedFrames {
    // Zero stands for an .exe without a frame table, which is how a payload of one frame is
    // packed. A count of 1 is therefore not what the tests expect for one frame.
    std::uint32_t listed = 0;
    bool contentSize = false;
};

// Reads the file's resources directly instead of asking the tool, so that list's own report of the
// frames can be checked against something independent. The file must carry attached data, because
// the lookup's result is used without a test.
PackedFrames packedFrames(const fs::path& exe)
{
    std::string image = readFile(exe);
    std::span<const std::uint8_t> bytes = test::bytesOf(image);
    PackedFrames frames;
    // The table is looked up by type, name and language 0. The number of frames is a little-endian
    // 32-bit value at offset 8, so the bytes 05 00 00 00 there give 5. Without the resource the
    // count stays 0.
    if (auto table = pe::findResource(bytes, {pe::resourceTypeRcdata, contract::frameTableResource, 0}))
        frames.listed = (*table)[8] | (*table)[9] << 8 | (*table)[10] << 16 | (*table)[11] << 24;
    auto attached = pe::findResource(bytes, pe::attachedDataKey);
    // After "VOQ", the frame's magic number, then its header's descriptor byte.
    const std::uint8_t descriptor = attached->at(3 + 4);
    // The top two bits of a zstd descriptor choose the width of the content size field, and bit 5
    // marks a single-segment frame. With the top bits 0 the size is left out, unless bit 5 is set:
    // then one byte holds it. So 0x80 and 0x20 both count as naming the size, while 0x00 and 0x04
    // do not.
    frames.contentSize = (descriptor >> 6) != 0 || (descriptor & 0x20) != 0;
    return frames;
}

// Above 16 MiB of stream the default cuts frames; --frames N cuts N; --frames 1 is the one frame
// of old, without a content size or a table. Every way, the files come back as they were, and
// packing into a packed .exe leaves none of its old frame table behind.
TEST(PackOutput, FramesCutTheStreamAndTheirTableGoesWithThem)
{
    TempDir scratch;
    writeFile(scratch / "app" / "main.exe", programBytes("the main program"));
    // 17 MiB is just over the 16 MiB at which the default starts to cut frames. One byte in five
    // gets a value that changes with the KiB it lies in, for instance 5 * 7 = 35 at offset 5120.
    // The data thus compresses quickly and still differs from place to place, so frames put back
    // in the wrong order would show.
    std::string big(17 << 20, '\0');
    for (std::size_t at = 0; at < big.size(); at += 5)
        big[at] = static_cast<char>((at >> 10) * 7);
    writeFile(scratch / "app" / "data" / "big.bin", big);
    writeFile(scratch / "app" / "data" / "small.txt", "small");
    struct Case {
        std::vector<std::string> options;
        int status;
        std::uint32_t frames;
        std::string said;  // in list's container line, or the error
    };
    // The defaults give two frames for this folder. In the refused rows the frame count is not
    // looked at, and 0 and 65537 are numbers just outside what the option takes.
    const std::vector<Case> cases = {
        {{}, 0, 2, "container"},
        {{"--frames", "1"}, 0, 1, "container"},
        {{"--frames", "5"}, 0, 5, ", in 5 frames, "},
        {{"--frames", "0"}, 1, 0, "--frames"},
        {{"--frames", "65537"}, 1, 0, "--frames"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.options.empty() ? "defaults" : test.options.back());
        fs::path exe = scratch / "packed.exe";
        // A file left by the row before would make the refused rows fail their check that nothing
        // was written, and could hide a pack that wrote nothing.
        fs::remove(exe);
        std::vector<std::string> options{"--level", "1"};
        options.insert(options.end(), test.options.begin(), test.options.end());
        ToolRun pack = runTool(packArguments(scratch / "app", "main.exe", exe, options));
        ASSERT_EQ(pack.status, test.status) << pack.err;
        if (test.status != 0) {
            EXPECT_TRUE(contains(pack.err, test.said)) << pack.err;
            EXPECT_FALSE(fs::exists(exe));
            continue;
        }
        PackedFrames frames = packedFrames(exe);
        // One frame means no table, hence 0. The content size goes the same way: it is named when
        // the stream is cut into several frames and left out for a single one.
        EXPECT_EQ(frames.listed, test.frames > 1 ? test.frames : 0u);
        EXPECT_EQ(frames.contentSize, test.frames > 1);
        // Three files give three entry lines at 0 to 2, the total at 3 and the container line at
        // 4. A file added to the folder above moves this index.
        std::string containerLine = lines(runTool({"list", arg(exe)}).out).at(4);
        EXPECT_TRUE(contains(containerLine, test.said)) << containerLine;
        // The first two rows expect no more than the word "container", which says little about the
        // frames. This line makes up for it: " frames" has to appear exactly when there is more
        // than one.
        EXPECT_EQ(contains(containerLine, " frames"), test.frames > 1) << containerLine;
        ToolRun verify = runTool({"verify", arg(exe)});
        EXPECT_EQ(verify.status, 0) << verify.err;
        fs::path out = scratch / "out";
        // Extraction has to start from nothing, because a file left from the row before would
        // stand in for one that this row failed to write.
        fs::remove_all(out);
        ASSERT_EQ(runTool({"extract", arg(exe), arg(out)}).status, 0);
        EXPECT_EQ(treeDifference(scratch / "app", out), "");
    }

    // A packed .exe of five frames as the template of a small folder: its table goes with its payload.
    fs::path five = scratch / "five.exe";
    ASSERT_EQ(runTool(packArguments(scratch / "app", "main.exe", five, {"--level", "1", "--frames", "5"})).status, 0);
    writeFile(scratch / "other" / "other.exe", programBytes("another program"));
    fs::path repacked = scratch / "repacked.exe";
    // The .exe with five frames serves as the template here. Its payload and its frame table are
    // separate resources, so replacing the payload alone would leave a table that describes a
    // stream no longer there.
    ToolRun repack = runTool({"pack", arg(scratch / "other"), "--main", "other.exe", "-o", arg(repacked), "--launcher",
                              arg(five), "--level", "3"});
    ASSERT_EQ(repack.status, 0) << repack.err;
    EXPECT_EQ(repack.err, "");
    EXPECT_EQ(packedFrames(repacked).listed, 0u);
    fs::path direct = scratch / "direct.exe";
    ASSERT_EQ(runTool(packArguments(scratch / "other", "other.exe", direct, {"--level", "3"})).status, 0);
    // The strongest form of the check: packing into a used .exe gives the same bytes as packing
    // into the plain template, so nothing at all remains of the earlier payload.
    EXPECT_TRUE(readFile(repacked) == readFile(direct));
}

// Ties the commands together: pack equals container followed by attach, a packed .exe can serve as
// a template again, and attach accepts a resource of any content but insists on a launcher to put
// it in.
TEST(PackOutput, ContainerThenAttachEqualsPackAndAttachReplaces)
{
    TempDir scratch;
    writeFile(scratch / "app" / "main.exe", programBytes("the main program"));
    writeFile(scratch / "app" / "lib" / "data.bin", std::string(5000, 'd'));
    writeFile(scratch / "other" / "other.exe", programBytes("another program"));
    fs::path packed = scratch / "packed.exe";
    // With the launcher's icon and version record, as attach keeps them.
    ASSERT_EQ(runTool(packArguments(scratch / "app", "main.exe", packed, {"--level", "3", "--launcher-resources"})).status,
              0);

    fs::path payload = scratch / "payload.bin";
    // The level must be the same as for the direct pack above. Another level would normally
    // compress to other bytes, and the comparison of the two .exe files would fail for a reason
    // that has nothing to do with attach.
    ToolRun container = runTool({"container", arg(scratch / "app"), "--main", "main.exe", "-o", arg(payload), "--level", "3"});
    ASSERT_EQ(container.status, 0) << container.err;
    fs::path attached = scratch / "attached.exe";
    ToolRun attach = runTool({"attach", "--launcher", arg(launcherTemplatePath()), "--resource", arg(payload), "-o", arg(attached)});
    ASSERT_EQ(attach.status, 0) << attach.err;
    EXPECT_TRUE(readFile(attached) == readFile(packed));

    // Packing another folder into the packed .exe replaces its attached data.
    fs::path repacked = scratch / "repacked.exe";
    // The template taken here was packed with --launcher-resources, the direct pack below starts
    // from the plain template without that option, and both must still come out equal. The icon
    // and the version record are thus settled anew for each pack, not handed on.
    ASSERT_EQ(runTool({"pack", arg(scratch / "other"), "--main", "other.exe", "-o", arg(repacked), "--launcher",
                       arg(packed), "--level", "3"}).status, 0);
    ToolRun list = runTool({"list", arg(repacked)});
    EXPECT_EQ(lines(list.out).front(), "           " + std::to_string(programBytes("another program").size()) + "  other.exe");
    fs::path direct = scratch / "direct.exe";
    ASSERT_EQ(runTool(packArguments(scratch / "other", "other.exe", direct, {"--level", "3"})).status, 0);
    EXPECT_TRUE(readFile(repacked) == readFile(direct));

    // Anything can be attached; what the launcher would refuse gets a warning.
    writeFile(scratch / "junk.bin", "not a container");
    ToolRun junk = runTool({"attach", "--launcher", arg(launcherTemplatePath()), "--resource", arg(scratch / "junk.bin"),
                            "-o", arg(scratch / "junk.exe")});
    EXPECT_EQ(junk.status, 0) << junk.err;
    EXPECT_TRUE(contains(junk.err, "does not start with the container signature")) << junk.err;

    // But only a launcher takes it: another Windows program would never unpack it. This one is
    // the template with the launcher's messages gone.
    std::string other = readFile(launcherTemplatePath());
    // Has to match the launcher's own text letter for letter. Were the text in the launcher
    // changed, nothing would be replaced below, the copy would still pass for a launcher, and the
    // refusals expected at the end would not come.
    const std::string message = "Error, couldn't find attached data header.";
    // The replacement has the same length, so the offsets inside the image stay right and the file
    // remains a proper Windows program. The search can start again at the same place, because the
    // x's written there no longer match.
    for (std::size_t at = other.find(message); at != std::string::npos; at = other.find(message, at))
        other.replace(at, message.size(), std::string(message.size(), 'x'));
    writeFile(scratch / "other.exe", other);
    fs::create_directory(scratch / "refused");
    // Both commands that take a launcher get the same altered program, and both have to refuse it
    // with status 1. Their output goes to a folder of its own, so one look at the end shows that
    // neither left a file, not even a temporary one.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"attach", "--launcher", arg(scratch / "other.exe"), "--resource", arg(payload), "-o",
                                   arg(scratch / "refused" / "out.exe")},
          std::vector<std::string>{"pack", arg(scratch / "app"), "--main", "main.exe", "-o",
                                   arg(scratch / "refused" / "out.exe"), "--launcher", arg(scratch / "other.exe")}}) {
        ToolRun refused = runTool(arguments);
        EXPECT_EQ(refused.status, 1) << arguments[0];
        EXPECT_TRUE(contains(refused.err, "other.exe: is a Windows program but not a launcher")) << refused.err;
    }
    EXPECT_TRUE(fs::is_empty(scratch / "refused"));
}

TEST(PackInput, EachProblemIsReportedAndNothingIsWritten)
{
    // One row describes an application folder, the main program named on the command line, and
    // part of the message expected. launcher is a path below the scratch folder; left empty,
    // packArguments' own template is used.
    struct Case {
        std::string label;
        std::vector<std::string> files; // below app/, '/' separated; a trailing '/' makes a folder
        std::string main;
        std::string message;
        std::string launcher = "";
    };
    // Six folders of 200 letters with their separators make 1206 units, and "file.txt" brings the
    // name to 1214, over the launcher's 1023. The single names stay below the 255 that file
    // systems commonly allow, so the test can really create the path.
    std::string deep;
    for (int level = 0; level < 6; ++level)
        deep += std::string(200, static_cast<char>('a' + level)) + "/";
    std::vector<Case> cases = {
        {"missing folder", {}, "main.exe", "there is no such folder"},
        {"main outside", {"main.exe"}, "../outside.exe", "lies outside the application folder"},
        {"main missing", {"main.exe"}, "nothere.exe", "there is no such file in"},
        {"main a folder", {"main.exe", "sub/x.txt"}, "sub", "is a folder, not a file"},
        {"name too long", {"main.exe", deep + "file.txt"}, "main.exe", "UTF-16 units long; the launcher takes at most 1023"},
        {"no template", {"main.exe"}, "main.exe", "there is no launcher template there", "missing.exe"},
        {"bad template", {"main.exe"}, "main.exe", "is not a usable launcher template", "app/main.exe"},
    };
    for (const Case& test : cases) {
        TempDir scratch;
        // The folder is created by writing its files and not by itself, so the row with no files
        // ends up without an application folder, which is just what it tests.
        fs::path app = scratch / "app";
        for (const std::string& file : test.files) {
            if (file.back() == '/')
                fs::create_directories(app / utf8Path(file));
            else
                writeFile(app / utf8Path(file), programBytes("content of " + file));
        }
        // The file named by "../outside.exe" does exist, so the refusal must come from where it
        // lies and not from its absence.
        writeFile(scratch / "outside.exe", programBytes("outside"));
        fs::create_directory(scratch / "out");
        std::vector<std::string> arguments = packArguments(app, test.main, scratch / "out" / "app.exe");
        // Position 7 has to be the template's path in the list that packArguments builds. If the
        // order or number of the arguments there changes, this would overwrite something else.
        if (!test.launcher.empty())
            arguments[7] = arg(scratch / utf8Path(test.launcher));
        ToolRun run = runTool(arguments);
        EXPECT_EQ(run.status, 1) << test.label << ": " << run.err;
        EXPECT_TRUE(contains(run.err, test.message)) << test.label << ": " << run.err;
        EXPECT_TRUE(fs::is_empty(scratch / "out")) << test.label;
    }
}

// --unpack-to: a bad path template, a kept folder outside the user's own folders or with a folder
// name Windows cannot make (the version record's values put in), a folder per run that no start
// could make, and an entry that would take the kept folder's marker are refused before anything is
// written; a good one is carried, shown by list and checked by verify, and a packed .exe taken as
// template does not pass it on.
TEST(PackUnpackTo, SpecsAreCheckedCarriedAndShown)
{
    TempDir scratch;
    writeFile(scratch / "app" / "main.exe", programBytes("the main program"));
    writeFile(scratch / "app" / "lib" / "data.bin", std::string(5000, 'd'));
    writeFile(scratch / "marked" / "main.exe", programBytes("marked"));
    // A second application folder whose only peculiarity is an entry that clashes with the marker
    // of a kept folder. It is refused for a kept folder and accepted for a folder per run, so it
    // appears in both tables below.
    writeFile(scratch / "marked" / ".ONEFILE-complete", "0123456789abcdef");
    fs::create_directory(scratch / "out");
    // spec is the value given to --unpack-to, app the folder below the scratch folder to pack, and
    // message a part of the single error line expected.
    struct Refused {
        std::string spec;
        std::string app;
        std::string message;
    };
    // Ends inside an open quotation: the rows go on with the path template, the closing quote and
    // the reason. One row has the whole explanation after it, the others stop at the reason.
    const std::string notInUserFolders = "--unpack-to: a kept folder must lie below {TEMP}, {CACHE_DIR} or {HOME}, and '";
    const std::string why = ". A kept folder is trusted on later runs, so it must lie in the user's own folders: a "
                            "relative path depends on the current folder, {PROGRAM} and {PROGRAM_BASE} on how the "
                            "program was typed, and other places (a drive, a share) may be open to other users. Begin "
                            "the path template with {TEMP}, {CACHE_DIR} or {HOME}, a backslash and a folder name";
    const std::string refusedCharacter = ", a character Windows refuses in a name";
    const std::string device = " is a device name (CON, NUL, COM1 and the like, with or without an extension), which "
                               "Windows opens as a device in any folder";
    // Sixteen times a backslash and 250 letters make 4016 units below the base, over the 3967 that
    // the message names. The template itself has 6 + 4016 = 4022 units, still within 4095, so the
    // limit on the template's own length does not answer first.
    std::string deep = "{TEMP}";
    for (int level = 0; level < 16; ++level)
        deep += "\\" + std::string(250, 'd');
    // Units are counted from 1: in "{TEMP}\\a*b_{PID}" the variable takes 1 to 6, the backslash is
    // 7, 'a' is 8 and '*' is 9. The row with 4090 letters has 6 + 1 + 4090 = 4097 units. The row
    // with 256 letters and three dots is judged after the dots are dropped, so it is still one
    // over 255.
    const Refused refused[] = {
        {"", "app", "--unpack-to: the path template is empty"},
        {"{TEMP}\\{NAME}", "app", "unknown variable {NAME} (the variables are {TEMP}"},
        {"{TEMP}\\{PID", "app", "the variable name opened at unit 8 is not closed in '{TEMP}\\{PID'"},
        {"{TEMP}\\{pi{PID}", "app", "is not closed before the next '{'"},
        {"{TEMP}\\{}", "app", "an empty variable name {}"},
        {"{TEMP}/apps/kept", "app", "a '/' at unit 7: folders are separated by '\\' only"},
        {"{TEMP}\\" + std::string(4090, 'a'), "app", "the path template has 4097 UTF-16 units, more than the 4095"},
        // A kept folder outside the user's own folders.
        {"acme-cache\\v1", "app", notInUserFolders + "acme-cache\\v1' is relative" + why},
        {"{PROGRAM}.cache\\v1", "app", notInUserFolders + "{PROGRAM}.cache\\v1' begins with {PROGRAM}" + why},
        {"{program_base}.never\\{product}", "app", notInUserFolders + "{program_base}.never\\{product}' begins with {PROGRAM_BASE}"},
        {"{COMPANY}\\cache", "app", notInUserFolders + "{COMPANY}\\cache' begins with {COMPANY}"},
        {"C:\\ProgramData\\acme", "app", notInUserFolders + "C:\\ProgramData\\acme' begins with a drive"},
        {"\\\\server\\share\\acme", "app", notInUserFolders + "\\\\server\\share\\acme' is a share or a device path"},
        {"\\acme\\cache", "app", notInUserFolders + "\\acme\\cache' begins at the root of the current drive"},
        {"{TEMP}", "app", notInUserFolders + "{TEMP}' names no folder below {TEMP}"},
        {"{home}", "app", notInUserFolders + "{home}' names no folder below {HOME}"},
        {"{TEMP}\\", "app", notInUserFolders + "{TEMP}\\' names no folder below {TEMP}"},
        {"{CACHE_DIR}\\\\\\", "app", notInUserFolders + "{CACHE_DIR}\\\\\\' names no folder below {CACHE_DIR}"},
        {"{CACHE_DIR}acme\\v1", "app", notInUserFolders + "{CACHE_DIR}acme\\v1' does not go on with a backslash after {CACHE_DIR}"},
        // Folder names below the base that Windows cannot make.
        {"{TEMP}\\a*b", "app", "--unpack-to: the folder name 'a*b' in '{TEMP}\\a*b' holds '*'" + refusedCharacter},
        {"{TEMP}\\a<b", "app", "the folder name 'a<b' in '{TEMP}\\a<b' holds '<'" + refusedCharacter},
        {"{TEMP}\\x\\a\"b|?>", "app", "the folder name 'a\"b|?>' in '{TEMP}\\x\\a\"b|?>' holds '\"'" + refusedCharacter},
        {"{TEMP}\\a:b", "app", "the folder name 'a:b' in '{TEMP}\\a:b' holds ':'" + refusedCharacter},
        {"{TEMP}\\a\tb", "app", "the folder name 'a\\x09b' in '{TEMP}\\a\\x09b' holds the control character U+0009" + refusedCharacter},
        {"{TEMP}\\NUL\\x", "app", "the folder name 'NUL' in '{TEMP}\\NUL\\x'" + device},
        {"{HOME}\\apps\\Com1 .log", "app", "the folder name 'Com1 .log' in '{HOME}\\apps\\Com1 .log'" + device},
        {"{TEMP}\\..\\x", "app", "the folder name '..' in '{TEMP}\\..\\x' names no folder of its own"},
        {"{TEMP}\\x\\ . \\y", "app", "the folder name ' . ' in '{TEMP}\\x\\ . \\y' names no folder of its own"},
        {"{TEMP}\\\\x", "app", "the folder name '' in '{TEMP}\\\\x' is empty"},
        {"{TEMP}\\" + std::string(256, 'n') + "...", "app",
         "' has 256 UTF-16 units once Windows drops the dots and spaces that end it, more than the 255 a folder name holds"},
        {"{TEMP}\\apps\\{program}", "app", "--unpack-to: '{TEMP}\\apps\\{program}' names {PROGRAM} below {TEMP}: below its "
                                           "base, a kept folder's names may use only {COMPANY}, {PRODUCT} and {VERSION}"},
        {"{HOME}\\x\\{TEMP}", "app", "names {TEMP} below {HOME}"},
        {deep, "app", "--unpack-to: the kept folder's path below {TEMP} would have 4016 UTF-16 units, more than the 3967 "
                      "the launcher holds for a kept folder's whole path"},
        // The main program has no version record, so the packed .exe gets one without a company.
        {"{CACHE_DIR}\\{COMPANY}\\{PRODUCT}", "app",
         "--unpack-to: the folder name '{COMPANY}' in '{CACHE_DIR}\\{COMPANY}\\{PRODUCT}' would be \"\", which is empty "
         "({COMPANY} is the CompanyName of the version record the .exe carries; give another with --company or "
         "--version-info, or "
         "leave {COMPANY} out of the path template)"},
        {"{TEMP}\\kept", "marked", "the entry \".ONEFILE-complete\" takes the name of the file that marks a kept folder"},
        // A folder per run may lie anywhere, but not where no start could make it.
        {"{TEMP}\\a*b_{PID}", "app", "--unpack-to: the path template '{TEMP}\\a*b_{PID}' holds '*' at unit 9, a character "
                                     "Windows refuses in a path, so no run could make its folder"},
        {"run<{TIME}", "app", "holds '<' at unit 4, a character Windows refuses in a path"},
        {"C:\\runs\\a:b_{PID}", "app", "the path template 'C:\\runs\\a:b_{PID}' holds ':' at unit 10: a ':' belongs only "
                                       "after a drive letter at the start"},
        {"{TEMP}:x{PID}", "app", "holds ':' at unit 7"},
        {"{TEMP}\\nul.txt\\{PID}", "app", "the folder name 'nul.txt' in '{TEMP}\\nul.txt\\{PID}'" + device +
                                              ", so no run could make its folder"},
        {"{TEMP}\\{COMPANY}\\{PID}", "app", "the folder name '{COMPANY}' in '{TEMP}\\{COMPANY}\\{PID}' would be \"\", which is empty"},
    };
    for (const Refused& test : refused) {
        ToolRun run = runTool(packArguments(scratch / test.app, "main.exe", scratch / "out" / "app.exe",
                                            {"--level", "1", "--unpack-to", test.spec}));
        EXPECT_EQ(run.status, 1) << test.spec;
        EXPECT_TRUE(contains(run.err, test.message)) << test.spec << ": " << run.err;
        // One line exactly: the first problem is reported alone, without warnings before it or
        // further errors that follow from it.
        EXPECT_EQ(lines(run.err).size(), 1u) << test.spec << ": " << run.err;
        EXPECT_TRUE(fs::is_empty(scratch / "out")) << test.spec;
    }

    struct Carried {
        std::vector<std::string> options;
        std::string shown; // list's line, "" for none
    };
    // Names of variables count in any case, as {home} and {Pid} show, while list prints the
    // template as it was typed. A template with {PID} or {TIME} gives a folder per run and one
    // without them a kept folder. The first row needs --version-info, because without it the
    // version record would have no company to put in.
    const Carried carried[] = {
        {{"--unpack-to", "{CACHE_DIR}\\{COMPANY}\\{PRODUCT}\\{VERSION}", "--version-info", arg(launcherTemplatePath())},
         "unpack to: {CACHE_DIR}\\{COMPANY}\\{PRODUCT}\\{VERSION} (kept folder)"},
        {{"--unpack-to", "{home}\\apps\\run_{Pid}"}, "unpack to: {home}\\apps\\run_{Pid} (fresh folder per run)"},
        // Trailing backslashes are dropped, as the launcher drops them.
        {{"--unpack-to", "{Temp}\\apps\\v. 2\\"}, "unpack to: {Temp}\\apps\\v. 2\\ (kept folder)"},
        // A folder per run keeps its freedom of place: a drive, a relative path, the program's own.
        {{"--unpack-to", "C:\\runs\\..\\{PID}"}, "unpack to: C:\\runs\\..\\{PID} (fresh folder per run)"},
        {{"--unpack-to", "{PROGRAM_BASE}.run_{TIME}"}, "unpack to: {PROGRAM_BASE}.run_{TIME} (fresh folder per run)"},
        // The marker's name matters only where a folder is kept.
        {{"--unpack-to", "{TEMP}\\t_{TIME}", "--level", "1"}, "unpack to: {TEMP}\\t_{TIME} (fresh folder per run)"},
        {{}, ""},
    };
    for (const Carried& test : carried) {
        std::string label = test.options.empty() ? "no --unpack-to" : test.options[1];
        // The rows with {TIME} pack the folder that contains the marker's name. They must succeed,
        // since a folder per run is not kept and has no use for the marker.
        std::string app = test.shown.find("{TIME}") != std::string::npos ? "marked" : "app";
        fs::path exe = scratch / "packed.exe";
        ToolRun run = runTool(packArguments(scratch / app, "main.exe", exe, test.options));
        ASSERT_EQ(run.status, 0) << label << ": " << run.err;
        ToolRun list = runTool({"list", arg(exe)});
        EXPECT_EQ(list.status, 0) << label << ": " << list.err;
        std::vector<std::string> listed = lines(list.out);
        std::vector<std::string> shown;
        // Collects every line of this kind, so the comparison below also fails when the line is
        // printed twice or when a row without the option shows one.
        std::copy_if(listed.begin(), listed.end(), std::back_inserter(shown),
                     [](const std::string& line) { return line.rfind("unpack to:", 0) == 0; });
        EXPECT_EQ(shown, test.shown.empty() ? std::vector<std::string>{} : std::vector<std::string>{test.shown}) << label;
        // Where what runs leave behind goes, and what removes it, by the kind of folder.
        const std::string cause = "leftovers: a run ended from outside, or whose program leaves a process running that "
                                  "holds its files, leaves its folder";
        // Three kinds of text, chosen by the row: without the option the folders that clean
        // removes are named, a kept folder gets its own explanation, and other per-run folders get
        // the common cause with the limits of clean. They are compared as beginnings of a line, so
        // the line may go on after them.
        const std::string leftovers =
            test.shown.empty() ? cause + " %TEMP%\\onefile_<pid>_<time>; talvek-pack.exe clean removes such folders"
            : contains(test.shown, "(kept folder)")
                ? "leftovers: none from ended runs (the kept folder stays, as meant); a first run ended from outside "
                  "leaves <folder>.unpacking_<pid>_<time> beside it, which the next first run removes, and so does "
                  "talvek-pack.exe clean --unpacked-by with this .exe"
                : cause + "; talvek-pack.exe clean removes only folders named onefile_<pid>_<time> directly below the "
                          "temp folder";
        EXPECT_EQ(std::count_if(listed.begin(), listed.end(), [&](const std::string& line) { return line.starts_with(leftovers); }),
                  1) << label << ": " << list.out;
        ToolRun verify = runTool({"verify", arg(exe)});
        EXPECT_EQ(verify.status, 0) << label << ": " << verify.err;

        // Packed again with this .exe as template: the settings belonged to the other payload.
        fs::path again = scratch / "again.exe";
        ToolRun repack = runTool({"pack", arg(scratch / "app"), "--main", "main.exe", "-o", arg(again), "--launcher",
                                  arg(exe), "--level", "1"});
        ASSERT_EQ(repack.status, 0) << label << ": " << repack.err;
        // The warning has to appear exactly when the template carried settings, so the last row,
        // packed without the option, must stay without it. The settings are dropped either way, as
        // the check on the new .exe's list shows.
        EXPECT_EQ(contains(repack.err, "carries the unpack settings of the payload it was packed with"),
                  !test.shown.empty())
            << label << ": " << repack.err;
        EXPECT_FALSE(contains(runTool({"list", arg(again)}).out, "unpack to:")) << label;
        // Both files go before the next row, so that a pack which failed to write would be noticed
        // and not covered by an older file.
        fs::remove(exe);
        fs::remove(again);
    }
}

// The launcher reads the path template and the texts of {COMPANY}, {PRODUCT} and {VERSION} into
// buffers of 4096 units, the terminator included, whether the template names them or not: pack
// refuses a version record whose texts do not fit there. verify finds the same in settings that
// no talvek-pack wrote, and a kept folder that the launcher would not keep.
TEST(PackUnpackTo, SettingsTheLauncherWouldRefuseAreNeitherPackedNorVerified)
{
    TempDir scratch;
    writeFile(scratch / "app" / "main.exe", programBytes("the main program"));
    fs::create_directory(scratch / "out");
    // One unit too many: 4096 units and the terminator need 4097 places in a buffer of 4096. The
    // longest text that fits is 4095, which one of the rows below uses and which has to succeed.
    const std::u16string tooLong(4096, u'c');
    const std::string textTooLong = "the text of {COMPANY} (the CompanyName of the version record the .exe carries) has "
                                    "4096 UTF-16 units, more than the 4095 the launcher reads, whether the path template "
                                    "names it or not: every start of the .exe would end with its header error";
    struct Record {
        std::vector<std::pair<std::u16string, std::u16string>> strings;
        std::string unpackTo;
        std::string message; // "" for a pack that succeeds and verifies
    };
    // The first row has a template that names {PRODUCT} alone and is still refused for its
    // company. The version text is put together from two values, 2048 + 1 for the '-' + 2047 =
    // 4096, though neither of them is too long by itself.
    const Record records[] = {
        {{{u"CompanyName", tooLong}, {u"ProductName", u"fendral"}}, "{CACHE_DIR}\\{PRODUCT}", "--unpack-to: " + textTooLong},
        {{{u"ProductName", tooLong}}, "{TEMP}\\run_{PID}", "--unpack-to: the text of {PRODUCT} (the ProductName of the "
                                                           "version record the .exe carries) has 4096 UTF-16 units"},
        {{{u"ProductVersion", std::u16string(2048, u'1')}, {u"FileVersion", std::u16string(2047, u'2')}},
         "{HOME}\\fendral", "--unpack-to: the text of {VERSION} (the ProductVersion, '-' and the FileVersion of the "
                            "version record the .exe carries) has 4096 UTF-16 units"},
        {{{u"CompanyName", std::u16string(4095, u'c')}}, "{CACHE_DIR}\\fendral", ""},
        // Without --unpack-to the launcher reads none of them.
        {{{u"CompanyName", tooLong}}, "", ""},
    };
    for (const Record& record : records) {
        const std::string label = displayText(record.strings[0].first) + " " + record.unpackTo;
        // Writes a program that carries these strings in its version record. --version-info then
        // makes pack take the record from it, which is how the long texts get into the .exe.
        writeProgramWithVersion(scratch / "version.exe", record.strings);
        std::vector<std::string> options = {"--level", "1", "--version-info", arg(scratch / "version.exe")};
        if (!record.unpackTo.empty())
            options.insert(options.end(), {"--unpack-to", record.unpackTo});
        fs::path exe = scratch / "out" / "app.exe";
        ToolRun run = runTool(packArguments(scratch / "app", "main.exe", exe, options));
        if (record.message.empty()) {
            ASSERT_EQ(run.status, 0) << label << ": " << run.err;
            ToolRun verify = runTool({"verify", arg(exe)});
            EXPECT_EQ(verify.status, 0) << label << ": " << verify.err;
            // The refused rows expect the output folder to be empty, so a row that succeeds has to
            // clear away its file.
            fs::remove(exe);
        } else {
            EXPECT_EQ(run.status, 1) << label;
            EXPECT_EQ(lines(run.err).size(), 1u) << label << ": " << run.err;
            EXPECT_TRUE(contains(run.err, record.message)) << label << ": " << run.err;
            EXPECT_TRUE(fs::is_empty(scratch / "out")) << label;
        }
    }

    // Settings put into a packed .exe by hand.
    const fs::path packed = scratch / "packed.exe";
    // One properly packed .exe with a kept folder is the base for all the rows that follow. They
    // work on copies and change the settings alone, so whatever verify reports comes from the
    // settings.
    ToolRun pack = packKeptSample(scratch.path(), packed);
    ASSERT_EQ(pack.status, 0) << pack.err;
    struct Crafted {
        SettingsTexts texts;
        std::string message; // "" for settings that verify
    };
    const std::u16string spec = u"{CACHE_DIR}\\{COMPANY}\\{PRODUCT}";
    const std::string notInUserFolders = "the unpack settings: a kept folder must lie below {TEMP}, {CACHE_DIR} or {HOME}, and '";
    // The four texts are the path template, company, product and version, in that order. The first
    // row is valid and shows that rewriting the settings does no harm by itself; without it the
    // refusals might be caused by the rewriting. The messages are those of pack with another
    // beginning, since both commands judge by the same rules.
    const Crafted crafted[] = {
        {{spec, u"Orlesk", u"fendral", u"1.0-1.0"}, ""},
        {{u"acme-cache\\v1", u"Orlesk", u"fendral", u"1.0-1.0"}, notInUserFolders + "acme-cache\\v1' is relative"},
        {{u"{PROGRAM_BASE}.cache\\{PRODUCT}", u"Orlesk", u"fendral", u"1.0-1.0"},
         notInUserFolders + "{PROGRAM_BASE}.cache\\{PRODUCT}' begins with {PROGRAM_BASE}"},
        {{u"C:\\ProgramData\\{PRODUCT}", u"Orlesk", u"fendral", u"1.0-1.0"},
         notInUserFolders + "C:\\ProgramData\\{PRODUCT}' begins with a drive"},
        {{u"{TEMP}", u"Orlesk", u"fendral", u"1.0-1.0"}, notInUserFolders + "{TEMP}' names no folder below {TEMP}"},
        {{u"{TEMP}\\NUL\\x", u"Orlesk", u"fendral", u"1.0-1.0"}, "the unpack settings: the folder name 'NUL' in '{TEMP}\\NUL\\x' is a device name"},
        {{spec, tooLong, u"fendral", u"1.0-1.0"}, "the unpack settings: " + textTooLong},
        {{spec, u"Orlesk", u"a*b", u"1.0-1.0"}, "the unpack settings: the folder name '{PRODUCT}' in '" + displayText(spec) +
                                                    "' would be \"a*b\", which holds '*', a character Windows refuses in a name"},
    };
    for (const Crafted& test : crafted) {
        const fs::path exe = scratch / "crafted.exe";
        // copy_file without further options fails when the target exists, so the copy from the row
        // before has to go first.
        fs::remove(exe);
        fs::copy_file(packed, exe);
        rewriteUnpackSettings(exe, test.texts);
        ToolRun verify = runTool({"verify", arg(exe)});
        if (test.message.empty()) {
            EXPECT_EQ(verify.status, 0) << verify.err;
            continue;
        }
        EXPECT_EQ(verify.status, 1) << test.message;
        EXPECT_TRUE(contains(verify.err, "talvek-pack: error: " + arg(exe) + ": " + test.message)) << verify.err;
    }
}

// The container stores files, and folders exist in it as parts of their names. A folder without
// any file below it would vanish silently, so pack names it in a warning and still succeeds.
TEST(PackInput, FoldersWithoutFilesAreReportedAndNotCarried)
{
    TempDir scratch;
    writeFile(scratch / "app" / "main.exe", programBytes());
    fs::create_directories(scratch / "app" / "logs");
    fs::create_directories(scratch / "app" / "cache" / "a" / "b");
    writeFile(scratch / "app" / "data" / "x.txt", "x");
    fs::create_directories(scratch / "app" / "data" / "empty");
    ToolRun run = runTool(packArguments(scratch / "app", "main.exe", scratch / "app.exe", {"--level", "3"}));
    ASSERT_EQ(run.status, 0) << run.err;
    // One line for the topmost folder that holds no files: "cache" stands for cache\\a\\b as well.
    // The folder data does hold a file, so the warning there names data\\empty and not data.
    EXPECT_EQ(lines(run.err), (std::vector<std::string>{
                                  "talvek-pack: warning: the folder \"cache\" holds no files and is not carried (the container holds files only)",
                                  "talvek-pack: warning: the folder \"data\\empty\" holds no files and is not carried (the container holds files only)",
                                  "talvek-pack: warning: the folder \"logs\" holds no files and is not carried (the container holds files only)",
                              }));
    ToolRun extract = runTool({"extract", arg(scratch / "app.exe"), arg(scratch / "out")});
    ASSERT_EQ(extract.status, 0);
    EXPECT_EQ(listTree(scratch / "out"), (std::vector<std::string>{"data/", "data/x.txt", "main.exe"}));
}

// The packed program unpacks on a machine that pack cannot see, so pack reckons with a typical
// temp folder and warns. None of these cases is an error, since a shorter temp folder may make the
// program work.
TEST(PackInput, LongPathsBelowATypicalTempFolderGiveWarnings)
{
    // Below a typical temp folder the target folder takes 86 units, and a backslash joins the
    // name. An entry of 172 units stays below Windows's classic limit of 260, one of 173 reaches
    // it; a main program of 936 units fits the launcher's 1023, one of 950 does not.
    const std::string temp = "C:\\Users\\12345678901234567890\\AppData\\Local\\Temp\\onefile_4294967295_133584336000000000\\";
    // Six names of 149 letters with their separators make exactly 900 units, the common start of
    // the two long main programs below.
    std::string folders;
    for (int level = 0; level < 6; ++level)
        folders += std::string(149, static_cast<char>('a' + level)) + "/";
    auto windowsName = [](std::string name) {
        std::replace(name.begin(), name.end(), '/', '\\');
        return name;
    };
    // 100 + 1 + 71 = 172 units, and 87 more give 259, the longest path without a warning. The next
    // name is one unit longer and reaches 260; the third has 213 units and reaches 300.
    const std::string at259 = std::string(100, 'd') + "/" + std::string(71, 'f');
    const std::string at260 = std::string(100, 'd') + "/" + std::string(72, 'f');
    const std::string at300 = std::string(100, 'e') + "/" + std::string(112, 'f');
    // Builds the expected warning, with the singular for one entry. units is the length of the
    // whole path, the 87 units of the temp folder included, and not that of the entry's name.
    auto classic = [&](int count, const std::string& longest, int units) {
        return "talvek-pack: warning: " + std::to_string(count) + (count == 1 ? " entry" : " entries") +
               " would have a path of 260 UTF-16 units or more below a typical temp folder (" + temp +
               ", 87 units), the longest \"" + windowsName(longest) + "\" with " + std::to_string(units) +
               "; Windows programs without long-path support (the packed program, perhaps) cannot open such paths: "
               "shorter names or fewer folder levels help";
    };
    // 87 + 950 = 1037, which is 14 over 1023. The typical temp path has 48 units without its final
    // backslash, so it would have to be 14 shorter, and 48 - 14 gives the 34 in the message.
    const std::string launcherLimit =
        "talvek-pack: warning: the main program's path would be 1037 UTF-16 units below a typical temp folder (" + temp +
        "...), 14 more than the launcher's limit of 1023; the packed program starts only where the temp folder's path "
        "has at most 34 units; a shorter name or a main program nearer the top of the folder helps";
    struct Case {
        std::string main;
        std::vector<std::string> others;
        std::vector<std::string> warnings;
    };
    // 900 + 32 + 4 = 936 units, which with 87 make exactly 1023, the most the launcher takes. So
    // this program gets the warning about 260 units but not the one about the launcher. The next
    // one has 950 units and gets both.
    const std::string main936 = folders + std::string(32, 'm') + ".exe";
    const std::string main950 = folders + std::string(46, 'm') + ".exe";
    // The main program counts as an entry too: in the last row the number is 2, for it and for the
    // one other file. The warning about the launcher comes before the one about long paths, and
    // the comparison holds the tool to that order.
    std::vector<Case> cases = {
        {"main.exe", {at259}, {}},
        {"main.exe", {at259, at260}, {classic(1, at260, 260)}},
        {"main.exe", {at260, at300}, {classic(2, at300, 300)}},
        {main936, {}, {classic(1, main936, 87 + 936)}},
        {main950, {at260}, {launcherLimit, classic(2, main950, 87 + 950)}},
    };
    for (const Case& test : cases) {
        TempDir scratch;
        writeFile(scratch / "app" / utf8Path(test.main), programBytes());
        for (const std::string& other : test.others)
            writeFile(scratch / "app" / utf8Path(other), "x");
        ToolRun run = runTool(packArguments(scratch / "app", test.main, scratch / "app.exe", {"--level", "3"}));
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(lines(run.err), test.warnings);
    }
}

// A file edited during the pack could end up in the container half old and half new. A second
// thread keeps changing one file's time stamp while the tool runs, and the pack has to stop with
// an error and leave no output.
TEST(PackInput, FileThatChangesWhilePackedStopsThePack)
{
    TempDir scratch;
    fs::create_directory(scratch / "app");
    sample::makeSampleApp(scratch / "app", 16);
    // The name sorts late and the sample's files are there to give the tool work, which leaves the
    // other thread time to change the stamp between the tool's first look at this file and its
    // last.
    fs::path changing = scratch / "app" / "zz-settings.txt";
    writeFile(changing, "first");
    std::atomic<bool> stop{false};
    auto base = fs::last_write_time(changing);
    std::thread toucher([&] {
        // The stamp moves on by a whole second at each step, though a step takes about a
        // millisecond, so even a file system with coarse time stamps shows a change. The bytes
        // stay as they are: the stamp alone has to be enough. An error in setting it is ignored
        // and the next step tries again.
        for (int second = 1; !stop; ++second) {
            std::error_code ignored;
            fs::last_write_time(changing, base + std::chrono::seconds(second), ignored);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    fs::create_directories(scratch / "out");
    ToolRun run = runTool(packArguments(scratch / "app", "fendral.exe", scratch / "out" / "app.exe", {"--level", "1"}));
    // The thread is stopped and joined before the first check. It uses stop, changing and base by
    // reference, and destroying a std::thread that is still joinable would end the whole test
    // program.
    stop = true;
    toucher.join();
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(run.err, "zz-settings.txt: changed while being packed")) << run.err;
    EXPECT_TRUE(fs::is_empty(scratch / "out"));
}

TEST(PackOutput, OutputThatCannotBeWrittenIsAnIoError)
{
    TempDir scratch;
    writeFile(scratch / "app" / "main.exe", programBytes());
    // Two kinds of bad output path with two statuses: a folder that does not exist shows up when
    // the file is created and counts as an I/O error, 2, while naming an existing folder as the
    // file is a wrong command line, 1.
    ToolRun run = runTool(packArguments(scratch / "app", "main.exe", scratch / "no-such-folder" / "app.exe"));
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_TRUE(contains(run.err, "app.exe: cannot create a file there")) << run.err;
    run = runTool(packArguments(scratch / "app", "main.exe", scratch / "app"));
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_TRUE(contains(run.err, "is a folder; -o names the file to write")) << run.err;
}

// Every file and folder below dir with its bytes, to show that a refused command changed nothing.
std::map<std::string, std::string> contents(const fs::path& dir)
{
    // A folder is entered with no bytes, like an empty file, but its name keeps the '/' at the
    // end, so the two cannot be confused. Everything is held in memory, which suits the small
    // trees it is used on.
    std::map<std::string, std::string> files;
    for (const std::string& name : listTree(dir))
        files[name] = name.back() == '/' ? "" : readFile(dir / utf8Path(name));
    return files;
}

// The output must not destroy an input: not the folder being packed, the template, the resource,
// or the file being extracted. The check has to see through different spellings of one path, so
// some rows reach the same place by way of "..".
TEST(PackOutput, NeverReplacesWhatItReads)
{
    TempDir scratch;
    writeFile(scratch / "app" / "lib" / "data.bin", "data");
    // Makes the template, payload and packed file in the scratch folder beside the application,
    // whose data file was written just before. The rows then aim their output at these files.
    const PackInputs inputs = makePackInputs(scratch, programBytes("main"));
    const std::string &app = inputs.app, &launcher = inputs.launcher, &payload = inputs.payload, &packed = inputs.packed;
    auto pack = [&](const fs::path& out) { return inputs.pack(out); };
    auto attach = [&](const fs::path& out) {
        return std::vector<std::string>{"attach", "--launcher", launcher, "--resource", payload, "-o", arg(out)};
    };
    struct Case {
        std::string label;
        std::vector<std::string> arguments;
        std::string message;
    };
    const std::string never = "; talvek-pack never writes over what it reads";
    // The first row and two of the later ones spell out the full message, with the path as given
    // and the input it collides with. A new file inside the application folder is refused as well,
    // even where it replaces nothing, because the next pack would carry it along.
    std::vector<Case> cases = {
        {"pack over its main program", pack(scratch / "app" / "main.exe"),
         arg(scratch / "app" / "main.exe") + ": lies inside the application folder " + app +
             " being packed: it would replace or join the application's files, and every later pack would carry it; "
             "write the output outside that folder"},
        {"pack to a new file in the folder", pack(scratch / "app" / "lib" / "new.exe"), "new.exe: lies inside the application folder"},
        {"pack into the folder through ..", pack(scratch / "out" / ".." / "app" / "new.exe"), "new.exe: lies inside the application folder"},
        {"container over a file it packs", {"container", app, "--main", "main.exe", "-o", arg(scratch / "app" / "lib" / "data.bin")},
         "data.bin: lies inside the application folder"},
        {"pack over its template", pack(scratch / "template.exe"),
         launcher + ": is the launcher template (" + launcher + ")" + never},
        {"pack over its template through ..", pack(scratch / "out" / ".." / "template.exe"), ": is the launcher template ("},
        {"pack over a folder", pack(scratch / "out"), "out: is a folder; -o names the file to write"},
        {"attach over its template", attach(scratch / "template.exe"), ": is the launcher template ("},
        {"attach over its resource", attach(scratch / "payload.bin"), payload + ": is the resource being attached (" + payload + ")" + never},
        {"extract into the folder that holds the input", {"extract", packed, arg(scratch.path())},
         ": holds the file being extracted from (" + packed + "), which extracted entries could replace; extract into another folder"},
        {"extract onto the input", {"extract", packed, packed}, packed + ": is the file being extracted from"},
    };
    // Taken once, before the first command. As none of the commands may change anything, the same
    // picture has to hold after each of them, so damage done by one row is noticed at that row.
    std::map<std::string, std::string> before = contents(scratch.path());
    for (const Case& test : cases) {
        ToolRun run = runTool(test.arguments);
        EXPECT_EQ(run.status, 1) << test.label << ": " << run.err;
        EXPECT_TRUE(contains(run.err, test.message)) << test.label << ": " << run.err;
        EXPECT_TRUE(contents(scratch.path()) == before) << test.label << ": something was written";
    }
}

// The main program is looked at before anything is written, and by container as well as pack,
// though container involves no launcher at all.
TEST(PackInput, MainProgramMustBeAWindowsProgram)
{
    using sample::ProgramHeader;
    struct Case {
        std::string name;
        std::string bytes;
        std::string message; // "" when it is packed
    };
    // What each kind of file is called is pe_program_test's table; here each command refuses one
    // and packs one.
    std::vector<Case> cases = {
        {"helper.dll", programBytes("", ProgramHeader{0x8664, 0x2022, 2}),
         "--main helper.dll: is a DLL for x86-64, not a program: a DLL cannot be started on its own; name the application's .exe"},
        {"console.exe", programBytes(), ""},
    };
    for (const Case& test : cases) {
        TempDir scratch;
        writeFile(scratch / "app" / test.name, test.bytes);
        // A proper program lies beside the one under test, so the refusal has to be about the file
        // that --main names and not about the folder having nothing to start.
        writeFile(scratch / "app" / "app.exe", programBytes());
        fs::create_directory(scratch / "out");
        for (std::string command : {"pack", "container"}) {
            std::vector<std::string> arguments{command, arg(scratch / "app"), "--main", test.name, "-o",
                                               arg(scratch / "out" / "app.exe"), "--level", "1"};
            if (command == "pack")
                arguments.insert(arguments.end(), {"--launcher", arg(launcherTemplatePath())});
            ToolRun run = runTool(arguments);
            if (test.message.empty()) {
                EXPECT_EQ(run.status, 0) << test.name << ": " << run.err;
                EXPECT_EQ(run.err, "") << test.name;
                // The next command, and the next check for an empty folder, need the output gone.
                // Both commands write to the same name here, whatever kind of file they make.
                fs::remove(scratch / "out" / "app.exe");
            } else {
                EXPECT_EQ(run.status, 1) << command << " " << test.name;
                EXPECT_TRUE(contains(run.err, test.message)) << command << " " << test.name << ": " << run.err;
                EXPECT_TRUE(fs::is_empty(scratch / "out")) << command << " " << test.name;
            }
        }
    }
}

// The launcher starts the first entry, so verify treats a wrong one as an error. list has a
// different task: it still prints the entries, ends with status 0 and says the same thing as a
// warning.
TEST(Verify, FirstEntryMustBeAProgramTheLauncherCanStart)
{
    struct Case {
        std::u16string name;
        std::string bytes;
        std::string problem;
    };
    // What each kind of file is called is pe_program_test's table; here verify refuses one and
    // passes one.
    std::vector<Case> cases = {
        {u"lib\\helper.dll", programBytes("", sample::ProgramHeader{0x8664, 0x2022, 2}),
         "entry 1 \"lib\\helper.dll\", the program the launcher starts, is a DLL for x86-64, not a program"},
    };
    TempDir scratch;
    writeFile(scratch / "program.bin", quickContainer(entryStream({{u"lib\\app.exe", programBytes()}})));
    ToolRun accepted = runTool({"verify", arg(scratch / "program.bin")});
    EXPECT_EQ(accepted.status, 0) << accepted.err;
    EXPECT_EQ(accepted.err, "");
    for (const Case& test : cases) {
        fs::path file = scratch / "payload.bin";
        // A proper program follows as the second entry and must not help: it is the position in
        // the stream that decides what is started.
        writeFile(file, quickContainer(entryStream({{test.name, test.bytes}, {u"app.exe", programBytes()}})));
        ToolRun verify = runTool({"verify", arg(file)});
        EXPECT_EQ(verify.status, 1) << test.problem;
        EXPECT_TRUE(contains(verify.err, arg(file) + ": " + test.problem)) << verify.err;
        ToolRun list = runTool({"list", arg(file)});
        EXPECT_EQ(list.status, 0) << list.err;
        // Two entries, the total and the container line, so the listing is complete in spite of
        // the warning.
        EXPECT_EQ(lines(list.out).size(), 4u) << list.out;
        // The same words as verify's, as a warning.
        std::vector<std::string> said = lines(verify.err), warned = lines(list.err);
        ASSERT_EQ(said.size(), 1u) << verify.err;
        // Cuts the error prefix off verify's line and puts the warning prefix in its place. Both
        // commands must therefore use one wording, path included.
        EXPECT_EQ(warned, std::vector<std::string>{"talvek-pack: warning: " + said[0].substr(std::string("talvek-pack: error: ").size())});
    }
}

// Builds containers that are wrong in one way each and checks that verify says which. The valid
// rows among them matter as much: they show that the helpers make proper containers and that the
// damage alone causes the errors.
TEST(Verify, NamesWhatIsWrong)
{
    const std::string main = programBytes();
    std::string good = quickContainer(entryStream({{u"main.exe", main}, {u"lib\\a.dll", std::string(3000, 'a')}}));
    std::string checked = checkedContainer(entryStream({{u"main.exe", main}}));
    std::string stream = entryStream({{u"main.exe", main}});
    // Adds the signature and a fitting trailer around the given frames, so that in the rows that
    // use it nothing but the frames themselves can be at fault.
    auto withTrailer = [](std::string frame) { return wrapContainer(frame); };
    struct Case {
        std::string label;
        std::string bytes;
        std::string message; // "" for a valid container
    };
    std::string badTrailer = good;
    // The trailer takes the last 12 bytes, so this is the first byte of its first field, which has
    // to be zero.
    badTrailer[badTrailer.size() - 12] = 1;
    std::string badSize = good;
    // Eight bytes from the end the size field begins, after the four bytes of the first field.
    // Flipping one bit makes the stated size wrong and leaves the frame itself untouched.
    badSize[badSize.size() - 8] ^= 0x10;
    std::string badChecksum = checked;
    // The last byte before the 12-byte trailer, and so the last one of the frame. In a zstd frame
    // with a content checksum that is part of the checksum, which means the data still
    // decompresses and only the comparison at the end fails.
    badChecksum[badChecksum.size() - 13] ^= 0x01;
    // The launcher decodes on across zstd frames, but not across a skippable one.
    CompressionSettings quick;
    quick.level = 3;
    quick.threads = 1;
    // The stream is cut in the middle, which falls inside the data of entry 1. Each half becomes a
    // complete frame, so a reader has to carry on across the boundary in the middle of an entry.
    std::string firstHalf = compressFrame(stream.substr(0, stream.size() / 2), quick);
    std::string secondHalf = compressFrame(stream.substr(stream.size() / 2), quick);
    // A skippable frame has its own magic number, then a little-endian length, here 4, and that
    // many bytes: 12 in all. The length is given because of the zero bytes, and the literal is in
    // two pieces because "\x00abcd" would be read as one long hex escape.
    std::string skippable("\x50\x2A\x4D\x18\x04\x00\x00\x00" "abcd", 12);
    // In the window row the descriptor 0x00 is followed by the window byte 0x90: 0x90 >> 3 = 18,
    // and 10 + 18 = 28 gives 2^28 = 268435456 bytes, one step above the 2^27 allowed. In the
    // dictionary row, descriptor 0x01 announces a dictionary number of one byte, which follows the
    // window byte and is 7.
    std::vector<Case> cases = {
        {"valid", good, ""},
        {"valid with checksum", checked, ""},
        {"lower-case signature", "voq" + good.substr(3), "does not start with the signature \"VOQ\""},
        {"two bytes", "VO", "is too short for the signature"},
        {"signature only", "VOQ", "ends inside the frame header"},
        {"truncated frame", good.substr(0, good.size() / 2), "ends inside the frame"},
        {"no end marker", quickContainer(entryStream({{u"main.exe", main}}, false)), "without its end marker"},
        {"content after the end marker", quickContainer(stream + "junk"), "4 bytes of decoded content follow the end marker"},
        {"trailer's first field", badTrailer, "the trailer's first field is not zero"},
        {"trailer's size field", badSize, "the trailer's size field says"},
        {"no trailer", good.substr(0, good.size() - 12), "the 12-byte trailer after the frame is missing"},
        {"bytes after the trailer", good + "12345", "5 bytes follow the trailer"},
        {"stream split over two frames", withTrailer(firstHalf + secondHalf), ""},
        {"skippable frame inside the stream", withTrailer(firstHalf + skippable + secondHalf),
         "holds a skippable frame of 12 bytes after its last zstd frame, whose content ends inside the data of "
         "entry 1"},
        {"skippable frame before the trailer", withTrailer(compressFrame(stream, quick) + skippable),
         "a skippable frame of 12 bytes follows the last frame where the 12-byte trailer belongs"},
        {"window too large", withTrailer(handmadeFrame(std::string("\x00\x90", 2), stream)), "has a frame window of 268435456 bytes"},
        {"dictionary", withTrailer(handmadeFrame(std::string("\x01\x00\x07", 3), stream)), "names dictionary 7"},
        {"checksum mismatch", badChecksum, "has a frame that does not decode"},
        {"name leaving the folder", quickContainer(entryStream({{u"main.exe", main}, {u"..\\evil.dll", "x"}})),
         "entry 2 \"..\\evil.dll\" would leave the folder"},
        {"device name", quickContainer(entryStream({{u"main.exe", main}, {u"lib\\con.txt", "x"}})),
         "\"con.txt\" is the reserved device name con"},
        {"name too long", quickContainer(entryStream({{std::u16string(1024, u'n'), main}})), "longer than the launcher's 1023 UTF-16 units"},
        {"no entries", quickContainer(entryStream({})), "holds no entries"},
    };
    TempDir scratch;
    for (const Case& test : cases) {
        fs::path file = scratch / "payload.bin";
        writeFile(file, test.bytes);
        ToolRun run = runTool({"verify", arg(file)});
        if (test.message.empty()) {
            EXPECT_EQ(run.status, 0) << test.label << ": " << run.err;
            EXPECT_TRUE(contains(run.out, "payload.bin: ok")) << test.label << ": " << run.out;
        } else {
            EXPECT_EQ(run.status, 1) << test.label;
            EXPECT_TRUE(contains(run.err, test.message)) << test.label << ": " << run.err;
        }
    }
    // A missing file counts as bad input, status 1, and not as an I/O error.
    ToolRun missing = runTool({"verify", arg(scratch / "missing.bin")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(contains(missing.err, "missing.bin: there is no such file")) << missing.err;
    // The template before any packing is a launcher with nothing attached, so verify has to say so
    // instead of treating it as a damaged container.
    ToolRun bare = runTool({"verify", arg(launcherTemplatePath())});
    EXPECT_EQ(bare.status, 1);
    EXPECT_TRUE(contains(bare.err, "is an executable without attached data (no RCDATA resource 27)")) << bare.err;
}

// Pins list's whole output for a container file, spaces included. Sizes are right-aligned in 14
// columns, so the number of spaces typed here depends on the number of digits: nine before the
// five of 70000, eleven before a main program of three digits.
TEST(List, ShowsEntriesInStreamOrderWithTotals)
{
    TempDir scratch;
    std::string main = programBytes("12345");
    std::string stream = entryStream({{u"main.exe", main}, {u"a\\b.txt", ""}, {u"z.dat", std::string(70000, 'z')}});
    std::string container = quickContainer(stream);
    writeFile(scratch / "payload.bin", container);
    ToolRun run = runTool({"list", arg(scratch / "payload.bin")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(lines(run.out), (std::vector<std::string>{
                                  "           " + std::to_string(main.size()) + "  main.exe",
                                  "             0  a\\b.txt",
                                  "         70000  z.dat",
                                  "         " + std::to_string(70000 + main.size()) + "  total, 3 files",
                                  "container " + std::to_string(container.size()) + " bytes, decoded " +
                                      std::to_string(stream.size()) + " bytes, window 2^17 bytes",
                              }));
    EXPECT_EQ(run.err, "");

    // What the launcher never reads is not list's concern, but it says so.
    writeFile(scratch / "payload.bin", container + "extra");
    run = runTool({"list", arg(scratch / "payload.bin")});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(lines(run.out).size(), 5u);
    EXPECT_TRUE(contains(run.err, "warning: " + arg(scratch / "payload.bin") +
                                      ": 5 bytes follow the trailer (talvek-pack verify checks the whole container)"))
        << run.err;
}

// list --notices prints the template's notices from the template and from every .exe packed from
// it, also where the RCDATA resources are replaced as a whole (new unpack settings; a packed .exe
// taken as template, whose stale ones go); a container, an .exe without notices and --json with it
// are refused, with nothing on standard output.
TEST(List, NoticesAreTheTemplatesInEveryExePackedFromIt)
{
    TempDir scratch;
    writeFile(scratch / "app" / "main.exe", programBytes());
    const std::string image = readFile(launcherTemplatePath());
    // Refers to the bytes of image without copying them, so image has to live on until the last
    // use, which is the writing of the older .exe further down.
    const std::span<const std::uint8_t> imageBytes(reinterpret_cast<const std::uint8_t*>(image.data()), image.size());
    const pe::ResourceKey noticesKey{pe::resourceTypeRcdata, contract::noticesResource, 0};
    // The expected text is read straight from the template's resource and not through the tool, so
    // the comparison below does not test list against itself.
    std::optional<std::vector<std::uint8_t>> carried = pe::findResource(imageBytes, noticesKey);
    ASSERT_TRUE(carried) << "the template carries no notices";
    const std::string notices(carried->begin(), carried->end());
    for (const char* part : {"Meta Platforms", "Lucent Technologies", "the mingw-w64 project"})
        EXPECT_TRUE(contains(notices, part)) << part << "\n" << notices;

    const std::string app = arg(scratch / "app"), plain = arg(scratch / "plain.exe"), kept = arg(scratch / "kept.exe");
    // Three .exe files, three ways through the resource code: a plain pack, one that adds unpack
    // settings, and one that takes the second as its template and so has to drop those settings.
    // The notices must survive all three.
    ASSERT_EQ(runTool(packArguments(scratch / "app", "main.exe", scratch / "plain.exe", {"--level", "1"})).status, 0);
    ASSERT_EQ(runTool(packArguments(scratch / "app", "main.exe", scratch / "kept.exe",
                                    {"--level", "1", "--unpack-to", "{TEMP}\\kept"})).status, 0);
    ToolRun repacked = runTool({"pack", app, "--main", "main.exe", "--level", "1", "--launcher", kept, "-o",
                                arg(scratch / "repacked.exe")});
    ASSERT_EQ(repacked.status, 0) << repacked.err;
    for (const std::string& file : {arg(launcherTemplatePath()), plain, kept, arg(scratch / "repacked.exe")}) {
        ToolRun run = runTool({"list", "--notices", file});
        EXPECT_EQ(run.status, 0) << file << "\n" << run.err;
        // Compared line by line, so the check is about the text and its order and not about how
        // the lines end.
        EXPECT_EQ(lines(run.out), lines(notices)) << file;
        EXPECT_EQ(run.err, "") << file;
    }

    // An .exe packed before templates carried notices: every RCDATA resource of the template
    // replaced by the attached data alone.
    {
        // The attached data is a bare program and not a container. That is enough here, because
        // the notices are looked for in the resources, and the refusal expected is about their
        // absence.
        std::istringstream data(readFile(scratch / "app" / "main.exe"));
        std::ofstream out(scratch / "older.exe", std::ios::binary);
        // The one entry lists the attached data's key as all that is to remain of this resource
        // type, so the notices of the template do not get into the written file. Both streams
        // close at the end of this block, before the tool reads the file.
        const pe::Resource attachedOnly[] = {{pe::attachedDataKey, {}}};
        pe::writeImageWithResource(imageBytes, pe::attachedDataKey, data, data.str().size(), out, nullptr, attachedOnly);
    }
    writeFile(scratch / "payload.bin", quickContainer(entryStream({{u"main.exe", programBytes()}})));
    const struct {
        std::vector<std::string> arguments;
        std::string error;
    } refused[] = {
        {{"list", "--notices", arg(scratch / "older.exe")}, "older.exe: carries no third-party notices (resource RCDATA 31)"},
        {{"list", "--notices", arg(scratch / "payload.bin")}, "payload.bin: is a container file"},
        {{"list", "--notices", "--json", plain}, "--notices and --json: give one of them"},
    };
    for (const auto& c : refused) {
        ToolRun run = runTool(c.arguments);
        EXPECT_EQ(run.status, 1) << c.error;
        EXPECT_TRUE(contains(run.err, c.error)) << run.err;
        // Output that is sent to a file must not hold half an answer, so a refusal writes to
        // standard error alone.
        EXPECT_EQ(run.out, "") << c.error;
    }
}

// Names in a container come from whoever made it, and they are judged by Windows's rules on both
// systems. On Linux a backslash or a colon is an ordinary character, yet "..\\evil.txt" and
// "C:evil.txt" have to be refused there too.
TEST(Extract, RefusesNamesThatLeaveTheFolder)
{
    // Besides plain ".." with either separator, the list has paths from the root, drive letters
    // with and without a backslash, a colon inside a name, and names of dots and spaces such as
    // "..." and ". .", from whose ends Windows drops dots and spaces.
    std::vector<std::u16string> names = {
        u"..\\evil.txt", u"sub/../../evil.txt", u"sub\\..\\..\\evil.txt", u"\\evil.txt", u"/evil.txt",
        u"C:\\evil.txt", u"C:evil.txt", u"ok.txt:evil.txt", u"...\\evil.txt", u". .\\evil.txt",
    };
    for (const std::u16string& name : names) {
        TempDir scratch;
        // The good entry comes first and is written before the refused one is reached. The target
        // lies two levels down, so a name that climbs one or two levels would still land inside
        // the scratch folder and show up in the listing below.
        writeFile(scratch / "payload.bin", quickContainer(entryStream({{u"ok.txt", "fine"}, {name, "evil"}})));
        ToolRun run = runTool({"extract", arg(scratch / "payload.bin"), arg(scratch / "dest" / "inner")});
        // Copies unit by unit, which is right because all the names above are plain ASCII.
        std::string shown(name.begin(), name.end());
        EXPECT_EQ(run.status, 1) << shown;
        EXPECT_TRUE(contains(run.err, "entry 2 \"" + shown + "\" is refused: it would leave the folder")) << run.err;
        EXPECT_EQ(listTree(scratch.path()), (std::vector<std::string>{"dest/", "dest/inner/", "dest/inner/ok.txt", "payload.bin"}))
            << shown;
    }
}

// Sizes and offsets beyond 32 bits have to survive packing and extraction. The file is almost
// entirely a hole with three short marks in it, so the test stays quick and takes little space
// where holes are supported.
TEST(PackRoundTrip, FileOfMoreThanFourGibibytes)
{
    // Cut down to 32 bits, this size would become 12345, so a lost upper half would show at once
    // in the size of the copy.
    constexpr std::uint64_t size = (std::uint64_t{4} << 30) + 12345;
    TempDir scratch;
    // The source is sparse and extraction writes zeros as holes; without holes both take their
    // full size on disk.
    if (fs::space(scratch.path()).available < 2 * size + (std::uint64_t{1} << 30))
        GTEST_SKIP() << "less than 9 GiB free below " << scratch.path();
    fs::path big = scratch / "app" / "data" / "big.bin";
    writeFile(scratch / "app" / "main.exe", programBytes());
    // Creates the file empty and then stretches it. Nothing is written for the new length, which
    // is what leaves a hole on file systems that can have one.
    writeFile(big, "");
    fs::resize_file(big, size);
    // One mark at the start, one of 12 bytes that begins 3 before the 4 GiB boundary and so has 9
    // after it, and one in the last four bytes. Together they show offsets that wrap around, a
    // piece lost at the boundary and an end cut short.
    std::vector<std::pair<std::uint64_t, std::string>> marks = {
        {0, "start"}, {(std::uint64_t{1} << 32) - 3, "across 4 GiB"}, {size - 4, "end!"}};
    {
        // Opened for reading and writing, because opening for writing alone would empty the file
        // and throw away its length. The block closes it, so the marks are on their way to the
        // file before the tool starts.
        std::fstream file(big, std::ios::binary | std::ios::in | std::ios::out);
        for (const auto& [offset, text] : marks) {
            file.seekp(static_cast<std::streamoff>(offset));
            file.write(text.data(), static_cast<std::streamsize>(text.size()));
        }
    }
    fs::path payload = scratch / "payload.bin";
    // A small window keeps the compressor's buffers small; the sizes are what this is about.
    ToolRun pack = runTool({"container", arg(scratch / "app"), "--main", "main.exe", "-o", arg(payload), "--level", "1",
                            "--window-log", "20"});
    ASSERT_EQ(pack.status, 0) << pack.err;
    // More than 4 GiB of zeros has to shrink to less than 1 MiB, so the payload shows that the
    // zeros were really compressed and not stored.
    EXPECT_LT(fs::file_size(payload), std::uint64_t{1} << 20);
    ToolRun extract = runTool({"extract", arg(payload), arg(scratch / "out")});
    ASSERT_EQ(extract.status, 0) << extract.err;
    EXPECT_TRUE(contains(extract.out, "extracted 2 files, " + std::to_string(size + programBytes().size()) + " bytes"))
        << extract.out;
    EXPECT_EQ(listTree(scratch / "out"), listTree(scratch / "app"));
    EXPECT_EQ(readFile(scratch / "out" / "main.exe"), programBytes());
    fs::path copy = scratch / "out" / "data" / "big.bin";
    ASSERT_EQ(fs::file_size(copy), size);
#ifdef _WIN32
    // The marks, read back; the Linux build checks every byte of the copy.
    std::ifstream file(copy, std::ios::binary);
    for (const auto& [offset, text] : marks) {
        std::string read(text.size(), '\0');
        file.seekg(static_cast<std::streamoff>(offset));
        file.read(read.data(), static_cast<std::streamsize>(read.size()));
        EXPECT_EQ(read, text) << "at " << offset;
    }
#else
    // Holes read as zeros, so only the parts of the copy that hold data need reading: each byte
    // there must be zero or the mark's byte.
    int fd = open(copy.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::vector<char> chunk(1 << 20);
    std::uint64_t dataBytes = 0, mismatches = 0;
    // Goes from one stretch of data to the next. lseek with SEEK_DATA returns -1 when no data
    // follows, which ends the loop. On a file system without holes the whole file counts as one
    // stretch, so the check still holds and merely takes longer.
    for (off_t at = lseek(fd, 0, SEEK_DATA); at >= 0 && static_cast<std::uint64_t>(at) < size;) {
        // The end of the file counts as a hole, so this finds an end for the last stretch too.
        off_t end = lseek(fd, at, SEEK_HOLE);
        for (off_t offset = at; offset < end;) {
            ssize_t got = pread(fd, chunk.data(), static_cast<std::size_t>(std::min<off_t>(end - offset, static_cast<off_t>(chunk.size()))), offset);
            // Zero or an error would leave offset where it is, and the loop would never end.
            ASSERT_GT(got, 0);
            for (ssize_t i = 0; i < got; ++i) {
                std::uint64_t position = static_cast<std::uint64_t>(offset + i);
                // Zero is what the source has everywhere outside the marks. Inside a mark the byte
                // is picked by its distance from the mark's start: the position 2^32 is 3 into
                // "across 4 GiB", so an 'o' is wanted there.
                char want = 0;
                for (const auto& [mark, text] : marks)
                    if (position >= mark && position < mark + text.size())
                        want = text[position - mark];
                // Counted and checked once after the loop. A check for each byte would be slow and
                // could print a failure for millions of them.
                mismatches += chunk[static_cast<std::size_t>(i)] != want;
            }
            offset += got;
            dataBytes += static_cast<std::uint64_t>(got);
        }
        at = lseek(fd, end, SEEK_DATA);
    }
    close(fd);
    EXPECT_EQ(mismatches, 0u);
    std::uint64_t marked = 0;
    for (const auto& [mark, text] : marks)
        marked += text.size();
    // Completes the check above, which looks at data and passes over holes. A copy whose marks
    // were lost could be one large hole with no mismatches at all. The marks have 5 + 12 + 4 = 21
    // bytes, so the copy must hold at least that much data.
    EXPECT_GE(dataBytes, marked) << "the marks are not all in the copy";
#endif
}

} // namespace
} // namespace talvek::packtest
