#include "session/file_attributes.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
