// Secrets, password sources, the interrupt flag, texts of the file list, JSON strings, the
// engine logger and the progress bar of vevarari-cli.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "cli/internal.h"
#include "platform/text.h"
#include "platform/winerror.h"
#include "platform/winformat.h"

namespace vvcli {

// ---------------------------------------------------------------------------------------
// SecretText

SecretText& SecretText::operator=(const SecretText& other) {
    // Assign wipes the buffer before it copies, so a self-assignment would read back bytes that
    // are already gone; the address check prevents that.
    if (this != &other) Assign(other.view());
    return *this;
}

void SecretText::Reserve(size_t bytes) {
    if (bytes <= buf_.capacity()) return;
    // Grow into a fresh buffer and let the old one clear itself, so no copy of the secret
    // stays behind in freed memory.
    zkplat::SecretBytes bigger;
    // The capacity starts at 64 and at least doubles, so Append, which adds one byte at a time,
    // moves the secret only rarely: asking for 65 bytes with 64 in place gives 128.
    bigger.reserve(std::max<size_t>(bytes, std::max<size_t>(64, buf_.capacity() * 2)));
    bigger.assign(buf_.begin(), buf_.end());
    buf_.swap(bigger);
}

// The text must not point into this object's own buffer, since Clear wipes that before the copy.
// The extra byte reserved is for the terminating zero, so push_back finds room and does not
// reallocate.
void SecretText::Assign(std::string_view text) {
    Clear();
    Reserve(text.size() + 1);
    buf_.assign(text.begin(), text.end());
    buf_.push_back(0);
}

// Keeps the rule that a non-empty buffer ends in a zero byte: the new character overwrites that
// zero and a new one follows, so "a\0" plus 'b' becomes "ab\0". An empty buffer first gets its
// zero, because back() needs an element.
void SecretText::Append(char c) {
    if (buf_.empty()) {
        Reserve(64);
        buf_.push_back(0);
    }
    Reserve(buf_.size() + 1);
    buf_.back() = static_cast<uint8_t>(c);
    buf_.push_back(0);
}

// Wipes the whole capacity and not just the bytes in use, so the result does not depend on how the
// buffer shrank before. clear() keeps the allocation for the next text.
void SecretText::Clear() {
    zkplat::SecureZero(buf_.data(), buf_.capacity());
    buf_.clear();
}

// Removes one line end at most: "ab\r\n" and "ab\n" both become "ab", while "ab\r" stays as it is,
// because a '\r' counts only in front of a '\n'.
void SecretText::StripLineEnd() {
    size_t n = size();
    if (n > 0 && buf_[n - 1] == '\n') {
        --n;
        if (n > 0 && buf_[n - 1] == '\r') --n;
    }
    // Each round zeroes the last character, which then serves as the terminator, and drops the old
    // terminator. The buffer is thus zero-terminated after every step.
    while (size() > n) {
        buf_[buf_.size() - 2] = 0;
        buf_.pop_back();
    }
}

// Collects the differences of all bytes and decides at the end, so for equal lengths the time
// taken does not tell where the first mismatch lies. Different lengths return at once.
bool SecretText::operator==(const SecretText& other) const {
    if (size() != other.size()) return false;
    uint8_t diff = 0;
    for (size_t i = 0; i < size(); ++i) diff |= buf_[i] ^ other.buf_[i];
    return diff == 0;
}

// ---------------------------------------------------------------------------------------
// Password sources

namespace {

// No password line is longer than this; a longer one is refused rather than cut.
constexpr size_t kMaxPasswordBytes = 4096;

// Reads the first line of fd byte by byte (so nothing after it is consumed), without its
// line end. False with *error on a read error or an over-long line.
bool ReadFirstLine(int fd, SecretText* out, std::string* error) {
    out->Clear();
    for (;;) {
        char c = 0;
        const ssize_t n = read(fd, &c, 1);
        if (n < 0) {
            // A signal that left the interrupt flag unset just repeats the read. Once the flag is
            // set, the read ends as an error and the bytes collected so far are wiped.
            if (errno == EINTR && !Interrupted()) continue;
            *error = std::strerror(errno);
            out->Clear();
            return false;
        }
        // End of input counts as a line end, so a source without a final newline works, and an
        // empty source gives an empty password and success.
        if (n == 0 || c == '\n') break;
        // Exactly 4096 bytes pass and one more is refused. A trailing '\r' counts towards the
        // limit, as it is removed only after the loop.
        if (out->size() >= kMaxPasswordBytes) {
            *error = "the password line is too long";
            out->Clear();
            return false;
        }
        out->Append(c);
        zkplat::SecureZero(&c, 1);
    }
    // The loop ends at '\n' without storing it, and StripLineEnd ignores a lone '\r'. Putting the
    // '\n' back lets it remove the pair: "ab\r" becomes "ab\r\n" and then "ab".
    if (!out->empty() && out->view().back() == '\r') {
        out->Append('\n');
        out->StripLineEnd();
    }
    return true;
}

// The whole text must be one non-negative decimal number. "3x" fails because r.ptr stops before
// the end, "-1" parses but fails the sign test, and a value too large for int fails through r.ec.
bool ParseFd(std::string_view text, int* fd) {
    if (text.empty()) return false;
    const auto* end = text.data() + text.size();
    const auto r = std::from_chars(text.data(), end, *fd);
    return r.ec == std::errc() && r.ptr == end && *fd >= 0;
}

}  // namespace

namespace {

thread_local const std::vector<std::pair<std::string, SecretText>>* tTaken = nullptr;
thread_local TakenPasswordVariables* tTakenOwner = nullptr;

}  // namespace

TakenPasswordVariables::TakenPasswordVariables(const std::vector<std::string>& sources)
    : previous_(tTakenOwner) {
    for (const std::string& source : sources) {
        if (!source.starts_with("env:") || source.size() == 4) continue;
        const std::string name = source.substr(4);
        char* value = std::getenv(name.c_str());
        if (value == nullptr) continue;
        taken_.emplace_back(name, SecretText(value));
        zkplat::SecureZero(value, std::strlen(value));
        ::unsetenv(name.c_str());
    }
    tTakenOwner = this;
    tTaken = &taken_;
}

TakenPasswordVariables::~TakenPasswordVariables() {
    tTakenOwner = previous_;
    tTaken = previous_ != nullptr ? &previous_->taken_ : nullptr;
}

int ReadPassSource(std::string_view source, SecretText* out, std::string* error) {
    out->Clear();
    if (source.starts_with("pass:")) {
        out->Assign(source.substr(5));
        return kExitOk;
    }
    if (source.starts_with("env:")) {
        const std::string name(source.substr(4));
        if (name.empty()) {
            *error = "env: needs the name of a variable";
            return kExitUsage;
        }
        if (tTaken != nullptr) {
            for (const auto& [takenName, value] : *tTaken) {
                if (takenName != name) continue;
                *out = value;
                return kExitOk;
            }
        }
        const char* value = std::getenv(name.c_str());
        if (value == nullptr) {
            *error = "the environment variable " + name + " is not set";
            return kExitFailure;
        }
        out->Assign(value);
        return kExitOk;
    }
    if (source.starts_with("file:")) {
        const std::string path(source.substr(5));
        if (path.empty()) {
            *error = "file: needs a path";
            return kExitUsage;
        }
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) {
            *error = path + ": " + std::strerror(errno);
            return kExitFailure;
        }
        std::string readError;
        const bool ok = ReadFirstLine(fd, out, &readError);
        close(fd);
        if (!ok) {
            *error = path + ": " + readError;
            return kExitFailure;
        }
        return kExitOk;
    }
    int fd = -1;
    if (source.starts_with("fd:")) {
        if (!ParseFd(source.substr(3), &fd)) {
            *error = "fd: needs a file descriptor number";
            return kExitUsage;
        }
    } else if (source == "stdin") {
        fd = STDIN_FILENO;
    } else {
        *error = "unknown password source (use pass:, env:, file:, fd: or stdin)";
        return kExitUsage;
    }
    std::string readError;
    if (!ReadFirstLine(fd, out, &readError)) {
        *error = std::string(source) + ": " + readError;
        return kExitFailure;
    }
    return kExitOk;
}

// ---------------------------------------------------------------------------------------
// Interrupts

namespace {

// The handler may write sig_atomic_t in one piece at any moment, and volatile makes each check
// read the variable again.
volatile sig_atomic_t g_interrupted = 0;

// Does nothing but set the flag, since few operations are allowed inside a signal handler.
// Stopping is left to code that polls Interrupted(), such as ReadFirstLine and ProgressRoutine.
extern "C" void OnInterruptSignal(int) {
    g_interrupted = 1;
}

}  // namespace

// The handlers stay in place after the first signal, so a second Ctrl-C also just sets the flag
// and does not end the process.
void InstallInterruptHandlers() {
    struct sigaction sa {};
    sa.sa_handler = OnInterruptSignal;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: a password prompt waiting in read() returns at once.
    sa.sa_flags = 0;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

bool Interrupted() {
    return g_interrupted != 0;
}
// Raises or clears the flag without a signal. The handler never clears it, so after an interrupt
// it stays set until this is called with false.
void SetInterrupted(bool flag) {
    g_interrupted = flag ? 1 : 0;
}

// ---------------------------------------------------------------------------------------
// Texts

std::string FormatSizeText(uint64_t size) {
    uint64_t number;
    const char* unit;
    // Each limit still belongs to the smaller unit and the shifts round down: 1024 gives "1024
    // Bytes", 1025 gives "1 KB", and 1048576 gives "1024 KB".
    if (size <= 1024) {
        number = size, unit = "Bytes";
    } else if (size <= 1048576) {
        number = size >> 10, unit = "KB";
    } else if (size <= 1073741824) {
        number = size >> 20, unit = "MB";
    } else {
        number = size >> 30, unit = "GB";
    }
    return std::to_string(number) + " " + unit;
}

std::string FormatTypeText(std::string_view name, bool isFolder) {
    if (isFolder) return "File folder";
    const size_t dot = name.rfind('.');
    // A name without a dot, or with the dot at its end, has no extension. Otherwise the last dot
    // decides: "a.tar.gz" gives "GZ File", and ".profile" gives "PROFILE File".
    if (dot == std::string_view::npos || dot + 1 == name.size()) return "File";
    std::string ext(name.substr(dot + 1));
    // Only ASCII letters are raised, independent of the locale; the bytes of other UTF-8
    // characters pass through unchanged.
    for (char& c : ext) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return ext + " File";
}

std::string JsonString(std::string_view text) {
    // Round trip through UTF-16 so that bytes that are not UTF-8 become U+FFFD.
    const std::string clean = zkplat::Utf16ToUtf8(zkplat::Utf8ToUtf16(text));
    std::string out = "\"";
    for (const char ch : clean) {
        // Where char is signed, bytes from 0x80 up would be negative and fall into the
        // control-character test below. The cast keeps multi-byte UTF-8 on the path that copies it
        // unchanged.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

namespace {

// The length of the valid UTF-8 sequence at text[pos] that encodes no control character,
// or 0: for an ASCII control or DEL, a C1 control (U+0080 to U+009F), a stray or missing
// continuation byte, an overlong form, a surrogate or a code point above U+10FFFF.
size_t PrintableSequenceLength(std::string_view text, size_t pos) {
    const auto at = [&](size_t k) { return static_cast<unsigned char>(text[pos + k]); };
    const unsigned char lead = at(0);
    if (lead < 0x80) return lead >= 0x20 && lead != 0x7F ? 1 : 0;
    size_t length = 0;
    uint32_t code = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, code = lead & 0x07;
    } else {
        return 0;
    }
    if (pos + length > text.size()) return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((at(k) & 0xC0) != 0x80) return 0;
        code = code << 6 | (at(k) & 0x3F);
    }
    const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10FFFF) return 0;
    if (code >= 0xD800 && code <= 0xDFFF) return 0;
    if (code <= 0x9F) return 0;  // C1 control
    return length;
}

}  // namespace

std::string QuoteName(std::string_view name) {
    bool plain = !name.starts_with("$'");
    for (size_t pos = 0; plain && pos < name.size();) {
        const size_t length = PrintableSequenceLength(name, pos);
        plain = length != 0;
        pos += length;
    }
    if (plain) return std::string(name);
    std::string out = "$'";
    for (size_t pos = 0; pos < name.size();) {
        const size_t length = PrintableSequenceLength(name, pos);
        if (length > 1) {
            out.append(name.substr(pos, length));
            pos += length;
            continue;
        }
        const auto c = static_cast<unsigned char>(name[pos++]);
        if (c == '\\' || c == '\'') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (length == 1) {
            out += static_cast<char>(c);
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            const char octal[] = {'\\', static_cast<char>('0' + (c >> 6)),
                                  static_cast<char>('0' + ((c >> 3) & 7)),
                                  static_cast<char>('0' + (c & 7))};
            out.append(octal, sizeof octal);
        }
    }
    out += '\'';
    return out;
}

namespace {

// Divides by 1024 until the value is below 1024 or TiB is reached, so larger values stay in TiB.
// 1536 gives "1.5 KiB"; whole bytes are shown without a decimal.
std::string HumanBytes(double bytes) {
    static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    size_t unit = 0;
    while (bytes >= 1024.0 && unit + 1 < std::size(kUnits)) bytes /= 1024.0, ++unit;
    char buf[32];
    if (unit == 0) {
        std::snprintf(buf, sizeof buf, "%.0f %s", bytes, kUnits[unit]);
    } else {
        std::snprintf(buf, sizeof buf, "%.1f %s", bytes, kUnits[unit]);
    }
    return buf;
}

}  // namespace

std::string RenderProgressLine(std::string_view name, uint64_t done, uint64_t total,
                               double bytesPerSecond, size_t width) {
    if (done > total) done = total;
    const unsigned percent =
        total == 0 ? 100u : static_cast<unsigned>((static_cast<double>(done) * 100.0) / total);
    char pct[8];
    std::snprintf(pct, sizeof pct, "%3u%%", percent);
    // Built by appending: prepending to a temporary string (`" " + std::string(...)`) inserts
    // at its front, which GCC 12 at -O3 misreads as an overlapping copy.
    std::string numbers = " ";
    numbers.append(pct).append(" ").append(HumanBytes(done)).append(" / ");
    numbers.append(HumanBytes(total)).append("  ").append(HumanBytes(bytesPerSecond)).append("/s");
    constexpr size_t kBar = 24;
    const size_t filled = total == 0 ? kBar : static_cast<size_t>((kBar * (double)done) / total);
    std::string bar = "[";
    bar.append(filled, '#').append(kBar - filled, '.').append("]");
    // The name gets what the line has left, at least a few characters.
    const size_t fixed = bar.size() + numbers.size() + 1;
    size_t room = width > fixed + 8 ? width - fixed : 8;
    std::string shown(name);
    if (shown.size() > room) shown = "..." + shown.substr(shown.size() - (room - 3));
    return shown + " " + bar + numbers;
}

// The last part is padded to four digits: 1, 2, 3 and 45 give "1.2.3.0045".
std::string VersionText() {
    char buf[64];
    std::snprintf(buf, sizeof buf, "vevarari-cli %d.%d.%d.%04d", VV_VERSION_MAJOR, VV_VERSION_MINOR,
                  VV_VERSION_PATCH, VV_VERSION_TWEAK);
    return buf;
}

// ---------------------------------------------------------------------------------------
// Engine logger

namespace {

// Files may be worked on side by side: each thread keeps its own operation's last error.
thread_local std::string tLastMessage;
thread_local std::string tErrorTexts;
thread_local std::vector<std::string> tWarnings;
std::mutex gEngineOutput;

// The engine's lines without their line ends.
void DropLineEnds(std::string* text) {
    while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
}

}  // namespace

const std::string& CliLogger::LastMessage() const {
    return tLastMessage;
}

const std::string& CliLogger::ErrorTexts() const {
    return tErrorTexts;
}

void CliLogger::ClearLast() {
    tLastMessage.clear();
    tErrorTexts.clear();
}

std::vector<std::string> CliLogger::TakeWarnings() {
    return std::exchange(tWarnings, {});
}

void CliLogger::Keep(std::string text, bool isError) {
    DropLineEnds(&text);
    if (text.empty()) return;
    if (verbose_ >= 2 && err_ != nullptr) {
        const std::lock_guard lock(gEngineOutput);
        *err_ << "vevarari-cli: engine: " << text << "\n";
    }
    // Only errors are kept for the failure line: a later note must not hide the cause.
    if (!isError) return;
    if (tErrorTexts.size() < 65536) tErrorTexts += text + "\n";
    tLastMessage = std::move(text);
}

void CliLogger::Log(const char* tag, uint32_t level, const char* text) {
    if (tag != nullptr && std::strcmp(tag, "  Warning") == 0 && text != nullptr) {
        std::string warning(text);
        DropLineEnds(&warning);
        tWarnings.push_back(std::move(warning));
    }
    const bool isError = level <= 1 || (tag != nullptr && std::strstr(tag, "ERROR") != nullptr);
    Keep(text ? text : "", isError);
}

void CliLogger::LogWin32Error(const char* /*tag*/, uint32_t code, const char* context) {
    Keep(zkplat::WinFormat("%s: Error %u (%s)", context ? context : "", code,
                           zkplat::Win32ErrorText(code)));
}

void CliLogger::LogWin32ErrorIn(const char* /*tag*/, const char* function, uint32_t code,
                                const char* context) {
    Keep(zkplat::WinFormat("[%s]* %s. Error %u (%s)", function ? function : "",
                           context ? context : "", code, zkplat::Win32ErrorText(code)));
}

void CliLogger::LogComError(const char* /*tag*/, uint32_t result, const char* context) {
    Keep(zkplat::WinFormat("%s: Error[0x%08x]", context ? context : "", result));
}

void CliLogger::LogComException(const char* /*tag*/, const char* function,
                                const zkafe::ComError& e) {
    Keep(zkplat::WinFormat("[%s]* %s %s Error[0x%08x]", function ? function : "",
                           e.description ? e.description : "", e.errorMessage ? e.errorMessage : "",
                           e.result));
}

// Expands the text first and hands it to Log, so the same error test applies. The temporary string
// lives until Log returns, which keeps the pointer valid during the call.
void CliLogger::LogFormatV(const char* tag, uint32_t level, const char* format,
                           std::span<const zkplat::FmtArg> args) {
    Log(tag, level, zkplat::WinFormatV(format ? format : "", args).c_str());
}

void CliLogger::LogWin32ErrorFormatV(const char* tag, uint32_t code, const char* format,
                                     std::span<const zkplat::FmtArg> args) {
    LogWin32Error(tag, code, zkplat::WinFormatV(format ? format : "", args).c_str());
}

void CliLogger::LogComErrorFormatV(const char* tag, uint32_t result, const char* format,
                                   std::span<const zkplat::FmtArg> args) {
    LogComError(tag, result, zkplat::WinFormatV(format ? format : "", args).c_str());
}

void CliLogger::OnError(const char* /*file*/, uint32_t /*line*/, uint32_t status,
                        const char* message) {
    // The engine passes the same text on to Log, which shows it with -vv; keep the status.
    std::string text = zkplat::WinFormat("%s (status 0x%08x)", message ? message : "", status);
    if (text.empty()) return;
    if (tErrorTexts.size() < 65536) tErrorTexts += text + "\n";
    tLastMessage = std::move(text);
}

// ---------------------------------------------------------------------------------------
// Progress

void CliProgress::Begin(std::string name) {
    // Erases a bar left by the previous item before its name is replaced.
    End();
    name_ = std::move(name);
    start_ = std::chrono::steady_clock::now();
    // The zero time point means nothing has been drawn yet, so ProgressRoutine draws on its first
    // call without waiting out the interval.
    last_ = {};
}

void CliProgress::End() {
    // Nothing is written unless a bar is on the line, so repeated calls do no harm and no escape
    // sequence appears when drawing is off.
    if (drawn_) {
        err_ << "\r\033[K" << std::flush;
        drawn_ = false;
    }
}

void CliProgress::Draw(uint64_t done, uint64_t total) {
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - start_).count();
    // This is the average since Begin, not the current rate. A clock that has not advanced yet
    // gives 0 and no division by zero.
    const double speed = seconds > 0 ? static_cast<double>(std::min(done, total)) / seconds : 0;
    // The escape sequence after the text erases what a longer previous line left behind.
    err_ << "\r" << RenderProgressLine(name_, done, total, speed, 100) << "\033[K" << std::flush;
    drawn_ = true;
}

uint32_t CliProgress::ProgressRoutine(uint32_t totalLow, uint32_t totalHigh, uint32_t doneLow,
                                      uint32_t doneHigh, const char* /*name*/) {
    // Checked before draw_, so an interrupt is reported through the return value 1 even when no
    // bar is shown.
    if (Interrupted()) return 1;
    if (!draw_) return 0;
    // The halves are widened before the shift, because shifting a 32-bit value by 32 is undefined.
    // High 1 and low 0 give 4294967296.
    const uint64_t total = (static_cast<uint64_t>(totalHigh) << 32) | totalLow;
    const uint64_t done = (static_cast<uint64_t>(doneHigh) << 32) | doneLow;
    const auto now = std::chrono::steady_clock::now();
    // Limits drawing to once per 100 ms, but a finished item is always drawn, so the bar does not
    // stop short of 100%.
    if (done >= total || last_ == std::chrono::steady_clock::time_point{} ||
        now - last_ >= std::chrono::milliseconds(100)) {
        last_ = now;
        Draw(done, total);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// Context

int Context::Fail(int code, std::string_view name, std::string_view text, const CliLogger* logger) {
    // A file name may hold what a terminal takes for commands: it is shown quoted.
    err << "vevarari-cli: ";
    if (!name.empty()) err << QuoteName(name) << ": ";
    err << text << "\n";
    if (verbose > 0 && logger != nullptr && !logger->LastMessage().empty()) {
        err << "vevarari-cli: engine: " << logger->LastMessage() << "\n";
    }
    return code;
}

int Context::Usage(std::string_view text) {
    err << "vevarari-cli: " << text << "\n"
        << "Try 'vevarari-cli --help' for more information.\n";
    return kExitUsage;
}

// Only prints; unlike Fail and Usage it yields no exit code, so the caller carries on.
void Context::Warn(std::string_view text) {
    err << "vevarari-cli: warning: " << text << "\n";
}

void ForEachSideBySide(size_t count, unsigned threads, size_t run,
                       const std::function<void(size_t)>& each) {
    std::atomic<size_t> next{0};
    const auto work = [&] {
        for (size_t first; (first = next.fetch_add(run)) < count;) {
            const size_t end = std::min(count, first + run);
            for (size_t i = first; i < end; ++i) each(i);
        }
    };
    std::vector<std::thread> helpers;
    try {
        for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer helpers: the others do their share.
    }
    work();
    for (std::thread& helper : helpers) helper.join();
}

}  // namespace vvcli
