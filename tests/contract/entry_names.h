// Entry names in the attached data, and what each side makes of them: whether the launcher writes
// the entry (and where below its unpack folder), refuses the data as damaged, or fails to open the
// file; and whether `talvek-pack verify` passes it. One table, run against the launcher under wine
// and against verify, list and extract of both builds on the same .exe
// (tests/host/contract/entry_names_test.cpp). The rule the table holds: verify passes no name the
// launcher refuses or cannot write, and neither side writes outside the folder it unpacks into.
#pragma once

#include <cstddef>
#include <string>

namespace talvek::contracttest {

// What the launcher does with the entry.
enum class LauncherTakes {
    // Writes it below the unpack folder, where `writtenAs` says, and starts the child.
    writes,
    // Ends with "Error, couldn't decode attached data." and status 2 before writing any of it.
    refusesAsDamaged,
    // Ends with "Error, failed to open '<path>' for writing." and status 2: the system refused the
    // name.
    cannotOpen,
    // Writes it, but the system cannot start it: "Error, couldn't launch child ([Error 2] ...)" and
    // status 2. wine starts no program whose path reaches 260 units, while the launcher and verify
    // go by the launcher's own limit of 1023.
    cannotStart,
};

// A name: `head`, then `fillUnits` units (backslashes included) of `fill` in components of
// `componentUnits` (the last one a unit longer where a backslash would end the part), then
// `tail`. Long names stay readable rows that way.
struct EntryName {
    const char16_t* head;
    char16_t fill = 0;
    std::size_t fillUnits = 0;
    std::size_t componentUnits = 0;
    const char16_t* tail = u"";

    std::u16string text() const
    {
        std::u16string part;
        std::size_t inComponent = 0;
        while (part.size() < fillUnits) {
            if (componentUnits != 0 && inComponent == componentUnits && fillUnits - part.size() > 1) {
                part += u'\\';
                inComponent = 0;
            } else {
                part += fill;
                ++inComponent;
            }
        }
        return head + part + tail;
    }
};

struct EntryNameCase {
    const char* label;
    EntryName name;
    // The entry is the program the launcher starts (the probe); otherwise it follows the probe.
    bool first;
    LauncherTakes launcher;
    // For `writes`: the file below the unpack folder as the probe lists it, when that is not the
    // name itself.
    const char16_t* writtenAs;
    // Whether verify (of either build) passes the .exe; when it does not, a part of what it says.
    bool verifyPasses;
    const char* verifySays;
    // For `cannotOpen`: the folder the launcher made on the entry's way before the open failed.
    const char16_t* folderMade = nullptr;
};

constexpr const char* leaves = "would leave the folder";
constexpr const char* device = "is the reserved device name";

inline const EntryNameCase entryNameCases[] = {
    // Plain names, and names only the display escapes.
    {"plain", {u"data\\plain.txt"}, false, LauncherTakes::writes, nullptr, true, ""},
    {"letters beyond ASCII", {u"d\u00E9j\u00E0\\\u540D\u524D.txt"}, false, LauncherTakes::writes, nullptr, true, ""},
    {"right-to-left override", {u"\u202Eevil.txt"}, false, LauncherTakes::writes, nullptr, true, ""},
    {"full-width dots", {u"x\\\uFF0E\uFF0E\\y.txt"}, false, LauncherTakes::writes, nullptr, true, ""},
    {"not a device: five letters", {u"com10"}, false, LauncherTakes::writes, nullptr, true, ""},
    {"not a device: superscript four", {u"COM\u2074"}, false, LauncherTakes::writes, nullptr, true, ""},
    {"not a device: a longer base", {u"console.txt"}, false, LauncherTakes::writes, nullptr, true, ""},

    // Roots, drives and streams.
    {"root", {u"\\abs.txt"}, false, LauncherTakes::refusesAsDamaged, nullptr, false, "is an absolute path"},
    {"root with a slash", {u"/abs.txt"}, false, LauncherTakes::refusesAsDamaged, nullptr, false, "is an absolute path"},
    {"share", {u"\\\\server\\share\\x.txt"}, false, LauncherTakes::refusesAsDamaged, nullptr, false, "is an absolute path"},
    {"drive and root", {u"C:\\drive.txt"}, false, LauncherTakes::refusesAsDamaged, nullptr, false, "names a drive"},
    {"drive-relative", {u"C:drive.txt"}, false, LauncherTakes::refusesAsDamaged, nullptr, false, "names a drive"},
    // A one-letter name before the colon reads as a drive, and is one to Windows.
    {"stream of a one-letter name", {u"a:b"}, false, LauncherTakes::refusesAsDamaged, nullptr, false, "names a drive"},
    {"stream", {u"file.txt:stream"}, false, LauncherTakes::refusesAsDamaged, nullptr, false, "contains ':'"},
    {"stream of a folder's file", {u"sub\\file.txt::$DATA"}, false, LauncherTakes::refusesAsDamaged, nullptr, false,
     "contains ':'"},

    // Parent and current folder, and what Windows would make of them by dropping dots and spaces.
    {"parent", {u"..\\up.txt"}, false, LauncherTakes::refusesAsDamaged, nullptr, false, leaves},
    {"parent below a folder", {u"sub\\..\\..\\up.txt"}, false, LauncherTakes::refusesAsDamaged, nullptr, false, leaves},
    {"parent at the end", {u"sub\\.."}, false, LauncherTakes::refusesAsDamaged, nullptr, false, leaves},
    {"parent after a slash", {u"sub/../../up.txt"}, false, LauncherTakes::refusesAsDamaged, nullptr, false, leaves},
    {"current folder", {u".\\dot.txt"}, false, LauncherTakes::writes, u"dot.txt", false, leaves},
    {"current folder inside", {u"sub\\.\\dot.txt"}, false, LauncherTakes::writes, u"sub\\dot.txt", false, leaves},
    {"three dots", {u"...\\x.txt"}, false, LauncherTakes::cannotOpen, nullptr, false, leaves},
    {"parent with a space", {u".. \\x.txt"}, false, LauncherTakes::cannotOpen, nullptr, false, leaves},
    {"dot, space, dot", {u"sub\\. .\\x.txt"}, false, LauncherTakes::cannotOpen, nullptr, false, leaves, u"sub"},
    {"empty component", {u"sub\\\\double.txt"}, false, LauncherTakes::writes, u"sub\\double.txt", false,
     "has an empty path component"},
    {"separator at the end", {u"sub\\"}, false, LauncherTakes::cannotOpen, nullptr, false, "has an empty path component",
     u"sub"},

    // Device names in every spelling, at the top and below a folder.
    {"con", {u"con"}, false, LauncherTakes::refusesAsDamaged, nullptr, false, device},
    {"CON.txt", {u"CON.txt"}, false, LauncherTakes::refusesAsDamaged, nullptr, false, device},
    {"prn", {u"prn"}, false, LauncherTakes::refusesAsDamaged, nullptr, false, device},
    {"aux below a folder", {u"x\\aux.dat"}, false, LauncherTakes::refusesAsDamaged, nullptr, false, device},
    {"NUL", {u"NUL"}, false, LauncherTakes::refusesAsDamaged, nullptr, false, device},
    {"nul with a space", {u"nul "}, false, LauncherTakes::refusesAsDamaged, nullptr, false, "ends with a space"},
    {"nul, space, extension", {u"sub\\nul .txt"}, false, LauncherTakes::refusesAsDamaged, nullptr, false, device},
    {"nul with two extensions", {u"nul.tar.gz"}, false, LauncherTakes::refusesAsDamaged, nullptr, false, device},
    {"com1", {u"com1"}, false, LauncherTakes::refusesAsDamaged, nullptr, false, device},
    {"COM1 as a folder", {u"COM1\\x.txt"}, false, LauncherTakes::refusesAsDamaged, nullptr, false, device},
    {"Com3 space extension", {u"x\\Com3 .log"}, false, LauncherTakes::refusesAsDamaged, nullptr, false, device},
    {"Com9 below a folder", {u"sub\\Com9"}, false, LauncherTakes::refusesAsDamaged, nullptr, false, device},
    {"com0", {u"com0"}, false, LauncherTakes::refusesAsDamaged, nullptr, false, device},
    {"COM superscript one", {u"COM\u00B9"}, false, LauncherTakes::refusesAsDamaged, nullptr, false, device},
    {"COM superscript two", {u"COM\u00B2"}, false, LauncherTakes::refusesAsDamaged, nullptr, false, device},
    {"lpt2.txt", {u"lpt2.txt"}, false, LauncherTakes::refusesAsDamaged, nullptr, false, device},
    {"lpt9", {u"lpt9"}, false, LauncherTakes::refusesAsDamaged, nullptr, false, device},
    {"LPT1 with dots", {u"LPT1..."}, false, LauncherTakes::refusesAsDamaged, nullptr, false, "ends with a dot"},
    {"CONIN$", {u"x\\CONIN$"}, false, LauncherTakes::refusesAsDamaged, nullptr, false, device},
    {"CONOUT$", {u"CONOUT$"}, false, LauncherTakes::refusesAsDamaged, nullptr, false, device},
    {"conout$.log", {u"conout$.log"}, false, LauncherTakes::refusesAsDamaged, nullptr, false, device},

    // Trailing dots and spaces, which Windows drops (wine only from a folder's dots).
    {"trailing dot", {u"dot."}, false, LauncherTakes::writes, u"dot", false, "ends with a dot"},
    {"trailing space", {u"space "}, false, LauncherTakes::writes, u"space", false, "ends with a space"},
    {"folder with a trailing dot", {u"sub.\\x.txt"}, false, LauncherTakes::writes, u"sub\\x.txt", false, "ends with a dot"},
    {"folder with a trailing space", {u"sub \\x.txt"}, false, LauncherTakes::cannotOpen, nullptr, false, "ends with a space",
     u"sub"},

    // Characters Windows refuses in names, and the slash.
    {"less than", {u"a<b"}, false, LauncherTakes::cannotOpen, nullptr, false, "'<'"},
    {"greater than", {u"a>b"}, false, LauncherTakes::cannotOpen, nullptr, false, "'>'"},
    {"double quote", {u"a\"b"}, false, LauncherTakes::cannotOpen, nullptr, false, "'\"'"},
    {"bar", {u"a|b"}, false, LauncherTakes::cannotOpen, nullptr, false, "'|'"},
    {"question mark", {u"a?b"}, false, LauncherTakes::cannotOpen, nullptr, false, "'?'"},
    {"star", {u"a*b"}, false, LauncherTakes::cannotOpen, nullptr, false, "'*'"},
    {"tab", {u"tab\tx"}, false, LauncherTakes::cannotOpen, nullptr, false, "the control character U+0009"},
    {"control character", {u"ctl\x01x"}, false, LauncherTakes::cannotOpen, nullptr, false, "the control character U+0001"},
    // The launcher makes an entry's folders at backslashes only.
    {"slash into a folder not yet made", {u"sub/slash.txt"}, false, LauncherTakes::cannotOpen, nullptr, false, "'/'"},

    // Lengths: a component of 255 units and one over, the 1023-unit name and one over.
    {"component of 255 units", {u"x\\", u'n', 255}, false, LauncherTakes::writes, nullptr, true, ""},
    {"component of 256 units", {u"x\\", u'n', 256}, false, LauncherTakes::cannotOpen, nullptr, false, "256 UTF-16 units",
     u"x"},
    {"name of 1023 units", {u"", u'n', 1023, 200}, false, LauncherTakes::writes, nullptr, true, ""},
    {"name of 1024 units", {u"", u'n', 1024, 200}, false, LauncherTakes::refusesAsDamaged, nullptr, false,
     "longer than the launcher's 1023 UTF-16 units"},
    // The program the launcher starts lies at the unpack folder's path, a backslash and its name,
    // and that path must stay below 1024 units: verify passes what leaves room below a typical
    // temp folder's 87-unit unpack folder.
    {"program two folders down", {u"", u'p', 150, 60, u".exe"}, true, LauncherTakes::writes, nullptr, true, ""},
    {"program name that leaves room", {u"", u'p', 931, 200, u".exe"}, true, LauncherTakes::cannotStart, nullptr, true, ""},
    {"program name that leaves no room", {u"", u'p', 1000, 200, u".exe"}, true, LauncherTakes::refusesAsDamaged, nullptr,
     false, "UTF-16 units in the unpack folder below a typical temp folder"},

    // Unpaired surrogates: no character, and no name wine (or Linux) can spell.
    {"unpaired high surrogate", {u"a\xD800" u"b"}, false, LauncherTakes::cannotOpen, nullptr, false,
     "an unpaired UTF-16 surrogate"},
    {"unpaired low surrogate", {u"\xDC00"}, false, LauncherTakes::cannotOpen, nullptr, false, "an unpaired UTF-16 surrogate"},
};

} // namespace talvek::contracttest
