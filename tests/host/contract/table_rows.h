// How the rows of a contract table (each with a `label`) appear in GoogleTest: by their labels in
// messages, and as test names of letters, digits and underscores.
#pragma once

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

} // namespace talvek::contracttest
