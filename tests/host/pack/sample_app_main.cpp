// usage: talvek-sample-app DIR [SCALE]
// Writes the generated application folder of the shipped shape below DIR (made if missing) and
// prints its main program's name; SCALE divides every file's size (default 1).
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>

#include "sample_app.h"

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: talvek-sample-app DIR [SCALE]\n");
        return 1;
    }
    try {
        std::filesystem::create_directories(argv[1]);
        unsigned scale = argc == 3 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 1;
        talvek::sample::SampleApp app = talvek::sample::makeSampleApp(argv[1], scale == 0 ? 1 : scale);
        std::printf("%s\n", app.mainProgram.c_str());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "talvek-sample-app: %s\n", error.what());
        return 2;
    }
    return 0;
}
