// Times the window's file list on a folder: from LoadFolder until the first rows show and
// until the whole list is loaded and sorted, on the offscreen platform with the list
// shown. Prints "first_rows_s loaded_s rows". Measured, never asserted.
//
//   vv_bench_list FOLDER [plain]
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ui/list/file_list.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: vv_bench_list FOLDER [plain]\n");
        return 2;
    }
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    const bool plain = argc > 2 && std::strcmp(argv[2], "plain") == 0;
    CFileListVievCtrl list(nullptr, plain ? FileListFilter::kPlain : FileListFilter::kEncrypted,
                           false);
    list.resize(800, 600);
    list.show();
    app.processEvents();

    QElapsedTimer clock;
    double firstRows = -1;
    const auto sawRows = [&] {
        if (firstRows < 0 && list.model()->rowCount() > 0) {
            firstRows = static_cast<double>(clock.nsecsElapsed()) / 1e9;
        }
    };
    QObject::connect(list.model(), &QAbstractItemModel::rowsInserted, sawRows);
    QObject::connect(list.model(), &QAbstractItemModel::modelReset, sawRows);
    double loaded = -1;
    QObject::connect(&list, &CFileListVievCtrl::loadingFinished, [&] {
        loaded = static_cast<double>(clock.nsecsElapsed()) / 1e9;
        // Let the view lay out and paint what it shows now.
        QTimer::singleShot(0, &app, &QApplication::quit);
    });
    clock.start();
    list.LoadFolder(argv[1]);
    app.exec();
    std::printf("%.4f %.4f %d\n", firstRows, loaded, list.model()->rowCount());
    return loaded < 0 ? 1 : 0;
}
