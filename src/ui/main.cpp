// vevarari [DRIVE_ROOT]: the window over the encrypted files of a drive.
#include <sys/prctl.h>

#include <QApplication>
#include <csignal>
#include <cstdio>

#include "platform/memory.h"
#include "ui/frame/display_platform.h"
#include "ui/frame/main_frame_startup.h"

int main(int argc, char** argv) {
    // Passwords and keys live in this process: no core dump of it, no ptrace or /proc
    // memory access by other processes of the user.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    zkplat::KeepFreedBuffersForReuse();
    ChooseQpaPlatform();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("VEVarari"));
    QApplication::setOrganizationName(QStringLiteral("Orvexa"));
    // Wayland desktops match the window to its desktop entry by this id.
    QGuiApplication::setDesktopFileName(QStringLiteral("com.orvexa.VEVarari"));
    const std::string note = WaylandLimitsNote(QGuiApplication::platformName().toStdString());
    if (!note.empty()) std::fputs(note.c_str(), stderr);
    const int code = VevarariMain(QApplication::arguments());
    if (const int signal = LastTerminationSignal(); signal != 0) {
        // The copies are taken care of: the program now ends as the signal asked.
        std::signal(signal, SIG_DFL);
        std::raise(signal);
    }
    return code;
}
