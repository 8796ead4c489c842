// The path template of --unpack-to: its syntax, checked as the launcher reads it, and the one walk
// over its folder names that puts in the values fixed when packing.
#include "path_template.h"

#include <algorithm>

#include "display.h"
#include "messages.h"
#include "pe_face.h"

namespace talvek::pack {

namespace {

// Quotes the text it is handed in full, so a caller with an overlong template passes a shortened
// piece.
[[noreturn]] void badSpec(std::u16string_view spec, const std::string& problem)
{
    badInput("--unpack-to: " + problem + " in '" + displayText(spec) + "'");
}

std::string knownVariables()
{
    std::string list;
    for (const char* variable : contract::pathVariables)
        list += (list.empty() ? "" : ", ") + braced(variable);
    return list;
}

} // namespace

std::string braced(std::string_view variable)
{
    return "{" + std::string(variable) + "}";
}

// Returning the contract's own spelling lets callers compare with "PID" or "COMPANY" exactly,
// whatever case the template used.
std::string_view unpackVariableNamed(std::u16string_view name)
{
    int variable = contract::pathVariableIndex(name.data(), name.size());
    return variable < 0 ? std::string_view() : contract::pathVariables[variable];
}

// Checks emptiness, length and slashes first, then makes one pass in which `open` holds the
// position of a "{" still waiting for its "}", or npos. Positions in messages count from 1. The
// first problem found is thrown; nothing is gathered.
UnpackSpec parseUnpackSpec(std::u16string_view spec)
{
    if (spec.empty())
        badInput("--unpack-to: the path template is empty; give a folder such as "
                 "'{CACHE_DIR}\\{COMPANY}\\{PRODUCT}\\{VERSION}'");
    // Quotes the first 40 units, enough to recognize the template without printing all of it.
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
            // In "{PID}" the brace opens at 0 and closes at 4, so the name is the 3 units from 1
            // on.
            std::u16string_view name = spec.substr(open + 1, i - open - 1);
            open = std::u16string_view::npos;
            if (name.empty())
                badSpec(spec, "an empty variable name {}");
            std::string_view variable = unpackVariableNamed(name);
            if (variable.empty())
                badSpec(spec, "unknown variable {" + displayText(name) + "} (the variables are " + knownVariables() + ")");
            // These two values differ from run to run, so a template naming either cannot lead
            // back to the same folder and is not kept.
            perRun = perRun || variable == "PID" || variable == "TIME";
            parsed.namesCompany = parsed.namesCompany || variable == "COMPANY";
            parsed.namesProduct = parsed.namesProduct || variable == "PRODUCT";
            parsed.namesVersion = parsed.namesVersion || variable == "VERSION";
        }
    }
    if (open != std::u16string_view::npos)
        badSpec(spec, "the variable name opened at unit " + std::to_string(open + 1) + " is not closed");
    parsed.kept = !perRun;
    return parsed;
}

ProgramNaming namingOf(const std::optional<std::vector<std::uint8_t>>& versionRecord, const GivenNaming& given)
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
    // A given value replaces the record's even when it is an empty string, since having a value is
    // what counts. The order here must follow the fields of ProgramNaming, whose two groups of
    // three have the same type within each group.
    return {given.company.value_or(company),
            given.product.value_or(product),
            given.version.value_or(productVersion + u"-" + fileVersion),
            given.company.has_value(),
            given.product.has_value(),
            given.version.has_value()};
}

// The pointer leads into the constant table, so it stays valid, and two lookups of one variable
// give the same address; folderNames relies on that to drop repeats.
const PackedValue* packedValue(std::string_view variable)
{
    for (const PackedValue& value : packedValues)
        if (value.variable == variable)
            return &value;
    return nullptr;
}

// The `text` views point into `spec`, whose characters must outlive the result. With company
// "Foo", the template "{COMPANY}\run-{PID}" gives the names "Foo" and "run-": a variable known
// only at run time is listed in `others` and adds nothing to `expanded`.
std::vector<FolderName> folderNames(std::u16string_view spec, std::size_t from, const ProgramNaming& naming)
{
    std::vector<FolderName> names;
    for (std::size_t at = from;;) {
        // Without a further backslash find gives npos, which the minimum turns into the end of the
        // template. A template ending in a backslash therefore yields an empty last name.
        std::size_t end = std::min(spec.find(u'\\', at), spec.size());
        FolderName name{at, spec.substr(at, end - at), {}, {}, {}};
        for (std::size_t unit = 0; unit < name.text.size(); ++unit) {
            if (name.text[unit] != u'{') {
                name.expanded.push_back(name.text[unit]);
                continue;
            }
            // Names hold no backslash: every one is a variable, and every "{" is closed.
            std::size_t close = name.text.find(u'}', unit);
            std::string_view variable = unpackVariableNamed(name.text.substr(unit + 1, close - unit - 1));
            // Jumps to the closing brace; the loop's increment then moves past it.
            unit = close;
            if (const PackedValue* value = packedValue(variable)) {
                // The value is added at every mention, while the lists of variables hold each one
                // once.
                name.expanded += naming.*(value->text);
                if (std::find(name.values.begin(), name.values.end(), value) == name.values.end())
                    name.values.push_back(value);
            } else if (std::find(name.others.begin(), name.others.end(), variable) == name.others.end()) {
                name.others.push_back(variable);
            }
        }
        names.push_back(std::move(name));
        if (end == spec.size())
            return names;
        at = end + 1;
    }
}

// For "{TEMP}\tool\{VERSION}\" and the version "1-2", the base is "TEMP" and the part below it
// "tool\1-2". The base's index is used unchecked, which is why the template must have passed the
// target checks first.
KeptFolderPath keptFolderPath(std::u16string_view spec, const ProgramNaming& naming)
{
    std::uint64_t after = 0;
    const int base = contract::keptBaseOf(spec.data(), spec.size(), after);
    KeptFolderPath path{contract::keptBaseVariables[base], {}};
    // The launcher drops the backslashes that end the path.
    while (!spec.empty() && spec.back() == u'\\')
        spec.remove_suffix(1);
    // Starts one unit beyond the base variable, so the backslash after it does not produce an
    // empty first name.
    const std::vector<FolderName> names = folderNames(spec, after + 1, naming);
    for (std::size_t i = 0; i < names.size(); ++i)
        path.below += (i == 0 ? u"" : u"\\") + names[i].expanded;
    return path;
}

} // namespace talvek::pack
