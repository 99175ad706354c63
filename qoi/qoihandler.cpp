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
 * linear transfer function, in linear sRGB; lines of RGB32 and ARGB32
 * images that need no colour conversion are encoded from their words.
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
constexpr char QoiEndMarker[QoiEndMarkerSize] = { 0, 0, 0, 0, 0, 0, 0, 1 };
constexpr int QoiMaxRun = 62;
// Consecutive zero-byte writes tolerated while flushing before giving up.
constexpr int QoiMaxStalledWrites = 16;

constexpr quint8 QoiOpRgb = 0xFE;
constexpr quint8 QoiOpRgba = 0xFF;
constexpr quint8 QoiOpIndex = 0x00;
constexpr quint8 QoiOpDiff = 0x40;
constexpr quint8 QoiOpLuma = 0x80;
constexpr quint8 QoiOpRun = 0xC0;

bool isHeaderValid(const QoiHeader &header)
{
    return header.magic == QoiMagic && header.width != 0 && header.height != 0
            && header.channels > 2 && header.colorspace < 2 && header.width <= QoiMaxSide
            && header.height <= QoiMaxSide;
}

// Parses the big-endian header; false when the bytes end before it does.
bool parseHeader(const QByteArray &bytes, QoiHeader *header)
{
    QDataStream stream(bytes);
    stream.setByteOrder(QDataStream::BigEndian);
    stream >> header->magic >> header->width >> header->height >> header->channels
            >> header->colorspace;
    return stream.status() == QDataStream::Ok;
}

QImage::Format imageFormat(const QoiHeader &header)
{
    return header.channels == 3 ? QImage::Format_RGB32 : QImage::Format_ARGB32;
}

inline int indexPosition(quint32 argb)
{
    return ((argb >> 16 & 0xFF) * 3 + (argb >> 8 & 0xFF) * 5 + (argb & 0xFF) * 7
            + (argb >> 24) * 11)
            % 64;
}

inline quint32 withRgb(quint32 argb, int r, int g, int b)
{
    return (argb & 0xFF000000) | quint32(r & 0xFF) << 16 | quint32(g & 0xFF) << 8
            | quint32(b & 0xFF);
}

// Decodes one line from `data`, starting operations only below `available`;
// returns the number of bytes consumed. Pixels are kept as ARGB32 values.
qsizetype decodeLine(const uchar *data, qsizetype available, quint32 *line, int width,
                     quint32 &pixel, int &run, std::array<quint32, 64> &index)
{
    qsizetype offset = 0;
    int x = 0;
    while (x < width) {
        if (run > 0) {
            const int count = std::min(run, width - x);
            std::fill_n(line + x, count, pixel);
            run -= count;
            x += count;
            continue;
        }
        if (offset >= available) {
            // The operations ran out: the rest of the line repeats the last pixel.
            std::fill_n(line + x, width - x, pixel);
            break;
        }
        const quint8 op = data[offset++];
        if (op == QoiOpRgb) {
            pixel = (pixel & 0xFF000000) | quint32(data[offset]) << 16
                    | quint32(data[offset + 1]) << 8 | data[offset + 2];
            offset += 3;
        } else if (op == QoiOpRgba) {
            pixel = quint32(data[offset + 3]) << 24 | quint32(data[offset]) << 16
                    | quint32(data[offset + 1]) << 8 | data[offset + 2];
            offset += 4;
        } else {
            const int r = pixel >> 16 & 0xFF;
            const int g = pixel >> 8 & 0xFF;
            const int b = pixel & 0xFF;
            switch (op & 0xC0) {
            case QoiOpIndex:
                pixel = index[op];
                break;
            case QoiOpDiff:
                pixel = withRgb(pixel, r + ((op >> 4) & 3) - 2, g + ((op >> 2) & 3) - 2,
                                b + (op & 3) - 2);
                break;
            case QoiOpLuma: {
                const int dg = (op & 0x3F) - 32;
                const quint8 redBlue = data[offset++];
                pixel = withRgb(pixel, r + dg - 8 + (redBlue >> 4), g + dg,
                                b + dg - 8 + (redBlue & 0x0F));
                break;
            }
            default:
                run = op & 0x3F;
                break;
            }
        }
        index[indexPosition(pixel)] = pixel;
        line[x++] = pixel;
    }
    return offset;
}

// How the pixels of a line handed to the encoder are laid out: RGB or RGBA
// bytes from the converter, or Qt's 32-bit QRgb words of an RGB32 or ARGB32
// image, which are encoded as they stand.
enum class LineLayout { Rgb888, Rgba8888, Rgb32, Argb32 };

template<LineLayout Layout>
constexpr int pixelBytes()
{
    return Layout == LineLayout::Rgb888 ? 3 : 4;
}

// A pixel packed as r | g << 8 | b << 16 | a << 24.
template<LineLayout Layout>
inline quint32 loadPixel(const uchar *p)
{
    if constexpr (Layout == LineLayout::Rgb32 || Layout == LineLayout::Argb32) {
        QRgb rgb;
        std::memcpy(&rgb, p, sizeof rgb);
        const quint32 alpha = Layout == LineLayout::Argb32 ? rgb & 0xFF000000 : 0xFF000000;
        return alpha | (rgb & 0x0000FF00) | (rgb >> 16 & 0xFF) | (rgb & 0xFF) << 16;
    } else {
        return quint32(p[0]) | quint32(p[1]) << 8 | quint32(p[2]) << 16
                | (Layout == LineLayout::Rgba8888 ? quint32(p[3]) << 24 : 0xFF000000);
    }
}

inline int packedIndexPosition(quint32 rgba)
{
    return ((rgba & 0xFF) * 3 + (rgba >> 8 & 0xFF) * 5 + (rgba >> 16 & 0xFF) * 7
            + (rgba >> 24) * 11)
            % 64;
}

// Appends the operations for one line of pixels to `out`.
template<LineLayout Layout>
uchar *encodeLine(const uchar *pixels, int width, bool lastLine, uchar *out, quint32 &previous,
                  int &run, std::array<quint32, 64> &index)
{
    for (int x = 0; x < width; ++x, pixels += pixelBytes<Layout>()) {
        const quint32 pixel = loadPixel<Layout>(pixels);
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
        const int position = packedIndexPosition(pixel);
        if (index[position] == pixel) {
            *out++ = QoiOpIndex | position;
        } else {
            index[position] = pixel;
            const uchar r = pixel & 0xFF;
            const uchar g = pixel >> 8 & 0xFF;
            const uchar b = pixel >> 16 & 0xFF;
            if ((pixel ^ previous) >> 24 == 0) {
                const qint8 dr = qint8(r - (previous & 0xFF));
                const qint8 dg = qint8(g - (previous >> 8 & 0xFF));
                const qint8 db = qint8(b - (previous >> 16 & 0xFF));
                const int drg = dr - dg;
                const int dbg = db - dg;
                if (dr >= -2 && dr <= 1 && dg >= -2 && dg <= 1 && db >= -2 && db <= 1) {
                    *out++ = QoiOpDiff | (dr + 2) << 4 | (dg + 2) << 2 | (db + 2);
                } else if (dg >= -32 && dg <= 31 && drg >= -8 && drg <= 7 && dbg >= -8
                           && dbg <= 7) {
                    *out++ = QoiOpLuma | (dg + 32);
                    *out++ = (drg + 8) << 4 | (dbg + 8);
                } else {
                    out[0] = QoiOpRgb;
                    out[1] = r;
                    out[2] = g;
                    out[3] = b;
                    out += 4;
                }
            } else {
                out[0] = QoiOpRgba;
                out[1] = r;
                out[2] = g;
                out[3] = b;
                out[4] = uchar(pixel >> 24);
                out += 5;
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

    QImage image = vexo::allocateImageOrNull(width, height, imageFormat(m_header));
    if (image.isNull())
        return false;
    image.setColorSpace(
            QColorSpace(m_header.colorspace == 1 ? QColorSpace::SRgbLinear : QColorSpace::SRgb));

    quint32 pixel = 0xFF000000;
    int run = 0;
    std::array<quint32, 64> index{};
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
    const bool linear =
            image.colorSpace().transferFunction() == QColorSpace::TransferFunction::Linear;
    const int channels = alpha ? 4 : 3;

    QDataStream stream(dev);
    stream.setByteOrder(QDataStream::BigEndian);
    stream << QoiMagic << quint32(width) << quint32(height) << quint8(channels)
           << quint8(linear ? 1 : 0);
    if (stream.status() != QDataStream::Ok)
        return false;

    const QColorSpace outputSpace(linear ? QColorSpace::SRgbLinear : QColorSpace::SRgb);
    vexo::RowFormatConverter converter(alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
    converter.setOutputColorSpace(outputSpace);
    // RGB32 and ARGB32 lines need no conversion: the encoder reads their words.
    const bool qrgbLines =
            (image.format() == QImage::Format_RGB32 || image.format() == QImage::Format_ARGB32)
            && !vexo::needsColorSpaceConversion(image, outputSpace);
    const auto encode = qrgbLines
            ? (alpha ? encodeLine<LineLayout::Argb32> : encodeLine<LineLayout::Rgb32>)
            : (alpha ? encodeLine<LineLayout::Rgba8888> : encodeLine<LineLayout::Rgb888>);

    quint32 previous = 0xFF000000;
    int run = 0;
    std::array<quint32, 64> index{};
    // The longest encoding of a pixel is the 5-byte RGBA operation.
    const qsizetype maxLineBytes = qsizetype(width) * 5 + QoiEndMarkerSize;
    QByteArray pending;
    pending.reserve(std::max<qsizetype>(qsizetype(width) * channels * 3 / 2, maxLineBytes));
    for (int y = 0; y < height; ++y) {
        const uchar *pixels = qrgbLines ? image.constScanLine(y) : converter.convertRow(image, y);
        if (!pixels)
            return false;
        const qsizetype used = pending.size();
        pending.resize(used + maxLineBytes);
        auto *start = reinterpret_cast<uchar *>(pending.data());
        const bool lastLine = y == height - 1;
        const uchar *out = encode(pixels, width, lastLine, start + used, previous, run, index);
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
