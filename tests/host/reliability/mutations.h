// Damaged payloads: valid attached data, changed in one deliberate way, attached to the launcher
// and run under wine. Every case is fixed by a seed and a number, so any failure can be rerun
// alone. Before a case runs, a model of the launcher's reading (the same decoder library, the
// same record rules) says how it should end; where the model cannot tell (names the file system
// may treat specially), any of the launcher's own endings is accepted, but never a crash, a
// hang, or a file written outside the target directory.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "harness.h"

namespace talvek::test::mutation {

// How a run ended, told from its output, status and the child's report.
enum class Ending {
    decodeFailure,
    headerFailure,
    allocationFailure,
    openFailure,
    writeFailure,
    launchFailure,
    abnormalEnd,
    childRan,
    foreign, // anything else: a crash, a stray message, a wrong status
    hang,
};
std::string_view endingName(Ending ending);

struct Case {
    std::uint64_t seed = 0;
    std::uint64_t number = 0;
    std::string base;   // the valid payload it started from
    std::string kind;   // the kind of damage
    std::string detail; // exactly what was changed
    std::string resource;
    std::uint32_t childExit = 0;
};

// Cases 0 .. fixedCases()-1 do not depend on the seed: each valid payload unchanged and cut at
// every record boundary of its entry stream, then a list of hostile entry names (dot and space
// games, devices, wildcards, separators, lone surrogates, aliases of other entries), each once.
// Later numbers are drawn from the seed, going round the kinds of damage.
std::uint64_t fixedCases();
Case makeCase(std::uint64_t seed, std::uint64_t number);

struct Prediction {
    // Whether the model knows the ending; if not, any of the launcher's own endings will do.
    bool known = false;
    Ending ending = Ending::foreign;
    std::string why;
    // For a known failure: whether the target directory was made, and what it then holds
    // (fileTree form); for a child that ran: the files it reports ("name size", backslashes).
    bool targetMade = false;
    std::vector<std::string> tree;
    std::vector<std::string> childFiles;
    // For an open failure: the entry name whose file could not be made.
    std::u16string failedName;
    // The child's file ends up other than the probe yet still begins like a program: it could
    // do anything, crash included, so such a case says nothing about the launcher.
    bool childStillAProgram = false;
};
// tempUnits: the length in UTF-16 units of the Windows path of the temporary folder.
Prediction predict(std::string_view resource, std::size_t tempUnits);

struct Result {
    Case c;
    Prediction prediction;
    Ending ending = Ending::foreign;
    std::vector<std::string> problems; // empty when the run ended as allowed
    WineRun run;
    double seconds = 0;
};
Result runCase(const Case& c, unsigned timeoutMs = 20000);

// Runs cases first .. first+count-1 of seed on jobs threads; report is called once per finished
// case, one call at a time.
std::vector<Result> runCases(std::uint64_t seed, std::uint64_t first, std::uint64_t count, unsigned jobs,
                             const std::function<void(const Result&)>& report = {});

// A one-line account of a result, and a multi-line account of a failed one.
std::string summaryLine(const Result& result);
std::string failureReport(const Result& result);

} // namespace talvek::test::mutation
