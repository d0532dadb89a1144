// The mount table as the commit of a replacement reads it: which mount holds a device, and
// whether a flush there reaches the device.
#include "platform/mounts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "support/temp_folder.h"

namespace zkplat {
namespace {

// Lines as the kernel writes them: optional fields before the dash, octal escapes in paths,
// and a later mount over the same device that hides the earlier one.
constexpr std::string_view kMountInfo =
    "22 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
    "50 22 0:44 / /media/my\\040stick rw,nosuid - fuse.fusefat fusefat rw,user_id=0\n"
    "51 22 7:3 / /media/ex rw,nosuid shared:7 master:2 - fuseblk /dev/loop3 rw,user_id=0\n"
    "52 22 0:44 / /media/again rw - fuse /dev/sdb1 rw\n";

TEST(Mounts, TheMountOfADeviceAndWhetherItsFlushReachesTheDevice) {
    const struct {
        dev_t dev;
        bool found;
        const char* mountPoint;
        const char* type;
        const char* source;
        bool flushReaches;
    } rows[] = {
        {makedev(254, 0), true, "/", "ext4", "/dev/vda", true},
        {makedev(7, 3), true, "/media/ex", "fuseblk", "/dev/loop3", true},
        {makedev(0, 44), true, "/media/again", "fuse", "/dev/sdb1", false},
        {makedev(9, 9), false, "", "", "", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.mountPoint);
        MountEntry mount;
        ASSERT_EQ(MountOfDeviceIn(kMountInfo, row.dev, &mount), row.found);
        if (!row.found) continue;
        EXPECT_EQ(mount.mountPoint, row.mountPoint);
        EXPECT_EQ(mount.type, row.type);
        EXPECT_EQ(mount.source, row.source);
        EXPECT_EQ(FlushReachesDevice(mount.type), row.flushReaches);
    }
    MountEntry escaped;
    const std::string withoutLater(kMountInfo.substr(0, kMountInfo.rfind("52 22")));
    ASSERT_TRUE(MountOfDeviceIn(withoutLater, makedev(0, 44), &escaped));
    EXPECT_EQ(escaped.mountPoint, "/media/my stick");
    EXPECT_FALSE(FlushReachesDevice(escaped.type));
}

TEST(Mounts, ALocalFolderAnswersAndIsFlushed) {
    const zkafe::test::TempFolder folder;
    const std::string path = folder.path().string();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    MountEntry mount;
    ASSERT_TRUE(MountOfDevice(st.st_dev, &mount));
    EXPECT_TRUE(DriveAnswers(path));
    // A path that does not exist yet is on the drive of its nearest folder.
    EXPECT_TRUE(DriveAnswers(path + "/not/yet"));
    EXPECT_GT(AllocationUnitOf(path + "/not/yet"), 0u);
    EXPECT_TRUE(FlushDeviceBehindPath(path));
    for (const int err : {ENOTCONN, ECONNABORTED, ENODEV, ENXIO})
        EXPECT_TRUE(IsDriveGoneErrno(err));
    EXPECT_FALSE(IsDriveGoneErrno(ENOENT));
    EXPECT_FALSE(IsDriveGoneErrno(ENOSPC));
}

}  // namespace
}  // namespace zkplat
