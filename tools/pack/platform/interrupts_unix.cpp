// Interrupts on Linux: SIGINT, SIGTERM and SIGHUP, each then ending the process as it would have.
#include "platform/interrupts.h"

#include <csignal>

#include <unistd.h>

namespace talvek::pack {

namespace {

void onSignal(int signal)
{
    removeRegisteredFiles();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

} // namespace

void installInterruptHandler()
{
    static bool installed = false;
    if (!installed) {
        for (int signal : {SIGINT, SIGTERM, SIGHUP})
            std::signal(signal, onSignal);
    }
    installed = true;
}

void deleteOnInterrupt(const fs::path::value_type* path)
{
    // The process ends right after; a file that cannot go stays, as it would have.
    unlink(path);
}

} // namespace talvek::pack
