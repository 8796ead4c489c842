// What the packer fixed for this application: the target path spec, the values of {COMPANY},
// {PRODUCT} and {VERSION}, and, for a kept unpack folder, the payload's identity and its entries.
// A launcher packed without them runs on its build constants.
#pragma once

#include <stdint.h>

// Reads the settings resource and the frame table, where the packer wrote them, into the launcher
// state. A resource that is there but does not hold together ends the launcher as damaged
// attached data would.
void readPackedSettings();

const wchar_t* targetPathSpecInUse();
const wchar_t* companyText();
const wchar_t* productText();
const wchar_t* versionText();

// One entry of the packed list, read from the resource in place: a relative path below the
// unpack folder and the file's size.
struct PackedEntry {
    const wchar_t* name;
    uint64_t size;
    const unsigned char* following;
};

// The entries in container order, the child program first. Only packed settings have a list;
// readPackedSettings has checked all of it, so walking it needs no checks.
uint32_t packedEntryCount();
PackedEntry firstPackedEntry();
PackedEntry nextPackedEntry(const PackedEntry& entry);

// The frame table's entries, in the same form: the plan of a payload cut into frames.
PackedEntry firstFrameTableEntry();

// One frame of the frame table: where its compressed bytes start (after the attached data's
// signature) and where its decoded bytes start in the entry stream. Only the layout is checked.
struct PackedFrame {
    uint64_t compressedOffset;
    uint64_t streamOffset;
};
PackedFrame packedFrame(uint32_t index);
