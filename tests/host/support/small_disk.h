// A small tmpfs mounted at a folder for one test, so that writes there fail with a full disk for
// real; unmounted again however the test ends. Mounting needs root: a test that cannot mount
// skips, saying why (error()).
#pragma once

#include <filesystem>
#include <string>

namespace talvek::test {

class SmallDisk {
public:
    // size as mount takes it: "1m", "3m".
    SmallDisk(std::filesystem::path dir, const std::string& size);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }
    // Gives the mounted file system another size, keeping what it holds; throws when it cannot.
    void resize(const std::string& size);

private:
    std::filesystem::path dir_;
    bool mounted_ = false;
    std::string error_;
};

} // namespace talvek::test
