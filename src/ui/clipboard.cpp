/*
 * Offers the selected files to other programs through Qt's clipboard and drag data, and takes file
 * lists from there to add them to a container folder. A copy first plans a temporary root and the
 * path of each plain copy, has the session check passwords and room, and then hands Qt an offer
 * that holds no decrypted data. The first request for a file list leads from the offer back to its
 * owner, which decrypts through the session and records in the offer's state whether that worked.
 * Pasting runs the other way: a URI list becomes paths, the paths become entries with attributes,
 * and the session adds those.
 */
#include "ui/clipboard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QUrl>
#include <cerrno>

#include "app/agent.h"
#include "app/app_module.h"
#include "app/log.h"
#include "session/session.h"
#include "session/user_interface.h"

namespace {

constexpr const char* kTagError = "***ERROR***";
constexpr const char* kTagWarning = "  Warning";
constexpr const char* kTagDebug = "  <DEBUG>";
constexpr uint32_t kIdsCannotCreateTempFile = 178;

// Keeps a lone "/" because the loop stops at one character: "/a//" becomes "/a", while "/" and an
// empty path stay as they are.
std::string WithoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// "/a/docs/" is trimmed to "/a/docs", whose last slash is at index 2, which gives "docs". The root
// "/" gives an empty name.
std::string LastComponentOf(const std::string& path) {
    const std::string trimmed = WithoutTrailingSlashes(path);
    const size_t slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

bool IsFolder(const FileAttributeData& data) {
    return (data.attributes & 0x10) != 0;
}

// Empty when no such format is configured. Callers test for that before they offer or look up the
// format, since an empty name must not be matched.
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

}  // namespace

// ---- File lists ------------------------------------------------------------------------

QByteArray UriListOf(const std::vector<std::string>& paths) {
    // Each entry ends with CR LF, the last one included. No paths give an empty list.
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

// Reads both list forms back into local paths, keeping their order and any duplicates. Lines that
// cannot be used are skipped one by one, so a single bad entry does not spoil the rest, and the
// result may be empty.
std::vector<std::string> PathsOfList(const QByteArray& data, bool gnome) {
    std::vector<std::string> paths;
    QByteArray text = data;
    // Some senders end the list with a NUL.
    while (text.endsWith('\0')) text.chop(1);
    const QList<QByteArray> lines = text.split('\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        // The split is at LF only; trimming removes the CR that a CR LF list leaves on each line.
        const QByteArray line = lines[i].trimmed();
        // The action is not looked at, so a "cut" list is read exactly like a "copy" list.
        if (gnome && i == 0) continue;  // "copy" or "cut"
        // In a URI list a line that starts with # is a comment.
        if (line.isEmpty() || line.startsWith('#')) continue;
        // Strict parsing makes a badly encoded line invalid instead of repairing it into some
        // other path. URLs that are not local files are dropped by the next test.
        const QUrl url = QUrl::fromEncoded(line, QUrl::StrictMode);
        if (!url.isValid() || !url.isLocalFile()) continue;
        const QString path = url.toLocalFile();
        // The length is counted in QString's UTF-16 units, before the conversion to UTF-8, so the
        // resulting string can have more bytes than this limit.
        if (path.isEmpty() || path.size() > kMaxListedPathChars) continue;
        paths.push_back(path.toStdString());
    }
    return paths;
}

// Only paths whose attributes can be read become entries. The result can be shorter than the
// input, and callers must expect it to be empty.
std::vector<FileEntry> EntriesOfPaths(const std::vector<std::string>& paths) {
    std::vector<FileEntry> entries;
    for (const std::string& path : paths) {
        FileEntry entry;
        entry.path = WithoutTrailingSlashes(path);
        // System calls end a path at the first NUL, so such a path would be looked up under a
        // shorter name than the one stored in the entry.
        if (entry.path.empty() || entry.path.find('\0') != std::string::npos) continue;
        if (GetFileAttributeData(entry.path, &entry.data)) entries.push_back(std::move(entry));
    }
    return entries;
}

// ---- The lazy offer --------------------------------------------------------------------

CClipboardOffer::CClipboardOffer(CClipboardData* owner, RenderState initial)
    : owner_(owner), state_(initial) {}

CClipboardOffer::~CClipboardOffer() = default;

// Adds the formats that are produced on request to those stored in the object. The contains tests
// keep a format from being listed twice.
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

// Asks formats(), so the answer is also true for the formats that have no stored data yet.
bool CClipboardOffer::hasFormat(const QString& mimeType) const {
    return formats().contains(mimeType);
}

// Asks the base class on purpose: it lists only stored data, so the formats that formats() adds do
// not count here.
bool CClipboardOffer::CarriesTargetFormat() const {
    const QString target = TargetMime();
    return !target.isEmpty() && QMimeData::formats().contains(target);
}

QVariant CClipboardOffer::retrieveData(const QString& mimeType, QMetaType type) const {
    const QString source = SourceMime();
    // This format names the original items, not their plain copies, so answering it decrypts
    // nothing and works in every state.
    if (!source.isEmpty() && mimeType == source) return UriListOf(PathsOf(sources_));
    const bool uriList = mimeType == QLatin1String(kMimeUriList);
    const bool gnome = mimeType == QLatin1String(kMimeGnomeCopiedFiles);
    if (!uriList && !gnome) return QMimeData::retrieveData(mimeType, type);
    // The plain files: rendered now when a receiver asks for them the first time.
    auto* self = const_cast<CClipboardOffer*>(this);
    // The cast is needed because Qt calls this method as const, while rendering changes state_ and
    // rendered_. Without an owner nothing can be decrypted, and the request falls through to the
    // cases below.
    if (owner_ != nullptr && owner_->ProvidePlainFiles(*self)) {
        return uriList ? UriListOf(rendered_) : GnomeCopiedFilesOf(rendered_);
    }
    // While the drag is still in the air the list names the copies to be (none exists yet).
    if (state_ == RenderState::kDragging) {
        const std::vector<std::string> copies = PathsOf(copies_);
        return uriList ? UriListOf(copies) : GnomeCopiedFilesOf(copies);
    }
    // An empty answer: the rendering failed, is still running, or has no owner to do it.
    return QVariant();
}

// ---- CClipboardData --------------------------------------------------------------------

CClipboardData::CClipboardData(IUserInterface& ui) : CClipboardData(ui, theSession) {}

CClipboardData::CClipboardData(IUserInterface& ui, CVEVarariSession& session)
    : ui_(&ui), session_(&session) {}

CClipboardData::~CClipboardData() {
    // The offer is taken off the clipboard before the copies are deleted, so that no receiver is
    // handed paths that are about to vanish. An offer that is still there afterwards, such as one
    // that a drag holds, is detached next.
    WithdrawOffer();
    if (offer_ != nullptr) offer_->Detach();
    if (keepCopies_) return;
    for (const FileEntry& copy : copies_) DeleteDecryptionTempFile(copy);
}

bool CClipboardData::CreateDecryptionTempRootDir() {
    const std::string tempFolder = theApp.GetTempFolderPath();
    std::string name = (tempFolder.empty() ? std::string() : tempFolder) + "~zkdXXXXXX";
    // An empty temporary folder skips mkstemp and counts as a failure, so both cases end in the
    // same error box. Otherwise mkstemp replaces the six X in name itself.
    const int fd = tempFolder.empty() ? -1 : mkstemp(name.data());
    if (fd < 0) {
        ui_->ShowError(kIdsCannotCreateTempFile, tempFolder);
        return false;
    }
    close(fd);
    unlink(name.c_str());
    theLog.Write(kTagDebug, 75, "[CreateDecryptionTempRootDir]* Deleting previous file \"%s\"\n",
                 name);
    if (!MakeDirRecursive(name + "/", true)) return false;
    // Set last: after a failure tempRoot_ still holds the root of the previous copy, if there was
    // one.
    tempRoot_ = name;
    return true;
}

bool CClipboardData::InitForCopy(const std::vector<FileEntry>& items) {
    sources_ = items;
    copies_ = items;
    if (!CreateDecryptionTempRootDir()) {
        theLog.Write(kTagError, 1,
                     "[CClipboardData::InitForCopy]* Failed to create decryption temp root: %s\n",
                     tempRoot_);
        return false;
    }
    for (size_t i = 0; i < sources_.size(); ++i) {
        // With the root "/t/~zkdAb12Cd" the source "/home/a/docs" maps to "/t/~zkdAb12Cd/docs".
        // Index i stands for the same item in both lists.
        copies_[i].path = tempRoot_ + "/" + LastComponentOf(sources_[i].path);
        if (IsFolder(sources_[i].data) && !MakeDirRecursive(copies_[i].path + "/", true)) {
            theLog.Write(kTagError, 1,
                         "[CClipboardData::InitForCopy]* Failed to create decryption temp file: "
                         "%s, %s\n",
                         sources_[i].path, copies_[i].path);
            return false;
        }
    }
    return true;
}

// The offer gets its own sources, copies and root, so a later InitForCopy does not change what an
// offer already handed out will render. The caller has to pass the returned object on to an owner.
CClipboardOffer* CClipboardData::MakeOffer(CClipboardOffer::RenderState initial) {
    auto* offer = new CClipboardOffer(this, initial);
    offer->sources_ = sources_;
    offer->copies_ = copies_;
    offer->root_ = tempRoot_;
    // offer_ tracks one offer at a time, so the previous one is detached while it can still be
    // reached.
    if (offer_ != nullptr) offer_->Detach();
    offer_ = offer;
    return offer;
}

bool CClipboardData::CopyToClipboard(const std::vector<FileEntry>& items) {
    if (!InitForCopy(items)) {
        theLog.Write(kTagError, 1,
                     "[CClipboardData::CopyToClipboard]* Failed to Initialize files to copy to "
                     "clipboard\n");
        return false;
    }
    // Check only: the password dialog and the room check come now, while the user is copying, and
    // nothing is decrypted. The offer then starts as kDropped, because a clipboard copy has no
    // drag phase, and its first request for the files decrypts them.
    if (!session_->DecryptFilesForClipboardCopy(*ui_, sources_, tempRoot_, true)) {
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
    clipboard->setMimeData(MakeOffer(CClipboardOffer::RenderState::kDropped));
    return true;
}

// Takes the sources and the root as arguments, because ProvidePlainFiles renders an offer's own
// set while PersistTempFiles renders the current one.
bool CClipboardData::PersistFiles(const std::vector<FileEntry>& sources, const std::string& root) {
    OperationScope scope;
    if (!session_->DecryptFilesForClipboardCopy(*ui_, sources, root, false)) {
        theLog.Write(kTagError, 1,
                     "[CClipboardData::PersistTempFiles]* Failed to "
                     "DecryptFilesForClipboardCopy\n");
        return false;
    }
    return true;
}

bool CClipboardData::PersistTempFiles() {
    return PersistFiles(sources_, tempRoot_);
}

// Decrypts at most once per offer. kRendered answers from the recorded paths, kFailed is final, so
// repeated requests do not bring the dialogs back, and kDragging refuses because targets may ask
// for data while the pointer only passes over them. Only kDropped goes on to the decryption.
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
    // The flag belongs to the owner, not to the offer, so it also turns away requests from another
    // offer of the same owner.
    rendering_ = true;
    bool ok = PersistFiles(offer.sources_, offer.root_);
    rendering_ = false;
    offer.rendered_.clear();
    if (ok) {
        // Only copies that exist are handed out (a skipped file leaves no copy).
        for (const FileEntry& copy : offer.copies_) {
            FileAttributeData data;
            if (GetFileAttributeData(copy.path, &data)) offer.rendered_.push_back(copy.path);
        }
        // Decryption without a single existing copy is a failure. With three copies planned and
        // one file skipped, two paths are recorded and the offer becomes kRendered; with none it
        // becomes kFailed.
        ok = !offer.rendered_.empty();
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
    // Only chooses the log text below: a known format without usable paths, or no known format at
    // all.
    bool hadData = false;
    std::vector<FileEntry> files;
    // The formats are tried in the order source, URI list, GNOME list. The first one present
    // decides: if it yields no entries, the others are not read.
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
    // Cleared first, so out is empty whenever the result is false.
    out->clear();
    const QString source = SourceMime();
    const bool hasSource = data != nullptr && !source.isEmpty() && data->hasFormat(source);
    const bool hasUris = data != nullptr && data->hasFormat(QLatin1String(kMimeUriList));
    const bool hasGnome = data != nullptr && data->hasFormat(QLatin1String(kMimeGnomeCopiedFiles));
    // Null data makes all three flags false and ends here as well.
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

// Looks at format names only and reads no data, so asking does not start a decryption in an offer
// of our own. True does not promise a successful paste, since the listed paths may be unusable.
bool CClipboardData::ClipboardOffersFiles() {
    QClipboard* clipboard = QGuiApplication::clipboard();
    const QMimeData* mime = clipboard != nullptr ? clipboard->mimeData() : nullptr;
    if (mime == nullptr) return false;
    const QString source = SourceMime();
    return (!source.isEmpty() && mime->hasFormat(source)) ||
           mime->hasFormat(QLatin1String(kMimeUriList)) ||
           mime->hasFormat(QLatin1String(kMimeGnomeCopiedFiles));
}

void CClipboardData::DeleteDecryptionTempFile(const FileEntry& copy) {
    if (copy.path.empty()) return;
    // What a receiver still holds open is left for the close's clean-up.
    WipeReleased(copy.path);
    const std::string copyPath = WithoutTrailingSlashes(copy.path);
    const size_t slash = copyPath.rfind('/');
    const std::string folder =
        slash == std::string::npos ? std::string() : copyPath.substr(0, slash);
    // rmdir fails while other copies remain in the root, so for all but the last copy the log
    // normally shows ENOTEMPTY, which is 39 on Linux. An empty folder name skips the call and logs
    // 0.
    errno = 0;
    const int error = folder.empty() || rmdir(folder.c_str()) == 0 ? 0 : errno;
    theLog.Write(kTagDebug, 75,
                 "[DeleteDecryptionTempFile]* ClipboardData: Deleting temp file %s. Error: %d\n",
                 folder, error);
}

// Without an application object there is no clipboard to ask. The clipboard is cleared only while
// it still holds this very offer, so content that another program has put there since stays.
void CClipboardData::WithdrawOffer() {
    if (offer_ == nullptr) return;
    QClipboard* clipboard =
        QGuiApplication::instance() != nullptr ? QGuiApplication::clipboard() : nullptr;
    if (clipboard != nullptr && clipboard->mimeData() == offer_.data()) clipboard->clear();
}
