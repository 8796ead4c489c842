/*
 * Turns a command line into typed option values and gives talvek-pack's commands their shared
 * messages, help text, progress line and output handling. An Arguments object is filled once from
 * an option table, and its accessors then check names, ranges and choices when a command asks for
 * a value. The same table yields the synopsis and the help text, so the limits shown are the
 * limits enforced. Output paths are compared with the inputs by file identity rather than by
 * spelling. Output itself is written to a temporary file, which replaces the final one only on
 * commit. Refusals and failures leave as Error exceptions, so cleanup rests on destructors.
 */
#include "cli.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "names.h"

namespace talvek::pack {

// The separator goes in only once there is text, so the result has no trailing newline, and empty
// lines at the start leave no trace: "", "a", "b" gives "a", a newline, "b".
std::string joinLines(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines) {
        if (!text.empty())
            text += '\n';
        text += line;
    }
    return text;
}

void badInput(const std::string& reason)
{
    throw Error(Fault::badInput, reason);
}

void badInput(const fs::path& path, const std::string& reason)
{
    throw Error(Fault::badInput, path, reason);
}

void ioError(const std::string& reason)
{
    throw Error(Fault::io, reason);
}

void ioError(const fs::path& path, const std::string& reason)
{
    throw Error(Fault::io, path, reason);
}

void warn(const std::string& message)
{
    writeErr("talvek-pack: warning: " + message + "\n");
}

std::string about(const fs::path& path, const std::string& reason)
{
    return displayPath(path) + ": " + reason;
}

namespace {

std::string rangeText(const Option& option)
{
    return std::to_string(option.low) + " to " + std::to_string(option.high);
}

} // namespace

// Required options stand bare and the others in brackets, with the dots of a repeatable one
// outside them, as in [--name VALUE]...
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
    // Help texts start at this column. "  --threads N" is 13 characters and gets 7 spaces.
    constexpr std::size_t column = 20;
    std::string text;
    for (const Option& option : options) {
        std::string head = "  " + std::string(option.name);
        if (!option.value.empty())
            head += " " + std::string(option.value);
        std::string help(option.help);
        // Replaces the 7 characters of the first {range} only; a second one in the same help text
        // would be printed as it stands.
        if (std::size_t at = help.find("{range}"); at != std::string::npos)
            help.replace(at, 7, rangeText(option));
        text += head;
        // A head of 19 characters still leaves one space before the help; from 20 on, the help
        // moves to a line of its own.
        if (head.size() + 1 > column)
            text += "\n" + std::string(column, ' ');
        else
            text.append(column - head.size(), ' ');
        // Line breaks inside a help text are followed by the same indent, so continuation lines
        // stay in the help column.
        for (char c : help) {
            text += c;
            if (c == '\n')
                text.append(column, ' ');
        }
        text += '\n';
    }
    return text;
}

// Sorts the arguments into positional ones, flags and option values, and throws at the first one
// the table does not allow. Number ranges and word choices are not checked here but in number()
// and choice(), when the command asks.
Arguments::Arguments(std::string_view command, const std::vector<fs::path::string_type>& arguments,
                     const std::vector<Option>& options)
    : command_(command), options_(options)
{
    auto see = [&] { return " (see talvek-pack " + command_ + " --help)"; };
    bool optionsEnded = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        // The text form serves for recognising options and for messages; positional arguments and
        // values are stored in their native form, so a path does not depend on the conversion.
        std::string text = argumentText(arguments[i]);
        // A lone "-" and an empty argument count as positional, as does everything after "--".
        if (optionsEnded || text.size() < 2 || text[0] != '-') {
            positional_.emplace_back(arguments[i]);
            continue;
        }
        if (text == "--") {
            optionsEnded = true;
            continue;
        }
        // Parsing goes on after --help, so a wrong option later on the line is still reported.
        if (text == "--help" || text == "-h") {
            help_ = true;
            continue;
        }
        std::string name = text;
        std::optional<fs::path::string_type> value;
        std::size_t equals = text.find('=');
        // Only long options split, and at the first '=': "--temp=a=b" gives the name --temp and
        // the value "a=b", while "-o=x" is looked up whole.
        if (text.rfind("--", 0) == 0 && equals != std::string::npos) {
            name = text.substr(0, equals);
            // The value keeps its native form: the '=' and everything before it are ASCII.
            value = arguments[i].substr(equals + 1);
        }
        auto known = std::find_if(options.begin(), options.end(), [&](const Option& o) { return o.name == name; });
        if (known == options.end())
            badInput("unknown option " + name + see());
        // An empty value name in the table is what marks an option as a flag.
        if (known->value.empty()) {
            if (value)
                badInput("option " + name + " takes no value" + see());
            flags_.push_back(name);
            continue;
        }
        // The next argument is taken as the value even when it begins with '-', so "--level
        // --threads" makes "--threads" the value of --level. "--level=" has a value, an empty one,
        // and does not reach for the next argument.
        if (!value) {
            if (i + 1 >= arguments.size())
                badInput("option " + name + " needs a value" + see());
            value = arguments[++i];
        }
        // The check must come before values_[name] creates the entry. As entries are made only
        // together with a value, the accessors may call front() on any entry they find.
        if (values_.count(name) && !known->repeatable)
            badInput("option " + name + " is given twice" + see());
        values_[name].push_back(*value);
    }
}

// The other accessors call this even when they drop the result, so that a misspelt name in a
// command fails at once instead of reading as an option that was not given.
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
    option(name);
    return std::find(flags_.begin(), flags_.end(), name) != flags_.end();
}

std::optional<fs::path> Arguments::path(const std::string& name) const
{
    option(name);
    auto found = values_.find(name);
    if (found == values_.end())
        return std::nullopt;
    // An option given as "--name=" is refused here rather than passed on as an empty path, which
    // checks such as the one on packedFolder in checkOutput read as absent.
    if (found->second.front().empty())
        badInput("option " + name + " needs a non-empty value");
    return fs::path(found->second.front());
}

fs::path Arguments::requiredPath(const std::string& name) const
{
    std::optional<fs::path> value = path(name);
    if (!value)
        badInput("option " + name + " is required (see talvek-pack " + command_ + " --help)");
    return *value;
}

// The fallback is returned without a range check, so a caller can pass a value outside the range
// to mean "not given", as compressionSettings does with 0.
long Arguments::number(const std::string& name, long fallback) const
{
    const Option& spec = option(name);
    const long low = spec.low, high = spec.high;
    auto found = values_.find(name);
    if (found == values_.end())
        return fallback;
    std::string text = argumentText(found->second.front());
    // Nine digits at most keep std::stol from overflowing even where long has 32 bits: 999999999
    // is below 2147483647. Signs and spaces fail the digit test, and leading zeros count towards
    // the nine.
    bool digits = !text.empty() && text.size() <= 9 &&
                  std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    long value = digits ? std::stol(text) : -1;
    if (!digits || value < low || value > high)
        badInput("option " + name + " takes a number from " + std::to_string(low) + " to " + std::to_string(high) +
                 ", not \"" + text + "\"");
    return value;
}

// The allowed words are the option's value name in the table, split at '|', so the help and the
// check share one list.
std::optional<std::string> Arguments::choice(const std::string& name) const
{
    const std::string_view words = option(name).value;
    auto found = values_.find(name);
    if (found == values_.end())
        return std::nullopt;
    std::string text = argumentText(found->second.front());
    std::string listed;
    // For "a|b" the words are [0,1) and [2,3); start then becomes 4, past the size of 3, and the
    // loop ends. The min turns a missing '|' into the end of the text. When nothing matches, the
    // message lists "a or b".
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

// Values come in the order of the command line, and the result is empty when the option was not
// given.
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

Progress::Progress(std::string verb, std::uint64_t total, bool showsOutput)
    : verb_(std::move(verb)), total_(total), showsOutput_(showsOutput), enabled_(stderrIsTerminal()),
      start_(std::chrono::steady_clock::now()), last_(start_)
{
}

// Also erases the line when the work ends by an exception, so that a message printed afterwards
// starts on a clear line.
Progress::~Progress()
{
    finish();
}

// Redraws one terminal line in place, at most about ten times a second; the first call after
// construction or finish() draws at once. With showsOutput_ the total decoded size is not shown,
// so there is no percentage or bar, and the rate counts decoded bytes instead of bytes read.
void Progress::update(std::uint64_t done, std::uint64_t output)
{
    if (!enabled_)
        return;
    auto now = std::chrono::steady_clock::now();
    // Packing shows its 100% line; decoding goes on long after it has read the whole container.
    bool last = !showsOutput_ && done >= total_;
    if (shown_ && now - last_ < std::chrono::milliseconds(100) && !last)
        return;
    last_ = now;
    shown_ = true;
    constexpr double mebibyte = 1024.0 * 1024.0;
    // A line as wide as the terminal or wider would wrap, and the next "\r" would start a new one.
    std::size_t columns = static_cast<std::size_t>(std::max(terminalColumns(), 2)) - 1;
    double seconds = std::chrono::duration<double>(now - start_).count();
    std::uint64_t rated = showsOutput_ ? output : done;
    char figures[128];
    char rate[32];
    std::snprintf(rate, sizeof rate, "  %.1f MiB/s", seconds > 0 ? static_cast<double>(rated) / mebibyte / seconds : 0.0);
    // Pads the verb to 11 columns, and puts one space after a longer one.
    std::string line = verb_ + std::string(verb_.size() < 11 ? 11 - verb_.size() : 1, ' ');
    if (showsOutput_) {
        std::snprintf(figures, sizeof figures, "%.1f MiB decoded, %.1f of %.1f MiB read",
                      static_cast<double>(output) / mebibyte, static_cast<double>(done) / mebibyte,
                      static_cast<double>(total_) / mebibyte);
        line += figures;
    } else {
        // An empty input counts as complete, which avoids dividing by zero. The cap at 1 also
        // protects the bar: a larger fraction would make filled exceed width, and width - filled
        // would wrap around.
        double fraction = total_ == 0 ? 1.0 : std::min(1.0, static_cast<double>(done) / static_cast<double>(total_));
        std::snprintf(figures, sizeof figures, "%3d%% ", static_cast<int>(fraction * 100));
        line += figures;
        std::snprintf(figures, sizeof figures, "%.1f of %.1f MiB", static_cast<double>(done) / mebibyte,
                      static_cast<double>(total_) / mebibyte);
        // The bar takes what the terminal's width leaves, and goes first when it is narrow.
        std::size_t fixed = line.size() + 3 + std::strlen(figures) + std::strlen(rate);
        std::size_t width = columns > fixed ? std::min<std::size_t>(24, columns - fixed) : 0;
        if (width >= 4) {
            std::size_t filled = static_cast<std::size_t>(fraction * static_cast<double>(width));
            line += '[';
            line.append(filled, '#').append(width - filled, ' ');
            line += "] ";
        }
        line += figures;
    }
    line += rate;
    if (line.size() > columns)
        line.resize(columns);
    std::size_t shown = line.size();
    // Spaces cover the rest of a longer previous line: 47 columns after 50 get 3. The width
    // remembered is the one without this padding, and '\r' is added after measuring because it
    // takes no column.
    if (shown < shownWidth_)
        line.append(shownWidth_ - shown, ' ');
    shownWidth_ = shown;
    line.insert(line.begin(), '\r');
    writeErr(line);
}

// May be called repeatedly, as shown_ makes a second call do nothing; a later update() would draw
// afresh.
void Progress::finish()
{
    if (!shown_)
        return;
    shown_ = false;
    // The two extra characters become '\r' at each end: back to the start, blanks over the old
    // line, and back again for whatever is written next.
    std::string blank(shownWidth_ + 2, ' ');
    blank.front() = blank.back() = '\r';
    writeErr(blank);
    shownWidth_ = 0;
}

namespace {

// The path as the system resolves it, absolute, for walking up its folders: on Windows ".." is
// resolved lexically, on Linux through the links on the way.
fs::path resolvedPath(const fs::path& path)
{
#ifdef _WIN32
    return absoluteLexical(path);
#else
    std::error_code error;
    fs::path resolved = fs::weakly_canonical(fs::absolute(path, error), error);
    return error ? absoluteLexical(path) : resolved;
#endif
}

// Whether path (which need not exist) is the folder `folder` or lies below it.
bool isWithin(const fs::path& path, const FileIdentity& folder)
{
    // Starts at the path itself and climbs. Levels without an identity, such as folders not made
    // yet, are passed over, and comparing identities finds the folder under another spelling or
    // through a link.
    for (fs::path at = resolvedPath(path);; at = at.parent_path()) {
        if (std::optional<FileIdentity> identity = fileIdentity(at); identity && identity->sameAs(folder))
            return true;
        // Stops at the root, which has no relative part; the second test ends the walk where
        // parent_path() returns its own argument.
        if (!at.has_relative_path() || at.parent_path() == at)
            return false;
    }
}

void checkOutputKind(const fs::path& output)
{
#ifdef _WIN32
    if (std::optional<std::u16string> name = nameUnits(output.filename())) {
        std::u16string_view device = windowsDeviceName(*name);
        if (!device.empty())
            badInput(output, "names the device " + displayText(device) +
                                 " (Windows opens the device for that name, in any folder); -o names a file");
    }
#endif
    // The refusing cases need no break, since badInput throws.
    switch (fileKind(output)) {
    case FileKind::missing:
    case FileKind::file:
        return;
    case FileKind::folder:
        badInput(output, "is a folder; -o names the file to write");
    case FileKind::link:
        badInput(output, "is a link; the output would replace the link itself, not what it points to: "
                         "name the file itself, or remove the link first");
    case FileKind::other:
        badInput(output, "is not a regular file (a device, pipe or socket); talvek-pack replaces only a "
                         "regular file with its output");
    }
}

} // namespace

// Refuses an output that would damage what is being read, in order of cost: the kind of the path,
// then the packed folder, then the inputs by role, and the packed files one by one only when the
// output has several hard links. An empty packedFolder skips the folder check.
void checkOutput(const fs::path& output, const std::vector<ReadFile>& inputs, const fs::path& packedFolder,
                 const std::vector<fs::path>& packedFiles)
{
    checkOutputKind(output);
    const std::string never = "; talvek-pack never writes over what it reads";
    if (!packedFolder.empty())
        if (std::optional<FileIdentity> folder = fileIdentity(packedFolder); folder && isWithin(output, *folder))
            badInput(output, "lies inside the application folder " + displayPath(packedFolder) +
                                 " being packed: it would replace or join the application's files, and every "
                                 "later pack would carry it; write the output outside that folder");
    // What is not there yet cannot be an input.
    std::optional<FileIdentity> target = fileIdentity(output);
    if (!target)
        return;
    for (const ReadFile& input : inputs)
        if (std::optional<FileIdentity> read = fileIdentity(input.path); read && read->sameAs(*target))
            badInput(output, "is " + input.role + " (" + displayPath(input.path) + ")" + never);
    // Outside the folder, only another name of the same file (a hard link) can be one of its files.
    if (target->links < 2)
        return;
    for (const fs::path& file : packedFiles)
        if (std::optional<FileIdentity> read = fileIdentity(file); read && read->sameAs(*target))
            badInput(output, "is one of the files being packed (" + displayPath(file) + ")" + never);
}

// Refuses a folder that is the input file itself or that has it anywhere below. With the input
// a/b/x.exe, the folders a and a/b are refused and a/c is accepted; a folder that does not exist
// yet cannot hold the input.
void checkExtractFolder(const fs::path& folder, const fs::path& input)
{
    std::optional<FileIdentity> target = fileIdentity(folder);
    if (!target || !isWithin(input, *target))
        return;
    std::optional<FileIdentity> read = fileIdentity(input);
    std::string what = read && read->sameAs(*target) ? "is the file being extracted from"
                                                     : "holds the file being extracted from (" + displayPath(input) + ")";
    badInput(folder, what + ", which extracted entries could replace; extract into another folder");
}

// Writes under a random name beside the final file, so the final name keeps its old content until
// commit(). Errors name the final path, the one the user knows.
TemporaryOutput::TemporaryOutput(const fs::path& finalPath) : final_(finalPath)
{
    std::random_device random;
    char name[64];
    std::snprintf(name, sizeof name, ".talvek-pack-%08x%08x.tmp", random(), random());
    fs::path directory = finalPath.parent_path();
    temporary_ = directory.empty() ? fs::path(name) : directory / name;
    // Registered before the file is created, so that there is no moment at which an interrupt
    // would leave it behind.
    removeOnInterrupt(temporary_);
    stream_.open(systemPath(temporary_), std::ios::binary | std::ios::out | std::ios::trunc);
    if (!stream_) {
        // Saved first, because the next call may change errno. The registration is withdrawn here
        // since no destructor runs for an object whose constructor throws.
        int error = errno;
        keepOnInterrupt(temporary_);
        ioError(finalPath, "cannot create a file there: " + std::string(std::strerror(error)));
    }
}

TemporaryOutput::~TemporaryOutput()
{
    if (done_)
        return;
    // Closed before removal, as Windows normally refuses to delete a file that is still open.
    stream_.close();
    std::error_code ignored;
    fs::remove(temporary_, ignored);
    keepOnInterrupt(temporary_);
}

// Does nothing once the stream is closed, so a command may call it before commit(). A write that
// failed earlier leaves the stream in a failed state and is reported here too.
void TemporaryOutput::close()
{
    if (!stream_.is_open())
        return;
    stream_.flush();
    bool written = static_cast<bool>(stream_);
    int error = errno;
    stream_.close();
    if (!written || !stream_)
        ioError(final_, "cannot write: " + std::string(std::strerror(error)));
}

void TemporaryOutput::commit()
{
    close();
    try {
        replaceFile(temporary_, final_);
    } catch (const std::system_error& error) {
        ioError(final_, error.code().message());
    }
    // Set only after the replacement worked; when it throws, the destructor still removes the
    // temporary file.
    done_ = true;
    keepOnInterrupt(temporary_);
}

const std::vector<Option>& compressionOptions()
{
    // The two numbers after a help text are the lowest and highest value, which number() enforces
    // and {range} shows.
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
    };
    return options;
}

CompressionSettings compressionSettings(const Arguments& arguments)
{
    CompressionSettings settings;
    settings.level = static_cast<int>(arguments.number("--level", settings.level));
    // Here and for --window-log, 0 means "not given"; it cannot be typed, as the ranges start at 1
    // and 10.
    settings.threads = static_cast<unsigned>(arguments.number("--threads", 0));
    settings.windowLog = static_cast<int>(arguments.number("--window-log", 0));
    if (arguments.flag("--checksum") && arguments.flag("--no-checksum"))
        badInput("--checksum and --no-checksum contradict each other; give one of them");
    settings.checksum = !arguments.flag("--no-checksum");
    return settings;
}

// Shows exact powers from 2^10 to 2^31 as such, so 8388608 becomes "2^23 bytes"; other sizes
// appear as plain numbers.
std::string windowText(std::uint64_t windowSize)
{
    for (int log = 10; log <= 31; ++log)
        if (windowSize == (std::uint64_t{1} << log))
            return "2^" + std::to_string(log) + " bytes";
    return std::to_string(windowSize) + " bytes";
}

// The MiB figure appears from 1048576 bytes on: 1572864 gives "1572864 bytes (1.5 MiB)".
std::string byteCount(std::uint64_t bytes)
{
    char text[64];
    if (bytes < 1024 * 1024)
        std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    else
        std::snprintf(text, sizeof text, "%llu bytes (%.1f MiB)", static_cast<unsigned long long>(bytes),
                      static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

} // namespace talvek::pack
