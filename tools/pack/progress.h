#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace talvek::pack {

// A line on standard error while a long step runs, when standard error is a terminal, cut to
// the terminal's width: "packing     42% [########            ]  56.1 of 133.2 MiB  38.0 MiB/s".
// Quiet otherwise. Decoding counts the bytes it produced, whose total is not known before the
// end, and says how much of the container it has read:
// "extracting  4812.3 MiB decoded, 0.6 of 0.6 MiB read  120.3 MiB/s".
class Progress {
public:
    Progress(std::string verb, std::uint64_t total, bool showsOutput = false);
    ~Progress();
    void update(std::uint64_t done, std::uint64_t output = 0);
    // Clears the bar, so that messages and results start on a clean line.
    void finish();

private:
    std::string verb_;
    std::uint64_t total_;
    bool showsOutput_;
    bool enabled_;
    bool shown_ = false;
    std::size_t shownWidth_ = 0;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_;
};

} // namespace talvek::pack
