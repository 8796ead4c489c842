// Directory creation: which CreateDirectoryW calls a request makes, in which order, and what the
// created-directory cache then knows.
#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>
#include <string>
#include <vector>

#include "fixture.h"
#include "launcher/base/state.h"
#include "payload/directories.h"
#include "seams.h"

namespace {

using Calls = std::vector<seams::DirectoryCall>;

seams::DirectoryCall made(const std::wstring& path)
{
    return {path, true, 0};
}

seams::DirectoryCall existing(const std::wstring& path)
{
    return {path, false, ERROR_ALREADY_EXISTS};
}

seams::DirectoryCall missingParent(const std::wstring& path)
{
    return {path, false, ERROR_PATH_NOT_FOUND};
}

std::wstring home()
{
    wchar_t path[MAX_PATH];
    return SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_PROFILE, nullptr, 0, path)) ? path : L"<no profile folder>";
}

using DirectoryTest = fixture::Test;

// The walk up and back down: the missing directories are tried nearest first until one can be
// made, then the others again, farthest first.
TEST_F(DirectoryTest, MissingDirectoriesAreTriedUpwardsThenMadeDownwards)
{
    const std::wstring t = work() + L"\\t";
    EXPECT_TRUE(createParentDirectories((t + L"\\a\\b\\c\\file").c_str()));

    Calls expected{missingParent(t + L"\\a\\b\\c"), missingParent(t + L"\\a\\b"), missingParent(t + L"\\a"),
                   made(t), made(t + L"\\a"), made(t + L"\\a\\b"), made(t + L"\\a\\b\\c")};
    EXPECT_EQ(seams::directoryCalls, expected);
    EXPECT_EQ(state.createdDirectories.count, 5) << "home and the four made";

    seams::directoryCalls.clear();
    EXPECT_TRUE(createParentDirectories((t + L"\\a\\b\\c\\other").c_str()));
    EXPECT_TRUE(createParentDirectories((t + L"\\a\\second").c_str()));
    EXPECT_EQ(seams::directoryCalls, Calls{}) << "known directories cost no system call";
}

// A recursion with a path buffer per level would need far more stack than this thread has. (The
// depth is modest because every call on a deep path costs wine time in proportion to its depth.)
constexpr int deepNesting = 200;
constexpr SIZE_T smallStack = 256 * 1024;

DWORD WINAPI makeDeepNesting(void* path)
{
    return createParentDirectories(static_cast<const std::wstring*>(path)->c_str()) ? 1 : 0;
}

TEST_F(DirectoryTest, DeepNestingIsMadeWithoutRunningOutOfStack)
{
    std::wstring path = work() + L"\\t";
    std::vector<std::wstring> levels{path};
    for (int i = 0; i < deepNesting; ++i)
        levels.push_back(path += L"\\a");
    path += L"\\file";

    HANDLE thread = CreateThread(nullptr, smallStack, makeDeepNesting, &path, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    ASSERT_NE(thread, nullptr);
    WaitForSingleObject(thread, INFINITE);
    DWORD result = 0;
    GetExitCodeThread(thread, &result);
    CloseHandle(thread);
    EXPECT_EQ(result, 1u);

    Calls expected;
    for (std::size_t level = levels.size() - 1; level > 0; --level)
        expected.push_back(missingParent(levels[level]));
    for (const std::wstring& level : levels)
        expected.push_back(made(level));
    EXPECT_EQ(seams::directoryCalls, expected);
    EXPECT_TRUE(fixture::exists(levels.back()));
}

// A request whose answer needs no walk, or whose walk ends early.
struct Request {
    const char* label;
    std::wstring path;  // "T" stands for the work directory, "H" for the profile folder
    bool result;
    std::vector<std::pair<std::wstring, DWORD>> calls;  // path ("T..." as above), error or 0
    int cachedAfter;
};

std::ostream& operator<<(std::ostream& out, const Request& row)
{
    return out << row.label;
}

class RequestTest : public DirectoryTest, public ::testing::WithParamInterface<Request> {
protected:
    std::wstring expand(const std::wstring& path) const
    {
        if (path.starts_with(L"T"))
            return work() + path.substr(1);
        if (path.starts_with(L"H"))
            return home() + path.substr(1);
        return path;
    }
};

TEST_P(RequestTest, MakesTheCallsItNeeds)
{
    const Request& row = GetParam();
    fixture::writeWholeFile(work() + L"\\file", "a file where a directory might be");

    EXPECT_EQ(createParentDirectories(expand(row.path).c_str()), row.result);

    Calls expected;
    for (const auto& [path, error] : row.calls)
        expected.push_back({expand(path), error == 0, error});
    EXPECT_EQ(seams::directoryCalls, expected);
    EXPECT_EQ(state.createdDirectories.count, row.cachedAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, RequestTest,
    ::testing::Values(
        Request{"BareName", L"name", true, {}, 0},
        Request{"BackslashThenName", L"\\name", true, {}, 0},
        // The first call seeds the cache even when the drive rule settles its request.
        Request{"FileOnADrive", L"C:\\x", true, {}, 1},
        Request{"AnyFirstUnitMakesADrive", L"?:\\x", true, {}, 1},
        Request{"DriveRootIsNoDrive", L"C:\\\\x", true, {{L"C:\\", ERROR_ALREADY_EXISTS}}, 2},
        Request{"ProfileFolderIsKnown", L"H\\x", true, {}, 1},
        Request{"ExistingParent", L"T\\x", true, {{L"T", ERROR_ALREADY_EXISTS}}, 2},
        Request{"SlashDoesNotSeparate", L"T\\a/b.txt", true, {{L"T", ERROR_ALREADY_EXISTS}}, 2},
        Request{"TrailingBackslash", L"T\\a\\", true, {{L"T\\a", 0}}, 2},
        Request{"ParentIsAFile", L"T\\file\\sub\\x", false,
                {{L"T\\file\\sub", ERROR_PATH_NOT_FOUND}, {L"T\\file", ERROR_ALREADY_EXISTS},
                 {L"T\\file\\sub", ERROR_PATH_NOT_FOUND}},
                2}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(DirectoryTest, SlashDoesNotSeparate)
{
    createParentDirectories((work() + L"\\a/b.txt").c_str());
    EXPECT_FALSE(fixture::exists(work() + L"\\a"));
}

TEST_F(DirectoryTest, CaseAndTrailingBackslashMakeDifferentEntries)
{
    const std::wstring t = work() + L"\\Dir";
    for (const std::wstring& path : {t, t, t + L"\\", work() + L"\\DIR", t})
        EXPECT_TRUE(createDirectoryCached(path.c_str()));

    Calls expected{made(t), existing(t + L"\\"), existing(work() + L"\\DIR")};
    EXPECT_EQ(seams::directoryCalls, expected);
    EXPECT_EQ(state.createdDirectories.count, 4);
}

TEST_F(DirectoryTest, FullCacheStillMakesDirectories)
{
    const std::wstring known = work() + L"\\known";
    ASSERT_TRUE(createDirectoryCached(known.c_str()));
    // The rest of the slots hold paths nobody asks for; making 1022 real directories would only
    // cost time under wine.
    CreatedDirectories& cache = state.createdDirectories;
    for (int32_t slot = cache.count; slot < createdDirectorySlots; ++slot)
        cache.slots[slot] = _wcsdup((L"Q:\\filler\\" + std::to_wstring(slot)).c_str());
    cache.count = createdDirectorySlots;
    seams::directoryCalls.clear();

    const std::wstring late = work() + L"\\late";
    EXPECT_TRUE(createDirectoryCached(late.c_str()));
    EXPECT_TRUE(fixture::exists(late));
    EXPECT_TRUE(createDirectoryCached(late.c_str()));
    EXPECT_TRUE(createDirectoryCached(known.c_str()));

    EXPECT_EQ(seams::directoryCalls, (Calls{made(late), existing(late)}));
    EXPECT_EQ(cache.count, createdDirectorySlots);
}

std::size_t copyBytes(const std::wstring& path)
{
    return (path.size() + 1) * sizeof(wchar_t);
}

// A path whose heap copy fails stays unrecorded: no slot points nowhere, and a later request
// asks the system again.
TEST_F(DirectoryTest, FailedHeapCopyLeavesThePathUnrecorded)
{
    const std::wstring first = work() + L"\\first";
    const std::wstring second = work() + L"\\second-longer";
    ASSERT_TRUE(createDirectoryCached(first.c_str()));
    ASSERT_EQ(state.createdDirectories.count, 2);

    seams::failAllocationOfBytes = copyBytes(second);
    EXPECT_TRUE(createDirectoryCached(second.c_str()));
    seams::failAllocationOfBytes = 0;
    EXPECT_TRUE(fixture::exists(second));
    EXPECT_EQ(state.createdDirectories.count, 2);

    EXPECT_TRUE(createDirectoryCached(second.c_str()));
    EXPECT_TRUE(createDirectoryCached(second.c_str()));
    EXPECT_TRUE(createDirectoryCached(first.c_str()));
    EXPECT_EQ(seams::directoryCalls, (Calls{made(first), made(second), existing(second)}));
    EXPECT_EQ(state.createdDirectories.count, 3);
}

TEST_F(DirectoryTest, FailedCopyOfTheProfileFolderSeedsOnTheNextRequest)
{
    const std::wstring profile = home();
    const std::wstring dir = work() + L"\\dir";
    seams::failAllocationOfBytes = copyBytes(profile);
    EXPECT_TRUE(createDirectoryCached(profile.c_str()));
    seams::failAllocationOfBytes = 0;
    EXPECT_EQ(state.createdDirectories.count, 0);

    EXPECT_TRUE(createDirectoryCached(dir.c_str()));
    EXPECT_TRUE(createDirectoryCached(profile.c_str()));
    EXPECT_EQ(state.createdDirectories.count, 2);
    EXPECT_EQ(std::wstring(state.createdDirectories.slots[0]), profile);
    EXPECT_EQ(seams::directoryCalls, (Calls{existing(profile), made(dir)}));
}

} // namespace
