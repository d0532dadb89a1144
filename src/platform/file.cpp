/*
 * Turns POSIX calls on files and folders into results that carry Win32 codes, with errno passed on
 * through Fail. File owns one descriptor, and its transfer loops resume after signals and short
 * counts. The attribute functions ask StoreOf whether the volume keeps DOS bits itself, and
 * otherwise derive them from mode and name. Walks below a HeldFolder try OpenBeneath first and
 * then go component by component. SourceFolders objects register in a process-wide list under a
 * mutex; File::OpenRead searches it before an ordinary open, so a folder has to be held before
 * files below it are opened.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/msdos_fs.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

#include "platform/replace.h"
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

// Where the DOS bits of a file come from: kMapped derives them from mode and name, kFat uses the
// FAT ioctls, kNtfs the extended attribute.
enum class AttributeStore { kMapped, kFat, kNtfs };

// Reads errno, so it has to run before another call can change it. The constant false lets callers
// write "return Fail()".
bool Fail() {
    SetLastErrorFromErrno();
    return false;
}

// A failed query counts as kMapped, so callers still get bits derived from the mode.
AttributeStore StoreOf(int fd) {
    struct statfs fs {};
    if (fstatfs(fd, &fs) != 0) return AttributeStore::kMapped;
    const auto type = static_cast<unsigned long>(fs.f_type);
    if (type == MSDOS_SUPER_MAGIC) return AttributeStore::kFat;
    // FUSE serves many unrelated file systems under one magic, so the type alone proves nothing.
    // Only a successful read of the whole four-byte attribute selects kNtfs.
    if (type == kFuseSuperMagic || type == kNtfs3SuperMagic || type == kNtfsSuperMagic) {
        uint32_t value = 0;
        if (fgetxattr(fd, kNtfsAttribXattr, &value, sizeof value) == sizeof value) {
            return AttributeStore::kNtfs;
        }
    }
    return AttributeStore::kMapped;
}

// Takes every store but kFat as NTFS, so callers rule out kMapped first. *out is written only on
// success.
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

// A failed statx counts as not encrypted. The empty path with AT_EMPTY_PATH asks about the
// descriptor itself.
bool IsEncryptedByFileSystem(int fd) {
    struct statx sx {};
    if (statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &sx) != 0) return false;
    // The mask tells which attributes the file system reports at all; the value bit means
    // something only where its mask bit is set.
    return (sx.stx_attributes_mask & STATX_ATTR_ENCRYPTED) != 0 &&
           (sx.stx_attributes & STATX_ATTR_ENCRYPTED) != 0;
}

}  // namespace

File::~File() {
    if (fd_ >= 0) ::close(fd_);
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        // The self-move test above matters here: without it the object would close its own
        // descriptor and then keep the stale number.
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.Release();
    }
    return *this;
}

// Hands ownership to the caller, who must close the result. The -1 left behind keeps the
// destructor from closing it too.
int File::Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

// An object without a descriptor counts as closed, so a second call succeeds.
bool File::Close() {
    if (fd_ < 0) return true;
    // The number is given up before the close, because Linux frees it even when close reports an
    // error. A retry could close a descriptor that another thread has just been given.
    const int fd = Release();
    if (::close(fd) != 0 && errno != EINTR) return Fail();
    return true;
}

bool File::OpenRead(const std::string& path) {
    // Without O_NONBLOCK the open of a FIFO waits for a writer, for ever; only regular files
    // and folders are taken, so nothing opened here can block a read either.
    constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    int fd = -1;
    // True means a source folder holds the path, even if fd came back as -1. The ordinary open,
    // which follows links, is then skipped, so a refusal below a source folder is final.
    if (!OpenBelowSourceFolder(path, kFlags, &fd)) fd = ::open(path.c_str(), kFlags);
    *this = File(fd);
    if (fd_ < 0) return Fail();
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        // Close can overwrite errno, so the cause of the failure is kept across it.
        const int error = errno;
        Close();
        errno = error;
        return Fail();
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        Close();
        // The fstat succeeded, so errno has to be set by hand for devices, sockets and FIFOs.
        errno = EACCES;
        return Fail();
    }
    return true;
}

bool File::CreateReplacing(const std::string& path, mode_t mode) {
    return CreateOutputFile(path, mode, this);
}

// pread leaves the file position alone, so this can be mixed with Read. With length 100 and 60
// bytes left, the first pass gives 60, the second gives 0 and ends the loop, and the result is
// true with *got at 60.
bool File::ReadAt(uint64_t offset, void* buffer, size_t length, size_t* got) const {
    size_t done = 0;
    auto* out = static_cast<uint8_t*>(buffer);
    while (done < length) {
        const ssize_t n =
            ::pread(fd_, out + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            *got = done;
            // *got already tells how many bytes arrived before the error.
            return Fail();
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    *got = done;
    return true;
}

// On failure a leading part of the data may already be in the file; the caller is not told how
// much.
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
        // A write of nothing makes no progress and would keep the loop running for ever, so it is
        // reported as a full disk.
        if (n == 0) {
            errno = ENOSPC;
            return Fail();
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// The same loop as ReadAt, but at the shared position of the descriptor. After an error the
// position stands behind the *got bytes already read.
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
        // As in WriteAt, zero progress has to end the loop.
        if (n == 0) {
            errno = ENOSPC;
            return Fail();
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool File::Seek(uint64_t offset) {
    // A larger offset would turn negative in the cast to off_t, so it is refused before lseek sees
    // it.
    if (offset > static_cast<uint64_t>(INT64_MAX)) {
        SetLastError(kErrorNegativeSeek);
        return false;
    }
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return Fail();
    return true;
}

bool File::Position(uint64_t* offset) const {
    // A move by zero from the current place reports the position without changing it.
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

// Covers the file's data and status, not its entry in the folder; a new name needs SyncFolder as
// well.
bool File::Sync() const {
    if (::fsync(fd_) != 0) return Fail();
    return true;
}

bool GetFileSizeByPath(const std::string& path, uint64_t* size) {
    // stat follows links, so the size is that of the link's target.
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
    // When the native read fails, the mapped bits are used instead of failing the call.
    if (store != AttributeStore::kMapped && ReadNativeAttributes(fd, store, &native)) {
        // Keeps the four settable bits and the directory bit, 0x37 together: a native value of
        // 0x821 gives 0x21.
        bits = native & (kSettableMask | kFileAttributeDirectory);
    } else {
        // Only the owner's write bit counts. A regular file ".profile" of mode 0444 gets 0x01,
        // 0x02 and 0x20, together 0x23.
        if ((st.st_mode & S_IWUSR) == 0) bits |= kFileAttributeReadOnly;
        if (!name.empty() && name[0] == '.' && name != "." && name != "..") {
            bits |= kFileAttributeHidden;
        }
        if (S_ISREG(st.st_mode)) bits |= kFileAttributeArchive;
    }
    // Type and encryption are taken from the open file whichever branch ran, so native bits cannot
    // hide them.
    if (S_ISDIR(st.st_mode)) bits |= kFileAttributeDirectory;
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) bits |= kFileAttributeDevice;
    if (IsEncryptedByFileSystem(fd)) bits |= kFileAttributeEncrypted;
    // NORMAL stands only alone, in place of an empty set.
    if (bits == 0) bits = kFileAttributeNormal;
    *attributes = bits;
    return true;
}

// Spares a listing the extra system calls per file: unless the volume may keep native bits, the
// answer comes from stx alone. The mapping below has to stay in step with GetFileAttributesOf, or
// the two would disagree on the same file.
bool GetFileAttributesOfStatx(int fd, std::string_view name, const struct statx& stx,
                              unsigned long fileSystemType, uint32_t* attributes) {
    const bool mayKeepNative =
        fileSystemType == MSDOS_SUPER_MAGIC || fileSystemType == kFuseSuperMagic ||
        fileSystemType == kNtfs3SuperMagic || fileSystemType == kNtfsSuperMagic;
    if (mayKeepNative) return GetFileAttributesOf(fd, name, attributes);
    const mode_t mode = stx.stx_mode;
    uint32_t bits = 0;
    if ((mode & S_IWUSR) == 0) bits |= kFileAttributeReadOnly;
    if (!name.empty() && name[0] == '.' && name != "." && name != "..") {
        bits |= kFileAttributeHidden;
    }
    if (S_ISREG(mode)) bits |= kFileAttributeArchive;
    if (S_ISDIR(mode)) bits |= kFileAttributeDirectory;
    if (S_ISCHR(mode) || S_ISBLK(mode)) bits |= kFileAttributeDevice;
    // The test of IsEncryptedByFileSystem, on the status already read.
    if ((stx.stx_attributes_mask & STATX_ATTR_ENCRYPTED) != 0 &&
        (stx.stx_attributes & STATX_ATTR_ENCRYPTED) != 0) {
        bits |= kFileAttributeEncrypted;
    }
    if (bits == 0) bits = kFileAttributeNormal;
    *attributes = bits;
    return true;
}

bool GetFileAttributesByPath(const std::string& path, uint32_t* attributes) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
    File file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (file.IsOpen()) return GetFileAttributesOf(file.fd(), NameOf(path), attributes);
    // Without read access the mapped bits still follow from the status.
    const int openError = errno;
    struct stat st {};
    // stat needs search permission on the folders, but no read permission on the file.
    if (::stat(path.c_str(), &st) != 0) {
        // The first failure is the one reported, not that of the fallback.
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
        // Bits outside the mask keep their current value: current 0x821 with attributes 0x02 gives
        // 0x800 | 0x02 = 0x802.
        uint32_t value = (current & ~kSettableMask) | (attributes & kSettableMask);
        // Nothing to change means no write, so this succeeds even where the caller may not set
        // attributes.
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
    // 07777 includes setuid, setgid and sticky, so the fchmod below carries them over.
    mode_t mode = st.st_mode & 07777;
    if ((attributes & kFileAttributeReadOnly) != 0) {
        // Takes write from everyone, while the other branch gives it back to the owner alone: 0664
        // becomes 0444, and clearing READONLY then gives 0644.
        mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
    } else {
        mode |= S_IWUSR;
    }
    // An unchanged mode skips fchmod, which would fail for a caller who does not own the file.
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

// For a bare name FolderOf gives ".", so the current folder is flushed.
bool SyncFolderOf(const std::string& path) {
    return SyncFolder(FolderOf(path));
}

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// 1: openat2 works, 0: not yet known, -1: the kernel (or a seccomp filter) lacks it.
std::atomic<int> gOpenat2{0};

// openat2 of a whole relative path without any link; -1 with errno, ENOSYS when the
// kernel cannot.
int OpenBeneath(int base, const std::string& relative, int flags = kFolderFlags) {
    // Relaxed order is enough: the flag guards no other data, and a stale value costs at most one
    // more system call.
    if (gOpenat2.load(std::memory_order_relaxed) < 0) {
        errno = ENOSYS;
        return -1;
    }
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_NOFOLLOW);
    // RESOLVE_BENEATH also refuses absolute paths and any ".." that would climb above base.
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, base, relative.c_str(), &how, sizeof how);
    if (fd >= 0) {
        gOpenat2.store(1, std::memory_order_relaxed);
        return static_cast<int>(fd);
    }
    // EPERM: a seccomp filter that does not know the call; E2BIG: an older open_how.
    if (errno == ENOSYS || errno == EPERM || errno == E2BIG) {
        // Later calls skip the system call. The three errors become ENOSYS, the one value
        // OpenBelowSourceFolder tests for; others, such as ENOENT or ELOOP, reach the caller
        // unchanged.
        gOpenat2.store(-1, std::memory_order_relaxed);
        errno = ENOSYS;
    }
    return -1;
}

}  // namespace

// Takes ownership of fd, which the destructor closes.
HeldFolder::HeldFolder(int fd, std::string path, dev_t device)
    : fd_(fd), path_(std::move(path)), device_(device) {}

HeldFolder::~HeldFolder() {
    ::close(fd_);
}

std::shared_ptr<const HeldFolder> HeldFolder::Open(const std::string& path) {
    File folder(::open(path.c_str(), kFolderFlags));
    struct stat st {};
    if (!folder.IsOpen() || ::fstat(folder.fd(), &st) != 0) {
        Fail();
        return nullptr;
    }
    // The constructor is private, so make_shared could not reach it. Until Release, the local File
    // closes the descriptor on an early return.
    return std::shared_ptr<const HeldFolder>(new HeldFolder(folder.Release(), path, st.st_dev));
}

std::shared_ptr<const HeldFolder> OpenFolderBelow(const std::shared_ptr<const HeldFolder>& base,
                                                  std::string_view relative, bool create,
                                                  FolderWalkFailure* failure, mode_t mode) {
    *failure = FolderWalkFailure{};
    while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
    while (!relative.empty() && relative.back() == '/') relative.remove_suffix(1);
    // The same object is shared here, not a second descriptor.
    if (relative.empty()) return base;
    std::string path = base->path();
    if (path.empty() || path.back() != '/') path.push_back('/');
    path.append(relative);
    // Takes ownership of fd; the joined path serves as its label.
    const auto held = [&](int fd) -> std::shared_ptr<const HeldFolder> {
        struct stat st {};
        ::fstat(fd, &st);
        return std::shared_ptr<const HeldFolder>(new HeldFolder(fd, path, st.st_dev));
    };
    // The whole path at once when every folder exists; the walk below tells what stands in
    // the way otherwise.
    const int whole = OpenBeneath(base->fd(), std::string(relative));
    // Failure of any kind, be it a missing folder, a link or no openat2, leads to the walk, which
    // can create folders and name the culprit.
    if (whole >= 0) return held(whole);

    // A duplicate, because the walk closes each folder as it moves on, and the descriptor of base
    // must stay open.
    File current(::fcntl(base->fd(), F_DUPFD_CLOEXEC, 0));
    if (!current.IsOpen()) {
        failure->kind = FolderWalkFailure::Kind::kError;
        failure->error = SetLastErrorFromErrno();
        return nullptr;
    }
    while (!relative.empty()) {
        const size_t slash = relative.find('/');
        const std::string name(relative.substr(0, slash));
        relative =
            slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
        // Doubled slashes give empty components: "a//b" yields "a", "" and "b".
        if (name.empty()) continue;
        failure->name = name;
        // ".." would step out of the folder reached so far, so both dot names are refused.
        if (name == "." || name == "..") {
            errno = EINVAL;
            failure->kind = FolderWalkFailure::Kind::kError;
            failure->error = SetLastErrorFromErrno();
            return nullptr;
        }
        // EEXIST is no failure here, since the name may be an existing folder or one just made by
        // another process. The open below checks what it really is.
        if (create && ::mkdirat(current.fd(), name.c_str(), mode) != 0 && errno != EEXIST) {
            failure->kind = FolderWalkFailure::Kind::kError;
            failure->error = SetLastErrorFromErrno();
            return nullptr;
        }
        File next(::openat(current.fd(), name.c_str(), kFolderFlags | O_NOFOLLOW));
        if (!next.IsOpen()) {
            // fstatat below may overwrite errno.
            const int error = errno;
            struct stat st {};
            // Looks at the entry itself, not a link's target, to tell a link from a plain file.
            // The answer only words the failure; the open has already been refused.
            if (::fstatat(current.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                if (S_ISLNK(st.st_mode)) {
                    failure->kind = FolderWalkFailure::Kind::kLink;
                } else if (!S_ISDIR(st.st_mode)) {
                    failure->kind = FolderWalkFailure::Kind::kNotFolder;
                }
            }
            if (failure->kind == FolderWalkFailure::Kind::kNone) {
                failure->kind = FolderWalkFailure::Kind::kError;
            }
            // A link and a plain file both report ENOTDIR; otherwise the error of the open stands.
            errno = failure->kind == FolderWalkFailure::Kind::kError ? error : ENOTDIR;
            failure->error = SetLastErrorFromErrno();
            return nullptr;
        }
        // The child is already open when its parent is closed, so the next step starts from a
        // descriptor and not from a name.
        current = std::move(next);
    }
    *failure = FolderWalkFailure{};
    return held(current.Release());
}

// Compares text only; links and ".." are not resolved. Root "/data/" with path "/data/a/b/" gives
// "a/b".
std::optional<std::string> PathBelow(const std::string& root, const std::string& path) {
    std::string prefix = root;
    while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
    std::string_view rest = path;
    while (rest.size() > 1 && rest.back() == '/') rest.remove_suffix(1);
    if (rest == prefix) return std::string();
    // The closing slash keeps "/database" from counting as below "/data". Root "/" already ends in
    // one.
    if (prefix != "/") prefix.push_back('/');
    if (!rest.starts_with(prefix)) return std::nullopt;
    return std::string(rest.substr(prefix.size()));
}

std::string FolderWalkFailureText(const FolderWalkFailure& failure) {
    switch (failure.kind) {
        case FolderWalkFailure::Kind::kNone:
            return {};
        case FolderWalkFailure::Kind::kLink:
            return "a link stands where the folder " + failure.name + " should be";
        case FolderWalkFailure::Kind::kNotFolder:
            return "a file that is no folder stands where the folder " + failure.name +
                   " should be";
        case FolderWalkFailure::Kind::kError:
            break;
    }
    return "cannot make or open the folder " + failure.name + ": " + Win32ErrorText(failure.error);
}

namespace {

// Folders held by all live sets together. It changes under the mutex but is read without it, so
// opens cost no lock while nothing is held.
std::atomic<int> gSourceFolderCount{0};
std::mutex gSourceFoldersMutex;
// Plain pointers that own nothing; constructor and destructor keep them valid.
std::vector<const SourceFolders*> gSourceFolders;

}  // namespace

SourceFolders::SourceFolders() {
    std::lock_guard lock(gSourceFoldersMutex);
    gSourceFolders.push_back(this);
}

SourceFolders::~SourceFolders() {
    std::lock_guard lock(gSourceFoldersMutex);
    // The count and the list entry go under one lock. folders_ is destroyed after this body, when
    // no search can find the set any more.
    gSourceFolderCount -= static_cast<int>(folders_.size());
    std::erase(gSourceFolders, this);
}

// The folder must not be null, since the search calls path() on each one.
void SourceFolders::Hold(std::shared_ptr<const HeldFolder> folder) {
    std::lock_guard lock(gSourceFoldersMutex);
    folders_.push_back(std::move(folder));
    ++gSourceFolderCount;
}

bool OpenBelowSourceFolder(const std::string& path, int flags, int* fd) {
    if (gSourceFolderCount.load(std::memory_order_relaxed) == 0) return false;
    // A shared reference of its own keeps the folder open after the lock is dropped, even if its
    // set goes away meanwhile.
    std::shared_ptr<const HeldFolder> base;
    std::string relative;
    {
        std::lock_guard lock(gSourceFoldersMutex);
        for (const SourceFolders* set : gSourceFolders) {
            for (const auto& folder : set->folders_) {
                std::string prefix = folder->path();
                // An empty path would become "/" below and match every absolute path.
                if (prefix.empty()) continue;
                if (prefix.back() != '/') prefix.push_back('/');
                // The longest (innermost) folder that holds path.
                if (path.size() > prefix.size() && path.starts_with(prefix) &&
                    (!base || prefix.size() > relative.size())) {
                    base = folder;
                    // During the search relative holds the best prefix so far, and its length
                    // decides between candidates.
                    relative = prefix;
                }
            }
        }
    }
    if (!base) return false;
    // With "/src" and "/src/a" held, "/src/a/b.txt" matches "/src/a/" and leaves "b.txt".
    relative = path.substr(relative.size());
    *fd = OpenBeneath(base->fd(), relative, flags);
    // Errors other than ENOSYS are final: a link that openat2 refused is not tried again another
    // way.
    if (*fd >= 0 || errno != ENOSYS) return true;
    // Without openat2: the folders one by one, then the file itself, no link anywhere.
    FolderWalkFailure failure;
    // A bare name has the folder ".", which the walk would refuse, so it becomes empty and gives
    // base itself.
    const auto folder =
        OpenFolderBelow(base, FolderOf(relative) == "." ? "" : FolderOf(relative), false, &failure);
    if (!folder) {
        // The walk left a Win32 code, but callers expect errno: ELOOP for a link or a non-folder
        // in the way, ENOENT for the rest.
        errno = failure.kind == FolderWalkFailure::Kind::kError ? ENOENT : ELOOP;
        *fd = -1;
        return true;
    }
    *fd = ::openat(folder->fd(), std::string(NameOf(relative)).c_str(), flags | O_NOFOLLOW);
    return true;
}

bool KernelHasOpenat2() {
    // Probes by opening the current folder, and OpenBeneath records the outcome. If the probe
    // fails for an unrelated reason, the state stays 0, the answer is false and the next call
    // probes again.
    if (gOpenat2.load(std::memory_order_relaxed) == 0) {
        File probe(OpenBeneath(AT_FDCWD, "."));
        if (probe.IsOpen()) gOpenat2.store(1, std::memory_order_relaxed);
    }
    return gOpenat2.load(std::memory_order_relaxed) > 0;
}

bool RemoveFileIfPresent(const std::string& path) {
    if (RemoveMadeTemporary(path)) return true;
    // unlink removes a link itself and leaves its target alone.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail();
    return true;
}

// "a/b" gives "a", "/x" gives "/" and "a/b/" gives "a/b".
std::string FolderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The result points into path, which must outlive it. A path that ends in a slash gives an empty
// name.
std::string_view NameOf(std::string_view path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace zkplat
