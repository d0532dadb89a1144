// The layered writer's source side. The chunk size for a source of each size; and a file
// large enough to go through batches of chunks encrypted in parallel: the container is byte
// for byte the one the chunk-by-chunk loop writes under the same DT file header, progress
// comes per chunk in order, and a cancellation, a stream that ends early and a write that
// fails partway give the calls and messages of that loop.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/header.h"
#include "engine/password.h"
#include "engine/unit_pool.h"
#include "layered/format.h"
#include "layered/writer.h"
#include "platform/winformat.h"
#include "support/bytes.h"
#include "support/file_bytes.h"
#include "support/recording_logger.h"
#include "support/recording_progress.h"
#include "support/temp_folder.h"

namespace zkafe {
namespace {

namespace fs = std::filesystem;
using test::RandomBytes;
using test::ReadFile;
using test::RecordingLogger;
using test::RecordingProgress;
using test::TempFolder;
using test::WriteFile;

struct ChunkRow {
    const char* name;
    int64_t size;
    uint32_t chunk;
};

class ChunkSizeTable : public testing::TestWithParam<ChunkRow> {};

TEST_P(ChunkSizeTable, Row) {
    EXPECT_EQ(BufferSizeForFileSize(GetParam().size), GetParam().chunk);
}

INSTANTIATE_TEST_SUITE_P(
    Edges, ChunkSizeTable,
    testing::Values(ChunkRow{"Empty", 0, 4096}, ChunkRow{"Negative", -1, 4096},
                    ChunkRow{"Below100000", 99999, 4096}, ChunkRow{"At100000", 100000, 8192},
                    ChunkRow{"Below500000", 499999, 8192}, ChunkRow{"At500000", 500000, 16384},
                    ChunkRow{"Below1000000", 999999, 16384}, ChunkRow{"At1000000", 1000000, 32768},
                    ChunkRow{"Below5000000", 4999999, 32768}, ChunkRow{"At5000000", 5000000, 65536},
                    ChunkRow{"BelowMax", INT64_MAX - 1, 65536}, ChunkRow{"Max", INT64_MAX, 4096}),
    [](const testing::TestParamInfo<ChunkRow>& info) { return info.param.name; });

// More than one batch of 64 KiB chunks, and a short last chunk.
constexpr size_t kLargeSize = 6 * 1024 * 1024 + 1000;
constexpr uint32_t kChunk = 65536;
constexpr size_t kChunks = (kLargeSize + kChunk - 1) / kChunk;
constexpr const char* kPassword = "Parallel chunks 7";

class LayeredParallelTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(InitializeServerKey(&logger_));
        ClearPasswords();
        ASSERT_TRUE(AddPassword(kPassword));
        ASSERT_EQ(CreateDtFileHeader(kPassword, &dt_), 0u);
        logger_.Clear();
        source_ = folder_.File("large.bin");
        plain_ = RandomBytes(kLargeSize, 11);
        WriteFile(source_, plain_);
        ASSERT_EQ(BufferSizeForFileSize(kLargeSize), kChunk);
        ASSERT_GT(UnitPool::WorkersFor(kLargeSize / 4096), 0u);
    }
    void TearDown() override {
        ResetEngineState();
        ClearPasswords();
    }

    bool Encrypt(const std::string& destination, IProgressSink* progress) {
        return _EncryptFile(source_.c_str(), destination.c_str(), dt_.data(),
                            static_cast<uint32_t>(dt_.size()), progress, nullptr);
    }

    // The container as the chunk-by-chunk loop writes it, through the context's own steps.
    void SerialReference(const std::string& destination) {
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
            ASSERT_EQ(context.EncryptAndWriteData(index, plain_.data() + at, n), 0u);
        }
        ASSERT_EQ(context.AddEmptyExtents(index, lfs::kReserveExtents), 0u);
        ASSERT_EQ(context.Flush(), 0u);
    }

    TempFolder folder_;
    RecordingLogger logger_;
    std::vector<uint8_t> dt_;
    std::string source_;
    std::vector<uint8_t> plain_;
};

TEST_F(LayeredParallelTest, ContainerIsTheChunkByChunkOneAndProgressComesPerChunk) {
    const std::string batched = folder_.File("batched.vv"), serial = folder_.File("serial.vv");
    RecordingProgress progress;
    ASSERT_TRUE(Encrypt(batched, &progress)) << logger_.Dump();
    ASSERT_NO_FATAL_FAILURE(SerialReference(serial));
    const auto a = ReadFile(batched), b = ReadFile(serial);
    ASSERT_EQ(a.size(), b.size());
    EXPECT_TRUE(a == b) << "the batched container differs from the chunk-by-chunk one";

    ASSERT_EQ(progress.calls.size(), kChunks);
    for (size_t i = 0; i < kChunks; ++i) {
        ASSERT_EQ(progress.calls[i].done, std::min<uint64_t>((i + 1) * kChunk, kLargeSize)) << i;
        ASSERT_EQ(progress.calls[i].total, kLargeSize);
    }
    EXPECT_TRUE(logger_.entries.empty()) << logger_.Dump();
}

TEST_F(LayeredParallelTest, CancellationInALaterBatchStopsAtThatChunk) {
    const std::string destination = folder_.File("cancelled.vv");
    RecordingProgress progress(70);  // a chunk of the second batch
    EXPECT_FALSE(Encrypt(destination, &progress));
    EXPECT_EQ(progress.calls.size(), 70u);
    EXPECT_FALSE(fs::exists(destination));
}

// A stream asked for more bytes than the file holds: the short chunk is taken, the read
// after it finds nothing, and the stream fails with the end-of-file message.
TEST_F(LayeredParallelTest, StreamThatEndsEarlyFailsAfterItsLastChunk) {
    const std::string destination = folder_.File("short.vv");
    RecordingProgress progress;
    LfsEncContext context(source_, destination, &progress);
    ASSERT_TRUE(context.AllocateBuffer(kChunk));
    ASSERT_EQ(context.CreateDestination(), 0u);
    ASSERT_EQ(context.SetDtFileHeader(dt_.data(), static_cast<uint32_t>(dt_.size()), nullptr), 0u);
    const uint64_t claimed = kLargeSize + 200000;
    EXPECT_FALSE(EncryptStream(&context, source_, "", claimed));
    ASSERT_EQ(progress.calls.size(), kChunks + 1);
    EXPECT_EQ(progress.calls[kChunks - 1].done, kLargeSize);
    EXPECT_EQ(progress.calls[kChunks].done, kLargeSize);
    EXPECT_EQ(context.Record(0).dataLength, kLargeSize);
    EXPECT_EQ(context.Record(0).allocatedLength, (kLargeSize + 4095) / 4096 * 4096);
    // The data extents, the zero-length one of the empty read, and the reserve extents.
    EXPECT_EQ(context.ExtentCount(), kChunks + 1 + lfs::kReserveExtents);
    EXPECT_EQ(logger_.Count(zkplat::WinFormat("[zkafe::EncryptStream]* End of File Reached in "
                                              "File %s. Actual Length:%I64d Expected Length:%I64d",
                                              source_, kLargeSize, claimed)),
              1u)
        << logger_.Dump();
    context.CloseDestination();
}

// A write that fails inside a batch: the chunks before it are counted and reported, the one
// that does not fit fails with the writer's messages, and no container remains.
TEST_F(LayeredParallelTest, WriteFailingInsideABatchReportsTheChunkThatFailed) {
    const std::string destination = folder_.File("full.vv");
    constexpr size_t kFitting = 40;
    RecordingProgress progress;
    bool ok = true;
    {
        rlimit old{};
        getrlimit(RLIMIT_FSIZE, &old);
        const auto handler = signal(SIGXFSZ, SIG_IGN);
        rlimit limit = old;
        limit.rlim_cur = lfs::kLeadingZeroBytes + kFitting * kChunk + 100;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        ok = Encrypt(destination, &progress);
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, handler);
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(progress.calls.size(), kFitting);
    EXPECT_EQ(logger_.Count("[zkafe::LfsEncContext::EncryptAndWriteData]* WriteStream returned"),
              1u)
        << logger_.Dump();
    EXPECT_EQ(logger_.Count("[zkafe::EncryptStream]* Cannot Encrypt and Write to  File"), 1u);
    EXPECT_EQ(logger_.Count("[zkafe::EncryptStreams]* Failure when encrypting main stream"), 1u);
    EXPECT_FALSE(fs::exists(destination));
}

}  // namespace
}  // namespace zkafe
