#include "session/file_in_use.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/file.h"

namespace {

bool IsProcessDirName(const char* name) {
    if (*name == '\0') return false;
    for (const char* p = name; *p != '\0'; ++p)
        if (*p < '0' || *p > '9') return false;
    return true;
}

// What a descriptor link of a file reads: the file's path with the links of its folder
// resolved (only the copies' own folder is looked at), and that folder with a slash.
struct LinkTarget {
    std::string text;
    std::string folder;
    dev_t dev = 0;
    ino_t ino = 0;
};

bool MakeLinkTarget(const std::string& path, LinkTarget* target) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    target->dev = st.st_dev;
    target->ino = st.st_ino;
    char resolved[PATH_MAX];
    const std::string folder = zkplat::FolderOf(path);
    target->folder = ::realpath(folder.c_str(), resolved) != nullptr ? resolved : folder;
    if (target->folder.empty() || target->folder.back() != '/') target->folder += '/';
    target->text = target->folder;
    target->text.append(zkplat::NameOf(path));
    return true;
}

// Whether a descriptor link's text names the target. Another name inside the target's
// folder may be a hard link of it: that name is looked up there (its last component not
// followed). No other path is ever looked up.
bool LinkNamesTarget(std::string_view text, const LinkTarget& target) {
    if (text == target.text) return true;
    constexpr std::string_view kDeleted = " (deleted)";
    if (!text.starts_with(target.folder) || text.ends_with(kDeleted)) return false;
    const std::string name(text);
    struct statx sx {};
    if (::statx(AT_FDCWD, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, STATX_INO, &sx) !=
        0) {
        return false;
    }
    return makedev(sx.stx_dev_major, sx.stx_dev_minor) == target.dev && sx.stx_ino == target.ino;
}

// Calls found(text) with the text of each descriptor link in /proc/N/fd, until it answers
// true; whether it did. Only the links' text is read, never the file a link leads to.
bool FolderHasLink(int procDir, const char* pidName,
                   const std::function<bool(std::string_view)>& found) {
    const std::string fdFolder = std::string(pidName) + "/fd";
    const int fdDir = ::openat(procDir, fdFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fdDir < 0) return false;  // gone meanwhile, or not ours to look at
    DIR* dir = ::fdopendir(fdDir);
    if (dir == nullptr) {
        ::close(fdDir);
        return false;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
    char link[PATH_MAX];
    while (const struct dirent* entry = ::readdir(dir)) {
        if (!IsProcessDirName(entry->d_name)) continue;
        const ssize_t n = ::readlinkat(fdDir, entry->d_name, link, sizeof link);
        if (n <= 0 || static_cast<size_t>(n) >= sizeof link) continue;
        if (found(std::string_view(link, static_cast<size_t>(n)))) return true;
    }
    return false;
}

// The same over every process of the user (this one included).
bool FindHeldLink(const std::function<bool(std::string_view)>& found) {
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
        if (::fstatat(procDir, entry->d_name, &owner, AT_SYMLINK_NOFOLLOW) != 0 ||
            owner.st_uid != user) {
            continue;
        }
        if (FolderHasLink(procDir, entry->d_name, found)) return true;
    }
    return false;
}

// Whether anyone holds an advisory record lock on any byte of the open file.
bool LockHeldOn(int fd) {
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 0;
    probe.l_len = 0;  // the whole file
    probe.l_pid = 0;
    if (::fcntl(fd, F_OFD_GETLK, &probe) != 0) return false;
    return probe.l_type != F_UNLCK;
}

// The tests of a file's use beside the held descriptors, on one open of it: a file that
// cannot even be opened for reading counts as in use (one that is gone does not). True when
// they decide (*inUse says how).
bool OpenedOrLocked(const std::string& path, bool* inUse) {
    zkplat::File fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.fd() < 0) {
        *inUse = errno != ENOENT;
        return true;
    }
    *inUse = HasOfficeLockFile(path) || LockHeldOn(fd.fd());
    return *inUse;
}

bool CopyInUseNow(const std::string& path) {
    bool inUse = false;
    if (OpenedOrLocked(path, &inUse)) return inUse;
    return IsHeldOpenByUserProcess(path);
}

// Checks that ran past their deadline and have not returned yet. While one is stuck the
// next ones are waited for briefly, and once kMaxStuckChecks are stuck no further thread is
// started: each check then counts as not finished.
std::atomic<int> g_stuckChecks{0};
constexpr int kMaxStuckChecks = 8;
constexpr auto kDeadlineWhileStuck = std::chrono::milliseconds(200);

// Runs check on a thread of its own and waits for it until the deadline; a check that does
// not finish in time gives unfinished.
bool RunWithDeadline(std::function<bool()> check, bool unfinished) {
    if (g_stuckChecks.load() >= kMaxStuckChecks) return unfinished;
    struct State {
        std::mutex lock;
        std::condition_variable done;
        bool finished = false;
        bool abandoned = false;
        bool result = false;
    };
    const auto state = std::make_shared<State>();
    try {
        std::thread([state, check = std::move(check)] {
            const bool result = check();
            std::lock_guard<std::mutex> guard(state->lock);
            state->finished = true;
            state->result = result;
            if (state->abandoned) g_stuckChecks.fetch_sub(1);
            state->done.notify_all();
        }).detach();
    } catch (...) {
        return unfinished;  // no thread to run it on
    }
    const auto deadline = g_stuckChecks.load() > 0
                              ? std::chrono::milliseconds(kDeadlineWhileStuck)
                              : std::chrono::milliseconds(kInUseCheckDeadlineMs);
    std::unique_lock<std::mutex> guard(state->lock);
    if (state->done.wait_for(guard, deadline, [&] { return state->finished; }))
        return state->result;
    state->abandoned = true;
    g_stuckChecks.fetch_add(1);
    return unfinished;
}

}  // namespace

bool IsHeldOpenByUserProcess(const std::string& path) {
    LinkTarget target;
    if (!MakeLinkTarget(path, &target)) return false;
    return FindHeldLink([&](std::string_view text) { return LinkNamesTarget(text, target); });
}

bool IsAdvisoryLockHeld(const std::string& path) {
    // Read-only, so that the test needs no more right than reading. Closing this
    // descriptor would drop classic record locks this process held on the file; the
    // program takes none on copies.
    zkplat::File fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    return fd.fd() >= 0 && LockHeldOn(fd.fd());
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
    return RunWithDeadline([path] { return CopyInUseNow(path); }, true);
}

HeldOpenFiles::HeldOpenFiles() {
    FindHeldLink([this](std::string_view text) {
        links_.emplace(text);
        return false;
    });
}

bool HeldOpenFiles::Holds(const std::string& path) const {
    LinkTarget target;
    if (!MakeLinkTarget(path, &target)) return false;
    if (links_.count(target.text) != 0) return true;
    // Other names in the file's folder may be hard links of it.
    for (auto it = links_.lower_bound(target.folder);
         it != links_.end() && std::string_view(*it).starts_with(target.folder); ++it) {
        if (LinkNamesTarget(*it, target)) return true;
    }
    return false;
}

bool IsFileInUse(const std::string& path, const HeldOpenFiles& open) {
    bool inUse = false;
    if (OpenedOrLocked(path, &inUse)) return inUse;
    return open.Holds(path);
}
