// A generated application folder of the shipped shape: 53 files in 13 folders whose entry record
// stream is 133,227,032 bytes, the main program first. Deterministic: the same bytes every time.
// Used by the talvek-pack tests (host and Windows) and by bench/pack-bench.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace talvek::sample {

struct SampleApp {
    std::string mainProgram;
    std::uint64_t files = 0;
    std::uint64_t folders = 0;
    std::uint64_t streamBytes = 0;
};

inline constexpr std::uint64_t shippedStreamBytes = 133227032;

// Writes the folder below dir (which must exist). scale divides every file's size (1 = the
// shipped size); the stream size is exact for scale 1.
SampleApp makeSampleApp(const std::filesystem::path& dir, unsigned scale = 1);

} // namespace talvek::sample
