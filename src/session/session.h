// The cipher session: every command that moves data into or out of the drive. Adding files
// (encrypting plain files into a folder of the drive, copying or moving files that already
// are containers of the drive), extracting files into a chosen folder, opening files
// (decrypting into the private temporary folder and launching the copies), decrypting files
// for a clipboard copy, and writing changed decrypted copies back into their containers.
//
// Each operation runs its checks and dialogs on the calling (user-interface) thread, then
// walks its files on one worker thread under the modal progress dialog, one file at a time.
// The session reaches the user only through IUserInterface; it also owns the list of
// decrypted copies and the watcher of the temporary folder, and cleans that folder up when
// the program closes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/replace.h"
#include "session/decrypted_copy.h"
#include "session/file_entry.h"
#include "session/reencrypt_watcher.h"
#include "session/user_interface.h"

// String-table ids of the session's titles and messages.
constexpr uint32_t kIdsCouldNotCreateTempFolder = 132;
constexpr uint32_t kIdsDecryptFailed = 133;
constexpr uint32_t kIdsNoTempFolder = 142;
constexpr uint32_t kIdsDecrypting = 143;
constexpr uint32_t kIdsEncrypting = 158;
constexpr uint32_t kIdsAlreadyOpen = 159;
constexpr uint32_t kIdsMediaRemoved = 161;
constexpr uint32_t kIdsMediaRemovedRetry = 162;
constexpr uint32_t kIdsReEncrypting = 163;
constexpr uint32_t kIdsReadOnlyDriveCleanUp = 164;
constexpr uint32_t kIdsCloseRetry = 165;
constexpr uint32_t kIdsFileOpenElsewhere = 166;
constexpr uint32_t kIdsNotEnoughSpace = 174;
constexpr uint32_t kIdsTooManyOpen = 175;
constexpr uint32_t kIdsSameSourceAndTarget = 179;
constexpr uint32_t kIdsOverwriteQuestion = 180;
constexpr uint32_t kIdsMoveFailed = 181;
constexpr uint32_t kIdsCopyFailed = 182;
constexpr uint32_t kIdsEncryptFailed = 183;
constexpr uint32_t kIdsEfsSource = 202;
constexpr uint32_t kIdsEfsDestination = 210;
constexpr uint32_t kIdsNameNotAllowed = 212;
constexpr uint32_t kIdsNoApplicationForType = 220;

// The system error of a launch for which no application is set for the file's type.
constexpr uint32_t kErrorNoAssociation = 1155;

// The life of decrypted copies: a change that could not be written back, a changed copy
// left by an earlier run, a watch that could not be set, and the reasons a write-back gives.
constexpr uint32_t kIdsWriteBackFailed = 241;
constexpr uint32_t kIdsLeftoverChanged = 242;
constexpr uint32_t kIdsWatchFailed = 243;
constexpr uint32_t kIdsReasonDriveGone = 244;
constexpr uint32_t kIdsReasonNoRoom = 245;
constexpr uint32_t kIdsReasonWriteFailed = 246;

// The principal recorded in new files when the personalization asks for a fixed one.
constexpr const char* kFixedPrincipal = "S-1-5-123-501";

// Launches decrypted copies with their applications (the opener). Called on the decrypt
// worker thread for OpenFile, on the user-interface thread for BringToFront.
class ICopyLauncher {
  public:
    virtual ~ICopyLauncher() = default;
    // Launches copyPath, the decrypted copy of originalPath, and records it in copies. A
    // failed launch destroys the copy and gives false (the job stops at that file), with
    // *launchError set to the system error (kErrorNoAssociation: no application is set for
    // the file's type).
    virtual bool OpenFile(const std::string& originalPath, const std::string& copyPath,
                          DecryptedCopyList& copies, uint32_t* launchError) = 0;
    // Brings the window of a copy that is still in use to the front: its recorded window,
    // else the first titled top-level window of its process. False when none was found.
    virtual bool BringToFront(const DecryptedCopy& record) = 0;
};

class CVEVarariSession {
  public:
    enum class SizeMode { kEncrypt, kDecrypt, kPlain };

    // The record shared by an operation, its worker thread and the progress dialog.
    struct Job {
        IProgressReport* progress = nullptr;
        std::function<int(Job& job, IUserInterface& ui)> worker;
        std::vector<FileEntry> files;
        uint32_t counter = 0;
        size_t relativeStart = 0;
        std::string destination;
        // Encrypt jobs.
        std::string password;
        bool move = false;
        // Decrypt jobs.
        bool openAfter = false;
        bool mirror = false;
        // Re-encryption jobs: the copies, and those whose write-back failed with the
        // string id of the reason and the system error.
        std::vector<ChangedCopy> changed;
        struct Failure {
            ChangedCopy copy;
            uint32_t reasonId = 0;
            uint32_t code = 0;
        };
        std::vector<Failure> failures;
        // Encrypt and decrypt jobs, set by their workers: the destination held open, the
        // folders below it that outputs go into (reached without following a link), and
        // the listed folders, below which no source is read through a link.
        std::shared_ptr<const zkplat::HeldFolder> destinationFolder;
        std::unique_ptr<zkplat::OutputFolders> outputFolders;
        std::unique_ptr<zkplat::SourceFolders> sourceFolders;

        ~Job();
        zkafe::IProgressSink* sink() const { return progress; }
    };

    CVEVarariSession();
    ~CVEVarariSession();
    CVEVarariSession(const CVEVarariSession&) = delete;
    CVEVarariSession& operator=(const CVEVarariSession&) = delete;

    // ---- Operations (called on the user-interface thread; ui is the owner of every box).

    // Add Files into a folder of the drive. True when the job ran.
    bool AddFiles(IUserInterface& ui, const std::string& destination);
    // Paste and drop: asks for a password only when some file (folders walked) is plain.
    bool AddFilesFrom(IUserInterface& ui, const std::string& destination,
                      const std::vector<FileEntry>& files, bool move);
    // False only when the drive lacks the room.
    bool EncryptFiles(IUserInterface& ui, const std::string& password,
                      const std::string& destination, const std::vector<FileEntry>& files,
                      bool move);
    // Decrypts into a folder the Decrypt Files dialog chooses. True when the job ran.
    bool ExtractFiles(IUserInterface& ui, const std::vector<FileEntry>& files);
    // Decrypts into the temporary folder and launches each copy. True when the job ran and
    // when nothing was to be done (no container, a copy already open).
    bool OpenFiles(IUserInterface& ui, const std::vector<FileEntry>& files);
    // Decrypts into targetFolder for a clipboard copy; with checkOnly only the checks run.
    bool DecryptFilesForClipboardCopy(IUserInterface& ui, const std::vector<FileEntry>& files,
                                      const std::string& targetFolder, bool checkOnly);
    // Writes changed copies back; one run at a time: copies handed in while a run goes on
    // are queued and written after it. A copy is written once it has settled (no write for
    // a second), and its record takes the state read before the write, so a save made
    // meanwhile is written back by the next run. A failed write-back is shown (the copy is
    // kept). The result is whether the drive had the room.
    bool ReEncryptFiles(IUserInterface& ui, const std::vector<ChangedCopy>& changed);

    // Runs job.worker on a new thread under the progress dialog titled titleId; on cancel
    // signals the cancel event and waits for the worker. False only when no thread could be
    // made.
    bool RunWithProgress(IUserInterface& ui, Job& job, uint32_t titleId, uint32_t count);

    // ---- Workers (on the job's thread) and the per-file steps.

    int EncryptWorker(Job& job, IUserInterface& ui);
    int DecryptWorker(Job& job, IUserInterface& ui);
    int ReEncryptWorker(Job& job, IUserInterface& ui);

    bool CheckIfTheSameEncryptedFile(IUserInterface& ui, const FileEntry& entry,
                                     const std::string& source, const std::string& target,
                                     Job& job);
    bool EncryptFileHelper(IUserInterface& ui, const std::string& source, const std::string& target,
                           Job& job);
    bool CopyFileHelper(IUserInterface& ui, const std::string& source, const std::string& target,
                        bool move);
    bool DecryptFile(IUserInterface& ui, const FileEntry& entry, const std::string& source,
                     const std::string& destinationFolder, Job& job);
    bool ReEncryptFile(IUserInterface& ui, const std::string& copyPath,
                       const std::string& originalPath, Job& job);

    // ---- Checks.

    bool CheckIfSourceFileIsDecryptableEFS(IUserInterface& ui, const std::string& path);
    bool CheckIfDestinationDirectoryIsEFS(IUserInterface& ui, const std::string& folder);
    bool AskIfOverwriteNeeded(IUserInterface& ui, const std::string& target);
    bool IsEnoughFreeSpaceOnDestinationDrive(IUserInterface& ui, const std::string& path,
                                             uint64_t required);

    // Whether the file is a flat container (size test and header probe); with
    // requirePassword its key must also be protected by a password. Layered containers
    // count as plain files.
    static bool IsEncryptedFile(const std::string& path, bool requirePassword);
    // What a folder listing asks of a regular file of `size` bytes, with one open and one
    // read of its start: IsEncryptedFile's answers and the plain size the container
    // records (0 when none can be read). With layeredSize, a file that is no flat
    // container but has a container's size is also read as a layered container for it.
    // fd, when not -1, is the file already open for reading (it stays open).
    struct ListedFile {
        bool encrypted = false;    // IsEncryptedFile without the password requirement
        bool hasPassword = false;  // its key is protected by a password
        uint64_t originalSize = 0;
    };
    static ListedFile ProbeListedFile(const std::string& path, uint64_t size, bool layeredSize,
                                      int fd = -1);
    // The room files need: each file's size scaled for the mode, folders walked.
    // *count (when given) receives the number of files.
    static uint64_t EstimateTotalSize(const std::vector<FileEntry>& files, SizeMode mode,
                                      uint32_t* count = nullptr);
    static uint64_t EstimateFileSize(uint64_t size, SizeMode mode);
    // The bytes available to the caller on the volume of path (its nearest existing folder);
    // 0 when that cannot be asked.
    static uint64_t FreeBytesAvailable(const std::string& path);
    // Where an entry goes: the folder under destination that recreates the part of path from
    // relativeStart on, without its file name.
    static std::string DestinationFolderOf(const std::string& destination, const std::string& path,
                                           size_t relativeStart);
    // The folder under the temporary folder that mirrors the source's folder below the drive
    // root. False when the source lies outside the drive.
    static bool MirrorFolderOf(const std::string& tempFolder, const std::string& driveRoot,
                               const std::string& source, std::string* folder);

    // ---- Decrypted copies, the watcher and the close.

    DecryptedCopyList& Copies() { return copies_; }
    // Reads the copy's current state into its record.
    bool RefreshDecryptedCopy(const std::string& copyPath);
    void SetCopyLauncher(ICopyLauncher* launcher) { launcher_ = launcher; }

    // Starts the watcher on the temporary folder (recursive) and reports what it finds to
    // frame; shut-down of the application module stops it. Without a temporary folder the
    // start goes on (a warning line): Open then answers string 142. 0, or the start-up code
    // 4 when the watcher cannot run on the folder.
    int InitializeReEncryption(IUserInterface& frame);
    CReEncryptWatcher& Watcher() { return watcher_; }
    // The close: writes back every copy that differs from its record, then destroys what is
    // released in the temporary folder with the dialogue for the situation while something
    // is in use. The watcher and the write-backs go on while its boxes are up (except after
    // the drive's removal, when nothing can be written); Continue first writes back every
    // change still pending and names each one that could not be written (box 241). Copies
    // in use (after Continue), copies whose write-back failed and copies the user keeps
    // stay, with their records in the journal. The watcher stops unless the user cancels.
    // Returns whether cancelled.
    bool ProcessClose(IUserInterface& ui, bool mediaRemoved);
    // Copies left by an earlier run (found in the journal at InitializeReEncryption). One
    // still in use (its launched process runs, by the journal's pid and start time, or
    // IsCopyInUse holds it) is adopted: tracked again as any copy, written back on change
    // (the first write-back asks for the password) and released by the same rule; a change
    // it carries from before is offered back first. Of the others, a changed one is offered
    // back (written back with the password asked, or kept as it is) and an unchanged one
    // is wiped.
    void ReconcileLeftovers(IUserInterface& ui);
    // Whether the watcher could not set its watch and scans the copies periodically.
    bool IsWatchDegraded() const { return watcher_.IsScanning(); }

    // Signals the cancel event (the progress dialog's Cancel); the first per-file test of a
    // worker after it consumes it.
    void SignalCancel();
    // Tests and consumes the cancel event without waiting.
    bool TestCancel();

    // Test seam: adjusts the attribute data the workers read for every file before its
    // checks (the encrypted-file bit cannot be set on volumes without fscrypt).
    void SetAttributeHookForTesting(
        std::function<void(const std::string&, FileAttributeData*)> hook) {
        attributeHook_ = std::move(hook);
    }

    // Folders the browsers of the dialogs last showed, and every password that opened a
    // file during this run (never cleared before exit).
    std::string lastAddFolder;
    std::string lastDecryptFolder;
    std::vector<std::string> rememberedPasswords;

  private:
    int RunEncryptEntry(Job& job, IUserInterface& ui, const std::string& path,
                        const FileAttributeData& data);
    int RunDecryptEntry(Job& job, IUserInterface& ui, const std::string& path,
                        const FileAttributeData& data);
    // Creates the folder an entry recreates under the destination; box 184 on failure.
    bool MakeEntryFolder(IUserInterface& ui, const Job& job, const std::string& path);
    // Holds the folder an output of the job goes into (made when missing): below the
    // destination without following a link. A link or a file where it should be, or a folder
    // that cannot be made, is shown with string 184 and the reason; false then.
    bool HoldOutputFolder(IUserInterface& ui, const Job& job, const std::string& folder);
    bool IsAnyFileOpen(const std::vector<FileEntry>& files, DecryptedCopy* record);
    // Writes the copies back (the room test only when asked) and shows every failure. One
    // write-back runs at a time: a call while one runs (from its dialog's event loop) queues
    // the copies, which the running one writes after its own. False only when the room test
    // failed; *allWritten tells whether every copy was written (or needed no writing).
    bool WriteBack(IUserInterface& ui, const std::vector<ChangedCopy>& changed, bool checkRoom,
                   bool* allWritten = nullptr);
    // One write-back job for the copies. The first write-back of an adopted copy asks for
    // its password; one not given is left unwritten.
    bool WriteBackBatch(IUserInterface& ui, const std::vector<ChangedCopy>& changed, bool checkRoom,
                        bool* allWritten);
    // Writes back every listed copy that differs from its record and is not kept.
    void WriteBackPendingChanges(IUserInterface& ui);
    // Takes the records of the journal of an earlier run into the list, as kept copies until
    // ReconcileLeftovers decides (with a pidfd when the launched process still runs).
    void AdoptLeftovers(const std::string& tempFolder);
    // One kept copy of an earlier run: wiped when unchanged and released, tracked again when
    // held, offered back when changed. True when it no longer stands as a kept copy.
    bool ResolveLeftover(IUserInterface& ui, const DecryptedCopy& record);
    // Writes back the released copies of files that hold a change, before they are
    // replaced (a copy left by an earlier run is offered back first). False when one could
    // not be written or is kept.
    bool WriteBackReleasedCopiesOf(IUserInterface& ui, const std::vector<FileEntry>& files);
    // Waits until the copy has had no write for a second; false when the job is cancelled.
    bool WaitUntilSettled(const std::string& copyPath, Job& job);
    // One clean-up pass over the temporary folder: write-backs, then every file that is
    // neither in use nor protected is wiped. The paths still in use are returned.
    std::vector<std::string> CleanUpPass(IUserInterface& ui, const std::string& folder,
                                         IUserInterface* errorsTo);

    int cancelEvent_ = -1;  // eventfd: reading it resets it (automatic reset)
    DecryptedCopyList copies_;
    CReEncryptWatcher watcher_;
    std::atomic<IUserInterface*> frame_{nullptr};
    ICopyLauncher* launcher_ = nullptr;
    std::atomic<bool> reEncrypting_{false};
    // The start found no temporary folder: nothing is opened in this run.
    bool noTempFolder_ = false;
    // Copies handed to ReEncryptFiles while a run goes on, written after it.
    std::mutex pendingLock_;
    std::vector<ChangedCopy> pending_;
    // Copies whose failed write-back the user has been told of during this close.
    std::vector<std::string> toldFailures_;
    // The watcher that the application module's shut-down stops; cleared when the session
    // goes away, so a late shut-down stops nothing.
    std::shared_ptr<std::atomic<CReEncryptWatcher*>> stopHookTarget_;
    std::function<void(const std::string&, FileAttributeData*)> attributeHook_;
};

// The user interface of a close that nobody watches (a termination signal): a question
// gets the answer that keeps what is in use (Continue, No, Cancel for others), progress
// runs without a dialog, and every box goes to the log and to standard error.
class UnattendedUserInterface : public IUserInterface {
  public:
    int MessageBox(uint32_t stringId, uint32_t style,
                   std::span<const zkplat::FmtArg> args) override;
    void ErrorBox(uint32_t stringId, std::span<const zkplat::FmtArg> args) override;
    void ErrorBoxText(std::string_view text) override;
};

extern CVEVarariSession theSession;
