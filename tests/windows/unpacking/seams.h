// Link-time replacements of the system functions that extraction and directory creation call,
// so tests see every directory attempt and every write, and produce faults the machine cannot be
// made to show on request. The attached data comes from served_resource.h.
#pragma once

#include <windows.h>
#include <atomic>
#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace seams {

struct DirectoryCall {
    std::wstring path;
    bool succeeded;
    DWORD error;  // GetLastError after a failed call, 0 after success
    bool operator==(const DirectoryCall&) const = default;
};
void PrintTo(const DirectoryCall& call, std::ostream* out);
// Every CreateDirectoryW call since the last clear, in order.
extern std::vector<DirectoryCall> directoryCalls;

enum class WriteMode {
    passThrough,
    // At most half of what is asked each call (at least one byte), reported as success.
    halves,
    // Success with nothing written, and a last error of 0 left behind as a successful call may.
    nothing,
};
extern WriteMode writeMode;
// The length asked of every WriteFile call since the last clear.
extern std::vector<DWORD> writeRequests;
// The path of every entry file opened (created anew) since the last clear, in order.
extern std::vector<std::wstring> createdFiles;

// Called after each WriteFile with its number (from 1) and the file it wrote to.
extern std::function<void(std::size_t, HANDLE)> afterWrite;

// The handle whose closing is watched, and whether CloseHandle has been called on it since.
extern std::atomic<HANDLE> watchedHandle;
extern std::atomic<bool> watchedHandleClosed;

// Whether IsProcessorFeaturePresent reports the fast-fail feature: as the system does, or absent.
enum class FastFail { asTheSystemSays, absent };
extern FastFail fastFail;

// While nonzero, an allocation of exactly this many bytes fails.
extern std::size_t failAllocationOfBytes;

void clear();

} // namespace seams
