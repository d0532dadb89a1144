#include "session/batch_errors.h"

#include <utility>

#include "app/strings.h"
#include "platform/mounts.h"
#include "platform/winerror.h"
#include "platform/winformat.h"
#include "session/session.h"
#include "session/transfer_copies.h"

CBatchErrors::CBatchErrors(IUserInterface& ui, uint16_t language, std::string driveRoot,
                           std::function<void()> cancel)
    : ui_(ui), language_(language), driveRoot_(std::move(driveRoot)), cancel_(std::move(cancel)) {}

int CBatchErrors::MessageBox(uint32_t stringId, uint32_t style,
                             std::span<const zkplat::FmtArg> args) {
    return ui_.MessageBox(stringId, style, args);
}

namespace {

// The boxes that report a failed file operation, whose cause is the error the worker's
// thread has right then; other boxes (a refused name, a file in use) tell their cause
// themselves, and a stale error would only mislead there.
bool ReportsAFailedWrite(uint32_t stringId) {
    return stringId == kIdsEncryptFailed || stringId == kIdsDecryptFailed ||
           stringId == kIdsWriteBackFailed || stringId == kIdsCouldNotCreateTempFolder ||
           stringId == kIdsCannotCreateTempFile;
}

}  // namespace

void CBatchErrors::ErrorBox(uint32_t stringId, std::span<const zkplat::FmtArg> args) {
    auto entry = std::make_unique<Entry>();
    entry->stringId = stringId;
    for (const zkplat::FmtArg& arg : args) {
        if (arg.kind() == zkplat::FmtArg::Kind::kString) {
            entry->strings.emplace_back(arg.AsString());
            entry->args.emplace_back(std::string_view(entry->strings.back()));
        } else {
            entry->args.push_back(arg);
        }
    }
    entry->text = zkplat::WinFormatV(LoadResString(stringId, language_), entry->args);
    Hold(std::move(entry));
}

void CBatchErrors::ErrorBoxText(std::string_view text) {
    auto entry = std::make_unique<Entry>();
    entry->text = std::string(text);
    Hold(std::move(entry));
}

void CBatchErrors::Hold(std::unique_ptr<Entry> entry) {
    // Read on the worker's thread, right after the failure it reports.
    const uint32_t code = zkplat::GetLastError();
    if (!driveRoot_.empty() && !zkplat::DriveAnswers(driveRoot_)) {
        entry->driveGone = true;
        entry->reason = zkplat::kDriveGoneText;
    } else if (code != 0 && ReportsAFailedWrite(entry->stringId)) {
        const std::string text = zkplat::Win32ErrorText(code);
        if (text != "Unknown error") entry->reason = text;
    }
    bool cancel = false;
    {
        std::lock_guard guard(lock_);
        cancel = entry->driveGone && !cancelled_;
        cancelled_ = cancelled_ || cancel;
        entries_.push_back(std::move(entry));
    }
    if (cancel && cancel_) cancel_();
}

size_t CBatchErrors::Held() const {
    std::lock_guard guard(lock_);
    return entries_.size();
}

void CBatchErrors::Show() {
    std::vector<std::unique_ptr<Entry>> entries;
    {
        std::lock_guard guard(lock_);
        entries.swap(entries_);
    }
    if (entries.empty()) return;
    const auto withReason = [](const Entry& e) {
        return e.reason.empty() ? e.text : e.text + "\n(" + e.reason + ")";
    };
    if (entries.size() == 1) {
        const Entry& only = *entries.front();
        if (only.reason.empty() && only.stringId != 0) {
            ui_.ErrorBox(only.stringId, only.args);
        } else {
            ui_.ErrorBoxText(withReason(only));
        }
        return;
    }
    std::string text;
    size_t gone = 0;
    for (const auto& entry : entries) {
        if (entry->driveGone) {
            ++gone;
            continue;
        }
        if (!text.empty()) text += "\n\n";
        text += withReason(*entry);
    }
    if (gone > 0) {
        if (!text.empty()) text += "\n\n";
        text += std::string(zkplat::kDriveGoneText) + ": " + std::to_string(gone) +
                " files not written";
    }
    ui_.ErrorBoxText(text);
}

int CBatchErrors::AddFilesDialog(std::string& lastAddFolder, std::vector<FileEntry>* files,
                                 std::string* password) {
    return ui_.AddFilesDialog(lastAddFolder, files, password);
}

int CBatchErrors::DecryptFilesDialog(std::span<const FileEntry> files,
                                     std::string& lastDecryptFolder,
                                     std::vector<std::string>& rememberedPasswords,
                                     std::string* destination) {
    return ui_.DecryptFilesDialog(files, lastDecryptFolder, rememberedPasswords, destination);
}

int CBatchErrors::EnterPasswordDialog(std::span<const FileEntry> files,
                                      std::vector<std::string>& rememberedPasswords) {
    return ui_.EnterPasswordDialog(files, rememberedPasswords);
}

int CBatchErrors::SelectPasswordDialog(std::string* password) {
    return ui_.SelectPasswordDialog(password);
}

int CBatchErrors::RunWithProgress(IProgressJob& job, uint32_t titleId, uint32_t count) {
    return ui_.RunWithProgress(job, titleId, count);
}

void CBatchErrors::WaitForWorker(const std::function<bool()>& ended) {
    ui_.WaitForWorker(ended);
}

void CBatchErrors::OnChangedCopies(std::vector<ChangedCopy> changed) {
    ui_.OnChangedCopies(std::move(changed));
}

void CBatchErrors::OnCopyWrittenBack(const std::string& copyPath, const std::string& originalPath) {
    ui_.OnCopyWrittenBack(copyPath, originalPath);
}

void CBatchErrors::OnWatchLost(const std::string& folder) {
    ui_.OnWatchLost(folder);
}
