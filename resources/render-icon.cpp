// Renders the program's SVG icon into a square PNG of a given size, with Qt's SVG image plugin: a build step.
//   tessary-render-icon <icon.svg> <size> <icon.png>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>

#include <cstdio>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    bool isNumber = false;
    const int size = args.size() == 4 ? args[2].toInt(&isNumber) : 0;
    if (!isNumber || size < 1 || size > 1024) {
        std::fprintf(stderr, "usage: tessary-render-icon <icon.svg> <size 1..1024> <icon.png>\n");
        return 2;
    }
    QImageReader reader(args[1], "svg");
    // Drawn at the size asked for, never scaled from another.
    reader.setScaledSize(QSize(size, size));
    const QImage image = reader.read();
    if (image.isNull()) {
        std::fprintf(stderr, "tessary-render-icon: %s: %s\n", qPrintable(args[1]), qPrintable(reader.errorString()));
        return 1;
    }
    if (!QDir().mkpath(QFileInfo(args[3]).path())) {
        std::fprintf(stderr, "tessary-render-icon: cannot make the folder of %s\n", qPrintable(args[3]));
        return 1;
    }
    QImageWriter writer(args[3], "png");
    if (!writer.write(image.convertToFormat(QImage::Format_ARGB32))) {
        std::fprintf(stderr, "tessary-render-icon: %s: %s\n", qPrintable(args[3]), qPrintable(writer.errorString()));
        return 1;
    }
    return 0;
}
