// The console on Windows: a console gets UTF-16 through WriteConsoleW, a pipe or file the bytes.
#include "platform/console.h"

#include <cstdio>

#include <windows.h>

#include "display.h"
#include "utf.h"

namespace talvek::pack {

namespace {

void writeHandle(DWORD which, FILE* stream, std::string_view text)
{
    HANDLE handle = GetStdHandle(which);
    DWORD mode = 0;
    // GetConsoleMode succeeds on a console handle alone, so a pipe or a file falls through to the
    // byte path below.
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode)) {
        std::optional<std::u16string> converted = utf8ToUtf16(text);
        // Text that does not convert is shown in its displayBytes form, and as a lone "?" if that
        // does not convert either.
        std::wstring line = converted ? wideText(*converted) : wideText(utf8ToUtf16(displayBytes(text)).value_or(u"?"));
        DWORD written = 0;
        WriteConsoleW(handle, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
        return;
    }
    std::fwrite(text.data(), 1, text.size(), stream);
    // Flushed at each write, so that redirected output and error text sent to one place keep their
    // order.
    std::fflush(stream);
}

} // namespace

void writeOut(std::string_view text)
{
    writeHandle(STD_OUTPUT_HANDLE, stdout, text);
}

void writeErr(std::string_view text)
{
    writeHandle(STD_ERROR_HANDLE, stderr, text);
}

bool stderrIsTerminal()
{
    DWORD mode = 0;
    HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

int terminalColumns()
{
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info))
        return 80;
    // Both edges belong to the window: columns 0 to 119 make 119 - 0 + 1 = 120.
    int columns = info.srWindow.Right - info.srWindow.Left + 1;
    return columns > 0 ? columns : 80;
}

} // namespace talvek::pack
