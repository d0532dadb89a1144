// The watch for the removal of the drive the window runs for: the drive's volume leaves the
// mount table, the drive's folder is deleted or replaced by another folder of the same
// name, or the drive no longer answers (its driver stopped: statfs or stat of its folder
// fails with ENOTCONN, EIO and the like); the folder is looked at every second. The window then
// runs its clean-up in the drive-removed form and closes. The volume monitor's announcement of an
// eject (DrivePreUnmountWatch) is the other half of the watch.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

class CDriveRemovalWatch {
  public:
    // mountPoint: the mount of the drive's volume (empty: the mount table is not watched, as
    // for a drive on the root file system); root: the drive's folder. removed is called once,
    // on the watch's thread, when the drive is gone; the watch ends then.
    CDriveRemovalWatch(std::string mountPoint, std::string root, std::function<void()> removed);
    ~CDriveRemovalWatch();
    CDriveRemovalWatch(const CDriveRemovalWatch&) = delete;
    CDriveRemovalWatch& operator=(const CDriveRemovalWatch&) = delete;

    // Starts the watch's thread; false when the drive's folder or the mount table cannot be
    // read.
    bool Start();
    // Ends the watch: removed is not called once Stop has returned. A thread that does not end
    // within kStopWaitMs is waiting for a drive that does not answer (its FUSE daemon stopped,
    // a hung mount): it is let go, ends on its own when the call returns, and releases the
    // descriptors then, so that closing the window never waits for the drive.
    void Stop();

    // How often the drive's folder is looked at.
    static constexpr int kFolderCheckMs = 1000;
    // How long Stop waits for the thread before it lets it go.
    static constexpr int kStopWaitMs = 2000;

  private:
    struct State;

    std::shared_ptr<State> state_;
    std::thread thread_;
};

// The mount points of a mountinfo table, in its order (octal escapes decoded).
std::vector<std::string> MountPointsFromMountInfo(std::string_view text);
