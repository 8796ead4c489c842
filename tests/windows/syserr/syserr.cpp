// usage: syserr.exe CODE
// Writes the system's US English text for the error code CODE (decimal or 0x-hex) to standard
// output byte for byte, line ends included, exactly as FormatMessageA returns it; writes nothing
// when the system has no text for the code. Exit status 0, or 1 for a bad argument.
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: syserr.exe CODE\n");
        return 1;
    }
    char* end = nullptr;
    unsigned long code = strtoul(argv[1], &end, 0);
    if (end == argv[1] || *end != 0) {
        fprintf(stderr, "syserr: '%s' is not a number\n", argv[1]);
        return 1;
    }
    char* text = nullptr;
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                   nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<char*>(&text), 0,
                   nullptr);
    if (text != nullptr) {
        // Straight to the handle: the C runtime's text mode would double the carriage returns.
        DWORD written = 0;
        WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, static_cast<DWORD>(strlen(text)), &written, nullptr);
        LocalFree(text);
    }
    return 0;
}
