/*
 * Runs the main window: it builds the toolbar, folder bar, file list, menus and status bar, and
 * leads actions and accelerators through one command switch to handlers that gather the folder or
 * selection and call the operations handed in at construction. Scopes around longer operations
 * share a counter that holds back the close and the clean-up after a drive removal until it is
 * back at zero. Reports from the watches are posted to the event loop instead of being handled
 * inside the caller. The actions must exist before the toolbar and menus that show them, and the
 * texts are filled in last.
 */
#include "ui/frame/main_frame.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPointer>
#include <QShortcut>
#include <QTimer>
#include <QToolBar>
#include <cstdlib>
#include <filesystem>

#include "app/app_module.h"
#include "app/drive.h"
#include "app/log.h"
#include "app/strings.h"
#include "session/session.h"
#include "ui/dialogs/msgbox.h"
#include "ui/frame/about_dialog.h"
#include "ui/frame/commands.h"
#include "ui/frame/drive_removal_watch.h"
#include "ui/frame/language.h"
#include "ui/frame/status_bar.h"
#include "ui/frame/window_placement.h"
#include "ui/list/dir_combo.h"
#include "ui/list/file_list.h"
#include "ui/list/icons.h"
#include "ui/transfer/clipboard.h"
#include "ui/transfer/dragdrop.h"
#include "ui/ui_string_ids.h"

namespace {

constexpr const char* kTagInfo = "  Info";
constexpr uint32_t kIdsFrameTitle = 128;
constexpr int kGapBeforeCombo = 10;
constexpr int kGapAfterCombo = 20;

}  // namespace

// ---- The window ----------------------------------------------------------------------

// Counts a session operation in progress for the time of a scope; a drive removal that came
// meanwhile is handled once the last one ends.
struct CMainFrame::Busy {
    explicit Busy(CMainFrame* frame) : frame_(frame) { ++frame_->busy_; }
    ~Busy() {
        // Scopes may nest: with two alive the count goes 2, 1, 0, and only the last one to end
        // posts anything. A pending removal wins over the unattended close, since its clean-up
        // posts a close itself.
        if (--frame_->busy_ == 0 && frame_->removalPending_) {
            CMainFrame* frame = frame_;
            // Posted, so that the clean-up runs after the operation's own handler has returned and
            // not inside this destructor. The lambda takes a copy of the frame pointer because
            // this object is gone by then; with the frame as context, Qt drops the call if the
            // window is destroyed first.
            QMetaObject::invokeMethod(
                frame, [frame] { frame->OnDriveRemoved(); }, Qt::QueuedConnection);
        } else if (frame_->busy_ == 0 && frame_->unattended_) {
            CMainFrame* frame = frame_;
            QMetaObject::invokeMethod(
                frame, [frame] { frame->close(); }, Qt::QueuedConnection);
        }
    }
    // A copy would count down twice for a single count up.
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

  private:
    CMainFrame* frame_;
};

CMainFrame::CMainFrame(FrameOperations operations, QWidget* parent)
    : QMainWindow(parent), CFrameUserInterface(this), operations_(std::move(operations)) {
    theApp.mainWindow = this;
    setObjectName(QStringLiteral("VEVarariFrame"));
    resize(760, 520);

    CreateActions();

    // The main toolbar, then the folder bar on a row of its own.
    mainToolBar_ = new QToolBar(this);
    mainToolBar_->setObjectName(QStringLiteral("mainToolBar"));
    mainToolBar_->setMovable(false);
    mainToolBar_->setFloatable(false);
    mainToolBar_->setIconSize(QSize(32, 32));
    mainToolBar_->setToolButtonStyle(Qt::ToolButtonIconOnly);
    // at() throws for a command without an action, so CreateActions must have run and must cover
    // each button listed here. The menus rely on the same rule.
    for (int command : vvcmd::MainToolbarButtons()) mainToolBar_->addAction(actions_.at(command));
    addToolBar(Qt::TopToolBarArea, mainToolBar_);
    addToolBarBreak(Qt::TopToolBarArea);

    auto* combo = new CDirComboBox(this, false);
    combo->setObjectName(QStringLiteral("folderCombo"));
    combo->setFocusPolicy(Qt::StrongFocus);
    combo->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* statusBar = new CMPSBarWithProgress(this);
    setStatusBar(statusBar);
    auto* list = new CFileListVievCtrl(this, FileListFilter::kEncrypted, true);
    list->setObjectName(QStringLiteral("fileList"));
    list->SetUserInterface(this);
    setCentralWidget(list);
    AttachToFrame(combo, list, statusBar);

    QToolBar* folderBar = CreateFolderBar(this, false);
    folderBar->setMovable(false);
    folderBar->setFloatable(false);
    auto* gapBefore = new QWidget(folderBar);
    gapBefore->setFixedWidth(kGapBeforeCombo);
    folderBar->addWidget(gapBefore);
    folderBar->addWidget(combo);
    auto* gapAfter = new QWidget(folderBar);
    gapAfter->setFixedWidth(kGapAfterCombo);
    folderBar->addWidget(gapAfter);
    addToolBar(Qt::TopToolBarArea, folderBar);
    // The up button's action is made with the folder bar and not by CreateActions. Entered here,
    // it can be found and enabled by its command number like the others.
    if (UpAction() != nullptr) actions_[vvcmd::kUpOneLevel] = UpAction();

    BuildMenuBar();
    BuildContextMenu();
    // Comes after both menus are built, because it sets the titles through their pointers; until
    // then the titles are empty.
    RetranslateCommands();

    // The accelerators reach their commands whatever the enabled state of the items.
    for (const vvcmd::Accelerator& accelerator : vvcmd::Accelerators()) {
        // Qt emits activatedAmbiguously in place of activated when several shortcuts claim the
        // same keys. Both signals lead to the command, so the key works in either case.
        auto* shortcut = new QShortcut(accelerator.keys, this);
        shortcut->setContext(Qt::WindowShortcut);
        const int command = accelerator.command;
        connect(shortcut, &QShortcut::activated, this,
                [this, command] { ExecuteCommand(command); });
        connect(shortcut, &QShortcut::activatedAmbiguously, this,
                [this, command] { ExecuteCommand(command); });
        // If a command has two accelerators the map keeps the later one; the earlier shortcut
        // still works as a child of the window.
        shortcuts_[command] = shortcut;
    }

    connect(list, &CFileListVievCtrl::itemSelectionChanged, this, [this] { UpdateCommandState(); });
    // Rows that come and go (a load, a refresh, a navigation, a deletion seen by the watcher,
    // a rename) change the selection without a selection signal: the state follows them,
    // once per turn of the event loop.
    auto* stateUpdate = new QTimer(this);
    // Starting a timer that is already running only restarts it, so a load that inserts 500 rows
    // one by one within a turn ends in one update and not 500.
    stateUpdate->setSingleShot(true);
    stateUpdate->setInterval(0);
    connect(stateUpdate, &QTimer::timeout, this, [this] { UpdateCommandState(); });
    const auto scheduleState = [stateUpdate] { stateUpdate->start(); };
    QAbstractItemModel* rows = list->model();
    connect(rows, &QAbstractItemModel::modelReset, stateUpdate, scheduleState);
    connect(rows, &QAbstractItemModel::rowsInserted, stateUpdate, scheduleState);
    connect(rows, &QAbstractItemModel::rowsRemoved, stateUpdate, scheduleState);
    connect(rows, &QAbstractItemModel::layoutChanged, stateUpdate, scheduleState);
    connect(rows, &QAbstractItemModel::dataChanged, stateUpdate, scheduleState);
    connect(list, &CFileListVievCtrl::loadingFinished, stateUpdate, scheduleState);
    // What the clipboard holds decides whether Paste is enabled, and other programs can change it
    // at any time.
    connect(&CClipboardWatch::Instance(), &CClipboardWatch::Changed, this,
            [this] { UpdateCommandState(); });
    list->viewport()->installEventFilter(this);
    list->installEventFilter(this);
    // The rename editor must leave the Delete key to the accelerator (see eventFilter).
    qApp->installEventFilter(this);

    list->sortByColumn(kFileListColumnName, Qt::AscendingOrder);
    list->setFocus();
    // Navigating comes after the connections above, so that the rows it brings already schedule a
    // state update.
    NavigateTo(theApp.driveRoot, true);

    list->setAcceptDrops(true);
    list->viewport()->setAcceptDrops(true);
    dropTargetRegistered_ = true;
    clipboard_ = std::make_unique<CClipboardData>(*this);
    dropTarget_ = new CDragDropTarget(
        this, combo, list,
        [this](const std::string& folder, const std::vector<FileEntry>& files, bool move) {
            // An empty function means that the operation is not offered: the drop is turned down
            // before anything is counted as busy.
            const auto& add = move ? operations_.moveDroppedFiles : operations_.dropFiles;
            if (!add) return false;
            Busy busy(this);
            return add(*this, folder, files);
        });
    new CDragStarter(list, [this](const std::vector<FileEntry>& items) {
        Busy busy(this);
        // The previous drag's receiver had its chance; its plain copies stay for it.
        lastDrag_.reset();
        // During BeginDrag the source is held only by this local, where closeEvent cannot see it;
        // Busy keeps the window open for that time. Afterwards lastDrag_ keeps the source alive,
        // and closeEvent asks it whether it is still rendering.
        auto source = std::make_unique<CDragDropSource>(*this);
        source->BeginDrag(items, list_);
        lastDrag_ = std::move(source);
    });

    setWindowIcon(ProgramIcon());
    // The title shows the file name without folder and last extension: "/opt/x/tool.bin" gives
    // "tool". An empty program path gives "vevarari".
    const std::string programName =
        std::filesystem::path(theApp.programPath.empty() ? std::string("vevarari")
                                                         : theApp.programPath)
            .stem()
            .string();
    setWindowTitle(QString::fromStdString(
        FormatResString(kIdsFrameTitle, theApp.uiLanguage, theApp.driveRoot, programName)));

    // Checking an action from code does not emit triggered, so this marks the language without
    // switching to it.
    if (QAction* checked = CommandAction(vvcmd::LanguageCommandFor(theApp.uiLanguage))) {
        checked->setChecked(true);
    }
    RestoreWindowPlacement(*this);
    // UpdateCommandState does not touch Add, so this setting outlasts the updates that follow each
    // change of selection.
    SetEnabled(vvcmd::kAddFile, !theApp.driveReadOnly);
    UpdateCommandState();
}

CMainFrame::~CMainFrame() {
    // The filter goes while the window is still whole, so that events sent during the destruction
    // of its children no longer reach it.
    qApp->removeEventFilter(this);
    // The watch's callback holds a plain pointer to this window and comes from the watch's thread,
    // so the watch ends before the members go.
    driveWatch_.reset();
    // Cleared only if it still names this window; another one may have registered itself since.
    if (theApp.mainWindow == this) theApp.mainWindow = nullptr;
}

void CMainFrame::CreateActions() {
    const auto add = [this](int command) {
        auto* action = new QAction(this);
        action->setObjectName(QStringLiteral("command%1").arg(command));
        action->setData(command);
        action->setIcon(CommandIcon(command));
        action->setShortcutVisibleInContextMenu(true);
        // Bound to triggered, which a user's choice emits, and not to toggled: SwitchLanguage
        // checks a language action itself and would otherwise start a second switch.
        connect(action, &QAction::triggered, this, [this, command] { ExecuteCommand(command); });
        actions_[command] = action;
        return action;
    };
    // Up, Back and Forward get no action here, although ExecuteCommand handles them. The up action
    // is taken over from the folder bar in the constructor.
    for (int command :
         {vvcmd::kAddFile, vvcmd::kDecrypt, vvcmd::kOpen, vvcmd::kViewHistory, vvcmd::kCopy,
          vvcmd::kPaste, vvcmd::kNewFolder, vvcmd::kDelete, vvcmd::kRename, vvcmd::kProperties,
          vvcmd::kRefresh, vvcmd::kExit, vvcmd::kAbout}) {
        add(command);
    }
    languageGroup_ = new QActionGroup(this);
    // Checking one language unchecks the previous one. SwitchLanguage therefore only checks the
    // new one, and CheckedLanguageCommand can stop at the first it finds.
    languageGroup_->setExclusive(true);
    for (int command : vvcmd::LanguageItems()) {
        QAction* action = add(command);
        action->setCheckable(true);
        languageGroup_->addAction(action);
    }
}

void CMainFrame::BuildMenuBar() {
    QMenuBar* bar = menuBar();
    bar->clear();
    fileMenu_ = bar->addMenu(QString());
    for (int item : vvcmd::FileMenuItems()) {
        if (item == vvcmd::kSeparator) {
            fileMenu_->addSeparator();
        } else {
            fileMenu_->addAction(actions_.at(item));
        }
    }
    optionsMenu_ = bar->addMenu(QString());
    languageMenu_ = optionsMenu_->addMenu(QString());
    for (int item : vvcmd::LanguageItems()) languageMenu_->addAction(actions_.at(item));
    helpMenu_ = bar->addMenu(QString());
    helpMenu_->addAction(actions_.at(vvcmd::kAbout));
    // Opening any menu brings the items' state up to date.
    for (QMenu* menu : {fileMenu_, optionsMenu_, languageMenu_, helpMenu_}) {
        connect(menu, &QMenu::aboutToShow, this, [this] { UpdateCommandState(); });
    }
}

void CMainFrame::BuildContextMenu() {
    // The menu is made once and refilled on later calls. Clearing deletes the separators, which
    // the menu owns, while the command actions belong to the frame and survive.
    if (contextMenu_ == nullptr) contextMenu_ = new QMenu(this);
    contextMenu_->clear();
    for (int item : vvcmd::ContextMenuItems()) {
        if (item == vvcmd::kSeparator) {
            contextMenu_->addSeparator();
        } else {
            contextMenu_->addAction(actions_.at(item));
        }
    }
}

void CMainFrame::RetranslateCommands() {
    const uint16_t language = theApp.uiLanguage;
    fileMenu_->setTitle(vvcmd::MenuText(vvcmd::kPopupFile, language));
    optionsMenu_->setTitle(vvcmd::MenuText(vvcmd::kPopupOptions, language));
    languageMenu_->setTitle(vvcmd::MenuText(vvcmd::kPopupLanguage, language));
    helpMenu_->setTitle(vvcmd::MenuText(vvcmd::kPopupHelp, language));
    for (const auto& [command, action] : actions_) {
        if (command == vvcmd::kUpOneLevel) continue;  // the browser's own button
        // The key is the action's shortcut, which the menu shows right-aligned and assistive
        // technology reads as the item's key, not as a part of its name. The frame's own
        // shortcuts carry out the keys (also for a disabled command): the action's shortcut
        // applies only inside the menu that shows it.
        action->setText(vvcmd::MenuText(command, language).section(QLatin1Char('\t'), 0, 0));
        action->setShortcut(vvcmd::ShownAccelerator(command));
        action->setShortcutContext(Qt::WidgetShortcut);
        const QString tip = vvcmd::CommandTooltip(command, language);
        // A command without a tooltip of its own shows its text, with the mnemonic's ampersand
        // removed.
        action->setToolTip(tip.isEmpty() ? QString(action->text()).remove(QLatin1Char('&')) : tip);
        // A screen reader reads a button's name: the command's text without its mnemonic.
        if (QWidget* button = mainToolBar_->widgetForAction(action)) {
            // Actions that are not on the main toolbar have no button there; the lookup gives null
            // for them.
            button->setAccessibleName(QString(action->text()).remove(QLatin1Char('&')));
        }
    }
    const auto text = [language](uint32_t id) {
        return QString::fromStdString(LoadResString(id, language));
    };
    mainToolBar_->setAccessibleName(text(kIdsMainToolBarName));
    mainToolBar_->setWindowTitle(text(kIdsMainToolBarName));
    if (auto* bar = qobject_cast<CMPSBarWithProgress*>(statusBar())) {
        bar->setAccessibleName(text(kIdsStatusBarName));
        bar->SetPaneNames(text(kIdsFolderPaneName), text(kIdsActivityPaneName),
                          text(kIdsProgressName));
    }
    // The folder box has no label of its own in the window: it is named as pane 0 is.
    if (QWidget* combo = findChild<CDirComboBox*>(QStringLiteral("folderCombo"))) {
        combo->setAccessibleName(text(kIdsFolderPaneName));
    }
    ReloadFolderBarTexts();
}

// Gives null for a command that has no action, which callers must test; SetEnabled then does
// nothing and IsCommandEnabled answers false.
QAction* CMainFrame::CommandAction(int command) const {
    const auto it = actions_.find(command);
    return it == actions_.end() ? nullptr : it->second;
}

QShortcut* CMainFrame::CommandShortcut(int command) const {
    const auto it = shortcuts_.find(command);
    return it == shortcuts_.end() ? nullptr : it->second;
}

void CMainFrame::SetEnabled(int command, bool enabled) {
    if (QAction* action = CommandAction(command)) action->setEnabled(enabled);
}

bool CMainFrame::IsCommandEnabled(int command) const {
    const QAction* action = CommandAction(command);
    return action != nullptr && action->isEnabled();
}

void CMainFrame::SetHistoryEnabled(bool enabled) {
    SetEnabled(vvcmd::kViewHistory, enabled);
}

// Works out the enabled state afresh from the selection and the clipboard, so it may be called at
// any time and any number of times. It is called before menus open, when the selection or rows
// change, on clipboard changes and when the window becomes active.
void CMainFrame::UpdateCommandState() {
    std::vector<FileEntry> items;
    std::vector<FileEntry> files;
    if (list_ != nullptr) {
        list_->GetSelectedItems(&items, true);
        list_->GetSelectedItems(&files, false);
    }
    const bool anySelected = !items.empty();
    SetEnabled(vvcmd::kDecrypt, anySelected);
    SetEnabled(vvcmd::kCopy, anySelected);
    SetEnabled(vvcmd::kDelete, anySelected);
    SetEnabled(vvcmd::kProperties, anySelected);
    // Open goes by the second query, the same one OpenSelectedFiles makes; the commands above go
    // by the first, as their handlers do.
    SetEnabled(vvcmd::kOpen, !files.empty());
    // Calling an empty std::function throws, so it is tested first; without the operation Paste
    // stays disabled.
    SetEnabled(vvcmd::kPaste,
               operations_.clipboardOffersFiles && operations_.clipboardOffersFiles());
}

bool CMainFrame::IsLabelEditing() const {
    // The list's in-place editor lives on its viewport while an edit runs; a closed editor
    // is hidden at once (and deleted later).
    if (list_ == nullptr) return false;
    for (const QLineEdit* editor : list_->viewport()->findChildren<QLineEdit*>()) {
        // isHidden looks at the editor's own state. An editor whose window is merely not visible
        // still counts as editing.
        if (!editor->isHidden()) return true;
    }
    return false;
}

// Empty when there is no folder box or it gives no path; the handlers that need a folder then do
// nothing.
std::optional<std::string> CMainFrame::SelectedFolder() const {
    if (combo_ == nullptr) return std::nullopt;
    return combo_->SelectedPath();
}

// The common entry for menus, toolbar and accelerators. An accelerator gets here even when its
// menu item is disabled, so a handler must check its own preconditions and cannot rely on
// UpdateCommandState.
void CMainFrame::ExecuteCommand(int command) {
    switch (command) {
        case vvcmd::kAddFile:
            OnAdd();
            break;
        case vvcmd::kDecrypt:
            OnDecrypt();
            break;
        case vvcmd::kOpen:
            OpenSelectedFiles();
            break;
        case vvcmd::kViewHistory:
            OnViewHistory();
            break;
        case vvcmd::kUpOneLevel:
            OnUp();
            break;
        case vvcmd::kCopy:
            OnCopy();
            break;
        case vvcmd::kPaste:
            OnPaste();
            break;
        case vvcmd::kNewFolder:
            OnNewFolder();
            break;
        case vvcmd::kDelete:
            OnDelete();
            break;
        case vvcmd::kRename:
            OnRename();
            break;
        case vvcmd::kProperties:
            OnProperties();
            break;
        case vvcmd::kRefresh:
            OnRefresh();
            break;
        case vvcmd::kBack:
            OnBack();
            break;
        case vvcmd::kForward:
            OnForward();
            break;
        case vvcmd::kExit:
            // Posted, so that the menu or shortcut that chose Exit has finished its own handling
            // before the window closes.
            QMetaObject::invokeMethod(
                this, [this] { close(); }, Qt::QueuedConnection);
            break;
        case vvcmd::kAbout:
            OnAbout();
            break;
        case vvcmd::kLangEnglish:
        case vvcmd::kLangFrench:
        case vvcmd::kLangGerman:
            SwitchLanguage(vvcmd::LanguageOfCommand(command));
            break;
        default:
            break;
    }
}

void CMainFrame::OnAdd() {
    // The folder is read once, so the files go into, and the list reloads, the same folder even if
    // the box changes meanwhile.
    const std::optional<std::string> folder = SelectedFolder();
    if (!folder || !operations_.addFiles) return;
    {
        // The inner scope ends the busy count before the list is reloaded, so a removal or close
        // that waited is already posted by then.
        Busy busy(this);
        operations_.addFiles(*this, *folder);
    }
    // Whatever the outcome, the list shows the folder as it is now.
    if (list_ != nullptr) list_->LoadFolder(*folder);
}

namespace {

// A path below the home folder as "~/..." (the home folder itself as "~").
std::string HomeAbbreviated(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // Without a home folder the path is returned as it is, apart from trailing slashes; a lone "/"
    // is kept by the size test.
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return path;
    std::string prefix = home;
    while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
    if (path == prefix) return "~";
    // The character after the prefix must be a slash. With the home folder "/home/u",
    // "/home/u/docs" becomes "~/docs", but "/home/u2" has a '2' at index 7 and is left alone.
    if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
        path[prefix.size()] == '/') {
        return "~" + path.substr(prefix.size());
    }
    return path;
}

}  // namespace

void CMainFrame::OnDecrypt() {
    std::vector<FileEntry> items;
    if (list_ != nullptr) list_->GetSelectedItems(&items, true);
    if (items.empty() || !operations_.extractFiles) return;
    Busy busy(this);
    // Taking the choice and dropping it clears what an earlier run may have left, so that the
    // choice read afterwards belongs to this run.
    TakeDecryptChoice();
    BeginWatch();
    const bool done = operations_.extractFiles(*this, items);
    // The watch is ended and the choice taken before any result is tested, so a failed or
    // cancelled run leaves neither behind for the next one.
    const bool untroubled = EndWatch();
    const std::optional<DecryptChoice> choice = TakeDecryptChoice();
    // The result where a screen reader announces it: the status bar's activity pane, until
    // the next folder loads. A run that was cancelled, refused a file or showed an error has
    // told the user with its boxes; the count would not hold then.
    if (done && untroubled && choice && statusBar_ != nullptr) {
        const QString text = QString::fromStdString(
            FormatResString(kIdsDecryptedTo, theApp.uiLanguage, static_cast<int>(choice->files),
                            HomeAbbreviated(choice->destination)));
        // The pane is fitted to the text before the text goes in, so that the whole result has
        // room.
        statusBar_->FitActivityPane(text);
        statusBar_->SetPaneText(1, text);
    }
}

bool CMainFrame::OpenSelectedFiles() {
    std::vector<FileEntry> files;
    if (list_ != nullptr) list_->GetSelectedItems(&files, false);
    // Having nothing to open counts as success; only the operation itself can make this false.
    if (files.empty() || !operations_.openFiles) return true;
    Busy busy(this);
    return operations_.openFiles(*this, files);
}

void CMainFrame::OnViewHistory() {
    if (operations_.openWithDesktop && !theApp.logPath.empty()) {
        operations_.openWithDesktop(theApp.logPath);
    }
}

void CMainFrame::OnCopy() {
    std::vector<FileEntry> items;
    if (list_ != nullptr) list_->GetSelectedItems(&items, true);
    if (operations_.copyToClipboard) operations_.copyToClipboard(*this, items);
    // The copy may have changed what the clipboard offers, and with it the state of Paste.
    UpdateCommandState();
}

void CMainFrame::OnPaste() {
    const std::optional<std::string> folder = SelectedFolder();
    if (!folder || !operations_.pasteInto) return;
    Busy busy(this);
    operations_.pasteInto(*this, *folder);
}

void CMainFrame::OnNewFolder() {
    const std::optional<std::string> folder = SelectedFolder();
    if (!folder || !operations_.createNewFolder) return;
    std::string created;
    // The new folder's path comes back through created and is used only if the operation
    // succeeded.
    if (operations_.createNewFolder(*folder, &created) && list_ != nullptr) {
        list_->AddNewFolderItem(created);
    }
}

void CMainFrame::OnDelete() {
    // The Delete key arrives here even from inside the rename editor, so this test must come
    // before the question: otherwise a key meant for a letter of the name would ask about deleting
    // the file.
    if (IsLabelEditing()) {
        theLog.Write(kTagInfo, 75,
                     "[CMainFrame::OnDelete]* File name or Folder namd editing in progress. "
                     "Delete command is ignored\n");
        return;
    }
    // Taken before the question is shown, so that what is deleted is what was selected when the
    // user was asked, even if the list changes behind the box.
    std::vector<FileEntry> items;
    if (list_ != nullptr) list_->GetSelectedItems(&items, true);
    // Any answer other than Yes, such as a box that was merely closed, deletes nothing.
    if (ShowMessage(kIdsDeleteQuestion, kMbYesNo | kMbIconQuestion) != kIdYes) return;
    if (!operations_.deletePath) return;
    for (const FileEntry& item : items) operations_.deletePath(item.path, this);
    UpdateCommandState();
}

void CMainFrame::OnRename() {
    if (list_ != nullptr) list_->RenameItem(-1);
}

void CMainFrame::OnProperties() {
    if (list_ == nullptr || !operations_.showProperties) return;
    // Goes by the one marked row and not by the whole selection; without such a row nothing is
    // shown.
    const FileListItem* item = list_->ItemAt(list_->SelectionMark());
    if (item != nullptr) operations_.showProperties(item->entry.path);
}

void CMainFrame::OnAbout() {
    if (UsesOwnDialogs()) ShowAboutDialog(this);
}

void CMainFrame::ShowContextMenu(const QPoint& globalPosition) {
    // The state is set before exec, which runs its own event loop and returns only when the menu
    // has closed.
    UpdateCommandState();
    BuildContextMenu();
    contextMenu_->exec(globalPosition);
}

void CMainFrame::SwitchLanguage(uint16_t language) {
    // Zero stands for no language, and nothing is changed.
    if (language == 0) return;
    // Comes before everything else, because the steps below load their texts for theApp.uiLanguage
    // and not for the parameter.
    if (operations_.setUILanguage) operations_.setUILanguage(language);
    // Qt's own texts (the key names in the menus among them), the locale and the password
    // rule message first: the texts below are made from them.
    ApplyUiLanguage(theApp.uiLanguage);
    if (QAction* action = CommandAction(vvcmd::LanguageCommandFor(language))) {
        action->setChecked(true);
    }
    RetranslateCommands();
    BuildContextMenu();
    if (list_ != nullptr) list_->ReloadColumnTitles();
    if (statusBar_ != nullptr) {
        const QString loading =
            QString::fromStdString(LoadResString(kIdsLoadingListFiles, theApp.uiLanguage));
        // The pane is refitted even while no activity is shown, as the loading text has another
        // length in the new language. The text itself is replaced only when an activity is on
        // display, so an idle pane does not start to announce a load.
        statusBar_->FitActivityPane(loading);
        if (statusBar_->IsActivityShown()) statusBar_->SetPaneText(1, loading);
    }
    // The menu that switched the language gave the focus to the next control on closing:
    // it goes back to the files.
    if (list_ != nullptr) list_->setFocus(Qt::OtherFocusReason);
}

int CMainFrame::CheckedLanguageCommand() const {
    for (int command : vvcmd::LanguageItems()) {
        const QAction* action = CommandAction(command);
        if (action != nullptr && action->isChecked()) return command;
    }
    // Zero means that no language is checked.
    return 0;
}

// ---- Notifications -------------------------------------------------------------------

void CMainFrame::OnChangedCopies(std::vector<ChangedCopy> changed) {
    // Posted, so that the dialogs of the re-encryption do not run inside the notifier's call. The
    // list moves into the lambda because the parameter is gone by the time it runs.
    QMetaObject::invokeMethod(
        this,
        [this, changed = std::move(changed)] {
            if (!operations_.reEncryptFiles) return;
            Busy busy(this);
            operations_.reEncryptFiles(*this, changed);
        },
        Qt::QueuedConnection);
}

void CMainFrame::OnCopyWrittenBack(const std::string& copyPath, const std::string& originalPath) {
    (void)originalPath;
    // The path is captured by value; the caller's string may no longer exist when the call is
    // delivered.
    QMetaObject::invokeMethod(
        this,
        [this, copyPath] {
            if (operations_.refreshDecryptedCopy) operations_.refreshDecryptedCopy(copyPath);
        },
        Qt::QueuedConnection);
}

void CMainFrame::OnWatchLost(const std::string& folder) {
    QMetaObject::invokeMethod(
        this,
        [this, folder] {
            // The message names whole seconds: the division drops the rest, so 2500 ms would read
            // as 2.
            ShowError(kIdsWatchFailed, folder,
                      static_cast<int>(CDirWatcher::kFallbackScanMs / 1000));
        },
        Qt::QueuedConnection);
}

void CMainFrame::ShowLoadingActivity(uint32_t stringId) {
    // The status bar is tested, and the text loaded, inside the lambda: both then go by the state
    // and language at the time it runs. String id 0 shows the activity without a text.
    RunOnUiThread([this, stringId] {
        if (statusBar_ == nullptr) return;
        statusBar_->ShowActivity(
            stringId == 0 ? QString()
                          : QString::fromStdString(LoadResString(stringId, theApp.uiLanguage)));
    });
}

void CMainFrame::HideLoadingActivity() {
    RunOnUiThread([this] {
        if (statusBar_ != nullptr) statusBar_->HideActivity();
    });
}

// ---- Drive removal and close ---------------------------------------------------------

bool CMainFrame::OnDeviceQueryRemove(const std::string& mountPoint) {
    // True raises no objection, which is the answer for any other drive. For the program's own
    // drive the user gets a message and the answer is false.
    if (mountPoint != ZkCiAppModule::MountPointOf(theApp.driveRoot)) return true;
    ShowMessage(kIdsMediaRemovedRetry, kMbOk | kMbIconInformation);
    return false;
}

void CMainFrame::OnDriveRemoved() {
    // An operation in progress runs its dialog in a nested event loop: the clean-up waits.
    if (busy_ > 0) {
        // The last Busy to end sees this mark and posts the call again.
        removalPending_ = true;
        return;
    }
    removalPending_ = false;
    // A removal can be reported more than once; the clean-up is not repeated.
    if (closeAfterRemoval_) return;
    if (operations_.processClose) operations_.processClose(*this, true);
    // Tells closeEvent that the closing operation has already run, so that it is not run a second
    // time without the drive, and keeps start-up checks from beginning.
    closeAfterRemoval_ = true;
    QMetaObject::invokeMethod(
        this, [this] { close(); }, Qt::QueuedConnection);
}

void CMainFrame::StartDriveRemovalWatch(const std::string& driveRoot) {
    // Both old watches end before new ones are made, so the window never follows two drives at
    // once.
    driveWatch_.reset();
    preUnmountWatch_.reset();
    std::string mountPoint = ZkCiAppModule::MountPointOf(driveRoot);
    // "/" is the system's own root and not a drive that can be ejected. The removal watch then
    // gets an empty mount point and has to go by the drive root, and no pre-unmount watch is made.
    if (mountPoint == "/") mountPoint.clear();
    // The watch's thread hands the removal to this window's thread.
    auto watch = std::make_unique<CDriveRemovalWatch>(mountPoint, driveRoot, [this] {
        QMetaObject::invokeMethod(
            this, [this] { OnDriveRemoved(); }, Qt::QueuedConnection);
    });
    // A watch that does not start is destroyed at the end of this function, and driveWatch_ stays
    // empty.
    if (watch->Start()) driveWatch_ = std::move(watch);
    if (mountPoint.empty()) return;
    // An eject from the file manager: the query, once the announcement has been handled.
    QPointer<CMainFrame> self(this);
    preUnmountWatch_ =
        std::make_unique<DrivePreUnmountWatch>(mountPoint, [self](const std::string& point) {
            QMetaObject::invokeMethod(
                self,
                [self, point] {
                    if (self != nullptr) self->OnDeviceQueryRemove(point);
                },
                Qt::QueuedConnection);
        });
}

void CMainFrame::RunStartupChecks() {
    if (!operations_.startupChecks || closeAfterRemoval_) return;
    Busy busy(this);
    operations_.startupChecks(*this);
}

void CMainFrame::CloseUnattended() {
    // Set before the busy test, because the last Busy to end reads it to post the close.
    unattended_ = true;
    if (busy_ == 0) {
        close();
        return;
    }
    // An operation in progress ends first: a write-back or decryption runs to its end, a
    // question in front of the user is withdrawn (as Cancel); the last Busy closes.
    QWidget* modal = QApplication::activeModalWidget();
    // The progress dialog belongs to work that should run to its end, so it is the one modal
    // window left open.
    if (modal != nullptr && modal->objectName() != QLatin1String("CProgressDialog")) {
        if (auto* dialog = qobject_cast<QDialog*>(modal)) {
            dialog->reject();
        } else {
            modal->close();
        }
    }
    QPointer<CMainFrame> self(this);
    // One question may follow another, so this tries again after 200 ms for as long as an
    // operation is busy, withdrawing whichever box is in front by then. Once the count is zero the
    // retries end, as the last Busy has posted the close.
    QTimer::singleShot(200, this, [self] {
        if (self && self->busy_ > 0) self->CloseUnattended();
    });
}

bool CMainFrame::IsDropTargetRegistered() const {
    return dropTargetRegistered_;
}

void CMainFrame::closeEvent(QCloseEvent* event) {
    // A rendering for a receiver runs dialogs too.
    const bool rendering = (clipboard_ != nullptr && clipboard_->IsRendering()) ||
                           (lastDrag_ != nullptr && lastDrag_->IsRendering());
    // A close refused here is not remembered: the user has to ask again. Only a pending removal or
    // an unattended close is posted anew when the operation ends.
    if (busy_ > 0 || rendering) {
        event->ignore();
        return;
    }
    SaveWindowPlacement(*this);
    // No receiver may make the clipboard's offer or the last drag decrypt once the close
    // has begun.
    if (clipboard_ != nullptr) clipboard_->WithdrawOffer();
    lastDrag_.reset();
    dropTargetRegistered_ = false;
    if (list_ != nullptr) list_->viewport()->setAcceptDrops(false);
    // After a drive removal the closing operation has already run in OnDriveRemoved.
    if (!closeAfterRemoval_ && operations_.processClose) {
        bool cancelled = false;
        {
            // The closing operation may run dialogs in an event loop of its own; while it is
            // counted as busy, a second close arriving there is refused at the top.
            Busy busy(this);
            UnattendedUserInterface nobody;
            cancelled = operations_.processClose(
                unattended_ ? static_cast<IUserInterface&>(nobody) : *this, false);
        }
        if (cancelled) {
            // The window stays and works as before.
            dropTargetRegistered_ = true;
            if (list_ != nullptr) list_->viewport()->setAcceptDrops(true);
            event->ignore();
            return;
        }
    }
    // Only once the close is certain: after a cancelled one the window still needs its watch.
    driveWatch_.reset();
    event->accept();
}

void CMainFrame::changeEvent(QEvent* event) {
    // Files or the clipboard may have changed while another window was in front.
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) UpdateCommandState();
    QMainWindow::changeEvent(event);
}

// Installed on the whole application as well as on the list, so it sees events of other windows
// too. True ends an event here, false lets it go on to its receiver.
bool CMainFrame::eventFilter(QObject* watched, QEvent* event) {
    // The Delete key belongs to the accelerator even inside the rename editor: the command
    // then only notes that an edit is in progress, and the edit goes on.
    if (event->type() == QEvent::ShortcutOverride && list_ != nullptr && watched != list_ &&
        IsLabelEditing()) {
        auto* key = static_cast<QKeyEvent*>(event);
        auto* widget = qobject_cast<QWidget*>(watched);
        // Only the plain key is taken: Delete with Shift or Ctrl stays with the editor. The
        // ancestor test leaves text fields outside the list alone.
        if (key->key() == Qt::Key_Delete && key->modifiers() == Qt::NoModifier &&
            widget != nullptr && list_->isAncestorOf(widget)) {
            // An ignored override tells Qt to treat the key as a shortcut. Returning true keeps
            // the editor from seeing the event, as it would accept it and delete a character.
            event->ignore();
            return true;
        }
    }
    // Lets everything that came through the application-wide filter for other objects pass
    // untouched.
    if (list_ == nullptr || (watched != list_ && watched != list_->viewport())) return false;
    switch (event->type()) {
        case QEvent::MouseButtonPress: {
            // A right click first selects the row under the pointer, then opens the context
            // menu for the selection.
            auto* mouse = static_cast<QMouseEvent*>(event);
            if (mouse->button() != Qt::RightButton) return false;
            // The position goes through global coordinates because the event may come from the
            // list or its viewport, whose origins can differ.
            list_->SelectRowForContextMenu(
                list_->viewport()->mapFromGlobal(mouse->globalPosition().toPoint()));
            ShowContextMenu(mouse->globalPosition().toPoint());
            return true;
        }
        case QEvent::ContextMenu: {
            auto* menu = static_cast<QContextMenuEvent*>(event);
            if (menu->reason() == QContextMenuEvent::Mouse) return true;  // handled at press
            // Opened by the keyboard, the menu appears in the middle of the current row, or at the
            // viewport's top left corner when there is no visible row. The rectangle is in
            // viewport coordinates, so the viewport does the mapping.
            const QRect rect = list_->visualRect(list_->currentIndex());
            ShowContextMenu(
                list_->viewport()->mapToGlobal(rect.isValid() ? rect.center() : QPoint(0, 0)));
            return true;
        }
        default:
            return false;
    }
}

void CMainFrame::RaiseFromAnotherStart(const std::string& activationToken) {
    if (!activationToken.empty()) {
        // Set before the window is activated: under Wayland the token from the other start is what
        // entitles this window to take the focus.
        qputenv("XDG_ACTIVATION_TOKEN", QByteArray::fromStdString(activationToken));
    }
    // Showing alone would leave a minimized window minimized, so that state is undone first.
    if (isMinimized()) showNormal();
    show();
    raise();
    activateWindow();
}
