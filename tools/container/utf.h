// Text between the tools' UTF-8 and the UTF-16 of entry names, resources and Windows's own calls:
// every conversion between the two, and the pieces of UTF-8 and UTF-16 that the escaping of
// displayed text works with.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace talvek {

// Strict UTF-8 to UTF-16: nullopt for malformed, overlong or surrogate encodings.
std::optional<std::u16string> utf8ToUtf16(std::string_view text);
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD, or makes the result nullopt when strict.
// The text as it is, for what is not shown to a person (a value handed on, JSON).
std::optional<std::string> utf16ToUtf8(std::u16string_view text, bool strict);

// Windows's wide text holds the same UTF-16 units under another type (wchar_t is 16 bits there).
std::wstring wideText(std::u16string_view units);
std::u16string unitsOf(std::wstring_view wide);

// One code point as UTF-8.
void appendUtf8(std::string& out, char32_t code);
// The length of the valid UTF-8 sequence at text[at] and its code point, or 0 when invalid.
std::size_t decodeUtf8(std::string_view text, std::size_t at, char32_t& code);

inline bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
inline bool isLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }
// The code point of a surrogate pair, and the pair of a code point beyond the BMP.
inline char32_t pairedCode(char16_t high, char16_t low)
{
    return 0x10000 + ((char32_t(high) - 0xD800) << 10) + (char32_t(low) - 0xDC00);
}
inline char16_t highSurrogate(char32_t code) { return static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10)); }
inline char16_t lowSurrogate(char32_t code) { return static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF)); }

} // namespace talvek
