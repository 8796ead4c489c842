// Choosing the icon group and version record of a packed .exe.
#include "face.h"

#include <array>
#include <cstring>

#include "display.h"
#include "mapped_file.h"
#include "messages.h"
#include "path_template.h"
#include "pe_face.h"

namespace talvek::pack {

namespace {

// Only the two-byte mark is looked at, and the size is tested first, so an empty or one-byte file
// is simply no program and goes to readIconFile in iconFrom.
bool isProgramImage(std::span<const std::uint8_t> bytes)
{
    return bytes.size() >= 2 && bytes[0] == 'M' && bytes[1] == 'Z';
}

// The icon group of --icon's file: every image of an .ico, or the first group of a program or DLL.
pe::IconGroup iconFrom(const fs::path& file)
{
    // Declared outside the try so that the catch can see it. It is still false when the mapping
    // itself fails, and that failure then gets no words about the icon.
    bool program = false;
    try {
        MappedFile mapped(systemPath(file));
        program = isProgramImage(mapped.bytes());
        if (!program)
            return pe::readIconFile(mapped.bytes());
        std::optional<pe::IconGroup> group = pe::firstIconGroup(mapped.bytes());
        if (!group)
            badInput(file, "has no icon group (RT_GROUP_ICON) to take the icon from");
        return *group;
    } catch (const Error& error) {
        // An .ico's problems say what they are about; a program's are about its resources.
        error.rethrowAbout(file, program ? "cannot give the icon: " : "");
    }
}

// The version record of a program, checked to be one; nullopt when it has none.
std::optional<std::vector<std::uint8_t>> versionRecordOf(std::span<const std::uint8_t> image)
{
    std::optional<std::vector<std::uint8_t>> record = pe::firstResource(image, pe::resourceTypeVersion);
    // The strings are dropped: the call is made for the Error it throws on a damaged record, which
    // versionFrom turns into a failure and faceOf into a warning.
    if (record)
        pe::versionStrings(*record);
    return record;
}

// A program without a record is an error here, since the file was named for its record; faceOf
// passes the same absence on as nullopt.
std::vector<std::uint8_t> versionFrom(const fs::path& file)
{
    try {
        MappedFile mapped(systemPath(file));
        std::optional<std::vector<std::uint8_t>> record = versionRecordOf(mapped.bytes());
        if (!record)
            badInput(file, "has no version record (RT_VERSION) to take");
        return *record;
    } catch (const Error& error) {
        error.rethrowAbout(file, "cannot give the version record: ");
    }
}

// The options of the plain values, each with its strings in the version record.
struct ValueOption {
    const char* option;
    // A pointer to member, so that one table row can read its value out of whichever VersionValues
    // is at hand.
    std::optional<std::u16string> VersionValues::*value;
    // An option with a single string leaves the second key empty, and withValues skips empty keys.
    std::u16string_view keys[2];
};
// The order counts: problems are listed in it, and chooseFace names the first given option in it
// as the one in conflict.
constexpr ValueOption valueOptions[] = {
    {"--company", &VersionValues::company, {u"CompanyName"}},
    {"--product", &VersionValues::product, {u"ProductName"}},
    {"--version", &VersionValues::version, {u"FileVersion", u"ProductVersion"}},
    {"--description", &VersionValues::description, {u"FileDescription"}},
    {"--copyright", &VersionValues::copyright, {u"LegalCopyright"}},
};

// The numbers of a version "1", "1.2", "1.2.3" or "1.2.3.4", each 0 to 65535, the missing ones 0;
// nullopt for anything else.
std::optional<std::array<std::uint16_t, 4>> versionNumbers(std::u16string_view text)
{
    std::array<std::uint16_t, 4> numbers{};
    std::size_t part = 0, digits = 0;
    std::uint32_t number = 0;
    // Runs one step past the last character, so that the end of the text closes a number just as a
    // dot does: "1.2" stores 1 at the dot and 2 at the end, giving 1, 2, 0, 0.
    for (std::size_t at = 0; at <= text.size(); ++at) {
        if (at == text.size() || text[at] == u'.') {
            // No digits means an empty text, a leading or trailing dot, or two dots in a row. The
            // other test stops a fifth number before it is written past the array.
            if (digits == 0 || part == numbers.size())
                return std::nullopt;
            numbers[part++] = static_cast<std::uint16_t>(number);
            digits = 0;
            number = 0;
        } else if (text[at] >= u'0' && text[at] <= u'9' && digits < 5) {
            // At most five digits get here, leading zeros included, so "000001" is refused
            // although its value would fit.
            number = number * 10 + static_cast<std::uint32_t>(text[at] - u'0');
            ++digits;
            // Tested after each digit, so "65536" fails at its last 6 and the cast to 16 bits
            // above never cuts a number short.
            if (number > 0xffff)
                return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    return numbers;
}

// The record chosen for the .exe with the plain values put in.
std::vector<std::uint8_t> withValues(const std::vector<std::uint8_t>& record, const VersionValues& values)
{
    std::vector<pe::VersionString> strings;
    for (const ValueOption& option : valueOptions)
        if (const std::optional<std::u16string>& value = values.*(option.value))
            for (std::u16string_view key : option.keys)
                if (!key.empty())
                    strings.emplace_back(key, *value);
    std::optional<std::array<std::uint16_t, 4>> numbers;
    // The text goes into the strings as typed while the fixed numbers are filled up: "2.1" stays
    // "2.1" there and becomes 2, 1, 0, 0 here. A text that versionNumbers refuses would leave the
    // numbers unset without an error, so checkVersionValues has to come first.
    if (values.version)
        numbers = versionNumbers(*values.version);
    try {
        return pe::overlaidVersionRecord(record, strings, numbers);
    } catch (const Error& error) {
        badInput(std::string("the plain values (--company and the like) cannot be put into the version record: ") +
                 error.what());
    }
}

void checkExists(const fs::path& file)
{
    if (!fs::exists(file))
        badInput(file, "there is no such file");
}

// The main program's icon group and version record; a main whose resources cannot be read is
// still packed, and keeps the template's icon and a neutral version record.
struct MainFace {
    // Empty both when the program has no icon group and when it cannot be read; chooseFace treats
    // the two alike.
    std::optional<pe::IconGroup> icon;
    std::optional<std::vector<std::uint8_t>> version;
};

MainFace faceOf(const MainProgram& main)
{
    MainFace face;
    // Outside both try blocks: a main program that cannot be opened stops the packing through
    // chooseFace, while unreadable resources only warn.
    MappedFile mapped(systemPath(main.path));
    try {
        face.icon = pe::firstIconGroup(mapped.bytes());
    } catch (const Error& error) {
        warn(about(main.path, std::string("its icon cannot be read (") + error.what() +
                                  "); the packed program shows the launcher's icon"));
    }
    // A try of its own, so that a damaged icon does not cost the program its version record.
    try {
        face.version = versionRecordOf(mapped.bytes());
    } catch (const Error& error) {
        warn(about(main.path, std::string("its version record cannot be read (") + error.what() +
                                  "); the packed program gets a neutral one"));
    }
    return face;
}

} // namespace

void checkVersionValues(const VersionValues& values)
{
    // Gathered over all options before failing, so that one run names every bad value.
    std::vector<std::string> problems;
    for (const ValueOption& option : valueOptions) {
        const std::optional<std::u16string>& value = values.*(option.value);
        if (!value)
            continue;
        const std::string named = option.option;
        // Tested before the version's form, since versionNumbers refuses an empty text too and
        // would give the less fitting message. Each option reports one problem at most.
        if (value->empty())
            problems.push_back(named + ": the value is empty; give the text the .exe should show, or leave " + named +
                               " out");
        else if (value->size() > maxUnpackSpecUnits)
            problems.push_back(named + ": the value has " + std::to_string(value->size()) +
                               " UTF-16 units, more than the " + std::to_string(maxUnpackSpecUnits) +
                               " the launcher reads of a text of the version record");
        else if (option.value == &VersionValues::version && !versionNumbers(*value))
            problems.push_back(named + ": '" + displayText(*value) + "' is not a version: give one to four numbers "
                               "from 0 to 65535 separated by dots, as in 2.1.0.7");
    }
    if (!problems.empty())
        badInput(joinLines(problems));
}

std::vector<pe::Resource> chooseFace(const FaceChoice& choice, const std::optional<MainProgram>& main)
{
    const std::optional<fs::path>& iconFile = choice.iconFile;
    const std::optional<fs::path>& versionFile = choice.versionFile;
    // Only pack has a main program whose resources could replace the template's.
    if (main && choice.launcherResources) {
        // Names one conflicting option: --icon first, then --version-info, then the plain values
        // in table order.
        std::string other = iconFile ? "--icon" : versionFile ? "--version-info" : "";
        for (const ValueOption& option : valueOptions)
            if (other.empty() && choice.values.*(option.value))
                other = option.option;
        if (!other.empty())
            badInput("--launcher-resources keeps the launcher's icon and version record; it does not go with " + other);
        // An empty list replaces nothing, and the main program is not even opened.
        return {};
    }
    // Both files are looked for before either is read, so a missing --version-info file is
    // reported ahead of a damaged icon.
    if (iconFile)
        checkExists(*iconFile);
    if (versionFile)
        checkExists(*versionFile);

    std::optional<pe::IconGroup> icon;
    std::optional<std::vector<std::uint8_t>> version;
    if (iconFile)
        icon = iconFrom(*iconFile);
    if (versionFile)
        version = versionFrom(*versionFile);
    // With both files given the main program is not read, and so brings no warnings.
    if (main && (!iconFile || !versionFile)) {
        MainFace own;
        try {
            own = faceOf(*main);
        } catch (const Error& error) {
            error.rethrowAbout(main->path);
        }
        if (!iconFile)
            icon = std::move(own.icon);
        if (!versionFile)
            version = own.version ? std::move(own.version) : pe::neutralVersionRecord(main->fileName);
    }
    if (version && choice.values.any())
        version = withValues(*version, choice.values);

    std::vector<pe::Resource> resources;
    if (icon)
        resources = pe::iconGroupResources(*icon);
    if (version)
        resources.push_back({{pe::resourceTypeVersion, pe::faceResourceId, pe::faceLanguage}, *version});
    return resources;
}

void warnAboutElevation(const MainProgram& main)
{
    // Holds its own copy of the bytes, so it can be read after the mapping has closed.
    std::optional<std::vector<std::uint8_t>> manifest;
    try {
        MappedFile mapped(systemPath(main.path));
        manifest = pe::firstResource(mapped.bytes(), pe::resourceTypeManifest);
    } catch (const Error&) {
        return; // chooseFace's warnings say what cannot be read
    }
    if (!manifest)
        return;
    const std::string level = pe::requestedElevation(*manifest);
    if (level.empty())
        return;
    // Only a warning: the caller goes on after it.
    warn(about(main.path, "its manifest asks to run elevated (" + level +
                              "); the launcher runs as whoever starts it, and Windows refuses to start such a "
                              "program from it (error 740, the requested operation requires elevation). Start "
                              "the packed .exe with \"Run as administrator\", or let the program run as invoker "
                              "and ask for elevation only where it needs it"));
}

} // namespace talvek::pack
