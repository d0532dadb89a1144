// The error boxes of one job's worker, held until the job ends and then shown together: a
// batch that fails on many files shows one box that lists them (the box's text scrolls),
// never a modal box per file the user has to press away one by one. Each failed write carries
// its reason: the system's words for the error the worker's thread had when it reported it,
// "the drive was disconnected or its driver stopped" when the window's drive no longer
// answers. A drive that went away also ends the job at once. Every question and dialog goes
// straight to the interface it wraps.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "session/user_interface.h"

class CBatchErrors : public IUserInterface {
  public:
    // language: of the string table the texts are taken from; driveRoot: the drive whose
    // loss ends the job (empty: none); cancel: ends the job (called once, on the worker).
    CBatchErrors(IUserInterface& ui, uint16_t language, std::string driveRoot,
                 std::function<void()> cancel);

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
    void OnChangedCopies(std::vector<ChangedCopy> changed) override;
    void OnCopyWrittenBack(const std::string& copyPath, const std::string& originalPath) override;
    void OnWatchLost(const std::string& folder) override;

    // Shows what was held: one failure as it came (its own box, with its reason when one is
    // known), several in one box, one paragraph each; the failures after the drive went away
    // as one line with their count. Then nothing is held.
    void Show();
    size_t Held() const;

  private:
    struct Entry {
        uint32_t stringId = 0;            // 0 for a finished text
        std::deque<std::string> strings;  // the string arguments, owned
        std::vector<zkplat::FmtArg> args;
        std::string text;
        std::string reason;
        bool driveGone = false;
    };
    void Hold(std::unique_ptr<Entry> entry);

    IUserInterface& ui_;
    uint16_t language_;
    std::string driveRoot_;
    std::function<void()> cancel_;
    mutable std::mutex lock_;
    std::vector<std::unique_ptr<Entry>> entries_;
    bool cancelled_ = false;
};
