// The Linux file facilities under the flat container: attribute bits as the mapping gives
// them on a volume without DOS attributes, the durable replacement, the temporary that
// never follows a link, and named streams as user xattrs.
#include <sys/stat.h>
#include <unistd.h>

#include "flatfs_test_support.h"
#include "platform/file.h"
#include "platform/replace.h"
#include "platform/streams.h"
#include "platform/winerror.h"

namespace zkafe::test {
namespace {

using namespace zkplat;

class PlatformFileTest : public ::testing::Test {
  protected:
    TempFolder folder_;
};

TEST_F(PlatformFileTest, MappedAttributeBits) {
    const std::string plain = folder_.File("plain"), hidden = folder_.File(".hidden"),
                      readOnly = folder_.File("ro");
    for (const auto& p : {plain, hidden, readOnly}) WriteFile(p, {1});
    ASSERT_EQ(chmod(readOnly.c_str(), 0444), 0);
    struct Case {
        std::string path;
        uint32_t bits;
    };
    for (const Case& k : {Case{plain, kFileAttributeArchive},
                          Case{hidden, kFileAttributeArchive | kFileAttributeHidden},
                          Case{readOnly, kFileAttributeArchive | kFileAttributeReadOnly},
                          Case{folder_.path().string(), kFileAttributeDirectory}}) {
        uint32_t bits = 0;
        ASSERT_TRUE(GetFileAttributesByPath(k.path, &bits)) << k.path;
        EXPECT_EQ(bits, k.bits) << k.path;
    }
    uint32_t bits = 0;
    EXPECT_FALSE(GetFileAttributesByPath(folder_.File("missing"), &bits));
    EXPECT_EQ(GetLastError(), kErrorFileNotFound);
}

TEST_F(PlatformFileTest, RestoringReadOnlyChangesOnlyTheWriteBits) {
    const std::string path = folder_.File("f");
    WriteFile(path, {1});
    ASSERT_EQ(chmod(path.c_str(), 0664), 0);
    File file;
    ASSERT_TRUE(file.OpenRead(path));
    // HIDDEN has no form here: the name stays.
    ASSERT_TRUE(SetFileAttributesOf(
        file.fd(), kFileAttributeReadOnly | kFileAttributeHidden | kFileAttributeArchive));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    ASSERT_TRUE(SetFileAttributesOf(file.fd(), kFileAttributeArchive));
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_TRUE(Exists(path));
}

TEST_F(PlatformFileTest, CreateReplacingNeverWritesThroughALink) {
    const std::string victim = folder_.File("victim"), temp = folder_.File("t.zkc");
    WriteFile(victim, {7, 7, 7});
    ASSERT_EQ(symlink(victim.c_str(), temp.c_str()), 0);
    File file;
    ASSERT_TRUE(file.CreateReplacing(temp));
    ASSERT_TRUE(file.Write("new", 3));
    ASSERT_TRUE(file.Close());
    EXPECT_EQ(ReadFile(victim), Bytes({7, 7, 7}));
    EXPECT_EQ(ReadFile(temp), Bytes({'n', 'e', 'w'}));
    EXPECT_FALSE(std::filesystem::is_symlink(temp));

    std::filesystem::create_directory(folder_.File("d.zkc"));
    EXPECT_FALSE(file.CreateReplacing(folder_.File("d.zkc")));
    EXPECT_EQ(GetLastError(), kErrorAccessDenied);
}

TEST_F(PlatformFileTest, DurableReplaceAndPositionalIo) {
    const std::string target = folder_.File("target"), temp = target + ".zkc";
    WriteFile(target, {1, 2, 3});
    File file;
    ASSERT_TRUE(file.CreateReplacing(temp));
    ASSERT_TRUE(file.WriteAt(4, "tail", 4));
    ASSERT_TRUE(file.WriteAt(0, "head", 4));
    uint64_t size = 0;
    ASSERT_TRUE(file.Size(&size));
    EXPECT_EQ(size, 8u);
    ASSERT_EQ(FinishReplacement(file, temp, target), ReplaceOutcome::kDone);
    EXPECT_FALSE(file.IsOpen());
    EXPECT_FALSE(Exists(temp));
    EXPECT_EQ(ReadFile(target), Bytes({'h', 'e', 'a', 'd', 't', 'a', 'i', 'l'}));

    File reader;
    ASSERT_TRUE(reader.OpenRead(target));
    char buffer[16] = {};
    size_t got = 0;
    ASSERT_TRUE(reader.ReadAt(6, buffer, sizeof buffer, &got));
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(std::string(buffer, got), "il");
    EXPECT_FALSE(File().OpenRead(folder_.File("missing")));
    EXPECT_EQ(GetLastError(), kErrorFileNotFound);
}

TEST(PlatformStreamsTest, UserXattrsAsNamedStreams) {
    std::string why;
    const auto base = StreamCapableBase(&why);
    if (base.empty()) GTEST_SKIP() << "named streams cannot be stored here: " << why;
    TempFolder folder(base);
    const std::string path = folder.File("f");
    WriteFile(path, {});
    EXPECT_TRUE(VolumeSupportsNamedStreams(folder.path().string()));
    EXPECT_TRUE(VolumeSupportsNamedStreams(path));
    // The probe leaves nothing behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()),
                            std::filesystem::directory_iterator()),
              1);

    const Bytes value = Pattern(5000);
    ASSERT_TRUE(WriteNamedStream(path, "one/with:odd..chars", value));
    ASSERT_TRUE(WriteNamedStream(path, "two", Bytes{}));
    std::vector<NamedStream> list;
    ASSERT_TRUE(ListNamedStreams(path, &list));
    ASSERT_EQ(list.size(), 2u);
    Bytes read;
    ASSERT_TRUE(ReadNamedStream(path, "one/with:odd..chars", &read));
    EXPECT_EQ(read, value);
    ASSERT_TRUE(RemoveNamedStream(path, "two"));
    ASSERT_TRUE(ListNamedStreams(path, &list));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "one/with:odd..chars");
    EXPECT_EQ(list[0].size, 5000u);
    EXPECT_FALSE(ReadNamedStream(path, "two", &read));
    EXPECT_EQ(GetLastError(), kErrorFileNotFound);

    EXPECT_FALSE(WriteNamedStream(path, "", value));
    EXPECT_FALSE(WriteNamedStream(path, std::string(251, 'n'), value));
    EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
    EXPECT_TRUE(IsValidStreamName(std::string(250, 'n')));
    EXPECT_FALSE(VolumeSupportsNamedStreams(folder.File("no/such/folder/file")));
}

}  // namespace
}  // namespace zkafe::test
