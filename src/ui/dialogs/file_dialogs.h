// The two file-browsing dialogs of the session's operations: Add Files, which picks plain
// files of a folder and the password to encrypt them with, and Decrypt Files, which picks
// the destination folder of a decryption and asks for the passwords its files still need.
// Each is a folder browser (CZKFileBrowserController) over a folder combo with the full
// tree and a file list, whose current folder is the session's remembered folder, so that
// the next opening starts where this one was left.
#pragma once

#include <QDialog>
#include <QTimer>
#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "session/file_entry.h"
#include "session/user_interface.h"
#include "ui/dialogs/password_dialogs.h"
#include "ui/dialogs/password_entry.h"
#include "ui/list/browser_controller.h"

class CDirComboBox;
class CFileListVievCtrl;
class QLabel;
class CPathField;
class QLineEdit;
class QPushButton;

// Add Files. Its error boxes (157, the password rules) go to boxes.
class CZKAddFilesDialog : public QDialog, public CZKFileBrowserController {
    Q_OBJECT

  public:
    // The browser starts at lastAddFolder (when it is gone or empty: the Desktop folder, else
    // home) and keeps it up to date.
    CZKAddFilesDialog(QWidget* owner, IUserInterface& boxes, std::string& lastAddFolder);
    ~CZKAddFilesDialog() override;

    // Runs the dialog modally: kIdOk with the selected plain files and the accepted password,
    // or kIdCancel.
    int Run(std::vector<FileEntry>* files, std::string* password);

    // Whether OK may be pressed: both password texts non-empty and equal, and at least one
    // plain file (no folder) selected.
    bool OkRuleHolds() const;
    void UpdateOkState();

    CDirComboBox* FolderCombo() const { return combo_; }
    CFileListVievCtrl* FileList() const { return list_; }
    QWidget* FolderBarHolder() const { return placeholder_; }
    QLineEdit* PasswordEdit() const { return password_; }
    QLineEdit* RepeatEdit() const { return repeat_; }
    QPushButton* OkButton() const { return ok_; }
    QPushButton* CancelButton() const { return cancel_; }

    // The results of the last successful OK.
    const std::vector<FileEntry>& SelectedFiles() const { return selected_; }
    const std::string& Password() const { return accepted_; }

    // CZKFileBrowserController: a shown folder changes the selection.
    void NavigateTo(std::string path, bool addToHistory) override;

  private:
    void OnOk();

    IUserInterface& boxes_;
    std::string& lastAddFolder_;
    std::vector<FileEntry> selected_;
    std::string accepted_;
    QLineEdit* password_ = nullptr;
    QLineEdit* repeat_ = nullptr;
    QPushButton* ok_ = nullptr;
    QPushButton* cancel_ = nullptr;
    CPathField* path_ = nullptr;

  public:
    // The field to type a folder's path into (Ctrl+L, "/" or "~").
    CPathField* PathField() const { return path_; }
};

// Decrypt Files. Its error boxes (135) go to boxes.
class CZKExtractFilesDialog : public CPasswordAttemptDialog, public CZKFileBrowserController {
    Q_OBJECT

  public:
    // files: the files to decrypt (their first one's folder is the source folder); the
    // browser starts at lastDecryptFolder (when it is gone or empty: the Desktop folder, else
    // home) and keeps it up to date.
    CZKExtractFilesDialog(QWidget* owner, IUserInterface& boxes, std::span<const FileEntry> files,
                          std::string& lastDecryptFolder,
                          std::vector<std::string>& rememberedPasswords,
                          std::chrono::milliseconds pause = kPasswordAttemptPause);
    ~CZKExtractFilesDialog() override;

    // Runs the dialog modally: kIdOk with the folder the browser shows in *destination once
    // every listed file has a known password, or kIdCancel.
    int Run(std::string* destination);

    // The folder of the first file, ending with "/" (empty without files).
    const std::string& SourceFolder() const { return sourceFolder_; }
    // Whether a shown folder may be the destination: an existing folder that is not the
    // source folder.
    bool IsAllowedDestination(const std::string& folder) const;

    CDirComboBox* FolderCombo() const { return combo_; }
    CFileListVievCtrl* FolderList() const { return list_; }
    CEncryptedFileList* FileList() const { return fileList_; }
    // Whether OK has been pressed once (the dialog ends by itself only from then on).
    bool OkPressed() const { return okPressed_; }
    const std::string& Destination() const { return destination_; }

    // CZKFileBrowserController: OK follows the folder shown.
    void NavigateTo(std::string path, bool addToHistory) override;

  protected:
    void SetInputEnabled(bool enabled) override;
    std::vector<std::string> AttemptPaths() const override;
    // The list is filled again; the dialog ends once no password is missing.
    void OnPasswordAccepted() override;

  private:
    void OnOk();
    void Passed();
    void UpdateOkState();

    std::vector<FileEntry> given_;
    std::string sourceFolder_;
    std::string destination_;
    bool okPressed_ = false;

    CEncryptedFileList* fileList_ = nullptr;
    CPathField* path_ = nullptr;

  public:
    // The field to type a folder's path into (Ctrl+L, "/" or "~").
    CPathField* PathField() const { return path_; }

  private:
};
