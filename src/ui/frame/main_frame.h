// The program's main window: an explorer-like view of the folders and containers of the
// drive the program runs for. It lays out the main toolbar, the folder bar with the folder
// combo, the file list and the status bar; owns the command set (menu, context menu,
// toolbar, accelerators) and turns each command into a call on the list, the browser, a
// dialog, the clipboard or the cipher session; keeps the window placement; switches the UI
// language; and runs the clean-up of decrypted copies when it closes or its drive goes away.
//
// The window reaches the session only through FrameOperations (frame_operations.h), a table
// of functions that tests replace. It is the session's IUserInterface: its boxes and dialogs
// go through CFrameUserInterface (frame_user_interface.h) to the window's dialogs or to the
// ones tests set; the notifications of the session's threads are answered here, through
// queued calls, the only way worker threads reach the window. The stored placement is in
// window_placement.h, the watch of the drive's folder and mount in drive_removal_watch.h.
#pragma once

#include <QMainWindow>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "session/user_interface.h"
#include "ui/frame/frame_operations.h"
#include "ui/frame/frame_user_interface.h"
#include "ui/list/browser_controller.h"

class CClipboardData;
class DrivePreUnmountWatch;
class CDirComboBox;
class CDriveRemovalWatch;
class CDragDropSource;
class CDragDropTarget;
class CFileListVievCtrl;
class CMPSBarWithProgress;
class QAction;
class QActionGroup;
class QMenu;
class QShortcut;
class QToolBar;

class CMainFrame : public QMainWindow, public CZKFileBrowserController, public CFrameUserInterface {
    Q_OBJECT

  public:
    // Builds the whole window (toolbars, combo, list, status bar, drop acceptance, icon,
    // title, language check, placement) and navigates to the drive root. Not shown yet.
    explicit CMainFrame(FrameOperations operations = DefaultFrameOperations(),
                        QWidget* parent = nullptr);
    ~CMainFrame() override;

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
    struct Busy;

    void CreateActions();
    void BuildMenuBar();
    void BuildContextMenu();
    void RetranslateCommands();
    void SetEnabled(int command, bool enabled);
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
    std::unique_ptr<CDriveRemovalWatch> driveWatch_;
    std::unique_ptr<DrivePreUnmountWatch> preUnmountWatch_;
    std::unique_ptr<CClipboardData> clipboard_;
    std::unique_ptr<CDragDropSource> lastDrag_;
    CDragDropTarget* dropTarget_ = nullptr;
};
