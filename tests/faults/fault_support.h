// Shared pieces of the fault tests: both container formats behind one table of operations,
// an engine set up with a recording logger, real temporary folders, child processes (forks
// that run one engine operation, or the real vevarari-cli) and the checks every fault ends
// with: a target that is wholly its old or wholly its new content, and no leftover that
// passes for a container without decrypting.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/interfaces.h"
#include "support/bytes.h"
#include "support/file_bytes.h"
#include "support/temp_folder.h"

namespace vvfault {

namespace fs = std::filesystem;
using zkafe::test::Bytes;
// Real temporary folders, whole files and deterministic contents: the shared test helpers.
using zkafe::test::Exists;
using zkafe::test::RandomBytes;
using zkafe::test::ReadFile;
using zkafe::test::TempFolder;
using zkafe::test::WriteFile;

inline constexpr const char* kPassword = "FaultTest7";

// Keeps every engine message (thread-safe: the writers use worker threads).
class RecordingLogger : public zkafe::ILogger, public zkafe::IErrorSink {
  public:
    void Log(const char* tag, uint32_t level, const char* text) override;
    void LogWin32ErrorIn(const char* tag, const char* function, uint32_t code,
                         const char* context) override;
    void LogWin32Error(const char* tag, uint32_t code, const char* context) override;
    void LogComError(const char* tag, uint32_t result, const char* context) override;
    void LogComException(const char* tag, const char* function, const zkafe::ComError& e) override;
    uint32_t GetLogLevel() override { return 125; }
    void LogFormatV(const char* tag, uint32_t level, const char* format,
                    std::span<const zkplat::FmtArg> args) override;
    void LogWin32ErrorFormatV(const char* tag, uint32_t code, const char* format,
                              std::span<const zkplat::FmtArg> args) override;
    void LogComErrorFormatV(const char* tag, uint32_t result, const char* format,
                            std::span<const zkplat::FmtArg> args) override;
    void OnError(const char* file, uint32_t line, uint32_t status, const char* message) override;

    std::string Dump() const;
    void Clear();

  private:
    void Add(std::string text);
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;
};

// One container format's file operations; each true on success.
struct Format {
    const char* name;
    std::function<bool(const std::string& source, const std::string& target,
                       zkafe::IProgressSink* progress)>
        encrypt;
    std::function<bool(const std::string& container, const std::string& target,
                       zkafe::IProgressSink* progress)>
        decrypt;
    std::function<bool(const std::string& plain, const std::string& container,
                       zkafe::IProgressSink* progress)>
        reencrypt;
    // True when the file passes the format's own probe for a container.
    std::function<bool(const std::string& path)> looksLikeContainer;
};
const Format& FlatFormat();
const Format& LayeredFormat();

enum class Operation { kEncrypt, kDecrypt, kReEncrypt };
const char* OperationName(Operation op);

// The engine reset with the recording logger, the password and the layered reader's
// registration; a temporary folder.
class FaultTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    RecordingLogger logger_;
    TempFolder folder_;
};

// True when the container decrypts (in this process, into a scratch folder) to exactly
// these bytes.
bool DecryptsTo(const Format& format, const std::string& container, const Bytes& expected);

// The names of a folder's entries, sorted.
std::vector<std::string> Entries(const fs::path& folder);

// Every entry of the folder that is not one of `known`: each one that passes the format's
// probe for a container must decrypt to `expected`. Returns the unknown names; *probed
// (when given) counts those that passed the probe.
std::vector<std::string> CheckLeftovers(const Format& format, const fs::path& folder,
                                        const std::vector<std::string>& known,
                                        const Bytes& expected, int* probed = nullptr);

// Runs fn in a forked child whose exit code is 0 when fn answered true, 1 otherwise.
pid_t ForkOperation(const std::function<bool()>& fn);
// Starts the real vevarari-cli with the arguments; the password is in VV_FAULT_PASS (use
// --pass env:VV_FAULT_PASS); stdout and stderr go to the files given (or /dev/null).
pid_t SpawnCli(const std::vector<std::string>& args, const std::string& errPath = {});
std::string CliPath();
// Waits for the child; its exit code, or 128 + signal.
int WaitChild(pid_t pid);

}  // namespace vvfault
