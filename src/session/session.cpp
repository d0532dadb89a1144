// The cipher session's operations: the checks and dialogs on the user-interface thread, the
// progress run with its worker thread and cancel event, the space estimates, the watcher of
// the temporary folder and the clean-up at close. The workers and per-file steps are in
// session_workers.cpp.
#include "session/session.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <system_error>
#include <thread>

#include "app/agent.h"
#include "app/app_module.h"
#include "app/log.h"
#include "engine/password.h"
#include "flatfs/zkfs.h"
#include "layered/entry.h"
#include "platform/file.h"
#include "platform/text.h"
#include "platform/winerror.h"
#include "session/session_internal.h"

namespace fs = std::filesystem;
using namespace session_detail;

CVEVarariSession theSession;

namespace {

// The job as the progress dialog sees it, and the progress the worker sees. The worker
// thread exists before the dialog and waits for Start. Everything the worker reports goes
// to the dialog's progress only while the dialog runs: once the dialog has returned, the
// dialog's objects may be gone, so the worker then gets the final cancelled state and its
// reports go nowhere.
class ProgressRun final : public IProgressJob, public IProgressReport {
  public:
    void Start(IProgressReport& progress, std::function<void()> finished) override {
        std::lock_guard guard(lock_);
        if (state_ != State::kWaiting) return;
        target_ = &progress;
        finished_ = std::move(finished);
        state_ = State::kRunning;
        cv_.notify_all();
    }

    // The worker thread: waits until the dialog starts the job; false when it never will.
    bool WaitForStart() {
        std::unique_lock guard(lock_);
        cv_.wait(guard, [&] { return state_ != State::kWaiting; });
        return state_ == State::kRunning;
    }

    // The dialog closes (and the session again once the dialog has returned).
    void Close(bool cancelled) override {
        std::lock_guard guard(lock_);
        if (state_ == State::kWaiting) state_ = State::kAborted;
        cancelled_ = cancelled;
        target_ = nullptr;
        finished_ = nullptr;
        cv_.notify_all();
    }

    // The worker thread, after the worker returned: lets the dialog close.
    void Finished() {
        std::lock_guard guard(lock_);
        if (finished_) finished_();
        finished_ = nullptr;
    }

    uint32_t ProgressRoutine(uint32_t totalLow, uint32_t totalHigh, uint32_t doneLow,
                             uint32_t doneHigh, const char* name) override {
        std::lock_guard guard(lock_);
        if (target_ != nullptr) {
            return target_->ProgressRoutine(totalLow, totalHigh, doneLow, doneHigh, name);
        }
        return cancelled_ ? 1 : 0;
    }
    void SetCurrentFile(const std::string& name, uint32_t index) override {
        std::lock_guard guard(lock_);
        if (target_ != nullptr) target_->SetCurrentFile(name, index);
    }
    bool IsCancelled() const override {
        std::lock_guard guard(lock_);
        return target_ != nullptr ? target_->IsCancelled() : cancelled_;
    }

  private:
    enum class State { kWaiting, kRunning, kAborted };
    mutable std::mutex lock_;
    std::condition_variable cv_;
    State state_ = State::kWaiting;
    IProgressReport* target_ = nullptr;
    std::function<void()> finished_;
    bool cancelled_ = false;
};

}  // namespace

CVEVarariSession::Job::~Job() {
    zkplat::SecureZero(password.data(), password.size());
}

CVEVarariSession::CVEVarariSession()
    : cancelEvent_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      watcher_(copies_,
               [this](std::vector<ChangedCopy> changed) {
                   if (IUserInterface* frame = frame_.load())
                       frame->OnChangedCopies(std::move(changed));
               }),
      stopHookTarget_(std::make_shared<std::atomic<CReEncryptWatcher*>>(&watcher_)) {}

CVEVarariSession::~CVEVarariSession() {
    stopHookTarget_->store(nullptr);
    watcher_.Stop();
    frame_.store(nullptr);
    for (std::string& password : rememberedPasswords) {
        zkplat::SecureZero(password.data(), password.size());
    }
    if (cancelEvent_ >= 0) ::close(cancelEvent_);
}

void CVEVarariSession::SignalCancel() {
    if (cancelEvent_ < 0) return;
    const uint64_t one = 1;
    ssize_t written;
    do {
        written = ::write(cancelEvent_, &one, sizeof one);
    } while (written < 0 && errno == EINTR);
}

bool CVEVarariSession::TestCancel() {
    if (cancelEvent_ < 0) return false;
    uint64_t value = 0;
    ssize_t got;
    do {
        got = ::read(cancelEvent_, &value, sizeof value);
    } while (got < 0 && errno == EINTR);
    return got == static_cast<ssize_t>(sizeof value) && value != 0;
}

// ---- Checks -----------------------------------------------------------------------------

bool CVEVarariSession::IsEncryptedFile(const std::string& path, bool requirePassword) {
    if (zkafe::IsZkFsFileEncryptedSizeValid(path.c_str()) != 1) return false;
    bool hasPassword = false;
    uint16_t algorithm = 0;
    if (zkafe::IsZkFsFile(path.c_str(), &hasPassword, &algorithm) != 1 &&
        !zkafe::IsLayeredFile(path.c_str(), &hasPassword, nullptr)) {
        return false;
    }
    return !requirePassword || hasPassword;
}

CVEVarariSession::ListedFile CVEVarariSession::ProbeListedFile(const std::string& path,
                                                               uint64_t size, bool layeredSize,
                                                               int fd) {
    ListedFile listed;
    // Both formats end in their trailer: a file of another size is neither, and is not
    // opened.
    if (size % 512 != zkafe::kZkFsTrailerSize) return listed;
    // A file that became a pipe since it was listed must not block.
    zkplat::File own;
    if (fd < 0) {
        own = zkplat::File(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (!own.IsOpen()) return listed;
        fd = own.fd();
    }
    zkafe::ZkFsProbe probe;
    if (zkafe::ProbeZkFsFd(fd, size, &probe) == 1) {
        listed.encrypted = true;
        listed.hasPassword = probe.hasPassword;
        listed.originalSize = probe.originalSize;
        return listed;
    }
    zkafe::LayeredFileInfo info;
    if (layeredSize && zkafe::GetLayeredFileInfoFd(fd, size, path.c_str(), &info)) {
        listed.originalSize = info.originalSize;
    }
    return listed;
}

uint64_t CVEVarariSession::EstimateFileSize(uint64_t size, SizeMode mode) {
    const double bytes = static_cast<double>(size);
    switch (mode) {
        case SizeMode::kEncrypt:
            return static_cast<uint64_t>(bytes * 1.1 + 102400.0);
        case SizeMode::kDecrypt:
            return static_cast<uint64_t>(bytes / 1.1);
        case SizeMode::kPlain:
            break;
    }
    return size;
}

uint64_t CVEVarariSession::EstimateTotalSize(const std::vector<FileEntry>& files, SizeMode mode,
                                             uint32_t* count) {
    uint64_t total = 0;
    uint32_t n = 0;
    EnumFiles(files, nullptr, [&](const std::string&, const FileAttributeData& data, void*) {
        if (IsRegularEntry(data.attributes)) {
            total += EstimateFileSize(data.size, mode);
            ++n;
        }
        return kEnumContinue;
    });
    if (count != nullptr) *count = n;
    return total;
}

uint64_t CVEVarariSession::FreeBytesAvailable(const std::string& path) {
    try {
        fs::path p = fs::absolute(path.empty() ? fs::path(".") : fs::path(path));
        std::error_code ec;
        // The destination may not exist yet: its nearest existing folder is on the volume.
        while (!fs::exists(p, ec) && p.has_relative_path()) p = p.parent_path();
        struct statvfs st {};
        if (::statvfs(p.c_str(), &st) != 0) return 0;
        // Some FUSE file systems (fusefat) report no size at all: their free space is not
        // known, which must not read as a full drive.
        if (st.f_blocks == 0) return UINT64_MAX;
        return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
    } catch (...) {
        return 0;
    }
}

bool CVEVarariSession::IsEnoughFreeSpaceOnDestinationDrive(IUserInterface& ui,
                                                           const std::string& path,
                                                           uint64_t required) {
    const uint64_t available = FreeBytesAvailable(path);
    if (available >= required) return true;
    ui.ShowError(kIdsNotEnoughSpace, required, available);
    theLog.Write(kTagInfo, 75,
                 "[CVEVarariSession::IsEnoughFreeSpaceOnDestinationDrive]* Existing space [%ld "
                 "bytes] is not suffitient for required space [%ld bytes]\n",
                 available, required);
    return false;
}

bool CVEVarariSession::CheckIfSourceFileIsDecryptableEFS(IUserInterface& ui,
                                                         const std::string& path) {
    if (CanCurrentUserDecryptEFSFile(path)) return true;
    theLog.Write(kTagWarning, 50,
                 "[CVEVarariSession::CheckIfSourceFileIsDecryptableEFS]* File [%s] will not be "
                 "encrypted because it is protected by the Microsoft Encrypting File System "
                 "(EFS)\n",
                 path);
    ui.ShowMessage(kIdsEfsSource, kMbOk | kMbIconInformation, path);
    return false;
}

bool CVEVarariSession::CheckIfDestinationDirectoryIsEFS(IUserInterface& ui,
                                                        const std::string& folder) {
    const std::string path = StripTrailingSlashes(folder);
    FileAttributeData data;
    if (!GetFileAttributeData(path, &data)) {
        theLog.Write(kTagWarning, 50,
                     "[CVEVarariSession::CheckIfDestinationDirectoryIsEFS]* Cannot retrived "
                     "destination directory [%s] attributes. Error: %d\n",
                     path, ErrnoCode());
        return true;
    }
    if (attributeHook_) attributeHook_(path, &data);
    if ((data.attributes & zkplat::kFileAttributeEncrypted) == 0) return true;
    theLog.Write(kTagWarning, 50,
                 "[CVEVarariSession::CheckIfDestinationDirectoryIsEFS]* Destination directory "
                 "[%s] is encrypted. Encryption in this directoru is disallowed\n",
                 path);
    ui.ShowMessage(kIdsEfsDestination, kMbOk | kMbIconInformation);
    return false;
}

bool CVEVarariSession::AskIfOverwriteNeeded(IUserInterface& ui, const std::string& target) {
    if (!PathExists(target)) return true;
    if (ui.ShowMessage(kIdsOverwriteQuestion, kMbYesNo | kMbIconQuestion, target) == kIdYes) {
        return true;
    }
    theLog.Write(kTagInfo, 1,
                 "[CVEVarariSession::AskIfOverwriteNeeded]* This folder already contains a file "
                 "named [%s]. User canceled owerwrite\n",
                 target);
    return false;
}

// ---- The progress run -------------------------------------------------------------------

bool CVEVarariSession::RunWithProgress(IUserInterface& ui, Job& job, uint32_t titleId,
                                       uint32_t count) {
    // A cancel that came after the previous job had ended would otherwise stop this one at
    // its first file.
    TestCancel();
    ProgressRun run;
    job.progress = &run;
    std::thread worker;
    std::atomic<bool> ended{false};
    try {
        worker = std::thread([&run, &job, &ui, &ended] {
            // Set last, once everything of the worker is done.
            struct Ended {
                std::atomic<bool>& flag;
                ~Ended() { flag.store(true); }
            } mark{ended};
            // The worker's own unit of work, from its start until it has told the dialog
            // that it ended.
            OperationScope agentScope;
            if (!run.WaitForStart()) return;
            try {
                if (job.worker) job.worker(job, ui);
            } catch (...) {
                theLog.Write(kTagError, 1,
                             "[CVEVarariSession::RunWithProgress]* The worker ended on an "
                             "exception\n");
            }
            run.Finished();
        });
    } catch (const std::system_error&) {
        job.progress = nullptr;
        return false;
    }
    int result = kIdCancel;
    try {
        result = ui.RunWithProgress(run, titleId, count);
    } catch (...) {
        result = kIdCancel;
    }
    run.Close(result == kIdCancel);
    if (result == kIdCancel) SignalCancel();
    // The worker may be asking a question right now: the interface answers it while waiting.
    ui.WaitForWorker([&ended] { return ended.load(); });
    worker.join();
    job.progress = nullptr;
    return true;
}

// ---- Operations -------------------------------------------------------------------------

bool CVEVarariSession::AddFiles(IUserInterface& ui, const std::string& destination) {
    OperationScope agentScope;
    if (!CheckIfDestinationDirectoryIsEFS(ui, destination)) return false;
    std::vector<FileEntry> files;
    std::string password;
    const int answer = ui.AddFilesDialog(lastAddFolder, &files, &password);
    const bool ran =
        answer == kIdOk && !files.empty() && EncryptFiles(ui, password, destination, files, false);
    zkplat::SecureZero(password.data(), password.size());
    return ran;
}

bool CVEVarariSession::AddFilesFrom(IUserInterface& ui, const std::string& destination,
                                    const std::vector<FileEntry>& files, bool move) {
    OperationScope agentScope;
    if (!CheckIfDestinationDirectoryIsEFS(ui, destination)) return false;
    bool anyPlain = false;
    EnumFiles(files, nullptr, [&](const std::string& path, const FileAttributeData& data, void*) {
        if (!IsRegularEntry(data.attributes)) return kEnumContinue;
        if (IsEncryptedFile(path, false)) return kEnumContinue;
        anyPlain = true;
        return kEnumStop;
    });
    std::string password;
    if (anyPlain && ui.SelectPasswordDialog(&password) != kIdOk) {
        zkplat::SecureZero(password.data(), password.size());
        return false;
    }
    const bool ran = EncryptFiles(ui, password, destination, files, move);
    zkplat::SecureZero(password.data(), password.size());
    return ran;
}

bool CVEVarariSession::EncryptFiles(IUserInterface& ui, const std::string& password,
                                    const std::string& destination,
                                    const std::vector<FileEntry>& files, bool move) {
    uint32_t count = 0;
    const uint64_t required = EstimateTotalSize(files, SizeMode::kEncrypt, &count);
    if (!IsEnoughFreeSpaceOnDestinationDrive(ui, theApp.driveRoot, required)) return false;
    if (!password.empty()) zkafe::AddPassword(password.c_str());
    Job job;
    job.worker = [this](Job& j, IUserInterface& u) { return EncryptWorker(j, u); };
    job.files = files;
    job.destination = destination;
    job.password = password;
    job.move = move;
    RunWithProgress(ui, job, kIdsEncrypting, count);
    return true;
}

bool CVEVarariSession::ExtractFiles(IUserInterface& ui, const std::vector<FileEntry>& files) {
    OperationScope agentScope;
    // Folders give the containers below them; files listed directly stay as they are.
    std::vector<FileEntry> list;
    bool anyContainer = false;
    for (const FileEntry& file : files) {
        FileAttributeData data;
        const bool known = GetFileAttributeData(StripTrailingSlashes(file.path), &data);
        if (known && IsFolderEntry(data.attributes)) {
            EnumPath(
                file.path, nullptr,
                [&](const std::string& path, const FileAttributeData& found, void*) {
                    if (IsRegularEntry(found.attributes) && IsEncryptedFile(path, true)) {
                        FileAttributeData clean = found;
                        clean.attributes &= ~kEnumTopLevelFlag;
                        list.push_back({path, clean});
                        anyContainer = true;
                    }
                    return kEnumContinue;
                },
                true);
        } else {
            list.push_back(file);
            if (known && IsRegularEntry(data.attributes) && IsEncryptedFile(file.path, true)) {
                anyContainer = true;
            }
        }
    }
    if (list.empty() || !anyContainer) return false;

    std::string destination;
    if (ui.DecryptFilesDialog(list, lastDecryptFolder, rememberedPasswords, &destination) !=
        kIdOk) {
        return false;
    }
    uint32_t count = 0;
    const uint64_t required = EstimateTotalSize(list, SizeMode::kDecrypt, &count);
    if (!IsEnoughFreeSpaceOnDestinationDrive(ui, destination, required)) return false;
    Job job;
    job.worker = [this](Job& j, IUserInterface& u) { return DecryptWorker(j, u); };
    job.files = std::move(list);
    job.destination = destination;
    return RunWithProgress(ui, job, kIdsDecrypting, count);
}

bool CVEVarariSession::IsAnyFileOpen(const std::vector<FileEntry>& files, DecryptedCopy* record) {
    bool open = false;
    EnumFiles(files, nullptr, [&](const std::string& path, const FileAttributeData& data, void*) {
        if (!IsRegularEntry(data.attributes)) return kEnumContinue;
        uint32_t processId = 0;
        if (copies_.IsFileInDecryptedList(path, &processId, record)) {
            open = true;
            return kEnumStop;
        }
        return kEnumContinue;
    });
    return open;
}

bool CVEVarariSession::OpenFiles(IUserInterface& ui, const std::vector<FileEntry>& files) {
    OperationScope agentScope;
    bool anyContainer = false;
    EnumFiles(files, nullptr, [&](const std::string& path, const FileAttributeData& data, void*) {
        if (IsRegularEntry(data.attributes) && IsEncryptedFile(path, true)) {
            anyContainer = true;
            return kEnumStop;
        }
        return kEnumContinue;
    });
    if (!anyContainer) return true;

    // A released copy that holds a change is written back before a fresh copy replaces it;
    // one that cannot be written back stays, and the user has been told where it is.
    if (!WriteBackReleasedCopiesOf(ui, files)) return true;
    DecryptedCopy record;
    if (IsAnyFileOpen(files, &record)) {
        if (launcher_ == nullptr || !launcher_->BringToFront(record)) {
            ui.ShowError(kIdsAlreadyOpen, record.original.path);
        }
        return true;
    }
    if (copies_.IsFull()) {
        ui.ShowMessage(kIdsTooManyOpen, kMbOk | kMbIconInformation);
        return false;
    }
    const std::string tempFolder = theApp.GetTempFolderPath();
    if (tempFolder.empty()) {
        ui.ShowError(kIdsNoTempFolder);
        return false;
    }
    uint32_t count = 0;
    const uint64_t required = EstimateTotalSize(files, SizeMode::kDecrypt, &count);
    if (!IsEnoughFreeSpaceOnDestinationDrive(ui, tempFolder, required)) return false;
    if (ui.EnterPasswordDialog(files, rememberedPasswords) != kIdOk) return false;

    Job job;
    job.worker = [this](Job& j, IUserInterface& u) { return DecryptWorker(j, u); };
    job.files = files;
    job.destination = tempFolder;
    job.openAfter = true;
    job.mirror = true;
    return RunWithProgress(ui, job, kIdsDecrypting, count);
}

bool CVEVarariSession::ReEncryptFiles(IUserInterface& ui, const std::vector<ChangedCopy>& changed) {
    OperationScope agentScope;
    {
        std::lock_guard guard(pendingLock_);
        for (const ChangedCopy& c : changed) {
            bool queued = false;
            for (const ChangedCopy& p : pending_) queued = queued || p.copy.path == c.copy.path;
            if (!queued) pending_.push_back(c);
        }
    }
    // A run in progress (its dialog's event loop delivered this call) takes them after the
    // copies it is writing.
    if (reEncrypting_.exchange(true)) return true;
    bool room = true;
    for (;;) {
        std::vector<ChangedCopy> batch;
        {
            std::lock_guard guard(pendingLock_);
            batch.swap(pending_);
        }
        if (batch.empty()) break;
        // A copy that is still different from its record when the drive lacks room is found
        // again by the next scan.
        if (!WriteBack(ui, batch, true)) room = false;
    }
    reEncrypting_.store(false);
    return room;
}

// ---- Watcher and close ------------------------------------------------------------------

bool CVEVarariSession::RefreshDecryptedCopy(const std::string& copyPath) {
    OperationScope agentScope;
    return copies_.RefreshDecryptedCopy(copyPath);
}

int CVEVarariSession::InitializeReEncryption(IUserInterface& frame) {
    frame_.store(&frame);
    watcher_.SetWatchLostCallback([this](const std::string& folder) {
        theLog.Write(kTagError, 1,
                     "[CReEncryptWatcher]* The watch of [%s] ended; its copies are compared "
                     "every %d ms instead\n",
                     folder, CDirWatcher::kFallbackScanMs);
        if (IUserInterface* ui = frame_.load()) ui->OnWatchLost(folder);
    });
    const std::string tempFolder = theApp.GetTempFolderPath();
    errno = 0;
    if (tempFolder.empty() || !watcher_.Start(tempFolder, true, 0)) {
        theLog.Write(kTagError, 1,
                     "[ZkCiAppModule::InitializeReEncryption]* Cannot start Watcher: 0x%08x",
                     tempFolder.empty() ? zkplat::kErrorPathNotFound : ErrnoCode());
        return ZkCiAppModule::kStartupReEncryptionFailed;
    }
    if (!watcher_.IsWatching()) {
        theLog.Write(kTagError, 1,
                     "[ZkCiAppModule::InitializeReEncryption]* The folder [%s] cannot be "
                     "watched; its copies are compared every %d ms instead\n",
                     tempFolder, CDirWatcher::kFallbackScanMs);
    }
    AdoptLeftovers(tempFolder);
    copies_.SetJournalPath(JoinPath(tempFolder, kCopyJournalName));
    std::weak_ptr<std::atomic<CReEncryptWatcher*>> target = stopHookTarget_;
    theApp.SetWatcherStopHook([target] {
        if (auto alive = target.lock()) {
            if (CReEncryptWatcher* watcher = alive->load()) watcher->Stop();
        }
    });
    return 0;
}
