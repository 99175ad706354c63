// vexo-thumbnail: writes a freedesktop.org thumbnail of any picture Qt's
// image plug-ins read.
//
//   vexo-thumbnail [-s SIZE] INPUT OUTPUT
//
// The thumbnail is a PNG whose longest side is SIZE (pictures already smaller
// keep their size), of the first frame of an animation, turned as the file
// says, carrying the Thumb::URI, Thumb::MTime, Thumb::Size and
// Thumb::Image::* keys. It is written to a temporary file beside OUTPUT
// (mode 0600, as thumbnails are private) and renamed into place, so a file
// manager never sees half a thumbnail; it is a cache entry, so it is not
// synced to disk first, which would cost more than making it. Hostile
// files are bounded by an allocation limit and by the EPS renderer's time
// limit.
//
// File managers start one process per file, so start-up is most of the
// cost. QImageReader loads every image plug-in in turn until one claims the
// file; the thumbnailer instead loads only the plug-in whose metadata lists
// the file's suffix and asks its handler directly. When no plug-in lists the
// suffix, or that plug-in does not recognise the content, it falls back to
// QImageReader, which detects the format from the content.

#include "pluginpath.h"
#include "qtcompat.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageIOPlugin>
#include <QImageReader>
#include <QJsonArray>
#include <QJsonObject>
#include <QPluginLoader>
#include <QTemporaryFile>
#include <QTransform>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <memory>

namespace {

constexpr int AllocationLimitMb = 1024;
constexpr int DefaultSize = 256;
constexpr int MaxSize = 4096;
constexpr const char *EpsTimeLimitMs = "20000";

enum ExitStatus { Done = 0, Failed = 1, UsageError = 2 };

// Shrinks by halving with averaging first (cheap on large pictures), then
// one smooth step to the exact size.
QImage scaledToFit(QImage image, int size)
{
    const QSize target = image.size().scaled(size, size, Qt::KeepAspectRatio);
    if (image.width() <= size && image.height() <= size)
        return image;
    while (image.width() >= target.width() * 4 && image.height() >= target.height() * 4)
        image = image.scaled(image.width() / 2, image.height() / 2, Qt::IgnoreAspectRatio,
                             Qt::SmoothTransformation);
    return image.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

// The turn a handler reports, applied as QImageReader's auto-transform does.
QImage transformed(QImage image, QImageIOHandler::Transformations turn)
{
    if (turn == QImageIOHandler::TransformationNone)
        return image;
    if (turn == QImageIOHandler::TransformationRotate270)
        return image.transformed(QTransform().rotate(270));
    vexo::flip(image, turn & QImageIOHandler::TransformationMirror,
               turn & QImageIOHandler::TransformationFlip);
    if (turn & QImageIOHandler::TransformationRotate90)
        image = image.transformed(QTransform().rotate(90));
    return image;
}

// The image plug-in library whose metadata lists `key`, found without
// loading any library; empty when none does.
QString pluginFileForKey(const QString &key)
{
    for (const QString &path : QCoreApplication::libraryPaths()) {
        const QDir dir(path + QStringLiteral("/imageformats"));
        for (const QString &file : dir.entryList({ QStringLiteral("*.so") }, QDir::Files)) {
            const QString library = dir.filePath(file);
            const QJsonObject meta =
                    QPluginLoader(library).metaData().value(QLatin1String("MetaData")).toObject();
            if (meta.value(QLatin1String("Keys")).toArray().contains(QJsonValue(key)))
                return library;
        }
    }
    return QString();
}

// Reads the first frame through the one plug-in that lists the suffix;
// false (with nothing read) when that plug-in is missing or does not
// recognise the content.
bool readThroughSuffixPlugin(const QString &input, QImage *image, QString *error)
{
    const QString key = QFileInfo(input).suffix().toLower();
    const QString library = key.isEmpty() ? QString() : pluginFileForKey(key);
    if (library.isEmpty())
        return false;
    QPluginLoader loader(library);
    auto *plugin = qobject_cast<QImageIOPlugin *>(loader.instance());
    QFile file(input);
    if (!plugin || !file.open(QIODevice::ReadOnly))
        return false;
    if (!(plugin->capabilities(&file, key.toLatin1()) & QImageIOPlugin::CanRead))
        return false;
    const std::unique_ptr<QImageIOHandler> handler(plugin->create(&file, key.toLatin1()));
    if (!handler || !handler->canRead())
        return false;
    QImage frame;
    if (!handler->read(&frame) || frame.isNull()) {
        *error = QStringLiteral("damaged or unsupported %1 data").arg(key);
        return true;
    }
    const QVariant turn = handler->supportsOption(QImageIOHandler::ImageTransformation)
            ? handler->option(QImageIOHandler::ImageTransformation)
            : QVariant();
    *image = transformed(frame, QImageIOHandler::Transformations(turn.toInt()));
    return true;
}

QImage readFirstFrame(const QString &input, QString *error)
{
    QImage image;
    if (readThroughSuffixPlugin(input, &image, error))
        return image;
    QImageReader reader(input);
    reader.setAutoTransform(true);
    image = reader.read();
    if (image.isNull())
        *error = reader.error() == QImageReader::UnsupportedFormatError
                ? QStringLiteral("unknown picture format: no image plug-in recognises it")
                : reader.errorString();
    return image;
}

QImage thumbnailOf(const QImage &image, int size, const QFileInfo &input)
{
    QImage thumbnail = scaledToFit(image, size);
    if (thumbnail.depth() > 32 || thumbnail.format() == QImage::Format_Indexed8)
        thumbnail = thumbnail.convertToFormat(thumbnail.hasAlphaChannel() ? QImage::Format_ARGB32
                                                                          : QImage::Format_RGB32);
    thumbnail.setText(QStringLiteral("Thumb::URI"),
                      QUrl::fromLocalFile(input.absoluteFilePath()).toString(QUrl::FullyEncoded));
    thumbnail.setText(QStringLiteral("Thumb::MTime"),
                      QString::number(input.lastModified().toSecsSinceEpoch()));
    thumbnail.setText(QStringLiteral("Thumb::Size"), QString::number(input.size()));
    thumbnail.setText(QStringLiteral("Thumb::Image::Width"), QString::number(image.width()));
    thumbnail.setText(QStringLiteral("Thumb::Image::Height"), QString::number(image.height()));
    thumbnail.setText(QStringLiteral("Software"), QStringLiteral("vexo-thumbnail"));
    return thumbnail;
}

bool writeIntoPlace(const QImage &thumbnail, const QString &path, QString *error)
{
    QTemporaryFile file(path + QStringLiteral(".XXXXXX"));
    if (!file.open() || !thumbnail.save(&file, "png") || !file.flush()) {
        *error = file.errorString();
        return false;
    }
    if (std::rename(QFile::encodeName(file.fileName()).constData(),
                    QFile::encodeName(path).constData())
        != 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    file.setAutoRemove(false);
    return true;
}

int usageError(const QString &message)
{
    std::fprintf(stderr, "vexo-thumbnail: %s\nTry 'vexo-thumbnail --help'.\n", qPrintable(message));
    return UsageError;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("VEXO_EPS_TIME_LIMIT_MS"))
        qputenv("VEXO_EPS_TIME_LIMIT_MS", EpsTimeLimitMs);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vexo-thumbnail"));
    vexotools::addInstalledPluginDirectory();
    QCoreApplication::setApplicationVersion(QStringLiteral(VEXO_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(
            QStringLiteral("Writes a freedesktop.org PNG thumbnail of a picture: the first frame, "
                           "turned as the file says, with its "
                           "longest side SIZE pixels (smaller pictures keep their size).\n"
                           "\n"
                           "  vexo-thumbnail [-s SIZE] INPUT OUTPUT\n"
                           "\n"
                           "Pictures needing more than %1 MB are refused, and EPS rendering stops "
                           "after %2 s.\n"
                           "\n"
                           "Exit status: 0 when the thumbnail was written, 1 when the picture "
                           "could not be read or the thumbnail "
                           "not written, 2 for a usage error.")
                    .arg(AllocationLimitMb)
                    .arg(QString::fromLatin1(EpsTimeLimitMs).toInt() / 1000));
    parser.addHelpOption();
    const QCommandLineOption versionOption(QStringLiteral("version"),
                                           QStringLiteral("Print the version and exit."));
    const QCommandLineOption sizeOption(
            QStringList{ QStringLiteral("s"), QStringLiteral("size") },
            QStringLiteral("Longest side of the thumbnail, 1 to %1 (default: %2).")
                    .arg(MaxSize)
                    .arg(DefaultSize),
            QStringLiteral("SIZE"), QString::number(DefaultSize));
    parser.addOptions({ versionOption, sizeOption });
    parser.addPositionalArgument(QStringLiteral("input"), QStringLiteral("The picture."),
                                 QStringLiteral("INPUT"));
    parser.addPositionalArgument(QStringLiteral("output"),
                                 QStringLiteral("The PNG thumbnail to write."),
                                 QStringLiteral("OUTPUT"));
    if (!parser.parse(QCoreApplication::arguments()))
        return usageError(parser.errorText());
    if (parser.isSet(QStringLiteral("help"))) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        return Done;
    }
    if (parser.isSet(versionOption)) {
        std::printf("vexo-thumbnail %s (Qt %s)\n", VEXO_VERSION, qVersion());
        return Done;
    }
    bool sizeOk = false;
    const int size = parser.value(sizeOption).toInt(&sizeOk);
    if (!sizeOk || size < 1 || size > MaxSize)
        return usageError(
                QStringLiteral(
                        "-s takes the thumbnail's longest side in pixels, from 1 to %1, not '%2'")
                        .arg(MaxSize)
                        .arg(parser.value(sizeOption)));
    const QStringList files = parser.positionalArguments();
    if (files.size() != 2)
        return usageError(QStringLiteral("expected INPUT OUTPUT"));

    QImageReader::setAllocationLimit(AllocationLimitMb);
    const QString input = files[0];
    QString error;
    const QImage image = readFirstFrame(input, &error);
    if (image.isNull()) {
        std::fprintf(stderr, "%s: %s\n", qPrintable(input), qPrintable(error));
        return Failed;
    }
    const QImage thumbnail = thumbnailOf(image, size, QFileInfo(input));
    // Qt's own PNG writer makes the thumbnail. QImageWriter would first load
    // every image plug-in on the search path to ask whether it writes PNG,
    // so the search path is emptied now that the picture is read.
    QCoreApplication::setLibraryPaths(QStringList());
    QString writeError;
    if (!writeIntoPlace(thumbnail, files[1], &writeError)) {
        std::fprintf(stderr, "%s: cannot write the thumbnail: %s\n", qPrintable(files[1]),
                     qPrintable(writeError));
        return Failed;
    }
    return Done;
}
