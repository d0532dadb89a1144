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
// Every step goes through descriptors: the target's folder is held open (see OutputFolders),
// the temporary is made in it with O_CREAT|O_EXCL|O_NOFOLLOW and remembered with the
// identity (device, inode) of the file made, its mode is set with fchmod before it is
// closed, and the rename is renameat within the held folder. Another user who can write
// in that folder may swap the temporary for a link at any moment: a temporary that is no
// longer the file we made is never renamed, and a target that after the rename is not
// that file is removed again and reported as a failure.
//
// Temporaries carry a name no user file has (".NAME.vvtmp-PID-XXXXXX") so that listings
// never take one for a container, and a run that replaces files in a folder removes the
// temporaries that processes no longer running left there.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
void RemoveStaleTemporaries(const HeldFolder& folder);

// The Win32 code of a replacement whose temporary or target was found to be another file
// than the one written (ERROR_STOPPED_ON_SYMLINK: typically a link put in its place).
constexpr uint32_t kErrorOutputSwapped = 681;
// What the user is told of it.
constexpr const char* kOutputSwappedText =
    "the output was replaced by a link or another file before it was moved into place; "
    "nothing was written there";

// The folders outputs go into, held open while an operation lives (process-wide, any
// thread). A file made by File::CreateReplacing whose folder is one of these is made
// relative to that folder's descriptor; any other folder is opened by its path once, as
// a folder the user named.
class OutputFolders {
  public:
    OutputFolders();
    ~OutputFolders();
    OutputFolders(const OutputFolders&) = delete;
    OutputFolders& operator=(const OutputFolders&) = delete;

    // Holds folder for targets whose folder part is exactly folder->path() (or path).
    void Hold(std::shared_ptr<const HeldFolder> folder);
    void Hold(const std::string& path, std::shared_ptr<const HeldFolder> folder);
    // Holds the folder at path below root, reached from root one component at a time
    // without following a link (made, with mode, when create). Null with *failure filled
    // when it cannot be had so, or when path does not lie below root.
    std::shared_ptr<const HeldFolder> HoldBelow(const std::shared_ptr<const HeldFolder>& root,
                                                const std::string& path, bool create,
                                                FolderWalkFailure* failure, mode_t mode = 0777);
    // The held folder of that path among all living OutputFolders; null when none.
    static std::shared_ptr<const HeldFolder> Find(const std::string& path);

  private:
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<const HeldFolder>> folders_;
};

// The folder a new file at path goes into: held (OutputFolders) or opened by its path.
std::shared_ptr<const HeldFolder> FolderForOutput(const std::string& path);

// Makes a new file at path relative to its folder (FolderForOutput) with
// O_CREAT|O_EXCL|O_NOFOLLOW; an existing file or link of that name (no folder) is removed
// first, except where the name is a replacement temporary's: then it fails with
// ERROR_FILE_EXISTS and the file there stays. A replacement temporary made so is remembered with
// its folder and identity until it is renamed or removed (FinishReplacement, the batch,
// RemoveFileIfPresent).
bool CreateOutputFile(const std::string& path, mode_t mode, File* file);
// Opens the regular file at path for reading through its folder (FolderForOutput), never
// through a link: a finished output that is in place already.
bool OpenOutput(const std::string& path, File* file);
// Removes a temporary made by CreateOutputFile through its folder, only while it is still
// the file made; false when it was none of those (the caller removes by path then).
bool RemoveMadeTemporary(const std::string& path);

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
    // Gives every file added through FinishReplacement the usual mode of a new file under
    // this creation mask (0666 less the mask, 0444 less the mask when the writer made it
    // read-only), set on its descriptor before it is closed.
    void GiveNewFileMode(mode_t mask);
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
    // Opens that temporary for reading through its held folder, only while it is still
    // the file written.
    bool OpenPending(const std::string& target, File* file) const;
    size_t Pending() const;
    // True when the batch holds as much as should wait for one flush, or its first file
    // waits for two seconds: commit it then.
    bool Full() const;

    // Flushes every pending temporary, renames each into place and flushes each folder
    // once. One result per pending entry, in the order they were added.
    std::vector<Result> Commit();
    // The same in two steps, so that new files can be added while one part is committed:
    // Take moves the pending entries out (the batch is empty then), Commit(taken) makes them
    // durable and puts them in place without holding the batch. Commits of taken parts must
    // not overlap each other.
    class Taken;
    Taken Take();
    std::vector<Result> Commit(Taken taken);
    // Removes every pending temporary; the targets stay as they are.
    void Discard();

  private:
    friend ReplaceOutcome FinishReplacement(File&, const std::string&, const std::string&);
    struct Entry {
        std::string temporary;
        std::string target;
        uint64_t bytes = 0;
        std::shared_ptr<const HeldFolder> folder;  // holds both temporary and target
        std::string temporaryName;
        std::string targetName;
        dev_t device = 0;  // identity of the file written
        ino_t inode = 0;
    };
    void AddEntry(Entry entry);
    void FlushTemporaries(std::vector<Entry>& entries, std::vector<Result>& results,
                          const std::map<dev_t, std::shared_ptr<const HeldFolder>>& fileSystems);
    // Flushes the devices behind drivers whose own flush stops short of them (renamed:
    // after the renames, when a failure leaves the file in place but not flushed).
    static void FlushDevicesBehind(const std::vector<Entry>& entries, std::vector<Result>& results,
                                   bool renamed);

    const bool replaceExisting_;
    std::optional<mode_t> newFileMask_;
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    uint64_t pendingBytes_ = 0;
    std::chrono::steady_clock::time_point firstAdded_{};
    // One held folder per file system that holds temporaries; its flush reports the write
    // errors of that file system not yet reported.
    std::map<dev_t, std::shared_ptr<const HeldFolder>> fileSystems_;
    // The folders seen during this batch's life (their stale temporaries removed).
    std::vector<const HeldFolder*> folders_;
    std::vector<std::shared_ptr<const HeldFolder>> keptFolders_;

  public:
    class Taken {
      public:
        size_t size() const { return entries_.size(); }

      private:
        friend class ReplacementBatch;
        std::vector<Entry> entries_;
    };
};

}  // namespace zkplat
