// Starting the child program with the launcher's own command line, waiting for it, cleaning up.
#pragma once

#include <stdint.h>

// Returns the child's exit code, all 32 bits; 1 when it cannot be read.
uint32_t launchChild();

// Sets a variable in the launcher's own environment, which the child inherits.
void setChildEnvironmentVariable(const char* name, const wchar_t* value);

const wchar_t* getModuleFilePath();
