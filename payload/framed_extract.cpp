#include "framed_extract.h"

#include <windows.h>
#include <stdlib.h>
// The frame header's fields (its window) are in the library's advanced section.
#define ZSTD_STATIC_LINKING_ONLY
#include "zstd.h"
#include "disk/object_path.h"
#include "launcher/base/fatal.h"
#include "launcher/base/settings.h"
#include "launcher/base/state.h"
#include "launcher/base/text.h"
#include "payload/extract.h"

namespace {

// The threads' stack: their frames are a few calls deep and hold no buffers, so the default
// megabyte of reserve would only cost address space.
constexpr SIZE_T decodingThreadStackBytes = 65536;
// GetActiveProcessorCount's "every group", which the headers name only for newer systems.
constexpr WORD allProcessorGroups = 0xFFFF;
// One thread per processor at most, and never more than one wait call can watch.
constexpr uint32_t maxDecodingThreads = MAXIMUM_WAIT_OBJECTS;
// What a decoding thread holds besides its window: the staging block, the decoder's own state
// and its input block, rounded up.
constexpr uint64_t threadOverheadBytes = 2 * stagingBlockBytes + 262144;

// Guards the failure fields of state.framed: several threads may fail at once.
SRWLOCK failureLock = SRWLOCK_INIT;

// Keeps the earliest failure in stream order: the one a single thread, reading front to back,
// would have met first.
void recordFailure(uint64_t position, FramedFailureKind kind, uint32_t code, uint32_t entry)
{
    FramedExtraction& framed = state.framed;
    AcquireSRWLockExclusive(&failureLock);
    if (position < framed.failurePosition.load()) {
        framed.failureKind = kind;
        framed.failureCode = code;
        framed.failureEntry = entry;
        framed.failurePosition.store(position);
    }
    ReleaseSRWLockExclusive(&failureLock);
}

// Whether the stream from `position` on is of no use any more: an earlier failure ends the run.
bool failedBy(uint64_t position)
{
    return state.framed.failurePosition.load() <= position;
}

bool addWithin(uint64_t& total, uint64_t amount)
{
    if (UINT64_MAX - total < amount)
        return false;
    total += amount;
    return true;
}

// ---- The plan: the list's entries at their places in the stream ----

// False when the list cannot be the stream's: an empty name (the end marker) or offsets past
// what 64 bits count.
bool placeEntries()
{
    FramedExtraction& framed = state.framed;
    PackedEntry listed = firstFrameTableEntry();
    uint64_t position = 0;
    for (uint32_t index = 0; index < framed.entryCount; ++index) {
        PlannedEntry& entry = framed.entries[index];
        entry.name = listed.name;
        entry.nameBytes = (wideTextLength(listed.name) + 1) * 2;
        entry.recordStart = position;
        if (entry.nameBytes == 2 || !addWithin(position, entry.nameBytes + 8))
            return false;
        entry.dataStart = position;
        entry.size = listed.size;
        entry.remaining = static_cast<LONG64>(listed.size);
        entry.file = nullptr;
        InitializeSRWLock(&entry.writeLock);
        if (listed.size > static_cast<uint64_t>(INT64_MAX) || !addWithin(position, listed.size))
            return false;
        if (index + 1 < framed.entryCount)
            listed = nextPackedEntry(listed);
    }
    if (!addWithin(position, 2))
        return false;
    framed.streamBytes = position;
    return true;
}

// Each frame starts where the table says, with a header naming the content size the table gives
// it; the last one ends the stream. Sets `largestWindow` to the largest window a frame asks for.
bool framesMatchTable(uint64_t& largestWindow)
{
    const FrameTable& table = state.packedSettings.frameTable;
    const unsigned char* compressed = static_cast<const unsigned char*>(state.compressedInput.src);
    uint64_t compressedBytes = state.compressedInput.size;
    largestWindow = 0;
    for (uint32_t index = 0; index < table.frameCount; ++index) {
        PackedFrame frame = packedFrame(index);
        PackedFrame next{compressedBytes, state.framed.streamBytes};
        if (index + 1 < table.frameCount)
            next = packedFrame(index + 1);
        if (index == 0 && (frame.compressedOffset != 0 || frame.streamOffset != 0))
            return false;
        if (next.compressedOffset <= frame.compressedOffset || next.compressedOffset > compressedBytes ||
            next.streamOffset <= frame.streamOffset)
            return false;
        ZSTD_frameHeader header;
        if (ZSTD_getFrameHeader(&header, compressed + frame.compressedOffset,
                                next.compressedOffset - frame.compressedOffset) != 0)
            return false;
        if (header.frameType != ZSTD_frame || header.frameContentSize != next.streamOffset - frame.streamOffset)
            return false;
        if (header.windowSize > largestWindow)
            largestWindow = header.windowSize;
    }
    return true;
}

// Sets the file's end where its data ends, so that the threads write into the room it already has.
bool sizeEntryFile(HANDLE file, uint64_t size)
{
    if (size == 0)
        return true;
    FILE_END_OF_FILE_INFO end;
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    return SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end) != 0;
}

// A kept folder's marker says its files are whole: each goes to the disk before it is closed.
bool closeEntryFile(PlannedEntry& entry)
{
    bool flushed = !state.keptFolderInUse || FlushFileBuffers(entry.file);
    DWORD code = GetLastError();
    CloseHandle(entry.file);
    entry.file = nullptr;
    SetLastError(code);
    return flushed;
}

// Makes the folders and every file, in stream order, as the single thread would meet them; a
// failure is recorded at the place in the stream where that thread would have met it, and the
// plan stops there.
void createPlannedFiles()
{
    FramedExtraction& framed = state.framed;
    for (uint32_t index = 0; index < framed.entryCount; ++index) {
        PlannedEntry& entry = framed.entries[index];
        // A console event's cleanup waits for the lock this thread holds: give way before more.
        if (isCleanupRequested())
            return;
        framed.plannedCount = index;
        if (!isContainedName(entry.name)) {
            recordFailure(entry.recordStart, framedDecode, 0, index);
            return;
        }
        composeEntryPath(entry.name);
        if (!rememberChildProgram()) {
            recordFailure(entry.recordStart, framedDecode, 0, index);
            return;
        }
        HANDLE file = nullptr;
        if (!createEntryFile(file)) {
            recordFailure(entry.dataStart, framedOpen, 0, index);
            return;
        }
        entry.file = file;
        framed.plannedCount = index + 1;
        bool ready = entry.size == 0 ? closeEntryFile(entry) : sizeEntryFile(file, entry.size);
        if (!ready) {
            recordFailure(entry.dataStart, framedWrite, GetLastError(), index);
            return;
        }
    }
}

// ---- The threads: one frame at a time, its bytes scattered into the planned files ----

// What one thread decodes with: the main thread's are the reader's own.
struct FrameDecoder {
    ZSTD_DCtx* context;
    unsigned char* staging;
};

// The byte an entry's record holds `offset` bytes into its header: the name's units with their
// terminator, then the size, little-endian.
unsigned char headerByte(const PlannedEntry& entry, uint64_t offset)
{
    if (offset < entry.nameBytes)
        return reinterpret_cast<const unsigned char*>(entry.name)[offset];
    return static_cast<unsigned char>(entry.size >> (8 * (offset - entry.nameBytes)));
}

// The first entry whose record does not end before `position`, or entryCount past the last one.
uint32_t entryAt(uint64_t position)
{
    const FramedExtraction& framed = state.framed;
    uint32_t low = 0;
    uint32_t high = framed.entryCount;
    while (low < high) {
        uint32_t middle = low + (high - low) / 2;
        const PlannedEntry& entry = framed.entries[middle];
        if (entry.dataStart + entry.size <= position)
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

// Compares decoded bytes with what the plan says the stream holds there; false after recording
// the place where they differ.
bool matchesPlan(const unsigned char* bytes, uint64_t count, uint64_t position, uint32_t index)
{
    for (uint64_t at = 0; at < count; ++at) {
        unsigned char expected = 0;
        if (index < state.framed.entryCount)
            expected = headerByte(state.framed.entries[index], position + at - state.framed.entries[index].recordStart);
        if (bytes[at] != expected) {
            recordFailure(position + at, framedDecode, 0, index);
            return false;
        }
    }
    return true;
}

// Writes `count` bytes (at most one staging block) at `offset` in the entry's file. A write on a
// filling disk can take fewer bytes than asked; the rest goes again. Returns the bytes written
// before a failure, whose code is then the thread's last error.
uint64_t writeAt(PlannedEntry& entry, const unsigned char* bytes, uint64_t count, uint64_t offset)
{
    // Wine serves a write at an explicit offset through its server, five times slower than a
    // seek and a plain write; so the threads that share a file (one that frames cut through) seek
    // and write under its lock instead.
    AcquireSRWLockExclusive(&entry.writeLock);
    uint64_t done = 0;
    LARGE_INTEGER place;
    place.QuadPart = static_cast<LONGLONG>(offset);
    if (SetFilePointerEx(entry.file, place, nullptr, FILE_BEGIN)) {
        while (done < count) {
            DWORD written = 0;
            if (!WriteFile(entry.file, bytes + done, static_cast<DWORD>(count - done), &written, nullptr))
                break;
            if (written == 0) {
                SetLastError(ERROR_DISK_FULL);
                break;
            }
            done += written;
        }
    }
    ReleaseSRWLockExclusive(&entry.writeLock);
    return done;
}

// Writes entry data at its offset in the file; the thread that writes an entry's last byte
// closes it.
bool writePlanned(PlannedEntry& entry, uint32_t index, const unsigned char* bytes, uint64_t count, uint64_t position)
{
    uint64_t done = writeAt(entry, bytes, count, position - entry.dataStart);
    if (done < count) {
        recordFailure(position + done, framedWrite, GetLastError(), index);
        return false;
    }
    if (InterlockedAdd64(&entry.remaining, -static_cast<LONG64>(count)) == 0 && !closeEntryFile(entry)) {
        recordFailure(entry.dataStart + entry.size - 1, framedWrite, GetLastError(), index);
        return false;
    }
    return true;
}

// Hands decoded bytes to the entries they belong to. `index` is the entry whose record holds
// `position`, advanced as the bytes pass its end. False once the thread is to stop.
bool scatter(const unsigned char* bytes, uint64_t count, uint64_t& position, uint32_t& index)
{
    FramedExtraction& framed = state.framed;
    while (count > 0) {
        if (failedBy(position))
            return false;
        while (index < framed.entryCount &&
               framed.entries[index].dataStart + framed.entries[index].size <= position)
            ++index;
        uint64_t take = count;
        bool written = false;
        if (index < framed.entryCount) {
            PlannedEntry& entry = framed.entries[index];
            uint64_t regionEnd = position < entry.dataStart ? entry.dataStart : entry.dataStart + entry.size;
            if (regionEnd - position < take)
                take = regionEnd - position;
            written = position >= entry.dataStart;
            if (written && !writePlanned(entry, index, bytes, take, position))
                return false;
        }
        if (!written && !matchesPlan(bytes, take, position, index))
            return false;
        bytes += take;
        count -= take;
        position += take;
    }
    return true;
}

// Decodes one frame from its place in the attached data into the files. It must end exactly
// where the next frame starts; the last one ends the stream, and what follows it is the
// container's trailer, which the single reader never reads either.
void decodeFrame(FrameDecoder& decoder, uint32_t frameIndex)
{
    const FrameTable& table = state.packedSettings.frameTable;
    PackedFrame frame = packedFrame(frameIndex);
    bool last = frameIndex + 1 == table.frameCount;
    uint64_t end = last ? state.compressedInput.size : packedFrame(frameIndex + 1).compressedOffset;
    const unsigned char* compressed = static_cast<const unsigned char*>(state.compressedInput.src);
    ZSTD_inBuffer input{compressed + frame.compressedOffset, end - frame.compressedOffset, 0};
    uint64_t position = frame.streamOffset;
    uint32_t index = entryAt(position);
    ZSTD_DCtx_reset(decoder.context, ZSTD_reset_session_only);
    for (;;) {
        // A console event's cleanup waits for every thread to end before it removes the tree.
        if (isCleanupRequested())
            return;
        ZSTD_outBuffer output{decoder.staging, stagingBlockBytes, 0};
        size_t result = ZSTD_decompressStream(decoder.context, &output, &input);
        if (!scatter(decoder.staging, output.pos, position, index))
            return;
        if (ZSTD_isError(result)) {
            recordFailure(position, framedDecode, 0, index);
            return;
        }
        if (result == 0) {
            if (!last && input.pos != input.size)
                recordFailure(position, framedDecode, 0, index);
            return;
        }
        if (input.pos == input.size && output.pos < output.size) {
            recordFailure(position, framedDecode, 0, index);
            return;
        }
    }
}

// Takes frames in stream order until none is left or the rest lies beyond a failure.
void decodeFrames(FrameDecoder& decoder)
{
    const FrameTable& table = state.packedSettings.frameTable;
    for (;;) {
        uint32_t frameIndex = state.framed.nextFrame.fetch_add(1);
        if (frameIndex >= table.frameCount || failedBy(packedFrame(frameIndex).streamOffset))
            return;
        decodeFrame(decoder, frameIndex);
    }
}

DWORD WINAPI decodingThread(void*)
{
    FrameDecoder decoder{ZSTD_createDCtx(), static_cast<unsigned char*>(malloc(stagingBlockBytes))};
    if (decoder.context == nullptr || decoder.staging == nullptr) {
        // Without its own decoder the thread takes no frame; the others decode them all.
        ZSTD_freeDCtx(decoder.context);
        free(decoder.staging);
        return 0;
    }
    decodeFrames(decoder);
    ZSTD_freeDCtx(decoder.context);
    free(decoder.staging);
    return 0;
}

uint32_t countBits(DWORD_PTR mask)
{
    uint32_t bits = 0;
    for (; mask != 0; mask &= mask - 1)
        ++bits;
    return bits;
}

// The processors this process may run on: all active ones, or fewer when its affinity says so.
// The count of every group is looked up at run time: the launcher also starts on systems that
// know only one group.
uint32_t usableProcessors()
{
    typedef DWORD(WINAPI * ActiveProcessorCount)(WORD);
    uint32_t count = 0;
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    FARPROC found = kernel != nullptr ? GetProcAddress(kernel, "GetActiveProcessorCount") : nullptr;
    if (found != nullptr)
        count = reinterpret_cast<ActiveProcessorCount>(reinterpret_cast<void*>(found))(allProcessorGroups);
    DWORD_PTR processMask = 0;
    DWORD_PTR systemMask = 0;
    // A process whose threads span several groups gets no mask: then the count stands.
    if (GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask) && processMask != 0) {
        uint32_t allowed = countBits(processMask);
        if (count == 0 || allowed < count)
            count = allowed;
    }
    return count == 0 ? 1 : count;
}

// One thread per usable processor, no more than there are frames, and no more than half the free
// memory holds at one window and the buffers each.
uint32_t decodingThreadCount(uint64_t largestWindow)
{
    uint32_t threads = usableProcessors();
    if (threads > state.packedSettings.frameTable.frameCount)
        threads = state.packedSettings.frameTable.frameCount;
    if (threads > maxDecodingThreads)
        threads = maxDecodingThreads;
    MEMORYSTATUSEX memory;
    memory.dwLength = sizeof memory;
    if (threads > 1 && GlobalMemoryStatusEx(&memory)) {
        uint64_t affordable = memory.ullAvailPhys / 2 / (largestWindow + threadOverheadBytes);
        if (affordable < threads)
            threads = affordable < 1 ? 1 : static_cast<uint32_t>(affordable);
    }
    return threads;
}

// The main thread decodes too; the others start beside it. A thread that cannot be started
// leaves its share to the ones that run.
void decodeOnThreads(uint32_t threads)
{
    HANDLE started[maxDecodingThreads];
    DWORD count = 0;
    for (uint32_t thread = 1; thread < threads; ++thread) {
        HANDLE handle = CreateThread(nullptr, decodingThreadStackBytes, decodingThread, nullptr,
                                     STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
        if (handle != nullptr)
            started[count++] = handle;
    }
    FrameDecoder own{state.decompressor, static_cast<unsigned char*>(state.stagingBuffer.dst)};
    decodeFrames(own);
    // Nothing is reported, cleaned or started while another thread may still write.
    if (count > 0 && WaitForMultipleObjects(count, started, TRUE, INFINITE) == WAIT_FAILED)
        for (DWORD thread = 0; thread < count; ++thread)
            WaitForSingleObject(started[thread], INFINITE);
    for (DWORD thread = 0; thread < count; ++thread)
        CloseHandle(started[thread]);
}

// Files still open after a failure or a console event keep their folder from going: every one is
// closed before the tree is trimmed or removed.
void closeOpenFiles()
{
    FramedExtraction& framed = state.framed;
    for (uint32_t index = 0; index < framed.plannedCount; ++index)
        if (framed.entries[index].file != nullptr) {
            CloseHandle(framed.entries[index].file);
            framed.entries[index].file = nullptr;
        }
}

// ---- After a failure: the tree a front-to-back unpacking would have left ----

// Folders the plan made for entries that a front-to-back unpacking never reached are empty once
// those entries' files are gone; each goes, from the deepest up, below the target directory. One
// that still holds something refuses its deletion and stays.
void removeEmptyParents(wchar_t* path)
{
    uint64_t top = wideTextLength(state.targetDirectory);
    for (uint64_t length = wideTextLength(path); length > top; --length) {
        if (path[length] != L'\\')
            continue;
        path[length] = 0;
        HANDLE folder = openObjectAt(path, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
        if (folder != nullptr) {
            markObjectForDeletion(folder, FILE_ATTRIBUTE_DIRECTORY);
            CloseHandle(folder);
        }
    }
}

// A file planned beyond the failure goes, through a handle on the object itself; the file that
// holds the failure keeps only the bytes before it. Failures here are ignored: the run fails
// with the first one anyway, and the target directory holds nothing but this run's files.
void trimPlannedFile(const PlannedEntry& entry, uint64_t failure)
{
    bool beyond = entry.dataStart > failure;
    if (!beyond && failure >= entry.dataStart + entry.size)
        return;
    composeEntryPath(entry.name);
    HANDLE file = openObjectAt(state.currentEntryPath, beyond ? DELETE : GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    if (file == nullptr)
        return;
    if (beyond) {
        markObjectForDeletion(file, FILE_ATTRIBUTE_NORMAL);
    } else {
        FILE_END_OF_FILE_INFO end;
        end.EndOfFile.QuadPart = static_cast<LONGLONG>(failure - entry.dataStart);
        SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end);
    }
    CloseHandle(file);
    if (beyond)
        removeEmptyParents(state.currentEntryPath);
}

// Every file was made before decoding began; a single thread reading front to back would have
// made only the files whose headers it had read when it met the failure, and written them up to
// it. Latest first, so that a folder's files are gone before the folder is tried.
void trimTreeToFailure(uint64_t failure)
{
    for (uint32_t index = state.framed.plannedCount; index > 0; --index)
        trimPlannedFile(state.framed.entries[index - 1], failure);
}

[[noreturn]] void reportFailure()
{
    FramedExtraction& framed = state.framed;
    trimTreeToFailure(framed.failurePosition.load());
    switch (framed.failureKind) {
    case framedOpen:
        composeEntryPath(framed.entries[framed.failureEntry].name);
        fatalOpenForWriting();
    case framedWrite:
        fatalUnpackWriteFailed(framed.failureCode);
    default:
        fatalDecode();
    }
}

} // namespace

bool hasFrameTable()
{
    return state.packedSettings.frameTable.frameCount != 0;
}

void extractFramedEntries()
{
    FramedExtraction& framed = state.framed;
    framed.entryCount = state.packedSettings.frameTable.entryCount;
    framed.plannedCount = 0;
    framed.nextFrame.store(0);
    framed.failurePosition.store(UINT64_MAX);
    framed.failureKind = framedNoFailure;
    framed.entries = static_cast<PlannedEntry*>(calloc(framed.entryCount, sizeof(PlannedEntry)));
    if (framed.entries == nullptr)
        fatalAllocation();
    // A table that does not fit the data is damage, found before anything is made.
    uint64_t largestWindow = 0;
    if (!placeEntries() || !framesMatchTable(largestWindow))
        fatalDecode();

    // Held for the whole extraction, so that a console event's cleanup removes the tree only
    // once every thread has ended and every file is closed.
    enterCleanupLock();
    stopIfTreeRemoved();
    createPlannedFiles();
    if (!isCleanupRequested())
        decodeOnThreads(decodingThreadCount(largestWindow));
    closeOpenFiles();
    if (isCleanupRequested())
        giveWayToCleanup();
    if (framed.failurePosition.load() != UINT64_MAX)
        reportFailure();
    leaveCleanupLock();
}
