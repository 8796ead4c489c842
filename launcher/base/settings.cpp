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

} // namespace

void readPackedSettings()
{
    HRSRC resource = FindResourceA(nullptr, MAKEINTRESOURCEA(contract::settingsResource), MAKEINTRESOURCEA(rawDataResourceType));
    if (resource == nullptr)
        return;
    const unsigned char* bytes = static_cast<const unsigned char*>(LockResource(LoadResource(nullptr, resource)));
    SettingsReader reader{bytes, SizeofResource(nullptr, resource), 0};
    if (bytes == nullptr || reader.size < contract::settingsFixedBytes ||
        memcmp(bytes, contract::settingsSignature, sizeof contract::settingsSignature) != 0)
        fatalAttachedDataHeader();
    reader.position = sizeof contract::settingsSignature;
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
    settings.entries = reader.bytes + reader.position;
    // The whole list is walked once here, so that later reads of it need no checks.
    for (uint32_t index = 0; index < entryCount; ++index)
        readEntry(reader);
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

PackedEntry nextPackedEntry(const PackedEntry& entry)
{
    return readEntryAt(entry.following);
}
