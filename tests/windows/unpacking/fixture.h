// What the extraction and directory tests share: a launcher state reset for each test, a work
// directory that a death test's child process finds again, payloads made with the container
// writer, and a look at files on disk.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace fixture {

struct Entry {
    std::wstring name;
    std::string data;
};

// The record stream of entries, closed by the end marker when asked.
std::string recordStream(const std::vector<Entry>& entries, bool endMarker = true);
// The units of name without the zero unit that would end it.
std::string unterminatedName(const std::wstring& name);
// stream compressed and wrapped as the attached data.
std::string container(const std::string& stream);

// Bytes that differ from position to position and from seed to seed.
std::string patternBytes(std::size_t size, std::uint32_t seed);

std::string readWholeFile(const std::wstring& path);
void writeWholeFile(const std::wstring& path, const std::string& bytes);
bool exists(const std::wstring& path);
// Relative paths below dir with backslashes: directories end in "\", files map to their bytes.
std::map<std::wstring, std::string> tree(const std::wstring& dir);
std::string utf8(const std::wstring& text);
// A name of exactly units units in components of at most 200, so every component fits a file system.
std::wstring nameOfUnits(std::size_t units, wchar_t fill = L'n');

// Opens the served data, extracts, closes: the launcher's steps 3 to 6.
void extract();

class Test : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A directory of its own for each test, the same in a death test's child as in the parent.
    const std::wstring& work() const { return work_; }
    // Points the launcher at dir as its target directory.
    void target(const std::wstring& dir);

private:
    std::wstring work_;
};

} // namespace fixture
