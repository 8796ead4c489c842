// The settings resource (RCDATA 28) that carries the path template and what goes with it to the
// launcher: writing it, and reading it back from a packed .exe.
#include "unpack_settings.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "messages.h"

#include <zstd.h>

// The zstd build carries xxHash under its own prefix; the header maps the plain names onto it.
#include "common/xxhash.h"

namespace talvek::pack {

namespace {

// Little-endian writing and reading of the resource.
void putU32(std::vector<std::uint8_t>& out, std::uint32_t value)
{
    // Low byte first, whatever the byte order of the machine that packs: 0x0000001C goes out as 1C
    // 00 00 00.
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void putU64(std::vector<std::uint8_t>& out, std::uint64_t value)
{
    for (int shift = 0; shift < 64; shift += 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

std::uint32_t readU32(std::span<const std::uint8_t> bytes)
{
    // The first three bytes widen to int and cannot reach its sign bit; the top byte is made
    // unsigned before its shift because a value of 0x80 or more would land on that bit. Callers
    // must pass at least four bytes, as nothing is checked here.
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// Writes UTF-16 units low byte first and ends them with a zero unit instead of storing a length.
// SettingsReader::text stops at the first zero unit, so a text that held one would be cut there
// and the fields after it would be misread.
void putText(std::vector<std::uint8_t>& out, std::u16string_view text)
{
    for (char16_t unit : text) {
        out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        out.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    out.push_back(0);
    out.push_back(0);
}

// Walks the bytes of one resource front to back. It holds views, not copies, so the bytes and the
// resource name must outlive it. Both reading methods call need() before touching bytes, which
// keeps at_ from passing the end; the subtractions in left() and need() rely on that.
class SettingsReader {
public:
    // Puts together a little-endian number of `size` bytes; the callers here use 4 and 8. More
    // than 8 would shift past the width of the result.
    std::uint64_t number(std::size_t size, const char* what)
    {
        need(size, what);
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < size; ++i)
            value |= static_cast<std::uint64_t>(bytes_[at_ + i]) << (8 * i);
        at_ += size;
        return value;
    }

    // The settings' and the frame table's messages name their resource; `plural` for "the unpack
    // settings", whose verbs agree with it.
    SettingsReader(std::span<const std::uint8_t> bytes, const char* resource, bool plural)
        : bytes_(bytes), resource_(resource), plural_(plural)
    {
    }

    std::u16string text(const char* what)
    {
        std::u16string text;
        for (;;) {
            // Checked for each unit, so a text without its closing zero ends in an error naming
            // `what` rather than in a read past the end.
            need(2, what);
            char16_t unit = static_cast<char16_t>(bytes_[at_] | (bytes_[at_ + 1] << 8));
            at_ += 2;
            if (unit == 0)
                return text;
            text.push_back(unit);
        }
    }

    bool atEnd() const { return at_ == bytes_.size(); }
    const char* resource() const { return resource_; }
    bool plural() const { return plural_; }
    std::size_t left() const { return bytes_.size() - at_; }

private:
    void need(std::size_t size, const char* what)
    {
        // Comparing with what is left, instead of adding `size` to at_, leaves no sum that could
        // overflow. The byte numbers in the message count from where this reader's span starts,
        // which for both decoders is just after the signature.
        if (bytes_.size() - at_ < size)
            badInput(std::string(resource_) + (plural_ ? " end inside " : " ends inside ") + what + " (byte " +
                     std::to_string(at_) + " of " +
                     std::to_string(bytes_.size()) + ")");
    }

    std::span<const std::uint8_t> bytes_;
    const char* resource_;
    bool plural_;
    std::size_t at_ = 0;
};

// Size before name, the order in which readEntries takes them back. No count is written here: both
// encoders put it near the start of the resource, ahead of the fields that precede the entries.
void putEntries(std::vector<std::uint8_t>& out, const std::vector<UnpackEntry>& entries)
{
    for (const UnpackEntry& entry : entries) {
        putU64(out, entry.size);
        putText(out, entry.name);
    }
}

// Each entry takes at least 10 bytes: a count past what is left is damage, not a reason to
// reserve memory.
std::vector<UnpackEntry> readEntries(SettingsReader& reader, std::uint64_t count, std::size_t resourceBytes)
{
    const std::string resource = reader.resource();
    const bool plural = reader.plural();
    // The 10 bytes are 8 for the size and 2 for the zero unit ending an empty name. With 45 bytes
    // left, a count of 4 passes and 5 is refused. Names that are not empty need more, so the reads
    // below can still run out and fail.
    if (count > reader.left() / 10)
        badInput(resource + (plural ? " claim " : " claims ") + std::to_string(count) + " entries, more than " +
                 (plural ? "their " : "its ") + std::to_string(resourceBytes) + " bytes hold");
    std::vector<UnpackEntry> entries;
    for (std::uint64_t i = 0; i < count; ++i) {
        UnpackEntry entry;
        entry.size = reader.number(8, "an entry's size");
        entry.name = reader.text("an entry's name");
        entries.push_back(std::move(entry));
    }
    // The entries come last in both resources, so bytes left over mean that the count and the
    // contents disagree.
    if (!reader.atEnd())
        badInput(resource + (plural ? " have " : " has ") + std::to_string(reader.left()) +
                 " bytes after the last entry");
    return entries;
}

} // namespace

std::optional<UnpackSettings> unpackSettingsOf(std::span<const std::uint8_t> image)
{
    // The launcher asks for its settings by type and id alone, and takes them in any language.
    std::optional<std::span<const std::uint8_t>> bytes =
        pe::findResourceViewInAnyLanguage(image, unpackSettingsKey.type, unpackSettingsKey.id);
    // No resource is an ordinary answer, not an error; one that is there but malformed makes
    // decodeUnpackSettings throw.
    if (!bytes)
        return std::nullopt;
    return decodeUnpackSettings(*bytes);
}

std::uint64_t payloadIdentity(std::span<const std::uint8_t> attachedData)
{
    // The seed is part of the format: another one would give the same data a different identity,
    // and settings written earlier would no longer match it.
    return XXH64(attachedData.data(), attachedData.size(), 0);
}

std::string identityText(std::uint64_t identity)
{
    // Sixteen digits and the terminating zero. Leading zeros are kept, so 255 becomes
    // 00000000000000ff.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(identity));
    return text;
}

std::vector<std::uint8_t> encodeUnpackSettings(const UnpackSettings& settings)
{
    // The order of these fields is the format, and decodeUnpackSettings reads them in the same
    // order. A change to one needs the same change in the other, and a new settingsFormat so that
    // older resources are refused rather than misread.
    std::vector<std::uint8_t> out(std::begin(contract::settingsSignature), std::end(contract::settingsSignature));
    putU32(out, contract::settingsFormat);
    putU32(out, settings.kept ? contract::settingsKeptFlag : 0);
    putU32(out, static_cast<std::uint32_t>(settings.entries.size()));
    putU64(out, settings.identity);
    putText(out, settings.spec);
    putText(out, settings.naming.company);
    putText(out, settings.naming.product);
    putText(out, settings.naming.version);
    putEntries(out, settings.entries);
    return out;
}

UnpackSettings decodeUnpackSettings(std::span<const std::uint8_t> bytes)
{
    constexpr std::size_t signatureBytes = sizeof contract::settingsSignature;
    // The length is tested first, so memcmp never reads beyond a resource shorter than the
    // signature.
    if (bytes.size() < signatureBytes || std::memcmp(bytes.data(), contract::settingsSignature, signatureBytes) != 0)
        badInput("the unpack settings do not start with the signature \"" +
                 std::string(contract::settingsSignature, signatureBytes) + "\"");
    SettingsReader reader(bytes.subspan(signatureBytes), "the unpack settings", true);
    if (std::uint64_t format = reader.number(4, "the format version"); format != contract::settingsFormat)
        badInput("the unpack settings have format version " + std::to_string(format) + "; this talvek-pack reads " +
                 std::to_string(contract::settingsFormat));
    std::uint64_t flags = reader.number(4, "the flags");
    // The mask is inverted in 64 bits, so every bit except the kept flag is tested. An unknown
    // flag is refused rather than ignored, since its meaning would be lost.
    if ((flags & ~std::uint64_t{contract::settingsKeptFlag}) != 0)
        badInput("the unpack settings have unknown flags " + std::to_string(flags));
    std::uint64_t count = reader.number(4, "the entry count");
    if (count == 0)
        badInput("the unpack settings list no entries");
    UnpackSettings settings;
    settings.kept = (flags & contract::settingsKeptFlag) != 0;
    settings.identity = reader.number(8, "the payload identity");
    settings.spec = reader.text("the path template");
    settings.naming.company = reader.text("the company");
    settings.naming.product = reader.text("the product");
    settings.naming.version = reader.text("the version");
    // The count was read near the start, but the entries follow the texts. The full size,
    // signature included, serves only the error message.
    settings.entries = readEntries(reader, count, bytes.size());
    return settings;
}

std::optional<FrameTable> frameTableOfContainer(std::span<const std::uint8_t> container)
{
    // A container of one frame, the most common, is told apart by walking that frame's block
    // headers, without decoding it.
    constexpr std::size_t signatureBytes = sizeof contract::attachedDataSignature;
    if (container.size() > signatureBytes) {
        std::span<const std::uint8_t> frames = container.subspan(signatureBytes);
        // Gives the length of the first frame, so `first` is where a second one would begin. On an
        // error nothing is decided here, and the full decoding below reports what is wrong.
        std::size_t first = ZSTD_findFrameCompressedSize(frames.data(), frames.size());
        // Fewer than four bytes, or four that are not the zstd magic number, mean that no second
        // frame follows. The length is tested first because readU32 needs four bytes.
        if (!ZSTD_isError(first) && (frames.size() - first < 4 || readU32(frames.subspan(first)) != ZSTD_MAGICNUMBER))
            return std::nullopt;
    }
    ContainerReader reader(container);
    FrameTable table;
    while (std::optional<EntryHeader> header = reader.next())
        table.entries.push_back({std::move(header->name), header->size});
    // Decoding on to the end finds every frame, the last one's end included.
    reader.finish();
    // Counted only after finish(), when the frame list is complete. This also catches single-frame
    // containers that the quick look above did not settle.
    if (reader.frameStarts().size() < 2)
        return std::nullopt;
    table.frames = reader.frameStarts();
    return table;
}

std::optional<FrameTable> frameTableOf(std::span<const std::uint8_t> image)
{
    std::optional<std::span<const std::uint8_t>> bytes =
        pe::findResourceViewInAnyLanguage(image, frameTableKey.type, frameTableKey.id);
    if (!bytes)
        return std::nullopt;
    return decodeFrameTable(*bytes);
}

std::vector<std::uint8_t> encodeFrameTable(const FrameTable& table)
{
    // Both counts come before both lists: frames, then entries. decodeFrameTable depends on this
    // order.
    std::vector<std::uint8_t> out(std::begin(contract::frameTableSignature), std::end(contract::frameTableSignature));
    putU32(out, contract::frameTableFormat);
    putU32(out, static_cast<std::uint32_t>(table.frames.size()));
    putU32(out, static_cast<std::uint32_t>(table.entries.size()));
    for (const FrameStart& frame : table.frames) {
        putU64(out, frame.compressedOffset);
        putU64(out, frame.streamOffset);
    }
    putEntries(out, table.entries);
    return out;
}

FrameTable decodeFrameTable(std::span<const std::uint8_t> bytes)
{
    constexpr std::size_t signatureBytes = sizeof contract::frameTableSignature;
    if (bytes.size() < signatureBytes || std::memcmp(bytes.data(), contract::frameTableSignature, signatureBytes) != 0)
        badInput("the frame table does not start with the signature \"" +
                 std::string(contract::frameTableSignature, signatureBytes) + "\"");
    SettingsReader reader(bytes.subspan(signatureBytes), "the frame table", false);
    if (std::uint64_t format = reader.number(4, "the format version"); format != contract::frameTableFormat)
        badInput("the frame table has format version " + std::to_string(format) + "; this talvek-pack reads " +
                 std::to_string(contract::frameTableFormat));
    std::uint64_t frames = reader.number(4, "the frame count");
    std::uint64_t entries = reader.number(4, "the entry count");
    // Checked before the loop, so a damaged count cannot make the table grow beyond maxFrameCount.
    // One frame is accepted here, although frameTableOfContainer makes no table for fewer than
    // two.
    if (frames == 0 || frames > contract::maxFrameCount)
        badInput("the frame table lists " + std::to_string(frames) + " frames; a table lists 1 to " +
                 std::to_string(contract::maxFrameCount));
    if (entries == 0)
        badInput("the frame table lists no entries");
    FrameTable table;
    for (std::uint64_t i = 0; i < frames; ++i) {
        std::uint64_t compressedOffset = reader.number(8, "a frame's offset");
        std::uint64_t streamOffset = reader.number(8, "a frame's offset");
        table.frames.push_back({compressedOffset, streamOffset});
    }
    // Must come last, since readEntries also insists that the resource ends after the final entry.
    table.entries = readEntries(reader, entries, bytes.size());
    return table;
}

} // namespace talvek::pack
