#include "ui/frame/drive_removal_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

#include "platform/mounts.h"

// What the watch's thread uses. The thread holds it too, so that a thread let go by Stop
// still has its descriptors and its strings until it ends.
struct CDriveRemovalWatch::State {
    std::string mountPoint;
    std::string root;
    std::function<void()> removed;
    dev_t rootDevice = 0;
    ino_t rootInode = 0;
    int fd = -1;
    int stop = -1;

    std::mutex lock;
    std::condition_variable ended;
    bool stopping = false;  // Stop was called: removed is not called any more
    bool finished = false;  // the thread left Run

    ~State() {
        if (fd >= 0) ::close(fd);
        if (stop >= 0) ::close(stop);
    }

    bool StillMounted();
    bool FolderStillThere() const;
    void Run();
};

CDriveRemovalWatch::CDriveRemovalWatch(std::string mountPoint, std::string root,
                                       std::function<void()> removed)
    : state_(std::make_shared<State>()) {
    state_->mountPoint = std::move(mountPoint);
    state_->root = std::move(root);
    state_->removed = std::move(removed);
}

CDriveRemovalWatch::~CDriveRemovalWatch() {
    Stop();
}

bool CDriveRemovalWatch::Start() {
    State& s = *state_;
    struct stat st {};
    if (::stat(s.root.c_str(), &st) != 0) return false;
    s.rootDevice = st.st_dev;
    s.rootInode = st.st_ino;
    if (!s.mountPoint.empty() && s.fd < 0)
        s.fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (s.stop < 0) s.stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if ((!s.mountPoint.empty() && s.fd < 0) || s.stop < 0) return false;
    thread_ = std::thread([state = state_] {
        state->Run();
        std::lock_guard guard(state->lock);
        state->finished = true;
        state->ended.notify_all();
    });
    return true;
}

void CDriveRemovalWatch::Stop() {
    if (!thread_.joinable()) return;
    State& s = *state_;
    std::unique_lock guard(s.lock);
    s.stopping = true;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(s.stop, &one, sizeof one);
    const bool ended =
        s.ended.wait_for(guard, std::chrono::milliseconds(kStopWaitMs), [&] { return s.finished; });
    guard.unlock();
    if (ended) {
        thread_.join();
    } else {
        thread_.detach();
    }
}

bool CDriveRemovalWatch::State::StillMounted() {
    std::string text;
    char buffer[8192];
    if (::lseek(fd, 0, SEEK_SET) < 0) return true;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return true;  // cannot tell: assume nothing changed
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    for (const std::string& point : MountPointsFromMountInfo(text)) {
        if (point == mountPoint) return true;
    }
    return false;
}

// The drive's folder is still the one the watch started with (deleted, or replaced by
// another folder of the same name, is a removal) and its drive still answers: a stick
// pulled while mounted, or whose driver stopped, stays in the mount table but fails every
// call with ENOTCONN, EIO and the like.
bool CDriveRemovalWatch::State::FolderStillThere() const {
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) {
        return errno != ENOENT && errno != ENOTDIR && errno != EIO &&
               !zkplat::IsDriveGoneErrno(errno);
    }
    return S_ISDIR(st.st_mode) && st.st_dev == rootDevice && st.st_ino == rootInode &&
           zkplat::DriveAnswers(root);
}

// The mount table's descriptor reports a change with POLLPRI; the folder is looked at on
// every change and at least once a second. A removal found after Stop is not reported: the
// window it would go to may be gone.
void CDriveRemovalWatch::State::Run() {
    for (;;) {
        pollfd fds[2] = {{stop, POLLIN, 0}, {fd, POLLPRI, 0}};
        const int n = ::poll(fds, fd >= 0 ? 2 : 1, kFolderCheckMs);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (fds[0].revents & POLLIN) != 0) return;
        const bool mountChanged = fd >= 0 && (fds[1].revents & (POLLPRI | POLLERR)) != 0;
        if ((mountChanged && !StillMounted()) || !FolderStillThere()) {
            std::lock_guard guard(lock);
            if (!stopping && removed) removed();
            return;
        }
    }
}

// ---- The mount table ----------------------------------------------------------------

std::vector<std::string> MountPointsFromMountInfo(std::string_view text) {
    std::vector<std::string> points;
    for (const zkplat::MountInfoLine& line : zkplat::ParseMountInfo(text))
        points.push_back(zkplat::UnescapeMountField(line.mountPoint));
    return points;
}
