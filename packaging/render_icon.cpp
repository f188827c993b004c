// Draws the application's SVG icon as a square PNG of each size asked for, into the hicolor
// layout: <out>/<N>x<N>/apps/<name>.png. Used at build time only.
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include <cstdio>

// Ends with 2 for bad arguments, 1 when the SVG cannot be read or a PNG cannot be written, and 0
// when all sizes are done. Sizes are handled in turn, so files written before a failing size
// remain.
int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    if (arguments.size() < 4) {
        std::fputs("usage: lumivane_render_icon <icon.svg> <output folder> <size>...\n", stderr);
        return 2;
    }
    QSvgRenderer artwork(arguments.at(1));
    if (!artwork.isValid()) {
        std::fprintf(stderr, "lumivane_render_icon: %s is not a readable SVG\n", qPrintable(arguments.at(1)));
        return 1;
    }
    // Drops just the last suffix: org.example.app.svg gives org.example.app.
    const QString name = QFileInfo(arguments.at(1)).completeBaseName();
    for (const QString &sizeText : arguments.mid(3)) {
        bool ok = false;
        const int size = sizeText.toInt(&ok);
        if (!ok || size < 1 || size > 4096) {
            std::fprintf(stderr, "lumivane_render_icon: %s is not a size\n", qPrintable(sizeText));
            return 2;
        }
        QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
        // A new QImage has uninitialised pixels, which would show wherever the artwork paints
        // nothing.
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        artwork.render(&painter, QRectF(0, 0, size, size));
        // The painter has to let go of the image before it is saved.
        painter.end();
        // Folder out and size 48 give out/48x48/apps.
        const QString folder = QStringLiteral("%1/%2x%2/apps").arg(arguments.at(2)).arg(size);
        const QString file = folder + QLatin1Char('/') + name + QStringLiteral(".png");
        if (!QDir().mkpath(folder) || !image.save(file, "PNG")) {
            std::fprintf(stderr, "lumivane_render_icon: cannot write %s\n", qPrintable(file));
            return 1;
        }
    }
    return 0;
}
