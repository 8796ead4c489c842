// Edits of the frame table (RCDATA 29) of a packed .exe whose files are cut into four frames, and
// what each side makes of them: the launcher runs, refuses the table as it refuses damaged
// settings (a table that does not hold together), or fails to decode (a table that holds together
// but does not fit the attached data); `talvek-pack verify` passes or names the problem. One
// table, run against the launcher under wine, on every core and on one, and against verify of
// both builds on the same .exe (tests/host/contract/damaged_frame_tables_test.cpp). The rule:
// verify passes nothing the launcher refuses.
//
// Every row starts from one .exe that talvek-pack packed with --frames 4 from probe.exe,
// data\readme.txt and data\zeros.bin.
#pragma once

#include <cstdint>

namespace talvek::contracttest {

enum class FrameTableEdit {
    // The table as packed.
    none,
    // The resource cut to `value` bytes.
    cut,
    // `value` zero bytes appended.
    appended,
    // The 4-byte field at byte `index` set to `value`.
    header,
    // Frame `index`'s compressed offset, or its stream offset, moved by `value` bytes.
    compressedOffset,
    streamOffset,
    // Entry `index`'s size moved by `value` bytes.
    entrySize,
    // The first unit of entry `index`'s name set to `value`.
    entryNameUnit,
};

enum class FrameTableTaken {
    runs,
    // "Error, couldn't find attached data header.", status 2.
    refusesAsDamaged,
    // "Error, couldn't decode attached data.", status 2.
    refusesToDecode,
};

struct DamagedFrameTableCase {
    const char* label;
    FrameTableEdit edit;
    std::uint32_t index;
    std::int64_t value;
    FrameTableTaken launcher;
    bool verifyPasses;
    // A part of verify's message when it refuses.
    const char* verifySays;
};

inline constexpr std::uint32_t signatureField = 0, formatField = 4, frameCountField = 8, entryCountField = 12;

inline constexpr DamagedFrameTableCase damagedFrameTableCases[] = {
    {"as packed", FrameTableEdit::none, 0, 0, FrameTableTaken::runs, true, ""},
    {"another signature", FrameTableEdit::header, signatureField, 0x58514F56, FrameTableTaken::refusesAsDamaged, false,
     "the frame table does not start with the signature \"VOQF\""},
    {"another format", FrameTableEdit::header, formatField, 2, FrameTableTaken::refusesAsDamaged, false,
     "the frame table has format version 2"},
    {"cut inside the frames", FrameTableEdit::cut, 0, 16 + 16 + 8, FrameTableTaken::refusesAsDamaged, false,
     "the frame table ends inside"},
    {"cut inside the entry list", FrameTableEdit::cut, 0, 16 + 4 * 16 + 12, FrameTableTaken::refusesAsDamaged, false,
     "the frame table claims 3 entries, more than its 92 bytes hold"},
    {"a byte after the entry list", FrameTableEdit::appended, 0, 1, FrameTableTaken::refusesAsDamaged, false,
     "the frame table has 1 bytes after the last entry"},
    {"no frames", FrameTableEdit::header, frameCountField, 0, FrameTableTaken::refusesAsDamaged, false,
     "the frame table lists 0 frames"},
    {"more frames than a table may list", FrameTableEdit::header, frameCountField, 65537,
     FrameTableTaken::refusesAsDamaged, false, "the frame table lists 65537 frames"},
    {"more frames than the resource holds", FrameTableEdit::header, frameCountField, 1000,
     FrameTableTaken::refusesAsDamaged, false, "the frame table ends inside a frame's offset"},
    {"no entries", FrameTableEdit::header, entryCountField, 0, FrameTableTaken::refusesAsDamaged, false,
     "the frame table lists no entries"},
    {"the first frame not at the start", FrameTableEdit::compressedOffset, 0, 1, FrameTableTaken::refusesToDecode,
     false, "does not match"},
    {"a frame's compressed offset one byte late", FrameTableEdit::compressedOffset, 2, 1,
     FrameTableTaken::refusesToDecode, false, "its frame 3 at bytes"},
    {"a frame's compressed offset one byte early", FrameTableEdit::compressedOffset, 2, -1,
     FrameTableTaken::refusesToDecode, false, "its frame 3 at bytes"},
    {"a frame's stream offset one byte late", FrameTableEdit::streamOffset, 2, 1, FrameTableTaken::refusesToDecode,
     false, "its frame 3 at bytes"},
    {"a frame's stream offset one byte early", FrameTableEdit::streamOffset, 3, -1, FrameTableTaken::refusesToDecode,
     false, "its frame 4 at bytes"},
    {"the last frame past the attached data", FrameTableEdit::compressedOffset, 3, 100000000,
     FrameTableTaken::refusesToDecode, false, "its frame 4 at bytes"},
    {"an entry one byte longer", FrameTableEdit::entrySize, 1, 1, FrameTableTaken::refusesToDecode, false,
     "the frame table's entry list differs from the attached data's at its entry 2 \"data\\readme.txt\""},
    {"an entry one byte shorter", FrameTableEdit::entrySize, 2, -1, FrameTableTaken::refusesToDecode, false,
     "the frame table's entry list differs"},
    {"another name of the same length", FrameTableEdit::entryNameUnit, 1, 'D', FrameTableTaken::refusesToDecode, false,
     "the frame table's entry list differs from the attached data's at its entry 2 \"Data\\readme.txt\""},
    {"another name for the program", FrameTableEdit::entryNameUnit, 0, 'q', FrameTableTaken::refusesToDecode, false,
     "the frame table's entry list differs from the attached data's at its entry 1 \"qrobe.exe\""},
};

} // namespace talvek::contracttest
