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
#include "pe_identity.h"
#include "pe_program.h"
#include "container_file.h"
#include "container_reader.h"
#include "unpack_settings.h"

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

// Why name cannot be written below a folder on this system, or empty.
std::string extractionProblem(const std::u16string& name)
{
    if (std::string why = containmentProblem(name); !why.empty())
        return "would leave the folder: the name " + why;
    for (std::u16string_view component : nameComponents(name)) {
        if (std::string why = windowsNameProblem(component); !why.empty())
            return "has a name Windows cannot hold: \"" + displayText(component) + "\" " + why;
        if (!nameFromUnits(component))
            return "has a name this system cannot spell (an unpaired UTF-16 surrogate)";
    }
    return {};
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

// Writes the current entry's data to path; runs of zero blocks become holes where the file
// system has them.
void writeEntry(ContainerReader& reader, Opened& opened, const fs::path& path, Progress& progress)
{
    std::ofstream out(systemPath(path), std::ios::binary | std::ios::out | std::ios::trunc);
    if (!out)
        ioError(path, std::string("cannot create: ") + std::strerror(errno));
    std::vector<char> chunk(extractChunk);
    std::uint64_t hole = 0;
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
                out.seekp(static_cast<std::streamoff>(hole), std::ios::cur);
            hole = 0;
            out.write(chunk.data(), static_cast<std::streamsize>(got));
        }
        progress.update(reader.consumed(), reader.decoded());
        if (!out)
            break;
    }
    if (hole != 0 && out) {
        out.seekp(static_cast<std::streamoff>(hole - 1), std::ios::cur);
        out.put('\0');
    }
    out.close();
    if (!out)
        ioError(path, std::string("cannot write: ") + std::strerror(errno));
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
std::vector<std::string> identityLines(std::span<const std::uint8_t> image)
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

void reportTrailingProblems(ContainerReader& reader, const fs::path& path)
{
    for (const std::string& problem : reader.finish())
        warn(about(path, problem + " (talvek-pack verify checks the whole container)"));
}

} // namespace

int runList(const Arguments& arguments)
{
    arguments.expectPositional(1, "one FILE");
    fs::path path = arguments.positional()[0];
    Opened opened(path);
    ContainerReader& reader = opened.reader();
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
        for (const std::string& line : identityLines(opened.file().fileBytes()))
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
    Opened opened(path);
    ContainerReader& reader = opened.reader();
    std::error_code error;
    if (isLink(root))
        badInput(root, "is a link; extract writes into a real folder only");
    checkExtractFolder(root, path);
    fs::create_directories(root, error);
    if (error)
        ioError(root, "cannot make the folder: " + error.message());
    std::uint64_t bytes = 0;
    {
        Progress progress("extracting", reader.size(), true);
        try {
            while (std::optional<EntryHeader> entry = reader.next()) {
                std::string label = entryLabel(reader.entries(), entry->name);
                if (std::string why = extractionProblem(entry->name); !why.empty())
                    opened.failWith(label + " is refused: it " + why);
                fs::path target = root;
                std::vector<std::u16string_view> parts = nameComponents(entry->name);
                for (std::size_t i = 0; i < parts.size(); ++i) {
                    target /= *nameFromUnits(parts[i]);
                    FileKind kind = fileKind(target);
                    if (kind == FileKind::link)
                        badInput(target, "is a link; " + label + " is not written through it");
                    if (i + 1 == parts.size()) {
                        if (kind == FileKind::folder)
                            badInput(target, "is a folder where " + label + " is a file");
                        if (kind != FileKind::missing)
                            checkOutput(target, {{path, "the file being extracted from"}});
                        break;
                    }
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
