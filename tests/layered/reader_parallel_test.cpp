// Decrypting a layered container large enough to be read and decrypted ahead on a worker
// thread: the data comes back whole with one progress call per 128 KiB step in order, and a
// cancellation or a write that fails in a later batch stops at that step with the reports
// of the step-by-step loop and no output.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <string>

#include "engine/engine.h"
#include "engine/password.h"
#include "layered/entry.h"
#include "layered/reader.h"
#include "support/bytes.h"
#include "support/file_bytes.h"
#include "support/recording_progress.h"
#include "support/recording_sink.h"
#include "support/temp_folder.h"

namespace zkafe {
namespace {

using test::Bytes;
using test::Exists;
using test::RandomBytes;
using test::ReadFile;
using test::RecordingProgress;
using test::RecordingSink;
using test::TempFolder;
using test::WriteFile;

constexpr uint64_t kStep = 0x20000;
// Several batches of steps, and a short last step.
constexpr size_t kSize = 9 * 1024 * 1024 + 777;
constexpr size_t kSteps = (kSize + kStep - 1) / kStep;
constexpr const char* kPassword = "Read ahead 12";

class LayeredReadAheadTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        lfs::LfsDllInitialize();
        ASSERT_EQ(Initialize(), 0u);
    }
    void SetUp() override {
        ASSERT_TRUE(InitializeServerKey(nullptr));
        ClearPasswords();
        SetAfeSupErrorSink(&sink_);
        plain_ = RandomBytes(kSize, 21);
        WriteFile(folder_.File("plain.bin"), plain_);
        container_ = folder_.File("large.lfs");
        ASSERT_EQ(LayeredEncryptFile(folder_.File("plain.bin").c_str(), container_.c_str(),
                                     kPassword, nullptr, nullptr, nullptr),
                  1);
        ClearPasswords();
        ASSERT_TRUE(AddPassword(kPassword));
    }
    void TearDown() override {
        SetAfeSupErrorSink(nullptr);
        ResetEngineState();
        ClearPasswords();
    }

    TempFolder folder_;
    RecordingSink sink_;
    Bytes plain_;
    std::string container_;
};

TEST_F(LayeredReadAheadTest, DataComesBackWithProgressPerStepInOrder) {
    const std::string target = folder_.File("out.bin");
    RecordingProgress progress;
    ASSERT_TRUE(LayeredDecryptFile(container_.c_str(), target.c_str(), &progress, nullptr, false));
    EXPECT_TRUE(ReadFile(target) == plain_);
    ASSERT_EQ(progress.calls.size(), kSteps);
    for (size_t i = 0; i < kSteps; ++i) {
        ASSERT_EQ(progress.calls[i].done, std::min<uint64_t>((i + 1) * kStep, kSize)) << i;
        ASSERT_EQ(progress.calls[i].total, kSize);
    }
    EXPECT_TRUE(sink_.entries.empty()) << sink_.entries.front().message;
}

TEST_F(LayeredReadAheadTest, CancellationInALaterBatchStopsThere) {
    const std::string target = folder_.File("out.bin");
    RecordingProgress progress(70);  // in a later batch
    EXPECT_FALSE(LayeredDecryptFile(container_.c_str(), target.c_str(), &progress, nullptr, false));
    EXPECT_EQ(progress.calls.size(), 70u);
    EXPECT_FALSE(Exists(target));
    EXPECT_FALSE(test::HasTemporaryBeside(target));
    EXPECT_TRUE(sink_.entries.empty()) << sink_.entries.front().message;
}

// The output may not grow past 40 steps (in a later batch): the steps before are written
// and reported, the failing write is the one report, and nothing is left.
TEST_F(LayeredReadAheadTest, WriteFailingInALaterBatchIsReportedAfterTheStepsBefore) {
    const std::string target = folder_.File("out.bin");
    RecordingProgress progress;
    bool ok = true;
    {
        rlimit old{};
        getrlimit(RLIMIT_FSIZE, &old);
        const auto handler = signal(SIGXFSZ, SIG_IGN);
        rlimit limit = old;
        limit.rlim_cur = 40 * kStep + 100;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        ok = LayeredDecryptFile(container_.c_str(), target.c_str(), &progress, nullptr, false);
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, handler);
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(progress.calls.size(), 40u);
    ASSERT_EQ(sink_.entries.size(), 1u);
    EXPECT_EQ(sink_.entries[0].message.rfind("Cannot write into [", 0), 0u)
        << sink_.entries[0].message;
    EXPECT_FALSE(Exists(target));
    EXPECT_FALSE(test::HasTemporaryBeside(target));
}

}  // namespace
}  // namespace zkafe
