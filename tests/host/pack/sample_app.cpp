/*
 * Makes the input that the packing tests work on: a folder tree with the file sizes of a real
 * application, filled with generated content, and the bare headers that make a file look like a
 * Windows program. The list of names and sizes is scaled down, one library takes up whatever is
 * left of the intended total, and each file is then written from a seed of its own, so every run
 * gives the same bytes. The main program gets its headers last, over content already written. The
 * counts returned describe the container stream that packing this tree should give.
 */
#include "sample_app.h"

#include <fstream>
#include <stdexcept>
#include <vector>

namespace talvek::sample {

namespace {

// The size is the unscaled one until makeSampleApp divides it.
struct SampleFile {
    std::string name; // '/' separates folders
    std::uint64_t size;
};

// Roughly the mix of an application with a language runtime: a few large libraries, many small
// extension modules, two folders deep at most, one name of 95 units.
std::vector<SampleFile> sampleFiles()
{
    std::vector<SampleFile> files = {
        {"fendral.exe", 1210368},
        {"python311.dll", 5752320},
        {"vcruntime140.dll", 109440},
        {"vcruntime140_1.dll", 49528},
        {"libcrypto-1_1.dll", 3439616},
        {"libssl-1_1.dll", 688128},
        {"libffi-7.dll", 32792},
        {"sqlite3.dll", 1547264},
        {"_ctypes.pyd", 123904},
        {"_bz2.pyd", 81920},
        {"_lzma.pyd", 158208},
        {"_socket.pyd", 66048},
        {"select.pyd", 29184},
        {"unicodedata.pyd", 1124352},
        {"_hashlib.pyd", 64000},
        {"_ssl.pyd", 124928},
        {"pyexpat.pyd", 194048},
        {"_decimal.pyd", 259584},
        {"_elementtree.pyd", 61952},
        {"_queue.pyd", 25088},
        {"base_library.zip", 834519},
        {"ezdxf/acc/vector.cp311-win_amd64.pyd", 145408},
        {"ezdxf/acc/matrix44.cp311-win_amd64.pyd", 118784},
        {"ezdxf/acc/bezier4p.cp311-win_amd64.pyd", 132096},
        {"ezdxf/acc/bspline.cp311-win_amd64.pyd", 125440},
        {"ezdxf/acc/construct.cp311-win_amd64.pyd", 90112},
        {"fontTools/misc/bezierTools.cp311-win_amd64.pyd", 377856},
        {"fontTools/misc/symfont.cp311-win_amd64.pyd", 51200},
        {"numpy/core/_multiarray_umath.cp311-win_amd64.pyd", 3566592},
        {"numpy/core/_multiarray_tests.cp311-win_amd64.pyd", 63488},
        {"numpy/random/mtrand.cp311-win_amd64.pyd", 629248},
        {"numpy/random/_common.cp311-win_amd64.pyd", 190464},
        {"numpy/random/_generator.cp311-win_amd64.pyd", 738816},
        {"numpy/random/_bounded_integers.cp311-win_amd64.pyd", 289280},
        {"numpy/random/_mt19937.cp311-win_amd64.pyd", 81920},
        {"numpy/random/_pcg64.cp311-win_amd64.pyd", 72704},
        {"numpy/random/_philox.cp311-win_amd64.pyd", 65536},
        {"numpy/random/bit_generator.cp311-win_amd64.pyd", 177664},
        {"numpy/fft/_pocketfft_internal.cp311-win_amd64.pyd", 113664},
        {"numpy/linalg/_umath_linalg.cp311-win_amd64.pyd", 105984},
        {"numpy/linalg/lapack_lite.cp311-win_amd64.pyd", 18432},
        {"numpy.libs/libopenblas64__v0.3.21-gcc_10_3_0.dll", 0}, // takes up the rest
        {"wx/_core.cp311-win_amd64.pyd", 14839808},
        {"wx/_adv.cp311-win_amd64.pyd", 1306112},
        {"wx/_html.cp311-win_amd64.pyd", 1011712},
        {"wx/wxbase32u_vc140_x64.dll", 3127296},
        {"wx/wxmsw32u_core_vc140_x64.dll", 8033280},
        {"wx/wxmsw32u_adv_vc140_x64.dll", 1009664},
        {"wx/wxmsw32u_html_vc140_x64.dll", 1264640},
        {"wx/", 2764800}, // the longest name: completed below
        {"PIL/_imaging.cp311-win_amd64.pyd", 2475520},
        {"PIL/_imagingft.cp311-win_amd64.pyd", 1708032},
        {"certifi/cacert.pem", 282806},
    };
    // Index 49 is the "wx/" entry, and makeSampleApp finds the library that takes up the rest by
    // index 41 in the same way. Adding or removing a line above either of them means changing
    // these numbers.
    std::string& longest = files[49].name;
    std::string stem = "wxmsw32u_propgrid_and_richtext_controls_vc140_x64";
    // Pads the stem until prefix, stem and ".dll" reach 95, then cuts off what is too much. The
    // stem starts at 49 characters, so with the prefix of 3 and the ending of 4 it grows to 89,
    // and the cut to 88 gives 3 + 88 + 4 = 95.
    while (longest.size() + stem.size() + 4 < 95)
        stem += "_x";
    longest += stem.substr(0, 95 - 4 - longest.size()) + ".dll";
    return files;
}

// What one file takes in the stream: its name as two-byte units with a terminating one, 8 bytes
// for the size, then the content. fendral.exe at scale 128 is 9456 bytes long and takes 2 * 12 + 8
// + 9456 = 9488. Counting characters as units holds because the names are plain ASCII.
std::uint64_t recordBytes(const std::string& name, std::uint64_t size)
{
    return 2 * (name.size() + 1) + 8 + size;
}

// Content with the texture of binaries: random stretches, low-entropy stretches and repeats of
// earlier blocks, so that the compressor has real work of every kind.
void writeContent(const std::filesystem::path& path, std::uint64_t size, std::uint64_t seed)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
    // The generator below is an xorshift, which would stay at zero for good if it started there;
    // the + 1 keeps a seed of 0 from doing that.
    std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    constexpr std::size_t block = 64 * 1024;
    std::vector<char> current(block), remembered(block);
    bool haveRemembered = false;
    for (std::uint64_t written = 0; written < size;) {
        // Of eight equally likely modes, 0 gives random bytes, 1 to 5 low-entropy ones, and 6 and
        // 7 a repeat. Until a block has been remembered, 7 gives random bytes instead, while 6
        // repeats the initial block of zeros.
        std::uint64_t mode = next() % 8;
        if (mode < 1 || (mode == 7 && !haveRemembered)) {
            for (std::size_t i = 0; i < block; i += 8) {
                std::uint64_t value = next();
                for (int b = 0; b < 8; ++b)
                    current[i + b] = static_cast<char>(value >> (8 * b));
            }
        } else if (mode < 6) {
            for (std::size_t i = 0; i < block; i += 16) {
                std::uint64_t value = next();
                // Each group of four bits picks one of 16 table entries, so one 64-bit value fills
                // 16 bytes and each byte carries at most four bits of information.
                for (int b = 0; b < 16; ++b)
                    current[i + b] = static_cast<char>("\0\0\0\0\0\0\0\0\x48\x8b\x89\xff\x01\x0f\x85\xe8"[(value >> (4 * b)) & 0xF]);
            }
        } else {
            current = remembered;
            // One flipped bit at a random place breaks the repeat into two long matches. The
            // remembered block stays as it was, so the flips do not add up from one repeat to the
            // next.
            current[next() % block] ^= 1;
        }
        if (mode == 1) {
            remembered = current;
            haveRemembered = true;
        }
        // Blocks are always generated whole and only the last one is cut to fit. A size of 0 skips
        // the loop and leaves an empty file.
        std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(block, size - written));
        out.write(current.data(), static_cast<std::streamsize>(piece));
        written += piece;
    }
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

// Low byte first, as PE headers store their numbers.
void put16(std::string& bytes, std::size_t at, std::uint16_t value)
{
    bytes[at] = static_cast<char>(value & 0xFF);
    bytes[at + 1] = static_cast<char>(value >> 8);
}

} // namespace

std::string programBytes(std::string_view rest, const ProgramHeader& header)
{
    // The PE signature stands right after the 64-byte DOS header, followed by the 20-byte COFF
    // header and the optional header at 0x40 + 4 + 20 = 88. With the 0xF0 bytes of a 64-bit
    // optional header that makes 328 bytes before rest, and 312 for a 32-bit one.
    constexpr std::size_t peOffset = 0x40, coff = peOffset + 4, optional = coff + 20;
    const bool pe32 = header.machine == 0x14c;
    const std::uint16_t optionalSize = pe32 ? 0xE0 : 0xF0;
    std::string bytes(optional + optionalSize, '\0');
    bytes[0] = 'M';
    bytes[1] = 'Z';
    put16(bytes, 0x3c, peOffset);
    // The explicit length keeps the two zero bytes. Without it the string would end after "PE",
    // and replacing four bytes by two would shift everything behind them.
    bytes.replace(peOffset, 4, std::string("PE\0\0", 4));
    put16(bytes, coff, header.machine);
    put16(bytes, coff + 16, optionalSize);
    put16(bytes, coff + 18, header.characteristics);
    put16(bytes, optional, pe32 ? 0x10b : 0x20b);
    // The subsystem field has the same offset in 32-bit and 64-bit optional headers, so no case is
    // needed here.
    put16(bytes, optional + 68, header.subsystem);
    return bytes + std::string(rest);
}

SampleApp makeSampleApp(const std::filesystem::path& dir, unsigned scale)
{
    std::vector<SampleFile> files = sampleFiles();
    std::uint64_t others = 2; // the end marker
    for (SampleFile& file : files) {
        file.size /= scale;
        others += recordBytes(file.name, file.size);
    }
    // Its listed size is 0, so others already holds its name and size field, and what is left is
    // pure content. A longer list makes this file smaller and leaves the total as it was.
    SampleFile& rest = files[41];
    rest.size = (shippedStreamBytes / scale) - others;

    SampleApp app;
    app.mainProgram = files.front().name;
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::filesystem::path path = dir / files[i].name;
        std::filesystem::create_directories(path.parent_path());
        writeContent(path, files[i].size, i + 1);
        if (i == 0) {
            std::string header = programBytes();
            // Opened without trunc, so the headers replace the first bytes and the length already
            // counted stays the same. This holds as long as the scaled main program is at least as
            // long as the headers.
            std::fstream main(path, std::ios::binary | std::ios::in | std::ios::out);
            main.write(header.data(), static_cast<std::streamsize>(header.size()));
            if (!main)
                throw std::runtime_error("cannot write " + path.string());
        }
        ++app.files;
        app.streamBytes += recordBytes(files[i].name, files[i].size);
    }
    // The end marker again, which brings the sum to exactly shippedStreamBytes / scale.
    app.streamBytes += 2;
    // Counted from the disk, so parent folders count too: numpy and numpy/core are two. dir should
    // be empty beforehand, or folders already in it are counted as well.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
        if (entry.is_directory())
            ++app.folders;
    return app;
}

} // namespace talvek::sample
