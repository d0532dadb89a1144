// What the mount table tells of the file system that holds a file, as far as making writes
// durable and noticing a drive that went away need it.
//
// Some drivers answer a flush without passing it on to their device: a FUSE daemon's own
// mount ("fuse" or "fuse.NAME" in the mount table, as opposed to "fuseblk", where the
// kernel owns the block device) may write through the page cache of its device, and
// fusefat never flushes that; syncfs of such a mount does not reach the daemon either.
// There the device is flushed from outside: fsync of the mount's source when the table
// names a block device we may open, otherwise sync(2).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zkplat {

// One line of a mountinfo table, its fields as they stand (escaped):
//   id parent major:minor root mount-point options [optional...] - type source options
struct MountInfoLine {
    std::string_view device;  // major:minor
    std::string_view mountPoint;
    std::string_view type;
    std::string_view source;
};

// The lines of a table in its order, each pointing into table; a line without every field
// above is left out.
std::vector<MountInfoLine> ParseMountInfo(std::string_view table);
// A field with its escapes decoded: the table writes blanks, tabs, line feeds and
// backslashes as \ooo.
std::string UnescapeMountField(std::string_view field);
// This process's whole table (/proc/self/mountinfo); empty when it cannot be read.
std::string ReadMountInfo();

struct MountEntry {
    std::string mountPoint;
    std::string type;    // "ext4", "fuseblk", "fuse.fusefat", ...
    std::string source;  // the device or what the driver gave as its source
};

// The mount of the file system on device dev (the st_dev of its files), from the text of a
// mountinfo table; the last matching line wins (a later mount hides an earlier one).
bool MountOfDeviceIn(std::string_view mountInfo, dev_t dev, MountEntry* out);
// The same from this process's mount table.
bool MountOfDevice(dev_t dev, MountEntry* out);

// Whether a flush (fsync, syncfs) on a mount of this type reaches its device: false for a
// FUSE daemon's own mount.
bool FlushReachesDevice(std::string_view mountType);

// Makes what was written to the file system on dev reach its device when a flush there does
// not (see above); nothing when it does. False, with the last error set, when the device
// cannot be flushed.
bool FlushDeviceBehind(dev_t dev);
// The same for the file system that holds path (a file or folder that exists).
bool FlushDeviceBehindPath(const std::string& path);

// Whether an errno tells that a drive went away or its driver stopped: ENOTCONN,
// ECONNABORTED, ENODEV, ENXIO; EIO only when the drive no longer answers (see DriveAnswers).
bool IsDriveGoneErrno(int err);
// Whether the drive that holds path still answers: false when statfs of path (or of its
// nearest existing folder) fails with one of the errors above, EIO included. *err gets
// that error when given.
bool DriveAnswers(const std::string& path, int* err = nullptr);
// The words for a drive that went away, as failure lines and message boxes give them.
constexpr const char* kDriveGoneText = "the drive was disconnected or its driver stopped";

// The allocation unit of the file system that holds path (its fragment size, else its block
// size); 0 when it cannot be told.
uint64_t AllocationUnitOf(const std::string& path);

}  // namespace zkplat
