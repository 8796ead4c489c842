// Payloads at scale: ten thousand files in more directories than the created-directory cache
// holds, and a single entry beyond 4 GiB, each in one frame and cut into frames that several
// threads unpack. Each run's child sleeps long enough for the unpacked tree to be checked on disk
// while it runs; afterwards the tree must be gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <thread>
#include <zstd.h>

#include "scene.h"

namespace {

using namespace talvek::test;
using Clock = std::chrono::steady_clock;

// A launcher run in the background whose child is asleep while the test looks at its tree.
class SleepingRun {
public:
    SleepingRun(const Scene& scene, unsigned sleepMs, std::uint32_t exitCode) : started_(Clock::now())
    {
        WineJob job = scene.job(scene.exe());
        job.set("TALVEK_PROBE_SLEEP_MS", std::to_string(sleepMs));
        job.set("TALVEK_PROBE_EXIT", std::to_string(exitCode));
        job.timeoutMs = 600000;
        run_ = std::async(std::launch::async, runUnderWine, job);
        sleepMs_ = sleepMs;
        exitCode_ = exitCode;
    }

    // Waits until the child has written its report (it sleeps from then on): empty then, or how
    // the run ended first. The report is complete once it ends a line and has stopped growing.
    std::string awaitChild(const Scene& scene)
    {
        std::uintmax_t lastSize = 0;
        while (run_.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
            if (!fs::exists(scene.report()))
                continue;
            if (childSeen_ == Clock::time_point{}) {
                childSeen_ = Clock::now();
                sleepEnds_ = childSeen_ + std::chrono::milliseconds(sleepMs_);
            }
            std::string text = readFile(scene.report());
            if (!text.empty() && text.back() == '\n' && text.size() == lastSize)
                return {};
            lastSize = text.size();
        }
        // A run that could not be started at all throws here, with wine's own account.
        WineRun result = run_.get();
        char status[16];
        std::snprintf(status, sizeof status, "0x%08X", result.status);
        return std::string("the run ended before the child reported") + (result.timedOut ? ", timed out" : "") +
               ", status " + status + ", after " +
               std::to_string(std::chrono::duration<double>(Clock::now() - started_).count()) + " s; stdout \"" +
               result.out + "\", stderr \"" + result.err + "\"";
    }
    double secondsToChild() const { return std::chrono::duration<double>(childSeen_ - started_).count(); }
    // Lets the child wake and end. What the test saw must have been the live tree (the child
    // still asleep); then the run ends with the child's code, prints nothing, and leaves nothing.
    void expectCleanEnd(const Scene& scene)
    {
        EXPECT_LT(Clock::now() + std::chrono::milliseconds(500), sleepEnds_)
            << "the check took longer than the child slept; raise its sleep";
        WineRun result = run_.get();
        ended_ = Clock::now();
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.status, exitCode_);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(fileTree(scene.temp()), std::vector<std::string>{});
        EXPECT_EQ(scene.strayWrites(result.pid), std::vector<std::string>{});
    }
    // From the end of the child's sleep to the launcher's end: mostly the removal of the tree.
    double secondsAfterChild() const { return std::chrono::duration<double>(ended_ - sleepEnds_).count(); }

private:
    Clock::time_point started_, childSeen_{}, sleepEnds_ = Clock::time_point::max(), ended_;
    unsigned sleepMs_ = 0;
    std::uint32_t exitCode_ = 0;
    std::future<WineRun> run_;
};

// A frame compressed on one thread: the container writer always uses worker threads, which for
// gigabytes of zeros is several times slower than a plain single-threaded context. A frame of a
// cut stream names its content size.
class ZeroRunFrame {
public:
    explicit ZeroRunFrame(std::uint64_t contentSize = 0) : context_(ZSTD_createCCtx()), buffer_(ZSTD_CStreamOutSize(), '\0')
    {
        ZSTD_CCtx_setParameter(context_, ZSTD_c_compressionLevel, 1);
        ZSTD_CCtx_setParameter(context_, ZSTD_c_windowLog, talvek::maxWindowLog);
        ZSTD_CCtx_setParameter(context_, ZSTD_c_contentSizeFlag, contentSize != 0 ? 1 : 0);
        if (contentSize != 0)
            ZSTD_CCtx_setPledgedSrcSize(context_, contentSize);
    }
    ~ZeroRunFrame() { ZSTD_freeCCtx(context_); }
    ZeroRunFrame(const ZeroRunFrame&) = delete;
    ZeroRunFrame& operator=(const ZeroRunFrame&) = delete;

    void add(std::string_view bytes) { drive(bytes, ZSTD_e_continue); }
    std::string finish()
    {
        drive({}, ZSTD_e_end);
        return std::move(frame_);
    }

private:
    void drive(std::string_view bytes, ZSTD_EndDirective mode)
    {
        ZSTD_inBuffer input{bytes.data(), bytes.size(), 0};
        std::size_t remaining = 0;
        do {
            ZSTD_outBuffer output{buffer_.data(), buffer_.size(), 0};
            remaining = ZSTD_compressStream2(context_, &output, &input, mode);
            if (ZSTD_isError(remaining))
                throw std::runtime_error(std::string("zstd: ") + ZSTD_getErrorName(remaining));
            frame_.append(buffer_.data(), output.pos);
        } while (mode == ZSTD_e_end ? remaining != 0 : input.pos < input.size);
    }

    ZSTD_CCtx* context_;
    std::string buffer_;
    std::string frame_;
};

// A stream of known size as ZeroRunFrames cut at the given offsets, as it is produced.
class CutStream {
public:
    CutStream(std::uint64_t size, std::vector<std::uint64_t> cuts) : size_(size), cuts_(std::move(cuts))
    {
        cuts_.push_back(size);
        start();
    }

    void add(std::string_view bytes)
    {
        while (!bytes.empty()) {
            if (position_ == cuts_[frame_]) {
                frames_ += frameWriter_->finish();
                ++frame_;
                start();
            }
            std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), cuts_[frame_] - position_));
            frameWriter_->add(bytes.substr(0, piece));
            position_ += piece;
            bytes.remove_prefix(piece);
        }
    }
    std::string finish() { return frames_ + frameWriter_->finish(); }

private:
    void start()
    {
        std::uint64_t from = frame_ == 0 ? 0 : cuts_[frame_ - 1];
        // One frame is the single frame of old, without a content size.
        frameWriter_ = std::make_unique<ZeroRunFrame>(cuts_.size() == 1 ? 0 : cuts_[frame_] - from);
    }

    std::uint64_t size_;
    std::vector<std::uint64_t> cuts_;
    std::size_t frame_ = 0;
    std::uint64_t position_ = 0;
    std::string frames_;
    std::unique_ptr<ZeroRunFrame> frameWriter_;
};

class Scale : public ::testing::TestWithParam<bool> {};

std::string framing(const ::testing::TestParamInfo<bool>& info)
{
    return info.param ? "InFrames" : "InOneFrame";
}

std::string linuxPath(const std::string& windows)
{
    std::string path = windows.substr(2);
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

std::string twoDigits(int value)
{
    return std::string(1, static_cast<char>('0' + value / 10)) + static_cast<char>('0' + value % 10);
}

TEST_P(Scale, TenThousandFilesInMoreDirectoriesThanTheCacheHolds)
{
    constexpr int packages = 40, modules = 28, filesPerModule = 8, files = 10000;
    struct Planned {
        std::string name;
        std::string data;
    };
    std::vector<Planned> planned;
    std::vector<std::string> leaves;
    for (int p = 0; p < packages; ++p)
        for (int m = 0; m < modules; ++m)
            leaves.push_back("pkg" + twoDigits(p) + "\\mod" + twoDigits(m));
    auto add = [&](const std::string& leaf, int index) {
        std::string data = "file " + std::to_string(index) + "\n" + std::string(static_cast<std::size_t>(index % 61), 'a' + index % 26);
        planned.push_back({leaf + "\\f" + std::to_string(index) + ".txt", data});
    };
    for (const std::string& leaf : leaves)
        for (int f = 0; f < filesPerModule; ++f)
            add(leaf, static_cast<int>(planned.size()));
    // A second pass from the last directory back: those made after the cache filled are asked of
    // the system again, the early ones are found in the cache.
    for (auto leaf = leaves.rbegin(); planned.size() + 1 < files; ++leaf)
        add(*leaf, static_cast<int>(planned.size()));
    ASSERT_EQ(planned.size() + 1, static_cast<std::size_t>(files));
    ASSERT_GT(leaves.size() + packages, 1024u);

    std::vector<TestEntry> entries;
    std::vector<std::string> expectedReport = {"probe.exe " + std::to_string(probeBytes().size())};
    for (const Planned& file : planned) {
        entries.push_back({std::u16string(file.name.begin(), file.name.end()), file.data});
        expectedReport.push_back(file.name + " " + std::to_string(file.data.size()));
    }
    std::sort(expectedReport.begin(), expectedReport.end());

    Scene scene("talvek-scale");
    if (GetParam()) {
        std::vector<TestEntry> all{{u"probe.exe", probeBytes()}};
        all.insert(all.end(), entries.begin(), entries.end());
        const std::string stream = entryStream(all);
        std::vector<std::size_t> cuts;
        for (std::size_t frame = 1; frame < 6; ++frame)
            cuts.push_back(stream.size() * frame / 6);
        makeLauncher(scene.exe(), framedContainer(stream, cuts));
    } else {
        makeProbeLauncher(scene.exe(), entries);
    }
    SleepingRun run(scene, 5000, 61);
    ASSERT_EQ(run.awaitChild(scene), "");
    auto report = scene.probeReport();
    EXPECT_EQ(reportValues(report, "file"), expectedReport);

    // Every file's bytes on disk, and every directory, while the child runs.
    fs::path target = fs::path(linuxPath(reportValue(report, "self"))).parent_path();
    std::size_t wrong = 0;
    for (const Planned& file : planned) {
        std::string relative = file.name;
        std::replace(relative.begin(), relative.end(), '\\', '/');
        if (readFile(target / relative) != file.data)
            ++wrong;
    }
    EXPECT_EQ(wrong, 0u);
    std::size_t directories = 0;
    for (const auto& entry : fs::recursive_directory_iterator(target))
        directories += entry.is_directory() ? 1 : 0;
    EXPECT_EQ(directories, leaves.size() + packages);
    run.expectCleanEnd(scene);
    std::cout << "[figures] scale: " << files << " files in " << directories << " directories unpacked in "
              << run.secondsToChild() << " s (wine start and child start included), removed in "
              << run.secondsAfterChild() << " s\n";
}

TEST_P(Scale, EntryLargerThan4GiBKeepsItsSizeAndTheRecordsAfterIt)
{
    const std::uint64_t bigSize = (std::uint64_t{1} << 32) + 65536 + 17;
    const std::string tail = "end of the big one";
    const std::string after = "the record after the big entry";
    Scene scene("talvek-scale");
    const fs::space_info room = fs::space(scene.temp());
    if (room.available < 2 * bigSize)
        GTEST_SKIP() << "needs " << 2 * bigSize << " bytes free below " << scene.temp() << ", has " << room.available;

    // The entry stream, compressed as it is produced: the .exe stays small.
    std::string head = entryStream({{u"probe.exe", probeBytes()}}, false);
    talvek::appendEntryHeader(head, u"big\\zeros.bin", bigSize);
    std::string rest = tail;
    talvek::appendEntryHeader(rest, u"after.txt", after.size());
    rest += after;
    talvek::appendEndMarker(rest);
    auto compressionStart = Clock::now();
    // In frames: one ends inside the big entry's header, one exactly at its 4 GiB mark, one just
    // before its end.
    // The big entry's last bytes are the tail, which `rest` begins with.
    const std::uint64_t streamSize = head.size() + bigSize - tail.size() + rest.size();
    std::vector<std::uint64_t> cuts;
    if (GetParam())
        cuts = {head.size() - 5, head.size() + (std::uint64_t{1} << 32), head.size() + bigSize - 3};
    CutStream frame(streamSize, cuts);
    frame.add(head);
    const std::string zeros(1 << 20, '\0');
    for (std::uint64_t left = bigSize - tail.size(); left > 0;) {
        std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
        frame.add(std::string_view(zeros).substr(0, piece));
        left -= piece;
    }
    frame.add(rest);
    const std::string compressed = frame.finish();
    double compressionSeconds = std::chrono::duration<double>(Clock::now() - compressionStart).count();
    makeLauncher(scene.exe(), talvek::wrapContainer(compressed));
    EXPECT_LT(fs::file_size(scene.exe()), 8u << 20);

    SleepingRun run(scene, 5000, 0x4000);
    ASSERT_EQ(run.awaitChild(scene), "");
    auto report = scene.probeReport();
    EXPECT_EQ(reportValues(report, "file"),
              (std::vector<std::string>{"after.txt " + std::to_string(after.size()), "big\\zeros.bin " + std::to_string(bigSize),
                                        "probe.exe " + std::to_string(probeBytes().size())}));
    fs::path target = fs::path(linuxPath(reportValue(report, "self"))).parent_path();
    EXPECT_EQ(fs::file_size(target / "big" / "zeros.bin"), bigSize);
    {
        std::ifstream big(target / "big" / "zeros.bin", std::ios::binary);
        big.seekg(static_cast<std::streamoff>(bigSize - tail.size() - 8));
        std::string end(tail.size() + 8, '?');
        big.read(end.data(), static_cast<std::streamsize>(end.size()));
        EXPECT_EQ(end, std::string(8, '\0') + tail);
        // A size cut to 32 bits would have ended the entry here.
        big.seekg(static_cast<std::streamoff>(bigSize & 0xFFFFFFFF));
        std::string cut(4, '?');
        big.read(cut.data(), 4);
        EXPECT_EQ(cut, std::string(4, '\0'));
    }
    EXPECT_EQ(readFile(target / "after.txt"), after);
    run.expectCleanEnd(scene);
    std::cout << "[figures] scale: one entry of " << bigSize << " bytes from a " << fs::file_size(scene.exe())
              << "-byte .exe (compressed in " << compressionSeconds << " s), unpacked in " << run.secondsToChild()
              << " s, removed in " << run.secondsAfterChild() << " s\n";
}

INSTANTIATE_TEST_SUITE_P(Frames, Scale, ::testing::Bool(), framing);

} // namespace
