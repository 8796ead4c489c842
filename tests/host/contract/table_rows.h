// How the rows of a contract table (each with a `label`) appear in GoogleTest: by their labels in
// messages, and as test names of letters, digits and underscores.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>

namespace talvek::contracttest {

template <typename Row>
    requires requires(const Row& row) { row.label; }
void PrintTo(const Row& row, std::ostream* out)
{
    *out << row.label;
}

template <typename Row>
std::string testName(const Row& row)
{
    std::string name;
    for (char c : std::string(row.label))
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

// The contract itself, row by row: every row that verify passes is one the launcher takes.
template <typename Rows, typename LauncherTakes>
void expectVerifyPassesOnlyWhatTheLauncherTakes(const Rows& rows, LauncherTakes launcherTakes)
{
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        if (row.verifyPasses)
            EXPECT_TRUE(launcherTakes(row));
    }
}

} // namespace talvek::contracttest
