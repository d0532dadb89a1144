// Times the window a user waits for on a folder of many containers: the real program
// (VevarariMain) for that folder as its drive, from the window first shown, still empty,
// until the list has loaded, its loading marquee is gone and the list has painted after
// that: the listing, the model, the painting and the status panes together. Prints
// "seconds rows" and closes the window. Measured, never asserted.
//
//   vv_bench_window FOLDER [ROWS]
//
// ROWS: the rows the list must show before it counts as loaded (a load that has not begun
// yet looks finished too).
//
// Run it with its own XDG_CONFIG_HOME: the window keeps its placement in the settings.
#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QMainWindow>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

#include "app/app_module.h"
#include "ui/frame/main_frame.h"
#include "ui/frame/main_frame_startup.h"
#include "ui/frame/status_bar.h"
#include "ui/list/file_list.h"

namespace {

// Watches every event of the program: the first show of the main window starts the clock;
// once the list is done, its next paint stops it.
class Clock : public QObject {
  public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show && !clock.isValid() &&
            qobject_cast<QMainWindow*>(watched) != nullptr) {
            clock.start();
        } else if (event->type() == QEvent::Paint && awaitingPaint && watched == viewport) {
            seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
            awaitingPaint = false;
        }
        return false;
    }

    QElapsedTimer clock;
    QObject* viewport = nullptr;
    bool awaitingPaint = false;
    double seconds = -1;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: vv_bench_window FOLDER [ROWS]\n");
        return 2;
    }
    const int wanted = argc == 3 ? std::atoi(argv[2]) : 0;
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("VEVarari"));
    QApplication::setOrganizationName(QStringLiteral("Orvexa"));
    Clock clock;
    app.installEventFilter(&clock);

    int rows = -1;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* frame = static_cast<CMainFrame*>(theApp.mainWindow);
        if (frame == nullptr || !clock.clock.isValid()) return;
        auto* list = frame->findChild<CFileListVievCtrl*>();
        auto* bar = frame->findChild<CMPSBarWithProgress*>();
        if (list == nullptr || bar == nullptr) return;
        if (clock.seconds >= 0) {
            poll.stop();
            rows = list->model()->rowCount();
            frame->close();
            return;
        }
        if (clock.awaitingPaint || list->IsLoading() || bar->IsActivityShown() ||
            list->model()->rowCount() < wanted) {
            return;
        }
        // Done: the paint that shows it is the last thing the user waits for.
        clock.viewport = list->viewport();
        clock.awaitingPaint = true;
        list->viewport()->update();
    });
    poll.start(1);
    const int code = VevarariMain({QStringLiteral("vevarari"), QString::fromLocal8Bit(argv[1])});
    std::printf("%.4f %d\n", clock.seconds, rows);
    return clock.seconds < 0 ? 1 : code;
}
