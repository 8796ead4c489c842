/*
 * Converts between UTF-8 and UTF-16 one code point at a time. The two whole-text conversions walk
 * their input and rely on the single-character encoder and decoder, with the surrogate helpers of
 * the header joining and splitting pairs. Malformed UTF-8 stops a conversion, while an unpaired
 * surrogate does so only on request.
 */
#include "utf.h"

namespace talvek {

// Does not check `code`: callers pass no surrogate and nothing above 0x10FFFF. For example, 0x20AC
// takes the three-byte branch and becomes E2 82 AC.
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

// `at` must lie inside the text. On a return of 0, `code` may already hold a partial value, so
// look at the length first.
std::size_t decodeUtf8(std::string_view text, std::size_t at, char32_t& code)
{
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    if (lead < 0x80) {
        code = lead;
        return 1;
    }
    std::size_t length;
    // The smallest code point that needs this length; a lower result is an overlong form.
    char32_t minimum;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, code = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, code = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, code = lead & 0x07, minimum = 0x10000;
    } else {
        // A continuation byte without a lead, or a byte from 0xF8 up.
        return 0;
    }
    if (at + length > text.size())
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    // C0 80 decodes to 0, below its minimum of 0x80; ED A0 80 gives the surrogate 0xD800; F4 90 80
    // 80 gives 0x110000, past the last code point.
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

std::optional<std::u16string> utf8ToUtf16(std::string_view text)
{
    std::u16string out;
    // Enough for the whole result, as no sequence yields more units than it has bytes.
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        char32_t code = 0;
        std::size_t length = decodeUtf8(text, at, code);
        if (length == 0)
            return std::nullopt;
        if (code >= 0x10000) {
            // 0x1F600 becomes D83D DE00.
            out.push_back(highSurrogate(code));
            out.push_back(lowSurrogate(code));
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
            appendUtf8(out, pairedCode(unit, text[i + 1]));
            // Steps past the low half, which would otherwise count as unpaired.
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

std::wstring wideText(std::u16string_view units)
{
    // Copies unit by unit, so a surrogate pair stays two elements even where wchar_t is wider than
    // 16 bits.
    return std::wstring(units.begin(), units.end());
}

std::u16string unitsOf(std::wstring_view wide)
{
    return std::u16string(wide.begin(), wide.end());
}

} // namespace talvek
