// An error sink for tests that keeps the engine's support reports.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/interfaces.h"

namespace zkafe::test {

struct SinkEntry {
    std::string file;
    uint32_t line = 0;
    uint32_t status = 0;
    std::string message;
};

class RecordingSink : public IErrorSink {
  public:
    std::vector<SinkEntry> entries;

    void OnError(const char* file, uint32_t line, uint32_t status, const char* message) override;
    // The reports' messages in order.
    std::vector<std::string> Messages() const;
};

}  // namespace zkafe::test
