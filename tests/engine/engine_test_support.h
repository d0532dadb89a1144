// Shared pieces of the engine tests: a logger and an error sink that record what they are
// given, a fixture that resets the engine's process-wide state around every test, a test
// RSA key pair with a self-signed certificate made in memory, and small byte helpers.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/interfaces.h"
#include "engine/password.h"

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
    std::vector<std::string> win32Errors;  // "tag|function|code|context"

    void Log(const char* tag, uint32_t level, const char* text) override {
        entries.push_back({tag, level, text});
    }
    void LogWin32ErrorIn(const char* tag, const char* function, uint32_t code,
                         const char* context) override {
        win32Errors.push_back(std::string(tag) + "|" + function + "|" + std::to_string(code) + "|" +
                              context);
    }
    void LogWin32Error(const char* tag, uint32_t code, const char* context) override {
        LogWin32ErrorIn(tag, "", code, context);
    }
    void LogComError(const char* tag, uint32_t, const char* context) override {
        entries.push_back({tag, 1, context});
    }
    void LogComException(const char* tag, const char* function, const ComError&) override {
        entries.push_back({tag, 1, function});
    }
    uint32_t GetLogLevel() override { return 125; }
    void LogFormatV(const char* tag, uint32_t level, const char* format,
                    std::span<const zkplat::FmtArg> args) override {
        entries.push_back({tag, level, zkplat::WinFormatV(format, args)});
    }
    void LogWin32ErrorFormatV(const char* tag, uint32_t code, const char* format,
                              std::span<const zkplat::FmtArg> args) override {
        LogWin32Error(tag, code, zkplat::WinFormatV(format, args).c_str());
    }
    void LogComErrorFormatV(const char* tag, uint32_t result, const char* format,
                            std::span<const zkplat::FmtArg> args) override {
        LogComError(tag, result, zkplat::WinFormatV(format, args).c_str());
    }

    std::vector<std::string> Texts() const {
        std::vector<std::string> out;
        for (const auto& e : entries) out.push_back(e.text);
        return out;
    }
};

struct SinkEntry {
    std::string file;
    uint32_t line = 0;
    uint32_t status = 0;
    std::string message;
};

class RecordingSink : public IErrorSink {
  public:
    std::vector<SinkEntry> entries;
    void OnError(const char* file, uint32_t line, uint32_t status, const char* message) override {
        entries.push_back({file, line, status, message});
    }
    std::vector<std::string> Messages() const {
        std::vector<std::string> out;
        for (const auto& e : entries) out.push_back(e.message);
        return out;
    }
};

// An RSA key pair and a self-signed certificate for it, made in memory for the tests.
class TestServerKey {
  public:
    explicit TestServerKey(int bits);
    ~TestServerKey();
    TestServerKey(const TestServerKey&) = delete;
    TestServerKey& operator=(const TestServerKey&) = delete;

    EVP_PKEY* key() const { return key_; }
    const Bytes& certificateDer() const { return der_; }
    const std::string& guidText() const { return guidText_; }
    Bytes guidResource() const { return Bytes(guidText_.begin(), guidText_.end()); }

    // One shared 1024-bit key for the whole test program.
    static const TestServerKey& Rsa1024();

  private:
    EVP_PKEY* key_ = nullptr;
    Bytes der_;
    std::string guidText_ = "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";
};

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
uint16_t Le16(const uint8_t* p);
uint32_t Le32(const uint8_t* p);
void SetLe16(uint8_t* p, uint16_t v);
void SetLe32(uint8_t* p, uint32_t v);
// The UTF-16LE bytes of an ASCII text, with the two-byte terminator when asked.
Bytes Utf16Le(const std::string& ascii, bool terminator);

}  // namespace zkafe::test
