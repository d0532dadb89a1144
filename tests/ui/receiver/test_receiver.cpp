// A second program on the desktop for the window tests under a real X server.
//   vv_test_receiver drop OUT    a 300x300 window titled "vv-receiver" at (600, 100) that takes
//                                drops of files: each dropped file is copied into OUT, then
//                                OUT/.drop names the drop's action (1 copy, 2 move)
//   vv_test_receiver paste OUT   copies the files on the clipboard into OUT and exits
//                                (exit status 1 when the clipboard named none)
//   vv_test_receiver hang READY  takes the clipboard with a text, creates READY, and then never
//                                answers anybody again
#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QMimeData>
#include <QTimer>
#include <QUrl>
#include <QWidget>

namespace {

int CopyInto(const QList<QUrl>& urls, const QString& out) {
    int copied = 0;
    for (const QUrl& url : urls) {
        if (!url.isLocalFile()) continue;
        const QFileInfo info(url.toLocalFile());
        if (QFile::copy(info.filePath(), QDir(out).filePath(info.fileName()))) ++copied;
    }
    return copied;
}

class DropWindow : public QWidget {
  public:
    explicit DropWindow(QString out) : out_(std::move(out)) {
        setWindowTitle(QStringLiteral("vv-receiver"));
        setAcceptDrops(true);
        setGeometry(600, 100, 300, 300);
    }

  protected:
    void dragEnterEvent(QDragEnterEvent* event) override {
        if (event->mimeData()->hasUrls()) event->acceptProposedAction();
    }
    void dragMoveEvent(QDragMoveEvent* event) override {
        if (event->mimeData()->hasUrls()) event->acceptProposedAction();
    }
    void dropEvent(QDropEvent* event) override {
        // Asks the source for the file list now, as any Qt program does.
        const int copied = CopyInto(event->mimeData()->urls(), out_);
        event->acceptProposedAction();
        QFile report(QDir(out_).filePath(QStringLiteral(".drop")));
        if (report.open(QIODevice::WriteOnly)) {
            report.write(QByteArray::number(static_cast<int>(event->dropAction())) + " " +
                         QByteArray::number(copied));
        }
    }

  private:
    QString out_;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc != 3) return 2;
    const QString mode = QString::fromLocal8Bit(argv[1]);
    const QString arg = QString::fromLocal8Bit(argv[2]);
    if (mode == QLatin1String("drop")) {
        DropWindow window(arg);
        window.show();
        return app.exec();
    }
    if (mode == QLatin1String("paste")) {
        const QMimeData* data = QGuiApplication::clipboard()->mimeData();
        return data != nullptr && CopyInto(data->urls(), arg) > 0 ? 0 : 1;
    }
    if (mode == QLatin1String("hang")) {
        QGuiApplication::clipboard()->setText(QStringLiteral("held by a program that hangs"));
        QTimer::singleShot(200, [arg] {
            QFile(arg).open(QIODevice::WriteOnly);
            for (;;) pause();
        });
        return app.exec();
    }
    return 2;
}
