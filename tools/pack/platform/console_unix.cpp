// The console on Linux: bytes to the standard streams.
#include "platform/console.h"

#include <cstdio>

#include <sys/ioctl.h>
#include <unistd.h>

namespace talvek::pack {

void writeOut(std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
}

void writeErr(std::string_view text)
{
    // What writeOut left in the buffer goes out first, so a message on standard error follows the
    // text that was written before it.
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stderr);
}

bool stderrIsTerminal()
{
    return isatty(STDERR_FILENO) == 1;
}

int terminalColumns()
{
    winsize size{};
    // A terminal can answer the call and still report zero columns, which counts as unknown.
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0)
        return 80;
    return size.ws_col;
}

} // namespace talvek::pack
