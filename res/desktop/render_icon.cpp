// vv_render_icon SVG OUT_DIR SIZE...: renders the program's SVG icon into OUT_DIR/SIZE.png
// for every size (square, transparent background), through Qt's SVG image plugin. Used at
// build time for the hicolor icon theme.
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QSize>
#include <QString>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fputs("usage: vv_render_icon SVG OUT_DIR SIZE...\n", stderr);
        return 2;
    }
    // No window system is needed to render into an image.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QString svg = QString::fromLocal8Bit(argv[1]);
    const QString outDir = QString::fromLocal8Bit(argv[2]);
    for (int i = 3; i < argc; ++i) {
        bool ok = false;
        const int size = QString::fromLocal8Bit(argv[i]).toInt(&ok);
        if (!ok || size <= 0 || size > 1024) {
            std::fprintf(stderr, "vv_render_icon: bad size %s\n", argv[i]);
            return 2;
        }
        QImageReader reader(svg, "svg");
        reader.setScaledSize(QSize(size, size));
        const QImage image = reader.read();
        if (image.isNull()) {
            std::fprintf(stderr,
                         "vv_render_icon: cannot render %s (%s); Qt's SVG image plugin "
                         "(Debian package libqt6svg6) is needed\n",
                         argv[1], reader.errorString().toLocal8Bit().constData());
            return 1;
        }
        const QString out = outDir + QStringLiteral("/%1.png").arg(size);
        if (!image.convertToFormat(QImage::Format_ARGB32).save(out, "PNG")) {
            std::fprintf(stderr, "vv_render_icon: cannot write %s\n",
                         out.toLocal8Bit().constData());
            return 1;
        }
    }
    return 0;
}
