// Shared pieces of the flat container tests: a logger that records what it is given, a
// fixture with a fresh temporary folder and a reset engine around every test, and small
// file and byte helpers that work on real files.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/interfaces.h"

namespace zkafe::test {

using Bytes = std::vector<uint8_t>;

struct LogEntry {
    std::string tag;
    uint32_t level = 0;
    std::string text;
};

class RecordingLogger : public ILogger {
  public:
    std::vector<LogEntry> entries;

    void Log(const char* tag, uint32_t level, const char* text) override;
    void LogWin32ErrorIn(const char* tag, const char* function, uint32_t code,
                         const char* context) override;
    void LogWin32Error(const char* tag, uint32_t code, const char* context) override;
    void LogComError(const char* tag, uint32_t result, const char* context) override;
    void LogComException(const char* tag, const char* function, const ComError& e) override;
    uint32_t GetLogLevel() override { return 125; }
    void LogFormatV(const char* tag, uint32_t level, const char* format,
                    std::span<const zkplat::FmtArg> args) override;
    void LogWin32ErrorFormatV(const char* tag, uint32_t code, const char* format,
                              std::span<const zkplat::FmtArg> args) override;
    void LogComErrorFormatV(const char* tag, uint32_t result, const char* format,
                            std::span<const zkplat::FmtArg> args) override;

    // True when some entry's text contains the fragment.
    bool Contains(const std::string& fragment) const;
    // Every text, one per line, for failure messages.
    std::string Dump() const;
};

// A progress sink that records every call and answers 1 from the given call on (0: never).
class RecordingProgress : public IProgressSink {
  public:
    struct Call {
        uint64_t total;
        uint64_t done;
        std::string name;
    };
    explicit RecordingProgress(size_t cancelAtCall = 0) : cancelAt_(cancelAtCall) {}
    uint32_t ProgressRoutine(uint32_t totalLow, uint32_t totalHigh, uint32_t doneLow,
                             uint32_t doneHigh, const char* name) override;
    std::vector<Call> calls;

  private:
    size_t cancelAt_;
};

// A temporary folder of its own under `base` (the system's temporary path when empty),
// removed with everything in it.
class TempFolder {
  public:
    explicit TempFolder(const std::filesystem::path& base = {});
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string File(const std::string& name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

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
void WriteBytes(const std::string& path, const Bytes& data);
Bytes ReadBytes(const std::string& path);
bool Exists(const std::string& path);
uint32_t Le32(const uint8_t* p);
uint64_t Le64(const uint8_t* p);
void SetLe32(uint8_t* p, uint32_t v);
void SetLe64(uint8_t* p, uint64_t v);

// A folder whose volume keeps user xattrs large enough for a stream container (tmpfs where
// there is one, else the system's temporary path), or empty with the reason in *why.
std::filesystem::path StreamCapableBase(std::string* why);

}  // namespace zkafe::test
