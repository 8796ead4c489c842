// list, verify and extract: reading containers back, from payload files or launcher executables.
#include <cstdio>
#include <cstring>
#include <set>
#include <system_error>

#include "arguments.h"
#include "messages.h"
#include "output.h"
#include "progress.h"
#include "commands.h"
#include "names.h"
#include "display.h"
#include "utf.h"
#include "pe_face.h"
#include "pe_program.h"
#include "container_file.h"
#include "container_reader.h"
#include "packed_exe_reader.h"
#include "unpack_settings.h"

#include <nlohmann/json.hpp>

namespace talvek::pack {

namespace {

constexpr std::size_t extractChunk = 64 * 1024;

// A container file opened for reading; failures name the file.
class Opened {
public:
    explicit Opened(const fs::path& path) : path_(path)
    {
        if (!fs::exists(path))
            badInput(path, "there is no such file");
        try {
            file_.emplace(path);
            reader_.emplace(file_->bytes());
        } catch (const Error& error) {
            fail(error);
        }
    }

    ContainerReader& reader() { return *reader_; }
    const ContainerFile& file() const { return *file_; }

    // A failure met while reading, as one naming the file; one that names a file already (an
    // output being extracted, say) passes unchanged.
    [[noreturn]] void fail(const Error& error) const
    {
        // Problems of the executable itself have the file as their subject; the rest, its container.
        std::string subject = !file_ ? "" : file_->inExecutable() ? "its attached data " : "the container ";
        error.rethrowAbout(path_, subject);
    }

    [[noreturn]] void failWith(const std::string& problem) const { badInput(path_, problem); }

private:
    fs::path path_;
    std::optional<ContainerFile> file_;
    std::optional<ContainerReader> reader_;
};

std::string entryLabel(std::uint64_t number, const std::u16string& name)
{
    return "entry " + std::to_string(number) + " \"" + displayText(name) + "\"";
}

// Whether the image carries an Authenticode signature; checking it is the signing tools' work.
std::string signatureText(std::span<const std::uint8_t> image)
{
    const std::uint32_t size = pe::certificateTableSize(image);
    if (size == 0)
        return "none";
    return "Authenticode certificate table, " + std::to_string(size) +
           " bytes (not checked here: osslsigncode verify or signtool verify checks it)";
}

bool allZero(const char* bytes, std::size_t count)
{
    static const char zeros[extractChunk] = {};
    return std::memcmp(bytes, zeros, count) == 0;
}

// Writes the current entry's data into a file made new at path; runs of zero blocks become holes
// where the file system has them.
void writeEntry(ContainerReader& reader, Opened& opened, const fs::path& path, Progress& progress)
{
    std::optional<NewFile> out;
    try {
        out.emplace(path);
    } catch (const std::system_error& error) {
        if (fileExisted(error))
            badInput(path, "is there already (a pipe, device or link that this system does not show as a file, or "
                           "something made meanwhile); extract writes only files it makes new");
        ioError(path, "cannot create: " + error.code().message());
    }
    std::vector<char> chunk(extractChunk);
    std::uint64_t hole = 0;
    try {
        for (;;) {
            std::size_t got = 0;
            try {
                got = reader.read(chunk);
            } catch (const Error& error) {
                opened.fail(error);
            }
            if (got == 0)
                break;
            if (allZero(chunk.data(), got)) {
                hole += got;
            } else {
                if (hole != 0)
                    out->skip(hole);
                hole = 0;
                out->write(chunk.data(), got);
            }
            progress.update(reader.consumed(), reader.decoded());
        }
        if (hole != 0) {
            out->skip(hole - 1);
            out->write("", 1);
        }
        out->close();
    } catch (const std::system_error& error) {
        ioError(path, "cannot write: " + error.code().message());
    }
}

// Makes the place of an entry's file free. Nothing may stand there, since the file is made new;
// with --force a regular file may, and is removed first, as a name: never opened, so that a hard
// link's other names keep their bytes.
void clearPlace(const fs::path& target, const std::string& label, const fs::path& input, bool force)
{
    switch (fileKind(target)) {
    case FileKind::missing:
        return;
    case FileKind::folder:
        badInput(target, "is a folder where " + label + " is a file");
    case FileKind::link:
        badInput(target, "is a link; " + label + " is not written through it, nor does it replace it");
    case FileKind::other:
        badInput(target, "is not a regular file (a device, pipe or socket); " + label + " is never written into it");
    case FileKind::file:
        break;
    }
    checkOutput(target, {{input, "the file being extracted from"}});
    if (!force)
        badInput(target, "is there already; extract makes every file new, and replaces a regular file only with "
                         "--force");
    if (std::string problem = removeRegularFile(target); !problem.empty())
        badInput(target, problem + "; " + label + " is not written");
}

// The sizes an extraction writes, known before any of it is written: the unpack settings' entry
// list when the .exe carries readable settings (no decoding needed), otherwise the entry headers,
// read in a first pass that stops once the total passes `limit`.
struct DeclaredSizes {
    std::vector<std::uint64_t> sizes;
    std::uint64_t total = 0;
    // False when the first pass stopped early: the total is a lower bound.
    bool complete = true;
    std::string source;

    void add(std::uint64_t size)
    {
        sizes.push_back(size);
        total = size > UINT64_MAX - total ? UINT64_MAX : total + size;
    }
};

DeclaredSizes declaredSizes(const Opened& opened, std::uint64_t limit)
{
    DeclaredSizes declared;
    if (opened.file().inExecutable()) {
        std::optional<UnpackSettings> settings;
        try {
            settings = unpackSettingsOf(opened.file().fileBytes());
        } catch (const Error&) {
            // Settings that cannot be read declare nothing; the entry headers still do.
        }
        if (settings) {
            declared.source = "its unpack settings";
            for (const UnpackEntry& entry : settings->entries)
                declared.add(entry.size);
            return declared;
        }
    }
    declared.source = "its entry headers";
    try {
        ContainerReader reader(opened.file().bytes());
        while (std::optional<EntryHeader> entry = reader.next()) {
            declared.add(entry->size);
            if (declared.total > limit) {
                declared.complete = false;
                break;
            }
        }
    } catch (const Error& error) {
        opened.fail(error);
    }
    return declared;
}

// The space free to this user on the file system that holds folder, or on the one of its nearest
// parent that exists; nullopt when the system does not say.
std::optional<std::uint64_t> freeSpace(const fs::path& folder)
{
    for (fs::path at = absoluteLexical(folder);; at = at.parent_path()) {
        std::error_code error;
        fs::space_info space = fs::space(at, error);
        if (!error)
            return space.available;
        if (!at.has_relative_path() || at.parent_path() == at)
            return std::nullopt;
    }
}

// Refuses (nothing written) a payload that unpacks to more than --max-size or than the output's
// file system has free.
DeclaredSizes checkRoom(const Opened& opened, const fs::path& path, const fs::path& root,
                        std::optional<std::uint64_t> maxSize)
{
    const std::optional<std::uint64_t> room = freeSpace(root);
    DeclaredSizes declared = declaredSizes(opened, std::min(room.value_or(UINT64_MAX), maxSize.value_or(UINT64_MAX)));
    const std::string amount = (declared.complete ? "" : "at least ") + byteCount(declared.total) + " (declared by " +
                               declared.source + ")";
    if (maxSize && declared.total > *maxSize)
        badInput(path, "unpacks to " + amount + ", more than --max-size " + byteCount(*maxSize) + "; nothing was written");
    if (room && declared.total > *room)
        ioError(root, "has " + byteCount(*room) + " free, too little for " + displayPath(path) + ", which unpacks to " +
                          amount + "; nothing was written");
    return declared;
}

// Why the launcher could not start the first entry, whose header the reader has just read, or
// empty. Reads the start of the entry's data.
std::string firstEntryProblem(ContainerReader& reader, const EntryHeader& entry)
{
    std::vector<char> head(pe::programHeadBytes);
    std::size_t got = 0;
    while (got < head.size()) {
        std::size_t more = reader.read({head.data() + got, head.size() - got});
        if (more == 0)
            break;
        got += more;
    }
    std::string problem = pe::programProblem({reinterpret_cast<const std::uint8_t*>(head.data()), got}, entry.name);
    return problem.empty() ? problem : entryLabel(1, entry.name) + ", the program the launcher starts, " + problem;
}

// What a packed .exe shows of itself: its icon sizes, its version strings, and whether it is
// signed. A resource that cannot be read is said so on its line; the attached data is what list
// is about.
std::vector<std::string> faceLines(std::span<const std::uint8_t> image)
{
    std::vector<std::string> result;
    try {
        std::optional<std::vector<std::uint8_t>> group = pe::firstResource(image, pe::resourceTypeIconGroup);
        std::string sizes;
        for (const std::string& size : group ? pe::iconGroupSizes(*group) : std::vector<std::string>{})
            sizes += (sizes.empty() ? "" : ", ") + size;
        result.push_back("icon: " + (sizes.empty() ? std::string("none") : sizes));
    } catch (const Error& error) {
        result.push_back(std::string("icon: cannot be read: ") + error.what());
    }
    try {
        std::optional<std::vector<std::uint8_t>> record = pe::firstResource(image, pe::resourceTypeVersion);
        const auto strings = record ? pe::versionStrings(*record) : std::vector<std::pair<std::u16string, std::u16string>>{};
        for (const std::u16string key : {u"FileDescription", u"ProductName", u"CompanyName", u"FileVersion",
                                         u"ProductVersion"}) {
            auto found = std::find_if(strings.begin(), strings.end(), [&](const auto& s) { return s.first == key; });
            result.push_back(displayText(key) + ": " + (found == strings.end() ? "(none)" : displayText(found->second)));
        }
    } catch (const Error& error) {
        result.push_back(std::string("version record: cannot be read: ") + error.what());
    }
    result.push_back("signature: " + signatureText(image));
    return result;
}

// list's line on where the .exe unpacks; empty for one without unpack settings.
std::string unpackLine(std::span<const std::uint8_t> image)
{
    try {
        std::optional<UnpackSettings> settings = unpackSettingsOf(image);
        if (!settings)
            return {};
        return "unpack to: " + displayText(settings->spec) +
               (settings->kept ? " (kept folder)" : " (fresh folder per run)");
    } catch (const Error& error) {
        return std::string("unpack to: cannot be read: ") + error.what();
    }
}

using Json = nlohmann::ordered_json;

// Text from the file as JSON: the string carries it exactly (the JSON escape, not the display
// escape, so that a name with control characters reads back the same). A text with an unpaired
// UTF-16 surrogate, which no JSON string can carry, gets U+FFFD there and its exact UTF-16 units
// beside it as `field`Units.
void putText(Json& object, const std::string& field, std::u16string_view text)
{
    if (std::optional<std::string> exact = utf16ToUtf8(text, true)) {
        object[field] = *exact;
        return;
    }
    object[field] = *utf16ToUtf8(text, false);
    object[field + "Units"] = std::vector<std::uint16_t>(text.begin(), text.end());
}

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
        unpack["entries"] = Json::array();
        for (const UnpackEntry& entry : settings->entries) {
            Json listed = Json::object();
            putText(listed, "name", entry.name);
            listed["size"] = entry.size;
            unpack["entries"].push_back(std::move(listed));
        }
        return unpack;
    } catch (const Error& error) {
        return Json{{"problem", error.what()}};
    }
}

Json faceJson(std::span<const std::uint8_t> image)
{
    const PackedFace face = packedFace(image);
    Json json = Json::object();
    json["launcher"] = face.subsystem ? Json(std::string(pe::subsystemWord(*face.subsystem))) : Json(nullptr);
    json["icon"] = face.iconProblem.empty() ? Json(face.iconSizes) : Json{{"problem", face.iconProblem}};
    if (face.versionProblem.empty()) {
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
    json["elevation"] = face.manifestProblem.empty() ? (face.elevation.empty() ? Json(nullptr) : Json(face.elevation))
                                                     : Json{{"problem", face.manifestProblem}};
    json["signatureBytes"] = face.signatureBytes;
    return json;
}

void reportTrailingProblems(ContainerReader& reader, const fs::path& path)
{
    for (const std::string& problem : reader.finish())
        warn(about(path, problem + " (talvek-pack verify checks the whole container)"));
}

// list --json: the same facts as list's lines, each entry with the offset of its data in the
// decoded content, and for a packed .exe all of its unpack settings and version strings.
int listJson(const fs::path& path, Opened& opened)
{
    ContainerReader& reader = opened.reader();
    Json list = Json::object();
    if (std::optional<std::u16string> given = nameUnits(path))
        putText(list, "file", *given);
    else
        list["file"] = displayPath(path);
    Json entries = Json::array();
    std::uint64_t bytes = 0;
    try {
        while (std::optional<EntryHeader> entry = reader.next()) {
            Json listed = Json::object();
            putText(listed, "name", entry->name);
            listed["size"] = entry->size;
            listed["offset"] = reader.decoded();
            entries.push_back(std::move(listed));
            bytes += entry->size;
            if (reader.entries() == 1)
                if (std::string problem = firstEntryProblem(reader, *entry); !problem.empty())
                    warn(about(path, problem));
        }
        reportTrailingProblems(reader, path);
    } catch (const Error& error) {
        opened.fail(error);
    }
    list["entries"] = std::move(entries);
    list["total"] = {{"files", reader.entries()}, {"bytes", bytes}};
    list["container"] = {{"bytes", reader.size()},
                         {"decoded", reader.decoded()},
                         {"window", reader.frame().windowSize},
                         {"checksum", reader.frame().checksum}};
    if (opened.file().inExecutable()) {
        list["unpack"] = unpackJson(opened.file().fileBytes());
        list["face"] = faceJson(opened.file().fileBytes());
    } else {
        list["unpack"] = nullptr;
        list["face"] = nullptr;
    }
    // ASCII only: a terminal that shows the JSON meets no character of the file's, and invalid
    // UTF-8 from a path given on the command line does not stop the output.
    writeOut(list.dump(2, ' ', true, Json::error_handler_t::replace) + "\n");
    return exitOk;
}

} // namespace

int runList(const Arguments& arguments)
{
    arguments.expectPositional(1, "one FILE");
    fs::path path = arguments.positional()[0];
    Opened opened(path);
    ContainerReader& reader = opened.reader();
    if (arguments.flag("--json"))
        return listJson(path, opened);
    std::uint64_t files = 0, bytes = 0;
    try {
        while (std::optional<EntryHeader> entry = reader.next()) {
            char size[32];
            std::snprintf(size, sizeof size, "%14llu  ", static_cast<unsigned long long>(entry->size));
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
    std::snprintf(total, sizeof total, "%14llu  ", static_cast<unsigned long long>(bytes));
    writeOut(std::string(total) + "total, " + counted(files, "file", "files") + "\n");
    writeOut("container " + byteCount(reader.size()) + ", decoded " + byteCount(reader.decoded()) + ", window " +
             windowText(reader.frame().windowSize) + (reader.frame().checksum ? ", content checksum\n" : "\n"));
    if (opened.file().inExecutable())
        if (std::optional<pe::Subsystem> subsystem = pe::programSubsystem(opened.file().fileBytes()))
            writeOut("launcher: " + std::string(pe::subsystemWord(*subsystem)) + "\n");
    if (opened.file().inExecutable())
        if (std::string line = unpackLine(opened.file().fileBytes()); !line.empty())
            writeOut(line + "\n");
    if (opened.file().inExecutable())
        for (const std::string& line : faceLines(opened.file().fileBytes()))
            writeOut(line + "\n");
    return exitOk;
}

int runVerify(const Arguments& arguments)
{
    arguments.expectPositional(1, "one FILE");
    fs::path path = arguments.positional()[0];
    Opened opened(path);
    ContainerReader& reader = opened.reader();
    std::vector<std::string> problems;
    std::set<std::u16string> seen;
    std::uint64_t bytes = 0;
    std::vector<UnpackEntry> entries;
    {
        Progress progress("verifying", reader.size(), true);
        try {
            while (std::optional<EntryHeader> entry = reader.next()) {
                if (std::string why = extractionProblem(entry->name); !why.empty())
                    problems.push_back(entryLabel(reader.entries(), entry->name) + " " + why);
                if (!seen.insert(windowsFoldKey(entry->name)).second)
                    warn(about(path, entryLabel(reader.entries(), entry->name) +
                                         " repeats an earlier name; the later entry replaces the earlier file"));
                bytes += entry->size;
                entries.push_back({entry->name, entry->size});
                if (reader.entries() == 1)
                    if (std::string problem = firstEntryProblem(reader, *entry); !problem.empty())
                        problems.push_back(problem);
                std::vector<char> skip(extractChunk);
                while (reader.read(skip) != 0)
                    progress.update(reader.consumed(), reader.decoded());
            }
            std::vector<std::string> trailing = reader.finish();
            problems.insert(problems.end(), trailing.begin(), trailing.end());
        } catch (const Error& error) {
            progress.finish();
            opened.fail(error);
        }
    }
    if (reader.entries() == 0)
        problems.push_back("holds no entries, so the launcher has no program to start");
    if (opened.file().inExecutable()) {
        try {
            if (std::optional<UnpackSettings> settings = unpackSettingsOf(opened.file().fileBytes())) {
                std::vector<std::string> differ =
                    unpackSettingsProblems(*settings, payloadIdentity(opened.file().bytes()), entries);
                problems.insert(problems.end(), differ.begin(), differ.end());
            }
        } catch (const Error& error) {
            problems.push_back(error.what());
        }
    }
    if (!problems.empty())
        badInput(path, joinLines(problems));
    writeOut(displayPath(path) + ": ok, " + counted(reader.entries(), "entry", "entries") + ", " + byteCount(bytes) +
             " of files; container " + byteCount(reader.size()) + ", window " + windowText(reader.frame().windowSize) +
             (reader.frame().checksum ? ", content checksum verified\n" : "\n"));
    // Only a signed file says so: the signature is no concern of the launcher's.
    if (opened.file().inExecutable() && pe::certificateTableSize(opened.file().fileBytes()) != 0)
        writeOut("signature: " + signatureText(opened.file().fileBytes()) + "\n");
    return exitOk;
}

int runExtract(const Arguments& arguments)
{
    arguments.expectPositional(2, "FILE and DIR");
    fs::path path = arguments.positional()[0];
    fs::path root = arguments.positional()[1];
    const bool force = arguments.flag("--force");
    const std::optional<std::uint64_t> maxSize = arguments.size("--max-size");
    Opened opened(path);
    ContainerReader& reader = opened.reader();
    std::error_code error;
    if (isLink(root))
        badInput(root, "is a link; extract writes into a real folder only");
    checkExtractFolder(root, path);
    const DeclaredSizes declared = checkRoom(opened, path, root, maxSize);
    fs::create_directories(root, error);
    if (error)
        ioError(root, "cannot make the folder: " + error.message());
    std::uint64_t bytes = 0;
    {
        Progress progress("extracting", reader.size(), true);
        try {
            while (std::optional<EntryHeader> entry = reader.next()) {
                std::string label = entryLabel(reader.entries(), entry->name);
                // The room was measured by the declared sizes; an entry bigger than declared would
                // write past it. The reader hands out exactly the header's size of bytes.
                const std::uint64_t index = reader.entries() - 1;
                if (index >= declared.sizes.size())
                    opened.failWith(label + " is not among the " + std::to_string(declared.sizes.size()) +
                                    " entries declared by " + declared.source + "; extraction stops there");
                if (entry->size > declared.sizes[index])
                    opened.failWith(label + " holds " + std::to_string(entry->size) + " bytes, more than the " +
                                    std::to_string(declared.sizes[index]) + " declared for it by " + declared.source +
                                    "; extraction stops there");
                if (std::string why = extractionProblem(entry->name); !why.empty())
                    opened.failWith(label + " is refused: it " + why);
                fs::path target = root;
                std::vector<std::u16string_view> parts = nameComponents(entry->name);
                for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
                    target /= *nameFromUnits(parts[i]);
                    FileKind kind = fileKind(target);
                    if (kind == FileKind::link)
                        badInput(target, "is a link; " + label + " is not written through it");
                    if (kind == FileKind::missing) {
                        try {
                            makeFolder(target);
                        } catch (const std::system_error& failure) {
                            ioError(target, failure.code().message());
                        }
                    } else if (kind != FileKind::folder) {
                        badInput(target, "is a file where " + label + " needs a folder");
                    }
                }
                target /= *nameFromUnits(parts.back());
                clearPlace(target, label, path, force);
                writeEntry(reader, opened, target, progress);
                bytes += entry->size;
            }
            progress.finish();
            reportTrailingProblems(reader, path);
        } catch (const Error& error) {
            progress.finish();
            opened.fail(error);
        }
    }
    writeOut("extracted " + counted(reader.entries(), "file", "files") + ", " + byteCount(bytes) + ", into " +
             displayPath(root) + "\n");
    return exitOk;
}

} // namespace talvek::pack
