/*
 * Joins the 32-bit halves into 64-bit figures: high 1 and low 2 give 4294967298.
 */
#include "support/recording_progress.h"

namespace zkafe::test {

uint32_t RecordingProgress::ProgressRoutine(uint32_t totalLow, uint32_t totalHigh, uint32_t doneLow,
                                            uint32_t doneHigh, const char* name) {
    calls.push_back({static_cast<uint64_t>(totalHigh) << 32 | totalLow,
                     static_cast<uint64_t>(doneHigh) << 32 | doneLow, name != nullptr ? name : ""});
    // The call is already stored, so size() is its number: with cancelAt_ 3, calls 1 and 2 return
    // 0.
    return cancelAt_ != 0 && calls.size() >= cancelAt_ ? 1 : 0;
}

}  // namespace zkafe::test
