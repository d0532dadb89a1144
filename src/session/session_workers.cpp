// The workers of the cipher session's jobs and their per-file steps, run on the job's
// thread: where each entry goes, encrypting, copying or moving into the drive, decrypting
// out of it, and writing changed copies back once their saves have settled.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/app_module.h"
#include "app/drive.h"
#include "app/log.h"
#include "app/strings.h"
#include "flatfs/zkfs.h"
#include "layered/entry.h"
#include "platform/file.h"
#include "platform/replace.h"
#include "platform/streams.h"
#include "session/create_folders.h"
#include "session/file_attributes.h"
#include "session/file_delete.h"
#include "session/file_enum.h"
#include "session/file_names.h"
#include "session/opened_container.h"
#include "session/session.h"
#include "session/session_internal.h"

namespace fs = std::filesystem;
using namespace session_detail;

namespace {

// A free name beside path for a copy of it: "NAME (copy).EXT", then "NAME (copy 2).EXT" and
// on; empty when none of the first thousand is free.
std::string FreeCopyName(const std::string& path) {
    const std::string folder = zkplat::FolderOf(path);
    const std::string name(zkplat::NameOf(path));
    const size_t dot = name.rfind('.');
    const bool hasExtension = dot != std::string::npos && dot > 0;
    const std::string stem = hasExtension ? name.substr(0, dot) : name;
    const std::string extension = hasExtension ? name.substr(dot) : std::string();
    for (int n = 1; n <= 1000; ++n) {
        const std::string mark = n == 1 ? " (copy)" : " (copy " + std::to_string(n) + ")";
        const std::string candidate = JoinPath(folder, stem + mark + extension);
        struct stat st {};
        if (::lstat(candidate.c_str(), &st) != 0 && errno == ENOENT) return candidate;
    }
    return {};
}

// Plain copies go through one buffer of this size, so memory use does not grow with the file.
constexpr size_t kCopyChunk = 65536;

// A save counts as finished once the copy has had no write for this long.
constexpr auto kSettleTime = std::chrono::milliseconds(1000);
// A copy that keeps changing longer than this is written as it stands; the changes after
// are written by the next run.
constexpr auto kSettleLimit = std::chrono::seconds(30);
constexpr auto kSettlePoll = std::chrono::milliseconds(100);
// "Cannot create folder [%s]" (the box CreateFolder shows).
constexpr uint32_t kIdsFolderNotCreated = 184;

// Where the part of a listed path that is recreated at the destination begins: its last
// component (for a drive root, everything below it).
size_t RelativeStartOf(const std::string& listedPath) {
    // Trailing slashes must go first, or "/mnt/docs/" would have an empty last component. Stripped
    // to "/mnt/docs", its last slash is at 4 and the result is 5, so "docs" and what lies below it
    // is recreated. "/" stays as it is and gives 1.
    const std::string path = StripTrailingSlashes(listedPath);
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? 0 : slash + 1;
}

// Walks the job's files, each listed path with the part to recreate set before its
// entries are reported. Stops at the first step that stops or fails.
template <class Step>
int WalkJob(CVEVarariSession::Job& job, Step step) {
    // A job with no files reports kEnumContinue, the same as a walk that ran to its end.
    int result = kEnumContinue;
    for (const FileEntry& file : job.files) {
        job.relativeStart = RelativeStartOf(file.path);
        result = EnumPath(
            file.path, nullptr,
            [&](const std::string& path, const FileAttributeData& data, void*) {
                return step(path, data);
            },
            true);
        // EnumPath ends only the walk of one listed path, so its result has to end this loop too.
        // TestCancel consumes the cancel event, so a cancel not passed on here would be forgotten
        // and the next listed path would be processed.
        if (result == kEnumStop || result == kEnumFail) break;
    }
    return result;
}

// Walks the job's files like WalkJob, stopping as soon as the user cancels, and hands step
// each entry with the walk's top-level mark cleared and the attribute hook (if any) applied.
template <class Step>
int WalkJobEntries(CVEVarariSession& session, CVEVarariSession::Job& job,
                   const std::function<void(const std::string&, FileAttributeData*)>& hook,
                   Step step) {
    return WalkJob(job, [&](const std::string& path, const FileAttributeData& data) -> int {
        if (session.TestCancel()) return kEnumStop;
        // Replacements being made (or left by a killed run) are nobody's input.
        if (zkplat::IsReplacementTemporaryName(zkplat::NameOf(path))) return kEnumContinue;
        FileEntry entry{path, data};
        entry.data.attributes &= ~kEnumTopLevelFlag;
        if (hook) hook(path, &entry.data);
        return step(entry);
    });
}

// Adds the read-only attribute to an output through its open descriptor. False with *code
// set when it cannot.
bool MakeReadOnly(const zkplat::File& file, std::string_view name, uint32_t* code) {
    uint32_t attributes = 0;
    if (!file.IsOpen() || !zkplat::GetFileAttributesOf(file.fd(), name, &attributes) ||
        !zkplat::SetFileAttributesOf(file.fd(), attributes | zkplat::kFileAttributeReadOnly)) {
        *code = zkplat::GetLastError();
        return false;
    }
    return true;
}

// A file whose attributes cannot be read counts as writable, so EncryptFileHelper then leaves the
// new container without the attribute.
bool IsReadOnlyFile(const std::string& path) {
    uint32_t attributes = 0;
    return zkplat::GetFileAttributesByPath(path, &attributes) &&
           (attributes & zkplat::kFileAttributeReadOnly) != 0;
}

// The replacements of one encrypt or decrypt job. Batched, the new files are made durable
// together (one flush, then the renames, then one flush per folder) when the batch is
// full and when the walk ends; a cancel or a failed step still puts the files finished
// before it in place. Until then a finished file is its temporary (PathOf).
class JobReplacements {
  public:
    explicit JobReplacements(bool batched)
        : batched_(batched), scope_(batched ? &batch_ : nullptr) {}

    // A step made target from source: its result comes with the commit.
    void Remember(const std::string& target, const std::string& source) {
        if (batched_) sources_[target] = source;
    }
    // Opens the file that becomes target, where it is now, only while it is the file
    // written (never through a link put in its place).
    bool OpenWritten(const std::string& target, zkplat::File* file) const {
        return batched_ ? batch_.OpenPending(target, file) : zkplat::OpenOutput(target, file);
    }
    bool Full() const { return batched_ && batch_.Full(); }

    // Commits the batch; failed(source, target, code) for every file that did not get into
    // place. False when any failed.
    template <class Failed>
    bool Commit(Failed failed) {
        if (!batched_) return true;
        bool all = true;
        for (const zkplat::ReplacementBatch::Result& result : batch_.Commit()) {
            const std::string source = sources_[result.target];
            sources_.erase(result.target);
            if (!result.ok) {
                all = false;
                failed(source, result.target, result.error);
            } else if (!result.folderFlushed) {
                theLog.Write(kTagWarning, 50,
                             "[CVEVarariSession::CommitReplacements]* Replaced [%s], but its "
                             "folder could not be flushed. Error[%ld]\n",
                             result.target, result.error);
            }
        }
        return all;
    }

  private:
    const bool batched_;
    zkplat::ReplacementBatch batch_;
    zkplat::ReplacementBatch::Scope scope_;
    std::unordered_map<std::string, std::string> sources_;
};

// The replacements of the job that runs on this thread, null outside encrypt and decrypt
// jobs.
thread_local JobReplacements* tJobReplacements = nullptr;

// Walks the job's entries with step while the job's replacements belong to this thread:
// the batch is committed whenever it is full and at the end, and a commit that fails ends
// the walk; failed(source, target, code) tells of every file that did not get into place.
template <class Step, class Failed>
int WalkWithReplacements(CVEVarariSession& session, CVEVarariSession::Job& job,
                         const std::function<void(const std::string&, FileAttributeData*)>& hook,
                         JobReplacements& replacements, Step step, Failed failed) {
    tJobReplacements = &replacements;
    int result = WalkJobEntries(session, job, hook, [&](const FileEntry& entry) {
        const int done = step(entry);
        if (done == kEnumContinue && replacements.Full() && !replacements.Commit(failed)) {
            return kEnumFail;
        }
        return done;
    });
    tJobReplacements = nullptr;
    if (!replacements.Commit(failed)) result = kEnumFail;
    return result;
}

// Adds the read-only attribute to the file that a step of this thread's job made as target.
bool MakeWrittenReadOnly(const std::string& target, uint32_t* code) {
    zkplat::File file;
    const bool opened = tJobReplacements != nullptr ? tJobReplacements->OpenWritten(target, &file)
                                                    : zkplat::OpenOutput(target, &file);
    if (!opened) {
        *code = zkplat::GetLastError();
        return false;
    }
    return MakeReadOnly(file, zkplat::NameOf(target), code);
}

// The failure box of a file whose output did not get into place; one that someone replaced
// by a link or another file meanwhile says so.
template <class... A>
void ShowPlacementFailure(IUserInterface& ui, uint32_t code, uint32_t stringId, const A&... args) {
    if (code != zkplat::kErrorOutputSwapped) return ui.ShowError(stringId, args...);
    ui.ErrorBoxText(FormatResString(stringId, theApp.uiLanguage, args...) + "\n\n" +
                    zkplat::kOutputSwappedText + ".");
}

// Holds the destination of an encrypt or decrypt job and its listed folders (see Job).
// False when the destination cannot be opened.
bool HoldJobFolders(CVEVarariSession::Job& job) {
    const std::string destination = StripTrailingSlashes(job.destination);
    job.destinationFolder = zkplat::HeldFolder::Open(destination);
    job.outputFolders = std::make_unique<zkplat::OutputFolders>();
    job.sourceFolders = std::make_unique<zkplat::SourceFolders>();
    for (const FileEntry& file : job.files) {
        if (!IsFolderEntry(file.data.attributes)) continue;
        if (auto held = zkplat::HeldFolder::Open(StripTrailingSlashes(file.path))) {
            job.sourceFolders->Hold(std::move(held));
        }
    }
    if (!job.destinationFolder) return false;
    job.outputFolders->Hold(destination, job.destinationFolder);
    return true;
}

// Copies a file with its named streams and mode, written beside the target and renamed
// over it when complete, so that a failure leaves an existing target as it was.
bool CopyFileReplacing(const std::string& source, const std::string& target, uint32_t* code) {
    zkplat::File in;
    struct stat st {};
    if (!in.OpenRead(source)) {
        *code = zkplat::GetLastError();
        return false;
    }
    if (::fstat(in.fd(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *code = S_ISREG(st.st_mode) ? ErrnoCode() : zkplat::kErrorAccessDenied;
        return false;
    }
    const std::string temporary = zkplat::ReplacementTemporaryFor(target);
    zkplat::File out;
    bool ok = out.CreateReplacing(temporary, 0600);
    std::vector<uint8_t> buffer(kCopyChunk);
    while (ok) {
        size_t got = 0;
        if (!in.Read(buffer.data(), buffer.size(), &got)) {
            ok = false;
            break;
        }
        if (got == 0) break;
        ok = out.Write(buffer.data(), got);
    }
    if (ok) {
        // Named streams come along where the target's volume keeps them.
        std::vector<zkplat::NamedStream> streams;
        if (zkplat::ListNamedStreams(in.fd(), &streams)) {
            for (const zkplat::NamedStream& stream : streams) {
                std::vector<uint8_t> value;
                if (zkplat::ReadNamedStream(in.fd(), stream.name, &value)) {
                    zkplat::WriteNamedStream(out.fd(), stream.name, value);
                }
            }
        }
        ok =
            ::fchmod(out.fd(), st.st_mode & 07777) == 0 || (zkplat::SetLastErrorFromErrno(), false);
    }
    if (ok)
        ok = zkplat::FinishReplacement(out, temporary, target) != zkplat::ReplaceOutcome::kFailed;
    if (!ok) {
        *code = zkplat::GetLastError();
        out.Close();
        zkplat::RemoveFileIfPresent(temporary);
    }
    return ok;
}

// Moves a file, replacing an existing target; across volumes it is copied and the source
// removed.
bool MoveFileReplacing(const std::string& source, const std::string& target, uint32_t* code) {
    // Into the target's held folder, so that no link put on the way redirects it.
    const std::shared_ptr<const zkplat::HeldFolder> folder =
        zkplat::FolderForOutput(zkplat::FolderOf(target));
    if (!folder) {
        *code = zkplat::GetLastError();
        return false;
    }
    const std::string name(zkplat::NameOf(target));
    if (::renameat(AT_FDCWD, source.c_str(), folder->fd(), name.c_str()) == 0) {
        ::fsync(folder->fd());
        return true;
    }
    if (errno != EXDEV) {
        *code = ErrnoCode();
        return false;
    }
    // The source goes only once its copy is in place: not through the job's batch.
    const zkplat::ReplacementBatch::Scope direct(nullptr);
    if (!CopyFileReplacing(source, target, code)) return false;
    if (::unlink(source.c_str()) != 0) {
        *code = ErrnoCode();
        return false;
    }
    return true;
}

// Whether path lies below the program's temporary folder.
bool IsInTempFolder(const std::string& path) {
    const std::string& temp = theApp.tempFolder;
    return !temp.empty() && path.size() > temp.size() && path.compare(0, temp.size(), temp) == 0;
}

}  // namespace

// With destination "/drive/x" and the listed folder "/home/u/docs", relativeStart is 8. The file
// "/home/u/docs/a/b.txt" leaves "docs/a/b.txt" and goes to "/drive/x/docs/a". A file listed by
// itself leaves only its name, has no slash, and goes straight into the destination.
std::string CVEVarariSession::DestinationFolderOf(const std::string& destination,
                                                  const std::string& path, size_t relativeStart) {
    const std::string relative = relativeStart < path.size() ? path.substr(relativeStart) : "";
    const size_t slash = relative.rfind('/');
    if (slash == std::string::npos) return StripTrailingSlashes(destination);
    return JoinPath(destination, std::string_view(relative).substr(0, slash));
}

// With the root "/drive" and the temporary folder "/tmp/t", "/drive/a/b.txt" gives "/tmp/t/a". A
// file directly in the root has the relative path "." and gives "/tmp/t" itself. *folder is
// written only on success.
bool CVEVarariSession::MirrorFolderOf(const std::string& tempFolder, const std::string& driveRoot,
                                      const std::string& source, std::string* folder) {
    if (tempFolder.empty() || driveRoot.empty()) return false;
    try {
        const fs::path root = CanonicalDriveRoot(driveRoot);
        // The source is made absolute and its links are resolved before the comparison, because
        // lexically_relative compares only the text of the paths.
        const fs::path parent = fs::weakly_canonical(fs::absolute(source)).parent_path();
        const fs::path relative = parent.lexically_relative(root);
        if (relative.empty()) return false;
        const auto first = relative.begin();
        // The first component is compared as a whole: "/other/f" gives "../other" and is refused,
        // while a folder of the drive named "..a" is still accepted.
        if (first != relative.end() && *first == "..") return false;
        *folder = relative == "." ? StripTrailingSlashes(tempFolder)
                                  : JoinPath(tempFolder, relative.string());
        return true;
    } catch (...) {
        // The filesystem calls throw on errors such as an unreadable folder. That becomes a plain
        // false, which DecryptFile answers with its message about the temporary folder.
        return false;
    }
}

bool CVEVarariSession::MakeEntryFolder(IUserInterface& ui, const Job& job,
                                       const std::string& path) {
    const std::string relative =
        job.relativeStart < path.size() ? path.substr(job.relativeStart) : std::string();
    if (relative.empty()) return true;
    return HoldOutputFolder(ui, job, JoinPath(job.destination, relative));
}

bool CVEVarariSession::HoldOutputFolder(IUserInterface& ui, const Job& job,
                                        const std::string& folder) {
    const std::string path = StripTrailingSlashes(folder);
    if (zkplat::OutputFolders::Find(path)) return true;
    zkplat::FolderWalkFailure failure;
    if (job.destinationFolder && job.outputFolders &&
        job.outputFolders->HoldBelow(job.destinationFolder, path, true, &failure,
                                     // Below the temporary folder (a clipboard copy) the
                                     // folders of plain copies are private.
                                     IsInTempFolder(path) ? 0700 : 0777)) {
        return true;
    }
    const std::string reason = failure.kind == zkplat::FolderWalkFailure::Kind::kNone
                                   ? std::string("the destination cannot be opened")
                                   : zkplat::FolderWalkFailureText(failure);
    theLog.Write(kTagError, 1, "Failed to create directory [%s]. Error: %d (%s)", path,
                 failure.error, reason);
    ui.ErrorBoxText(FormatResString(kIdsFolderNotCreated, theApp.uiLanguage, path) + "\n\n" +
                    reason + "; nothing was written there.");
    return false;
}

// ---- Encrypt ----------------------------------------------------------------------------

int CVEVarariSession::EncryptWorker(Job& job, IUserInterface& ui) {
    if (!HoldJobFolders(job)) {
        HoldOutputFolder(ui, job, job.destination);  // tells why
        return kEnumFail;
    }
    JobReplacements replacements(true);
    const auto failed = [&](const std::string& source, const std::string& target, uint32_t code) {
        ShowPlacementFailure(ui, code, kIdsEncryptFailed, source, target);
        theLog.Write(kTagError, 1,
                     "[CVEVarariSession::EncryptFileHelper]* Failed to encrypt file [%s] to file "
                     "[%s]\n",
                     source, target);
    };
    return WalkWithReplacements(
        *this, job, attributeHook_, replacements,
        [&](const FileEntry& entry) { return RunEncryptEntry(job, ui, entry.path, entry.data); },
        failed);
}

int CVEVarariSession::RunEncryptEntry(Job& job, IUserInterface& ui, const std::string& path,
                                      const FileAttributeData& data) {
    // The walk has checked for a cancel and adjusted the attributes already.
    const FileEntry entry{path, data};
    // A name the drive's file system refuses, or one Windows cannot open on a FAT, exFAT
    // or NTFS drive, ends the job before anything is written under it.
    const std::string folder = DestinationFolderOf(job.destination, path, job.relativeStart);
    const std::string_view name = zkplat::NameOf(path);
    if (!IsValidNameIn(folder, name)) {
        const std::string target = JoinPath(folder, name);
        ui.ShowError(kIdsNameNotAllowed, target, std::string(RefusedNameCharacters(folder)));
        theLog.Write(kTagError, 1,
                     "[CVEVarariSession::RunEncryptEntry]* The name of [%s] is not allowed on "
                     "the drive\n",
                     target);
        return kEnumFail;
    }
    if (IsFolderEntry(entry.data.attributes)) {
        return MakeEntryFolder(ui, job, path) ? kEnumContinue : kEnumFail;
    }
    const std::string target = JoinPath(folder, name);
    return CheckIfTheSameEncryptedFile(ui, entry, path, target, job) ? kEnumContinue : kEnumFail;
}

bool CVEVarariSession::CheckIfTheSameEncryptedFile(IUserInterface& ui, const FileEntry& entry,
                                                   const std::string& source,
                                                   const std::string& target, Job& job) {
    const uint32_t index = job.counter++;
    if (job.progress != nullptr) job.progress->SetCurrentFile(source, index);

    const bool alreadyEncrypted =
        IsOnDrive(source, theApp.driveRoot) && IsEncryptedFile(source, false);
    if (alreadyEncrypted && !job.move && IsSamePath(source, target)) {
        // A copy into the container's own folder, as a file manager makes one: beside it,
        // under a free name.
        const std::string copy = FreeCopyName(target);
        if (copy.empty()) {
            ui.ShowError(kIdsSameSourceAndTarget, target);
            return false;
        }
        return CopyFileHelper(ui, source, copy, false);
    }
    if (alreadyEncrypted && IsSamePath(source, target)) {
        ui.ShowError(kIdsSameSourceAndTarget, target);
        theLog.Write(kTagError, 1,
                     "[CVEVarariSession::CheckIfTheSameEncryptedFile]* Cannot move [%s]: The "
                     "source and destination file names are the same\n",
                     source);
        return false;
    }
    if ((entry.data.attributes & zkplat::kFileAttributeEncrypted) != 0 &&
        !CheckIfSourceFileIsDecryptableEFS(ui, source)) {
        return false;
    }
    if (!IsRegularEntry(entry.data.attributes)) {
        // Links and special files carry no data of their own to protect.
        theLog.Write(kTagWarning, 50,
                     "[CVEVarariSession::CheckIfTheSameEncryptedFile]* Skipped [%s]: not a "
                     "regular file\n",
                     source);
        return true;
    }
    if (!AskIfOverwriteNeeded(ui, target)) return false;
    return alreadyEncrypted ? CopyFileHelper(ui, source, target, job.move)
                            : EncryptFileHelper(ui, source, target, job);
}

bool CVEVarariSession::EncryptFileHelper(IUserInterface& ui, const std::string& source,
                                         const std::string& target, Job& job) {
    const char* principal = theApp.fixedPrincipal ? kFixedPrincipal : nullptr;
    const char* password = job.password.empty() ? nullptr : job.password.c_str();
    const int result = theApp.flatFormat
                           ? zkafe::ZkFsEncryptFile(source.c_str(), target.c_str(), password,
                                                    principal, job.sink(), nullptr, false)
                           : zkafe::LayeredEncryptFile(source.c_str(), target.c_str(), password,
                                                       principal, job.sink(), nullptr);
    if (result != 1) {
        // A file the user cancelled is no error of its own.
        if (job.progress == nullptr || !job.progress->IsCancelled()) {
            ui.ShowError(kIdsEncryptFailed, source, target);
        }
        theLog.Write(kTagError, 1,
                     "[CVEVarariSession::EncryptFileHelper]* Failed to encrypt file [%s] to file "
                     "[%s]\n",
                     source, target);
        return false;
    }
    if (tJobReplacements != nullptr) tJobReplacements->Remember(target, source);
    if (IsReadOnlyFile(source)) {
        uint32_t code = 0;
        if (!MakeWrittenReadOnly(target, &code)) {
            theLog.Write(kTagNone, 75,
                         "[CVEVarariSession::EncryptFileHelper]* Failed to make encrypted file "
                         "[%s] read-only. Error[%ld]\n",
                         target, code);
        }
    }
    theLog.Write(kTagNone, 1, "[CVEVarariSession::EncryptFileHelper]* Added file [%s] from [%s]\n",
                 target, source);
    return true;
}

bool CVEVarariSession::CopyFileHelper(IUserInterface& ui, const std::string& source,
                                      const std::string& target, bool move) {
    uint32_t code = 0;
    const bool ok =
        move ? MoveFileReplacing(source, target, &code) : CopyFileReplacing(source, target, &code);
    if (!ok) {
        ui.ShowError(move ? kIdsMoveFailed : kIdsCopyFailed, source, target, code);
        theLog.Write(kTagError, 1,
                     "[CVEVarariSession::CopyFileHelper]* Failed to %s file [%s] to file [%s]\n",
                     move ? "move" : "copy", source, target);
        return false;
    }
    if (!move && tJobReplacements != nullptr) tJobReplacements->Remember(target, source);
    theLog.Write(kTagInfo, 1, "[CVEVarariSession::CopyFileHelper]* %s file [%s] to file [%s]\n",
                 move ? "Moved" : "Copied", source, target);
    return true;
}

// ---- Decrypt ----------------------------------------------------------------------------

int CVEVarariSession::DecryptWorker(Job& job, IUserInterface& ui) {
    if (!HoldJobFolders(job)) {
        HoldOutputFolder(ui, job, job.destination);  // tells why
        return kEnumFail;
    }
    // Copies that are opened must be in place before their application starts.
    JobReplacements replacements(!job.openAfter);
    const auto failed = [&](const std::string& source, const std::string& target, uint32_t code) {
        theLog.Write(kTagError, 1,
                     "[CVEVarariSession::DecryptFileW]* Cannot decrypt file [%s] into [%s]\n",
                     source, target);
        ShowPlacementFailure(ui, code, kIdsDecryptFailed, target);
    };
    return WalkWithReplacements(
        *this, job, attributeHook_, replacements,
        [&](const FileEntry& entry) { return RunDecryptEntry(job, ui, entry.path, entry.data); },
        failed);
}

int CVEVarariSession::RunDecryptEntry(Job& job, IUserInterface& ui, const std::string& path,
                                      const FileAttributeData& data) {
    // The walk has checked for a cancel and adjusted the attributes already.
    const FileEntry entry{path, data};
    if (IsFolderEntry(entry.data.attributes)) {
        // Copies in the temporary folder make their own folders.
        if (job.mirror) return kEnumContinue;
        return MakeEntryFolder(ui, job, path) ? kEnumContinue : kEnumFail;
    }
    // Links and special files are passed over before DecryptFile, so they neither use up a
    // progress index nor get logged, unlike in encrypt jobs.
    if (!IsRegularEntry(entry.data.attributes)) return kEnumContinue;
    // For mirror jobs DecryptFile replaces this folder with one derived from the drive root.
    const std::string folder = DestinationFolderOf(job.destination, path, job.relativeStart);
    return DecryptFile(ui, entry, path, folder, job) ? kEnumContinue : kEnumFail;
}

bool CVEVarariSession::DecryptFile(IUserInterface& ui, const FileEntry& entry,
                                   const std::string& source, const std::string& destinationFolder,
                                   Job& job) {
    const uint32_t index = job.counter++;
    if (job.progress != nullptr) job.progress->SetCurrentFile(source, index);

    std::string folder = destinationFolder;
    bool haveFolder =
        !job.mirror || MirrorFolderOf(job.destination, theApp.driveRoot, source, &folder);
    const std::string target = haveFolder ? JoinPath(folder, zkplat::NameOf(source)) : "";
    if (job.mirror) {
        if (!haveFolder || !MakeDirRecursive(target, true)) {
            // Nothing can be decrypted without a place for it.
            ui.ShowError(kIdsCouldNotCreateTempFolder);
            return false;
        }
    } else if (!HoldOutputFolder(ui, job, folder)) {
        return false;
    }
    // IsEncryptedFile(source, true) on one open, which the decryption then reads.
    if (zkafe::IsZkFsFileEncryptedSizeValid(source.c_str()) != 1) return true;
    const OpenedContainer container =
        OpenedContainer::Open(source, OpenedContainer::Test::kFlatOnly);
    if (container.format() == ContainerFormat::kNone || !container.FlatStart().probe.hasPassword) {
        return true;
    }
    if (!AskIfOverwriteNeeded(ui, target)) return false;

    if (!container.Decrypt(target, nullptr, job.sink(), nullptr)) {
        if (job.progress == nullptr || !job.progress->IsCancelled()) {
            theLog.Write(kTagError, 1,
                         "[CVEVarariSession::DecryptFileW]* Cannot decrypt file [%s] into [%s]\n",
                         source, target);
            ui.ShowError(kIdsDecryptFailed, target);
        }
        return false;
    }
    theLog.Write(kTagNone, 1, "[CVEVarariSession::DecryptFileW]* Decrypted file [%s] into [%s]\n",
                 source, target);
    if (tJobReplacements != nullptr) tJobReplacements->Remember(target, source);
    if (theApp.driveReadOnly || (entry.data.attributes & zkplat::kFileAttributeReadOnly) != 0) {
        uint32_t code = 0;
        if (!MakeWrittenReadOnly(target, &code)) {
            theLog.Write(kTagNone, 75,
                         "[CVEVarariSession::DecryptFileW]* Failed to make decryped file [%s] "
                         "read-only. Error[%ld]\n",
                         target, code);
        }
    }
    if (!job.openAfter) return true;
    if (launcher_ == nullptr) {
        theLog.Write(kTagError, 1,
                     "[CVEVarariSession::OpenFile]* Unable to open file [%s] by association. "
                     "[%d]\n",
                     target, zkplat::kErrorNotSupported);
        SecureDelete(target);
        return false;
    }
    uint32_t launchError = 0;
    if (!launcher_->OpenFile(source, target, copies_, &launchError)) {
        // The copy is gone already; the user learns why nothing opened.
        if (launchError == kErrorNoAssociation) ui.ShowError(kIdsNoApplicationForType, source);
        return false;
    }
    // The copy's record is made once the launch has looked for the application's window; a
    // change the application made meanwhile reached the watcher while there was no record,
    // and would be lost: the copy is compared with its record now.
    watcher_.OnChange(target, 0, kChangeSize | kChangeLastWrite);
    return true;
}

// ---- Re-encrypt -------------------------------------------------------------------------

bool CVEVarariSession::WaitUntilSettled(const std::string& copyPath, Job& job) {
    const auto giveUp = std::chrono::steady_clock::now() + kSettleLimit;
    for (;;) {
        struct stat st {};
        if (::lstat(copyPath.c_str(), &st) != 0) return true;  // the write-back says why
        struct timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        const auto age = std::chrono::seconds(now.tv_sec - st.st_mtim.tv_sec) +
                         std::chrono::nanoseconds(now.tv_nsec - st.st_mtim.tv_nsec);
        // A time in the future (a clock set back, a copied time) cannot tell anything.
        if (age >= kSettleTime || age < std::chrono::nanoseconds(0)) return true;
        if (std::chrono::steady_clock::now() >= giveUp) return true;
        if (job.progress != nullptr && job.progress->IsCancelled()) return false;
        std::this_thread::sleep_for(kSettlePoll);
    }
}

int CVEVarariSession::ReEncryptWorker(Job& job, IUserInterface& ui) {
    // The originals' folders are reached from the drive root without following a link, and
    // each new container is made and moved in through its folder's descriptor.
    zkplat::OutputFolders outputs;
    const std::shared_ptr<const zkplat::HeldFolder> drive =
        theApp.driveRoot.empty() ? nullptr
                                 : zkplat::HeldFolder::Open(StripTrailingSlashes(theApp.driveRoot));
    for (const ChangedCopy& changed : job.changed) {
        if (TestCancel()) break;
        const uint32_t index = job.counter++;
        if (job.progress != nullptr) job.progress->SetCurrentFile(changed.original.path, index);
        // A save in progress is not written back half-way.
        if (!WaitUntilSettled(changed.copy.path, job)) break;
        const std::optional<DecryptedCopy> record = copies_.FindByCopy(changed.copy.path);
        // Written already by an earlier run (the same change reported twice), or kept by the
        // user as it is.
        if (record && (record->keep || !HasCopyChanged(*record))) continue;
        const std::string folder = zkplat::FolderOf(changed.original.path);
        zkplat::FolderWalkFailure walk;
        const bool reached =
            !drive || !zkplat::PathBelow(drive->path(), folder) ||
            outputs.HoldBelow(drive, folder, false, &walk) ||
            walk.kind == zkplat::FolderWalkFailure::Kind::kError;  // said by the write below
        if (!reached) {
            theLog.Write(kTagError, 1,
                         "[CVEVarariSession::ReEncryptFile]* Re-Encrypted file [%s] back to [%s] "
                         "FAILED: %s\n",
                         changed.copy.path, changed.original.path,
                         zkplat::FolderWalkFailureText(walk));
            zkplat::SetLastError(zkplat::kErrorOutputSwapped);
        }
        if (reached && ReEncryptFile(ui, changed.copy.path, changed.original.path, job)) continue;
        const uint32_t code = zkplat::GetLastError();
        Job::Failure failure{changed, kIdsReasonWriteFailed, code};
        uint64_t size = 0;
        if (!PathExists(zkplat::FolderOf(changed.original.path))) {
            failure.reasonId = kIdsReasonDriveGone;
        } else if (zkplat::GetFileSizeByPath(changed.copy.path, &size) &&
                   FreeBytesAvailable(changed.original.path) <
                       EstimateFileSize(size, SizeMode::kEncrypt)) {
            failure.reasonId = kIdsReasonNoRoom;
        }
        copies_.SetWriteBackFailed(changed.copy.path, true);
        job.failures.push_back(failure);
    }
    return 0;
}

bool CVEVarariSession::ReEncryptFile(IUserInterface& ui, const std::string& copyPath,
                                     const std::string& originalPath, Job& job) {
    // The record takes the state read before the write: a save that lands while the
    // container is being written makes the copy differ again, so it is written by the next
    // run.
    FileAttributeData before;
    const bool haveBefore = GetFileAttributeData(copyPath, &before);
    bool hasPassword = false;
    uint16_t algorithm = 0;
    const bool ok =
        haveBefore && (zkafe::IsZkFsFile(originalPath.c_str(), &hasPassword, &algorithm) == 1
                           ? zkafe::ZkFsReEncryptFile(copyPath.c_str(), originalPath.c_str(),
                                                      job.sink(), nullptr) > 0
                           : zkafe::LayeredReEncryptFile(copyPath.c_str(), originalPath.c_str(),
                                                         job.sink(), nullptr));
    theLog.Write(ok ? kTagNone : kTagError, 1,
                 "[CVEVarariSession::ReEncryptFile]* Re-Encrypted file [%s] back to [%s] %s\n",
                 copyPath, originalPath, ok ? "Succeeded" : "FAILED");
    if (ok) {
        copies_.UpdateRecord(copyPath, [&before](DecryptedCopy& record) {
            record.copy.data = before;
            record.writeBackFailed = false;
        });
        ui.OnCopyWrittenBack(copyPath, originalPath);
    }
    return ok;
}
