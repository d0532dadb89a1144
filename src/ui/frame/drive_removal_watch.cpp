#include "ui/frame/drive_removal_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "platform/mounts.h"

CDriveRemovalWatch::CDriveRemovalWatch(std::string mountPoint, std::string root,
                                       std::function<void()> removed)
    : mountPoint_(std::move(mountPoint)), root_(std::move(root)), removed_(std::move(removed)) {}

CDriveRemovalWatch::~CDriveRemovalWatch() {
    Stop();
}

bool CDriveRemovalWatch::Start() {
    struct stat st {};
    if (::stat(root_.c_str(), &st) != 0) return false;
    rootDevice_ = st.st_dev;
    rootInode_ = st.st_ino;
    if (!mountPoint_.empty()) fd_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if ((!mountPoint_.empty() && fd_ < 0) || stop_ < 0) return false;
    thread_ = std::thread([this] { Run(); });
    return true;
}

void CDriveRemovalWatch::Stop() {
    if (thread_.joinable()) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(stop_, &one, sizeof one);
        thread_.join();
    }
    if (fd_ >= 0) ::close(fd_);
    if (stop_ >= 0) ::close(stop_);
    fd_ = stop_ = -1;
}

bool CDriveRemovalWatch::StillMounted() {
    std::string text;
    char buffer[8192];
    if (::lseek(fd_, 0, SEEK_SET) < 0) return true;
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return true;  // cannot tell: assume nothing changed
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    for (const std::string& point : MountPointsFromMountInfo(text)) {
        if (point == mountPoint_) return true;
    }
    return false;
}

// The drive's folder is still the one the watch started with (deleted, or replaced by
// another folder of the same name, is a removal) and its drive still answers: a stick
// pulled while mounted, or whose driver stopped, stays in the mount table but fails every
// call with ENOTCONN, EIO and the like.
bool CDriveRemovalWatch::FolderStillThere() const {
    struct stat st {};
    if (::stat(root_.c_str(), &st) != 0) {
        return errno != ENOENT && errno != ENOTDIR && errno != EIO &&
               !zkplat::IsDriveGoneErrno(errno);
    }
    return S_ISDIR(st.st_mode) && st.st_dev == rootDevice_ && st.st_ino == rootInode_ &&
           zkplat::DriveAnswers(root_);
}

// The mount table's descriptor reports a change with POLLPRI; the folder is looked at on
// every change and at least once a second.
void CDriveRemovalWatch::Run() {
    for (;;) {
        pollfd fds[2] = {{stop_, POLLIN, 0}, {fd_, POLLPRI, 0}};
        const int n = ::poll(fds, fd_ >= 0 ? 2 : 1, kFolderCheckMs);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (fds[0].revents & POLLIN) != 0) return;
        const bool mountChanged = fd_ >= 0 && (fds[1].revents & (POLLPRI | POLLERR)) != 0;
        if ((mountChanged && !StillMounted()) || !FolderStillThere()) {
            if (removed_) removed_();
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
