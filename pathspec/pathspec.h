// Path specs: UTF-16 path templates with {NAME} variables (those of contract::pathVariables),
// expanded into fixed buffers.
#pragma once

#include <stdint.h>

// Expands spec into output (room units, terminator included). False when a name matches no
// variable, a folder lookup fails, the temporary folder is unknown, or a plain unit does not fit;
// a variable value that does not fit ends the launcher abnormally.
bool expandPathSpec(wchar_t* output, const wchar_t* spec, uint64_t room);

// Appends the path of the shell folder folderId (a CSIDL value) to the text at output.
bool appendShellFolder(wchar_t* output, int folderId, uint64_t room);
