#include "session/opened_container.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/password.h"
#include "flatfs/zkfs.h"
#include "layered/entry.h"
#include "layered/reader.h"
#include "platform/streams.h"
#include "session_test_support.h"

namespace {

constexpr const char* kPassword = "Opened-Once-42";
constexpr const char* kStream = "note";

// Real containers of both formats of one plain file with a named stream (where the folder's
// volume keeps streams).
class OpenedContainerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        zkafe::lfs::LfsDllInitialize();
        ASSERT_EQ(zkafe::Initialize(), 0u);
    }
    void SetUp() override {
        zkafe::ClearPasswords();
        ASSERT_TRUE(zkafe::InitializeServerKey(&theLogger));
        WriteTextFile(plain_, "the plain contents, opened once\n");
        streams_ = zkplat::VolumeSupportsNamedStreams(dir_.path());
        if (streams_) {
            zkplat::File file;
            ASSERT_TRUE(file.OpenRead(plain_));
            const std::string value = "stream bytes";
            ASSERT_TRUE(zkplat::WriteNamedStream(
                file.fd(), kStream,
                std::span(reinterpret_cast<const uint8_t*>(value.data()), value.size())));
        }
        ASSERT_EQ(zkafe::ZkFsEncryptFile(plain_.c_str(), flat_.c_str(), kPassword, nullptr, nullptr,
                                         nullptr, false),
                  1);
        ASSERT_EQ(zkafe::LayeredEncryptFile(plain_.c_str(), layered_.c_str(), kPassword, nullptr,
                                            nullptr, nullptr),
                  1);
        zkafe::ClearPasswords();
    }
    void TearDown() override {
        zkafe::ClearPasswords();
        zkafe::ResetEngineState();
    }

    SessionTempDir dir_;
    std::string plain_ = dir_ / "plain.txt";
    std::string flat_ = dir_ / "flat.zkc";
    std::string layered_ = dir_ / "layered.lfs";
    bool streams_ = false;
};

// One open tells the format, the record the password fits and the streams, and the
// decryption reads the file that was opened even after its name was given to another file.
TEST_F(OpenedContainerTest, OneOpenServesEveryStepOfTheFileItOpened) {
    const struct {
        std::string path;
        ContainerFormat format;
    } cases[] = {{flat_, ContainerFormat::kFlat}, {layered_, ContainerFormat::kLayered}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        for (const auto test : {OpenedContainer::Test::kAny, OpenedContainer::Test::kScan}) {
            const OpenedContainer opened = OpenedContainer::Open(c.path, test);
            ASSERT_EQ(opened.format(), c.format);
            ASSERT_GE(opened.fd(), 0);
            std::vector<uint8_t> record;
            ASSERT_TRUE(opened.ProtectionRecord(&record));
            EXPECT_TRUE(zkafe::VerifyPassword(kPassword, record.data(),
                                              static_cast<uint32_t>(record.size())));
            EXPECT_FALSE(zkafe::VerifyPassword("opened-once-42", record.data(),
                                               static_cast<uint32_t>(record.size())));
            std::vector<uint8_t> dt;
            EXPECT_TRUE(opened.DtFileHeader(&dt));
            uint64_t original = 0;
            ASSERT_TRUE(opened.OriginalSize(&original));
            EXPECT_EQ(original, ReadTextFile(plain_).size());
            std::vector<zkplat::NamedStream> streams;
            ASSERT_TRUE(opened.NamedStreams(&streams));
            std::vector<std::string> names;
            for (const auto& s : streams) names.push_back(s.name);
            if (c.format == ContainerFormat::kFlat) {
                // The container's own streams, each a stream container (a volume with little
                // room for them, as tmpfs, may have refused it).
                std::vector<zkplat::NamedStream> stored;
                ASSERT_TRUE(zkplat::ListNamedStreams(c.path, &stored));
                std::vector<std::string> expected;
                for (const auto& s : stored) expected.push_back(s.name);
                EXPECT_EQ(names, expected);
            } else {
                EXPECT_EQ(names, streams_ ? std::vector<std::string>{kStream}
                                          : std::vector<std::string>{});
            }
        }

        const OpenedContainer opened = OpenedContainer::Open(c.path);
        // Another file takes the container's name: the open one is still what is decrypted.
        const std::string other = dir_ / "other";
        WriteTextFile(other, "not the container\n");
        ASSERT_EQ(std::rename(other.c_str(), c.path.c_str()), 0);
        zkafe::AddPassword(kPassword);
        const std::string out = dir_ / "out.txt";
        ASSERT_TRUE(opened.Decrypt(out, kPassword, nullptr, nullptr));
        EXPECT_EQ(ReadTextFile(out), ReadTextFile(plain_));
        std::remove(out.c_str());
        zkafe::ClearPasswords();
        // Without a password that fits, nothing is written.
        EXPECT_FALSE(opened.Decrypt(out, nullptr, nullptr, nullptr));
        struct stat st {};
        EXPECT_NE(::stat(out.c_str(), &st), 0);
    }
}

TEST_F(OpenedContainerTest, NoContainerIsNoFormat) {
    ASSERT_EQ(::mkdir((dir_ / "folder").c_str(), 0700), 0);
    // A plain file of a container's size rule is tried by both formats and is neither.
    WriteTextFile(dir_ / "sized", std::string(512 + zkafe::kZkFsTrailerSize, 'x'));
    for (const std::string& path :
         {plain_, dir_ / "sized", dir_ / "folder", dir_ / "missing", std::string()}) {
        SCOPED_TRACE(path);
        for (const auto test : {OpenedContainer::Test::kAny, OpenedContainer::Test::kScan}) {
            const OpenedContainer opened = OpenedContainer::Open(path, test);
            EXPECT_EQ(opened.format(), ContainerFormat::kNone);
            EXPECT_LT(opened.fd(), 0);
            std::vector<uint8_t> bytes;
            EXPECT_FALSE(opened.ProtectionRecord(&bytes));
            EXPECT_FALSE(opened.DtFileHeader(&bytes));
            EXPECT_FALSE(opened.Decrypt(dir_ / "out", kPassword, nullptr, nullptr));
        }
    }
}

}  // namespace
