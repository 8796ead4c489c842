/*
 * Turns a command's arguments into options and positional arguments, checked against a table of
 * Option entries, and builds usage and help text from such tables. The constructor sorts the
 * arguments in one pass into values_, flags_ and positional_; ranges, word lists and number syntax
 * are checked later, when the command calls a getter. Getters look their name up through option()
 * first, so a name missing from the table is a program error, while bad user input ends in
 * badInput. The compression table and its reader come last; a command that calls the reader needs
 * those entries in its own table.
 */
#include "arguments.h"

#include <algorithm>
#include <stdexcept>

#include "messages.h"
#include "display.h"

namespace talvek::pack {

namespace {

std::string rangeText(const Option& option)
{
    return std::to_string(option.low) + " to " + std::to_string(option.high);
}

} // namespace

std::vector<std::string> optionSynopsis(const std::vector<Option>& options)
{
    std::vector<std::string> pieces;
    for (const Option& option : options) {
        std::string shown(option.name);
        if (!option.value.empty())
            shown += " " + std::string(option.value);
        pieces.push_back(option.required ? shown : "[" + shown + "]");
        if (option.repeatable)
            pieces.back() += "...";
    }
    return pieces;
}

std::string optionHelp(const std::vector<Option>& options)
{
    // Help starts at this column. "  --level N" has 11 characters and gets 9 spaces; a head of 18
    // still fits with two, and one of 19 pushes its help to the next line.
    constexpr std::size_t column = 20;
    std::string text;
    for (const Option& option : options) {
        std::string head = "  " + std::string(option.name);
        if (!option.value.empty())
            head += " " + std::string(option.value);
        std::string help(option.help);
        // The 7 is the length of "{range}". Only the first one in a help text is replaced, so an
        // entry can use it once.
        if (std::size_t at = help.find("{range}"); at != std::string::npos)
            help.replace(at, 7, rangeText(option));
        text += head;
        // At least two spaces between an option and its help, or the help starts on the next line.
        if (head.size() + 2 > column)
            text += "\n" + std::string(column, ' ');
        else
            text.append(column - head.size(), ' ');
        // Indents continuation lines under the first. A help text should not end in '\n' itself,
        // or a line of bare spaces would follow it.
        for (char c : help) {
            text += c;
            if (c == '\n')
                text.append(column, ' ');
        }
        text += '\n';
    }
    return text;
}

// Text from argumentText serves for comparing and splitting, while values and positional arguments
// are stored in their native form, so that paths reach the command unconverted.
Arguments::Arguments(std::string_view command, const std::vector<fs::path::string_type>& arguments,
                     const std::vector<Option>& options)
    : command_(command), options_(options)
{
    auto see = [&] { return " (see talvek-pack " + command_ + " --help)"; };
    bool optionsEnded = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string text = argumentText(arguments[i]);
        // An empty argument and a lone "-" are too short to be options and count as positional.
        if (optionsEnded || text.size() < 2 || text[0] != '-') {
            positional_.emplace_back(arguments[i]);
            continue;
        }
        if (text == "--") {
            optionsEnded = true;
            continue;
        }
        // Parsing goes on after a help request, so a wrong option elsewhere on the line still
        // fails.
        if (text == "--help" || text == "-h") {
            help_ = true;
            continue;
        }
        std::string name = text;
        std::optional<fs::path::string_type> value;
        std::size_t equals = text.find('=');
        // Only names with two dashes are split at '='. "-o=x" is looked up whole, under the name
        // "-o=x".
        if (text.rfind("--", 0) == 0 && equals != std::string::npos) {
            name = text.substr(0, equals);
            // The value keeps its native form: the '=' and everything before it are ASCII.
            value = arguments[i].substr(equals + 1);
        }
        auto known = std::find_if(options.begin(), options.end(), [&](const Option& o) { return o.name == name; });
        if (known == options.end())
            badInput("unknown option " + name + see());
        if (known->value.empty()) {
            if (value)
                badInput("option " + name + " takes no value" + see());
            flags_.push_back(name);
            continue;
        }
        if (!value) {
            if (i + 1 >= arguments.size())
                badInput("option " + name + " needs a value" + see());
            // The next argument is taken whatever it looks like: in "--level --help" the value is
            // "--help", and number() rejects it later. Advancing i keeps it from being parsed
            // again as an option.
            value = arguments[++i];
        }
        // This leaves exactly one value under a name that is not repeatable, which is why the
        // single-value getters read just front().
        if (values_.count(name) && !known->repeatable)
            badInput("option " + name + " is given twice" + see());
        values_[name].push_back(*value);
    }
}

const Option& Arguments::option(const std::string& name) const
{
    for (const Option& known : options_)
        if (known.name == name)
            return known;
    // The command asks for an option its table does not list: a mistake in this program.
    throw std::logic_error("talvek-pack " + command_ + " has no option " + name);
}

bool Arguments::flag(const std::string& name) const
{
    // Called for its check alone: without it, a misspelt name in a command would look like a flag
    // the user did not give.
    option(name);
    return std::find(flags_.begin(), flags_.end(), name) != flags_.end();
}

// Unlike option(), this answers false for a name outside the table instead of throwing, so code
// shared by commands can ask before it calls a getter.
bool Arguments::accepts(std::string_view name) const
{
    return std::any_of(options_.begin(), options_.end(), [&](const Option& known) { return known.name == name; });
}

std::optional<fs::path> Arguments::path(const std::string& name) const
{
    option(name);
    auto found = values_.find(name);
    if (found == values_.end())
        return std::nullopt;
    // "--name=" stores an empty value, which is refused here and not during parsing.
    if (found->second.front().empty())
        badInput("option " + name + " needs a non-empty value");
    return fs::path(found->second.front());
}

// The constructor does not look at Option::required; a missing option is noticed here, when the
// command asks for it.
fs::path Arguments::requiredPath(const std::string& name) const
{
    std::optional<fs::path> value = path(name);
    if (!value)
        badInput("option " + name + " is required (see talvek-pack " + command_ + " --help)");
    return *value;
}

// The fallback is returned without a range check, so a caller may pass a number outside the range
// to mean "not given".
long Arguments::number(const std::string& name, long fallback) const
{
    const Option& spec = option(name);
    const long low = spec.low, high = spec.high;
    auto found = values_.find(name);
    if (found == values_.end())
        return fallback;
    std::string text = argumentText(found->second.front());
    // Nine digits, at most 999999999, fit even a 32-bit long, so stol cannot overflow. Signs and
    // spaces are refused because they are not digits.
    bool digits = !text.empty() && text.size() <= 9 &&
                  std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    long value = digits ? std::stol(text) : -1;
    if (!digits || value < low || value > high)
        badInput("option " + name + " takes a number from " + std::to_string(low) + " to " + std::to_string(high) +
                 ", not \"" + text + "\"");
    return value;
}

// "64K" becomes 64 << 10 = 65536. With G the number may be at most UINT64_MAX >> 30 = 17179869183,
// so the shift loses no bits. A unit without a number leaves no digits and fails. The digit checks
// run before stoull, which therefore cannot throw.
std::optional<std::uint64_t> Arguments::size(const std::string& name) const
{
    option(name);
    auto found = values_.find(name);
    if (found == values_.end())
        return std::nullopt;
    std::string text = argumentText(found->second.front());
    std::string digits = text;
    unsigned shift = 0;
    if (!digits.empty()) {
        // Clearing bit 0x20 turns a lower-case letter into upper case, so "k" and "K" are the same
        // unit. A digit becomes a control character and matches none.
        const char unit = static_cast<char>(digits.back() & ~0x20);
        shift = unit == 'K' ? 10 : unit == 'M' ? 20 : unit == 'G' ? 30 : 0;
        if (shift != 0)
            digits.pop_back();
    }
    // 19 digits always fit in 64 bits; the unit must not push the number out of them.
    bool valid = !digits.empty() && digits.size() <= 19 &&
                 std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                 std::stoull(digits) <= (UINT64_MAX >> shift);
    if (!valid)
        badInput("option " + name + " takes a size in bytes, optionally with K, M or G (1024, 1024^2, 1024^3), not \"" +
                 displayBytes(text) + "\"");
    return std::stoull(digits) << shift;
}

std::optional<std::string> Arguments::choice(const std::string& name) const
{
    const std::string_view words = option(name).value;
    auto found = values_.find(name);
    if (found == values_.end())
        return std::nullopt;
    std::string text = argumentText(found->second.front());
    std::string listed;
    // Walks the words between the bars: for "console|gui", start goes 0, 8, 12 and the loop ends,
    // as 12 is past the length 11. When nothing matched, listed holds "console or gui" for the
    // message.
    for (std::size_t start = 0; start <= words.size();) {
        std::size_t end = std::min(words.find('|', start), words.size());
        std::string_view word = words.substr(start, end - start);
        if (word == text)
            return text;
        listed += (listed.empty() ? "" : " or ") + std::string(word);
        start = end + 1;
    }
    badInput("option " + name + " takes " + listed + ", not \"" + text + "\"");
}

std::optional<std::u16string> Arguments::units(const std::string& name) const
{
    option(name);
    auto found = values_.find(name);
    if (found == values_.end())
        return std::nullopt;
    const fs::path::string_type& value = found->second.front();
    // An empty value is a valid answer here, distinct from the nullopt of an absent option.
    if (value.empty())
        return std::u16string();
    std::optional<std::u16string> units = nameUnits(fs::path(value));
    if (!units)
        badInput("option " + name + " takes UTF-8 text, not \"" + displayBytes(argumentText(value)) + "\"");
    return units;
}

std::vector<std::string> Arguments::texts(const std::string& name) const
{
    option(name);
    std::vector<std::string> all;
    if (auto found = values_.find(name); found != values_.end())
        for (const fs::path::string_type& value : found->second)
            all.push_back(argumentText(value));
    return all;
}

void Arguments::expectPositional(std::size_t count, const std::string& what) const
{
    if (positional_.size() != count)
        badInput("talvek-pack " + command_ + " takes " + what + " (see talvek-pack " + command_ + " --help)");
}

// The two numbers closing an entry are its low and high, which number() enforces and "{range}"
// prints. The table is built on the first call and lasts until the program ends, so references to
// it stay valid.
const std::vector<Option>& compressionOptions()
{
    static const std::vector<Option> options = {
        {"--level", "N", "zstd level, {range} (default 19: the smallest file, for release builds;\n"
                         "3 packs about a hundred times faster while editing)", 1, 22},
        // The library takes at most 200 workers.
        {"--threads", "N", "worker threads, {range} (default: one per core); the output is the same\n"
                           "for any number", 1, 200},
        {"--window-log", "N", "window of 2^N bytes, {range} (default: the smallest that holds the whole\n"
                              "content, at most 2^23, which unpacks fastest for a size within 1% of\n"
                              "2^27); the launcher needs that much memory to unpack", 10, maxWindowLog},
        {"--no-checksum", "", "leave out the content checksum; by default the frame carries one, which\n"
                              "the launcher verifies, so that a damaged file fails instead of starting\n"
                              "a damaged program"},
        {"--checksum", "", "the default, asked for explicitly"},
        {"--frames", "N", "cut the files' stream into N zstd frames, {range}, which the launcher\n"
                          "decodes on all of the machine's cores at once (default: one frame per\n"
                          "16 MiB, a cost of about 1% in size); 1 gives one frame, decoded on one core",
         1, static_cast<long>(contract::maxFrameCount)},
    };
    return options;
}

CompressionSettings compressionSettings(const Arguments& arguments)
{
    CompressionSettings settings;
    // The default comes from CompressionSettings, but the help text spells it out as 19, so the
    // two must be changed together.
    settings.level = static_cast<int>(arguments.number("--level", settings.level));
    // For threads, window log and frames, 0 lies below the allowed range, so it can only mean that
    // the option was absent.
    settings.threads = static_cast<unsigned>(arguments.number("--threads", 0));
    settings.windowLog = static_cast<int>(arguments.number("--window-log", 0));
    if (arguments.flag("--checksum") && arguments.flag("--no-checksum"))
        badInput("--checksum and --no-checksum contradict each other; give one of them");
    // The checksum is on unless it is refused; "--checksum" matters only for the conflict check
    // above.
    settings.checksum = !arguments.flag("--no-checksum");
    settings.frames = static_cast<std::uint64_t>(arguments.number("--frames", 0));
    return settings;
}

} // namespace talvek::pack
