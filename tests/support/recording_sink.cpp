/*
 * Copies each report into entries, with null strings stored as empty ones, so a test can inspect
 * them after the caller's buffers are gone.
 */
#include "support/recording_sink.h"

namespace zkafe::test {

void RecordingSink::OnError(const char* file, uint32_t line, uint32_t status, const char* message) {
    entries.push_back(
        {file != nullptr ? file : "", line, status, message != nullptr ? message : ""});
}

std::vector<std::string> RecordingSink::Messages() const {
    std::vector<std::string> out;
    for (const SinkEntry& e : entries) out.push_back(e.message);
    return out;
}

}  // namespace zkafe::test
