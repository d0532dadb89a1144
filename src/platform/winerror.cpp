#include "platform/winerror.h"

#include <cerrno>
#include <cstring>

namespace zkplat {

namespace {

thread_local uint32_t tLastError = kErrorSuccess;

struct ErrnoMapping {
    int err;
    uint32_t win32;
};

// errno values and the Win32 codes the Windows calls report for the same condition. The
// first row for an errno gives its code; the first row for a code gives the errno whose
// text describes it.
constexpr ErrnoMapping kErrnoTable[] = {
    {0, kErrorSuccess},
    {ENOENT, kErrorFileNotFound},
    {ENOTDIR, kErrorPathNotFound},
    {EACCES, kErrorAccessDenied},
    {EPERM, kErrorAccessDenied},
    {EISDIR, kErrorAccessDenied},
    {EBADF, kErrorInvalidHandle},
    {ENOMEM, kErrorNotEnoughMemory},
    {EMFILE, 4},    // ERROR_TOO_MANY_OPEN_FILES
    {ENFILE, 4},    // ERROR_TOO_MANY_OPEN_FILES
    {ENODEV, 15},   // ERROR_INVALID_DRIVE
    {EXDEV, 17},    // ERROR_NOT_SAME_DEVICE
    {EROFS, 19},    // ERROR_WRITE_PROTECT
    {ENXIO, 21},    // ERROR_NOT_READY
    {ESPIPE, 25},   // ERROR_SEEK
    {ETXTBSY, 32},  // ERROR_SHARING_VIOLATION
    {EAGAIN, 33},   // ERROR_LOCK_VIOLATION
    {EOPNOTSUPP, kErrorNotSupported},
    {ENOTSUP, kErrorNotSupported},
    {ENOSYS, kErrorNotSupported},
    {EEXIST, kErrorFileExists},
    {EINVAL, kErrorInvalidParameter},
    {E2BIG, kErrorInvalidParameter},
    {EPIPE, 109},  // ERROR_BROKEN_PIPE
    {ENOSPC, kErrorDiskFull},
    {EDQUOT, kErrorDiskFull},
    {ENOTEMPTY, 145},     // ERROR_DIR_NOT_EMPTY
    {EBUSY, 170},         // ERROR_BUSY
    {ENAMETOOLONG, 206},  // ERROR_FILENAME_EXCED_RANGE
    {EFBIG, 223},         // ERROR_FILE_TOO_LARGE
    {ENODATA, kErrorFileNotFound},
    {ERANGE, kErrorMoreData},
    {EIO, 1117},  // ERROR_IO_DEVICE
    {ECANCELED, kErrorCancelled},
    {EINTR, kErrorCancelled},
    {ELOOP, 1921},         // ERROR_CANT_RESOLVE_FILENAME
    {ETIMEDOUT, 1460},     // ERROR_TIMEOUT
    {EILSEQ, 1113},        // ERROR_NO_UNICODE_TRANSLATION
    {EFAULT, 487},         // ERROR_INVALID_ADDRESS
    {ENOTCONN, 55},        // ERROR_DEV_NOT_EXIST
    {ECONNABORTED, 1236},  // ERROR_CONNECTION_ABORTED
};

// An errno with no row above becomes a code of its own, with the bit Windows leaves to
// applications set, so that its text is never lost.
constexpr uint32_t kErrnoCode = 0x20000000;

constexpr uint32_t kErrorGenFailure = 31;

}  // namespace

uint32_t GetLastError() {
    return tLastError;
}

void SetLastError(uint32_t code) {
    tLastError = code;
}

uint32_t Win32FromErrno(int err) {
    for (const ErrnoMapping& row : kErrnoTable) {
        if (row.err == err) return row.win32;
    }
    if (err > 0 && err < 0x10000 && strerrordesc_np(err) != nullptr) {
        return kErrnoCode | static_cast<uint32_t>(err);
    }
    return kErrorGenFailure;
}

uint32_t SetLastErrorFromErrno() {
    const uint32_t code = Win32FromErrno(errno);
    tLastError = code;
    return code;
}

const char* Win32ErrorText(uint32_t code) {
    // An HRESULT made from a Win32 code stands for that code.
    if ((code & 0xFFFF0000u) == 0x80070000u) code &= 0xFFFFu;
    if ((code & 0x7FFF0000u) == kErrnoCode) {
        const char* text = strerrordesc_np(static_cast<int>(code & 0xFFFFu));
        if (text != nullptr) return text;
    }
    for (const ErrnoMapping& row : kErrnoTable) {
        if (row.win32 == code) {
            // strerrordesc_np gives a static, untranslated text and is thread-safe.
            const char* text = strerrordesc_np(row.err);
            return text != nullptr ? text : "Unknown error";
        }
    }
    return "Unknown error";
}

}  // namespace zkplat
