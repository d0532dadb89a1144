#include "platform/file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/msdos_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include "platform/winerror.h"

namespace zkplat {

namespace {

// File-system magics of the volumes that keep DOS attributes of their own.
constexpr unsigned long kFuseSuperMagic = 0x65735546;  // ntfs-3g runs under FUSE
constexpr unsigned long kNtfs3SuperMagic = 0x7366746e;
constexpr unsigned long kNtfsSuperMagic = 0x5346544e;
constexpr const char* kNtfsAttribXattr = "system.ntfs_attrib";

// The bits a restore may change; the others (directory, volume, encryption) belong to the
// file system.
constexpr uint32_t kSettableMask =
    kFileAttributeReadOnly | kFileAttributeHidden | kFileAttributeSystem | kFileAttributeArchive;

enum class AttributeStore { kMapped, kFat, kNtfs };

bool Fail() {
    SetLastErrorFromErrno();
    return false;
}

AttributeStore StoreOf(int fd) {
    struct statfs fs {};
    if (fstatfs(fd, &fs) != 0) return AttributeStore::kMapped;
    const auto type = static_cast<unsigned long>(fs.f_type);
    if (type == MSDOS_SUPER_MAGIC) return AttributeStore::kFat;
    if (type == kFuseSuperMagic || type == kNtfs3SuperMagic || type == kNtfsSuperMagic) {
        uint32_t value = 0;
        if (fgetxattr(fd, kNtfsAttribXattr, &value, sizeof value) == sizeof value) {
            return AttributeStore::kNtfs;
        }
    }
    return AttributeStore::kMapped;
}

bool ReadNativeAttributes(int fd, AttributeStore store, uint32_t* out) {
    uint32_t value = 0;
    if (store == AttributeStore::kFat) {
        if (ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &value) != 0) return false;
    } else if (fgetxattr(fd, kNtfsAttribXattr, &value, sizeof value) != sizeof value) {
        return false;
    }
    *out = value;
    return true;
}

bool IsEncryptedByFileSystem(int fd) {
    struct statx sx {};
    if (statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &sx) != 0) return false;
    return (sx.stx_attributes_mask & STATX_ATTR_ENCRYPTED) != 0 &&
           (sx.stx_attributes & STATX_ATTR_ENCRYPTED) != 0;
}

}  // namespace

File::~File() {
    if (fd_ >= 0) ::close(fd_);
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.Release();
    }
    return *this;
}

int File::Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

bool File::Close() {
    if (fd_ < 0) return true;
    const int fd = Release();
    if (::close(fd) != 0 && errno != EINTR) return Fail();
    return true;
}

bool File::OpenRead(const std::string& path) {
    // Without O_NONBLOCK the open of a FIFO waits for a writer, for ever; only regular files
    // and folders are taken, so nothing opened here can block a read either.
    *this = File(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd_ < 0) return Fail();
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        const int error = errno;
        Close();
        errno = error;
        return Fail();
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        Close();
        errno = EACCES;
        return Fail();
    }
    return true;
}

bool File::CreateReplacing(const std::string& path, mode_t mode) {
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    for (int attempt = 0; attempt < 2; ++attempt) {
        *this = File(::open(path.c_str(), kFlags, mode));
        if (fd_ >= 0) return true;
        if (errno != EEXIST || attempt > 0) break;
        // Replace an old file or a link of that name, never what a link points to.
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) return Fail();
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return Fail();
        }
        if (unlink(path.c_str()) != 0 && errno != ENOENT) return Fail();
    }
    return Fail();
}

bool File::ReadAt(uint64_t offset, void* buffer, size_t length, size_t* got) const {
    size_t done = 0;
    auto* out = static_cast<uint8_t*>(buffer);
    while (done < length) {
        const ssize_t n =
            ::pread(fd_, out + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            *got = done;
            return Fail();
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    *got = done;
    return true;
}

bool File::WriteAt(uint64_t offset, const void* data, size_t length) const {
    size_t done = 0;
    const auto* in = static_cast<const uint8_t*>(data);
    while (done < length) {
        const ssize_t n =
            ::pwrite(fd_, in + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail();
        }
        if (n == 0) {
            errno = ENOSPC;
            return Fail();
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool File::Read(void* buffer, size_t length, size_t* got) {
    size_t done = 0;
    auto* out = static_cast<uint8_t*>(buffer);
    while (done < length) {
        const ssize_t n = ::read(fd_, out + done, length - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            *got = done;
            return Fail();
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    *got = done;
    return true;
}

bool File::Write(const void* data, size_t length) {
    size_t done = 0;
    const auto* in = static_cast<const uint8_t*>(data);
    while (done < length) {
        const ssize_t n = ::write(fd_, in + done, length - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail();
        }
        if (n == 0) {
            errno = ENOSPC;
            return Fail();
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool File::Seek(uint64_t offset) {
    if (offset > static_cast<uint64_t>(INT64_MAX)) {
        SetLastError(kErrorNegativeSeek);
        return false;
    }
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return Fail();
    return true;
}

bool File::Position(uint64_t* offset) const {
    const off_t pos = ::lseek(fd_, 0, SEEK_CUR);
    if (pos < 0) return Fail();
    *offset = static_cast<uint64_t>(pos);
    return true;
}

bool File::Size(uint64_t* size) const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return Fail();
    *size = static_cast<uint64_t>(st.st_size);
    return true;
}

bool File::Sync() const {
    if (::fsync(fd_) != 0) return Fail();
    return true;
}

bool GetFileSizeByPath(const std::string& path, uint64_t* size) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Fail();
    *size = static_cast<uint64_t>(st.st_size);
    return true;
}

bool GetFileAttributesOf(int fd, std::string_view name, uint32_t* attributes) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Fail();
    uint32_t bits = 0;
    const AttributeStore store = StoreOf(fd);
    uint32_t native = 0;
    if (store != AttributeStore::kMapped && ReadNativeAttributes(fd, store, &native)) {
        bits = native & (kSettableMask | kFileAttributeDirectory);
    } else {
        if ((st.st_mode & S_IWUSR) == 0) bits |= kFileAttributeReadOnly;
        if (!name.empty() && name[0] == '.' && name != "." && name != "..") {
            bits |= kFileAttributeHidden;
        }
        if (S_ISREG(st.st_mode)) bits |= kFileAttributeArchive;
    }
    if (S_ISDIR(st.st_mode)) bits |= kFileAttributeDirectory;
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) bits |= kFileAttributeDevice;
    if (IsEncryptedByFileSystem(fd)) bits |= kFileAttributeEncrypted;
    if (bits == 0) bits = kFileAttributeNormal;
    *attributes = bits;
    return true;
}

bool GetFileAttributesByPath(const std::string& path, uint32_t* attributes) {
    File file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (file.IsOpen()) return GetFileAttributesOf(file.fd(), NameOf(path), attributes);
    // Without read access the mapped bits still follow from the status.
    const int openError = errno;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        errno = openError;
        return Fail();
    }
    uint32_t bits = 0;
    if ((st.st_mode & S_IWUSR) == 0) bits |= kFileAttributeReadOnly;
    const std::string_view name = NameOf(path);
    if (!name.empty() && name[0] == '.' && name != "." && name != "..") {
        bits |= kFileAttributeHidden;
    }
    if (S_ISREG(st.st_mode)) bits |= kFileAttributeArchive;
    if (S_ISDIR(st.st_mode)) bits |= kFileAttributeDirectory;
    *attributes = bits == 0 ? kFileAttributeNormal : bits;
    return true;
}

bool SetFileAttributesOf(int fd, uint32_t attributes) {
    const AttributeStore store = StoreOf(fd);
    if (store != AttributeStore::kMapped) {
        uint32_t current = 0;
        if (!ReadNativeAttributes(fd, store, &current)) return Fail();
        uint32_t value = (current & ~kSettableMask) | (attributes & kSettableMask);
        if (value == current) return true;
        if (store == AttributeStore::kFat) {
            if (ioctl(fd, FAT_IOCTL_SET_ATTRIBUTES, &value) != 0) return Fail();
        } else if (fsetxattr(fd, kNtfsAttribXattr, &value, sizeof value, 0) != 0) {
            return Fail();
        }
        return true;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Fail();
    mode_t mode = st.st_mode & 07777;
    if ((attributes & kFileAttributeReadOnly) != 0) {
        mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
    } else {
        mode |= S_IWUSR;
    }
    if (mode != (st.st_mode & 07777) && ::fchmod(fd, mode) != 0) return Fail();
    return true;
}

bool SyncFolder(const std::string& folder) {
    File opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened.IsOpen()) return Fail();
    // Some file systems cannot flush a folder on its own and say so with EINVAL.
    if (::fsync(opened.fd()) != 0 && errno != EINVAL) return Fail();
    return true;
}

bool SyncFolderOf(const std::string& path) {
    return SyncFolder(FolderOf(path));
}

bool RemoveFileIfPresent(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail();
    return true;
}

std::string FolderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string_view NameOf(std::string_view path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace zkplat
