// The window's boxes and dialogs as the session reaches them: the IUserInterface half of the
// main window. Each box and dialog goes to the dialogs set for the window (its own
// CWindowUserInterface unless tests set scripted ones), always on the window's thread, so a
// session worker may ask too. The notifications to the frame are the window's to answer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "session/user_interface.h"

class CWindowUserInterface;
class QWidget;

class CFrameUserInterface : public IUserInterface {
  public:
    ~CFrameUserInterface() override;

    // Where the boxes and dialogs go; null returns to the window's own dialogs. The caller
    // keeps ownership.
    void SetDialogs(IUserInterface* dialogs);
    // Whether the window's own dialogs are in use (no others set).
    bool UsesOwnDialogs() const { return dialogs_ == nullptr; }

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

  protected:
    // window: the owner of the window's own dialogs.
    explicit CFrameUserInterface(QWidget* window);

    // What the last Decrypt Files dialog that ended with OK was given and chose.
    struct DecryptChoice {
        size_t files = 0;
        std::string destination;
    };
    // The choice since the last call (none when no dialog ended with OK since).
    std::optional<DecryptChoice> TakeDecryptChoice() { return std::exchange(decryptChoice_, {}); }
    // Watches an operation: EndWatch tells whether it went through untroubled, that is
    // without an error box, a question answered other than Yes or OK (an overwrite declined),
    // or a progress run that did not end with OK (cancelled).
    void BeginWatch() {
        untroubled_ = true;
        watching_ = true;
    }
    bool EndWatch() {
        watching_ = false;
        return untroubled_;
    }

  private:
    IUserInterface& Dialogs();

    std::unique_ptr<CWindowUserInterface> windowDialogs_;
    IUserInterface* dialogs_ = nullptr;
    std::optional<DecryptChoice> decryptChoice_;
    // Set from the worker thread too (its boxes), read once the worker has ended.
    std::atomic<bool> watching_{false};
    std::atomic<bool> untroubled_{true};
    void Trouble() {
        if (watching_) untroubled_ = false;
    }
};
