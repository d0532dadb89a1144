// vevarari [DRIVE_ROOT]: the window over the encrypted files of a drive.
#include <QApplication>

#include "ui/main_frame_startup.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("VEVarari"));
    QApplication::setOrganizationName(QStringLiteral("Orvexa"));
    return VevarariMain(QApplication::arguments());
}
