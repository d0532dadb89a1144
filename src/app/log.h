// The program's log file: one global log object that every part of the program writes
// through, the engine's logger that forwards to it, and the sink for the engine's support
// error reports.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "engine/interfaces.h"
#include "platform/winformat.h"

// The log file. Lines are "tag  pid  tid  date time -- text", UTF-8, ending in CR LF, each
// appended with one write so that lines of several threads or processes never interleave.
// One recursive lock guards the file, the settings and the message buffer.
class ZkLog {
  public:
    // A line of this level is written whenever the file is open, whatever the level.
    static constexpr uint32_t kAlwaysLevel = 65534;
    // Message buffer size in characters (UTF-16 code units, as the buffer of the Windows
    // build counts them); a message keeps at most kBufferChars - 1 of them.
    static constexpr size_t kBufferChars = 1024;
    // The copy sent to the debug output keeps at most this many characters, line feed
    // included.
    static constexpr size_t kDebugChars = 2047;
    // The environment variable that switches the debug copy to stderr on.
    static constexpr const char* kDebugOutputVariable = "VEVARARI_DEBUG_OUTPUT";

    ZkLog();
    virtual ~ZkLog();
    ZkLog(const ZkLog&) = delete;
    ZkLog& operator=(const ZkLog&) = delete;

    // Closes any open file, takes the level and the debug flag, and opens path for
    // appending (created 0644 when missing). An empty path (or one holding a NUL) gives
    // false and changes nothing.
    bool Open(std::string_view path, uint32_t level, bool debugOutput);
    void Close();
    void SetLevel(uint32_t level);
    void SetDebugOutput(bool flag);

    uint32_t GetLevel() const { return level_.load(std::memory_order_relaxed); }
    bool GetDebugOutput() const;
    bool IsOpen() const;
    std::string GetPath() const;

    // Formats one message and writes it as one line when its level passes: cut to
    // kBufferChars - 1 characters, then at its first line feed. Returns the number of
    // bytes written, 0 when nothing was written (also on any failure).
    int WriteV(const char* tag, uint32_t level, const char* format,
               std::span<const zkplat::FmtArg> args) noexcept;

    template <class... A>
    int Write(const char* tag, uint32_t level, const char* format, const A&... args) noexcept {
        try {
            const zkplat::FmtArg list[] = {zkplat::FmtArg(args)..., zkplat::FmtArg(0)};
            return WriteV(tag, level, format, std::span(list, sizeof...(A)));
        } catch (...) {
            return 0;
        }
    }

    // Writes the prefix, the text (when there is one) and CR LF as one line, whatever the
    // level. Returns the number of bytes written, 0 with no file or on failure.
    virtual int WriteLine(const char* tag, const char* text) noexcept;

  private:
    void CloseLocked();

    mutable std::recursive_mutex lock_;
    int fd_ = -1;
    std::string path_;
    std::atomic<uint32_t> level_{0};
    bool debugOutput_ = false;
    // Holds kBufferChars - 1 characters of UTF-8 (at most 3 bytes per UTF-16 code unit)
    // and the terminator; allocated once, null when that failed.
    std::unique_ptr<char[]> buffer_;
};

// The engine's logger: every operation goes to one ZkLog; without one it does nothing
// and GetLogLevel gives 0.
class ZkLogger : public zkafe::ILogger {
  public:
    explicit ZkLogger(ZkLog* log) : log_(log) {}

    void Log(const char* tag, uint32_t level, const char* text) override;
    void LogWin32Error(const char* tag, uint32_t code, const char* context) override;
    void LogWin32ErrorIn(const char* tag, const char* function, uint32_t code,
                         const char* context) override;
    // There is no per-thread COM error object on Linux: this always writes the form
    // "context: Error[0x........]".
    void LogComError(const char* tag, uint32_t result, const char* context) override;
    void LogComException(const char* tag, const char* function, const zkafe::ComError& e) override;
    uint32_t GetLogLevel() override;
    void LogFormatV(const char* tag, uint32_t level, const char* format,
                    std::span<const zkplat::FmtArg> args) override;
    void LogWin32ErrorFormatV(const char* tag, uint32_t code, const char* format,
                              std::span<const zkplat::FmtArg> args) override;
    void LogComErrorFormatV(const char* tag, uint32_t result, const char* format,
                            std::span<const zkplat::FmtArg> args) override;

  private:
    ZkLog* log_;
};

// Writes the engine's support error reports to theLog as "***ERROR***" lines at level 1.
class AfeSupErrorSink : public zkafe::IErrorSink {
  public:
    void OnError(const char* file, uint32_t line, uint32_t status, const char* message) override;
};

// Cuts a UTF-8 text to at most maxChars UTF-16 code units, never inside a character, and
// returns the length in bytes that remains. A byte that starts no valid sequence counts
// as one character.
size_t Utf8PrefixForChars(std::string_view text, size_t maxChars);

extern ZkLog theLog;
extern ZkLogger theLogger;
