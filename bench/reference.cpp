// The limit the launcher is measured against: decodes the same frame with the same zstd build,
// writes the same files with as few calls as the stream allows, and deletes them with a plain
// walk, with nothing else around it (no child, no checks beyond what keeps it correct). It links
// only kernel32 and the C runtime: no shell DLL is loaded before its first instruction.
//
// usage: bench-reference.exe PACKED.exe TARGET_DIR REPORT
//   PACKED.exe  a packed launcher; its RCDATA 27 is read through a plain file mapping
//   TARGET_DIR  made, filled with the entries, and removed again
//   REPORT      receives "key=value" lines, system times in FILETIME units:
//                 main=     on entry to wmain
//                 written=  after the last file was closed
//                 deleted=  after the directory was removed
//               decode= and write=, the time spent in ZSTD_decompressStream and in WriteFile in
//               100 ns units, and entries=, bytes=, writes= for the work done
// Exit codes: 0 done, 2 bad usage, 3 the data could not be found or decoded, 4 a file or
// directory could not be made, written or removed.
#include <windows.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <vector>
#include "precise_clock.h"
#include "remove-tree.h"
#include "zstd.h"
#include "usage.h"

namespace {

// Decoded bytes land here and go to the files straight from it. Larger blocks mean fewer
// writes; beyond about a megabyte the block no longer stays in the cache and fewer writes no
// longer pay.
constexpr size_t outputBlockBytes = 1 << 20;

// Time spent in the decoder and in WriteFile, in performance-counter ticks.
long long decodeTicks;
long long writeTicks;

long long ticksNow()
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

unsigned long long inFiletimeUnits(long long ticks)
{
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return static_cast<unsigned long long>(ticks * 10000000.0 / frequency.QuadPart);
}

[[noreturn]] void fail(int status, const char* what, const std::wstring& detail = L"")
{
    fprintf(stderr, "bench-reference: %s %ls (error %lu)\n", what, detail.c_str(), GetLastError());
    ExitProcess(status);
}

// The entry record stream, parsed as the decoder hands it out in blocks.
struct EntryWriter {
    std::wstring target;
    std::vector<std::wstring> madeDirectories;
    std::wstring name;
    unsigned char pendingUnit[2];
    int pendingUnitBytes = 0;
    unsigned char sizeBytes[8];
    int sizeByteCount = 0;
    enum { readingName, readingSize, writingData, finished } phase = readingName;
    unsigned long long remaining = 0;
    HANDLE file = INVALID_HANDLE_VALUE;
    std::wstring path;
    unsigned long long entries = 0;
    unsigned long long bytes = 0;
    unsigned long long writes = 0;

    void makeParents()
    {
        for (size_t cut = path.find(L'\\', target.size() + 1); cut != std::wstring::npos;
             cut = path.find(L'\\', cut + 1)) {
            std::wstring directory = path.substr(0, cut);
            bool made = false;
            for (const std::wstring& known : madeDirectories)
                made = made || known == directory;
            if (made)
                continue;
            if (!CreateDirectoryW(directory.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
                fail(4, "cannot make", directory);
            madeDirectories.push_back(directory);
        }
    }

    void openFile()
    {
        file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            fail(4, "cannot open", path);
        ++entries;
    }

    void closeFile()
    {
        CloseHandle(file);
        file = INVALID_HANDLE_VALUE;
        phase = readingName;
        name.clear();
    }

    // Consumes one decoded block.
    void consume(const unsigned char* data, size_t size)
    {
        while (size > 0 && phase != finished) {
            if (phase == readingName) {
                pendingUnit[pendingUnitBytes++] = *data++;
                --size;
                if (pendingUnitBytes < 2)
                    continue;
                pendingUnitBytes = 0;
                wchar_t unit = static_cast<wchar_t>(pendingUnit[0] | (pendingUnit[1] << 8));
                if (unit != 0) {
                    name.push_back(unit);
                } else if (name.empty()) {
                    phase = finished;
                } else {
                    path = target + L"\\" + name;
                    phase = readingSize;
                }
            } else if (phase == readingSize) {
                sizeBytes[sizeByteCount++] = *data++;
                --size;
                if (sizeByteCount < 8)
                    continue;
                sizeByteCount = 0;
                memcpy(&remaining, sizeBytes, 8);
                makeParents();
                openFile();
                phase = writingData;
                if (remaining == 0)
                    closeFile();
            } else {
                DWORD piece = static_cast<DWORD>(remaining < size ? remaining : size);
                DWORD written = 0;
                long long started = ticksNow();
                BOOL wrote = WriteFile(file, data, piece, &written, nullptr);
                writeTicks += ticksNow() - started;
                ++writes;
                if (!wrote || written != piece)
                    fail(4, "cannot write", path);
                data += piece;
                size -= piece;
                remaining -= piece;
                bytes += piece;
                if (remaining == 0)
                    closeFile();
            }
        }
    }
};

constexpr const char* usage = "usage: bench-reference.exe PACKED.exe TARGET_DIR REPORT\n";

} // namespace

int wmain(int argc, wchar_t** argv)
{
    unsigned long long mainEntered = preciseNow();
    if (isHelpRequest(argc, argv)) {
        fputs(usage, stdout);
        return 0;
    }
    if (argc != 4) {
        fputs(usage, stderr);
        return 2;
    }
    HMODULE packed = LoadLibraryExW(argv[1], nullptr, LOAD_LIBRARY_AS_DATAFILE);
    HRSRC resource = packed == nullptr ? nullptr : FindResourceW(packed, MAKEINTRESOURCEW(27), MAKEINTRESOURCEW(10));
    if (resource == nullptr)
        fail(3, "no attached data in", argv[1]);
    const unsigned char* bytes = static_cast<const unsigned char*>(LockResource(LoadResource(packed, resource)));
    DWORD size = SizeofResource(packed, resource);
    if (bytes == nullptr || size < 15 || memcmp(bytes, "VOQ", 3) != 0)
        fail(3, "no attached data in", argv[1]);

    EntryWriter writer;
    writer.target = argv[2];
    if (!CreateDirectoryW(writer.target.c_str(), nullptr))
        fail(4, "cannot make", writer.target);

    ZSTD_DCtx* decoder = ZSTD_createDCtx();
    std::vector<unsigned char> block(outputBlockBytes);
    ZSTD_inBuffer input{bytes + 3, size - 15, 0};
    while (writer.phase != EntryWriter::finished) {
        ZSTD_outBuffer output{block.data(), block.size(), 0};
        long long started = ticksNow();
        size_t result = ZSTD_decompressStream(decoder, &output, &input);
        decodeTicks += ticksNow() - started;
        if (ZSTD_isError(result))
            fail(3, ZSTD_getErrorName(result));
        if (output.pos == 0 && input.pos == input.size)
            fail(3, "the frame ends before the end marker");
        writer.consume(block.data(), output.pos);
    }
    unsigned long long written = preciseNow();
    ZSTD_freeDCtx(decoder);

    if (!removeTree(writer.target))
        fail(4, "cannot remove", writer.target);
    unsigned long long deleted = preciseNow();

    FILE* report = _wfopen(argv[3], L"wb");
    if (report == nullptr)
        fail(4, "cannot write", argv[3]);
    fprintf(report, "main=%llu\nwritten=%llu\ndeleted=%llu\ndecode=%llu\nwrite=%llu\nentries=%llu\nbytes=%llu\nwrites=%llu\n",
            mainEntered, written, deleted, inFiletimeUnits(decodeTicks), inFiletimeUnits(writeTicks), writer.entries,
            writer.bytes, writer.writes);
    fclose(report);
    return 0;
}
