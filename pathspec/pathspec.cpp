#include "pathspec.h"

#include <windows.h>
#include <shlobj.h>
#include <stdio.h>
#include <stdlib.h>
#include "launcher/base/settings.h"
#include "launcher/base/state.h"
#include "launcher/base/text.h"

namespace {

constexpr uint64_t nameUnits = 1024;

enum Variable {
    variableTemp,
    variableProgram,
    variableProgramBase,
    variablePid,
    variableHome,
    variableCacheDir,
    variableCompany,
    variableProduct,
    variableVersion,
    variableTime,
    variableCount
};

const wchar_t* const variableNames[variableCount] = {
    L"TEMP", L"PROGRAM", L"PROGRAM_BASE", L"PID", L"HOME",
    L"CACHE_DIR", L"COMPANY", L"PRODUCT", L"VERSION", L"TIME",
};

// The end of an output text and the room left from there, moved along as the expansion grows.
struct OutputEnd {
    wchar_t* end;
    uint64_t room;
};

int findVariable(const wchar_t* name)
{
    for (int variable = 0; variable < variableCount; ++variable)
        if (equalsFoldingAscii(name, variableNames[variable]))
            return variable;
    return variableCount;
}

void advanceToEnd(OutputEnd& out)
{
    uint64_t added = wideTextLength(out.end);
    out.end += added;
    out.room -= added;
}

// The system's temporary folder ends in a backslash and the path spec supplies its own separator.
void trimTrailingBackslashes(wchar_t* output, OutputEnd& out)
{
    while (out.end > output && out.end[-1] == L'\\') {
        --out.end;
        *out.end = 0;
        ++out.room;
    }
}

// A temporary folder the system cannot name, or one that does not fit, fails the expansion:
// a target directory without its folder prefix would land wherever the current drive's root is.
bool appendTempFolder(OutputEnd& out)
{
    DWORD bufferUnits = out.room > MAXDWORD ? MAXDWORD : static_cast<DWORD>(out.room);
    DWORD length = GetTempPathW(bufferUnits, out.end);
    if (length == 0 || length >= bufferUnits) {
        *out.end = 0;
        return false;
    }
    return true;
}

void appendProgramName(OutputEnd& out)
{
    if (__wargv != nullptr && __wargv[0] != nullptr)
        appendWideText(out.end, __wargv[0], out.room);
}

bool appendProgramBase(OutputEnd& out)
{
    if (!expandPathSpec(out.end, L"{PROGRAM}", out.room))
        return false;
    uint64_t added = wideTextLength(out.end);
    if (added >= 4 && equalsFoldingAscii(out.end + added - 4, L".exe"))
        out.end[added - 4] = 0;
    return true;
}

void appendProcessId(OutputEnd& out)
{
    char text[128];
    snprintf(text, sizeof text, "%ld", static_cast<long>(GetCurrentProcessId()));
    appendNarrowText(out.end, text, out.room);
}

void appendSystemTime(OutputEnd& out)
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    long long count = static_cast<long long>((static_cast<unsigned long long>(now.dwHighDateTime) << 32) |
                                             now.dwLowDateTime);
    char text[1024];
    snprintf(text, sizeof text, "%lld", count);
    appendNarrowText(out.end, text, out.room);
}

bool appendVariable(int variable, OutputEnd& out)
{
    switch (variable) {
    case variableTemp:
        return appendTempFolder(out);
    case variableProgram:
        appendProgramName(out);
        return true;
    case variableProgramBase:
        return appendProgramBase(out);
    case variablePid:
        appendProcessId(out);
        return true;
    case variableHome:
        return appendShellFolder(out.end, CSIDL_PROFILE, out.room);
    case variableCacheDir:
        return appendShellFolder(out.end, CSIDL_LOCAL_APPDATA, out.room);
    case variableCompany:
        appendWideText(out.end, companyText(), out.room);
        return true;
    case variableProduct:
        appendWideText(out.end, productText(), out.room);
        return true;
    case variableVersion:
        appendWideText(out.end, versionText(), out.room);
        return true;
    case variableTime:
        appendSystemTime(out);
        return true;
    }
    return false;
}

bool evaluateName(const wchar_t* name, wchar_t* output, OutputEnd& out)
{
    int variable = findVariable(name);
    if (variable == variableCount)
        return false;
    if (!appendVariable(variable, out))
        return false;
    advanceToEnd(out);
    if (variable == variableTemp || variable == variableHome || variable == variableCacheDir)
        trimTrailingBackslashes(output, out);
    return true;
}

} // namespace

bool expandPathSpec(wchar_t* output, const wchar_t* spec, uint64_t room)
{
    OutputEnd out{output, room};
    *out.end = 0;

    wchar_t name[nameUnits];
    uint64_t nameLength = 0;
    bool inName = false;
    // A name too long for its buffer is gathered no further and can match no variable.
    bool nameOverflow = false;

    for (; *spec != 0; ++spec) {
        wchar_t unit = *spec;
        if (unit == L'{') {
            inName = true;
            nameLength = 0;
            nameOverflow = false;
        } else if (unit == L'}' && inName) {
            inName = false;
            name[nameLength] = 0;
            if (nameOverflow || !evaluateName(name, output, out))
                return false;
        } else if (inName) {
            if (nameLength + 1 < nameUnits)
                name[nameLength++] = unit;
            else
                nameOverflow = true;
        } else {
            // Plain units, and a "}" that closes no name, are copied as they stand.
            if (out.room < 2)
                return false;
            *out.end++ = unit;
            *out.end = 0;
            --out.room;
        }
    }
    *out.end = 0;
    return true;
}

bool appendShellFolder(wchar_t* output, int folderId, uint64_t room)
{
    wchar_t folder[MAX_PATH];
    if (SHGetFolderPathW(nullptr, folderId, nullptr, SHGFP_TYPE_CURRENT, folder) != S_OK)
        return false;
    appendWideText(output, folder, room);
    return true;
}

void appendNarrowText(wchar_t* output, const char* text, uint64_t room)
{
    appendUnits(output, reinterpret_cast<const unsigned char*>(text), room);
}
