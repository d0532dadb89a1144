// The layered reader's streams and reads on containers laid out byte for byte by the test
// kit: forged data extents that fail the read, stream names and their checks, reads that
// return whole extents, and a read that runs past the last extent.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "layered/reader.h"
#include "layered/reader_fixture.h"

namespace zkafe::lfs {
namespace {

using namespace testkit;

// Forged data extents of the main stream (checksums right): the open succeeds, the read
// refuses them.
TEST_F(ReaderTest, ForgedDataExtentsFailTheReadNotTheProcess) {
    struct Row {
        const char* name;
        std::function<void(std::vector<Extent>&)> forge;
        NTSTATUS expected;
        uint64_t offset = 0;  // where the read starts
    };
    const Row rows[] = {
        {"StoredBeyondTheFile", [](auto& e) { e[1].fileOffset = uint64_t{1} << 50; }, kFileCorrupt},
        {"EndsBeyondTheFile", [](auto& e) { e[1].fileOffset += 1u << 30; }, kFileCorrupt},
        {"LengthsDiffer", [](auto& e) { e[1].fileLength = 4096; }, kFileCorrupt},
        {"GapBetweenExtents", [](auto& e) { e[1].streamOffset += 4096; }, kUnsuccessful},
        {"OffsetsDescend", [](auto& e) { std::swap(e[0].streamOffset, e[2].streamOffset); },
         kEndOfFile, 8192},  // no extent of the search covers the offset
        {"SparseWithTopBits", [](auto& e) { e[1].fileOffset = 0x2000000000000000ull; },
         kUnsuccessful},
        // Stored extents other than the writer makes: more than one chunk, not whole units,
        // empty, or on the bytes of the extent before.
        {"LongerThanAChunk",
         [](auto& e) {
             e[1].streamLength = e[1].fileLength = 65536 + 4096;
             e[2].streamOffset = e[1].streamOffset + e[1].streamLength;
         },
         kFileCorrupt},
        {"NotWholeUnits", [](auto& e) { e[1].streamLength = e[1].fileLength = 8000; },
         kFileCorrupt},
        {"EmptyStored",
         [](auto& e) {
             e[1] = Extent{8192, e[1].fileOffset, 0, 0};
         },
         kFileCorrupt},
        {"OnTheBytesBefore", [](auto& e) { e[1].fileOffset = e[0].fileOffset + 4096; },
         kFileCorrupt},
        {"SparseAndEmpty",
         [](auto& e) {
             e[1] = Extent{8192, kSparseExtent, 0, 0};
         },
         kFileCorrupt},
    };
    for (const Row& row : rows) {
        BuildOptions options;
        options.editTables = [&](auto&, auto& e) { row.forge(e); };
        const Built built = BuildContainer({{u"", RandomBytes(24576, 14), 8192}}, options);
        FileContextPtr file;
        ASSERT_EQ(Open(Write(built.bytes), &file), kOk) << row.name;
        StreamContextPtr stream;
        ASSERT_EQ(OpenStream(file.get(), u"", &stream), kOk) << row.name;
        SegmentList list;
        EXPECT_EQ(LfsDllReadStreamData(stream.get(), row.offset, 16384, &list), row.expected)
            << row.name;
        EXPECT_TRUE(list.empty()) << row.name;
    }
}

TEST_F(ReaderTest, StreamNamesCompareIgnoringCaseAndMustBeWellFormed) {
    const Bytes a = RandomBytes(100, 6), b = RandomBytes(200, 7), c = RandomBytes(300, 8);
    const Built built = BuildContainer({{u"", c}, {u":abc", a}, {u":ABC", b}, {u":Other", c}});
    FileContextPtr file;
    ASSERT_EQ(Open(Write(built.bytes), &file), kOk);

    struct Row {
        std::u16string name;
        NTSTATUS status;
        const Bytes* data;
    };
    for (const Row& row :
         {Row{u":abc", kOk, &a}, Row{u":ABC", kOk, &b},  // exact names win
          Row{u":Abc", kOk, &a},                         // else the first fold
          Row{u":oTHER", kOk, &c}, Row{u":missing", kNameNotFound, nullptr},
          Row{u"abc", kPathSyntaxBad, nullptr}, Row{u":ZK__DS_NOPE", kNameNotFound, nullptr}}) {
        StreamContextPtr stream;
        ASSERT_EQ(OpenStream(file.get(), row.name, &stream), row.status)
            << std::string(row.name.begin(), row.name.end());
        if (row.data) {
            EXPECT_EQ(ReadStream(stream.get()), *row.data);
        }
        EXPECT_EQ(file->openStreams, row.data ? 1u : 0u);
    }

    std::u16string text = u":abc";
    UnicodeString odd{7, 8, text.data()};
    StreamContext* raw = nullptr;
    EXPECT_EQ(LfsDllOpenStream(file.get(), odd, &raw, nullptr), kPathSyntaxBad);
    EXPECT_EQ(raw, nullptr);
}

TEST_F(ReadTest, ReadsReturnWholeExtents) {
    SegmentList list;
    ASSERT_EQ(LfsDllReadStreamData(stream_.get(), 99000, 1000, &list), kOk);
    ASSERT_EQ(list.size(), 1u);
    const StorageSegment* last = list.head();
    EXPECT_EQ(last->signature, kSegmentSignature);
    EXPECT_EQ(last->logicalOffset, 98304u);
    EXPECT_EQ(last->length, 4096u);
    EXPECT_EQ(last->dataSize, 4096u);
    EXPECT_EQ(0, std::memcmp(last->buffer.get(), data_.data() + 98304, 100000 - 98304));
    EXPECT_EQ(last->buffer[100000 - 98304], 0x45);  // the padding of the last chunk

    ASSERT_EQ(LfsDllReadStreamData(stream_.get(), 5000, 20000, &list), kOk);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list.head()->logicalOffset, 0u);

    ASSERT_EQ(LfsDllReadStreamData(stream_.get(), 0, 0, &list), kOk);
    EXPECT_TRUE(list.empty());
    for (uint64_t offset : {102400ull, 200000ull}) {
        EXPECT_EQ(LfsDllReadStreamData(stream_.get(), offset, 10, &list), kEndOfFile);
        EXPECT_TRUE(list.empty());
    }
    EXPECT_EQ(LfsDllReadStreamData(stream_.get(), 4097, 0xFFFFFFFF, &list), 0x80000005u);
}

TEST_F(ReadTest, AReadPastTheLastExtentEndsInAGapThatCannotBeTransformed) {
    SegmentList list, plain;
    ASSERT_EQ(LfsDllReadStreamData(stream_.get(), 98304, 8192, &list), kOk);
    ASSERT_EQ(list.size(), 2u);
    const StorageSegment* gap = list.head()->next;
    EXPECT_EQ(gap->logicalOffset, 102400u);
    EXPECT_EQ(gap->length, 4096u);
    EXPECT_EQ(gap->buffer, nullptr);
    EXPECT_EQ(LfsDllTransformData(stream_.get(), list, &plain), kUnsuccessful);
    EXPECT_TRUE(plain.empty());
}

}  // namespace
}  // namespace zkafe::lfs
