/*
 * Each way of moving, be it the combo, the list, Up, refresh, back or forward, ends in the virtual
 * NavigateTo, which cleans the path up and hands it to the combo, the list, the status bar and the
 * history in turn. The combo's items double as the model for Up and refresh, so it must have been
 * rebuilt for the current folder before those work. The current folder is reached through a
 * pointer, either to the controller's own string or to one the dialog's caller holds. Signal
 * connections are collected in one vector, so they can be dropped together and remade whenever a
 * widget changes.
 */
#include "ui/list/browser_controller.h"

#include <QAction>
#include <QApplication>
#include <QBoxLayout>
#include <QComboBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QToolBar>
#include <QWidget>
#include <filesystem>
#include <optional>
#include <utility>

#include "app/app_module.h"
#include "app/strings.h"
#include "session/special_folders.h"
#include "ui/frame/commands.h"
#include "ui/frame/status_bar.h"
#include "ui/list/dir_combo.h"
#include "ui/list/file_list.h"
#include "ui/list/icons.h"
#include "ui/ui_string_ids.h"

namespace {

// The wait cursor for the lifetime of the object.
class WaitCursor {
  public:
    // Without a GUI application there is no cursor to set; the cast gives null for a missing or
    // non-GUI instance and the object then does nothing.
    WaitCursor()
        : active_(qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr) {
        if (active_) QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    }
    ~WaitCursor() {
        // Override cursors form a stack, so each set needs exactly one restore. That lets
        // OnRefresh hold one wait cursor while NavigateTo pushes and pops its own.
        if (active_) QGuiApplication::restoreOverrideCursor();
    }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;

  private:
    bool active_;
};

// Gives the list the focus back after an action when it had it before.
class KeepListFocus {
  public:
    // The focus is sampled here, so the object must be created before the navigation starts. The
    // list has to outlive it, since the destructor uses the plain pointer.
    explicit KeepListFocus(QWidget* list)
        : list_(list), had_(list != nullptr && list->hasFocus()) {}
    ~KeepListFocus() {
        if (had_ && list_ != nullptr) list_->setFocus(Qt::OtherFocusReason);
    }
    KeepListFocus(const KeepListFocus&) = delete;
    KeepListFocus& operator=(const KeepListFocus&) = delete;

  private:
    QWidget* list_;
    bool had_;
};

// Looks at the text alone, not at the disk: "/gone" passes, while "My Computer" and an empty path
// do not.
bool IsFolderPath(const std::string& path) {
    return !path.empty() && path[0] == '/';
}

bool IsFolder(const std::string& path) {
    std::error_code error;
    // The error_code overload reports a missing or unreadable path as false instead of throwing.
    return std::filesystem::is_directory(path, error);
}

// Where a dialog's browser starts without a remembered folder: the Desktop folder, the home
// folder when there is no Desktop folder, else the file-system root. Nothing is created.
std::string DialogStartFolder() {
    SpecialFolderInfo desktop;
    // A successful lookup is not enough, as the path it names must also be an existing directory.
    if (GetSpecialFolderInfo(kCsidlDesktop, &desktop) && IsFolder(desktop.path)) {
        return desktop.path;
    }
    const std::string home = HomeFolder();
    if (IsFolder(home)) return home;
    return "/";
}

}  // namespace

// ---- history ----

void CBrowserHistory::Push(const std::string& path) {
    // Going to the place already shown returns before the forward list is emptied, so a repeat
    // does not cost the user the forward steps.
    if (path.empty() || path == current_) return;
    // Example: pushing A, B, C leaves back = [A, B] and current = C. One Back gives current = B
    // and forward = [C]; pushing D then gives back = [A, B], current = D and an empty forward
    // list.
    if (!current_.empty() && (back_.empty() || back_.back().path != current_)) {
        back_.push_back(Entry{current_, 0});
    }
    current_ = path;
    forward_.clear();
}

bool CBrowserHistory::Back(std::string* out) {
    if (back_.empty()) return false;
    // The old path is moved out first because current_ is overwritten on the next line, before the
    // old path is filed in the other list.
    std::string old = std::move(current_);
    current_ = std::move(back_.back().path);
    back_.pop_back();
    // The nearest forward step sits at the front, which is why Back pushes there and Forward pops
    // there. The comparison keeps two equal neighbours out of the list.
    if (!old.empty() && (forward_.empty() || forward_.front().path != old)) {
        forward_.push_front(Entry{std::move(old), 0});
    }
    if (out != nullptr) *out = current_;
    return true;
}

// Mirror image of Back: takes from the front of the forward list and files the old path at the end
// of the back list, where Back looks first.
bool CBrowserHistory::Forward(std::string* out) {
    if (forward_.empty()) return false;
    std::string old = std::move(current_);
    current_ = std::move(forward_.front().path);
    forward_.pop_front();
    if (!old.empty() && (back_.empty() || back_.back().path != old)) {
        back_.push_back(Entry{std::move(old), 0});
    }
    if (out != nullptr) *out = current_;
    return true;
}

void CBrowserHistory::Clear() {
    back_.clear();
    forward_.clear();
    current_.clear();
}

// ---- controller ----

CZKFileBrowserController::CZKFileBrowserController() : currentFolder_(&ownFolder_) {}

CZKFileBrowserController::~CZKFileBrowserController() {
    // The widgets may outlive this object (a derived window destroys its children later):
    // nothing of theirs may call back into it.
    Disconnect();
}

void CZKFileBrowserController::Disconnect() {
    // A handle whose widget has already been destroyed is harmless here, as disconnecting it
    // simply fails.
    for (const QMetaObject::Connection& connection : connections_) {
        QObject::disconnect(connection);
    }
    connections_.clear();
}

void CZKFileBrowserController::BindWidgets() {
    // Dropping the old connections first makes this method repeatable; without it a second call
    // would make one click navigate twice.
    Disconnect();
    if (combo_ != nullptr) {
        // Only a choice of the user navigates; the rebuilds of the combo do not.
        connections_.push_back(QObject::connect(combo_, &QComboBox::activated, combo_,
                                                [this](int) { OnComboSelection(); }));
    }
    if (list_ != nullptr) {
        // The widget itself is the context object of the connection, so Qt drops the connection
        // when the widget dies. The captured controller is covered by Disconnect in the
        // destructor.
        connections_.push_back(QObject::connect(
            list_, &CFileListVievCtrl::folderActivated, list_,
            [this](const QString& path) { OnFolderActivated(path.toStdString()); }));
        connections_.push_back(QObject::connect(list_, &CFileListVievCtrl::fileActivated, list_,
                                                [this](const QString&) { OpenSelectedFiles(); }));
        connections_.push_back(
            QObject::connect(list_, &CFileListVievCtrl::upRequested, list_, [this] { OnUp(); }));
        if (statusBar_ != nullptr) {
            // The two lambdas capture this local pointer and not the controller, and the bar is
            // their context object, so they cannot run after the bar is gone.
            CMPSBarWithProgress* bar = statusBar_;
            connections_.push_back(
                QObject::connect(list_, &CFileListVievCtrl::loadingStarted, bar,
                                 [bar](const QString& text) { bar->ShowActivity(text); }));
            connections_.push_back(QObject::connect(list_, &CFileListVievCtrl::loadingFinished, bar,
                                                    [bar] { bar->HideActivity(); }));
        }
    }
    if (upAction_ != nullptr) {
        connections_.push_back(
            QObject::connect(upAction_, &QAction::triggered, upAction_, [this] { OnUp(); }));
    }
}

void CZKFileBrowserController::AttachToFrame(CDirComboBox* combo, CFileListVievCtrl* list,
                                             CMPSBarWithProgress* statusBar) {
    // Points back to the own string, in case an earlier dialog attachment left the pointer on a
    // caller's holder.
    currentFolder_ = &ownFolder_;
    combo_ = combo;
    list_ = list;
    statusBar_ = statusBar;
    if (combo_ != nullptr) combo_->SetFullTree(false);
    BindWidgets();
}

void CZKFileBrowserController::AttachToDialog(QWidget* dialog, CDirComboBox* combo,
                                              CFileListVievCtrl* list, QWidget* placeholder,
                                              std::string* holder, FileListFilter filter) {
    combo_ = combo;
    list_ = list;
    placeholder_ = placeholder;
    statusBar_ = nullptr;
    history_.Clear();

    // NavigateTo writes each new folder through this pointer, which is how the caller's holder
    // remembers the last one. The holder must therefore live as long as the controller can
    // navigate or be asked for its folder.
    currentFolder_ = holder != nullptr ? holder : &ownFolder_;
    // A remembered folder that is gone (a stick pulled out, a folder deleted) is not kept.
    if (currentFolder_->empty() || (IsFolderPath(*currentFolder_) && !IsFolder(*currentFolder_))) {
        *currentFolder_ = DialogStartFolder();
    }

    if (list_ != nullptr) {
        // The list is configured before the NavigateTo at the end, so that the first folder is
        // loaded with the filter already chosen.
        list_->SetFilterMode(filter);
        list_->SetWatching(false);
        list_->sortByColumn(0, Qt::AscendingOrder);
    }
    // Must precede NavigateTo: with the flag off, a path under no drive, such as My Computer,
    // would be refused.
    if (combo_ != nullptr) combo_->SetFullTree(true);

    QWidget* barParent = placeholder != nullptr ? placeholder : dialog;
    if (barParent != nullptr) {
        QToolBar* bar = CreateFolderBar(barParent, true);
        if (placeholder != nullptr) {
            QLayout* layout = placeholder->layout();
            // An existing layout of the placeholder is reused; a new one gets no margins, so the
            // bar fills the placeholder.
            if (layout == nullptr) {
                layout = new QHBoxLayout(placeholder);
                layout->setContentsMargins(0, 0, 0, 0);
            }
            layout->addWidget(bar);
        }
        // Qt does not show a child by itself when it is added to a parent that is already visible.
        bar->setVisible(true);
        // The dialog is a window of its own: the key cannot clash with the frame's.
        upAction_->setShortcut(vvcmd::AcceleratorOf(kCmdUp));
        upAction_->setShortcutContext(Qt::WindowShortcut);
    }
    // CreateFolderBar has bound the widgets already, but with neither placeholder nor dialog it
    // was not called and this is the only binding.
    BindWidgets();

    NavigateTo(*currentFolder_, true);
}

QToolBar* CZKFileBrowserController::CreateFolderBar(QWidget* parent, bool leadingSeparator) {
    // The parent owns the bar and the bar owns its Up action; the controller merely keeps pointers
    // to both.
    auto* bar = new QToolBar(parent);
    bar->setObjectName(QStringLiteral("folderBar"));
    bar->setMovable(false);
    bar->setFloatable(false);
    bar->setIconSize(QSize(16, 16));
    bar->setToolButtonStyle(Qt::ToolButtonIconOnly);
    if (leadingSeparator) {
        auto* gap = new QWidget(bar);
        gap->setFixedWidth(4);
        bar->addWidget(gap);
    }
    // The text stays empty here and is filled by ReloadFolderBarTexts, which needs both upAction_
    // and folderBar_ set before it runs.
    upAction_ = bar->addAction(CommandIcon(kCmdUp), QString());
    upAction_->setObjectName(QStringLiteral("upAction"));
    // The Up button is reached by Tab like any other control.
    if (QWidget* button = bar->widgetForAction(upAction_)) button->setFocusPolicy(Qt::TabFocus);
    folderBar_ = bar;
    ReloadFolderBarTexts();
    BindWidgets();
    return bar;
}

QWidget* CZKFileBrowserController::UpButton() const {
    return folderBar_ != nullptr && upAction_ != nullptr ? folderBar_->widgetForAction(upAction_)
                                                         : nullptr;
}

void CZKFileBrowserController::ReloadFolderBarTexts() {
    if (upAction_ == nullptr) return;
    const QString tip = vvcmd::CommandTooltip(kCmdUp, theApp.uiLanguage);
    // The bar shows icons only, so the user sees this string as the tooltip and not on the button.
    upAction_->setText(tip);
    upAction_->setToolTip(tip);
    if (folderBar_ != nullptr) {
        const QString name =
            QString::fromStdString(LoadResString(kIdsFolderBarName, theApp.uiLanguage));
        folderBar_->setAccessibleName(name);
        folderBar_->setWindowTitle(name);
    }
}

void CZKFileBrowserController::NavigateTo(std::string path, bool addToHistory) {
    WaitCursor wait;
    // A special name that cannot be resolved stays as it is.
    ResolveSpecialFolder(&path);
    if (IsFolderPath(path)) {
        // "." and ".." never reach the combo or the history.
        path = std::filesystem::path(path).lexically_normal().string();
    }
    // The trailing slash gives a folder one spelling, so the history sees "/a" and "/a/" as the
    // same place. Example: "/a/b/../c" is first reduced to "/a/c" and then becomes "/a/c/". My
    // Computer is left bare because it is recognised by exact comparison.
    if (!path.empty() && path.back() != '/' && path != kMyComputerPath) path += '/';

    // The main window's browser never leaves its drive.
    if (combo_ != nullptr && !combo_->IsFullTree() && combo_->DriveOf(path).empty()) return;

    // Rebuilds the combo's items, so item indexes taken before this call no longer hold.
    if (combo_ != nullptr) combo_->SetCurrentFolder(path);
    // My Computer is no folder: the list keeps what it shows.
    if (list_ != nullptr && IsFolderPath(path)) list_->LoadFolder(path);
    if (statusBar_ != nullptr) statusBar_->SetPaneText(0, QString::fromStdString(path));
    // Comes after the refusal above, so a refused path never enters the history. Back, forward and
    // refresh pass false: the first two have already moved the history, and a refresh is no new
    // place.
    if (addToHistory) history_.Push(path);
    *currentFolder_ = path;
}

// A hook for derived classes; the list's fileActivated connection calls it and ignores the result.
bool CZKFileBrowserController::OpenSelectedFiles() {
    return true;
}

std::string CZKFileBrowserController::GetCurrentFolder() const {
    return *currentFolder_;
}

void CZKFileBrowserController::OnUp() {
    if (combo_ == nullptr) return;
    const int index = combo_->currentIndex();
    // Index 0 has nothing above it, and -1 means that nothing is selected.
    if (index <= 0) return;
    // From a drive the way up is My Computer (the main window has its drive first, so it
    // never gets here); from anything else the item above.
    const std::string target = combo_->KindAt(index) == CDirComboBox::ItemKind::kDrive
                                   ? std::string(kMyComputerPath)
                                   : combo_->PathAt(index - 1);
    if (target.empty()) return;
    NavigateTo(target, true);
}

void CZKFileBrowserController::OnRefresh() {
    WaitCursor wait;
    KeepListFocus focus(list_);
    if (combo_ == nullptr) return;
    // Refresh takes the selected combo item, not currentFolder_, and sends it through the whole of
    // NavigateTo, so the combo is rebuilt as well as the list.
    const std::optional<std::string> path = combo_->SelectedPath();
    if (path) NavigateTo(*path, false);
}

void CZKFileBrowserController::OnBack() {
    KeepListFocus focus(list_);
    std::string path;
    // Back has already made the path current in the history, so navigating with true would be
    // wrong in principle and false leaves both lists alone.
    if (history_.Back(&path)) NavigateTo(path, false);
}

void CZKFileBrowserController::OnForward() {
    KeepListFocus focus(list_);
    std::string path;
    if (history_.Forward(&path)) NavigateTo(path, false);
}

void CZKFileBrowserController::OnComboSelection() {
    if (combo_ == nullptr) return;
    // SelectedPath returns a copy, which matters because NavigateTo clears the combo's items.
    std::optional<std::string> path = combo_->SelectedPath();
    if (!path || !ResolveSpecialFolder(&*path)) return;
    NavigateTo(std::move(*path), true);
}

void CZKFileBrowserController::OnFolderActivated(const std::string& path) {
    // ResolveSpecialFolder rewrites its argument in place, hence the copy. When it fails nothing
    // happens, whereas NavigateTo itself carries on with the unresolved name.
    std::string target = path;
    if (!ResolveSpecialFolder(&target)) return;
    NavigateTo(std::move(target), true);
}
