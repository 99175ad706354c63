// Set-up shared by the fuzz targets: an offscreen GUI application (EPS
// needs one), only our plug-ins, a modest allocation limit, Qt's messages
// silenced, and a pass over every decoded byte.
#pragma once

#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>

#include <memory>

namespace fuzzsupport {

inline void silence(QtMsgType, const QMessageLogContext &, const QString &) {}

inline void initialise(int *argc, char ***argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("VEXO_EPS_TIME_LIMIT_MS"))
        qputenv("VEXO_EPS_TIME_LIMIT_MS", "2000");
    static std::unique_ptr<QGuiApplication> app(new QGuiApplication(*argc, *argv));
    QCoreApplication::setLibraryPaths({QStringLiteral(VEXO_PLUGIN_DIR)});
    QImageReader::setAllocationLimit(16);
    if (qEnvironmentVariableIsEmpty("VEXO_FUZZ_VERBOSE"))
        qInstallMessageHandler(silence);
}

// Reads every byte of every scan line, so uninitialised or out-of-bounds
// pixels are touched.
inline unsigned touchPixels(const QImage &image)
{
    unsigned sum = 0;
    const qsizetype lineBytes = (qsizetype(image.width()) * image.depth() + 7) / 8;
    for (int y = 0; y < image.height(); ++y) {
        const uchar *line = image.constScanLine(y);
        for (qsizetype i = 0; i < lineBytes; ++i)
            sum = sum * 31 + line[i];
    }
    for (QRgb color : image.colorTable())
        sum += color;
    return sum;
}

} // namespace fuzzsupport
