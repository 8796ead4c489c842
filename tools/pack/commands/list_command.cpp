// talvek-pack list: the entries of a packed .exe or a container file, and what the .exe shows of itself.
#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "command.h"
#include "display.h"
#include "main_arguments.h"
#include "mapped_file.h"
#include "packed_exe_reader.h"
#include "packed_file.h"
#include "pe_face.h"
#include "pe_image.h"
#include "platform/console.h"
#include "platform/paths.h"
#include "unpack_settings.h"
#include "utf.h"

namespace talvek::pack {

namespace {

// Defines the list command, which shows a container's entries, as text or JSON, or the notices
// that a launcher carries. runList picks one of three paths: listNotices works on the mapped file
// alone, while the text listing and listJson both walk the entries once through a ContainerReader.
// For a file with a launcher around the container, small helpers then describe the unpack
// settings, fixed arguments, icons, version record and signature. These helpers come in pairs, one
// for a text line and one for JSON, so a change to one usually needs the same change in the other.
// Most of them turn a read error into output, so one bad resource does not hide the rest.
constexpr std::string_view listExitCodes = R"(
Exit status:
  0  listed (a warning says when the launcher would refuse what it lists); with --notices,
     the notices were printed
  1  bad input: a wrong command line, a file that is neither a container nor a launcher with
     attached data, a container whose entries cannot be read; with --notices, a file that is not
     a launcher or whose launcher carries no notices
  2  I/O error: the file could not be read
)";

const std::vector<Option> listOptions = {
    {"--json", "", "print the listing as one JSON object (described in docs/talvek-pack.md): each entry's\n"
                   "name, size and offset, the unpack settings and what the .exe shows of itself"},
    {"--notices", "", "print instead the third-party notices that FILE's launcher carries, which\n"
                      "whoever ships FILE must ship with it (FILE: a packed .exe or a launcher template)"},
};

constexpr std::string_view listText = R"(Prints each entry's size in bytes and name, the main program first, then the totals, the sizes of
the container (and its frames, when there are several) and of the decoded content, and the largest
frame window; for a packed .exe also which launcher it is ("launcher: console" or "launcher: gui"),
where it unpacks ("unpack to: ...", when packed with --unpack-to), what its runs may leave behind
and what removes it ("leftovers: ..."), then what it shows of itself: its icon sizes ("icon: 16x16
32-bit, ..."), the FileDescription, ProductName, CompanyName, FileVersion, ProductVersion and
LegalCopyright of its version record ((none) for one it lacks), and whether it carries an
Authenticode signature ("signature: none", or the size of its certificate table; checking the
signature is the signing tools' work). FILE is a packed .exe or a container file. A warning says
when the first entry is not a Windows program the launcher can start. Names and texts from FILE
are shown with control characters, bidirectional and other format characters escaped (\x1b,
\u202e); --json gives them exactly.

--notices prints the notices of the third-party code in the launcher (zstd's decoder, parts of
the mingw-w64 runtime), as the template it was made from carries them (resource RCDATA 31), with
the same escapes. A packed program owes nothing for the launcher's own code, but these notices
must go with it, in its documentation or beside it. An .exe made from an older template carries
none: that is an error (exit 1), and the notices of that template are the ones to ship.
)";

// What a packed .exe shows of itself: its icon sizes, its version strings, and whether it is
// signed. A resource that cannot be read is said so on its line; the attached data is what list
// is about.
std::vector<std::string> faceLines(std::span<const std::uint8_t> image)
{
    // Icon and version problems come back as texts inside the result, each for its own part. One
    // broken resource therefore costs one line, and the others are still shown.
    const PackedFace face = packedFace(image);
    std::vector<std::string> result;
    std::string sizes;
    // Joins the sizes with ", ". Two images of 16x16 and 32x32 at 32 bits become "16x16 32-bit,
    // 32x32 32-bit".
    for (const std::string& size : face.iconSizes)
        sizes += (sizes.empty() ? "" : ", ") + size;
    result.push_back(face.iconProblem.empty() ? "icon: " + (sizes.empty() ? std::string("none") : sizes)
                                              : "icon: cannot be read: " + face.iconProblem);
    if (face.versionProblem.empty()) {
        // Each key is made a std::u16string, so the comparison below is by text and not by the
        // address of a literal. The order here is the order of the printed lines.
        for (const std::u16string key : {u"FileDescription", u"ProductName", u"CompanyName", u"FileVersion",
                                         u"ProductVersion", u"LegalCopyright"}) {
            // If the record holds a key more than once, the first one is shown. The JSON listing
            // gives all of them.
            auto found = std::find_if(face.versionStrings.begin(), face.versionStrings.end(),
                                      [&](const auto& s) { return s.first == key; });
            // "(none)" means that the key is missing. A key that is there with an empty value
            // prints as the label with nothing after it.
            result.push_back(displayText(key) + ": " +
                             (found == face.versionStrings.end() ? "(none)" : displayText(found->second)));
        }
    } else {
        result.push_back("version record: cannot be read: " + face.versionProblem);
    }
    result.push_back("signature: " + signatureText(image));
    return result;
}

// list's line on where the .exe unpacks; empty for one without unpack settings.
std::string unpackLine(std::span<const std::uint8_t> image)
{
    // The error becomes this line's text instead of ending the command, because the entries are
    // already printed by now and the lines after this one can still be useful.
    try {
        std::optional<UnpackSettings> settings = unpackSettingsOf(image);
        if (!settings)
            return {};
        // The template is shown as stored, with its placeholders unexpanded, since their values
        // depend on the account and system that start the .exe.
        return "unpack to: " + displayText(settings->spec) +
               (settings->kept ? " (kept folder)" : " (fresh folder per run)");
    } catch (const Error& error) {
        return std::string("unpack to: cannot be read: ") + error.what();
    }
}

// list's line on what runs leave behind and what removes it, by where the .exe unpacks.
std::string leftoversLine(std::span<const std::uint8_t> image)
{
    // Declared outside the try block because the three cases below need it: no settings, settings
    // with a fresh folder per run, and settings with a kept folder.
    std::optional<UnpackSettings> settings;
    try {
        settings = unpackSettingsOf(image);
    } catch (const Error&) {
        return {}; // the unpack line says what cannot be read
    }
    // The shared beginning of the first two messages. The kept-folder message does not use it, as
    // ended runs leave nothing extra there.
    const std::string cause = "a run ended from outside, or whose program leaves a process running that holds its files";
    // Without settings the launcher uses its default folder name in the temp folder, which is the
    // pattern a plain clean looks for.
    if (!settings)
        return "leftovers: " + cause + ", leaves its folder %TEMP%\\onefile_<pid>_<time>; talvek-pack.exe clean "
               "removes such folders once their launcher has ended and nothing runs from them";
    // The path template decides the folder's name and place here, so clean finds it only if both
    // happen to match its pattern. The message states that limit instead of promising a removal.
    if (!settings->kept)
        return "leftovers: " + cause + ", leaves its folder; talvek-pack.exe clean removes only folders named "
               "onefile_<pid>_<time> directly below the temp folder (or --temp DIR) once nothing runs from them";
    return "leftovers: none from ended runs (the kept folder stays, as meant); a first run ended from outside leaves "
           "<folder>.unpacking_<pid>_<time> beside it, which the next first run removes, and so does "
           "talvek-pack.exe clean --unpacked-by with this .exe";
}

// list's line on the main program's fixed arguments; empty for an .exe without them.
std::string mainArgumentsLine(std::span<const std::uint8_t> image)
{
    try {
        std::optional<MainArguments> arguments = mainArgumentsOf(image);
        // The test is on the optional, not on the text: arguments that are stored but empty still
        // give a line, while an .exe without them gives an empty string, which the caller skips.
        return arguments ? "main arguments: " + displayText(arguments->text) : std::string();
    } catch (const Error& error) {
        return std::string("main arguments: cannot be read: ") + error.what();
    }
}

using Json = nlohmann::ordered_json;

// Text from the file as JSON: the string carries it exactly (the JSON escape, not the display
// escape, so that a name with control characters reads back the same). A text with an unpaired
// UTF-16 surrogate, which no JSON string can carry, gets U+FFFD there and its exact UTF-16 units
// beside it as `field`Units.
void putText(Json& object, const std::string& field, std::u16string_view text)
{
    // The strict conversion yields no value for an unpaired surrogate, and that selects the
    // fallback below. Text that converts cleanly gets no Units field, so readers of the JSON can
    // take that field's presence as the sign of an inexact string.
    if (std::optional<std::string> exact = utf16ToUtf8(text, true)) {
        object[field] = *exact;
        return;
    }
    // The lenient conversion is dereferenced without a check, so it has to yield a value for any
    // input. For example, the units 0041 D800 in the field "name" give "A" followed by U+FFFD, and
    // "nameUnits" becomes [65, 55296].
    object[field] = *utf16ToUtf8(text, false);
    object[field + "Units"] = std::vector<std::uint16_t>(text.begin(), text.end());
}

// The result has one of three shapes: null for an .exe without unpack settings, an object with the
// single key "problem" when they cannot be read, or the full object. The shape tells a consumer
// which case it has, so an error must not be turned into null.
Json unpackJson(std::span<const std::uint8_t> image)
{
    try {
        std::optional<UnpackSettings> settings = unpackSettingsOf(image);
        if (!settings)
            return nullptr;
        Json unpack = Json::object();
        putText(unpack, "template", settings->spec);
        unpack["kept"] = settings->kept;
        putText(unpack, "company", settings->naming.company);
        putText(unpack, "product", settings->naming.product);
        putText(unpack, "version", settings->naming.version);
        unpack["identity"] = identityText(settings->identity);
        // Set to an array before the loop, so that settings without entries give [] and not a
        // missing key.
        unpack["entries"] = Json::array();
        for (const UnpackEntry& entry : settings->entries) {
            Json listed = Json::object();
            putText(listed, "name", entry.name);
            listed["size"] = entry.size;
            unpack["entries"].push_back(std::move(listed));
        }
        return unpack;
    } catch (const Error& error) {
        // The doubled braces matter: nlohmann reads a list of key and value pairs as an object.
        // With single braces the result would be an array of two strings.
        return Json{{"problem", error.what()}};
    }
}

// Follows the same three shapes as unpackJson: null when there are no fixed arguments, an object
// with "problem" when they cannot be read, otherwise the stored values.
Json mainArgumentsJson(std::span<const std::uint8_t> image)
{
    try {
        std::optional<MainArguments> arguments = mainArgumentsOf(image);
        if (!arguments)
            return nullptr;
        Json json = Json::object();
        putText(json, "text", arguments->text);
        json["depth"] = arguments->depth;
        return json;
    } catch (const Error& error) {
        return Json{{"problem", error.what()}};
    }
}

// Gathers what the .exe shows of itself, more fully than faceLines: every version string and the
// elevation are included. A part that could not be read becomes an object with "problem" in that
// part's place, so "icon" and "version" are arrays when all went well and objects otherwise.
Json faceJson(std::span<const std::uint8_t> image)
{
    const PackedFace face = packedFace(image);
    Json json = Json::object();
    // Both branches are wrapped in Json because the conditional operator needs one common type; a
    // string and nullptr have none.
    json["launcher"] = face.subsystem ? Json(std::string(pe::subsystemWord(*face.subsystem))) : Json(nullptr);
    json["icon"] = face.iconProblem.empty() ? Json(face.iconSizes) : Json{{"problem", face.iconProblem}};
    if (face.versionProblem.empty()) {
        // An array of key and value pairs, not an object keyed by name: it keeps the record's
        // order and repeated keys, and lets a key with an unpaired surrogate have its own
        // "keyUnits".
        json["version"] = Json::array();
        for (const auto& [key, value] : face.versionStrings) {
            Json string = Json::object();
            putText(string, "key", key);
            putText(string, "value", value);
            json["version"].push_back(std::move(string));
        }
    } else {
        json["version"] = Json{{"problem", face.versionProblem}};
    }
    // The problem is tested first, so null means that the manifest gave no elevation, not that
    // reading it failed.
    json["elevation"] = face.manifestProblem.empty() ? (face.elevation.empty() ? Json(nullptr) : Json(face.elevation))
                                                     : Json{{"problem", face.manifestProblem}};
    json["signatureBytes"] = face.signatureBytes;
    return json;
}

// list --json: the same facts as list's lines, each entry with the offset of its data in the
// decoded content, and for a packed .exe all of its unpack settings and version strings.
int listJson(const fs::path& path, PackedFile& opened)
{
    ContainerReader& reader = opened.reader();
    Json list = Json::object();
    // The path goes out as exact text where nameUnits can give its units. Otherwise the display
    // form stands in, which may hold escapes and need not read back as the same path.
    if (std::optional<std::u16string> given = nameUnits(path))
        putText(list, "file", *given);
    else
        list["file"] = displayPath(path);
    // The entries are collected apart and the document is printed at the very end, so an error
    // during the walk does not leave half a JSON object on the output.
    Json entries = Json::array();
    std::uint64_t bytes = 0;
    try {
        while (std::optional<EntryHeader> entry = reader.next()) {
            Json listed = Json::object();
            putText(listed, "name", entry->name);
            listed["size"] = entry->size;
            // Right after next() the reader stands at the start of this entry's data, so decoded()
            // is its offset. It has to be read before firstEntryProblem is given the reader, as
            // reading on would move the position.
            listed["offset"] = reader.decoded();
            entries.push_back(std::move(listed));
            bytes += entry->size;
            // The reader has counted the current entry by now, so 1 means the first, which is the
            // main program. A problem with it goes out as a warning and does not become part of
            // the JSON.
            if (reader.entries() == 1)
                if (std::string problem = firstEntryProblem(reader, *entry); !problem.empty())
                    warn(about(path, problem));
        }
        // Belongs after the loop: what follows the last entry can be judged only once next() has
        // returned nothing.
        reportTrailingProblems(reader, path);
    } catch (const Error& error) {
        opened.fail(error);
    }
    list["entries"] = std::move(entries);
    // These totals are taken after the walk, when the reader's running values, such as entries()
    // and decoded(), cover the whole container. Moved above the loop, they would describe only its
    // beginning.
    list["total"] = {{"files", reader.entries()}, {"bytes", bytes}};
    list["container"] = {{"bytes", reader.size()},
                         {"decoded", reader.decoded()},
                         {"frames", reader.frameStarts().size()},
                         {"window", reader.frame().windowSize},
                         {"checksum", reader.frame().checksum}};
    // A bare container file has no launcher to describe. The three keys are still written, as
    // null, so the document has the same top-level keys for both kinds of file.
    if (opened.file().inExecutable()) {
        list["unpack"] = unpackJson(opened.file().fileBytes());
        list["mainArguments"] = mainArgumentsJson(opened.file().fileBytes());
        list["face"] = faceJson(opened.file().fileBytes());
    } else {
        list["unpack"] = nullptr;
        list["mainArguments"] = nullptr;
        list["face"] = nullptr;
    }
    // ASCII only: a terminal that shows the JSON meets no character of the file's, and invalid
    // UTF-8 from a path given on the command line does not stop the output.
    writeOut(list.dump(2, ' ', true, Json::error_handler_t::replace) + "\n");
    return exitOk;
}

// list --notices: the text of the launcher's notices resource, line by line as list shows any
// text of the file's. A packed .exe and its bare template carry the same one, so no attached data
// is needed.
int listNotices(const fs::path& path)
{
    if (!fs::exists(path))
        badInput(path, "there is no such file");
    try {
        MappedFile file(systemPath(path));
        std::span<const std::uint8_t> bytes = file.bytes();
        // The size is tested first because std::equal reads as many bytes as the signature has,
        // whatever the file's length. Testing for a container before the resource lookup lets the
        // message name the actual mix-up.
        if (bytes.size() >= sizeof contract::attachedDataSignature &&
            std::equal(bytes.begin(), bytes.begin() + sizeof contract::attachedDataSignature, contract::attachedDataSignature))
            badInput(path, "is a container file, which holds no launcher and so no launcher notices; list --notices "
                           "takes a packed .exe or a launcher template");
        // The lookup accepts the resource in any language. The result is a view into the mapped
        // file, so file has to stay open until the text has been copied into shown.
        std::optional<std::span<const std::uint8_t>> notices =
            pe::findResourceViewInAnyLanguage(bytes, pe::resourceTypeRcdata, contract::noticesResource);
        if (!notices)
            badInput(path, "carries no third-party notices (resource RCDATA 31): it is not a launcher, or was made "
                           "from a launcher template older than the notices; ship the notices of the template it was "
                           "made from (talvek-pack list --notices TEMPLATE.exe)");
        std::string_view text(reinterpret_cast<const char*>(notices->data()), notices->size());
        std::string shown;
        // Lines are split before escaping, so that the line breaks themselves are not handed to
        // displayBytes. A last line without '\n' ends at text.size(). A text of "a\n" gives one
        // line and no empty second one: start goes from 0 to 2, which is the size, and the loop
        // ends.
        for (std::size_t start = 0; start < text.size();) {
            std::size_t end = std::min(text.find('\n', start), text.size());
            shown += displayBytes(text.substr(start, end - start)) + "\n";
            start = end + 1;
        }
        // Printed in one go after the whole text has been converted, so an error before this point
        // leaves no partial notices on the output.
        writeOut(shown);
    } catch (const Error& error) {
        error.rethrowAbout(path, error.fault() == Fault::badInput ? "is not a launcher: " : "");
    }
    return exitOk;
}

int runList(const Arguments& arguments)
{
    arguments.expectPositional(1, "one FILE");
    fs::path path = arguments.positional()[0];
    // Handled before PackedFile is created, because a bare launcher template has notices but no
    // attached data to open.
    if (arguments.flag("--notices")) {
        if (arguments.flag("--json"))
            badInput("--notices and --json: give one of them (--notices prints text of its own)");
        return listNotices(path);
    }
    PackedFile opened(path);
    ContainerReader& reader = opened.reader();
    // The choice has to be made before the loop below: listJson walks the same reader from its
    // start, and entries read here would be missing from the JSON.
    if (arguments.flag("--json"))
        return listJson(path, opened);
    std::uint64_t files = 0, bytes = 0;
    try {
        while (std::optional<EntryHeader> entry = reader.next()) {
            // Room for the widest case: a 64-bit size has at most 20 digits, and with two spaces
            // and the terminating zero that makes 23 of 32 bytes. Sizes of up to 14 digits are
            // padded to that width, and a longer one only pushes its name to the right.
            char size[32];
            std::snprintf(size, sizeof size, "%14llu  ", static_cast<unsigned long long>(entry->size));
            // Each entry is printed as soon as it is read, so when a container is damaged further
            // on, the names before the damage have already been shown.
            writeOut(size + displayText(entry->name) + "\n");
            ++files;
            bytes += entry->size;
            if (files == 1)
                if (std::string problem = firstEntryProblem(reader, *entry); !problem.empty())
                    warn(about(path, problem));
        }
        reportTrailingProblems(reader, path);
    } catch (const Error& error) {
        opened.fail(error);
    }
    char total[64];
    // The same width as in the entry lines puts the sum directly under the column of sizes.
    std::snprintf(total, sizeof total, "%14llu  ", static_cast<unsigned long long>(bytes));
    writeOut(std::string(total) + "total, " + counted(files, "file", "files") + "\n");
    writeOut("container " + byteCount(reader.size()) + framesText(reader) + ", decoded " + byteCount(reader.decoded()) + ", window " +
             windowText(reader.frame().windowSize) + (reader.frame().checksum ? ", content checksum\n" : "\n"));
    // The launcher line is left out, without a message, when the file's subsystem is not one that
    // programSubsystem recognizes.
    if (opened.file().inExecutable())
        if (std::optional<pe::Subsystem> subsystem = pe::programSubsystem(opened.file().fileBytes()))
            writeOut("launcher: " + std::string(pe::subsystemWord(*subsystem)) + "\n");
    // An empty string from the helper means that there is nothing to say, so no blank line is
    // printed. The same holds for the next two blocks.
    if (opened.file().inExecutable())
        if (std::string line = unpackLine(opened.file().fileBytes()); !line.empty())
            writeOut(line + "\n");
    if (opened.file().inExecutable())
        if (std::string line = mainArgumentsLine(opened.file().fileBytes()); !line.empty())
            writeOut(line + "\n");
    if (opened.file().inExecutable())
        if (std::string line = leftoversLine(opened.file().fileBytes()); !line.empty())
            writeOut(line + "\n");
    if (opened.file().inExecutable())
        for (const std::string& line : faceLines(opened.file().fileBytes()))
            writeOut(line + "\n");
    return exitOk;
}

} // namespace

const Command listCommand{"list", "FILE", listOptions, listText, "", listExitCodes, runList};

} // namespace talvek::pack
