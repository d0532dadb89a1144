// The folder browser shared by the main window and the two file-browsing dialogs. It ties
// the folder combo, the file list, the folder bar with its Up button and (in the main window)
// the status bar together, and keeps the back and forward history. The main frame and the
// dialogs derive from it (or own one) and override its virtual operations.
#pragma once

#include <QMetaObject>
#include <deque>
#include <string>
#include <vector>

#include "ui/list/file_list_model.h"

class CDirComboBox;
class CFileListVievCtrl;
class CMPSBarWithProgress;
class QAction;
class QToolBar;
class QWidget;

// The back and forward history of a browser. There is no size limit.
class CBrowserHistory {
  public:
    struct Entry {
        std::string path;
        int value = 0;  // kept with each entry; nothing reads it
    };

    // Makes path the current one: nothing when it is empty or already current. The old
    // current path goes onto the end of the back list (unless it is the list's last entry
    // or there was none), and the forward list is emptied.
    void Push(const std::string& path);
    // The back step: false when the back list is empty; else its last entry becomes
    // current (and *out), and the old current path goes to the front of the forward list
    // unless it is already its first entry.
    bool Back(std::string* out);
    // The forward step: false when the forward list is empty; else its first entry becomes
    // current (and *out), and the old current path goes onto the end of the back list unless
    // it is already its last entry.
    bool Forward(std::string* out);
    void Clear();

    const std::string& Current() const { return current_; }
    const std::deque<Entry>& BackList() const { return back_; }
    const std::deque<Entry>& ForwardList() const { return forward_; }
    bool CanGoBack() const { return !back_.empty(); }
    bool CanGoForward() const { return !forward_.empty(); }

  private:
    std::deque<Entry> back_;
    std::deque<Entry> forward_;
    std::string current_;
};

class CZKFileBrowserController {
  public:
    // The commands the browser handles.
    static constexpr int kCmdUp = 9005;        // Alt+Up
    static constexpr int kCmdRefresh = 32789;  // F5
    static constexpr int kCmdBack = 32790;     // Alt+Left
    static constexpr int kCmdForward = 32791;  // Alt+Right
    static constexpr int kFolderBarToolbar = 224;

    CZKFileBrowserController();
    virtual ~CZKFileBrowserController();
    CZKFileBrowserController(const CZKFileBrowserController&) = delete;
    CZKFileBrowserController& operator=(const CZKFileBrowserController&) = delete;

    // The main window: the combo (its full-tree flag is switched off), the list and the
    // status bar, whose pane 1 and progress bar follow the list's loading. The current
    // folder is the browser's own string. The frame makes the first navigation (to the drive
    // root, with history) itself. Any pointer may be null.
    void AttachToFrame(CDirComboBox* combo, CFileListVievCtrl* list,
                       CMPSBarWithProgress* statusBar);

    // A file-browsing dialog, at its set-up: the current folder becomes *holder (filled
    // with the Desktop folder, or home when there is none, when it is empty or names a
    // folder that does not exist), the list gets the filter, no watching and the
    // sort by name ascending, the combo shows the full tree, the holder's folder is shown
    // with history, and the folder bar with the Up button (Alt+Up) is created inside
    // placeholder. The history starts empty.
    void AttachToDialog(QWidget* dialog, CDirComboBox* combo, CFileListVievCtrl* list,
                        QWidget* placeholder, std::string* holder, FileListFilter filter);

    // The folder bar: a toolbar with the Up button (text of string 9005 in the current
    // language), preceded by a 4-pixel separator when asked. Its Up action is UpAction().
    // The main frame adds the combo to it; the frame's own accelerators give the keys.
    QToolBar* CreateFolderBar(QWidget* parent, bool leadingSeparator);
    QToolBar* FolderBar() const { return folderBar_; }
    QAction* UpAction() const { return upAction_; }
    // The button of the Up action on the folder bar (null before the bar exists).
    QWidget* UpButton() const;
    // Reloads the Up button's text in the current language.
    void ReloadFolderBarTexts();

    // Shows path: resolves the special names, ends it with "/", rebuilds the combo, loads
    // the list (a path that is no folder, My Computer, leaves the list's content as it
    // is), sets status pane 0, pushes the path onto the history if asked and stores it as
    // the current folder. In the main window a path outside the drive is refused.
    virtual void NavigateTo(std::string path, bool addToHistory);
    // Opens the list's selected files: here nothing, with success.
    virtual bool OpenSelectedFiles();
    virtual std::string GetCurrentFolder() const;

    // The commands.
    void OnUp();
    void OnRefresh();
    void OnBack();
    void OnForward();
    // The combo's selection by the user, and Enter or double-click on a folder of the list.
    void OnComboSelection();
    void OnFolderActivated(const std::string& path);

    const CBrowserHistory& History() const { return history_; }
    CDirComboBox* Combo() const { return combo_; }
    CFileListVievCtrl* List() const { return list_; }
    CMPSBarWithProgress* StatusBar() const { return statusBar_; }

  protected:
    std::string* currentFolder_;
    CDirComboBox* combo_ = nullptr;
    CFileListVievCtrl* list_ = nullptr;
    QToolBar* folderBar_ = nullptr;
    QWidget* placeholder_ = nullptr;
    CMPSBarWithProgress* statusBar_ = nullptr;
    CBrowserHistory history_;

  private:
    void BindWidgets();
    void Disconnect();

    std::string ownFolder_;
    QAction* upAction_ = nullptr;
    std::vector<QMetaObject::Connection> connections_;
};
