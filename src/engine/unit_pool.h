// A bounded pool of worker threads that both container formats use to encrypt and decrypt
// independent data units in parallel. Contexts are never shared between threads: every
// worker keys its own AfeDataContext from the operation's AfeStreamCipherInfo, and the
// calling thread keeps using its own. The pool lives for one file operation; its threads
// start on the first batch, so an operation that never hands it one starts none.
//
// Work is a batch of parts: Start hands the parts to the workers and returns at once, so
// the caller can write the previous batch meanwhile; Wait takes the parts still unclaimed
// on the caller's thread and returns when every part is done.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/cipher.h"

namespace zkafe {

class UnitPool {
  public:
    // One part of a batch, run with the context of the thread that runs it.
    using Task = std::function<void(AfeDataContext* context, size_t part)>;

    // The most workers a pool starts, whatever the machine.
    static constexpr unsigned kMaxWorkers = 8;

    // Files of fewer units are worked through on the caller's thread alone: starting
    // threads would cost more than they save.
    static constexpr uint64_t kMinParallelUnits = 256;

    // `caller` is the calling thread's keyed context (its info keys the workers' contexts
    // and must outlive the pool); with none, every task is given a null context and keeps
    // its cipher state itself. At most kMaxWorkers workers; 0 makes a pool whose batches run
    // on the caller's thread in Wait.
    UnitPool(AfeDataContext* caller, unsigned workers);
    ~UnitPool();
    UnitPool(const UnitPool&) = delete;
    UnitPool& operator=(const UnitPool&) = delete;

    // The threads a batch is spread over, the caller's included (at least 1): before the
    // first batch, as many as the pool will try to start.
    unsigned Parallelism() const {
        return static_cast<unsigned>(started_ ? threads_.size() : wanted_) + 1;
    }

    // Hands parts 0 .. parts-1 to the workers. The previous batch must have been waited
    // for. Starts the workers first when there are none yet; where no thread can be made,
    // every part is left for Wait.
    void Start(size_t parts, Task task);
    // Runs the parts no worker has claimed on the calling thread and returns when all the
    // parts of the batch are done.
    void Wait();

    // Runs AFE_EncryptData or AFE_DecryptData over `units` units of unitSize bytes (in
    // place when input == output), spread over the pool, and waits. 0 when every unit
    // succeeded; otherwise the status of the first unit (in file order) that failed, whose
    // index goes to *failedUnit.
    uint32_t EncryptUnits(const uint8_t* input, uint8_t* output, size_t units, uint32_t unitSize,
                          size_t* failedUnit);
    uint32_t DecryptUnits(const uint8_t* input, uint8_t* output, size_t units, uint32_t unitSize,
                          size_t* failedUnit);

    // The processors this process may run on (its affinity mask, as taskset or a container
    // limits it; all of the machine's where the mask cannot be read), at least 1.
    static unsigned UsableCores();
    // The number of workers (besides the caller) for this machine: its usable cores less
    // one, at most kMaxWorkers.
    static unsigned DefaultWorkers();
    // The workers a job of that many units deserves: none below kMinParallelUnits, and no
    // more than one per 64 units.
    static unsigned WorkersFor(uint64_t units);

  private:
    void StartWorkers();
    void WorkerLoop(AfeDataContext* context);
    // Claims and runs unclaimed parts of the current batch; `lock` is held on entry and exit.
    void RunParts(std::unique_lock<std::mutex>& lock, AfeDataContext* context);
    uint32_t RunUnits(bool encrypt, const uint8_t* input, uint8_t* output, size_t units,
                      uint32_t unitSize, size_t* failedUnit);

    AfeDataContext* caller_;
    unsigned wanted_;
    bool started_ = false;
    std::vector<std::unique_ptr<AfeDataContext>> contexts_;
    std::vector<std::thread> threads_;

    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable done_;
    Task task_;
    size_t parts_ = 0;
    size_t next_ = 0;
    size_t finished_ = 0;
    bool stop_ = false;
};

}  // namespace zkafe
