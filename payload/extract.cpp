#include "extract.h"

#include "contract/packed_contract.h"
#include "launcher/base/fatal.h"
#include "launcher/base/state.h"
#include "launcher/base/text.h"
#include "payload/directories.h"
#include "payload/reader.h"

namespace {

// Reads the name of the next record into currentEntryName; false at the end marker.
bool readEntryName()
{
    wchar_t* name = state.currentEntryName;
    readAttachedBytes(&name[0], 2);
    if (name[0] == 0)
        return false;
    for (uint64_t position = 1;; ++position) {
        wchar_t unit;
        readAttachedBytes(&unit, 2);
        // A name of more units than the buffer holds is no name the packer writes.
        if (position == shortPathUnits - 1 && unit != 0)
            fatalDecode();
        name[position] = unit;
        if (unit == 0)
            return true;
    }
}

bool isSeparator(wchar_t unit)
{
    return unit == L'\\' || unit == L'/';
}

bool isParentComponent(const wchar_t* component, uint64_t length)
{
    return length == 2 && component[0] == L'.' && component[1] == L'.';
}

} // namespace

// Names stay below the target directory and name files: no root, drive, stream or parent
// component, and no device name, whose bytes would go to a port or a printer or vanish. The
// packer never writes such a name; one in the stream means the data is not ours to unpack.
bool isContainedName(const wchar_t* name)
{
    if (isSeparator(name[0]))
        return false;
    const wchar_t* component = name;
    for (const wchar_t* unit = name;; ++unit) {
        if (*unit == L':')
            return false;
        if (*unit == 0 || isSeparator(*unit)) {
            uint64_t length = static_cast<uint64_t>(unit - component);
            if (isParentComponent(component, length) || contract::isDeviceName(component, length))
                return false;
            if (*unit == 0)
                return true;
            component = unit + 1;
        }
    }
}

void composeEntryPath(const wchar_t* name)
{
    copyWideText(state.currentEntryPath, state.targetDirectory, widePathUnits);
    appendWideText(state.currentEntryPath, L"\\", widePathUnits);
    appendWideText(state.currentEntryPath, name, widePathUnits);
}

bool rememberChildProgram()
{
    if (state.childProgramPath[0] != 0)
        return true;
    // The child's path must fit its own, shorter buffer whole; a cut path would start another file.
    if (wideTextLength(state.currentEntryPath) >= shortPathUnits)
        return false;
    copyWideText(state.childProgramPath, state.currentEntryPath, shortPathUnits);
    return true;
}

bool createEntryFile(HANDLE& file)
{
    // Nothing is made below the target directory, not even a folder, before this run has made
    // the target directory itself.
    if (!state.targetDirectoryCreated.load() && !createTargetDirectory())
        return false;
    createParentDirectories(state.currentEntryPath);
    file = CreateFileW(state.currentEntryPath, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS, 0, nullptr);
    return file != INVALID_HANDLE_VALUE;
}

// A write on a filling disk can succeed with fewer bytes than asked; the rest is written again
// until the system takes none or fails.
void writeWhole(HANDLE file, const unsigned char* bytes, DWORD length)
{
    while (length > 0) {
        DWORD written = 0;
        if (!WriteFile(file, bytes, length, &written, nullptr))
            fatalUnpackWrite();
        if (written == 0)
            fatalUnpackWriteTookNothing();
        bytes += written;
        length -= written;
    }
}

namespace {

// A console event's cleanup waits for the cleanup lock, which is held for the whole entry; the
// system ends the process a few seconds after such an event, so a large entry must not keep the
// cleanup waiting. Between pieces the file is closed and the lock handed over, and this thread
// ends without writing another byte into a tree that is about to go.
void giveWayWhileWriting(HANDLE file)
{
    if (!isCleanupRequested())
        return;
    CloseHandle(file);
    giveWayToCleanup();
}

void writeEntryData(HANDLE file, uint64_t remaining)
{
    while (remaining > 0) {
        giveWayWhileWriting(file);
        DWORD piece = static_cast<DWORD>(remaining < writeChunkBytes ? remaining : writeChunkBytes);
        readAttachedBytes(state.writeChunk, piece);
        writeWhole(file, state.writeChunk, piece);
        remaining -= piece;
    }
}

void writeEntry(uint64_t size)
{
    HANDLE file = nullptr;
    if (!createEntryFile(file))
        fatalOpenForWriting();
    state.openEntryFile = file;
    writeEntryData(file, size);
    // A kept folder's marker says its files are whole; they must be on the disk before it is.
    if (state.keptFolderInUse && !FlushFileBuffers(file))
        fatalUnpackWrite();
    state.openEntryFile = nullptr;
    CloseHandle(file);
}

} // namespace

void extractEntries()
{
    while (readEntryName()) {
        if (!isContainedName(state.currentEntryName))
            fatalDecode();
        composeEntryPath(state.currentEntryName);
        if (!rememberChildProgram())
            fatalDecode();
        uint64_t size = 0;
        readAttachedBytes(&size, 8);
        // Held while the entry is written, so a console event's cleanup removes the tree
        // either before this entry or after it, and never under it.
        enterCleanupLock();
        stopIfTreeRemoved();
        // Nor is another entry begun once an event waits: the lock may come back to this thread
        // before the event's cleanup has it.
        if (isCleanupRequested())
            giveWayToCleanup();
        writeEntry(size);
        leaveCleanupLock();
    }
}
