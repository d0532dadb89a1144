#include "session/file_delete.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/file.h"
#include "scripted_ui.h"
#include "session/create_folders.h"
#include "session_test_support.h"

namespace {

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::string Pattern(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('A' + i % 23);
    return data;
}

TEST(SecureDeleteTest, OverwritesWithZerosBeforeDeleting) {
    SessionTempDir dir;
    // Sizes around the 64 KiB piece.
    for (const size_t size :
         {size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{2 * 65536 + 17}}) {
        SCOPED_TRACE(size);
        const std::string file = dir / "copy.doc";
        const std::string witness = dir / "witness";
        WriteTextFile(file, Pattern(size));
        ASSERT_EQ(::chmod(file.c_str(), 0444), 0);  // read-only copies are overwritten too
        // A second name of the same data shows what was left on the disk.
        ASSERT_EQ(::link(file.c_str(), witness.c_str()), 0);
        EXPECT_TRUE(SecureDelete(file));
        EXPECT_FALSE(Exists(file));
        EXPECT_EQ(ReadTextFile(witness), std::string(size, '\0'));
        ASSERT_EQ(::unlink(witness.c_str()), 0);
    }
    const std::string empty = dir / "empty";
    WriteTextFile(empty, "");
    EXPECT_TRUE(SecureDelete(empty));
    EXPECT_FALSE(Exists(empty));
    EXPECT_FALSE(SecureDelete(dir / "missing"));
}

TEST(SecureDeleteTest, LinkIsRemovedAndItsTargetLeftAlone) {
    SessionTempDir dir;
    const std::string target = dir / "target", link = dir / "link";
    WriteTextFile(target, "keep me");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    EXPECT_TRUE(SecureDelete(link));
    EXPECT_FALSE(Exists(link));
    EXPECT_EQ(ReadTextFile(target), "keep me");
}

TEST(SecureDeleteTest, FileLockedByAnotherUserIsLeftAlone) {
    SessionTempDir dir;
    const std::string file = dir / "locked";
    WriteTextFile(file, "in use");
    // An open-file-description lock conflicts with the deleter's own open.
    zkplat::File holder(::open(file.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(holder.IsOpen());
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(holder.fd(), F_OFD_SETLK, &lock), 0);
    EXPECT_FALSE(SecureDelete(file));
    EXPECT_EQ(ReadTextFile(file), "in use");
    holder.Close();
    EXPECT_TRUE(SecureDelete(file));
}

// Makes a file immutable (so that even root cannot write or delete it) while it lives.
class ImmutableFile {
  public:
    explicit ImmutableFile(const std::string& path) : path_(path) { ok_ = SetFlag(true); }
    ~ImmutableFile() {
        if (ok_) SetFlag(false);
    }
    bool ok() const { return ok_; }

  private:
    bool SetFlag(bool on) {
        zkplat::File f(::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (!f.IsOpen()) return false;
        int flags = 0;
        if (::ioctl(f.fd(), FS_IOC_GETFLAGS, &flags) != 0) return false;
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        return ::ioctl(f.fd(), FS_IOC_SETFLAGS, &flags) == 0;
    }
    std::string path_;
    bool ok_ = false;
};

TEST(DeletePathTest, FolderWithFilesAndLinksGoesAway) {
    SessionTempDir dir, other;
    const std::string tree = dir / "tree";
    ASSERT_TRUE(MakeDirRecursive(tree + "/a/b/", false));
    WriteTextFile(tree + "/one", Pattern(100));
    WriteTextFile(tree + "/a/b/two", Pattern(70000));
    ASSERT_EQ(::chmod((tree + "/a/b/two").c_str(), 0400), 0);
    const std::string witness = dir / "witness";
    ASSERT_EQ(::link((tree + "/a/b/two").c_str(), witness.c_str()), 0);
    // A link to a file outside the tree: the link goes, the file stays as it was.
    const std::string outside = other / "outside";
    WriteTextFile(outside, "outside");
    ASSERT_EQ(::symlink(outside.c_str(), (tree + "/a/link").c_str()), 0);
    ASSERT_EQ(::symlink(other.path().c_str(), (tree + "/dirlink").c_str()), 0);

    LogCapture log;
    ScriptedUserInterface ui;
    EXPECT_TRUE(DeletePath(tree + "/", &ui));
    EXPECT_FALSE(Exists(tree));
    EXPECT_TRUE(ui.boxes().empty());
    EXPECT_EQ(ReadTextFile(witness), std::string(70000, '\0'));
    EXPECT_EQ(ReadTextFile(outside), "outside");
    EXPECT_TRUE(log.Contains("[EnumFilesDeletePathDeleteOnlyFilesCallback]* SecureDelete of [" +
                             tree + "/a/b/two] is SUCCEEDED"));

    // A single file, and a path that does not exist.
    const std::string single = dir / "single";
    WriteTextFile(single, "1");
    EXPECT_TRUE(DeletePath(single, nullptr));
    EXPECT_FALSE(Exists(single));
    EXPECT_FALSE(DeletePath(dir / "missing", &ui));
    EXPECT_TRUE(ui.boxes().empty());
}

TEST(DeletePathTest, UndeletableFileShowsString166AndKeepsTheFolder) {
    SessionTempDir dir;
    const std::string tree = dir / "tree";
    ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
    const std::string stuck = tree + "/stuck.doc";
    WriteTextFile(stuck, "still here");
    ImmutableFile immutable(stuck);
    if (!immutable.ok()) {
        GTEST_SKIP() << "the file system or the process cannot make files immutable here";
    }
    for (const bool ask : {true, false}) {
        SCOPED_TRACE(ask);
        LogCapture log(1);
        ScriptedUserInterface ui;
        EXPECT_FALSE(DeletePath(tree, ask ? &ui : nullptr));
        EXPECT_TRUE(Exists(stuck));
        EXPECT_EQ(ReadTextFile(stuck), "still here");
        EXPECT_TRUE(log.Contains(
            "[EnumFilesDeletePathDeleteOnlyFilesCallback]* DeletePath() failed for delete file \"" +
            stuck + "\""));
        if (ask) {
            ASSERT_EQ(ui.boxes().size(), 1u);
            EXPECT_EQ(ui.boxes()[0].stringId, 166u);
            EXPECT_EQ(ui.boxes()[0].text,
                      "File " + stuck +
                          " is open in another application. Please close out any related "
                          "applications to complete clean-up");
        }
    }
}

}  // namespace
