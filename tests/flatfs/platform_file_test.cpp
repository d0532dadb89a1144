// The Linux file facilities under the flat container: attribute bits as the mapping gives
// them on a volume without DOS attributes, the durable replacement, the temporary that
// never follows a link, the held folders below which no link is followed, and named
// streams as user xattrs.
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <iterator>

#include "flatfs_test_support.h"
#include "platform/file.h"
#include "platform/replace.h"
#include "platform/streams.h"
#include "platform/winerror.h"

namespace zkafe::test {
namespace {

using namespace zkplat;

// Derives from the plain gtest fixture, not FlatFsTest, so these tests run without the engine
// reset. gtest builds a new object for each test, so no test sees another's files.
class PlatformFileTest : public ::testing::Test {
  protected:
    TempFolder folder_;
};

// Each case adds one source of bits: a regular file gives ARCHIVE, a leading dot adds HIDDEN, and
// a mode without write bits adds READONLY. A folder gives DIRECTORY alone, without ARCHIVE.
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
    // A missing path has to fail with its own error code, not succeed with zero bits.
    uint32_t bits = 0;
    EXPECT_FALSE(GetFileAttributesByPath(folder_.File("missing"), &bits));
    EXPECT_EQ(GetLastError(), kErrorFileNotFound);
}

// The round trip does not bring the first mode back. READONLY takes all write bits from 0664 and
// leaves 0444; clearing it returns only the owner's write bit, so the result is 0644 and the
// group's bit stays lost.
TEST_F(PlatformFileTest, RestoringReadOnlyChangesOnlyTheWriteBits) {
    const std::string path = folder_.File("f");
    WriteFile(path, {1});
    ASSERT_EQ(chmod(path.c_str(), 0664), 0);
    File file;
    // Opened for reading only: the attribute change needs no write access to the data, and the
    // second call below works while the mode is 0444.
    ASSERT_TRUE(file.OpenRead(path));
    // HIDDEN has no form here: the name stays.
    ASSERT_TRUE(SetFileAttributesOf(
        file.fd(), kFileAttributeReadOnly | kFileAttributeHidden | kFileAttributeArchive));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    ASSERT_TRUE(SetFileAttributesOf(file.fd(), kFileAttributeArchive));
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_TRUE(Exists(path));
}

TEST_F(PlatformFileTest, CreateReplacingNeverWritesThroughALink) {
    const std::string victim = folder_.File("victim"), temp = folder_.File("t.zkc");
    WriteFile(victim, {7, 7, 7});
    // An ordinary creating and truncating open would follow this link and empty the victim. The
    // link itself has to be replaced by a regular file.
    ASSERT_EQ(symlink(victim.c_str(), temp.c_str()), 0);
    File file;
    ASSERT_TRUE(file.CreateReplacing(temp));
    ASSERT_TRUE(file.Write("new", 3));
    ASSERT_TRUE(file.Close());
    EXPECT_EQ(ReadFile(victim), Bytes({7, 7, 7}));
    EXPECT_EQ(ReadFile(temp), Bytes({'n', 'e', 'w'}));
    EXPECT_FALSE(std::filesystem::is_symlink(temp));

    // A folder at the name is not replaced; creation fails with access denied.
    std::filesystem::create_directory(folder_.File("d.zkc"));
    EXPECT_FALSE(file.CreateReplacing(folder_.File("d.zkc")));
    EXPECT_EQ(GetLastError(), kErrorAccessDenied);
}

// A temporary's name is never looked at before the temporary is made there: a file that
// stands at it (here the very file an encryption reads) is left alone and the creation
// fails, where any other name has its old file replaced.
TEST_F(PlatformFileTest, CreateReplacingRemovesNothingAtATemporarysName) {
    const std::string source = ReplacementTemporaryFor(folder_.File("out.zkc"));
    WriteFile(source, {1, 2, 3});
    File file;
    EXPECT_FALSE(file.CreateReplacing(source));
    EXPECT_EQ(GetLastError(), kErrorFileExists);
    EXPECT_EQ(ReadFile(source), Bytes({1, 2, 3}));

    // The .zkc ending alone does not protect a file: this one is replaced, and the empty result
    // shows that its old byte is gone. The same File object is usable again after the failed
    // creation.
    const std::string plain = folder_.File("plain.zkc");
    WriteFile(plain, {4});
    ASSERT_TRUE(file.CreateReplacing(plain));
    ASSERT_TRUE(file.Close());
    EXPECT_EQ(ReadFile(plain), Bytes());
}

TEST_F(PlatformFileTest, DurableReplaceAndPositionalIo) {
    const std::string target = folder_.File("target"), temp = target + ".zkc";
    WriteFile(target, {1, 2, 3});
    File file;
    ASSERT_TRUE(file.CreateReplacing(temp));
    // The tail goes first, so the write at 0 has to fill the gap before it. Had the offsets been
    // ignored, the bytes would read "tailhead".
    ASSERT_TRUE(file.WriteAt(4, "tail", 4));
    ASSERT_TRUE(file.WriteAt(0, "head", 4));
    uint64_t size = 0;
    ASSERT_TRUE(file.Size(&size));
    EXPECT_EQ(size, 8u);
    // FinishReplacement takes the file while it is still open and closes it itself. Afterwards the
    // temporary's name is gone and the target holds the new 8 bytes instead of its old 3.
    ASSERT_EQ(FinishReplacement(file, temp, target), ReplaceOutcome::kDone);
    EXPECT_FALSE(file.IsOpen());
    EXPECT_FALSE(Exists(temp));
    EXPECT_EQ(ReadFile(target), Bytes({'h', 'e', 'a', 'd', 't', 'a', 'i', 'l'}));

    File reader;
    ASSERT_TRUE(reader.OpenRead(target));
    char buffer[16] = {};
    size_t got = 0;
    // Reading across the end succeeds with fewer bytes: 16 are asked for at offset 6 of 8, and 2
    // arrive. Callers must go by the count, not by the return value alone.
    ASSERT_TRUE(reader.ReadAt(6, buffer, sizeof buffer, &got));
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(std::string(buffer, got), "il");
    EXPECT_FALSE(File().OpenRead(folder_.File("missing")));
    EXPECT_EQ(GetLastError(), kErrorFileNotFound);
}

// Makes openat2 fail with ENOSYS in this process from now on, as an old kernel or a seccomp
// filter that does not know the call does.
bool RefuseOpenat2() {
    // The filter loads the call number and compares it. On a match it goes on to the next
    // statement, which returns ENOSYS; otherwise it skips that one and allows the call.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    // The order matters: without privileges the kernel accepts a filter only after no-new-privs is
    // set. Neither setting can be undone in this process, so call this only in a process that can
    // be given up.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Below a held folder no link is followed, whichever way the kernel resolves (openat2, and
// the per-component walk in a child that cannot use it): a file read below a chosen source
// folder, and a folder an output goes into.
class HeldFolderTest : public PlatformFileTest, public ::testing::WithParamInterface<bool> {};

// For the component walk the parent only forks, waits and judges the exit status, while the child
// runs the checks below. With openat2 the same checks run in the test process itself.
TEST_P(HeldFolderTest, NoLinkIsFollowedBelowIt) {
    const bool walk = GetParam();
    pid_t child = 0;
    if (walk) {
        child = fork();
        ASSERT_GE(child, 0);
        if (child > 0) {
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            // Status 0 means that the checks held; 3 means that the filter could not be installed;
            // 1 means that a check failed or openat2 was still available.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
            return;
        }
        // Installed after the fork, so that the parent and the later tests keep openat2.
        if (!RefuseOpenat2()) _exit(3);
    }
    const std::string root = folder_.File("tree"), outside = folder_.File("outside");
    ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root + "/sub").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    WriteFile(root + "/sub/plain", {1});
    WriteFile(outside + "/private", {2});
    ASSERT_EQ(symlink((outside + "/private").c_str(), (root + "/sub/file-link").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), (root + "/folder-link").c_str()), 0);
    WriteFile(root + "/not-a-folder", {3});

    // OpenRead below receives nothing but a path, so the root has to be held before the reads
    // begin.
    SourceFolders sources;
    sources.Hold(HeldFolder::Open(root));
    struct Read {
        const char* below;
        bool opens;
    };
    // The links stand in both places that matter: as the last component and in the middle of the
    // path. O_NOFOLLOW on a plain open would catch only the first.
    for (const Read& r : {Read{"sub/plain", true}, Read{"sub/file-link", false},
                          Read{"folder-link/private", false}}) {
        File file;
        EXPECT_EQ(file.OpenRead(root + "/" + r.below), r.opens) << r.below;
    }
    const auto held = HeldFolder::Open(root);
    ASSERT_TRUE(held);
    struct Walk {
        const char* below;
        bool create;
        FolderWalkFailure::Kind kind;
        const char* text;
    };
    // The failure names the component where the walk stopped, not the whole path: "not-a-folder/x"
    // reports "not-a-folder". With create set, "new/deeper" gets both missing levels.
    for (const Walk& w :
         {Walk{"sub", false, FolderWalkFailure::Kind::kNone, ""},
          Walk{"new/deeper", true, FolderWalkFailure::Kind::kNone, ""},
          Walk{"folder-link", true, FolderWalkFailure::Kind::kLink,
               "a link stands where the folder folder-link should be"},
          Walk{"folder-link/made", true, FolderWalkFailure::Kind::kLink,
               "a link stands where the folder folder-link should be"},
          Walk{"not-a-folder/x", true, FolderWalkFailure::Kind::kNotFolder,
               "a file that is no folder stands where the folder not-a-folder should be"}}) {
        // A fresh failure for each case, so that no kind or text is carried over from the one
        // before.
        FolderWalkFailure failure;
        const auto opened = OpenFolderBelow(held, w.below, w.create, &failure);
        EXPECT_EQ(opened != nullptr, w.kind == FolderWalkFailure::Kind::kNone) << w.below;
        EXPECT_EQ(failure.kind, w.kind) << w.below;
        EXPECT_EQ(FolderWalkFailureText(failure), w.text) << w.below;
    }
    // Creation must not have passed through folder-link either, since "made" would then stand in
    // the outside folder.
    EXPECT_FALSE(std::filesystem::exists(outside + "/made"));
    EXPECT_TRUE(std::filesystem::is_directory(root + "/new/deeper"));
    // The walk above was the only way: the kernel refused openat2 every time.
    if (walk) _exit(HasFailure() || KernelHasOpenat2() ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Resolving, HeldFolderTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "ComponentWalk" : "Openat2";
                         });

// Uses no fixture, because its folder must lie on a volume that can hold streams. Where there is
// none the test is skipped with the reason.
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
    // Characters with a meaning in paths or stream syntax are part of the name and must come back
    // unchanged from the listing.
    ASSERT_TRUE(WriteNamedStream(path, "one/with:odd..chars", value));
    // An empty stream still exists and is listed, which makes the count below 2.
    ASSERT_TRUE(WriteNamedStream(path, "two", Bytes{}));
    std::vector<NamedStream> list;
    ASSERT_TRUE(ListNamedStreams(path, &list));
    ASSERT_EQ(list.size(), 2u);
    Bytes read;
    ASSERT_TRUE(ReadNamedStream(path, "one/with:odd..chars", &read));
    EXPECT_EQ(read, value);
    ASSERT_TRUE(RemoveNamedStream(path, "two"));
    // The vector still holds two entries here, so a count of 1 also shows that listing replaces
    // its contents; appending would give 3.
    ASSERT_TRUE(ListNamedStreams(path, &list));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "one/with:odd..chars");
    EXPECT_EQ(list[0].size, 5000u);
    // Reading a removed stream gives the same error code as a missing file.
    EXPECT_FALSE(ReadNamedStream(path, "two", &read));
    EXPECT_EQ(GetLastError(), kErrorFileNotFound);

    EXPECT_FALSE(WriteNamedStream(path, "", value));
    // Linux limits an attribute name to 255 bytes, and the "user." prefix takes 5, which leaves
    // 250 for the stream's name. So 251 is refused and 250 is still valid.
    EXPECT_FALSE(WriteNamedStream(path, std::string(251, 'n'), value));
    EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
    EXPECT_TRUE(IsValidStreamName(std::string(250, 'n')));
    // A path whose parent folders do not exist gets the answer no.
    EXPECT_FALSE(VolumeSupportsNamedStreams(folder.File("no/such/folder/file")));
}

}  // namespace
}  // namespace zkafe::test
