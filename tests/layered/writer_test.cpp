// The layered writer, checked on the containers it writes: each file is parsed here with the
// shared record definitions and its data decrypted through the engine.
#include "layered/writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/cipher.h"
#include "engine/engine.h"
#include "engine/header.h"
#include "engine/password.h"
#include "layered/entry.h"
#include "layered/format.h"
#include "platform/streams.h"
#include "support/bytes.h"
#include "support/file_bytes.h"
#include "support/recording_logger.h"
#include "support/recording_progress.h"
#include "support/temp_folder.h"

namespace zkafe {
namespace {

namespace fs = std::filesystem;
using lfs::AlignmentPadding;
using lfs::CheckpointRecord;
using lfs::Extent;
using lfs::StreamTableEntry;
using test::Le32;
using test::Le64;
using test::RandomBytes;
using test::ReadFile;
using test::RecordingLogger;
using test::RecordingProgress;
using test::TempFolder;
using test::WriteFile;

// LayeredEncryptFile puts this password on the known-password list when it succeeds, and
// DecryptStream depends on finding it there to recover the content key.
constexpr const char* kPassword = "Layered-Writer-1";

// Each UTF-16 unit is cut to its low byte, so a name outside ASCII would come out garbled rather
// than be rejected.
std::string Utf8(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) out.push_back(static_cast<char>(c));  // test names are ASCII
    return out;
}

// A container as found on disk: the checkpoint located from the end, both tables read
// through it (the extent table across any interleaved continuation records).
struct Container {
    std::vector<uint8_t> bytes;
    uint64_t checkpointOffset = 0;
    CheckpointRecord checkpoint;
    std::vector<uint8_t> streamTableBytes;
    // Holds the pieces of the extent table joined together, without the continuation records that
    // lie between them on disk, because the region's length and CRC count table bytes alone.
    std::vector<uint8_t> extentTableBytes;
    std::vector<StreamTableEntry> streams;
    std::vector<Extent> extents;
    bool continuationAfterStreamTable = false;
    // Filled by Load while it joins the pieces. It stays empty for a table of up to 258048 bytes,
    // and the continuation record that can precede the table is reported by the flag above
    // instead.
    std::vector<uint64_t> interleaved;  // file offsets of records inside the extent table

    // The main stream is found under the empty name and a named stream under its name with the
    // leading colon. Callers must check for -1 before they use the result as an index.
    int Find(std::u16string_view name) const {
        for (size_t i = 0; i < streams.size(); ++i) {
            if (streams[i].Name() == name) return static_cast<int>(i);
        }
        return -1;
    }
    std::vector<std::string> Names() const {
        std::vector<std::string> out;
        for (const auto& s : streams) out.push_back(Utf8(s.Name()));
        return out;
    }
    // Returns the data extents followed by the reserve extents, so a caller that wants data alone
    // stops at dataExtentCount. The ranges are not checked here; Load has already shown that the
    // streams' extent runs follow one another and add up to the whole table.
    std::vector<Extent> ExtentsOf(size_t stream) const {
        const auto& s = streams[stream];
        // firstExtentOffset is a byte offset into the extent table, not an index. With 24-byte
        // extents, a stream that follows one of 6 extents has offset 144 and so starts at index 6.
        const size_t first = s.firstExtentOffset / lfs::kExtentSize;
        return std::vector<Extent>(extents.begin() + first,
                                   extents.begin() + first + s.totalExtentCount);
    }
    // The stored bytes of a stream's data extents, in order.
    std::vector<uint8_t> Stored(size_t stream) const {
        std::vector<uint8_t> out;
        const auto list = ExtentsOf(stream);
        for (size_t i = 0; i < streams[stream].dataExtentCount; ++i) {
            // A sparse extent has a marker in fileOffset instead of a position and stores no
            // bytes, so using it as an offset would read outside the file. The result is therefore
            // shorter than the stream's length when there are sparse extents.
            if (list[i].IsSparse()) continue;
            out.insert(out.end(), bytes.begin() + list[i].fileOffset,
                       bytes.begin() + list[i].fileOffset + list[i].fileLength);
        }
        return out;
    }
};

// Matches the record exactly: signature, the values 1 and 3 packed into one little-endian word,
// record type 205 and a pointer back to the stream table. The remaining bytes must be zero, so
// stray data in the record fails the match too.
bool IsContinuation(const uint8_t* p, uint64_t streamTableOffset) {
    static const uint8_t kZero[lfs::kRecordSize] = {};
    return std::memcmp(p, "fsRwOsrL", 8) == 0 && Le32(p + 8) == (1u | (3u << 16)) &&
           Le32(p + 0x0C) == 205 && std::memcmp(p + 0x10, kZero, 0x10) == 0 &&
           Le64(p + 0x20) == streamTableOffset &&
           std::memcmp(p + 0x28, kZero, lfs::kRecordSize - 0x28) == 0;
}

// Works backwards from the end of the file, since the checkpoint gives the offsets of both tables.
// A failed ASSERT returns from this function alone and leaves the container half filled, so
// callers wrap the call in ASSERT_NO_FATAL_FAILURE.
void Load(const std::string& path, Container* c) {
    c->bytes = ReadFile(path);
    const uint64_t size = c->bytes.size();
    // The smallest size that has room for the leading zeros, one record and the trailer. Checking
    // it first keeps the subtractions below from wrapping around.
    ASSERT_GE(size, lfs::kLeadingZeroBytes + lfs::kRecordSize + 17);
    ASSERT_EQ(size % 8192, 17u);
    ASSERT_EQ(std::memcmp(c->bytes.data() + size - 17, lfs::kTrailer, 17), 0);
    // The checkpoint fills the last 4096 bytes before an 8192-byte boundary and the 17-byte
    // trailer follows that boundary. A file of 81937 bytes has its last boundary at 81920, which
    // puts the checkpoint at 77824.
    c->checkpointOffset = size / 8192 * 8192 - 4096;
    ASSERT_EQ(c->checkpointOffset + 4096 + 17, size);
    const uint8_t* record = c->bytes.data() + c->checkpointOffset;
    c->checkpoint = CheckpointRecord::Parse(record);
    const CheckpointRecord& cp = c->checkpoint;
    ASSERT_TRUE(cp.signatureOk);
    ASSERT_EQ(cp.version, 1);
    ASSERT_EQ(cp.subversion, 3);
    ASSERT_EQ(cp.recordType, 204u);
    ASSERT_EQ(cp.regionCount, 3u);
    ASSERT_EQ(Le32(record + 0x28), 256u);
    ASSERT_EQ(Le32(record + 0x80), 2048u);
    // The CRC covers the first 4092 bytes of the 4096-byte record and leaves out the last four.
    ASSERT_EQ(cp.crc32, lfs::LfsCrc32(record, 0xFFC));
    // Region 0 describes the checkpoint record itself, and its CRC field is zero; the record is
    // covered by the separate CRC checked above.
    ASSERT_EQ(cp.regions[0].offset, c->checkpointOffset);
    ASSERT_EQ(cp.regions[0].length, 4096u);
    ASSERT_EQ(cp.regions[0].crc32, 0u);
    for (const auto& r : cp.regions) ASSERT_EQ(r.mbz, 0u);
    ASSERT_GE(cp.streamCount, 1u);

    const auto& st = cp.regions[1];
    // Stream table entries have a fixed size of 256 bytes, so the four streams of a file without
    // named streams make a table of 1024 bytes.
    ASSERT_EQ(st.length, uint64_t{cp.streamCount} * 256);
    // The stream table starts 4096 bytes past an 8192-byte boundary, never on the boundary itself.
    ASSERT_EQ(st.offset % 8192, 4096u);
    // The end of the table is compared with the file size before the copy, so a wrong offset fails
    // the test instead of reading past the buffer.
    ASSERT_LE(st.offset + st.length, size);
    c->streamTableBytes.assign(c->bytes.begin() + st.offset,
                               c->bytes.begin() + st.offset + st.length);
    ASSERT_EQ(st.crc32, lfs::LfsCrc32(c->streamTableBytes.data(), st.length));

    // After the stream table and its padding: a continuation record (with its own padding)
    // when the two tables together hold at least 258048 bytes.
    const auto& et = cp.regions[2];
    uint64_t next = st.offset + st.length + AlignmentPadding(st.offset + st.length);
    // A gap between the expected and the recorded offset is accepted only if a valid continuation
    // record explains it. The record takes 4096 bytes and gets its own padding, after which the
    // offset must match exactly.
    if (et.offset != next) {
        ASSERT_TRUE(IsContinuation(c->bytes.data() + next, st.offset)) << next;
        c->continuationAfterStreamTable = true;
        next += 4096;
        next += AlignmentPadding(next);
    }
    ASSERT_EQ(et.offset, next);
    ASSERT_EQ(et.length % 24, 0u);
    // Joins the extent table from pieces of at most 258048 bytes. A piece and the 4096-byte record
    // after it make 262144 bytes, a multiple of 8192, so each new piece starts at the same
    // alignment as the first one.
    uint64_t at = et.offset;
    while (c->extentTableBytes.size() < et.length) {
        const uint64_t piece = std::min<uint64_t>(et.length - c->extentTableBytes.size(), 258048);
        ASSERT_LE(at + piece, size);
        c->extentTableBytes.insert(c->extentTableBytes.end(), c->bytes.begin() + at,
                                   c->bytes.begin() + at + piece);
        at += piece;
        // A record is expected only when more of the table follows. A table of exactly 258048
        // bytes has none inside, and one extent more brings the first.
        if (c->extentTableBytes.size() < et.length) {
            ASSERT_TRUE(IsContinuation(c->bytes.data() + at, st.offset)) << at;
            c->interleaved.push_back(at);
            at += 4096;
        }
    }
    // Computed over the joined table, so the continuation records between the pieces do not enter
    // the CRC.
    ASSERT_EQ(et.crc32, lfs::LfsCrc32(c->extentTableBytes.data(), et.length));
    // The checkpoint must come right after the padding that follows the last piece, which leaves
    // no unexplained bytes between the extent table and the end of the file.
    ASSERT_EQ(c->checkpointOffset, at + AlignmentPadding(at));

    for (uint32_t i = 0; i < cp.streamCount; ++i) {
        c->streams.push_back(StreamTableEntry::Parse(c->streamTableBytes.data() + i * 256));
    }
    for (size_t i = 0; i < et.length / 24; ++i) {
        c->extents.push_back(Extent::Parse(c->extentTableBytes.data() + i * 24));
    }
    // Every stream's extents follow the previous stream's and end with 5 reserve extents.
    uint64_t expectedFirst = 0;
    for (const auto& s : c->streams) {
        ASSERT_EQ(s.firstExtentOffset, expectedFirst * 24);
        ASSERT_EQ(s.totalExtentCount, s.dataExtentCount + 5);
        expectedFirst += s.totalExtentCount;
        for (size_t k = s.dataExtentCount; k < s.totalExtentCount; ++k) {
            ASSERT_TRUE(c->extents[s.firstExtentOffset / 24 + k].IsReserve());
        }
    }
    // The streams' runs must use up the whole table, so an extent that belongs to no stream fails
    // here.
    ASSERT_EQ(expectedFirst, c->extents.size());
}

// The lengths read back from a stream header. dataLength counts the plain bytes, while
// allocatedLength is rounded up to whole 4096-byte units: 5 bytes give 4096, and an empty stream
// gives 0.
struct DsStreamHeader {
    uint64_t dataLength, validDataLength, allocatedLength;
    uint32_t dtStreamHeaderLength;
};

// Takes the data stream's name as the stream table has it, empty or with its colon. It returns a
// value, so it cannot use ASSERT; a failure is recorded with EXPECT and a zeroed header may come
// back.
DsStreamHeader StreamHeaderOf(const Container& c, std::u16string_view dataStreamName) {
    // The header stream's name is the prefix plus the data stream's name without its colon, so
    // ":abc" leads to ":ZK__DS_STREAM_HDR_abc". The empty name is passed through as it is because
    // substr(1) on it would throw.
    const int index =
        c.Find(std::u16string(u":ZK__DS_STREAM_HDR_") +
               std::u16string(dataStreamName.empty() ? dataStreamName : dataStreamName.substr(1)));
    EXPECT_GE(index, 0);
    if (index < 0) return {};
    const std::vector<uint8_t> stored = c.Stored(index);
    EXPECT_EQ(stored.size(), 4096u);
    // The size expectation above does not stop the function, so this guard keeps the reads below,
    // which reach up to offset 0x3C, inside the buffer.
    if (stored.size() < 64) return {};
    EXPECT_EQ(Le32(stored.data()), lfs::kDsStreamHeaderMagic);
    EXPECT_EQ(Le32(stored.data() + 4), 1u);
    EXPECT_EQ(Le32(stored.data() + 8), 2u);
    EXPECT_TRUE(std::all_of(stored.begin() + 0x40, stored.end(), [](uint8_t b) { return b == 0; }));
    return {Le64(stored.data() + 0x20), Le64(stored.data() + 0x28), Le64(stored.data() + 0x30),
            Le32(stored.data() + 0x38)};
}

// Decrypts a stream's stored units with the content key recovered from the container's own
// DT file header (through the password list).
std::vector<uint8_t> DecryptStream(const Container& c, size_t stream) {
    const int fileHeader = c.Find(u":ZK__DS_FILE_HDR");
    EXPECT_GE(fileHeader, 0);
    if (fileHeader < 0) return {};
    const std::vector<uint8_t> headerStream = c.Stored(fileHeader);
    // The length of the DT file header is kept in the DsFileHeader at 0x0C. The header itself
    // starts at 3072, after the 2048-byte and 1024-byte parts, and has 2048 bytes reserved for it,
    // hence the limit below.
    const uint32_t dtLength = Le32(headerStream.data() + 0x0C);
    EXPECT_LE(dtLength, 2048u);
    const std::span<const uint8_t> dt(headerStream.data() + 3072, dtLength);
    const auto cipherHeader = FindCipherHeader(dt);
    EXPECT_TRUE(cipherHeader.has_value());
    if (!cipherHeader) return {};
    std::unique_ptr<AfeDataContext> context;
    EXPECT_EQ(_GetAfeStreamCipherInfoPtr(*cipherHeader, &context, nullptr), 0u);
    if (!context) return {};
    std::vector<uint8_t> data = c.Stored(stream);
    EXPECT_EQ(data.size() % 4096, 0u);
    // Each 4096-byte unit is decrypted in place with a call of its own. The fill bytes after the
    // last plain byte stay in the result, so callers either cut it to the data length or expect
    // the 0x45 bytes.
    for (size_t offset = 0; offset + 4096 <= data.size(); offset += 4096) {
        uint32_t outLength = 4096;
        EXPECT_EQ(AFE_DecryptData(context.get(), data.data() + offset, 4096, data.data() + offset,
                                  &outLength),
                  0u);
    }
    return data;
}

// Fixture for tests that run the whole file path, from a plain source to a parsed container. Its
// password list starts empty, so a container can be decrypted only with a password added during
// the test.
class LayeredWriterTest : public testing::Test {
  protected:
    void SetUp() override {
        InitializeServerKey(&logger_);
        // Clears whatever the key setup logged, so that a test can require an empty log after a
        // successful encryption.
        logger_.Clear();
        ClearPasswords();
    }
    void TearDown() override {
        ResetEngineState();
        ClearPasswords();
    }
    std::string Path(const std::string& name) const { return folder_.File(name); }

    // Encrypts data (and the given user xattrs) into a container and loads it.
    void EncryptAndLoad(const std::vector<uint8_t>& data, Container* c,
                        IProgressSink* progress = nullptr,
                        const std::map<std::string, std::vector<uint8_t>>& named = {}) {
        const std::string source = Path("plain.bin");
        WriteFile(source, data);
        // The named streams are attached after the file's content is written, since they are
        // extended attributes and need an existing file to belong to.
        for (const auto& [name, value] : named) {
            ASSERT_TRUE(zkplat::WriteNamedStream(source, name, value)) << name;
        }
        const std::string target = Path("plain.bin.vv");
        ASSERT_EQ(LayeredEncryptFile(source.c_str(), target.c_str(), kPassword, nullptr, progress,
                                     nullptr),
                  1);
        // The writer works on a temporary beside the target, so a successful call must have left
        // just the target behind.
        EXPECT_FALSE(test::HasTemporaryBeside(target));
        ASSERT_NO_FATAL_FAILURE(Load(target, c));
        EXPECT_EQ(c->checkpoint.sourceFileSize, data.size());
    }

    // Asks about the volume that holds the temporary folder, as support for user extended
    // attributes differs between file systems. Tests with named streams skip themselves when it
    // returns false.
    bool NamedStreamsSupported() const {
        return zkplat::VolumeSupportsNamedStreams(folder_.path().string());
    }

    TempFolder folder_;
    RecordingLogger logger_;
};

// Follows the smallest non-empty file through the whole layout: data at 40960, file header stream
// at 45056, stream header stream at 50176 and its end at 54272. The stream table then starts at
// 61440, the next offset that is 4096 past an 8192-byte boundary.
TEST_F(LayeredWriterTest, OneByteFileLayout) {
    Container c;
    ASSERT_NO_FATAL_FAILURE(EncryptAndLoad({'Z'}, &c));
    EXPECT_TRUE(
        std::all_of(c.bytes.begin(), c.bytes.begin() + 40960, [](uint8_t b) { return b == 0; }));
    // No named streams gives four entries: the data stream first, then its block header, the file
    // header and its stream header. The indexes used below depend on this order.
    EXPECT_EQ(c.Names(), (std::vector<std::string>{"", ":ZK__DS_BLOCK_HDR_", ":ZK__DS_FILE_HDR",
                                                   ":ZK__DS_STREAM_HDR_"}));
    EXPECT_EQ(c.checkpoint.streamCount, 4u);
    EXPECT_FALSE(c.continuationAfterStreamTable);
    EXPECT_TRUE(c.interleaved.empty());

    // The data: one unit right after the leading zeros, the byte then 4095 bytes of 0x45.
    const auto data = c.ExtentsOf(0);
    ASSERT_EQ(c.streams[0].dataExtentCount, 1u);
    EXPECT_EQ(data[0].streamOffset, 0u);
    EXPECT_EQ(data[0].fileOffset, 40960u);
    EXPECT_EQ(data[0].streamLength, 4096u);
    EXPECT_EQ(data[0].fileLength, 4096u);
    std::vector<uint8_t> expected(4096, 0x45);
    expected[0] = 'Z';
    EXPECT_NE(c.Stored(0), expected);  // stored encrypted
    EXPECT_EQ(DecryptStream(c, 0), expected);

    // The block header stream: sparse over the allocated length.
    const auto block = c.ExtentsOf(1);
    ASSERT_EQ(c.streams[1].dataExtentCount, 1u);
    EXPECT_EQ(block[0].streamOffset, 0u);
    EXPECT_EQ(block[0].fileOffset, lfs::kSparseExtent);
    EXPECT_EQ(block[0].streamLength, 4096u);
    EXPECT_EQ(block[0].fileLength, 0u);

    // The file header stream follows the data: DsFileHeader, DmkFileHeader, DtFileHeader.
    const auto header = c.ExtentsOf(2);
    ASSERT_EQ(c.streams[2].dataExtentCount, 3u);
    const uint64_t offsets[] = {0, 2048, 3072}, lengths[] = {2048, 1024, 2048};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(header[i].streamOffset, offsets[i]);
        // 45056 is the 40960 leading zeros plus the one data unit of 4096 bytes.
        EXPECT_EQ(header[i].fileOffset, 45056 + offsets[i]);
        EXPECT_EQ(header[i].streamLength, lengths[i]);
        EXPECT_EQ(header[i].fileLength, lengths[i]);
    }
    const std::vector<uint8_t> fileHeader = c.Stored(2);
    EXPECT_EQ(Le32(fileHeader.data()), lfs::kDsFileHeaderMagic);
    EXPECT_EQ(Le32(fileHeader.data() + 4), 1u);
    EXPECT_EQ(Le32(fileHeader.data() + 8), 2u);
    const uint32_t dtLength = Le32(fileHeader.data() + 12);
    EXPECT_EQ(dtLength, kDtFileHeaderMaxSize);
    // These bytes are the rest of the DsFileHeader after its four 32-bit fields and the whole
    // 1024-byte DmkFileHeader.
    EXPECT_TRUE(std::all_of(fileHeader.begin() + 16, fileHeader.begin() + 3072,
                            [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(std::memcmp(fileHeader.data() + 3072, "ZKFH", 4), 0);
    EXPECT_TRUE(std::all_of(fileHeader.begin() + 3072 + dtLength, fileHeader.end(),
                            [](uint8_t b) { return b == 0; }));

    // The stream header stream, then the padding before the stream table.
    const auto streamHeader = c.ExtentsOf(3);
    ASSERT_EQ(c.streams[3].dataExtentCount, 3u);
    // The file header stream takes 2048 + 1024 + 2048 = 5120 bytes, and the stream header stream
    // follows it without padding.
    EXPECT_EQ(streamHeader[0].fileOffset, 45056 + 5120u);
    EXPECT_EQ(streamHeader[1].streamLength, 1024u);
    EXPECT_EQ(streamHeader[2].streamOffset, 3072u);
    const uint64_t end = streamHeader[2].fileOffset + 1024;
    EXPECT_EQ(c.checkpoint.regions[1].offset, end + AlignmentPadding(end));
    const DsStreamHeader sh = StreamHeaderOf(c, u"");
    EXPECT_EQ(sh.dataLength, 1u);
    EXPECT_EQ(sh.validDataLength, 1u);
    EXPECT_EQ(sh.allocatedLength, 4096u);
    EXPECT_EQ(sh.dtStreamHeaderLength, 0u);
}

// An empty source still gets the full set of four streams. Its data stream has one sparse extent
// of length zero instead of none, while its block header stream has no data extent at all.
TEST_F(LayeredWriterTest, EmptyFile) {
    Container c;
    ASSERT_NO_FATAL_FAILURE(EncryptAndLoad({}, &c));
    EXPECT_EQ(c.checkpoint.streamCount, 4u);
    ASSERT_EQ(c.streams[0].dataExtentCount, 1u);
    const Extent e = c.ExtentsOf(0)[0];
    EXPECT_EQ(e.streamOffset, 0u);
    EXPECT_EQ(e.fileOffset, lfs::kSparseExtent);
    EXPECT_EQ(e.streamLength, 0u);
    EXPECT_EQ(e.fileLength, 0u);
    EXPECT_EQ(c.streams[1].dataExtentCount, 0u);  // block header: reserve extents only
    EXPECT_EQ(c.streams[1].totalExtentCount, 5u);
    EXPECT_EQ(c.ExtentsOf(2)[0].fileOffset, 40960u);  // no data bytes at all
    const DsStreamHeader sh = StreamHeaderOf(c, u"");
    EXPECT_EQ(sh.dataLength, 0u);
    EXPECT_EQ(sh.validDataLength, 0u);
    EXPECT_EQ(sh.allocatedLength, 0u);
}

// 100000 bytes is past the 4096 row: 8192-byte chunks, twelve full and one of 1696 bytes
// stored as a 4096-byte unit with 2400 bytes of 0x45.
TEST_F(LayeredWriterTest, HundredThousandBytesInThirteenChunks) {
    const std::vector<uint8_t> plain = RandomBytes(100000, 1);
    RecordingProgress progress;
    Container c;
    ASSERT_NO_FATAL_FAILURE(EncryptAndLoad(plain, &c, &progress));
    const auto extents = c.ExtentsOf(0);
    ASSERT_EQ(c.streams[0].dataExtentCount, 13u);
    uint64_t streamOffset = 0, fileOffset = 40960;
    for (size_t i = 0; i < 13; ++i) {
        // Twelve full chunks cover 98304 bytes, and the remaining 1696 are rounded up to one
        // 4096-byte unit, not to a full 8192-byte chunk.
        const uint32_t length = i < 12 ? 8192 : 4096;
        EXPECT_EQ(extents[i].streamOffset, streamOffset) << i;
        EXPECT_EQ(extents[i].fileOffset, fileOffset) << i;
        EXPECT_EQ(extents[i].streamLength, length) << i;
        EXPECT_EQ(extents[i].fileLength, length) << i;
        streamOffset += length;
        fileOffset += length;
    }
    const DsStreamHeader sh = StreamHeaderOf(c, u"");
    EXPECT_EQ(sh.dataLength, 100000u);
    EXPECT_EQ(sh.validDataLength, 100000u);
    EXPECT_EQ(sh.allocatedLength, 102400u);
    std::vector<uint8_t> expected = plain;
    expected.resize(102400, 0x45);
    EXPECT_EQ(DecryptStream(c, 0), expected);

    // One progress call per chunk, naming the container being written (the temporary
    // beside the target).
    ASSERT_EQ(progress.calls.size(), 13u);
    for (size_t i = 0; i < 13; ++i) {
        EXPECT_EQ(progress.calls[i].total, 100000u);
        // Progress counts plain bytes, so the last call is capped at 100000 although thirteen full
        // chunks would be 106496 and the stored data is 102400 bytes.
        EXPECT_EQ(progress.calls[i].done, std::min<uint64_t>(8192 * (i + 1), 100000));
        EXPECT_TRUE(progress.calls[i].name.starts_with(Path(".plain.bin.vv.vvtmp-")))
            << progress.calls[i].name;
    }
}

TEST_F(LayeredWriterTest, NamedStreamsFollowTheMainStream) {
    if (!NamedStreamsSupported()) GTEST_SKIP() << "the test folder's volume keeps no user xattrs";
    const std::vector<uint8_t> abc = {'h', 'e', 'l', 'l', 'o'};
    const std::vector<uint8_t> second = RandomBytes(1500, 2);
    Container c;
    ASSERT_NO_FATAL_FAILURE(
        EncryptAndLoad(RandomBytes(5000, 3), &c, nullptr, {{"abc", abc}, {"second", second}}));
    // Three data streams, three block headers, one shared file header and three stream headers
    // make ten.
    ASSERT_EQ(c.checkpoint.streamCount, 10u);
    const auto names = c.Names();
    EXPECT_EQ(names[0], "");
    // The named streams in enumeration order, and the header streams in that same order.
    const std::vector<std::string> namedOrder = {names[1].substr(1), names[2].substr(1)};
    EXPECT_TRUE((namedOrder == std::vector<std::string>{"abc", "second"} ||
                 namedOrder == std::vector<std::string>{"second", "abc"}));
    EXPECT_EQ(names[3], ":ZK__DS_BLOCK_HDR_");
    EXPECT_EQ(names[4], ":ZK__DS_BLOCK_HDR_" + namedOrder[0]);
    EXPECT_EQ(names[5], ":ZK__DS_BLOCK_HDR_" + namedOrder[1]);
    EXPECT_EQ(names[6], ":ZK__DS_FILE_HDR");
    EXPECT_EQ(names[7], ":ZK__DS_STREAM_HDR_");
    EXPECT_EQ(names[8], ":ZK__DS_STREAM_HDR_" + namedOrder[0]);
    EXPECT_EQ(names[9], ":ZK__DS_STREAM_HDR_" + namedOrder[1]);
    for (const auto& [name, value] :
         std::map<std::string, std::vector<uint8_t>>{{"abc", abc}, {"second", second}}) {
        const std::u16string streamName = std::u16string(u":").append(name.begin(), name.end());
        const int index = c.Find(streamName);
        ASSERT_GE(index, 0) << name;
        const DsStreamHeader sh = StreamHeaderOf(c, streamName);
        EXPECT_EQ(sh.dataLength, value.size());
        EXPECT_EQ(sh.allocatedLength, (value.size() + 4095) / 4096 * 4096);
        std::vector<uint8_t> plain = DecryptStream(c, index);
        ASSERT_GE(plain.size(), value.size());
        // Drops the fill bytes of the last unit; the 1500-byte value, for example, comes back from
        // decryption as 4096 bytes.
        plain.resize(value.size());
        EXPECT_EQ(plain, value) << name;
    }
}

// ":" + name must fit 114 characters, and so must ":ZK__DS_STREAM_HDR_" + name.
TEST_F(LayeredWriterTest, NamedStreamWhoseHeaderNameWouldNotFitFailsTheFile) {
    if (!NamedStreamsSupported()) GTEST_SKIP() << "the test folder's volume keeps no user xattrs";
    const std::string source = Path("named.bin"), target = Path("named.vv");
    // The header prefix has 19 characters, so a name of 95 gives exactly 114 and fits, while 96
    // gives 115 and does not. The data stream's own name would fit in both cases, so the header
    // name alone decides.
    for (size_t length : {95u, 96u}) {
        WriteFile(source, {1, 2, 3});
        ASSERT_TRUE(
            zkplat::WriteNamedStream(source, std::string(length, 'n'), std::vector<uint8_t>{7}));
        const int result = LayeredEncryptFile(source.c_str(), target.c_str(), kPassword, nullptr,
                                              nullptr, nullptr);
        EXPECT_EQ(result, length == 95 ? 1 : 0) << length;
        EXPECT_EQ(fs::exists(target), length == 95) << length;
        EXPECT_FALSE(test::HasTemporaryBeside(target));
        // Removing the source takes its extended attribute with it, so the second round sees only
        // the 96-character name. Removing the target keeps the first round's container from
        // satisfying or breaking the next existence check.
        fs::remove(source);
        fs::remove(target);
    }
}

// Tables built through the writer's own calls: one data stream of sparse extents and some
// non-data streams, so that the stream and extent tables reach chosen sizes. Flush adds
// the block header (5 extents), file header (8) and stream header (8) streams.
struct TableRow {
    const char* name;
    uint32_t extraStreams;
    uint32_t streamTableSize;          // as a check of the row: (4 + extra) * 256
    // The 26 is the data stream's 5 reserve extents plus the 5, 8 and 8 extents that Flush adds,
    // and each extra stream brings 5 more.
    uint32_t extentTableSize;          // 24 * (sparse + 26 + 5 * extra)
    bool continuation;                 // after the stream table
    size_t interleaved;                // records inside the extent table
    uint64_t paddingAfterStreamTable;  // 0: not checked
};

// Needs neither the engine fixture nor a password, because the container holds sparse extents and
// tables and nothing is decrypted from it.
class TableLayout : public testing::TestWithParam<TableRow> {};

TEST_P(TableLayout, ContinuationRecordsAndPadding) {
    const TableRow& row = GetParam();
    ASSERT_EQ(row.streamTableSize, (4 + row.extraStreams) * 256);
    ASSERT_EQ(row.extentTableSize % 24, 0u);
    // Solves the size formula for the number of sparse extents. The first row has 86 - 26 - 60 =
    // 0, the smallest result allowed: a smaller extent table would wrap this unsigned value to a
    // huge count.
    const uint32_t sparse = row.extentTableSize / 24 - 26 - 5 * row.extraStreams;

    const TempFolder folder;
    const std::string path = folder.File("tables.vv");
    {
        LfsEncContext context("unused", path, nullptr);
        ASSERT_EQ(context.CreateDestination(), 0u);
        ASSERT_EQ(context.WriteEmptySpace(lfs::kLeadingZeroBytes), 0u);
        size_t index = 0;
        ASSERT_EQ(context.AddStream(u"", true, &index), 0u);
        for (uint32_t i = 0; i < sparse; ++i) {
            ASSERT_EQ(context.AddSparseExtent(index, 4096, uint64_t{i} * 4096), 0u);
        }
        ASSERT_EQ(context.AddEmptyExtents(index, 5), 0u);
        for (uint32_t i = 0; i < row.extraStreams; ++i) {
            // Two letters keep the names distinct for up to 676 streams: 0 gives ":xaa", 1 gives
            // ":xba" and 26 gives ":xab". The false argument marks a non-data stream, for which
            // Flush adds no block or stream header, as the fixed 4 in the size check requires.
            ASSERT_EQ(context.AddStream(u":x" + std::u16string(1, u'a' + i % 26) +
                                            std::u16string(1, u'a' + i / 26),
                                        false, &index),
                      0u);
            ASSERT_EQ(context.AddEmptyExtents(index, 5), 0u);
        }
        // Flush writes the header streams, both tables and the checkpoint, so it must come after
        // the last stream and extent. The block then ends the context's life before Load reads the
        // file.
        ASSERT_EQ(context.Flush(), 0u);
    }
    Container c;
    ASSERT_NO_FATAL_FAILURE(Load(path, &c));
    EXPECT_EQ(c.checkpoint.regions[1].length, row.streamTableSize);
    EXPECT_EQ(c.checkpoint.regions[2].length, row.extentTableSize);
    EXPECT_EQ(c.continuationAfterStreamTable, row.continuation);
    ASSERT_EQ(c.interleaved.size(), row.interleaved);
    for (size_t i = 0; i < row.interleaved; ++i) {
        // The first record lies 258048 bytes into the table, and each later one is pushed back by
        // the records before it. The second is therefore at 2 * 258048 + 4096 from the start of
        // the table.
        EXPECT_EQ(c.interleaved[i], c.checkpoint.regions[2].offset + (i + 1) * 258048 + i * 4096);
    }
    // The table starts 4096 past an 8192-byte boundary. With 4096 bytes it ends on a boundary and
    // needs 4096 of padding; with 8192 bytes it ends at an already suitable offset and still gets
    // a full 8192.
    if (row.paddingAfterStreamTable != 0) {
        const auto& st = c.checkpoint.regions[1];
        EXPECT_EQ(c.checkpoint.regions[2].offset - (st.offset + st.length),
                  row.paddingAfterStreamTable);
    }
}

// Both tables are multiples of 8 bytes, so 258040 is the largest total below 258048, and an
// extent table is a multiple of 24: 258072 is the smallest one above 258048.
INSTANTIATE_TEST_SUITE_P(
    Rows, TableLayout,
    testing::Values(TableRow{"StreamTableEndsOnBoundary", 12, 4096, 24 * 86, false, 0, 4096},
                    TableRow{"StreamTableEndsAt4096", 28, 8192, 24 * 166, false, 0, 8192},
                    TableRow{"TotalJustBelowPiece", 0, 1024, 258040 - 1024, false, 0, 0},
                    TableRow{"TotalExactlyPiece", 2, 1536, 258048 - 1536, true, 0, 0},
                    TableRow{"ExtentTableExactlyPiece", 0, 1024, 258048, true, 0, 0},
                    TableRow{"ExtentTableOneExtentMore", 0, 1024, 258072, true, 1, 0},
                    TableRow{"ExtentTableTwoPiecesAndMore", 0, 1024, 2 * 258048 + 24, true, 2, 0}),
    [](const testing::TestParamInfo<TableRow>& info) { return info.param.name; });

// A writer that fails leaves neither the temporary nor a changed target.
struct FailureRow {
    const char* name;
    enum Source { kMissing, kFolder, kPlain } source;
    bool targetInMissingFolder;
    size_t cancelAtCall;   // 0: no cancellation
    // 80000 lets four 8192-byte chunks through after the 40960 leading zeros, and the fifth would
    // end at 81920. The larger limit lies 1000 bytes past the end of the data, so the data fits
    // and the 2048-byte DsFileHeader after it does not.
    rlim_t fileSizeLimit;  // 0: none
    const char* message;   // an error line that names the cause
};

// Adds the parameter through WithParamInterface because the fixture already derives from
// testing::Test; TestWithParam would bring in that base a second time.
class LayeredWriterFailure : public LayeredWriterTest,
                             public testing::WithParamInterface<FailureRow> {};

TEST_P(LayeredWriterFailure, LeavesNothingBehind) {
    const FailureRow& row = GetParam();
    std::string source = Path("source.bin");
    if (row.source == FailureRow::kMissing) source = Path("no-such-file");
    if (row.source == FailureRow::kFolder) source = folder_.path().string();
    if (row.source == FailureRow::kPlain) WriteFile(source, RandomBytes(100000, 4));
    const std::string target =
        row.targetInMissingFolder ? Path("missing/target.vv") : Path("target.vv");
    const std::vector<uint8_t> old = {'o', 'l', 'd'};
    // The old content is what the test compares afterwards, which shows that a failed run did not
    // touch the target. With a missing folder there is nowhere to put it, and the target must
    // simply not exist.
    if (!row.targetInMissingFolder) WriteFile(target, old);

    RecordingProgress progress(row.cancelAtCall);
    struct rlimit saved {};
    void (*savedHandler)(int) = SIG_DFL;
    if (row.fileSizeLimit != 0) {
        // Writes past the limit fail with EFBIG instead of raising SIGXFSZ.
        savedHandler = signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        struct rlimit limit = saved;
        // Only the soft limit changes. The hard limit stays as it was, so the process may raise
        // the soft one again afterwards.
        limit.rlim_cur = row.fileSizeLimit;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    const int result =
        LayeredEncryptFile(source.c_str(), target.c_str(), kPassword, nullptr, &progress, nullptr);
    // The limit applies to the whole process, so it is put back before anything else is checked or
    // written, and the signal handler is restored only after that.
    if (row.fileSizeLimit != 0) {
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
        signal(SIGXFSZ, savedHandler);
    }
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(test::HasTemporaryBeside(target));
    if (row.targetInMissingFolder) {
        EXPECT_FALSE(fs::exists(target));
    } else {
        EXPECT_EQ(ReadFile(target), old);
    }
    if (row.cancelAtCall != 0) {
        // The call that cancels is also the last one: no further chunk is reported after it.
        EXPECT_EQ(progress.calls.size(), row.cancelAtCall);
    }
    // Each row expects a message from the step that should fail, so a run that fails earlier for
    // some other reason does not pass.
    EXPECT_TRUE(logger_.Contains(row.message)) << logger_.Dump();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LayeredWriterFailure,
    testing::Values(FailureRow{"UnreadableSource", FailureRow::kMissing, false, 0, 0,
                               "[zkafe::_EncryptFile]* Cannot Open Source File "},
                    FailureRow{"SourceIsAFolder", FailureRow::kFolder, false, 0, 0,
                               "[zkafe::EncryptStreams]* Failure when encrypting main stream "},
                    FailureRow{"DestinationInMissingFolder", FailureRow::kPlain, true, 0, 0,
                               "[zkafe::_EncryptFile]* Cannot Create Destination File "},
                    FailureRow{"CancelledAtFirstProgressCall", FailureRow::kPlain, false, 1, 0,
                               "[zkafe::EncryptStreams]* Failure when encrypting main stream "},
                    FailureRow{"WriteFailsInTheData", FailureRow::kPlain, false, 0, 80000,
                               "[zkafe::EncryptStream]* Cannot Encrypt and Write to  File "},
                    FailureRow{"WriteFailsInFlush", FailureRow::kPlain, false, 0,
                               40960 + 102400 + 1000,
                               "[zkafe::_EncryptFile]* Cannot Flush encrypted File "}),
    [](const testing::TestParamInfo<FailureRow>& info) { return info.param.name; });

// The rows above start with an old target in place; here there is none, and a cancelled run must
// not create one. At 4096 bytes a chunk, 20000 bytes would give five progress calls, so a single
// call shows that the run stopped at once.
TEST_F(LayeredWriterTest, CancelledWithoutTargetLeavesNothing) {
    const std::string source = Path("source.bin"), target = Path("fresh.vv");
    WriteFile(source, RandomBytes(20000, 5));
    RecordingProgress progress(1);
    EXPECT_EQ(
        LayeredEncryptFile(source.c_str(), target.c_str(), kPassword, nullptr, &progress, nullptr),
        0);
    EXPECT_EQ(progress.calls.size(), 1u);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(test::HasTemporaryBeside(target));
}

TEST_F(LayeredWriterTest, ReplacesAnExistingTargetAndAddsThePassword) {
    const std::string source = Path("source.bin"), target = Path("existing.vv");
    WriteFile(source, RandomBytes(3000, 6));
    WriteFile(target, {'o', 'l', 'd'});
    // With the list empty beforehand, the password found after the call can only have been added
    // by the encryption itself.
    ASSERT_TRUE(KnownPasswords().empty());
    ASSERT_EQ(
        LayeredEncryptFile(source.c_str(), target.c_str(), kPassword, nullptr, nullptr, nullptr),
        1);
    EXPECT_EQ(KnownPasswords(), std::vector<std::string>{kPassword});
    Container c;
    // Parsing the target proves that the old three bytes were replaced by a complete container and
    // not partly overwritten.
    ASSERT_NO_FATAL_FAILURE(Load(target, &c));
    EXPECT_EQ(c.checkpoint.sourceFileSize, 3000u);
    EXPECT_FALSE(test::HasTemporaryBeside(target));
    EXPECT_TRUE(logger_.entries.empty()) << logger_.Dump();
}

}  // namespace
}  // namespace zkafe
