// Pieces shared by the command files of vevarari-cli: the run context, the engine logger
// that keeps the last message, the progress sink, the argument parser and the commands.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/cli.h"
#include "engine/interfaces.h"
#include "session/opened_container.h"
#include "session/user_interface.h"

namespace vvcli {

// The engine's logger for one run: keeps the last error text so that a failure line can
// be followed by it with -v; with -vv every message goes to the error stream at once.
// The engine keeps its logger for the whole process: use EngineLogger(), which binds the
// one logger object to a run's error stream.
class CliLogger : public zkafe::ILogger, public zkafe::IErrorSink {
  public:
    CliLogger() = default;
    // Messages of -vv go to err (none while unbound).
    void Bind(std::ostream* err, int verbose) { err_ = err, verbose_ = verbose, ClearLast(); }

    void Log(const char* tag, uint32_t level, const char* text) override;
    void LogWin32Error(const char* tag, uint32_t code, const char* context) override;
    void LogWin32ErrorIn(const char* tag, const char* function, uint32_t code,
                         const char* context) override;
    void LogComError(const char* tag, uint32_t result, const char* context) override;
    void LogComException(const char* tag, const char* function, const zkafe::ComError& e) override;
    uint32_t GetLogLevel() override { return 100; }
    void LogFormatV(const char* tag, uint32_t level, const char* format,
                    std::span<const zkplat::FmtArg> args) override;
    void LogWin32ErrorFormatV(const char* tag, uint32_t code, const char* format,
                              std::span<const zkplat::FmtArg> args) override;
    void LogComErrorFormatV(const char* tag, uint32_t result, const char* format,
                            std::span<const zkplat::FmtArg> args) override;
    void OnError(const char* file, uint32_t line, uint32_t status, const char* message) override;

    // The last error of the calling thread's operations.
    const std::string& LastMessage() const;
    // Every error text of the calling thread's operations since the last ClearLast, one a
    // line (at most 64 KiB): where a failure's cause shows, whichever message came last.
    const std::string& ErrorTexts() const;
    void ClearLast();
    // The engine's warnings of the calling thread's operations since the last call (a
    // named stream left out, for one).
    std::vector<std::string> TakeWarnings();

  private:
    void Keep(std::string text, bool isError = true);

    std::ostream* err_ = nullptr;
    int verbose_ = 0;
};

// The progress of one file operation: answers the interrupt flag with a cancellation and,
// when enabled, draws a bar on the error stream at most ten times a second.
class CliProgress : public zkafe::IProgressSink {
  public:
    CliProgress(std::ostream& err, bool draw) : err_(err), draw_(draw) {}
    ~CliProgress() override { End(); }

    void Begin(std::string name);
    void End();
    uint32_t ProgressRoutine(uint32_t totalLow, uint32_t totalHigh, uint32_t doneLow,
                             uint32_t doneHigh, const char* name) override;

  private:
    void Draw(uint64_t done, uint64_t total);

    std::ostream& err_;
    bool draw_;
    bool drawn_ = false;
    std::string name_;
    std::chrono::steady_clock::time_point start_{};
    std::chrono::steady_clock::time_point last_{};
};

// Binds the process's engine logger to the context's error stream and registers it (and
// itself as the support error sink) with the engine; unbinds when it goes away.
class EngineSession {
  public:
    explicit EngineSession(struct Context& ctx);
    ~EngineSession();
    EngineSession(const EngineSession&) = delete;
    EngineSession& operator=(const EngineSession&) = delete;
    CliLogger& logger() { return logger_; }
    // Loads the built-in server key; this also hands the logger to the engine.
    bool LoadServerKey();
    // Loads another server key: the braced GUID text and a DER or PEM certificate.
    bool LoadServerKeyFrom(std::string_view guidText, const std::vector<uint8_t>& certificate);

  private:
    CliLogger& logger_;
};

// Everything a command needs besides its arguments.
struct Context {
    std::ostream& out;
    std::ostream& err;
    Terminal& terminal;
    int verbose = 0;
    bool quiet = false;

    // "vevarari-cli: NAME: TEXT" on the error stream, followed by the engine's last message
    // with -v. Returns code.
    int Fail(int code, std::string_view name, std::string_view text,
             const CliLogger* logger = nullptr);
    // "vevarari-cli: TEXT" and the hint to --help; kExitUsage.
    int Usage(std::string_view text);
    // "vevarari-cli: warning: TEXT".
    void Warn(std::string_view text);
};

// A parsed command line: options by name (every occurrence kept) and the operands.
struct ParsedArgs {
    std::map<std::string, std::vector<std::string>> options;
    std::vector<std::string> operands;

    bool Has(const std::string& name) const { return options.count(name) != 0; }
    size_t Count(const std::string& name) const;
    // The last value of an option, or empty.
    std::string Value(const std::string& name) const;
    const std::vector<std::string>& Values(const std::string& name) const;
};

// One option a command accepts: long name ("--pass"), optional short name ("-o"), whether
// it takes a value.
struct OptionSpec {
    const char* name;
    const char* shortName;
    bool takesValue;
};

// Parses args against the specs: "--name value", "--name=value", "-o value", "--" ends the
// options. False with *error set for an unknown option or a missing value.
bool ParseArgs(const std::vector<std::string>& args, const std::vector<OptionSpec>& specs,
               ParsedArgs* parsed, std::string* error);

// The passwords of a command: from every --pass source, otherwise prompted for on the
// terminal (twice, until both agree, when confirm is set). kExitOk or the exit code,
// with the message already written.
int ObtainPasswords(Context& ctx, const std::vector<std::string>& sources, bool confirm,
                    std::vector<SecretText>* out);

// Loads the build's personalization settings, once per process.
void LoadCliSettings();
// The format of new containers without --format: "flat" when the setting ZKFS_Encrypt is
// exactly "1", otherwise "layered".
std::string DefaultFormat();

// The session's message boxes on the console: each text on its own line of the error
// stream, in English. Questions cannot be answered here: they count as cancelled.
class ConsoleUserInterface : public IUserInterface {
  public:
    explicit ConsoleUserInterface(std::ostream& err) : err_(err) {}
    int MessageBox(uint32_t stringId, uint32_t style,
                   std::span<const zkplat::FmtArg> args) override;
    void ErrorBox(uint32_t stringId, std::span<const zkplat::FmtArg> args) override;
    void ErrorBoxText(std::string_view text) override;

  private:
    std::ostream& err_;
};

// The check of a new password under the build's password rules: the confirmation must
// match, then the rules must hold; the message of the failing check goes to the error
// stream.
bool AcceptNewPassword(Context& ctx, const SecretText& password, const SecretText& confirmation);

// The two container formats, told as the session tells them (OpenedContainer).
using ::ContainerFormat;

// Registers the transformation library with the layered reader, once per process; the
// reader's status, 0 when registered.
uint32_t InitializeEngine();
// The format of an existing file (OpenedContainer::Open).
ContainerFormat ContainerFormatOf(const std::string& path);
// True for a size that ends in a container's trailer (a 512-byte multiple plus 17).
bool PassesContainerSizeRule(uint64_t size);

// What a run's check of its targets needs of a container, from the one open of it that also
// told its format: the plain size and the named streams' lengths its output takes (sized:
// its headers told them; otherwise the window's estimate stands).
struct ContainerSummary {
    ContainerFormat format = ContainerFormat::kNone;
    bool sized = false;
    uint64_t plainSize = 0;
    std::vector<uint64_t> streamSizes;
};
ContainerSummary SummaryOf(const OpenedContainer& container);
// The user's named streams of an opened container (NamedStreamsOf).
std::vector<std::string> NamedStreamsOf(const OpenedContainer& container);

// A container's format and the password that opens it, among the passwords of a command.
struct FittingPassword {
    FittingPassword() = default;
    FittingPassword(const FittingPassword&) = delete;  // password points into passwords
    FittingPassword& operator=(const FittingPassword&) = delete;

    ContainerFormat format = ContainerFormat::kNone;
    OpenedContainer opened;  // the one open that told both
    std::vector<SecretText> passwords;
    const SecretText* password = nullptr;  // one of passwords
};
// For a command on one container: its format, then the passwords of the --pass sources (or
// the terminal), so that nothing is asked for a file that is no container, then the one that
// fits, which becomes the engine's only password.
int FindFittingPassword(Context& ctx, const CliLogger& logger, const std::string& container,
                        const std::vector<std::string>& sources, FittingPassword* out);
// Writes plain into the container under its key; a failure leaves the container as it was
// and no temporary beside it.
bool ReEncryptContainer(const std::string& plain, const std::string& container,
                        ContainerFormat format, zkafe::IProgressSink* progress);
// True when a command draws its progress bar: not quiet, and the error stream a terminal.
bool DrawProgress(const Context& ctx);

// The outcome of one file of a run, for the summary and --json.
struct FileResult {
    std::string path;
    bool ok = false;
    std::string reason;                    // when it failed, in words
    int code = kExitOk;                    // when it failed, its exit code
    std::vector<std::string> lostStreams;  // named streams the output did not keep
    bool incomplete = false;               // done, but a warning told what was not kept
};

// The reasons a file cannot be written, as the failure lines give them.
constexpr const char* kNoSpaceText = "no space left on the drive";
constexpr const char* kNameNotAllowedText = "name not allowed on this drive";
constexpr const char* kTooLargeText = "file too large for this drive's file system";

// What the outputs of a run are: containers of one format, or plain files.
enum class OutputKind { kFlat, kLayered, kPlain };

// The exact size an output of that kind takes for source (a plain file to encrypt, a
// container to decrypt) of sourceSize bytes: the format's layout for that size and the
// source's named streams (kept only where streamsKept), each file rounded up to the
// allocation unit. A container whose header cannot be read gives the window's estimate.
// *mainFile (when given) gets the length of the output file itself, its streams left out.
// known (when given) is what the open of the container that told its format found, so that
// it is not opened again.
uint64_t OutputSizeOf(OutputKind kind, const std::string& source, uint64_t sourceSize,
                      uint64_t allocationUnit, bool streamsKept, uint64_t* mainFile = nullptr,
                      const ContainerSummary* known = nullptr);

// Checks every (source, target) of a run against the drive of targetRoot before anything
// is written: on FAT, exFAT and NTFS each new name (of the file and of folders the run
// makes) must be one Windows opens, and no output may pass the file system's largest file.
// Such a file gets its failure line and its reason in (*refused)[i]; a folder of dirs with
// a refused name is dropped. The temporaries that earlier runs left in the target folders
// are removed; then the outputs' exact sizes (OutputSizeOf) must fit the free space:
// otherwise one failure line and kExitFailure, and nothing is to be written. (*sizes)[i] is
// the size of source i as it was read for the check (0 when unknown). known (when given)
// holds for each source what the walk that found it learnt (format kNone: nothing).
int CheckTargets(Context& ctx, const std::string& targetRoot,
                 const std::vector<std::pair<std::string, std::string>>& jobs, OutputKind kind,
                 std::vector<std::string>* dirs, std::vector<std::string>* refused,
                 std::vector<uint64_t>* sizes,
                 const std::vector<ContainerSummary>* known = nullptr);
// The reason in words for a failed write of target, from the engine's messages and the
// state of its drive; empty when they tell none.
std::string WriteFailureReason(const std::string& target, const CliLogger& logger);
// "what: cause", the cause being the system's text for the last error code in the engine's
// messages; what alone when they name none.
std::string WithCause(const std::string& what, const CliLogger& logger);
// The user's named streams of a file: of a plain file or a flat container, its extended
// attributes; of a layered container, its stream table. The formats' own stream is left out.
std::vector<std::string> NamedStreamsOf(const std::string& path, ContainerFormat format);
// What an output (at output, for the file called name) did not keep: *lost gets the
// streams of expected missing from present. The lines to print once the output is in
// place: one per lost stream, naming the file and the stream and why (where the drive keeps
// no streams at all this replaces the engine's own warning for it), then the engine's
// other warnings about streams. The engine's warnings about anything else go to *notes:
// they are told, but the file counts as complete.
std::vector<std::string> NotKeptWarnings(const std::string& name,
                                         const std::vector<std::string>& expected,
                                         const std::vector<std::string>& present,
                                         const std::string& output, CliLogger& logger,
                                         std::vector<std::string>* lost,
                                         std::vector<std::string>* notes);
// True for an engine warning about a named stream (one not stored or not restored).
bool IsStreamWarning(std::string_view warning);
// Ends a run over named files: the summary line "N of M files failed" when more than one
// was named and any failed; with json one result per file on the output. The exit code:
// code when set, else kExitFailure for a failure, else kExitIncomplete when a file was
// done incomplete, else kExitOk.
int FinishBatch(Context& ctx, size_t named, const std::vector<FileResult>& results, bool json,
                int code);

int CmdEncrypt(Context& ctx, const ParsedArgs& args);
int CmdDecrypt(Context& ctx, const ParsedArgs& args);
int CmdReEncrypt(Context& ctx, const ParsedArgs& args);
int CmdInfo(Context& ctx, const ParsedArgs& args);
int CmdCheckPassword(Context& ctx, const ParsedArgs& args);
int CmdList(Context& ctx, const ParsedArgs& args);
int CmdRecover(Context& ctx, const ParsedArgs& args);
int CmdEdit(Context& ctx, const ParsedArgs& args);

// Calls each(i) for every i below count, on up to threads threads side by side (the calling
// thread one of them), each taking runs of run indexes in turn. Threads that cannot be made
// leave their share to the others.
void ForEachSideBySide(size_t count, unsigned threads, size_t run,
                       const std::function<void(size_t)>& each);

}  // namespace vvcli
