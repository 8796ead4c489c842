// The one failure type of the host tools. A library reports what is wrong; the command that knows
// which file it was working on adds the path; talvek-pack prints "path: reason" and exits with the
// status the failure's kind gives.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace talvek {

// What a failure means to whoever ran the tool; the values are talvek-pack's exit statuses.
enum class Fault : int {
    // A wrong command line, or a file whose content cannot be used: the same input fails again.
    badInput = 1,
    // A file or folder that cannot be opened, read or written: the system said no.
    io = 2,
};

class Error : public std::runtime_error {
public:
    Error(Fault fault, const std::string& reason) : std::runtime_error(reason), fault_(fault) {}
    Error(Fault fault, const std::filesystem::path& path, const std::string& reason)
        : std::runtime_error(reason), fault_(fault), path_(path)
    {
    }

    Fault fault() const { return fault_; }
    int exitStatus() const { return static_cast<int>(fault_); }
    // The file the failure is about; empty for the command line and for a library's own finding.
    // what() is the reason alone, without the path.
    const std::filesystem::path& path() const { return path_; }

    // This failure as one about `path`, `subject` put before the reason ("its attached data "),
    // unless it already names a file: an error passing through several callers is placed once,
    // by the innermost one that knew the file.
    [[noreturn]] void rethrowAbout(const std::filesystem::path& path, std::string_view subject = {}) const
    {
        if (!path_.empty())
            throw *this;
        throw Error(fault_, path, std::string(subject) + what());
    }

private:
    Fault fault_;
    std::filesystem::path path_;
};

} // namespace talvek
