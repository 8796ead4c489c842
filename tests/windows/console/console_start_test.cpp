// The console launcher's start of its child, against the real system: the child gets our own
// standard handles, which are inheritable only for its start, and a missing or stale standard
// handle does not stop the start.
#include <windows.h>
#include <gtest/gtest.h>
#include <string>

#include "child/launch.h"
#include "launcher/base/state.h"

namespace {

std::wstring moduleDirectory()
{
    wchar_t path[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring text(path, length);
    return text.substr(0, text.find_last_of(L'\\'));
}

void chooseConsoleChild()
{
    std::wstring child = moduleDirectory() + L"\\console_child.exe";
    ASSERT_LT(child.size(), shortPathUnits);
    child.copy(state.childProgramPath, child.size());
    state.childProgramPath[child.size()] = 0;
}

struct Pipe {
    HANDLE read = nullptr;
    HANDLE write = nullptr;
};

Pipe makePipe(bool inheritableWrite)
{
    Pipe pipe;
    EXPECT_TRUE(CreatePipe(&pipe.read, &pipe.write, nullptr, 0));
    SetHandleInformation(pipe.write, HANDLE_FLAG_INHERIT, inheritableWrite ? HANDLE_FLAG_INHERIT : 0);
    return pipe;
}

// Closes our write end, then reads what the child wrote until its end closed too.
std::string drain(Pipe& pipe)
{
    CloseHandle(pipe.write);
    std::string text;
    char buffer[256];
    DWORD got = 0;
    while (ReadFile(pipe.read, buffer, sizeof buffer, &got, nullptr) && got > 0)
        text.append(buffer, got);
    CloseHandle(pipe.read);
    return text;
}

bool isInheritable(HANDLE handle)
{
    DWORD flags = 0;
    EXPECT_TRUE(GetHandleInformation(handle, &flags));
    return (flags & HANDLE_FLAG_INHERIT) != 0;
}

// Puts our own standard handles back after each test.
class ConsoleStart : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (int index = 0; index < 3; ++index)
            saved_[index] = GetStdHandle(ids_[index]);
        chooseConsoleChild();
    }
    void TearDown() override
    {
        for (int index = 0; index < 3; ++index)
            SetStdHandle(ids_[index], saved_[index]);
    }

    static constexpr DWORD ids_[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    HANDLE saved_[3] = {};
};

TEST_F(ConsoleStart, ChildWritesToOurOutputHandlesWhichKeepTheirOwnInheritance)
{
    Pipe output = makePipe(false);
    Pipe error = makePipe(true);
    SetStdHandle(STD_OUTPUT_HANDLE, output.write);
    SetStdHandle(STD_ERROR_HANDLE, error.write);

    EXPECT_EQ(launchChild(), 0u);

    EXPECT_FALSE(isInheritable(output.write));
    EXPECT_TRUE(isInheritable(error.write));
    EXPECT_EQ(drain(output), "stdhandles=1\r\n");
    EXPECT_EQ(drain(error), "");
}

// Output and error as one handle, as a redirection of both to one file gives them.
TEST_F(ConsoleStart, OneHandleForOutputAndErrorGetsItsInheritanceBack)
{
    Pipe both = makePipe(false);
    SetStdHandle(STD_OUTPUT_HANDLE, both.write);
    SetStdHandle(STD_ERROR_HANDLE, both.write);

    EXPECT_EQ(launchChild(), 0u);

    EXPECT_FALSE(isInheritable(both.write));
    EXPECT_EQ(drain(both), "stdhandles=1\r\n");
}

TEST_F(ConsoleStart, MissingOrStaleInputStillStartsTheChild)
{
    HANDLE stale = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &stale, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    CloseHandle(stale);
    const struct {
        const char* what;
        HANDLE input;
    } inputs[] = {{"no handle", nullptr}, {"the invalid handle value", INVALID_HANDLE_VALUE}, {"a closed handle", stale}};
    for (const auto& input : inputs) {
        SCOPED_TRACE(input.what);
        Pipe output = makePipe(false);
        SetStdHandle(STD_INPUT_HANDLE, input.input);
        SetStdHandle(STD_OUTPUT_HANDLE, output.write);

        EXPECT_EQ(launchChild(), 0u);

        EXPECT_EQ(drain(output), "stdhandles=1\r\n");
    }
}

} // namespace
