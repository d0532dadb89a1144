// The cipher session's operations, run on the user-interface thread: the dialogs and
// checks of each command, then its job under the progress dialog; the life of the session
// with its cancel event, and the start of the watcher of the temporary folder. The checks
// are in session_checks.cpp, the progress run in session_progress.cpp, the workers and
// per-file steps in session_workers.cpp, the write-backs and the close in
// session_copies.cpp.
#include "session/session.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include "app/agent.h"
#include "app/app_module.h"
#include "app/log.h"
#include "engine/password.h"
#include "platform/text.h"
#include "platform/winerror.h"
#include "session/file_attributes.h"
#include "session/file_enum.h"
#include "session/session_internal.h"

using namespace session_detail;

// Constructed before main runs, so the constructor must not count on globals of other source
// files, such as theApp, being ready.
CVEVarariSession theSession;

CVEVarariSession::CVEVarariSession()
    : cancelEvent_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      watcher_(copies_,
               [this](std::vector<ChangedCopy> changed) {
                   // Runs on the watcher thread. The frame is read anew for each notification, and
                   // while it is null the changed copies found are dropped here.
                   if (IUserInterface* frame = frame_.load())
                       frame->OnChangedCopies(std::move(changed));
               }),
      stopHookTarget_(std::make_shared<std::atomic<CReEncryptWatcher*>>(&watcher_)) {}

CVEVarariSession::~CVEVarariSession() {
    // The order matters. The cell is cleared first, so that a stop hook called from now on finds
    // no watcher. The watcher is stopped next, because its callbacks use frame_ and the other
    // members, and only then is the frame let go.
    stopHookTarget_->store(nullptr);
    watcher_.Stop();
    frame_.store(nullptr);
    for (std::string& password : rememberedPasswords) {
        // Destroying a string frees its memory without clearing it, so the bytes are overwritten
        // while they still belong to the string.
        zkplat::SecureZero(password.data(), password.size());
    }
    // The descriptor is -1 when eventfd failed in the constructor.
    if (cancelEvent_ >= 0) ::close(cancelEvent_);
}

// ---- Operations -------------------------------------------------------------------------

bool CVEVarariSession::AddFiles(IUserInterface& ui, const std::string& destination) {
    OperationScope agentScope;
    if (!CheckIfDestinationDirectoryIsEFS(ui, destination)) return false;
    std::vector<FileEntry> files;
    std::string password;
    const int answer = ui.AddFilesDialog(lastAddFolder, &files, &password);
    // The encryption starts only for a confirmed dialog with at least one file. The result is kept
    // in a variable so that the password is wiped on each of these outcomes, a cancelled dialog
    // included.
    const bool ran =
        answer == kIdOk && !files.empty() && EncryptFiles(ui, password, destination, files, false);
    zkplat::SecureZero(password.data(), password.size());
    return ran;
}

bool CVEVarariSession::AddFilesFrom(IUserInterface& ui, const std::string& destination,
                                    const std::vector<FileEntry>& files, bool move) {
    OperationScope agentScope;
    if (!CheckIfDestinationDirectoryIsEFS(ui, destination)) return false;
    // The password is asked for only when a plain file is among the entries, and the search ends
    // at the first one. Three containers and one plain file give one dialog; three containers
    // alone give none, and EncryptFiles then gets an empty password.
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
    // The estimate also fills count, which the progress run below needs, so it has to come before
    // the job.
    const uint64_t required = EstimateTotalSize(files, SizeMode::kEncrypt, &count);
    if (!IsEnoughFreeSpaceOnDestinationDrive(ui, theApp.driveRoot, required)) return false;
    // An empty password means that the caller found nothing to ask one for, so none is registered.
    if (!password.empty()) zkafe::AddPassword(password.c_str());
    Job job;
    job.worker = [this](Job& j, IUserInterface& u) { return EncryptWorker(j, u); };
    job.files = files;
    job.destination = destination;
    job.password = password;
    job.move = move;
    // The outcome of the run is not passed on: true tells the caller that the job was run, false
    // that room was lacking.
    RunWithProgress(ui, job, kIdsEncrypting, count);
    return true;
}

bool CVEVarariSession::ExtractFiles(IUserInterface& ui, const std::vector<FileEntry>& files) {
    OperationScope agentScope;
    // Folders give the containers below them; files listed directly stay as they are.
    std::vector<FileEntry> list;
    // Tells whether there is anything to decrypt, which the list alone does not show, as files
    // listed directly enter it unchecked. A folder with two containers and a text file, listed
    // beside a plain file, gives three entries, and the two containers set this flag.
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
            // Entries whose attributes cannot be read also land here: they stay in the list but do
            // not count as containers.
            list.push_back(file);
            if (known && IsRegularEntry(data.attributes) && IsEncryptedFile(file.path, true)) {
                anyContainer = true;
            }
        }
    }
    if (list.empty() || !anyContainer) return false;

    std::string destination;
    // The dialog receives the remembered passwords and fills in the destination; the job below
    // carries no password of its own. The room is checked after the dialog because the destination
    // is not known earlier.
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
        // The search stops at the first match, so with several open files the record describes
        // only the first one met. The process id is required by the call and not used.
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
    // True does not mean that a file was opened. It is also the answer when there is nothing to
    // open, when a write-back fails and when a file is already open.
    if (!anyContainer) return true;

    // A released copy that holds a change is written back before a fresh copy replaces it;
    // one that cannot be written back stays, and the user has been told where it is.
    if (!WriteBackReleasedCopiesOf(ui, files)) return true;
    DecryptedCopy record;
    // One open file holds back the whole selection: with five files chosen and the third open, its
    // window is brought forward and the other four are not opened.
    if (IsAnyFileOpen(files, &record)) {
        // The message is the fallback for a missing launcher or a window that could not be brought
        // forward.
        if (launcher_ == nullptr || !launcher_->BringToFront(record)) {
            ui.ShowError(kIdsAlreadyOpen, record.original.path);
        }
        return true;
    }
    // Checked before anything is decrypted: the watcher's scan goes only through the list, so a
    // copy without a record there would not be noticed when it changes.
    if (copies_.IsFull()) {
        ui.ShowMessage(kIdsTooManyOpen, kMbOk | kMbIconInformation);
        return false;
    }
    const std::string tempFolder = theApp.GetTempFolderPath();
    // Without a folder at the start no watcher runs: a copy made now would never be written
    // back.
    if (tempFolder.empty() || noTempFolder_) {
        ui.ShowError(kIdsNoTempFolder);
        return false;
    }
    uint32_t count = 0;
    const uint64_t required = EstimateTotalSize(files, SizeMode::kDecrypt, &count);
    if (!IsEnoughFreeSpaceOnDestinationDrive(ui, tempFolder, required)) return false;
    if (ui.EnterPasswordDialog(files, rememberedPasswords) != kIdOk) return false;

    Job job;
    // The same worker as for ExtractFiles; the temporary folder as destination and the two flags
    // below set opening apart from extracting.
    job.worker = [this](Job& j, IUserInterface& u) { return DecryptWorker(j, u); };
    job.files = files;
    job.destination = tempFolder;
    job.openAfter = true;
    job.mirror = true;
    return RunWithProgress(ui, job, kIdsDecrypting, count);
}

bool CVEVarariSession::ReEncryptFiles(IUserInterface& ui, const std::vector<ChangedCopy>& changed) {
    OperationScope agentScope;
    // A copy that is still different from its record when the drive lacks room is found
    // again by the next scan.
    return WriteBack(ui, changed, true);
}

// ---- Watcher and close ------------------------------------------------------------------

bool CVEVarariSession::RefreshDecryptedCopy(const std::string& copyPath) {
    OperationScope agentScope;
    return copies_.RefreshDecryptedCopy(copyPath);
}

int CVEVarariSession::InitializeReEncryption(IUserInterface& frame) {
    // The frame and the lost-watch callback are set before Start, since the watcher thread may
    // need both as soon as it runs.
    frame_.store(&frame);
    watcher_.SetWatchLostCallback([this](const std::string& folder) {
        theLog.Write(kTagError, 1,
                     "[CReEncryptWatcher]* The watch of [%s] ended; its copies are compared "
                     "every %d ms instead\n",
                     folder, CDirWatcher::kFallbackScanMs);
        if (IUserInterface* ui = frame_.load()) ui->OnWatchLost(folder);
    });
    const std::string tempFolder = theApp.GetTempFolderPath();
    // Remembered for OpenFiles, which refuses to open while this is set, even if a temporary
    // folder can be had by then.
    noTempFolder_ = tempFolder.empty();
    if (noTempFolder_) {
        // The window still adds, deletes, renames and browses; Open says string 142.
        theLog.Write(kTagWarning, 1,
                     "[ZkCiAppModule::InitializeReEncryption]* No temporary folder: files "
                     "cannot be opened in this run\n");
        // Not a startup failure: 0 lets the program go on without a watcher.
        return 0;
    }
    // Cleared so that the code logged below cannot stem from an earlier, unrelated call.
    errno = 0;
    if (!watcher_.Start(tempFolder, true, 0)) {
        theLog.Write(kTagError, 1,
                     "[ZkCiAppModule::InitializeReEncryption]* Cannot start Watcher: 0x%08x",
                     ErrnoCode());
        return ZkCiAppModule::kStartupReEncryptionFailed;
    }
    // Start can succeed without a working watch. That is logged but does not fail the startup, as
    // the copies are then compared at a fixed interval.
    if (!watcher_.IsWatching()) {
        theLog.Write(kTagError, 1,
                     "[ZkCiAppModule::InitializeReEncryption]* The folder [%s] cannot be "
                     "watched; its copies are compared every %d ms instead\n",
                     tempFolder, CDirWatcher::kFallbackScanMs);
    }
    AdoptLeftovers(tempFolder);
    copies_.SetJournalPath(JoinPath(tempFolder, kCopyJournalName));
    // The hook may outlive the session, so it holds a weak pointer to the shared cell and not
    // this. Once the session is destroyed, the pointer has expired or the cell holds null, and the
    // hook does nothing.
    std::weak_ptr<std::atomic<CReEncryptWatcher*>> target = stopHookTarget_;
    theApp.SetWatcherStopHook([target] {
        if (auto alive = target.lock()) {
            if (CReEncryptWatcher* watcher = alive->load()) watcher->Stop();
        }
    });
    return 0;
}
