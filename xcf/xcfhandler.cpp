/*
 * The XCF handler: the probe (header only, random-access devices only),
 * reading one flattened image per call through XCFImageFormat, and the
 * canvas size from the header without decoding. Writing is not offered.
 */

#include "xcfhandler.h"

#include "pluginframe.h"
#include "xcfimageformat.h"

#include <QDataStream>
#include <QDebug>
#include <QIODevice>
#include <QImage>
#include <QVariant>

Q_LOGGING_CATEGORY(LOG_XCFPLUGIN, "tova.imageformats.plugins.xcf", QtWarningMsg)

namespace {

// The three sizes follow the start of the file in order: 9 bytes of magic and 5 of version tag put
// the canvas width at byte 14 and the height at byte 18, so 22 bytes are enough to learn the size.
constexpr int MagicSize = 9;
constexpr int VersionTagSize = 5;
constexpr int CanvasSizeBytes = 8;

bool isReadablePrecision(XCFImageFormat::GimpPrecision precision)
{
    switch (precision) {
    case XCFImageFormat::GIMP_PRECISION_U8_LINEAR:
    case XCFImageFormat::GIMP_PRECISION_U8_NON_LINEAR:
    case XCFImageFormat::GIMP_PRECISION_U8_PERCEPTUAL:
    case XCFImageFormat::GIMP_PRECISION_U16_LINEAR:
    case XCFImageFormat::GIMP_PRECISION_U16_NON_LINEAR:
    case XCFImageFormat::GIMP_PRECISION_U16_PERCEPTUAL:
    case XCFImageFormat::GIMP_PRECISION_U32_LINEAR:
    case XCFImageFormat::GIMP_PRECISION_U32_NON_LINEAR:
    case XCFImageFormat::GIMP_PRECISION_U32_PERCEPTUAL:
    case XCFImageFormat::GIMP_PRECISION_HALF_LINEAR:
    case XCFImageFormat::GIMP_PRECISION_HALF_NON_LINEAR:
    case XCFImageFormat::GIMP_PRECISION_HALF_PERCEPTUAL:
    case XCFImageFormat::GIMP_PRECISION_FLOAT_LINEAR:
    case XCFImageFormat::GIMP_PRECISION_FLOAT_NON_LINEAR:
    case XCFImageFormat::GIMP_PRECISION_FLOAT_PERCEPTUAL:
    // Double samples are narrowed to floats while loading.
    case XCFImageFormat::GIMP_PRECISION_DOUBLE_LINEAR:
    case XCFImageFormat::GIMP_PRECISION_DOUBLE_NON_LINEAR:
    case XCFImageFormat::GIMP_PRECISION_DOUBLE_PERCEPTUAL:
        return true;
    }
    // Every enumerator returns true above, so this is reached only for a number that names none of
    // them, such as 400.
    return false;
}

} // namespace

bool XCFHandler::canRead() const
{
    return vexo::canReadWithProbe(*this, "xcf", XCFHandler::canRead);
}

bool XCFHandler::canRead(QIODevice *device)
{
    if (!device) {
        vexo::logNoDevice("XCFHandler", LOG_XCFPLUGIN(), QtDebugMsg);
        return false;
    }
    // The probe has to seek back to where it began, which a sequential device cannot do.
    if (device->isSequential())
        return false;

    const qint64 position = device->pos();
    XcfDocument header;
    QDataStream stream(device);
    stream.setByteOrder(QDataStream::BigEndian);
    const bool accepted = XCFImageFormat::parseHeader(stream, header);
    // The stream lets go of the device and the position is restored before the result is looked
    // at, so a refused header leaves the device where it was just as an accepted one does.
    stream.setDevice(nullptr);
    device->seek(position);
    if (!accepted)
        return false;
    if (!isReadablePrecision(header.precision)) {
        qCDebug(LOG_XCFPLUGIN) << "unsupported precision" << header.precision;
        return false;
    }
    return true;
}

bool XCFHandler::read(QImage *image)
{
    QIODevice *dev = device();
    bool ok = false;
    if (dev) {
        // A new engine for each call starts with its own byte budget, held messages and file
        // mapping, so nothing carries over from an earlier read.
        XCFImageFormat engine;
        ok = engine.readDocument(dev, image);
    }
    // Kept for option(), which may be asked for the size once the device has moved past the
    // header.
    m_lastImageSize = image->size();
    return ok;
}

bool XCFHandler::write(const QImage &)
{
    return false;
}

bool XCFHandler::supportsOption(ImageOption option) const
{
    return option == Size;
}

QVariant XCFHandler::option(ImageOption option) const
{
    if (option != Size)
        return {};
    // An empty remembered size does not count as an answer; the header is then read instead.
    if (m_lastImageSize.width() > 0 && m_lastImageSize.height() > 0)
        return m_lastImageSize;
    QIODevice *dev = device();
    if (!dev)
        return {};
    // The transaction hands the bytes back on rollback, so asking for the size does not disturb a
    // later read, on sequential devices too.
    dev->startTransaction();
    const QByteArray magic = dev->read(MagicSize);
    const QByteArray versionTag = dev->read(VersionTagSize);
    const QByteArray canvas = dev->read(CanvasSizeBytes);
    dev->rollbackTransaction();
    // The version tag is checked only for its length; a canvas field cut short shows up in the
    // stream status below.
    if (magic != QByteArrayLiteral("gimp xcf ") || versionTag.size() != VersionTagSize)
        return {};
    // Big-endian, so the bytes 00 00 02 80 00 00 01 E0 give 640 x 480.
    QDataStream stream(canvas);
    stream.setByteOrder(QDataStream::BigEndian);
    qint32 width = 0;
    qint32 height = 0;
    stream >> width >> height;
    if (stream.status() != QDataStream::Ok)
        return {};
    return QSize(width, height);
}
