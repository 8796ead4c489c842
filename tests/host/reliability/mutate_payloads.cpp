// mutate-payloads: runs seeded damaged-payload cases against the launcher under wine and says
// whether each ended in one of the launcher's own ways. Start it through tests/mutate-payloads,
// which sets up wine and the build paths.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>

#include "mutations.h"

namespace {

using namespace talvek::test;
using namespace talvek::test::mutation;

// Goes to stdout with status 0 on --help, and to stderr after the error text on wrong usage. The
// defaults quoted in it repeat the starting values in main, so change both together.
const char usage[] = R"(usage: mutate-payloads [--cases N] [--seed S] [--first I] [--jobs J] [--keep DIR] [--verbose]

Attaches damaged payloads to the launcher and runs each under wine with a time limit. A case
passes when the run ends with one of the launcher's own messages and statuses (the one a model of
the launcher's reading foresees, where it can tell), or runs the child when the damage left a
valid payload; it fails on a crash, a hang, or a file written outside the target directory.

  --cases N   number of cases to run (default 1000)
  --seed S    seed of the drawn cases (default 1); the first cases are the same for every
              seed: the valid payloads, a cut at every record boundary of each, and a list of
              hostile entry names (--first past them to run drawn cases only; the summary
              says how many there are)
  --first I   number of the first case (default 0)
  --jobs J    runs at the same time (default 4)
  --keep DIR  write the launcher of every failed case to DIR as case-SEED-NUMBER.exe
  --verbose   one line per case, not only per failure

Needs TALVEK_WINDOWS_BUILD (the cross build) and the wine environment; tests/mutate-payloads
provides both.

Exit status: 0 every case passed, 1 a case failed, 2 wrong usage or the runs could not be made.
)";

// Base 0 makes strtoull accept decimal, 0x hexadecimal and leading-zero octal: "0x10" is 16 and
// "010" is 8. The whole text has to be a number. "12x" stops at the x and throws, and so does an
// empty text, where end stays at the start.
std::uint64_t number(const std::string& option, const char* text)
{
    char* end = nullptr;
    unsigned long long value = std::strtoull(text, &end, 0);
    if (end == text || *end != 0)
        throw std::invalid_argument(option + " needs a number, not \"" + text + "\"");
    return value;
}

} // namespace

int main(int argc, char** argv)
{
    std::uint64_t cases = 1000, seed = 1, first = 0;
    unsigned jobs = 4;
    fs::path keep;
    bool verbose = false;
    try {
        for (int i = 1; i < argc; ++i) {
            std::string option = argv[i];
            // Moves the loop's own index on, so that the value is not read as the next option. It
            // throws when the option is the last argument, and main answers that with the usage
            // text and status 2.
            auto value = [&]() -> const char* {
                if (i + 1 >= argc)
                    throw std::invalid_argument(option + " needs a value");
                return argv[++i];
            };
            if (option == "--help" || option == "-h") {
                std::cout << usage;
                return 0;
            } else if (option == "--cases") {
                cases = number(option, value());
            } else if (option == "--seed") {
                seed = number(option, value());
            } else if (option == "--first") {
                first = number(option, value());
            } else if (option == "--jobs") {
                // 0 is raised to 1, as a run needs at least one worker.
                jobs = static_cast<unsigned>(std::max<std::uint64_t>(1, number(option, value())));
            } else if (option == "--keep") {
                keep = value();
            } else if (option == "--verbose") {
                verbose = true;
            } else {
                throw std::invalid_argument("unknown option " + option);
            }
        }
    } catch (const std::exception& error) {
        std::cerr << "mutate-payloads: " << error.what() << "\n" << usage;
        return 2;
    }

    auto start = std::chrono::steady_clock::now();
    // Keyed by the printed text, so the summary lists endings and kinds in alphabetical order, and
    // those that did not occur are left out.
    std::map<std::string, int> endings, kinds;
    std::uint64_t done = 0, failed = 0, foreseen = 0;
    try {
        if (!keep.empty())
            fs::create_directories(keep);
        // The callback runs on the worker threads, but runCases calls it under one lock, so the
        // counters and both streams need none here. Cases arrive in the order they finish, not by
        // number.
        runCases(seed, first, cases, jobs, [&](const Result& result) {
            ++done;
            ++endings[std::string(endingName(result.ending))];
            ++kinds[result.c.kind];
            // Counts the cases in which the model committed itself to an ending, whether or not
            // the run then agreed with it.
            foreseen += result.prediction.known ? 1 : 0;
            if (!result.problems.empty()) {
                ++failed;
                std::cout << failureReport(result) << std::flush;
                // Builds the launcher anew from the case's payload, so nothing from the finished
                // run is needed. Case 312 of seed 1 becomes case-1-312.exe.
                if (!keep.empty())
                    makeLauncher(keep / ("case-" + std::to_string(seed) + "-" + std::to_string(result.c.number) + ".exe"),
                                 result.c.resource);
            } else if (verbose) {
                std::cout << summaryLine(result) << "\n" << std::flush;
            } else if (done % 100 == 0) {
                // Progress goes to stderr to keep stdout for the report. A multiple of 100 that
                // falls on a failed case prints the failure instead.
                std::cerr << done << " of " << cases << " cases, " << failed << " failed\n";
            }
        });
    } catch (const std::exception& error) {
        // Status 2 keeps a run that could not be carried out apart from status 1, a case that ran
        // and failed.
        std::cerr << "mutate-payloads: " << error.what() << "\n";
        return 2;
    }

    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << "seed " << seed << ", cases " << first << " to " << first + cases - 1 << " (the first " << fixedCases()
              << " do not depend on the seed): " << done << " run, "
              << failed << " failed, " << foreseen << " with the ending foreseen by the model, " << seconds << " s\n";
    std::cout << "endings:";
    for (const auto& [ending, count] : endings)
        std::cout << " " << ending << " " << count << ";";
    std::cout << "\nkinds:";
    for (const auto& [kind, count] : kinds)
        std::cout << " " << kind << " " << count << ";";
    std::cout << "\n";
    return failed == 0 ? 0 : 1;
}
