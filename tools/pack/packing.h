// Packing a planned folder: the container written from the plan, the launcher that goes around it,
// and the unpack settings pack puts beside it. The commands pack and container read their options
// and call these.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "container.h"
#include "output.h"
#include "pe_image.h"
#include "pe_program.h"
#include "plan.h"
#include "unpack_settings.h"

namespace talvek::pack {

// Writes the container for `plan` into `file`: signature, one frame, trailer; returns the frame's
// size. A write failure is an I/O error about `reported`, the path the user knows; a source file
// that changed while it was packed fails naming it.
std::uint64_t writeContainerTo(TemporaryOutput& file, const fs::path& reported, const PackPlan& plan,
                               const CompressionSettings& settings);

// The launcher for programs of `subsystem` that ships beside talvek-pack.
std::string_view defaultTemplateName(pe::Subsystem subsystem);

// The summary line of a pack: files, sizes, ratio, level, window and the time since `start`.
std::string packSummary(const PackPlan& plan, std::uint64_t written, const CompressionSettings& settings,
                        std::chrono::steady_clock::time_point start);

// Fails unless the output replaces none of what is read (the files of `folder`, the application
// folder planned, and otherInputs); then warns the plan's warnings.
void checkPlannedOutput(const PackPlan& plan, const fs::path& folder, const fs::path& output,
                        const std::vector<ReadFile>& otherInputs);

// What the launcher needs besides the path template to run from a kept folder, all but the payload's
// identity, which only the written container gives.
struct UnpackTarget {
    UnpackSpec spec;
    ProgramNaming naming;
    std::vector<UnpackEntry> entries;
};

// Checks the target against the version record the output will carry (among `face`, or else the
// template's), the values given in place of its texts, and the plan's entries, as the launcher
// will take them.
UnpackTarget checkedUnpackTarget(const UnpackSpec& spec, const std::vector<pe::Resource>& face,
                                 const fs::path& launcher, const PackPlan& plan, const GivenNaming& given);

// The settings resource for the container just written to `payload`.
pe::Resource unpackSettingsResource(const UnpackTarget& target, const fs::path& payload);

} // namespace talvek::pack
