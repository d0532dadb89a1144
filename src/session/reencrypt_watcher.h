// Watches the temporary folder of decrypted copies and finds the copies that changed since
// their state was last read, so that they can be encrypted back into their originals. The
// copies found are handed to the main frame, which runs the re-encryption on a job thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "session/decrypted_copy.h"
#include "session/dir_watcher.h"

class CReEncryptWatcher : public CDirWatcher {
  public:
    // Receives the copies found changed, on the watcher thread (the main frame's
    // notification; it must hand the work to another thread).
    using ChangedCopiesCallback = std::function<void(std::vector<ChangedCopy> changed)>;

    CReEncryptWatcher(DecryptedCopyList& copies, ChangedCopiesCallback notify);
    ~CReEncryptWatcher() override;

    // ScanForFileChanges for a notification that carries a size or last-write change.
    void OnChange(const std::string& path, uintptr_t userValue, uint32_t kinds) override;

    // The copies of a snapshot of the list whose file now differs from its recorded state
    // in last-write time or size, from the last record to the first. Nothing for kinds
    // without a size or last-write change, or with an empty list.
    std::vector<ChangedCopy> ScanForFileChanges(uint32_t kinds) const;

    // Receives the folder when the watch is lost while running (on the watcher thread).
    void SetWatchLostCallback(std::function<void(const std::string& folder)> callback) {
        lost_ = std::move(callback);
    }
    void OnWatchLost(const std::string& path, uintptr_t userValue) override;

  private:
    DecryptedCopyList& copies_;
    ChangedCopiesCallback notify_;
    std::function<void(const std::string&)> lost_;
};
