#include "session/drives.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "session/special_folders.h"
#include "session_test_support.h"

namespace {

TEST(DriveTests, ReadOnlyFlagAndProbe) {
    SessionTempDir dir;
    EXPECT_FALSE(TestDriveReadOnly(dir.path()));
    EXPECT_FALSE(TestDriveReadOnlyByProbe(dir.path()));
    // The probe leaves nothing behind.
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        left.push_back(entry.path().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{});

    // A volume that cannot be queried is decided by the probe.
    LogCapture log(50);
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
    const bool remounted = ::mount(nullptr, mountPoint.c_str(), nullptr,
                                   MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    if (remounted) {
        EXPECT_TRUE(IsDriveRoot(mountPoint));
        EXPECT_TRUE(TestDriveReadOnly(mountPoint));
        EXPECT_TRUE(TestDriveReadOnlyByProbe(mountPoint));
    }
    ::umount2(mountPoint.c_str(), MNT_DETACH);
    if (!remounted) GTEST_SKIP() << "cannot remount read-only";
}

TEST(DriveTests, DriveRootsAreHomeThenRemovableVolumes) {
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
    EXPECT_EQ(DriveRootsFromMountInfo(mountInfo, "/home/ann"),
              (std::vector<std::string>{"/home/ann", "/media/ann/MY STICK", "/run/media/ann/DATA",
                                        "/mnt/win"}));
    std::vector<std::string> roots;
    ListDriveRoots(&roots);
    ASSERT_FALSE(roots.empty());
    EXPECT_EQ(roots[0], HomeFolder());
}

}  // namespace
