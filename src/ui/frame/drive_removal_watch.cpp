#include "ui/frame/drive_removal_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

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
// another folder of the same name, is a removal).
bool CDriveRemovalWatch::FolderStillThere() const {
    struct stat st {};
    if (::stat(root_.c_str(), &st) != 0) return errno != ENOENT && errno != ENOTDIR;
    return S_ISDIR(st.st_mode) && st.st_dev == rootDevice_ && st.st_ino == rootInode_;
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
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        // Fields: id, parent id, major:minor, root, mount point, ...
        size_t field = 0;
        size_t pos = 0;
        while (field < 4 && pos < line.size()) {
            pos = line.find(' ', pos);
            if (pos == std::string_view::npos) break;
            ++pos;
            ++field;
        }
        if (field < 4 || pos >= line.size()) continue;
        const size_t stop = line.find(' ', pos);
        const std::string_view raw =
            line.substr(pos, stop == std::string_view::npos ? std::string_view::npos : stop - pos);
        // Blanks, tabs, newlines and backslashes are written as three octal digits.
        std::string point;
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '\\' && raw.size() - i >= 4 && raw[i + 1] >= '0' && raw[i + 1] <= '3' &&
                raw[i + 2] >= '0' && raw[i + 2] <= '7' && raw[i + 3] >= '0' && raw[i + 3] <= '7') {
                point += static_cast<char>(((raw[i + 1] - '0') << 6) | ((raw[i + 2] - '0') << 3) |
                                           (raw[i + 3] - '0'));
                i += 3;
            } else {
                point += raw[i];
            }
        }
        points.push_back(std::move(point));
    }
    return points;
}
