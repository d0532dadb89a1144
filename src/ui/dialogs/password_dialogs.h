// The two password dialogs of the session's operations: Enter Password, which asks for the
// passwords of encrypted files until every listed file has a known one, and Select Password,
// which takes a new password (typed twice, checked against the password rules) for files
// that are to be encrypted. Also the list of encrypted files with its two images, which the
// Decrypt Files dialog shows too.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QString>
#include <QTimer>
#include <QTreeWidget>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "session/file_entry.h"
#include "session/user_interface.h"
#include "ui/dialogs/password_entry.h"

class QLabel;
class QLineEdit;
class QPushButton;

// The title of the file column of the encrypted-file lists.
constexpr uint32_t kIdsFileColumn = 160;
// The width of that column in pixels.
constexpr int kFileColumnWidth = 400;

// The images of the encrypted-file lists: image 0 for a file that still needs a password,
// image 1 for one whose password is known.
QIcon PasswordStateIcon(bool known);

// The list of encrypted files of the password dialogs: one item per file that carries a
// password (the strict container test), labelled with its full path, with its password
// state as image. Folders of the given list are walked.
class CEncryptedFileList : public QTreeWidget {
  public:
    // The data role of an item that holds whether its password is known.
    static constexpr int kKnownRole = Qt::UserRole + 1;

    explicit CEncryptedFileList(QWidget* parent = nullptr);

    // Fills the list again from files; returns the number of files without a known
    // password.
    int Fill(std::span<const FileEntry> files, std::span<const std::string> rememberedPasswords);
    // The listed paths in their order.
    std::vector<std::string> Paths() const;
    // Whether the item at row shows a known password.
    bool IsKnown(int row) const;
    int UnknownCount() const { return unknown_; }
    // Reloads the column title in the current language.
    void ReloadColumnTitle();

  private:
    int unknown_ = 0;
};

// Enter Password. Its error boxes go to boxes (the window's interface in the program, a
// scripted one in tests).
class CZKDialogGetPasswordToDecryptFiles : public CPasswordAttemptDialog {
    Q_OBJECT

  public:
    CZKDialogGetPasswordToDecryptFiles(QWidget* owner, IUserInterface& boxes,
                                       std::span<const FileEntry> files,
                                       std::vector<std::string>& rememberedPasswords,
                                       std::chrono::milliseconds pause = kPasswordAttemptPause);
    ~CZKDialogGetPasswordToDecryptFiles() override;

    // Fills the list and, when some file still needs a password, runs the dialog modally.
    // kIdOk when every listed file has a known password (at once, with nothing shown, when
    // that holds from the start); kIdCancel otherwise.
    int Run();

    // Fills the list again; when no file is left without a known password, the dialog ends
    // with kIdOk. Returns the number of files without one.
    int Fill();

    CEncryptedFileList* FileList() const { return list_; }

  protected:
    void SetInputEnabled(bool enabled) override;
    std::vector<std::string> AttemptPaths() const override;
    // The list is filled again (and the dialog ends when no password is missing).
    void OnPasswordAccepted() override;

  private:
    void OnOk();

    std::vector<FileEntry> files_;
    CEncryptedFileList* list_ = nullptr;
};

// Select Password. Its error boxes (157 and the password rules) go to boxes.
class CZKDialogGetPasswordToEncryptFiles : public QDialog {
    Q_OBJECT

  public:
    CZKDialogGetPasswordToEncryptFiles(QWidget* owner, IUserInterface& boxes);
    ~CZKDialogGetPasswordToEncryptFiles() override;

    // Runs the dialog modally: kIdOk with the accepted password in *password, or kIdCancel.
    int Run(std::string* password);

    // Whether two texts enable OK: both non-empty and equal (exact).
    static bool PasswordsFilled(const QString& password, const QString& confirmation);

    QLineEdit* PasswordEdit() const { return password_; }
    QLineEdit* RepeatEdit() const { return repeat_; }
    QPushButton* OkButton() const { return ok_; }
    QPushButton* CancelButton() const { return cancel_; }
    // The accepted password (empty until OK succeeded).
    const std::string& Password() const { return accepted_; }

  private:
    void UpdateOkState();
    void OnOk();

    IUserInterface& boxes_;
    std::string accepted_;
    QLineEdit* password_ = nullptr;
    QLineEdit* repeat_ = nullptr;
    QPushButton* ok_ = nullptr;
    QPushButton* cancel_ = nullptr;
};
