#include "session/file_delete.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "app/log.h"
#include "session/file_attributes.h"
#include "session/file_enum.h"
#include "session/session_internal.h"
#include "session/user_interface.h"

using namespace session_detail;

namespace {

constexpr uint32_t kIdsFileInUse = 166;

// The attribute bits SecureDelete and DeletePath change.
constexpr uint32_t kSettableAttributes =
    zkplat::kFileAttributeReadOnly | zkplat::kFileAttributeHidden | zkplat::kFileAttributeSystem |
    zkplat::kFileAttributeArchive;

// The overwrite goes in pieces of this size from one zero buffer that lives for the run.
constexpr size_t kOverwritePiece = 65536;
const uint8_t kZeros[kOverwritePiece] = {};

// Sets the settable attribute bits of a regular file without following a symbolic link.
// Where the file cannot be opened for reading, the read-only bit is still changed through
// its permissions.
bool SetAttributesByPath(const std::string& path, uint32_t attributes) {
    zkplat::File file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.IsOpen()) return zkplat::SetFileAttributesOf(file.fd(), attributes);
    if (errno != EACCES) return false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    mode_t mode = st.st_mode & 07777;
    if ((attributes & zkplat::kFileAttributeReadOnly) != 0) {
        mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
    } else {
        mode |= S_IWUSR;
    }
    if (mode == (st.st_mode & 07777)) return true;
    return ::fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0;
}

// Writes all of data at offset; false at the first failing write.
bool WriteAllAt(int fd, const uint8_t* data, size_t length, uint64_t offset) {
    while (length > 0) {
        const ssize_t n = ::pwrite(fd, data, length, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

}  // namespace

bool SecureDelete(const std::string& path) {
    try {
        struct stat st {};
        if (path.empty() || ::lstat(path.c_str(), &st) != 0) return false;
        // A link or a special file holds no data of its own: only its name goes.
        if (!S_ISREG(st.st_mode)) return ::unlink(path.c_str()) == 0;

        if (!SetAttributesByPath(path, zkplat::kFileAttributeArchive)) return false;
        zkplat::File file(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!file.IsOpen()) return false;
        struct stat opened {};
        if (::fstat(file.fd(), &opened) != 0 || !S_ISREG(opened.st_mode)) return false;
        // Another process that holds a lock on the file is still using it.
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (::fcntl(file.fd(), F_OFD_SETLK, &lock) != 0 && (errno == EAGAIN || errno == EACCES)) {
            return false;
        }
        const uint64_t size = static_cast<uint64_t>(opened.st_size);
        if (size > 0) {
            // The last byte first, so that the file keeps its length, then from the start.
            bool ok = WriteAllAt(file.fd(), kZeros, 1, size - 1);
            for (uint64_t offset = 0; ok && offset < size - 1;) {
                const size_t piece =
                    static_cast<size_t>(std::min<uint64_t>(kOverwritePiece, size - 1 - offset));
                ok = WriteAllAt(file.fd(), kZeros, piece, offset);
                offset += piece;
            }
            ::fsync(file.fd());
        }
        file.Close();
        if (::unlink(path.c_str()) != 0) return false;
        zkplat::SyncFolderOf(path);
        return true;
    } catch (...) {
        return false;
    }
}

bool DeletePath(const std::string& path, IUserInterface* errorsTo) {
    try {
        const std::string p = StripTrailingSlashes(path);
        FileAttributeData data;
        if (!GetFileAttributeData(p, &data)) return false;

        const auto deleteOnlyFiles = [errorsTo](const std::string& file,
                                                const FileAttributeData& attributes, void*) {
            const uint32_t bits = attributes.attributes;
            if (IsFolderEntry(bits)) return kEnumContinue;
            if (IsRegularEntry(bits) && (bits & zkplat::kFileAttributeReadOnly) != 0 &&
                !SetAttributesByPath(
                    file, bits & kSettableAttributes & ~zkplat::kFileAttributeReadOnly)) {
                if (errorsTo != nullptr) errorsTo->ShowError(kIdsFileInUse, file);
                theLog.Write(
                    kTagError, 1,
                    "[EnumFilesDeletePathDeleteOnlyFilesCallback]* DeletePath() failed for "
                    "make file \"%s\" writable",
                    file);
                return kEnumFail;
            }
            if (!SecureDelete(file)) {
                if (errorsTo != nullptr) errorsTo->ShowError(kIdsFileInUse, file);
                theLog.Write(
                    kTagError, 1,
                    "[EnumFilesDeletePathDeleteOnlyFilesCallback]* DeletePath() failed for "
                    "delete file \"%s\"",
                    file);
                return kEnumFail;
            }
            theLog.Write(kTagDebug, 75,
                         "[EnumFilesDeletePathDeleteOnlyFilesCallback]* SecureDelete of [%s] is "
                         "SUCCEEDED\n",
                         file);
            return kEnumContinue;
        };
        if (EnumPath(p, nullptr, deleteOnlyFiles, true) == kEnumFail) return false;

        if (!IsFolderEntry(data.attributes)) return true;
        std::error_code ec;
        std::filesystem::remove_all(p, ec);
        if (ec) {
            if (errorsTo != nullptr) errorsTo->ShowError(kIdsFileInUse, p);
            theLog.Write(kTagError, 1,
                         "[DeletePath]* DeletePath() failed to delete directory \"%s\"", p);
            return false;
        }
        struct stat st {};
        return ::lstat(p.c_str(), &st) != 0 && errno == ENOENT;
    } catch (...) {
        return false;
    }
}
