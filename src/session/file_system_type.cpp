#include "session/file_system_type.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "session/mount_info.h"

using namespace session_detail;

namespace {

// The mountinfo line of the mount that holds a file of device dev: its type, source and
// mount point. The last matching line wins (a later mount hides an earlier one).
struct MountOf {
    std::string type;
    std::string source;
    std::string mountPoint;
};

bool FindMountOf(dev_t dev, MountOf* out) {
    std::string text;
    try {
        text = ReadMountInfo();
    } catch (...) {
        return false;
    }
    const std::string wanted = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
    bool found = false;
    for (const MountInfoLine& line : ParseMountInfo(text)) {
        if (line.device != wanted) continue;
        out->mountPoint = UnescapeMountField(line.mountPoint);
        out->type = UnescapeMountField(line.type);
        out->source = UnescapeMountField(line.source);
        found = true;
    }
    return found;
}

// The first sector of a mount's source when it is a device or an image file we may read.
std::vector<uint8_t> ReadBootSector(const std::string& source) {
    std::vector<uint8_t> sector;
    if (source.empty() || source[0] != '/') return sector;
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return sector;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && (S_ISBLK(st.st_mode) || S_ISREG(st.st_mode))) {
        sector.resize(512);
        const ssize_t n = ::pread(fd, sector.data(), sector.size(), 0);
        sector.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    ::close(fd);
    return sector;
}

bool SectorHasText(std::span<const uint8_t> sector, size_t offset, std::string_view text) {
    return sector.size() >= offset + text.size() &&
           std::equal(text.begin(), text.end(), sector.begin() + offset,
                      [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; });
}

}  // namespace

unsigned long FuseFileSystemType(std::string_view mountType, std::span<const uint8_t> bootSector) {
    const size_t dot = mountType.find('.');
    const std::string_view subtype =
        dot == std::string_view::npos ? std::string_view() : mountType.substr(dot + 1);
    if (subtype.find("exfat") != std::string_view::npos) return kFileSystemExfat;
    if (subtype.find("ntfs") != std::string_view::npos) return kFileSystemNtfs;
    if (subtype.find("fat") != std::string_view::npos) return kFileSystemMsdos;
    // The boot sector's OEM name (NTFS, exFAT) or file-system type text (FAT12/16/32).
    if (SectorHasText(bootSector, 3, "NTFS    ")) return kFileSystemNtfs;
    if (SectorHasText(bootSector, 3, "EXFAT   ")) return kFileSystemExfat;
    if (SectorHasText(bootSector, 82, "FAT32   ") || SectorHasText(bootSector, 54, "FAT1")) {
        return kFileSystemMsdos;
    }
    return kFileSystemFuse;
}

unsigned long FileSystemTypeOf(const std::string& path) {
    if (path.empty()) return 0;
    std::string p = path;
    struct stat st {};
    // A path that does not exist yet: its nearest existing folder is on the volume.
    while (::stat(p.c_str(), &st) != 0) {
        if (p == "/" || p == ".") return 0;
        const size_t slash = p.find_last_of('/');
        p = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
    }
    struct statfs fs {};
    if (::statfs(p.c_str(), &fs) != 0) return 0;
    const auto type = static_cast<unsigned long>(fs.f_type);
    if (type == kFileSystemNtfs3) return kFileSystemNtfs;
    if (type != kFileSystemFuse) return type;
    MountOf mount;
    if (!FindMountOf(st.st_dev, &mount)) return type;
    const unsigned long told = FuseFileSystemType(mount.type, ReadBootSector(mount.source));
    if (told != kFileSystemFuse) return told;
    // ntfs-3g serves the DOS attributes of every file; no other file system has them.
    uint32_t attributes = 0;
    if (::getxattr(mount.mountPoint.c_str(), "system.ntfs_attrib", &attributes, sizeof attributes) >
        0) {
        return kFileSystemNtfs;
    }
    return type;
}

bool IsWindowsFileSystemType(unsigned long fileSystemType) {
    return fileSystemType == kFileSystemMsdos || fileSystemType == kFileSystemExfat ||
           fileSystemType == kFileSystemNtfs;
}

uint64_t MaxFileSizeOfType(unsigned long fileSystemType) {
    return fileSystemType == kFileSystemMsdos ? 0xFFFFFFFFull : UINT64_MAX;
}
