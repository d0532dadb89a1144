// The fixture the layered reader's tests share: containers laid out by the test kit, written
// to a temporary folder, opened through the reader with the engine's transformation library
// registered; streams opened by name and read back whole. ReadTest holds the main stream of
// a 100000-byte source open.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "layered/entry.h"
#include "layered/reader.h"
#include "layered/reader_test_util.h"

namespace zkafe::lfs::testkit {

using zknative::NTSTATUS;
using zknative::OwnedUnicodeString;
using zknative::UnicodeString;

constexpr NTSTATUS kOk = 0;
constexpr NTSTATUS kUnsuccessful = 0xC0000001;
constexpr NTSTATUS kEndOfFile = 0xC0000011;
constexpr NTSTATUS kInvalidViewSize = 0xC000001F;
constexpr NTSTATUS kNameNotFound = 0xC0000034;
constexpr NTSTATUS kPathSyntaxBad = 0xC000003B;
constexpr NTSTATUS kFileCorrupt = 0xC0000102;
constexpr NTSTATUS kMappedFileSizeZero = 0xC000011E;

class ReaderTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        LfsDllInitialize();
        ASSERT_EQ(zkafe::Initialize(), kOk);
    }
    void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }

    std::string Write(const Bytes& bytes, const std::string& name = "c.lfs") {
        const std::string path = dir_.File(name);
        WriteFile(path, bytes);
        return path;
    }

    static NTSTATUS Open(const std::string& path, FileContextPtr* out) {
        FileContext* raw = nullptr;
        const NTSTATUS status = LfsDllOpenOrphanedFile(path, &raw, nullptr, nullptr, false);
        out->reset(raw);
        return status;
    }

    static NTSTATUS OpenStream(FileContext* file, std::u16string_view name, StreamContextPtr* out) {
        OwnedUnicodeString counted = OwnedUnicodeString::FromText(name);
        StreamContext* raw = nullptr;
        const NTSTATUS status = LfsDllOpenStream(file, counted.str(), &raw, nullptr);
        out->reset(raw);
        return status;
    }

    // The plaintext of a whole stream, read and transformed in 128 KiB steps.
    static Bytes ReadStream(StreamContext* stream) {
        Bytes out;
        uint64_t size = 0;
        EXPECT_EQ(LfsDllGetStreamSize(stream, nullptr, &size, nullptr), kOk);
        for (uint64_t done = 0; done < size;) {
            const uint32_t request =
                static_cast<uint32_t>(std::min<uint64_t>(0x20000, size - done));
            SegmentList raw, plain;
            EXPECT_EQ(LfsDllReadStreamData(stream, done, request, &raw), kOk);
            EXPECT_EQ(LfsDllTransformData(stream, raw, &plain), kOk);
            if (plain.empty()) return out;
            for (const StorageSegment* s = plain.head(); s; s = s->next) {
                for (uint64_t i = std::max(done, s->logicalOffset);
                     i < std::min(done + request, s->logicalOffset + s->length); ++i) {
                    out.push_back(s->buffer[i - s->logicalOffset]);
                }
            }
            done += request;
        }
        return out;
    }

    TempFolder dir_;
};

// The main stream of a 100000-byte source read in 8192-byte chunks: twelve extents of 8192
// bytes and a last one of 4096.
class ReadTest : public ReaderTest {
  protected:
    void SetUp() override {
        ReaderTest::SetUp();
        data_ = RandomBytes(100000, 10);
        ASSERT_EQ(Open(Write(BuildContainer({{u"", data_, 8192}}).bytes), &file_), kOk);
        ASSERT_EQ(OpenStream(file_.get(), u"", &stream_), kOk);
    }
    void TearDown() override {
        stream_.reset();
        file_.reset();
    }
    Bytes data_;
    FileContextPtr file_;
    StreamContextPtr stream_;
};

}  // namespace zkafe::lfs::testkit
