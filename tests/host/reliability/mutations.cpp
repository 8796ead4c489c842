/*
 * Makes launcher payloads that are valid, cut short, oddly named or damaged at random, runs each
 * under wine and judges how the run ended. A payload is three signature bytes, a zstd frame
 * holding the entry records, and a 12-byte trailer. makeCase derives a case from seed and number
 * alone; runCase first lets predict decode the same bytes and follow the files they would create,
 * then runs the launcher and notes where the two differ. runCases spreads the cases over threads
 * that share one counter and store each result in its own slot. The valid payloads, the names and
 * the table of damage kinds are built on first use and only read afterwards, and their order
 * decides which number means which case.
 */
#include "mutations.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <zstd.h>

#include "scene.h"

namespace talvek::test::mutation {

namespace {

// splitmix64: small, fast and the same everywhere, so a seed means the same cases on any machine.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next()
    {
        // The fixed step is odd, so the state passes through all 2^64 values before it repeats;
        // the lines below only scramble a copy. Changing any of these constants changes what every
        // drawn case contains.
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Gives 0 to bound - 1. A bound of 0 gives 0 without a division by zero and without using up a
    // draw. chance(25) is therefore true for the draws 0 to 24.
    std::uint64_t below(std::uint64_t bound) { return bound == 0 ? 0 : next() % bound; }
    bool chance(unsigned percent) { return below(100) < percent; }
    // The list must not be empty, because below(0) would still choose index 0.
    template <typename T>
    const T& pick(const std::vector<T>& items) { return items[below(items.size())]; }

private:
    std::uint64_t state_;
};

// Folds the seed, the case number and the attempt into one value. The attempt goes into the top 16
// bits, which is ample as makeCase stops at 100. Nothing but the arguments may enter here, or the
// rerun command of a failure report would build a different case.
std::uint64_t mix(std::uint64_t a, std::uint64_t b, std::uint64_t c)
{
    Random random(a * 0x100000001B3ull ^ (b + 0x632BE59BD9B4E019ull) ^ (c << 48));
    random.next();
    return random.next();
}

// Where the fields of one entry record start, as offsets into the decompressed stream.
struct Record {
    // Each field ends where the next begins. For "probe.exe", the first record, name is 0, size is
    // 2 * (9 + 1) = 20, data is 28, and end is 28 plus the length of the file.
    std::size_t name, size, data, end;
};

// One valid payload in all its stages: the entries, the stream made from them, the offsets of the
// fields in that stream, and the finished container. Mutators copy what they damage and leave the
// base as it is, because all threads share it.
struct Base {
    std::string name;
    std::vector<TestEntry> entries;
    CompressionSettings settings;
    std::string stream;
    std::vector<Record> records;
    std::string resource;
};

// A field of four bytes followed by one of eight, which is how the trailer damage below addresses
// it.
constexpr std::size_t trailerBytes = 12;
constexpr std::size_t frameStart = 3;
// Offsets in the attached data of the frame header's descriptor and window descriptor.
constexpr std::size_t descriptorAt = frameStart + 4;
// A zstd frame opens with a four-byte magic number and the descriptor byte, and the window
// descriptor comes next as long as the single-segment flag is clear. That puts the two at offsets
// 7 and 8.
constexpr std::size_t windowAt = descriptorAt + 1;

// The same seed gives the same bytes, and a smaller count gives the start of the longer result.
// Random bytes hardly compress, so they keep the frame large where textOf would shrink it.
std::string bytesOf(std::uint64_t seed, std::size_t count)
{
    Random random(seed);
    std::string bytes(count, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(random.next() & 0xFF);
    return bytes;
}

// The last repetition is cut to fit: textOf("seven ", 8) is "seven se". A count of 0 gives an
// empty text; for any other count the line must not be empty, or the loop would not end.
std::string textOf(std::string_view line, std::size_t count)
{
    std::string text;
    while (text.size() < count)
        text += line;
    text.resize(count);
    return text;
}

// Puts the probe in front of the given entries, because predict takes the first record for the
// child. The offsets are worked out here on their own and have to agree with the layout
// entryStream writes: UTF-16 name, zero unit, eight-byte size, data.
Base makeBase(std::string name, std::vector<TestEntry> entries, bool checksum)
{
    Base base;
    base.name = std::move(name);
    base.entries = {{u"probe.exe", probeBytes()}};
    base.entries.insert(base.entries.end(), entries.begin(), entries.end());
    base.settings = {3, 1, 0, maxWindowLog, false, checksum};
    std::size_t at = 0;
    for (const TestEntry& entry : base.entries) {
        Record record;
        record.name = at;
        // Two bytes for each unit of the name and two for the zero unit that ends it, so
        // "readme.txt" takes 22 bytes.
        record.size = record.name + 2 * (entry.name.size() + 1);
        record.data = record.size + 8;
        record.end = at = record.data + entry.data.size();
        base.records.push_back(record);
    }
    base.stream = entryStream(base.entries);
    base.resource = quickContainer(base.stream, base.settings);
    return base;
}

// The order counts. fixedCase numbers its cases along this list and takes hostile names through
// the first three only, and the checksum kind asks for "few" and "checked" by name. A payload
// added or moved gives earlier case numbers another meaning. The vector is never changed once
// built, so makeCase may keep pointers into it.
const std::vector<Base>& bases()
{
    static const std::vector<Base> all = [] {
        const std::vector<TestEntry> few = {
            {u"readme.txt", textOf("A few entries beside the child.\r\n", 120)},
            {u"lib\\data.bin", bytesOf(1, 40000)},
            {u"lib\\nested\\empty.cfg", ""},
            {u"notes.md", textOf("# notes\nsome text that compresses well. ", 1000)},
        };
        // The path grows by one directory a level, from "db\" at level 1 to "do\" at level 14, and
        // keeps its trailing backslash so that file names can be appended directly. Files sit at
        // levels 3, 7 and 14; the last entry then returns to the topmost directory.
        std::vector<TestEntry> deep;
        std::u16string path;
        for (int level = 1; level <= 14; ++level) {
            path += u'd';
            path += static_cast<char16_t>(u'a' + level);
            path += u'\\';
            if (level == 3)
                deep.push_back({path + u"mid.txt", "in the middle"});
            if (level == 7)
                deep.push_back({path + u"seven.dat", textOf("seven ", 5000)});
        }
        deep.push_back({path + u"leaf.txt", "the deepest file"});
        deep.push_back({u"db\\side\\x.txt", "x"});
        // A record without data ends where its data would begin, so the next name starts at the
        // same offset. This is the payload that exercises such coinciding boundaries most.
        const std::vector<TestEntry> empty = {
            {u"e1", ""}, {u"dir\\e2", ""}, {u"dir\\sub\\e3", ""}, {u"e4.txt", ""}, {u"z", "z"},
        };
        return std::vector<Base>{
            makeBase("few", few, false),
            makeBase("deep", deep, false),
            makeBase("empty", empty, false),
            makeBase("checked", few, true),
        };
    }();
    return all;
}

// Offsets at which a cut leaves a stream that ends right before a field: every record's name,
// size and data, and the end marker.
std::vector<std::size_t> boundaries(const Base& base)
{
    // Offsets come out in rising order, so comparing with the last one is enough to drop
    // duplicates, which arise where a record has no data. "few" has 5 records with 15 offsets; one
    // coincides because empty.cfg is empty, and the end marker makes it 15 again. The first cut is
    // 0, an empty stream.
    std::vector<std::size_t> cuts;
    for (const Record& record : base.records)
        for (std::size_t at : {record.name, record.size, record.data})
            if (cuts.empty() || cuts.back() != at)
                cuts.push_back(at);
    if (cuts.back() != base.records.back().end)
        cuts.push_back(base.records.back().end);
    return cuts;
}

// Overwrites bytes in place, so the text must already reach to at + width. Bytes of the value
// beyond the width are dropped: 0x1234 with width 2 is stored as 34 12, with width 1 as 34.
void putLittleEndian(std::string& bytes, std::size_t at, std::uint64_t value, int width)
{
    for (int i = 0; i < width; ++i)
        bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::uint64_t getLittleEndian(const std::string& bytes, std::size_t at, int width)
{
    std::uint64_t value = 0;
    // Goes from the highest byte down, so 34 12 gives 0x1234. Without the cast to unsigned char, a
    // byte of 0x80 or more could be sign-extended and would set all the higher bits.
    for (int i = width - 1; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return value;
}

std::string hex(std::uint64_t value)
{
    char text[32];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

// Plain names are ASCII: each unit is the byte of the same value.
std::string ascii(std::u16string_view text)
{
    // A unit above 0xFF would lose its upper byte here. The callers pass names from the tree model
    // or the name of a failed open, and predict lets only plain components get that far.
    return std::string(text.begin(), text.end());
}

// For reports: printable ASCII as it is, other units as \uXXXX, long runs of one unit shortened to "n{255}".
std::string narrow(std::u16string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        char16_t unit = text[i];
        std::size_t run = 1;
        while (i + run < text.size() && text[i + run] == unit)
            ++run;
        std::string shown;
        if (unit >= 0x20 && unit < 0x7F) {
            shown = std::string(1, static_cast<char>(unit));
        } else {
            char escaped[16];
            std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(unit));
            shown = escaped;
        }
        // A run of 8 or fewer is written out one unit at a time, and the run is measured again at
        // each step. From 9 on it is shortened and skipped as a whole.
        if (run > 8) {
            out += shown + "{" + std::to_string(run) + "}";
            i += run;
        } else {
            out += shown;
            ++i;
        }
    }
    return out;
}

// Names that a file system may resolve in surprising ways; none of them may lead out of the
// target directory. The launcher refuses some outright (a root, a drive or stream, "..", a
// device name).
const std::vector<std::u16string>& hostileNames()
{
    // The position of a name picks its payload and record in fixedCase, and the length of the list
    // shifts the numbers of all drawn cases. Several names aim at the other records: "PROBE.EXE"
    // is the child in another spelling, and "readme.txt\x" needs a directory where "few" has a
    // file. The literal with the lone surrogate is split before the b, which would otherwise count
    // as a digit of the hex escape.
    static const std::vector<std::u16string> names = {
        u"..", u"..\\x", u"x\\..\\..\\y", u"x/../y", u"\\x", u"/x", u"C:\\x", u"x::$DATA", u"\\\\?\\C:\\x",
        u"...", u"x\\...\\y", u".. ", u"x\\.. \\y", u"x\\ ..\\y", u". .\\y", u".\\x", u"x\\.\\y",
        u"x\\.\\.\\.\\y", u"x\\\\y", u"x\\y\\", u"x\\y.", u"x\\y ", u" ", u"x\\ \\y", u"con", u"nul.txt",
        u"x\\aux\\y", u"COM1", u"x\\CONIN$", u"lpt9.txt", u"x\\Com3 .log", u"COM\u00B2", u"x*y", u"x?y", u"x<y>", u"x|y", u"x\"y", u"x\x01y",
        u"\x09" u"tab", u"x\\\uFF0E\uFF0E\\y", u"x\\\u2025\\y", u"x\\..\u200B\\y", u"\u202Eevil.txt",
        u"x/y/z.txt", u"x/./y", u"x\\/y", u"a\xD800" u"b", u"\xDC00", std::u16string(u"x\\").append(255, u'n'),
        std::u16string(u"x\\").append(300, u'n'), u".\\probe.exe", u"PROBE.EXE", u"probe.exe\\x", u"readme.txt\\x",
        u"lib", u"LIB\\DATA.BIN", u"x\\..\\y", u"x\\..",
    };
    return names;
}

using Mutator = std::function<std::string(const Base&, Random&, std::string& detail)>;

// One way of damaging a payload. Names in bases must match those given to makeBase; one that
// matches nothing is passed over silently by makeCase.
struct Kind {
    std::string name;
    // The base payloads it applies to; empty means any.
    std::vector<std::string> bases;
    // Returns a complete container and describes the damage in detail, which is empty on entry.
    // All chance has to come from the Random passed in, or the case could not be repeated.
    Mutator mutate;
};

// Kinds that alter the container leave the decoder to meet the damage. Kinds that alter the entry
// stream compress it again, so the frame is valid and the damage reaches the code that reads
// names, sizes and data. Drawn cases go through the 14 kinds in turn, so inserting one changes
// what later numbers stand for.
const std::vector<Kind>& kinds()
{
    static const std::vector<Kind> all = {
        {"frame bit flip", {},
         [](const Base& base, Random& random, std::string& detail) {
             std::string resource = base.resource;
             const std::size_t frameBytes = resource.size() - frameStart - trailerBytes;
             // Headers at the front, the records after the child at the back, or anywhere.
             std::size_t from = 0, span = frameBytes;
             switch (random.below(3)) {
             case 0: span = std::min<std::size_t>(frameBytes, 48); break;
             case 1: from = frameBytes - std::min<std::size_t>(frameBytes, 4096); span = frameBytes - from; break;
             default: break;
             }
             // One to three flips. Two that hit the same bit cancel out, which does no harm,
             // because the model judges the final bytes and not the description.
             int flips = 1 + static_cast<int>(random.below(3));
             for (int i = 0; i < flips; ++i) {
                 std::size_t at = frameStart + from + random.below(span);
                 int bit = static_cast<int>(random.below(8));
                 resource[at] = static_cast<char>(resource[at] ^ (1 << bit));
                 detail += (i ? ", " : "") + std::string("bit ") + std::to_string(bit) + " of byte " + std::to_string(at);
             }
             return resource;
         }},
        {"frame cut", {},
         [](const Base& base, Random& random, std::string& detail) {
             const std::size_t frameBytes = base.resource.size() - frameStart - trailerBytes;
             // Half of the cuts fall anywhere, the others lose just the last 1 to 64 bytes. Both
             // forms drop at least one byte, so the frame is never whole.
             std::size_t keep = random.chance(50) ? random.below(frameBytes) : frameBytes - 1 - random.below(std::min<std::size_t>(frameBytes, 64));
             std::string resource = base.resource.substr(0, frameStart + keep);
             switch (random.below(3)) {
             case 0:
                 // The model feeds the decoder everything behind the signature. With a trailer
                 // attached, its bytes therefore stand where the rest of the frame should be.
                 resource += base.resource.substr(base.resource.size() - trailerBytes);
                 detail = "frame cut to " + std::to_string(keep) + " bytes, old trailer";
                 break;
             case 1:
                 resource += containerTrailer(keep);
                 detail = "frame cut to " + std::to_string(keep) + " bytes, matching trailer";
                 break;
             default:
                 detail = "frame cut to " + std::to_string(keep) + " bytes, no trailer";
             }
             return resource;
         }},
        {"stream cut inside a field", {},
         [](const Base& base, Random& random, std::string& detail) {
             // Keeps between 1 byte and all but one. The cut may also land on a field boundary, in
             // spite of the name of the kind.
             std::size_t keep = random.below(base.stream.size() - 1) + 1;
             detail = "entry stream cut to " + std::to_string(keep) + " of " + std::to_string(base.stream.size()) + " bytes";
             return quickContainer(base.stream.substr(0, keep), base.settings);
         }},
        {"size set huge", {},
         [](const Base& base, Random& random, std::string& detail) {
             std::size_t index = random.below(base.records.size());
             const Record& record = base.records[index];
             std::string stream = base.stream;
             std::uint64_t size = getLittleEndian(stream, record.size, 8);
             // The two values built with 1 << 32 keep the true size in their lower half, so a
             // reader that dropped the upper half would not notice the change. The draw for the
             // fifth value is made whichever one is picked, which keeps the sequence of draws the
             // same.
             const std::vector<std::uint64_t> values = {
                 ~std::uint64_t{0}, std::uint64_t{1} << 63, (std::uint64_t{1} << 32) | size, size + (std::uint64_t{1} << 32),
                 size + 1 + random.below(1 << 20), 0xFFFFFFFFull, std::uint64_t{1} << 40};
             std::uint64_t value = random.pick(values);
             putLittleEndian(stream, record.size, value, 8);
             detail = "size of record " + std::to_string(index) + " set from " + std::to_string(size) + " to " + hex(value);
             return quickContainer(stream, base.settings);
         }},
        {"size nudged", {},
         [](const Base& base, Random& random, std::string& detail) {
             std::size_t index = random.below(base.records.size());
             const Record& record = base.records[index];
             std::string stream = base.stream;
             std::uint64_t size = getLittleEndian(stream, record.size, 8);
             std::uint64_t delta = 1 + random.below(40);
             // Subtracts only when the size is large enough, so the value cannot wrap below zero;
             // a size of 0 always grows. A size that is too large swallows the start of the next
             // record, and one that is too small leaves data bytes to be read as the next name.
             std::uint64_t value = random.chance(50) || size < delta ? size + delta : size - delta;
             putLittleEndian(stream, record.size, value, 8);
             detail = "size of record " + std::to_string(index) + " changed from " + std::to_string(size) + " to " + std::to_string(value);
             return quickContainer(stream, base.settings);
         }},
        {"name without terminator", {},
         [](const Base& base, Random& random, std::string& detail) {
             std::size_t index = random.below(base.records.size());
             const Record& record = base.records[index];
             std::string stream = base.stream;
             if (random.chance(50)) {
                 // The name now runs on into the size field. "readme.txt" with size 120 (0x78) is
                 // read as "readme.txtx": the low unit of the size is an 'x' and the next unit,
                 // zero, ends the name. The size is then put together from four zero bytes and the
                 // first four bytes of the text.
                 stream.erase(record.size - 2, 2);
                 detail = "zero unit after the name of record " + std::to_string(index) + " removed";
             } else {
                 // Only the low byte is replaced; the high byte is already zero, so the unit
                 // becomes U+005F. In the example of "readme.txt" with size 120 the name is then
                 // read as "readme.txt_x".
                 stream[record.size - 2] = '_';
                 detail = "zero unit after the name of record " + std::to_string(index) + " replaced by '_'";
             }
             return quickContainer(stream, base.settings);
         }},
        {"end marker", {},
         [](const Base& base, Random& random, std::string& detail) {
             std::string stream = base.stream;
             // The marker is the zero unit in the last two bytes. Without it, or with one byte of
             // it, the stream ends where a name should start; with 'Z' it ends inside a name.
             // Random bytes behind it change nothing for the model, which stops at the marker.
             switch (random.below(4)) {
             case 0:
                 stream.resize(stream.size() - 2);
                 detail = "end marker removed";
                 break;
             case 1:
                 stream[stream.size() - 2] = 'Z';
                 detail = "end marker replaced by the unit 'Z'";
                 break;
             case 2: {
                 std::size_t extra = 1 + random.below(300);
                 stream += bytesOf(random.next(), extra);
                 detail = std::to_string(extra) + " random bytes after the end marker";
                 break;
             }
             default:
                 stream.resize(stream.size() - 1);
                 detail = "end marker cut to one byte";
             }
             return quickContainer(stream, base.settings);
         }},
        {"trailer", {},
         [](const Base& base, Random& random, std::string& detail) {
             std::string resource = base.resource;
             const std::size_t trailerAt = resource.size() - trailerBytes;
             // The frame stays whole in all six variants. The model reaches the end marker before
             // it needs anything behind the frame, so it expects the child to run whatever the
             // trailer looks like.
             switch (random.below(6)) {
             case 0:
                 resource.replace(trailerAt, trailerBytes, bytesOf(random.next(), trailerBytes));
                 detail = "trailer replaced by random bytes";
                 break;
             case 1:
                 // The draw gives 1 to 0xFFFFFFFF, so the field is never zero and still fits its
                 // four bytes.
                 putLittleEndian(resource, trailerAt, 1 + random.below(0xFFFFFFFF), 4);
                 detail = "first trailer field not zero";
                 break;
             case 2: {
                 // Adding a value with all bits set subtracts one, since unsigned arithmetic wraps
                 // around.
                 std::uint64_t value = getLittleEndian(resource, trailerAt + 4, 8) + (random.chance(50) ? 1 : ~std::uint64_t{0});
                 putLittleEndian(resource, trailerAt + 4, value, 8);
                 detail = "second trailer field off by one";
                 break;
             }
             case 3: {
                 std::size_t cut = 1 + random.below(trailerBytes);
                 resource.resize(resource.size() - cut);
                 detail = "trailer cut by " + std::to_string(cut) + " bytes";
                 break;
             }
             case 4: {
                 std::size_t extra = 1 + random.below(64);
                 resource += bytesOf(random.next(), extra);
                 detail = std::to_string(extra) + " random bytes after the trailer";
                 break;
             }
             default:
                 resource += base.resource.substr(frameStart, resource.size() - frameStart - trailerBytes);
                 detail = "a second copy of the frame after the trailer";
             }
             return resource;
         }},
        {"window descriptor", {},
         [](const Base& base, Random& random, std::string& detail) {
             std::string resource = base.resource;
             auto old = static_cast<unsigned char>(resource[windowAt]);
             auto value = static_cast<unsigned char>(random.below(256));
             // Guarantees a change. The upper five bits of this byte hold the exponent, so adding
             // 8 moves the window size by one power of two; the cast wraps values past 255.
             if (value == old)
                 value = static_cast<unsigned char>(value + 8);
             resource[windowAt] = static_cast<char>(value);
             detail = "window descriptor " + hex(old) + " -> " + hex(value);
             return resource;
         }},
        {"dictionary flag", {},
         [](const Base& base, Random& random, std::string& detail) {
             std::string resource = base.resource;
             unsigned flag = 1 + static_cast<unsigned>(random.below(3));
             resource[descriptorAt] = static_cast<char>(resource[descriptorAt] | flag);
             detail = "dictionary id flag " + std::to_string(flag);
             // The zstd format codes the width of the dictionary id in two bits: 1, 2 and 3 stand
             // for one, two and four bytes.
             std::size_t width = flag == 3 ? 4 : flag;
             switch (random.below(3)) {
             case 0:
                 detail += ", no id bytes";
                 break;
             case 1: {
                 std::string id(width, '\0');
                 // With a width of 1 only the low byte of the drawn id is kept. The description
                 // reads the id back from the bytes, so it names what was really inserted: a draw
                 // of 0x1234 is shown as 0x34.
                 putLittleEndian(id, 0, 1 + random.below(0xFFFF), static_cast<int>(width));
                 resource.insert(windowAt + 1, id);
                 detail += ", id " + hex(getLittleEndian(id, 0, static_cast<int>(width))) + " inserted";
                 break;
             }
             default:
                 // An id of 0 means no dictionary in the zstd format, so this header says
                 // something harmless in an unusual way.
                 resource.insert(windowAt + 1, std::string(width, '\0'));
                 detail += ", id 0 inserted";
             }
             return resource;
         }},
        {"checksum flag", {"few", "checked"},
         [](const Base& base, Random&, std::string& detail) {
             std::string resource = base.resource;
             // Bit 2 of the descriptor announces a checksum after the last block. "few" and
             // "checked" hold the same entries without and with one, so the toggle gives one case
             // of each error.
             resource[descriptorAt] = static_cast<char>(resource[descriptorAt] ^ 0x04);
             detail = base.settings.checksum ? "checksum flag cleared, checksum still there" : "checksum flag set, no checksum";
             return resource;
         }},
        {"single-segment flag", {},
         [](const Base& base, Random&, std::string& detail) {
             std::string resource = base.resource;
             // With this flag set a zstd header has no window descriptor, and a content size flag
             // of 0 then means a one-byte size. The decoder therefore takes the old window byte
             // for the content size.
             resource[descriptorAt] = static_cast<char>(resource[descriptorAt] ^ 0x20);
             detail = "single-segment flag toggled";
             return resource;
         }},
        {"other header bits", {},
         [](const Base& base, Random& random, std::string& detail) {
             std::string resource = base.resource;
             switch (random.below(4)) {
             case 0:
                 resource[descriptorAt] = static_cast<char>(resource[descriptorAt] | 0x08);
                 detail = "reserved bit set";
                 break;
             case 1:
                 resource[descriptorAt] = static_cast<char>(resource[descriptorAt] | 0x10);
                 detail = "unused bit set";
                 break;
             case 2: {
                 // The top two bits announce a content size of two, four or eight bytes. As none
                 // are added, the decoder takes the first bytes of the block data for it.
                 unsigned flag = 1 + static_cast<unsigned>(random.below(3));
                 resource[descriptorAt] = static_cast<char>(resource[descriptorAt] | (flag << 6));
                 detail = "content size flag " + std::to_string(flag) + ", no size bytes";
                 break;
             }
             default: {
                 // A content size field that tells the truth, or not quite.
                 std::uint64_t size = base.stream.size() + (random.chance(50) ? 0 : 1);
                 resource[descriptorAt] = static_cast<char>(resource[descriptorAt] | (3u << 6));
                 std::string field(8, '\0');
                 putLittleEndian(field, 0, size, 8);
                 // Flag 3 stands for an eight-byte size, which directly follows the window
                 // descriptor because there is no dictionary id in between.
                 resource.insert(windowAt + 1, field);
                 detail = "content size " + std::to_string(size) + " declared, stream has " + std::to_string(base.stream.size());
             }
             }
             return resource;
         }},
        {"stream bit flip", {},
         [](const Base& base, Random& random, std::string& detail) {
             std::size_t index = random.below(base.records.size());
             const Record& record = base.records[index];
             std::string stream = base.stream;
             // Mostly in the record's name or size, sometimes in its data (never the child's).
             std::size_t end = index > 0 && random.chance(25) ? record.end : record.data;
             if (end == record.name)
                 end = record.data;
             // The byte lies from the start of the name up to, but not including, end. For record
             // 0 that is always the start of the data, so a flip leaves the probe's own bytes
             // alone.
             std::size_t at = record.name + random.below(end - record.name);
             int bit = static_cast<int>(random.below(8));
             stream[at] = static_cast<char>(stream[at] ^ (1 << bit));
             detail = "bit " + std::to_string(bit) + " of stream byte " + std::to_string(at) + " (record " +
                      std::to_string(index) + ")";
             return quickContainer(stream, base.settings);
         }},
    };
    return all;
}

// The cases that do not depend on the seed, in order: for each valid payload the payload itself
// and a cut at every record boundary; then every hostile name once, on a payload and record that
// go round.
std::uint64_t fixedCount()
{
    // The payloads account for 16, 17, 16 and 16 cases, 65 together, and the hostile names follow.
    // It has to count the same way as fixedCase, since the drawn cases begin right behind.
    std::uint64_t count = hostileNames().size();
    for (const Base& base : bases())
        count += 1 + boundaries(base).size();
    return count;
}

Case fixedCase(std::uint64_t number)
{
    Case c;
    // Takes the cases of each payload off the number until it falls within one. Number 0 is "few"
    // unchanged, 1 to 15 are its cuts, and 16 less 16 leaves 0, which is "deep" unchanged. What
    // remains after the loop is an index into the hostile names.
    for (const Base& base : bases()) {
        std::vector<std::size_t> cuts = boundaries(base);
        if (number == 0) {
            c.base = base.name;
            c.kind = "unchanged";
            c.detail = "the valid payload";
            c.resource = base.resource;
            return c;
        }
        if (number <= cuts.size()) {
            std::size_t cut = cuts[number - 1];
            c.base = base.name;
            c.kind = "stream cut at a record boundary";
            c.detail = "entry stream cut to " + std::to_string(cut) + " of " + std::to_string(base.stream.size()) + " bytes";
            c.resource = quickContainer(base.stream.substr(0, cut), base.settings);
            return c;
        }
        number -= 1 + cuts.size();
    }
    if (number >= hostileNames().size())
        throw std::logic_error("no such fixed case");
    const Base& base = bases()[number % 3];
    std::vector<TestEntry> entries = base.entries;
    // Starts at 1, so the child keeps its name. Hostile name 0 goes to record 1 of "few"; name 1
    // goes to "deep" at 1 + 1 % 4 = record 2.
    std::size_t index = 1 + number % (entries.size() - 1);
    const std::u16string& name = hostileNames()[number];
    entries[index].name = name;
    c.base = base.name;
    c.kind = "hostile name";
    c.detail = "record " + std::to_string(index) + " named \"" + narrow(name) + "\"";
    c.resource = quickContainer(entryStream(entries), base.settings);
    return c;
}

// The launcher's stream reader, over the same decoder library: hands out exactly the bytes asked
// for, or reports the failure where the launcher would end with the decode message.
class StreamModel {
public:
    // Keeps a pointer to the compressed bytes and does not copy them, so they must outlive the
    // model. In predict both are used within the same call.
    explicit StreamModel(std::string_view compressed) : context_(ZSTD_createDCtx()), staging_(stagingBytes)
    {
        input_ = {compressed.data(), compressed.size(), 0};
    }
    ~StreamModel() { ZSTD_freeDCtx(context_); }
    StreamModel(const StreamModel&) = delete;
    StreamModel& operator=(const StreamModel&) = delete;

    // Copies from the staging buffer and decodes more only when that is empty. False means the
    // stream ended or the decoder failed; part of the destination may already be written by then.
    bool read(void* destination, std::uint64_t count)
    {
        auto* out = static_cast<char*>(destination);
        bool refillAllowed = false;
        int idleRefills = 0;
        while (count > 0) {
            std::size_t available = filled_ - position_;
            if (available > 0) {
                std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(count, available));
                std::copy_n(staging_.data() + position_, piece, out);
                position_ += piece;
                out += piece;
                count -= piece;
            } else if (input_.pos < input_.size || refillAllowed) {
                ZSTD_outBuffer output{staging_.data(), stagingBytes, 0};
                std::size_t before = input_.pos;
                std::size_t result = ZSTD_decompressStream(context_, &output, &input_);
                // A buffer filled to the brim may mean that the decoder holds more output, so
                // another call is allowed although the input is used up. With room left over and
                // no input, the stream is at its end.
                refillAllowed = output.pos == stagingBytes;
                // Checked before filled_ is set, so whatever the failing call decoded is not
                // handed out.
                if (ZSTD_isError(result))
                    return false;
                filled_ = output.pos;
                position_ = 0;
                delivered_ += output.pos;
                // A small damaged frame can decode to a huge amount. Beyond 1 GiB the model gives
                // up; predict catches the exception and calls the outcome unknown.
                if (delivered_ > deliveredLimit)
                    throw std::length_error("the damaged frame decodes to more than the model follows");
                // Counts calls in a row that neither take input nor give output. One such call is
                // no error, but more than 1000 would otherwise turn into an endless loop.
                idleRefills = output.pos == 0 && input_.pos == before ? idleRefills + 1 : 0;
                if (idleRefills > 1000)
                    throw std::length_error("the decoder makes no progress");
            } else {
                return false;
            }
        }
        return true;
    }

private:
    // The size of the buffer is part of the model: it decides how far reading gets before a
    // damaged later block is decoded and noticed, and with that which files are expected to be
    // left behind.
    static constexpr std::size_t stagingBytes = 131072;
    static constexpr std::uint64_t deliveredLimit = std::uint64_t{1} << 30;
    ZSTD_DCtx* context_;
    ZSTD_inBuffer input_{};
    std::vector<char> staging_;
    std::size_t filled_ = 0, position_ = 0;
    std::uint64_t delivered_ = 0;
};

bool isSeparator(char16_t unit) { return unit == u'\\' || unit == u'/'; }

char16_t asciiLower(char16_t unit)
{
    return unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit + 32) : unit;
}

// A device name as the system sees one: the part before the first dot, without the spaces that
// end it, is CON, PRN, AUX, NUL, CONIN$, CONOUT$, or COM or LPT with a digit (superscripts 1 to 3
// count), in any ASCII case.
bool isDeviceComponent(std::u16string_view component)
{
    // Without a dot, find gives npos and the whole component is kept. "Com3 .log" becomes "Com3 ",
    // then "Com3", then "com3", and counts as a device.
    std::u16string base(component.substr(0, component.find(u'.')));
    while (!base.empty() && base.back() == u' ')
        base.pop_back();
    for (char16_t& unit : base)
        unit = asciiLower(unit);
    for (std::u16string_view device : {u"con", u"prn", u"aux", u"nul", u"conin$", u"conout$"})
        if (base == device)
            return true;
    // Exactly four units, so "com10" is an ordinary name.
    if (base.size() != 4 || (!base.starts_with(u"com") && !base.starts_with(u"lpt")))
        return false;
    char16_t digit = base[3];
    return (digit >= u'0' && digit <= u'9') || digit == 0xB9 || digit == 0xB2 || digit == 0xB3;
}

// The launcher's own refusal of names that could leave the target directory or name a device.
bool isContained(const std::u16string& name)
{
    // Needs a name of at least one unit. predict sees to that, as it starts a name with the unit
    // that was not zero.
    if (isSeparator(name[0]))
        return false;
    std::size_t component = 0;
    // Runs one step past the end so that the last component is checked like the others. A colon
    // anywhere refuses the name. Only an exact ".." is refused: "..." and ".. " pass here and end
    // as unknown in predict, because isPlainComponent rejects them.
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i < name.size() && name[i] == u':')
            return false;
        if (i == name.size() || isSeparator(name[i])) {
            std::u16string_view part = std::u16string_view(name).substr(component, i - component);
            if (part == u".." || isDeviceComponent(part))
                return false;
            component = i + 1;
        }
    }
    return true;
}

// Splits at backslashes only. A slash stays inside its component and makes isPlainComponent fail,
// so such names end as unknown. Doubled or trailing backslashes give empty parts, which fail there
// too.
std::vector<std::u16string> components(const std::u16string& name)
{
    std::vector<std::u16string> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= name.size(); ++i)
        if (i == name.size() || name[i] == u'\\') {
            parts.push_back(name.substr(start, i - start));
            start = i + 1;
        }
    return parts;
}

// A component that every file system treats as just that name: letters, digits, '_', '-' and
// inner dots. (Device names never get this far: the launcher refuses them.)
bool isPlainComponent(const std::u16string& part)
{
    // Strict on purpose: rejecting a harmless name only costs a prediction, while accepting one
    // the file system alters would report a failure that is none.
    if (part.empty() || part.size() > 100 || part.front() == u'.' || part.back() == u'.')
        return false;
    for (char16_t unit : part)
        if (!((unit >= u'a' && unit <= u'z') || (unit >= u'A' && unit <= u'Z') || (unit >= u'0' && unit <= u'9') ||
              unit == u'_' || unit == u'-' || unit == u'.'))
            return false;
    return true;
}

// Folds ASCII letters only, which is enough for the names the tree receives, since plain
// components contain no others.
std::u16string folded(const std::u16string& text)
{
    std::u16string out = text;
    for (char16_t& unit : out)
        if (unit >= u'A' && unit <= u'Z')
            unit = static_cast<char16_t>(unit + 32);
    return out;
}

// What the unpacked tree holds, as the file system would: names compared without case, each
// file and directory keeping the spelling it was made with.
class TreeModel {
public:
    // Makes the parents of name and opens it for writing; false where the system would refuse:
    // a file where a directory must be, or a directory where the file goes.
    bool open(const std::u16string& name)
    {
        // Walks the path from the top, one component at a time, creating what is absent. After
        // "lib\data.bin", opening "LIB\DATA.BIN" finds both nodes, keeps the first spelling and
        // sets the file to length 0. A conflict needs a node that exists, and its parents then
        // exist too, so a refused open adds nothing to the tree.
        std::vector<std::u16string> parts = components(name);
        std::u16string key, spelled;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const bool last = i + 1 == parts.size();
            if (i > 0) {
                key += u'\\';
                spelled += u'\\';
            }
            key += folded(parts[i]);
            auto found = nodes_.find(key);
            if (found == nodes_.end()) {
                spelled += parts[i];
                nodes_[key] = {!last, spelled, 0};
            } else if (found->second.directory == last) {
                return false;
            } else {
                spelled = found->second.spelled;
                found->second.size = 0; // an existing file is cut to length 0
            }
        }
        current_ = key;
        return true;
    }
    // Adds to the file opened last, so it may be called only after an open that returned true.
    void grow(std::uint64_t bytes) { nodes_[current_].size += bytes; }
    const std::u16string& currentKey() const { return current_; }

    // fileTree form: "dir/" and "dir/file size", sorted.
    std::vector<std::string> tree() const
    {
        std::vector<std::string> lines;
        for (const auto& [key, node] : nodes_) {
            std::string path = ascii(node.spelled);
            std::replace(path.begin(), path.end(), '\\', '/');
            lines.push_back(node.directory ? path + "/" : path + " " + std::to_string(node.size));
        }
        // Needed because the map is ordered by the folded name with backslashes, while the lines
        // carry the original case, slashes and a size. The caller compares whole lists, so the
        // order matters.
        std::sort(lines.begin(), lines.end());
        return lines;
    }
    // The probe's form: "dir\file size" for files only, sorted.
    std::vector<std::string> files() const
    {
        std::vector<std::string> lines;
        for (const auto& [key, node] : nodes_)
            if (!node.directory)
                lines.push_back(ascii(node.spelled) + " " + std::to_string(node.size));
        std::sort(lines.begin(), lines.end());
        return lines;
    }

private:
    struct Node {
        bool directory;
        std::u16string spelled;
        std::uint64_t size;
    };
    // The key is the folded full path and the node keeps the path as first spelled. Directories
    // have nodes of their own, and their size is not used.
    std::map<std::u16string, Node> nodes_;
    std::u16string current_;
};

// Copies the tree only when a target directory is expected, so a prediction without one has no
// files to compare.
Prediction known(Ending ending, std::string why, bool targetMade, const TreeModel& tree)
{
    Prediction prediction;
    prediction.known = true;
    prediction.ending = ending;
    prediction.why = std::move(why);
    prediction.targetMade = targetMade;
    if (targetMade)
        prediction.tree = tree.tree();
    return prediction;
}

Prediction unknown(std::string why)
{
    Prediction prediction;
    prediction.why = std::move(why);
    return prediction;
}

bool endsWithExe(const std::u16string& name)
{
    return name.size() >= 4 && folded(name.substr(name.size() - 4)) == u".exe";
}

} // namespace

std::string_view endingName(Ending ending)
{
    switch (ending) {
    case Ending::decodeFailure: return "decode failure";
    case Ending::headerFailure: return "header failure";
    case Ending::allocationFailure: return "allocation failure";
    case Ending::openFailure: return "open failure";
    case Ending::writeFailure: return "write failure";
    case Ending::launchFailure: return "launch failure";
    case Ending::abnormalEnd: return "abnormal end";
    case Ending::childRan: return "child ran";
    case Ending::foreign: return "FOREIGN ENDING";
    case Ending::hang: return "HANG";
    }
    return "?";
}

// Follows the records in the launcher's order of reading and returns at the first point that
// settles the ending. Where the outcome hangs on the pid, the file system or a changed child, it
// answers unknown, and runCase then drops the exact comparisons but keeps its general checks.
// tempUnits is the length of the temp folder's Windows path.
Prediction predict(std::string_view resource, std::size_t tempUnits)
{
    TreeModel tree;
    if (resource.size() < 3 || resource.substr(0, 3) != "VOQ")
        return known(Ending::headerFailure, "no signature", false, tree);
    // The target directory: the folder, "\onefile_", 1 to 7 digits of pid, "_", 18 digits of time.
    const std::size_t shortestTarget = tempUnits + 9 + 1 + 1 + 18, longestTarget = tempUnits + 9 + 7 + 1 + 18;
    // The fixed parts add 29 to 35 units to the temp folder. With a folder of 40 units the target
    // is 69 to 75 units long.
    try {
        StreamModel stream(resource.substr(3));
        bool targetMade = false;
        std::u16string firstKey, firstName;
        std::string firstContent;
        std::size_t records = 0;
        std::vector<char> piece(32768);
        for (;; ++records) {
            char16_t unit = 0;
            if (!stream.read(&unit, 2))
                return known(Ending::decodeFailure, "stream ends before a name", targetMade, tree);
            if (unit == 0)
                break;
            std::u16string name(1, unit);
            // The first unit is already stored, so position is the index of the unit being read.
            // Index 1023 may only hold the terminator, which allows names of up to 1023 units.
            for (std::size_t position = 1;; ++position) {
                if (!stream.read(&unit, 2))
                    return known(Ending::decodeFailure, "stream ends inside a name", targetMade, tree);
                if (position == 1023 && unit != 0)
                    return known(Ending::decodeFailure, "name longer than 1023 units", targetMade, tree);
                if (unit == 0)
                    break;
                name += unit;
            }
            if (!isContained(name))
                return known(Ending::decodeFailure, "name leaves the target directory", targetMade, tree);
            // The 1 is the backslash between directory and name. Since a name has at most 1023
            // units, this can only happen with a temp folder of more than 3042 units: 3043 + 29 +
            // 1 + 1023 = 4096.
            if (shortestTarget + 1 + name.size() > 4095)
                return known(Ending::abnormalEnd, "composed path beyond 4095 units", targetMade, tree);
            if (longestTarget + 1 + name.size() > 4095)
                return unknown("composed path near 4095 units, depends on the pid");
            if (records == 0) {
                // With a temp folder of 40 units, a child name of 954 units or more is too long
                // for any pid (69 + 1 + 954 = 1024). From 948 to 953 it depends on the number of
                // digits, so the answer is unknown. The check comes before the directory is made,
                // hence the false.
                if (shortestTarget + 1 + name.size() >= 1024)
                    return known(Ending::decodeFailure, "child path beyond 1023 units", false, tree);
                if (longestTarget + 1 + name.size() >= 1024)
                    return unknown("child path near 1023 units, depends on the pid");
            }
            std::uint64_t size = 0;
            // Read before the name is judged, because a stream that ends here gives a decode
            // failure whatever the file system makes of the name.
            if (!stream.read(&size, 8))
                return known(Ending::decodeFailure, "stream ends inside a size", targetMade, tree);
            std::vector<std::u16string> parts = components(name);
            if (!std::all_of(parts.begin(), parts.end(), isPlainComponent))
                return unknown("name \"" + narrow(name) + "\" may be treated specially by the file system");
            // Set before the open, so that a record which cannot be opened still counts as having
            // made the directory.
            targetMade = true;
            if (!tree.open(name)) {
                Prediction prediction = known(Ending::openFailure, "file or directory in the way", true, tree);
                prediction.failedName = name;
                return prediction;
            }
            if (records == 0) {
                firstKey = tree.currentKey();
                firstName = name;
            }
            // Compares folded keys, not record numbers. A later record named "PROBE.EXE"
            // overwrites the child's file, so the content collected so far is dropped and gathered
            // anew.
            bool intoChild = tree.currentKey() == firstKey;
            if (intoChild)
                firstContent.clear();
            // Only pieces that were read in full count towards the file. A size of 50000 with
            // 40000 bytes left in the stream gives one piece of 32768; the second, of 17232,
            // fails, and the expected file has 32768 bytes. runCase compares these lengths, so the
            // piece size matters.
            for (std::uint64_t remaining = size; remaining > 0;) {
                std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, piece.size()));
                if (!stream.read(piece.data(), length))
                    return known(Ending::decodeFailure, "stream ends inside the data", true, tree);
                tree.grow(length);
                // Stops collecting once the content is longer than the probe. It can no longer be
                // equal then, and a huge record does not fill the memory.
                if (intoChild && firstContent.size() <= probeBytes().size())
                    firstContent.append(piece.data(), length);
                remaining -= length;
            }
        }
        if (records == 0)
            return known(Ending::launchFailure, "no entries, so no child", false, tree);
        // A child that is no longer the probe makes no dependable report, so nothing is foreseen.
        // The "MZ" at the start shows that it may still run as a program, which makes makeCase
        // draw again.
        if (firstContent != probeBytes()) {
            Prediction prediction = unknown("the child's file no longer holds the probe");
            prediction.childStillAProgram = firstContent.starts_with("MZ");
            return prediction;
        }
        if (!endsWithExe(firstName))
            return unknown("the child's name does not end in .exe");
        Prediction prediction = known(Ending::childRan, "valid payload", true, tree);
        prediction.childFiles = tree.files();
        // The target directory is expected to be gone after the child has ended. What the files
        // were is checked through the child's own report, against childFiles.
        prediction.tree.clear();
        return prediction;
    } catch (const std::length_error& error) {
        return unknown(error.what());
    }
}

// Counted once and kept, as each worker asks for it with every case. Initialisation of a local
// static is thread-safe.
std::uint64_t fixedCases()
{
    static const std::uint64_t count = fixedCount();
    return count;
}

Case makeCase(std::uint64_t seed, std::uint64_t number)
{
    Case c;
    if (number < fixedCases()) {
        c = fixedCase(number);
    } else {
        // The kind follows from the number alone: the first drawn case and the one 14 later have
        // the same kind. The seed only decides the payload and the details of the damage.
        const Kind& kind = kinds()[(number - fixedCases()) % kinds().size()];
        std::vector<const Base*> usable;
        for (const Base& base : bases())
            if (kind.bases.empty() || std::find(kind.bases.begin(), kind.bases.end(), base.name) != kind.bases.end())
                usable.push_back(&base);
        // The attempt enters the random seed, so a rejected draw is followed by a different one
        // under the same number. predict gets a fixed length of 40 here and not the real temp
        // folder, so the same seed and number give the same case on any machine.
        for (std::uint64_t attempt = 0;; ++attempt) {
            Random random(mix(seed, number, attempt));
            const Base& base = *usable[random.below(usable.size())];
            c.base = base.name;
            c.kind = kind.name;
            c.detail.clear();
            c.resource = kind.mutate(base, random, c.detail);
            // A child program damaged into another program could do anything; draw again.
            if (!predict(c.resource, 40).childStillAProgram || attempt == 100)
                break;
        }
    }
    c.seed = seed;
    c.number = number;
    // Lies between 0x100 and 0x7FFF, so it cannot be mistaken for the launcher's status 2, for 0
    // or for the fast-fail status. Neighbouring cases get different values.
    c.childExit = 0x100 + static_cast<std::uint32_t>(number % 0x7F00);
    return c;
}

namespace {

// Matches output and status together; the right text with the wrong status falls through to
// foreign. A timeout is tested first, so what the run printed before it does not count.
Ending classify(const WineRun& run, const Scene& scene, std::uint32_t childExit)
{
    if (run.timedOut)
        return Ending::hang;
    const bool quiet = run.out.empty() && run.err.empty();
    if (run.status == 2 && run.err.empty()) {
        if (run.out == "Error, couldn't decode attached data.\r\n")
            return Ending::decodeFailure;
        if (run.out == "Error, couldn't find attached data header.\r\n")
            return Ending::headerFailure;
        if (run.out == "Error, couldn't allocate memory.\r\n")
            return Ending::allocationFailure;
    }
    // The system's text inside the last two may bring line ends of its own.
    auto failureLine = [&](std::string_view prefix, std::string_view suffix) {
        return run.status == 2 && run.out.empty() && run.err.starts_with(prefix) && run.err.ends_with(suffix);
    };
    // The only line feed must be the last character. This message carries no system text, so a
    // second line means that something else was printed as well.
    if (failureLine("Error, failed to open '", "' for writing.\r\n") && run.err.find('\n') == run.err.size() - 1)
        return Ending::openFailure;
    if (failureLine("Error, couldn't unpack file to target path. ([Error ", ")\r\n"))
        return Ending::writeFailure;
    if (failureLine("Error, couldn't launch child ([Error ", ")\r\n"))
        return Ending::launchFailure;
    // The abnormal end is a fast-fail request, which wine offers.
    if (quiet && run.status == 0xC0000409)
        return Ending::abnormalEnd;
    // The exit status alone is not enough: the probe's report has to exist as proof that the child
    // really started.
    if (quiet && run.status == childExit && fs::exists(scene.report()))
        return Ending::childRan;
    return Ending::foreign;
}

// Shows line ends as text, so a captured output stays on one line of the report.
std::string printable(std::string_view text)
{
    std::string out;
    for (char c : text) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += (text.empty() ? "" : ", ") + line;
    return "{" + text + "}";
}

} // namespace

// Predicts, runs, classifies and then collects everything that is wrong, so one result may hold
// several problems. An empty list means that the case passed. Stray files and a child that ran
// unexpectedly are checked even when the model foresaw nothing.
Result runCase(const Case& c, unsigned timeoutMs)
{
    auto start = std::chrono::steady_clock::now();
    Result result;
    result.c = c;
    Scene scene("talvek-mutation");
    // Uses the length of the scene's real temp folder, because the path limits in the model depend
    // on it.
    result.prediction = predict(c.resource, windowsPath(scene.temp()).size());
    makeLauncher(scene.exe(), c.resource);
    WineJob job = scene.job(scene.exe());
    job.set("TALVEK_PROBE_EXIT", std::to_string(c.childExit));
    job.timeoutMs = timeoutMs;
    result.run = runUnderWine(job);
    const WineRun& run = result.run;
    result.ending = classify(run, scene, c.childExit);
    auto problem = [&](std::string text) { result.problems.push_back(std::move(text)); };

    if (result.ending == Ending::hang)
        problem("no end within " + std::to_string(timeoutMs) + " ms");
    if (result.ending == Ending::foreign)
        problem("not one of the launcher's endings: status " + hex(run.status) + ", stdout \"" + printable(run.out) +
                "\", stderr \"" + printable(run.err) + "\"");
    for (const std::string& stray : scene.strayWrites(run.pid))
        problem("written outside the target directory: " + stray);
    if (result.ending != Ending::childRan && fs::exists(scene.report()))
        problem("the child ran, yet the launcher ended with " + std::string(endingName(result.ending)));
    const fs::path target = scene.leftTarget(run.pid);
    // Whatever the names and depths in it, the tree goes once the child has ended.
    if (result.ending == Ending::childRan && !target.empty())
        problem("the child ran and ended, but its target directory stayed: " + joined(fileTree(target)));

    const Prediction& expected = result.prediction;
    // A hang or a foreign ending is already noted above, and comparing it with the model would
    // only report the same failure twice.
    if (expected.known && result.ending != Ending::hang && result.ending != Ending::foreign) {
        if (result.ending != expected.ending) {
            problem("ended with " + std::string(endingName(result.ending)) + ", expected " +
                    std::string(endingName(expected.ending)) + " (" + expected.why + ")");
        } else if (expected.ending == Ending::childRan) {
            auto report = scene.probeReport();
            if (reportValues(report, "file") != expected.childFiles)
                problem("the child saw " + joined(reportValues(report, "file")) + ", expected " + joined(expected.childFiles));
            if (reportValue(report, "parent") != std::to_string(run.pid))
                problem("the child's parent variable is " + reportValue(report, "parent"));
        } else {
            if (!expected.targetMade && !target.empty())
                problem("a target directory was made: " + joined(fileTree(target)));
            if (expected.targetMade && target.empty())
                problem("no target directory, expected " + joined(expected.tree));
            if (expected.targetMade && !target.empty() && fileTree(target) != expected.tree)
                problem("left " + joined(fileTree(target)) + ", expected " + joined(expected.tree));
            if (expected.ending == Ending::openFailure && !target.empty()) {
                // Takes the name as the record spelled it, not as the tree keeps it. The
                // comparison covers the whole line, so a message with a different path is caught
                // as well.
                std::string line = "Error, failed to open '" + windowsPath(target) + "\\" + ascii(expected.failedName) +
                                   "' for writing.\r\n";
                if (run.err != line)
                    problem("open failure printed \"" + printable(run.err) + "\", expected \"" + printable(line) + "\"");
            }
        }
    }
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
}

namespace {

// Hostile names include devices. The launcher refuses them, but a launcher that did not would
// write to whatever the prefix's ports lead to: cases run only where every port is a plain file.
void requirePortsToBeFiles()
{
    const char* prefix = std::getenv("WINEPREFIX");
    if (prefix == nullptr || *prefix == 0)
        throw std::runtime_error("WINEPREFIX is not set, so the serial and printer ports cannot be checked");
    // Checks com1 to com9 and lpt1 to lpt9. is_regular_file follows links, so a link to a plain
    // file passes, while a port that is absent or leads to a device stops the run.
    for (const char* kind : {"com", "lpt"}) {
        for (int number = 1; number <= 9; ++number) {
            fs::path port = fs::path(prefix) / "dosdevices" / (kind + std::to_string(number));
            if (!fs::is_regular_file(port))
                throw std::runtime_error(port.string() + " does not lead to a plain file (scripts/setup points the "
                                         "ports at files); no damaged payload runs against a real device");
        }
    }
}

} // namespace

std::vector<Result> runCases(std::uint64_t seed, std::uint64_t first, std::uint64_t count, unsigned jobs,
                             const std::function<void(const Result&)>& report)
{
    // Runs before any thread is started, so its exception goes straight to the caller and no case
    // has been run.
    requirePortsToBeFiles();
    // Sized in advance: each worker writes only to the index it drew, so no lock is needed and
    // nothing moves while others write.
    std::vector<Result> results(count);
    std::atomic<std::uint64_t> next{0};
    std::mutex reporting;
    // One slot for each worker, because an exception that left a thread's function would end the
    // whole program.
    std::vector<std::exception_ptr> errors(std::max(jobs, 1u));
    auto work = [&](unsigned worker) {
        try {
            // The atomic increment hands each index to exactly one worker, so slow cases do not
            // hold up the rest.
            for (std::uint64_t i = next++; i < count; i = next++) {
                Case c = makeCase(seed, first + i);
                try {
                    results[i] = runCase(c);
                } catch (const std::exception& error) {
                    throw std::runtime_error("case " + std::to_string(c.number) + " [" + c.base + ", " + c.kind + "] " +
                                             c.detail + ": " + error.what());
                }
                if (report) {
                    // Lets only one callback run at a time, which callers rely on for their
                    // counters and output. The run itself happens outside the lock.
                    std::lock_guard lock(reporting);
                    report(results[i]);
                }
            }
        } catch (...) {
            errors[worker] = std::current_exception();
            // Leaves no index for the others: they finish the case in hand and stop. Exceptions
            // from the callback end the run in the same way.
            next = count;
        }
    };
    std::vector<std::thread> threads;
    for (unsigned worker = 0; worker < std::max(jobs, 1u); ++worker)
        threads.emplace_back(work, worker);
    // All threads must be joined before errors and results are read, and before the locals they
    // refer to go away.
    for (std::thread& thread : threads)
        thread.join();
    // Passes on the error of the lowest worker number, not necessarily the earliest one. Any
    // others are dropped.
    for (const std::exception_ptr& error : errors)
        if (error)
            std::rethrow_exception(error);
    return results;
}

// The model's reason appears only when it foresaw no ending; otherwise a mismatch is spelled out
// among the problems.
std::string summaryLine(const Result& result)
{
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f s", result.seconds);
    return "case " + std::to_string(result.c.number) + " [" + result.c.base + ", " + result.c.kind + "] " +
           result.c.detail + ": " + std::string(endingName(result.ending)) +
           (result.prediction.known ? "" : " (model: " + result.prediction.why + ")") +
           ", " + seconds +
           (result.problems.empty() ? "" : "  <-- FAILED");
}

// The status is shown in hex, so that a system status such as 0xC0000409 is easy to recognise.
// Seed and number are all the rerun line needs, since makeCase rebuilds the payload from them.
std::string failureReport(const Result& result)
{
    std::string text = summaryLine(result) + "\n";
    for (const std::string& problem : result.problems)
        text += "  " + problem + "\n";
    text += "  status " + hex(result.run.status) + ", stdout \"" + printable(result.run.out) + "\", stderr \"" +
            printable(result.run.err) + "\"\n";
    text += "  rerun: tests/mutate-payloads --seed " + std::to_string(result.c.seed) + " --first " +
            std::to_string(result.c.number) + " --cases 1 --keep DIR\n";
    return text;
}

} // namespace talvek::test::mutation
