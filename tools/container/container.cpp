#include "container.h"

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
    if (settings.windowLog != 0)
        return settings.windowLog;
    int cap = settings.defaultWindowLogCap;
    int log = ZSTD_WINDOWLOG_MIN;
    while (log < cap && (std::uint64_t{1} << log) < contentSize)
        ++log;
    return log;
}

struct FrameWriter::Context {
    ZSTD_CCtx* cctx = nullptr;
};

FrameWriter::FrameWriter(std::ostream& out, std::uint64_t contentSize, const CompressionSettings& settings)
    : out_(out), context_(new Context)
{
    int windowLog = chooseWindowLog(contentSize, settings);
    if (windowLog < ZSTD_WINDOWLOG_MIN || windowLog > maxWindowLog) {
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
        // The launcher learns the end from the entry stream, not from the frame header.
        check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0), "content size flag");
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
    drive({}, ZSTD_e_end);
    return written_;
}

std::string containerTrailer(std::uint64_t frameBytes)
{
    std::string trailer;
    appendLittleEndian(trailer, 0, 4);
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
