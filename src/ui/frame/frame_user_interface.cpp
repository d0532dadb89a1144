#include "ui/frame/frame_user_interface.h"

#include "ui/dialogs/msgbox.h"
#include "ui/dialogs/window_ui.h"

CFrameUserInterface::CFrameUserInterface(QWidget* window)
    : windowDialogs_(std::make_unique<CWindowUserInterface>(window)) {}

CFrameUserInterface::~CFrameUserInterface() = default;

void CFrameUserInterface::SetDialogs(IUserInterface* dialogs) {
    dialogs_ = dialogs;
}

IUserInterface& CFrameUserInterface::Dialogs() {
    return dialogs_ != nullptr ? *dialogs_ : *windowDialogs_;
}

void CFrameUserInterface::WaitForWorker(const std::function<bool()>& ended) {
    ::WaitForWorker(ended);
}

int CFrameUserInterface::MessageBox(uint32_t stringId, uint32_t style,
                                    std::span<const zkplat::FmtArg> args) {
    int result = RefusedAnswer(style);
    RunOnUiThread([&] { result = Dialogs().MessageBox(stringId, style, args); });
    if (result != kIdYes && result != kIdOk) Trouble();
    return result;
}

void CFrameUserInterface::ErrorBox(uint32_t stringId, std::span<const zkplat::FmtArg> args) {
    Trouble();
    RunOnUiThread([&] { Dialogs().ErrorBox(stringId, args); });
}

void CFrameUserInterface::ErrorBoxText(std::string_view text) {
    Trouble();
    RunOnUiThread([&] { Dialogs().ErrorBoxText(text); });
}

int CFrameUserInterface::AddFilesDialog(std::string& lastAddFolder, std::vector<FileEntry>* files,
                                        std::string* password) {
    int result = kIdCancel;
    RunOnUiThread([&] { result = Dialogs().AddFilesDialog(lastAddFolder, files, password); });
    return result;
}

int CFrameUserInterface::DecryptFilesDialog(std::span<const FileEntry> files,
                                            std::string& lastDecryptFolder,
                                            std::vector<std::string>& rememberedPasswords,
                                            std::string* destination) {
    int result = kIdCancel;
    RunOnUiThread([&] {
        result = Dialogs().DecryptFilesDialog(files, lastDecryptFolder, rememberedPasswords,
                                              destination);
    });
    if (result == kIdOk && destination != nullptr) decryptChoice_ = {files.size(), *destination};
    return result;
}

int CFrameUserInterface::EnterPasswordDialog(std::span<const FileEntry> files,
                                             std::vector<std::string>& rememberedPasswords) {
    int result = kIdCancel;
    RunOnUiThread([&] { result = Dialogs().EnterPasswordDialog(files, rememberedPasswords); });
    return result;
}

int CFrameUserInterface::SelectPasswordDialog(std::string* password) {
    int result = kIdCancel;
    RunOnUiThread([&] { result = Dialogs().SelectPasswordDialog(password); });
    return result;
}

int CFrameUserInterface::RunWithProgress(IProgressJob& job, uint32_t titleId, uint32_t count) {
    int result = kIdCancel;
    // A refused run never started: its job is closed as cancelled.
    if (!RunOnUiThread([&] { result = Dialogs().RunWithProgress(job, titleId, count); })) {
        job.Close(true);
    }
    if (result != kIdOk) Trouble();
    return result;
}
