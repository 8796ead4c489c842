/*
 * Judges entry names by what Windows would make of them, working on UTF-16 units without touching
 * the file system. A name is split at its separators into components, which are views into the
 * caller's text. Containment is judged over the whole name, while the rules for characters, length
 * and device names apply to one component at a time. The checks return a reason worded to follow
 * the name in a message, with an empty string meaning no objection. The character and device rules
 * come from the contract header.
 */
#include "names.h"

#include <cstdint>

#include "display.h"
#include "utf.h"

namespace talvek {

namespace {

// Maps one unit to its upper case by ranges; a unit outside them comes back unchanged, surrogates
// included.
char16_t upperCase(char16_t c)
{
    if (c < 0x80)
        return contract::upperAscii(c);
    // The micro sign folds to the Greek capital mu, as the small mu 0x3BC does further down.
    if (c == 0xB5)
        return 0x39C;
    // 0xF7 is the division sign, which sits among the letters but has no case.
    if ((c >= 0xE0 && c <= 0xFE && c != 0xF7))
        return static_cast<char16_t>(c - 0x20);
    if (c == 0xFF)
        return 0x178;
    // Latin Extended-A: upper/lower pairs, the upper one first.
    if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177))
        return static_cast<char16_t>(c & ~1u);
    // Here the upper case letter is the odd one: 0x13A becomes 0x139, and 0x139 stays.
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E))
        return (c & 1u) ? c : static_cast<char16_t>(c - 1);
    // Greek.
    if ((c >= 0x3B1 && c <= 0x3C1) || (c >= 0x3C3 && c <= 0x3CB))
        return static_cast<char16_t>(c - 0x20);
    // Final sigma joins the ordinary small sigma, 0x3C3 - 0x20; the same subtraction here would
    // give 0x3A2, which is no letter.
    if (c == 0x3C2)
        return 0x3A3;
    if (c == 0x3AC)
        return 0x386;
    if (c >= 0x3AD && c <= 0x3AF)
        return static_cast<char16_t>(c - 0x25);
    if (c == 0x3CC)
        return 0x38C;
    // The accented vowels keep their own distances: 0x3CD becomes 0x38E and 0x3CE becomes 0x38F.
    if (c == 0x3CD || c == 0x3CE)
        return static_cast<char16_t>(c - 0x3F);
    // Cyrillic.
    if (c >= 0x430 && c <= 0x44F)
        return static_cast<char16_t>(c - 0x20);
    if (c >= 0x450 && c <= 0x45F)
        return static_cast<char16_t>(c - 0x50);
    if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F))
        return static_cast<char16_t>(c & ~1u);
    // Odd is upper again in this stretch, so 0x4C2 becomes 0x4C1; 0x4C0 has its small letter
    // apart, at 0x4CF.
    if (c >= 0x4C1 && c <= 0x4CE)
        return (c & 1u) ? c : static_cast<char16_t>(c - 1);
    if (c == 0x4CF)
        return 0x4C0;
    // Full-width Latin.
    if (c >= 0xFF41 && c <= 0xFF5A)
        return static_cast<char16_t>(c - 0x20);
    return c;
}

} // namespace

bool refusedInNames(char16_t unit)
{
    std::uint64_t stored = 0, at = 0;
    // Asks about a name of this single unit. Only the verdict on characters counts, so a unit
    // refused for another reason, such as its place in a name, gives false.
    return contract::folderNameProblem(&unit, 1, stored, at) == contract::folderNameCharacter;
}

std::string windowsNameProblem(std::u16string_view component)
{
    // Has to come first: back() further down needs at least one unit.
    if (component.empty())
        return "is empty";
    if (component.size() > contract::folderNameMaxUnits)
        return "is " + std::to_string(component.size()) + " UTF-16 units long, more than the " +
               std::to_string(contract::folderNameMaxUnits) + " Windows holds in one name";
    for (char16_t unit : component)
        if (refusedInNames(unit))
            return "contains " + std::string(unit < 0x20 ? "" : "the character ") + characterShown(unit) +
                   ", which Windows does not allow in file names";
    for (std::size_t i = 0; i < component.size(); ++i) {
        // A valid pair is stepped over whole, so its low half is not taken for an unpaired one.
        if (isHighSurrogate(component[i]) && i + 1 < component.size() && isLowSurrogate(component[i + 1]))
            ++i;
        else if (isHighSurrogate(component[i]) || isLowSurrogate(component[i]))
            return "contains an unpaired UTF-16 surrogate (" + hexUnit(component[i]) +
                   "), which is no character: wine and Linux cannot spell it in a file name";
    }
    if (component.back() == u'.')
        return "ends with a dot, which Windows drops from file names";
    if (component.back() == u' ')
        return "ends with a space, which Windows drops from file names";
    std::u16string_view device = windowsDeviceName(component);
    if (!device.empty())
        return "is the reserved device name " + displayText(device) + " (with or without an extension, Windows opens the device instead of a file)";
    return {};
}

// The result is a view into `component`, so it lives no longer than that text. "com1 .txt" is cut
// at its first dot to "com1 ", then loses the space and gives "com1".
std::u16string_view windowsDeviceName(std::u16string_view component)
{
    while (!component.empty() && (component.back() == u'.' || component.back() == u' '))
        component.remove_suffix(1);
    std::u16string_view base = component.substr(0, component.find(u'.'));
    while (!base.empty() && base.back() == u' ')
        base.remove_suffix(1);
    return contract::isDeviceBase(base.data(), base.size()) ? base : std::u16string_view();
}

std::string containmentProblem(std::u16string_view name)
{
    if (name.empty())
        return "is empty";
    if (name.front() == u'\\' || name.front() == u'/')
        return "is an absolute path";
    std::size_t colon = name.find(u':');
    // A colon at index 1 follows a single unit, as in "C:x"; at another index it is reported as a
    // stream or drive.
    if (colon == 1)
        return "names a drive";
    if (colon != std::u16string_view::npos)
        return "contains ':' (a drive or an alternate data stream)";
    for (std::u16string_view component : nameComponents(name)) {
        // Windows drops trailing dots and spaces, so "..." and ". ." resolve like "." or "..".
        std::u16string_view trimmed = component;
        while (!trimmed.empty() && (trimmed.back() == u'.' || trimmed.back() == u' '))
            trimmed.remove_suffix(1);
        // Tested before `trimmed`, which is empty here too and would give the wrong reason. A
        // trailing separator also ends up here, as "dir\" has an empty last component.
        if (component.empty())
            return "has an empty path component";
        if (trimmed.empty())
            return "has a '.' or '..' path component";
    }
    return {};
}

std::string programPathProblem(std::u16string_view name)
{
    // The 1 is the backslash between folder and name. The typical folder has 86 units, so the 12
    // of "bin\main.exe" make 99.
    const std::size_t units = typicalTargetDirectory.size() + 1 + name.size();
    if (units <= maxFirstEntryPathUnits)
        return {};
    return "would have a path of " + std::to_string(units) + " UTF-16 units in the unpack folder below a typical temp "
           "folder (" + displayText(typicalTargetDirectory) + "\\, " + std::to_string(typicalTargetDirectory.size() + 1) +
           " units), more than the " + std::to_string(maxFirstEntryPathUnits) + " the launcher starts a program from";
}

// There is one part more than there are separators: "a\b/" gives "a", "b" and "", and an empty
// name gives one empty part.
std::vector<std::u16string_view> nameComponents(std::u16string_view name)
{
    std::vector<std::u16string_view> parts;
    for (std::size_t start = 0;;) {
        std::size_t end = name.find_first_of(u"\\/", start);
        parts.push_back(name.substr(start, end == std::u16string_view::npos ? end : end - start));
        if (end == std::u16string_view::npos)
            return parts;
        start = end + 1;
    }
}

std::u16string windowsFoldKey(std::u16string_view name)
{
    std::u16string key(name);
    // One unit replaces one unit, so the key is as long as the name; it is for comparing, not for
    // showing.
    for (char16_t& unit : key)
        unit = upperCase(unit);
    return key;
}

} // namespace talvek
