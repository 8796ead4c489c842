// The target path spec at pack time, and the settings resource that carries it to the launcher.
#include "unpack_settings.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "messages.h"
#include "names.h"
#include "pe_identity.h"

// The zstd build carries xxHash under its own prefix; the header maps the plain names onto it.
#include "common/xxhash.h"

namespace talvek::pack {

namespace {

// The launcher's variables, as it spells them; names match with ASCII letters in any case.
constexpr std::array<std::u16string_view, 10> variableNames = {
    u"TEMP", u"PROGRAM", u"PROGRAM_BASE", u"PID", u"HOME", u"CACHE_DIR", u"COMPANY", u"PRODUCT", u"VERSION", u"TIME",
};

[[noreturn]] void badSpec(std::u16string_view spec, const std::string& problem)
{
    badInput("--unpack-to: " + problem + " in '" + displayText(spec) + "'");
}

std::string knownVariables()
{
    std::string list;
    for (std::u16string_view variable : variableNames)
        list += (list.empty() ? "{" : ", {") + displayText(variable) + "}";
    return list;
}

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

std::u16string_view unpackVariableNamed(std::u16string_view name)
{
    for (std::u16string_view variable : variableNames)
        if (capitalizedEquals(name, variable))
            return variable;
    return {};
}

std::optional<UnpackSettings> unpackSettingsOf(std::span<const std::uint8_t> image)
{
    std::optional<std::span<const std::uint8_t>> bytes = pe::findResourceView(image, unpackSettingsKey);
    if (!bytes)
        return std::nullopt;
    return decodeUnpackSettings(*bytes);
}

UnpackSpec parseUnpackSpec(std::u16string_view spec)
{
    if (spec.empty())
        badInput("--unpack-to: the path template is empty; give a folder such as "
                 "'{CACHE_DIR}\\{COMPANY}\\{PRODUCT}\\{VERSION}'");
    if (spec.size() > maxUnpackSpecUnits)
        badSpec(spec.substr(0, 40), "the path template has " + std::to_string(spec.size()) +
                                        " UTF-16 units, more than the " + std::to_string(maxUnpackSpecUnits) +
                                        " the launcher holds; it begins");
    // The launcher makes the folders on the way at backslashes only.
    if (std::size_t slash = spec.find(u'/'); slash != std::u16string_view::npos)
        badSpec(spec, "a '/' at unit " + std::to_string(slash + 1) + ": folders are separated by '\\' only");
    UnpackSpec parsed{.text = std::u16string(spec)};
    bool perRun = false;
    std::size_t open = std::u16string_view::npos;
    for (std::size_t i = 0; i < spec.size(); ++i) {
        if (spec[i] == u'{') {
            // The launcher would drop the name gathered so far; nobody means that.
            if (open != std::u16string_view::npos)
                badSpec(spec, "the variable name opened at unit " + std::to_string(open + 1) + " is not closed before "
                              "the next '{'");
            open = i;
        } else if (spec[i] == u'}' && open != std::u16string_view::npos) {
            std::u16string_view name = spec.substr(open + 1, i - open - 1);
            open = std::u16string_view::npos;
            if (name.empty())
                badSpec(spec, "an empty variable name {}");
            std::u16string_view variable = unpackVariableNamed(name);
            if (variable.empty())
                badSpec(spec, "unknown variable {" + displayText(name) + "} (the variables are " + knownVariables() + ")");
            perRun = perRun || variable == u"PID" || variable == u"TIME";
            parsed.namesCompany = parsed.namesCompany || variable == u"COMPANY";
            parsed.namesProduct = parsed.namesProduct || variable == u"PRODUCT";
            parsed.namesVersion = parsed.namesVersion || variable == u"VERSION";
        }
    }
    if (open != std::u16string_view::npos)
        badSpec(spec, "the variable name opened at unit " + std::to_string(open + 1) + " is not closed");
    parsed.kept = !perRun;
    return parsed;
}

ProgramNaming namingOf(const std::optional<std::vector<std::uint8_t>>& versionRecord)
{
    std::u16string company, product, productVersion, fileVersion;
    if (versionRecord)
        for (auto& [key, value] : pe::versionStrings(*versionRecord)) {
            if (key == u"CompanyName")
                company = value;
            else if (key == u"ProductName")
                product = value;
            else if (key == u"ProductVersion")
                productVersion = value;
            else if (key == u"FileVersion")
                fileVersion = value;
        }
    return {company, product, productVersion + u"-" + fileVersion};
}

void checkUnpackTarget(const UnpackSpec& spec, const ProgramNaming& naming, std::span<const UnpackEntry> entries)
{
    struct Named {
        bool named;
        const char* variable;
        const std::u16string& value;
        const char* source;
    };
    const Named values[] = {
        {spec.namesCompany, "{COMPANY}", naming.company, "the CompanyName"},
        {spec.namesProduct, "{PRODUCT}", naming.product, "the ProductName"},
        {spec.namesVersion, "{VERSION}", naming.version, "the ProductVersion, '-' and the FileVersion"},
    };
    std::vector<std::string> problems;
    for (const Named& value : values) {
        if (!value.named)
            continue;
        // Windows drops a trailing dot or space from a folder's name the same way on every run, so
        // "Orlesk Co., Ltd." is as good a folder as any; what is left must be one name of its own.
        std::u16string_view folder = value.value;
        while (!folder.empty() && (folder.back() == u'.' || folder.back() == u' '))
            folder.remove_suffix(1);
        if (folder.empty() && !value.value.empty())
            problems.push_back("--unpack-to: " + std::string(value.variable) + " would be \"" + displayText(value.value) +
                               "\", which names no folder of its own");
        else if (std::string why = windowsNameProblem(folder); !why.empty())
            problems.push_back("--unpack-to: " + std::string(value.variable) + " would be \"" + displayText(value.value) +
                               "\", which is not one folder name: it " + why + " (it is " + value.source +
                               " of the version record the .exe carries; give another with --version-info, or leave " +
                               value.variable + " out of the path template)");
    }
    if (spec.kept) {
        const std::u16string marker = windowsFoldKey(keptMarkerName);
        for (const UnpackEntry& entry : entries)
            if (windowsFoldKey(entry.name) == marker)
                problems.push_back("--unpack-to: the entry \"" + displayText(entry.name) + "\" takes the name of the file "
                                   "that marks a kept folder complete; rename it or leave it out with --exclude");
    }
    if (!problems.empty())
        badInput(joinLines(problems));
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
    std::vector<std::uint8_t> out(std::begin(unpackSettingsSignature), std::end(unpackSettingsSignature));
    putU32(out, unpackSettingsFormat);
    putU32(out, settings.kept ? unpackSettingsKept : 0);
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
    if (bytes.size() < 4 || std::memcmp(bytes.data(), unpackSettingsSignature, 4) != 0)
        badInput("the unpack settings do not start with the signature \"VOQS\"");
    SettingsReader reader(bytes.subspan(4));
    if (std::uint64_t format = reader.number(4, "the format version"); format != unpackSettingsFormat)
        badInput("the unpack settings have format version " + std::to_string(format) + "; this talvek-pack reads " +
                 std::to_string(unpackSettingsFormat));
    std::uint64_t flags = reader.number(4, "the flags");
    if ((flags & ~std::uint64_t{unpackSettingsKept}) != 0)
        badInput("the unpack settings have unknown flags " + std::to_string(flags));
    std::uint64_t count = reader.number(4, "the entry count");
    if (count == 0)
        badInput("the unpack settings list no entries");
    UnpackSettings settings;
    settings.kept = (flags & unpackSettingsKept) != 0;
    settings.identity = reader.number(8, "the payload identity");
    settings.spec = reader.text("the spec");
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

std::vector<std::string> unpackSettingsProblems(const UnpackSettings& settings, std::uint64_t identity,
                                                std::span<const UnpackEntry> entries)
{
    std::vector<std::string> problems;
    if (settings.identity != identity)
        problems.push_back("the unpack settings name the payload " + identityText(settings.identity) +
                           ", but the attached data is " + identityText(identity) +
                           " (the launcher would take a kept folder of another payload for its own)");
    try {
        if (parseUnpackSpec(settings.spec).kept != settings.kept)
            problems.push_back(std::string("the unpack settings' kept-folder flag is ") + (settings.kept ? "set" : "clear") +
                               ", but the path template '" + displayText(settings.spec) + "' " +
                               (settings.kept ? "names {PID} or {TIME}" : "names neither {PID} nor {TIME}"));
    } catch (const Error& error) {
        problems.push_back(std::string("the unpack settings' spec is unusable: ") + error.what());
    }
    // The first few differences say enough; a wholly different list would bury the rest.
    constexpr std::size_t shown = 5;
    std::size_t differences = 0;
    const std::size_t common = std::min(settings.entries.size(), entries.size());
    for (std::size_t i = 0; i < common; ++i) {
        const UnpackEntry& listed = settings.entries[i];
        const UnpackEntry& actual = entries[i];
        if (listed.name == actual.name && listed.size == actual.size)
            continue;
        if (++differences > shown)
            continue;
        problems.push_back("the unpack settings list entry " + std::to_string(i + 1) + " as \"" +
                           displayText(listed.name) + "\", " + std::to_string(listed.size) +
                           " bytes, but the attached data has \"" + displayText(actual.name) + "\", " +
                           std::to_string(actual.size) + " bytes");
    }
    if (differences > shown)
        problems.push_back("the unpack settings differ from the attached data in " + std::to_string(differences - shown) +
                           " more entries");
    if (settings.entries.size() != entries.size())
        problems.push_back("the unpack settings list " + counted(settings.entries.size(), "entry", "entries") +
                           ", but the attached data has " + std::to_string(entries.size()));
    return problems;
}

} // namespace talvek::pack
