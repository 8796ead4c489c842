// Link-time replacements for the system functions that cleanup and launch call. Each forwards to
// the real function and records what the tests need: how often the directory was attempted,
// queried and paused for, whether two cleanup runs were inside the system at once, and what
// happened to the child's process handle.
#pragma once

#include <windows.h>
#include <atomic>
#include <ostream>
#include <string>

namespace seams {

struct Counters {
    // Removal attempts: opens of the target directory itself (by its last name, from the state).
    std::atomic<int> attempts{0};
    std::atomic<int> queries{0};
    // Sleep calls of 100 ms; other lengths belong to the tests themselves.
    std::atomic<int> pauses{0};
    std::atomic<int> terminations{0};
    std::atomic<UINT> lastTerminationCode{0xFFFFFFFF};
    // Finite waits on the tracked child: cleanup's grace period.
    std::atomic<int> graceWaits{0};
    std::atomic<int> graceWaitsTimedOut{0};
    std::atomic<DWORD> lastGraceMilliseconds{0};
    // Two cleanup calls in the system at the same time: two runs overlapping.
    std::atomic<int> overlaps{0};

    // The tracked child: the process the last tracked CreateProcessW started.
    std::atomic<int> childrenStarted{0};
    std::atomic<int> childHandleCloses{0};
    // A close, exit-code read or wait on the child's handle value after it was closed.
    std::atomic<int> childHandleMisuses{0};
    // Tracked children started while the watched tree was missing.
    std::atomic<int> startsWithoutTree{0};
};

extern Counters counters;

// The removal loop's three counts, compared as one in the tests.
struct RemovalLoop {
    int attempts;
    int queries;
    int pauses;
    bool operator==(const RemovalLoop&) const = default;
};
RemovalLoop removalLoop();
std::ostream& operator<<(std::ostream& out, const RemovalLoop& loop);

// Clears the counters; with trackChildren, processes started through
// CreateProcessW from now on become the tracked child.
void reset(bool trackChildren = false);
// Stops tracking: the child's handle value may be reused from here on.
void stopTracking();
// The tree that must exist whenever a tracked child is started.
void watchTree(const std::wstring& root);

// What the last misuse of the child's handle was, for failure messages.
std::string lastMisuse();

// The system's own functions, for the tests' own use without being counted.
void realSleep(DWORD milliseconds);
BOOL realTerminateProcess(HANDLE process, UINT exitCode);

} // namespace seams
