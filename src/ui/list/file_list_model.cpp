#include "ui/list/file_list_model.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QFileIconProvider>
#include <QLocale>
#include <QMimeDatabase>
#include <QTimeZone>
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <numeric>
#include <system_error>
#include <thread>

#include "app/app_module.h"
#include "app/strings.h"
#include "flatfs/zkfs.h"
#include "layered/entry.h"
#include "platform/replace.h"
#include "session/drives.h"
#include "session/file_attributes.h"
#include "session/file_enum.h"
#include "session/session.h"
#include "session/session_internal.h"
#include "ui/frame/language.h"

namespace {

constexpr uint32_t kAttributeDirectory = 0x10;

// File times count 100 ns units from 1601-01-01 UTC; this many of them lie before 1970.
constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ull;

QString LastComponent(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    return QString::fromUtf8(path.data() + start, static_cast<qsizetype>(path.size() - start));
}

// What the type database says of a name: the type text and the icon names.
struct NameType {
    QString comment;
    QString iconName;
    QString genericIconName;
};

// The type of a file by its name only. Names that share their extensions share their type
// (looked up once per extension for the whole program: the database's pattern matching
// costs far more than the rest of a row); a name without an extension is looked up as it
// is.
std::mutex gTypeMutex;
QHash<QString, NameType> gTypeOfExtension;  // under gTypeMutex, for gTypeLocale
QLocale gTypeLocale;

// Under gTypeMutex: the texts depend on the language, so a switch empties the cache.
void ForgetTypesOfOtherLocales() {
    const QLocale current;
    if (current != gTypeLocale) {
        gTypeOfExtension.clear();
        gTypeLocale = current;
    }
}

NameType TypeOfName(const QString& name) {
    const qsizetype dot = name.indexOf(QLatin1Char('.'), 1);
    const bool hasExtension = dot > 0 && dot + 1 < name.size();
    const QString key = hasExtension ? name.mid(dot + 1) : QString();
    if (hasExtension) {
        const std::lock_guard lock(gTypeMutex);
        ForgetTypesOfOtherLocales();
        const auto found = gTypeOfExtension.constFind(key);
        if (found != gTypeOfExtension.constEnd()) return *found;
    }
    const QMimeDatabase mimes;
    const QMimeType mime = mimes.mimeTypeForFile(hasExtension ? QStringLiteral("x.") + key : name,
                                                 QMimeDatabase::MatchExtension);
    NameType type{mime.comment(), mime.iconName(), mime.genericIconName()};
    if (hasExtension) {
        const std::lock_guard lock(gTypeMutex);
        ForgetTypesOfOtherLocales();
        gTypeOfExtension.insert(key, type);
    }
    return type;
}

QString FolderTypeText() {
    // Kept under a key no extension has.
    const QString key = QStringLiteral("/");
    {
        const std::lock_guard lock(gTypeMutex);
        ForgetTypesOfOtherLocales();
        const auto found = gTypeOfExtension.constFind(key);
        if (found != gTypeOfExtension.constEnd()) return found->comment;
    }
    const QString text =
        QMimeDatabase().mimeTypeForName(QStringLiteral("inode/directory")).comment();
    const std::lock_guard lock(gTypeMutex);
    ForgetTypesOfOtherLocales();
    gTypeOfExtension.insert(key, NameType{text, {}, {}});
    return text;
}

// What a row is sorted by for one column, computed once per sort.
struct SortKey {
    bool hasRecord = false;
    bool isFolder = false;
    QString text;        // full path (column 0) or type text (column 3)
    int64_t number = 0;  // size, original size or date
};

// skip: the bytes at the start of the path that every key of the sort shares, up to a '/'
// (the order of the rest is the order of the whole paths).
SortKey MakeSortKey(const FileListItem* item, int column, size_t skip = 0) {
    SortKey key;
    if (item == nullptr) return key;
    key.hasRecord = true;
    key.isFolder = item->isFolder;
    switch (column) {
        case kFileListColumnName: {
            const std::string& path = item->entry.path;
            key.text =
                QString::fromUtf8(path.data() + skip, static_cast<qsizetype>(path.size() - skip));
            break;
        }
        case kFileListColumnSize:
            key.number = static_cast<int64_t>(item->entry.data.size);
            break;
        case kFileListColumnOriginalSize:
            key.number = static_cast<int64_t>(item->originalSize);
            break;
        case kFileListColumnType:
            key.text = item->typeText;
            break;
        case kFileListColumnModified:
            key.number = ParseModifiedText(item->modifiedText);
            break;
        default:
            break;
    }
    return key;
}

template <class T>
int ThreeWay(const T& a, const T& b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

// Sizes compare as unsigned 64-bit values; the date as signed.
int CompareKeys(const SortKey& a, const SortKey& b, int column) {
    if (!a.hasRecord || !b.hasRecord) return 0;
    switch (column) {
        case kFileListColumnName:
            if (a.isFolder && !b.isFolder) return -1;
            if (b.isFolder && !a.isFolder) return 1;
            // QString compares UTF-16 code units.
            return ThreeWay(a.text.compare(b.text, Qt::CaseSensitive), 0);
        case kFileListColumnSize:
        case kFileListColumnOriginalSize:
            return ThreeWay(static_cast<uint64_t>(a.number), static_cast<uint64_t>(b.number));
        case kFileListColumnType:
            return ThreeWay(a.text.compare(b.text, Qt::CaseInsensitive), 0);
        case kFileListColumnModified:
            return ThreeWay(a.number, b.number);
        default:
            return 0;
    }
}

// A stable merge sort of positions that stays inside its buffers whatever the comparison
// answers (a row without a record compares equal to every other, which is no strict weak
// order, so std::sort is not safe here).
template <class Less>
void MergeSort(std::vector<size_t>& order, Less less) {
    std::vector<size_t> buffer(order.size());
    for (size_t width = 1; width < order.size(); width *= 2) {
        for (size_t lo = 0; lo < order.size(); lo += 2 * width) {
            const size_t mid = std::min(lo + width, order.size());
            const size_t hi = std::min(lo + 2 * width, order.size());
            size_t i = lo, j = mid, k = lo;
            while (i < mid && j < hi)
                buffer[k++] = less(order[j], order[i]) ? order[j++] : order[i++];
            while (i < mid) buffer[k++] = order[i++];
            while (j < hi) buffer[k++] = order[j++];
        }
        order.swap(buffer);
    }
}

}  // namespace

QString FormatSizeText(uint64_t size) {
    // Bytes, KB, MB, GB in the UI language.
    static constexpr const char* kEnglishUnits[] = {"Bytes", "KB", "MB", "GB"};
    static constexpr const char* kFrenchUnits[] = {"octets", "Ko", "Mo", "Go"};
    const char* const* units = PrimaryLanguage(theApp.uiLanguage) == PrimaryLanguage(kLangFrench)
                                   ? kFrenchUnits
                                   : kEnglishUnits;
    uint64_t number = size;
    const char* unit = units[0];
    if (size > 1073741824ull) {
        number = size >> 30;
        unit = units[3];
    } else if (size > 1048576ull) {
        number = size >> 20;
        unit = units[2];
    } else if (size > 1024ull) {
        number = size >> 10;
        unit = units[1];
    }
    return QStringLiteral("%1 %2").arg(number).arg(QLatin1String(unit));
}

QString FormatModifiedText(uint64_t fileTime) {
    // Times from the year 30828 on do not convert (the limit of the system's time format).
    if (fileTime >= 0x8000000000000000ull) return {};
    const int64_t fromEpoch =
        static_cast<int64_t>(fileTime) - static_cast<int64_t>(kFileTimeUnixEpoch);
    const QDateTime time = QDateTime::fromMSecsSinceEpoch(fromEpoch / 10000, Qt::LocalTime);
    if (!time.isValid()) return {};
    const QLocale locale;
    const QString shortDate = locale.toString(time.date(), QLocale::ShortFormat);
    const QString longDate = locale.toString(time.date(), QLocale::LongFormat);
    if (shortDate.isEmpty() || longDate.isEmpty()) return {};
    return shortDate + QLatin1Char(' ') + longDate;
}

int64_t ParseModifiedText(const QString& text) {
    // The text is the short date, a blank and the long date, and either may hold blanks:
    // the first split whose left part reads as a short date is taken. The long date decides
    // where it reads, since short dates may carry two-digit years.
    const QLocale locale;
    for (qsizetype i = text.indexOf(QLatin1Char(' ')); i > 0;
         i = text.indexOf(QLatin1Char(' '), i + 1)) {
        const QDate shortDate = locale.toDate(text.left(i), QLocale::ShortFormat);
        if (!shortDate.isValid()) continue;
        const QDate longDate = locale.toDate(text.mid(i + 1), QLocale::LongFormat);
        const QDate date = longDate.isValid() ? longDate : shortDate;
        return QDateTime(date, QTime(0, 0), Qt::LocalTime).toMSecsSinceEpoch();
    }
    return 0;
}

namespace {

QString ModifiedTextOf(uint64_t fileTime, ModifiedTextCache* cache) {
    if (cache == nullptr || fileTime >= 0x8000000000000000ull) return FormatModifiedText(fileTime);
    constexpr int64_t kQuarterHour = 15ll * 60 * 10000000;  // in file-time units
    const int64_t quarter = static_cast<int64_t>(fileTime) / kQuarterHour;
    const auto found = cache->find(quarter);
    if (found != cache->end()) return found->second;
    QString text = FormatModifiedText(fileTime);
    cache->emplace(quarter, text);
    return text;
}

}  // namespace

FileListItem BuildFileListItem(const FileEntry& entry, FileListFilter filter, int fd,
                               ModifiedTextCache* cache) {
    FileListItem item;
    item.entry = entry;
    // The dialogs browse the user's local folders, where a link to a folder (such as /bin)
    // is a folder to enter. The main window lists the drive's links as they are.
    if (filter != FileListFilter::kEncrypted &&
        (entry.data.attributes & kFileAttributeReparsePoint) != 0) {
        std::error_code error;
        if (std::filesystem::is_directory(entry.path, error)) {
            item.entry.data.attributes |= kAttributeDirectory;
            item.entry.data.size = 0;
        }
    }
    item.isFolder = (item.entry.data.attributes & kAttributeDirectory) != 0;
    if (item.isFolder) {
        item.included = true;
        item.typeText = FolderTypeText();
        item.modifiedText = ModifiedTextOf(entry.data.lastWriteTime, cache);
        return item;
    }
    if (filter == FileListFilter::kFoldersOnly) return item;
    // One open and one read of the file's start tell whether it is a container, with a
    // password, and its original size.
    uint64_t probedSize = item.entry.data.size;
    if ((item.entry.data.attributes & kFileAttributeReparsePoint) != 0) {
        // A link is tested as the file it leads to.
        struct stat st {};
        probedSize = ::stat(entry.path.c_str(), &st) == 0 && S_ISREG(st.st_mode)
                         ? static_cast<uint64_t>(st.st_size)
                         : 0;
    }
    const CVEVarariSession::ListedFile listed = CVEVarariSession::ProbeListedFile(
        entry.path, probedSize, filter == FileListFilter::kPlain, fd);
    item.included = filter == FileListFilter::kEncrypted ? listed.encrypted && listed.hasPassword
                                                         : !listed.encrypted;
    if (!item.included) return item;
    // The type goes by the name only, as a file manager shows it, so nothing more is read.
    const NameType type = TypeOfName(LastComponent(entry.path));
    item.iconName = type.iconName;
    item.genericIconName = type.genericIconName;
    item.typeText = type.comment;
    item.modifiedText = ModifiedTextOf(entry.data.lastWriteTime, cache);
    item.sizeText = FormatSizeText(entry.data.size);
    item.originalSize = listed.originalSize;
    item.originalSizeText = FormatSizeText(item.originalSize);
    return item;
}

bool EnumerateFolderEntries(const std::string& folder, const std::atomic<bool>* stop,
                            std::vector<FileEntry>* out) {
    out->clear();
    bool stopped = false;
    bool listed = false;
    const int result = EnumPath(
        folder, nullptr,
        [&](const std::string& path, const FileAttributeData& data, void*) {
            if (stop != nullptr && stop->load()) {
                stopped = true;
                return kEnumStop;
            }
            if ((data.attributes & kEnumTopLevelFlag) != 0) {
                // The folder itself: listed only when it is one.
                listed = (data.attributes & kAttributeDirectory) != 0 &&
                         (data.attributes & kFileAttributeReparsePoint) == 0;
                return listed ? kEnumContinue : kEnumStop;
            }
            const bool isFolder = (data.attributes & kAttributeDirectory) != 0;
            // A replacement being made (or left by a killed run) is not shown.
            if (!isFolder && zkplat::IsReplacementTemporaryName(zkplat::NameOf(path))) {
                return kEnumContinue;
            }
            out->push_back(FileEntry{path, data});
            return isFolder ? kEnumSkipChildren : kEnumContinue;
        },
        true);
    // A drive root is not reported itself; its listing stands for it.
    if (result == kEnumContinue && IsDriveRoot(folder)) listed = true;
    if (result == kEnumFail || stopped || !listed) {
        out->clear();
        return false;
    }
    return true;
}

namespace {

// The names directly inside a folder that the list may show, with what readdir tells of
// each (whether it is a regular file or a folder: those are read relative to the folder,
// held open in *held), the folder itself checked as EnumPath checks a listed path. False when
// it is no folder or cannot be listed.
bool ListFolderNames(const std::string& folder, const std::atomic<bool>* stop,
                     std::vector<std::string>* names, std::vector<bool>* regularOrFolder,
                     zkplat::File* held) {
    const std::string path = session_detail::StripTrailingSlashes(folder);
    const bool root = IsDriveRoot(path);
    if (!root) {
        FileAttributeData data;
        if (!GetFileAttributeData(path, &data) || (data.attributes & kAttributeDirectory) == 0 ||
            (data.attributes & kFileAttributeReparsePoint) != 0) {
            return false;
        }
    }
    const int fd =
        ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (root ? 0 : O_NOFOLLOW));
    if (fd < 0) return false;
    *held = zkplat::File(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return false;
    }
    bool ok = true;
    for (;;) {
        if (stop != nullptr && stop->load()) {
            ok = false;
            break;
        }
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            ok = errno == 0;
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        names->emplace_back(name);
        regularOrFolder->push_back(entry->d_type == DT_REG || entry->d_type == DT_DIR);
    }
    ::closedir(dir);
    return ok;
}

// Items are built in runs of this many names; the first run is short so that the first
// rows show at once.
constexpr size_t kFirstRun = 32;
constexpr size_t kRun = 256;
// A folder of more names than this is read by several threads.
constexpr size_t kParallelFrom = 512;
constexpr unsigned kMaxLoaderThreads = 4;

}  // namespace

bool LoadFolderItems(const std::string& folder, FileListFilter filter,
                     const std::atomic<bool>* stop, FileListItemMap* out,
                     const std::function<void(std::vector<FileListItem>)>& ready) {
    if (out != nullptr) out->clear();
    // What killed runs left here goes before the folder is read (a recent one may be a run
    // still going on another computer, and stays).
    zkplat::RemoveStaleTemporaries(folder);
    std::vector<std::string> names;
    std::vector<bool> regularOrFolder;
    zkplat::File held;
    if (!ListFolderNames(folder, stop, &names, &regularOrFolder, &held)) return false;
    const std::string base = session_detail::StripTrailingSlashes(folder);

    // Runs of names are taken in order by each thread; every run's items go to ready as
    // soon as they are built and into the thread's own map for the result.
    std::atomic<size_t> nextRun{0};
    std::atomic<bool> stopped{false};
    const auto work = [&](FileListItemMap* mine) {
        ModifiedTextCache modifiedTexts;
        dev_t device = 0;
        unsigned long fileSystemType = 0;
        for (;;) {
            const size_t runIndex = nextRun.fetch_add(1);
            const size_t first = runIndex == 0 ? 0 : kFirstRun + (runIndex - 1) * kRun;
            if (first >= names.size()) return;
            const size_t end = std::min(names.size(), first + (runIndex == 0 ? kFirstRun : kRun));
            std::vector<FileListItem> run;
            run.reserve(end - first);
            for (size_t i = first; i < end; ++i) {
                if ((stop != nullptr && stop->load()) || stopped.load()) {
                    stopped.store(true);
                    return;
                }
                FileEntry entry{session_detail::JoinPath(base, names[i]), {}};
                // A file gone since the folder was read is simply not shown.
                zkplat::File opened;
                const bool found =
                    held.IsOpen() && regularOrFolder[i]
                        ? GetFileAttributeDataAt(held.fd(), names[i], entry.path, &entry.data,
                                                 &opened, &device, &fileSystemType)
                        : GetFileAttributeData(entry.path, &entry.data, &opened);
                if (!found) continue;
                const bool isFolder = (entry.data.attributes & kAttributeDirectory) != 0;
                if (!isFolder && zkplat::IsReplacementTemporaryName(names[i])) continue;
                FileListItem item = BuildFileListItem(entry, filter, opened.fd(), &modifiedTexts);
                item.changeKind = FileListChange::kAdd;
                if (out != nullptr) mine->insert_or_assign(entry.path, item);
                run.push_back(std::move(item));
            }
            if (ready && !run.empty()) ready(std::move(run));
        }
    };
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const unsigned threads = names.size() < kParallelFrom ? 1u : std::min(kMaxLoaderThreads, cores);
    std::vector<FileListItemMap> maps(threads);
    std::vector<std::thread> helpers;
    try {
        for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(work, &maps[t]);
    } catch (const std::system_error&) {
        // Fewer helpers: the others do their share.
    }
    work(&maps[0]);
    for (std::thread& helper : helpers) helper.join();
    if (stopped.load() || (stop != nullptr && stop->load())) return false;
    if (out == nullptr) return true;
    out->reserve(names.size());
    for (FileListItemMap& map : maps) {
        for (auto& [path, item] : map) out->insert_or_assign(path, std::move(item));
    }
    return true;
}

CFileListModel::CFileListModel(QObject* parent) : QAbstractTableModel(parent) {
    folderIcon_ = QFileIconProvider().icon(QFileIconProvider::Folder);
    for (int i = 0; i < kFileListColumnCount; ++i) {
        titles_[i] =
            QString::fromStdString(LoadResString(kFileListColumnTitleIds[i], theApp.uiLanguage));
    }
}

CFileListModel::~CFileListModel() = default;

int CFileListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int CFileListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kFileListColumnCount;
}

QVariant CFileListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || static_cast<size_t>(index.row()) >= rows_.size())
        return {};
    const Row& row = *rows_[static_cast<size_t>(index.row())];
    const int column = index.column();
    switch (role) {
        case Qt::DisplayRole:
        case Qt::EditRole:
        case Qt::ToolTipRole:
            if (role == Qt::ToolTipRole && column != kFileListColumnName) return {};
            return column == kFileListColumnName ? row.label : row.texts[column];
        case Qt::DecorationRole:
            if (column == kFileListColumnName) return row.icon;
            return {};
        case Qt::TextAlignmentRole:
            if (column == kFileListColumnSize || column == kFileListColumnOriginalSize)
                return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
            return QVariant::fromValue(Qt::AlignLeft | Qt::AlignVCenter);
        default:
            return {};
    }
}

QVariant CFileListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= kFileListColumnCount) return {};
    if (role == Qt::DisplayRole) return titles_[section];
    // A click on another column sorts it ascending first.
    if (role == Qt::InitialSortOrderRole) return static_cast<int>(Qt::AscendingOrder);
    if (role == Qt::TextAlignmentRole) {
        if (section == kFileListColumnSize || section == kFileListColumnOriginalSize)
            return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
        return QVariant::fromValue(Qt::AlignLeft | Qt::AlignVCenter);
    }
    return {};
}

Qt::ItemFlags CFileListModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    Qt::ItemFlags result = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
    if (index.column() == kFileListColumnName) result |= Qt::ItemIsEditable | Qt::ItemIsDragEnabled;
    return result;
}

bool CFileListModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (role != Qt::EditRole || !index.isValid() || index.column() != kFileListColumnName ||
        static_cast<size_t>(index.row()) >= rows_.size())
        return false;
    if (renameHandler_) return renameHandler_(index.row(), value.toString());
    SetLabelAndPath(index.row(), value.toString(), {});
    return true;
}

void CFileListModel::SetTexts(Row& row, const FileListItem& item) {
    row.texts[kFileListColumnModified] = item.modifiedText;
    row.texts[kFileListColumnType] = item.typeText;
    if (!item.isFolder) {
        row.texts[kFileListColumnSize] = item.sizeText;
        row.texts[kFileListColumnOriginalSize] = item.originalSizeText;
    }
}

QIcon CFileListModel::IconFor(const FileListItem& item) {
    if (item.isFolder) return folderIcon_;
    const std::pair<QString, QString> key(item.iconName, item.genericIconName);
    const auto found = iconCache_.constFind(key);
    if (found != iconCache_.constEnd()) return *found;
    QIcon icon = QIcon::fromTheme(item.iconName);
    if (icon.isNull()) icon = QIcon::fromTheme(item.genericIconName);
    if (icon.isNull()) icon = QFileIconProvider().icon(QFileIconProvider::File);
    iconCache_.insert(key, icon);
    return icon;
}

std::unique_ptr<CFileListModel::Row> CFileListModel::MakeRow(FileListItem item) {
    auto row = std::make_unique<Row>();
    row->label = LastComponent(item.entry.path);
    row->icon = IconFor(item);
    SetTexts(*row, item);
    row->record = std::move(item);
    return row;
}

void CFileListModel::AppendItems(std::vector<FileListItem> items, bool replaceAll) {
    std::vector<std::vector<FileListItem>> runs;
    runs.push_back(std::move(items));
    AppendRuns(std::move(runs), replaceAll);
}

void CFileListModel::AppendRuns(std::vector<std::vector<FileListItem>> runs, bool replaceAll) {
    if (replaceAll) {
        beginResetModel();
        rows_.clear();
        rowOfPath_.clear();
        indexValid_ = true;
    }
    size_t count = 0;
    for (const auto& run : runs) count += run.size();
    // Rows are made before the views are told, so that they are told once.
    std::vector<std::unique_ptr<Row>> fresh;
    fresh.reserve(count);
    EnsureIndex();
    rowOfPath_.reserve(rows_.size() + count);
    for (auto& run : runs) {
        for (FileListItem& item : run) {
            if (!item.included) continue;
            const int at = static_cast<int>(rows_.size() + fresh.size());
            if (!rowOfPath_.try_emplace(item.entry.path, at).second) continue;
            fresh.push_back(MakeRow(std::move(item)));
        }
    }
    if (replaceAll) {
        rows_ = std::move(fresh);
        endResetModel();
        return;
    }
    if (fresh.empty()) return;
    const int at = static_cast<int>(rows_.size());
    beginInsertRows({}, at, at + static_cast<int>(fresh.size()) - 1);
    rows_.insert(rows_.end(), std::make_move_iterator(fresh.begin()),
                 std::make_move_iterator(fresh.end()));
    endInsertRows();
}

int CFileListModel::ApplyChange(const FileListItem& item) {
    return ApplyChangeImpl(item, true);
}

int CFileListModel::ApplyChangeImpl(const FileListItem& item, bool notify) {
    if (item.changeKind == FileListChange::kIgnore) return -1;
    const int found = FindRow(item.entry.path);
    FileListChange kind = item.changeKind;
    if (kind == FileListChange::kUpdate) {
        // An update is a fresh look at a file that exists: one that no longer passes the
        // filter leaves the list, one that passes now (a container still being written
        // when it was added) joins it.
        if (!item.included)
            kind = FileListChange::kRemove;
        else if (found < 0)
            kind = FileListChange::kAdd;
    } else if (kind == FileListChange::kAdd && !item.included) {
        return -1;
    }

    if (kind == FileListChange::kRemove) {
        if (found < 0) return -1;
        if (notify) beginRemoveRows({}, found, found);
        rows_.erase(rows_.begin() + found);
        InvalidateIndex();
        if (notify) endRemoveRows();
        return -1;
    }
    if (kind == FileListChange::kAdd) {
        if (found >= 0) return -1;
        const int at = static_cast<int>(rows_.size());
        if (notify) beginInsertRows({}, at, at);
        rows_.push_back(MakeRow(item));
        if (indexValid_) rowOfPath_.emplace(item.entry.path, at);
        if (notify) endInsertRows();
        return at;
    }
    // Update: the label and the icon stay.
    Row& row = *rows_[static_cast<size_t>(found)];
    row.record = item;
    SetTexts(row, item);
    if (notify) Q_EMIT dataChanged(index(found, 0), index(found, kFileListColumnCount - 1));
    return found;
}

void CFileListModel::ApplyChanges(const FileListItemMap& changes, bool full) {
    if (!full) {
        for (const auto& [path, item] : changes) ApplyChangeImpl(item, true);
        return;
    }
    beginResetModel();
    rows_.clear();
    rowOfPath_.clear();
    indexValid_ = true;
    rows_.reserve(changes.size());
    for (const auto& [path, item] : changes) ApplyChangeImpl(item, false);
    SortRows(sortColumn_, sortOrder_);
    endResetModel();
}

void CFileListModel::Clear() {
    beginResetModel();
    rows_.clear();
    InvalidateIndex();
    endResetModel();
}

const FileListItem* CFileListModel::ItemAt(int row) const {
    if (row < 0 || static_cast<size_t>(row) >= rows_.size()) return nullptr;
    const Row& r = *rows_[static_cast<size_t>(row)];
    return r.record ? &*r.record : nullptr;
}

void CFileListModel::EnsureIndex() const {
    if (indexValid_) return;
    rowOfPath_.clear();
    rowOfPath_.reserve(rows_.size());
    // The first row of a path wins, as a scan from the top finds it.
    for (size_t i = 0; i < rows_.size(); ++i) {
        if (rows_[i]->record)
            rowOfPath_.try_emplace(rows_[i]->record->entry.path, static_cast<int>(i));
    }
    indexValid_ = true;
}

int CFileListModel::FindRow(const std::string& path) const {
    EnsureIndex();
    const auto found = rowOfPath_.find(path);
    return found == rowOfPath_.end() ? -1 : found->second;
}

QString CFileListModel::LabelAt(int row) const {
    if (row < 0 || static_cast<size_t>(row) >= rows_.size()) return {};
    return rows_[static_cast<size_t>(row)]->label;
}

void CFileListModel::SetLabelAndPath(int row, const QString& label, const std::string& path) {
    if (row < 0 || static_cast<size_t>(row) >= rows_.size()) return;
    Row& r = *rows_[static_cast<size_t>(row)];
    r.label = label;
    if (!path.empty() && r.record) {
        r.record->entry.path = path;
        InvalidateIndex();
    }
    Q_EMIT dataChanged(index(row, 0), index(row, 0));
}

int CFileListModel::CompareItems(const FileListItem* a, const FileListItem* b, int column) {
    return CompareKeys(MakeSortKey(a, column), MakeSortKey(b, column), column);
}

std::vector<size_t> CFileListModel::SortRows(int column, Qt::SortOrder order) {
    // The rows of a folder all start with its path: only what follows it is converted and
    // compared.
    size_t shared = std::string::npos;
    const std::string* first = nullptr;
    for (const auto& row : rows_) {
        if (column != kFileListColumnName || shared == 0) break;
        if (!row->record) continue;
        const std::string& path = row->record->entry.path;
        if (first == nullptr) {
            first = &path;
            shared = path.size();
            continue;
        }
        shared = std::min(shared, path.size());
        shared = static_cast<size_t>(
            std::mismatch(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(shared),
                          first->begin())
                .first -
            path.begin());
    }
    if (first == nullptr || shared == 0 || shared == std::string::npos) {
        shared = 0;
    } else {
        const size_t slash = first->rfind('/', shared - 1);
        shared = slash == std::string::npos ? 0 : slash + 1;
    }
    std::vector<SortKey> keys;
    keys.reserve(rows_.size());
    for (const auto& row : rows_)
        keys.push_back(MakeSortKey(row->record ? &*row->record : nullptr, column, shared));
    std::vector<size_t> positions(rows_.size());
    std::iota(positions.begin(), positions.end(), size_t{0});
    const bool descending = order == Qt::DescendingOrder;
    MergeSort(positions, [&](size_t a, size_t b) {
        const int result = CompareKeys(keys[a], keys[b], column);
        return descending ? result > 0 : result < 0;
    });
    std::vector<std::unique_ptr<Row>> sorted;
    sorted.reserve(rows_.size());
    for (size_t from : positions) sorted.push_back(std::move(rows_[from]));
    rows_.swap(sorted);
    InvalidateIndex();
    return positions;
}

void CFileListModel::sort(int column, Qt::SortOrder order) {
    if (column < 0 || column >= kFileListColumnCount) return;
    sortColumn_ = column;
    sortOrder_ = order;
    Q_EMIT layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    const QModelIndexList before = persistentIndexList();
    const std::vector<size_t> positions = SortRows(column, order);
    std::vector<int> newRowOf(positions.size());
    for (size_t to = 0; to < positions.size(); ++to) newRowOf[positions[to]] = static_cast<int>(to);
    QModelIndexList after;
    after.reserve(before.size());
    for (const QModelIndex& old : before) {
        after.push_back(index(newRowOf[static_cast<size_t>(old.row())], old.column()));
    }
    changePersistentIndexList(before, after);
    Q_EMIT layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

void CFileListModel::ReloadColumnTitles(uint16_t language) {
    const uint16_t lang = language != 0 ? language : theApp.uiLanguage;
    for (int i = 0; i < kFileListColumnCount; ++i) {
        titles_[i] = QString::fromStdString(LoadResString(kFileListColumnTitleIds[i], lang));
    }
    Q_EMIT headerDataChanged(Qt::Horizontal, 0, kFileListColumnCount - 1);
}

void CFileListModel::RetranslateTexts() {
    if (rows_.empty()) return;
    const QMimeDatabase mimes;
    for (const auto& held : rows_) {
        Row& row = *held;
        if (!row.record) continue;
        FileListItem& item = *row.record;
        item.modifiedText = FormatModifiedText(item.entry.data.lastWriteTime);
        if (item.isFolder) {
            item.typeText = mimes.mimeTypeForName(QStringLiteral("inode/directory")).comment();
        } else if (item.included) {
            item.typeText =
                mimes.mimeTypeForFile(LastComponent(item.entry.path), QMimeDatabase::MatchExtension)
                    .comment();
            item.sizeText = FormatSizeText(item.entry.data.size);
            item.originalSizeText = FormatSizeText(item.originalSize);
        }
        SetTexts(row, item);
    }
    Q_EMIT dataChanged(index(0, kFileListColumnSize),
                       index(static_cast<int>(rows_.size()) - 1, kFileListColumnModified));
}
