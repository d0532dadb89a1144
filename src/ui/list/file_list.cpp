#include "ui/list/file_list.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <QApplication>
#include <QFileIconProvider>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointer>
#include <QSet>
#include <QStyledItemDelegate>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <mutex>
#include <unordered_set>

#include "app/agent.h"
#include "app/app_module.h"
#include "app/log.h"
#include "app/strings.h"
#include "platform/winerror.h"
#include "session/file_attributes.h"
#include "session/file_names.h"
#include "session/session.h"
#include "session/user_interface.h"
#include "ui/ui_string_ids.h"

namespace {

constexpr const char* kTagError = "***ERROR***";
constexpr uint32_t kAttributeDirectory = 0x10;
constexpr uint32_t kAttributeDevice = 0x40;

// Win32 codes of a rename that the messages tell apart.
constexpr uint32_t kErrorInvalidName = 123;
constexpr uint32_t kErrorDirectory = 267;

constexpr int kColumnWidths[kFileListColumnCount] = {200, 100, 100, 150, 200};

// Gives the editor of a rename its preset text once, when one is set.
class PresetTextDelegate : public QStyledItemDelegate {
  public:
    PresetTextDelegate(std::optional<QString>* preset, QObject* parent)
        : QStyledItemDelegate(parent), preset_(preset) {}

    void setEditorData(QWidget* editor, const QModelIndex& index) const override {
        auto* line = qobject_cast<QLineEdit*>(editor);
        if (line != nullptr && preset_->has_value()) {
            line->setText(**preset_);
            line->selectAll();
            preset_->reset();
            return;
        }
        QStyledItemDelegate::setEditorData(editor, index);
    }

  private:
    std::optional<QString>* preset_;
};

std::string FolderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return {};
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string JoinName(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    if (folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

// Moves from to to without replacing anything; the Win32 code of the failure, 0 on success.
uint32_t RenameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    int err = errno;
    if (err == EINVAL || err == ENOSYS || err == ENOTSUP) {
        // A file system without the no-replace form: test, then move.
        struct stat st;
        if (::lstat(to.c_str(), &st) == 0) return zkplat::kErrorAlreadyExists;
        if (::rename(from.c_str(), to.c_str()) == 0) return 0;
        err = errno;
    }
    if (err == EEXIST || err == ENOTEMPTY) return zkplat::kErrorAlreadyExists;
    return zkplat::Win32FromErrno(err);
}

}  // namespace

// What the watcher compares the folder with while it is watched: the entries of the last
// look at it, to tell what changed. The watch is set up before the folder is read, so that
// no change made while it loads is missed; until the load has ended, the kinds of the
// changes seen are only collected, and compared once it has.
struct CFileListVievCtrl::Baseline {
    Baseline(FileListFilter f, uint64_t g) : filter(f), generation(g) {}
    const FileListFilter filter;
    const uint64_t generation;
    std::mutex mutex;  // the watcher thread and the loader's threads
    bool listed = false;
    uint32_t kindsWhileListing = 0;
    // What the load saw of each entry, as its threads built the items; made into the map
    // below by the first comparison, off the load's way.
    std::vector<std::pair<std::string, FileAttributeData>> listing;
    // The last seen attributes (size and last-write time) of every entry, by path.
    std::unordered_map<std::string, FileAttributeData> entries;
};

CFileListVievCtrl::CFileListVievCtrl(QWidget* parent, FileListFilter filter, bool watch)
    : QTreeView(parent), filter_(filter), watch_(watch) {
    model_ = new CFileListModel(this);
    model_->SetFolderIcon(QFileIconProvider().icon(QFileIconProvider::Folder));
    model_->SetRenameHandler(
        [this](int row, const QString& text) { return OnEndLabelEdit(row, text); });
    setModel(model_);
    // The list compares the folder with its rows whatever kind of change it is told of.
    SetRemembersFiles(false);
    setItemDelegate(new PresetTextDelegate(&presetText_, this));
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setUniformRowHeights(true);
    setAllColumnsShowFocus(true);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::SelectedClicked);
    // Dragging rows out is switched on by the owner that offers their data.
    setDragEnabled(false);
    header()->setStretchLastSection(false);
    header()->setSortIndicator(kFileListColumnName, Qt::AscendingOrder);
    header()->setSortIndicatorShown(true);
    setSortingEnabled(true);
    for (int i = 0; i < kFileListColumnCount; ++i) setColumnWidth(i, kColumnWidths[i]);
    ReloadAccessibleName();
}

void CFileListVievCtrl::FitColumnsToContent() {
    // The type and date texts are longer than their columns' first widths in some languages
    // and fonts: those columns grow to show them whole, never below their first widths.
    // Rows share these texts: each different one is measured once, whatever the number of
    // rows (the view's own hint measures a thousand rows, which takes long).
    ensurePolished();
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    const int rows = model_->rowCount();
    for (const int column : {kFileListColumnType, kFileListColumnModified}) {
        int hint = -1;
        std::unordered_set<const QChar*> sharedTexts;
        QSet<QString> texts;
        for (int row = 0; row < rows; ++row) {
            const FileListItem* item = model_->ItemAt(row);
            if (item == nullptr) continue;
            const QString& text =
                column == kFileListColumnType ? item->typeText : item->modifiedText;
            if (!sharedTexts.insert(text.constData()).second || texts.contains(text)) continue;
            texts.insert(text);
            const QModelIndex index = model_->index(row, column);
            hint = std::max(hint, itemDelegateForIndex(index)->sizeHint(option, index).width());
        }
        const int wanted =
            std::max({kColumnWidths[column], hint, header()->sectionSizeHint(column)});
        if (columnWidth(column) < wanted) setColumnWidth(column, wanted);
    }
}

void CFileListVievCtrl::ReloadAccessibleName() {
    const uint32_t id =
        filter_ == FileListFilter::kFoldersOnly ? kIdsFolderListName : kIdsFileListName;
    setAccessibleName(QString::fromStdString(LoadResString(id, theApp.uiLanguage)));
}

CFileListVievCtrl::~CFileListVievCtrl() {
    StopLoading();
    StopWatching();
    model_->SetRenameHandler(nullptr);
}

void CFileListVievCtrl::LoadFolder(const std::string& path) {
    StopLoading();
    StopWatching();
    // Which row is to be current once the folder shows: the same item on a reload, the
    // folder just left when going up.
    currentAfterLoad_.clear();
    if (const FileListItem* item = ItemAt(SelectionMark()); item != nullptr && path == folder_) {
        currentAfterLoad_ = item->entry.path;
    } else if (!folder_.empty()) {
        std::string left = folder_;
        while (left.size() > 1 && left.back() == '/') left.pop_back();
        std::string parent = FolderOf(left);
        std::string target = path;
        while (target.size() > 1 && target.back() == '/') target.pop_back();
        if (!parent.empty() && parent == target) currentAfterLoad_ = left;
    }
    folder_ = path;
    stop_ = std::make_shared<std::atomic<bool>>(false);
    const uint64_t generation = ++loadGeneration_;
    resultPending_ = true;
    Q_EMIT loadingStarted(
        QString::fromStdString(LoadResString(kIdsLoadingListFiles, theApp.uiLanguage)));

    std::shared_ptr<Baseline> baseline;
    struct stat folderStatus {};
    if (watch_ && ::stat(path.c_str(), &folderStatus) == 0 && S_ISDIR(folderStatus.st_mode)) {
        baseline = std::make_shared<Baseline>(filter_, ++watchGeneration_);
        if (CDirWatcher::Start(path, false, reinterpret_cast<uintptr_t>(baseline.get())))
            baseline_ = baseline;
        else
            baseline.reset();
    }

    const std::shared_ptr<std::atomic<bool>> stop = stop_;
    const FileListFilter filter = filter_;
    try {
        loader_ = std::thread([this, path, filter, stop, generation, baseline] {
            OperationScope scope;
            // Rows show as they are read; the watcher's baseline notes them meanwhile.
            const auto ready = [this, generation, &baseline](std::vector<FileListItem> run) {
                if (baseline) {
                    const std::lock_guard lock(baseline->mutex);
                    for (const FileListItem& item : run)
                        baseline->listing.emplace_back(item.entry.path, item.entry.data);
                }
                auto part = std::make_shared<std::vector<FileListItem>>(std::move(run));
                QMetaObject::invokeMethod(
                    this, [this, generation, part] { OnLoadedPart(generation, std::move(*part)); },
                    Qt::QueuedConnection);
            };
            const bool ok = LoadFolderItems(path, filter, stop.get(), nullptr, ready);
            // Handed over to the list's thread; a load that was stopped is dropped there.
            QMetaObject::invokeMethod(
                this, [this, generation, ok] { OnLoaded(generation, ok); }, Qt::QueuedConnection);
            if (!ok || !baseline) return;
            // The watcher's baseline from now on; what changed while the folder was read
            // reaches the list after the load's result.
            const std::lock_guard lock(baseline->mutex);
            baseline->listed = true;
            if (baseline->kindsWhileListing != 0)
                PostFolderChanges(baseline.get(), path, baseline->kindsWhileListing);
        });
    } catch (const std::system_error&) {
        resultPending_ = false;
        Q_EMIT loadingFinished();
    }
}

void CFileListVievCtrl::StopLoading() {
    if (stop_) stop_->store(true);
    if (loader_.joinable()) loader_.join();
    if (resultPending_) {
        // A result still on its way belongs to this load: it is dropped when it arrives.
        resultPending_ = false;
        ++loadGeneration_;
        Q_EMIT loadingFinished();
    }
}

void CFileListVievCtrl::Refresh() {
    if (!folder_.empty()) LoadFolder(folder_);
}

bool CFileListVievCtrl::IsLoading() const {
    return resultPending_;
}

void CFileListVievCtrl::OnLoadedPart(uint64_t generation, std::vector<FileListItem> part) {
    if (generation != loadGeneration_ || !resultPending_) return;
    if (partsShown_ != generation) {
        // The first rows of a load show at once and replace those of the folder before.
        model_->AppendItems(std::move(part), true);
        partsShown_ = generation;
        pendingRows_.clear();
        return;
    }
    if (pendingGeneration_ != generation) pendingRows_.clear();
    pendingGeneration_ = generation;
    pendingRows_.push_back(std::move(part));
    if (!flushPlanned_) {
        flushPlanned_ = true;
        // Soon enough that a large folder's rows go in while the loader still reads it,
        // rather than all at its end; late enough that a showing takes many runs at once.
        constexpr int kShowEveryMs = 15;
        QTimer::singleShot(kShowEveryMs, this, [this] { ShowPendingRows(); });
    }
}

void CFileListVievCtrl::ShowPendingRows() {
    flushPlanned_ = false;
    if (pendingGeneration_ == loadGeneration_ && partsShown_ == loadGeneration_ &&
        !pendingRows_.empty()) {
        model_->AppendRuns(std::move(pendingRows_), false);
    }
    pendingRows_.clear();
}

void CFileListVievCtrl::OnLoaded(uint64_t generation, bool ok) {
    if (generation != loadGeneration_ || !resultPending_) return;
    resultPending_ = false;
    if (ok) {
        if (partsShown_ == generation) {
            // Every row is there now: only the sort of a full load is left.
            ShowPendingRows();
            model_->sort(model_->SortColumn(), model_->SortOrder());
        } else {
            // No run came: the folder holds nothing.
            model_->Clear();
        }
        MakeRowCurrent();
        FitColumnsToContent();
    } else {
        StopWatching();
    }
    Q_EMIT loadingFinished();
}

void CFileListVievCtrl::StopWatching() {
    ++watchGeneration_;  // change sets already posted are dropped
    if (CDirWatcher::IsRunning()) CDirWatcher::Stop();
    baseline_.reset();
}

void CFileListVievCtrl::OnChange(const std::string& path, uintptr_t userValue, uint32_t kinds) {
    auto* baseline = reinterpret_cast<Baseline*>(userValue);
    if (baseline == nullptr) return;
    const std::lock_guard lock(baseline->mutex);
    if (!baseline->listed) {
        baseline->kindsWhileListing |= kinds;
        return;
    }
    PostFolderChanges(baseline, path, kinds);
}

void CFileListVievCtrl::PostFolderChanges(Baseline* baseline, const std::string& path,
                                          uint32_t kinds) {
    std::vector<FileEntry> fresh;
    if (!EnumerateFolderEntries(path, nullptr, &fresh)) return;
    auto& known = baseline->entries;
    if (!baseline->listing.empty()) {
        known.reserve(known.size() + baseline->listing.size());
        for (auto& [entryPath, data] : baseline->listing)
            known.insert_or_assign(std::move(entryPath), data);
        baseline->listing = {};
    }
    std::unordered_map<std::string, const FileEntry*> freshByPath;
    freshByPath.reserve(fresh.size());
    for (const FileEntry& entry : fresh) freshByPath.emplace(entry.path, &entry);

    auto changes = std::make_shared<FileListItemMap>();
    if ((kinds & (kChangeFileName | kChangeDirName)) != 0) {
        for (auto it = known.begin(); it != known.end();) {
            if (freshByPath.count(it->first) == 0) {
                // A removal needs the path only.
                FileListItem gone;
                gone.entry.path = it->first;
                gone.changeKind = FileListChange::kRemove;
                changes->insert_or_assign(it->first, std::move(gone));
                it = known.erase(it);
            } else {
                ++it;
            }
        }
        for (const FileEntry& entry : fresh) {
            if (known.count(entry.path) != 0) continue;
            FileListItem item = BuildFileListItem(entry, baseline->filter);
            item.changeKind = FileListChange::kAdd;
            known.insert_or_assign(entry.path, item.entry.data);
            changes->insert_or_assign(entry.path, std::move(item));
        }
    }
    if ((kinds & (kChangeSize | kChangeLastWrite)) != 0) {
        for (const FileEntry& entry : fresh) {
            const auto before = known.find(entry.path);
            if (before == known.end()) continue;
            if (before->second.lastWriteTime == entry.data.lastWriteTime &&
                before->second.size == entry.data.size)
                continue;
            FileListItem item = BuildFileListItem(entry, baseline->filter);
            item.changeKind = FileListChange::kUpdate;
            before->second = item.entry.data;
            changes->insert_or_assign(entry.path, std::move(item));
        }
    }
    if (changes->empty()) return;
    const uint64_t generation = baseline->generation;
    QMetaObject::invokeMethod(
        this, [this, generation, changes] { OnWatchChanges(generation, changes); },
        Qt::QueuedConnection);
}

void CFileListVievCtrl::OnWatchChanges(uint64_t generation,
                                       std::shared_ptr<FileListItemMap> changes) {
    if (generation != watchGeneration_.load() || !changes) return;
    model_->ApplyChanges(*changes, false);
}

void CFileListVievCtrl::ApplyChanges(const FileListItemMap& changes, bool full) {
    model_->ApplyChanges(changes, full);
}

int CFileListVievCtrl::ApplyChange(const FileListItem& item) {
    return model_->ApplyChange(item);
}

bool CFileListVievCtrl::GetSelectedItems(std::vector<FileEntry>* out, bool includeFolders) const {
    if (selectionModel() == nullptr) return true;
    QModelIndexList rows = selectionModel()->selectedRows(kFileListColumnName);
    std::sort(rows.begin(), rows.end(),
              [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    for (const QModelIndex& index : rows) {
        const FileListItem* item = model_->ItemAt(index.row());
        if (item == nullptr) continue;
        if (!includeFolders &&
            (item->entry.data.attributes & (kAttributeDirectory | kAttributeDevice)) != 0)
            continue;
        out->push_back(item->entry);
    }
    return true;
}

const FileListItem* CFileListVievCtrl::ItemAt(int row) const {
    return model_->ItemAt(row);
}

int CFileListVievCtrl::SelectionMark() const {
    const QModelIndex current = currentIndex();
    if (current.isValid()) return current.row();
    return restingRow_.isValid() ? restingRow_.row() : -1;
}

void CFileListVievCtrl::MakeRowCurrent() {
    if (selectionModel() == nullptr || model_->rowCount() == 0) return;
    int row = currentAfterLoad_.empty() ? -1 : model_->FindRow(currentAfterLoad_);
    if (row < 0) {
        if (currentIndex().isValid()) return;
        row = 0;
    }
    const QModelIndex index = model_->index(row, kFileListColumnName);
    // While another control of the window has the focus the row waits for the list's.
    const QWidget* focus = QApplication::focusWidget();
    if (focus != nullptr && focus != this && !isAncestorOf(focus) &&
        window()->isAncestorOf(focus)) {
        restingRow_ = index;
        return;
    }
    selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
    scrollTo(index, QAbstractItemView::EnsureVisible);
}

void CFileListVievCtrl::focusOutEvent(QFocusEvent* event) {
    QTreeView::focusOutEvent(event);
    // A menu or another window over this one leaves the row current: the focus comes back.
    if (event->reason() == Qt::PopupFocusReason || event->reason() == Qt::ActiveWindowFocusReason ||
        selectionModel() == nullptr || state() == QAbstractItemView::EditingState)
        return;
    if (!currentIndex().isValid()) return;
    restingRow_ = currentIndex();
    selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
}

void CFileListVievCtrl::focusInEvent(QFocusEvent* event) {
    if (selectionModel() != nullptr && !currentIndex().isValid()) {
        if (restingRow_.isValid()) {
            selectionModel()->setCurrentIndex(restingRow_, QItemSelectionModel::NoUpdate);
        } else if (model_->rowCount() > 0) {
            selectionModel()->setCurrentIndex(model_->index(0, kFileListColumnName),
                                              QItemSelectionModel::NoUpdate);
        }
    }
    restingRow_ = QPersistentModelIndex();
    QTreeView::focusInEvent(event);
}

bool CFileListVievCtrl::AddNewFolderItem(const std::string& path) {
    FileEntry entry{path, {}};
    if (!GetFileAttributeData(path, &entry.data)) entry.data.attributes = kAttributeDirectory;
    FileListItem item = BuildFileListItem(entry, filter_);
    item.changeKind = FileListChange::kAdd;
    int row = model_->ApplyChange(item);
    if (row < 0) row = model_->FindRow(path);  // the watcher was quicker
    if (row < 0) return false;
    scrollTo(model_->index(row, kFileListColumnName), QAbstractItemView::EnsureVisible);
    return RenameItem(row);
}

void CFileListVievCtrl::SetLabelEditing(bool enabled) {
    labelEditing_ = enabled;
    setEditTriggers(enabled ? QAbstractItemView::SelectedClicked
                            : QAbstractItemView::NoEditTriggers);
}

bool CFileListVievCtrl::RenameItem(int row, std::optional<QString> presetText) {
    if (!labelEditing_) return false;
    if (row == -1) row = SelectionMark();
    if (row < 0 || row >= model_->rowCount()) {
        theLog.Write(kTagError, 1, "[CFileListVievCtrl::RenameItem]* Cannot find item to rename\n");
        return false;
    }
    const QModelIndex index = model_->index(row, kFileListColumnName);
    scrollTo(index, QAbstractItemView::EnsureVisible);
    if (selectionModel() == nullptr) {
        theLog.Write(kTagError, 1, "[CFileListVievCtrl::RenameItem]* Failed to select item %d\n",
                     row);
        return false;
    }
    selectionModel()->setCurrentIndex(index,
                                      QItemSelectionModel::Select | QItemSelectionModel::Rows);
    presetText_ = std::move(presetText);
    if (!edit(index, QAbstractItemView::AllEditTriggers, nullptr)) {
        presetText_.reset();
        theLog.Write(kTagError, 1, "[CFileListVievCtrl::RenameItem]* Failed to edit item %d text\n",
                     row);
        return false;
    }
    return true;
}

bool CFileListVievCtrl::OnEndLabelEdit(int row, const QString& newText) {
    const FileListItem* item = model_->ItemAt(row);
    if (item == nullptr) return false;
    const std::string oldPath = item->entry.path;
    const bool isFolder = (item->entry.data.attributes & kAttributeDirectory) != 0;
    const std::string name = newText.toStdString();
    const std::string folder = FolderOf(oldPath);
    const std::string newPath = JoinName(folder, name);
    if (newPath == oldPath) return true;

    // A name is one path component that the drive's file system takes; any other is refused
    // before anything is tried on disk.
    uint32_t error = 0;
    if (!IsValidNameIn(folder, name, oldPath.substr(oldPath.find_last_of('/') + 1))) {
        error = kErrorInvalidName;
    } else {
        error = RenameNoReplace(oldPath, newPath);
    }
    if (error == 0) {
        // The row stands for the renamed file from now on; the watcher's next look finds the
        // old path gone and the new one there, both already as the list shows them.
        model_->SetLabelAndPath(row, newText, newPath);
        return true;
    }

    if (ui_ != nullptr) {
        const bool exists =
            error == zkplat::kErrorAlreadyExists || error == zkplat::kErrorFileExists;
        const bool invalid = error == kErrorDirectory || error == kErrorInvalidName;
        if (exists) {
            ui_->ShowError(isFolder ? 191 : 194, oldPath);
        } else if (invalid) {
            const std::string refused(RefusedNameCharacters(folder));
            if (error == kErrorInvalidName && name.find_first_of(refused) == std::string::npos &&
                !name.empty() && name != "." && name != "..") {
                // No refused character: a name Windows cannot open on this drive.
                ui_->ShowError(kIdsNameNotAllowed, name, refused);
            } else {
                ui_->ShowError(isFolder ? 192 : 195, oldPath, refused);
            }
        } else {
            ui_->ShowError(isFolder ? 193 : 196, oldPath, error);
        }
    }
    // Back into the edit with the old name once this edit has closed.
    const QString oldName = QString::fromStdString(oldPath.substr(oldPath.find_last_of('/') + 1));
    QTimer::singleShot(0, this, [this, oldPath, oldName] {
        const int at = model_->FindRow(oldPath);
        if (at >= 0) RenameItem(at, oldName);
    });
    return false;
}

void CFileListVievCtrl::SelectRowForContextMenu(const QPoint& viewportPosition) {
    const QModelIndex at = indexAt(viewportPosition);
    if (!at.isValid() || selectionModel() == nullptr) return;
    const QModelIndex index = model_->index(at.row(), kFileListColumnName);
    if (selectionModel()->isRowSelected(at.row(), QModelIndex())) {
        selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
    } else {
        selectionModel()->setCurrentIndex(
            index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
}

void CFileListVievCtrl::ReloadColumnTitles() {
    if (model_->columnCount() != kFileListColumnCount) return;
    model_->ReloadColumnTitles(theApp.uiLanguage);
    ReloadAccessibleName();
    FitColumnsToContent();
    // The rows' texts (size units, types, dates) follow the language too.
    model_->RetranslateTexts();
}

int CFileListVievCtrl::CollectFolderRows(bool skipSelected, std::map<int, int>* out) const {
    const int rows = model_->rowCount();
    for (int row = 0; row < rows; ++row) {
        const FileListItem* item = model_->ItemAt(row);
        if (item == nullptr ||
            (item->entry.data.attributes & (kAttributeDirectory | kAttributeDevice)) == 0)
            continue;
        if (skipSelected && selectionModel() != nullptr &&
            selectionModel()->isRowSelected(row, QModelIndex()))
            continue;
        out->insert_or_assign(row, 0);
    }
    return 1;
}

bool CFileListVievCtrl::GetFolderPathAt(int row, std::string* out) const {
    const FileListItem* item = model_->ItemAt(row);
    if (item == nullptr || !item->isFolder) return false;
    *out = item->entry.path;
    return true;
}

void CFileListVievCtrl::OpenItemAtSelectionMark() {
    const FileListItem* item = model_->ItemAt(SelectionMark());
    if (item == nullptr) return;
    const QString path = QString::fromStdString(item->entry.path);
    if ((item->entry.data.attributes & (kAttributeDirectory | kAttributeDevice)) != 0) {
        Q_EMIT folderActivated(path);
    } else {
        Q_EMIT fileActivated(path);
    }
}

void CFileListVievCtrl::keyPressEvent(QKeyEvent* event) {
    if (state() != QAbstractItemView::EditingState) {
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
            OpenItemAtSelectionMark();
            event->accept();
            return;
        }
        if (event->key() == Qt::Key_Backspace && event->modifiers() == Qt::NoModifier) {
            Q_EMIT upRequested();
            event->accept();
            return;
        }
        if (event->key() == Qt::Key_F2 && event->modifiers() == Qt::NoModifier) {
            if (labelEditing_) RenameItem(-1);
            event->accept();
            return;
        }
    }
    QTreeView::keyPressEvent(event);
}

void CFileListVievCtrl::mouseDoubleClickEvent(QMouseEvent* event) {
    // The press before it made the row under the pointer the current one; a double-click
    // on the empty part of the list opens nothing.
    if (event->button() == Qt::LeftButton && indexAt(event->position().toPoint()).isValid()) {
        // The view's own handling ends the click sequence, so that the release that follows
        // does not take the second press for a click on a selected row and start a rename.
        QTreeView::mouseDoubleClickEvent(event);
        OpenItemAtSelectionMark();
        event->accept();
        return;
    }
    QTreeView::mouseDoubleClickEvent(event);
}

void CFileListVievCtrl::selectionChanged(const QItemSelection& selected,
                                         const QItemSelection& deselected) {
    QTreeView::selectionChanged(selected, deselected);
    Q_EMIT itemSelectionChanged();
}
