// Edits of the settings resource (RCDATA 28) of a packed .exe, and what each side makes of them:
// the launcher either runs (from the folder the settings name) or fails as it does on damaged
// attached data; `talvek-pack verify` passes or names the problem; `list` shows the path template
// or that the settings cannot be read. One table, run against the launcher under wine and against
// verify and list of both builds on the same .exe (tests/host/contract/damaged_settings_test.cpp).
// The rule: verify passes nothing the launcher refuses. It may refuse more (settings that disagree
// with the attached data, which the launcher does not compare).
//
// Every row starts from one .exe that talvek-pack packed with the path template
// "{TEMP}\contract_{PID}_{TIME}" and the entries probe.exe and data\readme.txt.
#pragma once

#include <cstdint>

namespace talvek::contracttest {

// The settings' fields, in the order the resource holds them.
enum class SettingsField {
    signature,
    format,
    flags,
    entryCount,
    identity,
    pathTemplate,
    company,
    product,
    version,
    firstEntrySize,
    firstEntryName,
    lastEntrySize,
    lastEntryName,
    end,
};

enum class SettingsEdit {
    // The resource as packed.
    none,
    // Cut to the field's start plus `value` bytes.
    cut,
    // The field (a number, at its own width) set to `value`.
    number,
    // The text field replaced by `value` units of 'x'.
    textOfUnits,
    // The text field's terminator taken out: the bytes after it run on as text.
    unterminated,
    // `value` zero bytes appended.
    appended,
    // The path template replaced by "{TEMP}\\", `value` units of 'x' and "_{PID}_{TIME}".
    longFolder,
};

// What the launcher does.
enum class SettingsTaken {
    // Starts the child from the folder the path template names, and removes it afterwards.
    runs,
    // Starts the child from a kept folder that the template names and that stays.
    runsKept,
    // "Error, couldn't find attached data header." and status 2, with nothing written.
    refusesAsDamaged,
    // "Error, couldn't decode attached data." and status 2, with nothing written: the program's
    // path in the folder would not fit.
    refusesTheProgramPath,
    // The abnormal end (0xC0000409) without a word, with nothing written: the folder's path is
    // longer than the launcher's buffers.
    endsAbnormally,
};

struct DamagedSettingsCase {
    const char* label;
    SettingsEdit edit;
    SettingsField field;
    std::uint64_t value;
    // The resource's language; the packer writes language 0 (neutral).
    std::uint16_t language;
    SettingsTaken launcher;
    // Whether verify passes the .exe; when it does not, a part of what it says.
    bool verifyPasses;
    const char* verifySays;
    // A part of list's "unpack to:" line, or empty when list shows no such line.
    const char* listShows;
};

inline constexpr const char* asPacked = "unpack to: {TEMP}\\contract_{PID}_{TIME} (fresh folder per run)";
inline constexpr const char* unreadable = "unpack to: cannot be read: ";

inline constexpr DamagedSettingsCase damagedSettingsCases[] = {
    {"as packed", SettingsEdit::none, SettingsField::end, 0, 0, SettingsTaken::runs, true, "", asPacked},

    // Cut at every field, and inside each.
    {"empty", SettingsEdit::cut, SettingsField::signature, 0, 0, SettingsTaken::refusesAsDamaged, false,
     "do not start with the signature", unreadable},
    {"cut inside the signature", SettingsEdit::cut, SettingsField::signature, 2, 0, SettingsTaken::refusesAsDamaged, false,
     "do not start with the signature", unreadable},
    {"cut after the signature", SettingsEdit::cut, SettingsField::format, 0, 0, SettingsTaken::refusesAsDamaged, false,
     "end inside the format version", unreadable},
    {"cut inside the format", SettingsEdit::cut, SettingsField::format, 3, 0, SettingsTaken::refusesAsDamaged, false,
     "end inside the format version", unreadable},
    {"cut before the flags", SettingsEdit::cut, SettingsField::flags, 0, 0, SettingsTaken::refusesAsDamaged, false,
     "end inside the flags", unreadable},
    {"cut before the entry count", SettingsEdit::cut, SettingsField::entryCount, 0, 0, SettingsTaken::refusesAsDamaged,
     false, "end inside the entry count", unreadable},
    {"cut before the identity", SettingsEdit::cut, SettingsField::identity, 0, 0, SettingsTaken::refusesAsDamaged, false,
     "end inside the payload identity", unreadable},
    {"cut inside the identity", SettingsEdit::cut, SettingsField::identity, 7, 0, SettingsTaken::refusesAsDamaged, false,
     "end inside the payload identity", unreadable},
    {"cut before the path template", SettingsEdit::cut, SettingsField::pathTemplate, 0, 0, SettingsTaken::refusesAsDamaged,
     false, "end inside the path template", unreadable},
    {"cut inside a unit of the path template", SettingsEdit::cut, SettingsField::pathTemplate, 5, 0,
     SettingsTaken::refusesAsDamaged, false, "end inside the path template", unreadable},
    {"cut before the company", SettingsEdit::cut, SettingsField::company, 0, 0, SettingsTaken::refusesAsDamaged, false,
     "end inside the company", unreadable},
    {"cut before the product", SettingsEdit::cut, SettingsField::product, 0, 0, SettingsTaken::refusesAsDamaged, false,
     "end inside the product", unreadable},
    {"cut before the version", SettingsEdit::cut, SettingsField::version, 0, 0, SettingsTaken::refusesAsDamaged, false,
     "end inside the version", unreadable},
    {"cut before the entry list", SettingsEdit::cut, SettingsField::firstEntrySize, 0, 0, SettingsTaken::refusesAsDamaged,
     false, "claim 2 entries, more than their 128 bytes hold", unreadable},
    {"cut inside the first entry's size", SettingsEdit::cut, SettingsField::firstEntrySize, 4, 0,
     SettingsTaken::refusesAsDamaged, false, "claim 2 entries, more than their 132 bytes hold", unreadable},
    {"cut inside the first entry's name", SettingsEdit::cut, SettingsField::firstEntryName, 6, 0,
     SettingsTaken::refusesAsDamaged, false, "claim 2 entries, more than their 142 bytes hold", unreadable},
    {"cut before the last entry", SettingsEdit::cut, SettingsField::lastEntrySize, 0, 0, SettingsTaken::refusesAsDamaged,
     false, "end inside an entry's size", unreadable},
    {"cut inside the last terminator", SettingsEdit::cut, SettingsField::end, static_cast<std::uint64_t>(-1), 0,
     SettingsTaken::refusesAsDamaged, false, "end inside an entry's name", unreadable},

    // Wrong signature, format and flags.
    {"signature in lower case", SettingsEdit::number, SettingsField::signature, 0x73716F76, 0,
     SettingsTaken::refusesAsDamaged, false, "do not start with the signature", unreadable},
    {"signature of the attached data", SettingsEdit::number, SettingsField::signature, 0x00514F56, 0,
     SettingsTaken::refusesAsDamaged, false, "do not start with the signature", unreadable},
    {"format 0", SettingsEdit::number, SettingsField::format, 0, 0, SettingsTaken::refusesAsDamaged, false,
     "format version 0", unreadable},
    {"format 2", SettingsEdit::number, SettingsField::format, 2, 0, SettingsTaken::refusesAsDamaged, false,
     "format version 2", unreadable},
    {"unknown flag", SettingsEdit::number, SettingsField::flags, 2, 0, SettingsTaken::refusesAsDamaged, false,
     "unknown flags 2", unreadable},
    {"unknown high flag beside the kept one", SettingsEdit::number, SettingsField::flags, 0x80000001u, 0,
     SettingsTaken::refusesAsDamaged, false, "unknown flags 2147483649", unreadable},
    // The launcher goes by the flag: a kept folder, at the one place this run's template names.
    {"kept flag on a per-run template", SettingsEdit::number, SettingsField::flags, 1, 0, SettingsTaken::runsKept, false,
     "kept-folder flag is set, but the path template", "(kept folder)"},

    // Counts that lie.
    {"no entries", SettingsEdit::number, SettingsField::entryCount, 0, 0, SettingsTaken::refusesAsDamaged, false,
     "list no entries", unreadable},
    {"one entry fewer", SettingsEdit::number, SettingsField::entryCount, 1, 0, SettingsTaken::refusesAsDamaged, false,
     "bytes after the last entry", unreadable},
    {"one entry more", SettingsEdit::number, SettingsField::entryCount, 3, 0, SettingsTaken::refusesAsDamaged, false,
     "end inside an entry's size", unreadable},
    {"the largest count", SettingsEdit::number, SettingsField::entryCount, 0xFFFFFFFFu, 0, SettingsTaken::refusesAsDamaged,
     false, "claim 4294967295 entries", unreadable},
    {"bytes after the last entry", SettingsEdit::appended, SettingsField::end, 2, 0, SettingsTaken::refusesAsDamaged, false,
     "2 bytes after the last entry", unreadable},

    // Missing terminators. A text that runs on into the next may still leave a resource that holds
    // together (the company is empty here): the launcher runs as packed, verify finds the texts and
    // the list shifted.
    {"path template without its terminator", SettingsEdit::unterminated, SettingsField::pathTemplate, 0, 0,
     SettingsTaken::runs, false, "list entry 1 as \"be.exe\"", asPacked},
    {"version without its terminator", SettingsEdit::unterminated, SettingsField::version, 0, 0, SettingsTaken::runs,
     false, "list entry 1 as \"be.exe\"", "unpack to: {TEMP}\\contract_{PID}_{TIME}"},
    {"last name without its terminator", SettingsEdit::unterminated, SettingsField::lastEntryName, 0, 0,
     SettingsTaken::refusesAsDamaged, false, "end inside an entry's name", unreadable},

    // Texts at and over the launcher's limits: 4095 units for the template and each value, 1023
    // for an entry's name.
    {"path template over the limit", SettingsEdit::textOfUnits, SettingsField::pathTemplate, 4096, 0,
     SettingsTaken::refusesAsDamaged, false, "4096 UTF-16 units, more than the 4095", "unpack to: xxxx"},
    // A template as long as the launcher reads names a folder no run can start a program from.
    {"path template at the limit", SettingsEdit::textOfUnits, SettingsField::pathTemplate, 4095, 0,
     SettingsTaken::endsAbnormally, false, "the launcher starts a program from", "unpack to: xxxx"},
    {"per-run folder that leaves the program no room", SettingsEdit::longFolder, SettingsField::pathTemplate, 1020, 0,
     SettingsTaken::refusesTheProgramPath, false, "the launcher starts a program from",
     "unpack to: {TEMP}\\xxxx"},
    {"company at the limit", SettingsEdit::textOfUnits, SettingsField::company, 4095, 0, SettingsTaken::runs, true, "",
     asPacked},
    {"company over the limit", SettingsEdit::textOfUnits, SettingsField::company, 4096, 0, SettingsTaken::refusesAsDamaged,
     false, "the text of {COMPANY}", asPacked},
    {"product over the limit", SettingsEdit::textOfUnits, SettingsField::product, 4096, 0, SettingsTaken::refusesAsDamaged,
     false, "the text of {PRODUCT}", asPacked},
    {"version at the limit", SettingsEdit::textOfUnits, SettingsField::version, 4095, 0, SettingsTaken::runs, true, "",
     asPacked},
    {"version over the limit", SettingsEdit::textOfUnits, SettingsField::version, 4096, 0, SettingsTaken::refusesAsDamaged,
     false, "the text of {VERSION}", asPacked},
    // The launcher reads the list whole but goes by it only for a kept folder.
    {"listed name at the limit", SettingsEdit::textOfUnits, SettingsField::lastEntryName, 1023, 0, SettingsTaken::runs,
     false, "list entry 2 as", asPacked},
    {"listed name over the limit", SettingsEdit::textOfUnits, SettingsField::lastEntryName, 1024, 0,
     SettingsTaken::refusesAsDamaged, false, "list entry 2 as", asPacked},

    // Settings that hold together but disagree with the attached data.
    {"another payload's identity", SettingsEdit::number, SettingsField::identity, 0x0123456789ABCDEFu, 0,
     SettingsTaken::runs, false, "name the payload 0123456789abcdef", asPacked},
    {"a listed size that differs", SettingsEdit::number, SettingsField::lastEntrySize, 7, 0, SettingsTaken::runs, false,
     "list entry 2 as \"data\\readme.txt\", 7 bytes", asPacked},

    // Settings under another language than the packer's: the launcher finds them all the same.
    {"as packed, in English", SettingsEdit::none, SettingsField::end, 0, 1033, SettingsTaken::runs, true, "", asPacked},
    {"cut, in English", SettingsEdit::cut, SettingsField::flags, 0, 1033, SettingsTaken::refusesAsDamaged, false,
     "end inside the flags", unreadable},
};

} // namespace talvek::contracttest
