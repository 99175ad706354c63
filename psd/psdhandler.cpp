/*
 * Probes, measures and decodes Photoshop documents for Qt. The static canRead() and option() look
 * at the header inside a device transaction and roll back, so read() still finds it at the start.
 * read() then consumes it and passes the stream on to LoadPSD(). read() and option() share
 * m_header.
 */
#include "psdhandler.h"

#include "pluginframe.h"

#include <QDataStream>
#include <QImage>
#include <QIODevice>
#include <QSize>
#include <QVariant>

namespace {

// Parses a header from peeked bytes; false when they end before it does.
bool parseHeader(const QByteArray &bytes, PSDFileHeader *header)
{
    QDataStream stream(bytes);
    stream.setByteOrder(QDataStream::BigEndian);
    stream >> *header;
    return stream.status() == QDataStream::Ok;
}

// The modes that the reader can only decode by seeking between channel planes.
bool needsRandomAccess(const PSDFileHeader &header)
{
    switch (header.colorMode) {
    case PSDColorMode::CMYK:
    case PSDColorMode::Multichannel:
    case PSDColorMode::Lab:
        return true;
    case PSDColorMode::RGB:
        // Whether a fourth channel is transparency only shows in the layer section, so its mere
        // presence counts as needing seeks.
        return header.channelCount > 3;
    default:
        return false;
    }
}

} // namespace

bool PSDHandler::canRead() const
{
    return vexo::canReadWithProbe(*this, "psd", PSDHandler::canRead);
}

bool PSDHandler::canRead(QIODevice *device)
{
    if (!device) {
        vexo::logNoDevice("PSDHandler");
        return false;
    }
    device->startTransaction();
    QDataStream stream(device);
    stream.setByteOrder(QDataStream::BigEndian);
    PSDFileHeader header;
    stream >> header;
    device->rollbackTransaction();
    // Checked after the rollback, so a header cut short is refused with the position already
    // restored.
    if (stream.status() != QDataStream::Ok)
        return false;
    if (device->isSequential() && needsRandomAccess(header))
        return false;
    return headerIsSupported(header);
}

bool PSDHandler::read(QImage *image)
{
    QIODevice *dev = device();
    if (!dev)
        return false;
    QDataStream stream(dev);
    stream.setByteOrder(QDataStream::BigEndian);
    stream >> m_header;
    if (stream.atEnd())
        return false;
    if (!headerIsValid(m_header) || !headerIsSupported(m_header))
        return false;
    // Decoding into a local image leaves the caller's untouched on failure.
    QImage decoded;
    if (!LoadPSD(stream, m_header, decoded))
        return false;
    *image = decoded;
    return true;
}

bool PSDHandler::supportsOption(ImageOption option) const
{
    return option == Size;
}

QVariant PSDHandler::option(ImageOption option) const
{
    if (option != Size)
        return {};
    // Once read() or an earlier query has stored a valid header, the size comes from it without
    // touching the device.
    if (!headerIsValid(m_header)) {
        QIODevice *dev = device();
        if (!dev)
            return {};
        dev->startTransaction();
        const QByteArray head = dev->read(PSDFileHeader::PeekSize);
        dev->rollbackTransaction();
        PSDFileHeader peeked;
        if (!parseHeader(head, &peeked) || !headerIsValid(peeked))
            return {};
        m_header = peeked;
    }
    return QSize(int(m_header.width), int(m_header.height));
}
