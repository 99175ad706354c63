// vexo-thumbnail: writes a freedesktop.org thumbnail of any picture Qt's
// image plug-ins read.
//
//   vexo-thumbnail -s SIZE INPUT OUTPUT
//
// The thumbnail is a PNG whose longest side is SIZE (pictures already smaller
// keep their size), of the first frame of an animation, carrying the
// Thumb::URI, Thumb::MTime, Thumb::Size and Thumb::Image::* keys. It is
// written to a temporary file beside OUTPUT and renamed into place, so a
// file manager never sees half a thumbnail. Hostile files are bounded by an
// allocation limit and by the EPS renderer's time limit.

#include <QCommandLineParser>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImageReader>
#include <QSaveFile>
#include <QUrl>

#include <algorithm>
#include <cstdio>

namespace {

constexpr int AllocationLimitMb = 1024;
constexpr const char *EpsTimeLimitMs = "20000";

// Shrinks by halving with averaging first (cheap on large pictures), then
// one smooth step to the exact size.
QImage scaledToFit(QImage image, int size)
{
    const QSize target = image.size().scaled(size, size, Qt::KeepAspectRatio);
    if (image.width() <= size && image.height() <= size)
        return image;
    while (image.width() >= target.width() * 4 && image.height() >= target.height() * 4)
        image = image.scaled(image.width() / 2, image.height() / 2, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return image.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("VEXO_EPS_TIME_LIMIT_MS"))
        qputenv("VEXO_EPS_TIME_LIMIT_MS", EpsTimeLimitMs);
    QGuiApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vexo-thumbnail"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Writes a freedesktop.org PNG thumbnail of a picture."));
    parser.addHelpOption();
    const QCommandLineOption sizeOption(QStringList{QStringLiteral("s"), QStringLiteral("size")},
                                        QStringLiteral("Longest side of the thumbnail."), QStringLiteral("SIZE"),
                                        QStringLiteral("256"));
    parser.addOption(sizeOption);
    parser.addPositionalArgument(QStringLiteral("input"), QStringLiteral("The picture."));
    parser.addPositionalArgument(QStringLiteral("output"), QStringLiteral("The PNG thumbnail to write."));
    parser.process(app);
    const QStringList files = parser.positionalArguments();
    bool sizeOk = false;
    const int size = parser.value(sizeOption).toInt(&sizeOk);
    if (files.size() != 2 || !sizeOk || size <= 0)
        parser.showHelp(2);

    QImageReader::setAllocationLimit(AllocationLimitMb);
    const QString input = files[0];
    QImageReader reader(input);
    reader.setAutoTransform(true);
    const QImage image = reader.read();
    if (image.isNull()) {
        std::fprintf(stderr, "%s: %s\n", qPrintable(input), qPrintable(reader.errorString()));
        return 1;
    }

    QImage thumbnail = scaledToFit(image, size);
    if (thumbnail.depth() > 32 || thumbnail.format() == QImage::Format_Indexed8)
        thumbnail = thumbnail.convertToFormat(thumbnail.hasAlphaChannel() ? QImage::Format_ARGB32
                                                                          : QImage::Format_RGB32);
    const QFileInfo info(input);
    thumbnail.setText(QStringLiteral("Thumb::URI"), QUrl::fromLocalFile(info.absoluteFilePath()).toString(QUrl::FullyEncoded));
    thumbnail.setText(QStringLiteral("Thumb::MTime"), QString::number(info.lastModified().toSecsSinceEpoch()));
    thumbnail.setText(QStringLiteral("Thumb::Size"), QString::number(info.size()));
    thumbnail.setText(QStringLiteral("Thumb::Image::Width"), QString::number(image.width()));
    thumbnail.setText(QStringLiteral("Thumb::Image::Height"), QString::number(image.height()));
    thumbnail.setText(QStringLiteral("Software"), QStringLiteral("vexo-thumbnail"));

    QSaveFile output(files[1]);
    if (!output.open(QIODevice::WriteOnly) || !thumbnail.save(&output, "png") || !output.commit()) {
        std::fprintf(stderr, "%s: cannot write the thumbnail\n", qPrintable(files[1]));
        return 1;
    }
    return 0;
}
