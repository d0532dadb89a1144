// Record layouts, the container checksum, the alignment rule and stream names.
#include "layered/format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/bytes.h"

namespace zkafe::lfs {
namespace {

using test::Le32;
using test::Le64;

// Plain bitwise CRC-32/BZIP2 (poly 0x04C11DB7, init and xorout 0xFFFFFFFF, no reflection),
// written independently of the table-driven container checksum.
uint32_t Bzip2Crc(const uint8_t* data, size_t length) {
    // Starting from all ones makes leading zero bytes count. For an empty input the final
    // complement turns this back into 0.
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i) {
        // Without reflection the highest bit goes first, so each byte enters at the top of the
        // register and the bits are shifted out to the left.
        crc ^= static_cast<uint32_t>(data[i]) << 24;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        }
    }
    return ~crc;
}

// Reverses the byte order, so 0x11223344 becomes 0x44332211.
uint32_t Swap(uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

// Only changes the pointer type. The length is not carried along, so callers pass it themselves
// and the terminating zero stays out of the checksum.
const uint8_t* Bytes(const char* s) {
    return reinterpret_cast<const uint8_t*>(s);
}

TEST(LfsCrc32, KnownValues) {
    // The check value of CRC-32/BZIP2 from the CRC catalogue (reveng "CRC-32/BZIP2").
    EXPECT_EQ(Bzip2Crc(Bytes("123456789"), 9), 0xFC891918u);
    // The container checksum's own examples.
    EXPECT_EQ(LfsCrc32(Bytes("abcd"), 4), 0x64636261u);
    EXPECT_EQ(LfsCrc32(Bytes("abcdefgh"), 8), 0x23542A58u);
    // A 4-byte buffer is its own little-endian word.
    const uint8_t word[4] = {0x01, 0x02, 0x03, 0xF4};
    EXPECT_EQ(LfsCrc32(word, 4), 0xF4030201u);
}

// Ties the checksum to the independent CRC above: all bytes but the last four go through it, the
// result is byte-swapped, and the last four are combined by XOR as a little-endian word. All
// lengths are multiples of 4.
TEST(LfsCrc32, IsByteSwappedBzip2OfAllButTheLastWordXorLastWord) {
    // A fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 random(7);
    // 4092 is the length that the checkpoint record uses for its own checksum, 0xFFC.
    for (size_t length : {8u, 12u, 64u, 4092u, 4096u, 258048u}) {
        std::vector<uint8_t> data(length);
        for (auto& b : data) b = static_cast<uint8_t>(random());
        const uint32_t expected =
            Swap(Bzip2Crc(data.data(), length - 4)) ^ Le32(data.data() + length - 4);
        EXPECT_EQ(LfsCrc32(data.data(), length), expected) << "length " << length;
    }
}

struct PaddingCase {
    const char* name;
    uint64_t position;
    uint64_t padding;
};

class AlignmentPaddingTest : public testing::TestWithParam<PaddingCase> {};

// The position is rounded up to a multiple of 8192 and 4096 is added. 8193 goes to 16384 and then
// to 20480, which gives 12287 bytes of padding.
TEST_P(AlignmentPaddingTest, EndsAt4096Modulo8192) {
    const PaddingCase& c = GetParam();
    // The exact amount is checked as well as the remainder, because the remainder alone would
    // accept shorter padding: position 4096 already meets it with 0, yet 8192 is required.
    EXPECT_EQ(AlignmentPadding(c.position), c.padding);
    EXPECT_EQ((c.position + AlignmentPadding(c.position)) % 8192, 4096u);
}

INSTANTIATE_TEST_SUITE_P(Rows, AlignmentPaddingTest,
                         testing::Values(PaddingCase{"Zero", 0, 4096},
                                         PaddingCase{"OnBoundary", 40960, 4096},
                                         PaddingCase{"AlreadyAt4096", 4096, 8192},
                                         PaddingCase{"AlreadyAt4096Later", 8192 * 5 + 4096, 8192},
                                         PaddingCase{"JustPastBoundary", 8193, 12287},
                                         PaddingCase{"JustBeforeBoundary", 16383, 4097},
                                         PaddingCase{"JustPast4096", 4097, 8191}),
                         [](const testing::TestParamInfo<PaddingCase>& info) {
                             return info.param.name;
                         });

TEST(Extent, LayoutAndRoundTrip) {
    // The bytes within each number differ, so a wrong byte order or swapped fields cannot pass
    // unnoticed.
    Extent e{0x0102030405060708ull, kSparseExtent, 0x11223344u, 0x55667788u};
    uint8_t raw[kExtentSize];
    e.Serialize(raw);
    EXPECT_EQ(Le64(raw), 0x0102030405060708ull);
    // A sparse extent has no separate flag. The marker takes the place of the file offset.
    EXPECT_EQ(Le64(raw + 8), kSparseExtent);
    EXPECT_EQ(Le32(raw + 16), 0x11223344u);
    EXPECT_EQ(Le32(raw + 20), 0x55667788u);
    const Extent back = Extent::Parse(raw);
    EXPECT_EQ(back.streamOffset, e.streamOffset);
    EXPECT_EQ(back.fileOffset, e.fileOffset);
    EXPECT_EQ(back.streamLength, e.streamLength);
    EXPECT_EQ(back.fileLength, e.fileLength);
    EXPECT_TRUE(back.IsSparse());
    EXPECT_FALSE(back.IsReserve());
    // An extent left at its defaults counts as reserve, so unused table slots need no special
    // marking.
    EXPECT_TRUE(Extent{}.IsReserve());
    // The test is not for equality with one constant: this other high value is sparse too, while
    // 0x0FFFFFFFFFFFFFFF is still an ordinary offset.
    EXPECT_TRUE((Extent{0, 0x2000000000000000ull, 0, 0}).IsSparse());
    EXPECT_FALSE((Extent{0, 0x0FFFFFFFFFFFFFFFull, 0, 0}).IsSparse());
}

TEST(StreamTableEntry, LayoutNameLimitAndRoundTrip) {
    StreamTableEntry e;
    // The offset is in bytes, not in extents: seven extents of 24 bytes each give 168.
    e.firstExtentOffset = 24 * 7;
    e.dataExtentCount = 3;
    e.totalExtentCount = 8;
    ASSERT_TRUE(e.SetName(u":abc\u00E9"));
    uint8_t raw[kStreamEntrySize];
    // Filling the buffer with a non-zero byte first exposes any part of the entry that Serialize
    // does not write.
    std::memset(raw, 0xCC, sizeof raw);
    e.Serialize(raw);
    EXPECT_EQ(Le64(raw), 168u);
    EXPECT_EQ(Le64(raw + 8), 3u);
    EXPECT_EQ(Le64(raw + 16), 8u);
    // The name length counts UTF-16 units, not bytes: five units take up the ten bytes compared
    // below.
    EXPECT_EQ(raw[0x18] | (raw[0x19] << 8), 5);
    const uint8_t name[] = {':', 0, 'a', 0, 'b', 0, 'c', 0, 0xE9, 0};
    EXPECT_EQ(std::memcmp(raw + 0x1A, name, sizeof name), 0);
    for (size_t i = 0x1A + sizeof name; i < kStreamEntrySize; ++i) ASSERT_EQ(raw[i], 0) << i;
    EXPECT_EQ(StreamTableEntry::Parse(raw).Name(), u":abc\u00E9");

    // The longest name allowed: 114 units fill 228 bytes from 0x1A, so the terminator starts at
    // byte 254. One more unit is refused and not cut off.
    EXPECT_TRUE(e.SetName(std::u16string(114, u'x')));
    e.Serialize(raw);
    EXPECT_EQ(StreamTableEntry::Parse(raw).Name(), std::u16string(114, u'x'));
    EXPECT_EQ(raw[0x1A + 228], 0);  // the terminator still fits
    EXPECT_FALSE(e.SetName(std::u16string(115, u'x')));
}

TEST(CheckpointRecord, LayoutChecksumAndRoundTrip) {
    CheckpointRecord c;
    c.streamCount = 4;
    c.sourceFileSize = 0x123456789ull;
    c.regions[0] = {0x15000, 4096, 0, 0};
    c.regions[1] = {0x9000, 1024, 0xAABBCCDD, 0};
    c.regions[2] = {0xB000, 24 * 26, 0x11223344, 0};
    uint8_t raw[kRecordSize];
    // Serialize also stores the checksum it computed in the object, which is compared with the raw
    // bytes further down.
    c.Serialize(raw);
    EXPECT_EQ(std::memcmp(raw, "fsRwOsrL", 8), 0);
    EXPECT_EQ(raw[0x08] | (raw[0x09] << 8), 1);
    EXPECT_EQ(raw[0x0A] | (raw[0x0B] << 8), 3);
    EXPECT_EQ(Le32(raw + 0x0C), 204u);
    EXPECT_EQ(Le32(raw + 0x20), 3u);
    EXPECT_EQ(Le32(raw + 0x24), 4u);
    EXPECT_EQ(Le32(raw + 0x28), 256u);
    EXPECT_EQ(Le64(raw + 0x30), 0x123456789ull);
    // The three regions follow each other in steps of 24 bytes from 0x38, each with its offset
    // first, the length 8 bytes later and the checksum at 16. The second therefore starts at 0x50
    // and has its checksum at 0x60.
    EXPECT_EQ(Le64(raw + 0x38), 0x15000u);
    EXPECT_EQ(Le64(raw + 0x40), 4096u);
    EXPECT_EQ(Le64(raw + 0x50), 0x9000u);
    EXPECT_EQ(Le32(raw + 0x60), 0xAABBCCDDu);
    EXPECT_EQ(Le64(raw + 0x70), 24u * 26);
    EXPECT_EQ(Le32(raw + 0x80), 2048u);
    // The checksum covers the 4092 bytes in front of it and so never includes itself.
    EXPECT_EQ(Le32(raw + 0xFFC), LfsCrc32(raw, 0xFFC));
    EXPECT_EQ(c.crc32, Le32(raw + 0xFFC));

    const CheckpointRecord back = CheckpointRecord::Parse(raw);
    EXPECT_TRUE(back.signatureOk);
    EXPECT_EQ(back.recordType, 204u);
    EXPECT_EQ(back.streamCount, 4u);
    EXPECT_EQ(back.sourceFileSize, 0x123456789ull);
    EXPECT_EQ(back.regions[2].offset, 0xB000u);
    EXPECT_EQ(back.regions[1].crc32, 0xAABBCCDDu);
    EXPECT_EQ(back.crc32, c.crc32);

    // One wrong signature byte must be reported through the flag. Parse still returns a record, so
    // callers have to look at signatureOk before using the other fields.
    raw[3] = 'x';
    EXPECT_FALSE(CheckpointRecord::Parse(raw).signatureOk);
}

// Shares the signature and version fields with the checkpoint record but has type 205 instead of
// 204, and carries a single offset at 0x20.
TEST(ContinuationRecord, Layout) {
    uint8_t raw[kRecordSize];
    std::memset(raw, 0xCC, sizeof raw);
    SerializeContinuationRecord(0x0000000123456000ull, raw);
    EXPECT_EQ(std::memcmp(raw, "fsRwOsrL", 8), 0);
    EXPECT_EQ(raw[0x08] | (raw[0x09] << 8), 1);
    EXPECT_EQ(raw[0x0A] | (raw[0x0B] << 8), 3);
    EXPECT_EQ(Le32(raw + 0x0C), 205u);
    EXPECT_EQ(Le64(raw + 0x20), 0x123456000ull);
    for (size_t i = 0x10; i < 0x20; ++i) ASSERT_EQ(raw[i], 0) << i;
    // The zeros run to the end of the record, so unlike a checkpoint it has no checksum in its
    // last four bytes.
    for (size_t i = 0x28; i < kRecordSize; ++i) ASSERT_EQ(raw[i], 0) << i;
}

struct NameCase {
    const char* name;
    std::u16string stream;
    bool internal;
};

class InternalStreamNameTest : public testing::TestWithParam<NameCase> {};

TEST_P(InternalStreamNameTest, Classifies) {
    EXPECT_EQ(IsInternalStreamName(GetParam().stream), GetParam().internal);
}

// The file header name must match as a whole, so one extra letter makes it a user stream. The
// stream and block header names are prefixes that include the last underscore: the bare prefix
// counts as internal, and without that underscore it does not. Letter case is ignored throughout.
INSTANTIATE_TEST_SUITE_P(
    Rows, InternalStreamNameTest,
    testing::Values(NameCase{"FileHeader", u":ZK__DS_FILE_HDR", true},
                    NameCase{"FileHeaderLowerCase", u":zk__ds_file_hdr", true},
                    NameCase{"FileHeaderLonger", u":ZK__DS_FILE_HDRx", false},
                    NameCase{"StreamHeaderPrefix", u":ZK__DS_STREAM_HDR_", true},
                    NameCase{"StreamHeaderOfNamed", u":ZK__DS_STREAM_HDR_abc", true},
                    NameCase{"BlockHeaderMixedCase", u":zk__DS_Block_HDR_abc", true},
                    NameCase{"BlockHeaderWithoutUnderscore", u":ZK__DS_BLOCK_HDR", false},
                    NameCase{"FamilyPrefixOnly", u":ZK__DS_", false},
                    NameCase{"DirectoryHeader", u":ZK1__DS_DIR_HDR", false},
                    NameCase{"Unnamed", u"", false}, NameCase{"UserStream", u":abc", false}),
    [](const testing::TestParamInfo<NameCase>& info) { return info.param.name; });

TEST(StreamNames, CompareIgnoringCase) {
    EXPECT_TRUE(StreamNameEquals(u":Abc", u":aBC"));
    EXPECT_TRUE(StreamNameEquals(u":\u00E9t\u00E9", u":\u00C9T\u00C9"));
    EXPECT_TRUE(StreamNameEquals(u"\u0141", u"\u0142"));  // Latin Extended-A pair
    EXPECT_FALSE(StreamNameEquals(u":abc", u":abd"));
    EXPECT_FALSE(StreamNameEquals(u":abc", u":ab"));
    // These two signs are 0x20 apart, just like the accented pairs above, so folding the whole
    // range by that distance would wrongly make them equal.
    EXPECT_FALSE(StreamNameEquals(u"\u00F7", u"\u00D7"));  // division and multiplication signs
    EXPECT_TRUE(StreamNameStartsWith(u":abcdef", u":ABC"));
    // An empty prefix matches any name, while a prefix longer than the name must fail without
    // reading past its end.
    EXPECT_TRUE(StreamNameStartsWith(u":abc", u""));
    EXPECT_FALSE(StreamNameStartsWith(u":ab", u":abc"));
}

}  // namespace
}  // namespace zkafe::lfs
