// The launcher's process-wide state: one static record, zero at process start, which the main
// thread's phases hand on to each other and share with the console handler's threads; and beside
// it the cleanup lock that guards what those threads share.
#pragma once

#include <windows.h>
#include <stdint.h>
#include <atomic>
#include "launcher/base/constants.h"
#include "zstd.h"

static_assert(stagingBlockBytes == ZSTD_BLOCKSIZE_MAX, "the staging block holds one whole zstd block");

// Directories that extraction made or found to exist, so that later entries below them cost no
// system call. Written and read by payload/directories only, on the main thread: no lock.
struct CreatedDirectories {
    // Heap copies of the paths, slots [0, count) in use; slot 0 is the user's profile folder.
    // Never freed: they live as long as the process.
    wchar_t* slots[createdDirectorySlots];
    // The slots in use; stays at createdDirectorySlots once they are full.
    int32_t count;
};

// Where the packer cut the entry stream into frames that decode apart (the frame table), in place
// in the launcher's image; all zero when it wrote none. Written by readPackedSettings (base/settings)
// before any other phase runs; read by the framed extraction (payload/framed_extract).
struct FrameTable {
    // The first frame's record; frameCount records of contract::frameRecordBytes. Read through
    // packedFrame.
    const unsigned char* frames;
    uint32_t frameCount;
    // The first entry of the table's own list (size, then name), checked whole already. Read
    // through firstFrameTableEntry.
    const unsigned char* entries;
    uint32_t entryCount;
};

// What the packer fixed for this application (the settings resource), read in place from the
// launcher's own image before anything else; all zero when the launcher carries none. Every
// field is written by readPackedSettings (base/settings), once, before any other phase runs, and
// only read afterwards, on the main thread.
struct PackedSettings {
    // The resource is there and holds together. Read by the accessors of base/settings, which
    // give the build's values when it is not.
    bool present;
    // The path template names neither {PID} nor {TIME}: its folder is kept from one run to the
    // next. Read by isKeptFolderWanted (payload/kept_folder).
    bool keptFolder;
    // What marks a kept folder as this payload's: written into its marker and into the name of
    // its alternative. Read by the kept folder's steps.
    uint64_t payloadIdentity;
    // The path template of the unpack folder, in place in the resource. Read through
    // targetPathSpecInUse by the main sequence and the kept folder's naming.
    const wchar_t* targetPathSpec;
    // The values of {COMPANY}, {PRODUCT} and {VERSION}, in place in the resource. Read through
    // companyText, productText and versionText by the path template's expansion.
    const wchar_t* company;
    const wchar_t* product;
    const wchar_t* version;
    // The first entry of the packed list (size, then name), checked whole already. Read through
    // firstPackedEntry by the kept folder's checks and by its start of the child.
    const unsigned char* entries;
    // The entries in the list, at least one. Read through packedEntryCount by the kept folder's
    // checks.
    uint32_t entryCount;
    // Read from its own resource, with or without the settings resource.
    FrameTable frameTable;
};

// One file of a framed extraction, planned before any frame is decoded.
struct PlannedEntry {
    // The name in place in the frame table, and its bytes with the terminator: what the entry's
    // record in the stream must hold before its size.
    const wchar_t* name;
    uint64_t nameBytes;
    // Where its record, and its data, start in the entry stream, and the data's size.
    uint64_t recordStart;
    uint64_t dataStart;
    uint64_t size;
    // The file, created at its full size by the plan; closed (and, for a kept folder, flushed) by
    // the thread that writes its last byte, or by the plan for an empty file; every one still open
    // is closed by the main thread once the threads have ended. nullptr when closed.
    HANDLE file;
    // Data bytes not yet written; each decoding thread takes off what it wrote.
    volatile LONG64 remaining;
    // Held by a decoding thread while it moves the file's position and writes there: the threads
    // that decode the frames an entry spans share its one handle.
    SRWLOCK writeLock;
};

// How the framed extraction failed, where several threads may each find a failure.
enum FramedFailureKind { framedNoFailure, framedDecode, framedOpen, framedWrite };

// A payload cut into frames, unpacked by several threads (payload/framed_extract). Written by the
// main thread's plan before the threads start; afterwards the threads read the plan and change
// only what the fields below say.
struct FramedExtraction {
    // The plan, a heap block of entryCount entries, never freed (the process ends soon after).
    // plannedCount is how many the plan got through: entries from there on have no file.
    PlannedEntry* entries;
    uint32_t entryCount;
    uint32_t plannedCount;
    // The length of the whole entry stream, its end marker included.
    uint64_t streamBytes;
    // The next frame a thread takes, in stream order; taken with an atomic increment.
    std::atomic<uint32_t> nextFrame;
    // The earliest failure in stream order, UINT64_MAX while there is none: no thread writes at
    // or beyond it. Lowered by any thread under the framed extraction's failure lock; read
    // without it by the threads, and by the main thread once they have ended, to report it.
    std::atomic<uint64_t> failurePosition;
    FramedFailureKind failureKind;
    // The system's error code of a failed write, and the entry that could not be opened.
    uint32_t failureCode;
    uint32_t failureEntry;
};

// The main program's fixed arguments (the arguments resource), read in place from the launcher's
// own image before anything else; all zero when the launcher carries none. Written by
// readMainArguments (base/main_arguments), once, before any other phase runs; read through its
// accessors by the start of the child (child/launch), on the main thread.
struct MainArguments {
    // The text with {APP_DIR} still in it, in place in the resource; nullptr when there is none.
    const wchar_t* text;
    // The folders between the application folder and the main program, which the start of the
    // child strips from the program's path to find the application folder.
    uint32_t depth;
};

struct LauncherState {
    PackedSettings packedSettings;
    MainArguments mainArguments;
    // The expansion of a kept folder's path template; the target directory is then a unique
    // sibling of it, into which a first run unpacks before moving it here. Written by
    // nameKeptFolder before the console handler is registered; read by the kept folder's steps
    // and the leftover sweep, on the main thread.
    wchar_t keptFolder[widePathUnits];
    // The run uses the kept folder (the path template names one, in a place the launcher may
    // trust). Written by nameKeptFolder; read by the main sequence, by directory creation, which
    // then makes the target directory private, by extraction, which then flushes every file, and
    // by the failure path, which then removes the target directory before the launcher ends.
    bool keptFolderInUse;
    // The marker of the kept folder the child runs from, held open (shared for reading only) for
    // the whole run: no other run can retire that folder while it is in use. Written by the kept
    // folder's steps, never read again: the handle's existence is its purpose.
    HANDLE keptFolderMarker;
    // The file the main thread is writing below the target directory while it is open, else
    // nullptr. Written by extraction and by the kept folder's marker writing; read and closed by
    // the failure path (base/target_directory): a file left open keeps its folder from going.
    HANDLE openEntryFile;
    // The folder the entries are unpacked into, without a trailing backslash. Written by the main
    // sequence's naming (or nameKeptFolder) before the console handler is registered, never
    // changed afterwards; read by directory creation, extraction, the kept folder's move into
    // place, and the removals of base/target_directory, also on a console handler's thread.
    wchar_t targetDirectory[widePathUnits];
    // The full path of the program started as the child. Written once: by extraction for the
    // first entry, or by the kept folder's steps for a folder unpacked earlier; read by the start
    // of the child (child/launch).
    wchar_t childProgramPath[shortPathUnits];
    // The name of the entry record being read. Written and read by extraction only.
    wchar_t currentEntryName[shortPathUnits];
    // The full path of the file being written. Written by extraction and by the kept folder's
    // marker writing; read by them, and by fatalOpenForWriting for its message.
    wchar_t currentEntryPath[widePathUnits];
    // One piece of entry data on its way from the decoder into the file. Filled by the reader
    // (readAttachedBytes) and written out by extraction, piece by piece.
    unsigned char writeChunk[writeChunkBytes];
    // The child's command line when the packer gave the main program fixed arguments: the
    // program's name, the arguments and the rest of our own command line. Written and read by the
    // start of the child (child/launch) only, on the main thread.
    wchar_t childCommandLine[childCommandLineUnits];
    // The launcher's own path for TALVEK_ONEFILE_BINARY. Written and read by getModuleFilePath
    // (child/launch) just before the child starts.
    wchar_t moduleFilePath[moduleFilePathUnits];
    // Written and read by directory creation (payload/directories) only.
    CreatedDirectories createdDirectories;
    // The compressed frame in place in the launcher's image, and how far the decoder has read it.
    // Set by openAttachedData, advanced by the decoder; read by payload/reader only.
    ZSTD_inBuffer compressedInput;
    // The staging block (a heap block of stagingBlockBytes): between refills, size is how much the
    // last one decoded and pos how much of that has been handed out. Allocated by
    // openAttachedData, refilled and read by readAttachedBytes, freed by closeAttachedData.
    ZSTD_outBuffer stagingBuffer;
    // The decoder. Created by openAttachedData, used by its refills, freed by closeAttachedData.
    // The framed extraction's main thread decodes its frames with it and the staging block.
    ZSTD_DCtx* decompressor;
    // Written and read by payload/framed_extract only.
    FramedExtraction framed;
    // The running child's process handle, else nullptr. Stored and cleared by child/launch (the
    // main thread alone closes it), read by the cleanup (child/cleanup), also on a console
    // handler's thread; every access under the cleanup lock.
    HANDLE childProcess;
    // Extraction is about to write: from here on the cleanup removes the target directory, if
    // this run made it. Set by markExtractionStarted on the main thread, never cleared; read by
    // the cleanup on any thread.
    std::atomic<bool> extractionStarted;
    // The main thread has made the target directory itself; the removals touch it only then: a
    // folder of that name that was there before is not ours. Set by directory creation, cleared
    // when the tree moves into a kept place or is discarded; read by extraction and the removals.
    std::atomic<bool> targetDirectoryCreated;
    // A console event waits for the cleanup lock, so that the main thread gives way between the
    // pieces of a large entry instead of after the whole entry. Set by the console handler before
    // its cleanup; read by the main thread through isCleanupRequested.
    std::atomic<bool> cleanupRequested;
    // A cleanup ran once extraction had begun (it removed the target directory, if this run had
    // made one). Set by the cleanup under the cleanup lock; read under the lock by the main thread
    // (stopIfTreeRemoved) before it writes an entry or starts the child, so that it never works in
    // a tree that a console event has deleted, and by the failure path, which then removes nothing.
    bool cleanupRemovedTree;
};

extern LauncherState state;

// ---- The cleanup lock ----
// Serialises cleanup runs (the normal end's and each console event's), the main thread's use of
// childProcess, cleanupRemovedTree and the target directory's tree, and every use of the object
// path (disk/object_path.h), whose buffers the tree removal shares. A static slim lock: it exists
// from process start, before the console handler can be registered.

void enterCleanupLock();
void leaveCleanupLock();
// Whether the calling thread holds the cleanup lock: a failure on the main thread while it holds
// the lock must not wait for the lock again.
bool holdsCleanupLock();

// The main thread's side of the handshake with a console event's cleanup.

// Called just before extraction reads the first entry record.
void markExtractionStarted();
// With the cleanup lock held: when a console event's cleanup has already removed the target
// directory, nothing more may be written into it or started from it. The system is ending the
// process after such an event, so the main thread just stops.
void stopIfTreeRemoved();
// With the cleanup lock held, while an entry is written: true once a console event waits to clean
// up. The main thread then closes its file and calls giveWayToCleanup.
bool isCleanupRequested();
// Leaves the cleanup lock to the waiting console event's cleanup and ends the main thread: the
// system ends the process after that event, and nothing more may be written into the tree.
[[noreturn]] void giveWayToCleanup();
