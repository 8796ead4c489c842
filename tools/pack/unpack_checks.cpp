// What the launcher would refuse, or would not keep, in unpack settings: checked when packing, by
// verify, and by clean before it trusts a kept folder's path.
#include "unpack_checks.h"

#include <algorithm>
#include <iterator>

#include "display.h"
#include "messages.h"
#include "names.h"

namespace talvek::pack {

namespace {

// "{TEMP}, {CACHE_DIR} or {HOME}".
std::string keptBases()
{
    std::string list;
    for (int base = 0; base < contract::keptBaseCount; ++base)
        list += (base == 0 ? "" : base + 1 == contract::keptBaseCount ? " or " : ", ") +
                braced(contract::keptBaseVariables[base]);
    return list;
}

// Where the values of the variables named come from (the version record, or the options that
// gave them when packing), and how to change them.
std::string valueNote(const std::vector<const PackedValue*>& values, const ProgramNaming& naming)
{
    // A name made of literal text has no value to explain, so the message gets no note.
    if (values.empty())
        return {};
    std::string note = " (", options;
    bool fromRecord = false;
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The table of packed values holds pointers to members of ProgramNaming: through them one
        // loop reads the flag and the text of whichever variable it is at.
        const bool given = naming.*(values[i]->given);
        // One value from the version record is enough for the note to offer --version-info as
        // well.
        fromRecord = fromRecord || !given;
        note += (i == 0 ? "" : ", ") + braced(values[i]->variable) + " is " +
                (given ? std::string("the value of ") + values[i]->option
                       : std::string(values[i]->source) + " of the version record the .exe carries");
        options += (i == 0 ? "" : ", ") + std::string(values[i]->option);
    }
    return note + "; give another with " + options + (fromRecord ? " or --version-info" : "") + ", or leave " +
           (values.size() == 1 ? braced(values[0]->variable) : std::string("them")) + " out of the path template)";
}

// Why Windows cannot make a folder of this name, or empty when it can: contract::folderNameProblem
// in words.
std::string folderNameWhy(std::u16string_view name)
{
    // The contract function fills these in: stored is the length left after Windows drops the
    // ending dots and spaces, at the index of the refused character. Each is read only in the case
    // it belongs to.
    std::uint64_t stored = 0, at = 0;
    switch (contract::folderNameProblem(name.data(), name.size(), stored, at)) {
    case contract::folderNameUsable:
        return {};
    case contract::folderNameEmpty:
        // Both an empty name and one such as "..." arrive here; the message tells them apart by
        // the text before dropping.
        return name.empty() ? "is empty"
                            : "names no folder of its own (Windows drops the dots and spaces that end a name, and "
                              "nothing is left)";
    case contract::folderNameTooLong:
        return "has " + std::to_string(stored) + " UTF-16 units once Windows drops the dots and spaces that end it, "
               "more than the " + std::to_string(contract::folderNameMaxUnits) + " a folder name holds";
    case contract::folderNameCharacter:
        return "holds " + characterShown(name[at]) + ", a character Windows refuses in a name";
    case contract::folderNameDevice:
        return "is a device name (CON, NUL, COM1 and the like, with or without an extension), which Windows opens as "
               "a device in any folder";
    }
    return {};
}

// why must be a phrase that goes on from a subject, as folderNameWhy returns it ("is empty"). It
// follows the name itself when that is literal, and "which" when values were put in, since then
// the user never typed the text that fails.
std::string folderNameProblem(std::u16string_view spec, const FolderName& name, const std::string& why,
                              const ProgramNaming& naming)
{
    std::string problem = "the folder name '" + displayText(name.text) + "' in '" + displayText(spec) + "' ";
    if (name.values.empty())
        return problem + why;
    return problem + "would be \"" + displayText(name.expanded) + "\", which " + why + valueNote(name.values, naming);
}

// Why a kept folder's template does not begin with one of the user's own folders, a backslash and
// a folder name, or empty when it does; `below` is then where its folder names start.
std::string keptPlaceProblem(std::u16string_view spec, std::size_t& below)
{
    // after receives how many units the base takes: for "{TEMP}\app" it is 6, so rest is "\app"
    // and below is 7, the start of "app".
    std::uint64_t after = 0;
    int base = contract::keptBaseOf(spec.data(), spec.size(), after);
    std::string why;
    if (base >= 0) {
        std::u16string_view rest = spec.substr(after);
        // Ending backslashes name no folder, so "{TEMP}\" is reported like "{TEMP}" alone.
        while (!rest.empty() && rest.back() == u'\\')
            rest.remove_suffix(1);
        // Set before the place is known to be good; callers may use it only when the result is
        // empty.
        below = after + 1;
        std::string shown = braced(contract::keptBaseVariables[base]);
        if (!rest.empty() && rest[0] == u'\\' && rest.size() > 1)
            return {};
        // rest is empty for a base alone; "{TEMP}app" gets the second text, because the name would
        // run on from the base's own.
        why = rest.empty() || rest[0] == u'\\' ? "names no folder below " + shown
                                               : "does not go on with a backslash after " + shown;
    } else if (spec.starts_with(u"\\\\")) {
        // Two backslashes are tested before one, as the test for a single backslash would match
        // them too.
        why = "is a share or a device path";
    } else if (spec.size() >= 2 && spec[1] == u':') {
        why = "begins with a drive";
    } else if (spec.starts_with(u"\\")) {
        why = "begins at the root of the current drive";
    } else if (spec.starts_with(u"{")) {
        // For "{PROGRAM}\x" the brace closes at 8, so 7 units from 1 give the bare name for the
        // lookup.
        why = "begins with " + braced(unpackVariableNamed(spec.substr(1, spec.find(u'}') - 1)));
    } else {
        why = "is relative";
    }
    return "a kept folder must lie below " + keptBases() + ", and '" + displayText(spec) + "' " + why +
           ". A kept folder is trusted on later runs, so it must lie in the user's own folders: a relative path "
           "depends on the current folder, {PROGRAM} and {PROGRAM_BASE} on how the program was typed, and other "
           "places (a drive, a share) may be open to other users. Begin the path template with " + keptBases() +
           ", a backslash and a folder name, as in '{CACHE_DIR}\\{COMPANY}\\{PRODUCT}'; or name {PID} or {TIME} for a "
           "new folder on every run, which may lie anywhere";
}

// Reports what is wrong with a kept folder's template: first its place, then its folder names one
// by one, then the length of them all. Problems are added to the list, so the user sees several at
// once.
void addKeptFolderProblems(const UnpackSpec& spec, const ProgramNaming& naming, std::vector<std::string>& problems)
{
    std::size_t below = 0;
    // Without a usable base there is no point from which to count folder names, so a wrong place
    // ends the check.
    if (std::string problem = keptPlaceProblem(spec.text, below); !problem.empty()) {
        problems.push_back(problem);
        return;
    }
    // text cannot be empty below: keptPlaceProblem has found a base, a backslash and something
    // other than a backslash after them, so the loop that trims the end stops there.
    std::u16string_view text = spec.text;
    std::uint64_t baseUnits = 0;
    // keptBaseOf is asked again just for the index, which cannot be negative after the check
    // above; baseUnits only satisfies the call.
    std::string base = braced(contract::keptBaseVariables[contract::keptBaseOf(text.data(), text.size(), baseUnits)]);
    // The launcher drops the backslashes that end the path.
    while (text.back() == u'\\')
        text.remove_suffix(1);
    std::uint64_t belowUnits = 0;
    for (const FolderName& name : folderNames(text, below, naming)) {
        // The 1 is the backslash before the name: "\Acme\Tool" below the base counts 1 + 4 + 1 + 4
        // = 10 units.
        belowUnits += 1 + name.expanded.size();
        for (std::string_view other : name.others)
            problems.push_back(
                "'" + displayText(spec.text) + "' names " + braced(other) + " below " + base + ": below its base, a kept "
                "folder's names may use only {COMPANY}, {PRODUCT} and {VERSION}, whose values are fixed when packing; " +
                braced(other) +
                (other == "PROGRAM" || other == "PROGRAM_BASE" ? " depends on how the program was typed"
                                                               : " is a whole path, not a folder name"));
        // A name with a variable that is not allowed has no final text yet, and has been reported
        // just above; judging it here would add a misleading second problem.
        if (name.others.empty())
            if (std::string why = folderNameWhy(name.expanded); !why.empty())
                problems.push_back(folderNameProblem(spec.text, name, why, naming));
    }
    // A path of exactly keptFolderUnits - 1 units still passes. The base's own length depends on
    // the user's machine and cannot be counted when packing.
    if (belowUnits > contract::keptFolderUnits - 1)
        problems.push_back("the kept folder's path below " + base + " would have " + std::to_string(belowUnits) +
                           " UTF-16 units, more than the " + std::to_string(contract::keptFolderUnits - 1) +
                           " the launcher holds for a kept folder's whole path, " + base + "'s own not counted (it "
                           "keeps room behind it for the names it makes beside the folder)");
}

// A folder per run may lie anywhere, but not where no run could make it: text that Windows refuses
// in any path, a device name.
void addPerRunProblems(const UnpackSpec& spec, const ProgramNaming& naming, std::vector<std::string>& problems)
{
    const std::u16string_view text = spec.text;
    // Starts at 0, so the drive or a leading variable is looked at as a name too, unlike in a kept
    // folder's check.
    for (const FolderName& name : folderNames(text, 0, naming)) {
        // Made only of literal text and packed values, this name is fully known now, so it gets
        // the whole check: length, device names and characters.
        if (name.others.empty() && !name.values.empty()) {
            if (std::string why = folderNameWhy(name.expanded); !why.empty())
                problems.push_back(folderNameProblem(text, name, why, naming));
            continue;
        }
        // The literal text, and the values the run puts into a name of its own.
        std::string why;
        for (std::size_t unit = 0; unit < name.text.size() && why.empty(); ++unit) {
            char16_t c = name.text[unit];
            if (c == u'{') {
                // Jumps to the closing brace, and the loop's own step goes past it. The template
                // must close every brace it opens, or unit would become npos and wrap to 0.
                unit = name.text.find(u'}', unit);
                continue;
            }
            // name.at is where the name starts in the template, so at is a position in the whole
            // text, from 0; messages add 1. In "C:\runs" the colon has at 1 and a letter before
            // it, and passes.
            std::size_t at = name.at + unit;
            bool driveColon = at == 1 && ((text[0] >= u'A' && text[0] <= u'Z') || (text[0] >= u'a' && text[0] <= u'z'));
            if (c == u':' && !driveColon)
                why = "holds ':' at unit " + std::to_string(at + 1) + ": a ':' belongs only after a drive letter at the "
                      "start (as in 'C:\\'), elsewhere Windows takes it for a file's stream";
            else if (c != u':' && refusedInNames(c))
                why = "holds " + characterShown(c) + " at unit " + std::to_string(at + 1) +
                      ", a character Windows refuses in a path";
        }
        // One problem per name is enough here: after a refused character in the literal text, its
        // values are not looked at.
        if (!why.empty()) {
            problems.push_back("the path template '" + displayText(text) + "' " + why + ", so no run could make its folder");
            continue;
        }
        // Has work only for a name that mixes packed values with variables filled in by the run.
        // The whole name is not known yet, so just the characters of each value can be judged, not
        // the length or a device name.
        for (const PackedValue* value : name.values) {
            const std::u16string& valueText = naming.*(value->text);
            auto refused = std::find_if(valueText.begin(), valueText.end(), refusedInNames);
            if (refused != valueText.end())
                problems.push_back(braced(value->variable) + " would be \"" + displayText(valueText) + "\", which holds " +
                                   characterShown(*refused) + ", a character Windows refuses in a name" +
                                   valueNote({value}, naming));
        }
        // A purely literal name gets the device test alone. The full check would refuse "C:" and
        // "..", which are proper parts of a path that may lie anywhere.
        if (name.values.empty() && name.others.empty() && contract::isDeviceName(name.text.data(), name.text.size()))
            problems.push_back(folderNameProblem(text, name, folderNameWhy(name.text), naming) +
                              ", so no run could make its folder");
    }
}

// The launcher starts the main program by the folder's path, a backslash and the program's name,
// within maxFirstEntryPathUnits. The template's own text and the values fixed when packing count;
// what a run puts in for the other variables is taken as empty, so that only a folder that leaves
// no run room is refused.
std::string programRoomProblem(const UnpackSpec& spec, const ProgramNaming& naming, std::span<const UnpackEntry> entries)
{
    // Without entries there is no main program whose path could be measured.
    if (entries.empty())
        return {};
    std::u16string_view text = spec.text;
    // The launcher drops the backslashes that end the path.
    while (!text.empty() && text.back() == u'\\')
        text.remove_suffix(1);
    const std::vector<FolderName> names = folderNames(text, 0, naming);
    // One backslash stands between neighbouring names. For "C:\runs\{PID}" that is 2, and the
    // names add 2 + 4 + 0, so the folder has 8 units; with a backslash and "app.exe" the path has
    // 16.
    std::size_t folderUnits = names.size() - 1;
    for (const FolderName& name : names)
        folderUnits += name.expanded.size();
    const std::size_t units = folderUnits + 1 + entries.front().name.size();
    if (units <= maxFirstEntryPathUnits)
        return {};
    return "the unpack folder's path has at least " + std::to_string(folderUnits) +
           " UTF-16 units before a run puts in its own values, and with a backslash and the main program \"" +
           displayText(entries.front().name) + "\" at least " + std::to_string(units) + ", more than the " +
           std::to_string(maxFirstEntryPathUnits) + " the launcher starts a program from";
}

} // namespace

// Collects the problems of a target without throwing, for packing and for settings read back. The
// value lengths come first, then the check for a kept or a per-run folder, then the room for the
// main program, and last the clash with the marker file.
std::vector<std::string> unpackTargetProblems(const UnpackSpec& spec, const ProgramNaming& naming,
                                              std::span<const UnpackEntry> entries)
{
    std::vector<std::string> problems;
    // The launcher reads all of them whenever it reads the settings, named or not.
    for (const PackedValue& value : packedValues) {
        const std::u16string& text = naming.*(value.text);
        if (text.size() > maxUnpackSpecUnits)
            problems.push_back("the text of " + braced(value.variable) + " (" + value.source + " of the version record "
                               "the .exe carries) has " + std::to_string(text.size()) + " UTF-16 units, more than the " +
                               std::to_string(maxUnpackSpecUnits) + " the launcher reads, whether the path template "
                               "names it or not: every start of the .exe would end with its header error; give a "
                               "shorter one with --version-info");
    }
    if (spec.kept)
        addKeptFolderProblems(spec, naming, problems);
    else
        addPerRunProblems(spec, naming, problems);
    // Said only when nothing else is wrong: a folder too long for the launcher's own limits is
    // one problem, not two.
    if (problems.empty())
        if (std::string problem = programRoomProblem(spec, naming, entries); !problem.empty())
            problems.push_back(problem);
    if (spec.kept) {
        // The array's terminating null is left out, or no entry's name could match. Both sides go
        // through windowsFoldKey, so the comparison does not hang on the exact spelling.
        const std::u16string marker = windowsFoldKey(std::u16string(std::begin(contract::keptMarkerName),
                                                                    std::end(contract::keptMarkerName) - 1));
        for (const UnpackEntry& entry : entries)
            if (windowsFoldKey(entry.name) == marker)
                problems.push_back("the entry \"" + displayText(entry.name) + "\" takes the name of the file that marks "
                                   "a kept folder complete; rename it or leave it out with --exclude");
    }
    return problems;
}

void checkUnpackTarget(const UnpackSpec& spec, const ProgramNaming& naming, std::span<const UnpackEntry> entries)
{
    // All problems go into one message, one to a line, so that they can be put right together;
    // with none, the function just returns.
    std::vector<std::string> problems = unpackTargetProblems(spec, naming, entries);
    for (std::string& problem : problems)
        problem = "--unpack-to: " + problem;
    if (!problems.empty())
        badInput(joinLines(problems));
}

// Compares settings read from a packed file with the data attached to it: the identity, the kept
// flag against the template, the target itself and the entry list. A failed comparison does not
// stop the later ones.
std::vector<std::string> unpackSettingsProblems(const UnpackSettings& settings, std::uint64_t identity,
                                                std::span<const UnpackEntry> entries)
{
    std::vector<std::string> problems;
    if (settings.identity != identity)
        problems.push_back("the unpack settings name the payload " + identityText(settings.identity) +
                           ", but the attached data is " + identityText(identity) +
                           " (the launcher would take a kept folder of another payload for its own)");
    try {
        UnpackSpec spec = parseUnpackSpec(settings.spec);
        // parseUnpackSpec works out kept from the template: naming {PID} or {TIME} means a folder
        // per run, naming neither means a kept one. The stored flag has to agree.
        if (spec.kept != settings.kept)
            problems.push_back(std::string("the unpack settings' kept-folder flag is ") + (settings.kept ? "set" : "clear") +
                               ", but the path template '" + displayText(settings.spec) + "' " +
                               (settings.kept ? "names {PID} or {TIME}" : "names neither {PID} nor {TIME}"));
        // The launcher goes by the flag.
        spec.kept = settings.kept;
        // Uses the entries the settings list, not the attached ones; whether the two lists agree
        // is checked separately below.
        for (const std::string& problem : unpackTargetProblems(spec, settings.naming, settings.entries))
            problems.push_back("the unpack settings: " + problem);
    } catch (const Error& error) {
        // An unreadable template skips the target checks, but the entry lists are still compared.
        problems.push_back(std::string("the unpack settings' spec is unusable: ") + error.what());
    }
    // The first few differences say enough; a wholly different list would bury the rest.
    constexpr std::size_t shown = 5;
    std::size_t differences = 0;
    // Entries are matched by position, so one missing at the front makes those after it differ
    // too. What the longer list has beyond common shows only in the count at the end.
    const std::size_t common = std::min(settings.entries.size(), entries.size());
    for (std::size_t i = 0; i < common; ++i) {
        const UnpackEntry& listed = settings.entries[i];
        const UnpackEntry& actual = entries[i];
        if (listed.name == actual.name && listed.size == actual.size)
            continue;
        // Counting goes on after the limit: with 8 differences, 5 are written out and the line
        // after the loop speaks of 3 more.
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
