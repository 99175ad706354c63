/*
 * Pixar raster (.pxr) reader.
 *
 * A file starts with a 512-byte header (magic 80 E8 00 00; little-endian
 * 16-bit height, width, channel mask, sample type and data offset at bytes
 * 416 to 429). The rows follow at the data offset, top first, without
 * padding. Only uncompressed 8-bit samples are read: channel mask 14 (red,
 * green and blue) and 8 (grey). On a sequential device a data offset of 512
 * or less means the rows follow the header at once.
 */

#include "pxrhandler.h"

#include "deviceread.h"
#include "imageallocation.h"
#include "pluginframe.h"

#include <QIODevice>
#include <QSize>
#include <QVariant>
#include <QtEndian>

Q_LOGGING_CATEGORY(LOG_PXRPLUGIN, "tova.imageformats.plugins.pxr", QtWarningMsg)

namespace {

constexpr char Magic[] = { char(0x80), char(0xE8), 0, 0 };
constexpr quint16 RgbChannels = 14;
constexpr quint16 GreyChannels = 8;
constexpr quint16 EightBitSamples = 2;

// Reads the header inside a transaction that is rolled back, so a later read() still starts at the
// first header byte, even on a sequential device.
PXRHeader peekHeader(QIODevice *device)
{
    device->startTransaction();
    PXRHeader header(device->read(PXRHeader::Size));
    device->rollbackTransaction();
    return header;
}

} // namespace

bool PXRHeader::isValid() const
{
    // A short read leaves fewer than 512 bytes and fails here. The magic ends in zero bytes, so
    // its length is passed explicitly rather than found by a terminator.
    return m_bytes.size() == Size
            && m_bytes.startsWith(QByteArray::fromRawData(Magic, sizeof(Magic)));
}

quint16 PXRHeader::field(int offset) const
{
    // Also guards the access below: the highest offset in use, 428, needs bytes 428 and 429, which
    // a truncated header may not have.
    if (!isValid())
        return 0;
    return qFromLittleEndian<quint16>(m_bytes.constData() + offset);
}

QImage::Format PXRHeader::format() const
{
    // An invalid header answers 0 for the sample type, so it ends here as well.
    if (sampleType() != EightBitSamples)
        return QImage::Format_Invalid;
    if (channelMask() == RgbChannels)
        return QImage::Format_RGB888;
    if (channelMask() == GreyChannels)
        return QImage::Format_Grayscale8;
    return QImage::Format_Invalid;
}

qint64 PXRHeader::rowLength() const
{
    switch (format()) {
    case QImage::Format_RGB888:
        return qint64(width()) * 3;
    case QImage::Format_Grayscale8:
        return width();
    default:
        return 0;
    }
}

bool PXRHandler::canRead() const
{
    return vexo::canReadWithProbe(*this, "pxr", PXRHandler::canRead);
}

bool PXRHandler::canRead(QIODevice *device)
{
    if (!device) {
        vexo::logNoDevice("PXRHandler", LOG_PXRPLUGIN());
        return false;
    }
    const PXRHeader header = peekHeader(device);
    return header.isValid() && header.format() != QImage::Format_Invalid;
}

bool PXRHandler::skipToImageData()
{
    // The header must already be consumed: a sequential device can only move forward from byte
    // 512, so a data offset of 1024 skips 512 more bytes, and a shorter skip counts as failure.
    QIODevice *dev = device();
    const qint64 offset = m_header.dataOffset();
    if (!dev->isSequential())
        return dev->seek(offset);
    if (offset <= PXRHeader::Size)
        return true;
    const qint64 gap = offset - PXRHeader::Size;
    return dev->skip(gap) == gap;
}

bool PXRHandler::read(QImage *outImage)
{
    QIODevice *dev = device();
    if (!dev)
        return false;
    m_header = PXRHeader(dev->read(PXRHeader::Size));
    if (!m_header.isValid()) {
        qCWarning(LOG_PXRPLUGIN) << "PXRHandler::read() invalid header";
        return false;
    }
    QImage image =
            vexo::allocateImageOrNull(m_header.width(), m_header.height(), m_header.format());
    if (image.isNull()) {
        qCWarning(LOG_PXRPLUGIN) << "PXRHandler::read() error while allocating the image";
        return false;
    }
    if (!skipToImageData()) {
        qCWarning(LOG_PXRPLUGIN) << "PXRHandler::read() error while seeking image data";
        return false;
    }
    // QImage pads its lines to 4 bytes but the file does not: an RGB row of 5 pixels takes 15
    // bytes in the file and 16 in memory.
    const qint64 length = std::min<qint64>(m_header.rowLength(), image.bytesPerLine());
    // Rows go into a local image, and the caller's image is assigned once all of them have
    // arrived, so a truncated file leaves it unchanged.
    for (int y = 0; y < image.height(); ++y) {
        if (!vexo::readFully(dev, image.scanLine(y), length)) {
            qCWarning(LOG_PXRPLUGIN) << "PXRHandler::read() error while reading image scanline";
            return false;
        }
    }
    *outImage = image;
    return true;
}

bool PXRHandler::supportsOption(ImageOption option) const
{
    return option == Size || option == ImageFormat;
}

QVariant PXRHandler::option(ImageOption option) const
{
    if (option != Size && option != ImageFormat)
        return {};
    // A valid header from an earlier read() or option() call is reused; after read() the device no
    // longer stands on the header.
    if (!m_header.isValid() && device())
        m_header = peekHeader(device());
    if (!m_header.isValid())
        return {};
    if (option == Size)
        return QSize(m_header.width(), m_header.height());
    return QVariant::fromValue(m_header.format());
}
