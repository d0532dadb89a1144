// The plain copies of the clipboard and of drags: planning a batch's root and paths, the
// session's decryption for a clipboard copy, the rendering, and the wiping.
#include "session/transfer_copies.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include "app/agent.h"
#include "app/app_module.h"
#include "app/log.h"
#include "session/create_folders.h"
#include "session/decrypted_copy.h"
#include "session/file_attributes.h"
#include "session/file_enum.h"
#include "session/password_manager.h"
#include "session/session.h"
#include "session/session_internal.h"

using namespace session_detail;

namespace {

// Text after the last slash: in "/home/a/docs" that slash is at index 7, which gives "docs". A
// path without a slash comes back whole.
std::string LastComponentOf(const std::string& path) {
    const std::string trimmed = StripTrailingSlashes(path);
    const size_t slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

bool IsFolder(const FileAttributeData& data) {
    return (data.attributes & zkplat::kFileAttributeDirectory) != 0;
}

}  // namespace

// ---- The session's decryption for a clipboard copy ---------------------------------------

bool CVEVarariSession::DecryptFilesForClipboardCopy(IUserInterface& ui,
                                                    const std::vector<FileEntry>& files,
                                                    const std::string& targetFolder,
                                                    bool checkOnly) {
    OperationScope agentScope;
    // No files counts as success, with no password asked and no room checked.
    if (files.empty()) return true;
    DecryptedCopy record;
    // This true comes before the password, room and decryption steps, so the result alone does not
    // prove that copies were written. Render therefore looks for the copies itself.
    if (IsAnyFileOpen(files, &record)) return true;
    if (ui.EnterPasswordDialog(files, rememberedPasswords) != kIdOk) return false;
    uint32_t count = 0;
    // The estimate also fills count, which the progress run below needs as its number of files.
    const uint64_t required = EstimateTotalSize(files, SizeMode::kDecrypt, &count);
    if (!IsEnoughFreeSpaceOnDestinationDrive(ui, targetFolder, required)) return false;
    // A check ends here: the password and the room are settled, and no job has been built.
    if (checkOnly) return true;
    Job job;
    // The worker uses this session, and the job is a local of this call, so the run must be over
    // before RunWithProgress returns.
    job.worker = [this](Job& j, IUserInterface& u) { return DecryptWorker(j, u); };
    job.files = files;
    job.destination = targetFolder;
    return RunWithProgress(ui, job, kIdsDecrypting, count);
}

// ---- Batches ------------------------------------------------------------------------------

CTransferCopies::~CTransferCopies() {
    // current_ is null before the first plan and after a failed one, so there may be nothing to
    // wipe.
    if (keep_ || current_ == nullptr) return;
    Wipe(*current_);
}

bool CTransferCopies::MakeRoot(IUserInterface& ui, std::string* root) {
    const std::string tempFolder = theApp.GetTempFolderPath();
    if (tempFolder.empty()) {
        // As Open: no temporary folder could be made for this run.
        ui.ShowError(kIdsNoTempFolder);
        return false;
    }
    // The name is joined without a slash, so the temporary folder's path has to end with one.
    // mkstemp then replaces the six X in place, for example to "~zkdAb12Cd", and name holds the
    // real path from there on.
    std::string name = tempFolder + "~zkdXXXXXX";
    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
        ui.ShowError(kIdsCannotCreateTempFile, tempFolder);
        return false;
    }
    // The file only reserved the name: the root is a folder of that name.
    ::close(fd);
    ::unlink(name.c_str());
    theLog.Write(kTagDebug, 75, "[CreateDecryptionTempRootDir]* Deleting previous file \"%s\"\n",
                 name);
    if (!MakeDirRecursive(name + "/", true)) return false;
    *root = name;
    return true;
}

std::shared_ptr<CTransferBatch> CTransferCopies::Plan(IUserInterface& ui,
                                                      const std::vector<FileEntry>& items) {
    // Dropped first, so that every failure below leaves no current batch. A caller that still
    // holds the old handle keeps that batch object alive.
    current_.reset();
    std::string root;
    if (!MakeRoot(ui, &root)) {
        theLog.Write(kTagError, 1,
                     "[CClipboardData::InitForCopy]* Failed to create decryption temp root: %s\n",
                     root_);
        return nullptr;
    }
    // Set only once the root exists: a failed MakeRoot leaves the previous root here.
    root_ = root;
    auto batch = std::make_shared<CTransferBatch>();
    batch->sources_ = items;
    batch->root_ = root;
    for (const FileEntry& item : items) {
        FileEntry copy = item;
        // With the root "/t/~zkdAb12Cd" the item "/home/a/docs" gets the copy path
        // "/t/~zkdAb12Cd/docs". The item's attribute data stays as selected.
        copy.path = root + "/" + LastComponentOf(item.path);
        if (IsFolder(item.data) && !MakeDirRecursive(copy.path + "/", true)) {
            theLog.Write(kTagError, 1,
                         "[CClipboardData::InitForCopy]* Failed to create decryption temp file: "
                         "%s, %s\n",
                         item.path, copy.path);
            // This batch never becomes current_, so the destructor would not reach the folders
            // made for its earlier items.
            Wipe(*batch);
            return nullptr;
        }
        batch->copies_.push_back(std::move(copy));
    }
    current_ = batch;
    return batch;
}

// Makes the same session call as Render, but with checkOnly set, so it returns before the
// decryption job.
bool CTransferCopies::Check(IUserInterface& ui, const CTransferBatch& batch) {
    return session_->DecryptFilesForClipboardCopy(ui, batch.sources_, batch.root_, true);
}

bool CTransferCopies::Render(IUserInterface& ui, CTransferBatch& batch) {
    // Cleared before the attempt, so that a failed rendering does not leave the paths of an
    // earlier one.
    batch.rendered_.clear();
    {
        OperationScope scope;
        if (!session_->DecryptFilesForClipboardCopy(ui, batch.sources_, batch.root_, false)) {
            theLog.Write(kTagError, 1,
                         "[CClipboardData::PersistTempFiles]* Failed to "
                         "DecryptFilesForClipboardCopy\n");
            return false;
        }
    }
    // Only copies that exist are handed out.
    for (const FileEntry& copy : batch.copies_) {
        FileAttributeData data;
        // Plan already made the folder copies, so a folder that is still there counts as rendered
        // whatever was decrypted into it.
        if (GetFileAttributeData(copy.path, &data)) batch.rendered_.push_back(copy.path);
    }
    return !batch.rendered_.empty();
}

// Walks the sources and stops at the first container that no remembered password opens. Folders
// and files that are not encrypted ask for nothing, so a batch without containers gives true.
bool CTransferCopies::AllPasswordsKnown(const CTransferBatch& batch) const {
    bool known = true;
    EnumFiles(
        batch.sources_, nullptr,
        [&](const std::string& path, const FileAttributeData& data, void*) {
            if (IsFolder(data)) return kEnumContinue;
            if (!CVEVarariSession::IsEncryptedFile(path, true)) return kEnumContinue;
            if (CPasswordManager::IsUnlockedByKnownPassword(path, session_->rememberedPasswords)) {
                return kEnumContinue;
            }
            known = false;
            return kEnumStop;
        });
    return known;
}

void CTransferCopies::Wipe(const CTransferBatch& batch) {
    for (const FileEntry& copy : batch.copies_) DeleteCopy(copy);
}

// The folder of "/t/~zkdAb12Cd/docs" is the batch's root. rmdir removes only an empty folder, so
// with three copies the first two calls fail and the third removes the root, provided that all
// three copies are gone.
void CTransferCopies::DeleteCopy(const FileEntry& copy) {
    if (copy.path.empty()) return;
    // What a receiver still holds is left for the close's clean-up.
    WipeReleased(copy.path);
    const std::string copyPath = StripTrailingSlashes(copy.path);
    const size_t slash = copyPath.rfind('/');
    const std::string folder =
        slash == std::string::npos ? std::string() : copyPath.substr(0, slash);
    // errno is read only when rmdir failed; an empty folder name skips the call and logs 0.
    errno = 0;
    const int error = folder.empty() || ::rmdir(folder.c_str()) == 0 ? 0 : errno;
    theLog.Write(kTagDebug, 75,
                 "[DeleteDecryptionTempFile]* ClipboardData: Deleting temp file %s. Error: %d\n",
                 folder, error);
}
