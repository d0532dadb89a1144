#include "native/file_view.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <new>
#include <system_error>

namespace zknative {

// Several errno values share a status, so the mapping cannot be reversed; callers needing the
// exact cause use the error output of OpenForReading.
NTSTATUS StatusFromErrno(int err) {
    switch (err) {
        case 0:
            return kStatusSuccess;
        case ENOENT:
            return kStatusNoSuchFile;
        case ENOTDIR:
            return kStatusObjectPathNotFound;
        case EACCES:
        case EPERM:
        case EROFS:
            return kStatusAccessDenied;
        case EISDIR:
            return kStatusFileIsADirectory;
        case EBADF:
            return kStatusInvalidHandle;
        case ENOMEM:
            return kStatusInsufficientResources;
        case ENAMETOOLONG:
        case EILSEQ:
            return kStatusObjectNameInvalid;
        case ELOOP:
            return kStatusObjectPathSyntaxBad;
        case EINVAL:
            return kStatusInvalidParameter;
        case EIO:
            return kStatusIoDeviceError;
        case ETXTBSY:
        case EBUSY:
            return kStatusSharingViolation;
        default:
            return kStatusUnsuccessful;
    }
}

NativeFile::~NativeFile() {
    Close();
}

// The descriptor held so far is closed before the new one is taken. The source is left at -1, so
// exactly one object closes the descriptor.
NativeFile& NativeFile::operator=(NativeFile&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

void NativeFile::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Ownership passes to the caller, who must close the descriptor; the destructor then finds -1 and
// does nothing.
int NativeFile::Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

NTSTATUS NativeFile::OpenForReading(const std::string& path, NativeFile* out, int* error) {
    if (error) *error = 0;
    if (!out) return kStatusInvalidParameter;
    out->Close();
    if (path.empty() || path.find('\0') != std::string::npos) {
        if (error) *error = ENOENT;
        return kStatusObjectNameInvalid;
    }
    int fd;
    do {
        // O_NONBLOCK: the open of a FIFO must not wait for a writer; only regular files
        // are read below.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int err = errno;
        if (error) *error = err;
        return StatusFromErrno(err);
    }
    NativeFile file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        if (error) *error = err;
        return StatusFromErrno(err);
    }
    if (S_ISDIR(st.st_mode)) {
        if (error) *error = EISDIR;
        return kStatusFileIsADirectory;
    }
    if (!S_ISREG(st.st_mode)) {
        if (error) *error = EACCES;
        return StatusFromErrno(EACCES);
    }
    *out = std::move(file);
    return kStatusSuccess;
}

// Reads at an explicit offset without moving the descriptor's file position, so calls do not
// depend on each other's order. A range crossing the end succeeds with a short count: in a
// 100-byte file, 64 bytes at offset 60 give 40. Check transferred as well as the status.
NTSTATUS NtReadFile(const NativeFile& file, uint64_t offset, void* buffer, uint32_t length,
                    uint32_t* transferred) {
    if (transferred) *transferred = 0;
    if (!file.IsOpen()) return kStatusInvalidHandle;
    if (!buffer && length != 0) return kStatusInvalidParameter;
    // Keeps offset + done within the signed off_t; subtracting on the right avoids overflow in the
    // check itself.
    if (offset > static_cast<uint64_t>(INT64_MAX) - length) return kStatusInvalidParameter;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    uint32_t done = 0;
    while (done < length) {
        const ssize_t n =
            ::pread(file.fd(), out + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            if (transferred) *transferred = done;
            return StatusFromErrno(errno);
        }
        // pread may return fewer bytes than asked before the end, so only a zero result ends the
        // loop early.
        if (n == 0) break;
        done += static_cast<uint32_t>(n);
    }
    if (transferred) *transferred = done;
    // End of file is reported only when nothing was read; a zero-length request succeeds at any
    // accepted offset.
    if (done == 0 && length != 0) return kStatusEndOfFile;
    return kStatusSuccess;
}

NTSTATUS NtQueryEndOfFile(const NativeFile& file, uint64_t* endOfFile) {
    if (!endOfFile) return kStatusInvalidParameter;
    *endOfFile = 0;
    if (!file.IsOpen()) return kStatusInvalidHandle;
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) return StatusFromErrno(errno);
    if (st.st_size < 0) return kStatusUnsuccessful;
    *endOfFile = static_cast<uint64_t>(st.st_size);
    return kStatusSuccess;
}

// The size is a snapshot that later bounds checks use. On failure out keeps a null file, which the
// mapping calls reject as an invalid handle.
NTSTATUS NtCreateSection(const NativeFile& file, Section* out) {
    if (!out) return kStatusInvalidParameter;
    *out = Section{};
    uint64_t size = 0;
    const NTSTATUS status = NtQueryEndOfFile(file, &size);
    if (!NtSuccess(status)) return status;
    // An empty file gets its own status, so callers can tell it from a read failure.
    if (size == 0) return kStatusMappedFileSizeZero;
    out->file = &file;
    out->size = size;
    return kStatusSuccess;
}

void View::Unmap() {
    // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
    std::vector<uint8_t>().swap(bytes_);
    offset_ = 0;
    mapped_ = false;
}

// Only shrinks: a larger size is ignored, and the offset and mapped state stay as they are.
void View::Truncate(size_t size) {
    if (size < bytes_.size()) bytes_.resize(size);
}

NTSTATUS NtMapViewOfSection(const Section& section, uint64_t offset, uint64_t size, View* out) {
    if (!out) return kStatusInvalidParameter;
    out->Unmap();
    if (!section.file || !section.file->IsOpen()) return kStatusInvalidHandle;
    // Written as a subtraction so that offset + size cannot overflow. In a 1000-byte section at
    // offset 900, size 100 passes and 101 fails.
    if (offset > section.size || size > section.size - offset) return kStatusInvalidViewSize;
    // NtReadFile takes a 32-bit length, so a larger size would be cut by the cast below.
    if (size > UINT32_MAX) return kStatusInvalidViewSize;
    try {
        out->bytes_.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        out->Unmap();
        return kStatusInsufficientResources;
    }
    uint32_t got = 0;
    const NTSTATUS status =
        NtReadFile(*section.file, offset, out->bytes_.data(), static_cast<uint32_t>(size), &got);
    // A view is complete or absent. If 4096 bytes were asked for and the file now yields 4000, the
    // short read counts as a failure although its status was success.
    if ((size != 0 && !NtSuccess(status)) || got != size) {
        // The file shrank or could not be read: the fault a mapped page would raise.
        out->Unmap();
        return kStatusInPageError;
    }
    out->offset_ = offset;
    out->mapped_ = true;
    return kStatusSuccess;
}

// Builds the view from bytes the caller already has, without reading the file or comparing against
// it; they must be the content at offset. They must not lie in out's own storage, because Unmap
// frees that before the copy.
NTSTATUS NtMapViewFromBytes(const Section& section, uint64_t offset, std::span<const uint8_t> bytes,
                            View* out) {
    if (!out) return kStatusInvalidParameter;
    out->Unmap();
    if (!section.file || !section.file->IsOpen()) return kStatusInvalidHandle;
    const uint64_t size = bytes.size();
    if (offset > section.size || size > section.size - offset) return kStatusInvalidViewSize;
    if (size > UINT32_MAX) return kStatusInvalidViewSize;
    try {
        out->bytes_.assign(bytes.begin(), bytes.end());
    } catch (const std::bad_alloc&) {
        out->Unmap();
        return kStatusInsufficientResources;
    }
    out->offset_ = offset;
    out->mapped_ = true;
    return kStatusSuccess;
}

// Works on the text of the path, so the file need not exist and symbolic links are not resolved.
// With current directory /data, "a/../b" gives "/data/b". On failure out is left empty.
bool FullPathName(std::string_view path, std::string* out) {
    if (!out) return false;
    out->clear();
    if (path.empty() || path.find('\0') != std::string_view::npos) return false;
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(std::string(path), ec);
    if (ec) return false;
    *out = absolute.lexically_normal().string();
    return true;
}

}  // namespace zknative
