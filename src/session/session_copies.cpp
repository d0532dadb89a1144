// The life of decrypted copies after their launch: the write-back runs and the failures
// they show, the release of a copy before it is replaced, the close that writes every
// change back before it wipes anything and never wipes what is in use, and the copies an
// earlier run left behind (found through the journal of records in the temporary folder).
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "app/app_module.h"
#include "app/drive.h"
#include "app/log.h"
#include "app/strings.h"
#include "platform/file.h"
#include "session/file_attributes.h"
#include "session/file_delete.h"
#include "session/file_enum.h"
#include "session/session.h"
#include "session/session_internal.h"

using namespace session_detail;

namespace {

// The reason text of a failed write-back.
std::string ReasonText(uint32_t reasonId, uint32_t code) {
    return zkplat::WinFormat(LoadResString(reasonId, theApp.uiLanguage), code);
}

// Every file below folder (never following a link), children before their folder; the
// folders themselves are reported after their content with isFolder set.
template <class Visit>
void WalkTree(const std::string& folder, Visit visit) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    std::vector<std::string> names;
    while (const struct dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : names) {
        const std::string path = JoinPath(folder, name);
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            WalkTree(path, visit);
            visit(path, true);
        } else {
            visit(path, false);
        }
    }
}

bool IsEmptyFolder(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return false;
    bool empty = true;
    while (const struct dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            empty = false;
            break;
        }
    }
    ::closedir(dir);
    return empty;
}

bool ListHas(const std::vector<std::string>& list, const std::string& path) {
    for (const std::string& p : list)
        if (IsSamePath(p, path)) return true;
    return false;
}

}  // namespace

// ---- Write-back -------------------------------------------------------------------------

bool CVEVarariSession::WriteBack(IUserInterface& ui, const std::vector<ChangedCopy>& changed,
                                 bool checkRoom, bool* allWritten) {
    {
        std::lock_guard guard(pendingLock_);
        for (const ChangedCopy& c : changed) {
            bool queued = false;
            for (const ChangedCopy& p : pending_) queued = queued || p.copy.path == c.copy.path;
            if (!queued) pending_.push_back(c);
        }
    }
    // A run in progress (its dialog's event loop delivered this call) takes them after the
    // copies it is writing: two runs never write one container at once.
    if (reEncrypting_.exchange(true)) {
        if (allWritten != nullptr) *allWritten = false;
        return true;
    }
    bool room = true;
    bool all = true;
    for (;;) {
        std::vector<ChangedCopy> batch;
        {
            std::lock_guard guard(pendingLock_);
            batch.swap(pending_);
        }
        if (batch.empty()) break;
        bool batchWritten = true;
        if (!WriteBackBatch(ui, batch, checkRoom, &batchWritten)) room = false;
        all = all && batchWritten;
    }
    reEncrypting_.store(false);
    if (allWritten != nullptr) *allWritten = all;
    return room;
}

bool CVEVarariSession::WriteBackBatch(IUserInterface& ui, const std::vector<ChangedCopy>& batch,
                                      bool checkRoom, bool* allWritten) {
    *allWritten = true;
    // An adopted copy's password may not be known in this run: it is asked before its
    // first write-back. A copy whose password is not given stays unwritten (and changed).
    std::vector<ChangedCopy> changed;
    for (const ChangedCopy& c : batch) {
        const std::optional<DecryptedCopy> record = copies_.FindByCopy(c.copy.path);
        if (record && record->adopted && !record->keep) {
            const std::vector<FileEntry> original{record->original};
            if (ui.EnterPasswordDialog(original, rememberedPasswords) != kIdOk) {
                *allWritten = false;
                continue;
            }
            copies_.UpdateRecord(c.copy.path, [](DecryptedCopy& r) { r.adopted = false; });
        }
        changed.push_back(c);
    }
    if (changed.empty()) return true;
    if (checkRoom) {
        std::vector<FileEntry> copies;
        std::vector<FileEntry> originals;
        for (const ChangedCopy& c : changed) {
            copies.push_back(c.copy);
            originals.push_back(c.original);
        }
        const uint64_t required = std::max(EstimateTotalSize(copies, SizeMode::kEncrypt),
                                           EstimateTotalSize(originals, SizeMode::kPlain));
        if (!IsEnoughFreeSpaceOnDestinationDrive(ui, theApp.driveRoot, required)) {
            *allWritten = false;
            return false;
        }
    }
    Job job;
    job.worker = [this](Job& j, IUserInterface& u) { return ReEncryptWorker(j, u); };
    job.changed = changed;
    RunWithProgress(ui, job, kIdsReEncrypting, static_cast<uint32_t>(changed.size()));
    for (const Job::Failure& failure : job.failures) {
        *allWritten = false;
        // Told once per copy until it is written back again.
        if (ListHas(toldFailures_, failure.copy.copy.path)) continue;
        toldFailures_.push_back(failure.copy.copy.path);
        ui.ShowError(kIdsWriteBackFailed, failure.copy.original.path,
                     ReasonText(failure.reasonId, failure.code), failure.copy.copy.path);
    }
    // A copy written meanwhile is no failure any more.
    for (auto it = toldFailures_.begin(); it != toldFailures_.end();) {
        const auto record = copies_.FindByCopy(*it);
        if (!record || !record->writeBackFailed)
            it = toldFailures_.erase(it);
        else
            ++it;
    }
    // The worker ran to its end unless cancelled; a copy it did not reach is still changed.
    for (const ChangedCopy& c : changed) {
        const auto record = copies_.FindByCopy(c.copy.path);
        if (record && HasCopyChanged(*record)) *allWritten = false;
    }
    return true;
}

void CVEVarariSession::WriteBackPendingChanges(IUserInterface& ui) {
    std::vector<ChangedCopy> changed;
    for (const DecryptedCopy& record : copies_.SnapshotDecryptedCopies()) {
        if (!record.keep && PathExists(record.copy.path) && HasCopyChanged(record))
            changed.push_back({record.original, record.copy});
    }
    WriteBack(ui, changed, false);
}

// ---- The close --------------------------------------------------------------------------

std::vector<std::string> CVEVarariSession::CleanUpPass(IUserInterface& ui,
                                                       const std::string& folder,
                                                       IUserInterface* errorsTo) {
    // Every copy is compared with its record once more; a change is written back first.
    for (const DecryptedCopy& record : copies_.SnapshotDecryptedCopies()) {
        if (!PathExists(record.copy.path)) copies_.RemoveByCopy(record.copy.path);
    }
    WriteBackPendingChanges(ui);

    // What must stay: copies held by an application, copies that still differ from their
    // record (their write-back failed: the user was told), copies the user keeps.
    std::vector<std::string> inUse;
    std::vector<std::string> keptCopies;
    for (const DecryptedCopy& record : copies_.SnapshotDecryptedCopies()) {
        if (IsCopyHeld(record)) {
            inUse.push_back(record.copy.path);
        } else if (record.keep || HasCopyChanged(record)) {
            keptCopies.push_back(record.copy.path);
        }
    }
    const std::string journal = JoinPath(folder, kCopyJournalName);
    // A file being overwritten before its deletion is no save to report; a save made
    // meanwhile is found by the next pass, or by the scan after a Cancel.
    watcher_.DisableNotifications();
    WalkTree(folder, [&](const std::string& path, bool isFolder) {
        if (isFolder) {
            ::rmdir(path.c_str());  // only when empty
            return;
        }
        if (path == journal || path == journal + ".new") return;
        if (ListHas(keptCopies, path)) return;
        const bool listed = ListHas(inUse, path);
        // Files that are no copy (an editor's swap or backup file, a lock file) are asked
        // the same question: what a process still holds is not deleted.
        const bool held = listed || IsCopyInUse(path);
        if (!held && SecureDelete(path)) {
            copies_.RemoveByCopy(path);
            return;
        }
        if (!listed) inUse.push_back(path);
        if (errorsTo != nullptr) errorsTo->ShowError(kIdsFileOpenElsewhere, path);
    });
    watcher_.EnableNotifications();
    if (copies_.DecryptedCopyCount() == 0) {
        zkplat::RemoveFileIfPresent(journal);
        // Nothing is left to watch: the watch ends before its folder goes, which it would
        // take for a lost watch.
        if (IsEmptyFolder(folder)) {
            watcher_.Stop();
            ::rmdir(folder.c_str());
        }
    }
    return inUse;
}

bool CVEVarariSession::ProcessClose(IUserInterface& ui, bool mediaRemoved) {
    // The watcher goes on while the boxes of the close are up, so that a save made then is
    // written back; after the drive's removal nothing could be written.
    if (mediaRemoved) watcher_.Stop();
    const std::string tempFolder = theApp.GetTempFolderPath();
    bool cancelled = false;
    if (!tempFolder.empty()) {
        const std::string folder = StripTrailingSlashes(tempFolder);
        uint32_t question = kIdsCloseRetry;
        uint32_t icon = kMbIconExclamation;
        if (mediaRemoved) {
            question = kIdsMediaRemovedRetry;
            icon = kMbIconInformation;
        } else if (theApp.driveReadOnly) {
            question = kIdsReadOnlyDriveCleanUp;
            icon = kMbIconQuestion;
        }
        std::vector<std::string> inUse = CleanUpPass(ui, folder, nullptr);
        if (!inUse.empty()) {
            if (mediaRemoved) {
                ui.ShowMessage(kIdsMediaRemoved, kMbOk | kMbIconInformation);
            } else if (!theApp.driveReadOnly) {
                ui.ShowError(kIdsFileOpenElsewhere, inUse.front());
            }
        }
        while (!inUse.empty()) {
            const int answer = ui.ShowMessage(question, kMbCancelTryContinue | icon);
            if (answer != kIdRetry) {
                cancelled = answer == kIdCancel;
                // Continue leaves what is in use, with its records in the journal, once
                // every change that can be written is in its container; box 241 names
                // each one that cannot.
                if (!cancelled) WriteBackPendingChanges(ui);
                break;
            }
            inUse = CleanUpPass(ui, folder, &ui);
        }
    }
    if (!cancelled) {
        watcher_.Stop();
    } else if (!tempFolder.empty()) {
        if (!watcher_.IsRunning()) watcher_.Start(tempFolder, true, 0);
        // A save made while a pass was wiping was not reported.
        std::vector<ChangedCopy> changed =
            watcher_.ScanForFileChanges(kChangeSize | kChangeLastWrite);
        if (IUserInterface* frame = frame_.load(); frame != nullptr && !changed.empty())
            frame->OnChangedCopies(std::move(changed));
    }
    theLog.Write(kTagDebug, 75,
                 "[ZkCiAppModule::ProcessClose]* Deleting temporary files on process close %s\n",
                 cancelled ? "had been canceled" : "succeeded");
    return cancelled;
}

// ---- Copies of an earlier run -----------------------------------------------------------

void CVEVarariSession::AdoptLeftovers(const std::string& tempFolder) {
    const std::string journal = JoinPath(tempFolder, kCopyJournalName);
    for (const JournalEntry& entry : ReadCopyJournal(journal)) {
        // Only copies inside this temporary folder are ever touched.
        if (!IsOnDrive(entry.copy, tempFolder) || !PathExists(entry.copy)) continue;
        if (copies_.FindByCopy(entry.copy)) continue;
        DecryptedCopy record;
        record.original.path = entry.original;
        GetFileAttributeData(entry.original, &record.original.data);
        record.copy.path = entry.copy;
        record.copy.data.size = entry.size;
        record.copy.data.lastWriteTime = entry.lastWriteTime;
        record.processId = entry.processId;
        record.processStartTime = entry.processStartTime;
        // Only the process that was launched then: a pid given to another one since is not
        // taken for it.
        record.process = ProcessHandle::OpenIfStartedAt(static_cast<pid_t>(entry.processId),
                                                        entry.processStartTime);
        // Kept as it is until ReconcileLeftovers decides.
        record.keep = true;
        record.adopted = true;
        copies_.AddDecryptedCopy(record);
        theLog.Write(kTagInfo, 1,
                     "[CVEVarariSession::AdoptLeftovers]* Decrypted copy [%s] of [%s] left by "
                     "an earlier run\n",
                     entry.copy, entry.original);
    }
}

void CVEVarariSession::ReconcileLeftovers(IUserInterface& ui) {
    for (const DecryptedCopy& record : copies_.SnapshotDecryptedCopies()) {
        if (record.keep) ResolveLeftover(ui, record);
    }
}

bool CVEVarariSession::ResolveLeftover(IUserInterface& ui, const DecryptedCopy& record) {
    if (!PathExists(record.copy.path)) {
        copies_.RemoveByCopy(record.copy.path);
        return true;
    }
    // The launched process still running (after a crash of this program, the editor goes
    // on) or any other sign of use: the copy is adopted, never wiped while held.
    const bool held = IsCopyHeld(record);
    if (HasCopyChanged(record)) {
        // Offered back: written with the password asked, or kept as it is.
        if (ui.ShowMessage(kIdsLeftoverChanged, kMbYesNo | kMbIconQuestion, record.original.path,
                           record.copy.path) != kIdYes) {
            return false;
        }
        if (!PathExists(record.original.path)) {
            ui.ShowError(kIdsWriteBackFailed, record.original.path,
                         ReasonText(kIdsReasonDriveGone, 0), record.copy.path);
            return false;
        }
        const std::vector<FileEntry> original{record.original};
        if (ui.EnterPasswordDialog(original, rememberedPasswords) != kIdOk) return false;
        // From now on the copy is tracked as any other.
        copies_.UpdateRecord(record.copy.path, [](DecryptedCopy& r) {
            r.keep = false;
            r.adopted = false;
        });
        bool all = true;
        WriteBack(ui, {{record.original, record.copy}}, false, &all);
        if (!all) {
            copies_.UpdateRecord(record.copy.path, [](DecryptedCopy& r) { r.keep = true; });
            return false;
        }
    } else if (held) {
        copies_.UpdateRecord(record.copy.path, [](DecryptedCopy& r) { r.keep = false; });
    }
    if (held) {
        theLog.Write(kTagInfo, 1,
                     "[CVEVarariSession::ReconcileLeftovers]* Decrypted copy [%s] is still in "
                     "use: tracked again\n",
                     record.copy.path);
        return true;
    }
    const bool deleted = SecureDelete(record.copy.path);
    theLog.Write(kTagDebug, 75,
                 "[CVEVarariSession::ReconcileLeftovers]* SecureDelete of [%s] is %s\n",
                 record.copy.path, deleted ? "SUCCEEDED" : "FAILED");
    if (deleted) copies_.RemoveByCopy(record.copy.path);
    return deleted;
}

bool CVEVarariSession::WriteBackReleasedCopiesOf(IUserInterface& ui,
                                                 const std::vector<FileEntry>& files) {
    std::vector<ChangedCopy> changed;
    bool resolved = true;
    EnumFiles(files, nullptr, [&](const std::string& path, const FileAttributeData& data, void*) {
        if (!IsRegularEntry(data.attributes)) return kEnumContinue;
        for (const DecryptedCopy& record : copies_.RecordsOf(path)) {
            // A copy an earlier run left is offered back first; one the user keeps stands in
            // the way of a fresh copy.
            if (record.keep) {
                if (!ResolveLeftover(ui, record)) resolved = false;
                continue;
            }
            if (IsCopyHeld(record) || !HasCopyChanged(record)) continue;
            changed.push_back({record.original, record.copy});
        }
        return resolved ? kEnumContinue : kEnumStop;
    });
    if (!resolved) return false;
    bool all = true;
    WriteBack(ui, changed, false, &all);
    return all;
}

// ---- The unattended close ---------------------------------------------------------------

int UnattendedUserInterface::MessageBox(uint32_t stringId, uint32_t style,
                                        std::span<const zkplat::FmtArg> args) {
    const std::string text = zkplat::WinFormatV(LoadResString(stringId, theApp.uiLanguage), args);
    theLog.Write(kTagWarning, 1, "[UnattendedClose]* %s\n", text);
    std::fprintf(stderr, "vevarari: %s\n", text.c_str());
    switch (style & kMbTypeMask) {
        case kMbCancelTryContinue:
            return kIdContinue;
        case kMbYesNo:
        case kMbYesNoCancel:
            return kIdNo;
        case kMbOk:
            return kIdOk;
        default:
            return kIdCancel;
    }
}

void UnattendedUserInterface::ErrorBox(uint32_t stringId, std::span<const zkplat::FmtArg> args) {
    ErrorBoxText(zkplat::WinFormatV(LoadResString(stringId, theApp.uiLanguage), args));
}

void UnattendedUserInterface::ErrorBoxText(std::string_view text) {
    theLog.Write(kTagWarning, 1, "[UnattendedClose]* %s\n", std::string(text));
    std::fprintf(stderr, "vevarari: %.*s\n", static_cast<int>(text.size()), text.data());
}
