// Small FAT32, exFAT and NTFS volumes as a USB stick carries them, made in image files and
// mounted through FUSE (fusefat, exfat-fuse, ntfs-3g) on a loop device, so that tests run
// on the real file systems. The loop device stands for the stick: what its driver wrote
// stays in the device's page cache until it is flushed, and only then reaches the image, so
// a copy of the image is what a stick pulled at that moment holds. Each volume is unmounted
// and its image removed when the object goes, whatever the test did.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_folder.h"

namespace zkafe::test {

enum class StickFormat { kFat32, kExfat, kNtfs };

// "FAT32", "exFAT" or "NTFS".
const char* StickFormatName(StickFormat format);

class StickVolume {
  public:
    // Makes and mounts a volume of about sizeMiB MiB (FAT32 needs at least 34). Null with
    // *whyNot set when this machine cannot (not root, no /dev/fuse, a tool missing); a
    // failure of a tool that is there is a failure, not a reason to skip.
    static std::unique_ptr<StickVolume> Make(StickFormat format, uint32_t sizeMiB,
                                             std::string* whyNot);
    ~StickVolume();
    StickVolume(const StickVolume&) = delete;
    StickVolume& operator=(const StickVolume&) = delete;

    StickFormat format() const { return format_; }
    // The mount point: the root of the stick.
    const std::string& root() const { return mountPoint_; }
    std::string File(const std::string& name) const { return mountPoint_ + "/" + name; }
    bool Mounted() const;
    // Unmounts now (lazily when busy); true when the mount is gone.
    bool Unmount();
    // Stops the FUSE daemon that serves the volume (SIGSTOP), so that every request to the
    // mount waits, as with a hung driver or a stalled network mount, until ResumeDaemon or
    // the object goes. False when the daemon is not found.
    bool StopDaemon();
    void ResumeDaemon();

    // The processes of the FUSE driver that serves the volume (none when it is gone).
    std::vector<pid_t> DriverPids() const;
    // Kills the driver (SIGKILL): the mount stays, and every access fails as on a stick
    // whose driver died.
    bool KillDriver();
    // The stick as it would be after a pull now: the driver is stopped, the image as the
    // device has it is copied, the driver goes on; the copy is mounted read-only through the
    // same driver. Null (with a test failure) when that cannot be done.
    std::unique_ptr<StickVolume> PulledCopy() const;

  private:
    StickVolume(StickFormat format) : format_(format) {}
    // Sets up a loop device for image_ and mounts it at a new folder STICK.
    bool Mount(bool readOnly);

    StickFormat format_;
    TempFolder folder_;
    std::string image_;
    std::string mountPoint_;
    std::string loopDevice_;
    pid_t stoppedDaemon_ = 0;
};

// Runs a program (looked up on PATH) with args; its exit status, or -1 when it could not
// be run. Its output (stdout and stderr together) goes to *output when given.
int RunTool(const std::vector<std::string>& args, std::string* output = nullptr);

}  // namespace zkafe::test
