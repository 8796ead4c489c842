// libFuzzer target for what list, verify and extract read of a file somebody else made: a whole
// packed .exe (or a bare container) taken as they take it, every entry's bytes decoded. Arbitrary
// bytes must give a reading or an Error, never a crash, a hang, a read outside the input or
// memory without bound. The face and the unpack settings are also read when the attached data is
// damaged, since they lie elsewhere in the image and the readers must hold on their own.
#include <cstdio>
#include <cstdlib>

#include "packed_exe_reader.h"

namespace {

namespace pack = talvek::pack;

void require(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::span<const uint8_t> input(data, size);
    std::uint64_t handedOut = 0;
    std::uint64_t headers = 0;
    pack::EntryVisitor visitor;
    visitor.header = [&](const pack::PackedEntry&) { ++headers; };
    visitor.data = [&](std::span<const char> bytes) { handedOut += bytes.size(); };
    try {
        const pack::PackedReading reading = pack::readPacked(input, visitor);
        require(headers == reading.entries.size(), "every entry's header is handed out once");
        std::uint64_t declared = 0;
        for (const pack::PackedEntry& entry : reading.entries)
            declared += entry.size;
        require(handedOut == declared, "a complete container hands out exactly the declared bytes");
        require(reading.decodedBytes >= handedOut, "decoded bytes cover the entries' data");
        const pack::HeldContainer held = pack::heldContainer(input);
        require(held.bytes.data() >= input.data() && held.bytes.data() + held.bytes.size() <= input.data() + input.size(),
                "the container lies within the file");
        return 0;
    } catch (const talvek::Error&) {
    }
    if (size >= 2 && data[0] == 'M' && data[1] == 'Z') {
        (void)pack::packedFace(input);
        try {
            (void)pack::unpackSettingsOf(input);
        } catch (const talvek::Error&) {
        }
    }
    return 0;
}
