#include "fatal.h"

#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include "launcher/base/state.h"
#include "launcher/base/target_directory.h"

namespace {

// A wide path as UTF-8: three bytes per unit at most, so a whole wide path buffer always fits.
char pathLine[widePathUnits * 3 + 1];

// Paths go out as UTF-8 so that a folder name in any script reaches the reader whole,
// instead of the line stopping at the first unit the runtime's default locale cannot print.
const char* pathAsUtf8(const wchar_t* path)
{
    int written = WideCharToMultiByte(CP_UTF8, 0, path, -1, pathLine, sizeof pathLine, nullptr, nullptr);
    if (written <= 0)
        pathLine[0] = '\0';
    return pathLine;
}

const char unpackWriteMessage[] = "Error, couldn't unpack file to target path.";

// The code that a fast-fail request carries for a program that ends itself on purpose
// (FAST_FAIL_FATAL_APP_EXIT).
constexpr unsigned fastFailFatalAppExit = 7;
// Where the system offers no fast fail: the status the C runtime's abort gives, without the
// message box that abort may show.
constexpr UINT abnormalEndStatus = 3;
// Every failure of the launcher itself, which ends it before the child starts: a fixed value of
// the product, which users' scripts may test.
constexpr int failureStatus = 2;

[[noreturn]] void endAfterFailure()
{
    discardTargetAfterFailure();
    exit(failureStatus);
}

} // namespace

void printSystemError(const char* message, uint32_t code)
{
    char* text = nullptr;
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                   nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                   reinterpret_cast<char*>(&text), 0, nullptr);
    // No US English text for the code: the line still carries the message and the code.
    fprintf(stderr, "%s ([Error %ld] %s)\n", message, static_cast<long>(static_cast<int32_t>(code)),
            text ? text : "");
    // The block from the system is not released: the process ends right after.
}

void fatalMessage(const char* message)
{
    fputs(message, stdout);
    fputc('\n', stdout);
    endAfterFailure();
}

void fatalSystemError(const char* message, uint32_t code)
{
    printSystemError(message, code);
    endAfterFailure();
}

void fatalOpenForWriting()
{
    fprintf(stderr, "Error, failed to open '%s' for writing.\n", pathAsUtf8(state.currentEntryPath));
    endAfterFailure();
}

void fatalSpecExpansion(const wchar_t* spec)
{
    fprintf(stderr, "Error, couldn't runtime expand spec '%s'.\n", pathAsUtf8(spec));
    // Standard error is unbuffered: the line is complete before the process goes.
    endAbnormally();
}

void fatalAttachedDataHeader()
{
    fatalMessage("Error, couldn't find attached data header.");
}

void fatalAllocation()
{
    fatalMessage("Error, couldn't allocate memory.");
}

void fatalDecode()
{
    fatalMessage("Error, couldn't decode attached data.");
}

void fatalUnpackWrite()
{
    // Taken before anything else can overwrite the thread's last error.
    fatalUnpackWriteFailed(GetLastError());
}

void fatalUnpackWriteTookNothing()
{
    // The thread's last error says nothing here: the call succeeded.
    fatalUnpackWriteFailed(ERROR_DISK_FULL);
}

void fatalUnpackWriteFailed(uint32_t code)
{
    fatalSystemError(unpackWriteMessage, code);
}

void fatalLaunchChild(uint32_t code)
{
    fatalSystemError("Error, couldn't launch child", code);
}

void abortBoundExceeded()
{
    endAbnormally();
}

// Not the runtime's abort: that one may show a message box in a program that opens no window.
void endAbnormally()
{
    if (IsProcessorFeaturePresent(PF_FASTFAIL_AVAILABLE))
        __asm__ volatile("int $0x29" : : "c"(fastFailFatalAppExit) : "memory");
    TerminateProcess(GetCurrentProcess(), abnormalEndStatus);
    // Ending its own process does not come back; should it ever, the process still ends here.
    ExitProcess(abnormalEndStatus);
}
