// Writes a small seed corpus for the PE fuzz target, derived from the launcher template: the same
// headers, section table and resource tree, with the code and data sections' bytes left out and
// the resources made small, in a few layouts (.rsrc before .reloc, .rsrc last, with attached data,
// with a certificate table).
// Usage: pe_fuzz_seeds TEMPLATE.exe OUTPUT_DIR
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

#include "pe_image.h"
#include "pe_model.h"

namespace {

namespace fs = std::filesystem;
namespace pe = talvek::pe;
namespace detail = talvek::pe::detail;
using Bytes = std::vector<uint8_t>;

void save(const fs::path& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

// The image with only the sections named in `keep` carrying file data, packed behind the headers;
// with `dropRelocations`, the relocation section (the last) and its directory entry are removed.
Bytes keepSections(const Bytes& image, const std::vector<std::string>& keep, bool dropRelocations)
{
    const detail::PeImage parsed = detail::readPeImage(image);
    Bytes out(image.begin(), image.begin() + parsed.optional.sizeOfHeaders);
    std::vector<detail::Section> sections;
    for (const detail::Section& s : parsed.sections) {
        if (dropRelocations && s.displayName() == ".reloc")
            continue;
        detail::Section copy = s;
        if (std::find(keep.begin(), keep.end(), s.displayName()) != keep.end() && s.sizeOfRawData != 0) {
            copy.pointerToRawData = static_cast<uint32_t>(out.size());
            out.insert(
                out.end(), image.begin() + s.pointerToRawData, image.begin() + s.pointerToRawData + s.sizeOfRawData);
        } else {
            copy.sizeOfRawData = 0;
            copy.pointerToRawData = 0;
        }
        sections.push_back(copy);
    }
    detail::store16(out.data() + parsed.peOffset + 6, static_cast<uint16_t>(sections.size()));
    for (size_t i = 0; i < parsed.sections.size(); ++i) {
        uint8_t* h = out.data() + parsed.sectionTableOffset + 40 * i;
        std::memset(h, 0, 40);
        if (i >= sections.size())
            continue;
        std::memcpy(h, sections[i].name.data(), 8);
        detail::store32(h + 8, sections[i].virtualSize);
        detail::store32(h + 12, sections[i].virtualAddress);
        detail::store32(h + 16, sections[i].sizeOfRawData);
        detail::store32(h + 20, sections[i].pointerToRawData);
        detail::store32(h + 36, sections[i].characteristics);
    }
    if (dropRelocations) {
        detail::encode(detail::DataDirectory{}, out.data() + detail::dataDirectoriesOffset(parsed) +
                detail::encodedSize<detail::DataDirectory>() * detail::dirBaseRelocations);
    }
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: pe_fuzz_seeds TEMPLATE.exe OUTPUT_DIR\n";
        return 1;
    }
    try {
        std::ifstream in(argv[1], std::ios::binary);
        Bytes image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const Bytes small = {1, 2, 3, 4, 5, 6, 7, 8};
        for (uint16_t icon = 1; icon <= 7; ++icon)
            image = pe::setResource(image, {3, icon, 0}, small);
        image = pe::setResource(image, {24, 1, 0}, small);

        const fs::path dir = argv[2];
        fs::create_directories(dir);
        const Bytes base = keepSections(image, {".rsrc", ".reloc"}, false);
        save(dir / "rsrc-before-reloc", base);
        save(dir / "with-attached-data", pe::setResource(base, pe::attachedDataKey, small));
        const Bytes last = keepSections(image, {".rsrc"}, true);
        save(dir / "rsrc-last", last);
        Bytes certificate = base;
        const uint32_t offset = static_cast<uint32_t>(certificate.size());
        const Bytes blob = {16, 0, 0, 0, 0, 2, 2, 0, 9, 9, 9, 9, 9, 9, 9, 9};
        certificate.insert(certificate.end(), blob.begin(), blob.end());
        const detail::PeImage parsed = detail::readPeImage(certificate);
        detail::encode(detail::DataDirectory{offset, static_cast<uint32_t>(blob.size())},
            certificate.data() + detail::dataDirectoriesOffset(parsed) +
                detail::encodedSize<detail::DataDirectory>() * detail::dirCertificates);
        save(dir / "certificate", certificate);
    } catch (const std::exception& error) {
        std::cerr << "pe_fuzz_seeds: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
