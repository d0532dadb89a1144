#include "ui/frame/main_frame_startup.h"

#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QFileInfo>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>

#include "app/app_module.h"
#include "app/log.h"
#include "app/strings.h"
#include "session/drives.h"
#include "session/opener.h"
#include "session/session.h"
#include "ui/dialogs/msgbox.h"
#include "ui/frame/frame_relay.h"
#include "ui/frame/language.h"
#include "ui/ui_string_ids.h"

namespace {

constexpr const char* kUsage =
    "Usage: vevarari [DRIVE_ROOT]\n"
    "Shows the encrypted files of a drive. DRIVE_ROOT is the folder that stands for the\n"
    "drive (default: the mount point of the volume that holds the program).\n";

// The session's frame from start-up on; it outlives the window and every thread that can
// reach it (never destroyed).
CFrameRelay& Relay() {
    static CFrameRelay* relay = new CFrameRelay;
    return *relay;
}

DesktopCopyLauncher& Launcher() {
    static DesktopCopyLauncher* launcher = new DesktopCopyLauncher;
    return *launcher;
}

// SIGTERM, SIGHUP and SIGINT while the window runs: the handler only writes the signal's
// number into a pipe; the window's thread reads it and runs the close without dialogs.
class TerminationSignals {
  public:
    TerminationSignals() {
        if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
            pipe_[0] = pipe_[1] = -1;
            return;
        }
        writeEnd_ = pipe_[1];
        struct sigaction action {};
        action.sa_handler = &TerminationSignals::Handler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (size_t i = 0; i < kCount; ++i) ::sigaction(kSignals[i], &action, &previous_[i]);
    }
    ~TerminationSignals() {
        if (pipe_[0] < 0) return;
        for (size_t i = 0; i < kCount; ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
        writeEnd_ = -1;
        ::close(pipe_[0]);
        ::close(pipe_[1]);
    }
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    // Calls onSignal on the thread of the event loop for every signal that arrives.
    void Connect(QObject* context, std::function<void()> onSignal) {
        if (pipe_[0] < 0) return;
        notifier_ = std::make_unique<QSocketNotifier>(pipe_[0], QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, context,
                         [this, onSignal = std::move(onSignal)] {
                             char buffer[16];
                             bool any = false;
                             while (::read(pipe_[0], buffer, sizeof buffer) > 0) any = true;
                             if (any) onSignal();
                         });
    }

  private:
    static constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT};
    static constexpr size_t kCount = sizeof kSignals / sizeof kSignals[0];

  public:
    static inline std::atomic<int> received{0};

  private:
    static void Handler(int signal) {
        const int saved = errno;
        received.store(signal);
        const char number = static_cast<char>(signal);
        if (writeEnd_ >= 0) [[maybe_unused]]
            ssize_t n = ::write(writeEnd_, &number, 1);
        errno = saved;
    }

    static inline volatile sig_atomic_t writeEnd_ = -1;
    int pipe_[2] = {-1, -1};
    struct sigaction previous_[kCount] {};
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace

int ShowStartupError(int code, const StartupOptions& options) {
    const QString title = QString::fromStdString(theApp.StartupErrorTitle());
    const QString text = QString::fromStdString(theApp.StartupErrorText(code));
    if (options.showError) {
        options.showError(title, text);
    } else {
        ShowMessageBox(nullptr, text.toStdString(), kMbOk | kMbIconError);
    }
    return code;
}

int LastTerminationSignal() {
    return TerminationSignals::received.load();
}

int VevarariMain(const QStringList& arguments, const StartupOptions& options) {
    TerminationSignals::received.store(0);
    if (arguments.size() > 2) {
        std::fputs(kUsage, stderr);
        return kUsageExitCode;
    }
    if (arguments.size() == 2) {
        const QString& argument = arguments.at(1);
        if (argument == QLatin1String("-h") || argument == QLatin1String("--help")) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (!QFileInfo(argument).isDir()) {
            std::fprintf(stderr, "vevarari: %s is not a folder\n%s",
                         argument.toLocal8Bit().constData(), kUsage);
            return kUsageExitCode;
        }
        theApp.SetDrive(argument.toStdString(), false);
    }
    theApp.SetDrive(theApp.driveRoot, TestDriveReadOnly(theApp.driveRoot));

    if (theApp.IsAnotherInstanceRunning()) {
        // The first window was asked to come forward; whoever started this one learns why
        // nothing new opened.
        const std::string text =
            FormatResString(kIdsAlreadyRunning, theApp.uiLanguage, theApp.driveRoot);
        std::fprintf(stderr, "vevarari: %s\n", text.c_str());
        return ZkCiAppModule::kAnotherInstanceExitCode;
    }

    // Language, personalization, logging and encryption.
    const int core = options.loadServerKey ? theApp.InitializeCoreWith(options.loadServerKey)
                                           : theApp.InitializeCore();
    if (core != ZkCiAppModule::kStartupOk) return ShowStartupError(core, options);
    // The window system: the application object must be there before any window.
    if (qApp == nullptr) return ShowStartupError(ZkCiAppModule::kStartupGuiFailed, options);
    theApp.RegisterClipboardFormats();
    const int watcher = theSession.InitializeReEncryption(Relay());
    if (watcher != 0) return ShowStartupError(watcher, options);
    theApp.ApplyFixedPrincipalSetting();
    ApplyUiLanguage(theApp.uiLanguage);
    // The X server's window list lets Open find and raise the windows of launched copies;
    // without one (Wayland, offscreen) copies are recorded without a window.
    InstallX11WindowSource();
    theSession.SetCopyLauncher(&Launcher());

    // Run: the window, shown with its restored placement, until it closes.
    int result = 0;
    {
        auto frame = std::make_unique<CMainFrame>(
            options.operations.addFiles ? options.operations : DefaultFrameOperations());
        Relay().SetFrame(frame.get());
        QPointer<CMainFrame> target(frame.get());
        theApp.SetRaiseHandler([target](const std::string& token) {
            // On the instance's accept thread: the window is only touched on its own.
            QMetaObject::invokeMethod(
                qApp,
                [target, token] {
                    if (target) target->RaiseFromAnotherStart(token);
                },
                Qt::QueuedConnection);
        });
        if (!theApp.loggingEnabled) frame->SetHistoryEnabled(false);
        frame->StartDriveRemovalWatch(theApp.driveRoot);
        TerminationSignals termination;
        termination.Connect(frame.get(), [target] {
            if (target) target->CloseUnattended();
        });
        frame->show();
        QTimer::singleShot(0, frame.get(), [target] {
            if (target) target->RunStartupChecks();
        });
        result = QApplication::exec();
        theApp.SetRaiseHandler(nullptr);
        Relay().SetFrame(nullptr);
    }
    theSession.SetCopyLauncher(nullptr);
    UninstallX11WindowSource();

    theApp.Shutdown();
    return result;
}
