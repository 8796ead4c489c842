// Whether a file can be the program a launcher starts as its child. The launcher hands its own
// command line to CreateProcessW for the first file it unpacks; that works for an executable image
// of a Windows GUI or console program only. A batch script would be run as "cmd.exe /c" with the
// launcher's own command line, which starts the launcher again, without end; DLLs, text and images
// for other machines or subsystems do not start at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace talvek::pe {

// How much of the start of a file programProblem looks at: the DOS header and the PE headers it
// points to. Linkers put those in the first few hundred bytes.
inline constexpr std::size_t programHeadBytes = 64 * 1024;

// Empty when a file that starts with `head` (its first bytes, up to programHeadBytes; all of it
// when shorter) is a Windows program the launcher can start: a PE image marked executable, not a
// DLL, for x86-64, x86 (which 64-bit Windows runs as well) or ARM64 (which ARM64 Windows runs; the
// x86-64 launcher runs there under emulation), with the GUI or console subsystem. Otherwise a
// phrase saying what the file is and why it cannot be started, to follow a path and ": ", e.g.
// "is a DLL for x86-64, not a program: ...". `fileName` (the name the file will have when
// unpacked) tells batch scripts apart from other text. Every offset is checked against `head`.
std::string programProblem(std::span<const std::uint8_t> head, std::u16string_view fileName);

// The Windows subsystems of the programs the launcher starts: a console program shares the
// console of whoever started it, a GUI program gets none.
enum class Subsystem { gui, console };
// "gui" or "console", as talvek-pack's --subsystem and list say it.
std::string_view subsystemWord(Subsystem subsystem);

// The subsystem of a file that starts with `head`, when programProblem accepts it as a program.
std::optional<Subsystem> programSubsystem(std::span<const std::uint8_t> head);

} // namespace talvek::pe
