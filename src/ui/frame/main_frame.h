// The program's main window: an explorer-like view of the folders and containers of the
// drive the program runs for. It lays out the main toolbar, the folder bar with the folder
// combo, the file list and the status bar; owns the command set (menu, context menu,
// toolbar, accelerators) and turns each command into a call on the list, the browser, a
// dialog, the clipboard or the cipher session; keeps the window placement; switches the UI
// language; and runs the clean-up of decrypted copies when it closes or its drive goes away.
//
// The window reaches the session only through FrameOperations, a table of functions that
// tests replace, and shows its boxes and dialogs through an IUserInterface (the stand-in
// dialogs unless another one is set). Worker threads reach the window only through queued
// calls.
#pragma once

#include <QByteArray>
#include <QMainWindow>
#include <QPointer>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "session/user_interface.h"
#include "ui/list/browser_controller.h"

class CClipboardData;
class DrivePreUnmountWatch;
class CDirComboBox;
class CDragDropSource;
class CDragDropTarget;
class CFileListVievCtrl;
class CMPSBarWithProgress;
class CWindowUserInterface;
class QAction;
class QActionGroup;
class QMenu;
class QShortcut;
class QToolBar;

// What the window asks of the rest of the program. The defaults call the cipher session,
// the file-system utilities, the application module and the desktop; tests replace entries.
struct FrameOperations {
    std::function<bool(IUserInterface& ui, const std::string& folder)> addFiles;
    std::function<bool(IUserInterface& ui, const std::vector<FileEntry>& files)> extractFiles;
    std::function<bool(IUserInterface& ui, const std::vector<FileEntry>& files)> openFiles;
    std::function<bool(IUserInterface& ui, const std::vector<ChangedCopy>& changed)> reEncryptFiles;
    std::function<bool(const std::string& copyPath)> refreshDecryptedCopy;
    // The clean-up of decrypted copies; true when the user cancelled it.
    std::function<bool(IUserInterface& ui, bool mediaRemoved)> processClose;
    // Run once the window is shown (the copies an earlier run left, a watch that could not
    // be set), as a session operation of its own.
    std::function<void(IUserInterface& ui)> startupChecks;
    std::function<bool(const std::string& parent, std::string* created)> createNewFolder;
    std::function<bool(const std::string& path, IUserInterface* errorsTo)> deletePath;
    // The desktop's "open" of the log file and its properties view of a file or folder.
    std::function<void(const std::string& path)> openWithDesktop;
    std::function<void(const std::string& path)> showProperties;
    // The clipboard: a copy of the selected items, a paste into a folder of the drive,
    // whether the clipboard offers files.
    std::function<void(IUserInterface& ui, const std::vector<FileEntry>& items)> copyToClipboard;
    std::function<void(IUserInterface& ui, const std::string& folder)> pasteInto;
    std::function<bool()> clipboardOffersFiles;
    // Files dropped on the list from another program, into a folder of the drive; true when
    // they were taken (false: the password was cancelled or the run failed).
    std::function<bool(IUserInterface& ui, const std::string& folder,
                       const std::vector<FileEntry>& files)>
        dropFiles;
    // The same for a drop with the move effect (containers moved within the drive, files
    // of another program dropped with Shift).
    std::function<bool(IUserInterface& ui, const std::string& folder,
                       const std::vector<FileEntry>& files)>
        moveDroppedFiles;
    // Stores and applies the UI language.
    std::function<void(uint16_t language)> setUILanguage;
};

// The operations of the running program.
FrameOperations DefaultFrameOperations();

// The window placement as its stored value holds it: 44 bytes, eleven little-endian 32-bit
// fields (length, flags, show command, minimized position, maximized position, normal
// rectangle). The normal rectangle is the window's geometry without its frame.
struct WindowPlacement {
    static constexpr size_t kSize = 44;
    static constexpr uint32_t kShowNormal = 1;
    static constexpr uint32_t kShowMinimized = 2;
    static constexpr uint32_t kShowMaximized = 3;
    static constexpr uint32_t kRestoreToMaximized = 2;  // flag

    uint32_t length = kSize;
    uint32_t flags = 0;
    uint32_t showCmd = kShowNormal;
    int32_t minX = -1, minY = -1;
    int32_t maxX = -1, maxY = -1;
    int32_t left = 0, top = 0, right = 0, bottom = 0;

    QByteArray Encode() const;
    // The placement of a stored value; none unless it is exactly 44 bytes long.
    static std::optional<WindowPlacement> Decode(const QByteArray& bytes);
};

// The mount points of a mountinfo table, in its order (octal escapes decoded).
std::vector<std::string> MountPointsFromMountInfo(std::string_view text);

// The settings value that holds the placement.
constexpr const char* kWindowPlacementValue = "Window Placement";

class CMainFrame : public QMainWindow, public CZKFileBrowserController, public IUserInterface {
    Q_OBJECT

  public:
    // Builds the whole window (toolbars, combo, list, status bar, drop acceptance, icon,
    // title, language check, placement) and navigates to the drive root. Not shown yet.
    explicit CMainFrame(FrameOperations operations = DefaultFrameOperations(),
                        QWidget* parent = nullptr);
    ~CMainFrame() override;

    // Where the boxes and dialogs go; null returns to the stand-in dialogs. The caller keeps
    // ownership.
    void SetDialogs(IUserInterface* dialogs);
    FrameOperations& Operations() { return operations_; }

    // The command's action in the menus and on the toolbar (null for an unknown id or one
    // without an action).
    QAction* CommandAction(int command) const;
    // The accelerator of a command (null when it has none).
    QShortcut* CommandShortcut(int command) const;
    // Runs a command whatever its enabled state, as the accelerators do.
    void ExecuteCommand(int command);
    // The enabled state of the menu items and toolbar buttons from the list's selection and
    // the clipboard.
    void UpdateCommandState();
    bool IsCommandEnabled(int command) const;
    // Whether the list is renaming an item in place.
    bool IsLabelEditing() const;

    // The context menu (menu 250) built in the current language, as it is tracked.
    QMenu* ContextMenu() const { return contextMenu_; }
    // Builds the state and tracks the context menu at a global position.
    void ShowContextMenu(const QPoint& globalPosition);

    // The language commands' switch: stores the language and retitles menus, columns and
    // tooltips.
    void SwitchLanguage(uint16_t language);
    // The language command that is checked, 0 when none.
    int CheckedLanguageCommand() const;

    // The placement: written when the window closes, read when it is created.
    void SaveWindowPlacement();
    // Applies a stored placement (when there is one of 44 bytes); true when applied.
    bool RestoreWindowPlacement();
    WindowPlacement CurrentPlacement() const;
    void ApplyPlacement(const WindowPlacement& placement);

    // Set by the start-up when logging is off.
    void SetHistoryEnabled(bool enabled);

    // The notifications of the session's threads (queued to this window's thread).
    void OnChangedCopies(std::vector<ChangedCopy> changed) override;
    void OnCopyWrittenBack(const std::string& copyPath, const std::string& originalPath) override;
    void OnWatchLost(const std::string& folder) override;
    // The list loader's activity notices: the marquee with a string (0: none) and its end.
    void ShowLoadingActivity(uint32_t stringId);
    void HideLoadingActivity();

    // A safe removal asked for the volume mounted at mountPoint: refused (message 162) when
    // it is the program's drive. Returns whether the removal may go on.
    bool OnDeviceQueryRemove(const std::string& mountPoint);
    // The drive went away: the clean-up in its drive-removed form, then the close without
    // a further question.
    void OnDriveRemoved();
    // Starts watching for the removal of the drive: its volume leaves the mount table (not
    // watched for a drive on the root file system), or the drive's folder is deleted or
    // replaced by another one; and the volume monitor for an eject of its volume (the query
    // of OnDeviceQueryRemove).
    void StartDriveRemovalWatch(const std::string& driveRoot);
    // A termination signal: the close runs without dialogs (every change written back,
    // what is released wiped, the rest kept), after the operation in progress, if any,
    // has ended; its questions are answered as the unattended close answers them.
    void CloseUnattended();
    // The start-up checks of FrameOperations (once, after the window is shown).
    void RunStartupChecks();

    // Another start for the same drive asked this window to come to the front.
    void RaiseFromAnotherStart(const std::string& activationToken);

    // The volume monitor's watch of the drive (null when none runs).
    DrivePreUnmountWatch* PreUnmountWatch() const { return preUnmountWatch_.get(); }

    // Whether the file list accepts drops (off while the close runs its clean-up).
    bool IsDropTargetRegistered() const;

    // CZKFileBrowserController.
    bool OpenSelectedFiles() override;

    // IUserInterface: boxes and dialogs go to the dialogs set (on this window's thread).
    int MessageBox(uint32_t stringId, uint32_t style,
                   std::span<const zkplat::FmtArg> args) override;
    void ErrorBox(uint32_t stringId, std::span<const zkplat::FmtArg> args) override;
    void ErrorBoxText(std::string_view text) override;
    int AddFilesDialog(std::string& lastAddFolder, std::vector<FileEntry>* files,
                       std::string* password) override;
    int DecryptFilesDialog(std::span<const FileEntry> files, std::string& lastDecryptFolder,
                           std::vector<std::string>& rememberedPasswords,
                           std::string* destination) override;
    int EnterPasswordDialog(std::span<const FileEntry> files,
                            std::vector<std::string>& rememberedPasswords) override;
    int SelectPasswordDialog(std::string* password) override;
    int RunWithProgress(IProgressJob& job, uint32_t titleId, uint32_t count) override;
    void WaitForWorker(const std::function<bool()>& ended) override;

    // The window's clipboard object (reused by every Copy) and the list's drop target.
    CClipboardData* Clipboard() const { return clipboard_.get(); }
    // The last drag out of the list: it answers its receiver's requests until the next drag
    // or the close (null when there was none).
    CDragDropSource* LastDrag() const { return lastDrag_.get(); }
    CDragDropTarget* DropTarget() const { return dropTarget_; }

    CDirComboBox* FolderCombo() const { return combo_; }
    CFileListVievCtrl* FileList() const { return list_; }
    CMPSBarWithProgress* StatusBarWidget() const { return statusBar_; }
    QToolBar* MainToolBar() const { return mainToolBar_; }

  protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    class DriveWatch;
    struct Busy;

    void CreateActions();
    void BuildMenuBar();
    void BuildContextMenu();
    void RetranslateCommands();
    void SetEnabled(int command, bool enabled);
    // Runs fn on this window's thread and waits for it (fn runs at once on this thread);
    // false when that thread refused it (RunOnUiThread).
    bool OnUiThread(const std::function<void()>& fn);
    IUserInterface& Dialogs();
    std::optional<std::string> SelectedFolder() const;

    void OnAdd();
    void OnDecrypt();
    void OnViewHistory();
    void OnCopy();
    void OnPaste();
    void OnNewFolder();
    void OnDelete();
    void OnRename();
    void OnProperties();
    void OnAbout();

    FrameOperations operations_;
    std::unique_ptr<CWindowUserInterface> windowDialogs_;  // the dialogs unless others are set
    IUserInterface* dialogs_ = nullptr;
    QToolBar* mainToolBar_ = nullptr;
    QMenu* fileMenu_ = nullptr;
    QMenu* optionsMenu_ = nullptr;
    QMenu* languageMenu_ = nullptr;
    QMenu* helpMenu_ = nullptr;
    QMenu* contextMenu_ = nullptr;
    QActionGroup* languageGroup_ = nullptr;
    std::map<int, QAction*> actions_;
    std::map<int, QShortcut*> shortcuts_;
    bool dropTargetRegistered_ = false;
    bool closeAfterRemoval_ = false;
    // Session operations in progress (their dialogs run nested event loops): a close or a
    // drive removal waits for them.
    int busy_ = 0;
    bool removalPending_ = false;
    bool unattended_ = false;
    std::unique_ptr<DriveWatch> driveWatch_;
    std::unique_ptr<DrivePreUnmountWatch> preUnmountWatch_;
    std::unique_ptr<CClipboardData> clipboard_;
    std::unique_ptr<CDragDropSource> lastDrag_;
    CDragDropTarget* dropTarget_ = nullptr;
};

// The window as the session's frame from start-up on: the re-encryption watcher starts
// before the window exists, so its notifications go through this relay, which hands them
// to the window once it is set and drops them before and after.
class CFrameRelay : public IUserInterface {
  public:
    void SetFrame(CMainFrame* frame);

    int MessageBox(uint32_t stringId, uint32_t style,
                   std::span<const zkplat::FmtArg> args) override;
    void ErrorBox(uint32_t stringId, std::span<const zkplat::FmtArg> args) override;
    void ErrorBoxText(std::string_view text) override;
    void OnChangedCopies(std::vector<ChangedCopy> changed) override;
    void OnCopyWrittenBack(const std::string& copyPath, const std::string& originalPath) override;
    void OnWatchLost(const std::string& folder) override;

  private:
    std::mutex lock_;
    CMainFrame* frame_ = nullptr;
};
