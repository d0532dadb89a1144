// The gate between the steps of a run over many files and the commits of its batch.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace vvcli {

// Steps share the gate and a commit of the batch has it alone. A commit asked for goes
// first: no step starts while one waits, so that it begins once the steps under way end. (A
// gate that lets steps in while a commit waits keeps it waiting for as long as steps
// overlap: the threads that asked for it then sit idle, and the batch grows past its
// bound meanwhile.)
class CommitGate {
  public:
    class Step {
      public:
        explicit Step(CommitGate& gate) : gate_(gate) {
            std::unique_lock guard(gate_.mutex_);
            gate_.changed_.wait(guard, [&] { return !gate_.committing_; });
            ++gate_.steps_;
        }
        ~Step() {
            const std::lock_guard guard(gate_.mutex_);
            if (--gate_.steps_ == 0 && gate_.committing_) gate_.changed_.notify_all();
        }
        Step(const Step&) = delete;
        Step& operator=(const Step&) = delete;

      private:
        CommitGate& gate_;
    };

    // Runs commit alone once the steps under way end. With wait false, a thread that finds a
    // commit asked for already leaves it to that one and returns at once.
    template <class Commit>
    void Alone(bool wait, Commit&& commit) {
        std::unique_lock guard(mutex_);
        if (committing_ && !wait) return;
        changed_.wait(guard, [&] { return !committing_; });
        committing_ = true;
        changed_.wait(guard, [&] { return steps_ == 0; });
        guard.unlock();
        struct Reopen {
            CommitGate& gate;
            ~Reopen() {
                const std::lock_guard again(gate.mutex_);
                gate.committing_ = false;
                gate.changed_.notify_all();
            }
        } reopen{*this};
        commit();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t steps_ = 0;
    bool committing_ = false;
};

}  // namespace vvcli
