// Entry names: the UTF-16 relative paths of the entry record stream, and what Windows can hold as a
// file name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/packed_contract.h"

namespace talvek {

// The launcher keeps an entry's name in contract::entryNameUnits, the terminator included.
inline constexpr std::size_t maxEntryNameUnits = contract::entryNameUnits - 1;
// Its first entry's full path (target directory, backslash, name) has the same room.
inline constexpr std::size_t maxFirstEntryPathUnits = contract::entryNameUnits - 1;
// The target directory under a temp folder of typical length, for the warning about the first
// entry: a 20-character user name and the largest process id and a present-day time.
inline constexpr std::u16string_view typicalTargetDirectory =
    u"C:\\Users\\12345678901234567890\\AppData\\Local\\Temp\\onefile_4294967295_133584336000000000";


// Whether Windows refuses the character in any file or folder name (control characters and
// < > : " / \ | ? *), as contract::folderNameProblem has it.
bool refusedInNames(char16_t unit);
// Why Windows cannot hold `component` as one file or directory name, or empty when it can: more
// than 255 units, reserved characters, control characters, an unpaired surrogate, a trailing dot
// or space, a reserved device name.
std::string windowsNameProblem(std::u16string_view component);
// The reserved device name that `component` opens on Windows ("com1" for "com1.txt" or "com1 ."),
// or empty when it names a file.
std::u16string_view windowsDeviceName(std::u16string_view component);

// Why the launcher could not start a program of this name, or empty when it can: it starts its
// first entry by the unpack folder's path, a backslash and the name, which must stay within
// maxFirstEntryPathUnits. The unpack folder's path depends on the user's temp folder; measured
// below a typical one. verify refuses such a program; pack only warns, since a short temp folder
// may still leave room.
std::string programPathProblem(std::u16string_view name);

// The components of an entry name, which backslash or slash separate (the launcher's file system
// takes either); two separators in a row have an empty component between them.
std::vector<std::u16string_view> nameComponents(std::u16string_view name);

// Why `name` (an entry name; backslash or slash separate components) would not stay below the
// directory it is extracted to, or empty when it stays: an absolute path, a drive, a ':' stream,
// an empty, "." or ".." component.
std::string containmentProblem(std::u16string_view name);

// A key under which names that Windows treats as the same file compare equal: letters folded to
// upper case (ASCII, Latin-1, Latin Extended-A, Greek, Cyrillic, full-width Latin; other
// scripts' case pairs are rare in file names and compare as different here).
std::u16string windowsFoldKey(std::u16string_view name);

} // namespace talvek
