// The one way the session reaches the user: message boxes by string-table id. The window
// implements it with widgets, tests with scripted answers, the command-line tool on the
// console, so that no session operation needs a window.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/interfaces.h"
#include "platform/winformat.h"
#include "session/decrypted_copy.h"
#include "session/file_entry.h"

// Button ids a message box returns (the Windows dialog result values).
constexpr int kIdOk = 1;
constexpr int kIdCancel = 2;
constexpr int kIdAbort = 3;
constexpr int kIdRetry = 4;
constexpr int kIdIgnore = 5;
constexpr int kIdYes = 6;
constexpr int kIdNo = 7;
constexpr int kIdTryAgain = 10;
constexpr int kIdContinue = 11;

// Message box style bits (the Windows MB_* values). Bits 0-3 choose the buttons, bits 4-7
// the icon, bits 8-11 the default button.
constexpr uint32_t kMbOk = 0x0;
constexpr uint32_t kMbOkCancel = 0x1;
constexpr uint32_t kMbAbortRetryIgnore = 0x2;
constexpr uint32_t kMbYesNoCancel = 0x3;
constexpr uint32_t kMbYesNo = 0x4;
constexpr uint32_t kMbRetryCancel = 0x5;
constexpr uint32_t kMbCancelTryContinue = 0x6;
constexpr uint32_t kMbTypeMask = 0xF;
constexpr uint32_t kMbIconHand = 0x10;
constexpr uint32_t kMbIconError = kMbIconHand;
constexpr uint32_t kMbIconQuestion = 0x20;
constexpr uint32_t kMbIconExclamation = 0x30;
constexpr uint32_t kMbIconWarning = kMbIconExclamation;
constexpr uint32_t kMbIconAsterisk = 0x40;
constexpr uint32_t kMbIconInformation = kMbIconAsterisk;
constexpr uint32_t kMbIconMask = 0xF0;
constexpr uint32_t kMbDefButton1 = 0x000;
constexpr uint32_t kMbDefButton2 = 0x100;
constexpr uint32_t kMbDefButton3 = 0x200;
constexpr uint32_t kMbDefButtonMask = 0xF00;

// The program title every box carries (string 131).
constexpr uint32_t kIdsProgramTitle = 131;

// The worker side of a progress run: what the worker thread tells the progress dialog and
// asks of it. The engine's byte progress of the current file arrives through the
// IProgressSink base (answering 1 there asks the engine to stop). Every call comes from the
// worker thread and must not wait for the user-interface thread (post, never block).
class IProgressReport : public zkafe::IProgressSink {
  public:
    // Before each file: its 0-based position in the run and its path.
    virtual void SetCurrentFile(const std::string& name, uint32_t index) = 0;
    // Whether the user has cancelled the run.
    virtual bool IsCancelled() const = 0;
};

// A job for the progress dialog. The job's worker thread exists before the dialog and
// waits; the dialog calls Start once, when it is shown, which lets the worker run with the
// dialog's progress. The worker calls finished on its own thread when it returns; the
// dialog then closes with OK. When the dialog closes (finished or cancelled) it calls Close
// before its progress object goes away: from then on the job reports nothing to it and
// calls no finished, and with cancelled set the worker sees the run as cancelled. A dialog
// that never calls Start runs nothing.
class IProgressJob {
  public:
    virtual ~IProgressJob() = default;
    virtual void Start(IProgressReport& progress, std::function<void()> finished) = 0;
    virtual void Close(bool cancelled) = 0;
};

class IUserInterface {
  public:
    virtual ~IUserInterface() = default;

    // The question or information box: the string-table entry stringId in the UI language,
    // formatted with args, titled with the program title; the buttons and icon from style.
    // Returns the id of the pressed button (kIdCancel when the box could not be shown).
    virtual int MessageBox(uint32_t stringId, uint32_t style,
                           std::span<const zkplat::FmtArg> args) = 0;

    // The error box: the string-table entry stringId formatted with args, the program
    // title, the exclamation icon and a single OK button.
    virtual void ErrorBox(uint32_t stringId, std::span<const zkplat::FmtArg> args) = 0;

    // The error box with a finished text (a configured message, a text already composed
    // from the string table); the text is shown as it stands, never used as a format.
    virtual void ErrorBoxText(std::string_view text) = 0;

    template <class... A>
    int ShowMessage(uint32_t stringId, uint32_t style, const A&... args) {
        const zkplat::FmtArg list[] = {zkplat::FmtArg(args)..., zkplat::FmtArg(0)};
        return MessageBox(stringId, style, std::span(list, sizeof...(A)));
    }

    template <class... A>
    void ShowError(uint32_t stringId, const A&... args) {
        const zkplat::FmtArg list[] = {zkplat::FmtArg(args)..., zkplat::FmtArg(0)};
        ErrorBox(stringId, std::span(list, sizeof...(A)));
    }

    // ---- Dialogs of the session's operations. Each returns kIdOk or kIdCancel (every other
    // result counts as cancel). The defaults answer kIdCancel, so an interface that shows no
    // dialogs (the console) refuses the operations that need one.

    // Add Files: the browser starts at lastAddFolder (updated to the folder last shown);
    // returns the selected plain files and a new password the dialog has checked
    // (CPasswordManager::AcceptNewPassword).
    virtual int AddFilesDialog(std::string& lastAddFolder, std::vector<FileEntry>* files,
                               std::string* password) {
        (void)lastAddFolder, (void)files, (void)password;
        return kIdCancel;
    }

    // Decrypt Files: for files, the destination browser starts at lastDecryptFolder
    // (updated); the dialog asks for passwords until every encrypted file has a known one,
    // verifying each through CPasswordManager and adding each that opens a file to
    // rememberedPasswords and the engine's password list. Returns the destination folder.
    virtual int DecryptFilesDialog(std::span<const FileEntry> files, std::string& lastDecryptFolder,
                                   std::vector<std::string>& rememberedPasswords,
                                   std::string* destination) {
        (void)files, (void)lastDecryptFolder, (void)rememberedPasswords, (void)destination;
        return kIdCancel;
    }

    // Enter Password: kIdOk once every encrypted file of files (folders walked) has a known
    // password, asking for passwords as the Decrypt Files dialog does; kIdOk at once, with
    // nothing shown, when all are known already.
    virtual int EnterPasswordDialog(std::span<const FileEntry> files,
                                    std::vector<std::string>& rememberedPasswords) {
        (void)files, (void)rememberedPasswords;
        return kIdCancel;
    }

    // Select Password: a new password for files that are to be encrypted, checked by the
    // dialog (CPasswordManager::AcceptNewPassword).
    virtual int SelectPasswordDialog(std::string* password) {
        (void)password;
        return kIdCancel;
    }

    // The modal progress dialog titled with string titleId for count files: it calls
    // job.Start once it is shown and closes with kIdOk when the job finishes, or with
    // kIdCancel when the user cancels (the job may still be running then: the caller stops
    // it and waits for it). Either way it calls job.Close before it returns. The default
    // shows nothing: it runs the job to its end without
    // cancel and answers kIdOk.
    virtual int RunWithProgress(IProgressJob& job, uint32_t titleId, uint32_t count) {
        (void)titleId, (void)count;
        struct Silent : IProgressReport {
            uint32_t ProgressRoutine(uint32_t, uint32_t, uint32_t, uint32_t, const char*) override {
                return 0;
            }
            void SetCurrentFile(const std::string&, uint32_t) override {}
            bool IsCancelled() const override { return false; }
        } silent;
        std::mutex lock;
        std::condition_variable cv;
        bool done = false;
        job.Start(silent, [&] {
            std::lock_guard guard(lock);
            done = true;
            cv.notify_all();
        });
        {
            std::unique_lock wait(lock);
            cv.wait(wait, [&] { return done; });
        }
        job.Close(false);
        return kIdOk;
    }

    // Called on the thread that started a progress run, before it joins the run's worker:
    // returns once ended() holds. A window answers the worker's questions meanwhile with
    // their refusal (it must not wait for a worker that waits for it); the default returns at
    // once and the caller simply joins.
    virtual void WaitForWorker(const std::function<bool()>& ended) { (void)ended; }

    // ---- Notifications to the main frame.

    // The re-encryption watcher found these copies changed. Called on the watcher thread:
    // the frame hands the list to its own thread, which calls theSession.ReEncryptFiles.
    virtual void OnChangedCopies(std::vector<ChangedCopy> changed) { (void)changed; }

    // A changed copy was written back into its original (the record of the copy already
    // holds its new state). Called on the re-encryption worker thread.
    virtual void OnCopyWrittenBack(const std::string& copyPath, const std::string& originalPath) {
        (void)copyPath, (void)originalPath;
    }

    // The watch of the temporary folder ended or lost a part of the tree while the program
    // runs; its copies are scanned periodically from now on. Called on the watcher thread:
    // the frame only posts the message (the watcher's Stop waits for that thread).
    virtual void OnWatchLost(const std::string& folder) { (void)folder; }
};
