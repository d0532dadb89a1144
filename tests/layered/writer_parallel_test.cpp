// The layered writer on a file large enough to go through batches of chunks encrypted in
// parallel: the container is byte for byte the one the chunk-by-chunk loop writes under the
// same DT file header, progress comes per chunk in order, and a cancellation, a stream that
// ends early and a write that fails partway give the calls and messages of that loop.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/header.h"
#include "engine/password.h"
#include "engine/unit_pool.h"
#include "layered/format.h"
#include "layered/writer.h"
#include "platform/winformat.h"

namespace zkafe {
namespace {

namespace fs = std::filesystem;

// More than one batch of 64 KiB chunks, and a short last chunk.
constexpr size_t kLargeSize = 6 * 1024 * 1024 + 1000;
// Has to equal the buffer size the engine picks for kLargeSize, which SetUp asserts; the expected
// progress values and extent counts rest on it.
constexpr uint32_t kChunk = 65536;
// Rounded up: 6292456 bytes are 96 full chunks and one of 1000 bytes, so 97.
constexpr size_t kChunks = (kLargeSize + kChunk - 1) / kChunk;
constexpr const char* kPassword = "Parallel chunks 7";

// Logger that keeps each message as one line for the tests to search. The formatted variants are
// expanded first, so a test can look for the final text; error codes passed separately are
// dropped.
class Lines : public ILogger {
  public:
    void Log(const char*, uint32_t, const char* text) override { lines.push_back(text); }
    void LogWin32Error(const char*, uint32_t, const char* context) override {
        lines.push_back(context);
    }
    void LogComError(const char*, uint32_t, const char* context) override {
        lines.push_back(context);
    }
    void LogComException(const char*, const char* function, const ComError&) override {
        lines.push_back(function);
    }
    uint32_t GetLogLevel() override { return 5; }
    void LogFormatV(const char*, uint32_t, const char* format,
                    std::span<const zkplat::FmtArg> args) override {
        lines.push_back(zkplat::WinFormatV(format, args));
    }
    void LogWin32ErrorFormatV(const char*, uint32_t, const char* format,
                              std::span<const zkplat::FmtArg> args) override {
        lines.push_back(zkplat::WinFormatV(format, args));
    }
    void LogComErrorFormatV(const char*, uint32_t, const char* format,
                            std::span<const zkplat::FmtArg> args) override {
        lines.push_back(zkplat::WinFormatV(format, args));
    }
    void LogWin32ErrorIn(const char*, const char* function, uint32_t, const char*) override {
        lines.push_back(function);
    }
    // Counts the lines that contain the text, not its occurrences, so a line holding it twice
    // counts once.
    size_t Count(const std::string& part) const {
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
            return l.find(part) != std::string::npos;
        }));
    }
    std::string Dump() const {
        std::string out;
        for (const auto& l : lines) out += l + "\n";
        return out;
    }
    std::vector<std::string> lines;
};

// Records each progress call and can ask for cancellation at a chosen one.
class Progress : public IProgressSink {
  public:
    // cancelAt counts calls from 1. The default 0 never cancels, because a call is recorded before
    // the comparison and the count is then at least 1.
    explicit Progress(size_t cancelAt = 0) : cancelAt_(cancelAt) {}
    uint32_t ProgressRoutine(uint32_t totalLow, uint32_t totalHigh, uint32_t doneLow,
                             uint32_t doneHigh, const char*) override {
        // The high half is widened to 64 bits before the shift; shifting the 32-bit value by 32
        // would be undefined.
        totals.push_back(totalLow | uint64_t{totalHigh} << 32);
        done.push_back(doneLow | uint64_t{doneHigh} << 32);
        return done.size() == cancelAt_ ? 1 : 0;
    }
    std::vector<uint64_t> totals, done;

  private:
    size_t cancelAt_;
};

// A file that cannot be opened yields an empty vector, not an error, so callers first assert that
// the write succeeded.
std::vector<uint8_t> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Provides a random source file in its own temporary folder and one DT file header that both ways
// of writing share. The containers can be compared byte for byte only because that header is
// reused.
class LayeredParallelTest : public testing::Test {
  protected:
    void SetUp() override {
        // This is the only place where the engine is given the logger; Encrypt passes none, yet
        // its messages arrive in logger_.
        ASSERT_TRUE(InitializeServerKey(&logger_));
        ClearPasswords();
        ASSERT_TRUE(AddPassword(kPassword));
        ASSERT_EQ(CreateDtFileHeader(kPassword, &dt_), 0u);
        // Drops whatever setup logged, so that a test can require an empty log.
        logger_.lines.clear();
        const char* tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/lparallel-XXXXXX";
        // mkdtemp replaces the X characters in place, so the folder name may be read from pattern
        // only after the call.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        source_ = dir_ + "/large.bin";
        // The fixed seed makes the source the same in each run.
        std::mt19937 rng(11);
        plain_.resize(kLargeSize);
        for (auto& b : plain_) b = static_cast<uint8_t>(rng());
        // The temporary stream is closed at the end of this statement, so the whole file is
        // written out before a test reads it.
        std::ofstream(source_, std::ios::binary)
            .write(reinterpret_cast<const char*>(plain_.data()),
                   static_cast<std::streamsize>(plain_.size()));
        // These two guard the tests' premise: with another chunk size the expected counts would be
        // wrong, and without pool workers for the 1536 whole units nothing would run in parallel.
        ASSERT_EQ(BufferSizeForFileSize(kLargeSize), kChunk);
        ASSERT_GT(UnitPool::WorkersFor(kLargeSize / 4096), 0u);
    }
    void TearDown() override {
        ResetEngineState();
        ClearPasswords();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    bool Encrypt(const std::string& destination, IProgressSink* progress) {
        return _EncryptFile(source_.c_str(), destination.c_str(), dt_.data(),
                            static_cast<uint32_t>(dt_.size()), progress, nullptr);
    }

    // The container as the chunk-by-chunk loop writes it, through the context's own steps.
    void SerialReference(const std::string& destination) {
        // The steps must keep this order, since the file's layout follows from it: leading zeros,
        // then the data chunks, then what Flush writes. A failed ASSERT here leaves only this
        // helper, so the caller wraps it in ASSERT_NO_FATAL_FAILURE.
        LfsEncContext context(source_, destination, nullptr);
        ASSERT_TRUE(context.AllocateBuffer(BufferSizeForFileSize(kLargeSize)));
        context.SetSourceFileSize(kLargeSize);
        ASSERT_EQ(context.CreateDestination(), 0u);
        ASSERT_EQ(context.SetDtFileHeader(dt_.data(), static_cast<uint32_t>(dt_.size()), nullptr),
                  0u);
        ASSERT_EQ(context.WriteEmptySpace(lfs::kLeadingZeroBytes), 0u);
        size_t index = 0;
        ASSERT_EQ(context.AddStream(u"", true, &index), 0u);
        for (size_t at = 0; at < plain_.size(); at += kChunk) {
            const auto n = static_cast<uint32_t>(std::min<size_t>(kChunk, plain_.size() - at));
            // One call per chunk, each finished before the next begins, which makes this the
            // sequential reference.
            ASSERT_EQ(context.EncryptAndWriteData(index, plain_.data() + at, n), 0u);
        }
        ASSERT_EQ(context.AddEmptyExtents(index, lfs::kReserveExtents), 0u);
        ASSERT_EQ(context.Flush(), 0u);
    }

    Lines logger_;
    std::vector<uint8_t> dt_;
    std::string dir_, source_;
    std::vector<uint8_t> plain_;
};

TEST_F(LayeredParallelTest, ContainerIsTheChunkByChunkOneAndProgressComesPerChunk) {
    const std::string batched = dir_ + "/batched.vv", serial = dir_ + "/serial.vv";
    Progress progress;
    ASSERT_TRUE(Encrypt(batched, &progress)) << logger_.Dump();
    ASSERT_NO_FATAL_FAILURE(SerialReference(serial));
    const auto a = ReadAll(batched), b = ReadAll(serial);
    ASSERT_EQ(a.size(), b.size());
    EXPECT_TRUE(a == b) << "the batched container differs from the chunk-by-chunk one";

    ASSERT_EQ(progress.done.size(), kChunks);
    for (size_t i = 0; i < kChunks; ++i) {
        // The running total is capped at the file size: the first call reports 65536, the 96th
        // 6291456, and the 97th 6292456 instead of 6356992.
        ASSERT_EQ(progress.done[i], std::min<uint64_t>((i + 1) * kChunk, kLargeSize)) << i;
        ASSERT_EQ(progress.totals[i], kLargeSize);
    }
    EXPECT_TRUE(logger_.lines.empty()) << logger_.Dump();
}

TEST_F(LayeredParallelTest, CancellationInALaterBatchStopsAtThatChunk) {
    const std::string destination = dir_ + "/cancelled.vv";
    Progress progress(70);  // a chunk of the second batch
    EXPECT_FALSE(Encrypt(destination, &progress));
    // The cancelling call is itself recorded, so exactly 70 entries mean that no later chunk was
    // reported, even if it had already been encrypted in the same batch.
    EXPECT_EQ(progress.done.size(), 70u);
    EXPECT_FALSE(fs::exists(destination));
}

// A stream asked for more bytes than the file holds: the short chunk is taken, the read
// after it finds nothing, and the stream fails with the end-of-file message.
TEST_F(LayeredParallelTest, StreamThatEndsEarlyFailsAfterItsLastChunk) {
    const std::string destination = dir_ + "/short.vv";
    Progress progress;
    LfsEncContext context(source_, destination, &progress);
    ASSERT_TRUE(context.AllocateBuffer(kChunk));
    ASSERT_EQ(context.CreateDestination(), 0u);
    ASSERT_EQ(context.SetDtFileHeader(dt_.data(), static_cast<uint32_t>(dt_.size()), nullptr), 0u);
    // 6492456 bytes would take 100 chunks, so the loop still expects data when the file runs out
    // after 97.
    const uint64_t claimed = kLargeSize + 200000;
    EXPECT_FALSE(EncryptStream(&context, source_, "", claimed));
    // The read that finds nothing is reported too, as a 98th call that repeats the total of the
    // 97th.
    ASSERT_EQ(progress.done.size(), kChunks + 1);
    EXPECT_EQ(progress.done[kChunks - 1], kLargeSize);
    EXPECT_EQ(progress.done[kChunks], kLargeSize);
    EXPECT_EQ(context.Record(0).dataLength, kLargeSize);
    // Only the allocated length is rounded to units: 6292456 becomes 6295552, which is 1537 units
    // of 4096.
    EXPECT_EQ(context.Record(0).allocatedLength, (kLargeSize + 4095) / 4096 * 4096);
    // The data extents, the zero-length one of the empty read, and the reserve extents.
    EXPECT_EQ(context.ExtentCount(), kChunks + 1 + lfs::kReserveExtents);
    EXPECT_EQ(logger_.Count(zkplat::WinFormat("[zkafe::EncryptStream]* End of File Reached in "
                                              "File %s. Actual Length:%I64d Expected Length:%I64d",
                                              source_, kLargeSize, claimed)),
              1u)
        << logger_.Dump();
    // EncryptStream was driven directly on this context, so the test closes the destination itself
    // before TearDown removes the folder.
    context.CloseDestination();
}

// A write that fails inside a batch: the chunks before it are counted and reported, the one
// that does not fit fails with the writer's messages, and no container remains.
TEST_F(LayeredParallelTest, WriteFailingInsideABatchReportsTheChunkThatFailed) {
    const std::string destination = dir_ + "/full.vv";
    constexpr size_t kFitting = 40;
    Progress progress;
    bool ok = true;
    {
        rlimit old{};
        getrlimit(RLIMIT_FSIZE, &old);
        // Exceeding the file size limit raises SIGXFSZ, which ends the process by default; with
        // the signal ignored, the write fails with an error that the writer can report.
        const auto handler = signal(SIGXFSZ, SIG_IGN);
        rlimit limit = old;
        // Leaves room for the leading zeros, 40 chunks and 100 bytes more, so the 41st chunk is
        // the first that does not fit. Only the soft limit is lowered, so it can be raised again
        // without privileges.
        limit.rlim_cur = lfs::kLeadingZeroBytes + kFitting * kChunk + 100;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        ok = Encrypt(destination, &progress);
        // The limit holds for every file the process writes, so it is restored before the checks
        // below can produce output.
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, handler);
    }
    EXPECT_FALSE(ok);
    // The 41st chunk failed and must not be reported as done.
    EXPECT_EQ(progress.done.size(), kFitting);
    // Each layer adds its own message once, from the chunk write through the stream to the list of
    // streams, so a count of 2 would mean that a failure was handled twice.
    EXPECT_EQ(logger_.Count("[zkafe::LfsEncContext::EncryptAndWriteData]* WriteStream returned"),
              1u)
        << logger_.Dump();
    EXPECT_EQ(logger_.Count("[zkafe::EncryptStream]* Cannot Encrypt and Write to  File"), 1u);
    EXPECT_EQ(logger_.Count("[zkafe::EncryptStreams]* Failure when encrypting main stream"), 1u);
    EXPECT_FALSE(fs::exists(destination));
}

}  // namespace
}  // namespace zkafe
