// Entry extraction: the decompressed attached data as files below the target directory.
#pragma once

// Reads entry records up to the end marker and writes each below the target directory; the
// first entry's full path becomes the child program.
void extractEntries();
