#include "ui/dialogs/password_entry.h"

#include <QLineEdit>
#include <algorithm>

#include "engine/password.h"
#include "session/password_manager.h"

bool TakeNewPassword(IUserInterface& boxes, QLineEdit* password, QLineEdit* repeat,
                     std::string& accepted) {
    std::string text = PasswordText(password);
    std::string confirmation = PasswordText(repeat);
    const bool ok = CPasswordManager::AcceptNewPassword(boxes, text, confirmation);
    WipePassword(confirmation);
    if (!ok) {
        // A refused password does not stay in the edits: both are typed again.
        WipePassword(text);
        password->clear();
        repeat->clear();
        password->setFocus(Qt::OtherFocusReason);
        return false;
    }
    WipePassword(accepted);
    accepted = std::move(text);
    return true;
}

bool AcceptDecryptionPassword(std::span<const std::string> paths, const std::string& password,
                              std::vector<std::string>& rememberedPasswords) {
    if (password.empty()) return false;
    const bool opened = std::any_of(paths.begin(), paths.end(), [&](const std::string& path) {
        return CPasswordManager::VerifyPasswordForFile(path, password.c_str());
    });
    if (!opened) return false;
    if (std::find(rememberedPasswords.begin(), rememberedPasswords.end(), password) ==
        rememberedPasswords.end()) {
        rememberedPasswords.push_back(password);
        zkafe::AddPassword(password.c_str());
    }
    return true;
}

CPasswordAttempt::CPasswordAttempt(std::chrono::milliseconds pause) {
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);  // never shorter than asked
    timer_.setInterval(pause);
}

CPasswordAttempt::~CPasswordAttempt() {
    WipePassword(pending_);
}

void CPasswordAttempt::Take(const QLineEdit* edit) {
    WipePassword(pending_);
    pending_ = PasswordText(edit);
}

bool CPasswordAttempt::Check(std::span<const std::string> paths,
                             std::vector<std::string>& rememberedPasswords, IUserInterface& boxes,
                             QLineEdit* edit) {
    const bool accepted = AcceptDecryptionPassword(paths, pending_, rememberedPasswords);
    WipePassword(pending_);
    if (accepted) {
        edit->clear();
        edit->setFocus(Qt::OtherFocusReason);
    } else {
        boxes.ShowError(kIdsPasswordNotValid);
        edit->clear();
        edit->setFocus(Qt::OtherFocusReason);
    }
    return accepted;
}

CPasswordAttemptDialog::CPasswordAttemptDialog(QWidget* owner, IUserInterface& boxes,
                                               std::vector<std::string>& rememberedPasswords,
                                               std::chrono::milliseconds pause)
    : QDialog(owner), boxes_(boxes), remembered_(rememberedPasswords), attempt_(pause) {
    attempt_.OnPauseEnded(this, [this] { OnPauseEnded(); });
}

void CPasswordAttemptDialog::reject() {
    if (IsPausing()) return;
    done(kIdCancel);
}

void CPasswordAttemptDialog::PauseAttempt() {
    SetInputEnabled(false);
    attempt_.StartPause();
}

void CPasswordAttemptDialog::OnPauseEnded() {
    SetInputEnabled(true);
    const bool accepted = attempt_.Check(AttemptPaths(), remembered_, boxes_, password_);
    if (accepted) OnPasswordAccepted();
    Q_EMIT attemptChecked(accepted);
}
