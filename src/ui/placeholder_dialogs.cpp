/*
 * Serves the session's requests to the user with stock Qt dialogs: message boxes, file and folder
 * pickers, password prompts and a progress dialog. A message box style is turned into a list of
 * button ids, and the id of the clicked button is the result. The password prompts repeat until
 * the rules accept a new password or no listed file stays locked, unless the user cancels. For a
 * job, the reporting side writes into a shared ProgressState and queues updates, which the
 * user-interface thread shows while it waits in a local event loop.
 */
#include "ui/placeholder_dialogs.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QObject>
#include <QProgressDialog>
#include <QPushButton>
#include <atomic>
#include <memory>
#include <mutex>

#include "app/app_module.h"
#include "app/strings.h"
#include "engine/password.h"
#include "platform/crypt.h"
#include "platform/file.h"
#include "session/password_manager.h"
#include "session/session.h"

namespace {

// These are string table ids for LoadResString, not the kId button codes that the boxes return.
constexpr uint32_t kIdsYes = 169;
constexpr uint32_t kIdsNo = 170;
constexpr uint32_t kIdsCancel = 171;
constexpr uint32_t kIdsRetry = 172;
constexpr uint32_t kIdsOk = 173;
constexpr uint32_t kIdsContinue = 211;
constexpr uint32_t kIdsPasswordInvalid = 135;

uint16_t Language() {
    // Read on each call and not cached, so a changed language shows in the next box.
    return theApp.uiLanguage;
}

QString Title() {
    return QString::fromStdString(LoadResString(kIdsProgramTitle, Language()));
}

// Overwrites a text that held a password.
void Wipe(QString& text) {
    if (!text.isEmpty()) {
        text.fill(QChar(u'\0'));
        text.clear();
    }
}
void Wipe(std::string& text) {
    // Zeroing comes first because clear() sets the size to 0, after which there would be nothing
    // left to overwrite.
    zkplat::SecureZero(text.data(), text.size());
    text.clear();
}

// Asks for one password; false when the user cancels.
bool AskPassword(QWidget* owner, const QString& label, std::string* out) {
    bool ok = false;
    QString text = QInputDialog::getText(owner, Title(), label, QLineEdit::Password, {}, &ok);
    // On cancel *out keeps its old value. On success the caller owns the copy and has to wipe it;
    // only the QString is wiped here.
    if (ok) *out = text.toStdString();
    Wipe(text);
    return ok;
}

// Asks for a new password and its confirmation until they pass the password rules (the
// rules' box tells what failed); false when the user cancels.
bool AskNewPassword(IUserInterface& ui, QWidget* owner, std::string* password) {
    // Both texts are asked for again after a refusal, starting from empty strings. *password is
    // written only once the rules accept, so a cancel leaves the caller's value as it was.
    for (;;) {
        std::string first;
        std::string second;
        if (!AskPassword(owner, QStringLiteral("Password:"), &first)) return false;
        if (!AskPassword(owner, QStringLiteral("Confirm password:"), &second)) {
            Wipe(first);
            return false;
        }
        const bool accepted = CPasswordManager::AcceptNewPassword(ui, first, second);
        Wipe(second);
        if (accepted) {
            *password = std::move(first);
            return true;
        }
        Wipe(first);
    }
}

// The password-protected containers among files (folders walked) that no remembered
// password opens yet.
std::vector<std::string> LockedFiles(std::span<const FileEntry> files,
                                     const std::vector<std::string>& remembered) {
    std::vector<std::string> locked;
    EnumFiles(std::vector<FileEntry>(files.begin(), files.end()), nullptr,
              [&](const std::string& path, const FileAttributeData& data, void*) {
                  // Folders are passed to the callback too; they are skipped here while the walk
                  // goes on to the files inside them.
                  if ((data.attributes &
                       (zkplat::kFileAttributeDirectory | zkplat::kFileAttributeDevice)) != 0) {
                      return kEnumContinue;
                  }
                  // The container test comes first, so the remembered passwords are tried only on
                  // files that carry one.
                  if (CVEVarariSession::IsEncryptedFile(path, true) &&
                      !CPasswordManager::IsUnlockedByKnownPassword(path, remembered)) {
                      locked.push_back(path);
                  }
                  return kEnumContinue;
              });
    return locked;
}

// Asks for passwords until every locked file opens with one; each password that opens a
// file is remembered and given to the engine. False when the user cancels.
bool UnlockFiles(IUserInterface& ui, QWidget* owner, std::span<const FileEntry> files,
                 std::vector<std::string>& remembered) {
    // Files that a remembered password already opens never enter the list; when it is empty, the
    // function returns true without a prompt.
    std::vector<std::string> locked = LockedFiles(files, remembered);
    while (!locked.empty()) {
        std::string password;
        // The prompt names only the first locked file, by the part after the last slash:
        // "/data/in/a.bin" shows as "a.bin". The password is still tried on every locked file.
        const QString label = QStringLiteral("Password for %1:")
                                  .arg(QString::fromStdString(locked.front()).section(u'/', -1));
        // A cancel does not undo earlier rounds: passwords that opened some file stay remembered
        // and stay with the engine.
        if (!AskPassword(owner, label, &password)) return false;
        std::vector<std::string> still;
        for (const std::string& path : locked) {
            if (!CPasswordManager::VerifyPasswordForFile(path, password.c_str())) {
                still.push_back(path);
            }
        }
        // An unchanged count means that the password opened nothing. With three locked files and a
        // password that opens two, one path is left, the password is remembered, and the next
        // round asks for that last file.
        if (still.size() == locked.size()) {
            ui.ShowError(kIdsPasswordInvalid);
        } else {
            remembered.push_back(password);
            zkafe::AddPassword(password.c_str());
        }
        Wipe(password);
        locked = std::move(still);
    }
    return true;
}

// What the worker reports, read by the dialog on the user-interface thread.
struct ProgressState {
    // Guards name, index, total and done, which have to be read as one set. The three flags below
    // are atomic and are used without it.
    std::mutex lock;
    std::string name;
    uint32_t index = 0;
    uint64_t total = 0;
    uint64_t done = 0;
    // Set on the user-interface thread and read by the worker, which learns of a cancel through
    // the result of ProgressRoutine or through IsCancelled.
    std::atomic<bool> cancelled{false};
    std::atomic<bool> finished{false};
    // True while an update is queued, so that frequent reports do not flood the event queue.
    std::atomic<bool> updatePosted{false};
};

// The worker side: stores what it is told and posts one update at a time to the receiver,
// which lives on the user-interface thread; never waits for that thread.
class ProgressReport : public IProgressReport {
  public:
    ProgressReport(std::shared_ptr<ProgressState> state, QObject* receiver,
                   std::function<void()> update)
        : state_(std::move(state)), receiver_(receiver), update_(std::move(update)) {}

    uint32_t ProgressRoutine(uint32_t totalLow, uint32_t totalHigh, uint32_t doneLow,
                             uint32_t doneHigh, const char*) override {
        {
            std::lock_guard guard(state_->lock);
            // The high half is widened before the shift, since shifting a 32-bit value by 32 is
            // undefined. High 1 and low 0 give 4294967296.
            state_->total = (uint64_t{totalHigh} << 32) | totalLow;
            state_->done = (uint64_t{doneHigh} << 32) | doneLow;
        }
        Post();
        // The result is 1 once the user has cancelled and 0 otherwise.
        return state_->cancelled.load() ? 1 : 0;
    }
    void SetCurrentFile(const std::string& name, uint32_t index) override {
        {
            std::lock_guard guard(state_->lock);
            state_->name = name;
            state_->index = index;
            // The counts are reset together with the index, under the same lock; otherwise the bar
            // could add the last file's finished share to the new file's index and jump ahead.
            state_->done = 0;
            state_->total = 0;
        }
        Post();
    }
    bool IsCancelled() const override { return state_->cancelled.load(); }

    void Post() {
        // When an update is already queued, nothing more is posted: that update reads the state
        // when it runs and so shows the newest values.
        if (state_->updatePosted.exchange(true)) return;
        QMetaObject::invokeMethod(receiver_, update_, Qt::QueuedConnection);
    }

  private:
    std::shared_ptr<ProgressState> state_;
    QObject* receiver_;
    std::function<void()> update_;
};

}  // namespace

// The order of the ids matters: MessageBoxDefaultButton picks by position, and the box adds its
// buttons in this order. A type not listed gets a single OK.
std::vector<int> MessageBoxButtonsOf(uint32_t style) {
    switch (style & kMbTypeMask) {
        case kMbOkCancel:
            return {kIdOk, kIdCancel};
        case kMbAbortRetryIgnore:
            return {kIdAbort, kIdRetry, kIdIgnore};
        case kMbYesNoCancel:
            return {kIdYes, kIdNo, kIdCancel};
        case kMbYesNo:
            return {kIdYes, kIdNo};
        case kMbRetryCancel:
            return {kIdRetry, kIdCancel};
        case kMbCancelTryContinue:
            return {kIdCancel, kIdTryAgain, kIdContinue};
        default:
            return {kIdOk};
    }
}

// Six captions come from the string table in the given language; Abort, Ignore and Try Again are
// fixed English texts whatever the language. An unknown id gives an empty string.
QString MessageBoxButtonText(int buttonId, uint16_t language) {
    uint32_t id = 0;
    switch (buttonId) {
        case kIdYes:
            id = kIdsYes;
            break;
        case kIdNo:
            id = kIdsNo;
            break;
        case kIdCancel:
            id = kIdsCancel;
            break;
        case kIdRetry:
            id = kIdsRetry;
            break;
        case kIdOk:
            id = kIdsOk;
            break;
        case kIdContinue:
            id = kIdsContinue;
            break;
        case kIdAbort:
            return QStringLiteral("&Abort");
        case kIdIgnore:
            return QStringLiteral("&Ignore");
        case kIdTryAgain:
            return QStringLiteral("&Try Again");
        default:
            return {};
    }
    return QString::fromStdString(LoadResString(id, language));
}

int MessageBoxDefaultButton(uint32_t style) {
    const std::vector<int> buttons = MessageBoxButtonsOf(style);
    size_t index = 0;
    if ((style & kMbDefButtonMask) == kMbDefButton2) index = 1;
    if ((style & kMbDefButtonMask) == kMbDefButton3) index = 2;
    // A position beyond the last button falls back to the first. For kMbOkCancel with
    // kMbDefButton3, index 2 is not below the size 2, so the result is kIdOk.
    return index < buttons.size() ? buttons[index] : buttons.front();
}

int ShowLocalizedMessageBox(QWidget* owner, const QString& text, uint32_t style,
                            uint16_t language) {
    QMessageBox box(owner);
    box.setWindowTitle(QString::fromStdString(LoadResString(kIdsProgramTitle, language)));
    box.setText(text);
    switch (style & kMbIconMask) {
        case kMbIconHand:
            box.setIcon(QMessageBox::Critical);
            break;
        case kMbIconQuestion:
            box.setIcon(QMessageBox::Question);
            break;
        case kMbIconExclamation:
            box.setIcon(QMessageBox::Warning);
            break;
        case kMbIconAsterisk:
            box.setIcon(QMessageBox::Information);
            break;
        default:
            break;
    }
    const std::vector<int> ids = MessageBoxButtonsOf(style);
    const int defaultId = MessageBoxDefaultButton(style);
    std::vector<std::pair<QPushButton*, int>> buttons;
    for (int id : ids) {
        // The role affects how Qt arranges the buttons and which one it may choose for Esc. The
        // result does not depend on it, as it is found by comparing button pointers below.
        const QMessageBox::ButtonRole role =
            id == kIdYes || id == kIdOk || id == kIdRetry || id == kIdTryAgain || id == kIdContinue
                ? QMessageBox::AcceptRole
            : id == kIdCancel || id == kIdAbort ? QMessageBox::RejectRole
                                                : QMessageBox::NoRole;
        QPushButton* button = box.addButton(MessageBoxButtonText(id, language), role);
        buttons.emplace_back(button, id);
        if (id == defaultId) box.setDefaultButton(button);
        // Esc and the close box count as Cancel where there is one, and as the only button in a
        // box that has just one.
        if (id == kIdCancel || ids.size() == 1) box.setEscapeButton(button);
    }
    // A Yes/No box has no Cancel, so Esc answers No, the second entry of the list.
    if (ids == std::vector<int>{kIdYes, kIdNo}) box.setEscapeButton(buttons[1].first);
    box.exec();
    for (const auto& [button, id] : buttons) {
        if (box.clickedButton() == button) return id;
    }
    // Reached when no listed button was clicked. A box with one button still reports that button;
    // any other reports kIdCancel, even if it shows no Cancel.
    return ids.size() == 1 ? ids.front() : kIdCancel;
}

int CPlaceholderDialogs::MessageBox(uint32_t stringId, uint32_t style,
                                    std::span<const zkplat::FmtArg> args) {
    // The placeholders of the localized string are filled in before the text becomes a QString.
    const std::string text = zkplat::WinFormatV(LoadResString(stringId, Language()), args);
    return ShowLocalizedMessageBox(owner_, QString::fromStdString(text), style, Language());
}

void CPlaceholderDialogs::ErrorBox(uint32_t stringId, std::span<const zkplat::FmtArg> args) {
    const std::string text = zkplat::WinFormatV(LoadResString(stringId, Language()), args);
    ShowLocalizedMessageBox(owner_, QString::fromStdString(text), kMbOk | kMbIconExclamation,
                            Language());
}

void CPlaceholderDialogs::ErrorBoxText(std::string_view text) {
    // A string_view need not end in a zero byte, so the length is passed along.
    ShowLocalizedMessageBox(owner_, QString::fromUtf8(text.data(), static_cast<int>(text.size())),
                            kMbOk | kMbIconExclamation, Language());
}

int CPlaceholderDialogs::AddFilesDialog(std::string& lastAddFolder, std::vector<FileEntry>* files,
                                        std::string* password) {
    const QStringList chosen =
        QFileDialog::getOpenFileNames(owner_, Title(), QString::fromStdString(lastAddFolder));
    if (chosen.isEmpty()) return kIdCancel;
    std::vector<FileEntry> entries;
    for (const QString& path : chosen) {
        FileEntry entry;
        entry.path = path.toStdString();
        // A file whose attributes cannot be read is left out without a message. If that leaves no
        // entries, the result is kIdCancel and no password is asked for.
        if (GetFileAttributeData(entry.path, &entry.data)) entries.push_back(std::move(entry));
    }
    // Drops the last path part, so "/home/u/a.txt" gives "/home/u". This happens before the
    // password prompt, so the folder is remembered even when that prompt is cancelled.
    lastAddFolder = chosen.front().section(u'/', 0, -2).toStdString();
    if (entries.empty() || !AskNewPassword(*this, owner_, password)) return kIdCancel;
    *files = std::move(entries);
    return kIdOk;
}

int CPlaceholderDialogs::DecryptFilesDialog(std::span<const FileEntry> files,
                                            std::string& lastDecryptFolder,
                                            std::vector<std::string>& rememberedPasswords,
                                            std::string* destination) {
    const QString folder = QFileDialog::getExistingDirectory(
        owner_, Title(), QString::fromStdString(lastDecryptFolder));
    if (folder.isEmpty()) return kIdCancel;
    // Kept for the next call even if the password prompt is cancelled; *destination is set only
    // when all files could be unlocked.
    lastDecryptFolder = folder.toStdString();
    if (!UnlockFiles(*this, owner_, files, rememberedPasswords)) return kIdCancel;
    *destination = folder.toStdString();
    return kIdOk;
}

int CPlaceholderDialogs::EnterPasswordDialog(std::span<const FileEntry> files,
                                             std::vector<std::string>& rememberedPasswords) {
    return UnlockFiles(*this, owner_, files, rememberedPasswords) ? kIdOk : kIdCancel;
}

int CPlaceholderDialogs::SelectPasswordDialog(std::string* password) {
    return AskNewPassword(*this, owner_, password) ? kIdOk : kIdCancel;
}

int CPlaceholderDialogs::RunWithProgress(IProgressJob& job, uint32_t titleId, uint32_t count) {
    QProgressDialog dialog(owner_);
    dialog.setWindowTitle(QString::fromStdString(LoadResString(titleId, Language())));
    dialog.setCancelButtonText(MessageBoxButtonText(kIdCancel, Language()));
    // With auto close or auto reset on, Qt would hide or reset the dialog as soon as the bar
    // reaches its maximum, which can be before the job reports its end.
    dialog.setAutoClose(false);
    dialog.setAutoReset(false);
    dialog.setMinimumDuration(0);
    // The bar counts in thousandths of the whole job.
    dialog.setRange(0, 1000);
    dialog.setValue(0);
    dialog.setWindowModality(Qt::ApplicationModal);

    // Shared between the report, the update and the callbacks, so the state lives as long as any
    // of them holds it.
    auto state = std::make_shared<ProgressState>();
    QEventLoop loop;
    // Shows the state; the update after the finish ends the wait.
    auto update = [state, &dialog, &loop, count] {
        // Cleared before the state is read: a report that arrives during the read then queues
        // another update, and its values are not lost.
        state->updatePosted.store(false);
        std::string name;
        uint32_t index = 0;
        uint64_t total = 0;
        uint64_t done = 0;
        {
            std::lock_guard guard(state->lock);
            name = state->name;
            index = state->index;
            total = state->total;
            done = state->done;
        }
        if (!name.empty()) {
            const std::string line =
                FormatResString(201, Language(), name.substr(name.rfind('/') + 1),
                                static_cast<int>(index + 1), static_cast<int>(count));
            dialog.setLabelText(QString::fromStdString(line));
        }
        const double perFile = total == 0 ? 0.0 : static_cast<double>(done) / total;
        // Each file counts as an equal share, whatever its size. For index 1 of 4 files with 50 of
        // 200 done, perFile is 0.25, overall is 1.25 / 4 = 0.3125, and the bar is set to 312. A
        // zero total or count avoids the division.
        const double overall = count == 0 ? perFile : (index + perFile) / count;
        dialog.setValue(static_cast<int>(std::min(overall, 1.0) * 1000));
        if (state->finished.load()) loop.quit();
    };
    // Queued updates are bound to this object, and Qt drops those still pending when it is
    // destroyed. It is declared after dialog and loop, which the update refers to, so it goes
    // before them.
    QObject receiver;
    ProgressReport report(state, &receiver, update);
    QObject::connect(&dialog, &QProgressDialog::canceled, &dialog, [state, &loop] {
        state->cancelled.store(true);
        loop.quit();
    });

    job.Start(report, [state, &report] {
        state->finished.store(true);
        // Clearing the flag lets Post queue one more update even if one is pending, and finished
        // is set before that, so the last update sees it and ends the wait.
        state->updatePosted.store(false);
        report.Post();
    });
    dialog.show();
    if (!state->finished.load()) loop.exec();
    // A cancel counts only while the job is still running; if the job had already finished, the
    // result is kIdOk.
    const bool cancelled = state->cancelled.load() && !state->finished.load();
    // After a cancel the worker stops at its next report; the dialog waits for it so that
    // boxes the worker still shows can be answered on this thread.
    dialog.hide();
    // The finish is tested again, because the job may have ended since the line above; waiting
    // then could last forever if its last update had already run.
    if (cancelled && !state->finished.load()) loop.exec();
    job.Close(cancelled);
    return cancelled ? kIdCancel : kIdOk;
}

void CPlaceholderDialogs::ShowAbout() {
    QMessageBox::about(owner_, Title(), Title());
}
