// What the packer fixed for this application: the target path spec, the values of {COMPANY},
// {PRODUCT} and {VERSION}, and, for a kept unpack folder, the payload's identity and its entries.
// A launcher packed without them runs on its build constants.
#pragma once

#include <stdint.h>

// A cursor over the bytes of a resource the packer wrote: every read stays inside them or ends the
// launcher as damaged attached data would. Shared by the readers of the packer's resources.
struct ResourceReader {
    const unsigned char* bytes;
    uint64_t size;
    uint64_t position;
};

// The RCDATA resource `id` of the launcher's own image, with the reader at its start; false when
// the image has none.
bool findPackedResource(int id, ResourceReader& reader);
// A little-endian number of `width` bytes (at most 8).
uint64_t readResourceNumber(ResourceReader& reader, uint64_t width);
// A zero-terminated UTF-16 text of fewer than `limit` units, left in place in the resource.
const wchar_t* readResourceText(ResourceReader& reader, uint64_t limit);
// findPackedResource for a resource that starts with a 4-byte signature and holds at least
// `fixedBytes`: one that does not ends the launcher; the reader is then past the signature.
bool findSignedResource(int id, const char* signature, uint64_t fixedBytes, ResourceReader& reader);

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
