// Stand-in dialogs of the main window until its own dialogs exist: message boxes on
// QMessageBox with the program title and the buttons in the UI language, the Add Files,
// Decrypt Files, Enter Password and Select Password steps on the standard file and input
// dialogs, a plain progress dialog for the session's progress runs, and the About box.
// Every call runs on the user-interface thread (the main frame brings worker-thread calls
// there).
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "session/user_interface.h"

// The button ids a message box style offers, in their order.
std::vector<int> MessageBoxButtonsOf(uint32_t style);
// The text of a button id in the language ("&Yes", "&No", "Cancel", "&Retry", "Ok", "Continue"
// from the string table; the others in English).
QString MessageBoxButtonText(int buttonId, uint16_t language);
// The default button of a style (its 1st, 2nd or 3rd button).
int MessageBoxDefaultButton(uint32_t style);

// A modal box over owner titled with the program title (string 131), the text as it stands,
// the icon and buttons of style with their texts in the language. Returns the pressed
// button's id; Escape or closing the box gives kIdCancel when the box has a Cancel button,
// else its only button (an OK box) or kIdNo for Yes/No.
int ShowLocalizedMessageBox(QWidget* owner, const QString& text, uint32_t style, uint16_t language);

class CPlaceholderDialogs : public IUserInterface {
  public:
    explicit CPlaceholderDialogs(QWidget* owner = nullptr) : owner_(owner) {}

    void SetOwner(QWidget* owner) { owner_ = owner; }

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

    // The About box.
    void ShowAbout();

  private:
    QPointer<QWidget> owner_;
};
