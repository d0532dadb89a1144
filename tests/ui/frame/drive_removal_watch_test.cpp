// The watch for the drive's removal on its own, over a real folder: the folder it cannot
// see is refused, the folder moved away is reported once from the watch's thread; and the
// mount points of a mountinfo table with its octal escapes.
#include "ui/frame/drive_removal_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_folder.h"
#include "ui/ui_test_support.h"

namespace fs = std::filesystem;

namespace {

TEST(DriveRemovalWatchTest, TheFolderMovedAwayIsReportedOnceFromTheWatchThread) {
    zkafe::test::TempFolder root;
    const std::string drive = root.File("drive");
    CDriveRemovalWatch missing("", drive, [] {});
    EXPECT_FALSE(missing.Start());

    fs::create_directory(drive);
    std::atomic<int> calls{0};
    std::mutex lock;
    std::thread::id caller;
    CDriveRemovalWatch watch("", drive, [&] {
        std::lock_guard guard(lock);
        caller = std::this_thread::get_id();
        ++calls;
    });
    ASSERT_TRUE(watch.Start());
    EXPECT_EQ(calls.load(), 0);
    fs::rename(drive, root.File("aside"));
    ASSERT_TRUE(WaitUntil([&] { return calls.load() > 0; }, 10000));
    watch.Stop();
    EXPECT_EQ(calls.load(), 1);
    std::lock_guard guard(lock);
    EXPECT_NE(caller, std::this_thread::get_id());
}

TEST(MountInfoTest, MountPointsWithEscapes) {
    const std::string table =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "36 22 8:17 / /media/usb\\040stick rw,nosuid shared:2 - vfat /dev/sdb1 rw\n"
        "37 22 0:5 / /mnt/tab\\011and\\134slash rw - tmpfs tmpfs rw\n"
        "broken line\n";
    EXPECT_EQ(MountPointsFromMountInfo(table),
              (std::vector<std::string>{"/", "/media/usb stick", "/mnt/tab\tand\\slash"}));
}

}  // namespace
