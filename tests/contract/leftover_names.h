// The names beside a kept folder K that a first run of the launcher and `talvek-pack clean
// --unpacked-by` both take for leftovers of ended runs, and look-alikes that both leave alone:
// one table, run against the launcher's sweep and against clean. Each case is the part of the
// name after K's own name. The process ids are not multiples of four, which Windows never gives
// out, so every run named here is over; the negative one is how {PID} writes 2147487295.
#pragma once

namespace talvek::contracttest {

struct LeftoverNameCase {
    const char* afterKeptName;
    bool leftover;
};

inline constexpr LeftoverNameCase leftoverNameCases[] = {
    {".unpacking_4001_1", true},
    {".removing_4001_1", true},
    {".0123456789abcdef.unpacking_4001_1", true},
    {".0123456789abcdef.removing_4001_1", true},
    {".unpacking_-2147480001_1", true},
    // Not as {PID} and {TIME} write numbers.
    {".unpacking_01_5", false},
    {".unpacking_4001_01", false},
    {".unpacking_-0_1", false},
    {".unpacking_2147483648_1", false},
    {".unpacking_4001_9223372036854775808", false},
    {".unpacking_04x_1", false},
    {".unpacking__1", false},
    {".unpacking_4001", false},
    {".unpacking_4001_", false},
    // Not as a run names its folders.
    {".unpacking_4001_1.old", false},
    {".UNPACKING_4001_1", false},
    {".ABCDEF0123456789.unpacking_4001_1", false},
    {".0123456789abcde.unpacking_4001_1", false},
    {".0123456789abcdef0.unpacking_4001_1", false},
    {"x.unpacking_4001_1", false},
    {".backup", false},
    {".0123456789abcdef", false},
};

} // namespace talvek::contracttest
