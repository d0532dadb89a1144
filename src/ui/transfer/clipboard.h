// Copy and paste of the drive's files, and the data that drags out of the list carry.
//
// Going out, two kinds of data are offered at once: the plain (decrypted) files for any
// other program (text/uri-list and x-special/gnome-copied-files), and the list of the
// containers themselves under the program's private source format, which only copies of
// this program built with the same server key recognise. The plain copies are the session's
// (CTransferCopies): decrypted into a fresh folder under the private temporary folder only
// when a receiver actually asks for them, since the offer is a QMimeData whose retrieveData
// renders on the first request.
// Coming in, file lists from the clipboard or from a drop go to the cipher session, which
// encrypts plain files and copies or moves containers of the drive.
#pragma once

#include <QMimeData>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <memory>
#include <string>
#include <vector>

#include "session/file_entry.h"
#include "session/transfer_copies.h"

class CClipboardData;
class CVEVarariSession;
class IUserInterface;

// The file-list formats of the desktop.
constexpr const char* kMimeUriList = "text/uri-list";
constexpr const char* kMimeGnomeCopiedFiles = "x-special/gnome-copied-files";

// Paths of pasted or dropped lists longer than this (in UTF-16 code units) are not read.
constexpr int kMaxListedPathChars = 260;

// The text/uri-list of paths (file URIs, CR LF after each).
QByteArray UriListOf(const std::vector<std::string>& paths);
// The x-special/gnome-copied-files form: "copy", then one file URI a line.
QByteArray GnomeCopiedFilesOf(const std::vector<std::string>& paths);
// The local paths a list names: text/uri-list (comments skipped) or, with gnome, the
// x-special/gnome-copied-files form (its first line is the operation). Entries that are not
// local files, that are empty or longer than kMaxListedPathChars are left out.
std::vector<std::string> PathsOfList(const QByteArray& data, bool gnome);
// The entries of the paths whose attributes can be read (others are skipped).
std::vector<FileEntry> EntriesOfPaths(const std::vector<std::string>& paths);
// Whether data carries a file list: this program's own, text/uri-list or the GNOME one.
bool OffersFileList(const QMimeData* mime);

// Whether the request a receiver is making right now asks for text. On X11 a request for
// text/x-moz-url reaches the offer as one for text/uri-list; only a request for a file list
// itself may decrypt. False where the request's own format cannot be known.
bool RequestAsksForText();

// The Paste state: whether the clipboard offers files this program can paste. It is learned
// when the clipboard announces a change, never by asking the clipboard when a command state
// is needed: on X11 the formats of another program's clipboard are asked without waiting (an
// owner that does not answer leaves the state off and the window responsive); the
// program's own offer and an in-process clipboard are looked at directly.
class CClipboardWatch : public QObject {
    Q_OBJECT

  public:
    // The one watch of the application (made on first use).
    static CClipboardWatch& Instance();
    bool OffersFiles() const { return offersFiles_; }
    // Looks at the clipboard again (on its change notification).
    void Refresh();

  Q_SIGNALS:
    void Changed();

  private:
    explicit CClipboardWatch(QObject* parent);
    void SetOffersFiles(bool offers);

    bool offersFiles_ = false;
};

// The lazy offer: announces the file lists and the source format without data, and asks
// its owner to render the plain files when a receiver asks for a file list.
class CClipboardOffer : public QMimeData {
    Q_OBJECT

  public:
    // 0 dragging (a drag is still in the air), 1 dropped (render on demand), 2 rendered,
    // 3 rendering failed (every later request for the plain files fails).
    enum class RenderState { kDragging = 0, kDropped = 1, kRendered = 2, kFailed = 3 };

    CClipboardOffer(CClipboardData* owner, std::shared_ptr<CTransferBatch> batch,
                    RenderState initial);
    ~CClipboardOffer() override;

    QStringList formats() const override;
    bool hasFormat(const QString& mimeType) const override;

    RenderState State() const { return state_; }
    void SetState(RenderState state) { state_ = state; }
    // Whether the data object carries the target format (a drop target of this program
    // marked it).
    bool CarriesTargetFormat() const;
    // The owner goes away: requests for the plain files fail from now on.
    void Detach() { owner_ = nullptr; }

  protected:
    QVariant retrieveData(const QString& mimeType, QMetaType type) const override;

  private:
    friend class CClipboardData;

    CClipboardData* owner_;
    mutable RenderState state_;
    // The copies this offer hands out: a later Copy of the owner does not change them.
    std::shared_ptr<CTransferBatch> batch_;
};

// The shared engine of the clipboard and of drags; the main window keeps one for the Copy
// and Paste commands (each Copy makes a new temporary root).
class CClipboardData {
  public:
    // ui: the owner of the dialogs (the main window).
    explicit CClipboardData(IUserInterface& ui);
    CClipboardData(IUserInterface& ui, CVEVarariSession& session);
    virtual ~CClipboardData();
    CClipboardData(const CClipboardData&) = delete;
    CClipboardData& operator=(const CClipboardData&) = delete;

    void SetSession(CVEVarariSession& session) {
        session_ = &session;
        transfer_.SetSession(session);
    }

    // Takes the items as the session's new batch of plain copies (CTransferCopies::Plan).
    bool InitForCopy(const std::vector<FileEntry>& items);
    // The Copy command: InitForCopy, the password check (nothing decrypted yet), then the
    // lazy offer on the clipboard. A cancelled password leaves the clipboard untouched.
    bool CopyToClipboard(const std::vector<FileEntry>& items);
    // Decrypts the current batch into its temporary root under the progress dialog.
    bool PersistTempFiles();
    // The Paste command: the source format when the clipboard has it, else a file list;
    // the files go to the session (containers copied, plain files encrypted).
    bool PasteFromClipboard(const std::string& destination);
    // The files of a data object: the source format unless only a file list is there.
    // True when the list is not empty.
    static bool GetFilesFromDataObj(const QMimeData* data, std::vector<FileEntry>* out);
    // Whether the clipboard offers files this program can paste (a file list or the source
    // format).
    static bool ClipboardOffersFiles();
    // Takes the lazy offer off the clipboard when the clipboard still holds it, so that no
    // receiver (a clipboard manager at exit) makes it decrypt any more.
    void WithdrawOffer();

    // A lazy offer of the current sources and copies.
    CClipboardOffer* MakeOffer(CClipboardOffer::RenderState initial);
    // Whether a rendering is running (its dialogs run nested event loops).
    bool IsRendering() const { return rendering_; }
    // Called by the offer when a receiver asks for the plain files: renders them on the
    // first request (state 1), true when they exist (state 2).
    virtual bool ProvidePlainFiles(CClipboardOffer& offer);

    // Whether every password the batch needs is known, so that rendering it asks nothing.
    bool PasswordsKnownFor(const CTransferBatch& batch) const {
        return transfer_.AllPasswordsKnown(batch);
    }

    // The items of the current batch (none before a successful InitForCopy).
    const std::vector<FileEntry>& Sources() const;
    // The temporary root held so far.
    const std::string& TempRoot() const { return transfer_.Root(); }
    CClipboardOffer* Offer() const { return offer_.data(); }

  protected:
    // The offer went away while its plain files were being rendered (the half-made copies
    // are deleted already).
    virtual void OnOfferLost() {}
    // The session's plain copies of this object (the current batch is the last Copy's or
    // this drag's).
    CTransferCopies& Transfer() { return transfer_; }
    const CTransferCopies& Transfer() const { return transfer_; }
    IUserInterface& Ui() { return *ui_; }

  private:
    IUserInterface* ui_;
    CVEVarariSession* session_;
    // Wipes the current batch's copies when this object goes away, after the offer is
    // withdrawn (unless they are kept for a receiver).
    CTransferCopies transfer_;
    QPointer<CClipboardOffer> offer_;
    bool rendering_ = false;
    // Qt 6.4's Wayland clipboard never deletes the data it was given (the X11 one does when
    // another program takes the clipboard): there the offer this object put on the
    // clipboard is deleted here once the clipboard holds something else, so that a
    // rendering still running learns that its offer is gone, and nothing is left at exit.
    void ForgetOfferNoLongerOnClipboard(bool now);
    QPointer<CClipboardOffer> clipboardOffer_;
    QMetaObject::Connection clipboardChanged_;
};
