/*
 * Carries the session's boxes, dialogs and progress runs over to the user-interface thread and
 * brings the answer back to the caller. The methods that return a result preset a refusing one,
 * then hand OnUiThread a lambda that overwrites it, so a call the user-interface thread refuses
 * still returns a valid answer. The lambdas capture locals by reference, which holds only because
 * OnUiThread waits for them to finish.
 */
#include "ui/dialogs/window_ui.h"

#include <utility>

#include "ui/dialogs/file_dialogs.h"
#include "ui/dialogs/msgbox.h"
#include "ui/dialogs/progress_dialog.h"

CWindowUserInterface::CWindowUserInterface(QWidget* owner) : owner_(owner) {}

CWindowUserInterface::~CWindowUserInterface() = default;

bool CWindowUserInterface::OnUiThread(const std::function<void()>& fn) {
    return RunOnUiThread(fn);
}

// Runs on the calling thread, not through OnUiThread. The leading :: picks the free function;
// without it this method would call itself without end.
void CWindowUserInterface::WaitForWorker(const std::function<bool()>& ended) {
    ::WaitForWorker(ended);
}

int CWindowUserInterface::MessageBox(uint32_t stringId, uint32_t style,
                                     std::span<const zkplat::FmtArg> args) {
    int result = RefusedAnswer(style);
    OnUiThread([&] { result = ShowMessageBoxV(owner_, stringId, style, args); });
    return result;
}

void CWindowUserInterface::ErrorBox(uint32_t stringId, std::span<const zkplat::FmtArg> args) {
    OnUiThread([&] { ShowErrorBoxV(owner_, stringId, args); });
}

void CWindowUserInterface::ErrorBoxText(std::string_view text) {
    OnUiThread([&] { ShowErrorBox(owner_, text); });
}

int CWindowUserInterface::AddFilesDialog(std::string& lastAddFolder, std::vector<FileEntry>* files,
                                         std::string* password) {
    int result = kIdCancel;
    OnUiThread([&] {
        // The dialog's own boxes are modal for the dialog.
        CWindowUserInterface boxes(owner_);
        CZKAddFilesDialog dialog(owner_, boxes, lastAddFolder);
        // Dialog and boxes need each other: the dialog's constructor takes boxes, so boxes starts
        // over owner_ and moves to the dialog afterwards. Declaring boxes first also makes it
        // outlive the dialog that refers to it.
        boxes.SetOwner(&dialog);
        result = dialog.Run(files, password);
    });
    return result;
}

int CWindowUserInterface::DecryptFilesDialog(std::span<const FileEntry> files,
                                             std::string& lastDecryptFolder,
                                             std::vector<std::string>& rememberedPasswords,
                                             std::string* destination) {
    int result = kIdCancel;
    OnUiThread([&] {
        CWindowUserInterface boxes(owner_);
        // The pause comes from this object, because boxes is a fresh one that has only the default
        // pause.
        CZKExtractFilesDialog dialog(owner_, boxes, files, lastDecryptFolder, rememberedPasswords,
                                     pause_);
        boxes.SetOwner(&dialog);
        result = dialog.Run(destination);
    });
    return result;
}

int CWindowUserInterface::EnterPasswordDialog(std::span<const FileEntry> files,
                                              std::vector<std::string>& rememberedPasswords) {
    int result = kIdCancel;
    OnUiThread([&] {
        CWindowUserInterface boxes(owner_);
        CZKDialogGetPasswordToDecryptFiles dialog(owner_, boxes, files, rememberedPasswords,
                                                  pause_);
        boxes.SetOwner(&dialog);
        result = dialog.Run();
    });
    return result;
}

int CWindowUserInterface::SelectPasswordDialog(std::string* password) {
    int result = kIdCancel;
    OnUiThread([&] {
        CWindowUserInterface boxes(owner_);
        CZKDialogGetPasswordToEncryptFiles dialog(owner_, boxes);
        boxes.SetOwner(&dialog);
        result = dialog.Run(password);
    });
    return result;
}

int CWindowUserInterface::RunWithProgress(IProgressJob& job, uint32_t titleId, uint32_t count) {
    int result = kIdCancel;
    // A refused run never started: its job is closed as cancelled.
    if (!OnUiThread([&] { result = RunProgressDialog(owner_, job, titleId, count); })) {
        // Only the refused case closes the job here, since RunModal calls job.Close itself for a
        // run that took place.
        job.Close(true);
    }
    return result;
}
