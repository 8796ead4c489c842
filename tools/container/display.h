// How the tools show text they did not make, and the wording of counts in messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace talvek {

// Everything talvek-pack prints of text it did not make (entry names, version strings, path
// templates, paths) goes through these two, so that a file somebody else made cannot rewrite the
// terminal: an escape sequence, a carriage return or a bidirectional override in a name would
// otherwise hide an entry or show a line that is not there. Control characters (C0, DEL, C1),
// line and paragraph separators and format characters (bidirectional marks, embeddings, overrides
// and isolates, zero-width and tag characters) are shown escaped: \xNN for ASCII ones, \uNNNN
// (UTF-16 units, a pair for one beyond the BMP) for the rest and for unpaired surrogates. A byte
// that is not UTF-8 is \xNN with NN at least 80. A backslash is shown as itself, so that paths stay
// readable, except right before text that would read as an escape, where it is \x5c: every \xNN
// and \uNNNN in the result is an escape.
// For messages: UTF-16 text as UTF-8, escaped.
std::string displayText(std::u16string_view text);
// For messages: bytes that should be UTF-8 (a Linux path, a command-line value), escaped.
std::string displayBytes(std::string_view bytes);
// A character for messages: "'*'", or "the control character U+0001" for one that does not show.
std::string characterShown(char16_t unit);

// A UTF-16 unit as "U+XXXX", for messages that name a unit that does not show.
std::string hexUnit(char16_t unit);

// For messages: "1 entry", "2 entries".
std::string counted(std::uint64_t count, std::string_view one, std::string_view many);

} // namespace talvek
