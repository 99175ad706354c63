/*
 * QOI ("Quite OK Image") reader and writer.
 *
 * A file is a 14-byte big-endian header (magic "qoif", width, height,
 * channels, colorspace), a stream of pixel operations and the 8-byte end
 * marker 00 00 00 00 00 00 00 01. Each side is limited to 300000 pixels;
 * channel counts above 4 are read like 4.
 *
 * The decoder reads the stream in chunks of about one and a half lines and
 * never starts an operation in the last 8 buffered bytes, so an operation's
 * argument bytes are always buffered. When the operations run out, the
 * remaining pixels repeat the last one and the read fails unless the end
 * marker is still found. The writer takes each line through
 * RowFormatConverter as 8-bit RGB or RGBA, in sRGB or, for images with a
 * linear transfer function, in linear sRGB.
 */

#include "qoihandler.h"

#include "imageallocation.h"
#include "pluginframe.h"
#include "rowformatconverter.h"

#include <QColorSpace>
#include <QDataStream>
#include <QImage>
#include <QIODevice>
#include <QSize>
#include <QVariant>

#include <algorithm>
#include <array>
#include <cstring>

namespace {

constexpr quint32 QoiMagic = 0x716F6966; // "qoif"
constexpr int QoiHeaderSize = 14;
constexpr quint32 QoiMaxSide = 300000;
constexpr qint64 QoiMaxChunk = 0x7FFFFFDF;
constexpr int QoiEndMarkerSize = 8;
constexpr char QoiEndMarker[QoiEndMarkerSize] = {0, 0, 0, 0, 0, 0, 0, 1};
constexpr int QoiMaxRun = 62;
// Consecutive zero-byte writes tolerated while flushing before giving up.
constexpr int QoiMaxStalledWrites = 16;

constexpr quint8 QoiOpRgb = 0xFE;
constexpr quint8 QoiOpRgba = 0xFF;
constexpr quint8 QoiOpIndex = 0x00;
constexpr quint8 QoiOpDiff = 0x40;
constexpr quint8 QoiOpLuma = 0x80;
constexpr quint8 QoiOpRun = 0xC0;

struct Rgba {
    quint8 r = 0;
    quint8 g = 0;
    quint8 b = 0;
    quint8 a = 0;

    bool operator==(const Rgba &other) const
    {
        return r == other.r && g == other.g && b == other.b && a == other.a;
    }
    bool operator!=(const Rgba &other) const { return !(*this == other); }
};

inline int indexPosition(const Rgba &p)
{
    return (p.r * 3 + p.g * 5 + p.b * 7 + p.a * 11) % 64;
}

inline quint32 toArgb(const Rgba &p)
{
    return quint32(p.a) << 24 | quint32(p.r) << 16 | quint32(p.g) << 8 | p.b;
}

bool isHeaderValid(const QoiHeader &header)
{
    return header.magic == QoiMagic && header.width != 0 && header.height != 0
        && header.channels > 2 && header.colorspace < 2
        && header.width <= QoiMaxSide && header.height <= QoiMaxSide;
}

// Parses the big-endian header; false when the bytes end before it does.
bool parseHeader(const QByteArray &bytes, QoiHeader *header)
{
    QDataStream stream(bytes);
    stream.setByteOrder(QDataStream::BigEndian);
    stream >> header->magic >> header->width >> header->height >> header->channels >> header->colorspace;
    return stream.status() == QDataStream::Ok;
}

QImage::Format imageFormat(const QoiHeader &header)
{
    return header.channels == 3 ? QImage::Format_RGB32 : QImage::Format_ARGB32;
}

// Decodes one line from `data`, starting operations only below `available`;
// returns the number of bytes consumed.
qsizetype decodeLine(const uchar *data, qsizetype available, quint32 *line, int width,
                     Rgba &pixel, int &run, std::array<Rgba, 64> &index)
{
    qsizetype offset = 0;
    for (int x = 0; x < width;) {
        if (run > 0) {
            const int count = std::min(run, width - x);
            std::fill_n(line + x, count, toArgb(pixel));
            run -= count;
            x += count;
            continue;
        }
        if (offset < available) {
            const quint8 op = data[offset++];
            if (op == QoiOpRgb) {
                pixel.r = data[offset];
                pixel.g = data[offset + 1];
                pixel.b = data[offset + 2];
                offset += 3;
            } else if (op == QoiOpRgba) {
                pixel.r = data[offset];
                pixel.g = data[offset + 1];
                pixel.b = data[offset + 2];
                pixel.a = data[offset + 3];
                offset += 4;
            } else {
                switch (op & 0xC0) {
                case QoiOpIndex:
                    pixel = index[op];
                    break;
                case QoiOpDiff:
                    pixel.r += ((op >> 4) & 3) - 2;
                    pixel.g += ((op >> 2) & 3) - 2;
                    pixel.b += (op & 3) - 2;
                    break;
                case QoiOpLuma: {
                    const int dg = (op & 0x3F) - 32;
                    const quint8 redBlue = data[offset++];
                    pixel.g += dg;
                    pixel.r += dg - 8 + (redBlue >> 4);
                    pixel.b += dg - 8 + (redBlue & 0x0F);
                    break;
                }
                default:
                    run = op & 0x3F;
                    break;
                }
            }
            index[indexPosition(pixel)] = pixel;
        }
        line[x++] = toArgb(pixel);
    }
    return offset;
}

// Appends the operations for one line of converted pixels to `out`.
uchar *encodeLine(const uchar *pixels, int width, bool alpha, bool lastLine, uchar *out,
                  Rgba &previous, int &run, std::array<Rgba, 64> &index)
{
    const int channels = alpha ? 4 : 3;
    for (int x = 0; x < width; ++x, pixels += channels) {
        Rgba pixel{pixels[0], pixels[1], pixels[2], alpha ? pixels[3] : quint8(255)};
        if (pixel == previous) {
            if (run != QoiMaxRun - 1 && !(lastLine && x == width - 1)) {
                ++run;
                continue;
            }
            *out++ = QoiOpRun | run;
            run = 0;
            continue;
        }
        if (run > 0) {
            *out++ = QoiOpRun | (run - 1);
            run = 0;
        }
        const int position = indexPosition(pixel);
        if (index[position] == pixel) {
            *out++ = QoiOpIndex | position;
        } else {
            index[position] = pixel;
            if (pixel.a == previous.a) {
                const qint8 dr = qint8(pixel.r - previous.r);
                const qint8 dg = qint8(pixel.g - previous.g);
                const qint8 db = qint8(pixel.b - previous.b);
                const int drg = dr - dg;
                const int dbg = db - dg;
                if (dr >= -2 && dr <= 1 && dg >= -2 && dg <= 1 && db >= -2 && db <= 1) {
                    *out++ = QoiOpDiff | (dr + 2) << 4 | (dg + 2) << 2 | (db + 2);
                } else if (dg >= -32 && dg <= 31 && drg >= -8 && drg <= 7 && dbg >= -8 && dbg <= 7) {
                    *out++ = QoiOpLuma | (dg + 32);
                    *out++ = (drg + 8) << 4 | (dbg + 8);
                } else {
                    *out++ = QoiOpRgb;
                    *out++ = pixel.r;
                    *out++ = pixel.g;
                    *out++ = pixel.b;
                }
            } else {
                *out++ = QoiOpRgba;
                *out++ = pixel.r;
                *out++ = pixel.g;
                *out++ = pixel.b;
                *out++ = pixel.a;
            }
        }
        previous = pixel;
    }
    return out;
}

// Writes what the device accepts and drops it from the front of `pending`.
bool writeAccepted(QIODevice *device, QByteArray &pending)
{
    const qint64 written = device->write(pending.constData(), pending.size());
    if (written < 0)
        return false;
    pending.remove(0, qsizetype(written));
    return true;
}

} // namespace

bool QOIHandler::canRead() const
{
    return vexo::canReadWithProbe(*this, "qoi", QOIHandler::canRead);
}

bool QOIHandler::canRead(QIODevice *device)
{
    if (!device) {
        vexo::logNoDevice("QOIHandler");
        return false;
    }
    device->startTransaction();
    const QByteArray head = device->read(QoiHeaderSize);
    device->rollbackTransaction();
    if (head.size() < QoiHeaderSize)
        return false;
    QoiHeader header;
    return parseHeader(head, &header) && isHeaderValid(header);
}

bool QOIHandler::read(QImage *outImage)
{
    QIODevice *dev = device();
    if (!dev)
        return false;
    if (!parseHeader(dev->read(QoiHeaderSize), &m_header) || !isHeaderValid(m_header))
        return false;

    const int width = int(m_header.width);
    const int height = int(m_header.height);
    const qint64 chunk = std::max<qint64>(1024, qint64(width) * m_header.channels * 3 / 2);
    if (chunk > QoiMaxChunk)
        return false;

    QImage image = allocateImageOrNull(width, height, imageFormat(m_header));
    if (image.isNull())
        return false;
    image.setColorSpace(QColorSpace(m_header.colorspace == 1 ? QColorSpace::SRgbLinear : QColorSpace::SRgb));

    Rgba pixel{0, 0, 0, 255};
    int run = 0;
    std::array<Rgba, 64> index{};
    // Unconsumed bytes are buffer[begin, end).
    QByteArray buffer;
    qsizetype begin = 0;
    qsizetype end = 0;
    for (int y = 0; y < height; ++y) {
        if (end - begin < chunk) {
            const qsizetype pending = end - begin;
            if (begin > 0 && pending > 0)
                std::memmove(buffer.data(), buffer.constData() + begin, size_t(pending));
            begin = 0;
            buffer.resize(pending + qsizetype(chunk));
            const qint64 got = dev->read(buffer.data() + pending, chunk);
            end = pending + qsizetype(std::max<qint64>(got, 0));
        }
        if (end - begin < QoiEndMarkerSize)
            return false;
        const auto *data = reinterpret_cast<const uchar *>(buffer.constData()) + begin;
        auto *line = reinterpret_cast<quint32 *>(image.scanLine(y));
        begin += decodeLine(data, end - begin - QoiEndMarkerSize, line, width, pixel, run, index);
    }
    if (end - begin < QoiEndMarkerSize
        || std::memcmp(buffer.constData() + begin, QoiEndMarker, QoiEndMarkerSize) != 0)
        return false;

    *outImage = image;
    return true;
}

bool QOIHandler::write(const QImage &image)
{
    QIODevice *dev = device();
    if (!dev || image.isNull())
        return false;
    const int width = image.width();
    const int height = image.height();
    if (width == 0 || height == 0 || quint32(width) > QoiMaxSide || quint32(height) > QoiMaxSide)
        return false;
    const bool alpha = image.hasAlphaChannel();
    const bool linear = image.colorSpace().transferFunction() == QColorSpace::TransferFunction::Linear;
    const int channels = alpha ? 4 : 3;

    QDataStream stream(dev);
    stream.setByteOrder(QDataStream::BigEndian);
    stream << QoiMagic << quint32(width) << quint32(height) << quint8(channels) << quint8(linear ? 1 : 0);
    if (stream.status() != QDataStream::Ok)
        return false;

    RowFormatConverter converter(alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
    converter.setOutputColorSpace(QColorSpace(linear ? QColorSpace::SRgbLinear : QColorSpace::SRgb));

    Rgba previous{0, 0, 0, 255};
    int run = 0;
    std::array<Rgba, 64> index{};
    // The longest encoding of a pixel is the 5-byte RGBA operation.
    const qsizetype maxLineBytes = qsizetype(width) * 5 + QoiEndMarkerSize;
    QByteArray pending;
    pending.reserve(std::max<qsizetype>(qsizetype(width) * channels * 3 / 2, maxLineBytes));
    for (int y = 0; y < height; ++y) {
        const uchar *pixels = converter.convertRow(image, y);
        if (!pixels)
            return false;
        const qsizetype used = pending.size();
        pending.resize(used + maxLineBytes);
        auto *start = reinterpret_cast<uchar *>(pending.data());
        const uchar *out = encodeLine(pixels, width, alpha, y == height - 1, start + used, previous, run, index);
        pending.resize(out - start);
        if (!writeAccepted(dev, pending))
            return false;
    }

    pending.append(QoiEndMarker, QoiEndMarkerSize);
    for (int stalled = 0; !pending.isEmpty();) {
        const qsizetype before = pending.size();
        if (!writeAccepted(dev, pending))
            return false;
        stalled = pending.size() == before ? stalled + 1 : 0;
        if (stalled == QoiMaxStalledWrites)
            return false;
    }
    return true;
}

bool QOIHandler::supportsOption(ImageOption option) const
{
    return option == Size || option == ImageFormat;
}

QVariant QOIHandler::option(ImageOption option) const
{
    if (option != Size && option != ImageFormat)
        return {};
    if (!isHeaderValid(m_header)) {
        QIODevice *dev = device();
        if (!dev)
            return {};
        dev->startTransaction();
        const QByteArray head = dev->read(QoiHeaderSize + 2);
        dev->rollbackTransaction();
        if (!parseHeader(head, &m_header) || !isHeaderValid(m_header))
            return {};
    }
    if (option == Size)
        return QSize(int(m_header.width), int(m_header.height));
    return QVariant::fromValue(imageFormat(m_header));
}
