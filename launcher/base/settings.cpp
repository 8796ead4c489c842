/*
 * Decodes the resources the packer placed in the launcher's image through one bounded cursor, and
 * answers later questions from the result. readPackedSettings has to run first: it walks each list
 * once with full bounds checks and stores pointers into the image, not copies. The entry accessors
 * then read again from those pointers without the bounds, relying on that first walk. Damage found
 * on the way ends the process, while an absent resource leaves its part of the state at zero.
 */
#include "settings.h"

#include <windows.h>
#include <string.h>
#include "contract/packed_contract.h"
#include "launcher/base/fatal.h"
#include "launcher/base/state.h"

uint64_t readResourceNumber(ResourceReader& reader, uint64_t width)
{
    // Written as a subtraction because position never passes size, whereas position + width could
    // wrap around.
    if (reader.size - reader.position < width)
        fatalAttachedDataHeader();
    // Starting from zero clears the bytes that a narrow read leaves alone: 34 12 read with width 2
    // gives 0x1234.
    uint64_t value = 0;
    memcpy(&value, reader.bytes + reader.position, width);
    reader.position += width;
    return value;
}

const wchar_t* readResourceText(ResourceReader& reader, uint64_t limit)
{
    const unsigned char* start = reader.bytes + reader.position;
    for (uint64_t units = 0;; ++units) {
        // The limit counts the terminator: with a limit of 4, three units and a zero pass, while a
        // fourth non-zero unit ends the launcher here.
        if (units == limit)
            fatalAttachedDataHeader();
        wchar_t unit = static_cast<wchar_t>(readResourceNumber(reader, 2));
        if (unit == 0)
            return reinterpret_cast<const wchar_t*>(start);
    }
}

bool findPackedResource(int id, ResourceReader& reader)
{
    HRSRC resource = FindResourceA(nullptr, MAKEINTRESOURCEA(id), MAKEINTRESOURCEA(rawDataResourceType));
    if (resource == nullptr)
        return false;
    reader.bytes = static_cast<const unsigned char*>(LockResource(LoadResource(nullptr, resource)));
    reader.size = SizeofResource(nullptr, resource);
    reader.position = 0;
    if (reader.bytes == nullptr)
        fatalAttachedDataHeader();
    return true;
}

bool findSignedResource(int id, const char* signature, uint64_t fixedBytes, ResourceReader& reader)
{
    if (!findPackedResource(id, reader))
        return false;
    // Every signature is four bytes.
    if (reader.size < fixedBytes || memcmp(reader.bytes, signature, 4) != 0)
        fatalAttachedDataHeader();
    reader.position = 4;
    return true;
}

namespace {

PackedEntry readEntry(ResourceReader& reader)
{
    PackedEntry entry;
    entry.size = readResourceNumber(reader, 8);
    entry.name = readResourceText(reader, shortPathUnits);
    entry.following = reader.bytes + reader.position;
    return entry;
}

PackedEntry readEntryAt(const unsigned char* place)
{
    // The size is unlimited because the list was already walked against the real one. The place
    // must therefore be the start of an entry in such a list, and callers stop by the entry count.
    ResourceReader reader{place, UINT64_MAX, 0};
    return readEntry(reader);
}

// Walks a list of `count` entries from the reader's position once, so that later walks of it need
// no checks.
const unsigned char* readEntryList(ResourceReader& reader, uint32_t count)
{
    const unsigned char* first = reader.bytes + reader.position;
    // The entries read here are dropped; what counts is that each one fits and that the reader
    // ends up behind the list.
    for (uint32_t index = 0; index < count; ++index)
        readEntry(reader);
    return first;
}

// The frame table's own layout; whether it fits the attached data is extraction's check.
void readFrameTable()
{
    ResourceReader reader;
    if (!findSignedResource(contract::frameTableResource, contract::frameTableSignature, contract::frameTableFixedBytes,
                            reader))
        return;
    if (readResourceNumber(reader, 4) != contract::frameTableFormat)
        fatalAttachedDataHeader();
    uint32_t frameCount = static_cast<uint32_t>(readResourceNumber(reader, 4));
    uint32_t entryCount = static_cast<uint32_t>(readResourceNumber(reader, 4));
    // The frame count is bounded before it is multiplied, and all records must lie inside the
    // resource before the position skips them.
    if (frameCount == 0 || frameCount > contract::maxFrameCount || entryCount == 0 ||
        reader.size - reader.position < frameCount * contract::frameRecordBytes)
        fatalAttachedDataHeader();
    FrameTable& table = state.packedSettings.frameTable;
    table.frames = reader.bytes + reader.position;
    reader.position += frameCount * contract::frameRecordBytes;
    table.entries = readEntryList(reader, entryCount);
    if (reader.position != reader.size)
        fatalAttachedDataHeader();
    table.frameCount = frameCount;
    table.entryCount = entryCount;
}

} // namespace

void readPackedSettings()
{
    // Comes first because the frame table does not depend on the settings resource, whose absence
    // returns from this function early.
    readFrameTable();
    ResourceReader reader;
    if (!findSignedResource(contract::settingsResource, contract::settingsSignature, contract::settingsFixedBytes,
                            reader))
        return;
    if (readResourceNumber(reader, 4) != contract::settingsFormat)
        fatalAttachedDataHeader();
    uint32_t flags = static_cast<uint32_t>(readResourceNumber(reader, 4));
    uint32_t entryCount = static_cast<uint32_t>(readResourceNumber(reader, 4));
    // A flag bit other than the kept one is refused instead of ignored, and so is an empty entry
    // list.
    if ((flags & ~contract::settingsKeptFlag) != 0 || entryCount == 0)
        fatalAttachedDataHeader();

    PackedSettings& settings = state.packedSettings;
    // These reads follow the resource's field order and cannot be swapped: each starts where the
    // one before it stopped.
    settings.payloadIdentity = readResourceNumber(reader, 8);
    settings.targetPathSpec = readResourceText(reader, widePathUnits);
    settings.company = readResourceText(reader, widePathUnits);
    settings.product = readResourceText(reader, widePathUnits);
    settings.version = readResourceText(reader, widePathUnits);
    settings.entries = readEntryList(reader, entryCount);
    if (reader.position != reader.size)
        fatalAttachedDataHeader();
    settings.entryCount = entryCount;
    settings.keptFolder = (flags & contract::settingsKeptFlag) != 0;
    // Set only once everything has been checked, since this switches the accessors from the
    // build's values to the packed ones.
    settings.present = true;
}

const wchar_t* targetPathSpecInUse()
{
    return state.packedSettings.present ? state.packedSettings.targetPathSpec : targetPathSpec;
}

// The choice hangs on the settings being present, not on the text: an empty packed value still
// replaces the build's.
const wchar_t* companyText()
{
    return state.packedSettings.present ? state.packedSettings.company : buildCompany;
}

const wchar_t* productText()
{
    return state.packedSettings.present ? state.packedSettings.product : buildProduct;
}

const wchar_t* versionText()
{
    return state.packedSettings.present ? state.packedSettings.version : buildVersion;
}

uint32_t packedEntryCount()
{
    return state.packedSettings.entryCount;
}

// Needs packed settings, because the entries pointer is null without them.
PackedEntry firstPackedEntry()
{
    return readEntryAt(state.packedSettings.entries);
}

PackedEntry nextPackedEntry(const PackedEntry& entry)
{
    return readEntryAt(entry.following);
}

PackedEntry firstFrameTableEntry()
{
    return readEntryAt(state.packedSettings.frameTable.entries);
}

// The reader is confined to one record, but the index is taken as given: it must be below the
// table's frameCount.
PackedFrame packedFrame(uint32_t index)
{
    ResourceReader reader{state.packedSettings.frameTable.frames + index * contract::frameRecordBytes,
                          contract::frameRecordBytes, 0};
    PackedFrame frame;
    frame.compressedOffset = readResourceNumber(reader, 8);
    frame.streamOffset = readResourceNumber(reader, 8);
    return frame;
}
