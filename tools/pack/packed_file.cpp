/*
 * Verifies an opened packed file and words findings about it for the user. verifyPacked takes the
 * reader once through the container, collecting names, sizes and problems, and then, for an
 * executable, compares the unpack settings, the frame table and the main program's fixed arguments
 * with what that pass found. The checks of the embedded data therefore depend on the pass being
 * complete. The smaller functions supply the text for entry labels, the signature, the frame count
 * and trailing data.
 */
#include "packed_file.h"

#include <set>
#include <vector>

#include "display.h"
#include "main_arguments.h"
#include "names.h"
#include "packed_exe_reader.h"
#include "pe_face.h"
#include "pe_program.h"
#include "progress.h"
#include "unpack_checks.h"

namespace talvek::pack {

namespace {

// How much of an entry verify decodes at a time.
constexpr std::size_t skipChunk = 64 * 1024;

} // namespace

// Numbers count from 1, as reader.entries() does once next() has returned an entry; a list index
// needs 1 added first.
std::string entryLabel(std::uint64_t number, const std::u16string& name)
{
    return "entry " + std::to_string(number) + " \"" + displayText(name) + "\"";
}

std::string signatureText(std::span<const std::uint8_t> image)
{
    const std::uint32_t size = pe::certificateTableSize(image);
    if (size == 0)
        return "none";
    return "Authenticode certificate table, " + std::to_string(size) +
           " bytes (not checked here: osslsigncode verify or signtool verify checks it)";
}

// Judges the entry the reader has just moved to, so it must be called right after next() gave the
// first entry. It consumes up to pe::programHeadBytes of the data, and the caller reads on from
// there.
std::string firstEntryProblem(ContainerReader& reader, const EntryHeader& entry)
{
    std::vector<char> head(pe::programHeadBytes);
    std::size_t got = 0;
    // One read may give less than was asked for. A short entry ends the loop at 0, and then only
    // the bytes really filled are judged below.
    while (got < head.size()) {
        std::size_t more = reader.read({head.data() + got, head.size() - got});
        if (more == 0)
            break;
        got += more;
    }
    std::string problem = programPathProblem(entry.name);
    if (problem.empty())
        problem = pe::programProblem({reinterpret_cast<const std::uint8_t*>(head.data()), got}, entry.name);
    return problem.empty() ? problem : entryLabel(1, entry.name) + ", the program the launcher starts, " + problem;
}

std::string framesText(const ContainerReader& reader)
{
    // Fewer than two frames give an empty text, while 3 give ", in 3 frames", ready to append to a
    // line.
    std::size_t frames = reader.frameStarts().size();
    return frames < 2 ? "" : ", in " + std::to_string(frames) + " frames";
}

void reportTrailingProblems(ContainerReader& reader, const fs::path& path)
{
    // These are only warnings here; verifyPacked counts the same findings as problems and fails on
    // them.
    for (const std::string& problem : reader.finish())
        warn(about(path, problem + " (talvek-pack verify checks the whole container)"));
}

namespace {

// Where a frame table differs from what the container holds: the launcher would find the same and
// fail to decode, as it does for a damaged frame.
std::vector<std::string> frameTableProblems(const FrameTable& table, const FrameTable& actual)
{
    std::vector<std::string> problems;
    if (table.frames != actual.frames) {
        std::size_t frame = 0;
        // Stops at the first frame that differs or at the end of the shorter list. A table of 3
        // frames matching the first 3 of 5 is said to end after 3 frames; a table of 5 whose first
        // 3 match all of 3 has its frame 4 named.
        while (frame < table.frames.size() && frame < actual.frames.size() && table.frames[frame] == actual.frames[frame])
            ++frame;
        std::string where = frame < table.frames.size()
                                ? "its frame " + std::to_string(frame + 1) + " at bytes " +
                                      std::to_string(table.frames[frame].compressedOffset) + " and " +
                                      std::to_string(table.frames[frame].streamOffset)
                                : "it ends after " + counted(table.frames.size(), "frame", "frames");
        problems.push_back("the frame table lists " + counted(table.frames.size(), "frame", "frames") + " where the " +
                           "attached data holds " + std::to_string(actual.frames.size()) + "; " + where +
                           " (compressed and decoded offsets) does not match, and the launcher would refuse to "
                           "decode the attached data");
    }
    if (table.entries != actual.entries) {
        std::size_t entry = 0;
        while (entry < table.entries.size() && entry < actual.entries.size() &&
               table.entries[entry] == actual.entries[entry])
            ++entry;
        problems.push_back("the frame table's entry list differs from the attached data's " +
                           (entry < table.entries.size() ? "at its " + entryLabel(entry + 1, table.entries[entry].name)
                                                         : "after its last entry") +
                           ", and the launcher would refuse to decode the attached data");
    }
    return problems;
}

} // namespace

// Needs a reader from which no entry has been taken yet: otherwise the first-entry check is
// skipped and entries falls short of the container. The result is the sum of the sizes in the
// entry headers, given only when problems stays empty.
std::uint64_t verifyPacked(PackedFile& packed)
{
    ContainerReader& reader = packed.reader();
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
                // A repeat is warned about but not added to problems, so it does not make the
                // verification fail by itself.
                if (!seen.insert(windowsFoldKey(entry->name)).second)
                    warn(about(packed.path(), entryLabel(reader.entries(), entry->name) +
                                                  " repeats an earlier name; the later entry replaces the earlier file"));
                bytes += entry->size;
                entries.push_back({entry->name, entry->size});
                if (reader.entries() == 1)
                    if (std::string problem = firstEntryProblem(reader, *entry); !problem.empty())
                        problems.push_back(problem);
                std::vector<char> skip(skipChunk);
                while (reader.read(skip) != 0)
                    progress.update(reader.consumed(), reader.decoded());
            }
            std::vector<std::string> trailing = reader.finish();
            problems.insert(problems.end(), trailing.begin(), trailing.end());
        } catch (const Error& error) {
            progress.finish();
            packed.fail(error);
        }
    }
    if (reader.entries() == 0)
        problems.push_back("holds no entries, so the launcher has no program to start");
    // The settings, the frame table and the fixed arguments have a try block each, so a malformed
    // one adds its message and the others are still checked.
    if (packed.file().inExecutable()) {
        try {
            if (std::optional<UnpackSettings> settings = unpackSettingsOf(packed.file().fileBytes())) {
                std::vector<std::string> differ =
                    unpackSettingsProblems(*settings, payloadIdentity(packed.file().bytes()), entries);
                problems.insert(problems.end(), differ.begin(), differ.end());
            }
        } catch (const Error& error) {
            problems.push_back(error.what());
        }
        try {
            if (std::optional<FrameTable> table = frameTableOf(packed.file().fileBytes())) {
                // The expected table is built from this reading, so the comparison has to come
                // after the loop that fills entries.
                std::vector<std::string> differ = frameTableProblems(*table, {reader.frameStarts(), entries});
                problems.insert(problems.end(), differ.begin(), differ.end());
            }
        } catch (const Error& error) {
            problems.push_back(error.what());
        }
    }
    if (packed.file().inExecutable()) {
        try {
            if (std::optional<MainArguments> arguments = mainArgumentsOf(packed.file().fileBytes())) {
                if (std::string problem = mainArgumentsProblem(arguments->text); !problem.empty())
                    problems.push_back("the main program's fixed arguments: " + problem);
                // An empty list has no front(), so it counts as depth 0. For bin\app.exe the depth
                // is 1, and arguments recorded with 0 would be reported.
                const std::uint32_t depth = entries.empty() ? 0 : mainProgramDepth(entries.front().name);
                if (arguments->depth != depth)
                    problems.push_back("the main program's fixed arguments place the main program " +
                                       std::to_string(arguments->depth) + " folders below the application folder, "
                                       "but its entry is " + std::to_string(depth) + " folders deep (the launcher would "
                                       "take another folder for {APP_DIR})");
            }
        } catch (const Error& error) {
            problems.push_back(error.what());
        }
    }
    // Everything collected goes into one error, so a single run shows all these findings.
    if (!problems.empty())
        badInput(packed.path(), joinLines(problems));
    return bytes;
}

} // namespace talvek::pack
