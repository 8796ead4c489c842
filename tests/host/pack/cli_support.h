// Support for the talvek-pack command-line tests, portable so that the same tests run against the
// Linux build (host test executable) and the Windows build (Windows test executable under wine).
// The host harness (harness.h) is Linux-only, hence this small set of its own.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "files.h"

namespace talvek::packtest {

namespace fs = std::filesystem;

// The talvek-pack binary under test and the launcher template it packs into.
fs::path toolPath();
fs::path launcherTemplatePath();

struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs talvek-pack with UTF-8 arguments; standard input is empty, the outputs are captured.
ToolRun runTool(const std::vector<std::string>& arguments);

// A path as a UTF-8 argument, and back.
std::string arg(const fs::path& path);
fs::path utf8Path(std::string_view text);

// "pack APP --main MAIN -o OUT --launcher <the template>" and then `more`.
std::vector<std::string> packArguments(const fs::path& app, const std::string& main, const fs::path& out,
                                       const std::vector<std::string>& more = {});

using test::bytesOf;
using test::readFile;
using test::TempDir;
using test::writeFile;

// What an output must never replace, made in a scratch folder: app/main.exe (mainBytes), a copy
// of the launcher template, the container packed from app, that container attached to the copy,
// and an empty folder out/. Arguments as UTF-8.
struct PackInputs {
    std::string app, launcher, payload, packed;
    // A quick pack of app with the copied template, written to out.
    std::vector<std::string> pack(const fs::path& out) const;
};
PackInputs makePackInputs(const TempDir& scratch, std::string_view mainBytes);

// A copy of the launcher template whose version record holds `strings` (key, text), in this order:
// a program to give --version-info.
void writeProgramWithVersion(const fs::path& path, const std::vector<std::pair<std::u16string, std::u16string>>& strings);

// The texts of a packed .exe's unpack settings.
struct SettingsTexts {
    std::u16string spec, company, product, version;
};
// Packs scratch/"app", main program main.exe, into exe at level 1 with the kept folder
// "{CACHE_DIR}\{COMPANY}\{PRODUCT}", named by a version record of Orlesk's fendral 1.0 (written to
// scratch/"version.exe"): the .exe whose settings rewriteUnpackSettings then changes.
ToolRun packKeptSample(const fs::path& scratch, const fs::path& exe);
// Puts `texts` into the unpack settings of the packed .exe at `exe` in place of its own, keeping
// the flags, the identity and the entry list: settings that talvek-pack does not write.
void rewriteUnpackSettings(const fs::path& exe, const SettingsTexts& texts);

// Every file and folder below dir, relative with '/', folders ending in '/', sorted.
std::vector<std::string> listTree(const fs::path& dir);
// The first difference between two trees (names, kinds, sizes, bytes), or "" when they are equal.
std::string treeDifference(const fs::path& expected, const fs::path& actual);

using test::lines;

} // namespace talvek::packtest
