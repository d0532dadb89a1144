/*
 * Carries out file and folder work on Linux in Windows terms: attribute bits, file times, error
 * codes and names. GetFileAttributeData looks at one path without following a link, EnumPath
 * builds on it to walk a tree through a callback, and DeletePath runs that walk to overwrite and
 * remove files before it removes the folders. The mount table serves two ends: listing the drives
 * and finding what lies behind a FUSE mount. The type found there then decides which names are
 * taken. Failures come back as return values, and several are also written to theLog.
 */
#include "session/fsutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cwctype>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

#include "app/log.h"
#include "platform/file.h"
#include "platform/text.h"
#include "platform/winerror.h"
#include "session/user_interface.h"

#ifndef STATX_ATTR_MOUNT_ROOT
// System headers may lack this flag although the running kernel knows it. IsDriveRoot asks
// stx_attributes_mask whether the kernel really reports it, so defining it here is enough to
// compile.
#define STATX_ATTR_MOUNT_ROOT 0x00002000
#endif

namespace {

constexpr const char* kTagError = "***ERROR***";
constexpr const char* kTagWarning = "  Warning";
constexpr const char* kTagDebug = "  <DEBUG>";

constexpr uint32_t kIdsCreateFolderFailed = 184;
constexpr uint32_t kIdsFileInUse = 166;

// The attribute bits SecureDelete and DeletePath change.
constexpr uint32_t kSettableAttributes =
    zkplat::kFileAttributeReadOnly | zkplat::kFileAttributeHidden | zkplat::kFileAttributeSystem |
    zkplat::kFileAttributeArchive;

// The overwrite goes in pieces of this size from one zero buffer that lives for the run.
constexpr size_t kOverwritePiece = 65536;
const uint8_t kZeros[kOverwritePiece] = {};

uint32_t LastErrorCode() {
    // Reads errno as it stands, so it has to run before another call, such as one to the log, can
    // change it.
    return zkplat::Win32FromErrno(errno);
}

// File time (100 ns units since 1601-01-01) of a POSIX time.
uint64_t FileTimeOf(int64_t seconds, uint32_t nanoseconds) {
    constexpr int64_t kEpochDifference = 11644473600;  // seconds from 1601 to 1970
    // A time before 1601 would turn into a huge unsigned number, so it is given as 0.
    if (seconds < -kEpochDifference) return 0;
    // The start of 1970 (0 seconds) gives 116444736000000000. Nanoseconds are cut to whole units:
    // 250 ns adds 2.
    return static_cast<uint64_t>(seconds + kEpochDifference) * 10000000u + nanoseconds / 100;
}

bool IsHiddenName(std::string_view name) {
    return !name.empty() && name[0] == '.' && name != "." && name != "..";
}

std::string StripTrailingSlashes(const std::string& path) {
    // Stops at one character, so "/" and "//" both give "/" and the root never becomes an empty
    // path; "/a//" gives "/a".
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

std::string JoinPath(const std::string& folder, std::string_view name) {
    // Avoids "//name" below the root. An empty folder gives "/name", an absolute path, so callers
    // that build relative paths must handle the empty case themselves.
    if (!folder.empty() && folder.back() == '/') return folder + std::string(name);
    return folder + "/" + std::string(name);
}

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Sets the settable attribute bits of a regular file without following a symbolic link.
// Where the file cannot be opened for reading, the read-only bit is still changed through
// its permissions.
bool SetAttributesByPath(const std::string& path, uint32_t attributes) {
    // O_NONBLOCK keeps the open from waiting when the path is a pipe. A symbolic link fails here
    // with an error other than EACCES and so ends in false, not in the permission change below.
    zkplat::File file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.IsOpen()) return zkplat::SetFileAttributesOf(file.fd(), attributes);
    if (errno != EACCES) return false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    mode_t mode = st.st_mode & 07777;
    if ((attributes & zkplat::kFileAttributeReadOnly) != 0) {
        mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
    } else {
        // Only the owner gets write permission back, whereas setting read-only takes it from all
        // three classes: 0664 becomes 0444, and clearing the bit then gives 0644.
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
        // A write that takes nothing without an error would otherwise repeat forever. Short writes
        // are normal: pointer, length and offset move on together and the rest is tried again.
        if (n == 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

// Only the path an enumeration starts from can be a drive root: a volume mounted on a
// folder below it is reported as that folder.
int EnumPathImpl(const std::string& path, void* context, const EnumCallback& callback,
                 bool topLevel, bool outermost) {
    const std::string p = StripTrailingSlashes(path);
    // For a drive root the callback is not called: the walk goes straight to its entries, and
    // these do not carry the top-level flag. Any other starting path is reported first, before its
    // contents.
    const bool root = outermost && IsDriveRoot(p);
    if (!root) {
        FileAttributeData data;
        if (!GetFileAttributeData(p, &data)) return kEnumFail;
        // A link is not entered even when it points to a folder, so the walk stays inside the tree
        // and cannot run in circles through links.
        const bool folder = (data.attributes & zkplat::kFileAttributeDirectory) != 0 &&
                            (data.attributes & kFileAttributeReparsePoint) == 0;
        if (topLevel) data.attributes |= kEnumTopLevelFlag;
        const int result = callback(p, data, context);
        if (result == kEnumStop || result == kEnumFail) return result;
        // Skipping children turns into plain continue here, so it affects this folder only and the
        // parent goes on with its next entry.
        if (!folder || result == kEnumSkipChildren) return kEnumContinue;
    }
    // A folder below the root is opened without following a link put in its place.
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (root ? 0 : O_NOFOLLOW);
    const int fd = ::open(p.c_str(), flags);
    if (fd < 0) return kEnumFail;
    // On success the DIR owns the descriptor and closes it; on failure it is still ours and has to
    // be closed by hand. One descriptor stays open for each level of the recursion.
    DirHandle dir(::fdopendir(fd));
    if (!dir) {
        ::close(fd);
        return kEnumFail;
    }
    for (;;) {
        // readdir returns null both at the end and on an error and leaves errno alone at the end,
        // so errno must be cleared before each call to tell the two apart.
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) return errno == 0 ? kEnumContinue : kEnumFail;
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        const int result = EnumPathImpl(JoinPath(p, name), context, callback, false, false);
        // Stop and fail pass up through all levels unchanged and end the whole walk.
        if (result != kEnumContinue) return result;
    }
}

// Reads a small text file whole; empty when it cannot be read or is too large.
std::string ReadSmallTextFile(const std::string& path, size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string text;
    char buf[4096];
    // The last read usually comes up short and sets the stream to failed, yet its bytes count,
    // hence the test of gcount. Reading to the end also suits files under /proc, whose reported
    // size is 0.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        text.append(buf, static_cast<size_t>(in.gcount()));
        // Text over the limit is dropped whole, not cut, so a parser never sees half a line.
        // Exactly limit bytes are still accepted.
        if (text.size() > limit) return {};
    }
    return text;
}

// The value of NAME in a user-dirs.dirs text: NAME="$HOME/..." or NAME="/absolute", the
// last assignment winning; empty when missing or of another form.
std::string UserDirFromText(std::string_view text, std::string_view name, const std::string& home) {
    std::string result;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            line.remove_prefix(1);
        }
        // The length test comes before both index accesses. For XDG_DESKTOP_DIR (15 characters)
        // the line needs at least 17, with '=' at index 15 and the quote at 16; a longer variable
        // name that starts the same fails at the '='.
        if (!line.starts_with(name) || line.size() <= name.size() + 1 || line[name.size()] != '=' ||
            line[name.size() + 1] != '"') {
            continue;
        }
        line.remove_prefix(name.size() + 2);
        std::string value;
        bool closed = false;
        for (size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '\\' && i + 1 < line.size()) {
                // A backslash makes the next character literal, so \" does not close the value.
                value.push_back(line[++i]);
            } else if (line[i] == '"') {
                closed = true;
                break;
            } else {
                value.push_back(line[i]);
            }
        }
        // A value without its closing quote is ignored, and an earlier valid assignment stays in
        // force.
        if (!closed) continue;
        std::string path;
        if (value == "$HOME" || value.starts_with("$HOME/")) {
            if (home.empty()) continue;
            // Drops the five characters of "$HOME": with home "/home/u", "$HOME/Desktop" gives
            // "/home/u/Desktop" and "$HOME" alone gives "/home/u". A form such as "$HOMEX" is not
            // expanded and the line is skipped.
            path = home + value.substr(5);
        } else if (value.starts_with("/")) {
            path = value;
        } else {
            continue;
        }
        result = StripTrailingSlashes(path);
    }
    return result;
}

std::string UserDir(std::string_view name, std::string_view fallback) {
    const std::string home = HomeFolder();
    std::string config;
    const char* xdg = ::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored in favour of .config in the home folder. An absolute
    // one works even without a home folder, though then only absolute entries of the file can be
    // used.
    if (xdg != nullptr && xdg[0] == '/') {
        config = xdg;
    } else if (!home.empty()) {
        config = home + "/.config";
    }
    if (!config.empty()) {
        const std::string text = ReadSmallTextFile(JoinPath(config, "user-dirs.dirs"), 65536);
        std::string dir = UserDirFromText(text, name, home);
        if (!dir.empty()) return dir;
    }
    // The fallback name is not checked on disk, so the folder returned here need not exist.
    return home.empty() ? std::string() : JoinPath(home, fallback);
}

// Mountinfo escapes blanks, tabs, line feeds and backslashes as \ooo.
std::string UnescapeMountField(std::string_view field) {
    std::string out;
    const auto octal = [](char c) { return c >= '0' && c <= '7'; };
    for (size_t i = 0; i < field.size(); ++i) {
        // "\040" gives 0*64 + 4*8 + 0 = 32, a blank, and "\134" gives 92, a backslash. A backslash
        // without three octal digits after it is copied as it stands.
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

std::vector<std::string_view> SplitFields(std::string_view line) {
    // The fields are views into line and live no longer than its text. A run of blanks separates
    // once, so no field is empty.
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

bool IsUnder(std::string_view path, std::string_view folder) {
    // The slash after the prefix matters: "/mnt/usb" is under "/mnt", but "/mntx" is not.
    return path == folder ||
           (path.starts_with(folder) && path.size() > folder.size() && path[folder.size()] == '/');
}

bool MatchesSpecialName(std::string_view text, std::string_view name) {
    // Compares only over the length of the shorter text, so "Desk" and "Desktop/a" both match
    // "Desktop", and an empty text matches whatever the name. Case counts.
    const size_t n = std::min(text.size(), name.size());
    return text.substr(0, n) == name.substr(0, n);
}

}  // namespace

bool GetFileAttributeData(const std::string& path, FileAttributeData* out) {
    return GetFileAttributeData(path, out, nullptr);
}

bool GetFileAttributeData(const std::string& path, FileAttributeData* out, zkplat::File* opened) {
    // These failures leave the last error as it was, while a failing statx sets it. In both cases
    // out stays untouched.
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
    // Only regular files and folders are opened. Opening a device or a pipe can have effects of
    // its own, so those are described from their mode alone.
    if (S_ISREG(mode) || S_ISDIR(mode)) {
        const int flags =
            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (S_ISDIR(mode) ? O_DIRECTORY : 0);
        zkplat::File file(::open(path.c_str(), flags));
        native = file.IsOpen() && zkplat::GetFileAttributesOf(file.fd(), name, &bits);
        // Hands the descriptor to a caller that wants to read the same file next, even when the
        // attribute query on it failed. For a folder, or a file that cannot be opened, opened is
        // left as it came.
        if (opened != nullptr && S_ISREG(mode) && file.IsOpen()) *opened = std::move(file);
    }
    // Without attributes from the file system they are made up from the mode and name: a file ".x"
    // with mode 0444 becomes read-only, hidden and archive. Links get the reparse bit here, which
    // is what keeps EnumPath and DeletePath from entering them.
    if (!native) {
        if ((mode & S_IWUSR) == 0) bits |= zkplat::kFileAttributeReadOnly;
        if (IsHiddenName(name)) bits |= zkplat::kFileAttributeHidden;
        if (S_ISREG(mode)) bits |= zkplat::kFileAttributeArchive;
        if (S_ISDIR(mode)) bits |= zkplat::kFileAttributeDirectory;
        if (S_ISCHR(mode) || S_ISBLK(mode)) bits |= zkplat::kFileAttributeDevice;
        if (S_ISLNK(mode)) bits |= kFileAttributeReparsePoint;
        // Counts only when the mask says that the file system reports this attribute at all.
        if ((stx.stx_attributes_mask & stx.stx_attributes & STATX_ATTR_ENCRYPTED) != 0) {
            bits |= zkplat::kFileAttributeEncrypted;
        }
        // The normal bit stands for no other attribute, so it is set only when nothing else was.
        if (bits == 0) bits = zkplat::kFileAttributeNormal;
    }
    out->attributes = bits;
    out->lastWriteTime = FileTimeOf(stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec);
    out->lastAccessTime = FileTimeOf(stx.stx_atime.tv_sec, stx.stx_atime.tv_nsec);
    // Not every file system keeps a creation time; stx_mask tells whether it was filled, and the
    // time of the last write stands in otherwise.
    out->creationTime = (stx.stx_mask & STATX_BTIME) != 0
                            ? FileTimeOf(stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec)
                            : out->lastWriteTime;
    out->size = S_ISDIR(mode) ? 0 : stx.stx_size;
    return true;
}

bool IsDriveRoot(const std::string& path) {
    const std::string p = StripTrailingSlashes(path);
    if (p == "/") return true;
    if (p.empty()) return false;
    struct statx stx {};
    if (::statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &stx) != 0) {
        return false;
    }
    // statx did not follow a link, so a link to a mounted volume is not a drive root itself.
    if (!S_ISDIR(stx.stx_mode)) return false;
    // The mask has to be tested first: a clear attribute bit means "not a mount root" only if the
    // kernel supports the flag.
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

int EnumPath(const std::string& path, void* context, const EnumCallback& callback, bool topLevel) {
    if (!callback) return kEnumFail;
    try {
        // Exceptions end here, those thrown by the callback included, and come out as a failure.
        return EnumPathImpl(path, context, callback, topLevel, true);
    } catch (...) {
        return kEnumFail;
    }
}

bool EnumFiles(const std::vector<FileEntry>& files, void* context, const EnumCallback& callback) {
    // A stop ends the run through the list but counts as success, as does an empty list; only a
    // failure gives false. Files after the stop or failure are not visited.
    int result = kEnumContinue;
    for (const FileEntry& file : files) {
        result = EnumPath(file.path, context, callback, true);
        if (result == kEnumStop || result == kEnumFail) break;
    }
    return result != kEnumFail;
}

bool MakeDirRecursive(const std::string& path, bool hidden) {
    try {
        if (path.empty() || path.find('\0') != std::string::npos) {
            theLog.Write(kTagError, 1, "[MakeDirRecursive]* MakeDirRecursive() failed for path %s",
                         path);
            return false;
        }
        // Only the part before the last slash is created, so a path to a file can be passed as it
        // is: "/a/b/c.txt" makes /a and /a/b, "/a/b/" makes both as well, and "c.txt" makes
        // nothing and succeeds.
        const size_t lastSlash = path.find_last_of('/');
        const std::string folder = lastSlash == std::string::npos ? "" : path.substr(0, lastSlash);
        std::string current = path[0] == '/' ? "/" : "";
        size_t pos = 0;
        while (pos <= folder.size()) {
            size_t end = folder.find('/', pos);
            if (end == std::string::npos) end = folder.size();
            const std::string component = folder.substr(pos, end - pos);
            pos = end + 1;
            if (component.empty()) continue;
            // JoinPath would turn an empty current into an absolute path, so the first part of a
            // relative path is taken alone.
            current = current.empty() ? component : JoinPath(current, component);
            struct stat st {};
            int error = 0;
            // stat follows links, so a link to a folder is accepted as a part of the path.
            if (::stat(current.c_str(), &st) == 0) {
                if (S_ISDIR(st.st_mode)) continue;
                error = ENOTDIR;
            } else if (::mkdir(current.c_str(), hidden ? 0700 : 0777) != 0) {
                error = errno;
                // Made by someone else in the meantime.
                if (error == EEXIST && ::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                    error = 0;
                }
            }
            if (error != 0) {
                theLog.Write(kTagError, 1,
                             "[MakeDirRecursive]* Create directory [%s] failed to for path [%s]. "
                             "Error: %d",
                             current, path, zkplat::Win32FromErrno(error));
                // Folders made before the failing one are left in place.
                return false;
            }
        }
        theLog.Write(kTagDebug, 75, "[MakeDirRecursive]* Directory \"%s\" is created\n", path);
        return true;
    } catch (...) {
        return false;
    }
}

bool CreateFolder(const std::string& path, IUserInterface& ui) {
    if (!path.empty() && ::mkdir(path.c_str(), 0777) == 0) return true;
    // The code is taken before the log and the message can change errno. A folder that already
    // exists is a failure here, unlike in MakeDirRecursive.
    const uint32_t code = path.empty() ? zkplat::kErrorPathNotFound : LastErrorCode();
    theLog.Write(kTagError, 1, "Failed to create directory [%s]. Error: %d", path, code);
    ui.ShowError(kIdsCreateFolderFailed, path);
    return false;
}

bool CreateNewFolder(const std::string& parent, std::string* outPath) {
    if (outPath == nullptr) return false;
    try {
        std::string candidate = JoinPath(parent, "New Folder");
        for (int n = 1; n < INT_MAX; ++n) {
            struct stat st {};
            // lstat counts a dangling link as a taken name. The names tried are "New Folder", "New
            // Folder (1)", "New Folder (2)" and so on, and mkdir itself settles whether a free one
            // is still free.
            if (::lstat(candidate.c_str(), &st) != 0) {
                if (::mkdir(candidate.c_str(), 0777) == 0) {
                    *outPath = candidate;
                    return true;
                }
                // Taken in the meantime: go on with the next number.
                if (errno != EEXIST) return false;
            }
            candidate = JoinPath(parent, "New Folder (" + std::to_string(n) + ")");
        }
    } catch (...) {
    }
    return false;
}

bool SecureDelete(const std::string& path) {
    try {
        struct stat st {};
        if (path.empty() || ::lstat(path.c_str(), &st) != 0) return false;
        // A link or a special file holds no data of its own: only its name goes.
        if (!S_ISREG(st.st_mode)) return ::unlink(path.c_str()) == 0;

        // Setting archive alone clears the read-only bit, without which the open for writing could
        // be refused.
        if (!SetAttributesByPath(path, zkplat::kFileAttributeArchive)) return false;
        zkplat::File file(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!file.IsOpen()) return false;
        struct stat opened {};
        // The path may name something else by now than at the lstat, so the type is checked again
        // on what was really opened, before anything is written.
        if (::fstat(file.fd(), &opened) != 0 || !S_ISREG(opened.st_mode)) return false;
        // Another process that holds a lock on the file is still using it.
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        // The zeroed start and length make the lock cover the whole file, however long. The call
        // does not wait: EAGAIN or EACCES means a conflicting lock. Other errors do not stop the
        // deletion, since some file systems offer no locks.
        if (::fcntl(file.fd(), F_OFD_SETLK, &lock) != 0 && (errno == EAGAIN || errno == EACCES)) {
            return false;
        }
        const uint64_t size = static_cast<uint64_t>(opened.st_size);
        if (size > 0) {
            // The last byte first, so that the file keeps its length, then from the start.
            bool ok = WriteAllAt(file.fd(), kZeros, 1, size - 1);
            for (uint64_t offset = 0; ok && offset < size - 1;) {
                // The last byte is already written, so the loop covers size - 1 bytes. For 70000
                // bytes it writes 65536 at offset 0 and 4463 at offset 65536; for a single byte it
                // does not run.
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
        // The slash has to go because "link/" would lead to the folder behind a link, while "link"
        // names the link itself, and only that is to be removed.
        const std::string p = StripTrailingSlashes(path);
        FileAttributeData data;
        if (!GetFileAttributeData(p, &data)) return false;

        // Folders pass untouched in this first run, as the walk still has to read them. Files are
        // overwritten and unlinked one by one, links and special files only lose their name, and
        // the first failure ends the walk, leaving already deleted files deleted.
        const auto deleteOnlyFiles = [errorsTo](const std::string& file,
                                                const FileAttributeData& attributes, void*) {
            const uint32_t bits = attributes.attributes;
            if ((bits & zkplat::kFileAttributeDirectory) != 0 &&
                (bits & kFileAttributeReparsePoint) == 0) {
                return kEnumContinue;
            }
            const bool regular =
                (bits & (kFileAttributeReparsePoint | zkplat::kFileAttributeDevice)) == 0;
            // Links and devices are left out because the attributes belong to regular files. The
            // hidden, system and archive bits are kept while read-only is cleared.
            if (regular && (bits & zkplat::kFileAttributeReadOnly) != 0 &&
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
        // A failed walk ends here, before remove_all could unlink the remaining files without
        // overwriting them.
        if (EnumPath(p, nullptr, deleteOnlyFiles, true) == kEnumFail) return false;

        const bool folder = (data.attributes & zkplat::kFileAttributeDirectory) != 0 &&
                            (data.attributes & kFileAttributeReparsePoint) == 0;
        if (!folder) return true;
        std::error_code ec;
        // Removes the folders emptied by the walk. The error_code form reports failure through ec,
        // so that the message and the log entry can name the folder.
        std::filesystem::remove_all(p, ec);
        if (ec) {
            if (errorsTo != nullptr) errorsTo->ShowError(kIdsFileInUse, p);
            theLog.Write(kTagError, 1,
                         "[DeletePath]* DeletePath() failed to delete directory \"%s\"", p);
            return false;
        }
        struct stat st {};
        // Success means that the path is really gone, not only that no error was reported.
        return ::lstat(p.c_str(), &st) != 0 && errno == ENOENT;
    } catch (...) {
        return false;
    }
}

bool TestDriveReadOnlyByProbe(const std::string& root) {
    try {
        std::string pattern = JoinPath(root, "~zkcXXXXXX");
        // mkstemp replaces the six X in place and needs a writable text ending in NUL, hence the
        // copy into a vector.
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        const int fd = ::mkstemp(name.data());
        // Whatever keeps the file from being created counts as read-only, missing permission or a
        // full volume included.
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
    // The mount flag answers without touching the volume. It says nothing about the user's own
    // permissions; the probe, which does feel them, runs only when the query fails.
    if (!root.empty() && ::statvfs(root.c_str(), &vfs) == 0) return (vfs.f_flag & ST_RDONLY) != 0;
    theLog.Write(kTagWarning, 50,
                 "[TestDriveReadOnly]* GetVolumeInformation() failed for [%s]. Error: %d", root,
                 root.empty() ? zkplat::kErrorPathNotFound : LastErrorCode());
    return TestDriveReadOnlyByProbe(root);
}

bool CanCurrentUserDecryptEFSFile(const std::string& path) {
    // No encryption is examined: the answer is whether the file opens for reading, so a missing
    // file or a lack of permission gives false too.
    zkplat::File file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.IsOpen()) return true;
    theLog.Write(
        kTagWarning, 50,
        "[CanCurrentUserDecryptEFSFile]* QueryUsersOnEncryptedFile() failed for file [%s]. "
        "Error: %d",
        path, LastErrorCode());
    return false;
}

std::vector<std::string> DriveRootsFromMountInfo(std::string_view mountInfo,
                                                 const std::string& home) {
    std::vector<std::string> roots;
    // Home comes first and is not checked against the mount table.
    if (!home.empty()) roots.push_back(home);
    size_t pos = 0;
    while (pos < mountInfo.size()) {
        size_t end = mountInfo.find('\n', pos);
        if (end == std::string_view::npos) end = mountInfo.size();
        const std::vector<std::string_view> fields = SplitFields(mountInfo.substr(pos, end - pos));
        pos = end + 1;
        // id parent major:minor root mount-point options [optional...] - type source options
        const auto dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
        // Six fixed fields stand before the optional ones, so the dash has index 6 at the
        // earliest, and type and source must follow it. In "36 25 8:17 / /media/u/KEY rw shared:1
        // - vfat /dev/sdb1 rw" the dash has index 7, the type is vfat and the source /dev/sdb1.
        if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 3 ||
            dash - fields.begin() < 6) {
            continue;
        }
        // Unescaped only after the split, since a blank in the mount point would otherwise break
        // it into two fields.
        const std::string mountPoint = UnescapeMountField(fields[4]);
        const std::string_view type = dash[1];
        const std::string source = UnescapeMountField(dash[2]);
        if (!IsUnder(mountPoint, "/media") && !IsUnder(mountPoint, "/run/media") &&
            !IsUnder(mountPoint, "/mnt")) {
            continue;
        }
        // Volumes of block devices only, not the system's own virtual file systems.
        if (!source.starts_with("/dev/") && type != "fuseblk") continue;
        // A mount point can appear several times when volumes are mounted over one another, or be
        // the home folder itself; it is listed once, at its first place.
        if (std::find(roots.begin(), roots.end(), mountPoint) == roots.end()) {
            roots.push_back(mountPoint);
        }
    }
    return roots;
}

void ListDriveRoots(std::vector<std::string>* out) {
    if (out == nullptr) return;
    try {
        // A table that cannot be read, or is larger than 16 MiB, comes back empty, and the list
        // then holds the home folder alone.
        const std::string text = ReadSmallTextFile("/proc/self/mountinfo", 16 << 20);
        *out = DriveRootsFromMountInfo(text, HomeFolder());
    } catch (...) {
        out->clear();
    }
}

bool IsDesktopName(std::string_view text) {
    return MatchesSpecialName(text, "Desktop");
}

bool IsMyComputerName(std::string_view text) {
    return MatchesSpecialName(text, "My Computer");
}

bool IsMyDocumentsName(std::string_view text) {
    return MatchesSpecialName(text, "My Documents");
}

std::string HomeFolder() {
    try {
        const char* env = ::getenv("HOME");
        // HOME wins over the password database when it is set and not empty, so a user can
        // redirect the folders derived from it.
        if (env != nullptr && env[0] != '\0') return StripTrailingSlashes(env);
        long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
        // sysconf gives -1 when it knows no limit, and 16384 bytes are used then. The strings in
        // pw point into buf, so the result is copied out before buf goes.
        std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
        struct passwd pw {};
        struct passwd* result = nullptr;
        // A return of 0 with a null result means that the user has no entry, so both are tested.
        if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 &&
            result != nullptr && result->pw_dir != nullptr) {
            return StripTrailingSlashes(result->pw_dir);
        }
    } catch (...) {
    }
    return {};
}

std::string DesktopFolder() {
    try {
        return UserDir("XDG_DESKTOP_DIR", "Desktop");
    } catch (...) {
        return {};
    }
}

std::string DocumentsFolder() {
    try {
        return UserDir("XDG_DOCUMENTS_DIR", "Documents");
    } catch (...) {
        return {};
    }
}

bool ResolveSpecialFolder(std::string* path) {
    if (path == nullptr) return false;
    std::string resolved;
    if (IsDesktopName(*path)) {
        resolved = DesktopFolder();
    } else if (IsMyDocumentsName(*path)) {
        resolved = DocumentsFolder();
    } else {
        // Text that names neither folder is an ordinary path: it stays as it is and counts as
        // resolved. "My Computer" ends here as well, having no folder of its own.
        return true;
    }
    // False means that the special folder is not known; path then still holds the name that was
    // passed.
    if (resolved.empty()) return false;
    *path = std::move(resolved);
    return true;
}

bool GetSpecialFolderInfo(int folderId, SpecialFolderInfo* out) {
    if (out == nullptr) return false;
    try {
        // True means that the id is known, not that there is a path: My Computer comes with an
        // empty one, and so do the other two when no folder can be found for them.
        switch (folderId) {
            case kCsidlDesktop:
                *out = {DesktopFolder(), "user-desktop", "Desktop"};
                return true;
            case kCsidlPersonal:
                *out = {DocumentsFolder(), "folder-documents", "My Documents"};
                return true;
            case kCsidlDrives:
                *out = {std::string(), "computer", "My Computer"};
                return true;
            default:
                return false;
        }
    } catch (...) {
        return false;
    }
}

// ---- names a file system takes ----

namespace {

// Doubles as the text shown in messages, so control characters are not in it; IsValidNameOfType
// tests those apart.
constexpr std::string_view kWindowsRefused = "\\/:*?\"<>|";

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
        text = ReadSmallTextFile("/proc/self/mountinfo", 16 << 20);
    } catch (...) {
        return false;
    }
    // The device number links a file to its mount: major 8 and minor 17 give "8:17", compared with
    // the third field of each line. Without a match out stays as it was.
    const std::string wanted = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
    bool found = false;
    std::string_view rest = text;
    while (!rest.empty()) {
        // find gives npos on a last line without a line feed; the two minimums keep the cut within
        // the text and let the loop end.
        const size_t end = std::min(rest.find('\n'), rest.size());
        const std::vector<std::string_view> fields = SplitFields(rest.substr(0, end));
        rest.remove_prefix(std::min(end + 1, rest.size()));
        const auto dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
        if (fields.size() < 5 || fields[2] != wanted || dash == fields.end() ||
            fields.end() - dash < 3 || dash - fields.begin() < 6) {
            continue;
        }
        out->mountPoint = UnescapeMountField(fields[4]);
        out->type = UnescapeMountField(dash[1]);
        out->source = UnescapeMountField(dash[2]);
        found = true;
    }
    return found;
}

// The first sector of a mount's source when it is a device or an image file we may read.
std::vector<uint8_t> ReadBootSector(const std::string& source) {
    std::vector<uint8_t> sector;
    if (source.empty() || source[0] != '/') return sector;
    // O_NONBLOCK keeps the open from hanging should the source be a pipe; the type is checked on
    // the descriptor before anything is read.
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return sector;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && (S_ISBLK(st.st_mode) || S_ISREG(st.st_mode))) {
        sector.resize(512);
        const ssize_t n = ::pread(fd, sector.data(), sector.size(), 0);
        // The sector shrinks to what was read, so a short image file does not look as if it went
        // on with zeros.
        sector.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    ::close(fd);
    return sector;
}

bool SectorHasText(std::span<const uint8_t> sector, size_t offset, std::string_view text) {
    // The length test guards the access: "FAT32   " at offset 82 needs 90 bytes. An empty or short
    // sector simply does not match.
    return sector.size() >= offset + text.size() &&
           std::equal(text.begin(), text.end(), sector.begin() + offset,
                      [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; });
}

// The part of a name before its first dot, without trailing spaces, upper-cased (ASCII):
// what Windows compares with its device names.
std::string DeviceStem(std::string_view name) {
    // Without a dot, find gives npos and the whole name is taken. "con .txt" leaves "con " and,
    // without the blank, CON.
    std::string stem(name.substr(0, name.find('.')));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    for (char& c : stem) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return stem;
}

bool IsDeviceName(std::string_view name) {
    const std::string stem = DeviceStem(name);
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
    // The length test comes before stem[3] is read and also rules out COM10; COM0 is not a device
    // name here.
    return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
           stem[3] >= '1' && stem[3] <= '9';
}

std::u32string UpperCase(std::string_view text) {
    // Created once, at the first call, and kept for the run. Using a locale of its own makes the
    // result independent of the locale the program has set.
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    const std::u16string wide = zkplat::Utf8ToUtf16(text);
    std::u32string out;
    out.reserve(wide.size());
    // Each UTF-16 unit gives one element, so the result is a key for comparing, not text to show.
    // Halves of surrogate pairs stay as they are. Without the locale only a to z are changed.
    for (const char16_t c : wide) {
        wint_t u = c;
        if (utf8 != static_cast<locale_t>(0)) {
            u = ::towupper_l(u, utf8);
        } else if (u >= 'a' && u <= 'z') {
            u -= 'a' - 'A';
        }
        out.push_back(static_cast<char32_t>(u));
    }
    return out;
}

}  // namespace

unsigned long FuseFileSystemType(std::string_view mountType, std::span<const uint8_t> bootSector) {
    const size_t dot = mountType.find('.');
    const std::string_view subtype =
        dot == std::string_view::npos ? std::string_view() : mountType.substr(dot + 1);
    // "exfat" must be tested before "fat", which it contains. "fuse.fusefat" has the subtype
    // "fusefat" and gives FAT; "fuseblk" has no dot, so its subtype is empty and the boot sector
    // decides.
    if (subtype.find("exfat") != std::string_view::npos) return kFileSystemExfat;
    if (subtype.find("ntfs") != std::string_view::npos) return kFileSystemNtfs;
    if (subtype.find("fat") != std::string_view::npos) return kFileSystemMsdos;
    // The boot sector's OEM name (NTFS, exFAT) or file-system type text (FAT12/16/32).
    if (SectorHasText(bootSector, 3, "NTFS    ")) return kFileSystemNtfs;
    if (SectorHasText(bootSector, 3, "EXFAT   ")) return kFileSystemExfat;
    // "FAT1" covers both FAT12 and FAT16, whose type text stands at 54 instead of 82.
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
        // "/a/b" is cut to "/a" and then to "/", while "a/b" ends at "."; the tests above stop the
        // loop at either. After it, st describes the folder that was found, and its device number
        // is used for the mount below.
        p = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
    }
    struct statfs fs {};
    if (::statfs(p.c_str(), &fs) != 0) return 0;
    const auto type = static_cast<unsigned long>(fs.f_type);
    // Both NTFS drivers are given as one value, so the other functions need to compare with
    // kFileSystemNtfs only.
    if (type == kFileSystemNtfs3) return kFileSystemNtfs;
    if (type != kFileSystemFuse) return type;
    MountOf mount;
    if (!FindMountOf(st.st_dev, &mount)) return type;
    const unsigned long told = FuseFileSystemType(mount.type, ReadBootSector(mount.source));
    // The checks go from the mount's own words to its source, and only then to a query on the
    // mounted volume. Reading the source often needs rights the user lacks, which is why the last
    // one exists.
    if (told != kFileSystemFuse) return told;
    // ntfs-3g serves the DOS attributes of every file; no other file system has them.
    uint32_t attributes = 0;
    // Only the presence of the attribute counts: a positive length is enough, and its value is not
    // looked at.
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

std::string_view RefusedNameCharactersOfType(unsigned long fileSystemType) {
    // The slash is in both sets. Type 0, from a failed query, is not a Windows type and gets the
    // short one.
    return IsWindowsFileSystemType(fileSystemType) ? kWindowsRefused : std::string_view("/");
}

std::string_view RefusedNameCharacters(const std::string& folder) {
    return RefusedNameCharactersOfType(FileSystemTypeOf(folder));
}

bool IsValidNameOfType(unsigned long fileSystemType, std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    if (name.find('\0') != std::string_view::npos) return false;
    if (name.find_first_of(RefusedNameCharactersOfType(fileSystemType)) != std::string_view::npos)
        return false;
    if (IsWindowsFileSystemType(fileSystemType)) {
        for (const char c : name) {
            // The cast matters where char is signed: the UTF-8 bytes of "é" would be negative
            // there and count as control characters.
            if (static_cast<unsigned char>(c) < 0x20) return false;
        }
        if (name.back() == '.' || name.back() == ' ') return false;
        if (IsDeviceName(name)) return false;
    }
    return true;
}

bool NamesEqualIgnoringCase(std::string_view a, std::string_view b) {
    // Equal bytes settle it without two conversions.
    return a == b || UpperCase(a) == UpperCase(b);
}

WindowsNameSet WindowsNameSet::Of(const std::string& folder) {
    WindowsNameSet set;
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    // Gives the same result as an empty folder, so a caller cannot tell the two apart.
    if (!dir) return set;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") set.Add(name);
    }
    return set;
}

void WindowsNameSet::Add(std::string_view name) {
    // One key can hold several spellings, because Linux lets "a" and "A" stand side by side on
    // NTFS. A spelling is kept once, so adding a name again changes nothing.
    std::vector<std::string>& spellings = names_[UpperCase(name)];
    if (std::find(spellings.begin(), spellings.end(), name) == spellings.end()) {
        spellings.emplace_back(name);
    }
}

bool WindowsNameSet::HasOtherSpelling(std::string_view name, std::string_view currentName) const {
    const auto found = names_.find(UpperCase(name));
    if (found == names_.end()) return false;
    return std::any_of(found->second.begin(), found->second.end(), [&](const std::string& other) {
        // With "Readme" in the set, "README" gives true. It gives false when currentName is
        // "Readme", so an entry may change its own case, and the exact name "Readme" gives false
        // too: this is no test of whether a name is already taken.
        return other != name && other != currentName;
    });
}

bool IsValidNameAmong(unsigned long fileSystemType, const WindowsNameSet& folderNames,
                      std::string_view name, std::string_view currentName) {
    // The name alone is judged first; the set is asked only for a name that passed, and only on
    // the Windows types.
    if (!IsValidNameOfType(fileSystemType, name)) return false;
    return !IsWindowsFileSystemType(fileSystemType) ||
           !folderNames.HasOtherSpelling(name, currentName);
}

bool IsValidNameIn(const std::string& folder, std::string_view name, std::string_view currentName) {
    const unsigned long type = FileSystemTypeOf(folder);
    // Another entry whose name Windows takes for this one, on NTFS only: FAT and exFAT
    // compare names without case themselves.
    const WindowsNameSet names =
        type == kFileSystemNtfs ? WindowsNameSet::Of(folder) : WindowsNameSet();
    // On FAT and exFAT the empty set lets the case rule pass without reading the folder. On NTFS
    // the whole folder is read at each call, so IsValidNameAmong with one kept set suits many
    // names better.
    return IsValidNameAmong(type, names, name, currentName);
}
