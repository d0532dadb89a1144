/*
 * Checks a small set of NT-style calls for counted UTF-16 strings, file views and full paths, run
 * on a POSIX system. The string tests wrap ordinary strings without copying them and compare
 * results for case folding, prefixes and limited capacity. The file tests share one fixture that
 * writes 100000 known bytes to a new folder; they open that file, make a section over it and map
 * views from the section, in that order. Failures are expected as status codes, including for
 * ranges that overflow and for a file that shrinks after it was opened.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "native/counted_string.h"
#include "native/file_view.h"
#include "platform/text.h"

namespace zknative {
namespace {

namespace fs = std::filesystem;

// The result points into text, which must outlive it; the non-const reference also keeps
// temporaries out. Lengths are in bytes, two for each UTF-16 unit, and have to fit 16 bits, so
// text may hold at most 32767 units.
UnicodeString Counted(std::u16string& text) {
    UnicodeString s;
    s.Buffer = text.data();
    s.Length = s.MaximumLength = static_cast<uint16_t>(text.size() * 2);
    return s;
}

TEST(CountedStringTest, EqualityFoldsLettersOnlyWhenAsked) {
    struct Row {
        std::u16string a, b;
        bool folded, exact;
    };
    // Several rows rule out a simple shift by 0x20. ÿ (U+00FF) pairs with Ÿ (U+0178), while ÷ and
    // × are 0x20 apart and yet no pair. The final ς and the Σ opposite it match when both are
    // raised to upper case, but lowering Σ would give σ.
    const Row rows[] = {
        {u":ZK__DS_FILE_HDR", u":zk__ds_file_hdr", true, false},
        {u":Straße", u":STRASSE", false, false},  // no folding into several characters
        {u":àéîõü", u":ÀÉÎÕÜ", true, false},
        {u":ÿ", u":Ÿ", true, false},
        {u":ĉĺž", u":ĈĹŽ", true, false},
        {u":ωμέγας", u":ΩΜΈΓΑΣ", true, false},
        {u":привет", u":ПРИВЕТ", true, false},
        {u":abc", u":abc", true, true},
        {u":abc", u":abcd", false, false},
        {u":÷", u":×", false, false},  // signs, not a letter pair
    };
    for (const Row& row : rows) {
        std::u16string a = row.a, b = row.b;
        const std::string label = zkplat::Utf16ToUtf8(a) + " / " + zkplat::Utf16ToUtf8(b);
        EXPECT_EQ(RtlEqualUnicodeString(Counted(a), Counted(b), true), row.folded) << label;
        EXPECT_EQ(RtlEqualUnicodeString(Counted(a), Counted(b), false), row.exact) << label;
    }
}

TEST(CountedStringTest, PrefixIgnoresCaseAndNeedsTheWholePrefix) {
    std::u16string prefix = u":ZK__DS_STREAM_HDR_";
    std::u16string name = u":zk__ds_stream_hdr_abc";
    std::u16string shorter = u":ZK__DS_STREAM_HDR";
    EXPECT_TRUE(RtlPrefixUnicodeString(Counted(prefix), Counted(name), true));
    EXPECT_FALSE(RtlPrefixUnicodeString(Counted(prefix), Counted(name), false));
    // The name is one character shorter than the prefix and agrees up to its end, so the length
    // has to be checked as well.
    EXPECT_FALSE(RtlPrefixUnicodeString(Counted(prefix), Counted(shorter), true));
}

TEST(CountedStringTest, AppendStaysWithinCapacityAndCopyCuts) {
    // The capacity is in characters, not bytes. After "abc", "defg" would need 7 and is refused
    // whole, while "de" makes 5 and fits.
    OwnedUnicodeString dest(6);
    std::u16string abc = u"abc", defg = u"defg";
    ASSERT_EQ(RtlAppendUnicodeStringToString(dest.get(), Counted(abc)), kStatusSuccess);
    EXPECT_EQ(RtlAppendUnicodeStringToString(dest.get(), Counted(defg)), kStatusBufferTooSmall);
    EXPECT_EQ(dest.View(), u"abc");  // unchanged by the refused append
    std::u16string de = u"de";
    ASSERT_EQ(RtlAppendUnicodeStringToString(dest.get(), Counted(de)), kStatusSuccess);
    EXPECT_EQ(dest.View(), u"abcde");

    OwnedUnicodeString small(2);
    // Unlike the append, a copy into too small a string isn't refused: the first 2 of 5 characters
    // are kept.
    RtlCopyUnicodeString(small.get(), &dest.str());
    EXPECT_EQ(small.View(), u"ab");

    UnicodeString init;
    RtlInitUnicodeString(&init, u"xyz");
    EXPECT_EQ(init.Length, 6);
    // The maximum includes the terminator: 3 characters are 6 bytes, and 8 with the closing zero.
    // A null source is allowed and gives length 0.
    EXPECT_EQ(init.MaximumLength, 8);
    RtlInitUnicodeString(&init, nullptr);
    EXPECT_EQ(init.Length, 0);
}

class FileViewTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/vv_native_XXXXXX";
        // mkdtemp replaces the X characters in place, so it needs a writable buffer that ends in a
        // zero byte.
        std::vector<char> buffer(base.begin(), base.end());
        buffer.push_back('\0');
        ASSERT_NE(::mkdtemp(buffer.data()), nullptr);
        dir_ = buffer.data();
        path_ = (dir_ / "data.bin").string();
        bytes_.resize(100000);
        for (size_t i = 0; i < bytes_.size(); ++i) bytes_[i] = static_cast<uint8_t>(i * 31 + 7);
        // The stream is a temporary, destroyed at the end of the statement, so the data is flushed
        // and the file closed before a test opens it.
        std::ofstream(path_, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes_.data()),
                   static_cast<std::streamsize>(bytes_.size()));
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
    std::string path_;
    std::vector<uint8_t> bytes_;
};

TEST_F(FileViewTest, ViewsAreTheBytesOfTheirRangeAndStayPrivate) {
    NativeFile file;
    ASSERT_EQ(NativeFile::OpenForReading(path_, &file), kStatusSuccess);
    Section section;
    ASSERT_EQ(NtCreateSection(file, &section), kStatusSuccess);
    EXPECT_EQ(section.size, bytes_.size());

    View view;
    // 65536 + 34464 = 100000, so the view ends exactly at the end of the file.
    ASSERT_EQ(NtMapViewOfSection(section, 65536, 34464, &view), kStatusSuccess);
    ASSERT_EQ(view.size(), 34464u);
    EXPECT_EQ(0, std::memcmp(view.data(), bytes_.data() + 65536, view.size()));
    // The byte at 65536 is 7 and becomes 0xF8 in the view. Reading through the file must still
    // give 7.
    view.data()[0] ^= 0xFF;  // a private copy: the file keeps its byte
    uint8_t byte = 0;
    uint32_t got = 0;
    ASSERT_EQ(NtReadFile(file, 65536, &byte, 1, &got), kStatusSuccess);
    EXPECT_EQ(byte, bytes_[65536]);
}

TEST_F(FileViewTest, RangesOutsideTheFileAreStatuses) {
    NativeFile file;
    ASSERT_EQ(NativeFile::OpenForReading(path_, &file), kStatusSuccess);
    Section section;
    ASSERT_EQ(NtCreateSection(file, &section), kStatusSuccess);
    View view;
    EXPECT_EQ(NtMapViewOfSection(section, 99999, 2, &view), kStatusInvalidViewSize);
    // The sum of offset and size wraps round to 4094, which would look like a range inside the
    // file. The check must therefore not rely on the plain sum.
    EXPECT_EQ(NtMapViewOfSection(section, UINT64_MAX - 1, 4096, &view), kStatusInvalidViewSize);
    EXPECT_FALSE(view.IsMapped());

    uint8_t buffer[16];
    // Starts at a value no read here can give, which shows that the failed read sets the count to
    // 0.
    uint32_t got = 99;
    EXPECT_EQ(NtReadFile(file, 100000, buffer, sizeof buffer, &got), kStatusEndOfFile);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(NtReadFile(file, 99990, buffer, sizeof buffer, &got), kStatusSuccess);
    EXPECT_EQ(got, 10u);  // short at the end of the file
    EXPECT_EQ(NtReadFile(file, UINT64_MAX - 4, buffer, sizeof buffer, &got),
              kStatusInvalidParameter);
}

TEST_F(FileViewTest, AViewFromBytesReadAlreadyIsTheMappedView) {
    NativeFile file;
    ASSERT_EQ(NativeFile::OpenForReading(path_, &file), kStatusSuccess);
    Section section;
    ASSERT_EQ(NtCreateSection(file, &section), kStatusSuccess);
    struct Range {
        uint64_t offset;
        uint64_t size;
    };
    // The ranges include empty ones at the start and at the end of the file, and two that go past
    // it: 99999 + 2 and the empty one at 100001. Mapping supplies the expected status for each, so
    // both ways must accept and refuse the same ranges.
    for (const Range r : {Range{0, 0}, Range{0, 4096}, Range{65536, 34464}, Range{99999, 1},
                          Range{100000, 0}, Range{99999, 2}, Range{100001, 0}}) {
        SCOPED_TRACE(testing::Message() << r.offset << "+" << r.size);
        // The bytes as the caller holds them: the file's where it has them, else filler.
        std::vector<uint8_t> held(r.size, 0x5A);
        for (uint64_t i = 0; i < r.size && r.offset + i < bytes_.size(); ++i) {
            held[i] = bytes_[r.offset + i];
        }
        View mapped, made;
        const NTSTATUS expected = NtMapViewOfSection(section, r.offset, r.size, &mapped);
        // Gives made an earlier view of 16 bytes. After a refused range it must end up like the
        // fresh mapped view and not keep these bytes.
        ASSERT_EQ(NtMapViewOfSection(section, 0, 16, &made), kStatusSuccess);  // released first
        EXPECT_EQ(NtMapViewFromBytes(section, r.offset, held, &made), expected);
        EXPECT_EQ(made.IsMapped(), mapped.IsMapped());
        EXPECT_EQ(made.offset(), mapped.offset());
        ASSERT_EQ(made.size(), mapped.size());
        if (made.size() != 0) {
            EXPECT_EQ(0, std::memcmp(made.data(), mapped.data(), made.size()));
        }
    }
    NativeFile closed;
    // The section holds the address of its file, so the file has to outlive it. A closed file is
    // refused even though the bytes are supplied by the caller.
    Section none{&closed, 100};
    View view;
    EXPECT_EQ(NtMapViewFromBytes(none, 0, bytes_, &view), kStatusInvalidHandle);
    EXPECT_EQ(NtMapViewFromBytes(section, 0, bytes_, nullptr), kStatusInvalidParameter);
}

TEST_F(FileViewTest, AReleasedDescriptorStaysOpen) {
    NativeFile file;
    ASSERT_EQ(NativeFile::OpenForReading(path_, &file), kStatusSuccess);
    const int fd = file.Release();
    EXPECT_FALSE(file.IsOpen());
    file.Close();
    // fcntl fails on a closed descriptor, so this shows that Close did nothing after Release had
    // handed the descriptor over.
    EXPECT_NE(::fcntl(fd, F_GETFD), -1);
    NativeFile owner(fd);  // closes it
}

TEST_F(FileViewTest, AFileThatShrinksUnderASectionGivesTheInPageStatus) {
    NativeFile file;
    ASSERT_EQ(NativeFile::OpenForReading(path_, &file), kStatusSuccess);
    Section section;
    ASSERT_EQ(NtCreateSection(file, &section), kStatusSuccess);
    // The section keeps its size of 100000, so the range 8192 to 16384 passes the range check
    // though the file now ends at 4096. Touching such pages of a mapping raises SIGBUS on POSIX
    // systems; the caller is to get a status instead.
    ASSERT_EQ(::truncate(path_.c_str(), 4096), 0);
    View view;
    EXPECT_EQ(NtMapViewOfSection(section, 8192, 8192, &view), kStatusInPageError);
    EXPECT_FALSE(view.IsMapped());
}

TEST_F(FileViewTest, OpeningReportsWhatIsWrong) {
    NativeFile file;
    int error = 0;
    EXPECT_EQ(NativeFile::OpenForReading((dir_ / "missing").string(), &file, &error),
              kStatusNoSuchFile);
    EXPECT_EQ(error, ENOENT);
    EXPECT_EQ(NativeFile::OpenForReading(dir_.string(), &file, &error), kStatusFileIsADirectory);
    EXPECT_EQ(NativeFile::OpenForReading("", &file), kStatusObjectNameInvalid);

    const std::string empty = (dir_ / "empty").string();
    std::ofstream(empty).close();
    // An empty file can be opened; it is making a section over it that fails, just as mmap refuses
    // a length of zero.
    ASSERT_EQ(NativeFile::OpenForReading(empty, &file), kStatusSuccess);
    Section section;
    EXPECT_EQ(NtCreateSection(file, &section), kStatusMappedFileSizeZero);
}

TEST(FullPathNameTest, MakesAbsoluteNormalPaths) {
    std::string out;
    // Dots are resolved from the text alone, so the folders needn't exist: "b" and ".." cancel out
    // and "." is dropped. A relative path is joined to the current folder.
    EXPECT_TRUE(FullPathName("/a/b/../c/./d", &out));
    EXPECT_EQ(out, "/a/c/d");
    EXPECT_TRUE(FullPathName("rel", &out));
    EXPECT_EQ(out, (std::filesystem::current_path() / "rel").string());
    EXPECT_FALSE(FullPathName("", &out));
    // The explicit length keeps the zero byte inside the view. System calls would stop there and
    // use "a", so such a path is refused.
    EXPECT_FALSE(FullPathName(std::string_view("a\0b", 3), &out));
}

}  // namespace
}  // namespace zknative
