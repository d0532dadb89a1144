// A user interface for tests: records every box with its finished text and answers
// message boxes from a script (kIdOk once the script is used up, unless told otherwise).
// The session's dialogs answer from scripts of their own (kIdCancel when unscripted), the
// progress dialog runs its job to the end or cancels it when a chosen file starts, and the
// frame's notifications are recorded. Boxes may come from a worker thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/strings.h"
#include "engine/password.h"
#include "session/file_enum.h"
#include "session/password_manager.h"
#include "session/user_interface.h"

class ScriptedUserInterface : public IUserInterface {
  public:
    enum class Kind { kMessage, kError, kErrorText };

    struct Box {
        Kind kind;
        uint32_t stringId;  // 0 for a finished text
        uint32_t style;
        std::string text;
    };

    explicit ScriptedUserInterface(uint16_t language = kLangEnglish) : language_(language) {}

    // Answers of the coming message boxes, in order.
    void Script(std::initializer_list<int> answers) { answers_.insert(answers_.end(), answers); }
    void SetDefaultAnswer(int answer) { defaultAnswer_ = answer; }
    // Called with the string id of every question or information box before it is answered
    // (a test changes the world there, as the user would before pressing a button).
    void SetBoxHook(std::function<void(uint32_t stringId)> hook) { boxHook_ = std::move(hook); }

    int MessageBox(uint32_t stringId, uint32_t style,
                   std::span<const zkplat::FmtArg> args) override {
        if (boxHook_) boxHook_(stringId);
        std::lock_guard guard(lock_);
        boxes_.push_back({Kind::kMessage, stringId, style, Text(stringId, args)});
        if (answers_.empty()) return defaultAnswer_;
        const int answer = answers_.front();
        answers_.pop_front();
        return answer;
    }

    void ErrorBox(uint32_t stringId, std::span<const zkplat::FmtArg> args) override {
        std::lock_guard guard(lock_);
        boxes_.push_back({Kind::kError, stringId, kMbIconExclamation, Text(stringId, args)});
    }

    void ErrorBoxText(std::string_view text) override {
        std::lock_guard guard(lock_);
        boxes_.push_back({Kind::kErrorText, 0, kMbIconExclamation, std::string(text)});
    }

    const std::vector<Box>& boxes() const { return boxes_; }
    void Clear() { boxes_.clear(); }

    // The string ids of the boxes shown, in order.
    std::vector<uint32_t> BoxIds() const {
        std::lock_guard guard(lock_);
        std::vector<uint32_t> ids;
        for (const Box& box : boxes_) ids.push_back(box.stringId);
        return ids;
    }

    // ---- Dialogs.

    // The next Add Files dialog answers result with these files and password.
    void ScriptAddFiles(int result, std::vector<FileEntry> files, std::string password) {
        addFiles_ = AddFilesAnswer{result, std::move(files), std::move(password)};
    }
    // The next Decrypt Files dialog answers result with destination. A password is tried as
    // the dialog tries it: when it opens one of the files, it is remembered and given to the
    // engine's password list.
    void ScriptDecryptFiles(int result, std::string destination, std::string password = {}) {
        decryptFiles_ = DecryptFilesAnswer{result, std::move(destination), std::move(password)};
    }
    // The next Enter Password dialog answers result, after trying password as above.
    void ScriptEnterPassword(int result, std::string password = {}) {
        enterPassword_ = EnterPasswordAnswer{result, std::move(password)};
    }
    // The next Select Password dialog answers result with password.
    void ScriptSelectPassword(int result, std::string password) {
        selectPassword_ = SelectPasswordAnswer{result, std::move(password)};
    }
    // Progress runs cancel when the file with this 0-based index starts.
    void CancelProgressAtFile(std::optional<uint32_t> index) { cancelAt_ = index; }
    // Called on the worker thread at the first byte report of each progress run (a test
    // changes the world there while the run's file is being written).
    void SetByteProgressHook(std::function<void()> hook) { byteHook_ = std::move(hook); }

    // The dialogs shown, by name ("AddFiles", "DecryptFiles", "EnterPassword",
    // "SelectPassword"), in order.
    const std::vector<std::string>& dialogs() const { return dialogs_; }

    int AddFilesDialog(std::string& lastAddFolder, std::vector<FileEntry>* files,
                       std::string* password) override {
        (void)lastAddFolder;
        dialogs_.push_back("AddFiles");
        if (!addFiles_) return kIdCancel;
        const AddFilesAnswer answer = std::move(*addFiles_);
        addFiles_.reset();
        *files = answer.files;
        *password = answer.password;
        return answer.result;
    }

    int DecryptFilesDialog(std::span<const FileEntry> files, std::string& lastDecryptFolder,
                           std::vector<std::string>& rememberedPasswords,
                           std::string* destination) override {
        dialogs_.push_back("DecryptFiles");
        decryptFilesGiven_.assign(files.begin(), files.end());
        if (!decryptFiles_) return kIdCancel;
        const DecryptFilesAnswer answer = std::move(*decryptFiles_);
        decryptFiles_.reset();
        TryPassword(files, answer.password, rememberedPasswords);
        *destination = answer.destination;
        lastDecryptFolder = answer.destination;
        return answer.result;
    }

    int EnterPasswordDialog(std::span<const FileEntry> files,
                            std::vector<std::string>& rememberedPasswords) override {
        dialogs_.push_back("EnterPassword");
        if (!enterPassword_) return kIdCancel;
        const EnterPasswordAnswer answer = std::move(*enterPassword_);
        enterPassword_.reset();
        TryPassword(files, answer.password, rememberedPasswords);
        return answer.result;
    }

    int SelectPasswordDialog(std::string* password) override {
        dialogs_.push_back("SelectPassword");
        if (!selectPassword_) return kIdCancel;
        const SelectPasswordAnswer answer = std::move(*selectPassword_);
        selectPassword_.reset();
        *password = answer.password;
        return answer.result;
    }

    // The files the last Decrypt Files dialog was given.
    const std::vector<FileEntry>& decryptFilesGiven() const { return decryptFilesGiven_; }

    // ---- Progress.

    struct ProgressRecord {
        uint32_t titleId = 0;
        uint32_t count = 0;
        std::vector<std::string> files;  // SetCurrentFile names, in order
        std::vector<uint32_t> indices;
        uint32_t byteReports = 0;  // engine ProgressRoutine calls
        bool cancelled = false;
    };

    int RunWithProgress(IProgressJob& job, uint32_t titleId, uint32_t count) override {
        struct Report : IProgressReport {
            ProgressRecord* record;
            std::mutex* lock;
            std::condition_variable* cv;
            std::optional<uint32_t> cancelAt;
            bool cancelled = false;
            bool done = false;
            std::function<void()> byteHook;
            uint32_t ProgressRoutine(uint32_t, uint32_t, uint32_t, uint32_t, const char*) override {
                bool first = false;
                {
                    std::lock_guard guard(*lock);
                    first = ++record->byteReports == 1;
                }
                if (first && byteHook) byteHook();
                std::lock_guard guard(*lock);
                return cancelled ? 1 : 0;
            }
            void SetCurrentFile(const std::string& name, uint32_t index) override {
                std::lock_guard guard(*lock);
                record->files.push_back(name);
                record->indices.push_back(index);
                if (cancelAt && index == *cancelAt) {
                    cancelled = true;
                    cv->notify_all();
                }
            }
            bool IsCancelled() const override {
                std::lock_guard guard(*lock);
                return cancelled;
            }
        };
        ProgressRecord record{titleId, count, {}, {}, 0, false};
        std::mutex lock;
        std::condition_variable cv;
        Report report;
        report.record = &record;
        report.lock = &lock;
        report.cv = &cv;
        report.cancelAt = cancelAt_;
        report.byteHook = byteHook_;
        job.Start(report, [&] {
            std::lock_guard guard(lock);
            report.done = true;
            cv.notify_all();
        });
        bool cancelled = false;
        {
            std::unique_lock wait(lock);
            cv.wait(wait, [&] { return report.done || report.cancelled; });
            // The user pressed Cancel, even when the worker ended meanwhile.
            cancelled = report.cancelled;
        }
        // After Close the worker reports nothing more to report (taken without our lock:
        // the worker may be reporting right now).
        job.Close(cancelled);
        std::lock_guard guard(lock);
        record.cancelled = cancelled;
        runs_.push_back(record);
        return cancelled ? kIdCancel : kIdOk;
    }

    const std::deque<ProgressRecord>& progressRuns() const { return runs_; }

    // ---- Notifications.

    void OnChangedCopies(std::vector<ChangedCopy> changed) override {
        std::lock_guard guard(lock_);
        changedCopies_.push_back(std::move(changed));
        notified_.notify_all();
    }
    void OnCopyWrittenBack(const std::string& copyPath, const std::string& originalPath) override {
        std::lock_guard guard(lock_);
        writtenBack_.push_back(copyPath + "|" + originalPath);
    }
    // Waits until the watcher has reported changed copies count times in all.
    bool WaitForChangedCopies(size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock wait(lock_);
        return notified_.wait_for(wait, timeout, [&] { return changedCopies_.size() >= count; });
    }
    std::vector<std::vector<ChangedCopy>> changedCopies() const {
        std::lock_guard guard(lock_);
        return changedCopies_;
    }
    std::vector<std::string> writtenBack() const {
        std::lock_guard guard(lock_);
        return writtenBack_;
    }

  private:
    std::string Text(uint32_t stringId, std::span<const zkplat::FmtArg> args) const {
        return zkplat::WinFormatV(LoadResString(stringId, language_), args);
    }

    // The dialogs' password check: the password is remembered and given to the engine when
    // it verifies against one of the files.
    static void TryPassword(std::span<const FileEntry> files, const std::string& password,
                            std::vector<std::string>& rememberedPasswords) {
        if (password.empty()) return;
        bool opened = false;
        EnumFiles(std::vector<FileEntry>(files.begin(), files.end()), nullptr,
                  [&](const std::string& path, const FileAttributeData& data, void*) {
                      if ((data.attributes & 0x10) != 0) return kEnumContinue;
                      opened = CPasswordManager::VerifyPasswordForFile(path, password.c_str());
                      return opened ? kEnumStop : kEnumContinue;
                  });
        if (opened) {
            rememberedPasswords.push_back(password);
            zkafe::AddPassword(password.c_str());
        }
    }

    struct AddFilesAnswer {
        int result;
        std::vector<FileEntry> files;
        std::string password;
    };
    struct DecryptFilesAnswer {
        int result;
        std::string destination;
        std::string password;
    };
    struct EnterPasswordAnswer {
        int result;
        std::string password;
    };
    struct SelectPasswordAnswer {
        int result;
        std::string password;
    };

    mutable std::mutex lock_;
    std::condition_variable notified_;
    std::function<void(uint32_t)> boxHook_;
    std::optional<AddFilesAnswer> addFiles_;
    std::optional<DecryptFilesAnswer> decryptFiles_;
    std::optional<EnterPasswordAnswer> enterPassword_;
    std::optional<SelectPasswordAnswer> selectPassword_;
    std::optional<uint32_t> cancelAt_;
    std::function<void()> byteHook_;
    std::vector<std::string> dialogs_;
    std::vector<FileEntry> decryptFilesGiven_;
    std::deque<ProgressRecord> runs_;
    std::vector<std::vector<ChangedCopy>> changedCopies_;
    std::vector<std::string> writtenBack_;
    uint16_t language_;
    std::deque<int> answers_;
    int defaultAnswer_ = kIdOk;
    std::vector<Box> boxes_;
};
