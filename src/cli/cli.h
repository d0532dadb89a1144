// vevarari-cli: the engine from a shell. Every command takes its arguments, the output and
// error streams and a terminal, so that tests run the commands in-process with their own
// streams and scripted answers; main() binds std::cout, std::cerr and the real terminal.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.h"

namespace vvcli {

// Exit codes of the program.
enum ExitCode : int {
    kExitOk = 0,
    kExitFailure = 1,
    kExitUsage = 2,
    kExitWrongPassword = 3,
    kExitNotContainer = 4,
    // Done, but not everything was kept: a named stream (extended attribute) that the
    // target cannot hold or whose name is refused was skipped with a warning.
    kExitIncomplete = 5,
    kExitInterrupted = 130,
};

// A NUL-terminated secret (a password) whose bytes are cleared whenever its buffer is
// dropped: on growth, on Clear and on destruction.
class SecretText {
  public:
    SecretText() = default;
    explicit SecretText(std::string_view text) { Assign(text); }
    SecretText(const SecretText& other) { Assign(other.view()); }
    SecretText& operator=(const SecretText& other);

    void Assign(std::string_view text);
    void Append(char c);
    void Clear();
    // Drops a trailing "\n" or "\r\n".
    void StripLineEnd();

    const char* c_str() const {
        return buf_.empty() ? "" : reinterpret_cast<const char*>(buf_.data());
    }
    size_t size() const { return buf_.empty() ? 0 : buf_.size() - 1; }
    bool empty() const { return size() == 0; }
    std::string_view view() const { return {c_str(), size()}; }
    bool operator==(const SecretText& other) const;

  private:
    void Reserve(size_t bytes);
    zkplat::SecretBytes buf_;  // the text and its terminator
};

// What the commands need of the user's terminal.
class Terminal {
  public:
    virtual ~Terminal() = default;
    // True when there is a terminal to ask for a password.
    virtual bool CanPrompt() = 0;
    // Shows the prompt and reads one line without echo. False at end of input, on an error
    // or when interrupted.
    virtual bool ReadSecret(std::string_view prompt, SecretText* out) = 0;
    // True when the error stream is a terminal (the progress bar draws only there).
    virtual bool ErrorIsTerminal() = 0;
};

// The controlling terminal (/dev/tty) and the real standard error.
std::unique_ptr<Terminal> MakeSystemTerminal();

// Runs one command line (without the program name). Returns the exit code.
int RunCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
           Terminal& terminal);

// SIGINT and SIGTERM set the interrupt flag; the progress of a running operation answers
// it with a cancellation.
void InstallInterruptHandlers();
bool Interrupted();
void SetInterrupted(bool flag);

// Reads a password from a --pass source: pass:TEXT, env:VAR, file:PATH (first line),
// fd:N (first line) or stdin (first line). kExitOk, or kExitUsage for a malformed source
// and kExitFailure for one that cannot be read, with *error set.
int ReadPassSource(std::string_view source, SecretText* out, std::string* error);

// Takes the variables that env:VAR sources name out of this process's environment while it
// lives: each value is kept here for ReadPassSource, wiped where the environment held it
// and the variable unset, so that no child (an editor, an application) inherits it. A
// command takes them before it does anything else.
class TakenPasswordVariables {
  public:
    explicit TakenPasswordVariables(const std::vector<std::string>& sources);
    ~TakenPasswordVariables();
    TakenPasswordVariables(const TakenPasswordVariables&) = delete;
    TakenPasswordVariables& operator=(const TakenPasswordVariables&) = delete;

  private:
    std::vector<std::pair<std::string, SecretText>> taken_;
    TakenPasswordVariables* previous_;
};

// The size as the file list shows it: "%d %s" with Bytes, KB, MB or GB.
std::string FormatSizeText(uint64_t size);
// The type column of the file list: "File folder", "EXT File" or "File".
std::string FormatTypeText(std::string_view name, bool isFolder);
// A JSON string literal (quotes included); invalid UTF-8 becomes U+FFFD.
std::string JsonString(std::string_view text);
// A name as the text output shows it: unchanged when it is valid UTF-8 without control
// characters (C0, DEL, C1) and does not begin with "$'"; otherwise the whole name in the
// shell's $'...' quoting, with \t, \n, \r, \\ and \' and a three-digit octal escape
// \ooo for every other control byte and every byte that is not part of valid UTF-8. The
// quoted form, pasted into bash, gives back the exact bytes of the name.
std::string QuoteName(std::string_view name);
// One progress line: name, bar, percentage, bytes done and total, speed.
std::string RenderProgressLine(std::string_view name, uint64_t done, uint64_t total,
                               double bytesPerSecond, size_t width);

// The version text, "vevarari-cli 7.2.1.0642".
std::string VersionText();

}  // namespace vvcli
