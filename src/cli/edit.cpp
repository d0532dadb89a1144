// vevarari-cli edit: decrypts a container into a private folder under the program's
// temporary folder, runs an editor (or the desktop's application for the file) on the copy,
// writes every change back into the container while it runs, and wipes the copy and
// everything the editor left beside it (swap and backup files) when the editing ends.
//
// The editor is $VISUAL, else $EDITOR, else vi. Its value is split into words at blanks
// (spaces and tabs) and nothing else: no quotes, escapes or variables are interpreted, and
// no shell runs it. The first word is the program (searched on PATH), the others its
// arguments, and the copy's path is added as the last argument.
//
// Signals. While a terminal editor runs, Ctrl-C and Ctrl-\ belong to the editor: the tool
// ignores SIGINT and SIGQUIT and never ends the editor itself, so an editor that handles
// them keeps its unsaved work and its swap file. SIGTERM and SIGHUP (the terminal closed)
// end the tool's watch: what the copy holds is written back, the editor is given a moment
// to end on the same signal, and a copy that is still in use (the editor runs on, or
// another process holds it) is kept and named rather than wiped.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_module.h"
#include "cli/internal.h"
#include "session/decrypted_copy.h"
#include "session/file_attributes.h"
#include "session/file_delete.h"
#include "session/opener.h"
#include "session/reencrypt_watcher.h"

extern char** environ;

namespace fs = std::filesystem;

namespace vvcli {

namespace {

// How often the loop looks at the process, the copy and the interrupt flag.
constexpr int kPollMs = 200;
// A launched application that ends sooner than this without having held the copy handed
// the document to a running instance: its end says nothing about the editing.
constexpr auto kHandOverTime = std::chrono::seconds(3);
// How long an editor is given to end on its own after the tool got SIGTERM or SIGHUP.
constexpr auto kEditorEndGrace = std::chrono::seconds(2);
// The exit status after SIGHUP (128 + the signal, as a shell reports it).
constexpr int kExitHangup = 128 + SIGHUP;

// The editor's words: $VISUAL, else $EDITOR, else vi, split at blanks.
std::vector<std::string> EditorWords() {
    const char* value = std::getenv("VISUAL");
    if (value == nullptr || *value == '\0') value = std::getenv("EDITOR");
    std::vector<std::string> words;
    std::string word;
    for (const char* p = value != nullptr ? value : ""; *p != '\0'; ++p) {
        if (*p == ' ' || *p == '\t') {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            word.push_back(*p);
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    if (words.empty()) words.push_back("vi");
    return words;
}

// The private folder of one edit under the temporary folder: made 0700 with a unique name,
// and destroyed with everything in it (every file overwritten first) unless kept.
class EditFolder {
  public:
    ~EditFolder() { Wipe(); }

    bool Create(const std::string& tempFolder, std::string* error) {
        std::string pattern = tempFolder;
        if (pattern.empty() || pattern.back() != '/') pattern += '/';
        pattern += "edit-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            *error = std::string("cannot create a folder for the copy: ") + std::strerror(errno);
            return false;
        }
        path_ = pattern;
        return true;
    }

    const std::string& path() const { return path_; }

    // True when the folder is gone (or there was none).
    bool Wipe() {
        if (path_.empty()) return true;
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(path_, ec))) {
            path_.clear();
            return true;
        }
        DeletePath(path_, nullptr);
        if (fs::exists(fs::symlink_status(path_, ec))) return false;
        path_.clear();
        return true;
    }

    // Leaves the folder in place (a copy whose changes could not be saved).
    void Keep() { path_.clear(); }

  private:
    std::string path_;
};

// One edit: the container, its copy, the record of the launch and the write-back.
class EditRun {
  public:
    EditRun(Context& ctx, CliLogger& logger, std::string container, ContainerFormat format)
        : ctx_(ctx), logger_(logger), container_(std::move(container)), format_(format) {}

    // Writes the copy into the container when it differs from its recorded state. True when
    // the container holds the copy as it is now (also when nothing changed).
    bool SaveIfChanged() {
        const std::optional<DecryptedCopy> record = copies_.FindByCopy(copy_);
        if (!record) return false;
        FileAttributeData now;
        // Between an editor's write of a new file and its rename over the copy the copy may
        // be missing for a moment: the rename brings the next change.
        if (!GetFileAttributeData(copy_, &now)) return !saveFailed_;
        if (now.size == record->copy.data.size &&
            now.lastWriteTime == record->copy.data.lastWriteTime && !saveFailed_) {
            return true;
        }
        logger_.ClearLast();
        // No progress sink: an interrupt must not cancel the saving of the last changes.
        if (!ReEncryptContainer(copy_, container_, format_, nullptr)) {
            if (!saveFailed_) {
                ctx_.Fail(kExitFailure, container_, "cannot write the changes into the container",
                          &logger_);
            }
            saveFailed_ = true;
            return false;
        }
        if (saveFailed_) ctx_.Warn(QuoteName(container_) + ": the changes are written now");
        saveFailed_ = false;
        // The state read before the write: a change made meanwhile is seen at the next look.
        DecryptedCopy updated = *record;
        updated.copy.data = now;
        copies_.RemoveByCopy(copy_);
        copies_.AddDecryptedCopy(updated);
        if (ctx_.verbose > 0)
            ctx_.err << "vevarari-cli: edit: saved " << QuoteName(container_) << "\n";
        return true;
    }

    DecryptedCopyList& copies() { return copies_; }
    void SetCopy(const std::string& copy) { copy_ = copy; }
    const std::string& copy() const { return copy_; }
    bool SaveFailed() const { return saveFailed_; }

  private:
    Context& ctx_;
    CliLogger& logger_;
    std::string container_;
    ContainerFormat format_;
    std::string copy_;
    DecryptedCopyList copies_;
    bool saveFailed_ = false;
};

// Starts the editor on the copy. The child gets the default signal dispositions (also for
// the signals this program ignores meanwhile), the terminal and the environment of this
// program.
bool StartEditor(const std::vector<std::string>& words, const std::string& copy, pid_t* pid,
                 int* error) {
    std::vector<char*> argv;
    for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(const_cast<char*>(copy.c_str()));
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGQUIT);
    sigaddset(&defaults, SIGHUP);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    *error = posix_spawnp(pid, argv[0], nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    return *error == 0;
}

// Waits for a child of ours and gives its wait status; -1 when it cannot be waited for.
int ReapChild(pid_t pid, int options) {
    int status = 0;
    for (;;) {
        const pid_t got = ::waitpid(pid, &status, options);
        if (got == pid) return status;
        if (got == 0) return -2;  // still running (WNOHANG)
        if (errno != EINTR) return -1;
    }
}

// A terminal closed (SIGHUP) while the edit runs.
volatile sig_atomic_t g_hangup = 0;

extern "C" void OnHangupSignal(int) {
    g_hangup = 1;
}

// The signal handling of one edit: SIGHUP is caught for the whole run; SIGINT and SIGQUIT
// are ignored while a terminal editor runs. Everything is restored when the object goes.
class EditSignals {
  public:
    EditSignals() {
        g_hangup = 0;
        struct sigaction sa {};
        sa.sa_handler = OnHangupSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;  // no SA_RESTART: the wait for the editor returns at once
        sigaction(SIGHUP, &sa, &oldHangup_);
    }
    ~EditSignals() {
        RestoreInterrupts();
        sigaction(SIGHUP, &oldHangup_, nullptr);
    }
    EditSignals(const EditSignals&) = delete;
    EditSignals& operator=(const EditSignals&) = delete;

    void IgnoreInterrupts() {
        if (ignoring_) return;
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGINT, &ignore, &oldInterrupt_);
        sigaction(SIGQUIT, &ignore, &oldQuit_);
        ignoring_ = true;
    }
    void RestoreInterrupts() {
        if (!ignoring_) return;
        sigaction(SIGINT, &oldInterrupt_, nullptr);
        sigaction(SIGQUIT, &oldQuit_, nullptr);
        ignoring_ = false;
    }
    static bool HungUp() { return g_hangup != 0; }

  private:
    struct sigaction oldHangup_ {};
    struct sigaction oldInterrupt_ {};
    struct sigaction oldQuit_ {};
    bool ignoring_ = false;
};

// After SIGTERM or SIGHUP: waits a moment for an editor that got the same signal to end.
// The editor's wait status, or -2 while it still runs.
int WaitForEditorToEnd(pid_t pid) {
    const auto end = std::chrono::steady_clock::now() + kEditorEndGrace;
    for (;;) {
        const int status = ReapChild(pid, WNOHANG);
        if (status != -2 || std::chrono::steady_clock::now() >= end) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Sleeps until the process of pidfd ends or timeoutMs passes.
void WaitOnProcess(int pidfd, int timeoutMs) {
    if (pidfd < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
        return;
    }
    struct pollfd p = {pidfd, POLLIN, 0};
    ::poll(&p, 1, timeoutMs);
}

}  // namespace

int CmdEdit(Context& ctx, const ParsedArgs& args) {
    if (args.operands.size() != 1) return ctx.Usage("edit needs one CONTAINER");
    if (args.Count("--pass") > 1) return ctx.Usage("edit takes one --pass");
    const std::string& container = args.operands[0];
    const bool withApp = args.Has("--app");

    EngineSession session(ctx);
    CliLogger& logger = session.logger();
    session.LoadServerKey();

    std::error_code ec;
    if (!fs::is_regular_file(fs::status(container, ec))) {
        return ctx.Fail(kExitFailure, container, "not a regular file");
    }
    FittingPassword fit;
    if (const int code = FindFittingPassword(ctx, logger, container, args.Values("--pass"), &fit);
        code != kExitOk) {
        return code;
    }
    const ContainerFormat format = fit.format;

    const std::string tempFolder = theApp.GetTempFolderPath();
    if (tempFolder.empty()) {
        return ctx.Fail(kExitFailure, "", "Unable to get temporary folder location.");
    }
    EditFolder folder;
    std::string error;
    if (!folder.Create(tempFolder, &error)) return ctx.Fail(kExitFailure, tempFolder, error);
    const std::string copy = folder.path() + "/" + fs::path(container).filename().string();

    // The copy.
    {
        CliProgress progress(ctx.err, DrawProgress(ctx));
        logger.ClearLast();
        progress.Begin(container);
        const bool ok = fit.opened.Decrypt(copy, fit.password->c_str(), &progress, nullptr);
        progress.End();
        if (Interrupted()) return kExitInterrupted;
        if (!ok) return ctx.Fail(kExitNotContainer, container, "damaged container", &logger);
    }
    ::chmod(copy.c_str(), S_IRUSR | S_IWUSR);

    EditSignals signals;
    EditRun run(ctx, logger, container, format);
    run.SetCopy(copy);
    DecryptedCopyList& copies = run.copies();

    // The launch.
    pid_t editorPid = 0;
    DecryptedCopy record;
    if (withApp) {
        if (!OpenFile(container, copy, copies, &record,
                      OpenOptions{1, std::chrono::milliseconds(0)})) {
            return ctx.Fail(kExitFailure, container, "no application opens this kind of file");
        }
    } else {
        // The copy's state as the editor gets it: read before the editor can change it.
        record.original.path = container;
        GetFileAttributeData(container, &record.original.data);
        record.copy.path = copy;
        GetFileAttributeData(copy, &record.copy.data);
        const std::vector<std::string> words = EditorWords();
        int spawnError = 0;
        // From here on Ctrl-C and Ctrl-\ are the editor's (the child gets the defaults back).
        signals.IgnoreInterrupts();
        if (!StartEditor(words, copy, &editorPid, &spawnError)) {
            return ctx.Fail(kExitFailure, words[0],
                            std::string("cannot start the editor: ") + std::strerror(spawnError));
        }
        record.process = ProcessHandle::Open(editorPid);
        record.processId = static_cast<uint32_t>(editorPid);
        record.processStartTime = ProcessStartTime(record.process);
        copies.AddDecryptedCopy(record);
    }

    // Every change of the copy is written back while the editing goes on.
    std::atomic<bool> changed{false};
    CReEncryptWatcher watcher(copies, [&changed](std::vector<ChangedCopy>) { changed = true; });
    watcher.Start(folder.path(), false, 0);

    const auto launched = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> ended;
    bool sawInUse = false;
    bool waitingForInterrupt = false;
    bool interrupted = false;
    bool hungUp = false;
    int editorStatus = 0;
    bool editorReaped = false;
    for (;;) {
        WaitOnProcess(ended ? -1 : record.process.fd(), kPollMs);
        if (changed.exchange(false)) run.SaveIfChanged();
        if (EditSignals::HungUp() || Interrupted()) {
            hungUp = EditSignals::HungUp();
            interrupted = true;
            break;
        }
        bool running = false;
        if (editorPid > 0) {
            // Our own child: its wait status also tells how it ended.
            if (!editorReaped) {
                editorStatus = ReapChild(editorPid, WNOHANG);
                editorReaped = editorStatus != -2;
            }
            running = !editorReaped;
        } else {
            running = record.process.IsValid() && !ProcessHasExited(record.process.fd());
        }
        if (running) continue;
        if (!ended) ended = std::chrono::steady_clock::now();
        const std::optional<DecryptedCopy> current = copies.FindByCopy(copy);
        if (current && !CopyStatus(*current).closed) {
            sawInUse = true;
            continue;
        }
        if (!withApp || sawInUse ||
            (record.process.IsValid() && *ended - launched >= kHandOverTime))
            break;
        if (!waitingForInterrupt) {
            ctx.err << "vevarari-cli: edit: " << QuoteName(container)
                    << ": the application tells nothing when it closes the document; press "
                       "Ctrl-C when done\n";
            waitingForInterrupt = true;
        }
    }
    // A closed terminal takes the error stream's reader with it: no write may end us.
    if (hungUp) ::signal(SIGPIPE, SIG_IGN);

    // SIGTERM or SIGHUP while the editor runs: it is not ended here (its unsaved work and
    // swap file are its own); it usually got the same signal and ends by itself.
    if (editorPid > 0 && !editorReaped) {
        editorStatus = WaitForEditorToEnd(editorPid);
        editorReaped = editorStatus != -2;
    }
    if (editorReaped) signals.RestoreInterrupts();
    watcher.Stop();
    run.SaveIfChanged();
    // Ctrl-C that says "done" for an application that tells nothing.
    const bool done = interrupted && waitingForInterrupt && !hungUp;
    if (done) SetInterrupted(false);
    const int interruptedCode = hungUp ? kExitHangup : kExitInterrupted;

    if (run.SaveFailed()) {
        folder.Keep();
        return ctx.Fail(
            kExitFailure, container,
            "the changes could not be written; the decrypted copy is kept at " + QuoteName(copy));
    }
    if (interrupted && !done) {
        // The edit was cut short: a copy still in use stays for the one using it.
        const std::optional<DecryptedCopy> current = copies.FindByCopy(copy);
        const bool inUse =
            (editorPid > 0 && !editorReaped) || (current && !CopyStatus(current->copy.path).closed);
        if (inUse) {
            folder.Keep();
            ctx.Fail(interruptedCode, container,
                     "the copy is still in use and is kept at " + QuoteName(copy) +
                         "; the changes saved so far are in the container");
            return interruptedCode;
        }
    }
    if (!folder.Wipe()) {
        return ctx.Fail(kExitFailure, copy,
                        "the decrypted copy could not be wiped (still in use?)");
    }
    // A private folder made in place of the usual one goes too, once empty.
    if (!theApp.tempFolderRefused.empty()) ::rmdir(theApp.tempFolder.c_str());
    if (interrupted && !done) return interruptedCode;
    if (editorPid > 0 && !interrupted && editorStatus != 0) {
        const std::string how =
            editorStatus < 0 ? std::string("could not be waited for")
            : WIFEXITED(editorStatus)
                ? "exited with status " + std::to_string(WEXITSTATUS(editorStatus))
                : "ended by signal " + std::to_string(WTERMSIG(editorStatus));
        return ctx.Fail(kExitFailure, container,
                        "the editor " + how + "; the changes it saved are in the container");
    }
    return kExitOk;
}

}  // namespace vvcli
