// Files large enough for the data loops to spread their batches over worker threads: every
// unit stays an independent chain that decrypts on its own, progress comes per unit in file
// order across batch boundaries, a cancellation inside a later batch and a write that fails
// partway leave nothing behind, with the messages and progress of the unit-by-unit loop.
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>

#include "engine/cipher.h"
#include "engine/header.h"
#include "engine/password.h"
#include "engine/unit_pool.h"
#include "flatfs/zkfs.h"
#include "flatfs_test_support.h"

namespace zkafe::test {
namespace {

// More than one batch of units, and a last unit that is only partly used.
constexpr size_t kLargeSize = 5 * 1024 * 1024 + 1234;
constexpr size_t kUnits = (kLargeSize + 4095) / 4096;

// Caps the size of files this process writes while it lives (writes past it fail with
// EFBIG instead of raising SIGXFSZ).
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &old_);
        oldHandler_ = signal(SIGXFSZ, SIG_IGN);
        rlimit limit = old_;
        limit.rlim_cur = bytes;
        ok_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        signal(SIGXFSZ, oldHandler_);
    }
    bool ok() const { return ok_; }

  private:
    rlimit old_{};
    sighandler_t oldHandler_ = SIG_DFL;
    bool ok_ = false;
};

class ZkFsParallelTest : public FlatFsTest {
  protected:
    void SetUp() override {
        FlatFsTest::SetUp();
        ASSERT_GT(UnitPool::WorkersFor(kUnits), 0u) << "the file must take the parallel path";
        source_ = folder_.File("large.bin");
        container_ = folder_.File("large.vvc");
        plain_ = Pattern(kLargeSize, 5);
    }

    std::string source_, container_;
    Bytes plain_;
};

TEST_F(ZkFsParallelTest, UnitsAreIndependentChainsAndProgressComesPerUnitInOrder) {
    WriteFile(source_, plain_);
    RecordingProgress encrypting;
    ASSERT_EQ(ZkFsEncryptFile(source_.c_str(), container_.c_str(), kPassword, nullptr, &encrypting,
                              nullptr, false),
              1)
        << logger_.Dump();
    ASSERT_EQ(encrypting.calls.size(), kUnits);
    for (size_t i = 0; i < kUnits; ++i) {
        ASSERT_EQ(encrypting.calls[i].done, std::min<uint64_t>((i + 1) * 4096, kLargeSize)) << i;
        ASSERT_EQ(encrypting.calls[i].total, kLargeSize);
    }
    EXPECT_EQ(encrypting.calls.back().name, source_);

    // Each unit decrypts alone, with a context keyed from the stored header, to the plain
    // unit padded with zeros.
    ZkFsHeader header;
    Bytes dt;
    ASSERT_EQ(ReadZkFsHeader(container_.c_str(), &header, &dt), 0);
    EXPECT_EQ(header.originalSize, kLargeSize);
    const auto cipherHeader = FindCipherHeader(dt);
    ASSERT_TRUE(cipherHeader);
    std::unique_ptr<AfeDataContext> context;
    ASSERT_EQ(_GetAfeStreamCipherInfoPtr(*cipherHeader, &context, nullptr), 0u);
    const Bytes stored = ReadFile(container_);
    ASSERT_EQ(stored.size(), header.dataOffset + kUnits * 4096 + 17);
    Bytes padded = plain_;
    padded.resize(kUnits * 4096, 0);
    for (size_t u = 0; u < kUnits; ++u) {
        uint8_t unit[4096];
        uint32_t length = sizeof unit;
        ASSERT_EQ(AFE_DecryptData(context.get(), stored.data() + header.dataOffset + u * 4096, 4096,
                                  unit, &length),
                  0u);
        ASSERT_TRUE(std::equal(unit, unit + 4096, padded.begin() + u * 4096)) << "unit " << u;
    }

    const std::string decrypted = folder_.File("large.out");
    RecordingProgress decrypting;
    ASSERT_EQ(ZkFsDecryptFile(container_.c_str(), decrypted.c_str(), kPassword, &decrypting,
                              nullptr, false),
              1)
        << logger_.Dump();
    EXPECT_EQ(ReadFile(decrypted), plain_);
    ASSERT_EQ(decrypting.calls.size(), kUnits);
    for (size_t i = 0; i < kUnits; ++i) {
        ASSERT_EQ(decrypting.calls[i].done, (i + 1) * 4096) << i;
    }
    EXPECT_TRUE(logger_.entries.empty()) << logger_.Dump();
}

// A cancellation in the second batch stops at that unit's call, logs nothing and leaves no
// output; an existing target stays as it was.
TEST_F(ZkFsParallelTest, CancellationInALaterBatchLeavesNothing) {
    MakeContainer(source_, plain_, container_);
    const std::string encrypted = folder_.File("new.vvc"), decrypted = folder_.File("new.bin");
    const Bytes old = Pattern(99, 2);
    WriteFile(decrypted, old);
    logger_.entries.clear();
    constexpr size_t kCancelAt = 1100;
    RecordingProgress encrypting(kCancelAt), decrypting(kCancelAt);
    EXPECT_EQ(ZkFsEncryptFile(source_.c_str(), encrypted.c_str(), kPassword, nullptr, &encrypting,
                              nullptr, false),
              0);
    EXPECT_EQ(ZkFsDecryptFile(container_.c_str(), decrypted.c_str(), kPassword, &decrypting,
                              nullptr, false),
              0);
    EXPECT_EQ(encrypting.calls.size(), kCancelAt);
    EXPECT_EQ(decrypting.calls.size(), kCancelAt);
    EXPECT_TRUE(logger_.entries.empty()) << logger_.Dump();
    EXPECT_FALSE(Exists(encrypted));
    EXPECT_FALSE(HasTemporaryBeside(encrypted));
    EXPECT_EQ(ReadFile(decrypted), old);
    EXPECT_FALSE(HasTemporaryBeside(decrypted));
}

// A write that fails partway through a batch is reported once, for the first unit that does
// not fit, after the progress of every unit before it, and the output is removed.
TEST_F(ZkFsParallelTest, WriteFailingInsideABatchReportsTheUnitThatFailed) {
    MakeContainer(source_, plain_, container_);
    logger_.entries.clear();
    constexpr size_t kFitting = 700;
    const std::string encrypted = folder_.File("new.vvc"), decrypted = folder_.File("new.bin");
    RecordingProgress encrypting, decrypting;
    {
        // The container's data starts at 12288; the plain output at 0.
        FileSizeLimit limit(12288 + kFitting * 4096 + 100);
        ASSERT_TRUE(limit.ok());
        EXPECT_EQ(ZkFsEncryptFile(source_.c_str(), encrypted.c_str(), kPassword, nullptr,
                                  &encrypting, nullptr, false),
                  0);
    }
    {
        FileSizeLimit limit(kFitting * 4096 + 100);
        ASSERT_TRUE(limit.ok());
        EXPECT_EQ(ZkFsDecryptFile(container_.c_str(), decrypted.c_str(), kPassword, &decrypting,
                                  nullptr, false),
                  0);
    }
    EXPECT_EQ(encrypting.calls.size(), kFitting);
    EXPECT_EQ(decrypting.calls.size(), kFitting);
    EXPECT_EQ(logger_.Count("[zkafe::_ZkFs_WriteFile]* Write failed. Error "), 2u)
        << logger_.Dump();
    for (const std::string& path : {encrypted, decrypted}) {
        EXPECT_FALSE(Exists(path)) << path;
        EXPECT_FALSE(HasTemporaryBeside(path)) << path;
    }
}

}  // namespace
}  // namespace zkafe::test
