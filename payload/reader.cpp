/*
 * Decompresses the zstd data in the launcher's own resource, block by block. openAttachedData
 * checks the signature and sets up the decoder; readAttachedBytes then copies out of the staging
 * block and refills it when it runs empty. The position lives in the shared state, so reads
 * continue where the last one stopped, and closeAttachedData must come after the last read.
 */
#include "reader.h"

#include <windows.h>
#include <stdlib.h>
#include <string.h>
#include "launcher/base/fatal.h"
#include "launcher/base/state.h"

void openAttachedData()
{
    HRSRC resource = FindResourceA(nullptr, MAKEINTRESOURCEA(attachedDataResource), MAKEINTRESOURCEA(rawDataResourceType));
    if (resource == nullptr)
        fatalAttachedDataHeader();
    HGLOBAL loaded = LoadResource(nullptr, resource);
    const unsigned char* bytes = static_cast<const unsigned char*>(LockResource(loaded));
    uint64_t size = SizeofResource(nullptr, resource);
    constexpr uint64_t signatureBytes = sizeof contract::attachedDataSignature;
    // The size test comes before memcmp, which would otherwise read past a shorter resource; it
    // also keeps the subtraction of signatureBytes below from wrapping.
    if (bytes == nullptr || size < signatureBytes || memcmp(bytes, contract::attachedDataSignature, signatureBytes) != 0)
        fatalAttachedDataHeader();

    state.stagingBuffer.dst = malloc(stagingBlockBytes);
    if (state.stagingBuffer.dst == nullptr)
        fatalAllocation();
    // Size equal to pos means an empty block, so the first read starts with a refill.
    state.stagingBuffer.size = 0;
    state.stagingBuffer.pos = 0;

    state.decompressor = ZSTD_createDCtx();
    if (state.decompressor == nullptr)
        fatalAllocation();

    state.compressedInput.src = bytes + signatureBytes;
    state.compressedInput.size = size - signatureBytes;
    state.compressedInput.pos = 0;
}

namespace {

// Returns whether the library filled the staging block completely: it may then hold more
// decoded bytes even when all input has been consumed.
bool refillStagingBuffer()
{
    ZSTD_outBuffer& staging = state.stagingBuffer;
    staging.pos = 0;
    staging.size = stagingBlockBytes;
    // A result of 0 marks the end of one frame, not of the data: the next call goes on with the
    // following frame. Only errors matter here.
    size_t result = ZSTD_decompressStream(state.decompressor, &staging, &state.compressedInput);
    bool filled = staging.pos == stagingBlockBytes;
    if (ZSTD_isError(result))
        fatalDecode();
    // Until here size was the block's capacity; now it is the count of decoded bytes. After 300
    // bytes, size is 300 and pos 0, ready for reading.
    staging.size = staging.pos;
    staging.pos = 0;
    return filled;
}

} // namespace

void readAttachedBytes(void* destination, uint64_t count)
{
    if (count == 0)
        return;
    unsigned char* out = static_cast<unsigned char*>(destination);
    ZSTD_outBuffer& staging = state.stagingBuffer;
    bool refillAllowed = false;
    while (count > 0) {
        uint64_t available = staging.size - staging.pos;
        if (available > 0) {
            // A request may span blocks: with 100 bytes wanted and 30 available, 30 are copied,
            // the block is refilled and the other 70 follow.
            uint64_t piece = count < available ? count : available;
            memcpy(out, static_cast<unsigned char*>(staging.dst) + staging.pos, piece);
            staging.pos += piece;
            out += piece;
            count -= piece;
        } else if (state.compressedInput.pos < state.compressedInput.size || refillAllowed) {
            refillAllowed = refillStagingBuffer();
        } else {
            fatalDecode();
        }
    }
}

void closeAttachedData()
{
    // The compressed input lies in the loaded image and needs no release.
    ZSTD_freeDCtx(state.decompressor);
    free(state.stagingBuffer.dst);
}
