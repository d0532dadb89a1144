// The item model of the file list: one row per file or folder of the folder shown, with the
// texts of its five columns prepared off the user-interface thread (FileListItem), the rules
// by which rows are added, removed and updated, and the sort. Knows no widgets.
#pragma once

#include <QAbstractTableModel>
#include <QHash>
#include <QIcon>
#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "session/file_entry.h"

// Which files a list shows (folders are always shown).
enum class FileListFilter : int {
    kEncrypted = 0,    // main window: password-protected containers only
    kPlain = 1,        // Add Files dialog: files that are no container at all
    kFoldersOnly = 2,  // Decrypt Files dialog: no files
};

// What a prepared item asks of the list.
enum class FileListChange : int { kAdd = 0, kRemove = 1, kUpdate = 2, kIgnore = 3 };

// One item of the list with everything it shows, built on the loader or watcher thread.
struct FileListItem {
    FileEntry entry;
    bool included = false;  // passes the list's filter
    bool isFolder = false;  // directory attribute set
    // Icon of the item: a theme icon name (with its generic fallback); empty for folders,
    // which all share the list's folder icon.
    QString iconName;
    QString genericIconName;
    QString typeText;
    QString modifiedText;
    QString sizeText;
    QString originalSizeText;
    uint64_t originalSize = 0;  // plain size recorded in a container, 0 when unknown
    FileListChange changeKind = FileListChange::kAdd;
};

// A set of prepared items keyed by full path (paths are case-sensitive here).
using FileListItemMap = std::unordered_map<std::string, FileListItem>;

// Column indexes.
constexpr int kFileListColumnName = 0;
constexpr int kFileListColumnSize = 1;
constexpr int kFileListColumnOriginalSize = 2;
constexpr int kFileListColumnType = 3;
constexpr int kFileListColumnModified = 4;
constexpr int kFileListColumnCount = 5;

// The string ids of the column titles, in column order.
constexpr uint32_t kFileListColumnTitleIds[kFileListColumnCount] = {138, 139, 198, 140, 141};
// The status text shown while a folder loads ("Loading list files ...").
constexpr uint32_t kIdsLoadingListFiles = 197;

// "S Bytes" up to 1024, then KB, MB and GB with the size shifted right by 10, 20 and 30
// (truncating): 1025 bytes are "1 KB", 1048576 bytes "1024 KB". The units are those of the
// UI language (French: octets, Ko, Mo, Go).
QString FormatSizeText(uint64_t size);
// The short date, a blank and the long date of a file time (100 ns units since 1601) in the
// local time zone and the default locale; empty when the time cannot be converted.
QString FormatModifiedText(uint64_t fileTime);
// The date a modified text stands for, as milliseconds since the epoch (local midnight); 0
// when the text cannot be read.
int64_t ParseModifiedText(const QString& text);
// Builds the item of one enumerated entry for a filter: folders always pass; files pass by
// the filter's container test, and only included files get their texts.
// The modified texts of one load, by quarter of an hour: every time zone's offset is a
// multiple of 15 minutes, so all times of one quarter fall on one local date.
using ModifiedTextCache = std::unordered_map<int64_t, QString>;
// fd, when not -1, is the file already open for reading (it stays open); cache, when given,
// keeps the modified texts of a load that builds many items.
FileListItem BuildFileListItem(const FileEntry& entry, FileListFilter filter, int fd = -1,
                               ModifiedTextCache* cache = nullptr);
// The entries directly inside folder (not the folder itself, nothing deeper), in the order
// the file system lists them. False when path is no folder, cannot be listed, or *stop
// became true; out is then left empty.
bool EnumerateFolderEntries(const std::string& folder, const std::atomic<bool>* stop,
                            std::vector<FileEntry>* out);
// The entries directly inside folder (the folder itself and anything deeper left out),
// each through BuildFileListItem, keyed by full path; a large folder is read by a few
// threads. ready (when given) receives the items in runs as they are built, on the
// building threads, the first run soon after the start; out may be null when the runs are
// all that is needed. False when the folder cannot be listed or *stop became true (checked
// before each item); out is then left empty.
bool LoadFolderItems(const std::string& folder, FileListFilter filter,
                     const std::atomic<bool>* stop, FileListItemMap* out,
                     const std::function<void(std::vector<FileListItem>)>& ready = {});

class CFileListModel : public QAbstractTableModel {
    Q_OBJECT

  public:
    explicit CFileListModel(QObject* parent = nullptr);
    ~CFileListModel() override;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    // An edit of the name column is a rename request: handed to the rename handler, which
    // answers whether the row takes the new label.
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    // Sorts by the column's rule; the rows keep their records.
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

    // Applies a set of prepared items. With full, every row goes first, the set is applied
    // and the rows are sorted by the current sort column and order; otherwise the changes
    // are applied where the rows stand (new rows at the end, no sort).
    void ApplyChanges(const FileListItemMap& changes, bool full);
    // One prepared item, matched to the row whose record has the same path: kIgnore and an
    // add that is not included do nothing; a removal removes the row; an add appends a row
    // unless one is there; an update renews the row's record and texts (label and icon
    // stay), removes the row when the item no longer passes the filter and appends one when
    // it passes now and has no row. Returns the row, -1 when none remains or none was made.
    int ApplyChange(const FileListItem& item);
    // Adds the rows of a run of loaded items at the end (items that are not included, or
    // whose path has a row, are left out); with replaceAll every row goes first.
    void AppendItems(std::vector<FileListItem> items, bool replaceAll);
    // The same for several runs at once, added with one notification.
    void AppendRuns(std::vector<std::vector<FileListItem>> runs, bool replaceAll);
    void Clear();

    // The record of a row; null for a row out of range or without one.
    const FileListItem* ItemAt(int row) const;
    // The row whose record has exactly this path, -1 when none.
    int FindRow(const std::string& path) const;
    // The label shown in the name column.
    QString LabelAt(int row) const;
    // Sets the label of a row without renaming anything, and (when path is not empty) the
    // record's path, so the row stands for a file renamed on disk.
    void SetLabelAndPath(int row, const QString& label, const std::string& path);

    int SortColumn() const { return sortColumn_; }
    Qt::SortOrder SortOrder() const { return sortOrder_; }
    // Compares two records by a column's rule: negative, 0 or positive (ascending); a null
    // record compares equal to anything.
    static int CompareItems(const FileListItem* a, const FileListItem* b, int column);

    // Column titles in the language given (the UI language when 0); emits headerDataChanged.
    void ReloadColumnTitles(uint16_t language = 0);
    // Makes the size, type and date texts of every row again from its record, in the
    // current UI language and default locale; labels, icons and the order stay.
    void RetranslateTexts();
    void SetFolderIcon(const QIcon& icon) { folderIcon_ = icon; }

    using RenameHandler = std::function<bool(int row, const QString& newText)>;
    void SetRenameHandler(RenameHandler handler) { renameHandler_ = std::move(handler); }

  private:
    struct Row {
        QString label;
        QIcon icon;
        std::optional<FileListItem> record;
        QString texts[kFileListColumnCount];  // column 0 unused: the label
    };
    static void SetTexts(Row& row, const FileListItem& item);
    int ApplyChangeImpl(const FileListItem& item, bool notify);
    // Sorts rows_ without telling the views; the result lists the old row of each new row.
    std::vector<size_t> SortRows(int column, Qt::SortOrder order);
    QIcon IconFor(const FileListItem& item);

    // The row of each record's path; rebuilt on the next look-up after rows moved.
    void InvalidateIndex() { indexValid_ = false; }
    void EnsureIndex() const;
    std::unique_ptr<Row> MakeRow(FileListItem item);

    // Each row on the heap: loads append and sorts reorder the pointers only.
    std::vector<std::unique_ptr<Row>> rows_;
    mutable std::unordered_map<std::string, int> rowOfPath_;
    mutable bool indexValid_ = false;
    QString titles_[kFileListColumnCount];
    int sortColumn_ = kFileListColumnName;
    Qt::SortOrder sortOrder_ = Qt::AscendingOrder;
    QIcon folderIcon_;
    QHash<std::pair<QString, QString>, QIcon> iconCache_;  // by icon name and generic name
    RenameHandler renameHandler_;
};
