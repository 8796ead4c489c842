// libFuzzer target for the PE resource editor, the check for a startable program and the readers of
// a program's face (icon group, version record, manifest, signature, .ico files): arbitrary bytes
// must give a result or an Error, never a crash, a hang or a read outside the input. Where an
// edit succeeds, the result must read back: the new data at its key, every other resource as
// before, a valid checksum, and a second edit with the same data must change nothing.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pe_face.h"
#include "pe_image.h"
#include "pe_model.h"
#include "pe_program.h"

namespace {

namespace pe = talvek::pe;
namespace detail = talvek::pe::detail;

void require(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

bool sameTree(const detail::ResourceDirectory& a, const detail::ResourceDirectory& b)
{
    if (a.characteristics != b.characteristics || a.timeDateStamp != b.timeDateStamp ||
        a.majorVersion != b.majorVersion || a.minorVersion != b.minorVersion || a.entries.size() != b.entries.size())
        return false;
    for (size_t i = 0; i < a.entries.size(); ++i) {
        const detail::ResourceEntry& x = a.entries[i];
        const detail::ResourceEntry& y = b.entries[i];
        if (x.named != y.named || x.id != y.id || x.name != y.name ||
            (x.directory == nullptr) != (y.directory == nullptr))
            return false;
        if (x.directory ? !sameTree(*x.directory, *y.directory)
                        : (x.leaf.codePage != y.leaf.codePage || x.leaf.reserved != y.leaf.reserved ||
                              x.leaf.data.size() != y.leaf.data.size() ||
                              (!x.leaf.data.empty() &&
                                  std::memcmp(x.leaf.data.data(), y.leaf.data.data(), x.leaf.data.size()) != 0)))
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::span<const uint8_t> input(data, size);
    try {
        (void)pe::findResource(input, pe::attachedDataKey);
    } catch (const talvek::Error&) {
    }
    try {
        (void)pe::computePeChecksum(input);
    } catch (const talvek::Error&) {
    }
    // Telling a program from the rest never throws; the file name only matters for scripts.
    (void)pe::programProblem(input, u"main.exe");
    // What a packer reads of a program's face, and the same bytes taken as an .ico file, a stored
    // icon group directory and a manifest.
    try {
        if (std::optional<pe::IconGroup> group = pe::firstIconGroup(input))
            (void)pe::iconGroupSizes(pe::iconGroupDirectory(*group));
    } catch (const talvek::Error&) {
    }
    try {
        if (std::optional<std::vector<uint8_t>> record = pe::firstResource(input, pe::resourceTypeVersion))
            (void)pe::versionStrings(*record);
    } catch (const talvek::Error&) {
    }
    try {
        (void)pe::certificateTableSize(input);
    } catch (const talvek::Error&) {
    }
    try {
        (void)pe::readIconFile(input);
    } catch (const talvek::Error&) {
    }
    try {
        (void)pe::iconGroupSizes(input);
    } catch (const talvek::Error&) {
    }
    try {
        (void)pe::versionStrings(input);
    } catch (const talvek::Error&) {
    }
    (void)pe::requestedElevation(input);

    static const uint8_t payload[] = {'V', 'O', 'Q', 0x28, 0xb5, 0x2f, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0};
    std::vector<uint8_t> output;
    try {
        output = pe::setResource(input, pe::attachedDataKey, payload);
    } catch (const talvek::Error&) {
        return 0;
    }

    // The edit as the model sees it, against what the output holds.
    const detail::PeImage before = detail::readPeImage(input);
    detail::ResourceDirectory expected = detail::readResourceTree(before);
    detail::setLeaf(expected, pe::attachedDataKey, payload);
    const detail::PeImage after = detail::readPeImage(output);
    require(sameTree(expected, detail::readResourceTree(after)), "the output holds the edited tree");
    require(detail::decode<detail::OptionalHeader64>(output.data() + after.optionalHeaderOffset).checkSum ==
            pe::computePeChecksum(output),
        "the stored checksum is right");
    require(pe::setResource(output, pe::attachedDataKey, payload) == output, "a second edit changes nothing");
    return 0;
}
