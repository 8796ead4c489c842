// The launcher's capacities and the values its build gives it. Every capacity bounds a static
// buffer or a heap block, so the launcher's memory is known before it runs whatever it unpacks.
#pragma once

#include <stdint.h>
#include "contract/packed_contract.h"

// ---- Capacities: UTF-16 code units with the terminator counted, or bytes ----

// A path buffer: the target directory, every entry's full path, every expansion of a path
// template. The packer refuses what would not fit (contract::pathUnits): a fixed value of the
// product, far above the 260 units of a plain Windows path.
constexpr uint64_t widePathUnits = contract::pathUnits;
// An entry's name, and the child program's full path, which the packer holds to the same bound
// (contract::entryNameUnits): a fixed value of the product.
constexpr uint64_t shortPathUnits = contract::entryNameUnits;
// The launcher's own path, handed to the child in TALVEK_ONEFILE_BINARY: one unit more than a path
// buffer, a fixed value of the product. The system cuts a longer path to fit.
constexpr uint64_t moduleFilePathUnits = widePathUnits + 1;
// The child's command line: what the system starts a program with (contract::commandLineUnits).
constexpr uint64_t childCommandLineUnits = contract::commandLineUnits;
// Entry data goes from the decoder into a file in pieces of at most this size: a fixed value of
// the product. About four thousand write calls for the shipped 133 MB, a buffer small enough for
// the static state, and a console event waits for one piece at most.
constexpr uint64_t writeChunkBytes = 32768;
// The decoder's output block: one whole zstd block (ZSTD_BLOCKSIZE_MAX, 128 KiB), the output
// size zstd recommends, so that every call hands out what it decoded without holding back a part.
constexpr uint64_t stagingBlockBytes = 131072;
// Directories known to exist, so that later entries in them cost no system call. The shipped
// application has a few dozen; 1024 pointers fill 8 KiB of the static state, and a directory
// beyond them is only asked of the system again: a fixed value of the product.
constexpr int32_t createdDirectorySlots = 1024;

// The resource that holds the attached data, as the packer writes it.
constexpr int attachedDataResource = contract::attachedDataResource;
// The type of both resources the packer writes (RT_RCDATA), as a number for FindResourceA.
constexpr int rawDataResourceType = 10;

// ---- The build's values (filled from the cache variables of the version record) ----

// Where a launcher without packed settings unpacks: a new folder below the temporary folder,
// named by this process and the time, so that no two runs share one.
extern const wchar_t targetPathSpec[];
// The user's profile folder, the first entry of the created-directory cache.
extern const wchar_t homePathSpec[];
// {COMPANY}, {PRODUCT} and {VERSION} when the packer fixed none.
extern const wchar_t buildCompany[];
extern const wchar_t buildProduct[];
extern const wchar_t buildVersion[];
