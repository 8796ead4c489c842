// talvek-pack's output: UTF-8 text to standard output and standard error, and what the progress
// display needs to know of the terminal.
#pragma once

#include <string_view>

namespace talvek::pack {

// UTF-8 text to standard output and standard error; a Windows console gets it as UTF-16.
void writeOut(std::string_view text);
void writeErr(std::string_view text);
bool stderrIsTerminal();
// The width of the terminal standard error writes to, in columns; 80 when it cannot be told.
int terminalColumns();

} // namespace talvek::pack
