#include "names.h"

#include <cstdint>

namespace talvek {

namespace {

void appendUtf8(std::string& out, char32_t code)
{
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

// The length of the valid UTF-8 sequence at text[at] and its code point, or 0 when invalid.
std::size_t decodeUtf8(std::string_view text, std::size_t at, char32_t& code)
{
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    if (lead < 0x80) {
        code = lead;
        return 1;
    }
    std::size_t length;
    char32_t minimum;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, code = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, code = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, code = lead & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    if (at + length > text.size())
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

char16_t asciiUpper(char16_t unit)
{
    return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - 32) : unit;
}

char16_t upperCase(char16_t c)
{
    if (c < 0x80)
        return asciiUpper(c);
    if (c == 0xB5)
        return 0x39C;
    if ((c >= 0xE0 && c <= 0xFE && c != 0xF7))
        return static_cast<char16_t>(c - 0x20);
    if (c == 0xFF)
        return 0x178;
    // Latin Extended-A: upper/lower pairs, the upper one first.
    if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177))
        return static_cast<char16_t>(c & ~1u);
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E))
        return (c & 1u) ? c : static_cast<char16_t>(c - 1);
    // Greek.
    if ((c >= 0x3B1 && c <= 0x3C1) || (c >= 0x3C3 && c <= 0x3CB))
        return static_cast<char16_t>(c - 0x20);
    if (c == 0x3C2)
        return 0x3A3;
    if (c == 0x3AC)
        return 0x386;
    if (c >= 0x3AD && c <= 0x3AF)
        return static_cast<char16_t>(c - 0x25);
    if (c == 0x3CC)
        return 0x38C;
    if (c == 0x3CD || c == 0x3CE)
        return static_cast<char16_t>(c - 0x3F);
    // Cyrillic.
    if (c >= 0x430 && c <= 0x44F)
        return static_cast<char16_t>(c - 0x20);
    if (c >= 0x450 && c <= 0x45F)
        return static_cast<char16_t>(c - 0x50);
    if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F))
        return static_cast<char16_t>(c & ~1u);
    if (c >= 0x4C1 && c <= 0x4CE)
        return (c & 1u) ? c : static_cast<char16_t>(c - 1);
    if (c == 0x4CF)
        return 0x4C0;
    // Full-width Latin.
    if (c >= 0xFF41 && c <= 0xFF5A)
        return static_cast<char16_t>(c - 0x20);
    return c;
}

std::string hexUnit(char16_t unit)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text = "U+";
    for (int shift = 12; shift >= 0; shift -= 4)
        text.push_back(digits[(unit >> shift) & 0xF]);
    return text;
}

// Characters that change what a terminal shows around them rather than showing themselves: the
// C0 and C1 controls and DEL (escape sequences, carriage returns, backspaces), line and paragraph
// separators, and the format characters (Unicode's Cf) among which are the bidirectional
// embeddings, overrides, isolates and marks, which reorder the text after them, and the zero-width
// and tag characters, which hide text.
bool hidesOrMoves(char32_t code)
{
    struct Range {
        char32_t first, last;
    };
    static constexpr Range ranges[] = {
        {0x0000, 0x001F}, {0x007F, 0x009F}, {0x00AD, 0x00AD}, {0x0600, 0x0605}, {0x061C, 0x061C},
        {0x06DD, 0x06DD}, {0x070F, 0x070F}, {0x0890, 0x0891}, {0x08E2, 0x08E2}, {0x180E, 0x180E},
        {0x200B, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x2064}, {0x2066, 0x206F}, {0xFEFF, 0xFEFF},
        {0xFFF9, 0xFFFB}, {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
        {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
    };
    for (const Range& range : ranges)
        if (code >= range.first && code <= range.last)
            return true;
    return false;
}

// One piece of displayed text: a character shown as itself, or escaped as \xNN (an ASCII control
// character, or a byte that is not UTF-8) or \uNNNN (a UTF-16 unit).
struct Shown {
    char32_t value;
    enum Kind { character, byte, unit } kind;
};

Shown shownCharacter(char32_t code)
{
    if (!hidesOrMoves(code))
        return {code, Shown::character};
    return {code, code < 0x80 ? Shown::byte : Shown::unit};
}

bool isHexDigit(char32_t code)
{
    return (code >= '0' && code <= '9') || (code >= 'a' && code <= 'f') || (code >= 'A' && code <= 'F');
}

// Whether the characters shown from `at` on spell `letter` and `digits` hex digits.
bool spellsEscape(const std::vector<Shown>& shown, std::size_t at, char32_t letter, std::size_t digits)
{
    if (at + digits >= shown.size() || shown[at].kind != Shown::character || shown[at].value != letter)
        return false;
    for (std::size_t i = 1; i <= digits; ++i)
        if (shown[at + i].kind != Shown::character || !isHexDigit(shown[at + i].value))
            return false;
    return true;
}

// The pieces as text. A backslash stays as it is (it separates folders in entry names and Windows
// paths), except where what follows it would read as an escape: there it is itself escaped, as
// \x5c, so that every \xNN and \uNNNN shown is an escape and the original can be told exactly.
std::string showAll(const std::vector<Shown>& shown)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(shown.size());
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const Shown& piece = shown[i];
        bool escapedBackslash = piece.kind == Shown::character && piece.value == U'\\' &&
                                (spellsEscape(shown, i + 1, U'x', 2) || spellsEscape(shown, i + 1, U'u', 4));
        if (piece.kind == Shown::character && !escapedBackslash) {
            appendUtf8(out, piece.value);
        } else if (piece.kind == Shown::unit) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4)
                out.push_back(digits[(piece.value >> shift) & 0xF]);
        } else {
            out += "\\x";
            out.push_back(digits[(piece.value >> 4) & 0xF]);
            out.push_back(digits[piece.value & 0xF]);
        }
    }
    return out;
}

} // namespace

bool capitalizedEquals(std::u16string_view text, std::u16string_view upper)
{
    if (text.size() != upper.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (asciiUpper(text[i]) != upper[i])
            return false;
    return true;
}

std::optional<std::u16string> utf8ToUtf16(std::string_view text)
{
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        char32_t code = 0;
        std::size_t length = decodeUtf8(text, at, code);
        if (length == 0)
            return std::nullopt;
        if (code >= 0x10000) {
            code -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(code));
        }
        at += length;
    }
    return out;
}

std::optional<std::string> utf16ToUtf8(std::u16string_view text, bool strict)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char16_t unit = text[i];
        if (isHighSurrogate(unit) && i + 1 < text.size() && isLowSurrogate(text[i + 1])) {
            appendUtf8(out, 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00));
            ++i;
        } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
            if (strict)
                return std::nullopt;
            appendUtf8(out, 0xFFFD);
        } else {
            appendUtf8(out, unit);
        }
    }
    return out;
}

std::string displayText(std::u16string_view text)
{
    std::vector<Shown> shown;
    shown.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char16_t unit = text[i];
        if (isHighSurrogate(unit) && i + 1 < text.size() && isLowSurrogate(text[i + 1])) {
            char32_t code = 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00);
            ++i;
            if (hidesOrMoves(code))
                shown.push_back({unit, Shown::unit}), shown.push_back({text[i], Shown::unit});
            else
                shown.push_back({code, Shown::character});
        } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
            shown.push_back({unit, Shown::unit});
        } else {
            shown.push_back(shownCharacter(unit));
        }
    }
    return showAll(shown);
}

std::string counted(std::uint64_t count, std::string_view one, std::string_view many)
{
    return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

std::string displayBytes(std::string_view bytes)
{
    std::vector<Shown> shown;
    shown.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        char32_t code = 0;
        std::size_t length = decodeUtf8(bytes, at, code);
        if (length == 0) {
            shown.push_back({static_cast<unsigned char>(bytes[at]), Shown::byte});
            ++at;
        } else {
            // A character beyond the BMP that hides text is escaped as its UTF-16 pair, as displayText does.
            if (code >= 0x10000 && hidesOrMoves(code)) {
                shown.push_back({0xD800 + ((code - 0x10000) >> 10), Shown::unit});
                shown.push_back({0xDC00 + ((code - 0x10000) & 0x3FF), Shown::unit});
            } else {
                shown.push_back(shownCharacter(code));
            }
            at += length;
        }
    }
    return showAll(shown);
}

bool refusedInNames(char16_t unit)
{
    std::uint64_t stored = 0, at = 0;
    return contract::folderNameProblem(&unit, 1, stored, at) == contract::folderNameCharacter;
}

std::string characterShown(char16_t unit)
{
    if (unit < 0x20 || unit == 0x7F)
        return "the control character " + hexUnit(unit);
    return "'" + displayText(std::u16string_view(&unit, 1)) + "'";
}

std::string windowsNameProblem(std::u16string_view component)
{
    if (component.empty())
        return "is empty";
    for (char16_t unit : component)
        if (refusedInNames(unit))
            return "contains " + std::string(unit < 0x20 ? "" : "the character ") + characterShown(unit) +
                   ", which Windows does not allow in file names";
    if (component.back() == u'.')
        return "ends with a dot, which Windows drops from file names";
    if (component.back() == u' ')
        return "ends with a space, which Windows drops from file names";
    std::u16string_view device = windowsDeviceName(component);
    if (!device.empty())
        return "is the reserved device name " + displayText(device) + " (with or without an extension, Windows opens the device instead of a file)";
    return {};
}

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
    if (colon == 1)
        return "names a drive";
    if (colon != std::u16string_view::npos)
        return "contains ':' (a drive or an alternate data stream)";
    for (std::u16string_view component : nameComponents(name)) {
        // Windows drops trailing dots and spaces, so "..." and ". ." resolve like "." or "..".
        std::u16string_view trimmed = component;
        while (!trimmed.empty() && (trimmed.back() == u'.' || trimmed.back() == u' '))
            trimmed.remove_suffix(1);
        if (component.empty())
            return "has an empty path component";
        if (trimmed.empty())
            return "has a '.' or '..' path component";
    }
    return {};
}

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
    for (char16_t& unit : key)
        unit = upperCase(unit);
    return key;
}

} // namespace talvek
