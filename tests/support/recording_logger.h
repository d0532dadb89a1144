// A logger for tests that keeps everything it is given, so a test can check the lines the
// code under test wrote.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/interfaces.h"

namespace zkafe::test {

struct LogEntry {
    std::string tag;
    uint32_t level = 0;
    std::string text;
};

// Every call becomes an entry: texts as given or formatted, errors at level 1 with their
// context (a COM exception with its function). Win32 errors are also kept with their
// function and code as "tag|function|code|context" in win32Errors.
class RecordingLogger : public ILogger {
  public:
    std::vector<LogEntry> entries;
    std::vector<std::string> win32Errors;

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

    // The entries' texts in order.
    std::vector<std::string> Texts() const;
    // True when some entry's text contains the fragment.
    bool Contains(const std::string& fragment) const;
    // How many entries' texts contain the fragment.
    size_t Count(const std::string& fragment) const;
    // Every entry as "[tag] text", one per line, for failure messages.
    std::string Dump() const;
    // Forgets the entries and the Win32 errors.
    void Clear();
};

}  // namespace zkafe::test
