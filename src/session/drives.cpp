#include "session/drives.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>

#include "app/log.h"
#include "platform/winerror.h"
#include "session/mount_info.h"
#include "session/session_internal.h"
#include "session/special_folders.h"

#ifndef STATX_ATTR_MOUNT_ROOT
#define STATX_ATTR_MOUNT_ROOT 0x00002000
#endif

using namespace session_detail;

namespace {

bool IsUnder(std::string_view path, std::string_view folder) {
    return path == folder ||
           (path.starts_with(folder) && path.size() > folder.size() && path[folder.size()] == '/');
}

}  // namespace

bool IsDriveRoot(const std::string& path) {
    const std::string p = StripTrailingSlashes(path);
    if (p == "/") return true;
    if (p.empty()) return false;
    struct statx stx {};
    if (::statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &stx) != 0) {
        return false;
    }
    if (!S_ISDIR(stx.stx_mode)) return false;
    if ((stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
        return (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    }
    // Older kernels: a mount root lies on another device than its parent, or is its own
    // parent.
    struct stat self {
    }, parent{};
    if (::stat(p.c_str(), &self) != 0 || ::stat((p + "/..").c_str(), &parent) != 0) return false;
    return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

bool TestDriveReadOnlyByProbe(const std::string& root) {
    try {
        std::string pattern = JoinPath(root, "~zkcXXXXXX");
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        const int fd = ::mkstemp(name.data());
        if (fd < 0) return true;
        ::close(fd);
        ::unlink(name.data());
        return false;
    } catch (...) {
        return true;
    }
}

bool TestDriveReadOnly(const std::string& root) {
    struct statvfs vfs {};
    if (!root.empty() && ::statvfs(root.c_str(), &vfs) == 0) return (vfs.f_flag & ST_RDONLY) != 0;
    theLog.Write(kTagWarning, 50,
                 "[TestDriveReadOnly]* GetVolumeInformation() failed for [%s]. Error: %d", root,
                 root.empty() ? zkplat::kErrorPathNotFound : ErrnoCode());
    return TestDriveReadOnlyByProbe(root);
}

std::vector<std::string> DriveRootsFromMountInfo(std::string_view mountInfo,
                                                 const std::string& home) {
    std::vector<std::string> roots;
    if (!home.empty()) roots.push_back(home);
    for (const MountInfoLine& line : ParseMountInfo(mountInfo)) {
        const std::string mountPoint = UnescapeMountField(line.mountPoint);
        const std::string source = UnescapeMountField(line.source);
        if (!IsUnder(mountPoint, "/media") && !IsUnder(mountPoint, "/run/media") &&
            !IsUnder(mountPoint, "/mnt")) {
            continue;
        }
        // Volumes of block devices only, not the system's own virtual file systems.
        if (!source.starts_with("/dev/") && line.type != "fuseblk") continue;
        if (std::find(roots.begin(), roots.end(), mountPoint) == roots.end()) {
            roots.push_back(mountPoint);
        }
    }
    return roots;
}

void ListDriveRoots(std::vector<std::string>* out) {
    if (out == nullptr) return;
    try {
        *out = DriveRootsFromMountInfo(ReadMountInfo(), HomeFolder());
    } catch (...) {
        out->clear();
    }
}
