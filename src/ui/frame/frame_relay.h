// The window as the session's frame from start-up on: the re-encryption watcher starts
// before the window exists, so its notifications go through this relay, which hands them
// to the window once it is set and drops them before and after. Boxes pass only on the
// window's own thread.
#pragma once

#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "session/user_interface.h"

class CMainFrame;

class CFrameRelay : public IUserInterface {
  public:
    void SetFrame(CMainFrame* frame);

    int MessageBox(uint32_t stringId, uint32_t style,
                   std::span<const zkplat::FmtArg> args) override;
    void ErrorBox(uint32_t stringId, std::span<const zkplat::FmtArg> args) override;
    void ErrorBoxText(std::string_view text) override;
    void OnChangedCopies(std::vector<ChangedCopy> changed) override;
    void OnCopyWrittenBack(const std::string& copyPath, const std::string& originalPath) override;
    void OnWatchLost(const std::string& folder) override;

  private:
    std::mutex lock_;
    CMainFrame* frame_ = nullptr;
};
