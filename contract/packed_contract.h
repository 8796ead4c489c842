// What talvek-pack writes and the launcher reads: resource numbers, signatures, the settings
// layout and its limits, the kept folder's marker and the names of a first run's leftovers, the
// path template's variables. Both builds include this one header, so that what the packer accepts
// is what the launcher can use, and the rules both apply are written once.
//
// Plain C++ without the standard library: the launcher includes it. Texts that both sides compare
// are ASCII, so each side can widen them to its own unit type.
#pragma once

#include <stdint.h>

namespace contract {

// ---- The attached data and the settings resource (RCDATA, language 0) ----

// Their resource numbers, and the signatures their bytes start with: fixed values of the product,
// which every packed .exe carries.
constexpr int attachedDataResource = 27;
constexpr int settingsResource = 28;
// The main program's fixed arguments (pack --main-args), below.
constexpr int mainArgumentsResource = 30;
// The template's own: the third-party notices its code needs shipped with it, as UTF-8 text.
constexpr int noticesResource = 31;
constexpr char attachedDataSignature[3] = {'V', 'O', 'Q'};
constexpr char settingsSignature[4] = {'V', 'O', 'Q', 'S'};
// The layout below; a launcher refuses settings of any other format rather than misread them.
constexpr uint32_t settingsFormat = 1;
// Set when the path template names neither {PID} nor {TIME}: the folder outlives the run.
constexpr uint32_t settingsKeptFlag = 1;
// Signature, format, flags and entry count (4 bytes each), then the 8-byte payload identity.
constexpr uint64_t settingsFixedBytes = 24;

// ---- The frame table (RCDATA 29, language 0) ----

// Written beside the attached data when its entry stream is cut into more than one zstd frame, so
// that the launcher can plan every file before decoding and then decode the frames on several
// threads at once. A launcher that does not read it decodes the frames one after the other, which
// gives the same stream.
constexpr int frameTableResource = 29;
constexpr char frameTableSignature[4] = {'V', 'O', 'Q', 'F'};
constexpr uint32_t frameTableFormat = 1;
// Signature, format, frame count and entry count, 4 bytes each.
constexpr uint64_t frameTableFixedBytes = 16;
// Each frame: its offset among the compressed bytes that follow the attached data's signature,
// and the offset of its first decoded byte in the entry stream, 8 bytes each. The first frame is
// at 0 and 0; both offsets grow from each frame to the next. The entry list follows the frames, in
// the settings' layout (an 8-byte size, then the zero-terminated name), in stream order.
constexpr uint64_t frameRecordBytes = 16;
// The packer's default cut: a frame of this much entry stream. Frames cost compression (each
// starts without history) and give the launcher's threads work to share; see docs/benchmarks.md.
constexpr uint64_t defaultFrameBytes = uint64_t{16} << 20;
// More frames than this gain nothing: the launcher starts one thread per processor at most.
constexpr uint64_t maxFrameCount = 65536;

// ---- The main program's fixed arguments (RCDATA 30, language 0) ----

// The signature, then the main program's depth below the application folder (4 bytes: the
// folders between them, so that the launcher finds the folder from the program's path), then the
// text in UTF-16 and its terminator, and nothing after. In the text, {APP_DIR} (ASCII letters in
// any case) stands for the application folder; every other unit is the child's as it stands.
constexpr char mainArgumentsSignature[4] = {'V', 'O', 'Q', 'A'};
constexpr uint64_t mainArgumentsFixedBytes = 8;
constexpr char appDirVariable[] = "APP_DIR";

// ---- Limits, in UTF-16 units with the terminator counted ----

// The text of the fixed arguments: a fixed value of the product, room for a runtime's options and
// a few scripts, well within the command line below.
constexpr uint64_t mainArgumentsUnits = 8192;
// The longest command line the system starts a program with (CreateProcessW).
constexpr uint64_t commandLineUnits = 32767;

// The launcher's path buffers: the path template, each settings text, and every expansion. A fixed
// value of the product: far beyond the 260 units of a plain Windows path, yet small enough for
// the launcher's static buffers.
constexpr uint64_t pathUnits = 4096;
// An entry's name, and the full path of the program it starts: a fixed value of the product, the
// room of the launcher's shorter buffers.
constexpr uint64_t entryNameUnits = 1024;
// The longest name one folder can have (without terminator): what NTFS and the system's calls hold.
constexpr uint64_t folderNameMaxUnits = 255;
// Room kept behind a kept folder's path for the longest sibling or marker name made from it:
// "." 16 digits ".unpacking_" and two 20-digit numbers fit, with room to spare.
constexpr uint64_t keptSiblingSuffixUnits = 64;
// The kept folder's path itself leaves room for its identity-named alternative and a sibling
// suffix behind that, within one path buffer.
constexpr uint64_t keptFolderUnits = pathUnits - 2 * keptSiblingSuffixUnits;

// ---- The kept folder ----

// Written last into a complete kept folder; holds the payload's identity in identityDigits
// lowercase hexadecimal digits. No top-level entry may take its name.
constexpr char keptMarkerName[] = ".onefile-complete";
// The 64-bit identity in hexadecimal: four bits a digit.
constexpr uint32_t identityDigits = 16;
// A first run unpacks into K[.<identity>].unpacking_<pid>_<time> and retires a damaged folder as
// K[.<identity>].removing_<pid>_<time>, <pid> and <time> as {PID} and {TIME} write them.
constexpr char unpackingInfix[] = ".unpacking_";
constexpr char removingInfix[] = ".removing_";
constexpr char unpackingSuffixTemplate[] = ".unpacking_{PID}_{TIME}";
constexpr char removingSuffixTemplate[] = ".removing_{PID}_{TIME}";

// ---- The path template's variables ----

// As the launcher spells them; a name between braces matches with ASCII letters in any case.
// The launcher's expansion gives each index its meaning, in this order.
constexpr int pathVariableCount = 10;
constexpr const char* pathVariables[pathVariableCount] = {
    "TEMP", "PROGRAM", "PROGRAM_BASE", "PID", "HOME", "CACHE_DIR", "COMPANY", "PRODUCT", "VERSION", "TIME",
};
// A kept folder lies only below one of the user's own folders: its template starts with one of
// these, followed by a backslash and at least one folder name.
constexpr int keptBaseCount = 3;
constexpr const char* keptBaseVariables[keptBaseCount] = {"TEMP", "CACHE_DIR", "HOME"};

// ---- Rules both sides apply ----

template <typename Unit>
constexpr Unit upperAscii(Unit unit)
{
    return unit >= 'a' && unit <= 'z' ? static_cast<Unit>(unit - 'a' + 'A') : unit;
}

// Whether the `length` units at text, ASCII letters in any case, spell `upper` (ASCII capitals).
template <typename Unit>
constexpr bool equalsAsciiCapitals(const Unit* text, uint64_t length, const char* upper)
{
    uint64_t position = 0;
    for (; position < length; ++position) {
        if (upper[position] == 0 || upperAscii(text[position]) != static_cast<Unit>(upper[position]))
            return false;
    }
    return upper[position] == 0;
}

// The variable a name between braces stands for (an index into pathVariables), or -1.
template <typename Unit>
constexpr int pathVariableIndex(const Unit* name, uint64_t length)
{
    for (int variable = 0; variable < pathVariableCount; ++variable)
        if (equalsAsciiCapitals(name, length, pathVariables[variable]))
            return variable;
    return -1;
}

// The reserved device names, which the system opens as devices in any folder.
template <typename Unit>
constexpr bool isDeviceBase(const Unit* base, uint64_t length)
{
    const char* const plain[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char* device : plain)
        if (equalsAsciiCapitals(base, length, device))
            return true;
    // COM and LPT take one digit, 0 included; the system also counts the superscripts one to three
    // as digits.
    if (length != 4)
        return false;
    Unit digit = base[3];
    bool isDigit = (digit >= '0' && digit <= '9') || digit == 0xB9 || digit == 0xB2 || digit == 0xB3;
    return isDigit && (equalsAsciiCapitals(base, 3, "COM") || equalsAsciiCapitals(base, 3, "LPT"));
}

// Whether a folder or file name opens a device: the base before the first dot, without the
// spaces that end it, is a device name ("nul.txt", "Com1 .log" and "LPT1." all do).
template <typename Unit>
constexpr bool isDeviceName(const Unit* name, uint64_t length)
{
    uint64_t base = 0;
    while (base < length && name[base] != '.')
        ++base;
    while (base > 0 && name[base - 1] == ' ')
        --base;
    return isDeviceBase(name, base);
}

// Why one folder name is not usable, for the messages that say so.
enum FolderNameProblem { folderNameUsable, folderNameEmpty, folderNameTooLong, folderNameCharacter, folderNameDevice };

// One folder name of a kept folder's path below its base folder. Windows drops the dots and
// spaces that end a name, the same way on every run ("Orlesk Co., Ltd." names the folder
// "Orlesk Co., Ltd"); what is left must be a name of its own: not empty (so neither "." nor ".."),
// no character Windows refuses in a name (control characters, < > : " / \ | ? *), no device name,
// at most 255 units. Sets `stored` to the length Windows stores, and for a refused character `at`
// to its position.
template <typename Unit>
constexpr FolderNameProblem folderNameProblem(const Unit* name, uint64_t length, uint64_t& stored, uint64_t& at)
{
    stored = length;
    while (stored > 0 && (name[stored - 1] == '.' || name[stored - 1] == ' '))
        --stored;
    if (stored == 0)
        return folderNameEmpty;
    if (stored > folderNameMaxUnits)
        return folderNameTooLong;
    for (at = 0; at < stored; ++at) {
        Unit unit = name[at];
        if (unit < 0x20 || unit == '<' || unit == '>' || unit == ':' || unit == '"' || unit == '/' || unit == '\\' ||
            unit == '|' || unit == '?' || unit == '*')
            return folderNameCharacter;
    }
    return isDeviceName(name, stored) ? folderNameDevice : folderNameUsable;
}

// The length Windows stores for a usable folder name (see folderNameProblem), or 0.
template <typename Unit>
constexpr uint64_t storedFolderNameLength(const Unit* name, uint64_t length)
{
    uint64_t stored = 0;
    uint64_t at = 0;
    return folderNameProblem(name, length, stored, at) == folderNameUsable ? stored : 0;
}

// The kept base a path template begins with: "{" and one of keptBaseVariables (ASCII letters in
// any case) and "}". Returns its index in keptBaseVariables and sets `after` to the units it
// takes, or returns -1. A kept folder's template continues with a backslash and a folder name.
template <typename Unit>
constexpr int keptBaseOf(const Unit* spec, uint64_t length, uint64_t& after)
{
    if (length == 0 || spec[0] != '{')
        return -1;
    uint64_t close = 1;
    while (close < length && spec[close] != '}' && spec[close] != '{')
        ++close;
    if (close == length || spec[close] != '}')
        return -1;
    for (int base = 0; base < keptBaseCount; ++base)
        if (equalsAsciiCapitals(spec + 1, close - 1, keptBaseVariables[base])) {
            after = close + 1;
            return base;
        }
    return -1;
}

// The process id and start time in a leftover's name.
struct RunNumbers {
    uint32_t processId;
    uint64_t time;
};

// Decimal digits as printf writes them: no sign, no leading zero (other than "0" itself), at
// most `limit`. Returns the units taken, or 0.
template <typename Unit>
constexpr uint64_t takeDecimal(const Unit* text, uint64_t length, uint64_t limit, uint64_t& value)
{
    value = 0;
    uint64_t taken = 0;
    for (; taken < length && text[taken] >= '0' && text[taken] <= '9'; ++taken) {
        if (taken == 1 && text[0] == '0')
            return 0;
        uint64_t digit = static_cast<uint64_t>(text[taken] - '0');
        if (value > (limit - digit) / 10)
            return 0;
        value = value * 10 + digit;
    }
    return taken;
}

// "<pid>_<time>" exactly as {PID} ("%ld" of a 32-bit id, so an id above 2^31 - 1 comes out
// negative) and {TIME} (a FILETIME count, "%lld") write them.
template <typename Unit>
constexpr bool parseRunNumbers(const Unit* text, uint64_t length, RunNumbers& run)
{
    bool negative = length > 0 && text[0] == '-';
    uint64_t at = negative ? 1 : 0;
    uint64_t processId = 0;
    uint64_t taken = takeDecimal(text + at, length - at, negative ? 0x80000000u : 0x7FFFFFFFu, processId);
    if (taken == 0 || (negative && processId == 0))
        return false;
    at += taken;
    if (at == length || text[at] != '_')
        return false;
    ++at;
    uint64_t time = 0;
    taken = takeDecimal(text + at, length - at, 0x7FFFFFFFFFFFFFFFu, time);
    if (taken == 0 || at + taken != length)
        return false;
    run.processId = static_cast<uint32_t>(negative ? 0x100000000u - processId : processId);
    run.time = time;
    return true;
}

enum LeftoverKind { leftoverNone, leftoverUnpacking, leftoverRemoving };

// Whether `name` is a leftover of a first run beside the kept folder named `keptName` (its last
// component): the kept name compared unit for unit, as the launcher made it; then, for the
// identity-named alternative, "." and 16 lowercase hexadecimal digits; then ".unpacking_" or
// ".removing_" and the run's numbers. Anything else is not a leftover and is never touched.
template <typename Unit>
constexpr LeftoverKind parseLeftoverName(const Unit* name, uint64_t nameLength, const Unit* keptName,
                                         uint64_t keptLength, RunNumbers& run)
{
    if (nameLength <= keptLength)
        return leftoverNone;
    for (uint64_t position = 0; position < keptLength; ++position)
        if (name[position] != keptName[position])
            return leftoverNone;
    const Unit* rest = name + keptLength;
    uint64_t restLength = nameLength - keptLength;
    if (restLength > identityDigits && rest[0] == '.') {
        bool hex = true;
        for (uint64_t digit = 1; digit <= identityDigits; ++digit)
            hex = hex && ((rest[digit] >= '0' && rest[digit] <= '9') || (rest[digit] >= 'a' && rest[digit] <= 'f'));
        if (hex) {
            rest += identityDigits + 1;
            restLength -= identityDigits + 1;
        }
    }
    const char* const infixes[2] = {unpackingInfix, removingInfix};
    const LeftoverKind kinds[2] = {leftoverUnpacking, leftoverRemoving};
    for (int which = 0; which < 2; ++which) {
        uint64_t infixLength = 0;
        while (infixes[which][infixLength] != 0)
            ++infixLength;
        if (restLength <= infixLength)
            continue;
        bool matches = true;
        for (uint64_t position = 0; position < infixLength; ++position)
            matches = matches && rest[position] == static_cast<Unit>(infixes[which][position]);
        if (matches)
            return parseRunNumbers(rest + infixLength, restLength - infixLength, run) ? kinds[which] : leftoverNone;
    }
    return leftoverNone;
}

} // namespace contract
