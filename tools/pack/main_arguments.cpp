// The fixed arguments resource: its text checked as the launcher takes it, written, and read back.
#include "main_arguments.h"

#include <cstring>
#include <iterator>

#include "display.h"
#include "messages.h"

namespace talvek::pack {

namespace {

// Plain ASCII ranges, independent of the locale. This set decides which braces
// mainArgumentsProblem treats as a variable and which it leaves to the text.
bool isNameUnit(char16_t unit)
{
    return (unit >= u'A' && unit <= u'Z') || (unit >= u'a' && unit <= u'z') || (unit >= u'0' && unit <= u'9') ||
           unit == u'_';
}

// Lowest byte first: 258 becomes 02 01 00 00. decodeMainArguments puts the bytes together in the
// same order, so the two must change together.
void putU32(std::vector<std::uint8_t>& out, std::uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// The problem continues the sentence begun here, so callers pass a phrase with its verb, such as
// "are empty".
[[noreturn]] void malformed(const std::string& problem)
{
    badInput("the main program's fixed arguments " + problem);
}

} // namespace

std::string mainArgumentsProblem(std::u16string_view text)
{
    if (text.empty())
        return "the text is empty; give the arguments the main program gets before the user's, or leave the option out";
    if (text.size() > maxMainArgumentsUnits)
        return "the text has " + std::to_string(text.size()) + " UTF-16 units, more than the " +
               std::to_string(maxMainArgumentsUnits) + " the launcher holds";
    // The search goes on right after the opening brace, not after the scanned name, so a variable
    // that follows a stray brace is still found: in "{a{APP_DIR}" the scan from 0 stops at the
    // second brace, which is then tried itself.
    for (std::size_t open = text.find(u'{'); open != std::u16string_view::npos; open = text.find(u'{', open + 1)) {
        std::size_t end = open + 1;
        while (end < text.size() && isNameUnit(text[end]))
            ++end;
        // Passes over "{}" (no name), "{abc" (the text ends first) and "{a:1}" (another character
        // follows the name).
        if (end == open + 1 || end == text.size() || text[end] != u'}')
            continue;
        // For "x{FOO}" open is 1 and end is 5, so the name is the 3 units from 2. The message
        // counts units from 1 and reports unit 2.
        const std::u16string_view name = text.substr(open + 1, end - open - 1);
        if (!contract::equalsAsciiCapitals(name.data(), name.size(), contract::appDirVariable))
            return "unknown variable {" + displayText(name) + "} at unit " + std::to_string(open + 1) +
                   " in '" + displayText(text) + "': the only one is {APP_DIR}, the folder the application is "
                   "unpacked into (other braces, as in \"{a: 1}\", are the text's own)";
    }
    return {};
}

std::uint32_t mainProgramDepth(std::u16string_view entryName)
{
    // Only backslashes separate folders in an entry name: "bin\app.exe" has depth 1, "app.exe" has
    // 0.
    std::uint32_t depth = 0;
    for (char16_t unit : entryName)
        depth += unit == u'\\' ? 1 : 0;
    return depth;
}

// Lays out the signature, the depth in four bytes, the text as little-endian UTF-16 and a zero
// unit. Nothing is checked here, and the text must hold no zero unit, because decoding ends at the
// first one.
std::vector<std::uint8_t> encodeMainArguments(const MainArguments& arguments)
{
    std::vector<std::uint8_t> out(std::begin(contract::mainArgumentsSignature), std::end(contract::mainArgumentsSignature));
    putU32(out, arguments.depth);
    for (char16_t unit : arguments.text) {
        out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        out.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

MainArguments decodeMainArguments(std::span<const std::uint8_t> bytes)
{
    // The size is tested before memcmp reads the bytes. The fixed part has to cover the signature
    // and the four depth bytes, which are read below without another test.
    constexpr std::size_t signatureBytes = sizeof contract::mainArgumentsSignature;
    if (bytes.size() < contract::mainArgumentsFixedBytes ||
        std::memcmp(bytes.data(), contract::mainArgumentsSignature, signatureBytes) != 0)
        malformed("do not start with the signature \"VOQA\" and the main program's depth");
    MainArguments arguments;
    for (std::size_t i = 0; i < 4; ++i)
        arguments.depth |= static_cast<std::uint32_t>(bytes[signatureBytes + i]) << (8 * i);
    std::size_t at = contract::mainArgumentsFixedBytes;
    for (;; at += 2) {
        // The subtraction cannot wrap: the fixed part is known to be there, and at moves on by two
        // only after two bytes were found.
        if (bytes.size() - at < 2)
            malformed("end inside their text (" + std::to_string(bytes.size()) + " bytes)");
        const char16_t unit = static_cast<char16_t>(bytes[at] | (bytes[at + 1] << 8));
        if (unit == 0)
            break;
        arguments.text.push_back(unit);
    }
    // The break leaves at on the zero unit, so these two bytes must be the last ones of the
    // resource.
    if (at + 2 != bytes.size())
        malformed("have " + std::to_string(bytes.size() - at - 2) + " bytes after their text");
    if (arguments.text.size() > maxMainArgumentsUnits)
        malformed("have " + std::to_string(arguments.text.size()) + " UTF-16 units, more than the " +
                  std::to_string(maxMainArgumentsUnits) + " the launcher holds");
    // A launcher without fixed arguments has no such resource at all, which mainArgumentsOf
    // reports as nullopt; an empty text is therefore malformed.
    if (arguments.text.empty())
        malformed("are empty");
    return arguments;
}

std::optional<MainArguments> mainArgumentsOf(std::span<const std::uint8_t> image)
{
    std::optional<std::span<const std::uint8_t>> bytes =
        pe::findResourceViewInAnyLanguage(image, mainArgumentsKey.type, mainArgumentsKey.id);
    if (!bytes)
        return std::nullopt;
    return decodeMainArguments(*bytes);
}

} // namespace talvek::pack
