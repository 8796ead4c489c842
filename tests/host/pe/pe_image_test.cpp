// The PE resource editor on the project's launcher template and on variants of it, judged by tools
// that share no code with it (binutils, icoutils, osslsigncode) and by running the result under wine.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <random>

#include "attach.h"
#include "messages.h"
#include "harness.h"
#include "pe_image.h"

namespace {

namespace fs = std::filesystem;
namespace pe = talvek::pe;
using talvek::test::TempDir;
using talvek::test::runTool;
using talvek::test::shellQuoted;
using talvek::test::ToolRun;
using Bytes = std::vector<uint8_t>;

Bytes load(const fs::path& path)
{
    const std::string bytes = talvek::test::readFile(path);
    return Bytes(bytes.begin(), bytes.end());
}

void save(const fs::path& path, const Bytes& bytes)
{
    talvek::test::writeFile(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Bytes bytesOf(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

Bytes randomBytes(size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    Bytes bytes(size);
    for (auto& b : bytes)
        b = static_cast<uint8_t>(generator());
    return bytes;
}

const Bytes& launcherTemplate()
{
    static const Bytes bytes = [] {
        const fs::path path = talvek::test::launcherTemplate();
        if (!fs::exists(path))
            throw std::runtime_error("no launcher template at " + path.string() + ": build the Windows side first");
        return load(path);
    }();
    return bytes;
}

// The launcher program that talvek-pack makes of `templatePath` and a file holding `data`.
void attachFile(const fs::path& templatePath, const Bytes& data, const fs::path& output,
    std::vector<std::string>* warnings = nullptr)
{
    TempDir scratch("talvek-pe-data");
    save(scratch / "data.bin", data);
    talvek::pack::AttachResult result =
        talvek::pack::attach({.launcher = templatePath, .attachedData = scratch / "data.bin", .output = output});
    EXPECT_EQ(result.outputBytes, fs::file_size(output));
    if (warnings)
        *warnings = result.warnings;
}

bool haveTool(const char* name)
{
    return runTool(std::string("command -v ") + name).status == 0;
}

// Every resource as icoutils extracts it, keyed "type_name_language".
std::map<std::string, Bytes> resourcesOf(const fs::path& exe)
{
    TempDir dir("talvek-pe-wrestool");
    const ToolRun run = runTool("wrestool -x --raw -o " + shellQuoted(dir.path()) + "/ " + shellQuoted(exe));
    if (run.status != 0)
        throw std::runtime_error("wrestool cannot read " + exe.string());
    std::map<std::string, Bytes> resources;
    const std::string prefix = exe.filename().string() + "_";
    for (const auto& entry : fs::directory_iterator(dir.path()))
        resources[entry.path().filename().string().substr(prefix.size())] = load(entry.path());
    return resources;
}

// The resource script binutils makes of an image's resources.
std::string windresDump(const fs::path& exe)
{
    const ToolRun run = runTool("x86_64-w64-mingw32-windres -i " + shellQuoted(exe) + " -O rc");
    EXPECT_EQ(run.status, 0) << "windres cannot read " << exe;
    return run.out;
}

// Header fields at fixed offsets, read and written directly, to craft template variants without
// the code under test.
class Headers {
public:
    explicit Headers(Bytes& bytes)
        : b_(bytes)
    {
    }
    uint32_t u32(size_t at) const { return static_cast<uint32_t>(u16(at) | (u16(at + 2) << 16)); }
    uint16_t u16(size_t at) const { return static_cast<uint16_t>(b_.at(at) | (b_.at(at + 1) << 8)); }
    void set32(size_t at, uint32_t v)
    {
        set16(at, static_cast<uint16_t>(v)), set16(at + 2, static_cast<uint16_t>(v >> 16));
    }
    void set16(size_t at, uint16_t v)
    {
        b_.at(at) = static_cast<uint8_t>(v), b_.at(at + 1) = static_cast<uint8_t>(v >> 8);
    }

    size_t pe() const { return u32(0x3c); }
    size_t coff() const { return pe() + 4; }
    size_t opt() const { return pe() + 24; }
    unsigned sectionCount() const { return u16(coff() + 2); }
    size_t section(unsigned i) const { return opt() + u16(coff() + 16) + 40 * i; }
    size_t headersEnd() const { return section(sectionCount()); }
    std::string sectionName(unsigned i) const
    {
        return std::string(
            reinterpret_cast<const char*>(&b_[section(i)]), strnlen(reinterpret_cast<const char*>(&b_[section(i)]), 8));
    }
    size_t directory(unsigned i) const { return opt() + 112 + 8 * i; }
    uint32_t checksum() const { return u32(opt() + 64); }
    size_t sizeOfHeaders() const { return u32(opt() + 60); }
    // The section whose raw data holds an address.
    unsigned sectionHolding(uint32_t rva) const
    {
        for (unsigned i = 0; i < sectionCount(); ++i) {
            const uint32_t va = u32(section(i) + 12), size = u32(section(i) + 16);
            if (rva >= va && rva < va + size)
                return i;
        }
        throw std::runtime_error("address outside the sections");
    }
    uint32_t rawDataOffset(unsigned i) const { return u32(section(i) + 20); }
    // File offset of an address inside a section's raw data.
    size_t fileOffset(uint32_t rva) const
    {
        const unsigned i = sectionHolding(rva);
        return rawDataOffset(i) + (rva - u32(section(i) + 12));
    }
    unsigned indexOf(const std::string& name) const
    {
        for (unsigned i = 0; i < sectionCount(); ++i)
            if (sectionName(i) == name)
                return i;
        throw std::runtime_error("no section " + name);
    }

    // Moves the PE header and section table so that the table ends at tableEnd.
    void moveHeaderTo(size_t tableEnd)
    {
        const size_t from = pe(), length = headersEnd() - from;
        const size_t to = tableEnd - length;
        ASSERT_EQ(to % 8, 0u);
        Bytes header(b_.begin() + static_cast<long>(from), b_.begin() + static_cast<long>(from + length));
        std::fill(b_.begin() + static_cast<long>(from), b_.begin() + static_cast<long>(from + length), 0);
        std::copy(header.begin(), header.end(), b_.begin() + static_cast<long>(to));
        set32(0x3c, static_cast<uint32_t>(to));
    }

private:
    Bytes& b_;
};

// .rsrc as the last section: the relocations dropped, as a linker does for a fixed-base image.
Bytes withoutRelocations(Bytes b)
{
    Headers h(b);
    const unsigned last = h.sectionCount() - 1;
    EXPECT_EQ(h.sectionName(last), ".reloc");
    const size_t s = h.section(last);
    const uint32_t va = h.u32(s + 12), raw = h.u32(s + 20);
    std::fill(b.begin() + static_cast<long>(s), b.begin() + static_cast<long>(s + 40), 0);
    h.set16(h.coff() + 2, static_cast<uint16_t>(last));
    h.set16(h.coff() + 18, static_cast<uint16_t>(h.u16(h.coff() + 18) | 0x0001)); // relocations stripped
    h.set16(h.opt() + 70, static_cast<uint16_t>(h.u16(h.opt() + 70) & ~0x0040)); // no dynamic base
    h.set32(h.opt() + 56, va); // SizeOfImage
    h.set32(h.directory(5), 0);
    h.set32(h.directory(5) + 4, 0);
    b.resize(raw);
    return b;
}

// .rsrc followed by a section that must not move (the relocations, no longer discardable).
Bytes withPinnedRelocations(Bytes b)
{
    Headers h(b);
    const size_t s = h.section(h.indexOf(".reloc"));
    h.set32(s + 36, h.u32(s + 36) & ~0x02000000u);
    return b;
}

// Pinned relocations, and a section table that ends 16 bytes before SizeOfHeaders.
Bytes withLittleHeaderSlack(Bytes b)
{
    b = withPinnedRelocations(b);
    Headers h(b);
    h.moveHeaderTo(h.sizeOfHeaders() - 16);
    return b;
}

// Pinned relocations, and headers that fill everything below the first section's address.
Bytes withFullHeaders(Bytes b)
{
    b = withPinnedRelocations(b);
    Headers h(b);
    const size_t oldSize = h.sizeOfHeaders(), newSize = h.u32(h.section(0) + 12);
    b.insert(b.begin() + static_cast<long>(oldSize), newSize - oldSize, 0);
    for (unsigned i = 0; i < h.sectionCount(); ++i)
        if (h.u32(h.section(i) + 16) != 0)
            h.set32(h.section(i) + 20, h.u32(h.section(i) + 20) + static_cast<uint32_t>(newSize - oldSize));
    h.set32(h.opt() + 60, static_cast<uint32_t>(newSize));
    h.moveHeaderTo(newSize);
    return b;
}

// A template without any resources (the .rsrc section is still there, unreferenced).
Bytes withoutResourceDirectory(Bytes b)
{
    Headers h(b);
    h.set32(h.directory(2), 0);
    h.set32(h.directory(2) + 4, 0);
    return b;
}

// A certificate table as signing leaves it: 8-byte aligned at the end of the file.
Bytes withFakeCertificate(Bytes b)
{
    Headers h(b);
    b.resize((b.size() + 7) / 8 * 8, 0);
    const uint32_t offset = static_cast<uint32_t>(b.size());
    const Bytes blob = randomBytes(100, 7);
    Bytes certificate(8);
    const uint32_t length = static_cast<uint32_t>(8 + blob.size());
    std::memcpy(certificate.data(), &length, 4);
    certificate[4] = 0x00, certificate[5] = 0x02, certificate[6] = 0x02, certificate[7] = 0x00; // revision 2.0, PKCS#7
    certificate.insert(certificate.end(), blob.begin(), blob.end());
    certificate.resize((certificate.size() + 7) / 8 * 8, 0);
    b.insert(b.end(), certificate.begin(), certificate.end());
    Headers(b).set32(Headers(b).directory(4), offset);
    Headers(b).set32(Headers(b).directory(4) + 4, static_cast<uint32_t>(certificate.size()));
    return b;
}

std::string withoutAttachedData(std::map<std::string, Bytes>& resources, const Bytes& expected)
{
    auto it = resources.find("10_27_0");
    if (it == resources.end())
        return "no RCDATA 27";
    if (it->second != expected)
        return "RCDATA 27 has " + std::to_string(it->second.size()) + " bytes, not the " +
            std::to_string(expected.size()) + " attached";
    resources.erase(it);
    return "";
}

void expectChecksumValid(const Bytes& image)
{
    Bytes copy = image;
    EXPECT_EQ(Headers(copy).checksum(), pe::computePeChecksum(image));
}

// Everything an independent reader can say about an attached image: it parses, its resources are
// the template's plus the attached data, and the stored checksum is right.
void expectSoundAttach(const fs::path& templatePath, const fs::path& output, const Bytes& data)
{
    EXPECT_EQ(runTool("x86_64-w64-mingw32-objdump -p " + shellQuoted(output)).status, 0);
    std::map<std::string, Bytes> before = resourcesOf(templatePath), after = resourcesOf(output);
    before.erase("10_27_0");
    EXPECT_EQ(withoutAttachedData(after, data), "");
    EXPECT_TRUE(after == before) << "the other resources changed";
    expectChecksumValid(load(output));
}

// The checksum as usually written down: word by word, with end-around carry.
uint32_t checksumByDefinition(Bytes image)
{
    const size_t field = Headers(image).opt() + 64;
    uint32_t sum = 0;
    for (size_t i = 0; i < image.size(); i += 2) {
        if (i >= field && i < field + 4)
            continue;
        sum += image[i] | (i + 1 < image.size() ? image[i + 1] << 8 : 0);
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return sum + static_cast<uint32_t>(image.size());
}

TEST(PeChecksum, AgreesWithTheLinkerAndTheDefinition)
{
    // The cross linker stores the checksum it computed itself.
    Bytes image = launcherTemplate();
    EXPECT_EQ(pe::computePeChecksum(image), Headers(image).checksum());
    // Lengths that end inside a word and inside the fast path's 8-byte steps; large enough that
    // partial sums must be folded.
    const Bytes noise = randomBytes(3 << 20, 9);
    image.insert(image.end(), noise.begin(), noise.end());
    for (size_t cut : {size_t{0}, size_t{1}, size_t{3}, size_t{6}, size_t{7}}) {
        Bytes cutImage(image.begin(), image.end() - static_cast<long>(cut));
        EXPECT_EQ(pe::computePeChecksum(cutImage), checksumByDefinition(cutImage)) << cut;
    }
    EXPECT_THROW(pe::computePeChecksum(bytesOf("MZ")), talvek::Error);
}

TEST(PeAttach, LauncherTemplateKeepsEveryResourceAndVersionText)
{
    TempDir dir("talvek-pe");
    Bytes data = bytesOf("VOQ");
    const Bytes noise = randomBytes(100000, 1);
    data.insert(data.end(), noise.begin(), noise.end());
    save(dir / "template.exe", launcherTemplate());
    std::vector<std::string> warnings;
    attachFile(dir / "template.exe", data, dir / "out.exe", &warnings);
    EXPECT_TRUE(warnings.empty());
    expectSoundAttach(dir / "template.exe", dir / "out.exe", data);

    // binutils sees the same resource script, plus the attached data, listed under the RCDATA
    // heading before the template's own RCDATA 31 (its notices).
    save(dir / "small.exe", pe::setResource(launcherTemplate(), pe::attachedDataKey, bytesOf("VOQ")));
    const std::string before = windresDump(dir / "template.exe"), after = windresDump(dir / "small.exe");
    const std::string notices = "   Name: 31.  */";
    const size_t at = before.find(notices);
    ASSERT_NE(at, std::string::npos) << "no RCDATA 31 in the template";
    const std::string block = "   Name: 27.  */\n\n27 RCDATA\nBEGIN\n  0x4f56     ,\n  \"Q\"\nEND\n\n/* Name: 31.  */";
    EXPECT_EQ(after, before.substr(0, at) + block + before.substr(at + notices.size()));
    EXPECT_NE(
        after.find(R"(VALUE "FileDescription", L"Orlesk DXF\x30b3\x30f3\x30d0\x30fc\x30bf\x30fc")"), std::string::npos);

    const ToolRun checksum = runTool("osslsigncode verify -in " + shellQuoted(dir / "out.exe"));
    if (haveTool("osslsigncode")) {
        char expected[64];
        Bytes out = load(dir / "out.exe");
        std::snprintf(expected, sizeof expected, "PE checksum   : %08X", Headers(out).checksum());
        EXPECT_NE(checksum.out.find(expected), std::string::npos) << checksum.out;
        EXPECT_EQ(checksum.out.find("invalid PE checksum"), std::string::npos) << checksum.out;
    }
}

TEST(PeAttach, FindsWhatItAttachedAndWhatTheLinkerPut)
{
    const Bytes data = randomBytes(5000, 2);
    const Bytes out = pe::setResource(launcherTemplate(), pe::attachedDataKey, data);
    EXPECT_EQ(pe::findResource(out, pe::attachedDataKey), data);
    EXPECT_EQ(pe::findResource(launcherTemplate(), pe::attachedDataKey), std::nullopt);
    EXPECT_EQ(pe::findResource(out, {10, 27, 1033}), std::nullopt);
    EXPECT_EQ(pe::findResource(out, {10, 28, 0}), std::nullopt);
    const std::optional<Bytes> manifest = pe::findResource(out, {24, 1, 0});
    ASSERT_TRUE(manifest.has_value());
    const std::string text(manifest->begin(), manifest->end());
    EXPECT_NE(text.find("longPathAware"), std::string::npos);
    EXPECT_EQ(pe::findResource(out, {24, 1, 0}), pe::findResource(launcherTemplate(), {24, 1, 0}));
}

// Attaching is a function of the resource set: the same data gives the same bytes, whatever was
// attached before.
TEST(PeAttach, AttachingAgainGivesTheSameBytes)
{
    const Bytes x = randomBytes(70000, 3), y = randomBytes(300000, 4);
    const Bytes first = pe::setResource(launcherTemplate(), pe::attachedDataKey, x);
    EXPECT_EQ(pe::setResource(first, pe::attachedDataKey, x), first);
    const Bytes other = pe::setResource(first, pe::attachedDataKey, y);
    EXPECT_EQ(pe::findResource(other, pe::attachedDataKey), y);
    EXPECT_EQ(pe::setResource(other, pe::attachedDataKey, x), first);
    const Bytes empty = pe::setResource(other, pe::attachedDataKey, {});
    EXPECT_EQ(pe::findResource(empty, pe::attachedDataKey), Bytes{});
    EXPECT_EQ(pe::setResource(empty, pe::attachedDataKey, x), first);
}

#ifdef TALVEK_NAMED_RESOURCES_EXE
TEST(PeAttach, ReplacesExistingDataAndKeepsNamedEntriesAndOtherLanguages)
{
    TempDir dir("talvek-pe");
    const fs::path fixture = TALVEK_NAMED_RESOURCES_EXE;
    ASSERT_EQ(
        pe::findResource(load(fixture), pe::attachedDataKey), bytesOf("attached data from the resource compiler"));
    const Bytes data = bytesOf("VOQ and new data");
    attachFile(fixture, data, dir / "out.exe");
    expectSoundAttach(fixture, dir / "out.exe", data);
    const std::map<std::string, Bytes> after = resourcesOf(dir / "out.exe");
    for (const char* key : {"TALVEKTYPE_FIRSTITEM_0", "TALVEKTYPE_5_0", "10_NAMED_0", "6_1_0"})
        EXPECT_TRUE(after.count(key)) << key;
    EXPECT_EQ(pe::findResource(load(dir / "out.exe"), {10, 27, 1033}), bytesOf("the same id in another language"));

    // The resource compiler's view: only the first RCDATA 27 block (language 0) changed.
    auto withoutFirstRcdata27 = [](std::string dump) {
        const size_t start = dump.find("27 RCDATA\nBEGIN\n");
        EXPECT_NE(start, std::string::npos) << dump;
        return start == std::string::npos ? dump : dump.erase(start, dump.find("END\n", start) + 4 - start);
    };
    const std::string before = windresDump(fixture), edited = windresDump(dir / "out.exe");
    EXPECT_EQ(withoutFirstRcdata27(edited), withoutFirstRcdata27(before));
    for (const char* text :
        {"\"FIRSTITEM\" \"TALVEKTYPE\"", "5 \"TALVEKTYPE\"", "\"NAMED\" RCDATA", R"(1, L"Gr\374\337e, \x4e16\x754c")"})
        EXPECT_NE(edited.find(text), std::string::npos) << text;
}
#endif

// Templates of every layout the editor has to handle; each attached image runs under wine and
// finds its data, and its resources are intact.
struct LayoutCase {
    const char* name;
    Bytes (*make)(Bytes);
    size_t dataSize;
    bool expectWarning;
    const char* lastSections; // names of the output's last three sections
};

void PrintTo(const LayoutCase& c, std::ostream* os)
{
    *os << c.name;
}

Bytes unchanged(Bytes b)
{
    return b;
}

class PeLayout : public testing::TestWithParam<LayoutCase> { };

TEST_P(PeLayout, AttachedImageRunsAndKeepsItsResources)
{
    const LayoutCase& c = GetParam();
    TempDir dir("talvek-pe");
    Bytes variant = c.make(launcherTemplate());
    save(dir / "template.exe", variant);

    // The launcher checks the signature before anything else: "VOQ" and then data that is no
    // zstd frame reports a decode failure, anything else a missing header.
    Bytes decodable = bytesOf("VOQ");
    const Bytes filler = randomBytes(c.dataSize, 5);
    decodable.insert(decodable.end(), filler.begin(), filler.end());
    std::vector<std::string> warnings;
    attachFile(dir / "template.exe", decodable, dir / "voq.exe", &warnings);
    EXPECT_EQ(!warnings.empty(), c.expectWarning) << (warnings.empty() ? "" : warnings[0]);
    attachFile(dir / "template.exe", bytesOf("XYZ"), dir / "xyz.exe");

    const talvek::test::WineRun voq = talvek::test::runUnderWine({.app = dir / "voq.exe"});
    EXPECT_EQ(voq.out, "Error, couldn't decode attached data.\r\n");
    EXPECT_EQ(voq.status, 2u);
    const talvek::test::WineRun xyz = talvek::test::runUnderWine({.app = dir / "xyz.exe"});
    EXPECT_EQ(xyz.out, "Error, couldn't find attached data header.\r\n");
    EXPECT_EQ(xyz.status, 2u);

    if (Headers(variant).u32(Headers(variant).directory(2)) != 0)
        expectSoundAttach(dir / "template.exe", dir / "voq.exe", decodable);
    else
        EXPECT_EQ(resourcesOf(dir / "voq.exe").size(), 1u);
    Bytes out = load(dir / "voq.exe");
    EXPECT_EQ(pe::setResource(out, pe::attachedDataKey, decodable), out);
    Headers h(out);
    const unsigned n = h.sectionCount();
    EXPECT_EQ(h.sectionName(n - 3) + " " + h.sectionName(n - 2) + " " + h.sectionName(n - 1), c.lastSections);
    // Starting on a page boundary of the file lets the loader map the data rather than read it in.
    EXPECT_EQ(h.rawDataOffset(h.sectionHolding(h.u32(h.directory(2)))) % 4096, 0u);
}

INSTANTIATE_TEST_SUITE_P(Templates, PeLayout,
    testing::Values(
        // Rewritten in place, the relocations moved up behind it.
        LayoutCase{"RsrcBeforeRelocations", unchanged, 1000, false, ".tls .rsrc .reloc"},
        LayoutCase{"RsrcBeforeRelocationsLarge", unchanged, 30 << 20, false, ".tls .rsrc .reloc"},
        LayoutCase{"RsrcLast", withoutRelocations, 300000, false, ".CRT .tls .rsrc"},
        // Small enough to fit below the next section's address.
        LayoutCase{"PinnedSectionAfterRsrcFitsInPlace", withPinnedRelocations, 20, false, ".tls .rsrc .reloc"},
        // A new section; the headers grow where they have to.
        LayoutCase{"PinnedSectionAfterRsrcNewSection", withPinnedRelocations, 300000, false, ".oldrsrc .reloc .rsrc"},
        LayoutCase{"LittleHeaderSlack", withLittleHeaderSlack, 300000, false, ".oldrsrc .reloc .rsrc"},
        LayoutCase{"NoResourceDirectory", withoutResourceDirectory, 1000, false, ".oldrsrc .rsrc .reloc"},
        // No room for a header: appended to the last section that stays.
        LayoutCase{"FullHeaders", withFullHeaders, 300000, true, ".tls .oldrsrc .reloc"}),
    [](const testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

TEST(PeAttach, CertificateTableIsDroppedWithAWarning)
{
    const Bytes data = bytesOf("VOQ attached");
    const Bytes unsigned_ = pe::setResource(launcherTemplate(), pe::attachedDataKey, data);
    std::vector<std::string> warnings;
    Bytes out = pe::setResource(withFakeCertificate(launcherTemplate()), pe::attachedDataKey, data, &warnings);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("certificate table"), std::string::npos) << warnings[0];
    // Table, its padding and its directory entry gone: the same image as from the unsigned template.
    EXPECT_EQ(out, unsigned_);
}

TEST(PeAttach, SignedTemplateGivesAnImageThatSignsAgain)
{
    if (!haveTool("osslsigncode") || !haveTool("openssl"))
        GTEST_SKIP() << "osslsigncode or openssl is not installed";
    TempDir dir("talvek-pe");
    save(dir / "template.exe", launcherTemplate());
    ASSERT_EQ(
        runTool("cd " + shellQuoted(dir.path()) +
            " && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -subj /CN=talvek-test -days 2")
            .status,
        0);
    const std::string keys = " -certs " + shellQuoted(dir / "cert.pem") + " -key " + shellQuoted(dir / "key.pem");
    ASSERT_EQ(runTool("osslsigncode sign" + keys + " -in " + shellQuoted(dir / "template.exe") + " -out " +
                  shellQuoted(dir / "signed.exe"))
                  .status,
        0);

    std::vector<std::string> warnings;
    const Bytes data = bytesOf("VOQ attached");
    attachFile(dir / "signed.exe", data, dir / "out.exe", &warnings);
    EXPECT_EQ(warnings.size(), 1u);
    EXPECT_EQ(load(dir / "out.exe"), pe::setResource(launcherTemplate(), pe::attachedDataKey, data));
    EXPECT_NE(runTool("osslsigncode verify -in " + shellQuoted(dir / "out.exe")).status, 0) << "still carries a signature";
    ASSERT_EQ(
        runTool("osslsigncode sign" + keys + " -in " + shellQuoted(dir / "out.exe") + " -out " + shellQuoted(dir / "resigned.exe"))
            .status,
        0);
    const ToolRun verify =
        runTool("osslsigncode verify -CAfile " + shellQuoted(dir / "cert.pem") + " -in " + shellQuoted(dir / "resigned.exe"));
    EXPECT_EQ(verify.status, 0) << verify.out;
    EXPECT_EQ(pe::findResource(load(dir / "resigned.exe"), pe::attachedDataKey), data);
}

// Damaged images: each gives an Error with a message that says what is wrong.
struct Damage {
    const char* name;
    void (*apply)(Bytes&);
    const char* message;
};

void resourceRoot(Bytes& b, size_t& root)
{
    Headers h(b);
    root = h.fileOffset(h.u32(h.directory(2)));
}

const Damage damages[] = {
    {"Empty", [](Bytes& b) { b.clear(); }, "too short"},
    {"NoMz", [](Bytes& b) { b[0] = 'X'; }, "no MZ signature"},
    {"PeOffsetPastEnd", [](Bytes& b) { Headers(b).set32(0x3c, 0x7ffffff0); }, "past the end of the file"},
    {"Pe32",
        [](Bytes& b) {
            Headers h(b);
            h.set16(h.opt(), 0x10b);
        },
        "not a PE32+ image: optional header magic 0x10b"},
    {"CutInSectionTable", [](Bytes& b) { b.resize(Headers(b).headersEnd() - 20); },
        "section table runs past the end of the file"},
    {"CutInSectionData", [](Bytes& b) { b.resize(0x10000); }, "runs past the end of the file"},
    {"NoSections",
        [](Bytes& b) {
            Headers h(b);
            h.set16(h.coff() + 2, 0);
        },
        "no sections"},
    {"ResourcesOutsideSections",
        [](Bytes& b) {
            Headers h(b);
            h.set32(h.directory(2), 0x7fff0000);
        },
        "outside every section"},
    {"DirectoryPastTheImage",
        [](Bytes& b) {
            Headers h(b);
            h.set32(h.directory(10), 0x7fff0000), h.set32(h.directory(10) + 4, 0x100);
        },
        "data directory 10 at RVA 0x7fff0000 lies outside every section"},
    {"ResourceLoop",
        [](Bytes& b) {
            size_t root;
            resourceRoot(b, root);
            Headers(b).set32(root + 16 + 4, 0x80000000u);
        },
        "reached twice"},
    {"TooManyEntries",
        [](Bytes& b) {
            size_t root;
            resourceRoot(b, root);
            Headers(b).set16(root + 14, 0xffff);
        },
        "resource"},
    {"DataOutsideSections",
        [](Bytes& b) {
            // The first icon's data entry: root -> type 3 -> name 1 -> language 0.
            size_t root;
            resourceRoot(b, root);
            Headers h(b);
            const size_t type = root + (h.u32(root + 20) & 0x7fffffff), name = root + (h.u32(type + 20) & 0x7fffffff);
            const size_t entry = root + h.u32(name + 20);
            h.set32(entry, 0x7fff0000);
        },
        "resource data at RVA 0x7fff0000 lies outside every section"},
};

TEST(PeAttach, DamagedImagesGiveClearErrors)
{
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.name);
        Bytes image = launcherTemplate();
        damage.apply(image);
        for (int operation = 0; operation < 2; ++operation) {
            try {
                if (operation == 0)
                    pe::setResource(image, pe::attachedDataKey, bytesOf("VOQ"));
                else
                    pe::findResource(image, pe::attachedDataKey);
                ADD_FAILURE() << "no error";
            } catch (const talvek::Error& error) {
                EXPECT_NE(std::string(error.what()).find(damage.message), std::string::npos) << error.what();
            }
        }
    }
}

// Data too large to fit in place, full headers, and a last section whose end is a large zero-filled
// range: appending there would
// write all those zeros into the file, so the edit is refused; reading still works.
TEST(PeAttach, NoRoomForTheResourcesIsAClearError)
{
    Bytes image = withFullHeaders(launcherTemplate());
    Headers h(image);
    h.set32(h.section(h.indexOf(".reloc")) + 8, 0x10000000);
    try {
        pe::setResource(image, pe::attachedDataKey, randomBytes(300000, 6));
        ADD_FAILURE() << "no error";
    } catch (const talvek::Error& error) {
        EXPECT_STREQ(error.what(),
            "no room for the resources: no header slot for another section, and the last "
            "section, .reloc, ends in 268434944 bytes of uninitialized data");
    }
    EXPECT_EQ(pe::findResource(image, {24, 1, 0}), pe::findResource(launcherTemplate(), {24, 1, 0}));
}

// Each failure names the file at fault with its exit status, and leaves nothing behind.
TEST(PeAttachFile, FailureLeavesNoOutputBehind)
{
    TempDir dir("talvek-pe");
    save(dir / "not-pe.exe", bytesOf("MZ but nothing more"));
    save(dir / "template.exe", launcherTemplate());
    const struct {
        const char* name;
        fs::path launcher;
        fs::path output;
        talvek::Fault fault;
        fs::path subject;
        std::string reason;
    } cases[] = {
        {"NotAPeImage", dir / "not-pe.exe", dir / "out.exe", talvek::Fault::badInput, dir / "not-pe.exe",
            "is not a usable launcher template: not a PE image"},
        {"MissingTemplate", dir / "missing.exe", dir / "out.exe", talvek::Fault::io, dir / "missing.exe",
            "cannot open"},
        {"MissingFolder", dir / "template.exe", dir / "no-such-dir" / "out.exe", talvek::Fault::io,
            dir / "no-such-dir" / "out.exe", ""},
        {"OverItsTemplate", dir / "template.exe", dir / "template.exe", talvek::Fault::badInput, dir / "template.exe",
            "is the launcher template"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            attachFile(c.launcher, bytesOf("VOQ"), c.output);
            ADD_FAILURE() << "no error";
        } catch (const talvek::Error& error) {
            EXPECT_EQ(error.fault(), c.fault);
            EXPECT_EQ(error.path(), c.subject);
            EXPECT_EQ(std::string(error.what()).rfind(c.reason, 0), 0u) << error.what();
        }
    }
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"not-pe.exe", "template.exe"}));
    EXPECT_EQ(load(dir / "template.exe"), launcherTemplate());
}

// The output replaces an older one and is a program: mode 0777 less the umask, whatever the
// template's mode.
TEST(PeAttachFile, ReplacesAnOutputWithAProgram)
{
    TempDir dir("talvek-pe");
    save(dir / "app.exe", launcherTemplate());
    fs::permissions(dir / "app.exe", fs::perms::owner_read | fs::perms::owner_write);
    save(dir / "out.exe", bytesOf("an older output"));
    for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{002}}) {
        SCOPED_TRACE(mask);
        const mode_t before = umask(mask);
        attachFile(dir / "app.exe", bytesOf("VOQ first"), dir / "out.exe");
        umask(before);
        EXPECT_EQ(load(dir / "out.exe"), pe::setResource(launcherTemplate(), pe::attachedDataKey, bytesOf("VOQ first")));
        EXPECT_EQ(static_cast<mode_t>(fs::status(dir / "out.exe").permissions()), 0777 & ~mask);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

// Attached data many times the size of the pieces it is copied in, and of odd length, comes out as
// the image built in memory, checksum included.
TEST(PeAttachFile, StreamedDataGivesTheImageBuiltInMemory)
{
    TempDir dir("talvek-pe");
    save(dir / "template.exe", launcherTemplate());
    for (const size_t size : {size_t{(3 << 20) + 3}, size_t{1 << 20}}) {
        SCOPED_TRACE(size);
        Bytes data = bytesOf("VOQ");
        const Bytes noise = randomBytes(size, 11);
        data.insert(data.end(), noise.begin(), noise.end());
        attachFile(dir / "template.exe", data, dir / "out.exe");
        Bytes out = load(dir / "out.exe");
        EXPECT_EQ(out, pe::setResource(launcherTemplate(), pe::attachedDataKey, data));
        EXPECT_EQ(Headers(out).checksum(), pe::computePeChecksum(out));
    }
}

} // namespace
