// The folder combo of a browser: a drop-down list of indented items that shows where the
// user is. In the main window it holds the program's drive and the chain of folders down to
// the current folder, and nothing else, so navigation through it cannot leave the drive. In
// the file-browsing dialogs (full tree) it holds Desktop, My Documents, My Computer, every
// drive, and the current folder's chain under its drive.
#pragma once

#include <QComboBox>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The path of the My Computer item: not a folder, a name the browser recognises.
inline constexpr const char* kMyComputerPath = "My Computer";

class CDirComboBox : public QComboBox {
    Q_OBJECT

  public:
    // The control id the combo stands for in the dialogs and the frame's folder bar.
    static constexpr int kControlId = 1015;
    // Pixels of indent per level in the drop-down list.
    static constexpr int kIndentPixels = 10;

    enum class ItemKind { kDesktop, kDocuments, kComputer, kDrive, kFolder };

    explicit CDirComboBox(QWidget* parent = nullptr, bool fullTree = false);

    // The name the full tree shows for Desktop, My Documents or My Computer in a UI
    // language (English for any other; empty for another kind).
    static QString SpecialFolderName(ItemKind kind, uint16_t language);

    // The full-tree flag: false in the main window, true in the dialogs. Applies from the
    // next SetCurrentFolder on.
    void SetFullTree(bool fullTree) { fullTree_ = fullTree; }
    bool IsFullTree() const { return fullTree_; }

    // The drive roots the combo may list, in order. In the main window that is the
    // program's drive (theApp.driveRoot) alone; only while none is set, the list given here
    // or the system's. In the full tree: the list given here, else the system's drive list,
    // the program's drive when that list lacks it, and the file-system root "/" last, which
    // serves as the drive of every path under no other drive. An empty list goes back to
    // the defaults.
    void SetDriveRoots(std::vector<std::string> roots);
    std::vector<std::string> DriveRoots() const;

    // The drive root (without a trailing slash, "/" for the root) that holds path: the
    // longest listed root that is path or a folder above it; empty when none does.
    std::string DriveOf(const std::string& path) const;

    // Rebuilds the items for path and selects the item that stands for it. A path under no
    // listed drive leaves only the special items (full tree) or nothing (main window).
    void SetCurrentFolder(const std::string& path);

    // The selected item's path; none when nothing is selected.
    std::optional<std::string> SelectedPath() const;
    // The same in the drop target's form: true and *out set when an item is selected.
    bool GetSelectedPath(std::string* out) const;
    // The item at an index (empty path, kind kFolder and indent 0 out of range).
    std::string PathAt(int index) const;
    ItemKind KindAt(int index) const;
    int IndentAt(int index) const;

  private:
    struct ItemInfo {
        std::string path;
        ItemKind kind;
        int indent;
    };
    const ItemInfo* InfoAt(int index) const;
    int AddItem(const QIcon& icon, const QString& text, ItemInfo info);

    std::vector<ItemInfo> items_;  // an item's data is its index here
    std::vector<std::string> driveRoots_;
    bool fullTree_;
};
