#include "session/decrypted_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>

#include "app/log.h"
#include "platform/file.h"
#include "platform/replace.h"
#include "session/file_attributes.h"
#include "session/file_delete.h"
#include "session/file_in_use.h"

namespace {

// Longest window title that is read, in characters.
constexpr size_t kTitleChars = 519;

// Reads field 22 of /proc/PID/stat; 0 for a zombie or a process that is gone.
uint64_t ReadStartTime(pid_t pid) {
    if (pid <= 0) return 0;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text)) return 0;
    // The command name (field 2) may hold spaces and parentheses: the fields go on after
    // its last ')'.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::string_view rest = std::string_view(text).substr(close + 1);
    // Field 3 is the state, field 22 the start time.
    for (int field = 3; field <= 22; ++field) {
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        const size_t end = std::min(rest.find(' '), rest.size());
        const std::string_view value = rest.substr(0, end);
        if (value.empty()) return 0;
        if (field == 3 && (value == "Z" || value == "X" || value == "x")) return 0;
        if (field == 22) {
            uint64_t ticks = 0;
            for (const char c : value) {
                if (c < '0' || c > '9') return 0;
                ticks = ticks * 10 + static_cast<uint64_t>(c - '0');
            }
            return ticks;
        }
        rest.remove_prefix(end);
    }
    return 0;
}

// The score of the process signs.
uint32_t ProcessScore(const ProcessHandle& process, uint32_t processId) {
    // Without a handle the recorded id is not compared, so this case gives exactly 1.
    if (!process.IsValid()) return 1;
    uint32_t score = 0;
    // An ended process has no id any more, as a handle that gives none.
    pid_t id = ProcessHasExited(process.fd()) ? 0 : ProcessIdOf(process.fd());
    // A process reaped between the two calls reads as -1 and is treated like an ended one. For a
    // recorded id of 4321, an ended process scores 2 (ended, and 0 differs from 4321), while a
    // running one with that id scores 0.
    if (id <= 0) {
        id = 0;
        score += 1;
    }
    if (static_cast<uint32_t>(id) != processId) score += 1;
    return score;
}

// Adds the signs of the file itself to status.
void AddFileScore(const std::string& copyPath, CopyStatusResult* status) {
    struct stat st {};
    // Only ENOENT proves the copy is gone. Any other lstat failure falls through to IsCopyInUse,
    // which treats a file it cannot open as in use.
    if (::lstat(copyPath.c_str(), &st) != 0 && errno == ENOENT) {
        status->score += 100;
        status->closed = true;
        return;
    }
    if (IsCopyInUse(copyPath)) return;
    status->score += 1;
    status->closed = true;
}

}  // namespace

ProcessHandle::ProcessHandle(int pidfd) {
    if (pidfd < 0) return;
    // The deleter runs when the last handle sharing the descriptor goes, so copying records never
    // duplicates or closes the pidfd early.
    fd_ = std::shared_ptr<const int>(new int(pidfd), [](const int* fd) {
        ::close(*fd);
        delete fd;
    });
}

ProcessHandle ProcessHandle::Open(pid_t pid) {
    if (pid <= 0) return {};
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd < 0) return {};
    // pidfd_open gives close-on-exec descriptors.
    return ProcessHandle(static_cast<int>(fd));
}

ProcessHandle ProcessHandle::OpenIfStartedAt(pid_t pid, uint64_t startTime) {
    if (startTime == 0 || ReadStartTime(pid) != startTime) return {};
    ProcessHandle handle = Open(pid);
    // The pid may have been given to another process between the two looks: the pidfd must
    // name the one that started then.
    if (!handle.IsValid() || ProcessStartTime(handle) != startTime) return {};
    return handle;
}

uint64_t ProcessStartTime(pid_t pid) {
    return ReadStartTime(pid);
}

uint64_t ProcessStartTime(const ProcessHandle& process) {
    if (!process.IsValid()) return 0;
    const pid_t pid = ProcessIdOf(process.fd());
    const uint64_t ticks = pid > 0 ? ReadStartTime(pid) : 0;
    // Read while the pidfd's process still ran, so the pid was still its own.
    return ticks != 0 && !ProcessHasExited(process.fd()) ? ticks : 0;
}

bool IsProcessRunning(uint32_t pid, uint64_t startTime) {
    if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX) || startTime == 0) return false;
    return ReadStartTime(static_cast<pid_t>(pid)) == startTime;
}

bool ProcessHasExited(int pidfd) {
    // poll ignores a negative descriptor and would report nothing ready, which would read as still
    // running.
    if (pidfd < 0) return true;
    struct pollfd p = {pidfd, POLLIN, 0};
    for (;;) {
        // A pidfd becomes readable when its process ends. The zero timeout makes this a check that
        // does not wait.
        const int ready = ::poll(&p, 1, 0);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return true;  // no longer a process descriptor
        return ready > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
    }
}

pid_t ProcessIdOf(int pidfd) {
    if (pidfd < 0) return 0;
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(pidfd));
    std::string line;
    while (std::getline(info, line)) {
        // A descriptor that is not a pidfd has no such line, so the loop runs out and the result
        // is 0.
        if (line.rfind("Pid:", 0) != 0) continue;
        const char* text = line.c_str() + 4;
        char* end = nullptr;
        errno = 0;
        const long value = std::strtol(text, &end, 10);
        // -1 is let through as the kernel's mark for a reaped process. The upper bound keeps the
        // cast to pid_t exact.
        if (end == text || errno != 0 || value < -1 || value > INT32_MAX) return 0;
        return static_cast<pid_t>(value);
    }
    return 0;
}

CopyStatusResult CopyStatus(const std::string& copyPath, const ProcessHandle& process,
                            uint32_t processId) {
    CopyStatusResult status;
    status.score = ProcessScore(process, processId);
    AddFileScore(copyPath, &status);
    return status;
}

CopyStatusResult CopyStatus(const DecryptedCopy& record, const WindowQuery& windows) {
    CopyStatusResult status;
    if (record.window.window != 0 && windows) {
        std::string title;
        if (!windows(record.window.window, &title)) {
            status.score += 1;
        } else {
            // The live title is cut to the title limit before comparing; otherwise a longer one
            // could never equal a recorded title of at most that length.
            title.resize(Utf8PrefixForChars(title, kTitleChars));
            if (title != record.window.title) status.score += 1;
        }
    }
    status.score += ProcessScore(record.process, record.processId);
    AddFileScore(record.copy.path, &status);
    return status;
}

bool IsLaunchedProcessRunning(const DecryptedCopy& record) {
    if (record.process.IsValid()) return !ProcessHasExited(record.process.fd());
    return IsProcessRunning(record.processId, record.processStartTime);
}

bool IsCopyHeld(const DecryptedCopy& record) {
    return IsLaunchedProcessRunning(record) || IsCopyInUse(record.copy.path);
}

bool HasCopyChanged(const DecryptedCopy& record) {
    FileAttributeData now;
    if (!GetFileAttributeData(record.copy.path, &now)) return false;
    return now.lastWriteTime != record.copy.data.lastWriteTime || now.size != record.copy.data.size;
}

bool WipeReleased(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return !IsCopyInUse(path) && SecureDelete(path);
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return false;
    std::vector<std::string> names;
    while (const struct dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    bool all = true;
    for (const std::string& name : names) all = WipeReleased(path + "/" + name) && all;
    return all && ::rmdir(path.c_str()) == 0;
}

bool IsSamePath(const std::string& a, const std::string& b) {
    // Equal text matches even when the file no longer exists, where equivalent fails. This lets
    // the record of a deleted copy still be found by its path.
    if (a == b) return true;
    std::error_code ec;
    return std::filesystem::equivalent(a, b, ec) && !ec;
}

void DecryptedCopyList::AddDecryptedCopy(const DecryptedCopy& record) {
    std::lock_guard<std::mutex> guard(lock_);
    records_.push_back(record);
    WriteJournalLocked();
}

size_t DecryptedCopyList::DecryptedCopyCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return records_.size();
}

bool DecryptedCopyList::IsFull() const {
    // The lock is taken inside DecryptedCopyCount. Taking it here as well would deadlock, as the
    // mutex is not recursive.
    return DecryptedCopyCount() >= kMaxCopies;
}

std::vector<DecryptedCopy> DecryptedCopyList::SnapshotDecryptedCopies() const {
    std::lock_guard<std::mutex> guard(lock_);
    return records_;
}

bool DecryptedCopyList::RefreshDecryptedCopy(const std::string& copyPath) {
    FileAttributeData data;
    if (!GetFileAttributeData(copyPath, &data)) return false;
    return UpdateRecord(copyPath, [&data](DecryptedCopy& record) { record.copy.data = data; });
}

bool DecryptedCopyList::SetWriteBackFailed(const std::string& copyPath, bool failed) {
    return UpdateRecord(copyPath,
                        [failed](DecryptedCopy& record) { record.writeBackFailed = failed; });
}

bool DecryptedCopyList::UpdateRecord(const std::string& copyPath,
                                     const std::function<void(DecryptedCopy&)>& change) {
    std::lock_guard<std::mutex> guard(lock_);
    bool found = false;
    for (DecryptedCopy& record : records_) {
        if (IsSamePath(record.copy.path, copyPath)) {
            change(record);
            found = true;
        }
    }
    if (found) WriteJournalLocked();
    return found;
}

std::vector<DecryptedCopy> DecryptedCopyList::RecordsOf(const std::string& originalPath) const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<DecryptedCopy> found;
    for (auto it = records_.rbegin(); it != records_.rend(); ++it)
        if (IsSamePath(it->original.path, originalPath)) found.push_back(*it);
    return found;
}

void DecryptedCopyList::SetJournalPath(std::string path) {
    std::lock_guard<std::mutex> guard(lock_);
    journalPath_ = std::move(path);
    WriteJournalLocked();
}

void DecryptedCopyList::WriteJournalLocked() const {
    if (journalPath_.empty()) return;
    std::vector<JournalEntry> entries;
    entries.reserve(records_.size());
    for (const DecryptedCopy& record : records_) {
        entries.push_back({record.original.path, record.copy.path, record.copy.data.size,
                           record.copy.data.lastWriteTime, record.keep, record.processId,
                           record.processStartTime});
    }
    if (!WriteCopyJournal(journalPath_, entries)) {
        theLog.Write("***ERROR***", 1,
                     "[DecryptedCopyList]* Cannot write the journal of decrypted copies [%s]. "
                     "Error: %d\n",
                     journalPath_, errno);
    }
}

std::optional<DecryptedCopy> DecryptedCopyList::FindByOriginal(
    const std::string& originalPath) const {
    std::lock_guard<std::mutex> guard(lock_);
    // The newest record wins when an original was opened more than once. The returned copy shares
    // the pidfd and keeps it open after the record is removed.
    for (auto it = records_.rbegin(); it != records_.rend(); ++it)
        if (IsSamePath(it->original.path, originalPath)) return *it;
    return std::nullopt;
}

std::optional<DecryptedCopy> DecryptedCopyList::FindByCopy(const std::string& copyPath) const {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = records_.rbegin(); it != records_.rend(); ++it)
        if (IsSamePath(it->copy.path, copyPath)) return *it;
    return std::nullopt;
}

bool DecryptedCopyList::RemoveByCopy(const std::string& copyPath) {
    std::lock_guard<std::mutex> guard(lock_);
    for (size_t i = records_.size(); i-- > 0;) {
        if (IsSamePath(records_[i].copy.path, copyPath)) {
            records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(i));
            WriteJournalLocked();
            return true;
        }
    }
    return false;
}

bool DecryptedCopyList::IsFileInDecryptedList(const std::string& originalPath, uint32_t* processId,
                                              DecryptedCopy* record) {
    std::lock_guard<std::mutex> guard(lock_);
    for (size_t i = records_.size(); i-- > 0;) {
        DecryptedCopy& entry = records_[i];
        if (!IsSamePath(entry.original.path, originalPath)) continue;
        const CopyStatusResult status = CopyStatus(entry, windows_);
        // A change that was not written back, and a copy the user keeps, are never
        // destroyed here: the session writes a change back before a copy is replaced.
        bool inUse = status.score < 1 || !status.closed || entry.keep || IsCopyHeld(entry) ||
                     HasCopyChanged(entry);
        if (!inUse) {
            struct stat st {};
            const bool exists = ::lstat(entry.copy.path.c_str(), &st) == 0;
            // Every released copy goes: one left on the disk would stand in the way of the
            // fresh copy of the next Open.
            if (exists) {
                const bool deleted = SecureDelete(entry.copy.path);
                theLog.Write("  <DEBUG>", 75,
                             "[ZkCiAppModule::IsFileInDecryptedList]* SecureDelete of [%s] is "
                             "%s\n",
                             entry.copy.path, deleted ? "SUCCEEDED" : "FAILED");
                // A copy that cannot be destroyed stays listed and counts as in use.
                inUse = !deleted;
            }
        }
        if (inUse) {
            if (processId != nullptr) *processId = entry.processId;
            if (record != nullptr) *record = entry;
            return true;
        }
        records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(i));
        WriteJournalLocked();
    }
    return false;
}

void DecryptedCopyList::SetWindowQuery(WindowQuery query) {
    // The same lock guards the query's use in IsFileInDecryptedList, so a replacement waits for a
    // running check to finish.
    std::lock_guard<std::mutex> guard(lock_);
    windows_ = std::move(query);
}

namespace {

// Version 2 adds the launched process (pid and start time) after the time; version 1
// journals are still read.
constexpr const char* kJournalHeader = "vevarari-copies 2";
constexpr const char* kJournalHeaderV1 = "vevarari-copies 1";

std::string EscapeField(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

bool UnescapeField(std::string_view text, std::string* out) {
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            *out += text[i];
            continue;
        }
        if (++i == text.size()) return false;
        switch (text[i]) {
            case '\\':
                *out += '\\';
                break;
            case 't':
                *out += '\t';
                break;
            case 'n':
                *out += '\n';
                break;
            case 'r':
                *out += '\r';
                break;
            default:
                return false;
        }
    }
    return true;
}

bool ParseNumber(std::string_view text, uint64_t* value) {
    if (text.empty() || text.size() > 20) return false;
    uint64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (v > (UINT64_MAX - digit) / 10) return false;
        v = v * 10 + digit;
    }
    *value = v;
    return true;
}

}  // namespace

bool WriteCopyJournal(const std::string& path, const std::vector<JournalEntry>& entries) {
    if (entries.empty()) return zkplat::RemoveFileIfPresent(path);
    std::string text = std::string(kJournalHeader) + "\n";
    for (const JournalEntry& e : entries) {
        text += e.keep ? "1" : "0";
        text += '\t' + std::to_string(e.size) + '\t' + std::to_string(e.lastWriteTime) + '\t' +
                std::to_string(e.processId) + '\t' + std::to_string(e.processStartTime) + '\t' +
                EscapeField(e.original) + '\t' + EscapeField(e.copy) + '\n';
    }
    const std::string temporary = path + ".new";
    zkplat::File out;
    // The journal is in place when this returns, whatever job runs on this thread.
    const zkplat::ReplacementBatch::Scope direct(nullptr);
    if (!out.CreateReplacing(temporary, 0600) || !out.Write(text.data(), text.size()) ||
        zkplat::FinishReplacement(out, temporary, path) == zkplat::ReplaceOutcome::kFailed) {
        const int error = errno;
        out.Close();
        zkplat::RemoveFileIfPresent(temporary);
        errno = error;
        return false;
    }
    return true;
}

std::vector<JournalEntry> ReadCopyJournal(const std::string& path) {
    std::vector<JournalEntry> entries;
    zkplat::File in;
    if (!in.OpenRead(path)) return entries;
    struct stat st {};
    // Only a regular file of a sane size is read (the folder is private; this guards
    // against a stray special file).
    if (::fstat(in.fd(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (16 << 20))
        return entries;
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    if (!in.Read(text.data(), text.size(), &got)) return entries;
    text.resize(got);
    std::string_view rest = text;
    bool first = true;
    size_t fieldCount = 7;
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (first) {
            first = false;
            if (line == kJournalHeaderV1) {
                fieldCount = 5;
            } else if (line != kJournalHeader) {
                return entries;
            }
            continue;
        }
        std::vector<std::string_view> fields;
        for (std::string_view scan = line;;) {
            const size_t tab = scan.find('\t');
            fields.push_back(scan.substr(0, tab));
            if (tab == std::string_view::npos) break;
            scan = scan.substr(tab + 1);
        }
        if (fields.size() != fieldCount) continue;
        JournalEntry entry;
        // The version 2 fields of the process, between the time and the paths.
        const size_t paths = fieldCount - 2;
        uint64_t processId = 0;
        if (fieldCount == 7 && (!ParseNumber(fields[3], &processId) || processId > UINT32_MAX ||
                                !ParseNumber(fields[4], &entry.processStartTime))) {
            continue;
        }
        entry.processId = static_cast<uint32_t>(processId);
        if ((fields[0] != "0" && fields[0] != "1") || !ParseNumber(fields[1], &entry.size) ||
            !ParseNumber(fields[2], &entry.lastWriteTime) ||
            !UnescapeField(fields[paths], &entry.original) ||
            !UnescapeField(fields[paths + 1], &entry.copy) || entry.copy.empty()) {
            continue;
        }
        entry.keep = fields[0] == "1";
        entries.push_back(std::move(entry));
    }
    return entries;
}
