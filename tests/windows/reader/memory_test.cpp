// Memory while the whole stream is read: the library's window, the staging block and a small
// constant, however long the content. Each measurement runs in a fresh process (a death test
// child), so the peak working set starts from this test alone.
#include <gtest/gtest.h>

#include <windows.h>
#include <psapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>

#include "payload/reader.h"
#include "frames.h"

namespace {

constexpr std::uint64_t contentBytes = 314572800;  // 300 MiB, well beyond the largest window
constexpr std::uint64_t stagingBytes = 131072;
// Measured under wine: 0.5 MiB above window + staging block (the context with its tables, the
// library's block-sized margin behind the window); the allowance leaves room for heap overhead.
constexpr std::uint64_t constantAllowance = 2 << 20;

std::uint64_t peakWorkingSet()
{
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters))
        return 0;
    return counters.PeakWorkingSetSize;
}

// Reads the whole stream in the extraction's largest requests, checks it against the repeated
// line, and ends the process: 0 when the peak grew by no more than the bound, else 1.
[[noreturn]] void measure(const char* frameName, int windowLog)
{
    std::string line = frames::frameFile("line.txt");
    std::string frame = frames::frameFile(frameName);
    // The frame's window descriptor: the fixture asks for the window it is named after.
    if (static_cast<unsigned char>(frame[5]) != ((windowLog - 10) << 3)) {
        fprintf(stderr, "%s: window descriptor 0x%02x\n", frameName, static_cast<unsigned char>(frame[5]));
        exit(1);
    }
    frames::serve(frames::container(frame));
    static char chunk[32768];
    std::uint64_t before = peakWorkingSet();

    openAttachedData();
    std::uint64_t done = 0;
    while (done < contentBytes) {
        std::uint64_t count = contentBytes - done < sizeof chunk ? contentBytes - done : sizeof chunk;
        readAttachedBytes(chunk, count);
        for (std::uint64_t i = 0; i < count;) {
            std::uint64_t at = (done + i) % line.size();
            std::uint64_t run = line.size() - at < count - i ? line.size() - at : count - i;
            if (memcmp(chunk + i, line.data() + at, run) != 0) {
                fprintf(stderr, "%s: content differs near byte %llu\n", frameName, static_cast<unsigned long long>(done + i));
                exit(1);
            }
            i += run;
        }
        done += count;
    }
    std::uint64_t after = peakWorkingSet();
    closeAttachedData();

    std::uint64_t window = std::uint64_t{1} << windowLog;
    std::uint64_t growth = after - before;
    std::uint64_t bound = window + stagingBytes + constantAllowance;
    fprintf(stderr, "%s: peak working set grew by %llu bytes = window + staging + %lld; bound %llu\n", frameName,
            static_cast<unsigned long long>(growth), static_cast<long long>(growth - window - stagingBytes),
            static_cast<unsigned long long>(bound));
    exit(before != 0 && growth <= bound ? 0 : 1);
}

TEST(ReaderMemoryDeathTest, PeakStaysAtWindowPlusStagingBlock)
{
    EXPECT_EXIT(measure("mem24.zst", 24), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(measure("mem27.zst", 27), ::testing::ExitedWithCode(0), "");
}

} // namespace
