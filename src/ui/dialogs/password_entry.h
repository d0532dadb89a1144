// The password entry that Add Files, Decrypt Files, Enter Password and Select Password share:
// the check of a new password typed twice, and the decryption password attempt with its
// pause and its check, with the dialog base of Decrypt Files and Enter Password around it.
#pragma once

#include <QDialog>
#include <QString>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "session/user_interface.h"
#include "ui/dialogs/dialog_parts.h"

class QLineEdit;
class QPushButton;
class QWidget;

// The pause every decryption password attempt costs before it is checked. The dialogs keep
// painting and handling events meanwhile; only their input is disabled.
inline constexpr std::chrono::milliseconds kPasswordAttemptPause{1000};

// The message shown for a wrong or empty decryption password.
constexpr uint32_t kIdsPasswordNotValid = 135;

// OK's check of a new password: the two texts go to CPasswordManager::AcceptNewPassword
// (whose boxes go to boxes). Accepted: the password replaces accepted and the result is
// true. Refused: both edits are cleared and the password edit takes the focus. Every copy of
// the texts but the accepted one is wiped.
bool TakeNewPassword(IUserInterface& boxes, QLineEdit* password, QLineEdit* repeat,
                     std::string& accepted);

// The check of a decryption password: tries it on the paths in turn and stops at the first
// that it opens (VerifyPasswordForFile). When one opens, the password joins
// rememberedPasswords and the engine's password list (once: a password already remembered
// is not added again) and the result is true. An empty password opens nothing.
bool AcceptDecryptionPassword(std::span<const std::string> paths, const std::string& password,
                              std::vector<std::string>& rememberedPasswords);

// One decryption password attempt at a time: OK takes the typed password, the attempt
// pauses (the dialog disables its input meanwhile), and only then is the password checked.
// The password is wiped once checked and when the object goes.
class CPasswordAttempt {
  public:
    explicit CPasswordAttempt(std::chrono::milliseconds pause);
    ~CPasswordAttempt();
    CPasswordAttempt(const CPasswordAttempt&) = delete;
    CPasswordAttempt& operator=(const CPasswordAttempt&) = delete;

    // handler runs (in context's thread) when a pause ends.
    template <class Handler>
    void OnPauseEnded(const QObject* context, Handler handler) {
        QObject::connect(&timer_, &QTimer::timeout, context, std::move(handler));
    }

    bool IsPausing() const { return timer_.isActive(); }
    // Takes the edit's text as the attempt's password (the previous one is wiped).
    void Take(const QLineEdit* edit);
    const std::string& Password() const { return pending_; }
    void StartPause() { timer_.start(); }

    // After the pause: checks the password on paths (AcceptDecryptionPassword, which
    // remembers it when it opens one) and wipes it. The edit is cleared and takes the focus,
    // after box 135 on boxes when the password was refused. Returns whether it was accepted.
    bool Check(std::span<const std::string> paths, std::vector<std::string>& rememberedPasswords,
               IUserInterface& boxes, QLineEdit* edit);

  private:
    QTimer timer_;
    std::string pending_;
};

// The base of the dialogs that ask for decryption passwords (Decrypt Files, Enter Password):
// an attempt disables the dialog's input for its pause, then checks the password on the
// dialog's files, shows box 135 for a wrong one, and reports the outcome. Cancel, Esc and
// the close box do nothing during the pause. The dialog builds the password edit and the
// buttons itself (in its own widget order) and sets password_, ok_ and cancel_.
class CPasswordAttemptDialog : public QDialog {
    Q_OBJECT

  public:
    // Whether an attempt is in its pause (input disabled).
    bool IsPausing() const { return attempt_.IsPausing(); }

    QLineEdit* PasswordEdit() const { return password_; }
    QPushButton* OkButton() const { return ok_; }
    QPushButton* CancelButton() const { return cancel_; }

  Q_SIGNALS:
    // An attempt was checked (after its pause where one was due, and after its box).
    void attemptChecked(bool accepted);

  public Q_SLOTS:
    // Cancel, Esc and the close box; ignored during an attempt's pause.
    void reject() override;

  protected:
    CPasswordAttemptDialog(QWidget* owner, IUserInterface& boxes,
                           std::vector<std::string>& rememberedPasswords,
                           std::chrono::milliseconds pause);

    // Disables the input and starts the pause of the attempt whose password was taken
    // (attempt_.Take).
    void PauseAttempt();
    // Enables or disables the dialog's input.
    virtual void SetInputEnabled(bool enabled) = 0;
    // The files an attempt's password is tried on.
    virtual std::vector<std::string> AttemptPaths() const = 0;
    // After an accepted attempt (the edit already cleared).
    virtual void OnPasswordAccepted() = 0;

    IUserInterface& boxes_;
    std::vector<std::string>& remembered_;
    CPasswordAttempt attempt_;
    QLineEdit* password_ = nullptr;
    QPushButton* ok_ = nullptr;
    QPushButton* cancel_ = nullptr;

  private:
    void OnPauseEnded();
};
