/*
 * Truevision TGA reader and writer.
 *
 * Reads colour-mapped (24-bit palette of at most 256 entries), true-colour
 * (16, 24 and 32 bits; 8 bits read as grey) and grey images (16 bits with 8
 * alpha bits: grey and alpha), uncompressed or
 * run-length encoded, top-to-bottom or bottom-to-top and left-to-right or
 * right-to-left, into 32-bit images. Colour-mapped and grey pixels take the
 * first byte of each stored pixel. The colour map's first index, the origin
 * and any extension area or footer are not used. An uncompressed file that
 * ends early still loads with the missing bytes taken as zero; a run-length
 * file must fill the image exactly. A file on a random-access device that
 * holds less than the densest run-length encoding of its picture (or, when
 * uncompressed, less than a 128th of its pixel bytes) is refused before
 * anything is allocated.
 *
 * The writer stores uncompressed 24-bit (or, with alpha, 32-bit) true colour
 * with the top row first, at most 65535 pixels per side.
 *
 * Pixels are read in bands of rows in file order (run-length packets may
 * span rows) and converted straight into the image, on several threads for
 * large pictures on random-access devices.
 */

#include "tgahandler.h"

#include "chunkedreader.h"
#include "deviceread.h"
#include "imageallocation.h"
#include "pluginframe.h"
#include "rowbands.h"

#include <QDataStream>
#include <QDebug>
#include <QImage>
#include <QImageReader>
#include <QIODevice>
#include <QSize>
#include <QVariant>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#  include <immintrin.h>
#  define VEXO_TGA_SSSE3 1
#endif

namespace {

constexpr int TgaHeaderSize = 18;
constexpr qint64 ReadChunkSize = 256 * 1024;
constexpr qint64 WriteChunkSize = 1024 * 1024;
constexpr int TgaMaxSide = 65535;

constexpr quint8 TgaColorMapped = 1;
constexpr quint8 TgaTrueColor = 2;
constexpr quint8 TgaGrey = 3;
constexpr quint8 TgaRleColorMapped = 9;
constexpr quint8 TgaRleTrueColor = 10;
constexpr quint8 TgaRleGrey = 11;

constexpr quint8 TgaTopToBottom = 0x20;
constexpr quint8 TgaRightToLeft = 0x10;
constexpr quint8 TgaAlphaBitsMask = 0x0F;

bool isColorMapped(const TgaHeader &header)
{
    return header.imageType == TgaColorMapped || header.imageType == TgaRleColorMapped;
}

bool isRunLength(const TgaHeader &header)
{
    return header.imageType >= TgaRleColorMapped;
}

int alphaBits(const TgaHeader &header)
{
    return header.flags & TgaAlphaBitsMask;
}

bool isSupported(const TgaHeader &header)
{
    switch (header.imageType) {
    case TgaTrueColor:
    case TgaGrey:
    case TgaRleTrueColor:
    case TgaRleGrey:
        if (header.colorMapType != 0 || header.colorMapDepth != 0 || header.colorMapIndex != 0
            || header.colorMapLength != 0)
            return false;
        break;
    case TgaColorMapped:
    case TgaRleColorMapped:
        if (header.colorMapLength > 256 || header.colorMapDepth != 24 || header.colorMapType != 1)
            return false;
        break;
    default:
        return false;
    }
    if (header.width == 0 || header.height == 0)
        return false;
    return header.pixelSize == 8 || header.pixelSize == 16 || header.pixelSize == 24
            || header.pixelSize == 32;
}

bool isGrey(const TgaHeader &header)
{
    return header.imageType == TgaGrey || header.imageType == TgaRleGrey;
}

// Grey with an alpha byte after each grey byte, as GIMP and Pillow store
// grey pictures with transparency.
bool isGreyWithAlpha(const TgaHeader &header)
{
    return isGrey(header) && header.pixelSize == 16 && alphaBits(header) == 8;
}

QImage::Format outputFormat(const TgaHeader &header)
{
    if (!isSupported(header))
        return QImage::Format_Invalid;
    if (isGreyWithAlpha(header))
        return QImage::Format_ARGB32;
    if (header.pixelSize == 32 && alphaBits(header) > 8)
        return QImage::Format_Invalid;
    if (header.pixelSize == 32 && alphaBits(header) > 0)
        return QImage::Format_ARGB32;
    return QImage::Format_RGB32;
}

// Reads up to `count` bytes and puts the device back where it was: a
// sequential device gets the bytes pushed back, any other is sought back.
QByteArray peekBytes(QIODevice *device, qint64 count)
{
    const qint64 start = device->pos();
    const QByteArray bytes = device->read(count);
    vexo::restoreAfterRead(device, start, bytes);
    return bytes;
}

// Parses the header at the device's position without consuming it.
bool peekHeader(QIODevice *device, TgaHeader *header)
{
    const QByteArray bytes = peekBytes(device, TgaHeaderSize);
    if (bytes.size() < TgaHeaderSize)
        return false;
    QDataStream stream(bytes);
    stream.setByteOrder(QDataStream::LittleEndian);
    stream >> header->idLength >> header->colorMapType >> header->imageType >> header->colorMapIndex
            >> header->colorMapLength >> header->colorMapDepth >> header->xOrigin >> header->yOrigin
            >> header->width >> header->height >> header->pixelSize >> header->flags;
    return stream.status() == QDataStream::Ok;
}

// Moves the device past the header and the image ID.
bool skipHeader(QIODevice *device, const TgaHeader &header)
{
    const qint64 length = TgaHeaderSize + header.idLength;
    if (device->isSequential())
        return device->read(length).size() == length;
    const qint64 target = device->pos() + length;
    return target <= device->size() && device->seek(target);
}

// The packet being expanded when a run-length packet spans rows.
struct RlePacket
{
    int pending = 0;
    bool repeat = false;
    std::array<uchar, 4> pixel{};
};

// Expands run-length packets into one row of stored pixels. Fails when the
// data ends before the row is full or a packet claims more pixels than the
// image has left.
bool decodeRleRow(vexo::ChunkedReader &reader, RlePacket &packet, qint64 &pixelsLeft,
                  int bytesPerPixel, uchar *row, int width)
{
    for (int x = 0; x < width;) {
        if (packet.pending == 0) {
            if (reader.atEnd())
                return false;
            const uchar code = *reader.take(1);
            const int count = (code & 0x7F) + 1;
            if (count > pixelsLeft)
                return false;
            pixelsLeft -= count;
            packet.pending = count;
            packet.repeat = code & 0x80;
            if (packet.repeat) {
                const uchar *pixel = reader.take(bytesPerPixel);
                if (!pixel)
                    return false;
                std::memcpy(packet.pixel.data(), pixel, size_t(bytesPerPixel));
            }
        }
        const int count = std::min(packet.pending, width - x);
        uchar *out = row + qsizetype(x) * bytesPerPixel;
        if (packet.repeat) {
            if (bytesPerPixel == 1) {
                std::memset(out, packet.pixel[0], size_t(count));
            } else {
                for (int i = 0; i < count; ++i, out += bytesPerPixel)
                    std::memcpy(out, packet.pixel.data(), size_t(bytesPerPixel));
            }
        } else {
            const uchar *pixels = reader.take(qint64(count) * bytesPerPixel);
            if (!pixels)
                return false;
            std::memcpy(out, pixels, size_t(count) * size_t(bytesPerPixel));
        }
        packet.pending -= count;
        x += count;
    }
    return true;
}

enum class PixelLayout { Indexed, Grey, GreyAlpha, Rgb555, Bgr, Bgra, BgraShiftedAlpha, BgrPadded };

PixelLayout pixelLayout(const TgaHeader &header)
{
    if (isColorMapped(header))
        return PixelLayout::Indexed;
    if (isGreyWithAlpha(header))
        return PixelLayout::GreyAlpha;
    if (isGrey(header) || header.pixelSize == 8)
        return PixelLayout::Grey;
    if (header.pixelSize == 16)
        return PixelLayout::Rgb555;
    if (header.pixelSize == 24)
        return PixelLayout::Bgr;
    if (alphaBits(header) == 8)
        return PixelLayout::Bgra;
    return alphaBits(header) == 0 ? PixelLayout::BgrPadded : PixelLayout::BgraShiftedAlpha;
}

inline quint32 expand5(quint32 value)
{
    return (value << 3) | (value >> 2);
}

void bgrToRgb32(const uchar *src, QRgb *dst, int first, int width)
{
    src += qsizetype(first) * 3;
    for (int x = first; x < width; ++x, src += 3)
        dst[x] = 0xFF000000u | quint32(src[2]) << 16 | quint32(src[1]) << 8 | src[0];
}

#ifdef VEXO_TGA_SSSE3
// Stored blue, green, red is already the byte order of a little-endian
// RGB32 pixel: every fourth byte only needs the opaque alpha put in.
__attribute__((target("ssse3"))) void bgrToRgb32Ssse3(const uchar *src, QRgb *dst, int width)
{
    const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    const __m128i opaque = _mm_set1_epi32(int(0xFF000000u));
    int x = 0;
    // Each load takes 16 bytes for 4 pixels (12 bytes), so it stops while
    // the 16 bytes still lie inside the row.
    for (; x + 6 <= width; x += 4) {
        const __m128i in =
                _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + qsizetype(x) * 3));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + x),
                         _mm_or_si128(_mm_shuffle_epi8(in, spread), opaque));
    }
    bgrToRgb32(src, dst, x, width);
}

const bool HasSsse3 = __builtin_cpu_supports("ssse3");
#endif

void convertBgr(const uchar *src, QRgb *dst, int width)
{
#ifdef VEXO_TGA_SSSE3
    if (HasSsse3) {
        bgrToRgb32Ssse3(src, dst, width);
        return;
    }
#endif
    bgrToRgb32(src, dst, 0, width);
}

// Converts one row of stored pixels into 32-bit pixels.
void convertRow(PixelLayout layout, const uchar *src, int bytesPerPixel, int alphaShift,
                const QRgb *palette, QRgb *dst, int width)
{
    switch (layout) {
    case PixelLayout::Indexed:
        for (int x = 0; x < width; ++x, src += bytesPerPixel)
            dst[x] = palette[*src];
        break;
    case PixelLayout::Grey:
        for (int x = 0; x < width; ++x, src += bytesPerPixel)
            dst[x] = 0xFF000000u | quint32(*src) * 0x010101u;
        break;
    case PixelLayout::GreyAlpha:
        for (int x = 0; x < width; ++x, src += 2)
            dst[x] = quint32(src[1]) << 24 | quint32(src[0]) * 0x010101u;
        break;
    case PixelLayout::Rgb555:
        for (int x = 0; x < width; ++x, src += 2) {
            const quint32 value = quint32(src[0]) | quint32(src[1]) << 8;
            dst[x] = 0xFF000000u | expand5((value >> 10) & 0x1F) << 16
                    | expand5((value >> 5) & 0x1F) << 8 | expand5(value & 0x1F);
        }
        break;
    case PixelLayout::Bgr:
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
        convertBgr(src, dst, width);
#else
        bgrToRgb32(src, dst, 0, width);
#endif
        break;
    case PixelLayout::Bgra:
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
        std::memcpy(dst, src, size_t(width) * 4);
#else
        for (int x = 0; x < width; ++x, src += 4)
            dst[x] = quint32(src[3]) << 24 | quint32(src[2]) << 16 | quint32(src[1]) << 8 | src[0];
#endif
        break;
    case PixelLayout::BgraShiftedAlpha:
        for (int x = 0; x < width; ++x, src += 4)
            dst[x] = ((quint32(src[3]) << alphaShift) & 0xFF) << 24 | quint32(src[2]) << 16
                    | quint32(src[1]) << 8 | src[0];
        break;
    case PixelLayout::BgrPadded:
        for (int x = 0; x < width; ++x, src += 4)
            dst[x] = 0xFF000000u | quint32(src[2]) << 16 | quint32(src[1]) << 8 | src[0];
        break;
    }
}

// The colour map: up to 256 entries stored blue, green, red; the entries
// the file does not hold are black.
bool readPalette(vexo::ChunkedReader &reader, const TgaHeader &header,
                 std::array<QRgb, 256> &palette)
{
    palette.fill(0xFF000000u);
    const qint64 length = qint64(header.colorMapLength) * 3;
    if (length == 0)
        return true;
    if (reader.atEnd())
        return false;
    const uchar *entries = reader.take(length);
    if (!entries)
        return false;
    for (int i = 0; i < header.colorMapLength; ++i, entries += 3)
        palette[size_t(i)] =
                0xFF000000u | quint32(entries[2]) << 16 | quint32(entries[1]) << 8 | entries[0];
    return true;
}

// Whether QImageReader's allocation limit admits a 32-bit image of this size.
bool withinAllocationLimit(int width, int height)
{
    const qint64 limit = QImageReader::allocationLimit();
    return limit == 0 || qint64(width) * height * 4 <= limit * 1024 * 1024;
}

// Whether a random-access device still holds enough for the picture: the
// densest run-length encoding of it, or for uncompressed pixels a 128th of
// them. A file that holds less is a small file declaring a huge picture (or
// one cut far too short) and is refused before the image is allocated.
// Sequential devices cannot tell.
bool deviceCanHoldPicture(QIODevice *device, const TgaHeader &header)
{
    if (device->isSequential())
        return true;
    const int bytesPerPixel = header.pixelSize / 8;
    const qint64 pixels = qint64(header.width) * header.height;
    const qint64 packets = (pixels + 127) / 128;
    const qint64 minimum =
            isRunLength(header) ? packets * (1 + bytesPerPixel) : packets * bytesPerPixel;
    const qint64 palette = isColorMapped(header) ? qint64(header.colorMapLength) * 3 : 0;
    return device->size() - device->pos() >= palette + minimum;
}

// One row as stored: blue, green, red and, with alpha, the alpha byte.
uchar *storeRow(const QRgb *line, int width, bool alpha, uchar *out)
{
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
    if (alpha) {
        std::memcpy(out, line, size_t(width) * 4);
        return out + qsizetype(width) * 4;
    }
#endif
    for (int x = 0; x < width; ++x) {
        const QRgb pixel = line[x];
        *out++ = uchar(qBlue(pixel));
        *out++ = uchar(qGreen(pixel));
        *out++ = uchar(qRed(pixel));
        if (alpha)
            *out++ = uchar(qAlpha(pixel));
    }
    return out;
}

bool writeAll(QIODevice *device, const QByteArray &bytes)
{
    return device->write(bytes) == bytes.size();
}

} // namespace

bool TGAHandler::canRead() const
{
    return vexo::canReadWithProbe(*this, "tga", TGAHandler::canRead);
}

bool TGAHandler::canRead(QIODevice *device)
{
    if (!device) {
        vexo::logNoDevice("TGAHandler");
        return false;
    }
    if (peekBytes(device, TgaHeaderSize).size() < TgaHeaderSize)
        return false;
    TgaHeader header;
    if (!peekHeader(device, &header)) {
        qWarning("TGAHandler::canRead() error while reading the header");
        return false;
    }
    return isSupported(header);
}

bool TGAHandler::read(QImage *outImage)
{
    QIODevice *dev = device();
    if (!dev || !peekHeader(dev, &m_header) || !isSupported(m_header))
        return false;
    const TgaHeader &header = m_header;
    if (!skipHeader(dev, header) || dev->atEnd())
        return false;

    const int width = header.width;
    const int height = header.height;
    if (!deviceCanHoldPicture(dev, header) && withinAllocationLimit(width, height))
        return false;
    QImage image = vexo::allocateImageOrNull(width, height, outputFormat(header));
    if (image.isNull()) {
        qWarning() << "Failed to allocate image, invalid dimensions?" << QSize(width, height);
        return false;
    }

    // Pixels are read in large chunks, zero-padded where the file ends early.
    vexo::ChunkedReader reader(dev, ReadChunkSize, vexo::ChunkedReader::FailOnReadError);
    std::array<QRgb, 256> palette;
    if (isColorMapped(header) && !readPalette(reader, header, palette))
        return false;

    const int bytesPerPixel = header.pixelSize / 8;
    const qint64 rowBytes = qint64(width) * bytesPerPixel;
    const PixelLayout layout = pixelLayout(header);
    const int alphaShift = 8 - alphaBits(header);
    const bool topToBottom = header.flags & TgaTopToBottom;
    const bool rightToLeft = header.flags & TgaRightToLeft;

    // Stored rows are read (and run-length packets expanded) in file order;
    // their conversion into the image may run on other threads.
    RlePacket packet;
    qint64 pixelsLeft = qint64(width) * height;
    const auto readRows = [&](qint64 first, qint64 count, uchar *bytes) -> qint64 {
        Q_UNUSED(first);
        if (!isRunLength(header))
            return reader.readInto(bytes, count * rowBytes) ? count : 0;
        for (qint64 i = 0; i < count; ++i, bytes += rowBytes) {
            if (!decodeRleRow(reader, packet, pixelsLeft, bytesPerPixel, bytes, width))
                return i;
        }
        return count;
    };
    uchar *const bits = image.bits();
    const qsizetype bytesPerLine = image.bytesPerLine();
    const auto convertRows = [&](qint64 first, qint64 count, const uchar *bytes) {
        for (qint64 row = first; row < first + count; ++row, bytes += rowBytes) {
            const qint64 y = topToBottom ? row : height - 1 - row;
            auto *line = reinterpret_cast<QRgb *>(bits + y * bytesPerLine);
            convertRow(layout, bytes, bytesPerPixel, alphaShift, palette.data(), line, width);
            if (rightToLeft)
                std::reverse(line, line + width);
        }
    };
    // Uncompressed rows are mostly copied: the device read is the work, and
    // handing bands to other threads costs more than their widening saves.
    const qint64 workSize = isRunLength(header) ? qint64(width) * height : 0;
    if (vexo::readRowBands(height, rowBytes, workSize, readRows, convertRows) < height)
        return false;

    *outImage = image;
    return true;
}

bool TGAHandler::write(const QImage &image)
{
    QIODevice *dev = device();
    if (!dev || image.width() > TgaMaxSide || image.height() > TgaMaxSide)
        return false;
    const bool alpha = image.hasAlphaChannel();
    const QImage::Format format = alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32;
    const QImage pixels = image.format() == format ? image : image.convertToFormat(format);
    if (pixels.isNull()) {
        qDebug("TGAHandler::write: image conversion to 32 bits failed!");
        return false;
    }

    const int width = pixels.width();
    const int height = pixels.height();
    QByteArray header;
    {
        QDataStream stream(&header, QIODevice::WriteOnly);
        stream.setByteOrder(QDataStream::LittleEndian);
        stream << quint8(0) << quint8(0) << quint8(TgaTrueColor);
        stream << quint16(0) << quint16(0) << quint8(0);
        stream << quint16(0) << quint16(0) << quint16(width) << quint16(height);
        stream << quint8(alpha ? 32 : 24) << quint8(alpha ? 0x28 : 0x20);
    }
    if (!writeAll(dev, header))
        return false;

    const int bytesPerPixel = alpha ? 4 : 3;
    const qint64 rowBytes = qint64(width) * bytesPerPixel;
    const int rowsPerChunk =
            int(std::clamp<qint64>(WriteChunkSize / std::max<qint64>(rowBytes, 1), 1, height));
    QByteArray chunk;
    for (int y = 0; y < height; y += rowsPerChunk) {
        const int rows = std::min(rowsPerChunk, height - y);
        chunk.resize(qsizetype(rowBytes * rows));
        auto *out = reinterpret_cast<uchar *>(chunk.data());
        for (int row = y; row < y + rows; ++row)
            out = storeRow(reinterpret_cast<const QRgb *>(pixels.constScanLine(row)), width, alpha,
                           out);
        if (!writeAll(dev, chunk))
            return false;
    }
    return true;
}

bool TGAHandler::supportsOption(ImageOption option) const
{
    return option == Size || option == ImageFormat;
}

QVariant TGAHandler::option(ImageOption option) const
{
    if (option != Size && option != ImageFormat)
        return {};
    if (!isSupported(m_header)) {
        QIODevice *dev = device();
        if (!dev || !peekHeader(dev, &m_header) || !isSupported(m_header))
            return {};
    }
    if (option == Size)
        return QSize(m_header.width, m_header.height);
    return QVariant::fromValue(outputFormat(m_header));
}
