// The layered reader's opening and recovery on containers laid out byte for byte by the test
// kit: a container read back whole, damaged files and forged tables, the interleaved
// continuation records of a large extent table, the close of a file with open streams, and
// the registration of transformation libraries.
#include "layered/reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "layered/reader_fixture.h"
#include "layered/transform.h"

namespace zkafe::lfs {
namespace {

using namespace testkit;

// Builds containers with the test kit, opens them and checks either the streams that come back or
// the status of the refusal. Damage rows change the finished bytes, after the checksums are set;
// forgery rows change the tables through BuildOptions while the container is built, so the checks
// behind the checksums are reached. Where a test opens streams, they close before their file,
// because a file with an open stream refuses to close. The registered transformation library is
// shared by the whole process, so the test that replaces it puts the engine's own back at the end.
TEST_F(ReaderTest, PassThroughContainerReadsBackEveryStream) {
    const Bytes main = RandomBytes(100000, 1), named = RandomBytes(5000, 2);
    BuildOptions options;
    options.sourceFileSize = main.size();
    const Built built =
        BuildContainer({{u"", main, 8192}, {u":abc", named}, {u":empty", {}}}, options);
    FileContextPtr file;
    uint8_t identity[16] = {};
    FileContext* raw = nullptr;
    // Called directly because the fixture's Open passes null for the identity, which is checked
    // here by its first and last byte.
    ASSERT_EQ(LfsDllOpenOrphanedFile(Write(built.bytes), &raw, identity, nullptr, false), kOk);
    file.reset(raw);
    EXPECT_EQ(identity[0], 0xF0);
    EXPECT_EQ(identity[15], 0xFF);
    EXPECT_EQ(file->SourceFileSize(), main.size());
    // Three streams are passed in above; the other seven entries come with the container. Valid
    // indexes are therefore 0 to 9, and 10 is the first one StreamName must refuse.
    EXPECT_EQ(file->StreamCount(), 10u);
    EXPECT_EQ(file->DtFileHeaderLength(), 960u);
    EXPECT_EQ(file->log.CheckpointOffset(), built.checkpointOffset);
    std::u16string name;
    ASSERT_TRUE(file->StreamName(1, &name));
    EXPECT_EQ(name, u":abc");
    EXPECT_FALSE(file->StreamName(10, &name));

    struct Row {
        std::u16string name;
        const Bytes* data;
        // Whole 4096-byte units: 100000 bytes take 12 * 8192 + 4096 = 102400, 5000 bytes take
        // 8192, and an empty stream takes nothing.
        uint64_t allocated;
    };
    const Bytes none;
    // The last name differs in case from the stored ":empty", so it is found only by the
    // comparison that ignores case.
    for (const Row& row :
         {Row{u"", &main, 102400}, Row{u":abc", &named, 8192}, Row{u":EMPTY", &none, 0}}) {
        StreamContextPtr stream;
        ASSERT_EQ(OpenStream(file.get(), row.name, &stream), kOk);
        uint64_t data = 0, valid = 0, allocated = 0;
        ASSERT_EQ(LfsDllGetStreamSize(stream.get(), &data, &valid, &allocated), kOk);
        EXPECT_EQ(data, row.data->size());
        EXPECT_EQ(valid, row.data->size());
        EXPECT_EQ(allocated, row.allocated);
        EXPECT_EQ(ReadStream(stream.get()), *row.data);
    }
}

// Damage to the file itself: what recovery makes of it.
struct DamageRow {
    const char* name;
    // Gets the container's bytes to change in place and the Built they belong to, whose offsets
    // say where the checkpoint and the tables lie.
    std::function<void(Bytes&, const Built&)> damage;
    NTSTATUS expected;
};

class RecoveryTest : public ReaderTest, public ::testing::WithParamInterface<DamageRow> {};

TEST_P(RecoveryTest, DamageGivesItsStatusNeverACrash) {
    // Not const, since the damage edits built.bytes itself. The offsets in built were fixed when
    // the container was laid out and still describe it as it was before the damage.
    Built built = BuildContainer({{u"", RandomBytes(20000, 3)}, {u":s", RandomBytes(10, 4)}});
    GetParam().damage(built.bytes, built);
    FileContextPtr file;
    EXPECT_EQ(Open(Write(built.bytes), &file), GetParam().expected);
    // A refused open must leave the pointer null, so the caller has nothing to close.
    EXPECT_EQ(file != nullptr, GetParam().expected == kOk);
}

// The first three rows must still open: bytes missing or added behind an intact checkpoint do no
// harm. A single flipped bit in the checkpoint or in either table is enough for kFileCorrupt. An
// empty file has a status of its own, apart from one that is merely too short at 8191 bytes.
INSTANTIATE_TEST_SUITE_P(
    Damage, RecoveryTest,
    ::testing::Values(
        DamageRow{"Intact", [](Bytes&, const Built&) {}, kOk},
        DamageRow{"TrailerCutOff",
                  [](Bytes& b, const Built& c) { b.resize(c.checkpointOffset + kRecordSize); },
                  kOk},
        DamageRow{"NewerBlockAppended",  // the scan steps back to the older candidate
                  [](Bytes& b, const Built&) { b.resize(b.size() + 8192, 0); }, kOk},
        DamageRow{"CutInsideCheckpoint",
                  [](Bytes& b, const Built& c) { b.resize(c.checkpointOffset + 2048); },
                  kFileCorrupt},
        DamageRow{"CheckpointSignatureBit",
                  [](Bytes& b, const Built& c) { b[c.checkpointOffset] ^= 1; }, kFileCorrupt},
        DamageRow{"CheckpointStreamCountBit",
                  [](Bytes& b, const Built& c) { b[c.checkpointOffset + 0x24] ^= 0x10; },
                  kFileCorrupt},
        DamageRow{"CheckpointSourceSizeBit",
                  [](Bytes& b, const Built& c) { b[c.checkpointOffset + 0x30] ^= 0x01; },
                  kFileCorrupt},
        DamageRow{"CheckpointLastCoveredBit",
                  [](Bytes& b, const Built& c) { b[c.checkpointOffset + 0xFFB] ^= 0x80; },
                  kFileCorrupt},
        DamageRow{"CheckpointCrcBit",
                  [](Bytes& b, const Built& c) { b[c.checkpointOffset + 0xFFC] ^= 0x01; },
                  kFileCorrupt},
        DamageRow{"StreamTableBit",
                  [](Bytes& b, const Built& c) { b[c.streamTableOffset + 0x1A] ^= 0x01; },
                  kFileCorrupt},
        DamageRow{"ExtentTableBit",
                  [](Bytes& b, const Built& c) { b[c.extentTableOffset + 30] ^= 0x04; },
                  kFileCorrupt},
        DamageRow{"ShorterThan8192", [](Bytes& b, const Built&) { b.resize(8191); }, kFileCorrupt},
        DamageRow{"Empty", [](Bytes& b, const Built&) { b.clear(); }, kMappedFileSizeZero},
        DamageRow{"DsFileHeaderMagic",
                  [](Bytes& b, const Built&) {
                      const char magic[] = "DsFh";
                      // The array holds five bytes with its terminating zero; magic + 4 leaves the
                      // zero out of the search.
                      auto at = std::search(b.begin(), b.end(), magic, magic + 4);
                      at[3] = 'x';
                  },
                  kUnsuccessful},
        DamageRow{"DtHeaderLengthBeyondItsField",
                  [](Bytes& b, const Built&) {
                      const char magic[] = "DsFh";
                      auto at = std::search(b.begin(), b.end(), magic, magic + 4);
                      // Writes a little-endian 32-bit 5000 at byte 12 from the start of the magic,
                      // which itself stays intact, so this row gets past the check that stops the
                      // row above.
                      SetLe32(&at[12], 5000);
                  },
                  kFileCorrupt}),
    [](const auto& info) { return std::string(info.param.name); });

// Containers whose checksums are right but whose tables point where they must not.
struct ForgeryRow {
    const char* name;
    // Only fills in the options; the edit it stores there runs later, inside BuildContainer.
    std::function<void(BuildOptions&)> forge;
    NTSTATUS expected;
};

class ForgedTableTest : public ReaderTest, public ::testing::WithParamInterface<ForgeryRow> {};

// Finds the stream the rows below forge. The open itself has to read this one, so a bad extent
// fails the open, whereas a bad data extent of the main stream shows only when that stream is
// read. Without a match the result is 0, the index of the first entry.
size_t FileHeaderIndex(const std::vector<StreamTableEntry>& s) {
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i].Name() == u":ZK__DS_FILE_HDR") return i;
    }
    return 0;
}

TEST_P(ForgedTableTest, EveryOffsetAndCountIsCheckedBeforeUse) {
    BuildOptions options;
    GetParam().forge(options);
    const Built built = BuildContainer({{u"", RandomBytes(9000, 5)}}, options);
    FileContextPtr file;
    EXPECT_EQ(Open(Write(built.bytes), &file), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Forged, ForgedTableTest,
    ::testing::Values(
        ForgeryRow{"StreamExtentsPastTheTable",
                   [](BuildOptions& o) {
                       o.editTables = [](auto& s, auto& e) {
                           // firstExtentOffset counts bytes, not entries. This one points at the
                           // last but one extent, which leaves room for two; in a table of 100
                           // extents it would be index 98.
                           s[FileHeaderIndex(s)].firstExtentOffset = (e.size() - 2) * kExtentSize;
                       };
                   },
                   kFileCorrupt},
        ForgeryRow{"FirstExtentOffsetNotAnIndex",
                   [](BuildOptions& o) {
                       o.editTables = [](auto& s, auto&) {
                           // One byte off a multiple of kExtentSize, so it falls inside an extent
                           // and gives no whole index.
                           s[FileHeaderIndex(s)].firstExtentOffset += 1;
                       };
                   },
                   kFileCorrupt},
        ForgeryRow{"DataCountAboveTotal",
                   [](BuildOptions& o) {
                       o.editTables = [](auto& s, auto&) {
                           // Only the data count is raised; totalExtentCount keeps its smaller
                           // value.
                           s[FileHeaderIndex(s)].dataExtentCount = 9;
                       };
                   },
                   kFileCorrupt},
        ForgeryRow{"HugeExtentCount",
                   [](BuildOptions& o) {
                       o.editTables = [](auto& s, auto&) {
                           // Both counts are raised together, so the comparison of the two cannot
                           // be what refuses the row. UINT64_MAX times kExtentSize does not fit in
                           // 64 bits, so a bound computed by plain multiplication would wrap.
                           s[FileHeaderIndex(s)].totalExtentCount = UINT64_MAX;
                           s[FileHeaderIndex(s)].dataExtentCount = UINT64_MAX;
                       };
                   },
                   kFileCorrupt},
        ForgeryRow{"StoredHeaderBeyondTheFile",
                   [](BuildOptions& o) {
                       o.editTables = [](auto& s, auto& e) {
                           // Dividing the byte offset by kExtentSize gives the index of the
                           // stream's first extent. Its lengths stay as they were; only the place,
                           // 1 TiB into the file, is impossible.
                           e[s[FileHeaderIndex(s)].firstExtentOffset / kExtentSize].fileOffset =
                               uint64_t{1} << 40;
                       };
                   },
                   kFileCorrupt},
        ForgeryRow{"StoredHeaderLengthsDiffer",
                   [](BuildOptions& o) {
                       o.editTables = [](auto& s, auto& e) {
                           // streamLength is left alone, so the two lengths of the extent
                           // disagree. Here that gives kUnsuccessful from the open, not the
                           // kFileCorrupt that a read of the main stream gives for the same
                           // mismatch.
                           e[s[FileHeaderIndex(s)].firstExtentOffset / kExtentSize].fileLength = 16;
                       };
                   },
                   kUnsuccessful},
        ForgeryRow{
            "NameLongerThanItsField",
            [](BuildOptions& o) { o.editTables = [](auto& s, auto&) { s[0].nameLength = 200; }; },
            kFileCorrupt},
        ForgeryRow{"StreamCountAboveTheTable",
                   [](BuildOptions& o) {
                       // Claims one entry more than the stream table holds.
                       o.editCheckpoint = [](CheckpointRecord& c) { c.streamCount += 1; };
                   },
                   kFileCorrupt},
        ForgeryRow{"StreamCountZero",
                   [](BuildOptions& o) {
                       o.editCheckpoint = [](CheckpointRecord& c) { c.streamCount = 0; };
                   },
                   kUnsuccessful},
        ForgeryRow{"ExtentTableBeyondTheFile",
                   [](BuildOptions& o) {
                       o.editCheckpoint = [](CheckpointRecord& c) {
                           // Just under 2 GiB, in a container built from 9000 bytes.
                           c.regions[2].length = 0x7FFFFFF0;
                       };
                   },
                   kInvalidViewSize},
        ForgeryRow{"StreamTableAbove262144", [](BuildOptions& o) { o.paddingStreams = 1025; },
                   kInvalidViewSize},
        ForgeryRow{"TableAfterTheCheckpoint",
                   [](BuildOptions& o) {
                       o.editCheckpoint = [](CheckpointRecord& c) {
                           // Moves the stream table to the first byte behind the checkpoint
                           // record; the tables have to lie before it.
                           c.regions[1].offset = c.regions[0].offset + kRecordSize;
                       };
                   },
                   kFileCorrupt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReaderTest, AFileWithOpenStreamsIsNotClosed) {
    const Built built = BuildContainer({{u"", RandomBytes(10, 9)}});
    FileContextPtr file;
    ASSERT_EQ(Open(Write(built.bytes), &file), kOk);
    // A raw pointer, so nothing closes the stream before the explicit call at the end of the test.
    StreamContext* stream = nullptr;
    OwnedUnicodeString empty;
    ASSERT_EQ(LfsDllOpenStream(file.get(), empty.str(), &stream, nullptr), kOk);
    // The refusal must leave both file and stream usable: the stream is closed properly right
    // after, and the file is still owned by its pointer.
    EXPECT_EQ(LfsDllCloseFile(file.get()), 0xC000000Du);
    EXPECT_EQ(LfsDllCloseStream(stream), kOk);
}

TEST_F(ReaderTest, InterleavedContinuationRecordsAreSqueezedOut) {
    for (uint16_t subversion : {uint16_t{3}, uint16_t{2}}) {
        BuildOptions options;
        // The first piece holds 258048 / 24 = 10752 extents. With 10750 in front, the stream's
        // first two extents end that piece and the other eight follow the continuation record, so
        // the reads cross the boundary.
        options.leadingExtents = 10750;  // the table passes 258048 bytes
        options.subversion = subversion;
        const Bytes data = RandomBytes(10 * 4096, 11);
        const Built built = BuildContainer({{u"", data}}, options);
        // Guards the test's premise: a table that fitted in one piece would have no continuation
        // record, and the rest would pass without testing anything.
        ASSERT_GT(built.extentTableLength, kTablePieceSize);
        FileContextPtr file;
        ASSERT_EQ(Open(Write(built.bytes), &file), kOk) << subversion;
        // Equal counts show that the continuation records were removed and not taken for extents.
        EXPECT_EQ(file->log.ExtentCount(), built.extentCount);
        StreamContextPtr stream;
        ASSERT_EQ(OpenStream(file.get(), u"", &stream), kOk);
        // The stream's extents are 10750 to 10759 of the table: from 10752 on they lie after
        // its first piece.
        for (uint64_t k = 0; k < 10; ++k) {
            SegmentList list;
            // Reads one extent at a time, so a table shifted by a leftover record would show at k
            // = 2, the first extent of the second piece.
            ASSERT_EQ(LfsDllReadStreamData(stream.get(), k * 4096, 4096, &list), kOk);
            ASSERT_EQ(list.size(), 1u);
            EXPECT_EQ(list.head()->logicalOffset, k * 4096);
            EXPECT_EQ(Bytes(list.head()->buffer.get(), list.head()->buffer.get() + 4096),
                      Bytes(data.begin() + k * 4096, data.begin() + (k + 1) * 4096))
                << k;
        }
    }
}

TEST_F(ReaderTest, RegistrationChecksTheRecordAndKeepsTheEarlierOneOnFailure) {
    const DtTransformCharacteristics& engine = EngineTransformCharacteristics();
    EXPECT_EQ(engine.CharacteristicsSize, kDtTransformCharacteristicsSize);
    EXPECT_EQ(kDtTransformCharacteristicsSize, sizeof(void*) == 8 ? 456u : 236u);

    struct Row {
        const char* name;
        std::function<void(DtTransformCharacteristics&)> edit;
        NTSTATUS expected;
    };
    const Row rows[] = {
        {"Size232", [](auto& r) { r.CharacteristicsSize = 232; }, 0xC0000206},
        {"Size236", [](auto& r) { r.CharacteristicsSize = 236; }, 0xC0000206},
        {"Version3", [](auto& r) { r.CharacteristicsVersion = 3; }, 0xC000000D},
        {"NoInactiveStream", [](auto& r) { r.InactiveStream = nullptr; }, kUnsuccessful},
        {"NoLookupVolume", [](auto& r) { r.LookupVolume = nullptr; }, kUnsuccessful},
        {"NoTransformData", [](auto& r) { r.TransformData = nullptr; }, kUnsuccessful},
        {"BlockSizeBits40", [](auto& r) { r.BlockSizeBits = 40; }, 0xC000000D},
    };
    for (const Row& row : rows) {
        // A fresh copy for each row, so that one field alone is wrong and the status belongs to
        // it.
        DtTransformCharacteristics record = engine;
        row.edit(record);
        // In the NoInactiveStream row, the check below would find null if the refused record had
        // been stored.
        EXPECT_EQ(LfsDllRegisterTransformationLibrary(&record), row.expected) << row.name;
        // The earlier registration still serves.
        EXPECT_NE(LfsDllRegisteredCharacteristics().InactiveStream, nullptr) << row.name;
    }
    DtTransformCharacteristics small = engine;
    small.BlockSizeBits = 9;
    ASSERT_EQ(LfsDllRegisterTransformationLibrary(&small), kOk);
    // The registered record keeps its 9 bits, 512 bytes, while the reader goes on reporting 12
    // bits, 4096 bytes. A container must still open with that record in place.
    EXPECT_EQ(LfsDllBlockSizeBits(), 12u);
    EXPECT_EQ(LfsDllRegisteredCharacteristics().BlockSizeBits, 9u);
    FileContextPtr file;
    EXPECT_EQ(Open(Write(BuildContainer({{u"", RandomBytes(10, 12)}}).bytes), &file), kOk);
    file.reset();
    // The suite's setup runs once, before its first test, so without this call later tests of the
    // suite would run with the 9-bit record. The file is closed first, while the record it was
    // opened under is still registered.
    ASSERT_EQ(zkafe::Initialize(), kOk);
}

}  // namespace
}  // namespace zkafe::lfs
