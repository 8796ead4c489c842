// Test runner: starts one program the way a test describes it and records its whole exit code,
// which a Linux parent of wine would only see cut to 8 bits.
//
// usage: wrun.exe JOBFILE
// JOBFILE is UTF-8, one "key=value" per line:
//   app=PATH            the program to start (required)
//   cmdline=TEXT        its exact command line (default: the path in quotes)
//   cwd=DIR             its current directory (default: ours)
//   env=NAME=VALUE      set a variable in its environment (repeatable)
//   unset=NAME          remove a variable from its environment (repeatable)
//   stdhandles=0        start it without standard handles, as from the desktop
//   timeout=MS          end it with 0xDEADDEAD after MS milliseconds (default 120000)
//   status=PATH         where to write "exit=XXXXXXXX", "pid=N" and "timeout=0|1"
//   started=PATH        a file made as soon as wrun runs, before it starts the app
#include <windows.h>
#include <stdio.h>
#include <string>
#include <vector>

namespace {

std::wstring wide(const std::string& text)
{
    if (text.empty())
        return {};
    int units = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(units), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), units);
    return out;
}

bool sameName(const std::wstring& entry, const std::wstring& name)
{
    return entry.size() > name.size() && entry[name.size()] == L'=' &&
           CompareStringOrdinal(entry.data(), static_cast<int>(name.size()), name.data(),
                                static_cast<int>(name.size()), TRUE) == CSTR_EQUAL;
}

[[noreturn]] void fail(const char* what)
{
    fprintf(stderr, "wrun: %s (error %lu)\n", what, GetLastError());
    ExitProcess(250);
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc != 2)
        fail("usage: wrun.exe JOBFILE");
    FILE* job = _wfopen(argv[1], L"rb");
    if (job == nullptr)
        fail("cannot open the job file");
    std::wstring app, commandLine, cwd, statusPath, startedPath;
    std::vector<std::wstring> sets, unsets;
    bool stdHandles = true;
    DWORD timeout = 120000;
    char line[65536];
    while (fgets(line, sizeof line, job)) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        size_t equals = text.find('=');
        if (equals == std::string::npos)
            continue;
        std::string key = text.substr(0, equals);
        std::wstring value = wide(text.substr(equals + 1));
        if (key == "app") app = value;
        else if (key == "cmdline") commandLine = value;
        else if (key == "cwd") cwd = value;
        else if (key == "env") sets.push_back(value);
        else if (key == "unset") unsets.push_back(value);
        else if (key == "stdhandles") stdHandles = value != L"0";
        else if (key == "timeout") timeout = wcstoul(value.c_str(), nullptr, 10);
        else if (key == "status") statusPath = value;
        else if (key == "started") startedPath = value;
    }
    fclose(job);
    if (!startedPath.empty()) {
        FILE* started = _wfopen(startedPath.c_str(), L"wb");
        if (started == nullptr)
            fail("cannot write the started file");
        fclose(started);
    }
    if (app.empty())
        fail("the job names no app");
    if (commandLine.empty())
        commandLine = L"\"" + app + L"\"";

    std::vector<std::wstring> environment;
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* entry = block; *entry != 0; entry += wcslen(entry) + 1)
        environment.emplace_back(entry);
    FreeEnvironmentStringsW(block);
    auto remove = [&](const std::wstring& name) {
        std::erase_if(environment, [&](const std::wstring& entry) { return sameName(entry, name); });
    };
    for (const std::wstring& name : unsets)
        remove(name);
    for (const std::wstring& assignment : sets) {
        remove(assignment.substr(0, assignment.find(L'=', 1)));
        environment.push_back(assignment);
    }
    std::wstring environmentBlock;
    for (const std::wstring& entry : environment)
        environmentBlock += entry + L'\0';
    environmentBlock += L'\0';

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    if (stdHandles) {
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        for (HANDLE handle : {startup.hStdInput, startup.hStdOutput, startup.hStdError})
            SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(app.c_str(), commandLine.data(), nullptr, nullptr, stdHandles, CREATE_UNICODE_ENVIRONMENT,
                        environmentBlock.data(), cwd.empty() ? nullptr : cwd.c_str(), &startup, &started))
        fail("cannot start the app");
    CloseHandle(started.hThread);
    bool timedOut = WaitForSingleObject(started.hProcess, timeout) != WAIT_OBJECT_0;
    if (timedOut) {
        TerminateProcess(started.hProcess, 0xDEADDEAD);
        WaitForSingleObject(started.hProcess, INFINITE);
    }
    DWORD exitCode = 0;
    GetExitCodeProcess(started.hProcess, &exitCode);
    if (!statusPath.empty()) {
        FILE* status = _wfopen(statusPath.c_str(), L"wb");
        if (status == nullptr)
            fail("cannot write the status file");
        fprintf(status, "exit=%08lX\npid=%lu\ntimeout=%d\n", exitCode, started.dwProcessId, timedOut ? 1 : 0);
        fclose(status);
    }
    return 0;
}
