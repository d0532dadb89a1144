/*
 * Finds the mount behind a device number or path, forces written data to the device where an
 * ordinary flush stops at a FUSE daemon, and tests whether a drive still responds. A flush request
 * goes from path to device number, then through a fresh read of the mount table to the entry's
 * type and source, which decide between no extra work, fsync of the block device and a system-wide
 * sync. Parsing yields views into the table text, and only the chosen entry is unescaped into
 * strings of its own. Nothing is cached between calls.
 */
#include "platform/mounts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/file.h"
#include "platform/winerror.h"

namespace zkplat {

namespace {

// The nearest existing folder of path (path itself when it exists).
std::string ExistingPathOf(std::string path) {
    struct stat st {};
    // Only ENOENT climbs to the parent. Any other error, such as ENOTCONN from a dead mount, stops
    // here so that the caller's statvfs meets it on the same path.
    while (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
        const std::string parent = FolderOf(path);
        if (parent == path) break;
        path = parent;
    }
    return path;
}

// A run of blanks counts as one separator, so no field is empty. The views point into line and
// live no longer than its text.
std::vector<std::string_view> SplitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t pos = 0;
    while (pos < line.size()) {
        while (pos < line.size() && line[pos] == ' ') ++pos;
        if (pos >= line.size()) break;
        size_t end = line.find(' ', pos);
        if (end == std::string_view::npos) end = line.size();
        fields.push_back(line.substr(pos, end - pos));
        pos = end;
    }
    return fields;
}

bool ParseMountInfoLine(std::string_view line, MountInfoLine* out) {
    const std::vector<std::string_view> fields = SplitFields(line);
    const auto dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
    // The number of optional fields varies, so type and source are found from the dash. In "36 25
    // 8:1 / /data rw - ext4 /dev/sda1 rw" the dash has index 6, the lowest accepted, and type and
    // source follow at 7 and 8.
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 3 ||
        dash - fields.begin() < 6) {
        return false;
    }
    out->device = fields[2];
    out->mountPoint = fields[4];
    out->type = dash[1];
    out->source = dash[2];
    return true;
}

}  // namespace

std::vector<MountInfoLine> ParseMountInfo(std::string_view table) {
    std::vector<MountInfoLine> lines;
    size_t pos = 0;
    while (pos < table.size()) {
        size_t end = table.find('\n', pos);
        if (end == std::string_view::npos) end = table.size();
        MountInfoLine line;
        if (ParseMountInfoLine(table.substr(pos, end - pos), &line)) lines.push_back(line);
        // For a last line without a line feed, end is the table's size, so pos passes it and the
        // loop ends.
        pos = end + 1;
    }
    return lines;
}

std::string UnescapeMountField(std::string_view field) {
    std::string out;
    const auto octal = [](char c) { return c >= '0' && c <= '7'; };
    for (size_t i = 0; i < field.size(); ++i) {
        // "\040" becomes 0 * 64 + 4 * 8 + 0 = 32, a blank. A backslash without three octal digits
        // after it is kept as it stands.
        if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) &&
            octal(field[i + 2]) && octal(field[i + 3])) {
            out.push_back(static_cast<char>(((field[i + 1] - '0') << 6) |
                                            ((field[i + 2] - '0') << 3) | (field[i + 3] - '0')));
            i += 3;
            continue;
        }
        out.push_back(field[i]);
    }
    return out;
}

std::string ReadMountInfo() {
    // The table of a machine with very many mounts is still small; this bounds a broken one.
    constexpr size_t kLimit = size_t{16} << 20;
    std::string text;
    File file(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    if (!file.IsOpen()) return text;
    char buffer[16384];
    size_t got = 0;
    // The limit is checked before each read, so the text may pass it by less than one buffer. A
    // failed read ends the loop and keeps what was gathered.
    while (text.size() < kLimit && file.Read(buffer, sizeof buffer, &got) && got > 0) {
        text.append(buffer, got);
    }
    return text;
}

bool MountOfDeviceIn(std::string_view mountInfo, dev_t dev, MountEntry* out) {
    const std::string wanted = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
    bool found = false;
    for (const MountInfoLine& line : ParseMountInfo(mountInfo)) {
        if (line.device != wanted) continue;
        out->mountPoint = UnescapeMountField(line.mountPoint);
        out->type = UnescapeMountField(line.type);
        out->source = UnescapeMountField(line.source);
        found = true;
    }
    return found;
}

bool MountOfDevice(dev_t dev, MountEntry* out) {
    return MountOfDeviceIn(ReadMountInfo(), dev, out);
}

bool FlushReachesDevice(std::string_view mountType) {
    // The dot matters: "fuse.fusefat" matches the prefix, while "fuseblk" does not and counts as
    // reaching its device.
    return mountType != "fuse" && !mountType.starts_with("fuse.");
}

bool FlushDeviceBehind(dev_t dev) {
    MountEntry mount;
    // A device without an entry in the table also ends here as success, with no further flush.
    if (!MountOfDevice(dev, &mount) || FlushReachesDevice(mount.type)) return true;
    if (mount.source.starts_with("/")) {
        // A block device named as the source: flushing it writes back what the daemon left
        // in its page cache, and only that.
        File device(::open(mount.source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        struct stat st {};
        // The type is checked on the open descriptor, so the file tested is the one flushed. A
        // source that cannot be opened or is no block device falls through to sync.
        if (device.IsOpen() && ::fstat(device.fd(), &st) == 0 && S_ISBLK(st.st_mode)) {
            if (::fsync(device.fd()) == 0) return true;
            SetLastErrorFromErrno();
            return false;
        }
    }
    ::sync();
    // sync(2) tells no errors: a drive that went away meanwhile is told by its mount.
    struct statvfs st {};
    if (::statvfs(mount.mountPoint.c_str(), &st) != 0 && IsDriveGoneErrno(errno)) {
        SetLastErrorFromErrno();
        return false;
    }
    return true;
}

bool FlushDeviceBehindPath(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    return FlushDeviceBehind(st.st_dev);
}

bool IsDriveGoneErrno(int err) {
    return err == ENOTCONN || err == ECONNABORTED || err == ENODEV || err == ENXIO;
}

bool DriveAnswers(const std::string& path, int* err) {
    struct statvfs st {};
    if (::statvfs(ExistingPathOf(path).c_str(), &st) == 0) return true;
    const int error = errno;
    // Other failures, such as a denied permission, still count as an answer and leave *err
    // untouched.
    if (!IsDriveGoneErrno(error) && error != EIO) return true;
    if (err != nullptr) *err = error;
    return false;
}

uint64_t AllocationUnitOf(const std::string& path) {
    struct statvfs st {};
    if (::statvfs(ExistingPathOf(path).c_str(), &st) != 0) return 0;
    return st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
}

}  // namespace zkplat
