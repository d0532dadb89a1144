#include "ui/frame/main_frame.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QDialog>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QMouseEvent>
#include <QProcess>
#include <QScreen>
#include <QSettings>
#include <QShortcut>
#include <QThread>
#include <QTimer>
#include <QToolBar>
#include <QUrl>
#include <QtEndian>
#include <cerrno>
#include <filesystem>

#include "app/app_module.h"
#include "app/drive.h"
#include "app/log.h"
#include "app/strings.h"
#include "session/fsutil.h"
#include "session/session.h"
#include "ui/frame/about_dialog.h"
#include "ui/transfer/clipboard.h"
#include "ui/frame/commands.h"
#include "ui/list/dir_combo.h"
#include "ui/transfer/dragdrop.h"
#include "ui/list/file_list.h"
#include "ui/list/icons.h"
#include "ui/frame/language.h"
#include "ui/dialogs/msgbox.h"
#include "ui/frame/status_bar.h"
#include "ui/dialogs/window_ui.h"

namespace {

constexpr const char* kTagInfo = "  Info";
constexpr uint32_t kIdsFrameTitle = 128;
constexpr int kGapBeforeCombo = 10;
constexpr int kGapAfterCombo = 20;

QSettings OpenSettings() {
    return QSettings(QString::fromUtf8(ZkCiAppModule::kSettingsOrganization),
                     QString::fromUtf8(ZkCiAppModule::kSettingsApplication));
}

// The clipboard commands go to the window's clipboard object.
void CopyToClipboard(IUserInterface& ui, const std::vector<FileEntry>& items) {
    auto* frame = dynamic_cast<CMainFrame*>(&ui);
    if (frame != nullptr && frame->Clipboard() != nullptr)
        frame->Clipboard()->CopyToClipboard(items);
}

void PasteInto(IUserInterface& ui, const std::string& folder) {
    auto* frame = dynamic_cast<CMainFrame*>(&ui);
    if (frame != nullptr && frame->Clipboard() != nullptr) {
        frame->Clipboard()->PasteFromClipboard(folder);
    } else {
        CClipboardData(ui).PasteFromClipboard(folder);
    }
}

// The desktop's properties view of a file (the file manager's interface on the session
// bus); nothing is reported when no file manager answers.
void ShowDesktopProperties(const std::string& path) {
    QString uri =
        QString::fromLatin1(QUrl::fromLocalFile(QString::fromStdString(path)).toEncoded());
    uri.replace(QLatin1Char('\''), QStringLiteral("%27"));
    QProcess::startDetached(
        QStringLiteral("gdbus"),
        {QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"),
         QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("--object-path"),
         QStringLiteral("/org/freedesktop/FileManager1"), QStringLiteral("--method"),
         QStringLiteral("org.freedesktop.FileManager1.ShowItemProperties"),
         QStringLiteral("['%1']").arg(uri), QString()});
}

}  // namespace

FrameOperations DefaultFrameOperations() {
    FrameOperations ops;
    ops.addFiles = [](IUserInterface& ui, const std::string& folder) {
        return theSession.AddFiles(ui, folder);
    };
    ops.extractFiles = [](IUserInterface& ui, const std::vector<FileEntry>& files) {
        return theSession.ExtractFiles(ui, files);
    };
    ops.openFiles = [](IUserInterface& ui, const std::vector<FileEntry>& files) {
        return theSession.OpenFiles(ui, files);
    };
    ops.reEncryptFiles = [](IUserInterface& ui, const std::vector<ChangedCopy>& changed) {
        return theSession.ReEncryptFiles(ui, changed);
    };
    // The session stores a copy's state as read before its write-back; reading it again
    // now would hide a save made during the write.
    ops.refreshDecryptedCopy = [](const std::string&) { return true; };
    ops.processClose = [](IUserInterface& ui, bool mediaRemoved) {
        return theSession.ProcessClose(ui, mediaRemoved);
    };
    ops.startupChecks = [](IUserInterface& ui) {
        if (theSession.IsWatchDegraded()) {
            ui.ShowError(kIdsWatchFailed, theApp.GetTempFolderPath(),
                         static_cast<int>(CDirWatcher::kFallbackScanMs / 1000));
        }
        theSession.ReconcileLeftovers(ui);
    };
    ops.createNewFolder = [](const std::string& parent, std::string* created) {
        return CreateNewFolder(parent, created);
    };
    ops.deletePath = [](const std::string& path, IUserInterface* errorsTo) {
        return DeletePath(path, errorsTo);
    };
    ops.openWithDesktop = [](const std::string& path) {
        QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path)));
    };
    ops.showProperties = ShowDesktopProperties;
    ops.copyToClipboard = CopyToClipboard;
    ops.pasteInto = PasteInto;
    // Learned from the clipboard's change notification, never asked on the spot.
    ops.clipboardOffersFiles = [] { return CClipboardWatch::Instance().OffersFiles(); };
    ops.dropFiles = [](IUserInterface& ui, const std::string& folder,
                       const std::vector<FileEntry>& files) {
        return theSession.AddFilesFrom(ui, folder, files, false);
    };
    ops.moveDroppedFiles = [](IUserInterface& ui, const std::string& folder,
                              const std::vector<FileEntry>& files) {
        return theSession.AddFilesFrom(ui, folder, files, true);
    };
    ops.setUILanguage = [](uint16_t language) { theApp.SetUILang(language); };
    return ops;
}

// ---- Window placement ----------------------------------------------------------------

QByteArray WindowPlacement::Encode() const {
    const uint32_t fields[11] = {length,
                                 flags,
                                 showCmd,
                                 static_cast<uint32_t>(minX),
                                 static_cast<uint32_t>(minY),
                                 static_cast<uint32_t>(maxX),
                                 static_cast<uint32_t>(maxY),
                                 static_cast<uint32_t>(left),
                                 static_cast<uint32_t>(top),
                                 static_cast<uint32_t>(right),
                                 static_cast<uint32_t>(bottom)};
    QByteArray bytes(static_cast<int>(kSize), '\0');
    for (int i = 0; i < 11; ++i) qToLittleEndian<uint32_t>(fields[i], bytes.data() + 4 * i);
    return bytes;
}

std::optional<WindowPlacement> WindowPlacement::Decode(const QByteArray& bytes) {
    if (bytes.size() != static_cast<qsizetype>(kSize)) return std::nullopt;
    uint32_t f[11];
    for (int i = 0; i < 11; ++i) f[i] = qFromLittleEndian<uint32_t>(bytes.constData() + 4 * i);
    WindowPlacement p;
    p.length = f[0];
    p.flags = f[1];
    p.showCmd = f[2];
    p.minX = static_cast<int32_t>(f[3]);
    p.minY = static_cast<int32_t>(f[4]);
    p.maxX = static_cast<int32_t>(f[5]);
    p.maxY = static_cast<int32_t>(f[6]);
    p.left = static_cast<int32_t>(f[7]);
    p.top = static_cast<int32_t>(f[8]);
    p.right = static_cast<int32_t>(f[9]);
    p.bottom = static_cast<int32_t>(f[10]);
    return p;
}

// ---- Drive removal -------------------------------------------------------------------

// Watches the mount table: when the drive's volume is no longer mounted, the window hears
// of it through a queued call. The table's descriptor reports a change with POLLPRI.
class CMainFrame::DriveWatch {
  public:
    // mountPoint empty: the mount table is not watched.
    DriveWatch(CMainFrame* frame, std::string mountPoint, std::string root)
        : frame_(frame), mountPoint_(std::move(mountPoint)), root_(std::move(root)) {}
    ~DriveWatch() { Stop(); }

    bool Start() {
        struct stat st {};
        if (::stat(root_.c_str(), &st) != 0) return false;
        rootDevice_ = st.st_dev;
        rootInode_ = st.st_ino;
        if (!mountPoint_.empty()) fd_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
        stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if ((!mountPoint_.empty() && fd_ < 0) || stop_ < 0) return false;
        thread_ = std::thread([this] { Run(); });
        return true;
    }

    void Stop() {
        if (thread_.joinable()) {
            const uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(stop_, &one, sizeof one);
            thread_.join();
        }
        if (fd_ >= 0) ::close(fd_);
        if (stop_ >= 0) ::close(stop_);
        fd_ = stop_ = -1;
    }

  private:
    // How often the drive's folder is looked at.
    static constexpr int kFolderCheckMs = 1000;

    bool StillMounted() {
        std::string text;
        char buffer[8192];
        if (::lseek(fd_, 0, SEEK_SET) < 0) return true;
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return true;  // cannot tell: assume nothing changed
            if (n == 0) break;
            text.append(buffer, static_cast<size_t>(n));
        }
        for (const std::string& point : MountPointsFromMountInfo(text)) {
            if (point == mountPoint_) return true;
        }
        return false;
    }

    // The drive's folder is still the one the window started with (deleted, or replaced by
    // another folder of the same name, is a removal).
    bool FolderStillThere() const {
        struct stat st {};
        if (::stat(root_.c_str(), &st) != 0) return errno != ENOENT && errno != ENOTDIR;
        return S_ISDIR(st.st_mode) && st.st_dev == rootDevice_ && st.st_ino == rootInode_;
    }

    void Run() {
        for (;;) {
            pollfd fds[2] = {{stop_, POLLIN, 0}, {fd_, POLLPRI, 0}};
            const int n = ::poll(fds, fd_ >= 0 ? 2 : 1, kFolderCheckMs);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 || (fds[0].revents & POLLIN) != 0) return;
            const bool mountChanged = fd_ >= 0 && (fds[1].revents & (POLLPRI | POLLERR)) != 0;
            if ((mountChanged && !StillMounted()) || !FolderStillThere()) {
                CMainFrame* frame = frame_;
                QMetaObject::invokeMethod(
                    frame, [frame] { frame->OnDriveRemoved(); }, Qt::QueuedConnection);
                return;
            }
        }
    }

    CMainFrame* frame_;
    std::string mountPoint_;
    std::string root_;
    dev_t rootDevice_ = 0;
    ino_t rootInode_ = 0;
    int fd_ = -1;
    int stop_ = -1;
    std::thread thread_;
};

// ---- The window ----------------------------------------------------------------------

// Counts a session operation in progress for the time of a scope; a drive removal that came
// meanwhile is handled once the last one ends.
struct CMainFrame::Busy {
    explicit Busy(CMainFrame* frame) : frame_(frame) { ++frame_->busy_; }
    ~Busy() {
        if (--frame_->busy_ == 0 && frame_->removalPending_) {
            CMainFrame* frame = frame_;
            QMetaObject::invokeMethod(
                frame, [frame] { frame->OnDriveRemoved(); }, Qt::QueuedConnection);
        } else if (frame_->busy_ == 0 && frame_->unattended_) {
            CMainFrame* frame = frame_;
            QMetaObject::invokeMethod(
                frame, [frame] { frame->close(); }, Qt::QueuedConnection);
        }
    }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

  private:
    CMainFrame* frame_;
};

CMainFrame::CMainFrame(FrameOperations operations, QWidget* parent)
    : QMainWindow(parent),
      operations_(std::move(operations)),
      windowDialogs_(std::make_unique<CWindowUserInterface>(this)) {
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
    if (UpAction() != nullptr) actions_[vvcmd::kUpOneLevel] = UpAction();

    BuildMenuBar();
    BuildContextMenu();
    RetranslateCommands();

    // The accelerators reach their commands whatever the enabled state of the items.
    for (const vvcmd::Accelerator& accelerator : vvcmd::Accelerators()) {
        auto* shortcut = new QShortcut(accelerator.keys, this);
        shortcut->setContext(Qt::WindowShortcut);
        const int command = accelerator.command;
        connect(shortcut, &QShortcut::activated, this,
                [this, command] { ExecuteCommand(command); });
        connect(shortcut, &QShortcut::activatedAmbiguously, this,
                [this, command] { ExecuteCommand(command); });
        shortcuts_[command] = shortcut;
    }

    connect(list, &CFileListVievCtrl::itemSelectionChanged, this, [this] { UpdateCommandState(); });
    // Rows that come and go (a load, a refresh, a navigation, a deletion seen by the watcher,
    // a rename) change the selection without a selection signal: the state follows them,
    // once per turn of the event loop.
    auto* stateUpdate = new QTimer(this);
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
    connect(&CClipboardWatch::Instance(), &CClipboardWatch::Changed, this,
            [this] { UpdateCommandState(); });
    list->viewport()->installEventFilter(this);
    list->installEventFilter(this);
    // The rename editor must leave the Delete key to the accelerator (see eventFilter).
    qApp->installEventFilter(this);

    list->sortByColumn(kFileListColumnName, Qt::AscendingOrder);
    list->setFocus();
    NavigateTo(theApp.driveRoot, true);

    list->setAcceptDrops(true);
    list->viewport()->setAcceptDrops(true);
    dropTargetRegistered_ = true;
    clipboard_ = std::make_unique<CClipboardData>(*this);
    dropTarget_ = new CDragDropTarget(
        this, combo, list,
        [this](const std::string& folder, const std::vector<FileEntry>& files, bool move) {
            const auto& add = move ? operations_.moveDroppedFiles : operations_.dropFiles;
            if (!add) return false;
            Busy busy(this);
            return add(*this, folder, files);
        });
    new CDragStarter(list, [this](const std::vector<FileEntry>& items) {
        Busy busy(this);
        // The previous drag's receiver had its chance; its plain copies stay for it.
        lastDrag_.reset();
        auto source = std::make_unique<CDragDropSource>(*this);
        source->BeginDrag(items, list_);
        lastDrag_ = std::move(source);
    });

    setWindowIcon(ProgramIcon());
    const std::string programName =
        std::filesystem::path(theApp.programPath.empty() ? std::string("vevarari")
                                                         : theApp.programPath)
            .stem()
            .string();
    setWindowTitle(QString::fromStdString(
        FormatResString(kIdsFrameTitle, theApp.uiLanguage, theApp.driveRoot, programName)));

    if (QAction* checked = CommandAction(vvcmd::LanguageCommandFor(theApp.uiLanguage))) {
        checked->setChecked(true);
    }
    RestoreWindowPlacement();
    SetEnabled(vvcmd::kAddFile, !theApp.driveReadOnly);
    UpdateCommandState();
}

CMainFrame::~CMainFrame() {
    qApp->removeEventFilter(this);
    driveWatch_.reset();
    if (theApp.mainWindow == this) theApp.mainWindow = nullptr;
}

void CMainFrame::CreateActions() {
    const auto add = [this](int command) {
        auto* action = new QAction(this);
        action->setObjectName(QStringLiteral("command%1").arg(command));
        action->setData(command);
        action->setIcon(CommandIcon(command));
        action->setShortcutVisibleInContextMenu(true);
        connect(action, &QAction::triggered, this, [this, command] { ExecuteCommand(command); });
        actions_[command] = action;
        return action;
    };
    for (int command :
         {vvcmd::kAddFile, vvcmd::kDecrypt, vvcmd::kOpen, vvcmd::kViewHistory, vvcmd::kCopy,
          vvcmd::kPaste, vvcmd::kNewFolder, vvcmd::kDelete, vvcmd::kRename, vvcmd::kProperties,
          vvcmd::kRefresh, vvcmd::kExit, vvcmd::kAbout}) {
        add(command);
    }
    languageGroup_ = new QActionGroup(this);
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
        action->setText(vvcmd::MenuText(command, language));
        const QString tip = vvcmd::CommandTooltip(command, language);
        action->setToolTip(tip.isEmpty() ? QString(action->text()).remove(QLatin1Char('&')) : tip);
    }
    ReloadFolderBarTexts();
}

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
    SetEnabled(vvcmd::kOpen, !files.empty());
    SetEnabled(vvcmd::kPaste,
               operations_.clipboardOffersFiles && operations_.clipboardOffersFiles());
}

bool CMainFrame::IsLabelEditing() const {
    // The list's in-place editor lives on its viewport while an edit runs; a closed editor
    // is hidden at once (and deleted later).
    if (list_ == nullptr) return false;
    for (const QLineEdit* editor : list_->viewport()->findChildren<QLineEdit*>()) {
        if (!editor->isHidden()) return true;
    }
    return false;
}

std::optional<std::string> CMainFrame::SelectedFolder() const {
    if (combo_ == nullptr) return std::nullopt;
    return combo_->SelectedPath();
}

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
    const std::optional<std::string> folder = SelectedFolder();
    if (!folder || !operations_.addFiles) return;
    {
        Busy busy(this);
        operations_.addFiles(*this, *folder);
    }
    // Whatever the outcome, the list shows the folder as it is now.
    if (list_ != nullptr) list_->LoadFolder(*folder);
}

void CMainFrame::OnDecrypt() {
    std::vector<FileEntry> items;
    if (list_ != nullptr) list_->GetSelectedItems(&items, true);
    if (items.empty() || !operations_.extractFiles) return;
    Busy busy(this);
    operations_.extractFiles(*this, items);
}

bool CMainFrame::OpenSelectedFiles() {
    std::vector<FileEntry> files;
    if (list_ != nullptr) list_->GetSelectedItems(&files, false);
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
    if (operations_.createNewFolder(*folder, &created) && list_ != nullptr) {
        list_->AddNewFolderItem(created);
    }
}

void CMainFrame::OnDelete() {
    if (IsLabelEditing()) {
        theLog.Write(kTagInfo, 75,
                     "[CMainFrame::OnDelete]* File name or Folder namd editing in progress. "
                     "Delete command is ignored\n");
        return;
    }
    std::vector<FileEntry> items;
    if (list_ != nullptr) list_->GetSelectedItems(&items, true);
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
    const FileListItem* item = list_->ItemAt(list_->SelectionMark());
    if (item != nullptr) operations_.showProperties(item->entry.path);
}

void CMainFrame::OnAbout() {
    if (dialogs_ == nullptr) ShowAboutDialog(this);
}

void CMainFrame::ShowContextMenu(const QPoint& globalPosition) {
    UpdateCommandState();
    BuildContextMenu();
    contextMenu_->exec(globalPosition);
}

void CMainFrame::SwitchLanguage(uint16_t language) {
    if (language == 0) return;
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
        statusBar_->FitActivityPane(loading);
        if (statusBar_->IsActivityShown()) statusBar_->SetPaneText(1, loading);
    }
}

int CMainFrame::CheckedLanguageCommand() const {
    for (int command : vvcmd::LanguageItems()) {
        const QAction* action = CommandAction(command);
        if (action != nullptr && action->isChecked()) return command;
    }
    return 0;
}

WindowPlacement CMainFrame::CurrentPlacement() const {
    WindowPlacement placement;
    const QRect normal =
        (isMaximized() || isMinimized() || isFullScreen()) && normalGeometry().isValid()
            ? normalGeometry()
            : geometry();
    placement.left = normal.left();
    placement.top = normal.top();
    placement.right = normal.left() + normal.width();
    placement.bottom = normal.top() + normal.height();
    if (isMinimized()) {
        placement.showCmd = WindowPlacement::kShowMinimized;
        if (windowState() & Qt::WindowMaximized)
            placement.flags = WindowPlacement::kRestoreToMaximized;
    } else if (isMaximized()) {
        placement.showCmd = WindowPlacement::kShowMaximized;
    }
    return placement;
}

void CMainFrame::SaveWindowPlacement() {
    QSettings settings = OpenSettings();
    settings.setValue(QString::fromUtf8(kWindowPlacementValue), CurrentPlacement().Encode());
    settings.sync();
}

void CMainFrame::ApplyPlacement(const WindowPlacement& placement) {
    const QRect rect(placement.left, placement.top, placement.right - placement.left,
                     placement.bottom - placement.top);
    if (rect.width() > 0 && rect.height() > 0) {
        // A rectangle on no screen (a monitor that is gone) keeps the window where it is.
        bool onScreen = QGuiApplication::screens().isEmpty();
        for (const QScreen* screen : QGuiApplication::screens()) {
            if (screen->availableVirtualGeometry().intersects(rect)) onScreen = true;
        }
        if (onScreen) setGeometry(rect);
    }
    // A window closed while minimized comes back as it was before (never minimized).
    const bool maximized = placement.showCmd == WindowPlacement::kShowMaximized ||
                           (placement.showCmd == WindowPlacement::kShowMinimized &&
                            (placement.flags & WindowPlacement::kRestoreToMaximized) != 0);
    setWindowState(maximized ? Qt::WindowMaximized : Qt::WindowNoState);
}

bool CMainFrame::RestoreWindowPlacement() {
    const QVariant value = OpenSettings().value(QString::fromUtf8(kWindowPlacementValue));
    if (!value.isValid()) return false;
    const std::optional<WindowPlacement> placement = WindowPlacement::Decode(value.toByteArray());
    if (!placement) return false;
    ApplyPlacement(*placement);
    return true;
}

// ---- Notifications -------------------------------------------------------------------

void CMainFrame::OnChangedCopies(std::vector<ChangedCopy> changed) {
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
            ShowError(kIdsWatchFailed, folder,
                      static_cast<int>(CDirWatcher::kFallbackScanMs / 1000));
        },
        Qt::QueuedConnection);
}

void CMainFrame::ShowLoadingActivity(uint32_t stringId) {
    OnUiThread([this, stringId] {
        if (statusBar_ == nullptr) return;
        statusBar_->ShowActivity(
            stringId == 0 ? QString()
                          : QString::fromStdString(LoadResString(stringId, theApp.uiLanguage)));
    });
}

void CMainFrame::HideLoadingActivity() {
    OnUiThread([this] {
        if (statusBar_ != nullptr) statusBar_->HideActivity();
    });
}

// ---- Drive removal and close ---------------------------------------------------------

bool CMainFrame::OnDeviceQueryRemove(const std::string& mountPoint) {
    if (mountPoint != ZkCiAppModule::MountPointOf(theApp.driveRoot)) return true;
    ShowMessage(kIdsMediaRemovedRetry, kMbOk | kMbIconInformation);
    return false;
}

void CMainFrame::OnDriveRemoved() {
    // An operation in progress runs its dialog in a nested event loop: the clean-up waits.
    if (busy_ > 0) {
        removalPending_ = true;
        return;
    }
    removalPending_ = false;
    if (closeAfterRemoval_) return;
    if (operations_.processClose) operations_.processClose(*this, true);
    closeAfterRemoval_ = true;
    QMetaObject::invokeMethod(
        this, [this] { close(); }, Qt::QueuedConnection);
}

void CMainFrame::StartDriveRemovalWatch(const std::string& driveRoot) {
    driveWatch_.reset();
    preUnmountWatch_.reset();
    std::string mountPoint = ZkCiAppModule::MountPointOf(driveRoot);
    if (mountPoint == "/") mountPoint.clear();
    auto watch = std::make_unique<DriveWatch>(this, mountPoint, driveRoot);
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
    unattended_ = true;
    if (busy_ == 0) {
        close();
        return;
    }
    // An operation in progress ends first: a write-back or decryption runs to its end, a
    // question in front of the user is withdrawn (as Cancel); the last Busy closes.
    QWidget* modal = QApplication::activeModalWidget();
    if (modal != nullptr && modal->objectName() != QLatin1String("CProgressDialog")) {
        if (auto* dialog = qobject_cast<QDialog*>(modal)) {
            dialog->reject();
        } else {
            modal->close();
        }
    }
    QPointer<CMainFrame> self(this);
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
    if (busy_ > 0 || rendering) {
        event->ignore();
        return;
    }
    SaveWindowPlacement();
    // No receiver may make the clipboard's offer or the last drag decrypt once the close
    // has begun.
    if (clipboard_ != nullptr) clipboard_->WithdrawOffer();
    lastDrag_.reset();
    dropTargetRegistered_ = false;
    if (list_ != nullptr) list_->viewport()->setAcceptDrops(false);
    if (!closeAfterRemoval_ && operations_.processClose) {
        bool cancelled = false;
        {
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
    driveWatch_.reset();
    event->accept();
}

void CMainFrame::changeEvent(QEvent* event) {
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) UpdateCommandState();
    QMainWindow::changeEvent(event);
}

bool CMainFrame::eventFilter(QObject* watched, QEvent* event) {
    // The Delete key belongs to the accelerator even inside the rename editor: the command
    // then only notes that an edit is in progress, and the edit goes on.
    if (event->type() == QEvent::ShortcutOverride && list_ != nullptr && watched != list_ &&
        IsLabelEditing()) {
        auto* key = static_cast<QKeyEvent*>(event);
        auto* widget = qobject_cast<QWidget*>(watched);
        if (key->key() == Qt::Key_Delete && key->modifiers() == Qt::NoModifier &&
            widget != nullptr && list_->isAncestorOf(widget)) {
            event->ignore();
            return true;
        }
    }
    if (list_ == nullptr || (watched != list_ && watched != list_->viewport())) return false;
    switch (event->type()) {
        case QEvent::MouseButtonPress: {
            // A right click first selects the row under the pointer, then opens the context
            // menu for the selection.
            auto* mouse = static_cast<QMouseEvent*>(event);
            if (mouse->button() != Qt::RightButton) return false;
            list_->SelectRowForContextMenu(
                list_->viewport()->mapFromGlobal(mouse->globalPosition().toPoint()));
            ShowContextMenu(mouse->globalPosition().toPoint());
            return true;
        }
        case QEvent::ContextMenu: {
            auto* menu = static_cast<QContextMenuEvent*>(event);
            if (menu->reason() == QContextMenuEvent::Mouse) return true;  // handled at press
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
        qputenv("XDG_ACTIVATION_TOKEN", QByteArray::fromStdString(activationToken));
    }
    if (isMinimized()) showNormal();
    show();
    raise();
    activateWindow();
}

// ---- Boxes and dialogs ---------------------------------------------------------------

void CMainFrame::SetDialogs(IUserInterface* dialogs) {
    dialogs_ = dialogs;
}

IUserInterface& CMainFrame::Dialogs() {
    return dialogs_ != nullptr ? *dialogs_ : *windowDialogs_;
}

bool CMainFrame::OnUiThread(const std::function<void()>& fn) {
    return RunOnUiThread(fn);
}

void CMainFrame::WaitForWorker(const std::function<bool()>& ended) {
    ::WaitForWorker(ended);
}

int CMainFrame::MessageBox(uint32_t stringId, uint32_t style,
                           std::span<const zkplat::FmtArg> args) {
    int result = RefusedAnswer(style);
    OnUiThread([&] { result = Dialogs().MessageBox(stringId, style, args); });
    return result;
}

void CMainFrame::ErrorBox(uint32_t stringId, std::span<const zkplat::FmtArg> args) {
    OnUiThread([&] { Dialogs().ErrorBox(stringId, args); });
}

void CMainFrame::ErrorBoxText(std::string_view text) {
    OnUiThread([&] { Dialogs().ErrorBoxText(text); });
}

int CMainFrame::AddFilesDialog(std::string& lastAddFolder, std::vector<FileEntry>* files,
                               std::string* password) {
    int result = kIdCancel;
    OnUiThread([&] { result = Dialogs().AddFilesDialog(lastAddFolder, files, password); });
    return result;
}

int CMainFrame::DecryptFilesDialog(std::span<const FileEntry> files, std::string& lastDecryptFolder,
                                   std::vector<std::string>& rememberedPasswords,
                                   std::string* destination) {
    int result = kIdCancel;
    OnUiThread([&] {
        result = Dialogs().DecryptFilesDialog(files, lastDecryptFolder, rememberedPasswords,
                                              destination);
    });
    return result;
}

int CMainFrame::EnterPasswordDialog(std::span<const FileEntry> files,
                                    std::vector<std::string>& rememberedPasswords) {
    int result = kIdCancel;
    OnUiThread([&] { result = Dialogs().EnterPasswordDialog(files, rememberedPasswords); });
    return result;
}

int CMainFrame::SelectPasswordDialog(std::string* password) {
    int result = kIdCancel;
    OnUiThread([&] { result = Dialogs().SelectPasswordDialog(password); });
    return result;
}

int CMainFrame::RunWithProgress(IProgressJob& job, uint32_t titleId, uint32_t count) {
    int result = kIdCancel;
    // A refused run never started: its job is closed as cancelled.
    if (!OnUiThread([&] { result = Dialogs().RunWithProgress(job, titleId, count); })) {
        job.Close(true);
    }
    return result;
}

// ---- The relay -----------------------------------------------------------------------

void CFrameRelay::SetFrame(CMainFrame* frame) {
    std::lock_guard guard(lock_);
    frame_ = frame;
}

int CFrameRelay::MessageBox(uint32_t stringId, uint32_t style,
                            std::span<const zkplat::FmtArg> args) {
    // Boxes only on the window's own thread: a worker waiting for a box would hold the
    // relay against the window's SetFrame.
    std::lock_guard guard(lock_);
    if (frame_ == nullptr || QThread::currentThread() != frame_->thread()) return kIdCancel;
    return frame_->MessageBox(stringId, style, args);
}

void CFrameRelay::ErrorBox(uint32_t stringId, std::span<const zkplat::FmtArg> args) {
    std::lock_guard guard(lock_);
    if (frame_ != nullptr && QThread::currentThread() == frame_->thread()) {
        frame_->ErrorBox(stringId, args);
    }
}

void CFrameRelay::ErrorBoxText(std::string_view text) {
    std::lock_guard guard(lock_);
    if (frame_ != nullptr && QThread::currentThread() == frame_->thread()) {
        frame_->ErrorBoxText(text);
    }
}

void CFrameRelay::OnChangedCopies(std::vector<ChangedCopy> changed) {
    std::lock_guard guard(lock_);
    if (frame_ != nullptr) frame_->OnChangedCopies(std::move(changed));
}

void CFrameRelay::OnCopyWrittenBack(const std::string& copyPath, const std::string& originalPath) {
    std::lock_guard guard(lock_);
    if (frame_ != nullptr) frame_->OnCopyWrittenBack(copyPath, originalPath);
}

void CFrameRelay::OnWatchLost(const std::string& folder) {
    std::lock_guard guard(lock_);
    if (frame_ != nullptr) frame_->OnWatchLost(folder);
}

// ---- Mount table ---------------------------------------------------------------------

std::vector<std::string> MountPointsFromMountInfo(std::string_view text) {
    std::vector<std::string> points;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        // Fields: id, parent id, major:minor, root, mount point, ...
        size_t field = 0;
        size_t pos = 0;
        while (field < 4 && pos < line.size()) {
            pos = line.find(' ', pos);
            if (pos == std::string_view::npos) break;
            ++pos;
            ++field;
        }
        if (field < 4 || pos >= line.size()) continue;
        const size_t stop = line.find(' ', pos);
        const std::string_view raw =
            line.substr(pos, stop == std::string_view::npos ? std::string_view::npos : stop - pos);
        // Blanks, tabs, newlines and backslashes are written as three octal digits.
        std::string point;
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '\\' && raw.size() - i >= 4 && raw[i + 1] >= '0' && raw[i + 1] <= '3' &&
                raw[i + 2] >= '0' && raw[i + 2] <= '7' && raw[i + 3] >= '0' && raw[i + 3] <= '7') {
                point += static_cast<char>(((raw[i + 1] - '0') << 6) | ((raw[i + 2] - '0') << 3) |
                                           (raw[i + 3] - '0'));
                i += 3;
            } else {
                point += raw[i];
            }
        }
        points.push_back(std::move(point));
    }
    return points;
}
