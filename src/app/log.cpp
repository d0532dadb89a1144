#include "app/log.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/winerror.h"

namespace {

// Length of the UTF-8 sequence that starts at text[i] and its size in UTF-16 code units;
// a byte that starts no valid sequence is one byte and one unit.
void NextChar(std::string_view text, size_t i, size_t* bytes, size_t* units) {
    const auto b = static_cast<unsigned char>(text[i]);
    size_t n = 1;
    // C0 and C1 could only begin overlong forms, and F5 and above would exceed U+10FFFF, so those
    // bytes keep n = 1, as ASCII and stray continuation bytes do.
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
    }
    if (n > 1) {
        // Must come before the continuation test, which would otherwise read past the end. A
        // sequence cut off by the end of the text counts as single bytes, so callers still advance
        // by at least one.
        if (i + n > text.size()) {
            n = 1;
        } else {
            for (size_t k = 1; k < n; ++k) {
                if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
                    n = 1;
                    break;
                }
            }
        }
    }
    *bytes = n;
    *units = n == 4 ? 2 : 1;
}

// The tag field of a line: the tag cut to 11 characters and right-aligned in 11 columns.
std::string TagField(const char* tag) {
    // The width is counted in characters, not bytes: a two-byte "é" gets ten spaces, and
    // "***ERROR***" fills the field exactly. A null tag gives eleven spaces.
    constexpr size_t kWidth = 11;
    const std::string_view t = tag ? tag : "";
    size_t bytes = 0;
    size_t chars = 0;
    while (bytes < t.size() && chars < kWidth) {
        size_t n = 0;
        size_t u = 0;
        NextChar(t, bytes, &n, &u);
        bytes += n;
        ++chars;
    }
    std::string field(kWidth - chars, ' ');
    field.append(t.substr(0, bytes));
    return field;
}

// Writes all of the pieces with as few calls as the kernel allows: one writev for the
// whole line unless it was interrupted or the disk filled up.
size_t WriteAll(int fd, iovec* iov, int count) {
    // Advances the caller's iovec array in place, so the array cannot be reused afterwards. On an
    // error the bytes already written are returned, which lets the caller recognise a partial line
    // by its length.
    size_t total = 0;
    while (count > 0) {
        const ssize_t n = ::writev(fd, iov, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            return total;
        }
        // Without this exit a call that makes no progress would repeat forever.
        if (n == 0) return total;
        total += static_cast<size_t>(n);
        size_t left = static_cast<size_t>(n);
        // Drops the finished pieces, empty ones included, and moves into the piece that was cut.
        // With lengths 60, 5 and 2 and a return of 63, the first piece goes, left becomes 3, and
        // the next call starts at the fourth byte of the second piece with 2 bytes remaining
        // there.
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return total;
}

}  // namespace

size_t Utf8PrefixForChars(std::string_view text, size_t maxChars) {
    size_t bytes = 0;
    size_t units = 0;
    while (bytes < text.size()) {
        size_t n = 0;
        size_t u = 0;
        NextChar(text, bytes, &n, &u);
        // A four-byte character costs two units and is taken whole or not at all: with maxChars 2,
        // "a" followed by an emoji would need 3 units, so only the 1 byte of "a" remains.
        if (units + u > maxChars) break;
        bytes += n;
        units += u;
    }
    return bytes;
}

// ---------------------------------------------------------------------------------------
// ZkLog

ZkLog::ZkLog() : buffer_(new (std::nothrow) char[(kBufferChars - 1) * 3 + 1]) {}

// Takes no lock, so no other thread may still be using the log when it is destroyed.
ZkLog::~ZkLog() {
    CloseLocked();
}

bool ZkLog::Open(std::string_view path, uint32_t level, bool debugOutput) {
    if (path.empty() || path.find('\0') != std::string_view::npos) return false;
    try {
        std::lock_guard guard(lock_);
        CloseLocked();
        debugOutput_ = debugOutput;
        level_.store(level, std::memory_order_relaxed);
        path_.assign(path);
        // O_NONBLOCK: a FIFO of that name must not hold up the start; only a regular file
        // is taken as the log.
        int fd;
        do {
            fd = ::open(path_.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
        } while (fd < 0 && errno == EINTR);
        struct stat st {};
        if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
            ::close(fd);
            fd = -1;
        }
        fd_ = fd;
        return fd_ >= 0;
    } catch (...) {
        return false;
    }
}

void ZkLog::Close() {
    std::lock_guard guard(lock_);
    CloseLocked();
}

// Callers hold the lock, except the destructor. Resetting fd_ to -1 marks the log as closed and
// makes a second call harmless, where closing the same number again could hit an unrelated file.
void ZkLog::CloseLocked() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void ZkLog::SetLevel(uint32_t level) {
    std::lock_guard guard(lock_);
    // The level is atomic because GetLevel and the early test in WriteV read it without the lock.
    level_.store(level, std::memory_order_relaxed);
}

void ZkLog::SetDebugOutput(bool flag) {
    std::lock_guard guard(lock_);
    debugOutput_ = flag;
}

bool ZkLog::GetDebugOutput() const {
    std::lock_guard guard(lock_);
    return debugOutput_;
}

bool ZkLog::IsOpen() const {
    std::lock_guard guard(lock_);
    return fd_ >= 0;
}

std::string ZkLog::GetPath() const {
    std::lock_guard guard(lock_);
    return path_;
}

int ZkLog::WriteV(const char* tag, uint32_t level, const char* format,
                  std::span<const zkplat::FmtArg> args) noexcept {
    try {
        if (!buffer_) return 0;
        // Tested before locking and formatting, so a suppressed message costs little. Smaller
        // numbers pass more easily: a configured level of 2 lets 1 and 2 through and stops 3,
        // while 0 stops all but kAlwaysLevel.
        if (level != kAlwaysLevel) {
            const uint32_t configured = level_.load(std::memory_order_relaxed);
            if (configured == 0 || level > configured) return 0;
        }
        // Held until WriteLine returns, because buffer_ is shared and another thread could
        // overwrite the message before it is written.
        std::lock_guard guard(lock_);
        if (fd_ < 0) return 0;
        const std::string text = zkplat::WinFormatV(format ? format : "", args);
        // At most 1023 units remain, each at most 3 bytes in UTF-8, so 3069 bytes and the
        // terminator fit the 3070 allocated.
        size_t length = Utf8PrefixForChars(text, kBufferChars - 1);
        // "one\ntwo" is logged as "one"; a message that begins with a line feed leaves a line with
        // an empty text.
        const size_t feed = std::string_view(text.data(), length).find('\n');
        if (feed != std::string_view::npos) length = feed;
        std::memcpy(buffer_.get(), text.data(), length);
        buffer_[length] = '\0';
        return WriteLine(tag, buffer_.get());
    } catch (...) {
        return 0;
    }
}

// Writes the text as given, without the level test or the line feed cut of WriteV, so a direct
// caller has to see to both.
int ZkLog::WriteLine(const char* tag, const char* text) noexcept {
    try {
        std::lock_guard guard(lock_);
        if (fd_ < 0) return 0;

        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        tm local{};
        ::localtime_r(&now.tv_sec, &local);
        const std::string field = TagField(tag);
        char prefix[160];
        const int prefixLength = std::snprintf(
            prefix, sizeof prefix, "%s  %08d  %08d  %04d/%02d/%02d %02d:%02d:%02d:%03d -- ",
            field.c_str(), static_cast<int>(::getpid()), static_cast<int>(::gettid()),
            local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
            local.tm_sec, static_cast<int>(now.tv_nsec / 1000000));
        // snprintf returns the length it needed, so a value of sizeof prefix or more means the
        // prefix was truncated; the line is then dropped, not written damaged.
        if (prefixLength < 0 || static_cast<size_t>(prefixLength) >= sizeof prefix) return 0;

        const size_t textLength = text ? std::strlen(text) : 0;
        static const char kLineEnd[] = "\r\n";
        iovec iov[3] = {
            {prefix, static_cast<size_t>(prefixLength)},
            {const_cast<char*>(text ? text : ""), textLength},
            {const_cast<char*>(kLineEnd), 2},
        };
        const size_t expected = static_cast<size_t>(prefixLength) + textLength + 2;
        const size_t written = WriteAll(fd_, iov, 3);

        // The Windows build copies the text to the debugger; the nearest thing here is
        // stderr, and only when asked for through the environment.
        if (textLength > 0 && debugOutput_ && std::getenv(kDebugOutputVariable) != nullptr) {
            // One character less than the limit is kept, which leaves room for the line feed added
            // below.
            const std::string_view t(text, textLength);
            std::string copy(t.substr(0, Utf8PrefixForChars(t, kDebugChars - 1)));
            copy.push_back('\n');
            std::fwrite(copy.data(), 1, copy.size(), stderr);
            std::fflush(stderr);
            ::sched_yield();
        }
        // Each line went to the file with its own write: nothing is left to flush.
        return written == expected ? static_cast<int>(written) : 0;
    } catch (...) {
        return 0;
    }
}

// ---------------------------------------------------------------------------------------
// ZkLogger

namespace {

// Keeps null pointers from the formatter and from the first-character tests in LogWin32ErrorIn.
const char* OrEmpty(const char* s) {
    return s ? s : "";
}

// The cut only shortens, since the prefix length never exceeds the text. Line feeds stay in and
// are dealt with later by WriteV.
std::string FormatCut(const char* format, std::span<const zkplat::FmtArg> args) {
    std::string text = zkplat::WinFormatV(OrEmpty(format), args);
    text.resize(Utf8PrefixForChars(text, ZkLog::kBufferChars - 1));
    return text;
}

}  // namespace

void ZkLogger::Log(const char* tag, uint32_t level, const char* text) {
    if (!log_) return;
    // The text travels as an argument, not as the format, so a percent sign in it is not
    // interpreted.
    log_->Write(tag, level, "%ws", OrEmpty(text));
}

void ZkLogger::LogWin32Error(const char* tag, uint32_t code, const char* context) {
    LogWin32ErrorIn(tag, "", code, context);
}

void ZkLogger::LogWin32ErrorIn(const char* tag, const char* function, uint32_t code,
                               const char* context) {
    if (!log_) return;
    const char* fn = OrEmpty(function);
    const char* ctx = OrEmpty(context);
    const char* text = OrEmpty(zkplat::Win32ErrorText(code));
    // Codes print as signed decimals: 5 stays 5, but 0x80070005 appears as -2147024891.
    const auto signedCode = static_cast<int32_t>(code);
    if (*fn != '\0') {
        if (*ctx == '\0') {
            LogFormat(tag, 1, "[%s] Win32 Error (%d) - %s", fn, signedCode, text);
        } else {
            LogFormat(tag, 1, "[%s] %s: Win32 Error (%d) - %s", fn, ctx, signedCode, text);
        }
    } else if (*ctx == '\0') {
        LogFormat(tag, 1, "Win32 Error (%d) - %s", signedCode, text);
    } else {
        LogFormat(tag, 1, "%s: Win32 Error (%d) - %s", ctx, signedCode, text);
    }
}

void ZkLogger::LogComError(const char* tag, uint32_t result, const char* context) {
    if (!log_) return;
    log_->Write(tag, 1, "%s: Error[0x%08lx]", OrEmpty(context), result);
}

void ZkLogger::LogComException(const char* tag, const char* function, const zkafe::ComError& e) {
    if (!log_) return;
    log_->Write(tag, 1,
                "[%s] trapped _com_error. Error[0x%08lx], Wcode[0x%04x], Description[%ws], "
                "ErrorMessage[%s]",
                OrEmpty(function), e.result, e.wcode, OrEmpty(e.description),
                OrEmpty(e.errorMessage));
}

uint32_t ZkLogger::GetLogLevel() {
    return log_ ? log_->GetLevel() : 0;
}

void ZkLogger::LogFormatV(const char* tag, uint32_t level, const char* format,
                          std::span<const zkplat::FmtArg> args) {
    if (!log_) return;
    const uint32_t configured = log_->GetLevel();
    // Repeats the level test of WriteV so that a suppressed message is not formatted here first.
    if (configured == 0 || configured < level) return;
    try {
        const std::string text = FormatCut(format, args);
        Log(tag, level, text.c_str());
    } catch (...) {
    }
}

void ZkLogger::LogWin32ErrorFormatV(const char* tag, uint32_t code, const char* format,
                                    std::span<const zkplat::FmtArg> args) {
    // Error lines go out at level 1, which each nonzero level admits, so testing for 0 is enough
    // to skip needless formatting.
    if (!log_ || log_->GetLevel() == 0) return;
    try {
        const std::string context = FormatCut(format, args);
        LogWin32ErrorIn(tag, "", code, context.c_str());
    } catch (...) {
    }
}

void ZkLogger::LogComErrorFormatV(const char* tag, uint32_t result, const char* format,
                                  std::span<const zkplat::FmtArg> args) {
    if (!log_ || log_->GetLevel() == 0) return;
    try {
        const std::string context = FormatCut(format, args);
        LogComError(tag, result, context.c_str());
    } catch (...) {
    }
}

// ---------------------------------------------------------------------------------------
// AfeSupErrorSink

void AfeSupErrorSink::OnError(const char* file, uint32_t line, uint32_t status,
                              const char* message) {
    // Goes straight to theLog, not through theLogger.
    theLog.Write("***ERROR***", 1,
                 "[AfeSupErrorSink::OnError]* AfeSup error. File: %s, Line: %u, ErrCode: 0x%x, "
                 "Error: %s",
                 OrEmpty(file), line, status, OrEmpty(message));
}

// ---------------------------------------------------------------------------------------
// The program's log and the engine's logger bound to it (same translation unit, so the
// log is constructed first and destroyed last).

ZkLog theLog;
ZkLogger theLogger(&theLog);
