// Round trips through real files: every size boundary of the 4096-byte units, with and
// without named streams, the byte layout of a file container, and the ACI stream.
#include <sys/xattr.h>

#include <cstring>
#include <map>

#include "engine/password.h"
#include "flatfs/zkfs.h"
#include "flatfs_test_support.h"
#include "platform/streams.h"

namespace zkafe::test {
namespace {

// "user." is the Linux namespace for extended attributes of ordinary users. The stream functions
// report names without it, so the checks on restored streams use the bare name.
constexpr const char* kAciXattr = "user.6E53BFF5-0001-412b-8407-E3AEDE763511";

// Gives the expected container size: the data offset, the plain size rounded up to whole units,
// and 17 bytes of trailer. One byte gives 12288 + 4096 + 17 = 16401, and an empty file has no unit
// at all and gives 12305. Stream containers put their data at 4096 instead.
uint64_t ContainerSize(uint64_t plainSize, uint64_t dataOffset = 12288) {
    return dataOffset + (plainSize + 4095) / 4096 * 4096 + 17;
}

// Collects the named streams of a file by name without the "user." prefix, in a map that can be
// compared as a whole.
std::map<std::string, Bytes> UserXattrs(const std::string& path) {
    std::vector<zkplat::NamedStream> list;
    // EXPECT and not ASSERT, because a googletest ASSERT can only be used in a function that
    // returns void.
    EXPECT_TRUE(zkplat::ListNamedStreams(path, &list));
    std::map<std::string, Bytes> out;
    for (const auto& s : list) {
        Bytes value;
        EXPECT_TRUE(zkplat::ReadNamedStream(path, s.name, &value));
        out[s.name] = value;
    }
    return out;
}

// Calls setxattr directly, so the name needs its full "user." prefix. A failing ASSERT ends only
// this helper; the calling test runs on with the failure recorded.
void SetXattr(const std::string& path, const std::string& name, const Bytes& value) {
    ASSERT_EQ(setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0), 0) << name;
}

// The section records of a container as (offset, type, data offset, length, allocated).
struct Record {
    uint32_t offset, type, dataOffset, length, allocated;
};
// Follows the section chain independently of the reader under test. It needs at least the 44 bytes
// that hold the section count, and a broken chain shows up as fewer records than expected.
std::vector<Record> Records(const Bytes& c) {
    std::vector<Record> out;
    uint32_t at = 60;
    // Stops at the stored count or when a 32-byte record header would no longer fit, so a wrong
    // offset cannot lead the walk past the buffer.
    for (uint32_t i = 0; i < Le32(&c[40]) && at + 32 <= c.size(); ++i) {
        if (std::memcmp(&c[at], "$ZkFS_#S", 8) != 0) break;
        Record r{at, Le32(&c[at + 8]), Le32(&c[at + 12]), Le32(&c[at + 16]), Le32(&c[at + 20])};
        out.push_back(r);
        // The next record follows the allocated space, not the used length. The second record of a
        // file container shows the step: 172 + 32 + 24 = 228. An empty section has length 0 but
        // still takes up its allocation.
        at = r.dataOffset + r.allocated;
    }
    return out;
}

struct RoundTripCase {
    const char* name;
    size_t size;
    bool streams;
};

// Runs one full round trip per case. Cases with streams work in a folder on a file system that can
// store them and are skipped where there is none; the others use the ordinary test folder.
class ZkFsRoundTrip : public FlatFsTest, public ::testing::WithParamInterface<RoundTripCase> {
  protected:
    void SetUp() override {
        FlatFsTest::SetUp();
        if (!GetParam().streams) return;
        std::string why;
        const auto base = StreamCapableBase(&why);
        // A skip in SetUp also keeps the test body from running, so Path never falls back to the
        // ordinary folder for a stream case.
        if (base.empty()) GTEST_SKIP() << "named streams cannot be stored here: " << why;
        streamFolder_ = std::make_unique<TempFolder>(base);
    }
    std::string Path(const std::string& name) const {
        return streamFolder_ ? streamFolder_->File(name) : folder_.File(name);
    }
    // Stays null in cases without streams, and Path chooses the folder by that.
    std::unique_ptr<TempFolder> streamFolder_;
};

TEST_P(ZkFsRoundTrip, DecryptsToTheSameBytesAndStreams) {
    const RoundTripCase& c = GetParam();
    const std::string source = Path("plain.bin"), container = Path("plain.vvc"),
                      target = Path("out.bin");
    const Bytes plain = Pattern(c.size);
    WriteFile(source, plain);
    // Names are without the prefix, as UserXattrs returns them, so the restored streams can be
    // compared with this map directly. The empty stream checks that a stream without data survives
    // too.
    const std::map<std::string, Bytes> streams = {
        {"alpha", Pattern(100, 2)}, {"beta", Pattern(3000, 3)}, {"empty", {}}};
    if (c.streams) {
        for (const auto& [name, value] : streams) SetXattr(source, "user." + name, value);
    }

    ASSERT_EQ(ZkFsEncryptFile(source.c_str(), container.c_str(), kPassword, nullptr, nullptr,
                              nullptr, false),
              1)
        << logger_.Dump();
    const Bytes stored = ReadFile(container);
    // The size depends on the main data alone, because the named streams are stored as xattrs on
    // the container and not inside it.
    EXPECT_EQ(stored.size(), ContainerSize(c.size));
    // The data offset and the units are both multiples of 512, so what remains is the 17-byte
    // trailer.
    EXPECT_EQ(stored.size() % 512, 17u);
    EXPECT_FALSE(HasTemporaryBeside(container));

    bool hasPassword = false;
    // Starts at a value other than the expected one, so a probe that left it untouched would be
    // noticed.
    uint16_t algorithm = 0xFFFF;
    EXPECT_EQ(IsZkFsFile(container.c_str(), &hasPassword, &algorithm), 1);
    EXPECT_TRUE(hasPassword);
    EXPECT_EQ(algorithm, 2);
    EXPECT_EQ(IsZkFsFileEncryptedSizeValid(container.c_str()), 1);
    ZkFsHeader header;
    std::vector<uint8_t> dt;
    ASSERT_EQ(ReadZkFsHeader(container.c_str(), &header, &dt), 0);
    EXPECT_EQ(header.originalSize, c.size);
    EXPECT_EQ(dt.size(), 960u);

    std::vector<StreamEntry> entries;
    ASSERT_TRUE(EnumerateStreams(container.c_str(), &entries));
    ASSERT_FALSE(entries.empty());
    // The first entry is the main data, and its size is that of the container file and not of the
    // plain data.
    EXPECT_EQ(entries[0].name, "::$DATA");
    EXPECT_EQ(entries[0].size, static_cast<int64_t>(stored.size()));
    if (c.streams) {
        ASSERT_EQ(entries.size(), 1 + streams.size());
        const auto onContainer = UserXattrs(container);
        for (const auto& [name, value] : streams) {
            ASSERT_TRUE(onContainer.count(name)) << name;
            // Each stream is a container of its own with its data at 4096: beta's 3000 bytes
            // become 4096 + 4096 + 17 = 8209, and the empty stream becomes 4113.
            EXPECT_EQ(onContainer.at(name).size(), ContainerSize(value.size(), 4096)) << name;
            EXPECT_EQ(std::memcmp(onContainer.at(name).data(), "$ZkFS_#F", 8), 0);
        }
    } else {
        EXPECT_EQ(entries.size(), 1u);
    }

    // The decryption's own password must recover the key.
    ClearPasswords();
    ASSERT_EQ(
        ZkFsDecryptFile(container.c_str(), target.c_str(), kPassword, nullptr, nullptr, false), 1)
        << logger_.Dump();
    EXPECT_EQ(ReadFile(target), plain);
    EXPECT_FALSE(HasTemporaryBeside(target));
    if (c.streams) {
        // Comparing the whole maps also catches a stream that was added or renamed on the way.
        EXPECT_EQ(UserXattrs(target), streams);
    }
    EXPECT_TRUE(logger_.entries.empty()) << logger_.Dump();
}

// 768 units, so the data goes through many batches.
constexpr size_t kThreeMiB = 3 * 1024 * 1024;
// The sizes lie on both sides of a unit boundary: 4095 and 4096 bytes take one unit, 4097 take
// two. Each size runs with and without streams except 3 MiB and the rest alike, under names made
// only of letters and digits as googletest requires.
INSTANTIATE_TEST_SUITE_P(
    Sizes, ZkFsRoundTrip,
    ::testing::Values(
        RoundTripCase{"Empty", 0, false}, RoundTripCase{"OneByte", 1, false},
        RoundTripCase{"UnitLess1", 4095, false}, RoundTripCase{"Unit", 4096, false},
        RoundTripCase{"UnitPlus1", 4097, false}, RoundTripCase{"TenThousand", 10000, false},
        RoundTripCase{"ThreeMiB", kThreeMiB, false}, RoundTripCase{"EmptyStreams", 0, true},
        RoundTripCase{"OneByteStreams", 1, true}, RoundTripCase{"UnitLess1Streams", 4095, true},
        RoundTripCase{"UnitStreams", 4096, true}, RoundTripCase{"UnitPlus1Streams", 4097, true},
        RoundTripCase{"TenThousandStreams", 10000, true},
        RoundTripCase{"ThreeMiBStreams", kThreeMiB, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks each part of a file container at fixed offsets, once without any data unit and once with
// three. The header and section offsets must be the same in both, since only the size fields and
// the data depend on the plain size.
TEST_F(FlatFsTest, FileContainerLayoutIsByteExact) {
    for (const size_t size : {size_t{0}, size_t{10000}}) {
        SCOPED_TRACE(size);
        const std::string source = folder_.File(std::string("p").append(std::to_string(size)));
        const std::string container = source + ".vvc";
        MakeContainer(source, Pattern(size), container);
        const Bytes c = ReadFile(container);
        // 12288 + 0 + 17 for the empty file and 12288 + 12288 + 17 for 10000 bytes.
        ASSERT_EQ(c.size(), size == 0 ? 12305u : 24593u);

        EXPECT_EQ(std::memcmp(c.data(), "$ZkFS_#F", 8), 0);
        EXPECT_EQ(Le32(&c[8]), 0x00030000u);
        EXPECT_EQ(Le32(&c[28]), 12288u);
        EXPECT_EQ(Le64(&c[32]), size);
        EXPECT_EQ(Le32(&c[40]), 6u);
        EXPECT_EQ(Bytes(c.begin() + 44, c.begin() + 60), Bytes(16, 0));

        // The DT file header is the payload of the third section, so the offsets of what follows
        // it are written as a number plus H.
        constexpr uint32_t H = 960;
        const std::vector<Record> records = Records(c);
        ASSERT_EQ(records.size(), 6u);
        // Each offset is the one before plus 32 bytes of record header plus the allocated length:
        // 60 + 32 + 80 = 172, and 228 + 32 + 960 = 1220, which is 260 + H.
        const uint32_t offsets[] = {60, 172, 228, 260 + H, 372 + H, 428 + H};
        const uint32_t types[] = {2, 5, 1, 7, 6, 8};
        const uint32_t lengths[] = {80, 24, H, 80, 0, 0};
        // Differs from the lengths only in the last two sections, which hold nothing but reserve
        // 24 and 2048 bytes.
        const uint32_t allocated[] = {80, 24, H, 80, 24, 2048};
        for (size_t i = 0; i < 6; ++i) {
            EXPECT_EQ(records[i].offset, offsets[i]) << i;
            EXPECT_EQ(records[i].type, types[i]) << i;
            EXPECT_EQ(records[i].dataOffset, offsets[i] + 32) << i;
            EXPECT_EQ(records[i].length, lengths[i]) << i;
            EXPECT_EQ(records[i].allocated, allocated[i]) << i;
        }
        const uint32_t end = records[5].dataOffset + records[5].allocated;
        EXPECT_EQ(end, 2508 + H);
        // Filler of the empty sections, then zeros up to the data.
        EXPECT_EQ(Bytes(c.begin() + 404 + H, c.begin() + 428 + H), Bytes(24, 'x'));
        EXPECT_EQ(Bytes(c.begin() + 460 + H, c.begin() + end), Bytes(2048, 'x'));
        // The sections end at 3468, which leaves 8820 zero bytes before the data offset.
        EXPECT_EQ(Bytes(c.begin() + end, c.begin() + 12288), Bytes(12288 - end, 0));

        // "DsFh": 1, 2, the DT file header length; "DsSh": 1, 2, sizes.
        EXPECT_EQ(std::memcmp(&c[92], "DsFh", 4), 0);
        EXPECT_EQ(Le32(&c[96]), 1u);
        EXPECT_EQ(Le32(&c[100]), 2u);
        EXPECT_EQ(Le32(&c[104]), H);
        EXPECT_EQ(Le32(&c[204]), 0x20u);  // attributes: a regular file is ARCHIVE
        EXPECT_EQ(std::memcmp(&c[260], "ZKFH", 4), 0);
        // The payload of the fourth section, 32 bytes after its record at 260 + H.
        const uint8_t* sh = &c[292 + H];
        EXPECT_EQ(std::memcmp(sh, "DsSh", 4), 0);
        EXPECT_EQ(Le64(sh + 32), size);
        EXPECT_EQ(Le64(sh + 40), size);
        // The third size is rounded up to whole units: 12288 for 10000 bytes and 0 for the empty
        // file.
        EXPECT_EQ(Le64(sh + 48), (size + 4095) / 4096 * 4096);

        // Sixteen characters and a closing zero byte make up the 17 bytes of the trailer.
        EXPECT_EQ(std::memcmp(&c[c.size() - 17], "This is the end.\0", 17), 0);
    }
}

// Unlike the round trips, these tests all need named streams, so each is skipped where no suitable
// folder is found.
class ZkFsStreamTest : public FlatFsTest {
  protected:
    void SetUp() override {
        FlatFsTest::SetUp();
        std::string why;
        const auto base = StreamCapableBase(&why);
        if (base.empty()) GTEST_SKIP() << "named streams cannot be stored here: " << why;
        streams_ = std::make_unique<TempFolder>(base);
    }
    std::string Path(const std::string& name) const { return streams_->File(name); }
    std::unique_ptr<TempFolder> streams_;
};

TEST_F(ZkFsStreamTest, AciStreamIsEmbeddedAsSectionNineAndRestored) {
    struct Case {
        size_t aciSize;
        uint32_t dataOffset;
    };
    // 200 bytes give an ACI container of 8209 bytes, the largest at the usual offset; a
    // larger one moves the data to a multiple of 4096 beyond it.
    for (const Case& k : {Case{200, 12288}, Case{10000, 20480}}) {
        SCOPED_TRACE(k.aciSize);
        const std::string source = Path("aci.bin"), container = Path("aci.vvc"),
                          target = Path("aci.out"), changed = Path("changed.bin");
        const Bytes plain = Pattern(5000), aci = Pattern(k.aciSize, 9);
        WriteFile(source, plain);
        SetXattr(source, kAciXattr, aci);
        SetXattr(source, "user.note", Pattern(50, 4));
        // This call passes true as its last argument, and the ACI stream is expected inside the
        // container and no longer as an xattr on it.
        ASSERT_EQ(ZkFsEncryptFile(source.c_str(), container.c_str(), kPassword, nullptr, nullptr,
                                  nullptr, true),
                  1)
            << logger_.Dump();

        const Bytes c = ReadFile(container);
        EXPECT_EQ(Le32(&c[40]), 7u);
        // The payload of section 9 starts at 3468 + 32 = 3500. With 200 bytes of ACI it ends at
        // 3500 + 8209 = 11709, below 12288. With 10000 bytes it ends at 3500 + 16401 = 19901,
        // which moves the data to 20480.
        EXPECT_EQ(Le32(&c[28]), k.dataOffset);
        EXPECT_EQ(c.size(), ContainerSize(plain.size(), k.dataOffset));
        const std::vector<Record> records = Records(c);
        ASSERT_EQ(records.size(), 7u);
        EXPECT_EQ(records[6].type, 9u);
        // Section 9 comes right after the six usual sections, where those of a plain file
        // container end.
        EXPECT_EQ(records[6].offset, 2508u + 960u);
        EXPECT_EQ(records[6].length, ContainerSize(k.aciSize, 4096));
        const Bytes section9(c.begin() + records[6].dataOffset,
                             c.begin() + records[6].dataOffset + records[6].length);
        EXPECT_EQ(Le32(&section9[40]), 3u);  // a stream container: sections 7, 6, 8
        const auto onContainer = UserXattrs(container);
        // Only the note may be left as an xattr; a second entry would mean that the ACI stream was
        // stored twice.
        EXPECT_EQ(onContainer.size(), 1u);
        EXPECT_TRUE(onContainer.count("note"));

        ClearPasswords();
        ASSERT_EQ(
            ZkFsDecryptFile(container.c_str(), target.c_str(), kPassword, nullptr, nullptr, false),
            1)
            << logger_.Dump();
        EXPECT_EQ(ReadFile(target), plain);
        const auto restored = UserXattrs(target);
        ASSERT_TRUE(restored.count("6E53BFF5-0001-412b-8407-E3AEDE763511"));
        EXPECT_EQ(restored.at("6E53BFF5-0001-412b-8407-E3AEDE763511"), aci);
        EXPECT_EQ(restored.at("note"), Pattern(50, 4));

        // Re-encryption carries the embedded container over unchanged.
        WriteFile(changed, Pattern(100, 5));
        // No password is passed here, so the key has to come from what the decryption above left
        // in the password list.
        ASSERT_EQ(ZkFsReEncryptFile(changed.c_str(), container.c_str(), nullptr, nullptr), 1)
            << logger_.Dump();
        const Bytes again = ReadFile(container);
        const std::vector<Record> againRecords = Records(again);
        ASSERT_EQ(againRecords.size(), 7u);
        EXPECT_EQ(Bytes(again.begin() + againRecords[6].dataOffset,
                        again.begin() + againRecords[6].dataOffset + againRecords[6].length),
                  section9);
        // Both files carry xattrs of this round, and removing them lets the next ACI size start
        // with fresh files.
        std::filesystem::remove(target);
        std::filesystem::remove(source);
        EXPECT_TRUE(logger_.entries.empty()) << logger_.Dump();
    }
}

TEST_F(ZkFsStreamTest, StreamThatCannotBeStoredIsAWarningAndTheDataStands) {
    const std::string source = Path("big.bin"), container = Path("big.vvc"),
                      target = Path("big.out");
    const Bytes plain = Pattern(9000);
    WriteFile(source, plain);
    SetXattr(source, "user.small", Pattern(10, 6));
    // 60000 plain bytes need a stream container larger than one xattr value can be.
    SetXattr(source, "user.big", Pattern(60000, 7));
    ASSERT_EQ(ZkFsEncryptFile(source.c_str(), container.c_str(), kPassword, nullptr, nullptr,
                              nullptr, false),
              1);
    // Exactly one entry: the small stream must have been stored without a message, and the large
    // one is reported once.
    ASSERT_EQ(logger_.entries.size(), 1u) << logger_.Dump();
    EXPECT_EQ(logger_.entries[0].tag, "  Warning");
    EXPECT_EQ(logger_.entries[0].level, 50u);
    EXPECT_EQ(
        logger_.entries[0].text,
        "[zkafe::_ZkFs_EncryptStreams]* Cannot store stream big of " + source + ". Error 223\n");

    // A stream container damaged on the container: a warning again, the rest is restored.
    SetXattr(container, "user.broken", Pattern(5000, 8));
    // Removes the warning of the encryption, so the check at the end sees only what the decryption
    // logs.
    logger_.entries.clear();
    ASSERT_EQ(
        ZkFsDecryptFile(container.c_str(), target.c_str(), kPassword, nullptr, nullptr, false), 1);
    EXPECT_EQ(ReadFile(target), plain);
    const auto restored = UserXattrs(target);
    // Only the small stream comes back: the big one never reached the container, and the broken
    // one cannot be decrypted.
    EXPECT_EQ(restored.size(), 1u);
    EXPECT_EQ(restored.at("small"), Pattern(10, 6));
    EXPECT_TRUE(logger_.Contains("[zkafe::_ZkFs_DecryptStreams]* Cannot restore stream broken on " +
                                 target))
        << logger_.Dump();
}

}  // namespace
}  // namespace zkafe::test
