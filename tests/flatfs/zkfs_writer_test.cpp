// The writer's behaviour around the data: progress and cancellation, re-encryption under
// the stored header, and that a failure never leaves a partial file or harms a target.
#include <sys/stat.h>

#include <cstring>

#include "engine/password.h"
#include "flatfs/zkfs.h"
#include "flatfs_test_support.h"
#include "platform/replace.h"

namespace zkafe::test {
namespace {

// The writer counts plain bytes and stops at the real size, 4096 and then 4097 of 4097. The reader
// counts whole ciphertext units instead, so its last value can exceed the total.
TEST_F(FlatFsTest, ProgressCountsPlainBytesPerUnit) {
    const std::string source = folder_.File("p.bin"), container = folder_.File("p.vvc");
    WriteFile(source, Pattern(4097));
    RecordingProgress progress;
    ASSERT_EQ(ZkFsEncryptFile(source.c_str(), container.c_str(), kPassword, nullptr, &progress,
                              nullptr, false),
              1);
    ASSERT_EQ(progress.calls.size(), 2u);
    EXPECT_EQ(progress.calls[0].total, 4097u);
    EXPECT_EQ(progress.calls[0].done, 4096u);
    EXPECT_EQ(progress.calls[1].total, 4097u);
    EXPECT_EQ(progress.calls[1].done, 4097u);
    EXPECT_EQ(progress.calls[0].name, source);
    // The single byte in the second unit still takes a whole unit of ciphertext, which gives 8192
    // bytes of data.
    EXPECT_EQ(ReadFile(container).size(), 12288u + 8192u + 17u);
}

// The size the space check counts on is the size the writer makes.
TEST_F(FlatFsTest, ContainerSizeIsKnownBeforeWriting) {
    const std::string source = folder_.File("s.bin"), container = folder_.File("s.vvc");
    // Covers no unit, one unit partly and fully used, one byte into a second, and many: 300000
    // bytes take 74 units, so that container has 12288 + 303104 + 17 = 315409 bytes.
    for (const uint64_t size : {0u, 1u, 4096u, 4097u, 300000u}) {
        SCOPED_TRACE(size);
        WriteFile(source, Pattern(size));
        // The paths stay the same, so each round after the first also replaces the container of
        // the round before.
        ASSERT_EQ(ZkFsEncryptFile(source.c_str(), container.c_str(), kPassword, nullptr, nullptr,
                                  nullptr, false),
                  1);
        EXPECT_EQ(ReadFile(container).size(), ZkFsFileContainerSize(size));
    }
}

// Cancels an encryption and a decryption at their first progress call, first with no file at the
// target and then with an old one there. Both must return 0 like a failure but stay silent, and
// the targets must be as they were before.
TEST_F(FlatFsTest, CancellationAtFirstCallLeavesNothingAndLogsNothing) {
    const std::string source = folder_.File("p.bin"), container = folder_.File("p.vvc");
    const Bytes plain = Pattern(300000);  // more than one batch of units
    MakeContainer(source, plain, container);
    const Bytes old = Pattern(77, 3);

    // The round without targets has to come first, because the other one creates the two files and
    // nothing removes them afterwards.
    for (const bool targetExists : {false, true}) {
        SCOPED_TRACE(targetExists);
        const std::string encrypted = folder_.File("new.vvc"), decrypted = folder_.File("new.bin");
        if (targetExists) {
            WriteFile(encrypted, old);
            WriteFile(decrypted, old);
        }
        logger_.entries.clear();
        // The argument 1 makes the recorder cancel at its first call. New recorders in each round
        // keep the call counts below at exactly one.
        RecordingProgress encryptProgress(1), decryptProgress(1);
        EXPECT_EQ(ZkFsEncryptFile(source.c_str(), encrypted.c_str(), kPassword, nullptr,
                                  &encryptProgress, nullptr, false),
                  0);
        EXPECT_EQ(ZkFsDecryptFile(container.c_str(), decrypted.c_str(), kPassword, &decryptProgress,
                                  nullptr, false),
                  0);
        // 300000 bytes are 74 units, so a single call shows that the work stopped at once and did
        // not run to the end.
        EXPECT_EQ(encryptProgress.calls.size(), 1u);
        EXPECT_EQ(decryptProgress.calls.size(), 1u);
        EXPECT_TRUE(logger_.entries.empty()) << logger_.Dump();
        for (const std::string& path : {encrypted, decrypted}) {
            // A missing target must stay missing and an existing one must stay; its content is
            // compared next.
            EXPECT_EQ(Exists(path), targetExists) << path;
            if (targetExists) {
                EXPECT_EQ(ReadFile(path), old) << path;
            }
            EXPECT_FALSE(HasTemporaryBeside(path)) << path;
        }
    }
}

TEST_F(FlatFsTest, ReEncryptionKeepsTheDtFileHeaderAndRenewsTheIds) {
    const std::string source = folder_.File("p.bin"), container = folder_.File("p.vvc"),
                      changed = folder_.File("changed.bin"), out = folder_.File("out.bin");
    MakeContainer(source, Pattern(10000), container);
    const Bytes before = ReadFile(container);
    const Bytes newPlain = Pattern(5000, 2);
    WriteFile(changed, newPlain);

    ClearPasswords();  // the stored key comes back through the decryption password only
    ASSERT_EQ(AddPassword(kPassword), true);
    ASSERT_EQ(ZkFsReEncryptFile(changed.c_str(), container.c_str(), nullptr, nullptr), 1)
        << logger_.Dump();
    const Bytes after = ReadFile(container);
    // 5000 bytes need two units, so the container shrinks from 24593 to 20497 bytes and nothing of
    // the longer old data may remain at its end.
    ASSERT_EQ(after.size(), 12288u + 8192u + 17u);
    // Bytes 228 to 1220 are the record header of the third section and its payload of 960 bytes.
    // They must be kept bit for bit, because they hold what is needed to get the key back.
    EXPECT_EQ(Bytes(after.begin() + 228, after.begin() + 260 + 960),
              Bytes(before.begin() + 228, before.begin() + 260 + 960));
    EXPECT_NE(Bytes(after.begin() + 12, after.begin() + 28),
              Bytes(before.begin() + 12, before.begin() + 28));  // container id
    // The payload of the first section starts at 92, so these are its bytes 32 to 48.
    EXPECT_NE(Bytes(after.begin() + 124, after.begin() + 140),
              Bytes(before.begin() + 124, before.begin() + 140));  // "DsFh" record GUID
    EXPECT_FALSE(HasTemporaryBeside(container));

    // With the list empty again, the password passed to the decryption must open the kept header
    // by itself.
    ClearPasswords();
    ASSERT_EQ(ZkFsDecryptFile(container.c_str(), out.c_str(), kPassword, nullptr, nullptr, false),
              1);
    EXPECT_EQ(ReadFile(out), newPlain);
}

// Each case makes its replacement fail in a way that also holds for root.
TEST_F(FlatFsTest, FailedReplacementLeavesTargetsAndNoTemporary) {
    const std::string source = folder_.File("p.bin"), container = folder_.File("p.vvc");
    MakeContainer(source, Pattern(10000), container);
    const Bytes before = ReadFile(container);

    // Targets that are folders with content: the finished file cannot be renamed over them.
    const std::string encryptTarget = folder_.File("enc-dir"),
                      decryptTarget = folder_.File("dec-dir");
    for (const std::string& dir : {encryptTarget, decryptTarget}) {
        // The inner folder makes the target non-empty, and rename refuses to put a file over a
        // folder whoever the caller is.
        std::filesystem::create_directories(dir + "/keep");
    }
    logger_.entries.clear();
    EXPECT_EQ(ZkFsEncryptFile(source.c_str(), encryptTarget.c_str(), kPassword, nullptr, nullptr,
                              nullptr, false),
              0);
    // The message names the temporary, which lies in the target's folder and is called after it.
    // The end of its name differs from run to run, so the expected text stops before it.
    EXPECT_TRUE(
        logger_.Contains("[zkafe::ZkFsEncryptFile]* Failed to replace destination file: \"" +
                         encryptTarget + "\" with \"" + folder_.File(".enc-dir.vvtmp-")))
        << logger_.Dump();
    EXPECT_EQ(ZkFsDecryptFile(container.c_str(), decryptTarget.c_str(), kPassword, nullptr, nullptr,
                              false),
              0);
    EXPECT_TRUE(
        logger_.Contains("[zkafe::ZkFsDecryptFile]* Failed to replace destination file: \"" +
                         decryptTarget + "\" with \"" + folder_.File(".dec-dir.vvtmp-")))
        << logger_.Dump();
    for (const std::string& dir : {encryptTarget, decryptTarget}) {
        EXPECT_TRUE(std::filesystem::is_directory(dir + "/keep")) << dir;
    }
    // Goes through the whole folder and uses the platform's own test for temporary names, so a
    // leftover of either operation is found.
    for (const auto& entry : std::filesystem::directory_iterator(folder_.path())) {
        EXPECT_FALSE(zkplat::IsReplacementTemporaryName(entry.path().filename().string()))
            << entry.path();
    }
}

// Three sources must be refused: a missing file, a file without a password for the new key, and a
// folder. They share one target path, which works because no attempt may create it.
TEST_F(FlatFsTest, SourcesThatCannotBeEncrypted) {
    const std::string missing = folder_.File("missing.bin"), target = folder_.File("t.vvc");
    EXPECT_EQ(ZkFsEncryptFile(missing.c_str(), target.c_str(), kPassword, nullptr, nullptr, nullptr,
                              false),
              0);
    EXPECT_TRUE(
        logger_.Contains("[zkafe::_ZkFs_OpenFile]* Cannot open file " + missing + ". Error 2\n"))
        << logger_.Dump();
    EXPECT_FALSE(Exists(target));

    // No password: the new key cannot be recovered, nothing is written.
    const std::string plain = folder_.File("plain.bin");
    WriteFile(plain, Pattern(10));
    EXPECT_EQ(
        ZkFsEncryptFile(plain.c_str(), target.c_str(), nullptr, nullptr, nullptr, nullptr, false),
        0);
    EXPECT_FALSE(Exists(target));

    // A folder is not a plain file.
    EXPECT_EQ(ZkFsEncryptFile(folder_.path().c_str(), target.c_str(), kPassword, nullptr, nullptr,
                              nullptr, false),
              0);
    EXPECT_FALSE(Exists(target));
}

// The container is both the source of the stored header and the file to be replaced, so a missing
// plain file must be noticed before the replacement.
TEST_F(FlatFsTest, ReEncryptionWithoutItsSourceKeepsTheContainer) {
    const std::string source = folder_.File("p.bin"), container = folder_.File("p.vvc");
    MakeContainer(source, Pattern(100), container);
    const Bytes before = ReadFile(container);
    const std::string missing = folder_.File("gone.bin");
    // Returns 0, and the comparison that follows shows the container unchanged byte for byte.
    EXPECT_EQ(ZkFsReEncryptFile(missing.c_str(), container.c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(ReadFile(container), before);
    EXPECT_FALSE(HasTemporaryBeside(container));
}

}  // namespace
}  // namespace zkafe::test
