// The launcher's only output: one fixed line for each failure, then the end of the process. A
// failure ends with status 2 through the failure path, which first discards what a first run of a
// kept folder unpacked (base/target_directory); an abnormal end leaves at once.
#pragma once

#include <stdint.h>

void printSystemError(const char* message, uint32_t code);
[[noreturn]] void fatalMessage(const char* message);
[[noreturn]] void fatalSystemError(const char* message, uint32_t code);
[[noreturn]] void fatalOpenForWriting();
[[noreturn]] void fatalSpecExpansion(const wchar_t* spec);

[[noreturn]] void fatalAttachedDataHeader();
[[noreturn]] void fatalAllocation();
[[noreturn]] void fatalDecode();
[[noreturn]] void fatalUnpackWrite();
// A write that succeeded with no byte taken: the system had no room for any of it.
[[noreturn]] void fatalUnpackWriteTookNothing();
// The same failure, found on another thread, with the code that thread saw.
[[noreturn]] void fatalUnpackWriteFailed(uint32_t code);
[[noreturn]] void fatalLaunchChild(uint32_t code);

// The abnormal end after a bounded copy or append that would not fit its buffer.
[[noreturn]] void abortBoundExceeded();

// Ends the process at once, without exit processing and without a word or a window: with a
// fast-fail request where the system offers it (status 0xC0000409), else with status 3.
[[noreturn]] void endAbnormally();
