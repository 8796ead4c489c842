// Extraction of a payload whose entry stream the packer cut into frames that decode apart: every
// file is planned and created first, then the frames are decoded on up to one thread per
// processor, each thread writing its bytes into the files they belong to.
#pragma once

// The packer wrote a frame table beside the attached data.
bool hasFrameTable();

// Unpacks as extractEntries does, with the same files, messages and statuses; when several things
// fail, the first in stream order is the one reported. Call after openAttachedData, whose decoder
// the main thread uses for its own frames.
void extractFramedEntries();
