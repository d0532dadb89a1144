/*
 * Turns text ids into translated strings and builds the dialogs' widgets from them. Labels and
 * buttons show the DialogString text with its shortcut marker, while accessible names go through
 * DialogStringPlain, so both come from one table row. The widgets belong to the parent passed in,
 * but the layouts are returned without a parent, so the caller has to put them into its own
 * layout. The functions share no mutable state. A typed password leaves its edit through
 * PasswordText as a std::string, which the caller then owns and hands to WipePassword when
 * finished.
 */
#include "ui/dialogs/dialog_parts.h"

#include <QByteArray>
#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "app/strings.h"
#include "platform/text.h"
#include "ui/frame/language.h"

namespace {

struct TextRow {
    DialogText id;
    const char8_t* english;
    const char8_t* french;
    const char8_t* german;
};

// Each language marks its own shortcut letter with "&", so the marker moves with the wording. An
// id without a row still compiles and gives an empty string at run time.
constexpr TextRow kTexts[] = {
    {DialogText::kEnterPasswordTitle, u8"Enter Password", u8"Entrer le mot de passe",
     u8"Kennwort eingeben"},
    {DialogText::kFilesToBeDecrypted, u8"&Files to be decrypted:", u8"&Fichiers à déchiffrer :",
     u8"Zu entschlüsselnde &Dateien:"},
    {DialogText::kPassword, u8"&Password:", u8"&Mot de passe :", u8"&Kennwort:"},
    {DialogText::kRepeatPassword, u8"&Repeat password:", u8"&Confirmer le mot de passe :",
     u8"Kennwort &wiederholen:"},
    {DialogText::kOk, u8"OK", u8"OK", u8"OK"},
    {DialogText::kCancel, u8"Cancel", u8"Annuler", u8"Abbrechen"},
    {DialogText::kAddFilesTitle, u8"Add Files", u8"Ajouter des fichiers", u8"Dateien hinzufügen"},
    {DialogText::kSelectPassword, u8"Select Password", u8"Choisir un mot de passe",
     u8"Kennwort wählen"},
    {DialogText::kSelectFiles, u8"&Select Files:", u8"&Sélectionner des fichiers :",
     u8"Dateien &auswählen:"},
    {DialogText::kDecryptFilesTitle, u8"Decrypt Files", u8"Déchiffrer des fichiers",
     u8"Dateien entschlüsseln"},
    {DialogText::kDestination, u8"&Destination:", u8"&Destination :", u8"&Ziel:"},
    {DialogText::kFilesToBeDecryptedUpper, u8"&Files to be Decrypted:",
     u8"&Fichiers à déchiffrer :", u8"Zu entschlüsselnde &Dateien:"},
    {DialogText::kExtractWarning,
     u8"Warning: By extracting, sensitive data is being left unprotected.",
     u8"Attention : en déchiffrant, des données sensibles restent sans protection.",
     u8"Warnung: Beim Entschlüsseln bleiben vertrauliche Daten ungeschützt."},
};

// char8_t is a distinct type in C++20 and does not convert to const char* by itself; the cast
// leaves the UTF-8 bytes unchanged.
QString FromU8(const char8_t* text) {
    return QString::fromUtf8(reinterpret_cast<const char*>(text));
}

}  // namespace

QString DialogString(DialogText text, uint16_t language) {
    for (const TextRow& row : kTexts) {
        if (row.id != text) continue;
        // Both sides are reduced by PrimaryLanguage, so regional variants of a language reach the
        // same case.
        switch (PrimaryLanguage(language)) {
            case PrimaryLanguage(kLangFrench):
                return FromU8(row.french);
            case PrimaryLanguage(kLangGerman):
                return FromU8(row.german);
            default:
                return FromU8(row.english);
        }
    }
    return {};
}

// Strips what only makes sense on screen. "&Mot de passe :" first loses the "&", then the loop
// chops the colon and the space before it, leaving "Mot de passe".
QString DialogStringPlain(DialogText text, uint16_t language) {
    QString plain = DialogString(text, language);
    // Removes every "&", so a text that needs a literal ampersand would lose it here.
    plain.remove(QLatin1Char('&'));
    while (plain.endsWith(QLatin1Char(':')) || plain.endsWith(QLatin1Char(' '))) plain.chop(1);
    return plain;
}

// ---- the dialog frame and its buttons ----

void SetUpDialogFrame(QDialog* dialog, const QString& objectName, DialogText title,
                      uint16_t language) {
    dialog->setObjectName(objectName);
    dialog->setWindowTitle(DialogString(title, language));
    // Changing a window flag hides a widget that is already visible, so this belongs before the
    // dialog is shown.
    dialog->setWindowFlag(Qt::WindowContextHelpButtonHint, false);
}

QPushButton* NewDialogButton(QWidget* parent, DialogText text, uint16_t language) {
    auto* button = new QPushButton(DialogString(text, language), parent);
    button->setAccessibleName(DialogStringPlain(text, language));
    return button;
}

// Only Cancel is connected here. The caller connects OK itself, since accepting depends on the
// dialog's own checks.
void NewOkCancelButtons(QDialog* dialog, uint16_t language, QPushButton*& ok,
                        QPushButton*& cancel) {
    ok = NewDialogButton(dialog, DialogText::kOk, language);
    ok->setObjectName(QStringLiteral("ok"));
    ok->setDefault(true);
    cancel = NewDialogButton(dialog, DialogText::kCancel, language);
    cancel->setObjectName(QStringLiteral("cancel"));
    QObject::connect(cancel, &QPushButton::clicked, dialog, [dialog] { dialog->reject(); });
}

// The lead or the stretch has factor 1 and the buttons have none, so spare width goes to the lead
// side and the buttons stay together at the end of the row.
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

// ---- the password edits ----

QLineEdit* NewPasswordEdit(QWidget* parent, const QString& accessibleName) {
    auto* edit = new QLineEdit(parent);
    edit->setEchoMode(QLineEdit::Password);
    // Password mode already refuses copy and cut; no drag takes the text out either.
    edit->setDragEnabled(false);
    edit->setAccessibleName(accessibleName);
    return edit;
}

LabelledPasswordEdit NewLabelledPasswordEdit(QWidget* parent, DialogText text, uint16_t language,
                                             const QString& objectName) {
    LabelledPasswordEdit labelled;
    labelled.label = new QLabel(DialogString(text, language), parent);
    labelled.edit = NewPasswordEdit(parent, DialogStringPlain(text, language));
    labelled.edit->setObjectName(objectName);
    // A QLabel treats "&" as a shortcut only when it has a buddy: with it, Alt+P on "&Password:"
    // moves the focus to the edit.
    labelled.label->setBuddy(labelled.edit);
    return labelled;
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
    // Extra width goes to the edits, while the label column stays as wide as its longest label.
    grid->setColumnStretch(1, 1);
    return grid;
}

std::string PasswordText(const QLineEdit* edit) {
    QByteArray bytes = edit->text().toUtf8();
    // The copy has to come before the zeroing below, which clears the intermediate UTF-8 buffer.
    // Passing the size keeps any embedded null character.
    std::string text(bytes.constData(), static_cast<size_t>(bytes.size()));
    zkplat::SecureZero(bytes.data(), static_cast<size_t>(bytes.size()));
    return text;
}

void WipePassword(std::string& password) {
    // Zeroing comes before clear(), which sets the size to 0 and would leave no length to
    // overwrite.
    zkplat::SecureZero(password.data(), password.size());
    password.clear();
}
