#include "session/fsutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/file.h"
#include "scripted_ui.h"
#include "session_test_support.h"

namespace {

// Uses lstat, so a symbolic link counts as existing by itself, even if its target is gone. The
// deletion tests need this to tell a removed link from a removed target.
bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The mask 07777 drops the file type bits and keeps the permissions with setuid, setgid and
// sticky. A path that cannot be read gives 0, which fails a comparison with 0700.
mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// One report of an enumeration.
struct Report {
    std::string path;
    uint32_t attributes;
};

// A callback that records every report and answers from a table by path (default 0).
struct Recorder {
    // Kept in the order of the calls, since the tests compare positions as well as contents.
    std::vector<Report> reports;
    std::map<std::string, int> answers;

    // The callback captures this, so the recorder has to stay in place while an enumeration runs.
    // Callers must also pass the recorder's address as the context, or the check on the first line
    // of the callback fails.
    EnumCallback Callback() {
        return [this](const std::string& path, const FileAttributeData& data, void* context) {
            EXPECT_EQ(context, this);
            reports.push_back({path, data.attributes});
            const auto it = answers.find(path);
            return it == answers.end() ? kEnumContinue : it->second;
        };
    }
    std::vector<std::string> Paths() const {
        std::vector<std::string> out;
        for (const auto& r : reports) out.push_back(r.path);
        return out;
    }
    // Returns reports.size() for a path that was not reported. Comparing with that size is
    // therefore how a test asks whether a path is absent or present.
    size_t IndexOf(const std::string& path) const {
        for (size_t i = 0; i < reports.size(); ++i) {
            if (reports[i].path == path) return i;
        }
        return reports.size();
    }
};

// root/a/x, root/a/sub/y, root/b, root/link -> outside (a folder of its own)
class EnumPathTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdir makes one level at a time, so each parent has to come before its child. ASSERT
        // ends the setup at the first failure.
        ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(a_.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(sub_.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(outside_.c_str(), 0755), 0);
        WriteTextFile(x_, "x");
        WriteTextFile(y_, "yy");
        WriteTextFile(b_, "bbb");
        WriteTextFile(outside_ + "/secret", "outside");
        // The link leads to a folder in the second temporary directory. If an enumeration followed
        // it, the file "secret" would show up as an extra path in the reports.
        ASSERT_EQ(::symlink(outside_.c_str(), link_.c_str()), 0);
    }

    // The path strings below are built from these two members during initialization, which follows
    // declaration order, so the directories must stay declared first.
    SessionTempDir dir_;
    SessionTempDir other_;
    std::string root_ = dir_ / "root";
    std::string a_ = root_ + "/a", sub_ = a_ + "/sub", x_ = a_ + "/x", y_ = sub_ + "/y";
    std::string b_ = root_ + "/b", link_ = root_ + "/link";
    std::string outside_ = other_ / "outside";
};

TEST_F(EnumPathTest, ParentsBeforeContentsTopLevelMarkedLinksNotFollowed) {
    Recorder rec;
    // The trailing slash is dropped before anything is reported.
    EXPECT_EQ(EnumPath(root_ + "/", &rec, rec.Callback(), true), kEnumContinue);
    // Siblings have no fixed order in a folder listing, so the complete set is compared sorted.
    // "a/sub" sorts before "a/x", and "a/sub/y" falls between them.
    std::vector<std::string> paths = rec.Paths();
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{root_, a_, sub_, y_, x_, b_, link_}));
    ASSERT_EQ(rec.IndexOf(root_), 0u);
    // An order check alone would also pass if the later path were missing, as IndexOf then gives
    // the list size. The full comparison above covers that case.
    EXPECT_LT(rec.IndexOf(a_), rec.IndexOf(x_));
    EXPECT_LT(rec.IndexOf(a_), rec.IndexOf(sub_));
    EXPECT_LT(rec.IndexOf(sub_), rec.IndexOf(y_));
    for (const Report& r : rec.reports) {
        // Tests both directions at once: the root must carry the flag and each other path must
        // lack it.
        EXPECT_EQ((r.attributes & kEnumTopLevelFlag) != 0, r.path == root_) << r.path;
    }
    // The link points at a folder, yet it is reported as a reparse point without the directory
    // flag. A callback that handles folders by that flag therefore does not take the link for one.
    const Report& link = rec.reports[rec.IndexOf(link_)];
    EXPECT_NE(link.attributes & kFileAttributeReparsePoint, 0u);
    EXPECT_EQ(link.attributes & zkplat::kFileAttributeDirectory, 0u);
    EXPECT_NE(rec.reports[rec.IndexOf(a_)].attributes & zkplat::kFileAttributeDirectory, 0u);
}

TEST_F(EnumPathTest, CallbackCodes) {
    {
        // 1 on a folder keeps its contents from being reported.
        Recorder rec;
        rec.answers[a_] = kEnumSkipChildren;
        EXPECT_EQ(EnumPath(root_, &rec, rec.Callback(), true), kEnumContinue);
        EXPECT_EQ(rec.IndexOf(x_), rec.reports.size());
        EXPECT_EQ(rec.IndexOf(y_), rec.reports.size());
        // The skip is local to the folder that was answered with it: its sibling b is still
        // reported.
        EXPECT_LT(rec.IndexOf(b_), rec.reports.size());
    }
    {
        // 1 on the top-level folder reports only the folder.
        Recorder rec;
        rec.answers[root_] = kEnumSkipChildren;
        EXPECT_EQ(EnumPath(root_, &rec, rec.Callback(), true), kEnumContinue);
        EXPECT_EQ(rec.Paths(), std::vector<std::string>{root_});
    }
    for (const int stop : {kEnumStop, kEnumFail}) {
        // 2 and 3 stop at once and are handed up from any depth.
        Recorder rec;
        rec.answers[y_] = stop;
        // The file y lies two folders below the root, so the code has to pass through sub and a
        // before it reaches the caller unchanged.
        EXPECT_EQ(EnumPath(root_, &rec, rec.Callback(), true), stop);
        // As y is the last report, no callback was made after the stop.
        EXPECT_EQ(rec.reports.back().path, y_);
    }
    Recorder rec;
    // A missing start path fails before the first callback, so the recorder stays empty.
    EXPECT_EQ(EnumPath(dir_ / "missing", &rec, rec.Callback(), true), kEnumFail);
    EXPECT_TRUE(rec.reports.empty());
}

TEST_F(EnumPathTest, EnumFilesStopsAtFirstStopOrFailure) {
    // The order is deliberately not sorted, because reports must follow the list. Folder a gets a
    // skip, stop or fail answer in each row, so x can only be reported through its own entry.
    const std::vector<FileEntry> list = {{b_, {}}, {a_, {}}, {x_, {}}};
    struct Row {
        const char* name;
        std::map<std::string, int> answers;
        bool result;
        std::vector<std::string> reported;
    };
    const std::vector<Row> rows = {
        {"all", {{a_, kEnumSkipChildren}}, true, {b_, a_, x_}},
        {"stop counts as success", {{a_, kEnumStop}}, true, {b_, a_}},
        {"failure", {{a_, kEnumFail}}, false, {b_, a_}},
        {"stop in the last entry", {{x_, kEnumStop}, {a_, kEnumSkipChildren}}, true, {b_, a_, x_}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Recorder rec;
        rec.answers = row.answers;
        EXPECT_EQ(EnumFiles(list, &rec, rec.Callback()), row.result);
        EXPECT_EQ(rec.Paths(), row.reported);
        // Each list entry is the start of an enumeration of its own, so each one carries the
        // top-level flag.
        for (const Report& r : rec.reports) EXPECT_NE(r.attributes & kEnumTopLevelFlag, 0u);
    }
    // An empty list succeeds without a callback. The same recorder then serves the failing list,
    // where it also stays empty because the missing first entry ends the run before b is reached.
    Recorder rec;
    EXPECT_TRUE(EnumFiles({}, &rec, rec.Callback()));
    // A path that is gone fails the list.
    EXPECT_FALSE(EnumFiles({{dir_ / "missing", {}}, {b_, {}}}, &rec, rec.Callback()));
    EXPECT_TRUE(rec.reports.empty());
}

TEST(EnumPathRoot, DriveRootReportsContentsButNotItself) {
    ASSERT_TRUE(IsDriveRoot("/"));
    Recorder rec;
    rec.answers["/proc"] = kEnumSkipChildren;
    rec.answers["/sys"] = kEnumSkipChildren;
    // Every top folder is skipped; stop after a few entries.
    auto skipAll = [&rec](const std::string& path, const FileAttributeData& data, void* context) {
        const int answer = rec.Callback()(path, data, context);
        // The fifth report turns into a stop, which bounds the run on a real system and gives the
        // kEnumStop expected below. Earlier reports answer with a skip, so no top folder is
        // entered.
        if (rec.reports.size() >= 5) return kEnumStop;
        return answer == kEnumContinue ? kEnumSkipChildren : answer;
    };
    EXPECT_EQ(EnumPath("/", &rec, skipAll, true), kEnumStop);
    ASSERT_FALSE(rec.reports.empty());
    for (const Report& r : rec.reports) {
        EXPECT_NE(r.path, "/");
        // The last slash sits at position 0 for "/usr" but at 4 for "/usr/bin", so a deeper path
        // would fail here.
        EXPECT_EQ(r.path.rfind('/'), 0u) << r.path;  // one level: "/name"
        EXPECT_EQ(r.attributes & kEnumTopLevelFlag, 0u) << r.path;
    }
}

TEST(FolderCreation, CreateNewFolderTakesTheFirstFreeNumber) {
    SessionTempDir dir;
    std::string made;
    // The first folder gets the bare name and the second gets "(1)". With "(2)" occupied by a
    // file, the third call has to move on to "(3)".
    ASSERT_TRUE(CreateNewFolder(dir.path(), &made));
    EXPECT_EQ(made, dir / "New Folder");
    ASSERT_TRUE(CreateNewFolder(dir.path(), &made));
    EXPECT_EQ(made, dir / "New Folder (1)");
    // A file of the next name is taken too.
    WriteTextFile(dir / "New Folder (2)", "");
    ASSERT_TRUE(CreateNewFolder(dir.path(), &made));
    EXPECT_EQ(made, dir / "New Folder (3)");
    EXPECT_TRUE(std::filesystem::is_directory(made));
    EXPECT_FALSE(CreateNewFolder(dir / "missing", &made));
}

TEST(FolderCreation, MakeDirRecursiveCreatesTheFolderPartOnly) {
    SessionTempDir dir;
    LogCapture log;
    const std::string file = dir / "a/b/c/file.txt";
    // What follows the last slash is taken as a file name. From "a/b/c/file.txt" the folders a,
    // a/b and a/b/c are made, and file.txt is not.
    ASSERT_TRUE(MakeDirRecursive(file, true));
    EXPECT_TRUE(Exists(dir / "a/b/c"));
    EXPECT_FALSE(Exists(file));
    // Folders made for decrypted copies are private to the user.
    for (const char* f : {"a", "a/b", "a/b/c"}) EXPECT_EQ(ModeOf(dir / f), 0700u) << f;
    // The message names the whole path that was passed in, not the folder that was made last.
    EXPECT_TRUE(log.Contains("[MakeDirRecursive]* Directory \"" + file + "\" is created"));

    // Everything exists: true and nothing changes.
    ASSERT_EQ(::chmod((dir / "a").c_str(), 0750), 0);
    // The trailing slash makes c part of the folders to create instead of a file name.
    EXPECT_TRUE(MakeDirRecursive(dir / "a/b/c/", false));
    EXPECT_EQ(ModeOf(dir / "a"), 0750u);

    // A file where a folder should be.
    WriteTextFile(dir / "plain", "");
    // The walk fails at "plain", the first part that is no folder. The log gives that part and the
    // full requested path separately.
    EXPECT_FALSE(MakeDirRecursive(dir / "plain/sub/x", false));
    EXPECT_TRUE(log.Contains("[MakeDirRecursive]* Create directory [" + dir / "plain" +
                             "] failed to for path [" + dir / "plain/sub/x" + "]. Error: "));
    EXPECT_FALSE(MakeDirRecursive("", false));
    EXPECT_TRUE(log.Contains("[MakeDirRecursive]* MakeDirRecursive() failed for path "));
}

TEST(FolderCreation, CreateFolderFailureShowsString184) {
    SessionTempDir dir;
    LogCapture log;
    ScriptedUserInterface ui;
    EXPECT_TRUE(CreateFolder(dir / "new", ui));
    EXPECT_TRUE(ui.boxes().empty());
    // Only one level is created, in contrast to MakeDirRecursive, so a missing parent is enough to
    // make the call fail.
    const std::string bad = dir / "missing/new";
    EXPECT_FALSE(CreateFolder(bad, ui));
    ASSERT_EQ(ui.boxes().size(), 1u);
    EXPECT_EQ(ui.boxes()[0].stringId, 184u);
    EXPECT_EQ(ui.boxes()[0].text, "Failed to create directory \"" + bad + "\"");
    EXPECT_TRUE(log.Contains("Failed to create directory [" + bad + "]. Error: "));
}

// Repeats the letters A to W, since 'A' + 22 is 'W'. No byte is zero, so each zero found after a
// deletion comes from the overwriting. The period of 23 does not divide 65536, so neighbouring
// pieces differ.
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
        // The expected string also fixes the length: the file may neither shrink nor grow. At
        // 65537 bytes a missed last piece would leave a single letter behind.
        EXPECT_EQ(ReadTextFile(witness), std::string(size, '\0'));
        // The witness has to go before the next round, because link() fails when the new name
        // already exists.
        ASSERT_EQ(::unlink(witness.c_str()), 0);
    }
    const std::string empty = dir / "empty";
    WriteTextFile(empty, "");
    // There is nothing to overwrite in an empty file, but it must still be removed and reported as
    // success.
    EXPECT_TRUE(SecureDelete(empty));
    EXPECT_FALSE(Exists(empty));
    EXPECT_FALSE(SecureDelete(dir / "missing"));
}

TEST(SecureDeleteTest, LinkIsRemovedAndItsTargetLeftAlone) {
    SessionTempDir dir;
    const std::string target = dir / "target", link = dir / "link";
    WriteTextFile(target, "keep me");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    // Opening the link in the usual way would reach the target and overwrite it, so the unchanged
    // text below shows that the link itself was handled.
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
    // Zero initialization matters: start 0 with length 0 covers the whole file up to its end, and
    // l_pid has to be 0 for this kind of lock.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // Such a lock belongs to the open file description, not to the process. A plain F_SETLK lock
    // would not conflict with another open made by this same test process.
    ASSERT_EQ(::fcntl(holder.fd(), F_OFD_SETLK, &lock), 0);
    EXPECT_FALSE(SecureDelete(file));
    // The lock is advisory, so a plain read still works while it is held and can show that no byte
    // was changed.
    EXPECT_EQ(ReadTextFile(file), "in use");
    // Closing the descriptor releases the lock, and the same call then succeeds. The refusal thus
    // came from the lock and not from the file.
    holder.Close();
    EXPECT_TRUE(SecureDelete(file));
}

// Makes a file immutable (so that even root cannot write or delete it) while it lives.
class ImmutableFile {
  public:
    // ok_ records whether this object managed to set the flag. The destructor clears the flag only
    // in that case, and without it the temporary folder could not be emptied.
    explicit ImmutableFile(const std::string& path) : path_(path) { ok_ = SetFlag(true); }
    ~ImmutableFile() {
        if (ok_) SetFlag(false);
    }
    bool ok() const { return ok_; }

  private:
    bool SetFlag(bool on) {
        // Opened for reading, because an immutable file cannot be opened for writing and the flag
        // could then not be cleared again.
        zkplat::File f(::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (!f.IsOpen()) return false;
        int flags = 0;
        if (::ioctl(f.fd(), FS_IOC_GETFLAGS, &flags) != 0) return false;
        // The current flags were read first so that just the immutable bit changes and the file's
        // other flags are written back as they were.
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
    // 70000 bytes make one full piece of 65536 and a rest of 4464, so the overwriting needs more
    // than one step here too.
    WriteTextFile(tree + "/a/b/two", Pattern(70000));
    ASSERT_EQ(::chmod((tree + "/a/b/two").c_str(), 0400), 0);
    const std::string witness = dir / "witness";
    ASSERT_EQ(::link((tree + "/a/b/two").c_str(), witness.c_str()), 0);
    // A link to a file outside the tree: the link goes, the file stays as it was.
    const std::string outside = other / "outside";
    WriteTextFile(outside, "outside");
    ASSERT_EQ(::symlink(outside.c_str(), (tree + "/a/link").c_str()), 0);
    // If the deletion went through this link it would reach the file "outside" as well. The text
    // check after the call therefore guards both links.
    ASSERT_EQ(::symlink(other.path().c_str(), (tree + "/dirlink").c_str()), 0);

    LogCapture log;
    ScriptedUserInterface ui;
    EXPECT_TRUE(DeletePath(tree + "/", &ui));
    EXPECT_FALSE(Exists(tree));
    EXPECT_TRUE(ui.boxes().empty());
    EXPECT_EQ(ReadTextFile(witness), std::string(70000, '\0'));
    EXPECT_EQ(ReadTextFile(outside), "outside");
    // The expected path has a single slash after the tree name although the call passed one at the
    // end, so the trailing slash was dropped.
    EXPECT_TRUE(log.Contains("[EnumFilesDeletePathDeleteOnlyFilesCallback]* SecureDelete of [" +
                             tree + "/a/b/two] is SUCCEEDED"));

    // A single file, and a path that does not exist.
    const std::string single = dir / "single";
    WriteTextFile(single, "1");
    // Passing no user interface is allowed.
    EXPECT_TRUE(DeletePath(single, nullptr));
    EXPECT_FALSE(Exists(single));
    // A missing path is a failure, but no box is shown for it, unlike for a file that resists
    // deletion.
    EXPECT_FALSE(DeletePath(dir / "missing", &ui));
    EXPECT_TRUE(ui.boxes().empty());
}

TEST(DeletePathTest, UndeletableFileShowsString166AndKeepsTheFolder) {
    SessionTempDir dir;
    const std::string tree = dir / "tree";
    ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
    const std::string stuck = tree + "/stuck.doc";
    WriteTextFile(stuck, "still here");
    // Declared after the temporary directory so that it is destroyed first. The flag is then
    // cleared before the directory is cleaned up.
    ImmutableFile immutable(stuck);
    if (!immutable.ok()) {
        GTEST_SKIP() << "the file system or the process cannot make files immutable here";
    }
    // A failed deletion leaves the tree as it was, so the second round can use it again. Both
    // rounds expect the same result and log, and only the box depends on the interface.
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

TEST(DriveTests, ReadOnlyFlagAndProbe) {
    SessionTempDir dir;
    EXPECT_FALSE(TestDriveReadOnly(dir.path()));
    EXPECT_FALSE(TestDriveReadOnlyByProbe(dir.path()));
    // The probe leaves nothing behind.
    Recorder rec;
    // An empty folder reports just itself, so a forgotten probe file would appear as a second
    // path.
    EnumPath(dir.path(), &rec, rec.Callback(), true);
    EXPECT_EQ(rec.Paths(), std::vector<std::string>{dir.path()});

    // A volume that cannot be queried is decided by the probe.
    LogCapture log(50);
    // The path does not exist, so the query fails with 2 (ENOENT) and the probe cannot create a
    // file there either. The answer is therefore read-only.
    EXPECT_TRUE(TestDriveReadOnly(dir / "gone"));
    EXPECT_TRUE(log.Contains("[TestDriveReadOnly]* GetVolumeInformation() failed for [" +
                             dir / "gone" + "]. Error: 2"));
}

TEST(DriveTests, ReadOnlyBindMount) {
    SessionTempDir dir;
    const std::string mountPoint = dir / "ro";
    ASSERT_EQ(::mkdir(mountPoint.c_str(), 0755), 0);
    if (::mount(dir.path().c_str(), mountPoint.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        GTEST_SKIP() << "no bind mounts here: " << std::strerror(errno);
    }
    // Linux ignores the read-only flag in the call that creates a bind mount, so a second call has
    // to remount it with that flag.
    const bool remounted = ::mount(nullptr, mountPoint.c_str(), nullptr,
                                   MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    // These are EXPECT checks and the skip comes after the unmount, because ASSERT or an early
    // skip would return and leave the mount in place.
    if (remounted) {
        EXPECT_TRUE(IsDriveRoot(mountPoint));
        EXPECT_TRUE(TestDriveReadOnly(mountPoint));
        EXPECT_TRUE(TestDriveReadOnlyByProbe(mountPoint));
    }
    ::umount2(mountPoint.c_str(), MNT_DETACH);
    if (!remounted) GTEST_SKIP() << "cannot remount read-only";
}

TEST(DriveTests, EncryptedFileAccessIsWhetherItOpens) {
    SessionTempDir dir;
    WriteTextFile(dir / "file", "x");
    EXPECT_TRUE(CanCurrentUserDecryptEFSFile(dir / "file"));
    LogCapture log(50);
    EXPECT_FALSE(CanCurrentUserDecryptEFSFile(dir / "missing"));
    EXPECT_TRUE(
        log.Contains("[CanCurrentUserDecryptEFSFile]* QueryUsersOnEncryptedFile() failed "
                     "for file [" +
                     dir / "missing" + "]. Error: 2"));
}

TEST(DriveTests, DriveRootsAreHomeThenRemovableVolumes) {
    // The fifth field is the mount point, and the file system type follows the " - " separator.
    // One line has the optional field "shared:5" in between, which must not shift the type.
    // "\\040" in the source is the octal escape for a space.
    const std::string mountInfo =
        "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
        "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
        "40 28 8:17 / /media/ann/MY\\040STICK rw,nosuid shared:5 - vfat /dev/sdb1 rw\n"
        "41 28 8:33 / /run/media/ann/DATA rw - exfat /dev/sdc1 rw\n"
        "42 28 0:50 / /mnt/win rw - fuseblk /dev/sdd1 rw\n"
        "43 28 0:26 / /mnt/scratch rw - tmpfs tmpfs rw\n"
        "44 28 8:49 / /srv/data rw - ext4 /dev/sde1 rw\n"
        "45 28 8:17 / /media/ann/MY\\040STICK rw - vfat /dev/sdb1 rw\n"
        "garbage line\n";
    // Home comes first, then the volumes in the order of their lines. The stick is listed twice
    // but returned once. The proc, root, tmpfs and /srv/data entries are left out, and the garbage
    // line does no harm.
    EXPECT_EQ(DriveRootsFromMountInfo(mountInfo, "/home/ann"),
              (std::vector<std::string>{"/home/ann", "/media/ann/MY STICK", "/run/media/ann/DATA",
                                        "/mnt/win"}));
    // The real mounts differ between machines, so only the first entry can be predicted.
    std::vector<std::string> roots;
    ListDriveRoots(&roots);
    ASSERT_FALSE(roots.empty());
    EXPECT_EQ(roots[0], HomeFolder());
}

TEST(SpecialFolders, NamesMatchALeadingPart) {
    struct Row {
        const char* text;
        bool desktop, computer, documents;
    };
    // A text matches when it is a leading part of the name. "My" begins two names and matches
    // both, the empty text begins all three, and "My Docs" departs from "My Documents" at its last
    // letter.
    const Row rows[] = {
        {"", true, true, true},
        {"Desk", true, false, false},
        {"Desktop", true, false, false},
        {"Desktops", true, false, false},  // only the first seven characters count
        {"desktop", false, false, false},  // case-sensitive
        {"My", false, true, true},
        {"My Computer", false, true, false},
        {"My Documents", false, false, true},
        {"My Docs", false, false, false},
        {"Documents", false, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(IsDesktopName(row.text), row.desktop);
        EXPECT_EQ(IsMyComputerName(row.text), row.computer);
        EXPECT_EQ(IsMyDocumentsName(row.text), row.documents);
    }
}

TEST(SpecialFolders, ResolveFromTheUserDirectories) {
    SessionTempDir home, config;
    // Both variables point into fresh folders, so the settings of the user who runs the tests
    // cannot influence the result.
    ScopedEnv homeEnv("HOME", home.path());
    ScopedEnv configEnv("XDG_CONFIG_HOME", config.path());
    // Without a user-dirs file: the usual names in the home folder.
    std::string path = "Desktop";
    EXPECT_TRUE(ResolveSpecialFolder(&path));
    EXPECT_EQ(path, home / "Desktop");
    path = "My Documents";
    EXPECT_TRUE(ResolveSpecialFolder(&path));
    EXPECT_EQ(path, home / "Documents");

    // Written after the first lookups, so the rows below hold only if the file is read again. The
    // relative documents path is passed over in favour of the indented line, whose escaped quotes
    // are resolved and whose trailing slash is dropped.
    WriteTextFile(config / "user-dirs.dirs",
                  "# written by xdg-user-dirs-update\n"
                  "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n"
                  "XDG_DOCUMENTS_DIR=\"relative/ignored\"\n"
                  "  XDG_DOCUMENTS_DIR=\"/srv/docs of \\\"ann\\\"/\"\n"
                  "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
    struct Row {
        const char* text;
        std::string resolved;
    };
    // The empty text matches all three names and resolves to the desktop. "My Computer" has no
    // folder behind it, so it stays unchanged like an ordinary path, and the call still returns
    // true.
    const Row rows[] = {
        {"Desktop", home / "Bureau"},   {"Desk", home / "Bureau"},
        {"", home / "Bureau"},          {"My Documents", "/srv/docs of \"ann\""},
        {"My Computer", "My Computer"}, {"/some/folder", "/some/folder"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        path = row.text;
        EXPECT_TRUE(ResolveSpecialFolder(&path));
        EXPECT_EQ(path, row.resolved);
    }
    SpecialFolderInfo info;
    ASSERT_TRUE(GetSpecialFolderInfo(kCsidlDesktop, &info));
    EXPECT_EQ(info.path, home / "Bureau");
    // info still holds the desktop path from the call before, so an empty path here means that the
    // old value was replaced.
    ASSERT_TRUE(GetSpecialFolderInfo(kCsidlDrives, &info));
    EXPECT_TRUE(info.path.empty());
    EXPECT_FALSE(GetSpecialFolderInfo(0x1234, &info));
}

}  // namespace

// ---- Names a file system takes ----

TEST(FileSystemNames, WindowsFileSystemsRefuseWhatWindowsCannotOpenOthersOnlyTheSlash) {
    constexpr unsigned long kExt4 = 0xEF53;
    for (const unsigned long type : {kFileSystemMsdos, kFileSystemExfat, kFileSystemNtfs}) {
        EXPECT_EQ(RefusedNameCharactersOfType(type), "\\/:*?\"<>|");
    }
    EXPECT_EQ(RefusedNameCharactersOfType(kExt4), "/");
    struct Row {
        const char* name;
        bool onWindows;  // FAT, exFAT and NTFS alike
        bool onExt4;
    };
    const Row rows[] = {
        {"report.txt", true, true}, {"a:b", false, true},     {"a\\b", false, true},
        {"why?", false, true},      {"x|y", false, true},     {"tab\there", false, true},
        {"a/b", false, false},      {"", false, false},       {".", false, false},
        {"..", false, false},       {"...", false, true},     {"été", true, true},
        {"ends.", false, true},     {"ends ", false, true},   {" starts", true, true},
        {"CON", false, true},       {"con.txt", false, true}, {"Nul .tar.gz", false, true},
        {"AUX", false, true},       {"prn.", false, true},    {"COM1", false, true},
        {"lpt9.log", false, true},  {"COM0", true, true},     {"COM10", true, true},
        {"CONSOLE", true, true},    {"x.CON", true, true},    {".con", true, true},
    };
    for (const Row& row : rows) {
        for (const unsigned long type : {kFileSystemMsdos, kFileSystemExfat, kFileSystemNtfs}) {
            EXPECT_EQ(IsValidNameOfType(type, row.name), row.onWindows) << row.name << " " << type;
        }
        EXPECT_EQ(IsValidNameOfType(kExt4, row.name), row.onExt4) << row.name;
    }
    EXPECT_FALSE(IsValidNameOfType(kExt4, std::string_view("a\0b", 3)));
    EXPECT_TRUE(NamesEqualIgnoringCase("Straße.TXT", "straße.txt"));
    EXPECT_TRUE(NamesEqualIgnoringCase("ÉTÉ", "été"));
    EXPECT_FALSE(NamesEqualIgnoringCase("a.txt", "b.txt"));
    // A folder on this machine's own file system refuses only the separator.
    SessionTempDir dir;
    EXPECT_EQ(RefusedNameCharacters(dir.path()), "/");
    EXPECT_TRUE(IsValidNameIn(dir.path(), "a:b"));
}

// A FUSE mount is told by its subtype, else by its source's boot sector.
TEST(FileSystemNames, FuseMountsAreToldBySubtypeOrBootSector) {
    const auto sector = [](size_t offset, std::string_view text) {
        std::vector<uint8_t> bytes(512, 0);
        std::copy(text.begin(), text.end(), bytes.begin() + offset);
        return bytes;
    };
    const std::vector<uint8_t> none;
    EXPECT_EQ(FuseFileSystemType("fuse.fusefat", none), kFileSystemMsdos);
    EXPECT_EQ(FuseFileSystemType("fuseblk.exfat", none), kFileSystemExfat);
    EXPECT_EQ(FuseFileSystemType("fuseblk.ntfs-3g", none), kFileSystemNtfs);
    EXPECT_EQ(FuseFileSystemType("fuseblk", sector(3, "EXFAT   ")), kFileSystemExfat);
    EXPECT_EQ(FuseFileSystemType("fuse", sector(3, "NTFS    ")), kFileSystemNtfs);
    EXPECT_EQ(FuseFileSystemType("fuseblk", sector(82, "FAT32   ")), kFileSystemMsdos);
    EXPECT_EQ(FuseFileSystemType("fuseblk", sector(54, "FAT16   ")), kFileSystemMsdos);
    EXPECT_EQ(FuseFileSystemType("fuse.sshfs", sector(3, "MSDOS5.0")), kFileSystemFuse);
    EXPECT_EQ(FuseFileSystemType("fuseblk", std::vector<uint8_t>(40, 'N')), kFileSystemFuse);
    EXPECT_EQ(MaxFileSizeOfType(kFileSystemMsdos), 0xFFFFFFFFull);
    EXPECT_EQ(MaxFileSizeOfType(kFileSystemExfat), UINT64_MAX);
    EXPECT_EQ(MaxFileSizeOfType(kFileSystemNtfs), UINT64_MAX);
}
