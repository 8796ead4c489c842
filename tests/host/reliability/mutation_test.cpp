// Damaged payloads under wine: every run ends in one of the launcher's own ways (or runs the
// child when the damage left a valid payload), never with a crash, a hang or a file outside its
// target directory. tests/mutate-payloads runs any number of further cases.
#include <gtest/gtest.h>

#include <iostream>
#include <map>

#include "mutations.h"

namespace {

using namespace talvek::test::mutation;

// The suite's seed; other seeds are for tests/mutate-payloads.
constexpr std::uint64_t suiteSeed = 20240611;
constexpr unsigned parallelRuns = 4;

void expectAllowed(const std::vector<Result>& results, std::string_view what)
{
    std::map<std::string, int> endings;
    int failed = 0, unknown = 0;
    for (const Result& result : results) {
        ++endings[std::string(endingName(result.ending))];
        unknown += result.prediction.known ? 0 : 1;
        if (!result.problems.empty()) {
            ++failed;
            ADD_FAILURE() << failureReport(result);
        }
    }
    std::cout << "[figures] " << what << ": " << results.size() << " cases, " << failed << " failed, "
              << results.size() - static_cast<std::size_t>(unknown) << " with the ending foreseen;";
    for (const auto& [ending, count] : endings)
        std::cout << " " << ending << " " << count << ",";
    std::cout << "\n";
}

TEST(DamagedPayloads, RecordBoundaryCutsAndHostileNamesEndInTheLaunchersOwnWays)
{
    std::vector<Result> results = runCases(suiteSeed, 0, fixedCases(), parallelRuns);
    for (const Result& result : results) {
        SCOPED_TRACE(summaryLine(result));
        if (result.c.kind == "unchanged") {
            EXPECT_EQ(result.ending, Ending::childRan);
        } else if (result.c.kind == "stream cut at a record boundary") {
            EXPECT_EQ(result.ending, Ending::decodeFailure);
        }
        if (result.c.kind != "hostile name") {
            EXPECT_TRUE(result.prediction.known);
        }
    }
    expectAllowed(results, "fixed cases");
}

TEST(DamagedPayloads, SeededMutationsEndInTheLaunchersOwnWays)
{
    constexpr std::uint64_t cases = 200;
    std::vector<Result> results = runCases(suiteSeed, fixedCases(), cases, parallelRuns);
    expectAllowed(results, "seeded mutations");
}

} // namespace
