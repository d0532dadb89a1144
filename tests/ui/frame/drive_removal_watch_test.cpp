// The watch for the drive's removal on its own, over a real folder: the folder it cannot
// see is refused, the folder moved away is reported once from the watch's thread; and the
// mount points of a mountinfo table with its octal escapes; and a drive whose FUSE daemon
// stopped, which must not hold up the watch's end.
#include "ui/frame/drive_removal_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/stick_volume.h"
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

// The daemon is stopped while the watch runs, so the watch's next look at the folder waits
// for it. Stop must return anyway (closing the window waits for it), and nothing may be
// reported afterwards, whether the daemon goes on (the folder is there) or dies (every
// call then fails as on a pulled stick).
TEST(DriveRemovalWatchTest, StopDoesNotWaitForADriveThatDoesNotAnswer) {
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "daemon killed after Stop" : "daemon resumed after Stop");
        std::string whyNot;
        auto stick = zkafe::test::StickVolume::Make(zkafe::test::StickFormat::kFat32, 40, &whyNot);
        if (!stick && !whyNot.empty()) GTEST_SKIP() << whyNot;
        ASSERT_TRUE(stick);
        std::atomic<int> calls{0};
        auto watch =
            std::make_unique<CDriveRemovalWatch>(stick->root(), stick->root(), [&] { ++calls; });
        ASSERT_TRUE(watch->Start());
        ASSERT_TRUE(stick->StopDaemon());
        // Long enough for the watch's thread to be inside a call on the drive.
        std::this_thread::sleep_for(
            std::chrono::milliseconds(2 * CDriveRemovalWatch::kFolderCheckMs + 200));
        const auto before = std::chrono::steady_clock::now();
        watch.reset();
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - before);
        // Far above the wait Stop allows; only a hang goes over it.
        EXPECT_LT(waited.count(), 4 * CDriveRemovalWatch::kStopWaitMs);
        if (killed) {
            ASSERT_TRUE(stick->KillDriver());
        } else {
            stick->ResumeDaemon();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(calls.load(), 0);
    }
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
