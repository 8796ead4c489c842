#include "display.h"

#include <vector>

#include "utf.h"

namespace talvek {

std::string hexUnit(char16_t unit)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text = "U+";
    for (int shift = 12; shift >= 0; shift -= 4)
        text.push_back(digits[(unit >> shift) & 0xF]);
    return text;
}

namespace {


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

std::string displayText(std::u16string_view text)
{
    std::vector<Shown> shown;
    shown.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char16_t unit = text[i];
        if (isHighSurrogate(unit) && i + 1 < text.size() && isLowSurrogate(text[i + 1])) {
            char32_t code = pairedCode(unit, text[i + 1]);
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
                shown.push_back({highSurrogate(code), Shown::unit});
                shown.push_back({lowSurrogate(code), Shown::unit});
            } else {
                shown.push_back(shownCharacter(code));
            }
            at += length;
        }
    }
    return showAll(shown);
}

std::string counted(std::uint64_t count, std::string_view one, std::string_view many)
{
    return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

std::string characterShown(char16_t unit)
{
    if (unit < 0x20 || unit == 0x7F)
        return "the control character " + hexUnit(unit);
    return "'" + displayText(std::u16string_view(&unit, 1)) + "'";
}

} // namespace talvek
