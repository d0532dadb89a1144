// The plain copies made for the clipboard and for drags out of the window. Each Copy and
// each drag gets a batch: a fresh root folder "~zkd..." under the private temporary folder,
// one copy per item (the root joined with the item's last path component, the folder of a
// folder item made at once), decrypted only when a receiver asks for the files. The copies
// are wiped by the rule of the opened copies: what a receiver still holds open, locks or
// announces by an office lock file stays, for the close's clean-up of the temporary folder.
//
// The window keeps the data it offers (its mime data and drags) and the state of an offer;
// it hands this service the selection and its IUserInterface, and gets back the plain paths
// that exist, or false once the failure was shown or logged.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "session/file_entry.h"

class CVEVarariSession;
class IUserInterface;

// "Unable to create a temporary file [%s]": no root folder could be made for a batch.
constexpr uint32_t kIdsCannotCreateTempFile = 178;

// The copies of one Copy or one drag. The handle's going away deletes nothing: the files
// go when their owner wipes them, or at the close.
class CTransferBatch {
  public:
    // The items, as the window selected them.
    const std::vector<FileEntry>& Sources() const { return sources_; }
    // Where each item's copy goes (with the item's attribute data), known before anything is
    // decrypted.
    const std::vector<FileEntry>& Copies() const { return copies_; }
    const std::string& Root() const { return root_; }
    // The copies that exist after the last rendering (a skipped file leaves no copy).
    const std::vector<std::string>& Rendered() const { return rendered_; }

  private:
    friend class CTransferCopies;

    std::vector<FileEntry> sources_;
    std::vector<FileEntry> copies_;
    std::string root_;
    std::vector<std::string> rendered_;
};

// The batches of one owner: the window's clipboard, or one drag. Each Plan starts a new
// current batch; the copies of an earlier one are left to the close's clean-up.
class CTransferCopies {
  public:
    explicit CTransferCopies(CVEVarariSession& session) : session_(&session) {}
    // Wipes the current batch's copies, unless they are kept for a receiver.
    ~CTransferCopies();
    CTransferCopies(const CTransferCopies&) = delete;
    CTransferCopies& operator=(const CTransferCopies&) = delete;

    void SetSession(CVEVarariSession& session) { session_ = &session; }

    // A new current batch for items: its root folder made (private), with the folder of each
    // folder item in it. Null, with no current batch, when the root or a folder cannot be
    // made: box 178 when no temporary name can be had, and the log line either way. The
    // folders a failed plan made are wiped at once; the items themselves are never touched.
    std::shared_ptr<CTransferBatch> Plan(IUserInterface& ui, const std::vector<FileEntry>& items);

    // The checks a Copy makes before it offers anything: the password of every container
    // (the Enter Password dialog) and the room at the root. Nothing is decrypted.
    bool Check(IUserInterface& ui, const CTransferBatch& batch);
    // Decrypts the batch's items into its root under ui's progress dialog. True when some
    // copy exists afterwards (they are batch.Rendered()); false with the log line when the
    // decryption could not run (cancelled password, no room).
    bool Render(IUserInterface& ui, CTransferBatch& batch);
    // Whether a rendering would ask for no password: every container under the items opens
    // with a password remembered in this run.
    bool AllPasswordsKnown(const CTransferBatch& batch) const;

    // Wipes every copy of the batch that is released (a folder copy with all in it) and
    // removes the folder that held it once empty.
    static void Wipe(const CTransferBatch& batch);
    // The current batch's copies stay when this goes away: a receiver may still be copying
    // them after its drop.
    void KeepForReceiver() { keep_ = true; }

    // The current batch (null before the first plan, and after a plan whose root failed).
    const std::shared_ptr<CTransferBatch>& Current() const { return current_; }
    // The temporary root held so far: the last one that could be made.
    const std::string& Root() const { return root_; }

  private:
    // A fresh name for a root under the temporary folder, its folders above made; false
    // with box 178 or without a name.
    bool MakeRoot(IUserInterface& ui, std::string* root);
    // Wipes one copy, then tries to remove the folder that holds it.
    static void DeleteCopy(const FileEntry& copy);

    CVEVarariSession* session_;
    std::shared_ptr<CTransferBatch> current_;
    std::string root_;
    bool keep_ = false;
};
