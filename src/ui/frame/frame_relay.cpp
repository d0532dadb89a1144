#include "ui/frame/frame_relay.h"

#include <QThread>
#include <utility>

#include "ui/frame/main_frame.h"

void CFrameRelay::SetFrame(CMainFrame* frame) {
    std::lock_guard guard(lock_);
    frame_ = frame;
}

int CFrameRelay::MessageBox(uint32_t stringId, uint32_t style,
                            std::span<const zkplat::FmtArg> args) {
    // Boxes only on the window's own thread: a worker waiting for a box would hold the
    // relay against the window's SetFrame.
    std::lock_guard guard(lock_);
    if (frame_ == nullptr || QThread::currentThread() != frame_->thread()) return kIdCancel;
    return frame_->MessageBox(stringId, style, args);
}

void CFrameRelay::ErrorBox(uint32_t stringId, std::span<const zkplat::FmtArg> args) {
    std::lock_guard guard(lock_);
    if (frame_ != nullptr && QThread::currentThread() == frame_->thread()) {
        frame_->ErrorBox(stringId, args);
    }
}

void CFrameRelay::ErrorBoxText(std::string_view text) {
    std::lock_guard guard(lock_);
    if (frame_ != nullptr && QThread::currentThread() == frame_->thread()) {
        frame_->ErrorBoxText(text);
    }
}

void CFrameRelay::OnChangedCopies(std::vector<ChangedCopy> changed) {
    std::lock_guard guard(lock_);
    if (frame_ != nullptr) frame_->OnChangedCopies(std::move(changed));
}

void CFrameRelay::OnCopyWrittenBack(const std::string& copyPath, const std::string& originalPath) {
    std::lock_guard guard(lock_);
    if (frame_ != nullptr) frame_->OnCopyWrittenBack(copyPath, originalPath);
}

void CFrameRelay::OnWatchLost(const std::string& folder) {
    std::lock_guard guard(lock_);
    if (frame_ != nullptr) frame_->OnWatchLost(folder);
}
