// A zstd decompressing command-line tool, for the floor the launcher is measured against: the
// frame in a .zst file decoded to one file. It does what the zstd tool's "-d IN -o OUT" does on
// a single frame, with the same library build: reads the input with fread, decodes with
// ZSTD_decompressStream through the library's recommended buffer sizes, and writes each decoded
// block with fwrite. The decoder accepts windows up to 2^27, the tool's default memory limit.
// It links only kernel32 and the C runtime.
//
// usage: bench-unzstd.exe -d [-f] INPUT.zst -o OUTPUT
// Exit codes: 0 decoded, 1 the input could not be read or decoded or the output written, 2 bad
// usage.
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>
#include "zstd.h"
#include "usage.h"

namespace {

constexpr const char* usage = "usage: bench-unzstd.exe -d [-f] INPUT.zst -o OUTPUT\n";

int failed(const char* what, const wchar_t* path, const char* detail = "")
{
    fprintf(stderr, "bench-unzstd: %s %ls%s%s\n", what, path, *detail ? ": " : "", detail);
    return 1;
}

int decode(FILE* input, FILE* output, const wchar_t* inputPath, const wchar_t* outputPath)
{
    size_t inputCapacity = ZSTD_DStreamInSize();
    size_t outputCapacity = ZSTD_DStreamOutSize();
    unsigned char* inputBlock = static_cast<unsigned char*>(malloc(inputCapacity));
    unsigned char* outputBlock = static_cast<unsigned char*>(malloc(outputCapacity));
    ZSTD_DCtx* decoder = ZSTD_createDCtx();
    if (inputBlock == nullptr || outputBlock == nullptr || decoder == nullptr)
        return failed("out of memory for", inputPath);
    ZSTD_DCtx_setParameter(decoder, ZSTD_d_windowLogMax, 27);
    size_t pending = 1;
    size_t got;
    while ((got = fread(inputBlock, 1, inputCapacity, input)) > 0) {
        ZSTD_inBuffer in{inputBlock, got, 0};
        while (in.pos < in.size) {
            ZSTD_outBuffer out{outputBlock, outputCapacity, 0};
            pending = ZSTD_decompressStream(decoder, &out, &in);
            if (ZSTD_isError(pending))
                return failed("cannot decode", inputPath, ZSTD_getErrorName(pending));
            if (fwrite(outputBlock, 1, out.pos, output) != out.pos)
                return failed("cannot write", outputPath);
        }
    }
    // The last input may leave decoded bytes in the decoder's buffers.
    while (pending != 0) {
        ZSTD_inBuffer in{nullptr, 0, 0};
        ZSTD_outBuffer out{outputBlock, outputCapacity, 0};
        pending = ZSTD_decompressStream(decoder, &out, &in);
        if (ZSTD_isError(pending))
            return failed("cannot decode", inputPath, ZSTD_getErrorName(pending));
        if (out.pos == 0 && pending != 0)
            return failed("cannot decode", inputPath, "the frame is truncated");
        if (fwrite(outputBlock, 1, out.pos, output) != out.pos)
            return failed("cannot write", outputPath);
    }
    if (ferror(input))
        return failed("cannot read", inputPath);
    ZSTD_freeDCtx(decoder);
    free(inputBlock);
    free(outputBlock);
    return 0;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (isHelpRequest(argc, argv)) {
        fputs(usage, stdout);
        return 0;
    }
    const wchar_t* inputPath = nullptr;
    const wchar_t* outputPath = nullptr;
    bool decompress = false;
    for (int i = 1; i < argc; ++i) {
        if (wcscmp(argv[i], L"-d") == 0)
            decompress = true;
        else if (wcscmp(argv[i], L"-f") == 0)
            continue;
        else if (wcscmp(argv[i], L"-o") == 0 && i + 1 < argc)
            outputPath = argv[++i];
        else if (argv[i][0] != L'-' && inputPath == nullptr)
            inputPath = argv[i];
        else {
            fputs(usage, stderr);
            return 2;
        }
    }
    if (!decompress || inputPath == nullptr || outputPath == nullptr) {
        fputs(usage, stderr);
        return 2;
    }
    FILE* input = _wfopen(inputPath, L"rb");
    if (input == nullptr)
        return failed("cannot open", inputPath);
    FILE* output = _wfopen(outputPath, L"wb");
    if (output == nullptr)
        return failed("cannot open", outputPath);
    int status = decode(input, output, inputPath, outputPath);
    fclose(input);
    if (fclose(output) != 0 && status == 0)
        status = failed("cannot write", outputPath);
    return status;
}
