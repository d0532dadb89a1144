#include "session/file_attributes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/file.h"
#include "session_test_support.h"

namespace {

TEST(FileAttributes, EncryptedFileAccessIsWhetherItOpens) {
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

// A listing reads each entry relative to its folder, with the file system's type learnt once:
// every kind of entry gets what the path-based read gives it, and a regular file comes back
// open.
TEST(FileAttributes, ReadRelativeToTheFolderAsByPath) {
    SessionTempDir dir;
    WriteTextFile(dir / "plain", "some bytes");
    WriteTextFile(dir / ".hidden", "x");
    WriteTextFile(dir / "readonly", "y");
    ASSERT_EQ(::chmod((dir / "readonly").c_str(), 0444), 0);
    ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0700), 0);
    ASSERT_EQ(::symlink("plain", (dir / "link").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    zkplat::File folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder.IsOpen());
    dev_t device = 0;
    unsigned long type = 0;
    for (const char* name : {"plain", ".hidden", "readonly", "folder", "link", "fifo"}) {
        SCOPED_TRACE(name);
        FileAttributeData byPath, relative;
        zkplat::File openedByPath, openedRelative;
        ASSERT_TRUE(GetFileAttributeData(dir / name, &byPath, &openedByPath));
        ASSERT_TRUE(GetFileAttributeDataAt(folder.fd(), name, dir / name, &relative,
                                           &openedRelative, &device, &type));
        EXPECT_EQ(relative.attributes, byPath.attributes);
        EXPECT_EQ(relative.size, byPath.size);
        EXPECT_EQ(relative.lastWriteTime, byPath.lastWriteTime);
        EXPECT_EQ(relative.creationTime, byPath.creationTime);
        EXPECT_EQ(openedRelative.IsOpen(), openedByPath.IsOpen());
    }
    EXPECT_NE(type, 0u);
    FileAttributeData none;
    zkplat::File unused;
    EXPECT_FALSE(GetFileAttributeDataAt(folder.fd(), "missing", dir / "missing", &none, &unused,
                                        &device, &type));
}

}  // namespace
