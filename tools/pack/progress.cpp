/*
 * Draws one progress line over itself on standard error: each update that is due builds the text
 * anew, pads it over what the last one left and writes it after a "\r". Updates within 100 ms of
 * the last line drawn are dropped, except at the end of packing. shown_ and shownWidth_ tell
 * finish what is on the screen to blank; with no line shown it does nothing, so the destructor may
 * call it again.
 */
#include "progress.h"

#include <cstdio>
#include <cstring>

#include "platform/console.h"

namespace talvek::pack {

// last_ copies start_, which works because the class declares start_ first.
Progress::Progress(std::string verb, std::uint64_t total, bool showsOutput)
    : verb_(std::move(verb)), total_(total), showsOutput_(showsOutput), enabled_(stderrIsTerminal()),
      start_(std::chrono::steady_clock::now()), last_(start_)
{
}

Progress::~Progress()
{
    finish();
}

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
    // The rate is the average since construction, not since the last line.
    double seconds = std::chrono::duration<double>(now - start_).count();
    std::uint64_t rated = showsOutput_ ? output : done;
    char figures[128];
    char rate[32];
    std::snprintf(rate, sizeof rate, "  %.1f MiB/s", seconds > 0 ? static_cast<double>(rated) / mebibyte / seconds : 0.0);
    std::string line = verb_ + std::string(verb_.size() < 11 ? 11 - verb_.size() : 1, ' ');
    if (showsOutput_) {
        std::snprintf(figures, sizeof figures, "%.1f MiB decoded, %.1f of %.1f MiB read",
                      static_cast<double>(output) / mebibyte, static_cast<double>(done) / mebibyte,
                      static_cast<double>(total_) / mebibyte);
        line += figures;
    } else {
        // A total of zero counts as complete, and more done than announced stays at 100%.
        double fraction = total_ == 0 ? 1.0 : std::min(1.0, static_cast<double>(done) / static_cast<double>(total_));
        std::snprintf(figures, sizeof figures, "%3d%% ", static_cast<int>(fraction * 100));
        line += figures;
        std::snprintf(figures, sizeof figures, "%.1f of %.1f MiB", static_cast<double>(done) / mebibyte,
                      static_cast<double>(total_) / mebibyte);
        // The bar takes what the terminal's width leaves, and goes first when it is narrow.
        std::size_t fixed = line.size() + 3 + std::strlen(figures) + std::strlen(rate);
        // The 3 in fixed are the bar's brackets and the space after it. With 59 columns and 48
        // fixed, the bar gets 11; below 4 it is left out.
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
    // Spaces cover the tail of a longer line before. shownWidth_ then takes the length without
    // them, as that tail is blank already.
    if (shown < shownWidth_)
        line.append(shownWidth_ - shown, ' ');
    shownWidth_ = shown;
    line.insert(line.begin(), '\r');
    writeErr(line);
}

void Progress::finish()
{
    if (!shown_)
        return;
    shown_ = false;
    // The two extra characters are the "\r" at both ends: one goes to the line's start, the other
    // returns there after the spaces.
    std::string blank(shownWidth_ + 2, ' ');
    blank.front() = blank.back() = '\r';
    writeErr(blank);
    shownWidth_ = 0;
}

} // namespace talvek::pack
