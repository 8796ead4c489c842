// The paths to remove on interrupt, in fixed slots that the handler reads as they are.
#include "platform/interrupts.h"

#include <atomic>
#include <cstddef>
#include <cstring>

namespace talvek::pack {

namespace {

constexpr std::size_t interruptSlots = 4;
constexpr std::size_t interruptPathRoom = 8192;
using NativeChar = fs::path::value_type;
// Written by the main thread before the slot is marked used; read by the interrupt handler.
NativeChar interruptPaths[interruptSlots][interruptPathRoom];
// Set by removeOnInterrupt once the slot's path is in place, cleared by keepOnInterrupt; read by
// both and by the handler.
std::atomic<bool> interruptUsed[interruptSlots];

} // namespace

void removeRegisteredFiles()
{
    for (std::size_t slot = 0; slot < interruptSlots; ++slot)
        if (interruptUsed[slot].load())
            deleteOnInterrupt(interruptPaths[slot]);
}

void removeOnInterrupt(const fs::path& path)
{
    const fs::path::string_type& text = path.native();
    if (text.size() >= interruptPathRoom)
        return;
    installInterruptHandler();
    for (std::size_t slot = 0; slot < interruptSlots; ++slot) {
        if (interruptUsed[slot].load())
            continue;
        std::memcpy(interruptPaths[slot], text.c_str(), (text.size() + 1) * sizeof(NativeChar));
        interruptUsed[slot].store(true);
        return;
    }
}

void keepOnInterrupt(const fs::path& path)
{
    for (std::size_t slot = 0; slot < interruptSlots; ++slot)
        if (interruptUsed[slot].load() && path.native() == interruptPaths[slot])
            interruptUsed[slot].store(false);
}

} // namespace talvek::pack
