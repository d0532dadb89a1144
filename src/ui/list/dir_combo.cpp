/*
 * Turns a path into combo items and back. Each item carries in its user data an index into items_,
 * where its path, kind and indent are kept, so the combo and that vector must be cleared and
 * filled together. SetCurrentFolder does this from scratch on each call: it works out the drive
 * roots, finds the longest one holding the path, then adds the special items, the drives and the
 * folder chain. The accessors go through InfoAt, which checks both indexes, and a small delegate
 * draws the indents.
 */
#include "ui/list/dir_combo.h"

#include <QIcon>
#include <QPainter>
#include <QStyle>
#include <QStyledItemDelegate>
#include <algorithm>
#include <string_view>
#include <utility>

#include "app/app_module.h"
#include "app/strings.h"
#include "session/drives.h"
#include "session/special_folders.h"
#include "ui/frame/language.h"
#include "ui/list/icons.h"

namespace {

// Qt::UserRole itself is taken by the item data that addItem stores, so the indent gets the next
// role.
constexpr int kIndentRole = Qt::UserRole + 1;

// Draws the drop-down list's items shifted right by their indent.
class IndentDelegate : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        QStyleOptionViewItem shifted(option);
        // Moves the left edge alone: an item of indent 3 starts 30 pixels further right and its
        // right edge stays put.
        shifted.rect.adjust(Offset(index), 0, 0, 0);
        QStyledItemDelegate::paint(painter, shifted, index);
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        // Widened by the same offset as paint uses, so that the shift does not cut off the end of
        // the text.
        size.rwidth() += Offset(index);
        return size;
    }

  private:
    static int Offset(const QModelIndex& index) {
        // An item without the role yields 0, and a negative indent is treated as 0.
        return std::max(0, index.data(kIndentRole).toInt()) * CDirComboBox::kIndentPixels;
    }
};

// "/media/x//" becomes "/media/x", while "/" stays, as the loop stops at one character. DriveOf
// relies on this form when it looks for the slash right after the root.
std::string NormalRoot(std::string root) {
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root;
}

// The path of a drive's item: its root with a trailing slash.
std::string DriveItemPath(const std::string& root) {
    return root == "/" ? root : root + "/";
}

QString DriveDisplayName(const std::string& root) {
    if (root == "/") return QStringLiteral("/");
    // Shows the last component: "/media/x" is displayed as "x".
    const size_t slash = root.rfind('/');
    const std::string name = slash == std::string::npos ? root : root.substr(slash + 1);
    return QString::fromStdString(name.empty() ? root : name);
}

}  // namespace

QString CDirComboBox::SpecialFolderName(ItemKind kind, uint16_t language) {
    struct Names {
        ItemKind kind;
        const char* english;
        const char* french;
        const char* german;
    };
    static constexpr Names kNames[] = {
        {ItemKind::kDesktop, "Desktop", "Bureau", "Desktop"},
        {ItemKind::kDocuments, "My Documents", "Mes documents", "Eigene Dateien"},
        {ItemKind::kComputer, "My Computer", "Poste de travail", "Arbeitsplatz"},
    };
    for (const Names& names : kNames) {
        if (names.kind != kind) continue;
        const char* text = names.english;
        // Only the primary language is compared, so regional variants of French or German get the
        // same names.
        if (PrimaryLanguage(language) == PrimaryLanguage(kLangFrench)) text = names.french;
        if (PrimaryLanguage(language) == PrimaryLanguage(kLangGerman)) text = names.german;
        return QString::fromUtf8(text);
    }
    return {};
}

namespace {

void AddUniqueRoot(std::vector<std::string>* roots, const std::string& root) {
    if (root.empty() || root[0] != '/') return;
    // Normalised before the search, so "/mnt" and "/mnt/" count as one root. The first occurrence
    // decides the position.
    const std::string r = NormalRoot(root);
    if (std::find(roots->begin(), roots->end(), r) == roots->end()) roots->push_back(r);
}

}  // namespace

CDirComboBox::CDirComboBox(QWidget* parent, bool fullTree)
    : QComboBox(parent), fullTree_(fullTree) {
    setEditable(false);
    // The combo does not take ownership of a delegate set on it; the parent given here is what
    // frees it.
    setItemDelegate(new IndentDelegate(this));
    // The width follows the minimum contents length, not the longest item, so a long folder name
    // does not stretch the bar.
    setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    setMinimumContentsLength(20);
}

void CDirComboBox::SetDriveRoots(std::vector<std::string> roots) {
    // Empty, relative and repeated roots are dropped on the way in. The items already shown stay
    // until the next SetCurrentFolder.
    driveRoots_.clear();
    for (const std::string& root : roots) AddUniqueRoot(&driveRoots_, root);
}

std::vector<std::string> CDirComboBox::DriveRoots() const {
    std::vector<std::string> roots;
    // Worked out anew on each call, so a change of theApp.driveRoot or of the flag counts at once.
    if (!fullTree_ && !theApp.driveRoot.empty()) {
        AddUniqueRoot(&roots, theApp.driveRoot);
        return roots;
    }
    // A given list is returned as it is, without "/" being added, so in the full tree too a path
    // can then lie under no drive.
    if (!driveRoots_.empty()) return driveRoots_;
    std::vector<std::string> system;
    ListDriveRoots(&system);
    for (const std::string& root : system) AddUniqueRoot(&roots, root);
    if (fullTree_) {
        AddUniqueRoot(&roots, theApp.driveRoot);
        // With "/" in the list, DriveOf finds a drive for every absolute path.
        AddUniqueRoot(&roots, "/");
    }
    return roots;
}

std::string CDirComboBox::DriveOf(const std::string& path) const {
    if (path.empty() || path[0] != '/') return {};
    std::string best;
    for (const std::string& root : DriveRoots()) {
        // The slash test keeps "/media/xy" from counting as part of "/media/x". For "/media/x/a"
        // both "/" and "/media/x" hold it, and the longer one wins.
        const bool holds = root == "/" || path == root ||
                           (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                            path[root.size()] == '/');
        if (holds && root.size() > best.size()) best = root;
    }
    return best;
}

const CDirComboBox::ItemInfo* CDirComboBox::InfoAt(int index) const {
    if (index < 0 || index >= count()) return nullptr;
    bool ok = false;
    // The pointer returned below goes into items_ and is valid only until the next AddItem or
    // SetCurrentFolder.
    const int slot = itemData(index).toInt(&ok);
    if (!ok || slot < 0 || static_cast<size_t>(slot) >= items_.size()) return nullptr;
    return &items_[static_cast<size_t>(slot)];
}

int CDirComboBox::AddItem(const QIcon& icon, const QString& text, ItemInfo info) {
    const int slot = static_cast<int>(items_.size());
    // Read before info is moved into the vector; slot is likewise taken before the push, when the
    // size equals the new index.
    const int indent = info.indent;
    items_.push_back(std::move(info));
    addItem(icon, text, slot);
    const int index = count() - 1;
    setItemData(index, indent, kIndentRole);
    return index;
}

void CDirComboBox::SetCurrentFolder(const std::string& path) {
    // The path is still read after items_ has been emptied, so it must not be a reference to a
    // path stored there.
    clear();
    items_.clear();

    const std::vector<std::string> roots = DriveRoots();
    const std::string drive = DriveOf(path);
    int selected = -1;

    if (fullTree_) {
        struct Special {
            int folderId;
            ItemKind kind;
            int indent;
            bool (*matches)(std::string_view);
            QStyle::StandardPixmap fallbackIcon;  // where the icon theme has none
        };
        static constexpr Special kSpecials[] = {
            {kCsidlDesktop, ItemKind::kDesktop, 0, &IsDesktopName, QStyle::SP_DesktopIcon},
            {kCsidlPersonal, ItemKind::kDocuments, 1, &IsMyDocumentsName, QStyle::SP_DirHomeIcon},
            {kCsidlDrives, ItemKind::kComputer, 1, &IsMyComputerName, QStyle::SP_ComputerIcon},
        };
        for (const Special& special : kSpecials) {
            SpecialFolderInfo info;
            if (!GetSpecialFolderInfo(special.folderId, &info)) continue;
            // My Computer gets the fixed name and not the looked-up path, because OnUp and
            // NavigateTo work with that name.
            std::string itemPath =
                special.kind == ItemKind::kComputer ? std::string(kMyComputerPath) : info.path;
            if (itemPath.empty()) continue;
            const int index = AddItem(QIcon::fromTheme(QString::fromStdString(info.iconName),
                                                       style()->standardIcon(special.fallbackIcon)),
                                      SpecialFolderName(special.kind, theApp.uiLanguage),
                                      ItemInfo{std::move(itemPath), special.kind, special.indent});
            // Provisional: if the path also lies under a listed drive, the loop below moves the
            // selection there.
            if (special.matches(path)) selected = index;
        }
    }

    const QIcon folderIcon =
        QIcon::fromTheme(QStringLiteral("folder"), style()->standardIcon(QStyle::SP_DirIcon));
    const QIcon programIcon = ProgramIcon();
    const QIcon otherDriveIcon = QIcon::fromTheme(QStringLiteral("drive-harddisk"),
                                                  style()->standardIcon(QStyle::SP_DriveHDIcon));
    const int driveIndent = fullTree_ ? 2 : 0;

    for (const std::string& root : roots) {
        const bool current = !drive.empty() && root == drive;
        // The main window lists the drive of the current folder and no other.
        if (!fullTree_ && !current) continue;
        const std::string rootPath = DriveItemPath(root);
        const int driveItem =
            AddItem(current ? programIcon : otherDriveIcon, DriveDisplayName(root),
                    ItemInfo{rootPath, ItemKind::kDrive, driveIndent});
        // The other drives get their one item and no chain. Roots are unique, so at most one drive
        // is expanded.
        if (!current) continue;
        selected = driveItem;
        // One item per folder of the path below the drive, outermost first.
        std::string chain = rootPath;
        int indent = driveIndent;
        // Skips the root and its slash: "/media/x/a/b/" under "/media/x" loses 9 characters and
        // leaves "a/b/". The min covers a path equal to the root, where substr would otherwise
        // throw for a start beyond the end.
        const std::string_view rest = std::string_view(path).substr(
            std::min(path.size(), root == "/" ? size_t{1} : root.size() + 1));
        size_t start = 0;
        while (start < rest.size()) {
            size_t end = rest.find('/', start);
            if (end == std::string_view::npos) end = rest.size();
            const std::string_view name = rest.substr(start, end - start);
            start = end + 1;
            // Doubled or trailing slashes give empty names, which make no item.
            if (name.empty() || name == ".") continue;
            // The drive's path already ends in a slash, so the chain grows as "/media/x/a", then
            // "/media/x/a/b". In the full tree these two get indents 3 and 4, below the drive's 2.
            if (chain.back() != '/') chain += '/';
            chain += name;
            ++indent;
            // Overwritten on each round, so the innermost folder ends up selected.
            selected = AddItem(folderIcon, QString::fromUtf8(name.data(), name.size()),
                               ItemInfo{chain, ItemKind::kFolder, indent});
        }
    }

    // Needed even for -1: Qt makes the first item added to an empty combo current by itself, and
    // this clears that choice when nothing stands for the path.
    setCurrentIndex(selected);
}

std::optional<std::string> CDirComboBox::SelectedPath() const {
    const ItemInfo* info = InfoAt(currentIndex());
    if (info == nullptr) return std::nullopt;
    return info->path;
}

bool CDirComboBox::GetSelectedPath(std::string* out) const {
    std::optional<std::string> path = SelectedPath();
    if (!path) return false;
    // On failure *out is left untouched; a null out merely asks whether something is selected.
    if (out != nullptr) *out = std::move(*path);
    return true;
}

std::string CDirComboBox::PathAt(int index) const {
    const ItemInfo* info = InfoAt(index);
    // The empty string for a bad index is what OnUp tests before it navigates.
    return info == nullptr ? std::string() : info->path;
}

CDirComboBox::ItemKind CDirComboBox::KindAt(int index) const {
    const ItemInfo* info = InfoAt(index);
    return info == nullptr ? ItemKind::kFolder : info->kind;
}

int CDirComboBox::IndentAt(int index) const {
    const ItemInfo* info = InfoAt(index);
    return info == nullptr ? 0 : info->indent;
}
