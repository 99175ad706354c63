/*
 * Sun raster (.ras, .sun, .im1 ... .im32) reader.
 *
 * A file is a 32-byte big-endian header (magic 0x59A66A95, width, height,
 * depth, data length, type, colour map type and length), an optional colour
 * map of up to 256 entries stored as all reds, then all greens, then all
 * blues, and the rows, top first, each padded to an even number of bytes.
 * Depths 1, 8, 24 and 32 are read, stored raw in BGR order (type 1), raw in
 * RGB order (type 3) or byte-run encoded in BGR order (type 2), where 0x80 n v
 * stands for n + 1 copies of v and 0x80 0 for one 0x80; runs may continue
 * into the next row. 1-bit pixels without a colour map are black where set;
 * 8-bit pixels without one are grey levels. The fourth byte of 32-bit pixels
 * (the first of each group) is ignored. Colour maps go with depths 1 and 8.
 */

#include "rashandler.h"

#include "deviceread.h"
#include "imageallocation.h"
#include "pluginframe.h"
#include "rowbands.h"

#include <QDataStream>
#include <QDebug>
#include <QImage>
#include <QIODevice>
#include <QList>
#include <QSize>
#include <QVariant>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

namespace {

constexpr quint32 RasMagic = 0x59A66A95;
constexpr int HeaderSize = 32;
constexpr qint64 MaxLength = 0x7FFFFFDF;
constexpr quint32 MaxColorMapLength = 768;
constexpr qint64 MaxRawChunk = 32768;
constexpr uchar RunMarker = 0x80;

enum RasType : quint32 { Standard = 1, ByteEncoded = 2, RgbOrder = 3 };
enum RasColorMap : quint32 { NoColorMap = 0, RgbColorMap = 1 };

bool parseHeader(const QByteArray &bytes, RasHeader *header)
{
    if (bytes.size() < HeaderSize)
        return false;
    QDataStream stream(bytes);
    stream.setByteOrder(QDataStream::BigEndian);
    stream >> header->magic >> header->width >> header->height >> header->depth >> header->length
            >> header->type >> header->colorMapType >> header->colorMapLength;
    return stream.status() == QDataStream::Ok;
}

bool isHeaderValid(const RasHeader &header)
{
    const bool depthOk =
            header.depth == 1 || header.depth == 8 || header.depth == 24 || header.depth == 32;
    const bool typeOk =
            header.type == Standard || header.type == ByteEncoded || header.type == RgbOrder;
    return header.magic == RasMagic && depthOk && header.width != 0 && header.height != 0 && typeOk;
}

QImage::Format imageFormat(const RasHeader &header)
{
    if (header.colorMapType == RgbColorMap)
        return QImage::Format_Indexed8;
    if (header.colorMapType == NoColorMap && header.depth == 8)
        return QImage::Format_Grayscale8;
    if (header.depth == 1)
        return QImage::Format_Mono;
    return QImage::Format_RGB32;
}

// Bytes of one stored row: whole bytes, padded to 16 bits.
qint64 lineSize(const RasHeader &header)
{
    qint64 size = (qint64(header.width) * header.depth + 7) / 8;
    return size + (size & 1);
}

// Decodes the byte runs of type 2 files. Decoded bytes not used by one row
// are kept for the next, and an escape cut off at the end of a chunk waits
// for the next chunk.
class ByteRunDecoder
{
public:
    explicit ByteRunDecoder(QIODevice *device) : m_device(device) { }

    bool readRow(uchar *row, qint64 length)
    {
        while (qint64(m_decoded.size()) - m_next < length) {
            const qint64 oldSize = qint64(m_raw.size());
            m_raw.resize(size_t(oldSize + std::min(length, MaxRawChunk)));
            const qint64 got = m_device->read(reinterpret_cast<char *>(m_raw.data() + oldSize),
                                              qint64(m_raw.size()) - oldSize);
            m_raw.resize(size_t(oldSize + std::max<qint64>(got, 0)));
            if (got <= 0)
                break;
            decodeComplete();
        }
        if (qint64(m_decoded.size()) - m_next < length)
            return false;
        std::memcpy(row, m_decoded.data() + m_next, size_t(length));
        m_next += length;
        if (m_next >= qint64(m_decoded.size()) / 2) {
            m_decoded.erase(m_decoded.begin(), m_decoded.begin() + m_next);
            m_next = 0;
        }
        return true;
    }

private:
    void decodeComplete()
    {
        const uchar *raw = m_raw.data();
        const size_t size = m_raw.size();
        size_t at = 0;
        while (at < size) {
            const auto *marker =
                    static_cast<const uchar *>(std::memchr(raw + at, RunMarker, size - at));
            const size_t literal = marker ? size_t(marker - (raw + at)) : size - at;
            m_decoded.insert(m_decoded.end(), raw + at, raw + at + literal);
            at += literal;
            if (at + 1 >= size)
                break;
            if (raw[at + 1] == 0) {
                m_decoded.push_back(RunMarker);
                at += 2;
            } else if (at + 2 >= size) {
                break;
            } else {
                m_decoded.insert(m_decoded.end(), size_t(raw[at + 1]) + 1, raw[at + 2]);
                at += 3;
            }
        }
        m_raw.erase(m_raw.begin(), m_raw.begin() + qsizetype(at));
    }

    QIODevice *m_device;
    std::vector<uchar> m_raw;
    std::vector<uchar> m_decoded;
    qint64 m_next = 0;
};

QList<QRgb> colorTable(const QByteArray &map)
{
    const auto *bytes = reinterpret_cast<const uchar *>(map.constData());
    const int count = int(map.size() / 3);
    QList<QRgb> table(256, 0xFFFFFFFF);
    for (int j = 0; j < count; ++j)
        table[j] = 0xFF000000 | quint32(bytes[j]) << 16 | quint32(bytes[count + j]) << 8
                | bytes[2 * count + j];
    return table;
}

// Converts one stored row into image line y; false for combinations of
// colour map and depth that have no pixel layout.
bool convertRow(const RasHeader &header, const uchar *row, qint64 length, uchar *line, int width,
                qsizetype bytesPerLine)
{
    const qint64 copied = std::min<qint64>(length, bytesPerLine);
    if (header.colorMapType == RgbColorMap && header.depth == 8) {
        std::memcpy(line, row, size_t(copied));
        return true;
    }
    if (header.colorMapType == RgbColorMap && header.depth == 1) {
        for (int x = 0; x < width; ++x)
            line[x] = (row[x >> 3] >> (7 - (x & 7))) & 1;
        return true;
    }
    if (header.colorMapType == NoColorMap && header.depth == 8) {
        std::memcpy(line, row, size_t(copied));
        return true;
    }
    if (header.colorMapType == NoColorMap && header.depth == 1) {
        for (qint64 i = 0; i < copied; ++i)
            line[i] = uchar(~row[i]);
        return true;
    }
    if (header.colorMapType != NoColorMap)
        return false;
    auto *pixels = reinterpret_cast<QRgb *>(line);
    const bool rgbOrder = header.type == RgbOrder;
    const int step = header.depth == 24 ? 3 : 4;
    const uchar *p = row + (header.depth == 32 ? 1 : 0);
    for (int x = 0; x < width; ++x, p += step) {
        const uchar r = rgbOrder ? p[0] : p[2];
        const uchar b = rgbOrder ? p[2] : p[0];
        pixels[x] = 0xFF000000 | quint32(r) << 16 | quint32(p[1]) << 8 | b;
    }
    return true;
}

} // namespace

bool RASHandler::canRead() const
{
    return vexo::canReadWithProbe(*this, "ras", RASHandler::canRead);
}

bool RASHandler::canRead(QIODevice *device)
{
    if (!device) {
        vexo::logNoDevice("RASHandler");
        return false;
    }
    if (device->isSequential())
        return false;
    const qint64 start = device->pos();
    const QByteArray head = device->read(HeaderSize);
    device->seek(start);
    RasHeader header;
    return parseHeader(head, &header) && isHeaderValid(header);
}

bool RASHandler::read(QImage *outImage)
{
    QIODevice *dev = device();
    if (!dev)
        return false;
    if (!parseHeader(dev->read(HeaderSize), &m_header)) {
        m_header = RasHeader();
        return false;
    }
    if (m_header.colorMapLength > MaxLength) {
        qWarning() << "LoadRAS() unsupported image color map length in file header"
                   << m_header.colorMapLength;
        return false;
    }
    if (!isHeaderValid(m_header))
        return false;
    const qint64 length = lineSize(m_header);
    if (length > MaxLength) {
        qWarning() << "LoadRAS() unsupported line size" << length;
        return false;
    }
    constexpr quint32 MaxSide = quint32(std::numeric_limits<qint32>::max());
    QImage image = vexo::allocateImageOrNull(qint32(std::min(m_header.width, MaxSide)),
                                             qint32(std::min(m_header.height, MaxSide)),
                                             imageFormat(m_header));
    if (image.isNull())
        return false;

    if (m_header.colorMapType == RgbColorMap) {
        if (m_header.colorMapLength > MaxColorMapLength)
            return false;
        const QByteArray map = dev->read(m_header.colorMapLength);
        if (map.size() != qsizetype(m_header.colorMapLength))
            return false;
        image.setColorTable(colorTable(map));
    }

    // Rows are read in file order; their conversion may run on other
    // threads. Whether a row can be converted depends on the header alone,
    // so the answer for the first row is the answer for all.
    ByteRunDecoder decoder(dev);
    const auto readRows = [&](qint64, qint64 count, uchar *bytes) -> qint64 {
        for (qint64 i = 0; i < count; ++i, bytes += length) {
            const bool complete = m_header.type == ByteEncoded
                    ? decoder.readRow(bytes, length)
                    : vexo::readFully(dev, bytes, length);
            if (!complete)
                return i;
        }
        return count;
    };
    std::vector<uchar> firstRow(static_cast<size_t>(length));
    const int height = image.height();
    if (!readRows(0, 1, firstRow.data())) {
        qWarning() << "LoadRAS() unable to read line" << 0 << ": the seems corrupted!";
        return false;
    }
    uchar *const bits = image.bits();
    const qsizetype bytesPerLine = image.bytesPerLine();
    const int width = image.width();
    if (!convertRow(m_header, firstRow.data(), length, bits, width, bytesPerLine)) {
        qWarning() << "LoadRAS() unsupported format!"
                   << "ColorMapType:" << m_header.colorMapType << "Type:" << m_header.type
                   << "Depth:" << m_header.depth;
        return false;
    }
    const auto convertRows = [&](qint64 first, qint64 count, const uchar *bytes) {
        for (qint64 i = first; i < first + count; ++i, bytes += length)
            convertRow(m_header, bytes, length, bits + (i + 1) * bytesPerLine, width, bytesPerLine);
    };
    const qint64 workSize = qint64(width) * height;
    const qint64 delivered =
            vexo::readRowBands(height - 1, length, workSize, readRows, convertRows);
    if (delivered < height - 1) {
        qWarning() << "LoadRAS() unable to read line" << int(delivered + 1)
                   << ": the seems corrupted!";
        return false;
    }
    *outImage = image;
    return true;
}

bool RASHandler::supportsOption(ImageOption option) const
{
    return option == Size || option == ImageFormat;
}

QVariant RASHandler::option(ImageOption option) const
{
    if (option != Size && option != ImageFormat)
        return {};
    if (!isHeaderValid(m_header)) {
        QIODevice *dev = device();
        if (!dev)
            return {};
        dev->startTransaction();
        const QByteArray head = dev->read(HeaderSize);
        dev->rollbackTransaction();
        if (!parseHeader(head, &m_header) || !isHeaderValid(m_header))
            return {};
    }
    if (option == Size)
        return QSize(int(std::min<quint32>(m_header.width, std::numeric_limits<int>::max())),
                     int(std::min<quint32>(m_header.height, std::numeric_limits<int>::max())));
    return QVariant::fromValue(imageFormat(m_header));
}
