// A progress sink for tests that keeps every call and can ask the operation to stop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/interfaces.h"

namespace zkafe::test {

// Records every call and answers 1 (stop) from call number `cancelAtCall` on (0: never).
class RecordingProgress : public IProgressSink {
  public:
    struct Call {
        uint64_t total = 0;
        uint64_t done = 0;
        std::string name;
    };

    explicit RecordingProgress(size_t cancelAtCall = 0) : cancelAt_(cancelAtCall) {}
    uint32_t ProgressRoutine(uint32_t totalLow, uint32_t totalHigh, uint32_t doneLow,
                             uint32_t doneHigh, const char* name) override;

    // The figures of the last call; 0 before the first.
    uint64_t LastTotal() const { return calls.empty() ? 0 : calls.back().total; }
    uint64_t LastDone() const { return calls.empty() ? 0 : calls.back().done; }

    std::vector<Call> calls;

  private:
    size_t cancelAt_;
};

}  // namespace zkafe::test
