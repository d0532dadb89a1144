// Replacing files by finished new ones so that a crash at any moment leaves each target
// either as it was or wholly new: the new content is written into a temporary beside the
// target, flushed, renamed over the target, and the folder is flushed.
//
// A run over many files collects its finished temporaries in a ReplacementBatch and makes
// them durable together: one flush of the file system (or the flushes of all temporaries
// issued together), then every rename, then one flush per folder touched. A replacement
// made on a thread that has a batch installed goes into the batch instead of being
// completed at once.
//
// Temporaries carry a name no user file has (".NAME.vvtmp-PID-XXXXXX") so that listings
// never take one for a container, and a run that replaces files in a folder removes the
// temporaries that processes no longer running left there.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file.h"

namespace zkplat {

// A fresh temporary name in the folder of target (the file is not created).
std::string ReplacementTemporaryFor(const std::string& target);
// Whether a file name (last path component) is one of those temporaries.
bool IsReplacementTemporaryName(std::string_view name);
// Removes the temporaries in folder left over by runs that ended: the process named in the
// name does not run on this computer and the file was not touched for a few minutes.
void RemoveStaleTemporaries(const std::string& folder);

enum class ReplaceOutcome {
    kFailed,                // the target is as it was; the last error says why
    kDone,                  // the new file is in place (or handed to the thread's batch)
    kDoneFolderNotFlushed,  // in place, but its folder could not be flushed (last error)
};

// Makes the finished temporary `from` the file at `to`. `file` is the temporary's open
// descriptor or a closed File when the writer closed it already. Without a batch on this
// thread: flush, close, rename, flush the folder. With one: close and hand it over (the
// batch flushes and renames it at its commit). On kFailed `from` may still exist and the
// caller removes it.
ReplaceOutcome FinishReplacement(File& file, const std::string& from, const std::string& to);

class ReplacementBatch {
  public:
    struct Result {
        std::string target;
        bool ok = false;
        bool folderFlushed = true;  // meaningful when ok
        uint32_t error = 0;         // Win32 code of the failure (or of the folder flush)
    };

    // replaceExisting false: a target that exists at the commit is left alone and its
    // result is a failure with kErrorAlreadyExists.
    explicit ReplacementBatch(bool replaceExisting = true);
    // Removes the temporaries that were never committed.
    ~ReplacementBatch();
    ReplacementBatch(const ReplacementBatch&) = delete;
    ReplacementBatch& operator=(const ReplacementBatch&) = delete;

    // Installs a batch (or, with null, none) for the replacements of the calling thread
    // while it lives.
    class Scope {
      public:
        explicit Scope(ReplacementBatch* batch);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

      private:
        ReplacementBatch* previous_;
    };
    // The batch of the calling thread, null when none.
    static ReplacementBatch* Current();

    // Takes a finished, closed temporary of `bytes` bytes (thread-safe).
    void Add(const std::string& temporary, const std::string& target, uint64_t bytes = 0);
    // The temporary that stands for target until the commit; empty when none.
    std::string PendingTemporaryOf(const std::string& target) const;
    size_t Pending() const;
    // True when the batch holds as much as should wait for one flush, or its first file
    // waits for two seconds: commit it then.
    bool Full() const;

    // Flushes every pending temporary, renames each into place and flushes each folder
    // once. One result per pending entry, in the order they were added.
    std::vector<Result> Commit();
    // Removes every pending temporary; the targets stay as they are.
    void Discard();

  private:
    struct Entry {
        std::string temporary;
        std::string target;
        uint64_t bytes = 0;
        dev_t device = 0;
        bool knownDevice = false;  // device holds the file system of the target's folder
    };
    void FlushTemporaries(std::vector<Entry>& entries, std::vector<Result>& results);
    // Flushes the devices behind drivers whose own flush stops short of them (renamed:
    // after the renames, when a failure leaves the file in place but not flushed).
    static void FlushDevicesBehind(const std::vector<Entry>& entries, std::vector<Result>& results,
                                   bool renamed);

    const bool replaceExisting_;
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    uint64_t pendingBytes_ = 0;
    std::chrono::steady_clock::time_point firstAdded_{};
    // One descriptor per file system that holds temporaries; its flush reports the write
    // errors of that file system not yet reported.
    std::map<dev_t, File> fileSystems_;
    // The folders seen during this batch's life (their stale temporaries removed), with
    // their file system when it could be told.
    struct Folder {
        std::string path;
        dev_t device = 0;
        bool knownDevice = false;
    };
    std::vector<Folder> folders_;
};

}  // namespace zkplat
