/*
 * Turns an application folder into the list of files to pack, with their names, sizes and
 * warnings, before any file data is packed. planFolder parses the exclude patterns, works out the
 * main program's name, then lets a Walker go through the folder recursively. Problems met on the
 * way are gathered in the Walker and thrown together, so one run shows as many as possible. After
 * that the main program is moved to the front, the other files are sorted, and the warnings and
 * stream size are computed from the finished list. Those last steps need the walk to have
 * succeeded, since they rely on a complete list with the main program first.
 */
#include "plan.h"

#include <algorithm>
#include <map>
#include <system_error>

#include "messages.h"
#include "names.h"
#include "display.h"
#include "utf.h"
#include "pe_program.h"

namespace talvek::pack {

namespace {

// The part of the typical target directory that is the temp folder itself.
constexpr std::size_t targetDirectorySuffixUnits = std::u16string_view(u"\\onefile_4294967295_133584336000000000").size();

// Whether `path`, relative to the folder with backslashes between components, matches an
// --exclude pattern in the same form: "*" stands for any run of characters within one component,
// "?" for one character, "**" for any run that may cross components (so "**/x", given with a
// slash, matches "x" at any depth). Characters compare exactly.
bool matchesExclude(std::u16string_view pattern, std::u16string_view path)
{
    // Plain characters and "?" are consumed in step from both strings; a wildcard tries its
    // possible lengths by recursion on what remains.
    while (!pattern.empty()) {
        if (pattern.starts_with(u"**")) {
            pattern.remove_prefix(2);
            // "**" followed by a separator may also stand for no folder at all.
            if (pattern.starts_with(u'\\') && matchesExclude(pattern.substr(1), path))
                return true;
            // The bound is inclusive, so "**" may also swallow the whole rest of the path, or
            // nothing.
            for (std::size_t skip = 0; skip <= path.size(); ++skip)
                if (matchesExclude(pattern, path.substr(skip)))
                    return true;
            return false;
        }
        if (pattern.front() == u'*') {
            pattern.remove_prefix(1);
            // The rest of the pattern is tried before the stop at a backslash, so "*" can end just
            // in front of a separator but not cross it. "*.pdb" matches "app.pdb" after skipping 3
            // units; for "bin\app.pdb" it gives up at the backslash.
            for (std::size_t skip = 0;; ++skip) {
                if (matchesExclude(pattern, path.substr(skip)))
                    return true;
                if (skip == path.size() || path[skip] == u'\\')
                    return false;
            }
        }
        if (path.empty() || (pattern.front() == u'?' ? path.front() == u'\\' : pattern.front() != path.front()))
            return false;
        pattern.remove_prefix(1);
        path.remove_prefix(1);
    }
    // The whole path must be used up: "bin" does not match "bin\x". Excluding a folder still
    // leaves out its contents, because the walk does not enter it.
    return path.empty();
}

// An --exclude pattern as given and as it is matched.
struct Exclude {
    // Kept as the user typed it, for messages.
    std::string given;
    std::u16string pattern;
    // Set during the walk; a pattern still unused afterwards earns a warning.
    bool used = false;
};

// Brings patterns into the form of the walk's names: backslashes, no leading ".\" and none at the
// end. "./logs/" becomes ".\logs\", then "logs\", then "logs". A pattern with nothing left, such
// as "./", is refused.
std::vector<Exclude> parseExcludes(const std::vector<std::string>& texts)
{
    std::vector<Exclude> excludes;
    for (const std::string& text : texts) {
        std::optional<std::u16string> units = utf8ToUtf16(text);
        if (!units)
            badInput("--exclude \"" + displayBytes(text) + "\" is not valid UTF-8");
        // Must come before the check for a leading ".\", so that "./" is recognized too.
        std::replace(units->begin(), units->end(), u'/', u'\\');
        if (units->starts_with(u".\\"))
            units->erase(0, 2);
        while (!units->empty() && units->back() == u'\\')
            units->pop_back();
        if (units->empty())
            badInput("--exclude \"" + text + "\" names no path below the folder");
        excludes.push_back({text, *units});
    }
    return excludes;
}

// Fills the plan's files and gathers problems instead of stopping at the first. It holds
// references to the plan and the patterns, so both must outlive it, and the pattern list must not
// grow while a pointer from exclusion() is in use.
class Walker {
public:
    Walker(PackPlan& plan, std::vector<Exclude>& excludes) : plan_(plan), excludes_(excludes) {}

    // The pattern that leaves `name` out, or null.
    Exclude* exclusion(std::u16string_view name)
    {
        for (Exclude& exclude : excludes_)
            if (matchesExclude(exclude.pattern, name))
                return &exclude;
        return nullptr;
    }

    // Returns whether any file lies below dir.
    bool walk(const fs::path& dir, const std::u16string& prefix)
    {
        std::vector<FolderEntry> entries;
        try {
            entries = listFolder(dir);
        } catch (const std::system_error& error) {
            ioProblem(about(dir, "cannot read the folder: " + error.code().message()));
            // The parent then notes this folder as one without files, but the recorded problem
            // makes failIfAny throw before such warnings are written.
            return false;
        }
        bool anyFile = false;
        for (const FolderEntry& entry : entries) {
            fs::path path = dir / entry.name;
            std::optional<std::u16string> units = nameUnits(entry.name);
            std::string shown = displayPath(path);
            // Without UTF-16 units there is no name to match or check, so this comes even before
            // the exclusion.
            if (!units) {
                problem(shown + ": the name is not valid UTF-8, so it has no Windows spelling");
                continue;
            }
            std::u16string name = prefix.empty() ? *units : prefix + u"\\" + *units;
            // Exclusion precedes the remaining checks, so a link, a name Windows refuses or a
            // clashing name can be left out to make the folder packable. A folder left out is not
            // entered, and an excluded file does not count as a file of its parent.
            if (Exclude* exclude = exclusion(name)) {
                exclude->used = true;
                continue;
            }
            if (std::string why = windowsNameProblem(*units); !why.empty())
                problem(shown + ": the name " + why);
            if (name.size() > maxEntryNameUnits)
                problem(shown + ": the name below the folder is " + std::to_string(name.size()) +
                        " UTF-16 units long; the launcher takes at most " + std::to_string(maxEntryNameUnits));
            // The whole name below the folder is folded, so "Readme.txt" and "README.TXT" clash
            // when they share a folder but not when they lie in different ones. Folders take part
            // as well. The first spelling stays in the map and is shown in the message.
            auto [existing, added] = seen_.emplace(windowsFoldKey(name), name);
            if (!added)
                problem(shown + ": \"" + displayText(name) + "\" and \"" + displayText(existing->second) +
                        "\" would be the same name on Windows, which ignores case");
            // Reached even when the name had a problem, so a badly named folder is still walked
            // and its contents are reported in the same run.
            switch (entry.kind) {
            case FileKind::link:
                problem(shown + ": is a symbolic link or junction; links are not followed, put the file or folder itself there");
                break;
            case FileKind::folder:
                if (walk(path, name)) {
                    anyFile = true;
                } else {
                    // Report the outermost folder without files only.
                    std::erase_if(emptyFolders_, [&](const std::u16string& inner) {
                        // The backslash test keeps siblings apart: for "a\b" the entry "a\b\c" is
                        // dropped, but "a\bc" stays.
                        return inner.size() > name.size() && inner.compare(0, name.size(), name) == 0 &&
                               inner[name.size()] == u'\\';
                    });
                    emptyFolders_.push_back(name);
                }
                break;
            case FileKind::file:
                // Set before the file is opened, so a folder whose one file cannot be read is not
                // called empty.
                anyFile = true;
                try {
                    InputFile file(path);
                    // Opened for its stamp and to find unreadable files early. The data is read
                    // later, when streamFile compares this stamp with the file's state.
                    plan_.files.push_back({path, name, file.stamp()});
                } catch (const std::system_error& failure) {
                    ioProblem(about(path, failure.code().message()));
                }
                break;
            case FileKind::missing:
                ioProblem(about(path, "vanished while the folder was read"));
                break;
            case FileKind::other:
                problem(shown + ": is not a regular file or folder (a device, pipe or socket)");
                break;
            }
        }
        return anyFile;
    }

    void problem(std::string message) { problems_.push_back(std::move(message)); }
    void ioProblem(std::string message)
    {
        ioProblems_.push_back(std::move(message));
    }

    // Throws one error holding all messages, problems of the input ahead of I/O failures. Its
    // fault is I/O only when there is no input problem at all.
    void failIfAny() const
    {
        std::vector<std::string> all = problems_;
        all.insert(all.end(), ioProblems_.begin(), ioProblems_.end());
        if (all.empty())
            return;
        throw Error(problems_.empty() ? Fault::io : Fault::badInput, joinLines(all));
    }

    std::vector<std::u16string> emptyFolders() const
    {
        // Sorted so that the warnings do not depend on the order of the walk.
        std::vector<std::u16string> sorted = emptyFolders_;
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    }

private:
    PackPlan& plan_;
    std::vector<Exclude>& excludes_;
    // From the case-folded name to the spelling met first.
    std::map<std::u16string, std::u16string> seen_;
    std::vector<std::u16string> emptyFolders_;
    std::vector<std::string> problems_;
    std::vector<std::string> ioProblems_;
};

// Windows's classic path limit, the terminator included: programs without long-path support cannot
// open a path of this many units or more.
constexpr std::size_t classicPathLimit = 260;

// Reports a main program that the launcher could not start: anything but a Windows program. Of
// one it can start, its subsystem, which chooses the default template.
void checkMainProgram(const fs::path& path, const std::u16string& name, const std::string& shown, Walker& walker,
                      pe::Subsystem& subsystem)
{
    std::vector<std::uint8_t> head(pe::programHeadBytes);
    std::size_t got = 0;
    try {
        InputFile file(path);
        // A read may deliver less than asked for, so it is repeated until the head is full or the
        // file ends.
        while (got < head.size()) {
            std::size_t more = file.read(reinterpret_cast<char*>(head.data()) + got, head.size() - got);
            if (more == 0)
                break;
            got += more;
        }
    } catch (const std::system_error&) {
        return; // The walk reports a file it cannot read.
    }
    // A file shorter than the head is cut to what was read, so the buffer's zero filling is not
    // judged as part of the program.
    head.resize(got);
    if (std::string problem = pe::programProblem(head, name); !problem.empty())
        walker.problem(shown + ": " + problem);
    else
        subsystem = pe::programSubsystem(head).value_or(pe::Subsystem::gui);
}

// A warning when some entry's path below a typical temp folder reaches the classic limit.
std::optional<std::string> longPathWarning(const std::vector<SourceFile>& files)
{
    // The 1 is the backslash between the target folder and the entry's name.
    const std::size_t base = typicalTargetDirectory.size() + 1;
    const SourceFile* longest = nullptr;
    std::size_t reaching = 0;
    for (const SourceFile& file : files) {
        // The limit counts the terminator, so a path of 259 units still fits and one of 260 is
        // reported.
        if (base + file.name.size() < classicPathLimit)
            continue;
        ++reaching;
        if (longest == nullptr || file.name.size() > longest->name.size())
            longest = &file;
    }
    if (longest == nullptr)
        return std::nullopt;
    return counted(reaching, "entry", "entries") + " would have a path of " +
           std::to_string(classicPathLimit) + " UTF-16 units or more below a typical temp folder (" +
           displayText(typicalTargetDirectory) + "\\, " + std::to_string(base) + " units), the longest \"" +
           displayText(longest->name) + "\" with " + std::to_string(base + longest->name.size()) +
           "; Windows programs without long-path support (the packed program, perhaps) cannot open such paths: "
           "shorter names or fewer folder levels help";
}

// The main program's name below appDir as the launcher will see it, or a reason why there is none;
// `subsystem` gets the program's subsystem.
std::u16string mainProgramName(const fs::path& appDir, const fs::path& mainProgram, Walker& walker,
                               pe::Subsystem& subsystem)
{
    fs::path::string_type text = mainProgram.native();
#ifndef _WIN32
    // Windows spellings are welcome on Linux too: a backslash cannot be part of a packed name.
    std::replace(text.begin(), text.end(), '\\', '/');
#endif
    fs::path given(text);
    fs::path folder = absoluteLexical(appDir);
    // A relative --main is taken from the application folder, not from the current directory.
    fs::path candidate = absoluteLexical(given.is_absolute() ? given : folder / given);
    fs::path relative = candidate.lexically_relative(folder);
    std::string shown = "--main " + displayPath(mainProgram);
    // For the folder "/work/app", "../other/x.exe" gives a relative path starting with "..", which
    // is refused. An empty result means the two paths have no relation, and "." is the folder
    // itself.
    if (relative.empty() || relative == "." || *relative.begin() == "..") {
        walker.problem(shown + ": lies outside the application folder " + displayPath(appDir));
        return {};
    }
    switch (fileKind(candidate)) {
    case FileKind::missing:
        walker.problem(shown + ": there is no such file in " + displayPath(appDir));
        return {};
    case FileKind::folder:
        walker.problem(shown + ": is a folder, not a file");
        return {};
    case FileKind::file:
        break;
    default:
        return {}; // The walk reports links and special files.
    }
    // Joined with backslashes like the walk's names, so it can be matched against the exclude
    // patterns and looked up among the planned files.
    std::u16string name;
    for (const fs::path& component : relative) {
        std::optional<std::u16string> units = nameUnits(component);
        if (!units)
            return {}; // The walk reports names that are not UTF-8.
        name += (name.empty() ? u"" : u"\\") + *units;
    }
    checkMainProgram(candidate, name, shown, walker, subsystem);
    return name;
}

} // namespace

// "app.exe" has 7 units, so its header counts 2 * 8 + 8 = 24 bytes. This must stay in step with
// what appendEntryHeader writes, since the stream size is built from it.
std::uint64_t recordHeaderBytes(const std::u16string& name)
{
    return 2 * (name.size() + 1) + 8;
}

PackPlan planFolder(const fs::path& appDir, const fs::path& mainProgram, const std::vector<std::string>& excludeTexts)
{
    // A bad pattern fails at once, before the folder is looked at.
    std::vector<Exclude> excludes = parseExcludes(excludeTexts);
    std::error_code error;
    fs::file_status status = fs::status(appDir, error);
    if (!fs::exists(status))
        badInput(appDir, "there is no such folder");
    if (!fs::is_directory(status))
        badInput(appDir, "is not a folder");

    PackPlan plan;
    Walker walker(plan, excludes);
    // Runs before the walk but reports into the same list, so a wrong --main and problems in the
    // folder appear together.
    std::u16string mainName = mainProgramName(appDir, mainProgram, walker, plan.mainSubsystem);
    // An empty name means the main program was already found unusable, so there is nothing to test
    // against the patterns.
    if (const Exclude* exclude = mainName.empty() ? nullptr : walker.exclusion(mainName))
        walker.problem("--main " + displayPath(mainProgram) + ": is left out by --exclude \"" + exclude->given +
                       "\"; the main program must be packed");
    walker.walk(appDir, u"");
    walker.failIfAny();

    // Compared by folded name, because --main may be typed in another case than the file's name on
    // disk.
    std::u16string mainKey = windowsFoldKey(mainName);
    auto main = std::find_if(plan.files.begin(), plan.files.end(),
                             [&](const SourceFile& file) { return windowsFoldKey(file.name) == mainKey; });
    // Still possible after the checks above: with "bin\app.exe" as the main program and "bin"
    // excluded, the pattern does not match the full name, yet the walk never enters the folder.
    if (main == plan.files.end())
        badInput("--main " + displayPath(mainProgram) + ": not found among the files of " + displayPath(appDir));
    // The launcher starts the first entry, so the main program must come first. The sort begins
    // after it and gives the rest an order independent of how the folder was listed.
    std::iter_swap(plan.files.begin(), main);
    std::sort(plan.files.begin() + 1, plan.files.end(),
              [](const SourceFile& a, const SourceFile& b) { return a.name < b.name; });

    for (const Exclude& exclude : excludes)
        if (!exclude.used)
            plan.warnings.push_back("--exclude \"" + exclude.given + "\" matches nothing below " + displayPath(appDir));
    for (const std::u16string& folder : walker.emptyFolders())
        plan.warnings.push_back("the folder \"" + displayText(folder) +
                                "\" holds no files and is not carried (the container holds files only)");
    std::size_t typical = typicalTargetDirectory.size() + 1 + plan.files.front().name.size();
    if (typical > maxFirstEntryPathUnits) {
        // The units that do not depend on the temp folder: for "app.exe", 1 + 7 + 38 = 46, where
        // 38 is the length of the typical folder suffix. What the limit leaves beyond them is the
        // longest temp path that still works.
        std::size_t fixed = 1 + plan.files.front().name.size() + targetDirectorySuffixUnits;
        // "C:\x" is about the shortest temp folder there is.
        std::string where = fixed + 4 > maxFirstEntryPathUnits
                                ? "the packed program cannot start below any temp folder"
                                : "the packed program starts only where the temp folder's path has at most " +
                                      std::to_string(maxFirstEntryPathUnits - fixed) + " units";
        plan.warnings.push_back(
            "the main program's path would be " + std::to_string(typical) + " UTF-16 units below a typical temp folder (" +
            displayText(typicalTargetDirectory) + "\\...), " + std::to_string(typical - maxFirstEntryPathUnits) +
            " more than the launcher's limit of " + std::to_string(maxFirstEntryPathUnits) + "; " + where +
            "; a shorter name or a main program nearer the top of the folder helps");
    }

    if (std::optional<std::string> warning = longPathWarning(plan.files))
        plan.warnings.push_back(*warning);

    // Counts the whole stream, not just file data: one "app.exe" of 1000 bytes gives 2 + 24 + 1000
    // = 1026, against 1000 data bytes. The frame writer is given this total before the first byte,
    // so a change to what writeContainer puts in the stream must be matched here.
    plan.streamBytes = 2;
    for (const SourceFile& file : plan.files) {
        plan.dataBytes += file.stamp.size;
        plan.streamBytes += recordHeaderBytes(file.name) + file.stamp.size;
    }
    return plan;
}

} // namespace talvek::pack
