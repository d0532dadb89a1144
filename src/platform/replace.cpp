#include "platform/replace.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <set>

#include "platform/mounts.h"
#include "platform/winerror.h"

namespace zkplat {

namespace {

constexpr std::string_view kMarker = ".vvtmp-";
constexpr size_t kRandomChars = 6;
// Long names are cut so that the temporary's name stays within the 255-byte limit.
constexpr size_t kNameKept = 200;
// A batch is committed once it holds this many files or bytes: a kill loses no finished
// work beyond that, and the temporaries never need much more room than that.
constexpr size_t kBatchFiles = 1000;
constexpr uint64_t kBatchBytes = 256ull << 20;
// ... and at the latest this long after its first file, so that a drive pulled or a driver
// that dies keeps what was done until a moment before.
constexpr std::chrono::seconds kBatchAge{2};
// A temporary is left over when the process named in it does not run here and it was not
// touched for this long: a stick moves between computers, and a process id alone says
// nothing of a temporary made on another one.
constexpr time_t kStaleAfterSeconds = 5 * 60;
// Up to this many temporaries are flushed one by one; more with one flush of their file
// system.
constexpr size_t kFlushEachUpTo = 2;

thread_local ReplacementBatch* tCurrent = nullptr;

uint64_t NextRandom() {
    // Seeded once from the kernel; names need to be unique, not secret.
    static std::atomic<uint64_t> state = [] {
        uint64_t seed = 0;
        if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != sizeof seed) {
            seed = static_cast<uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ull ^
                   static_cast<uint64_t>(::time(nullptr));
        }
        return seed;
    }();
    uint64_t z = state.fetch_add(0x9E3779B97F4A7C15ull) + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

bool IsAlnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The process id in a temporary's name; 0 when the name is none.
pid_t PidOfTemporary(std::string_view name) {
    if (name.size() < 1 + kMarker.size() + 3 + kRandomChars || name[0] != '.') return 0;
    const size_t marker = name.rfind(kMarker);
    if (marker == std::string_view::npos || marker == 0) return 0;
    std::string_view rest = name.substr(marker + kMarker.size());
    if (rest.size() < kRandomChars + 2) return 0;
    const std::string_view random = rest.substr(rest.size() - kRandomChars);
    if (!std::all_of(random.begin(), random.end(), IsAlnum)) return 0;
    rest.remove_suffix(kRandomChars);
    if (rest.back() != '-') return 0;
    rest.remove_suffix(1);
    if (rest.empty() || rest.size() > 10) return 0;
    uint64_t pid = 0;
    for (char c : rest) {
        if (c < '0' || c > '9') return 0;
        pid = pid * 10 + static_cast<uint64_t>(c - '0');
    }
    return pid > 0 && pid <= 0x7fffffff ? static_cast<pid_t>(pid) : 0;
}

bool ProcessRuns(pid_t pid) {
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

// Flushes a closed temporary's content through a descriptor of its own.
bool SyncFileAt(const std::string& path) {
    File file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.IsOpen() || ::fsync(file.fd()) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    return true;
}

bool RenameInto(const std::string& from, const std::string& to, bool replace) {
    if (replace) return ::rename(from.c_str(), to.c_str()) == 0;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS) return false;
    // The file system cannot refuse for us: look first.
    struct stat existing {};
    if (::lstat(to.c_str(), &existing) == 0) {
        errno = EEXIST;
        return false;
    }
    return ::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace

std::string ReplacementTemporaryFor(const std::string& target) {
    static constexpr char kChars[] =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    uint64_t random = NextRandom();
    char suffix[kRandomChars + 1] = {};
    for (size_t i = 0; i < kRandomChars; ++i) {
        suffix[i] = kChars[random % 62];
        random /= 62;
    }
    const size_t slash = target.find_last_of('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    size_t nameLength = std::min(target.size() - nameStart, kNameKept);
    // Never cut a UTF-8 sequence: some volumes refuse names that are not valid.
    while (nameLength > 0 && nameStart + nameLength < target.size() &&
           (static_cast<unsigned char>(target[nameStart + nameLength]) & 0xC0) == 0x80) {
        --nameLength;
    }
    char tail[48];
    std::snprintf(tail, sizeof tail, "%.*s%d-%s", static_cast<int>(kMarker.size()), kMarker.data(),
                  static_cast<int>(::getpid()), suffix);
    std::string temporary;
    temporary.reserve(nameStart + 1 + nameLength + sizeof tail);
    temporary.append(target, 0, nameStart);
    temporary.push_back('.');
    temporary.append(target, nameStart, nameLength);
    temporary.append(tail);
    return temporary;
}

bool IsReplacementTemporaryName(std::string_view name) {
    return PidOfTemporary(name) != 0;
}

void RemoveStaleTemporaries(const std::string& folder) {
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return;
    DIR* dir = ::fdopendir(dirFd);
    if (dir == nullptr) {
        ::close(dirFd);
        return;
    }
    const pid_t self = ::getpid();
    const time_t now = ::time(nullptr);
    while (const dirent* entry = ::readdir(dir)) {
        const pid_t pid = PidOfTemporary(entry->d_name);
        if (pid == 0 || pid == self || ProcessRuns(pid)) continue;
        struct stat st {};
        if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode) || now - st.st_mtime < kStaleAfterSeconds) {
            continue;
        }
        ::unlinkat(dirFd, entry->d_name, 0);
    }
    ::closedir(dir);
}

ReplaceOutcome FinishReplacement(File& file, const std::string& from, const std::string& to) {
    if (ReplacementBatch* batch = ReplacementBatch::Current()) {
        uint64_t size = 0;
        if (file.IsOpen()) {
            file.Size(&size);
            if (!file.Close()) return ReplaceOutcome::kFailed;
        } else if (!GetFileSizeByPath(from, &size)) {
            return ReplaceOutcome::kFailed;
        }
        batch->Add(from, to, size);
        return ReplaceOutcome::kDone;
    }
    if (!file.IsOpen() && !file.OpenRead(from)) return ReplaceOutcome::kFailed;
    if (!file.Sync() || !file.Close() || !FlushDeviceBehindPath(from)) {
        return ReplaceOutcome::kFailed;
    }
    if (::rename(from.c_str(), to.c_str()) != 0) {
        SetLastErrorFromErrno();
        return ReplaceOutcome::kFailed;
    }
    RemoveStaleTemporaries(FolderOf(to));
    // The target holds the new content now; a folder that cannot be flushed does not undo
    // that.
    return SyncFolderOf(to) && FlushDeviceBehindPath(to) ? ReplaceOutcome::kDone
                                                         : ReplaceOutcome::kDoneFolderNotFlushed;
}

ReplacementBatch::ReplacementBatch(bool replaceExisting) : replaceExisting_(replaceExisting) {}

ReplacementBatch::~ReplacementBatch() {
    Discard();
}

ReplacementBatch::Scope::Scope(ReplacementBatch* batch) : previous_(tCurrent) {
    tCurrent = batch;
}

ReplacementBatch::Scope::~Scope() {
    tCurrent = previous_;
}

ReplacementBatch* ReplacementBatch::Current() {
    return tCurrent;
}

void ReplacementBatch::Add(const std::string& temporary, const std::string& target,
                           uint64_t bytes) {
    const std::string folderPath = FolderOf(target);
    std::lock_guard lock(mutex_);
    // Runs put many files into one folder after another: the last folder first.
    auto folder = std::find_if(folders_.rbegin(), folders_.rend(),
                               [&](const Folder& f) { return f.path == folderPath; });
    if (folder == folders_.rend()) {
        RemoveStaleTemporaries(folderPath);
        Folder seen{folderPath};
        struct stat st {};
        if (::stat(folderPath.c_str(), &st) == 0) {
            seen.device = st.st_dev;
            seen.knownDevice = true;
            if (fileSystems_.find(st.st_dev) == fileSystems_.end()) {
                File fsFile(::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                if (fsFile.IsOpen()) fileSystems_.emplace(st.st_dev, std::move(fsFile));
            }
        }
        folders_.push_back(std::move(seen));
        folder = folders_.rbegin();
    }
    if (entries_.empty()) firstAdded_ = std::chrono::steady_clock::now();
    entries_.push_back(Entry{temporary, target, bytes, folder->device, folder->knownDevice});
    pendingBytes_ += bytes;
}

std::string ReplacementBatch::PendingTemporaryOf(const std::string& target) const {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        if (it->target == target) return it->temporary;
    }
    return {};
}

size_t ReplacementBatch::Pending() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

bool ReplacementBatch::Full() const {
    std::lock_guard lock(mutex_);
    return entries_.size() >= kBatchFiles || pendingBytes_ >= kBatchBytes ||
           (!entries_.empty() && std::chrono::steady_clock::now() - firstAdded_ >= kBatchAge);
}

void ReplacementBatch::FlushTemporaries(std::vector<Entry>& entries, std::vector<Result>& results) {
    if (entries.size() <= kFlushEachUpTo) {
        for (size_t i = 0; i < entries.size(); ++i) {
            if (SyncFileAt(entries[i].temporary)) continue;
            results[i].error = GetLastError();
            results[i].ok = false;
        }
        return;
    }
    // One flush per file system; a file system that cannot be flushed fails its entries.
    std::map<dev_t, uint32_t> failed;
    for (auto& [dev, fsFile] : fileSystems_) {
        if (::syncfs(fsFile.fd()) != 0) failed[dev] = SetLastErrorFromErrno();
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        const dev_t device = entries[i].device;
        const auto found = entries[i].knownDevice ? failed.find(device) : failed.end();
        if (found != failed.end() || !entries[i].knownDevice ||
            fileSystems_.find(device) == fileSystems_.end()) {
            // Not flushed together with the others: on its own, then.
            if (found == failed.end() && SyncFileAt(entries[i].temporary)) continue;
            results[i].error = found != failed.end() ? found->second : GetLastError();
            results[i].ok = false;
        }
    }
}

std::vector<ReplacementBatch::Result> ReplacementBatch::Commit() {
    std::lock_guard lock(mutex_);
    std::vector<Entry> entries;
    entries.swap(entries_);
    pendingBytes_ = 0;
    std::vector<Result> results(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        results[i].target = entries[i].target;
        results[i].ok = true;
    }
    if (entries.empty()) return results;

    FlushTemporaries(entries, results);
    // Where the flushes above stop at the driver, its device is flushed as well: before the
    // renames, so that no name reaches the device before its content.
    FlushDevicesBehind(entries, results, false);
    std::set<std::string> folders;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (results[i].ok) {
            if (RenameInto(entries[i].temporary, entries[i].target, replaceExisting_)) {
                folders.insert(FolderOf(entries[i].target));
                continue;
            }
            results[i].error = errno == EEXIST ? kErrorAlreadyExists : SetLastErrorFromErrno();
            results[i].ok = false;
        }
        ::unlink(entries[i].temporary.c_str());
    }
    std::map<std::string, uint32_t> unflushed;
    for (const std::string& folder : folders) {
        if (!SyncFolder(folder)) unflushed[folder] = GetLastError();
    }
    if (!unflushed.empty()) {
        for (Result& result : results) {
            const auto found = unflushed.find(FolderOf(result.target));
            if (!result.ok || found == unflushed.end()) continue;
            result.folderFlushed = false;
            result.error = found->second;
        }
    }
    FlushDevicesBehind(entries, results, true);
    return results;
}

void ReplacementBatch::FlushDevicesBehind(const std::vector<Entry>& entries,
                                          std::vector<Result>& results, bool renamed) {
    std::map<dev_t, uint32_t> flushed;  // device -> 0 or the error of its flush
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!results[i].ok) continue;
        uint32_t error = 0;
        if (entries[i].knownDevice) {
            auto found = flushed.find(entries[i].device);
            if (found == flushed.end()) {
                const bool ok = FlushDeviceBehind(entries[i].device);
                found = flushed.emplace(entries[i].device, ok ? 0 : GetLastError()).first;
            }
            error = found->second;
        } else if (!FlushDeviceBehindPath(renamed ? entries[i].target : entries[i].temporary)) {
            error = GetLastError();
        }
        if (error == 0) continue;
        if (renamed) {
            // In place already: the flush that failed does not undo that.
            if (results[i].folderFlushed) results[i].error = error;
            results[i].folderFlushed = false;
            continue;
        }
        results[i].ok = false;
        results[i].error = error;
    }
}

void ReplacementBatch::Discard() {
    std::lock_guard lock(mutex_);
    for (const Entry& entry : entries_) ::unlink(entry.temporary.c_str());
    entries_.clear();
    pendingBytes_ = 0;
}

}  // namespace zkplat
