// The main program's fixed arguments, when the packer gave it some: a runtime packed as the main
// program gets its script before the user's own arguments. A launcher packed without them hands
// its own command line on unchanged.
#pragma once

#include <stdint.h>

// Reads the arguments resource, if the packer wrote one, into the launcher state. A resource that
// is there but does not hold together ends the launcher as damaged settings do.
void readMainArguments();

// The text, with {APP_DIR} still in it; nullptr when the launcher carries none.
const wchar_t* mainArgumentsText();
// The folders between the application folder and the main program.
uint32_t mainProgramDepth();
