// The worker pool of the data paths.
#include "engine/unit_pool.h"

#include <sched.h>

#include <algorithm>
#include <limits>
#include <new>
#include <system_error>

namespace zkafe {

unsigned UnitPool::UsableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
    return std::max(std::thread::hardware_concurrency(), 1u);
}

unsigned UnitPool::DefaultWorkers() {
    // More threads than the process may run at once would only take turns.
    const unsigned cores = UsableCores();
    // The caller's thread works too: one worker fewer than the cores it may use.
    return std::clamp(cores, 1u, kMaxWorkers + 1) - 1;
}

unsigned UnitPool::WorkersFor(uint64_t units) {
    if (units < kMinParallelUnits) return 0;
    return static_cast<unsigned>(std::min<uint64_t>(DefaultWorkers(), units / 64));
}

UnitPool::UnitPool(AfeDataContext* caller, unsigned workers)
    : caller_(caller), wanted_(std::min(workers, kMaxWorkers)) {}

UnitPool::~UnitPool() {
    {
        // A batch still running uses buffers of the caller: it ends before anything goes.
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return finished_ == parts_ || threads_.empty(); });
        stop_ = true;
    }
    work_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

void UnitPool::StartWorkers() {
    started_ = true;
    if (wanted_ == 0) return;
    // Without a keyed caller context the workers get none: their tasks carry their own.
    const bool keyed = caller_ != nullptr && caller_->info != nullptr;
    const uint32_t size = keyed ? AfeDataContextSize(caller_->info) : 0;
    try {
        contexts_.reserve(wanted_);
        threads_.reserve(wanted_);
        for (unsigned i = 0; i < wanted_; ++i) {
            std::unique_ptr<AfeDataContext> context;
            if (keyed) {
                context = std::make_unique<AfeDataContext>();
                // A context that cannot be keyed leaves the pool a worker short.
                if (!AfeInitDataContext(caller_->info, context.get(), size)) break;
            }
            AfeDataContext* raw = context.get();
            contexts_.push_back(std::move(context));
            try {
                threads_.emplace_back(&UnitPool::WorkerLoop, this, raw);
            } catch (const std::system_error&) {
                contexts_.pop_back();
                break;
            }
        }
    } catch (const std::bad_alloc&) {
        // Fewer workers (or none): the caller's thread takes what they leave.
        contexts_.resize(threads_.size());
    }
}

void UnitPool::Start(size_t parts, Task task) {
    if (!started_) StartWorkers();
    {
        std::lock_guard lock(mutex_);
        task_ = std::move(task);
        parts_ = parts;
        next_ = 0;
        finished_ = 0;
    }
    if (!threads_.empty()) work_.notify_all();
}

void UnitPool::Wait() {
    std::unique_lock lock(mutex_);
    RunParts(lock, caller_);
    done_.wait(lock, [this] { return finished_ == parts_; });
}

void UnitPool::RunParts(std::unique_lock<std::mutex>& lock, AfeDataContext* context) {
    while (next_ < parts_) {
        const size_t part = next_++;
        // The task stays in place until every part of its batch has finished.
        const Task& task = task_;
        lock.unlock();
        task(context, part);
        lock.lock();
        if (++finished_ == parts_) done_.notify_all();
    }
}

void UnitPool::WorkerLoop(AfeDataContext* context) {
    std::unique_lock lock(mutex_);
    for (;;) {
        work_.wait(lock, [this] { return stop_ || next_ < parts_; });
        if (stop_) return;
        RunParts(lock, context);
    }
}

uint32_t UnitPool::RunUnits(bool encrypt, const uint8_t* input, uint8_t* output, size_t units,
                            uint32_t unitSize, size_t* failedUnit) {
    if (units == 0) return 0;
    if (!started_) StartWorkers();
    // A few parts per thread keep the threads busy when some run slower.
    const size_t parts = std::min(units, static_cast<size_t>(Parallelism()) * 4);
    const size_t perPart = (units + parts - 1) / parts;
    const size_t used = (units + perPart - 1) / perPart;
    struct Failure {
        size_t unit = std::numeric_limits<size_t>::max();
        uint32_t status = 0;
    };
    std::vector<Failure> failures(used);
    Start(used, [&](AfeDataContext* context, size_t part) {
        const size_t first = part * perPart;
        const size_t count = std::min(units, first + perPart) - first;
        const size_t at = first * unitSize;
        size_t failed = 0;
        const uint32_t status =
            encrypt ? AFE_EncryptUnits(context, input + at, output + at, count, unitSize, &failed)
                    : AFE_DecryptUnits(context, input + at, output + at, count, unitSize, &failed);
        if (status != 0) failures[part] = {first + failed, status};
    });
    Wait();
    for (const Failure& failure : failures) {
        if (failure.status != 0) {
            if (failedUnit != nullptr) *failedUnit = failure.unit;
            return failure.status;
        }
    }
    return 0;
}

uint32_t UnitPool::EncryptUnits(const uint8_t* input, uint8_t* output, size_t units,
                                uint32_t unitSize, size_t* failedUnit) {
    return RunUnits(true, input, output, units, unitSize, failedUnit);
}

uint32_t UnitPool::DecryptUnits(const uint8_t* input, uint8_t* output, size_t units,
                                uint32_t unitSize, size_t* failedUnit) {
    return RunUnits(false, input, output, units, unitSize, failedUnit);
}

}  // namespace zkafe
