// The reader against altered containers: version rules, the section chain, every kind of
// damage (always a clear failure without output), a wrong password, and the probes.
#include <cstring>
#include <functional>

#include "engine/header.h"
#include "engine/password.h"
#include "flatfs/zkfs.h"
#include "flatfs_test_support.h"

namespace zkafe::test {
namespace {

// Offsets in a file container made by the writer (DT file header of 960 bytes at 260).
constexpr size_t kDtAt = 260;
// The cipher header follows the four-byte magic of the DT file header, so it starts at byte 264 of
// the container.
constexpr size_t kCipherAt = kDtAt + 4;
// 10000 bytes fill two units of 4096 and 1808 bytes of a third. The container is therefore 12288 +
// 3 * 4096 + 17 = 24593 bytes long, and the truncation cases below count on that.
constexpr size_t kPlainSize = 10000;

// Each test starts with a good container, its plain data and a copy of its bytes in memory. Tests
// alter the copy, write it over the container and look at the result code, the target, leftover
// temporaries and the log.
class ZkFsReaderTest : public FlatFsTest {
  protected:
    void SetUp() override {
        FlatFsTest::SetUp();
        container_ = folder_.File("p.vvc");
        target_ = folder_.File("out.bin");
        plain_ = Pattern(kPlainSize);
        MakeContainer(folder_.File("p.bin"), plain_, container_);
        original_ = ReadFile(container_);
        // Drops what building the container may have logged, so that the log checks see only the
        // reader's own messages.
        logger_.entries.clear();
    }
    // Writes an altered copy of the container and decrypts it.
    int DecryptAltered(const std::function<void(Bytes&)>& alter) {
        // Starts from the untouched bytes on each call, so the alterations of a case table do not
        // add up from one case to the next.
        Bytes c = original_;
        alter(c);
        WriteFile(container_, c);
        return ZkFsDecryptFile(container_.c_str(), target_.c_str(), kPassword, nullptr, nullptr,
                               false);
    }
    std::string container_, target_;
    Bytes plain_, original_;
};

struct VersionCase {
    const char* name;
    // The major version is in the upper 16 bits and the minor in the lower 16: 0x00030007 is 3.7
    // and is read, 0x00020000 is 2.0 and is refused.
    uint32_t version;
    const char* message;  // empty: accepted
};

class ZkFsVersionTest : public ZkFsReaderTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(ZkFsVersionTest, OnlyMajorThreeIsRead) {
    const VersionCase& v = GetParam();
    const int result = DecryptAltered([&](Bytes& c) { SetLe32(&c[8], v.version); });
    // DecryptAltered leaves the altered copy on disk, so this probe sees the same version that the
    // decryption has just judged.
    EXPECT_EQ(IsZkFsFile(container_.c_str(), nullptr, nullptr), 1);  // no version check
    if (*v.message == '\0') {
        EXPECT_EQ(result, 1) << logger_.Dump();
        EXPECT_EQ(ReadFile(target_), plain_);
        return;
    }
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(Exists(target_));
    EXPECT_TRUE(
        logger_.Contains(std::string("[zkafe::_ZkFs_ReadFSHeader]* Unsupported file version ") +
                         v.message + " Required version is (3.x).\nFile " + container_ + "\n"))
        << logger_.Dump();
}

INSTANTIATE_TEST_SUITE_P(Versions, ZkFsVersionTest,
                         ::testing::Values(VersionCase{"Minor7", 0x00030007, ""},
                                           VersionCase{"Two", 0x00020000, "(2.0)."},
                                           VersionCase{"Four", 0x00040000, "(4.0)."}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ZkFsReaderTest, SectionChainEndsAtAWrongMagicOrTheCount) {
    struct Case {
        const char* name;
        std::function<void(Bytes&)> alter;
        bool readable;
    };
    // The section count is at byte 40 and the first three records are at 60, 172 and 228. The
    // third leads to the DT file header, so a chain that ends before it leaves the reader without
    // cipher information.
    const Case cases[] = {
        {"wrong magic of the third record", [](Bytes& c) { c[228] = '#'; }, false},
        {"wrong magic of the third record, large count",
         [](Bytes& c) {
             // Byte 228 is the first byte of the record's magic. A count of 1000 must not make the
             // reader step over the bad record and go on searching.
             c[228] = '#';
             SetLe32(&c[40], 1000);
         },
         false},
        {"count stops before the DT file header", [](Bytes& c) { SetLe32(&c[40], 2); }, false},
        {"count beyond the chain", [](Bytes& c) { SetLe32(&c[40], 0xFFFFFFFF); }, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // An output left by a readable case would spoil the Exists check of a later one, so the
        // cases stay independent of their order.
        std::filesystem::remove(target_);
        const int result = DecryptAltered(k.alter);
        // 2 means that the file header was read but no DT file header was found through the chain.
        // A file without a usable file header gives 1, as the probe test below shows.
        EXPECT_EQ(ReadZkFsHeader(container_.c_str(), nullptr, nullptr), k.readable ? 0 : 2);
        EXPECT_EQ(result, k.readable ? 1 : 0);
        EXPECT_EQ(Exists(target_), k.readable);
        if (!k.readable) {
            EXPECT_TRUE(
                logger_.Contains("[zkafe::ZkFsDecryptCtx::Initialize]* Cannot Get File Encryption "
                                 "Information.\nFile " +
                                 container_ + "\n"))
                << logger_.Dump();
        }
    }
}

TEST_F(ZkFsReaderTest, DamagedContainersFailWithoutOutput) {
    struct Case {
        const char* name;
        std::function<void(Bytes&)> alter;
    };
    // The inner lambda captures the size by value because it is called long after this one has
    // returned.
    const auto truncate = [](size_t size) { return [size](Bytes& c) { c.resize(size); }; };
    // Data offset, three units of ciphertext and the trailer: 24593 bytes, the size of the
    // undamaged container.
    const size_t full = 12288 + 12288 + 17;
    // The two altered original sizes, 14096 and 12289, both need a fourth unit that the container
    // lacks. Offsets written as 60, 172 or 228 plus a number are fields of the first three section
    // records: 12 is the data offset, 16 the length and 20 the allocated length.
    const Case cases[] = {
        {"empty file", truncate(0)},
        {"truncated in the header", truncate(30)},
        {"truncated in the sections", truncate(1000)},
        {"truncated in the DT file header", truncate(kDtAt + 500)},
        {"truncated before the data", truncate(12288)},
        {"truncated in the data", truncate(12288 + 5000)},
        {"truncated after the second unit", truncate(12288 + 8192)},
        {"truncated in the trailer", truncate(full - 5)},
        {"truncated by one byte", truncate(full - 1)},
        {"trailer text changed", [](Bytes& c) { c[full - 3] = '!'; }},
        {"wrong magic", [](Bytes& c) { c[0] = 'X'; }},
        {"original size one unit more", [](Bytes& c) { SetLe64(&c[32], kPlainSize + 4096); }},
        {"original size one byte into another unit", [](Bytes& c) { SetLe64(&c[32], 12289); }},
        {"absurd original size", [](Bytes& c) { SetLe64(&c[32], uint64_t{1} << 62); }},
        {"data offset inside the sections", [](Bytes& c) { SetLe32(&c[28], 2048); }},
        {"data offset not a multiple of 512", [](Bytes& c) { SetLe32(&c[28], 12289); }},
        {"data offset zero", [](Bytes& c) { SetLe32(&c[28], 0); }},
        {"absurd data offset", [](Bytes& c) { SetLe32(&c[28], 0xFFFFF000); }},
        {"absurd DT file header length", [](Bytes& c) { SetLe32(&c[228 + 16], 0xFFFFFFF0); }},
        {"DT file header length zero", [](Bytes& c) { SetLe32(&c[228 + 16], 0); }},
        {"absurd allocated length", [](Bytes& c) { SetLe32(&c[60 + 20], 0x7FFFFFFF); }},
        {"record data offset pointing back", [](Bytes& c) { SetLe32(&c[60 + 12], 0); }},
        {"absurd section count and lengths",
         [](Bytes& c) {
             // Both fields change together: the count no longer limits the walk, and the second
             // record claims a length far beyond the file.
             SetLe32(&c[40], 0xFFFFFFFF);
             SetLe32(&c[172 + 16], 0xFFFFFFFF);
         }},
        {"DT file header of another magic", [](Bytes& c) { std::memcpy(&c[kDtAt], "XXXX", 4); }},
        {"cipher header version 1", [](Bytes& c) { c[kCipherAt + 4] = 1; }},
        {"cipher header IV length 17", [](Bytes& c) { c[kCipherAt + 16] = 17; }},
        {"ciphertext of another key id",
         [](Bytes& c) { c[kCipherAt + afch::kZkikpm + zkikpm::kPasswordKeyId] ^= 1; }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        logger_.entries.clear();
        EXPECT_EQ(DecryptAltered(k.alter), 0) << logger_.Dump();
        EXPECT_FALSE(Exists(target_));
        // Output is built in a temporary beside the target, so a failure must remove that file as
        // well as leave no target.
        EXPECT_FALSE(HasTemporaryBeside(target_));
    }
}

TEST_F(ZkFsReaderTest, WrongPasswordFailsAtTheCipherInformation) {
    // Making the container used the right password. Without this call the key might still be found
    // through the password list, and the wrong password would go unnoticed.
    ClearPasswords();
    EXPECT_EQ(ZkFsDecryptFile(container_.c_str(), target_.c_str(), "wrong password", nullptr,
                              nullptr, false),
              0);
    EXPECT_TRUE(logger_.Contains(
        "[zkafe::_ZkFs_GetStreamCipherInfo]* Cannot _GetAfeStreamCipherInfoPtr. Error: 0xc0000293"))
        << logger_.Dump();
    EXPECT_FALSE(Exists(target_));
    EXPECT_FALSE(HasTemporaryBeside(target_));
}

TEST_F(ZkFsReaderTest, ProgressCountsCiphertextPerUnit) {
    RecordingProgress progress;
    ASSERT_EQ(
        ZkFsDecryptFile(container_.c_str(), target_.c_str(), kPassword, &progress, nullptr, false),
        1);
    // Three units give three calls. The total is the plain size but done counts whole ciphertext
    // units, 4096, 8192 and 12288, so the last value exceeds the total of 10000.
    ASSERT_EQ(progress.calls.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(progress.calls[i].total, kPlainSize);
        EXPECT_EQ(progress.calls[i].done, 4096u * (i + 1));
        EXPECT_EQ(progress.calls[i].name, container_);
    }
    EXPECT_EQ(ReadFile(target_), plain_);
}

TEST_F(ZkFsReaderTest, ProbesOfAContainer) {
    uint8_t record[114] = {};
    ASSERT_EQ(GetZkFsProtectionRecord(container_.c_str(), record), 1);
    // The record is bytes 168 to 282 of the cipher header, 114 in all, and the probe must return
    // it exactly as stored.
    EXPECT_EQ(Bytes(record, record + 114),
              Bytes(original_.begin() + kCipherAt + 168, original_.begin() + kCipherAt + 282));
    EXPECT_TRUE(RecordHasPassword(std::span<const uint8_t>(record, 114)));

    // The size rule comes first and is silent; a wrong magic under it is logged.
    Bytes shorter(original_.begin(), original_.end() - 1);
    // At 24592 bytes the file no longer has the 17 bytes over a multiple of 512 that a whole
    // container has, so the probe refuses it before looking at the magic.
    WriteFile(container_, shorter);
    EXPECT_EQ(IsZkFsFile(container_.c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(IsZkFsFileEncryptedSizeValid(container_.c_str()), 0);
    EXPECT_TRUE(logger_.entries.empty()) << logger_.Dump();
    Bytes otherMagic = original_;
    // Changes one byte of the magic and keeps the size, so the size rule passes and the magic
    // check is reached.
    otherMagic[3] = 'x';
    WriteFile(container_, otherMagic);
    EXPECT_EQ(IsZkFsFile(container_.c_str(), nullptr, nullptr), 0);
    EXPECT_TRUE(logger_.Contains(
        "[zkafe::_ZkFs_TryGetHeader]* Magic number does is invalid for this file\n"));
    // A wrong magic and, further down, a missing file both give 1, unlike the 2 for a broken
    // section chain.
    EXPECT_EQ(ReadZkFsHeader(container_.c_str(), nullptr, nullptr), 1);

    const std::string missing = folder_.File("none.vvc");
    EXPECT_EQ(IsZkFsFileEncryptedSizeValid(missing.c_str()), 0);
    EXPECT_TRUE(logger_.Contains("[zkafe::IsZkFsFileEncryptedSizeValid]* Cannot find file " +
                                 missing + ". Error 2"));
    EXPECT_EQ(ReadZkFsHeader(missing.c_str(), nullptr, nullptr), 1);
    EXPECT_EQ(GetZkFsProtectionRecord(missing.c_str(), record), 0);

    std::vector<StreamEntry> entries;
    EXPECT_FALSE(EnumerateStreams(missing.c_str(), &entries));
}

}  // namespace
}  // namespace zkafe::test
