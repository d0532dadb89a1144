#include "ui/main_frame_startup.h"

#include <QApplication>
#include <QFileInfo>
#include <QPointer>
#include <cstdio>

#include "app/app_module.h"
#include "app/log.h"
#include "app/strings.h"
#include "session/opener.h"
#include "session/session.h"
#include "ui/language.h"
#include "ui/msgbox.h"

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

int VevarariMain(const QStringList& arguments, const StartupOptions& options) {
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

    if (theApp.IsAnotherInstanceRunning()) return ZkCiAppModule::kAnotherInstanceExitCode;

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
        frame->show();
        result = QApplication::exec();
        theApp.SetRaiseHandler(nullptr);
        Relay().SetFrame(nullptr);
    }
    theSession.SetCopyLauncher(nullptr);
    UninstallX11WindowSource();

    theApp.Shutdown();
    return result;
}
