// The attached data: resource RCDATA 27 of the launcher's own image, "VOQ" and the zstd frames
// of the entry stream, handed out as one decompressed stream, front to back.
#pragma once

#include <stdint.h>

void openAttachedData();
// Stores exactly the next count bytes of the decompressed stream at destination, or ends the
// launcher with the decode failure.
void readAttachedBytes(void* destination, uint64_t count);
void closeAttachedData();
