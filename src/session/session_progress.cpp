// The progress run of the cipher session's jobs: the job's worker on a thread of its own
// under the modal progress dialog, and the cancel event that the dialog's Cancel signals
// and the workers test.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "app/agent.h"
#include "app/log.h"
#include "platform/text.h"
#include "session/session.h"
#include "session/session_internal.h"

using namespace session_detail;

namespace {

// The job as the progress dialog sees it, and the progress the worker sees. The worker
// thread exists before the dialog and waits for Start. Everything the worker reports goes
// to the dialog's progress only while the dialog runs: once the dialog has returned, the
// dialog's objects may be gone, so the worker then gets the final cancelled state and its
// reports go nowhere.
class ProgressRun final : public IProgressJob, public IProgressReport {
  public:
    void Start(IProgressReport& progress, std::function<void()> finished) override {
        std::lock_guard guard(lock_);
        if (state_ != State::kWaiting) return;
        target_ = &progress;
        finished_ = std::move(finished);
        state_ = State::kRunning;
        cv_.notify_all();
    }

    // The worker thread: waits until the dialog starts the job; false when it never will.
    bool WaitForStart() {
        std::unique_lock guard(lock_);
        cv_.wait(guard, [&] { return state_ != State::kWaiting; });
        return state_ == State::kRunning;
    }

    // The dialog closes (and the session again once the dialog has returned).
    void Close(bool cancelled) override {
        std::lock_guard guard(lock_);
        if (state_ == State::kWaiting) state_ = State::kAborted;
        cancelled_ = cancelled;
        target_ = nullptr;
        finished_ = nullptr;
        cv_.notify_all();
    }

    // The worker thread, after the worker returned: lets the dialog close.
    void Finished() {
        std::lock_guard guard(lock_);
        if (finished_) finished_();
        finished_ = nullptr;
    }

    uint32_t ProgressRoutine(uint32_t totalLow, uint32_t totalHigh, uint32_t doneLow,
                             uint32_t doneHigh, const char* name) override {
        std::lock_guard guard(lock_);
        if (target_ != nullptr) {
            return target_->ProgressRoutine(totalLow, totalHigh, doneLow, doneHigh, name);
        }
        return cancelled_ ? 1 : 0;
    }
    void SetCurrentFile(const std::string& name, uint32_t index) override {
        std::lock_guard guard(lock_);
        if (target_ != nullptr) target_->SetCurrentFile(name, index);
    }
    bool IsCancelled() const override {
        std::lock_guard guard(lock_);
        return target_ != nullptr ? target_->IsCancelled() : cancelled_;
    }

  private:
    enum class State { kWaiting, kRunning, kAborted };
    mutable std::mutex lock_;
    std::condition_variable cv_;
    State state_ = State::kWaiting;
    IProgressReport* target_ = nullptr;
    std::function<void()> finished_;
    bool cancelled_ = false;
};

}  // namespace

CVEVarariSession::Job::~Job() {
    zkplat::SecureZero(password.data(), password.size());
}

void CVEVarariSession::SignalCancel() {
    if (cancelEvent_ < 0) return;
    const uint64_t one = 1;
    ssize_t written;
    do {
        written = ::write(cancelEvent_, &one, sizeof one);
    } while (written < 0 && errno == EINTR);
}

bool CVEVarariSession::TestCancel() {
    if (cancelEvent_ < 0) return false;
    uint64_t value = 0;
    ssize_t got;
    do {
        got = ::read(cancelEvent_, &value, sizeof value);
    } while (got < 0 && errno == EINTR);
    return got == static_cast<ssize_t>(sizeof value) && value != 0;
}

bool CVEVarariSession::RunWithProgress(IUserInterface& ui, Job& job, uint32_t titleId,
                                       uint32_t count) {
    // A cancel that came after the previous job had ended would otherwise stop this one at
    // its first file.
    TestCancel();
    ProgressRun run;
    job.progress = &run;
    std::thread worker;
    std::atomic<bool> ended{false};
    try {
        worker = std::thread([&run, &job, &ui, &ended] {
            // Set last, once everything of the worker is done.
            struct Ended {
                std::atomic<bool>& flag;
                ~Ended() { flag.store(true); }
            } mark{ended};
            // The worker's own unit of work, from its start until it has told the dialog
            // that it ended.
            OperationScope agentScope;
            if (!run.WaitForStart()) return;
            try {
                if (job.worker) job.worker(job, ui);
            } catch (...) {
                theLog.Write(kTagError, 1,
                             "[CVEVarariSession::RunWithProgress]* The worker ended on an "
                             "exception\n");
            }
            run.Finished();
        });
    } catch (const std::system_error&) {
        job.progress = nullptr;
        return false;
    }
    int result = kIdCancel;
    try {
        result = ui.RunWithProgress(run, titleId, count);
    } catch (...) {
        result = kIdCancel;
    }
    run.Close(result == kIdCancel);
    if (result == kIdCancel) SignalCancel();
    // The worker may be asking a question right now: the interface answers it while waiting.
    ui.WaitForWorker([&ended] { return ended.load(); });
    worker.join();
    job.progress = nullptr;
    return true;
}
