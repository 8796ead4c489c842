// A generated application folder of the shipped shape: 53 files in 13 folders whose entry record
// stream is 133,227,032 bytes, the main program first. Deterministic: the same bytes every time.
// Its main program starts with the headers of an x86-64 program (programBytes), the rest of it is
// filler. Used by the talvek-pack tests (host and Windows) and by bench/pack-bench.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace talvek::sample {

struct SampleApp {
    std::string mainProgram;
    std::uint64_t files = 0;
    std::uint64_t folders = 0;
    std::uint64_t streamBytes = 0;
};

inline constexpr std::uint64_t shippedStreamBytes = 133227032;

// The headers that make a file a Windows program to talvek-pack: a DOS header, the PE signature,
// a COFF header and an optional header (PE32 for x86, PE32+ otherwise) with no sections.
struct ProgramHeader {
    std::uint16_t machine = 0x8664;
    // An executable image (0x0002), large-address aware (0x0020); 0x2000 makes it a DLL.
    std::uint16_t characteristics = 0x0022;
    // 2 GUI, 3 console.
    std::uint16_t subsystem = 3;
};
// Those headers followed by `rest`.
std::string programBytes(std::string_view rest = "", const ProgramHeader& header = {});

// Writes the folder below dir (which must exist). scale divides every file's size (1 = the
// shipped size); the stream size is exact for scale 1.
SampleApp makeSampleApp(const std::filesystem::path& dir, unsigned scale = 1);

} // namespace talvek::sample
