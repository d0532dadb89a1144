// vevarari [DRIVE_ROOT]: the window over the encrypted files of a drive.
#include <sys/prctl.h>

#include <QApplication>

#include "ui/main_frame_startup.h"

int main(int argc, char** argv) {
    // Passwords and keys live in this process: no core dump of it, no ptrace or /proc
    // memory access by other processes of the user.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("VEVarari"));
    QApplication::setOrganizationName(QStringLiteral("Orvexa"));
    return VevarariMain(QApplication::arguments());
}
