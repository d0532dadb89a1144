/*
 * Turns change notifications from the watched folder into a list of decrypted copies that no
 * longer match their recorded state. OnChange scans and hands a non-empty result to the callback.
 * The scan goes through a snapshot of the whole list, whichever path was notified, and leaves the
 * records alone, so a changed copy is reported again until its record is refreshed.
 */
#include "session/reencrypt_watcher.h"

#include <utility>

#include "app/log.h"
#include "session/file_attributes.h"

CReEncryptWatcher::CReEncryptWatcher(DecryptedCopyList& copies, ChangedCopiesCallback notify)
    : copies_(copies), notify_(std::move(notify)) {
    SetReportsUnitOfWork(true);
}

// The thread calls OnChange of this object: it must end before this part of it goes.
CReEncryptWatcher::~CReEncryptWatcher() {
    Stop();
}

void CReEncryptWatcher::OnChange(const std::string&, uintptr_t, uint32_t kinds) {
    std::vector<ChangedCopy> changed = ScanForFileChanges(kinds);
    if (!changed.empty() && notify_) notify_(std::move(changed));
}

void CReEncryptWatcher::OnWatchLost(const std::string& path, uintptr_t) {
    if (lost_) lost_(path);
}

std::vector<ChangedCopy> CReEncryptWatcher::ScanForFileChanges(uint32_t kinds) const {
    std::vector<ChangedCopy> changed;
    const std::vector<DecryptedCopy> snapshot = copies_.SnapshotDecryptedCopies();
    if (snapshot.empty() || (kinds & (kChangeSize | kChangeLastWrite)) == 0) return changed;
    theLog.Write("", 125, "[CReEncryptWatcher::OnChange]* ScanForFileChanges()\n");
    for (auto it = snapshot.rbegin(); it != snapshot.rend(); ++it) {
        // A copy the user keeps as it is is not written back.
        if (it->keep) continue;
        FileAttributeData now;
        // A copy whose attributes cannot be read, for instance a deleted one, is passed over, not
        // reported as changed.
        if (!GetFileAttributeData(it->copy.path, &now)) continue;
        // The contents are not compared: 10 bytes overwritten with 10 others show only through the
        // new write time.
        if (now.lastWriteTime == it->copy.data.lastWriteTime && now.size == it->copy.data.size)
            continue;
        changed.push_back(ChangedCopy{it->original, it->copy});
        theLog.Write("", 75,
                     "[CReEncryptWatcher::OnChange]* ScanForFileChanges() Different -> "
                     "ReEncrypt [%s]\n",
                     it->copy.path);
    }
    return changed;
}
