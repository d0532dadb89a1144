// The layered entry points that read containers, on real files in a temporary folder:
// round trips through the writer with named streams (user xattrs), cancellation and damage
// that must leave no output, re-encryption under the stored header, and file information (by
// path and on an open descriptor).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/header.h"
#include "engine/password.h"
#include "layered/entry.h"
#include "layered/reader.h"
#include "layered/reader_test_util.h"
#include "layered/writer.h"
#include "platform/file.h"
#include "platform/streams.h"
#include "support/recording_progress.h"
#include "support/recording_sink.h"

namespace zkafe {
namespace {

using namespace lfs::testkit;
using test::RecordingProgress;
using test::RecordingSink;

constexpr const char* kPassword = "Reader-Entry-7";

// Returns an empty value both for a missing stream and for one without data. A test that needs to
// tell them apart has to list the streams.
Bytes Xattr(const std::string& path, const std::string& name) {
    std::vector<uint8_t> out;
    if (!zkplat::ReadNamedStream(path, name, &out)) return {};
    return out;
}

// Gives each test a temporary folder, an empty password list and a sink that records reported
// errors. Containers come either from the real writer through Encrypt or from the test kit's
// BuildContainer, which can also make ones the writer would not.
class LayeredEntryTest : public ::testing::Test {
  protected:
    // Runs once for the whole suite, before the first test; a result of 0 from Initialize means
    // success.
    static void SetUpTestSuite() {
        lfs::LfsDllInitialize();
        ASSERT_EQ(Initialize(), 0u);
    }
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test works with paths
        // that lack a folder.
        ASSERT_FALSE(dir_.path().empty());
        ClearPasswords();
        // The sink is a member of the fixture and is registered by its address, so TearDown has to
        // take it out again before the fixture is destroyed.
        SetAfeSupErrorSink(&sink_);
        streams_ = zkplat::VolumeSupportsNamedStreams(dir_.path().string());
    }
    void TearDown() override {
        SetAfeSupErrorSink(nullptr);
        ClearPasswords();
    }
    // A plain file with data and, where the volume keeps them, the given named streams.
    std::string Plain(const std::string& name, const Bytes& data,
                      const std::vector<std::pair<std::string, Bytes>>& named = {}) {
        const std::string path = dir_.File(name);
        WriteFile(path, data);
        // Without stream support the file is made with its data only, and the tests then leave out
        // their checks on streams.
        if (streams_) {
            for (const auto& [streamName, value] : named) {
                EXPECT_TRUE(zkplat::WriteNamedStream(path, streamName, value)) << streamName;
            }
        }
        return path;
    }
    // Leaves kPassword in the password list: tests below decrypt or re-encrypt right after this
    // call without adding it. A test that needs a missing key has to call ClearPasswords. A second
    // call in one test needs another name, or it replaces the first container.
    std::string Encrypt(const std::string& plain, const std::string& name = "c.lfs") {
        const std::string container = dir_.File(name);
        EXPECT_EQ(LayeredEncryptFile(plain.c_str(), container.c_str(), kPassword, nullptr, nullptr,
                                     nullptr),
                  1);
        return container;
    }

    TempFolder dir_;
    RecordingSink sink_;
    bool streams_ = false;
};

class RoundTripTest : public LayeredEntryTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(RoundTripTest, DecryptGivesBackDataAndStreams) {
    // The size is also the seed, so each size gets its own content.
    const Bytes data = RandomBytes(GetParam(), static_cast<unsigned>(GetParam()));
    const Bytes alpha = RandomBytes(3, 1), beta = RandomBytes(1000, 2);
    const std::string plain =
        Plain("plain.bin", data, {{"alpha", alpha}, {"Beta", beta}, {"empty", {}}});
    const std::string container = Encrypt(plain);
    const Bytes containerBytes = ReadFile(container);
    // The decryption takes no password argument, so the key must be found through the list alone.
    // Emptying it and adding the password again rules out anything else that encrypting may have
    // left there.
    ClearPasswords();
    ASSERT_TRUE(AddPassword(kPassword));

    const std::string target = dir_.File("out.bin");
    RecordingProgress progress;
    ASSERT_TRUE(LayeredDecryptFile(container.c_str(), target.c_str(), &progress, nullptr, false));
    EXPECT_EQ(ReadFile(target), data);
    EXPECT_FALSE(test::HasTemporaryBeside(target));
    EXPECT_EQ(ReadFile(container), containerBytes);  // reading never changes the container
    // One call for each started block of 0x20000 = 131072 bytes: none for empty data, one for
    // 100000 bytes, four for 500000 and 39 for 5000000.
    EXPECT_EQ(progress.calls.size(), (data.size() + 0x1FFFF) / 0x20000);
    // Empty data makes no progress calls, so there is no last call to look at.
    if (!data.empty()) {
        EXPECT_EQ(progress.LastTotal(), data.size());
        EXPECT_EQ(progress.LastDone(), data.size());
    }
    LayeredFileInfo info;
    ASSERT_TRUE(GetLayeredFileInfo(container.c_str(), &info));
    EXPECT_EQ(info.originalSize, data.size());
    // googletest evaluates the streamed text only when the check fails, so front() is not called
    // on an empty list.
    EXPECT_TRUE(sink_.entries.empty()) << sink_.entries.front().message;

    // The skip comes after the checks on data and file information, so those still count on a
    // volume without named streams.
    if (!streams_) {
        GTEST_SKIP() << "the temporary folder " << dir_.path()
                     << " keeps no user xattrs: named streams not checked";
    }
    EXPECT_EQ(Xattr(target, "alpha"), alpha);
    EXPECT_EQ(Xattr(target, "Beta"), beta);
    std::vector<zkplat::NamedStream> list;
    ASSERT_TRUE(zkplat::ListNamedStreams(target, &list));
    // The count covers the empty stream, which Xattr cannot tell from a missing one.
    EXPECT_EQ(list.size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, RoundTripTest,
                         ::testing::Values(0, 1, 4095, 4096, 4097, 99999, 100000, 500000, 1000000,
                                           5000000),
                         [](const auto& info) { return "Bytes" + std::to_string(info.param); });

// The writer reads the source through the descriptor it holds: a file renamed over the
// path meanwhile (an editor's save) is neither read nor mixed in.
TEST_F(LayeredEntryTest, WriterReadsTheDescriptorItHoldsNotThePath) {
    const Bytes held = RandomBytes(150000, 21), note = RandomBytes(40, 22);
    const std::string path = Plain("plain.bin", held, {{"note", note}});
    zkplat::File source;
    // Opened before the rename, so the descriptor stays bound to the first file with its 150000
    // bytes and its note.
    ASSERT_TRUE(source.OpenRead(path));
    const std::string swapped = Plain("swapped.bin", RandomBytes(7000, 23), {{"note", {1, 2}}});
    // Moves the other file over the path. The first one has no name any more but lives on as long
    // as the descriptor is open.
    ASSERT_EQ(::rename(swapped.c_str(), path.c_str()), 0);

    std::vector<uint8_t> dt;
    ASSERT_EQ(CreateDtFileHeader(kPassword, &dt), 0u);
    // The decryption at the end takes no password, so it must be in the list by then.
    ASSERT_TRUE(AddPassword(kPassword));
    const std::string container = dir_.File("held.lfs");
    {
        // Does by hand the steps of an encryption, so that the already open file can be passed in.
        // The inner scope destroys the context before the container is read.
        LfsEncContext context(path, container, nullptr);
        // The buffer is sized for the held file; the path now leads to one of only 7000 bytes.
        ASSERT_TRUE(context.AllocateBuffer(BufferSizeForFileSize(held.size())));
        ASSERT_EQ(context.CreateDestination(), 0u);
        ASSERT_EQ(context.SetDtFileHeader(dt.data(), static_cast<uint32_t>(dt.size()), nullptr),
                  0u);
        // Hands over a pointer to a file that is declared outside the scope and so outlives the
        // context.
        context.SetSourceFile(&source);
        ASSERT_EQ(context.WriteEmptySpace(lfs::kLeadingZeroBytes), 0u);
        ASSERT_TRUE(EncryptStreams(&context));
        // Comes last, so that what the streams left in the buffer is in the file before the
        // decryption opens it.
        ASSERT_EQ(context.Flush(), 0u);
    }
    const std::string target = dir_.File("held.out");
    ASSERT_TRUE(LayeredDecryptFile(container.c_str(), target.c_str(), nullptr, nullptr, false));
    EXPECT_EQ(ReadFile(target), held);
    if (streams_) {
        // The held file's note has 40 bytes, while the one on the swapped file is {1, 2}, so a
        // stream read by path would show here.
        EXPECT_EQ(Xattr(target, "note"), note);
    }
}

TEST_F(LayeredEntryTest, CancelledOrFailedDecryptionLeavesNoOutput) {
    const std::string container = Encrypt(Plain("plain.bin", RandomBytes(300000, 3)));
    const std::string fresh = dir_.File("fresh.bin");
    RecordingProgress cancel(1);
    EXPECT_FALSE(LayeredDecryptFile(container.c_str(), fresh.c_str(), &cancel, nullptr, false));
    // 300000 bytes would take three calls, so one call shows that the decryption stopped when told
    // to.
    EXPECT_EQ(cancel.calls.size(), 1u);
    EXPECT_FALSE(Exists(fresh));
    EXPECT_FALSE(test::HasTemporaryBeside(fresh));

    // An existing target survives a cancellation, a damaged container and a missing key.
    const std::string kept = dir_.File("kept.bin");
    const Bytes before = RandomBytes(50, 4);
    WriteFile(kept, before);
    // The recorder is used a second time and still cancels, although it has already counted its
    // first call.
    EXPECT_FALSE(LayeredDecryptFile(container.c_str(), kept.c_str(), &cancel, nullptr, false));
    EXPECT_EQ(ReadFile(kept), before);

    Bytes damaged = ReadFile(container);
    // Takes 2048 bytes off the end and leaves the beginning whole, so the damage has to be noticed
    // from the end of the container.
    damaged.resize(damaged.size() - 2048);
    const std::string broken = dir_.File("broken.lfs");
    WriteFile(broken, damaged);
    sink_.entries.clear();
    EXPECT_FALSE(LayeredDecryptFile(broken.c_str(), kept.c_str(), nullptr, nullptr, false));
    EXPECT_TRUE(sink_.entries.empty());  // a corrupt file is not reported

    ClearPasswords();
    EXPECT_FALSE(LayeredDecryptFile(container.c_str(), kept.c_str(), nullptr, nullptr, false));
    ASSERT_FALSE(sink_.entries.empty());
    // rfind with position 0 tests whether the message starts with this text; the status code after
    // it is left open.
    EXPECT_EQ(sink_.entries.back().message.rfind("File open failed: 0x", 0), 0u)
        << sink_.entries.back().message;
    EXPECT_EQ(ReadFile(kept), before);
    EXPECT_FALSE(test::HasTemporaryBeside(kept));

    EXPECT_FALSE(LayeredDecryptFile(nullptr, kept.c_str(), nullptr, nullptr, false));
    EXPECT_EQ(sink_.entries.back().message, "Invalid parameter");
}

TEST_F(LayeredEntryTest, StreamNamesAreOnlyXattrNames) {
    const Bytes main = RandomBytes(5000, 5), lower = RandomBytes(10, 6), upper = RandomBytes(20, 7);
    // An empty name is the main data; the others are named streams with a leading colon. No
    // password is needed, since a container built this way opens without a key.
    const Built built = BuildContainer({{u"", main},
                                        {u":../escape", lower},
                                        {u":abc", lower},
                                        {u":ABC", upper},
                                        {u":a/b", upper}});
    const std::string container = dir_.File("c.lfs");
    WriteFile(container, built.bytes);
    // With the target one folder down, a name wrongly used as a path would put "../escape" into
    // the test folder itself, where the next checks would find it.
    std::filesystem::create_directory(dir_.path() / "sub");
    const std::string target = dir_.File("sub/out.bin");
    ASSERT_TRUE(LayeredDecryptFile(container.c_str(), target.c_str(), nullptr, nullptr, false));
    EXPECT_EQ(ReadFile(target), main);
    // These three paths are where a file would appear if the stream name were joined to the
    // target's folder, appended to the target's name, or appended after a colon.
    EXPECT_FALSE(Exists(dir_.File("escape")));
    EXPECT_FALSE(Exists(dir_.File("sub/out.bin../escape")));
    EXPECT_FALSE(Exists(dir_.File("sub/out.bin:abc")));
    if (!streams_) {
        GTEST_SKIP() << "the temporary folder keeps no user xattrs: stream values not checked";
    }
    EXPECT_EQ(Xattr(target, "../escape"), lower);
    EXPECT_EQ(Xattr(target, "abc"), lower);  // names that differ only in case stay apart
    EXPECT_EQ(Xattr(target, "ABC"), upper);
    EXPECT_EQ(Xattr(target, "a/b"), upper);
}

TEST_F(LayeredEntryTest, FileInformationOfPassThroughAndPasswordContainers) {
    BuildOptions options;
    options.sourceFileSize = 12345;
    const std::string passThrough = dir_.File("pass.lfs");
    WriteFile(passThrough, BuildContainer({{u"", RandomBytes(12345, 8)}}, options).bytes);
    LayeredFileInfo info;
    ASSERT_TRUE(GetLayeredFileInfo(passThrough.c_str(), &info));
    // A pass-through container has no key material, so all three record sizes are 0 while the DT
    // file header and the original size are still reported.
    EXPECT_EQ(info.keyRecordSize, 0u);
    EXPECT_EQ(info.pkRecordSize, 0u);
    EXPECT_EQ(info.protectionRecordSize, 0u);
    EXPECT_EQ(info.originalSize, 12345u);
    EXPECT_EQ(info.dtFileHeader, PassThroughDtHeader());

    const std::string container = Encrypt(Plain("plain.bin", RandomBytes(777, 9)));
    ClearPasswords();  // the spy needs no key
    ASSERT_TRUE(GetLayeredFileInfo(container.c_str(), &info));
    EXPECT_EQ(info.keyRecordSize, kKeyRecordSize);
    EXPECT_EQ(info.pkRecordSize, kPkRecordSize);
    EXPECT_EQ(info.protectionRecordSize, kZkikpmRecordSize);
    EXPECT_TRUE(RecordHasPassword(info.protectionRecord));
    // Checks the password against the returned record directly, so it works although the password
    // list is empty.
    EXPECT_TRUE(VerifyPassword(kPassword, info.protectionRecord, kZkikpmRecordSize));
    EXPECT_EQ(info.originalSize, 777u);
    EXPECT_EQ(info.dtFileHeader.size(), kDtFileHeaderMaxSize);
    // The result structure is optional: with null the call only answers whether the file can be
    // read as a container.
    EXPECT_TRUE(GetLayeredFileInfo(container.c_str(), nullptr));

    sink_.entries.clear();
    const std::string empty = dir_.File("empty.lfs");
    WriteFile(empty, {});
    EXPECT_FALSE(GetLayeredFileInfo(empty.c_str(), &info));
    EXPECT_FALSE(GetLayeredFileInfo(dir_.File("missing").c_str(), &info));
    ASSERT_EQ(sink_.entries.size(), 1u);  // only the missing file is reported
    EXPECT_EQ(sink_.entries[0].message.rfind("File open failed: 0x", 0), 0u);
}

// Asks for file information twice, by path and on an open descriptor, for good, altered and
// unrelated files. The two must agree on the answer, the reported messages and each returned
// field, also where the answer is false.
TEST_F(LayeredEntryTest, FileInformationOnAnOpenDescriptorAgreesWithThePath) {
    const auto built = [&](const std::string& name, const BuildOptions& options) {
        const std::string path = dir_.File(name);
        WriteFile(path, BuildContainer({{u"", RandomBytes(9000, 5)}}, options).bytes);
        return path;
    };
    BuildOptions manyExtents;  // an extent table far larger than the bytes read at the end
    manyExtents.leadingExtents = 3000;
    BuildOptions noStreams;
    // The edit changes the checkpoint record that the builder writes, so the container is
    // otherwise whole but claims to have no streams.
    noStreams.editCheckpoint = [](lfs::CheckpointRecord& c) { c.streamCount = 0; };
    BuildOptions tableBeyond;
    // Gives one region a length of almost 2 GiB, so its table would reach far beyond the end of
    // this small file.
    tableBeyond.editCheckpoint = [](lfs::CheckpointRecord& c) { c.regions[2].length = 0x7FFFFFF0; };

    const std::string password = Encrypt(Plain("plain.bin", RandomBytes(777, 9)));
    std::string damaged = dir_.File("damaged.lfs");
    {
        Bytes bytes = ReadFile(password);
        // The division rounds the size down to a multiple of the checkpoint alignment, and the
        // flipped bit lies 2000 bytes before that point. This single bit is enough for the
        // container to be refused.
        bytes[bytes.size() / lfs::kCheckpointAlignment * lfs::kCheckpointAlignment - 2000] ^= 0x01;
        WriteFile(damaged, bytes);
    }
    const std::string empty = dir_.File("empty.lfs");
    WriteFile(empty, {});
    const std::string plain = dir_.File("plain.txt");
    WriteFile(plain, Bytes(3 * 8192 + 17, 0x41));
    ClearPasswords();  // the spy needs no key

    for (const std::string& path : {password, built("pass.lfs", {}), built("many.lfs", manyExtents),
                                    built("nostreams.lfs", noStreams),
                                    built("beyond.lfs", tableBeyond), damaged, empty, plain}) {
        SCOPED_TRACE(path);
        sink_.entries.clear();
        LayeredFileInfo byPath;
        const bool answer = GetLayeredFileInfo(path.c_str(), &byPath);
        // Keeps a copy of the messages, because the sink is cleared before the second call to hold
        // only what that one reports.
        const std::vector<std::string> messages = sink_.Messages();

        sink_.entries.clear();
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        struct stat st {};
        ASSERT_EQ(::fstat(fd, &st), 0);
        LayeredFileInfo onFd;
        // The size comes from the caller, here from fstat on the same descriptor; the path is
        // passed along with it.
        EXPECT_EQ(GetLayeredFileInfoFd(fd, static_cast<uint64_t>(st.st_size), path.c_str(), &onFd),
                  answer);
        EXPECT_EQ(sink_.Messages(), messages);
        // Without a result structure the answer must be the same as with one.
        EXPECT_EQ(
            GetLayeredFileInfoFd(fd, static_cast<uint64_t>(st.st_size), path.c_str(), nullptr),
            answer);
        EXPECT_EQ(::close(fd), 0);  // still the caller's

        EXPECT_EQ(onFd.keyRecordSize, byPath.keyRecordSize);
        // Compares the whole array and not just the part covered by the record size, so both calls
        // must also leave the unused bytes alike.
        EXPECT_EQ(Bytes(onFd.keyRecord, onFd.keyRecord + sizeof onFd.keyRecord),
                  Bytes(byPath.keyRecord, byPath.keyRecord + sizeof byPath.keyRecord));
        EXPECT_EQ(onFd.pkRecordSize, byPath.pkRecordSize);
        EXPECT_EQ(Bytes(onFd.pkRecord, onFd.pkRecord + sizeof onFd.pkRecord),
                  Bytes(byPath.pkRecord, byPath.pkRecord + sizeof byPath.pkRecord));
        EXPECT_EQ(onFd.protectionRecordSize, byPath.protectionRecordSize);
        EXPECT_EQ(Bytes(onFd.protectionRecord, onFd.protectionRecord + kZkikpmRecordSize),
                  Bytes(byPath.protectionRecord, byPath.protectionRecord + kZkikpmRecordSize));
        EXPECT_EQ(onFd.dtFileHeader, byPath.dtFileHeader);
        EXPECT_EQ(onFd.originalSize, byPath.originalSize);
    }
    // The answers the rows stand for.
    LayeredFileInfo info;
    // The loop shows only that the two calls agree, so these lines pin down what the answer is for
    // the main kinds of file.
    EXPECT_TRUE(GetLayeredFileInfo(password.c_str(), &info));
    EXPECT_TRUE(GetLayeredFileInfo(dir_.File("many.lfs").c_str(), &info));
    EXPECT_FALSE(GetLayeredFileInfo(dir_.File("nostreams.lfs").c_str(), &info));
    EXPECT_FALSE(GetLayeredFileInfo(damaged.c_str(), &info));
    // The path names a good container, so a false answer shows that the call does not open the
    // path when the descriptor is invalid.
    EXPECT_FALSE(GetLayeredFileInfoFd(-1, 0, password.c_str(), &info));
}

TEST_F(LayeredEntryTest, ReEncryptKeepsTheHeaderAndReplacesTheData) {
    const std::string container = Encrypt(Plain("plain.bin", RandomBytes(70000, 10)));
    LayeredFileInfo before, after;
    ASSERT_TRUE(GetLayeredFileInfo(container.c_str(), &before));

    const Bytes edited = RandomBytes(150000, 11);
    const std::string source = Plain("edited.bin", edited);
    // Needs no AddPassword, because Encrypt has left the password in the list. The container grows
    // here from 70000 to 150000 bytes of data.
    ASSERT_TRUE(LayeredReEncryptFile(source.c_str(), container.c_str(), nullptr, nullptr));
    EXPECT_FALSE(test::HasTemporaryBeside(container));
    ASSERT_TRUE(GetLayeredFileInfo(container.c_str(), &after));
    // The same DT file header means that whoever could open the container before still can.
    EXPECT_EQ(after.dtFileHeader, before.dtFileHeader);
    EXPECT_EQ(after.originalSize, edited.size());

    const std::string target = dir_.File("out.bin");
    ASSERT_TRUE(LayeredDecryptFile(container.c_str(), target.c_str(), nullptr, nullptr, false));
    EXPECT_EQ(ReadFile(target), edited);

    // Without the key nothing is written and the container stays as it was.
    const Bytes stored = ReadFile(container);
    ClearPasswords();
    EXPECT_FALSE(LayeredReEncryptFile(source.c_str(), container.c_str(), nullptr, nullptr));
    EXPECT_EQ(ReadFile(container), stored);
    EXPECT_FALSE(test::HasTemporaryBeside(container));
}

TEST_F(LayeredEntryTest, IsLayeredFileAlwaysAnswersFalse) {
    const std::string container = Encrypt(Plain("plain.bin", RandomBytes(10, 12)));
    // Starts as true, so the check below shows that the call really sets it to false.
    bool hasPassword = true;
    // The container is a good one that the other calls can read, and the answer is still false.
    // The last call shows that null is accepted for both results.
    EXPECT_FALSE(IsLayeredFile(container.c_str(), &hasPassword, nullptr));
    EXPECT_FALSE(hasPassword);
    EXPECT_FALSE(IsLayeredFile(dir_.File("missing").c_str(), nullptr, nullptr));
}

}  // namespace
}  // namespace zkafe
