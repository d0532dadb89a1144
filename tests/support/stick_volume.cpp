/*
 * Builds a file system inside an image file, attaches the image to a loop device and lets a FUSE
 * driver mount that device, all by running command-line tools. Make checks the machine, formats
 * the image and calls Mount, which records loopDevice_ and mountPoint_. The other methods work
 * from these two: driver processes are found through the device, the state of the mount through
 * the folder. Signals to the driver stop, resume or kill it, and teardown has to resume a stopped
 * driver before it unmounts.
 */
#include "support/stick_volume.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace zkafe::test {

namespace {

bool OnPath(const std::string& tool) {
    const char* path = std::getenv("PATH");
    // With PATH unset this is ":/usr/sbin:/sbin"; the empty first piece is skipped below.
    std::string dirs = std::string(path ? path : "") + ":/usr/sbin:/sbin";
    std::stringstream in(dirs);
    std::string dir;
    while (std::getline(in, dir, ':')) {
        if (!dir.empty() && ::access((dir + "/" + tool).c_str(), X_OK) == 0) return true;
    }
    return false;
}

// Whether path is a mount point in this process's mount table.
bool IsMountPoint(const std::string& path) {
    // Reading the mount table asks nothing of the mounted file system, so the answer comes even
    // while its driver is stopped or dead.
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::stringstream fields(line);
        std::string id, parent, dev, root, mountPoint;
        // The mount point is the fifth field: "36 35 98:0 / /mnt rw" gives "/mnt". The first four
        // are read only to get past them.
        fields >> id >> parent >> dev >> root >> mountPoint;
        if (mountPoint == path) return true;
    }
    return false;
}

// The process whose command line names source (the image or the loop device it serves).
pid_t FindDaemon(const std::string& source) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        std::string arg;
        // Arguments in cmdline are separated by NUL bytes, so each is compared whole. A process
        // that has ended meanwhile yields none.
        while (std::getline(in, arg, '\0')) {
            if (arg == source) return static_cast<pid_t>(std::stol(name));
        }
    }
    return 0;
}

}  // namespace

const char* StickFormatName(StickFormat format) {
    switch (format) {
        case StickFormat::kFat32:
            return "FAT32";
        case StickFormat::kExfat:
            return "exFAT";
        case StickFormat::kNtfs:
            return "NTFS";
    }
    return "?";
}

// Output is collected in an unlinked temporary file, not a pipe. A driver that stays in the
// background keeps its inherited stdout open, and reading a pipe to its end would then wait for
// that driver to exit.
int RunTool(const std::vector<std::string>& args, std::string* output) {
    std::string log = (std::filesystem::temp_directory_path() / "vv-tool-XXXXXX").string();
    const int logFd = ::mkstemp(log.data());
    if (logFd < 0) return -1;
    ::unlink(log.c_str());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Both streams share one open file description and thus one offset, so neither overwrites the
    // other's text.
    posix_spawn_file_actions_adddup2(&actions, logFd, 1);
    posix_spawn_file_actions_adddup2(&actions, logFd, 2);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The system folders come last on PATH, so that the tools of /usr/sbin are found.
    std::string path = std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "") +
                       ":/usr/sbin:/sbin:/usr/bin:/bin";
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
        // The inherited entry is dropped so that the child sees a single PATH, the extended one
        // added after the loop.
        if (std::string_view(*e).starts_with("PATH=")) continue;
        env.push_back(*e);
    }
    env.push_back(path.data());
    env.push_back(nullptr);
    pid_t pid = -1;
    // The result is an error number, not -1 with errno; pid is meaningful only when it is 0.
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (rc == 0) {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (output != nullptr) {
        output->clear();
        char buf[4096];
        // The child's writes moved the offset that logFd shares, so it goes back to the start
        // before reading.
        ssize_t n;
        ::lseek(logFd, 0, SEEK_SET);
        while ((n = ::read(logFd, buf, sizeof buf)) > 0)
            output->append(buf, static_cast<size_t>(n));
    }
    ::close(logFd);
    if (rc != 0) return -1;
    // A death by signal is also non-zero: SIGKILL, number 9, gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Null has two meanings: with *whyNot set the test may skip, while after a tool's failure *whyNot
// is untouched and a test failure is already recorded. The checks come first, before anything is
// created.
std::unique_ptr<StickVolume> StickVolume::Make(StickFormat format, uint32_t sizeMiB,
                                               std::string* whyNot) {
    if (::geteuid() != 0) {
        *whyNot = "mounting a FUSE volume from an image needs root";
        return nullptr;
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        *whyNot = "/dev/fuse is missing";
        return nullptr;
    }
    std::vector<std::string> tools;
    switch (format) {
        case StickFormat::kFat32:
            tools = {"mkfs.vfat", "losetup", "fusefat"};
            break;
        case StickFormat::kExfat:
            tools = {"mkfs.exfat", "losetup", "mount.exfat-fuse"};
            break;
        case StickFormat::kNtfs:
            tools = {"mkntfs", "losetup", "ntfs-3g"};
            break;
    }
    for (const std::string& tool : tools) {
        if (!OnPath(tool)) {
            *whyNot = tool + " is not installed (scripts/install-deps.sh installs it)";
            return nullptr;
        }
    }
    // The constructor is private, so make_unique cannot reach it. From here on each early return
    // destroys the object, which undoes whatever was set up.
    std::unique_ptr<StickVolume> volume(new StickVolume(format));
    volume->image_ = volume->folder_.File("stick.img");
    {
        std::ofstream(volume->image_, std::ios::binary).close();
        // Widened before the shift, since 4096 MiB is already 2^32 bytes and would overflow 32
        // bits.
        std::filesystem::resize_file(volume->image_, uint64_t{sizeMiB} << 20);
    }
    std::string output;
    int rc = 0;
    switch (format) {
        case StickFormat::kFat32:
            rc = RunTool({"mkfs.vfat", "-F", "32", "-n", "STICK", volume->image_}, &output);
            break;
        case StickFormat::kExfat:
            rc = RunTool({"mkfs.exfat", "-L", "STICK", volume->image_}, &output);
            break;
        case StickFormat::kNtfs:
            rc = RunTool({"mkntfs", "-F", "-Q", "-L", "STICK", volume->image_}, &output);
            break;
    }
    if (rc != 0) {
        ADD_FAILURE() << StickFormatName(format) << ": mkfs failed: " << output;
        return nullptr;
    }
    if (!volume->Mount(false)) return nullptr;
    return volume;
}

bool StickVolume::Mount(bool readOnly) {
    const std::string mountPoint = folder_.File("STICK");
    std::filesystem::create_directory(mountPoint);
    std::string output;
    // Holds output by reference, so the message shows what the latest tool printed.
    const auto fail = [&](const std::string& step) {
        ADD_FAILURE() << StickFormatName(format_) << ": " << step << " failed: " << output;
        return false;
    };
    // Other runs take loop devices at the same time: a device taken between the search and
    // the set-up is tried again.
    int rc = -1;
    for (int attempt = 0; attempt < 10 && rc != 0; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        rc = readOnly ? RunTool({"losetup", "-r", "-f", "--show", image_}, &output)
                      : RunTool({"losetup", "-f", "--show", image_}, &output);
    }
    if (rc != 0) return fail("losetup");
    // Recorded before the driver starts, so that the destructor detaches the device even if
    // mounting fails. "/dev/loop7\n" becomes "/dev/loop7".
    loopDevice_ = output.substr(0, output.find('\n'));
    switch (format_) {
        case StickFormat::kFat32:
            rc = RunTool({"fusefat", "-o", readOnly ? "ro" : "rw+", loopDevice_, mountPoint},
                         &output);
            break;
        case StickFormat::kExfat:
            rc = readOnly
                     ? RunTool({"mount.exfat-fuse", "-o", "ro", loopDevice_, mountPoint}, &output)
                     : RunTool({"mount.exfat-fuse", loopDevice_, mountPoint}, &output);
            break;
        case StickFormat::kNtfs:
            rc = readOnly ? RunTool({"ntfs-3g", "-o", "ro", loopDevice_, mountPoint}, &output)
                          : RunTool({"ntfs-3g", loopDevice_, mountPoint}, &output);
            break;
    }
    if (rc != 0) return fail("the driver");
    // Set only once the driver has started; while it is empty, Mounted is false and Unmount leaves
    // the folder alone.
    mountPoint_ = mountPoint;
    // A FUSE daemon may answer a moment after its mount command returned.
    for (int i = 0; i < 100 && !Mounted(); ++i) {
        // At most 100 waits of 20 ms, two seconds in all.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!Mounted()) return fail("the mount");
    return true;
}

std::vector<pid_t> StickVolume::DriverPids() const {
    // The driver is the process that holds the loop device open (a moment after its start
    // or a fork, two of them may).
    std::vector<pid_t> pids;
    std::error_code ec;
    // Advanced with increment(ec) because the ++ of a range-for throws, and processes come and go
    // during the walk. The inner loop has its own error code, so one unreadable process does not
    // end the search.
    for (auto it = std::filesystem::directory_iterator("/proc", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string pid = it->path().filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code fdError;
        for (auto fd = std::filesystem::directory_iterator(it->path() / "fd", fdError);
             !fdError && fd != std::filesystem::directory_iterator(); fd.increment(fdError)) {
            std::error_code linkError;
            if (std::filesystem::read_symlink(fd->path(), linkError) == loopDevice_) {
                pids.push_back(static_cast<pid_t>(std::stol(pid)));
                // One match is enough; a process holding several descriptors on the device is
                // listed once.
                break;
            }
        }
    }
    return pids;
}

bool StickVolume::KillDriver() {
    // Dead once its mount stops answering (it is not our child: nobody waits for it here).
    const auto answers = [&] {
        struct statvfs st {};
        // ENOTCONN is what the kernel answers for a FUSE mount without its daemon; other errors
        // still count as an answer.
        return ::statvfs(mountPoint_.c_str(), &st) == 0 || errno != ENOTCONN;
    };
    // Killed before the first look: a stopped driver would never answer the look.
    bool killed = false;
    for (int i = 0; i < 1000; ++i) {
        // Searched anew on each pass, so a process forked meanwhile is killed too. kill stands
        // left of || so that it runs even when killed is already true.
        for (const pid_t pid : DriverPids()) killed = ::kill(pid, SIGKILL) == 0 || killed;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!answers()) break;
    }
    // The process is gone and its number may be reused, so ResumeDaemon must not signal it later.
    stoppedDaemon_ = 0;
    if (!killed) ADD_FAILURE() << "no driver to kill for " << loopDevice_;
    return killed && !answers();
}

std::unique_ptr<StickVolume> StickVolume::PulledCopy() const {
    std::unique_ptr<StickVolume> copy(new StickVolume(format_));
    copy->image_ = copy->folder_.File("pulled.img");
    // Taken once, so that exactly the processes stopped here are continued below.
    const std::vector<pid_t> pids = DriverPids();
    for (const pid_t pid : pids) ::kill(pid, SIGSTOP);
    std::error_code ec;
    // Reports through ec instead of throwing, so the drivers are continued even when the copy
    // fails. The new image lies in the copy's own folder and does not depend on this object's
    // lifetime.
    std::filesystem::copy_file(image_, copy->image_, ec);
    for (const pid_t pid : pids) ::kill(pid, SIGCONT);
    if (ec) {
        ADD_FAILURE() << "copying " << image_ << ": " << ec.message();
        return nullptr;
    }
    // Read-only, so that looking at the copy does not change what the pull left.
    if (!copy->Mount(true)) return nullptr;
    return copy;
}

bool StickVolume::Mounted() const {
    return !mountPoint_.empty() && IsMountPoint(mountPoint_);
}

bool StickVolume::Unmount() {
    for (int attempt = 0; attempt < 10 && Mounted(); ++attempt) {
        RunTool({"umount", mountPoint_});
        if (Mounted()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Still busy: detach it now, the kernel lets go when the last user does.
    if (Mounted()) RunTool({"umount", "-l", mountPoint_});
    // The result speaks of the mount alone; a device that could not be detached does not change
    // it.
    const bool gone = !Mounted();
    if (!loopDevice_.empty()) {
        // Tried for about five seconds, as the device can stay in use while the driver shuts down.
        for (int attempt = 0; attempt < 50; ++attempt) {
            if (RunTool({"losetup", "-d", loopDevice_}) == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // Cleared either way, so a second call, such as the destructor's after an explicit
        // Unmount, does not detach a device that may by then serve someone else.
        loopDevice_.clear();
    }
    return gone;
}

bool StickVolume::StopDaemon() {
    const pid_t daemon = FindDaemon(loopDevice_.empty() ? image_ : loopDevice_);
    // The check for 0 matters: kill with pid 0 would stop the test's own process group.
    if (daemon <= 0 || ::kill(daemon, SIGSTOP) != 0) return false;
    stoppedDaemon_ = daemon;
    return true;
}

void StickVolume::ResumeDaemon() {
    if (stoppedDaemon_ > 0) ::kill(stoppedDaemon_, SIGCONT);
    stoppedDaemon_ = 0;
}

StickVolume::~StickVolume() {
    // Resumed first, because a stopped driver cannot answer requests that unmounting may cause.
    // folder_ is destroyed after this body, so the image and mount folder are removed only after
    // the unmount.
    ResumeDaemon();
    Unmount();
}

}  // namespace zkafe::test
