// Shared pieces of the flat container tests: a fixture with a fresh temporary folder and a
// reset engine around every test, deterministic contents and a probe for a volume that
// keeps stream containers. The logger, progress sink, temporary folder and file and byte
// helpers come from tests/support.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "engine/interfaces.h"
#include "support/bytes.h"
#include "support/file_bytes.h"
#include "support/recording_logger.h"
#include "support/recording_progress.h"
#include "support/temp_folder.h"

namespace zkafe::test {

// The engine reset around every test: the recording logger registered with the built-in
// server key, an empty password list; a temporary folder.
class FlatFsTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Encrypts a file of the given bytes into `container`; fails the test when it cannot.
    void MakeContainer(const std::string& plainPath, const Bytes& content,
                       const std::string& container);

    static constexpr const char* kPassword = "Correct horse 42";
    RecordingLogger logger_;
    TempFolder folder_;
};

// Deterministic bytes (a fixed seed per length).
Bytes Pattern(size_t length, uint32_t seed = 1);

// The earlier names of ReadFile and WriteFile, kept for the tests that still use them.
inline Bytes ReadBytes(const std::string& path) {
    return ReadFile(path);
}
inline void WriteBytes(const std::string& path, const Bytes& data) {
    WriteFile(path, data);
}

// A folder whose volume keeps user xattrs large enough for a stream container (tmpfs where
// there is one, else the system's temporary path), or empty with the reason in *why.
std::filesystem::path StreamCapableBase(std::string* why);

}  // namespace zkafe::test
