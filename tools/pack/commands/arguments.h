// A command's command line: its options, each described once in a table entry (name, value, range,
// help) that the parser, the usage line and the help all read, and the compression options that
// pack and container share.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "container.h"
#include "platform/paths.h"

namespace talvek::pack {

// One option of a command, everything about it in one place: its name, the value it takes, a
// number's range, whether it must or may be given more than once, and its help, in which
// "{range}" stands for the range ("1 to 22") and '\n' breaks a line.
struct Option {
    std::string_view name;
    // "N", "OUT.exe"; "console|gui" for a value that is one of those words; empty for a flag.
    std::string_view value;
    std::string_view help;
    // A number's range when low < high; otherwise the value is any text or path.
    long low = 0;
    long high = 0;
    bool required = false;
    bool repeatable = false;
};

// The options' pieces of a usage line ("--main RELPATH", "[--level N]", "[--exclude PATTERN]...")
// and their help lines.
std::vector<std::string> optionSynopsis(const std::vector<Option>& options);
std::string optionHelp(const std::vector<Option>& options);

// The command line of one command: its options and positional arguments.
class Arguments {
public:
    // Takes "--level 3", "--level=3", "-o OUT", flags, and "--" before positional arguments that
    // start with '-'; fails on an option the command does not have, a missing value, a value for a
    // flag, an option given twice that is not repeatable.
    Arguments(std::string_view command, const std::vector<fs::path::string_type>& arguments,
              const std::vector<Option>& options);
    bool help() const { return help_; }
    bool flag(const std::string& name) const;
    // Whether the command has the option at all (given or not).
    bool accepts(std::string_view name) const;
    std::optional<fs::path> path(const std::string& name) const;
    fs::path requiredPath(const std::string& name) const;
    // A number option within its range, or fallback when absent.
    long number(const std::string& name, long fallback) const;
    // A size in bytes: digits, optionally followed by K, M or G (KiB, MiB, GiB); nullopt when absent.
    std::optional<std::uint64_t> size(const std::string& name) const;
    // An option whose value is one of the words its table entry lists ("console|gui").
    std::optional<std::string> choice(const std::string& name) const;
    // A text option's value as UTF-16 units, the way Windows passes it (on Linux it must be UTF-8);
    // nullopt when absent. An empty value is returned as it is.
    std::optional<std::u16string> units(const std::string& name) const;
    // Every value of a repeatable option as UTF-8 text, in the order given.
    std::vector<std::string> texts(const std::string& name) const;
    const std::vector<fs::path>& positional() const { return positional_; }
    // Fails unless there are exactly `count` positional arguments, named in `what`.
    void expectPositional(std::size_t count, const std::string& what) const;

private:
    const Option& option(const std::string& name) const;

    std::string command_;
    const std::vector<Option>& options_;
    std::map<std::string, std::vector<fs::path::string_type>> values_;
    std::vector<std::string> flags_;
    std::vector<fs::path> positional_;
    bool help_ = false;
};

// The compression options shared by pack and container, and the settings they give.
const std::vector<Option>& compressionOptions();
CompressionSettings compressionSettings(const Arguments& arguments);

} // namespace talvek::pack
