// The report-view list of one folder's content: the folders and containers of the current
// folder in the main window, the folders and plain files of a folder in the Add Files
// dialog, the folders of a destination in the Decrypt Files dialog. It loads a folder on a
// worker thread (the user-interface thread only inserts the prepared items), sorts by any
// column, follows changes of the folder through a folder watcher (main window only),
// renames items in place and reports Enter and double-click to its owner through signals.
#pragma once

#include <QString>
#include <QTreeView>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "session/dir_watcher.h"
#include "session/file_entry.h"
#include "ui/list/file_list_model.h"

class IUserInterface;

class CFileListVievCtrl : public QTreeView, private CDirWatcher {
    Q_OBJECT

  public:
    // The main window's list: filter kEncrypted with watching on; the dialogs pass their
    // filter and no watching.
    explicit CFileListVievCtrl(QWidget* parent = nullptr,
                               FileListFilter filter = FileListFilter::kEncrypted,
                               bool watch = true);
    ~CFileListVievCtrl() override;

    // Shows a folder: stops a load in progress and the watcher, then loads the folder on the
    // worker thread. A folder that cannot be listed leaves the list as it was.
    void LoadFolder(const std::string& path);
    // Signals the running load to stop and waits for its thread to end.
    void StopLoading();
    // Loads the current folder again.
    void Refresh();
    // Whether a load's thread is running or its result has not been shown yet.
    bool IsLoading() const;
    // The folder shown (or being loaded).
    const std::string& CurrentFolder() const { return folder_; }

    void SetFilterMode(FileListFilter filter) { filter_ = filter; }
    FileListFilter FilterMode() const { return filter_; }
    // Watching applies from the next load on.
    void SetWatching(bool watch) { watch_ = watch; }
    bool IsWatchingFolder() const { return watch_; }

    // In-place renaming (on by default): off in the file dialogs, whose lists show the
    // user's own local files and never rename them (no second click, F2 or RenameItem edit).
    void SetLabelEditing(bool enabled);
    bool IsLabelEditingAllowed() const { return labelEditing_; }

    // Where the rename messages go (none: renames that fail are only undone).
    void SetUserInterface(IUserInterface* ui) { ui_ = ui; }

    // Appends, in row order, the entry of every selected row with a record; without
    // includeFolders, entries with the directory (0x10) or device (0x40) attribute are left
    // out. Always true: callers test the list's size.
    bool GetSelectedItems(std::vector<FileEntry>* out, bool includeFolders) const;
    // The record of a row; null for -1 or a row without one.
    const FileListItem* ItemAt(int row) const;
    // The row of the selection mark (the current index; while the list does not have the
    // focus, the row that was current when it lost it), -1 when none.
    int SelectionMark() const;

    void ApplyChanges(const FileListItemMap& changes, bool full);
    int ApplyChange(const FileListItem& item);

    // Adds the row of a folder just created at path, makes it visible and starts its rename.
    bool AddNewFolderItem(const std::string& path);
    // Starts the in-place edit of a row's name (-1: the row of the selection mark), with
    // presetText as the editor's text when given. False, with a log line, when no row is
    // there or the edit cannot start.
    bool RenameItem(int row = -1, std::optional<QString> presetText = std::nullopt);
    // Whether an in-place rename is open (keys such as Del belong to its editor then).
    bool IsEditingName() const { return state() == QAbstractItemView::EditingState; }
    // The end of an in-place edit: renames the row's file or folder on disk to newText
    // (without replacing anything). Returns whether the row takes the new label. A failure
    // shows its message (191 to 196) and restarts the edit with the old name.
    bool OnEndLabelEdit(int row, const QString& newText);

    // A right click at a point of the viewport, before its context menu: a row there that
    // is not selected becomes the only selected row; a selected one keeps the selection and
    // becomes the current row. A click beside the rows changes nothing.
    void SelectRowForContextMenu(const QPoint& viewportPosition);

    // Reloads the five column titles and the rows' texts in the current UI language.
    void ReloadColumnTitles();

    // For a drop target: every row that is a folder or carries the device attribute goes
    // into out with value 0 (selected rows skipped with skipSelected). Returns 1.
    int CollectFolderRows(bool skipSelected, std::map<int, int>* out) const;
    // For a drop target: the path of the row when it is a folder.
    bool GetFolderPathAt(int row, std::string* out) const;

    CFileListModel* Model() const { return model_; }

  Q_SIGNALS:
    // Enter or double-click on a folder (or device) row, with its path.
    void folderActivated(const QString& path);
    // Enter or double-click on a file row, with its path.
    void fileActivated(const QString& path);
    // The selected rows changed.
    void itemSelectionChanged();
    // A load started; text is the status text to show ("Loading list files ...").
    void loadingStarted(const QString& text);
    // A load ended (shown, failed or stopped).
    void loadingFinished();
    // Backspace: the user asks for the folder above.
    void upRequested();

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void selectionChanged(const QItemSelection& selected,
                          const QItemSelection& deselected) override;

  private:
    struct Baseline;

    void OpenItemAtSelectionMark();
    // After a load: the row that was current before (the same item after a reload, the
    // folder just left after going up) or else the first becomes current, so that the keys
    // have a row to work on. The selection is left as it is: the commands that need one stay
    // off until the user selects (Space, the arrow keys).
    void MakeRowCurrent();
    // Widens the Type and Modified columns to their longest text.
    void FitColumnsToContent();
    // The accessible name of the list in the current UI language.
    void ReloadAccessibleName();
    void OnLoaded(uint64_t generation, bool ok);
    // A run of items of the load in progress, shown at once.
    void OnLoadedPart(uint64_t generation, std::vector<FileListItem> part);
    void OnWatchChanges(uint64_t generation, std::shared_ptr<FileListItemMap> changes);
    void StopWatching();
    // CDirWatcher, on the watcher thread.
    void OnChange(const std::string& path, uintptr_t userValue, uint32_t kinds) override;
    // Compares the folder with the baseline (its mutex held) after changes of these kinds,
    // renews the baseline and posts what changed to the list's thread.
    void PostFolderChanges(Baseline* baseline, const std::string& path, uint32_t kinds);

    CFileListModel* model_ = nullptr;
    std::string folder_;
    FileListFilter filter_;
    bool watch_;
    IUserInterface* ui_ = nullptr;
    std::thread loader_;
    // The baseline of the running watch (its user value); the load in progress notes its
    // entries in it.
    std::shared_ptr<Baseline> baseline_;
    uint64_t partsShown_ = 0;  // the load whose rows the list shows already
    // Runs that arrived after the first, shown together a moment later so that the list
    // is not laid out and painted again for every run.
    std::vector<std::vector<FileListItem>> pendingRows_;
    uint64_t pendingGeneration_ = 0;
    bool flushPlanned_ = false;
    void ShowPendingRows();
    std::shared_ptr<std::atomic<bool>> stop_;
    uint64_t loadGeneration_ = 0;  // the load whose result is awaited or shown
    bool resultPending_ = false;
    std::atomic<uint64_t> watchGeneration_{0};
    std::optional<QString> presetText_;  // text the next editor starts with
    bool labelEditing_ = true;
    std::string currentAfterLoad_;  // the path of the row to make current after the load
    // The row that was current when the list lost the focus. The current index is cleared
    // meanwhile, so that assistive technology sees one focused object (the view's cells
    // count as focused while they are current); it comes back with the focus.
    QPersistentModelIndex restingRow_;
};
