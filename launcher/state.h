// The launcher's process-wide state: one static record, zero at process start, shared by the phases.
#pragma once

#include <windows.h>
#include <stdint.h>
#include <atomic>
#include "contract/packed_contract.h"
#include "zstd.h"

// Capacities in UTF-16 code units, terminator included.
constexpr uint64_t widePathUnits = contract::pathUnits;
constexpr uint64_t shortPathUnits = contract::entryNameUnits;
constexpr uint64_t moduleFilePathUnits = widePathUnits + 1;
constexpr uint64_t writeChunkBytes = 32768;
constexpr uint64_t stagingBlockBytes = 131072;
constexpr int32_t createdDirectorySlots = 1024;

struct CreatedDirectories {
    wchar_t* slots[createdDirectorySlots];
    int32_t count;
};

// What the packer fixed for this application (the settings resource), read in place from the
// launcher's own image before anything else; all zero when the launcher carries none.
struct PackedSettings {
    bool present;
    // The spec names neither {PID} nor {TIME}: its folder is kept from one run to the next.
    bool keptFolder;
    uint64_t payloadIdentity;
    const wchar_t* targetPathSpec;
    const wchar_t* company;
    const wchar_t* product;
    const wchar_t* version;
    const unsigned char* entries;
    uint32_t entryCount;
};

struct LauncherState {
    PackedSettings packedSettings;
    // The expansion of a kept folder's spec; the target directory is then a unique sibling of
    // it, into which a first run unpacks before moving it here. Written by nameKeptFolder, read
    // by the kept folder's steps.
    wchar_t keptFolder[widePathUnits];
    // Set by nameKeptFolder when the run uses the kept folder (the path template names one, and a place
    // the launcher may trust). Read by the main sequence; by extraction, which then makes the
    // target directory private and flushes every file; and by the failure path, which then
    // removes the target directory before the launcher ends.
    bool keptFolderInUse;
    // The marker of the kept folder the child runs from, held open (shared for reading only) for
    // the whole run: no other run can retire that folder while it is in use. Written by the kept
    // folder's steps, never read again: the handle's existence is its purpose.
    HANDLE keptFolderMarker;
    // The file the main thread is writing below the target directory while it is open, else
    // nullptr. Written by extraction and the marker's writing, closed by the failure path: a file
    // left open keeps its folder from being removed.
    HANDLE openEntryFile;
    wchar_t targetDirectory[widePathUnits];
    wchar_t childProgramPath[shortPathUnits];
    wchar_t currentEntryName[shortPathUnits];
    wchar_t currentEntryPath[widePathUnits];
    unsigned char writeChunk[writeChunkBytes];
    wchar_t moduleFilePath[moduleFilePathUnits];
    CreatedDirectories createdDirectories;
    ZSTD_inBuffer compressedInput;
    ZSTD_outBuffer stagingBuffer;
    ZSTD_DCtx* decompressor;
    // Read, stored and cleared only under the cleanup lock.
    HANDLE childProcess;
    // Written by the main thread, read by console handler threads.
    std::atomic<bool> extractionStarted;
    // Set by the main thread once it has made the target directory itself. Cleanup removes the
    // target directory only then: a folder of that name that was there before is not ours.
    std::atomic<bool> targetDirectoryCreated;
    // Set by a console event before its cleanup waits for the cleanup lock, so that the main
    // thread gives way between the pieces of a large entry instead of after the whole entry.
    std::atomic<bool> cleanupRequested;
    // Set under the cleanup lock by a cleanup run once extraction has begun (it removed the
    // target directory, if this run had made one); the main thread tests it before it writes an
    // entry or starts the child, so it never works in a tree that a console event has deleted.
    bool cleanupRemovedTree;
};

extern LauncherState state;

// Build constants.
extern const wchar_t targetPathSpec[];
extern const wchar_t homePathSpec[];
extern const wchar_t buildCompany[];
extern const wchar_t buildProduct[];
extern const wchar_t buildVersion[];
constexpr int attachedDataResource = contract::attachedDataResource;
