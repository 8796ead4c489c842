// Writes a small seed corpus for the packed .exe fuzz target: packed programs made the way pack
// makes them (attached data, unpack settings, icon group, version record, manifest), in memory,
// onto small launcher templates (the PE fuzzer's seeds: the templates' headers and resources
// without their code). Per-run and kept settings, the GUI and the console template, a few entry
// lists (hostile names among them), and one bare container.
// Usage: packed_exe_fuzz_seeds GUI_TEMPLATE [CONSOLE_TEMPLATE] OUTPUT_DIR
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "container.h"
#include "pe_face.h"
#include "unpack_settings.h"

namespace {

namespace fs = std::filesystem;
namespace pe = talvek::pe;
namespace pack = talvek::pack;
using Bytes = std::vector<uint8_t>;

Bytes load(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in || bytes.empty())
        throw std::runtime_error("cannot read " + path.string());
    return bytes;
}

void save(const fs::path& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

struct Entry {
    std::u16string name;
    std::string data;
};

Bytes container(const std::vector<Entry>& entries, bool checksum)
{
    std::string stream;
    for (const Entry& entry : entries) {
        talvek::appendEntryHeader(stream, entry.name, entry.data.size());
        stream += entry.data;
    }
    talvek::appendEndMarker(stream);
    talvek::CompressionSettings settings{.level = 9, .threads = 1, .checksum = checksum};
    const std::string wrapped = talvek::wrapContainer(talvek::compressFrame(stream, settings));
    return Bytes(wrapped.begin(), wrapped.end());
}

// A one-image .ico of 16x16 at 32 bits, its image a PNG signature and a little more.
Bytes iconFile()
{
    Bytes ico = {0, 0, 1, 0, 1, 0, 16, 16, 0, 0, 1, 0, 32, 0, 16, 0, 0, 0, 22, 0, 0, 0};
    const Bytes image = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    ico.insert(ico.end(), image.begin(), image.end());
    return ico;
}

struct Seed {
    std::string name;
    const Bytes* launcher;
    std::vector<Entry> entries;
    std::u16string spec; // empty: no unpack settings
    bool kept = false;
    bool face = true;
    bool elevated = false;
    bool checksum = true;
};

Bytes packed(const Seed& seed)
{
    Bytes image = *seed.launcher;
    std::optional<std::vector<uint8_t>> record;
    if (seed.face) {
        for (const pe::Resource& resource : pe::iconGroupResources(pe::readIconFile(iconFile())))
            image = pe::setResource(image, resource.key, resource.bytes);
        const std::vector<pe::VersionString> strings = {{u"CompanyName", u"Orlesk Co., Ltd."},
            {u"FileDescription", u"Seed"}, {u"FileVersion", u"1.0.0.3"}, {u"ProductName", u"fendral"},
            {u"ProductVersion", u"1.0.0.0"}};
        record = pe::versionRecord(strings);
        image = pe::setResource(image, {pe::resourceTypeVersion, pe::faceResourceId, pe::faceLanguage}, *record);
    }
    const std::string manifest = std::string("<?xml version=\"1.0\"?><assembly><trustInfo><security><requestedPrivileges>"
                                             "<requestedExecutionLevel level=\"") +
                                 (seed.elevated ? "requireAdministrator" : "asInvoker") +
                                 "\" uiAccess=\"false\"/></requestedPrivileges></security></trustInfo></assembly>";
    image = pe::setResource(image, {pe::resourceTypeManifest, 1, 0}, Bytes(manifest.begin(), manifest.end()));
    const Bytes attached = container(seed.entries, seed.checksum);
    if (!seed.spec.empty()) {
        pack::UnpackSettings settings{.spec = seed.spec, .kept = seed.kept, .identity = pack::payloadIdentity(attached),
                                      .naming = pack::namingOf(record), .entries = {}};
        for (const Entry& entry : seed.entries)
            settings.entries.push_back({entry.name, entry.data.size()});
        image = pe::setResource(image, pack::unpackSettingsKey, pack::encodeUnpackSettings(settings));
    }
    return pe::setResource(image, pe::attachedDataKey, attached);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 4) {
        std::cerr << "usage: packed_exe_fuzz_seeds GUI_TEMPLATE [CONSOLE_TEMPLATE] OUTPUT_DIR\n";
        return 1;
    }
    try {
        const Bytes gui = load(argv[1]);
        const Bytes console = argc == 4 ? load(argv[2]) : gui;
        const fs::path dir = argv[argc - 1];
        fs::create_directories(dir);
        // The main program: the start of a real program, which is all the readers look at.
        const std::string program(reinterpret_cast<const char*>(console.data()), std::min<size_t>(console.size(), 1024));
        const std::vector<Entry> app = {{u"app.exe", program}, {u"readme.txt", "read me\r\n"},
            {u"data\\table.bin", std::string(300, '\x07')}, {u"data\\empty", ""}};
        const std::vector<Entry> hostile = {{u"app.exe", program}, {u"..\\up.txt", "x"}, {u"x\\con.txt", "x"},
            {u"APP.EXE", "again"}, {u"bell\a\x1b[2J.txt", "x"}, {u"x\\.. \\y", "x"}, {std::u16string(u"lone\xd800"), "x"}};
        const std::vector<Seed> seeds = {
            {"gui-per-run", &gui, app, u"{TEMP}\\onefile_{PID}_{TIME}"},
            {"gui-kept", &gui, app, u"{CACHE_DIR}\\{COMPANY}\\{PRODUCT}\\{VERSION}", true},
            {"console-per-run", &console, app, u"{TEMP}\\{PRODUCT}_{PID}_{TIME}"},
            {"console-kept", &console, app, u"{HOME}\\.{PRODUCT}\\{VERSION}", true},
            {"console-plain-elevated", &console, app, u"", false, true, true, false},
            {"gui-no-face", &gui, {{u"app.exe", program}}, u"", false, false},
            {"gui-hostile-names", &gui, hostile, u"{TEMP}\\onefile_{PID}_{TIME}"},
            // Settings that do not match their container: a kept folder whose entry list differs.
            {"gui-kept-marker-name", &gui, {{u"app.exe", program}, {u".onefile-complete", "x"}},
                u"{TEMP}\\{PRODUCT}", true},
        };
        for (const Seed& seed : seeds)
            save(dir / (seed.name + ".exe"), packed(seed));
        save(dir / "bare-container", container(app, true));
    } catch (const std::exception& error) {
        std::cerr << "packed_exe_fuzz_seeds: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
