// The session's user interface in the window: message and error boxes on the program's
// message box, the Add Files, Decrypt Files, Enter Password and Select Password dialogs and
// the progress dialog, each over an owner window. Calls from another thread are carried out
// on the user-interface thread, and the caller waits for the answer. The notifications to
// the frame (changed copies, write-backs, a lost watch) are the window's own (CMainFrame):
// this interface ignores them.
#pragma once

#include <QPointer>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "session/user_interface.h"
#include "ui/dialogs/password_dialogs.h"

class CWindowUserInterface : public IUserInterface {
  public:
    // owner: the window the boxes and dialogs are modal for (null: the application's main
    // window, else the active window).
    explicit CWindowUserInterface(QWidget* owner = nullptr);
    ~CWindowUserInterface() override;

    void SetOwner(QWidget* owner) { owner_ = owner; }
    QWidget* Owner() const { return owner_; }

    // The pause each decryption password attempt costs (one second unless changed).
    void SetAttemptPause(std::chrono::milliseconds pause) { pause_ = pause; }
    std::chrono::milliseconds AttemptPause() const { return pause_; }

    int MessageBox(uint32_t stringId, uint32_t style,
                   std::span<const zkplat::FmtArg> args) override;
    void ErrorBox(uint32_t stringId, std::span<const zkplat::FmtArg> args) override;
    void ErrorBoxText(std::string_view text) override;

    int AddFilesDialog(std::string& lastAddFolder, std::vector<FileEntry>* files,
                       std::string* password) override;
    int DecryptFilesDialog(std::span<const FileEntry> files, std::string& lastDecryptFolder,
                           std::vector<std::string>& rememberedPasswords,
                           std::string* destination) override;
    int EnterPasswordDialog(std::span<const FileEntry> files,
                            std::vector<std::string>& rememberedPasswords) override;
    int SelectPasswordDialog(std::string* password) override;
    int RunWithProgress(IProgressJob& job, uint32_t titleId, uint32_t count) override;
    void WaitForWorker(const std::function<bool()>& ended) override;

  private:
    // Runs fn on the user-interface thread and waits for it (at once when called there);
    // false when the user-interface thread refused it (RunOnUiThread).
    static bool OnUiThread(const std::function<void()>& fn);

    QPointer<QWidget> owner_;
    std::chrono::milliseconds pause_ = kPasswordAttemptPause;
};
