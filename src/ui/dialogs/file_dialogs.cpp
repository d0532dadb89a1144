#include "ui/dialogs/file_dialogs.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolBar>
#include <QVBoxLayout>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>

#include "app/app_module.h"
#include "session/password_manager.h"
#include "ui/dialogs/dialog_parts.h"
#include "ui/dialogs/path_field.h"
#include "ui/list/dir_combo.h"
#include "ui/list/file_list.h"

namespace {

// A folder path in the browser's form: normalized, ending with "/"; empty for a text that is
// no absolute path (My Computer).
std::string FolderForm(const std::string& path) {
    if (path.empty() || path.front() != '/') return {};
    std::string normal = std::filesystem::path(path).lexically_normal().string();
    if (normal.empty() || normal.back() != '/') normal += '/';
    return normal;
}

// The folder that holds a file, in the browser's form.
std::string FolderOfFile(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return FolderForm(std::filesystem::path(path).parent_path().string());
}

// A folder the dialogs reach through a link to it (such as /bin) is shown where the link
// points: the list shows a folder's own content, never a link's.
std::string FolderBehindLink(std::string path) {
    if (path.empty() || path.front() != '/') return path;
    std::string bare = path;
    while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
    std::error_code error;
    if (!std::filesystem::is_symlink(bare, error) || !std::filesystem::is_directory(bare, error)) {
        return path;
    }
    const std::filesystem::path target = std::filesystem::canonical(bare, error);
    return error ? path : target.string();
}

// The browser of a file dialog: the label over the folder combo (the full tree), the
// placeholder that receives the browser's folder bar (control 1035) beside the combo, and the
// folder's file list below. The combo and the list are named by the label's text.
struct BrowserWidgets {
    QLabel* label = nullptr;
    CDirComboBox* combo = nullptr;
    QWidget* holder = nullptr;
    CFileListVievCtrl* list = nullptr;
    QHBoxLayout* comboRow = nullptr;
};

BrowserWidgets NewBrowserWidgets(QDialog* dialog, DialogText text, uint16_t language,
                                 FileListFilter filter,
                                 QAbstractItemView::SelectionMode selection) {
    BrowserWidgets browser;
    browser.label = new QLabel(DialogString(text, language), dialog);
    browser.combo = new CDirComboBox(dialog, true);
    browser.combo->setAccessibleName(DialogStringPlain(text, language));
    browser.label->setBuddy(browser.combo);
    browser.holder = new QWidget(dialog);
    browser.holder->setObjectName(QStringLiteral("folderBarHolder"));
    browser.list = new CFileListVievCtrl(dialog, filter, false);
    browser.list->setSelectionMode(selection);
    browser.list->setAccessibleName(DialogStringPlain(text, language));
    // These lists show the user's own local files: they never rename them.
    browser.list->SetLabelEditing(false);
    // A folder shown for the first time starts at its top.
    auto shown = std::make_shared<std::string>();
    CFileListVievCtrl* list = browser.list;
    QObject::connect(list, &CFileListVievCtrl::loadingFinished, list, [list, shown] {
        if (list->CurrentFolder() == *shown) return;
        *shown = list->CurrentFolder();
        list->scrollToTop();
    });
    browser.comboRow = new QHBoxLayout;
    browser.comboRow->addWidget(browser.combo, 1);
    browser.comboRow->addWidget(browser.holder);
    return browser;
}

// The path field of a browsing dialog: typing a path in the folder box or the list opens it,
// and Return goes to the folder typed.
CPathField* NewPathField(QDialog* dialog, CZKFileBrowserController& controller,
                         const BrowserWidgets& browser) {
    auto* field = new CPathField(
        dialog, [&controller] { return controller.GetCurrentFolder(); },
        [&controller](const std::string& path) { controller.NavigateTo(path, true); },
        browser.list);
    field->OpensOnTypingIn(browser.combo);
    field->OpensOnTypingIn(browser.list);
    return field;
}

// The browser's rows of a dialog's layout above its list: the label, the folder box with the
// folder bar, the path field and its message.
void AddBrowserRows(QVBoxLayout* layout, const BrowserWidgets& browser, CPathField* path) {
    layout->addWidget(browser.label);
    layout->addLayout(browser.comboRow);
    layout->addWidget(path);
    layout->addWidget(path->ErrorLabel());
}

// The browser's part of the tab order: the folder box, the path field (while it shows), the
// Up button, the list.
void SetBrowserTabOrder(QWidget* combo, QWidget* path, QWidget* up, QWidget* list) {
    QWidget* previous = combo;
    for (QWidget* next : {path, up, list}) {
        if (next == nullptr) continue;
        QWidget::setTabOrder(previous, next);
        previous = next;
    }
}

// Before a dialog goes: its widgets go after it, so nothing of the list's may reach it
// meanwhile.
void DetachBrowserList(CFileListVievCtrl* list, QObject* dialog) {
    if (list == nullptr) return;
    list->StopLoading();
    QObject::disconnect(list, nullptr, dialog, nullptr);
}

}  // namespace

// ---- Add Files ----

CZKAddFilesDialog::CZKAddFilesDialog(QWidget* owner, IUserInterface& boxes,
                                     std::string& lastAddFolder)
    : QDialog(owner), boxes_(boxes), lastAddFolder_(lastAddFolder) {
    const uint16_t language = theApp.uiLanguage;
    SetUpDialogFrame(this, QStringLiteral("addFilesDialog"), DialogText::kAddFilesTitle, language);
    setSizeGripEnabled(true);
    // The template's 353 x 215 dialog units.
    resize(530, 350);

    const BrowserWidgets browser =
        NewBrowserWidgets(this, DialogText::kSelectFiles, language, FileListFilter::kPlain,
                          QAbstractItemView::ExtendedSelection);
    CDirComboBox* combo = browser.combo;
    CFileListVievCtrl* list = browser.list;

    QGridLayout* passwords = NewNewPasswordEdits(this, language, password_, repeat_);

    NewOkCancelButtons(this, language, ok_, cancel_);

    path_ = NewPathField(this, *this, browser);
    auto* layout = new QVBoxLayout(this);
    AddBrowserRows(layout, browser, path_);
    layout->addWidget(list, 1);
    layout->addLayout(passwords);
    layout->addLayout(NewButtonRow(ok_, cancel_));

    connect(password_, &QLineEdit::textChanged, this, [this] { UpdateOkState(); });
    connect(repeat_, &QLineEdit::textChanged, this, [this] { UpdateOkState(); });
    connect(list, &CFileListVievCtrl::itemSelectionChanged, this, [this] { UpdateOkState(); });
    connect(list, &CFileListVievCtrl::loadingFinished, this, [this] { UpdateOkState(); });
    connect(ok_, &QPushButton::clicked, this, [this] { OnOk(); });

    // The browser: filter mode 1 (folders and files that are no container), starting at
    // the remembered folder or the Desktop. Enter and double-click on a file open nothing
    // here (the controller's OpenSelectedFiles does nothing).
    AttachToDialog(this, combo, list, browser.holder, &lastAddFolder_, FileListFilter::kPlain);

    SetBrowserTabOrder(combo, path_, UpButton(), list);
    setTabOrder(list, password_);
    setTabOrder(password_, repeat_);
    setTabOrder(repeat_, ok_);
    setTabOrder(ok_, cancel_);
    combo->setFocus(Qt::OtherFocusReason);
    UpdateOkState();
}

CZKAddFilesDialog::~CZKAddFilesDialog() {
    DetachBrowserList(list_, this);
    WipePassword(accepted_);
}

void CZKAddFilesDialog::NavigateTo(std::string path, bool addToHistory) {
    CZKFileBrowserController::NavigateTo(FolderBehindLink(std::move(path)), addToHistory);
    UpdateOkState();
}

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

void CZKAddFilesDialog::OnOk() {
    if (!TakeNewPassword(boxes_, password_, repeat_, accepted_)) return;
    selected_.clear();
    list_->GetSelectedItems(&selected_, false);
    // The folder selected in the combo, in the browser's form where it is a folder.
    if (const std::optional<std::string> folder = combo_->SelectedPath(); folder) {
        const std::string form = FolderForm(*folder);
        lastAddFolder_ = form.empty() ? *folder : form;
    }
    if (selected_.empty()) {
        WipePassword(accepted_);
        return;
    }
    done(kIdOk);
}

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
    : CPasswordAttemptDialog(owner, boxes, rememberedPasswords, pause),
      given_(files.begin(), files.end()) {
    const uint16_t language = theApp.uiLanguage;
    SetUpDialogFrame(this, QStringLiteral("decryptFilesDialog"), DialogText::kDecryptFilesTitle,
                     language);
    setSizeGripEnabled(true);
    // The template's 353 x 284 dialog units.
    resize(530, 462);

    if (!given_.empty()) sourceFolder_ = FolderOfFile(given_.front().path);

    const BrowserWidgets browser =
        NewBrowserWidgets(this, DialogText::kDestination, language, FileListFilter::kFoldersOnly,
                          QAbstractItemView::SingleSelection);
    CDirComboBox* combo = browser.combo;
    CFileListVievCtrl* list = browser.list;

    auto* filesLabel =
        new QLabel(DialogString(DialogText::kFilesToBeDecryptedUpper, language), this);
    fileList_ = new CEncryptedFileList(this);
    fileList_->setAccessibleName(DialogStringPlain(DialogText::kFilesToBeDecryptedUpper, language));
    filesLabel->setBuddy(fileList_);

    const LabelledPasswordEdit password =
        NewLabelledPasswordEdit(this, DialogText::kPassword, language, QStringLiteral("password"));
    password_ = password.edit;

    auto* warning = new QLabel(DialogString(DialogText::kExtractWarning, language), this);
    warning->setTextFormat(Qt::PlainText);
    warning->setWordWrap(true);

    NewOkCancelButtons(this, language, ok_, cancel_);

    auto* passwordRow = new QHBoxLayout;
    passwordRow->addWidget(password.label);
    passwordRow->addWidget(password_, 1);
    path_ = NewPathField(this, *this, browser);
    auto* layout = new QVBoxLayout(this);
    AddBrowserRows(layout, browser, path_);
    layout->addWidget(list, 2);
    layout->addWidget(filesLabel);
    layout->addWidget(fileList_, 1);
    layout->addLayout(passwordRow);
    layout->addLayout(NewButtonRow(ok_, cancel_, warning));

    connect(ok_, &QPushButton::clicked, this, [this] { OnOk(); });

    fileList_->Fill(given_, remembered_);
    // The browser: filter mode 2 (folders only), starting at the remembered folder or the
    // Desktop; every folder it shows sets OK.
    AttachToDialog(this, combo, list, browser.holder, &lastDecryptFolder,
                   FileListFilter::kFoldersOnly);

    SetBrowserTabOrder(combo, path_, UpButton(), list);
    setTabOrder(list, fileList_);
    setTabOrder(fileList_, password_);
    setTabOrder(password_, ok_);
    setTabOrder(ok_, cancel_);
    combo->setFocus(Qt::OtherFocusReason);
}

CZKExtractFilesDialog::~CZKExtractFilesDialog() {
    DetachBrowserList(list_, this);
}

bool CZKExtractFilesDialog::IsAllowedDestination(const std::string& folder) const {
    const std::string shown = FolderForm(folder);
    // My Computer (or any other text that names no folder) is no destination, nor is a
    // folder that does not exist: the decryption never creates its destination.
    if (shown.empty()) return false;
    std::error_code exists;
    if (!std::filesystem::is_directory(shown, exists)) return false;
    if (sourceFolder_.empty()) return true;
    if (shown == sourceFolder_) return false;
    // The same folder under another name (a link, a case-insensitive volume).
    std::error_code error;
    return !std::filesystem::equivalent(shown, sourceFolder_, error);
}

void CZKExtractFilesDialog::UpdateOkState() {
    if (ok_ != nullptr) ok_->setEnabled(!IsPausing() && IsAllowedDestination(GetCurrentFolder()));
}

void CZKExtractFilesDialog::NavigateTo(std::string path, bool addToHistory) {
    CZKFileBrowserController::NavigateTo(FolderBehindLink(std::move(path)), addToHistory);
    UpdateOkState();
}

void CZKExtractFilesDialog::SetInputEnabled(bool enabled) {
    for (QWidget* widget : std::initializer_list<QWidget*>{combo_, list_, folderBar_, fileList_,
                                                           password_, ok_, cancel_}) {
        if (widget != nullptr) widget->setEnabled(enabled);
    }
    if (enabled) UpdateOkState();
}

void CZKExtractFilesDialog::OnOk() {
    if (IsPausing() || !IsAllowedDestination(GetCurrentFolder())) return;
    okPressed_ = true;
    attempt_.Take(password_);
    const std::vector<std::string> paths = fileList_->Paths();
    if (attempt_.Password().empty() &&
        std::all_of(paths.begin(), paths.end(), [&](const std::string& path) {
            return CPasswordManager::IsUnlockedByKnownPassword(path, remembered_);
        })) {
        // Every file has a known password: nothing to wait for.
        Passed();
        Q_EMIT attemptChecked(true);
        return;
    }
    PauseAttempt();
}

std::vector<std::string> CZKExtractFilesDialog::AttemptPaths() const {
    return fileList_->Paths();
}

void CZKExtractFilesDialog::OnPasswordAccepted() {
    Passed();
}

void CZKExtractFilesDialog::Passed() {
    if (fileList_->Fill(given_, remembered_) != 0) return;
    destination_ = GetCurrentFolder();
    done(kIdOk);
}

int CZKExtractFilesDialog::Run(std::string* destination) {
    const int result = exec() == kIdOk ? kIdOk : kIdCancel;
    if (result == kIdOk && destination != nullptr) *destination = destination_;
    return result;
}
