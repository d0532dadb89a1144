// The decrypted copies of encrypted files that were opened: one record per launched copy,
// the list of them with its lock, and the test whether a copy is still in use. A copy is
// always known by its path, never by an inode: editors that save by writing a new file and
// renaming it over the copy give it a new inode at every save.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "session/file_entry.h"
#include "session/file_in_use.h"

// A process of a launched application: its pidfd, shared by every copy of a record and
// closed with the last of them. An empty handle is a launch that reported no process.
class ProcessHandle {
  public:
    ProcessHandle() = default;
    // Takes ownership of a pidfd.
    explicit ProcessHandle(int pidfd);
    // A pidfd for a running process; empty when it cannot be opened.
    static ProcessHandle Open(pid_t pid);
    // A pidfd for the process pid when it is still the one that started at startTime (its
    // ProcessStartTime): a pid given to another process since is not mistaken for it.
    // Empty when it ended, or when startTime is 0.
    static ProcessHandle OpenIfStartedAt(pid_t pid, uint64_t startTime);

    bool IsValid() const { return fd_ != nullptr; }
    int fd() const { return fd_ ? *fd_ : -1; }
    void Close() { fd_.reset(); }

  private:
    std::shared_ptr<const int> fd_;
};

// One top-level window found for a process. Where no window can be known (a launch
// without a window, a desktop that does not tell), window stays 0 and the texts empty.
struct WindowRecord {
    uint32_t searchMode = 0;  // 0: match by process id; 1: match by program file path
    ProcessHandle process;
    uint32_t processId = 0;
    uint64_t instance = 0;
    uint64_t window = 0;
    uint64_t parent = 0;
    std::string title;
    std::string className;
    std::string modulePath;
};

// One launched copy.
struct DecryptedCopy {
    // The encrypted file on the drive, with its attribute data.
    FileEntry original;
    // The decrypted copy; its attribute data is the copy's last known state: as read after
    // the decryption, then again after each re-encryption.
    FileEntry copy;
    WindowRecord window;
    ProcessHandle process;
    uint32_t processId = 0;
    // When the launched process started (ProcessStartTime), 0 when unknown: with the
    // process id it finds the process again after a restart.
    uint64_t processStartTime = 0;
    // The copy was in use right after the launch.
    bool lockedAtLaunch = false;
    // The last write-back of a change failed; the user was told where the copy is.
    bool writeBackFailed = false;
    // A copy left by an earlier run that the user chose to keep as it is: it is neither
    // written back nor deleted by this run.
    bool keep = false;
    // A copy left by an earlier run and taken back by this one: the password of its
    // original may not be known in this run yet, so its first write-back asks for it.
    bool adopted = false;
};

// The original and the copy of a copy found changed.
struct ChangedCopy {
    FileEntry original;
    FileEntry copy;
};

// What CopyStatus finds: the number of signs that the copy was released, and whether the
// copy is closed (gone, or no longer held by anyone).
struct CopyStatusResult {
    uint32_t score = 0;
    bool closed = false;
};

// Answers for a recorded window whether it still exists and, when it does, its title.
using WindowQuery = std::function<bool(uint64_t window, std::string* title)>;

// The signs of use, each on its own. All go by the path as it stands now.
//
// Whether the process of a pidfd has ended.
bool ProcessHasExited(int pidfd);
// The process id a pidfd refers to: 0 when it cannot be read, -1 once the process has been
// reaped.
pid_t ProcessIdOf(int pidfd);
// When the process started, in clock ticks after the boot (field 22 of /proc/PID/stat): a
// pid with its start time names one process for good. 0 when there is no such process or
// it has ended (a zombie counts as ended).
uint64_t ProcessStartTime(pid_t pid);
// The same for the process of a pidfd; 0 once it has ended.
uint64_t ProcessStartTime(const ProcessHandle& process);
// Whether the process pid that started at startTime still runs; false for a 0 start time.
bool IsProcessRunning(uint32_t pid, uint64_t startTime);
// The one rule for releasing a copy: it is held while its launched process runs (its pidfd,
// or after a restart its pid and start time), or while IsCopyInUse finds it held open,
// locked or announced by an office lock file. A held copy is never deleted. (A launched
// process that handed the document to another one and ended no longer counts; the process
// it was handed to shows by the descriptor it holds or its lock.)
bool IsCopyHeld(const DecryptedCopy& record);
// Whether the launched process of a record still runs, by its pidfd or, without one, by
// its pid and start time.
bool IsLaunchedProcessRunning(const DecryptedCopy& record);
// Whether the copy differs from its recorded state (last-write time or size): a change that
// has not been written back. False when the copy cannot be read.
bool HasCopyChanged(const DecryptedCopy& record);

// The release score of a copy:
// - a recorded window (asked through windows, when given) that no longer exists, or whose
//   title changed: + 1;
// - with a process: + 1 when it has ended, + 1 when the pidfd names another process id
//   than the recorded one; without a process: + 1;
// - the copy gone: + 100 and closed; the copy in use: not closed; otherwise + 1 and closed.
CopyStatusResult CopyStatus(const std::string& copyPath, const ProcessHandle& process = {},
                            uint32_t processId = 0);
CopyStatusResult CopyStatus(const DecryptedCopy& record, const WindowQuery& windows = {});

// Wipes a decrypted file, or a folder of them, leaving alone every file that IsCopyInUse
// finds in use (and the folders that hold one). True when nothing is left.
bool WipeReleased(const std::string& path);

// Whether two paths name the same file: equal, or the same device and inode.
bool IsSamePath(const std::string& a, const std::string& b);

// The list of launched copies. Every operation takes the list's lock; callers work on
// copies of the records.
class DecryptedCopyList {
  public:
    // How many copies may be listed before Open refuses another one.
    static constexpr size_t kMaxCopies = 500;

    void AddDecryptedCopy(const DecryptedCopy& record);
    size_t DecryptedCopyCount() const;
    // Whether Open must refuse a further copy (kMaxCopies or more listed).
    bool IsFull() const;
    std::vector<DecryptedCopy> SnapshotDecryptedCopies() const;
    // Reads the copy's current attribute data and stores it as the state of the record
    // whose copy is that path. False when the file cannot be read or no record has it.
    bool RefreshDecryptedCopy(const std::string& copyPath);
    // The last record of an original, or of a copy path.
    std::optional<DecryptedCopy> FindByOriginal(const std::string& originalPath) const;
    std::optional<DecryptedCopy> FindByCopy(const std::string& copyPath) const;
    // Removes the record of a copy path (its process handle is closed). False when none.
    bool RemoveByCopy(const std::string& copyPath);
    // Marks the copy's last write-back as failed (or not).
    bool SetWriteBackFailed(const std::string& copyPath, bool failed);
    // Changes the record of a copy path in place. False when none has it.
    bool UpdateRecord(const std::string& copyPath,
                      const std::function<void(DecryptedCopy&)>& change);
    // The records of an original, from the last to the first.
    std::vector<DecryptedCopy> RecordsOf(const std::string& originalPath) const;

    // Keeps the journal of the records in this file from now on (empty: none): it is
    // rewritten after every change of the list.
    void SetJournalPath(std::string path);
    const std::string& JournalPath() const { return journalPath_; }

    // Whether a copy of the original is in use. From the last record to the first, each
    // record of the original is asked CopyStatus and IsCopyHeld: one in use gives true with
    // its process id and a copy of it; so does one whose change is not written back or that
    // is kept, which is never destroyed here. A released one is destroyed and removed. A
    // copy that cannot be destroyed stays listed and counts as in use.
    bool IsFileInDecryptedList(const std::string& originalPath, uint32_t* processId,
                               DecryptedCopy* record);

    // How the windows of records are asked about (none: window signs are not counted).
    void SetWindowQuery(WindowQuery query);

  private:
    void WriteJournalLocked() const;

    mutable std::mutex lock_;
    std::vector<DecryptedCopy> records_;
    WindowQuery windows_;
    std::string journalPath_;
};

// One line of the journal: what is needed to find a copy again after a crash, to tell
// whether it changed since it was decrypted or last written back (its size and time then),
// and who was launched on it (pid and start time; 0 when unknown, as in journals of
// earlier versions). Never a password.
struct JournalEntry {
    std::string original;
    std::string copy;
    uint64_t size = 0;
    uint64_t lastWriteTime = 0;
    bool keep = false;
    uint32_t processId = 0;
    uint64_t processStartTime = 0;
};

// The journal's file name inside the temporary folder.
constexpr const char* kCopyJournalName = ".copies.journal";

// Writes the entries (0600, replaced as a whole); an empty list removes the file.
bool WriteCopyJournal(const std::string& path, const std::vector<JournalEntry>& entries);
// Reads the entries, of this version's journal or an earlier one's; lines that do not
// parse are skipped. Empty when there is no journal.
std::vector<JournalEntry> ReadCopyJournal(const std::string& path);
