// Full disks and sources that change while they are read. Encryption, decryption and
// re-encryption write onto a tmpfs of 512 KiB (mounted here: the tests run as root in CI;
// they skip with the reason where mounting is not allowed) and must fail with their
// message, leave nothing of their output and keep the source and an existing target as
// they were. A source cut short while it is read must fail the same way; a source removed
// while it is read is still read whole through its open descriptor.
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>

#include "fault_support.h"

namespace vvfault {
namespace {

// One row is an operation on one format, run either in this process through the engine or through
// the command line program.
struct DiskCase {
    const char* name;
    const Format& (*format)();
    Operation op;
    bool cli;
};
void PrintTo(const DiskCase& c, std::ostream* os) {
    *os << c.name;
}

// Mounts a small tmpfs inside the test's own folder. Tests put what must hit the full disk under
// small_ and everything else directly under folder_.
class FullDiskTest : public FaultTest, public ::testing::WithParamInterface<DiskCase> {
  protected:
    void SetUp() override {
        FaultTest::SetUp();
        small_ = folder_.path() / "small";
        // The mount point has to exist before mount is called.
        fs::create_directory(small_);
        if (mount("tmpfs", small_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=512k,mode=0700") !=
            0) {
            // GTEST_SKIP returns from SetUp and the test body does not run, but TearDown still
            // does. It finds mounted_ false and leaves the plain directory alone.
            GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno)
                         << "); the full-disk cases need root";
        }
        mounted_ = true;
    }
    void TearDown() override {
        // The tmpfs lies inside folder_, so it is detached before the base class tears down.
        // MNT_DETACH takes the mount out of the tree at once, even if something still holds a file
        // on it open.
        if (mounted_) umount2(small_.c_str(), MNT_DETACH);
        FaultTest::TearDown();
    }
    fs::path small_;
    // True only after mount succeeded, so that TearDown never unmounts something this test did not
    // mount.
    bool mounted_ = false;
};

TEST_P(FullDiskTest, FailsWithItsMessageAndKeepsSourceAndTarget) {
    const DiskCase& c = GetParam();
    const Format& format = c.format();
    const Bytes big = RandomBytes(4u << 20, 3);  // eight times the free space
    const Bytes old = RandomBytes(64u << 10, 4);

    // The source on the large disk, the output (or the container being rewritten) on the
    // small one, beside an old file.
    const std::string bigPlain = folder_.File("big.bin");
    WriteFile(bigPlain, big);
    const std::string oldPlain = folder_.File("old.bin");
    WriteFile(oldPlain, old);
    std::string source, target;
    switch (c.op) {
        case Operation::kEncrypt:
            source = bigPlain;
            target = (small_ / "target").string();
            ASSERT_TRUE(format.encrypt(oldPlain, target, nullptr)) << logger_.Dump();
            break;
        case Operation::kDecrypt:
            source = folder_.File("big.container");
            ASSERT_TRUE(format.encrypt(bigPlain, source, nullptr)) << logger_.Dump();
            target = (small_ / "target").string();
            WriteFile(target, old);
            break;
        case Operation::kReEncrypt:
            source = bigPlain;
            target = (small_ / "target").string();
            ASSERT_TRUE(format.encrypt(oldPlain, target, nullptr)) << logger_.Dump();
            break;
    }
    const Bytes sourceBefore = ReadFile(source);
    const Bytes targetBefore = ReadFile(target);
    logger_.Clear();

    if (c.cli) {
        const std::string err = folder_.File("stderr.txt");
        std::vector<std::string> args;
        switch (c.op) {
            case Operation::kEncrypt:
                args = {"encrypt",           "--force", "-q", "--pass",
                        "env:VV_FAULT_PASS", source,    "-o", target};
                break;
            case Operation::kDecrypt:
                args = {"decrypt",           "--force", "-q", "--pass",
                        "env:VV_FAULT_PASS", source,    "-o", target};
                break;
            case Operation::kReEncrypt:
                args = {"reencrypt", "-q", "--pass", "env:VV_FAULT_PASS", source, target};
                break;
        }
        args.insert(args.begin() + 1, "-v");
        const pid_t pid = SpawnCli(args, err);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(WaitChild(pid), 1);
        const Bytes text = ReadFile(err);
        const std::string message(text.begin(), text.end());
        // Encrypt and decrypt refuse before writing (the estimate does not fit), reencrypt
        // when its write fails: the same words either way, and with -v the engine's
        // ERROR_DISK_FULL for the failed write.
        EXPECT_NE(message.find("vevarari-cli: "), std::string::npos) << message;
        EXPECT_NE(message.find("no space left on the drive"), std::string::npos) << message;
        if (c.op == Operation::kReEncrypt) {
            EXPECT_NE(message.find("112"), std::string::npos)
                << "the engine's message with ERROR_DISK_FULL: " << message;
        }
    } else {
        bool ok = true;
        switch (c.op) {
            case Operation::kEncrypt:
                ok = format.encrypt(source, target, nullptr);
                break;
            case Operation::kDecrypt:
                ok = format.decrypt(source, target, nullptr);
                break;
            case Operation::kReEncrypt:
                ok = format.reencrypt(source, target, nullptr);
                break;
        }
        EXPECT_FALSE(ok);
        // ERROR_DISK_FULL (112) in the message that names the failed write or flush.
        EXPECT_NE(logger_.Dump().find("112"), std::string::npos) << logger_.Dump();
    }
    EXPECT_EQ(ReadFile(source), sourceBefore) << "the source changed";
    EXPECT_EQ(ReadFile(target), targetBefore) << "the existing target changed";
    EXPECT_EQ(Entries(small_), std::vector<std::string>{"target"}) << "partial output left";
}

// Three operations for each of three routes: flat and layered through direct engine calls, and
// flat through the command line program.
INSTANTIATE_TEST_SUITE_P(
    Writes, FullDiskTest,
    ::testing::Values(DiskCase{"flat_encrypt", FlatFormat, Operation::kEncrypt, false},
                      DiskCase{"flat_decrypt", FlatFormat, Operation::kDecrypt, false},
                      DiskCase{"flat_reencrypt", FlatFormat, Operation::kReEncrypt, false},
                      DiskCase{"layered_encrypt", LayeredFormat, Operation::kEncrypt, false},
                      DiskCase{"layered_decrypt", LayeredFormat, Operation::kDecrypt, false},
                      DiskCase{"layered_reencrypt", LayeredFormat, Operation::kReEncrypt, false},
                      DiskCase{"cli_encrypt", FlatFormat, Operation::kEncrypt, true},
                      DiskCase{"cli_decrypt", FlatFormat, Operation::kDecrypt, true},
                      DiskCase{"cli_reencrypt", FlatFormat, Operation::kReEncrypt, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs an action on the first progress report: the read of the source is under way.
class ActionProgress : public zkafe::IProgressSink {
  public:
    explicit ActionProgress(std::function<void()> action) : action_(std::move(action)) {}
    uint32_t ProgressRoutine(uint32_t, uint32_t, uint32_t, uint32_t, const char*) override {
        if (!done_) {
            // Set before the action runs, so the action cannot be started a second time, not even
            // by a report that arrives while it is still working.
            done_ = true;
            action_();
        }
        // Every report gets the same answer, also the one that changed the source. The
        // removed-source rows expect the operation to finish successfully with it.
        return 0;
    }
    // Lets the test tell an operation that coped with the change from one that ended without a
    // single report.
    bool done() const { return done_; }

  private:
    std::function<void()> action_;
    bool done_ = false;
};

// A truncated file loses its data for every open descriptor. A removed one loses only its name,
// and the data stays until the last descriptor is closed.
enum class Change { kTruncated, kRemoved };

struct ReadCase {
    const char* name;
    const Format& (*format)();
    Operation op;
    Change change;
};
void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

class ChangingSourceTest : public FaultTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ChangingSourceTest, CutShortFailsCleanlyRemovedIsReadWhole) {
    const ReadCase& c = GetParam();
    const Format& format = c.format();
    // Several batches of every data loop, so that reading goes on after the change.
    const Bytes plain = RandomBytes(24u << 20, 5);
    // Far smaller than the 24 MiB source, so an old target and a new one cannot be confused even
    // by length.
    const Bytes old = RandomBytes(40000, 6);
    const std::string plainPath = folder_.File("plain.bin");
    WriteFile(plainPath, plain);
    const std::string oldPath = folder_.File("old.bin");
    WriteFile(oldPath, old);
    const std::string target = folder_.File("target");

    std::string source;
    Bytes expected;  // what the target holds after a clean success
    // The source of a decryption is a container made here from plain.bin, so that case leaves one
    // more file in the folder than the other two. The list of expected names below depends on
    // this.
    switch (c.op) {
        case Operation::kEncrypt:
        case Operation::kReEncrypt:
            source = plainPath;
            ASSERT_TRUE(format.encrypt(oldPath, target, nullptr)) << logger_.Dump();
            break;
        case Operation::kDecrypt:
            source = folder_.File("source.container");
            ASSERT_TRUE(format.encrypt(plainPath, source, nullptr)) << logger_.Dump();
            WriteFile(target, old);
            break;
    }
    const Bytes targetBefore = ReadFile(target);
    // Taken before the operation starts, because a removed source has no size to ask for
    // afterwards.
    const uint64_t sourceSize = fs::file_size(source);
    logger_.Clear();
    // The lambda returns void, as ASSERT macros require. A failed assertion leaves only the
    // lambda, and the operation around it carries on.
    ActionProgress progress([&] {
        if (c.change == Change::kTruncated) {
            // Cuts the file to a third. For the plaintext source that is 25165824 / 3 = 8388608
            // bytes, so 16 MiB that the operation set out to read are gone.
            ASSERT_EQ(truncate(source.c_str(), static_cast<off_t>(sourceSize / 3)), 0);
        } else {
            ASSERT_EQ(unlink(source.c_str()), 0);
        }
    });
    bool ok = false;
    // The calls run in this process rather than in a fork. In a child, done_ would be set only in
    // the child's memory and the check below would always fail.
    switch (c.op) {
        case Operation::kEncrypt:
            ok = format.encrypt(source, target, &progress);
            break;
        case Operation::kDecrypt:
            ok = format.decrypt(source, target, &progress);
            break;
        case Operation::kReEncrypt:
            ok = format.reencrypt(source, target, &progress);
            break;
    }
    // Checked before any result, because without a report the source was never changed and the
    // expectations below would describe a different situation.
    ASSERT_TRUE(progress.done()) << "no progress report: the change never happened";
    if (c.change == Change::kTruncated) {
        EXPECT_FALSE(ok) << "a source cut short while read gave a result";
        EXPECT_FALSE(logger_.Dump().empty()) << "the failure says nothing";
        EXPECT_EQ(ReadFile(target), targetBefore) << "the existing target changed";
        // The size must still be exactly the shortened one, which shows that the operation neither
        // extended nor rewrote its source.
        EXPECT_EQ(fs::file_size(source), sourceSize / 3) << "the source was touched";
    } else {
        // The open descriptor still reads the whole file: a success with the whole content.
        ASSERT_TRUE(ok) << logger_.Dump();
        // A decrypted target holds the plaintext and can be compared directly. The other
        // operations leave a container, which has to be decrypted first.
        if (c.op == Operation::kDecrypt) {
            EXPECT_EQ(ReadFile(target), plain);
        } else {
            EXPECT_TRUE(DecryptsTo(format, target, plain));
        }
    }
    // These names are right for a truncated encryption or re-encryption and also for a removed
    // decryption source, whose container is gone again. The other two combinations adjust the
    // list: a truncated decryption adds source.container, a removed encryption source takes out
    // plain.bin.
    std::vector<std::string> expectedEntries = {"old.bin", "plain.bin", "target"};
    if (c.change == Change::kTruncated && c.op == Operation::kDecrypt) {
        expectedEntries.push_back("source.container");
    }
    if (c.change == Change::kRemoved && c.op != Operation::kDecrypt) {
        expectedEntries.erase(expectedEntries.begin() + 1);  // plain.bin was the source
    }
    // Entries returns sorted names and the vectors are compared element by element.
    // source.container was appended after target but sorts before it.
    std::sort(expectedEntries.begin(), expectedEntries.end());
    EXPECT_EQ(Entries(folder_.path()), expectedEntries) << "partial output left";
}

// The rows call the engine directly, since the change is triggered by a progress sink in this
// process. Re-encryption appears only with a truncated source.
INSTANTIATE_TEST_SUITE_P(
    Reads, ChangingSourceTest,
    ::testing::Values(
        ReadCase{"flat_encrypt_truncated", FlatFormat, Operation::kEncrypt, Change::kTruncated},
        ReadCase{"flat_decrypt_truncated", FlatFormat, Operation::kDecrypt, Change::kTruncated},
        ReadCase{"flat_reencrypt_truncated", FlatFormat, Operation::kReEncrypt, Change::kTruncated},
        ReadCase{"flat_encrypt_removed", FlatFormat, Operation::kEncrypt, Change::kRemoved},
        ReadCase{"flat_decrypt_removed", FlatFormat, Operation::kDecrypt, Change::kRemoved},
        ReadCase{"layered_encrypt_truncated", LayeredFormat, Operation::kEncrypt,
                 Change::kTruncated},
        ReadCase{"layered_decrypt_truncated", LayeredFormat, Operation::kDecrypt,
                 Change::kTruncated},
        ReadCase{"layered_reencrypt_truncated", LayeredFormat, Operation::kReEncrypt,
                 Change::kTruncated},
        ReadCase{"layered_encrypt_removed", LayeredFormat, Operation::kEncrypt, Change::kRemoved},
        ReadCase{"layered_decrypt_removed", LayeredFormat, Operation::kDecrypt, Change::kRemoved}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vvfault
