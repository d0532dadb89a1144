#include "ui/transfer/clipboard.h"

#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>

#include <QAbstractNativeEventFilter>
#include <QClipboard>
#include <QGuiApplication>
#include <QUrl>
#include <cstdlib>
#include <memory>

#include "app/app_module.h"
#include "app/log.h"
#include "session/create_folders.h"
#include "session/file_attributes.h"
#include "session/session.h"
#include "session/user_interface.h"
#include "ui/dialogs/progress_dialog.h"

namespace {

constexpr const char* kTagError = "***ERROR***";
constexpr const char* kTagWarning = "  Warning";

std::string WithoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

QString SourceMime() {
    return QString::fromStdString(theApp.clipboardSourceMime);
}

QString TargetMime() {
    return QString::fromStdString(theApp.clipboardTargetMime);
}

std::vector<std::string> PathsOf(const std::vector<FileEntry>& entries) {
    std::vector<std::string> paths;
    paths.reserve(entries.size());
    for (const FileEntry& entry : entries) paths.push_back(entry.path);
    return paths;
}

QByteArray FileUri(const std::string& path) {
    return QUrl::fromLocalFile(QString::fromStdString(path)).toEncoded();
}

// The program's own traffic on the X server: it notes the format of every selection
// request before the toolkit answers it, and asks another program's clipboard for its
// formats without waiting (the answer arrives as an event).
class X11Clipboard final : public QAbstractNativeEventFilter {
  public:
    // Null where the application does not run on X11.
    static X11Clipboard* Instance() {
        static X11Clipboard* instance = Make();
        return instance;
    }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        if (eventType != "xcb_generic_event_t") return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        switch (event->response_type & 0x7f) {
            case XCB_SELECTION_REQUEST: {
                const auto* request = static_cast<const xcb_selection_request_event_t*>(message);
                requestTarget_ = request->target;
                return false;
            }
            case XCB_SELECTION_NOTIFY: {
                const auto* notify = static_cast<const xcb_selection_notify_event_t*>(message);
                if (notify->requestor != window_) return false;
                ReadTargets(notify->property);
                return true;
            }
            default:
                return false;
        }
    }

    bool RequestAsksForText() const {
        return requestTarget_ != XCB_NONE &&
               (requestTarget_ == mozUrl_ || requestTarget_ == utf8String_ ||
                requestTarget_ == XCB_ATOM_STRING || requestTarget_ == text_ ||
                requestTarget_ == textPlain_);
    }

    // Asks the clipboard's owner for its formats; answer gets whether a file list is among
    // them, once the owner has answered.
    void AskTargets(std::function<void(bool)> answer) {
        answer_ = std::move(answer);
        xcb_convert_selection(connection_, window_, clipboard_, targets_, property_,
                              XCB_CURRENT_TIME);
        xcb_flush(connection_);
    }

  private:
    static X11Clipboard* Make() {
        auto* app = qGuiApp != nullptr
                        ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>()
                        : nullptr;
        xcb_connection_t* connection = app != nullptr ? app->connection() : nullptr;
        if (connection == nullptr) return nullptr;
        auto* x11 = new X11Clipboard(connection);
        qGuiApp->installNativeEventFilter(x11);
        return x11;
    }

    explicit X11Clipboard(xcb_connection_t* connection) : connection_(connection) {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
        window_ = xcb_generate_id(connection);
        xcb_create_window(connection, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        clipboard_ = Atom("CLIPBOARD");
        targets_ = Atom("TARGETS");
        property_ = Atom("VEVARARI_CLIPBOARD_TARGETS");
        mozUrl_ = Atom("text/x-moz-url");
        utf8String_ = Atom("UTF8_STRING");
        text_ = Atom("TEXT");
        textPlain_ = Atom("text/plain");
        uriList_ = Atom(kMimeUriList);
        gnome_ = Atom(kMimeGnomeCopiedFiles);
        if (!theApp.clipboardSourceMime.empty()) source_ = Atom(theApp.clipboardSourceMime);
    }

    // Interning asks only the X server, which always answers.
    xcb_atom_t Atom(const std::string& name) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            connection_,
            xcb_intern_atom(connection_, 0, static_cast<uint16_t>(name.size()), name.c_str()),
            nullptr);
        const xcb_atom_t atom = reply != nullptr ? reply->atom : XCB_NONE;
        std::free(reply);
        return atom;
    }

    // The owner's answer: its formats in our property (none when it refused).
    void ReadTargets(xcb_atom_t property) {
        bool offers = false;
        if (property != XCB_NONE) {
            xcb_get_property_reply_t* reply = xcb_get_property_reply(
                connection_,
                xcb_get_property(connection_, 1, window_, property_, XCB_ATOM_ATOM, 0, 1024),
                nullptr);
            if (reply != nullptr && reply->format == 32) {
                const int count = xcb_get_property_value_length(reply) / 4;
                const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
                for (int i = 0; i < count && !offers; ++i) {
                    offers = atoms[i] == uriList_ || atoms[i] == gnome_ ||
                             (source_ != XCB_NONE && atoms[i] == source_);
                }
            }
            std::free(reply);
        }
        if (answer_) answer_(offers);
    }

    xcb_connection_t* connection_;
    xcb_window_t window_ = XCB_NONE;
    xcb_atom_t clipboard_ = XCB_NONE, targets_ = XCB_NONE, property_ = XCB_NONE;
    xcb_atom_t mozUrl_ = XCB_NONE, utf8String_ = XCB_NONE, text_ = XCB_NONE, textPlain_ = XCB_NONE;
    xcb_atom_t uriList_ = XCB_NONE, gnome_ = XCB_NONE, source_ = XCB_NONE;
    xcb_atom_t requestTarget_ = XCB_NONE;
    std::function<void(bool)> answer_;
};

// The interface a rendering hands to the session: everything goes to the owner's interface,
// except that once the offer is gone (another program took the clipboard, the drag's data
// was dropped) no password is asked and no progress run starts, and a run in progress is
// cancelled.
class RenderingUi final : public IUserInterface {
  public:
    RenderingUi(IUserInterface& ui, CClipboardOffer& offer)
        : ui_(ui), offer_(&offer), firstDialog_(CProgressDialog::OpenCount()) {
        gone_ = QObject::connect(&offer, &QObject::destroyed,
                                 [this] { CProgressDialog::CancelOpenedSince(firstDialog_); });
    }
    ~RenderingUi() override { QObject::disconnect(gone_); }

    bool OfferGone() const { return offer_ == nullptr; }

    int MessageBox(uint32_t stringId, uint32_t style,
                   std::span<const zkplat::FmtArg> args) override {
        return ui_.MessageBox(stringId, style, args);
    }
    void ErrorBox(uint32_t stringId, std::span<const zkplat::FmtArg> args) override {
        ui_.ErrorBox(stringId, args);
    }
    void ErrorBoxText(std::string_view text) override { ui_.ErrorBoxText(text); }
    int EnterPasswordDialog(std::span<const FileEntry> files,
                            std::vector<std::string>& rememberedPasswords) override {
        if (OfferGone()) return kIdCancel;
        return ui_.EnterPasswordDialog(files, rememberedPasswords);
    }
    int RunWithProgress(IProgressJob& job, uint32_t titleId, uint32_t count) override {
        if (OfferGone()) {
            job.Close(true);
            return kIdCancel;
        }
        return ui_.RunWithProgress(job, titleId, count);
    }
    void WaitForWorker(const std::function<bool()>& ended) override { ui_.WaitForWorker(ended); }

  private:
    IUserInterface& ui_;
    QPointer<CClipboardOffer> offer_;
    const size_t firstDialog_;
    QMetaObject::Connection gone_;
};

}  // namespace

// ---- File lists ------------------------------------------------------------------------

QByteArray UriListOf(const std::vector<std::string>& paths) {
    QByteArray list;
    for (const std::string& path : paths) {
        list += FileUri(path);
        list += "\r\n";
    }
    return list;
}

QByteArray GnomeCopiedFilesOf(const std::vector<std::string>& paths) {
    QByteArray list = "copy";
    for (const std::string& path : paths) {
        list += '\n';
        list += FileUri(path);
    }
    return list;
}

std::vector<std::string> PathsOfList(const QByteArray& data, bool gnome) {
    std::vector<std::string> paths;
    QByteArray text = data;
    // Some senders end the list with a NUL.
    while (text.endsWith('\0')) text.chop(1);
    const QList<QByteArray> lines = text.split('\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        if (gnome && i == 0) continue;  // "copy" or "cut"
        if (line.isEmpty() || line.startsWith('#')) continue;
        const QUrl url = QUrl::fromEncoded(line, QUrl::StrictMode);
        if (!url.isValid() || !url.isLocalFile()) continue;
        const QString path = url.toLocalFile();
        if (path.isEmpty() || path.size() > kMaxListedPathChars) continue;
        paths.push_back(path.toStdString());
    }
    return paths;
}

std::vector<FileEntry> EntriesOfPaths(const std::vector<std::string>& paths) {
    std::vector<FileEntry> entries;
    for (const std::string& path : paths) {
        FileEntry entry;
        entry.path = WithoutTrailingSlashes(path);
        if (entry.path.empty() || entry.path.find('\0') != std::string::npos) continue;
        if (GetFileAttributeData(entry.path, &entry.data)) entries.push_back(std::move(entry));
    }
    return entries;
}

bool OffersFileList(const QMimeData* mime) {
    if (mime == nullptr) return false;
    const QString source = SourceMime();
    return (!source.isEmpty() && mime->hasFormat(source)) ||
           mime->hasFormat(QLatin1String(kMimeUriList)) ||
           mime->hasFormat(QLatin1String(kMimeGnomeCopiedFiles));
}

// ---- The lazy offer --------------------------------------------------------------------

CClipboardOffer::CClipboardOffer(CClipboardData* owner, std::shared_ptr<CTransferBatch> batch,
                                 RenderState initial)
    : owner_(owner), state_(initial), batch_(std::move(batch)) {}

CClipboardOffer::~CClipboardOffer() = default;

QStringList CClipboardOffer::formats() const {
    QStringList list = QMimeData::formats();
    const QString source = SourceMime();
    if (!source.isEmpty() && !list.contains(source)) list.push_back(source);
    for (const char* format : {kMimeUriList, kMimeGnomeCopiedFiles}) {
        const QString name = QString::fromLatin1(format);
        if (!list.contains(name)) list.push_back(name);
    }
    return list;
}

bool CClipboardOffer::hasFormat(const QString& mimeType) const {
    return formats().contains(mimeType);
}

bool CClipboardOffer::CarriesTargetFormat() const {
    const QString target = TargetMime();
    return !target.isEmpty() && QMimeData::formats().contains(target);
}

QVariant CClipboardOffer::retrieveData(const QString& mimeType, QMetaType type) const {
    const QString source = SourceMime();
    if (!source.isEmpty() && mimeType == source) return UriListOf(PathsOf(batch_->Sources()));
    const bool uriList = mimeType == QLatin1String(kMimeUriList);
    const bool gnome = mimeType == QLatin1String(kMimeGnomeCopiedFiles);
    // Text (text/plain, a request for text/x-moz-url that reaches here as a file list) never
    // decrypts: a terminal or a clipboard manager that keeps text would decrypt every Copy.
    if ((!uriList && !gnome) || RequestAsksForText()) {
        if (mimeType == QLatin1String("text/plain")) return QByteArray();
        return uriList ? QVariant() : QMimeData::retrieveData(mimeType, type);
    }
    // The plain files: rendered now when a receiver asks for them the first time. The
    // rendering runs nested event loops in which the offer may be deleted (another program
    // takes the clipboard): nothing of it is touched then.
    QPointer<const CClipboardOffer> alive(this);
    auto* self = const_cast<CClipboardOffer*>(this);
    const bool rendered = owner_ != nullptr && owner_->ProvidePlainFiles(*self);
    if (alive == nullptr) return QVariant();
    if (rendered) {
        const std::vector<std::string>& copies = batch_->Rendered();
        return uriList ? UriListOf(copies) : GnomeCopiedFilesOf(copies);
    }
    // While the drag is still in the air the list names the copies to be (none exists yet),
    // but only when they will exist at the drop: with every password known, the release
    // renders them before the drop is sent. Otherwise no list is handed out, since no dialog
    // can take the password inside the drag and a receiver that kept the list would copy
    // files that never appear.
    if (state_ == RenderState::kDragging) {
        if (owner_ == nullptr || !owner_->PasswordsKnownFor(*batch_)) return QVariant();
        const std::vector<std::string> copies = PathsOf(batch_->Copies());
        return uriList ? UriListOf(copies) : GnomeCopiedFilesOf(copies);
    }
    return QVariant();
}

bool RequestAsksForText() {
    const X11Clipboard* x11 = X11Clipboard::Instance();
    return x11 != nullptr && x11->RequestAsksForText();
}

// ---- The Paste state -------------------------------------------------------------------

CClipboardWatch& CClipboardWatch::Instance() {
    static QPointer<CClipboardWatch> watch;
    if (watch == nullptr) watch = new CClipboardWatch(QCoreApplication::instance());
    return *watch;
}

CClipboardWatch::CClipboardWatch(QObject* parent) : QObject(parent) {
    if (QClipboard* clipboard = QGuiApplication::clipboard()) {
        connect(clipboard, &QClipboard::dataChanged, this, &CClipboardWatch::Refresh);
    }
    Refresh();
}

void CClipboardWatch::Refresh() {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard == nullptr) return SetOffersFiles(false);
    X11Clipboard* x11 = X11Clipboard::Instance();
    if (x11 == nullptr || clipboard->ownsClipboard()) {
        // In-process data: nothing to wait for.
        return SetOffersFiles(OffersFileList(clipboard->mimeData()));
    }
    // Off until the owner answers (it may never).
    SetOffersFiles(false);
    QPointer<CClipboardWatch> self(this);
    x11->AskTargets([self](bool offers) {
        if (self != nullptr) self->SetOffersFiles(offers);
    });
}

void CClipboardWatch::SetOffersFiles(bool offers) {
    offersFiles_ = offers;
    Q_EMIT Changed();
}

// ---- CClipboardData --------------------------------------------------------------------

CClipboardData::CClipboardData(IUserInterface& ui) : CClipboardData(ui, theSession) {}

CClipboardData::CClipboardData(IUserInterface& ui, CVEVarariSession& session)
    : ui_(&ui), session_(&session), transfer_(session) {}

CClipboardData::~CClipboardData() {
    WithdrawOffer();
    QObject::disconnect(clipboardChanged_);
    ForgetOfferNoLongerOnClipboard(true);
    if (offer_ != nullptr) offer_->Detach();
}

namespace {

// Whether the clipboard leaves the data set on it to the program (see clipboardOffer_).
bool ClipboardLeavesDataToUs() {
#if QT_VERSION < QT_VERSION_CHECK(6, 5, 0)
    return QGuiApplication::platformName() == QLatin1String("wayland");
#else
    return false;
#endif
}

}  // namespace

void CClipboardData::ForgetOfferNoLongerOnClipboard(bool now) {
    if (clipboardOffer_ == nullptr) return;
    QClipboard* clipboard =
        QGuiApplication::instance() != nullptr ? QGuiApplication::clipboard() : nullptr;
    if (clipboard != nullptr && clipboard->mimeData() == clipboardOffer_.data()) return;
    CClipboardOffer* gone = clipboardOffer_.data();
    clipboardOffer_ = nullptr;
    if (now) {
        delete gone;
    } else {
        // A request for it may still be on the stack (the rendering's nested event loops).
        gone->deleteLater();
    }
}

bool CClipboardData::InitForCopy(const std::vector<FileEntry>& items) {
    return transfer_.Plan(*ui_, items) != nullptr;
}

const std::vector<FileEntry>& CClipboardData::Sources() const {
    static const std::vector<FileEntry> none;
    return transfer_.Current() != nullptr ? transfer_.Current()->Sources() : none;
}

CClipboardOffer* CClipboardData::MakeOffer(CClipboardOffer::RenderState initial) {
    std::shared_ptr<CTransferBatch> batch = transfer_.Current();
    if (batch == nullptr) batch = std::make_shared<CTransferBatch>();
    auto* offer = new CClipboardOffer(this, std::move(batch), initial);
    if (offer_ != nullptr) offer_->Detach();
    offer_ = offer;
    return offer;
}

bool CClipboardData::CopyToClipboard(const std::vector<FileEntry>& items) {
    // Nothing selected: whatever the user has on the clipboard stays there.
    if (items.empty()) return false;
    if (!InitForCopy(items)) {
        theLog.Write(kTagError, 1,
                     "[CClipboardData::CopyToClipboard]* Failed to Initialize files to copy to "
                     "clipboard\n");
        return false;
    }
    if (!transfer_.Check(*ui_, *transfer_.Current())) {
        theLog.Write(kTagError, 1,
                     "[CClipboardData::CopyToClipboard]* Failed to Decrypt files for Clipboard "
                     "copy\n");
        return false;
    }
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard == nullptr) {
        theLog.Write(kTagError, 1,
                     "[CClipboardData::CopyToClipboard]* Failed to OpenClipboard. Error: %d\n", 0);
        return false;
    }
    // The clipboard owns the offer from here on; the old offer (if ours) goes with it.
    CClipboardOffer* offer = MakeOffer(CClipboardOffer::RenderState::kDropped);
    clipboard->setMimeData(offer);
    if (ClipboardLeavesDataToUs()) {
        ForgetOfferNoLongerOnClipboard(false);
        clipboardOffer_ = offer;
        if (!clipboardChanged_) {
            clipboardChanged_ = QObject::connect(clipboard, &QClipboard::dataChanged, clipboard,
                                                 [this] { ForgetOfferNoLongerOnClipboard(false); });
        }
    }
    return true;
}

bool CClipboardData::PersistTempFiles() {
    return transfer_.Current() != nullptr && transfer_.Render(*ui_, *transfer_.Current());
}

bool CClipboardData::ProvidePlainFiles(CClipboardOffer& offer) {
    switch (offer.state_) {
        case CClipboardOffer::RenderState::kRendered:
            return true;
        case CClipboardOffer::RenderState::kFailed:
        case CClipboardOffer::RenderState::kDragging:
            return false;
        case CClipboardOffer::RenderState::kDropped:
            break;
    }
    // A request that arrives while the rendering runs (its dialogs dispatch events) gets
    // nothing; the rendering itself goes on.
    if (rendering_) return false;
    rendering_ = true;
    // The batch is held here: the offer may be deleted while the rendering runs.
    const std::shared_ptr<CTransferBatch> batch = offer.batch_;
    QPointer<CClipboardOffer> alive(&offer);
    bool ok = false;
    {
        RenderingUi ui(*ui_, offer);
        ok = transfer_.Render(ui, *batch);
    }
    rendering_ = false;
    if (alive == nullptr) {
        // Nobody can ask for these copies any more: the half-made ones go.
        CTransferCopies::Wipe(*batch);
        OnOfferLost();
        return false;
    }
    offer.state_ =
        ok ? CClipboardOffer::RenderState::kRendered : CClipboardOffer::RenderState::kFailed;
    return ok;
}

bool CClipboardData::PasteFromClipboard(const std::string& destination) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    const QMimeData* mime = clipboard != nullptr ? clipboard->mimeData() : nullptr;
    if (clipboard == nullptr) {
        theLog.Write(kTagError, 1,
                     "[CClipboardData::PasteFromClipboard]* Failed to OpenClipboard. Error: %d\n",
                     0);
        return false;
    }
    const QString source = SourceMime();
    bool hadData = false;
    std::vector<FileEntry> files;
    if (mime != nullptr && !source.isEmpty() && mime->hasFormat(source)) {
        hadData = true;
        files = EntriesOfPaths(PathsOfList(mime->data(source), false));
    } else if (mime != nullptr && mime->hasFormat(QLatin1String(kMimeUriList))) {
        hadData = true;
        files = EntriesOfPaths(PathsOfList(mime->data(QLatin1String(kMimeUriList)), false));
    } else if (mime != nullptr && mime->hasFormat(QLatin1String(kMimeGnomeCopiedFiles))) {
        hadData = true;
        files = EntriesOfPaths(PathsOfList(mime->data(QLatin1String(kMimeGnomeCopiedFiles)), true));
    }
    if (files.empty()) {
        if (hadData) {
            theLog.Write(kTagWarning, 50,
                         "[CClipboardData::PasteFromClipboard]* Failed to get file collection "
                         "from Clipboard data\n");
        } else {
            theLog.Write(kTagWarning, 50,
                         "[CClipboardData::PasteFromClipboard]* Clipboard has neiter VEVarari "
                         "nor CF_HDROP data\n");
        }
        return false;
    }
    if (!session_->AddFilesFrom(*ui_, destination, files, false)) {
        theLog.Write(kTagError, 1,
                     "[CClipboardData::PasteFromClipboard]* Failed to encrypt files from "
                     "Clipboard\n");
        return false;
    }
    return true;
}

bool CClipboardData::GetFilesFromDataObj(const QMimeData* data, std::vector<FileEntry>* out) {
    out->clear();
    const QString source = SourceMime();
    const bool hasSource = data != nullptr && !source.isEmpty() && data->hasFormat(source);
    const bool hasUris = data != nullptr && data->hasFormat(QLatin1String(kMimeUriList));
    const bool hasGnome = data != nullptr && data->hasFormat(QLatin1String(kMimeGnomeCopiedFiles));
    if (!hasSource && !hasUris && !hasGnome) {
        theLog.Write(kTagWarning, 50,
                     "[CClipboardData::GetFilesFromDataObj]* Clipboard has neither VEVarari nor "
                     "CF_HDROP data format\n");
        return false;
    }
    if (hasSource) {
        *out = EntriesOfPaths(PathsOfList(data->data(source), false));
    } else if (hasUris) {
        *out = EntriesOfPaths(PathsOfList(data->data(QLatin1String(kMimeUriList)), false));
    } else {
        *out = EntriesOfPaths(PathsOfList(data->data(QLatin1String(kMimeGnomeCopiedFiles)), true));
    }
    if (out->empty()) {
        theLog.Write(kTagWarning, 50,
                     "[CClipboardData::GetFilesFromDataObj]* Failed to get files from Clipboard "
                     "data\n");
    }
    return !out->empty();
}

bool CClipboardData::ClipboardOffersFiles() {
    QClipboard* clipboard = QGuiApplication::clipboard();
    return clipboard != nullptr && OffersFileList(clipboard->mimeData());
}

void CClipboardData::WithdrawOffer() {
    if (offer_ == nullptr) return;
    QClipboard* clipboard =
        QGuiApplication::instance() != nullptr ? QGuiApplication::clipboard() : nullptr;
    if (clipboard != nullptr && clipboard->mimeData() == offer_.data()) clipboard->clear();
}
