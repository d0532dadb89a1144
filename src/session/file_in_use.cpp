#include "session/file_in_use.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>

#include "platform/file.h"

namespace {

bool IsProcessDirName(const char* name) {
    if (*name == '\0') return false;
    for (const char* p = name; *p != '\0'; ++p)
        if (*p < '0' || *p > '9') return false;
    return true;
}

// Calls found(dev, ino) for each file the descriptor folder /proc/N/fd holds open, until it
// answers true; whether it did.
bool ProcessHoldsFile(int procDir, const char* pidName,
                      const std::function<bool(dev_t, ino_t)>& found) {
    const std::string fdFolder = std::string(pidName) + "/fd";
    const int fdDir = ::openat(procDir, fdFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fdDir < 0) return false;  // gone meanwhile, or not ours to look at
    DIR* dir = ::fdopendir(fdDir);
    if (dir == nullptr) {
        ::close(fdDir);
        return false;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
    while (const struct dirent* entry = ::readdir(dir)) {
        if (!IsProcessDirName(entry->d_name)) continue;
        struct stat st {};
        // Following the descriptor's link gives the open file itself, whatever its name is
        // now.
        if (::fstatat(fdDir, entry->d_name, &st, 0) != 0) continue;
        if (found(st.st_dev, st.st_ino)) return true;
    }
    return false;
}

// Calls found(dev, ino) for every file that a process of the user holds open, until it
// answers true; whether it did.
bool FindHeldFile(const std::function<bool(dev_t, ino_t)>& found) {
    const int procDir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (procDir < 0) return false;
    DIR* dir = ::fdopendir(procDir);
    if (dir == nullptr) {
        ::close(procDir);
        return false;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
    const uid_t user = ::geteuid();
    while (const struct dirent* entry = ::readdir(dir)) {
        if (!IsProcessDirName(entry->d_name)) continue;
        struct stat owner {};
        if (::fstatat(procDir, entry->d_name, &owner, 0) != 0 || owner.st_uid != user) continue;
        if (ProcessHoldsFile(procDir, entry->d_name, found)) return true;
    }
    return false;
}

}  // namespace

bool IsHeldOpenByUserProcess(const std::string& path) {
    struct stat target {};
    if (::stat(path.c_str(), &target) != 0) return false;
    return FindHeldFile(
        [&](dev_t dev, ino_t ino) { return dev == target.st_dev && ino == target.st_ino; });
}

bool IsAdvisoryLockHeld(const std::string& path) {
    // Read-only, so that the test needs no more right than reading. Closing this
    // descriptor would drop classic record locks this process held on the file; the
    // program takes none on copies.
    zkplat::File fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.fd() < 0) return false;
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 0;
    probe.l_len = 0;  // the whole file
    probe.l_pid = 0;
    if (::fcntl(fd.fd(), F_OFD_GETLK, &probe) != 0) return false;
    return probe.l_type != F_UNLCK;
}

bool HasOfficeLockFile(const std::string& path) {
    const std::string_view name = zkplat::NameOf(path);
    if (name.empty()) return false;
    std::string lockFile = zkplat::FolderOf(path);
    if (lockFile.empty() || lockFile.back() != '/') lockFile += '/';
    lockFile += ".~lock.";
    lockFile.append(name);
    lockFile += '#';
    struct stat st {};
    return ::lstat(lockFile.c_str(), &st) == 0;
}

bool IsCopyInUse(const std::string& path) {
    {
        zkplat::File fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (fd.fd() < 0) return errno != ENOENT;
    }
    return HasOfficeLockFile(path) || IsAdvisoryLockHeld(path) || IsHeldOpenByUserProcess(path);
}

HeldOpenFiles::HeldOpenFiles() {
    FindHeldFile([this](dev_t dev, ino_t ino) {
        files_.emplace(dev, ino);
        return false;
    });
}

bool HeldOpenFiles::Holds(const struct stat& file) const {
    return files_.count({file.st_dev, file.st_ino}) != 0;
}

bool IsFileInUse(const std::string& path, const HeldOpenFiles& open) {
    struct stat st {};
    {
        zkplat::File fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (fd.fd() < 0) return errno != ENOENT;
        if (::fstat(fd.fd(), &st) != 0) return true;
    }
    return HasOfficeLockFile(path) || IsAdvisoryLockHeld(path) || open.Holds(st);
}
