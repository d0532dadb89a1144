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
#include <optional>
#include <unordered_map>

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

// A file we made: its folder, its name there and its identity.
struct MadeFile {
    std::shared_ptr<const HeldFolder> folder;
    std::string name;
    dev_t device = 0;
    ino_t inode = 0;
};

std::mutex gMadeMutex;
std::unordered_map<std::string, MadeFile> gMade;  // temporaries by the path they were made at

std::mutex gOutputFoldersMutex;
std::vector<const OutputFolders*> gOutputFolders;

std::optional<MadeFile> FindMade(const std::string& path, bool take) {
    std::lock_guard lock(gMadeMutex);
    const auto found = gMade.find(path);
    if (found == gMade.end()) return std::nullopt;
    MadeFile made = found->second;
    if (take) gMade.erase(found);
    return made;
}

// A temporary that was not made by CreateOutputFile: the regular file that stands at path
// now, reached through its folder.
std::optional<MadeFile> DescribeFile(const std::string& path) {
    MadeFile made{FolderForOutput(FolderOf(path)), std::string(NameOf(path))};
    if (!made.folder) return std::nullopt;
    struct stat st {};
    if (::fstatat(made.folder->fd(), made.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        SetLastErrorFromErrno();
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        SetLastError(kErrorOutputSwapped);
        return std::nullopt;
    }
    made.device = st.st_dev;
    made.inode = st.st_ino;
    return made;
}

bool IsFileMade(const struct stat& st, dev_t device, ino_t inode) {
    return S_ISREG(st.st_mode) && st.st_dev == device && st.st_ino == inode;
}

// Whether `name` in folder is still the file of that identity.
bool StillMade(const HeldFolder& folder, const std::string& name, dev_t device, ino_t inode) {
    struct stat st {};
    return ::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           IsFileMade(st, device, inode);
}

// Opens `name` in folder for reading, only while it is the file of that identity.
File OpenMade(const HeldFolder& folder, const std::string& name, dev_t device, ino_t inode) {
    File file(::openat(folder.fd(), name.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.IsOpen()) {
        // Gone, or a link where it was: someone else's doing either way.
        if (errno == ELOOP || errno == ENOENT) {
            SetLastError(kErrorOutputSwapped);
        } else {
            SetLastErrorFromErrno();
        }
        return file;
    }
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0 || !IsFileMade(st, device, inode)) {
        SetLastError(kErrorOutputSwapped);
        return File();
    }
    return file;
}

// Removes `name` from folder while it is still the file of that identity.
void RemoveIfMade(const HeldFolder& folder, const std::string& name, dev_t device, ino_t inode) {
    if (StillMade(folder, name, device, inode)) ::unlinkat(folder.fd(), name.c_str(), 0);
}

// Flushes a held folder; a file system that cannot flush a folder on its own says so with
// EINVAL and counts as done.
bool SyncHeldFolder(const HeldFolder& folder) {
    if (::fsync(folder.fd()) != 0 && errno != EINVAL) {
        SetLastErrorFromErrno();
        return false;
    }
    return true;
}

// Renames the temporary `from` over `to`, both in folder, when the temporary is still the
// file written; afterwards `to` must be that file, else what stands there is removed. 0 or
// the Win32 code of the failure.
uint32_t RenameMade(const HeldFolder& folder, const std::string& from, const std::string& to,
                    dev_t device, ino_t inode, bool replace) {
    if (!StillMade(folder, from, device, inode)) return kErrorOutputSwapped;
    const int fd = folder.fd();
    if (replace) {
        if (::renameat(fd, from.c_str(), fd, to.c_str()) != 0) return Win32FromErrno(errno);
    } else if (::renameat2(fd, from.c_str(), fd, to.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST) return kErrorAlreadyExists;
        if (errno != EINVAL && errno != ENOSYS) return Win32FromErrno(errno);
        // The file system cannot refuse for us: look first.
        struct stat existing {};
        if (::fstatat(fd, to.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
            return kErrorAlreadyExists;
        }
        if (::renameat(fd, from.c_str(), fd, to.c_str()) != 0) return Win32FromErrno(errno);
    }
    struct stat now {};
    if (::fstatat(fd, to.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return kErrorOutputSwapped;
    if (IsFileMade(now, device, inode)) return 0;
    // Not ours: either the temporary was swapped between the look and the rename, or another
    // writer put its finished file over ours right after. No run reports this as its output.
    // A link or any other non-regular file is someone's plant and goes; a regular file may
    // be another writer's whole output and stays.
    if (!S_ISREG(now.st_mode)) ::unlinkat(fd, to.c_str(), 0);
    return kErrorOutputSwapped;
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
    if (const auto held = HeldFolder::Open(folder)) RemoveStaleTemporaries(*held);
}

void RemoveStaleTemporaries(const HeldFolder& folder) {
    // A listing position of its own: the held descriptor may be listed elsewhere meanwhile.
    const int dirFd = ::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
        if (::fstatat(folder.fd(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode) || now - st.st_mtime < kStaleAfterSeconds) {
            continue;
        }
        ::unlinkat(folder.fd(), entry->d_name, 0);
    }
    ::closedir(dir);
}

OutputFolders::OutputFolders() {
    std::lock_guard lock(gOutputFoldersMutex);
    gOutputFolders.push_back(this);
}

OutputFolders::~OutputFolders() {
    std::lock_guard lock(gOutputFoldersMutex);
    std::erase(gOutputFolders, this);
}

void OutputFolders::Hold(std::shared_ptr<const HeldFolder> folder) {
    const std::string path = folder->path();
    Hold(path, std::move(folder));
}

void OutputFolders::Hold(const std::string& path, std::shared_ptr<const HeldFolder> folder) {
    std::lock_guard lock(mutex_);
    folders_[path] = std::move(folder);
}

std::shared_ptr<const HeldFolder> OutputFolders::HoldBelow(
    const std::shared_ptr<const HeldFolder>& root, const std::string& path, bool create,
    FolderWalkFailure* failure, mode_t mode) {
    const std::optional<std::string> below = PathBelow(root->path(), path);
    if (!below) {
        *failure = FolderWalkFailure{FolderWalkFailure::Kind::kError, path, kErrorInvalidParameter};
        return nullptr;
    }
    auto held = OpenFolderBelow(root, *below, create, failure, mode);
    if (held) Hold(path, held);
    return held;
}

std::shared_ptr<const HeldFolder> OutputFolders::Find(const std::string& path) {
    std::lock_guard lock(gOutputFoldersMutex);
    for (auto it = gOutputFolders.rbegin(); it != gOutputFolders.rend(); ++it) {
        std::lock_guard own((*it)->mutex_);
        const auto found = (*it)->folders_.find(path);
        if (found != (*it)->folders_.end()) return found->second;
    }
    return nullptr;
}

std::shared_ptr<const HeldFolder> FolderForOutput(const std::string& path) {
    if (auto held = OutputFolders::Find(path)) return held;
    return HeldFolder::Open(path);
}

bool CreateOutputFile(const std::string& path, mode_t mode, File* file) {
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    *file = File();
    const std::shared_ptr<const HeldFolder> folder = FolderForOutput(FolderOf(path));
    if (!folder) return false;
    const std::string name(NameOf(path));
    // A temporary's name is fresh: whatever stands there is not ours to remove (it could be
    // the very file being read), and no look at the name is needed before making it.
    const bool temporary = IsReplacementTemporaryName(name);
    for (int attempt = 0; attempt < 2 && !file->IsOpen(); ++attempt) {
        *file = File(::openat(folder->fd(), name.c_str(), kFlags, mode));
        if (file->IsOpen() || errno != EEXIST || attempt > 0 || temporary) break;
        // Replace an old file or a link of that name, never what a link points to.
        struct stat st {};
        if (::fstatat(folder->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) break;
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            break;
        }
        if (::unlinkat(folder->fd(), name.c_str(), 0) != 0 && errno != ENOENT) break;
    }
    if (!file->IsOpen()) {
        SetLastErrorFromErrno();
        return false;
    }
    struct stat st {};
    if (temporary && ::fstat(file->fd(), &st) == 0) {
        std::lock_guard lock(gMadeMutex);
        gMade[path] = MadeFile{folder, name, st.st_dev, st.st_ino};
    }
    return true;
}

bool OpenOutput(const std::string& path, File* file) {
    *file = File();
    const std::shared_ptr<const HeldFolder> folder = FolderForOutput(FolderOf(path));
    if (!folder) return false;
    *file = File(::openat(folder->fd(), std::string(NameOf(path)).c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!file->IsOpen() || ::fstat(file->fd(), &st) != 0) {
        SetLastErrorFromErrno();
        *file = File();
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        SetLastError(kErrorAccessDenied);
        *file = File();
        return false;
    }
    return true;
}

bool RemoveMadeTemporary(const std::string& path) {
    const std::optional<MadeFile> made = FindMade(path, true);
    if (!made) return false;
    RemoveIfMade(*made->folder, made->name, made->device, made->inode);
    return true;
}

ReplaceOutcome FinishReplacement(File& file, const std::string& from, const std::string& to) {
    if (FolderOf(from) != FolderOf(to)) {
        SetLastError(kErrorInvalidParameter);
        return ReplaceOutcome::kFailed;
    }
    std::optional<MadeFile> made = FindMade(from, false);
    if (!made) made = DescribeFile(from);
    if (!made) return ReplaceOutcome::kFailed;
    if (!file.IsOpen()) {
        file = OpenMade(*made->folder, made->name, made->device, made->inode);
        if (!file.IsOpen()) return ReplaceOutcome::kFailed;
    }
    const std::string targetName(NameOf(to));
    ReplacementBatch* batch = ReplacementBatch::Current();
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) {
        SetLastErrorFromErrno();
        return ReplaceOutcome::kFailed;
    }
    if (!IsFileMade(st, made->device, made->inode)) {
        SetLastError(kErrorOutputSwapped);
        return ReplaceOutcome::kFailed;
    }
    if (batch != nullptr) {
        if (batch->newFileMask_) {
            const mode_t wanted = ((st.st_mode & S_IWUSR) ? 0666 : 0444) & ~*batch->newFileMask_;
            // A volume without modes of its own (fusefat answers ENOSYS) keeps what it has.
            if ((st.st_mode & 07777) != wanted) ::fchmod(file.fd(), wanted);
        }
        // The content starts on its way to the disk now, on the thread that wrote it, so that
        // the batch's one flush at its commit finds little left to write.
        ::sync_file_range(file.fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
        if (!file.Close()) return ReplaceOutcome::kFailed;
        FindMade(from, true);
        batch->AddEntry(ReplacementBatch::Entry{from, to, static_cast<uint64_t>(st.st_size),
                                                made->folder, made->name, targetName, made->device,
                                                made->inode});
        return ReplaceOutcome::kDone;
    }
    if (!file.Sync() || !file.Close() || !FlushDeviceBehind(made->folder->device())) {
        return ReplaceOutcome::kFailed;
    }
    if (const uint32_t error =
            RenameMade(*made->folder, made->name, targetName, made->device, made->inode, true);
        error != 0) {
        SetLastError(error);
        return ReplaceOutcome::kFailed;
    }
    FindMade(from, true);
    RemoveStaleTemporaries(*made->folder);
    // The target holds the new content now; a folder that cannot be flushed does not undo
    // that.
    return SyncHeldFolder(*made->folder) && FlushDeviceBehind(made->folder->device())
               ? ReplaceOutcome::kDone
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

void ReplacementBatch::GiveNewFileMode(mode_t mask) {
    newFileMask_ = mask;
}

void ReplacementBatch::Add(const std::string& temporary, const std::string& target,
                           uint64_t bytes) {
    std::optional<MadeFile> made = FindMade(temporary, true);
    if (!made) made = DescribeFile(temporary);
    Entry entry;
    entry.temporary = temporary;
    entry.target = target;
    entry.bytes = bytes;
    if (made && FolderOf(temporary) == FolderOf(target)) {
        entry.folder = made->folder;
        entry.temporaryName = made->name;
        entry.targetName = NameOf(target);
        entry.device = made->device;
        entry.inode = made->inode;
    }
    AddEntry(std::move(entry));
}

void ReplacementBatch::AddEntry(Entry entry) {
    std::lock_guard lock(mutex_);
    // Runs put many files into one folder after another: the last folder first.
    const HeldFolder* folder = entry.folder.get();
    if (folder != nullptr &&
        std::find(folders_.rbegin(), folders_.rend(), folder) == folders_.rend()) {
        RemoveStaleTemporaries(*folder);
        folders_.push_back(folder);
        keptFolders_.push_back(entry.folder);
        fileSystems_.emplace(folder->device(), entry.folder);
    }
    if (entries_.empty()) firstAdded_ = std::chrono::steady_clock::now();
    pendingBytes_ += entry.bytes;
    entries_.push_back(std::move(entry));
}

std::string ReplacementBatch::PendingTemporaryOf(const std::string& target) const {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        if (it->target == target) return it->temporary;
    }
    return {};
}

bool ReplacementBatch::OpenPending(const std::string& target, File* file) const {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        if (it->target != target || !it->folder) continue;
        *file = OpenMade(*it->folder, it->temporaryName, it->device, it->inode);
        return file->IsOpen();
    }
    SetLastError(kErrorFileNotFound);
    return false;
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

void ReplacementBatch::FlushTemporaries(
    std::vector<Entry>& entries, std::vector<Result>& results,
    const std::map<dev_t, std::shared_ptr<const HeldFolder>>& fileSystems) {
    // Flushes one temporary through a descriptor of its own.
    const auto syncOne = [](const Entry& entry) {
        File file = OpenMade(*entry.folder, entry.temporaryName, entry.device, entry.inode);
        return file.IsOpen() && file.Sync();
    };
    if (entries.size() <= kFlushEachUpTo) {
        for (size_t i = 0; i < entries.size(); ++i) {
            if (!results[i].ok || syncOne(entries[i])) continue;
            results[i].error = GetLastError();
            results[i].ok = false;
        }
        return;
    }
    // One flush per file system; a file system that cannot be flushed fails its entries.
    std::map<dev_t, uint32_t> failed;
    for (const auto& [dev, folder] : fileSystems) {
        if (::syncfs(folder->fd()) != 0) failed[dev] = SetLastErrorFromErrno();
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!results[i].ok) continue;
        const auto found = failed.find(entries[i].device);
        if (found == failed.end() && fileSystems.count(entries[i].device) != 0) continue;
        // Not flushed together with the others: on its own, then.
        if (found == failed.end() && syncOne(entries[i])) continue;
        results[i].error = found != failed.end() ? found->second : GetLastError();
        results[i].ok = false;
    }
}

std::vector<ReplacementBatch::Result> ReplacementBatch::Commit() {
    return Commit(Take());
}

ReplacementBatch::Taken ReplacementBatch::Take() {
    std::lock_guard lock(mutex_);
    Taken taken;
    taken.entries_.swap(entries_);
    pendingBytes_ = 0;
    return taken;
}

std::vector<ReplacementBatch::Result> ReplacementBatch::Commit(Taken taken) {
    std::vector<Entry>& entries = taken.entries_;
    // The file systems seen so far: every taken entry's is among them.
    std::map<dev_t, std::shared_ptr<const HeldFolder>> fileSystems;
    {
        std::lock_guard lock(mutex_);
        fileSystems = fileSystems_;
    }
    std::vector<Result> results(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        results[i].target = entries[i].target;
        results[i].ok = entries[i].folder != nullptr;
        // A temporary that could not be told from a link when it was added.
        if (!results[i].ok) results[i].error = kErrorOutputSwapped;
    }
    if (entries.empty()) return results;

    FlushTemporaries(entries, results, fileSystems);
    // Where the flushes above stop at the driver, its device is flushed as well: before the
    // renames, so that no name reaches the device before its content.
    FlushDevicesBehind(entries, results, false);
    std::vector<const HeldFolder*> folders;
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& entry = entries[i];
        if (!entry.folder) continue;
        if (results[i].ok) {
            const uint32_t error = RenameMade(*entry.folder, entry.temporaryName, entry.targetName,
                                              entry.device, entry.inode, replaceExisting_);
            if (error == 0) {
                if (std::find(folders.begin(), folders.end(), entry.folder.get()) ==
                    folders.end()) {
                    folders.push_back(entry.folder.get());
                }
                continue;
            }
            results[i].error = error;
            results[i].ok = false;
        }
        RemoveIfMade(*entry.folder, entry.temporaryName, entry.device, entry.inode);
    }
    std::map<const HeldFolder*, uint32_t> unflushed;
    for (const HeldFolder* folder : folders) {
        if (!SyncHeldFolder(*folder)) unflushed[folder] = GetLastError();
    }
    if (!unflushed.empty()) {
        for (size_t i = 0; i < entries.size(); ++i) {
            const auto found = unflushed.find(entries[i].folder.get());
            if (!results[i].ok || found == unflushed.end()) continue;
            results[i].folderFlushed = false;
            results[i].error = found->second;
        }
    }
    FlushDevicesBehind(entries, results, true);
    return results;
}

void ReplacementBatch::FlushDevicesBehind(const std::vector<Entry>& entries,
                                          std::vector<Result>& results, bool renamed) {
    std::map<dev_t, uint32_t> flushed;  // device -> 0 or the error of its flush
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!results[i].ok || !entries[i].folder) continue;
        const dev_t device = entries[i].folder->device();
        auto found = flushed.find(device);
        if (found == flushed.end()) {
            const bool ok = FlushDeviceBehind(device);
            found = flushed.emplace(device, ok ? 0 : GetLastError()).first;
        }
        const uint32_t error = found->second;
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
    for (const Entry& entry : entries_) {
        if (entry.folder) {
            RemoveIfMade(*entry.folder, entry.temporaryName, entry.device, entry.inode);
        }
    }
    entries_.clear();
    pendingBytes_ = 0;
}

}  // namespace zkplat
