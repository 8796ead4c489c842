// The settings resource (RCDATA 28) that carries the path template and what goes with it to the
// launcher: writing it, and reading it back from a packed .exe.
#include "unpack_settings.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "messages.h"

// The zstd build carries xxHash under its own prefix; the header maps the plain names onto it.
#include "common/xxhash.h"

namespace talvek::pack {

namespace {

// Little-endian writing and reading of the resource.
void putU32(std::vector<std::uint8_t>& out, std::uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void putU64(std::vector<std::uint8_t>& out, std::uint64_t value)
{
    for (int shift = 0; shift < 64; shift += 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void putText(std::vector<std::uint8_t>& out, std::u16string_view text)
{
    for (char16_t unit : text) {
        out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        out.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    out.push_back(0);
    out.push_back(0);
}

class SettingsReader {
public:
    explicit SettingsReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::uint64_t number(std::size_t size, const char* what)
    {
        need(size, what);
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < size; ++i)
            value |= static_cast<std::uint64_t>(bytes_[at_ + i]) << (8 * i);
        at_ += size;
        return value;
    }

    std::u16string text(const char* what)
    {
        std::u16string text;
        for (;;) {
            need(2, what);
            char16_t unit = static_cast<char16_t>(bytes_[at_] | (bytes_[at_ + 1] << 8));
            at_ += 2;
            if (unit == 0)
                return text;
            text.push_back(unit);
        }
    }

    bool atEnd() const { return at_ == bytes_.size(); }
    std::size_t left() const { return bytes_.size() - at_; }

private:
    void need(std::size_t size, const char* what)
    {
        if (bytes_.size() - at_ < size)
            badInput(std::string("the unpack settings end inside ") + what + " (byte " + std::to_string(at_) + " of " +
                     std::to_string(bytes_.size()) + ")");
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

} // namespace

std::optional<UnpackSettings> unpackSettingsOf(std::span<const std::uint8_t> image)
{
    // The launcher asks for its settings by type and id alone, and takes them in any language.
    std::optional<std::span<const std::uint8_t>> bytes =
        pe::findResourceViewInAnyLanguage(image, unpackSettingsKey.type, unpackSettingsKey.id);
    if (!bytes)
        return std::nullopt;
    return decodeUnpackSettings(*bytes);
}

std::uint64_t payloadIdentity(std::span<const std::uint8_t> attachedData)
{
    return XXH64(attachedData.data(), attachedData.size(), 0);
}

std::string identityText(std::uint64_t identity)
{
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(identity));
    return text;
}

std::vector<std::uint8_t> encodeUnpackSettings(const UnpackSettings& settings)
{
    std::vector<std::uint8_t> out(std::begin(contract::settingsSignature), std::end(contract::settingsSignature));
    putU32(out, contract::settingsFormat);
    putU32(out, settings.kept ? contract::settingsKeptFlag : 0);
    putU32(out, static_cast<std::uint32_t>(settings.entries.size()));
    putU64(out, settings.identity);
    putText(out, settings.spec);
    putText(out, settings.naming.company);
    putText(out, settings.naming.product);
    putText(out, settings.naming.version);
    for (const UnpackEntry& entry : settings.entries) {
        putU64(out, entry.size);
        putText(out, entry.name);
    }
    return out;
}

UnpackSettings decodeUnpackSettings(std::span<const std::uint8_t> bytes)
{
    constexpr std::size_t signatureBytes = sizeof contract::settingsSignature;
    if (bytes.size() < signatureBytes || std::memcmp(bytes.data(), contract::settingsSignature, signatureBytes) != 0)
        badInput("the unpack settings do not start with the signature \"" +
                 std::string(contract::settingsSignature, signatureBytes) + "\"");
    SettingsReader reader(bytes.subspan(signatureBytes));
    if (std::uint64_t format = reader.number(4, "the format version"); format != contract::settingsFormat)
        badInput("the unpack settings have format version " + std::to_string(format) + "; this talvek-pack reads " +
                 std::to_string(contract::settingsFormat));
    std::uint64_t flags = reader.number(4, "the flags");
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
    // Each entry takes at least 10 bytes: a count past what is there is damage, not a reason to
    // reserve memory.
    if (count > reader.left() / 10)
        badInput("the unpack settings claim " + std::to_string(count) + " entries, more than their " +
                 std::to_string(bytes.size()) + " bytes hold");
    for (std::uint64_t i = 0; i < count; ++i) {
        UnpackEntry entry;
        entry.size = reader.number(8, "an entry's size");
        entry.name = reader.text("an entry's name");
        settings.entries.push_back(std::move(entry));
    }
    if (!reader.atEnd())
        badInput("the unpack settings have " + std::to_string(reader.left()) + " bytes after the last entry");
    return settings;
}

} // namespace talvek::pack
