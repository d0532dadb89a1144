#include "session/file_attributes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string_view>

#include "app/log.h"
#include "platform/winerror.h"
#include "session/session_internal.h"

using namespace session_detail;

namespace {

// File time (100 ns units since 1601-01-01) of a POSIX time.
uint64_t FileTimeOf(int64_t seconds, uint32_t nanoseconds) {
    constexpr int64_t kEpochDifference = 11644473600;  // seconds from 1601 to 1970
    if (seconds < -kEpochDifference) return 0;
    return static_cast<uint64_t>(seconds + kEpochDifference) * 10000000u + nanoseconds / 100;
}

// The times and the size of a status (a folder shows no size).
void FillTimesAndSize(const struct statx& stx, FileAttributeData* out) {
    out->lastWriteTime = FileTimeOf(stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec);
    out->lastAccessTime = FileTimeOf(stx.stx_atime.tv_sec, stx.stx_atime.tv_nsec);
    out->creationTime = (stx.stx_mask & STATX_BTIME) != 0
                            ? FileTimeOf(stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec)
                            : out->lastWriteTime;
    out->size = S_ISDIR(stx.stx_mode) ? 0 : stx.stx_size;
}

bool IsHiddenName(std::string_view name) {
    return !name.empty() && name[0] == '.' && name != "." && name != "..";
}

}  // namespace

bool GetFileAttributeData(const std::string& path, FileAttributeData* out) {
    return GetFileAttributeData(path, out, nullptr);
}

bool GetFileAttributeData(const std::string& path, FileAttributeData* out, zkplat::File* opened) {
    if (out == nullptr || path.empty()) return false;
    struct statx stx {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT,
                STATX_BASIC_STATS | STATX_BTIME, &stx) != 0) {
        zkplat::SetLastErrorFromErrno();
        return false;
    }
    const mode_t mode = stx.stx_mode;
    const std::string_view name = zkplat::NameOf(path);
    uint32_t bits = 0;
    bool native = false;
    if (S_ISREG(mode) || S_ISDIR(mode)) {
        const int flags =
            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (S_ISDIR(mode) ? O_DIRECTORY : 0);
        zkplat::File file(::open(path.c_str(), flags));
        native = file.IsOpen() && zkplat::GetFileAttributesOf(file.fd(), name, &bits);
        if (opened != nullptr && S_ISREG(mode) && file.IsOpen()) *opened = std::move(file);
    }
    if (!native) {
        if ((mode & S_IWUSR) == 0) bits |= zkplat::kFileAttributeReadOnly;
        if (IsHiddenName(name)) bits |= zkplat::kFileAttributeHidden;
        if (S_ISREG(mode)) bits |= zkplat::kFileAttributeArchive;
        if (S_ISDIR(mode)) bits |= zkplat::kFileAttributeDirectory;
        if (S_ISCHR(mode) || S_ISBLK(mode)) bits |= zkplat::kFileAttributeDevice;
        if (S_ISLNK(mode)) bits |= kFileAttributeReparsePoint;
        if ((stx.stx_attributes_mask & stx.stx_attributes & STATX_ATTR_ENCRYPTED) != 0) {
            bits |= zkplat::kFileAttributeEncrypted;
        }
        if (bits == 0) bits = zkplat::kFileAttributeNormal;
    }
    out->attributes = bits;
    FillTimesAndSize(stx, out);
    return true;
}

bool GetFileAttributeDataAt(int folderFd, const std::string& name, const std::string& path,
                            FileAttributeData* out, zkplat::File* opened, dev_t* device,
                            unsigned long* fileSystemType) {
    if (out == nullptr || name.empty() || folderFd < 0) return false;
    zkplat::File file(
        ::openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct statx stx {};
    // A link (ELOOP), a file gone or one that cannot be read are told by their path.
    if (!file.IsOpen() ||
        ::statx(file.fd(), "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT,
                STATX_BASIC_STATS | STATX_BTIME, &stx) != 0 ||
        (!S_ISREG(stx.stx_mode) && !S_ISDIR(stx.stx_mode))) {
        return GetFileAttributeData(path, out, opened);
    }
    const dev_t dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    if (*fileSystemType == 0 || *device != dev) {
        struct statfs fs {};
        if (::fstatfs(file.fd(), &fs) != 0) return GetFileAttributeData(path, out, opened);
        *device = dev;
        *fileSystemType = static_cast<unsigned long>(fs.f_type);
    }
    uint32_t bits = 0;
    if (!zkplat::GetFileAttributesOfStatx(file.fd(), zkplat::NameOf(path), stx, *fileSystemType,
                                          &bits)) {
        return GetFileAttributeData(path, out, opened);
    }
    out->attributes = bits;
    FillTimesAndSize(stx, out);
    if (opened != nullptr && S_ISREG(stx.stx_mode)) *opened = std::move(file);
    return true;
}

bool CanCurrentUserDecryptEFSFile(const std::string& path) {
    zkplat::File file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.IsOpen()) return true;
    theLog.Write(
        kTagWarning, 50,
        "[CanCurrentUserDecryptEFSFile]* QueryUsersOnEncryptedFile() failed for file [%s]. "
        "Error: %d",
        path, ErrnoCode());
    return false;
}
