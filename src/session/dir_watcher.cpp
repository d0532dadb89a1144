#include "session/dir_watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "app/agent.h"
#include "app/log.h"

namespace {

constexpr const char* kErrorTag = "***ERROR***";

// Everything that names, sizes or rewrites an entry of a watched folder. IN_EXCL_UNLINK
// keeps files already removed (but still open) from reporting; IN_ONLYDIR and
// IN_DONT_FOLLOW keep a watch from ever following a symlink out of the tree.
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                                IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK |
                                IN_ONLYDIR | IN_DONT_FOLLOW;

// Reads an eventfd until it is reset (it is non-blocking).
void DrainEvent(int fd) {
    uint64_t value = 0;
    while (::read(fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value)) {
    }
}

std::string Join(const std::string& folder, std::string_view name) {
    std::string path = folder;
    if (path.empty() || path.back() != '/') path += '/';
    path.append(name);
    return path;
}

// What the size and last-write kinds are decided by: the state of a file when last seen.
struct FileState {
    int64_t size = 0;
    int64_t mtimeSec = 0;
    int64_t mtimeNsec = 0;
};

bool ReadFileState(const std::string& path, FileState* state, bool* isDir) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    *isDir = S_ISDIR(st.st_mode);
    state->size = st.st_size;
    state->mtimeSec = st.st_mtim.tv_sec;
    state->mtimeNsec = st.st_mtim.tv_nsec;
    return true;
}

enum class Aggregate { kDone, kStopped, kFailed };

}  // namespace

struct CDirWatcher::ThreadContext {
    CDirWatcher* watcher = nullptr;
    std::string path;
    bool recursive = false;
    int stopEvent = -1;
    uintptr_t userValue = 0;
    bool reportsUnitOfWork = false;
    bool remembersFiles = true;
    std::promise<void> ready;
};

namespace {

// The inotify instance of one watch and what it knows about the tree: the folder of every
// watch descriptor and the last seen state of every file, so that a write can be told apart
// as a size change, a last-write change or both. Without remembersFiles (and without
// recursion) the files are known only from the events seen since the start.
class Watch {
  public:
    Watch(std::string root, bool recursive, bool remembersFiles)
        : root_(std::move(root)), recursive_(recursive), scansRoot_(recursive || remembersFiles) {
        while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
    }
    ~Watch() {
        if (fd_ >= 0) ::close(fd_);
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    int fd() const { return fd_; }
    // Some folder of the tree could not be watched: changes there show only by scanning.
    bool incomplete() const { return incomplete_; }

    // The inotify instance and the watch of the root (and, recursive, of every folder
    // below it). False when the root cannot be watched.
    bool Open() {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ < 0) return false;
        rootWd_ = ::inotify_add_watch(fd_, root_.c_str(), kWatchMask);
        if (rootWd_ < 0) return false;
        folders_[rootWd_] = root_;
        uint32_t ignored = 0;
        if (scansRoot_) ScanFolder(root_, false, &ignored);
        return true;
    }

    // Reads every pending event and adds the kinds they stand for. kFailed (with its error
    // line written) when the events cannot be read or the root is no longer watched.
    Aggregate Drain(uint32_t* kinds) {
        alignas(struct inotify_event) char buffer[64 * 1024];
        for (;;) {
            const ssize_t got = ::read(fd_, buffer, sizeof buffer);
            if (got < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN) {
                    // The two events of a rename are queued together: a name moved away
                    // whose new name has not shown by now left the tree.
                    moving_.clear();
                    return Aggregate::kDone;
                }
                theLog.Write(kErrorTag, 1,
                             "[GetAggregatedWatchEventType]* WaitForSingleObject return "
                             "unexpected eror. Handle index %d\n",
                             1);
                return Aggregate::kFailed;
            }
            if (got == 0) return Aggregate::kDone;
            ssize_t offset = 0;
            while (offset + static_cast<ssize_t>(sizeof(struct inotify_event)) <= got) {
                struct inotify_event header;
                std::memcpy(&header, buffer + offset, sizeof header);
                const ssize_t length = static_cast<ssize_t>(sizeof header) + header.len;
                if (length > got - offset) break;
                std::string_view name;
                if (header.len > 0) {
                    const char* text = buffer + offset + sizeof header;
                    name = std::string_view(text, ::strnlen(text, header.len));
                }
                if (!Handle(header, name, kinds)) {
                    theLog.Write(kErrorTag, 1,
                                 "[GetAggregatedWatchEventType]* Failed to continue to wait on "
                                 "changes in the Wathcher's thread. Handle index %d\n",
                                 1);
                    return Aggregate::kFailed;
                }
                offset += length;
            }
        }
    }

  private:
    // One event. False when the watch of the root has ended.
    bool Handle(const struct inotify_event& event, std::string_view name, uint32_t* kinds) {
        if (event.mask & IN_Q_OVERFLOW) {
            // Events were lost: anything may have changed, and folders may be unwatched.
            *kinds |= kChangeFileName | kChangeDirName | kChangeSize | kChangeLastWrite;
            uint32_t ignored = 0;
            if (scansRoot_)
                ScanFolder(root_, false, &ignored);
            else
                files_.clear();
            return true;
        }
        if (event.wd == rootWd_ && (event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)))
            return false;
        const auto folder = folders_.find(event.wd);
        if (folder == folders_.end()) return true;
        if (event.mask & IN_IGNORED) {
            folders_.erase(folder);
            return true;
        }
        if (name.empty()) return true;  // the folder itself (its own attributes, removal)
        const std::string path = Join(folder->second, name);
        const bool isDir = (event.mask & IN_ISDIR) != 0;

        if (event.mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) {
            *kinds |= isDir ? kChangeDirName : kChangeFileName;
            if (isDir) {
                if (event.mask & (IN_DELETE | IN_MOVED_FROM))
                    ForgetTree(path);
                else if (recursive_)
                    AddTree(path, kinds);
                return true;
            }
            const auto known = files_.find(path);
            const bool replaced = known != files_.end() && (event.mask & IN_MOVED_TO) != 0;
            if (event.mask & IN_MOVED_FROM) {
                // The file keeps its state under the name it is moved to.
                if (known != files_.end()) moving_[event.cookie] = known->second;
            }
            if (known != files_.end()) files_.erase(known);
            if (event.mask & IN_CREATE) {
                // A file is empty when it is made; what is written later is a size change
                // even when the file is already larger when this event is read.
                files_[path] = FileState{};
            } else if (event.mask & IN_MOVED_TO) {
                const auto moved = moving_.find(event.cookie);
                // New content under a name that held a file (a save by rename over it), or
                // content that comes from outside the tree (written elsewhere, then renamed
                // in), is a change of content, not only of names.
                if (replaced || moved == moving_.end()) *kinds |= kChangeSize | kChangeLastWrite;
                if (moved != moving_.end()) {
                    files_[path] = moved->second;
                    moving_.erase(moved);
                } else {
                    Remember(path);
                }
            }
            return true;
        }
        if (isDir) return true;
        if (event.mask & (IN_MODIFY | IN_ATTRIB)) {
            FileState now;
            bool nowDir = false;
            if (!ReadFileState(path, &now, &nowDir) || nowDir) {
                // A write to a file that is gone (or renamed) by now: what it changed cannot
                // be told any more, so it counts as both.
                if (event.mask & IN_MODIFY) *kinds |= kChangeSize | kChangeLastWrite;
                return true;
            }
            const auto known = files_.find(path);
            if (known == files_.end()) {
                *kinds |=
                    (event.mask & IN_MODIFY) ? kChangeSize | kChangeLastWrite : kChangeLastWrite;
            } else {
                if (now.size != known->second.size) *kinds |= kChangeSize;
                if ((event.mask & IN_MODIFY) || now.mtimeSec != known->second.mtimeSec ||
                    now.mtimeNsec != known->second.mtimeNsec)
                    *kinds |= kChangeLastWrite;
            }
            files_[path] = now;
        }
        return true;
    }

    void Remember(const std::string& path) {
        FileState state;
        bool isDir = false;
        if (ReadFileState(path, &state, &isDir) && !isDir) files_[path] = state;
    }

    // Watches a folder that appeared in the tree and everything below it. What it already
    // holds was made before the watch could see it, so it is reported as changes.
    void AddTree(const std::string& path, uint32_t* kinds) {
        const int wd = ::inotify_add_watch(fd_, path.c_str(), kWatchMask);
        if (wd < 0) {
            // A folder already gone again (or replaced by a non-folder) has nothing to
            // watch; anything else is a watch the tree now lacks.
            if (errno != ENOENT && errno != ENOTDIR) {
                incomplete_ = true;
                theLog.Write(kErrorTag, 1,
                             "[GetAggregatedWatchEventType]* Failed to continue to wait on "
                             "changes in the Wathcher's thread. Handle index %d\n",
                             2);
            }
            return;
        }
        folders_[wd] = path;
        ScanFolder(path, true, kinds);
    }

    // Remembers the files of a folder and, recursive, watches its folders. With report,
    // what is found is added to kinds as made just now.
    void ScanFolder(const std::string& folder, bool report, uint32_t* kinds) {
        DIR* dir = ::opendir(folder.c_str());
        if (dir == nullptr) return;
        std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
        while (const struct dirent* entry = ::readdir(dir)) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            const std::string path = Join(folder, name);
            FileState state;
            bool isDir = false;
            if (!ReadFileState(path, &state, &isDir)) continue;
            if (isDir) {
                if (report) *kinds |= kChangeDirName;
                if (recursive_) {
                    // A folder watched already gives its descriptor again.
                    const int wd = ::inotify_add_watch(fd_, path.c_str(), kWatchMask);
                    if (wd < 0 && errno != ENOENT && errno != ENOTDIR) incomplete_ = true;
                    if (wd >= 0 && wd != rootWd_) {
                        folders_[wd] = path;
                        ScanFolder(path, report, kinds);
                    }
                }
            } else {
                if (report) {
                    *kinds |= kChangeFileName;
                    if (state.size > 0) *kinds |= kChangeSize | kChangeLastWrite;
                }
                files_[path] = state;
            }
        }
    }

    // A folder left the tree (removed or moved away): its watches and files are dropped.
    void ForgetTree(const std::string& path) {
        const std::string prefix = path + '/';
        for (auto it = folders_.begin(); it != folders_.end();) {
            if (it->first != rootWd_ &&
                (it->second == path || it->second.compare(0, prefix.size(), prefix) == 0)) {
                ::inotify_rm_watch(fd_, it->first);
                it = folders_.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = files_.begin(); it != files_.end();) {
            if (it->first.compare(0, prefix.size(), prefix) == 0)
                it = files_.erase(it);
            else
                ++it;
        }
    }

    std::string root_;
    bool recursive_;
    bool scansRoot_;
    int fd_ = -1;
    int rootWd_ = -1;
    bool incomplete_ = false;
    std::map<int, std::string> folders_;
    std::unordered_map<std::string, FileState> files_;
    // States of files moved away, by rename cookie, until the name they were moved to shows.
    std::unordered_map<uint32_t, FileState> moving_;
};

// The kinds of all changes of the second that began with the first change seen. Stops early
// (kStopped) when the stop event is signalled meanwhile.
Aggregate GetAggregatedWatchEventType(Watch& watch, int stopEvent, uint32_t* kinds) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    *kinds = 0;
    Aggregate status = watch.Drain(kinds);
    if (status != Aggregate::kDone || *kinds == 0) return status;
    for (;;) {
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        if (elapsed >= CDirWatcher::kAggregationMs) return Aggregate::kDone;
        struct pollfd fds[2] = {{stopEvent, POLLIN, 0}, {watch.fd(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, static_cast<int>(CDirWatcher::kAggregationMs - elapsed));
        if (ready < 0) {
            if (errno == EINTR) continue;
            theLog.Write(kErrorTag, 1,
                         "[GetAggregatedWatchEventType]* WaitForSingleObject return unexpected "
                         "eror. Handle index %d\n",
                         1);
            return Aggregate::kFailed;
        }
        if (fds[0].revents & POLLIN) return Aggregate::kStopped;
        if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            theLog.Write(kErrorTag, 1,
                         "[GetAggregatedWatchEventType]* WaitForSingleObject return unexpected "
                         "eror. Handle index %d\n",
                         1);
            return Aggregate::kFailed;
        }
        if (fds[1].revents & POLLIN) {
            status = watch.Drain(kinds);
            if (status != Aggregate::kDone) return status;
        }
    }
}

}  // namespace

CDirWatcher::CDirWatcher(ChangeCallback onChange) : onChange_(std::move(onChange)) {
    stopEvent_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

CDirWatcher::~CDirWatcher() {
    Stop();
    if (stopEvent_ >= 0) ::close(stopEvent_);
}

bool CDirWatcher::Start(const std::string& path, bool recursive, uintptr_t userValue) {
    if (running_) Stop();
    OnStart(path, userValue);
    path_ = path;
    userValue_ = userValue;
    if (stopEvent_ < 0) stopEvent_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (stopEvent_ < 0) {
        theLog.Write(kErrorTag, 1,
                     "[CDirWatcher::Start]* Failed to create CDirWatcher's thread. Error: %d\n",
                     errno);
        return false;
    }
    // A stop signalled after the previous thread had already ended must not end this one.
    DrainEvent(stopEvent_);

    auto context = std::make_shared<ThreadContext>();
    context->watcher = this;
    context->path = path;
    context->recursive = recursive;
    context->stopEvent = stopEvent_;
    context->userValue = userValue;
    context->reportsUnitOfWork = reportsUnitOfWork_;
    context->remembersFiles = remembersFiles_;
    std::future<void> ready = context->ready.get_future();
    try {
        thread_ = std::thread(&CDirWatcher::ThreadProc, context);
    } catch (const std::system_error& e) {
        theLog.Write(kErrorTag, 1,
                     "[CDirWatcher::Start]* Failed to create CDirWatcher's thread. Error: %d\n",
                     e.code().value());
    }
    running_ = thread_.joinable();
    // Changes made after Start returns are seen: the thread has its watches by then (or has
    // ended because it could not set them up).
    if (running_) ready.wait();
    return running_;
}

void CDirWatcher::DisableNotifications() {
    notificationsEnabled_ = false;
}

void CDirWatcher::EnableNotifications() {
    notificationsEnabled_ = true;
}

void CDirWatcher::Stop() {
    if (!running_) return;
    const uint64_t one = 1;
    // The counter cannot overflow with one write per Stop; a failed write leaves the thread
    // to end on its own, which a join still waits for.
    (void)!::write(stopEvent_, &one, sizeof one);
    thread_.join();
    running_ = false;
    OnStop(path_, userValue_);
}

void CDirWatcher::OnStart(const std::string&, uintptr_t) {}

void CDirWatcher::OnStop(const std::string&, uintptr_t) {}

void CDirWatcher::OnWatchLost(const std::string&, uintptr_t) {}

void CDirWatcher::OnChange(const std::string& path, uintptr_t userValue, uint32_t kinds) {
    if (onChange_) onChange_(path, userValue, kinds);
}

namespace {

// Reports a size and last-write change every kFallbackScanMs until the stop event.
void ScanPeriodically(CDirWatcher* watcher, int stopEvent, const std::string& path,
                      uintptr_t userValue, const std::atomic<bool>& enabled) {
    for (;;) {
        struct pollfd stop = {stopEvent, POLLIN, 0};
        const int ready = ::poll(&stop, 1, CDirWatcher::kFallbackScanMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready != 0) {
            DrainEvent(stopEvent);
            return;
        }
        if (enabled) watcher->OnChange(path, userValue, kChangeSize | kChangeLastWrite);
    }
}

}  // namespace

void CDirWatcher::ThreadProc(std::shared_ptr<ThreadContext> context) {
    std::optional<OperationScope> unitOfWork;
    if (context->reportsUnitOfWork) unitOfWork.emplace();
    CDirWatcher* watcher = context->watcher;
    Watch watch(context->path, context->recursive, context->remembersFiles);
    if (!watch.Open()) {
        theLog.Write(kErrorTag, 1,
                     "[InitializeWaitHandles]* Some of the CDirWatcher's thread waiting handle "
                     "is INVALID.\n");
        watcher->scanning_ = true;
        context->ready.set_value();
        ScanPeriodically(watcher, context->stopEvent, context->path, context->userValue,
                         watcher->notificationsEnabled_);
        watcher->scanning_ = false;
        return;
    }
    watcher->watching_ = true;
    watcher->scanning_ = watch.incomplete();
    context->ready.set_value();

    bool lost = false;
    for (;;) {
        struct pollfd fds[2] = {{context->stopEvent, POLLIN, 0}, {watch.fd(), POLLIN, 0}};
        // With a part of the tree unwatched, a scan is due every kFallbackScanMs as well.
        const int ready = ::poll(fds, 2, watch.incomplete() ? kFallbackScanMs : -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            if (!watcher->scanning_.exchange(true))
                watcher->OnWatchLost(context->path, context->userValue);
            if (watcher->notificationsEnabled_)
                watcher->OnChange(context->path, context->userValue,
                                  kChangeSize | kChangeLastWrite);
            continue;
        }
        if (ready > 0 && (fds[0].revents & POLLIN)) {
            DrainEvent(context->stopEvent);
            break;
        }
        if (ready > 0 && fds[1].revents == POLLIN) {
            uint32_t kinds = 0;
            const Aggregate status = GetAggregatedWatchEventType(watch, context->stopEvent, &kinds);
            if (status == Aggregate::kStopped) {
                DrainEvent(context->stopEvent);
                break;
            }
            if (kinds != 0 && watcher->notificationsEnabled_)
                watcher->OnChange(context->path, context->userValue, kinds);
            if (status == Aggregate::kFailed) {
                lost = true;
                break;
            }
            continue;
        }
        theLog.Write(kErrorTag, 1,
                     "[CDirWatcher::ThreadProc]* Unexpected wait status [%d] in the Wather's "
                     "thread\n",
                     ready < 0 ? errno : static_cast<int>(fds[1].revents));
        lost = true;
        break;
    }
    watcher->watching_ = false;
    if (lost) {
        // Changes are still found, by scanning, until the watcher is stopped.
        if (!watcher->scanning_.exchange(true))
            watcher->OnWatchLost(context->path, context->userValue);
        ScanPeriodically(watcher, context->stopEvent, context->path, context->userValue,
                         watcher->notificationsEnabled_);
    }
    watcher->scanning_ = false;
}
