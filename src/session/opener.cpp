#include "session/opener.h"

#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "app/log.h"
#include "platform/file.h"
#include "platform/winerror.h"
#include "session/file_attributes.h"
#include "session/file_delete.h"

namespace {

constexpr const char* kTagError = "***ERROR***";
constexpr const char* kTagDebug = "  <DEBUG>";
constexpr const char* kTagTrace = "";

// Longest window title and program path that are read, in characters.
constexpr size_t kTextChars = 519;
// How many bytes of a file the content type guess looks at.
constexpr size_t kSniffBytes = 4096;
// How often the windows are looked at while a launched application's window is awaited.
constexpr std::chrono::milliseconds kWindowPollStep{50};

// GLib ownership.
struct GObjectUnref {
    void operator()(gpointer object) const {
        if (object != nullptr) g_object_unref(object);
    }
};
struct GFree {
    void operator()(gpointer memory) const { g_free(memory); }
};
struct GErrorFree {
    void operator()(GError* error) const {
        if (error != nullptr) g_error_free(error);
    }
};
using AppInfoPtr = std::unique_ptr<GAppInfo, GObjectUnref>;
using FilePtr = std::unique_ptr<GFile, GObjectUnref>;
using GTextPtr = std::unique_ptr<char, GFree>;
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

// Changes only the bytes A to Z, so the result does not depend on the locale, the length stays the
// same and the bytes of multi-byte UTF-8 characters pass through unaltered.
std::string LowerAscii(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

// Lowering keeps the length, so texts of different sizes are told apart before any copy is made.
// Letters outside ASCII must match exactly.
bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && LowerAscii(a) == LowerAscii(b);
}

// The limit counts characters while substr counts bytes, so the limit is first turned into a byte
// length for this text.
std::string CutToChars(const std::string& text) {
    return text.substr(0, Utf8PrefixForChars(text, kTextChars));
}

// A system error code for a failed launch.
int ErrorOfGError(const GError* error) {
    // A launch that failed without giving an error is reported as a missing association.
    if (error == nullptr) return static_cast<int>(kErrorNoAssociation);
    // Error codes are numbered separately in each GLib domain, so the domain has to be checked
    // before the code means anything. A code without a case of its own, and any other domain, ends
    // as kErrorGenFailure.
    if (error->domain == G_SPAWN_ERROR) {
        switch (error->code) {
            case G_SPAWN_ERROR_NOENT:
            case G_SPAWN_ERROR_NOTDIR:
                return static_cast<int>(zkplat::kErrorFileNotFound);
            case G_SPAWN_ERROR_ACCES:
            case G_SPAWN_ERROR_PERM:
                return static_cast<int>(zkplat::kErrorAccessDenied);
            case G_SPAWN_ERROR_NOMEM:
                return static_cast<int>(zkplat::kErrorNotEnoughMemory);
            default:
                break;
        }
    } else if (error->domain == G_IO_ERROR) {
        switch (error->code) {
            case G_IO_ERROR_NOT_FOUND:
                return static_cast<int>(zkplat::kErrorFileNotFound);
            case G_IO_ERROR_PERMISSION_DENIED:
                return static_cast<int>(zkplat::kErrorAccessDenied);
            case G_IO_ERROR_NOT_SUPPORTED:
                return static_cast<int>(zkplat::kErrorNotSupported);
            default:
                break;
        }
    }
    return static_cast<int>(kErrorGenFailure);
}

// The processes a launch reported, in order.
struct LaunchState {
    // Filled by OnLaunchedProcess while the launch call is running; LaunchApp reads it only after
    // that call has returned.
    std::vector<GPid> pids;
};

// GIO calls this once for each process it starts, and data is the LaunchState that LaunchApp
// passed along with the callback.
void OnLaunchedProcess(GDesktopAppInfo*, GPid pid, gpointer data) {
    static_cast<LaunchState*>(data)->pids.push_back(pid);
}

// Runs in the launched child between fork and exec: only async-signal-safe calls.
void EnterCopyFolder(gpointer folder) {
    const int rc = ::chdir(static_cast<const char*>(folder));
    (void)rc;  // a folder that cannot be entered leaves the inherited one
}

// Reaps a launched child once it ends, so that no zombie stays behind. The pidfd opened
// before keeps naming the process; it reads as reaped afterwards.
void ReapWhenEnded(pid_t pid) {
    // Starting a thread can throw, and the catch keeps that from turning a launch that worked into
    // a failure. The thread captures the pid by value because it outlives this call.
    try {
        std::thread([pid] {
            int status = 0;
            // A signal can interrupt the wait, so only EINTR repeats it; the exit status is not
            // used.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (...) {
        // No thread: the child stays a zombie until this process ends.
    }
}

// The full path of a program as the desktop entry names it: searched on PATH and with its
// links resolved, so that it compares with /proc/PID/exe.
std::string ProgramPathOf(GAppInfo* app) {
    // The string belongs to app and must not be freed here.
    const char* executable = g_app_info_get_executable(app);
    if (executable == nullptr || *executable == '\0') return {};
    GTextPtr found(g_find_program_in_path(executable));
    // A program that is not on PATH keeps the name from the desktop entry, which may be no full
    // path.
    if (!found) return executable;
    char resolved[PATH_MAX];
    // /proc/PID/exe names the final file, so links must be followed here too. If /usr/bin/viewer
    // links to /opt/viewer/bin/viewer, the second path is returned. When resolving fails, the path
    // found on PATH has to do.
    if (::realpath(found.get(), resolved) != nullptr) return resolved;
    return found.get();
}

// Launches app with path as its single document. On success *out holds the first child that could
// be opened, if there was one, with the program and the entry id. On failure *out is empty and
// *error is set.
bool LaunchApp(GAppInfo* app, const std::string& path, LaunchedProcess* out, int* error) {
    *out = {};
    *error = 0;
    // The type test must come before the cast below, since the launch call used here exists only
    // for desktop entries.
    if (app == nullptr || !G_IS_DESKTOP_APP_INFO(app)) {
        *error = static_cast<int>(kErrorNoAssociation);
        return false;
    }
    GDesktopAppInfo* desktop = G_DESKTOP_APP_INFO(app);
    FilePtr file(g_file_new_for_path(path.c_str()));
    GTextPtr uri(g_file_get_uri(file.get()));
    if (!uri) {
        *error = static_cast<int>(zkplat::kErrorInvalidParameter);
        return false;
    }
    // A one-element list built on the stack: data, next, prev. It borrows the text of uri, so both
    // must live until the launch call returns.
    GList uris = {uri.get(), nullptr, nullptr};
    // The copy's folder is the working folder, unless the application names its own.
    std::string folder = zkplat::FolderOf(path);
    // An entry with a "Path" key names its own working folder. No setup function is passed then,
    // because EnterCopyFolder would override that folder.
    const bool ownFolder = g_desktop_app_info_has_key(desktop, "Path");
    LaunchState state;
    GError* rawError = nullptr;
    // G_SPAWN_DO_NOT_REAP_CHILD makes the started process a direct child whose exit is left to
    // this code, which is what lets ReapWhenEnded wait for it. The text of folder is used by the
    // child's setup function and must stay alive during the call.
    const gboolean launched = g_desktop_app_info_launch_uris_as_manager(
        desktop, &uris, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, ownFolder ? nullptr : EnterCopyFolder,
        ownFolder ? nullptr : static_cast<gpointer>(folder.data()), OnLaunchedProcess, &state,
        &rawError);
    GErrorPtr gerror(rawError);
    // Every child the launch reported is ours to reap, also after a failure.
    for (const GPid pid : state.pids) {
        // Only the first process that yields a valid handle is kept. With pids 500 and 501, 501 is
        // taken only if opening 500 gave no valid handle.
        if (pid > 0 && !out->process.IsValid()) {
            // Not reaped yet, so the id cannot have been given to another process.
            out->process = ProcessHandle::Open(pid);
            out->pid = pid;
        }
        // Must follow the Open above: once the child is reaped, the system may give its pid to
        // another process.
        if (pid > 0) ReapWhenEnded(pid);
    }
    // Drops a handle that a partly successful launch may have stored, so that a caller never sees
    // a process together with a failure.
    if (!launched) {
        *out = {};
        *error = ErrorOfGError(gerror.get());
        return false;
    }
    out->program = ProgramPathOf(app);
    if (const char* id = g_app_info_get_id(app)) out->applicationId = id;
    return true;
}

// The window-system source of the lookups.
std::mutex g_windowSourceLock;
TopLevelWindowSource g_windowSource;
TopLevelWindowActivator g_windowActivator;

std::vector<TopLevelWindow> ListTopLevelWindows() {
    TopLevelWindowSource source;
    {
        std::lock_guard<std::mutex> guard(g_windowSourceLock);
        // The source is copied under the lock but called outside it. A slow source then blocks
        // nobody, and one that calls SetTopLevelWindowSource itself does not deadlock on the
        // non-recursive mutex.
        source = g_windowSource;
    }
    if (!source) return {};
    // An exception from the source counts as an empty list, so the lookups report no window
    // instead of failing.
    try {
        return source();
    } catch (...) {
        return {};
    }
}

// The visible top-level windows with a non-empty title of a process (mode 0) or of every
// process whose program file is modulePath (mode 1).
std::vector<WindowRecord> CollectWindows(uint32_t mode, uint32_t processId,
                                         const std::string& modulePath) {
    std::vector<WindowRecord> found;
    // Without a search key nothing can match, so the window source is not even asked.
    if (mode == 0 ? processId == 0 : modulePath.empty()) return found;
    for (const TopLevelWindow& window : ListTopLevelWindows()) {
        if (!window.visible || window.title.empty()) continue;
        WindowRecord record;
        record.searchMode = mode;
        if (mode == 0) {
            if (window.processId != processId) continue;
        } else {
            std::string path;
            // A process whose program file cannot be read is passed over, just like one running a
            // different program.
            if (!GetProcessModulePath(window.processId, &path) || !EqualsNoCase(path, modulePath))
                continue;
            record.modulePath = modulePath;
        }
        record.processId = window.processId;
        record.instance = window.instance;
        record.window = window.window;
        record.parent = window.parent;
        record.className = CutToChars(window.className);
        record.title = CutToChars(window.title);
        // The records keep the order of the source, and ChooseWindow depends on it for "first" and
        // "last". Their process handle is not set here.
        found.push_back(std::move(record));
    }
    return found;
}

// The window chosen among those collected: with a file name, the last one whose title
// holds it (in lower case), else the first.
uint64_t ChooseWindow(std::vector<WindowRecord> windows, WindowRecord* record,
                      const std::string& fileName) {
    if (windows.empty()) return 0;
    size_t chosen = 0;
    if (!fileName.empty()) {
        const std::string name = LowerAscii(fileName);
        // Counts down with an unsigned index: the test compares before the decrement, so three
        // windows are visited as 2, 1, 0 and the loop ends without wrapping. If the titles at 0
        // and 2 hold the name, 2 is chosen; if none does, chosen stays 0.
        for (size_t i = windows.size(); i-- > 0;) {
            if (LowerAscii(windows[i].title).find(name) != std::string::npos) {
                chosen = i;
                break;
            }
        }
    }
    if (record != nullptr) {
        // The whole record is replaced below, and the collected windows carry no process handle.
        // The caller's handle is therefore set aside first and put back afterwards.
        ProcessHandle process = std::move(record->process);
        *record = std::move(windows[chosen]);
        record->process = std::move(process);
        return record->window;
    }
    return windows[chosen].window;
}

// Looks only at what follows the last dot of the file name: "form.XML" counts, "form.xml.bak" and
// a file named just "xml" do not.
bool HasXmlExtension(const std::string& path) {
    const std::string_view name = zkplat::NameOf(path);
    const size_t dot = name.rfind('.');
    return dot != std::string_view::npos && EqualsNoCase(name.substr(dot + 1), "xml");
}

// A failed attribute query is not reported; the entry still carries the path.
FileEntry EntryOf(const std::string& path) {
    FileEntry entry;
    entry.path = path;
    GetFileAttributeData(path, &entry.data);
    return entry;
}

// Destroys the copy of a launch that failed; the lines name the caller.
void DestroyFailedCopy(const char* function, const std::string& copyPath, int error) {
    theLog.Write(kTagError, 1, "[%s]* Unable to open file [%s] by association. [%d]\n", function,
                 copyPath, error);
    // The outcome of the deletion is only logged; the callers return false for the failed launch
    // either way.
    const bool deleted = SecureDelete(copyPath);
    theLog.Write(kTagDebug, 75, "[%s]* SecureDelete of [%s] is %s\n", function, copyPath,
                 deleted ? "SUCCEEDED" : "FAILED");
}

// Records a launched copy.
void RecordCopy(const std::string& originalPath, const FileEntry& copyEntry,
                const WindowRecord& window, const ProcessHandle& process, uint32_t processId,
                DecryptedCopyList& copies, DecryptedCopy* opened) {
    DecryptedCopy record;
    record.original = EntryOf(originalPath);
    record.copy = copyEntry;
    record.window = window;
    record.process = process;
    record.processId = processId;
    record.processStartTime = ProcessStartTime(process);
    record.lockedAtLaunch = IsCopyLockedAtLaunch(copyEntry.path);
    copies.AddDecryptedCopy(record);
    if (opened != nullptr) *opened = record;
}

}  // namespace

// Guesses from the file name and up to kSniffBytes of content. If the file cannot be opened or is
// empty, the name alone decides.
std::string GuessContentType(const std::string& path) {
    std::vector<guchar> head(kSniffBytes);
    size_t got = 0;
    {
        // O_NOFOLLOW makes the open fail on a symbolic link, and O_NONBLOCK keeps it from hanging
        // on a pipe that has no writer.
        zkplat::File fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        // One read may return less than was asked for, so reading goes on until the buffer is
        // full, the file ends or an error occurs. An interrupted read is repeated.
        while (fd.fd() >= 0 && got < head.size()) {
            const ssize_t n = ::read(fd.fd(), head.data() + got, head.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
    }
    const std::string name(zkplat::NameOf(path));
    gboolean uncertain = FALSE;
    GTextPtr type(
        g_content_type_guess(name.c_str(), got > 0 ? head.data() : nullptr, got, &uncertain));
    return type ? std::string(type.get()) : std::string();
}

std::string DefaultApplicationFor(const std::string& path) {
    const std::string type = GuessContentType(path);
    // FALSE also admits applications that take only local paths and no URIs.
    AppInfoPtr app(type.empty() ? nullptr : g_app_info_get_default_for_type(type.c_str(), FALSE));
    const char* id = app ? g_app_info_get_id(app.get()) : nullptr;
    // The id belongs to app, which is released on return, so the text is copied.
    return id != nullptr ? std::string(id) : std::string();
}

bool LaunchWithDefaultApplication(const std::string& path, LaunchedProcess* out, int* error) {
    *out = {};
    const std::string type = GuessContentType(path);
    AppInfoPtr app(type.empty() ? nullptr : g_app_info_get_default_for_type(type.c_str(), FALSE));
    if (!app) {
        *error = static_cast<int>(kErrorNoAssociation);
        return false;
    }
    return LaunchApp(app.get(), path, out, error);
}

bool LaunchWithApplication(const std::string& applicationId, const std::string& path,
                           LaunchedProcess* out, int* error) {
    *out = {};
    // An id without a desktop entry gives null, and the cast lets null through. An unknown id and
    // an empty one therefore both end as kErrorNoAssociation.
    AppInfoPtr app(applicationId.empty()
                       ? nullptr
                       : G_APP_INFO(g_desktop_app_info_new(applicationId.c_str())));
    if (!app) {
        *error = static_cast<int>(kErrorNoAssociation);
        return false;
    }
    return LaunchApp(app.get(), path, out, error);
}

bool IsInfoPathForm(const std::string& copyPath) {
    zkplat::File fd(::open(copyPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.fd() < 0) return false;
    char head[kFormMarkerScanBytes];
    size_t got = 0;
    // Gathers the head across short reads; a shorter file simply ends the loop early.
    while (got < sizeof head) {
        const ssize_t n = ::read(fd.fd(), head + got, sizeof head - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    std::string text;
    text.reserve(got);
    // In UTF-16 each ASCII character has a zero byte beside it, so dropping zeros turns "<\0?\0"
    // into "<?" and one 8-bit search serves both encodings. The marker has 22 characters, so in an
    // 8-bit file it must start at offset 1002 or earlier to lie within the 1024 bytes.
    for (size_t i = 0; i < got; ++i)
        if (head[i] != '\0') text.push_back(head[i]);
    return text.find(kFormMarker) != std::string::npos;
}

// Despite its name, program receives a desktop entry id that fits LaunchWithApplication, not a
// file path. It is left unchanged when the result is false.
bool FindInfoPathApplication(std::string* program) {
    AppInfoPtr app(g_app_info_get_default_for_type(kFormDocumentContentType, FALSE));
    const char* id = app ? g_app_info_get_id(app.get()) : nullptr;
    if (id == nullptr || *id == '\0') return false;
    *program = id;
    return true;
}

bool FindWebBrowserApplication(std::string* program) {
    AppInfoPtr app(g_app_info_get_default_for_uri_scheme("http"));
    // When nothing handles http URLs, the default application for HTML files is taken instead.
    if (!app) app.reset(g_app_info_get_default_for_type("text/html", FALSE));
    const char* id = app ? g_app_info_get_id(app.get()) : nullptr;
    if (id == nullptr || *id == '\0') return false;
    *program = id;
    return true;
}

bool IsCopyLockedAtLaunch(const std::string& copyPath) {
    return IsCopyInUse(copyPath);
}

bool OpenFile(const std::string& originalPath, const std::string& copyPath,
              DecryptedCopyList& copies, DecryptedCopy* opened, const OpenOptions& options,
              uint32_t* launchError) {
    if (HasXmlExtension(copyPath))
        return OpenXmlFile(originalPath, copyPath, copies, opened, options, launchError);

    const FileEntry copyEntry = EntryOf(copyPath);
    LaunchedProcess launched;
    int error = 0;
    if (!LaunchWithDefaultApplication(copyPath, &launched, &error)) {
        DestroyFailedCopy("CVEVarariSession::OpenFile", copyPath, error);
        if (launchError != nullptr) *launchError = static_cast<uint32_t>(error);
        return false;
    }

    const std::string fileName(zkplat::NameOf(copyPath));
    WindowRecord window;
    uint32_t processId = 0;
    // The attempts span (attempts - 1) intervals; within that span the windows are looked
    // at every kWindowPollStep, so that a window that appears early ends the wait early. The
    // wait also ends when no window can be found: no window system to ask, no process to
    // ask about, or a process that has ended.
    const int attempts = std::max(1, options.attempts);
    const auto interval = std::max(options.interval, std::chrono::milliseconds(0));
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + interval * (attempts - 1);
    const bool canFind = HasTopLevelWindowSource() && launched.process.IsValid();
    int attemptsLogged = 0;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        const bool last = !canFind || now >= end || ProcessHasExited(launched.process.fd());
        if (launched.process.IsValid()) {
            processId = GetProcessIdOf(launched.process);
            // A launcher that already ended keeps the id it was started with.
            if (processId == 0) processId = static_cast<uint32_t>(launched.pid);
            if (canFind) FindProcessWindow(processId, &window, fileName);
        }
        // One trace line for each attempt whose time has come, and for the look that ends.
        const int due =
            interval.count() > 0 ? static_cast<int>((now - start) / interval) + 1 : attempts;
        if (attemptsLogged < std::min(due, attempts) || last || window.window != 0) {
            ++attemptsLogged;
            if (launched.process.IsValid()) {
                theLog.Write(kTagTrace, 75,
                             "[CVEVarariSession::OpenFile]* hProcess=%d, dwProcessId=%u, "
                             "hWnd=0x%I64x, file [%s]\n",
                             launched.process.fd(), processId, window.window, fileName);
            } else {
                theLog.Write(kTagTrace, 75,
                             "[CVEVarariSession::OpenFile]* hProcess is NULL, dwProcessId=%u, "
                             "hWnd=0x%I64x, file [%s]\n",
                             0u, uint64_t{0}, fileName);
            }
        }
        if (window.window != 0 || last) break;
        const auto remaining = end - std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            std::max<std::chrono::steady_clock::duration>(remaining, {}), kWindowPollStep));
    }
    window.process = launched.process;
    RecordCopy(originalPath, copyEntry, window, launched.process, processId, copies, opened);
    return true;
}

bool OpenXmlFile(const std::string& originalPath, const std::string& copyPath,
                 DecryptedCopyList& copies, DecryptedCopy* opened, const OpenOptions&,
                 uint32_t* launchError) {
    const FileEntry copyEntry = EntryOf(copyPath);
    std::string application;
    if (!IsInfoPathForm(copyPath) || !FindInfoPathApplication(&application)) {
        if (!FindWebBrowserApplication(&application)) application.clear();
    }
    LaunchedProcess launched;
    int error = static_cast<int>(kErrorNoAssociation);
    if (application.empty() || !LaunchWithApplication(application, copyPath, &launched, &error)) {
        DestroyFailedCopy("CVEVarariSession::OpenXmlFile", copyPath, error);
        if (launchError != nullptr) *launchError = static_cast<uint32_t>(error);
        return false;
    }

    const std::string fileName(zkplat::NameOf(copyPath));
    WindowRecord window;
    ProcessHandle process = launched.process;
    uint32_t processId = 0;
    if (process.IsValid()) {
        processId = GetProcessIdOf(process);
        if (processId == 0) processId = static_cast<uint32_t>(launched.pid);
        FindProcessWindow(processId, &window, fileName);
    } else {
        // The document went to a running instance: look for a window of the program.
        WindowRecord byModule;
        if (FindModuleWindow(launched.program, &byModule, fileName) != 0) {
            processId = byModule.processId;
            FindProcessWindow(processId, &window, fileName);
        }
        process = ProcessHandle::Open(static_cast<pid_t>(processId));
    }
    window.process = process;
    RecordCopy(originalPath, copyEntry, window, process, processId, copies, opened);
    return true;
}

// Replaces the source for later lookups; one that is already running finishes with its own copy.
// An empty function removes the source.
void SetTopLevelWindowSource(TopLevelWindowSource source) {
    std::lock_guard<std::mutex> guard(g_windowSourceLock);
    g_windowSource = std::move(source);
}

void SetTopLevelWindowActivator(TopLevelWindowActivator activator) {
    std::lock_guard<std::mutex> guard(g_windowSourceLock);
    g_windowActivator = std::move(activator);
}

bool HasTopLevelWindowSource() {
    std::lock_guard<std::mutex> guard(g_windowSourceLock);
    return static_cast<bool>(g_windowSource);
}

bool ActivateTopLevelWindow(uint64_t window) {
    TopLevelWindowActivator activator;
    {
        std::lock_guard<std::mutex> guard(g_windowSourceLock);
        activator = g_windowActivator;
    }
    if (!activator || window == 0) return false;
    try {
        return activator(window);
    } catch (...) {
        return false;
    }
}

bool BringCopyToFront(const DecryptedCopy& record) {
    uint64_t window = 0;
    if (record.window.window != 0 && QueryTopLevelWindow(record.window.window, nullptr)) {
        window = record.window.window;
    } else {
        window = FindVisibleProcessWindow(record.processId);
    }
    return window != 0 && ActivateTopLevelWindow(window);
}

bool DesktopCopyLauncher::OpenFile(const std::string& originalPath, const std::string& copyPath,
                                   DecryptedCopyList& copies, uint32_t* launchError) {
    return ::OpenFile(originalPath, copyPath, copies, nullptr, {}, launchError);
}

bool DesktopCopyLauncher::BringToFront(const DecryptedCopy& record) {
    return BringCopyToFront(record);
}

// Visibility is not checked, so a hidden window still counts as existing. *title is left alone
// when the result is false.
bool QueryTopLevelWindow(uint64_t window, std::string* title) {
    if (window == 0) return false;
    for (const TopLevelWindow& w : ListTopLevelWindows()) {
        if (w.window != window) continue;
        // Cut in the same way as the titles CollectWindows records, so that the two can be
        // compared.
        if (title != nullptr) *title = CutToChars(w.title);
        return true;
    }
    return false;
}

uint32_t GetProcessIdOf(const ProcessHandle& process) {
    if (!process.IsValid()) return 0;
    const pid_t id = ProcessIdOf(process.fd());
    // A reaped process gives -1, which must become 0 and not a huge unsigned number.
    return id > 0 ? static_cast<uint32_t>(id) : 0;
}

bool GetProcessModulePath(uint32_t processId, std::string* path) {
    // Process ids are signed, so a value above INT32_MAX cannot name one.
    if (processId == 0 || processId > static_cast<uint32_t>(INT32_MAX)) return false;
    const std::string link = "/proc/" + std::to_string(processId) + "/exe";
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
    // readlink adds no terminator and cuts a long target silently. A result that fills the whole
    // buffer may be cut, so it is refused.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return false;
    path->assign(buffer, static_cast<size_t>(n));
    return true;
}

// When no window qualifies the result is 0 and *record stays as it was; otherwise everything in it
// except its process handle is replaced.
uint64_t FindProcessWindow(uint32_t processId, WindowRecord* record, const std::string& fileName) {
    return ChooseWindow(CollectWindows(0, processId, {}), record, fileName);
}

uint64_t FindModuleWindow(const std::string& modulePath, WindowRecord* record,
                          const std::string& fileName) {
    std::vector<WindowRecord> windows = CollectWindows(1, 0, modulePath);
    // Worked out before the vector is moved into the call below, after which its size could no
    // longer be relied on.
    const bool useName = windows.size() >= 2;
    return ChooseWindow(std::move(windows), record, useName ? fileName : std::string());
}

uint64_t FindVisibleProcessWindow(uint32_t processId) {
    if (processId == 0) return 0;
    // Stops at the first match and builds no records, so it suits callers that need just the
    // window's number.
    for (const TopLevelWindow& w : ListTopLevelWindows())
        if (w.processId == processId && w.visible && !w.title.empty()) return w.window;
    return 0;
}
