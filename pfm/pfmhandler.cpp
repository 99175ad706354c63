/*
 * Portable float map (.pfm) reader.
 *
 * A file is "PF" (colour) or "Pf" (grey) on a line of its own, the width and
 * height separated by one space (or on two lines), and a scale line whose
 * sign gives the byte order: negative for little-endian, positive for
 * big-endian samples; zero is invalid. The rows of 32-bit floats follow, red,
 * green and blue or one grey value per pixel, bottom row first; files with
 * the dimensions on two lines store the top row first. The picture becomes a
 * linear sRGB float image; grey is copied to all three channels.
 */

#include "pfmhandler.h"

#include "colorspaceattach.h"
#include "deviceread.h"
#include "imageallocation.h"
#include "pluginframe.h"
#include "rowbands.h"

#include <QColorSpace>
#include <QDataStream>
#include <QImage>
#include <QIODevice>
#include <QList>
#include <QSize>
#include <QVariant>
#include <QtEndian>

#include <cstring>

Q_LOGGING_CATEGORY(LOG_PFMPLUGIN, "tova.imageformats.plugins.pfm", QtWarningMsg)

namespace {

constexpr qint64 MaxHeaderLine = 128;

QString readHeaderLine(QIODevice *device)
{
    return QString::fromLatin1(device->readLine(MaxHeaderLine));
}

// Parses the header at the device's position; true for a valid header with
// a positive size.
bool parseHeader(QIODevice *device, PfmHeader *header)
{
    const QByteArray magic = device->read(3);
    if (magic != "PF\n" && magic != "Pf\n")
        return false;
    const bool grey = magic == "Pf\n";

    QList<QString> dimensions = readHeaderLine(device).split(QLatin1Char(' '));
    const bool separateLines = dimensions.size() == 1;
    if (separateLines)
        dimensions.append(readHeaderLine(device));
    if (dimensions.size() != 2)
        return false;

    bool scaleOk = false;
    bool widthOk = false;
    bool heightOk = false;
    const double scale = readHeaderLine(device).toDouble(&scaleOk);
    const int width = dimensions.first().toInt(&widthOk);
    const int height = dimensions.last().toInt(&heightOk);
    if (!scaleOk || !widthOk || !heightOk || scale == 0)
        return false;

    header->grey = grey;
    header->separateLines = separateLines;
    header->width = width;
    header->height = height;
    header->littleEndian = !(scale > 0);
    return width > 0 && height > 0;
}

bool peekHeader(QIODevice *device, PfmHeader *header)
{
    device->startTransaction();
    const bool valid = parseHeader(device, header);
    device->rollbackTransaction();
    return valid;
}

inline float sampleAt(const uchar *bytes, bool swap)
{
    quint32 bits;
    std::memcpy(&bits, bytes, 4);
    if (swap)
        bits = qbswap(bits);
    float value;
    std::memcpy(&value, &bits, 4);
    return value;
}

void convertRow(const uchar *samples, float *target, int width, bool grey, bool swap)
{
    for (int x = 0; x < width; ++x, target += 4) {
        if (grey) {
            target[0] = target[1] = target[2] = sampleAt(samples, swap);
            samples += 4;
        } else {
            target[0] = sampleAt(samples, swap);
            target[1] = sampleAt(samples + 4, swap);
            target[2] = sampleAt(samples + 8, swap);
            samples += 12;
        }
        target[3] = 1.0f;
    }
}

} // namespace

bool PFMHandler::canRead() const
{
    return vexo::canReadWithProbe(*this, "pfm", PFMHandler::canRead);
}

bool PFMHandler::canRead(QIODevice *device)
{
    if (!device) {
        vexo::logNoDevice("PFMHandler", LOG_PFMPLUGIN());
        return false;
    }
    PfmHeader header;
    return peekHeader(device, &header);
}

bool PFMHandler::read(QImage *outImage)
{
    QIODevice *dev = device();
    if (!dev || !parseHeader(dev, &m_header)) {
        qCWarning(LOG_PFMPLUGIN) << "PFMHandler::read() invalid header";
        return false;
    }
    const int width = m_header.width;
    const int height = m_header.height;
    QImage image = vexo::allocateImageOrNull(width, height, QImage::Format_RGBX32FPx4);
    if (image.isNull()) {
        qCWarning(LOG_PFMPLUGIN) << "PFMHandler::read() error while allocating the image";
        return false;
    }

    const bool swap = m_header.littleEndian != (QSysInfo::ByteOrder == QSysInfo::LittleEndian);
    const qint64 rowSize = qint64(width) * (m_header.grey ? 1 : 3) * 4;
    const auto readRows = [&](qint64, qint64 count, uchar *bytes) -> qint64 {
        for (qint64 i = 0; i < count; ++i, bytes += rowSize) {
            if (!vexo::readFully(dev, bytes, rowSize))
                return i;
        }
        return count;
    };
    uchar *const bits = image.bits();
    const qsizetype bytesPerLine = image.bytesPerLine();
    const auto convertRows = [&](qint64 first, qint64 count, const uchar *bytes) {
        for (qint64 i = first; i < first + count; ++i, bytes += rowSize) {
            const qint64 y = m_header.separateLines ? i : height - 1 - i;
            convertRow(bytes, reinterpret_cast<float *>(bits + y * bytesPerLine), width,
                       m_header.grey, swap);
        }
    };
    const qint64 workSize = qint64(width) * height;
    if (vexo::readRowBands(height, rowSize, workSize, readRows, convertRows) < height) {
        qCWarning(LOG_PFMPLUGIN) << "PFMHandler::read() detected corrupted data";
        return false;
    }

    vexo::attachColorSpace(image, QColorSpace(QColorSpace::SRgbLinear));
    *outImage = image;
    return true;
}

bool PFMHandler::supportsOption(ImageOption option) const
{
    return option == Size || option == Endianness || option == ImageFormat;
}

QVariant PFMHandler::option(ImageOption option) const
{
    if (option != Size && option != Endianness && option != ImageFormat)
        return {};
    if (m_header.width < 1 || m_header.height < 1) {
        if (!device() || !peekHeader(device(), &m_header))
            return {};
    }
    if (option == Size)
        return QSize(m_header.width, m_header.height);
    if (option == Endianness)
        return QVariant::fromValue(m_header.littleEndian ? QDataStream::LittleEndian
                                                         : QDataStream::BigEndian);
    return QVariant::fromValue(QImage::Format_RGBX32FPx4);
}
