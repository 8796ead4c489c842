/*
 * Packs an entry record stream into the attached-data layout. The append functions produce record
 * headers and the end marker; FramedWriter takes the whole stream, cuts it at computed offsets and
 * hands each part to a FrameWriter of its own, which drives one zstd context and writes compressed
 * bytes out as they come. The signature and trailer stay outside both writers: wrapContainer adds
 * them around finished frames, and containerTrailer needs the byte total that finish() returns.
 */
#include "container.h"

#include <algorithm>
#include <ostream>
#include <sstream>
#include <thread>
// The window bounds are in the library's advanced section.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

namespace talvek {

namespace {

void appendLittleEndian(std::string& out, std::uint64_t value, int bytes)
{
    // Lowest byte first whatever the host's byte order: 0x0102 in 2 bytes gives 02 01. Higher bits
    // are dropped.
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void check(std::size_t result, const char* what)
{
    if (ZSTD_isError(result))
        throw Error(Fault::badInput, std::string("zstd ") + what + ": " + ZSTD_getErrorName(result));
}

} // namespace

void appendEntryHeader(std::string& stream, std::u16string_view name, std::uint64_t size)
{
    // The reader ends a name at its first zero unit and takes an empty name for the end of the
    // stream, so the name must be non-empty and hold no zero unit.
    for (char16_t unit : name)
        appendLittleEndian(stream, unit, 2);
    appendLittleEndian(stream, 0, 2);
    appendLittleEndian(stream, size, 8);
}

void appendEndMarker(std::string& stream)
{
    appendLittleEndian(stream, 0, 2);
}

int chooseWindowLog(std::uint64_t contentSize, const CompressionSettings& settings)
{
    // An explicit value is returned unchecked; the FrameWriter constructor holds it to the allowed
    // range.
    if (settings.windowLog != 0)
        return settings.windowLog;
    int cap = settings.defaultWindowLogCap;
    int log = ZSTD_WINDOWLOG_MIN;
    // Stops at the first power of two that holds the content: 5000 bytes pass 4096 and settle on
    // 8192, log 13. With a cap of 23, 1 GiB gets an 8 MiB window.
    while (log < cap && (std::uint64_t{1} << log) < contentSize)
        ++log;
    return log;
}

struct FrameWriter::Context {
    ZSTD_CCtx* cctx = nullptr;
};

std::uint64_t chooseFrameCount(std::uint64_t contentSize, const CompressionSettings& settings)
{
    std::uint64_t frames = settings.frames != 0 ? settings.frames
                                                : (contentSize + contract::defaultFrameBytes - 1) / contract::defaultFrameBytes;
    // Empty content brings the minimum down to 0; the outer max restores the one frame that
    // startFrame needs as its divisor.
    return std::max<std::uint64_t>(1, std::min({frames, contentSize, contract::maxFrameCount}));
}

FrameWriter::FrameWriter(std::ostream& out, std::uint64_t contentSize, const CompressionSettings& settings,
                         bool recordContentSize)
    : out_(out), context_(new Context)
{
    int windowLog = chooseWindowLog(contentSize, settings);
    if (windowLog < ZSTD_WINDOWLOG_MIN || windowLog > maxWindowLog) {
        // A throwing constructor never reaches the destructor, so the failing paths here release
        // the context themselves.
        delete context_;
        throw Error(Fault::badInput, "window log " + std::to_string(windowLog) + " is outside " +
                                     std::to_string(ZSTD_WINDOWLOG_MIN) + ".." + std::to_string(maxWindowLog));
    }
    context_->cctx = ZSTD_createCCtx();
    if (context_->cctx == nullptr) {
        delete context_;
        throw Error(Fault::badInput, "zstd: cannot create a compression context");
    }
    ZSTD_CCtx* cctx = context_->cctx;
    // hardware_concurrency may return 0 when the core count is unknown; zero workers would select
    // the single-threaded mode.
    unsigned threads = settings.threads != 0 ? settings.threads : std::max(1u, std::thread::hardware_concurrency());
    // One per core, on machines with more cores than the library takes workers.
    if (settings.threads == 0)
        threads = std::min(threads, static_cast<unsigned>(ZSTD_cParam_getBounds(ZSTD_c_nbWorkers).upperBound));
    try {
        check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, settings.level), "level");
        check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, windowLog), "window log");
        check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_enableLongDistanceMatching, settings.longDistanceMatching ? 1 : 0),
              "long distance matching");
        check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, settings.checksum ? 1 : 0), "checksum");
        // The launcher learns the end from the entry stream, not from the frame header; the
        // frames of a cut stream name their sizes, which the launcher checks against its plan.
        check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, recordContentSize ? 1 : 0), "content size flag");
        if (recordContentSize)
            check(ZSTD_CCtx_setPledgedSrcSize(cctx, contentSize), "content size");
        // With at least one worker the frame is the same whatever the number of workers; a
        // single-threaded context would cut it differently.
        check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_nbWorkers, static_cast<int>(threads)), "workers");
    } catch (...) {
        ZSTD_freeCCtx(cctx);
        delete context_;
        throw;
    }
    buffer_.resize(ZSTD_CStreamOutSize());
}

FrameWriter::~FrameWriter()
{
    ZSTD_freeCCtx(context_->cctx);
    delete context_;
}

void FrameWriter::drive(std::string_view bytes, int mode)
{
    ZSTD_inBuffer input{bytes.data(), bytes.size(), 0};
    for (;;) {
        ZSTD_outBuffer output{buffer_.data(), buffer_.size(), 0};
        std::size_t remaining =
            ZSTD_compressStream2(context_->cctx, &output, &input, static_cast<ZSTD_EndDirective>(mode));
        check(remaining, "compression");
        out_.write(buffer_.data(), static_cast<std::streamsize>(output.pos));
        if (!out_)
            throw Error(Fault::io, "cannot write the compressed stream");
        written_ += output.pos;
        // While continuing, the call is over once the input is taken, though the library may still
        // hold data back. When ending, only a result of 0 says that everything has been flushed.
        bool done = mode == ZSTD_e_end ? remaining == 0 : input.pos == input.size;
        if (done)
            return;
    }
}

void FrameWriter::write(std::string_view bytes)
{
    drive(bytes, ZSTD_e_continue);
}

std::uint64_t FrameWriter::finish()
{
    // Flushes what the library still holds and closes the frame, so it belongs once, after the
    // last write.
    drive({}, ZSTD_e_end);
    return written_;
}

// Keeps references to out and settings; both must outlive the writer, since startFrame uses them
// again at each cut.
FramedWriter::FramedWriter(std::ostream& out, std::uint64_t contentSize, const CompressionSettings& settings)
    : out_(out), settings_(settings), contentSize_(contentSize), frames_(chooseFrameCount(contentSize, settings))
{
    startFrame();
}

// Frame k holds the stream from k * size / frames up to (k + 1) * size / frames: all frames within
// one byte of each other in size, and none empty.
void FramedWriter::startFrame()
{
    // The 128-bit product cannot overflow. With 10 bytes in 3 frames the ends are 3, 6 and 10, so
    // the frames hold 3, 3 and 4 bytes.
    frameEnd_ = frames_ == 1 ? contentSize_
                             : static_cast<std::uint64_t>((static_cast<unsigned __int128>(contentSize_) * (frame_ + 1)) / frames_);
    writer_ = std::make_unique<FrameWriter>(out_, frameEnd_ - position_, settings_, frames_ > 1);
}

void FramedWriter::write(std::string_view bytes)
{
    while (!bytes.empty()) {
        // A full frame is closed only when more bytes arrive, and the last one is left to
        // finish().
        if (position_ == frameEnd_ && frame_ + 1 < frames_) {
            written_ += writer_->finish();
            ++frame_;
            startFrame();
        }
        std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), frameEnd_ - position_));
        // Past the stated size the last frame takes the rest, and the library refuses it.
        if (piece == 0)
            piece = bytes.size();
        writer_->write(bytes.substr(0, piece));
        position_ += piece;
        bytes.remove_prefix(piece);
    }
}

std::uint64_t FramedWriter::finish()
{
    // Each FrameWriter counts from zero, so the last frame's count is added to the sum of the
    // closed ones.
    return written_ + writer_->finish();
}

std::string containerTrailer(std::uint64_t frameBytes)
{
    std::string trailer;
    appendLittleEndian(trailer, 0, 4);
    // The field states how many bytes precede it: the signature, the frames and the 4 zero bytes
    // just written. ContainerReader::finish computes the same sum.
    appendLittleEndian(trailer, sizeof contract::attachedDataSignature + frameBytes + 4, 8);
    return trailer;
}

std::string compressFrame(std::string_view content, const CompressionSettings& settings)
{
    std::ostringstream out;
    FrameWriter writer(out, content.size(), settings);
    writer.write(content);
    writer.finish();
    return std::move(out).str();
}

std::string wrapContainer(std::string_view frame)
{
    std::string container(contract::attachedDataSignature, sizeof contract::attachedDataSignature);
    container.append(frame);
    container += containerTrailer(frame.size());
    return container;
}

} // namespace talvek
