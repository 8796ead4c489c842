#include "settings.h"

#include <windows.h>
#include <string.h>
#include "contract/packed_contract.h"
#include "launcher/base/fatal.h"
#include "launcher/base/state.h"

namespace {

// A cursor over the resource bytes: every read stays inside them or ends the launcher.
struct SettingsReader {
    const unsigned char* bytes;
    uint64_t size;
    uint64_t position;
};

uint64_t readNumber(SettingsReader& reader, uint64_t width)
{
    if (reader.size - reader.position < width)
        fatalAttachedDataHeader();
    uint64_t value = 0;
    memcpy(&value, reader.bytes + reader.position, width);
    reader.position += width;
    return value;
}

// A zero-terminated UTF-16 text of fewer than `limit` units, left in place in the resource.
const wchar_t* readText(SettingsReader& reader, uint64_t limit)
{
    const unsigned char* start = reader.bytes + reader.position;
    for (uint64_t units = 0;; ++units) {
        if (units == limit)
            fatalAttachedDataHeader();
        wchar_t unit = static_cast<wchar_t>(readNumber(reader, 2));
        if (unit == 0)
            return reinterpret_cast<const wchar_t*>(start);
    }
}

PackedEntry readEntry(SettingsReader& reader)
{
    PackedEntry entry;
    entry.size = readNumber(reader, 8);
    entry.name = readText(reader, shortPathUnits);
    entry.following = reader.bytes + reader.position;
    return entry;
}

PackedEntry readEntryAt(const unsigned char* place)
{
    SettingsReader reader{place, UINT64_MAX, 0};
    return readEntry(reader);
}

// The resource of that number, or a reader over nothing when the image has none. One that is
// there but cannot be read, is too short or does not start with its signature ends the launcher.
SettingsReader openPackedResource(int number, const char* signature, uint64_t fixedBytes)
{
    HRSRC resource = FindResourceA(nullptr, MAKEINTRESOURCEA(number), MAKEINTRESOURCEA(rawDataResourceType));
    if (resource == nullptr)
        return SettingsReader{nullptr, 0, 0};
    const unsigned char* bytes = static_cast<const unsigned char*>(LockResource(LoadResource(nullptr, resource)));
    SettingsReader reader{bytes, SizeofResource(nullptr, resource), 0};
    // Every signature is four bytes.
    if (bytes == nullptr || reader.size < fixedBytes || memcmp(bytes, signature, 4) != 0)
        fatalAttachedDataHeader();
    reader.position = 4;
    return reader;
}

// Walks a list of `count` entries from the reader's position, so that later walks need no checks.
const unsigned char* readEntryList(SettingsReader& reader, uint32_t count)
{
    const unsigned char* first = reader.bytes + reader.position;
    for (uint32_t index = 0; index < count; ++index)
        readEntry(reader);
    return first;
}

// The frame table's own layout; whether it agrees with the attached data is extraction's check.
void readFrameTable()
{
    SettingsReader reader = openPackedResource(contract::frameTableResource, contract::frameTableSignature,
                                               contract::frameTableFixedBytes);
    if (reader.bytes == nullptr)
        return;
    if (readNumber(reader, 4) != contract::frameTableFormat)
        fatalAttachedDataHeader();
    uint32_t frameCount = static_cast<uint32_t>(readNumber(reader, 4));
    uint32_t entryCount = static_cast<uint32_t>(readNumber(reader, 4));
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
    readFrameTable();
    SettingsReader reader =
        openPackedResource(contract::settingsResource, contract::settingsSignature, contract::settingsFixedBytes);
    if (reader.bytes == nullptr)
        return;
    if (readNumber(reader, 4) != contract::settingsFormat)
        fatalAttachedDataHeader();
    uint32_t flags = static_cast<uint32_t>(readNumber(reader, 4));
    uint32_t entryCount = static_cast<uint32_t>(readNumber(reader, 4));
    if ((flags & ~contract::settingsKeptFlag) != 0 || entryCount == 0)
        fatalAttachedDataHeader();

    PackedSettings& settings = state.packedSettings;
    settings.payloadIdentity = readNumber(reader, 8);
    settings.targetPathSpec = readText(reader, widePathUnits);
    settings.company = readText(reader, widePathUnits);
    settings.product = readText(reader, widePathUnits);
    settings.version = readText(reader, widePathUnits);
    settings.entries = readEntryList(reader, entryCount);
    if (reader.position != reader.size)
        fatalAttachedDataHeader();
    settings.entryCount = entryCount;
    settings.keptFolder = (flags & contract::settingsKeptFlag) != 0;
    settings.present = true;
}

const wchar_t* targetPathSpecInUse()
{
    return state.packedSettings.present ? state.packedSettings.targetPathSpec : targetPathSpec;
}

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

PackedEntry firstPackedEntry()
{
    return readEntryAt(state.packedSettings.entries);
}

PackedEntry firstFrameTableEntry()
{
    return readEntryAt(state.packedSettings.frameTable.entries);
}

PackedFrame packedFrame(uint32_t index)
{
    SettingsReader reader{state.packedSettings.frameTable.frames + index * contract::frameRecordBytes,
                          contract::frameRecordBytes, 0};
    PackedFrame frame;
    frame.compressedOffset = readNumber(reader, 8);
    frame.streamOffset = readNumber(reader, 8);
    return frame;
}

PackedEntry nextPackedEntry(const PackedEntry& entry)
{
    return readEntryAt(entry.following);
}
