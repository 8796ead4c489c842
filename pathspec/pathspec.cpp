#include "pathspec.h"

#include <windows.h>
#include <shlobj.h>
#include <stdlib.h>
#include "contract/packed_contract.h"
#include "launcher/base/settings.h"
#include "launcher/base/text.h"

namespace {

// A variable is its index in contract::pathVariables, the one list of names that the packer
// checks path templates against, and a name between braces matches as contract::pathVariableIndex
// says.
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

constexpr bool isListedAs(Variable variable, const char* name)
{
    return contract::equalsAsciiCapitals(name, __builtin_strlen(name), contract::pathVariables[variable]);
}

static_assert(variableCount == contract::pathVariableCount, "one value for each variable of the contract");
// What each value does below is what the contract's name at its index means.
static_assert(isListedAs(variableTemp, "TEMP") && isListedAs(variableProgram, "PROGRAM") &&
              isListedAs(variableProgramBase, "PROGRAM_BASE") && isListedAs(variablePid, "PID") &&
              isListedAs(variableHome, "HOME") && isListedAs(variableCacheDir, "CACHE_DIR") &&
              isListedAs(variableCompany, "COMPANY") && isListedAs(variableProduct, "PRODUCT") &&
              isListedAs(variableVersion, "VERSION") && isListedAs(variableTime, "TIME"),
              "the values follow the contract's order");

// The end of an output text and the room left from there, moved along as the expansion grows.
struct OutputEnd {
    wchar_t* end;
    uint64_t room;
};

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

// As a signed 32-bit number: the leftovers' names are read back that way (contract::parseRunNumbers).
void appendProcessId(OutputEnd& out)
{
    appendDecimal(out.end, static_cast<long>(GetCurrentProcessId()), out.room);
}

void appendSystemTime(OutputEnd& out)
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    long long count = static_cast<long long>((static_cast<unsigned long long>(now.dwHighDateTime) << 32) |
                                             now.dwLowDateTime);
    appendDecimal(out.end, count, out.room);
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

bool evaluateName(const wchar_t* name, uint64_t length, wchar_t* output, OutputEnd& out)
{
    int variable = contract::pathVariableIndex(name, length);
    if (variable < 0)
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

    // The name being read, from the unit after its "{"; nullptr outside a name. A "{" inside a
    // name starts the name afresh.
    const wchar_t* name = nullptr;

    for (; *spec != 0; ++spec) {
        if (*spec == L'{') {
            name = spec + 1;
        } else if (name == nullptr) {
            // Plain units, and a "}" that closes no name, are copied as they stand.
            if (out.room < 2)
                return false;
            *out.end++ = *spec;
            *out.end = 0;
            --out.room;
        } else if (*spec == L'}') {
            if (!evaluateName(name, static_cast<uint64_t>(spec - name), output, out))
                return false;
            name = nullptr;
        }
        // The other units of a name are matched whole at its "}".
    }
    *out.end = 0;
    return true;
}

bool appendShellFolder(wchar_t* output, int folderId, uint64_t room)
{
    // The call writes at most MAX_PATH units, terminator included: it takes no size.
    wchar_t folder[MAX_PATH];
    if (SHGetFolderPathW(nullptr, folderId, nullptr, SHGFP_TYPE_CURRENT, folder) != S_OK)
        return false;
    appendWideText(output, folder, room);
    return true;
}
