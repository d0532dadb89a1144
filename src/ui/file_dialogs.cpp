/*
 * Runs two modal dialogs built around the same folder browser: one picks plain files and a new
 * password for them, the other a destination folder and a password that opens the given
 * containers. Each constructor creates its widgets first and then passes combo, list and folder
 * bar holder to AttachToDialog, and each NavigateTo override refreshes the OK button after the
 * browser has moved. The first dialog checks everything at once in OnOk. The second goes from OnOk
 * through a timed pause to OnPauseEnded, and Passed closes it only when no file is left to unlock.
 * Run hands results out only when the dialog ended with kIdOk.
 */
#include "ui/file_dialogs.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolBar>
#include <QVBoxLayout>
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "app/app_module.h"
#include "session/password_manager.h"
#include "ui/dir_combo.h"
#include "ui/file_list.h"

namespace {

// A folder path in the browser's form: normalized, ending with "/"; empty for a text that is
// no absolute path (My Computer).
std::string FolderForm(const std::string& path) {
    if (path.empty() || path.front() != '/') return {};
    // Works on the text alone and follows no links: "/data/./in/../out" becomes "/data/out", and
    // the next step makes it "/data/out/". The root "/" already ends with a slash and stays as it
    // is.
    std::string normal = std::filesystem::path(path).lexically_normal().string();
    if (normal.empty() || normal.back() != '/') normal += '/';
    return normal;
}

// The folder that holds a file, in the browser's form.
std::string FolderOfFile(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // Trailing slashes had to go first, because parent_path of "/data/in/" is "/data/in" and not
    // "/data". A file "/data/in/x" gives "/data/in/"; a bare name has no parent and gives an empty
    // string.
    return FolderForm(std::filesystem::path(path).parent_path().string());
}

// The placeholder that receives the browser's folder bar (control 1035).
QWidget* NewFolderBarHolder(QWidget* parent) {
    auto* holder = new QWidget(parent);
    holder->setObjectName(QStringLiteral("folderBarHolder"));
    return holder;
}

}  // namespace

// ---- Add Files ----

CZKAddFilesDialog::CZKAddFilesDialog(QWidget* owner, IUserInterface& boxes,
                                     std::string& lastAddFolder)
    : QDialog(owner), boxes_(boxes), lastAddFolder_(lastAddFolder) {
    const uint16_t language = theApp.uiLanguage;
    setObjectName(QStringLiteral("addFilesDialog"));
    setWindowTitle(DialogString(DialogText::kAddFilesTitle, language));
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setSizeGripEnabled(true);
    // The template's 353 x 215 dialog units.
    resize(530, 350);

    auto* selectLabel = new QLabel(DialogString(DialogText::kSelectFiles, language), this);
    auto* combo = new CDirComboBox(this, true);
    combo->setAccessibleName(DialogStringPlain(DialogText::kSelectFiles, language));
    selectLabel->setBuddy(combo);
    QWidget* holder = NewFolderBarHolder(this);
    auto* list = new CFileListVievCtrl(this, FileListFilter::kPlain, false);
    list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list->setAccessibleName(DialogStringPlain(DialogText::kSelectFiles, language));
    list->SetUserInterface(&boxes_);

    auto* passwordLabel = new QLabel(DialogString(DialogText::kPassword, language), this);
    password_ = NewPasswordEdit(this, DialogStringPlain(DialogText::kPassword, language));
    password_->setObjectName(QStringLiteral("password"));
    passwordLabel->setBuddy(password_);
    auto* repeatLabel = new QLabel(DialogString(DialogText::kRepeatPassword, language), this);
    repeat_ = NewPasswordEdit(this, DialogStringPlain(DialogText::kRepeatPassword, language));
    repeat_->setObjectName(QStringLiteral("repeat"));
    repeatLabel->setBuddy(repeat_);

    ok_ = NewDialogButton(this, DialogText::kOk, language);
    ok_->setObjectName(QStringLiteral("ok"));
    ok_->setDefault(true);
    cancel_ = NewDialogButton(this, DialogText::kCancel, language);
    cancel_->setObjectName(QStringLiteral("cancel"));

    auto* comboRow = new QHBoxLayout;
    comboRow->addWidget(combo, 1);
    comboRow->addWidget(holder);
    auto* grid = new QGridLayout;
    grid->addWidget(passwordLabel, 0, 0);
    grid->addWidget(password_, 0, 1);
    grid->addWidget(repeatLabel, 1, 0);
    grid->addWidget(repeat_, 1, 1);
    grid->setColumnStretch(1, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(ok_);
    buttons->addWidget(cancel_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(selectLabel);
    layout->addLayout(comboRow);
    layout->addWidget(list, 1);
    layout->addLayout(grid);
    layout->addLayout(buttons);

    // The OK rule reads both password fields and the list's selection, so a change in either
    // field, a new selection and the end of a load each have to check it again.
    connect(password_, &QLineEdit::textChanged, this, [this] { UpdateOkState(); });
    connect(repeat_, &QLineEdit::textChanged, this, [this] { UpdateOkState(); });
    connect(list, &CFileListVievCtrl::itemSelectionChanged, this, [this] { UpdateOkState(); });
    connect(list, &CFileListVievCtrl::loadingFinished, this, [this] { UpdateOkState(); });
    connect(ok_, &QPushButton::clicked, this, [this] { OnOk(); });
    connect(cancel_, &QPushButton::clicked, this, [this] { reject(); });

    // The browser: filter mode 1 (folders and files that are no container), starting at
    // the remembered folder or the Desktop. Enter and double-click on a file open nothing
    // here (the controller's OpenSelectedFiles does nothing).
    AttachToDialog(this, combo, list, holder, &lastAddFolder_, FileListFilter::kPlain);

    setTabOrder(combo, list);
    setTabOrder(list, password_);
    setTabOrder(password_, repeat_);
    setTabOrder(repeat_, ok_);
    setTabOrder(ok_, cancel_);
    combo->setFocus(Qt::OtherFocusReason);
    // Sets the first state of OK, so that it is right even if none of the connected signals has
    // fired yet.
    UpdateOkState();
}

CZKAddFilesDialog::~CZKAddFilesDialog() {
    // The widgets go after this object: nothing of theirs may reach it meanwhile.
    if (list_ != nullptr) {
        list_->StopLoading();
        // The lambdas connected in the constructor have this object as their context, so this one
        // call removes them together with any other connection from the list to the dialog.
        QObject::disconnect(list_, nullptr, this, nullptr);
    }
    // Covers a password that is still held when the dialog goes away without Run having wiped it.
    WipePassword(accepted_);
}

void CZKAddFilesDialog::NavigateTo(std::string path, bool addToHistory) {
    CZKFileBrowserController::NavigateTo(std::move(path), addToHistory);
    UpdateOkState();
}

// OK needs filled password fields and at least one selected item. The password test comes first
// and spares collecting the selection when it fails. Whether the two passwords are acceptable is
// not judged here but in OnOk, by AcceptNewPassword.
bool CZKAddFilesDialog::OkRuleHolds() const {
    if (!CZKDialogGetPasswordToEncryptFiles::PasswordsFilled(password_->text(), repeat_->text())) {
        return false;
    }
    if (list_ == nullptr) return false;
    std::vector<FileEntry> files;
    list_->GetSelectedItems(&files, false);
    return !files.empty();
}

void CZKAddFilesDialog::UpdateOkState() {
    if (ok_ != nullptr) ok_->setEnabled(OkRuleHolds());
}

// The password is settled before the selection is read. If it is turned down, the dialog stays
// open with the first field focused and its text selected, ready to be typed over, and nothing of
// the earlier state has changed.
void CZKAddFilesDialog::OnOk() {
    std::string password = PasswordText(password_);
    std::string confirmation = PasswordText(repeat_);
    const bool accepted = CPasswordManager::AcceptNewPassword(boxes_, password, confirmation);
    // The confirmation has served its purpose whatever the outcome, so it is wiped before the
    // paths part.
    WipePassword(confirmation);
    if (!accepted) {
        WipePassword(password);
        password_->setFocus(Qt::OtherFocusReason);
        password_->selectAll();
        return;
    }
    // An earlier press of OK may have left a password here; it is wiped first because assigning
    // over a string does not clear its old memory.
    WipePassword(accepted_);
    accepted_ = std::move(password);
    selected_.clear();
    list_->GetSelectedItems(&selected_, false);
    // The folder selected in the combo, in the browser's form where it is a folder.
    if (const std::optional<std::string> folder = combo_->SelectedPath(); folder) {
        // A folder "/data" is remembered as "/data/". A text that is no absolute path has no
        // browser form and is kept as the combo gave it. This happens before the selection is
        // tested, so the folder is remembered even when the dialog stays open.
        const std::string form = FolderForm(*folder);
        lastAddFolder_ = form.empty() ? *folder : form;
    }
    // The selection is read afresh here and may be empty although OK was enabled. The dialog then
    // stays open and holds no password.
    if (selected_.empty()) {
        WipePassword(accepted_);
        return;
    }
    done(kIdOk);
}

// Any result other than kIdOk counts as kIdCancel and leaves both outputs untouched. The dialog's
// own copy of the password is wiped either way, so after this call the caller's copy is the one to
// look after.
int CZKAddFilesDialog::Run(std::vector<FileEntry>* files, std::string* password) {
    const int result = exec() == kIdOk ? kIdOk : kIdCancel;
    if (result == kIdOk) {
        if (files != nullptr) *files = selected_;
        if (password != nullptr) *password = accepted_;
    }
    WipePassword(accepted_);
    return result;
}

// ---- Decrypt Files ----

CZKExtractFilesDialog::CZKExtractFilesDialog(QWidget* owner, IUserInterface& boxes,
                                             std::span<const FileEntry> files,
                                             std::string& lastDecryptFolder,
                                             std::vector<std::string>& rememberedPasswords,
                                             std::chrono::milliseconds pause)
    : QDialog(owner),
      boxes_(boxes),
      given_(files.begin(), files.end()),
      remembered_(rememberedPasswords) {
    const uint16_t language = theApp.uiLanguage;
    setObjectName(QStringLiteral("decryptFilesDialog"));
    setWindowTitle(DialogString(DialogText::kDecryptFilesTitle, language));
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setSizeGripEnabled(true);
    // The template's 353 x 284 dialog units.
    resize(530, 462);

    // Only the first file decides the source folder. Without files it stays empty, and
    // IsAllowedDestination then accepts any real folder.
    if (!given_.empty()) sourceFolder_ = FolderOfFile(given_.front().path);

    auto* destinationLabel = new QLabel(DialogString(DialogText::kDestination, language), this);
    auto* combo = new CDirComboBox(this, true);
    combo->setAccessibleName(DialogStringPlain(DialogText::kDestination, language));
    destinationLabel->setBuddy(combo);
    QWidget* holder = NewFolderBarHolder(this);
    auto* list = new CFileListVievCtrl(this, FileListFilter::kFoldersOnly, false);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setAccessibleName(DialogStringPlain(DialogText::kDestination, language));
    list->SetUserInterface(&boxes_);

    auto* filesLabel =
        new QLabel(DialogString(DialogText::kFilesToBeDecryptedUpper, language), this);
    fileList_ = new CEncryptedFileList(this);
    fileList_->setAccessibleName(DialogStringPlain(DialogText::kFilesToBeDecryptedUpper, language));
    filesLabel->setBuddy(fileList_);

    auto* passwordLabel = new QLabel(DialogString(DialogText::kPassword, language), this);
    password_ = NewPasswordEdit(this, DialogStringPlain(DialogText::kPassword, language));
    password_->setObjectName(QStringLiteral("password"));
    passwordLabel->setBuddy(password_);

    auto* warning = new QLabel(DialogString(DialogText::kExtractWarning, language), this);
    warning->setTextFormat(Qt::PlainText);
    warning->setWordWrap(true);

    ok_ = NewDialogButton(this, DialogText::kOk, language);
    ok_->setObjectName(QStringLiteral("ok"));
    ok_->setDefault(true);
    cancel_ = NewDialogButton(this, DialogText::kCancel, language);
    cancel_->setObjectName(QStringLiteral("cancel"));

    auto* comboRow = new QHBoxLayout;
    comboRow->addWidget(combo, 1);
    comboRow->addWidget(holder);
    auto* passwordRow = new QHBoxLayout;
    passwordRow->addWidget(passwordLabel);
    passwordRow->addWidget(password_, 1);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(warning, 1);
    bottom->addWidget(ok_);
    bottom->addWidget(cancel_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(destinationLabel);
    layout->addLayout(comboRow);
    layout->addWidget(list, 2);
    layout->addWidget(filesLabel);
    layout->addWidget(fileList_, 1);
    layout->addLayout(passwordRow);
    layout->addLayout(bottom);

    // Single shot, so each start in OnOk leads to one OnPauseEnded. The precise type matters
    // because Qt's default coarse timer may be off by about 5 percent, 50 ms in a pause of 1000
    // ms.
    pauseTimer_.setSingleShot(true);
    pauseTimer_.setTimerType(Qt::PreciseTimer);
    pauseTimer_.setInterval(pause);
    connect(&pauseTimer_, &QTimer::timeout, this, [this] { OnPauseEnded(); });
    connect(ok_, &QPushButton::clicked, this, [this] { OnOk(); });
    connect(cancel_, &QPushButton::clicked, this, [this] { reject(); });

    fileList_->Fill(given_, remembered_);
    // The browser: filter mode 2 (folders only), starting at the remembered folder or the
    // Desktop; every folder it shows sets OK.
    AttachToDialog(this, combo, list, holder, &lastDecryptFolder, FileListFilter::kFoldersOnly);

    setTabOrder(combo, list);
    setTabOrder(list, fileList_);
    setTabOrder(fileList_, password_);
    setTabOrder(password_, ok_);
    setTabOrder(ok_, cancel_);
    combo->setFocus(Qt::OtherFocusReason);
}

CZKExtractFilesDialog::~CZKExtractFilesDialog() {
    if (list_ != nullptr) {
        list_->StopLoading();
        QObject::disconnect(list_, nullptr, this, nullptr);
    }
    // Still filled when the dialog is destroyed during a pause, before OnPauseEnded could wipe it.
    WipePassword(pending_);
}

bool CZKExtractFilesDialog::IsAllowedDestination(const std::string& folder) const {
    const std::string shown = FolderForm(folder);
    // My Computer (or any other text that names no folder) is no destination.
    if (shown.empty()) return false;
    if (sourceFolder_.empty()) return true;
    // Both sides are in the browser's form, so plain text comparison is enough for the usual case:
    // with files from "/data/in/", the folder "/data/in" becomes "/data/in/" and is refused.
    if (shown == sourceFolder_) return false;
    // The same folder under another name (a link, a case-insensitive volume).
    std::error_code error;
    // With an error code the call does not throw but returns false on failure, so a folder that
    // cannot be compared counts as a different one and is allowed.
    return !std::filesystem::equivalent(shown, sourceFolder_, error);
}

void CZKExtractFilesDialog::UpdateOkState() {
    // The pause is part of the rule because this also runs on navigation, which must not bring OK
    // back while an attempt is waiting.
    if (ok_ != nullptr) ok_->setEnabled(!IsPausing() && IsAllowedDestination(GetCurrentFolder()));
}

void CZKExtractFilesDialog::NavigateTo(std::string path, bool addToHistory) {
    CZKFileBrowserController::NavigateTo(std::move(path), addToHistory);
    UpdateOkState();
}

// Esc and the close box arrive here as well, and disabling the Cancel button does not stop them.
// Ignoring them during the pause makes an attempt, once begun, run to its end.
void CZKExtractFilesDialog::reject() {
    if (IsPausing()) return;
    done(kIdCancel);
}

void CZKExtractFilesDialog::SetInputEnabled(bool enabled) {
    for (QWidget* widget : std::initializer_list<QWidget*>{combo_, list_, folderBar_, fileList_,
                                                           password_, ok_, cancel_}) {
        if (widget != nullptr) widget->setEnabled(enabled);
    }
    // The loop has just enabled OK without asking, so the rule is applied again and may switch it
    // off.
    if (enabled) UpdateOkState();
}

void CZKExtractFilesDialog::OnOk() {
    if (IsPausing() || !IsAllowedDestination(GetCurrentFolder())) return;
    okPressed_ = true;
    WipePassword(pending_);
    pending_ = PasswordText(password_);
    const std::vector<std::string> paths = fileList_->Paths();
    // An empty password field is enough when passwords already known open every listed file. With
    // anything typed, or one file still locked, the attempt goes through the pause. An empty list
    // also passes here, since all_of is true for no elements.
    if (pending_.empty() && std::all_of(paths.begin(), paths.end(), [&](const std::string& path) {
            return CPasswordManager::IsUnlockedByKnownPassword(path, remembered_);
        })) {
        // Every file has a known password: nothing to wait for.
        Passed();
        Q_EMIT attemptChecked(true);
        return;
    }
    // Inputs go off before the timer starts, so folder and password field cannot be edited while
    // it runs. The password to be checked is the copy in pending_, taken when OK was pressed.
    SetInputEnabled(false);
    pauseTimer_.start();
}

void CZKExtractFilesDialog::OnPauseEnded() {
    // Must come before the rest: setFocus has no effect on a disabled widget, and both branches
    // below put the focus on the password field.
    SetInputEnabled(true);
    const std::vector<std::string> paths = fileList_->Paths();
    const bool accepted = AcceptDecryptionPassword(paths, pending_, remembered_);
    WipePassword(pending_);
    if (accepted) {
        // Passed may leave the dialog open for files that need another password, so the field is
        // emptied and focused before it is called.
        password_->clear();
        password_->setFocus(Qt::OtherFocusReason);
        Passed();
    } else {
        // The box is shown before the field is selected and focused, so the user returns from it
        // straight to a text ready to be replaced.
        boxes_.ShowError(kIdsPasswordNotValid);
        password_->selectAll();
        password_->setFocus(Qt::OtherFocusReason);
    }
    Q_EMIT attemptChecked(accepted);
}

void CZKExtractFilesDialog::Passed() {
    // Fills from given_, the whole original set, so what remains is worked out anew against the
    // remembered passwords each time. Anything but 0 keeps the dialog open with the files that are
    // left; at 0 the current folder becomes the destination and the dialog ends.
    if (fileList_->Fill(given_, remembered_) != 0) return;
    destination_ = GetCurrentFolder();
    done(kIdOk);
}

int CZKExtractFilesDialog::Run(std::string* destination) {
    const int result = exec() == kIdOk ? kIdOk : kIdCancel;
    if (result == kIdOk && destination != nullptr) *destination = destination_;
    return result;
}
