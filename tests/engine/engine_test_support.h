// Shared pieces of the engine tests: a fixture that resets the engine's process-wide state
// around every test with a recording logger and error sink, and digest and text helpers.
// The logger, sink, test server key and byte helpers come from tests/support.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "engine/engine.h"
#include "engine/interfaces.h"
#include "engine/password.h"
#include "support/bytes.h"
#include "support/recording_logger.h"
#include "support/recording_sink.h"
#include "support/test_server_key.h"

namespace zkafe::test {

// Resets the engine around every test: a recording logger (kept through the start-up call,
// without a server key unless the test loads one), a recording sink, an empty password list
// and key cache.
class EngineTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Loads the shared 1024-bit test server key into the engine.
    void LoadTestServerKey();
    // Forgets what the logger and sink received so far.
    void ClearRecords();

    RecordingLogger logger_;
    RecordingSink sink_;
};

Bytes Md5(const Bytes& data);
Bytes Sha1(const Bytes& data);
Bytes Concat(const Bytes& a, const uint8_t* b, size_t n);
// The UTF-16LE bytes of an ASCII text, with the two-byte terminator when asked.
Bytes Utf16Le(const std::string& ascii, bool terminator);

}  // namespace zkafe::test
