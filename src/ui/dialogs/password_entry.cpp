#include "ui/dialogs/password_entry.h"

#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "session/password_manager.h"
#include "ui/dialogs/password_dialogs.h"

void SetUpDialogFrame(QDialog* dialog, const QString& objectName, DialogText title,
                      uint16_t language) {
    dialog->setObjectName(objectName);
    dialog->setWindowTitle(DialogString(title, language));
    dialog->setWindowFlag(Qt::WindowContextHelpButtonHint, false);
}

LabelledPasswordEdit NewLabelledPasswordEdit(QWidget* parent, DialogText text, uint16_t language,
                                             const QString& objectName) {
    LabelledPasswordEdit labelled;
    labelled.label = new QLabel(DialogString(text, language), parent);
    labelled.edit = NewPasswordEdit(parent, DialogStringPlain(text, language));
    labelled.edit->setObjectName(objectName);
    labelled.label->setBuddy(labelled.edit);
    return labelled;
}

void NewOkCancelButtons(QDialog* dialog, uint16_t language, QPushButton*& ok,
                        QPushButton*& cancel) {
    ok = NewDialogButton(dialog, DialogText::kOk, language);
    ok->setObjectName(QStringLiteral("ok"));
    ok->setDefault(true);
    cancel = NewDialogButton(dialog, DialogText::kCancel, language);
    cancel->setObjectName(QStringLiteral("cancel"));
    QObject::connect(cancel, &QPushButton::clicked, dialog, [dialog] { dialog->reject(); });
}

QHBoxLayout* NewButtonRow(QPushButton* ok, QPushButton* cancel, QWidget* lead) {
    auto* row = new QHBoxLayout;
    if (lead == nullptr) {
        row->addStretch(1);
    } else {
        row->addWidget(lead, 1);
    }
    row->addWidget(ok);
    row->addWidget(cancel);
    return row;
}

QGridLayout* NewNewPasswordEdits(QWidget* parent, uint16_t language, QLineEdit*& password,
                                 QLineEdit*& repeat) {
    const LabelledPasswordEdit first = NewLabelledPasswordEdit(
        parent, DialogText::kPassword, language, QStringLiteral("password"));
    const LabelledPasswordEdit second = NewLabelledPasswordEdit(parent, DialogText::kRepeatPassword,
                                                                language, QStringLiteral("repeat"));
    password = first.edit;
    repeat = second.edit;
    auto* grid = new QGridLayout;
    grid->addWidget(first.label, 0, 0);
    grid->addWidget(first.edit, 0, 1);
    grid->addWidget(second.label, 1, 0);
    grid->addWidget(second.edit, 1, 1);
    grid->setColumnStretch(1, 1);
    return grid;
}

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
