/*
 * Prepares Qt for the benchmarks and gives them repeatable input and in-memory image coding. The
 * application object and plug-in path are set up first, because the reads and writes then look up
 * their format handlers along that path. The test picture depends only on its size and alpha flag,
 * so results from separate runs can be compared.
 */
#include "benchsupport.h"

#include <QBuffer>
#include <QGuiApplication>
#include <QImageReader>
#include <QImageWriter>
#include <QRandomGenerator>

#include <cmath>
#include <memory>

namespace benchsupport {

void initialise(int &argc, char **argv)
{
    // A platform already chosen in the environment is kept; otherwise no display is needed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    static std::unique_ptr<QGuiApplication> app(new QGuiApplication(argc, argv));
    QString plugins = QString::fromUtf8(VEXO_PLUGIN_DIR);
    // Qt appends the imageformats directory to each library path itself, so those last 13
    // characters must go.
    plugins.chop(int(qstrlen("/imageformats")));
    QCoreApplication::setLibraryPaths({ plugins });
    // Zero lifts the size limit on decoded images.
    QImageReader::setAllocationLimit(0);
}

QImage photographic(int width, int height, bool alpha)
{
    // The fixed seed makes the noise identical on every run.
    QRandomGenerator random(42);
    QImage image(width, height, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const double u = double(x) / width;
            const double v = double(y) / height;
            const double shade =
                    0.5 + 0.25 * std::sin(u * 9.0 + v * 4.0) + 0.2 * std::cos(v * 13.0 - u * 3.0);
            const bool edge = ((x / 97) + (y / 71)) % 5 == 0;
            // bounded(9) yields 0 to 8, so the noise is -4 to 4.
            const int noise = int(random.bounded(9)) - 4;
            auto channel = [&](double gain) {
                return std::clamp(int((edge ? 1.0 - shade : shade) * gain * 255.0) + noise, 0, 255);
            };
            const int a =
                    alpha ? std::clamp(int(255 * (0.6 + 0.4 * std::sin(u * 5.0))), 0, 255) : 255;
            line[x] = qRgba(channel(1.0), channel(0.8), channel(0.6), a);
        }
    }
    return image;
}

QImage readImage(const QByteArray &bytes, const QByteArray &format)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format);
    return reader.read();
}

QByteArray writeImage(const QImage &image, const QByteArray &format, int quality)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    // A negative quality leaves the handler's default in force.
    if (quality >= 0)
        writer.setQuality(quality);
    writer.write(image);
    return bytes;
}

} // namespace benchsupport
