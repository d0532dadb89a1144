// The watch for the removal of the drive the window runs for: the drive's volume leaves the
// mount table, or the drive's folder is deleted or replaced by another folder of the same
// name. The window then runs its clean-up in the drive-removed form and closes. The volume
// monitor's announcement of an eject (DrivePreUnmountWatch) is the other half of the watch.
#pragma once

#include <sys/types.h>

#include <functional>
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
    // Ends the thread (without a call of removed) and releases the descriptors.
    void Stop();

  private:
    // How often the drive's folder is looked at.
    static constexpr int kFolderCheckMs = 1000;

    bool StillMounted();
    bool FolderStillThere() const;
    void Run();

    std::string mountPoint_;
    std::string root_;
    std::function<void()> removed_;
    dev_t rootDevice_ = 0;
    ino_t rootInode_ = 0;
    int fd_ = -1;
    int stop_ = -1;
    std::thread thread_;
};

// The mount points of a mountinfo table, in its order (octal escapes decoded).
std::vector<std::string> MountPointsFromMountInfo(std::string_view text);
