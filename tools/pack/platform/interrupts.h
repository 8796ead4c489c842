// Temporary files that go when the user interrupts talvek-pack (Ctrl+C, a closed console, SIGTERM):
// a few paths kept where a signal or console handler can reach them without allocating.
#pragma once

#include <filesystem>

namespace talvek::pack {

namespace fs = std::filesystem;

// Registers a path to remove on interrupt, or forgets it again; at most a few at a time.
void removeOnInterrupt(const fs::path& path);
void keepOnInterrupt(const fs::path& path);

// Between the registry (interrupts.cpp) and each system's handler (interrupts_unix.cpp,
// interrupts_windows.cpp): the system installs, once, a handler that calls removeRegisteredFiles,
// which deletes each path with deleteOnInterrupt, a call safe inside such a handler.
void installInterruptHandler();
void removeRegisteredFiles();
void deleteOnInterrupt(const fs::path::value_type* path);

} // namespace talvek::pack
