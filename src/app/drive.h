// The drive the program runs for: a folder standing for the removable drive's root, and the
// short tag that names it wherever a name must differ from one drive to the next (the
// single-instance name, the window class, the temporary folder, the log start line).
#pragma once

#include <functional>
#include <string>

// The canonical form of a drive root: absolute, symbolic links of its existing part
// resolved, "." and ".." removed, no trailing slash (except for "/" itself). A root that
// cannot be resolved keeps its absolute, lexically normal form.
std::string CanonicalDriveRoot(const std::string& root);

// Eight lower-case hex digits: the first four bytes of the SHA-256 digest of the canonical
// root path. Stable across runs and builds, and the same for every spelling of one folder.
std::string DriveTag(const std::string& root);

// True when path (a file or folder) lies on the drive: its canonical form is the root or a
// path below it.
bool IsOnDrive(const std::string& path, const std::string& root);

// The query before the drive's volume is unmounted. The desktop's volume monitor announces
// an unmount it is about to do (an eject from the file manager); for the mount at the
// drive's mount point, query runs (from the main loop, later). Meanwhile the watch holds the
// drive's root open, so the unmount itself is refused as busy while the program runs.
class DrivePreUnmountWatch {
  public:
    using Query = std::function<void(const std::string& mountPoint)>;
    DrivePreUnmountWatch(std::string mountPoint, Query query);
    ~DrivePreUnmountWatch();
    DrivePreUnmountWatch(const DrivePreUnmountWatch&) = delete;
    DrivePreUnmountWatch& operator=(const DrivePreUnmountWatch&) = delete;

    // The monitor's announcement for the mount whose root is root.
    void OnPreUnmount(const std::string& root);
    // Whether the drive's root is held open.
    bool HoldsDrive() const { return fd_ >= 0; }

  private:
    std::string mountPoint_;
    Query query_;
    void* monitor_ = nullptr;
    unsigned long handler_ = 0;
    int fd_ = -1;
};
