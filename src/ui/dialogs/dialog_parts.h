// The parts the dialogs of the session's operations (Add Files, Decrypt Files, Enter
// Password, Select Password) are built from: the dialog texts in the three languages, the
// dialog frame, the buttons and their row, the password edits with their labels, and the
// handling of a password's text (taken from an edit as UTF-8, wiped when done).
#pragma once

#include <QString>
#include <cstdint>
#include <string>

class QDialog;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

// The texts of the dialog templates (titles, labels, buttons).
enum class DialogText {
    kEnterPasswordTitle,
    kFilesToBeDecrypted,  // Enter Password: "&Files to be decrypted:"
    kPassword,            // "&Password:"
    kRepeatPassword,      // "&Repeat password:"
    kOk,
    kCancel,
    kAddFilesTitle,   // also the title of Select Password
    kSelectPassword,  // the static text of Select Password
    kSelectFiles,     // "&Select Files:"
    kDecryptFilesTitle,
    kDestination,              // "&Destination:"
    kFilesToBeDecryptedUpper,  // Decrypt Files: "&Files to be Decrypted:"
    kExtractWarning,
};

// The template text in a user-interface language (English, French or German by the primary
// language; English for every other).
QString DialogString(DialogText text, uint16_t language);
// The same without its mnemonic marker, for accessible names.
QString DialogStringPlain(DialogText text, uint16_t language);

// Names a dialog and titles it in the language; no context help button.
void SetUpDialogFrame(QDialog* dialog, const QString& objectName, DialogText title,
                      uint16_t language);

// A dialog button with its accessible name.
QPushButton* NewDialogButton(QWidget* parent, DialogText text, uint16_t language);
// Makes a dialog's OK (the default button, "ok") and Cancel ("cancel"); Cancel calls the
// dialog's reject().
void NewOkCancelButtons(QDialog* dialog, uint16_t language, QPushButton*& ok, QPushButton*& cancel);
// The row of the buttons: lead (a stretch when null), then OK and Cancel.
QHBoxLayout* NewButtonRow(QPushButton* ok, QPushButton* cancel, QWidget* lead = nullptr);

// A password edit of the dialogs: the text is never echoed and scrolls horizontally.
QLineEdit* NewPasswordEdit(QWidget* parent, const QString& accessibleName);

// A password edit under the name objectName with its label; the label's text and the edit's
// accessible name come from text, and the label is the edit's buddy.
struct LabelledPasswordEdit {
    QLabel* label = nullptr;
    QLineEdit* edit = nullptr;
};
LabelledPasswordEdit NewLabelledPasswordEdit(QWidget* parent, DialogText text, uint16_t language,
                                             const QString& objectName);

// Makes the two edits of a new password ("password" and "repeat"); returns the grid that
// holds them with their labels.
QGridLayout* NewNewPasswordEdits(QWidget* parent, uint16_t language, QLineEdit*& password,
                                 QLineEdit*& repeat);

// The text of a line edit as UTF-8, for a password.
std::string PasswordText(const QLineEdit* edit);
// Clears a string that held a password.
void WipePassword(std::string& password);
