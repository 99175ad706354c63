/*
 * SGI image reader and writer.
 *
 * A file is a 512-byte big-endian header (magic 474, storage, bytes per
 * channel, dimension, x/y/z sizes, pixel range, name, colour map) followed
 * by the samples of each channel, channel by channel and, within a channel,
 * row by row from the bottom of the picture up. Verbatim files store the
 * samples as they are; run-length files store a start table and a length
 * table (one entry per channel row) and then the compressed rows, which may
 * share bytes.
 *
 * The reader takes 1 or 2 bytes per channel (16-bit samples keep their high
 * byte) and up to four channels: grey, grey with alpha, RGB and RGBA; further
 * channels are skipped. Only normal colour maps are read. The whole data
 * block after the header (and tables) is read at once and every row is
 * decoded from it with bounds checks, on several threads for large
 * pictures.
 *
 * The writer stores 8-bit grey, grey with alpha, RGB or RGBA, run-length
 * encoded when that is smaller than verbatim storage; identical compressed
 * rows (typically those of an opaque alpha channel) are stored once.
 */

#include "sgicodec.h"

#include "devicememory.h"
#include "imageallocation.h"
#include "parallel.h"

#include <QDataStream>
#include <QDebug>
#include <QImage>
#include <QIODevice>
#include <QSize>
#include <QtEndian>

#include <algorithm>
#include <array>
#include <cstring>

namespace {

constexpr quint16 SgiMagic = 474;
constexpr int SgiHeaderSize = 512;
constexpr int SgiNameSize = 80;
constexpr int SgiHeaderTailSize = 404;
constexpr quint8 StorageVerbatim = 0;
constexpr quint8 StorageRle = 1;
constexpr int MaxSide = 65535;
constexpr int MaxPacket = 126;
// Tables are read in slices of this many bytes, so a header that promises
// more rows than the file holds never allocates for them up front.
constexpr qint64 TableSliceBytes = 1 << 20;

// The channels that reach the picture: grey, alpha, RGB or RGBA.
int decodedChannelCount(int zSize)
{
    return std::min(zSize, 4);
}

// One picture line from its channel rows: grey, grey and alpha, RGB, or
// RGB and alpha (in the top byte even of RGB32 lines, past four channels).
void assembleLine(QRgb *line, const std::array<const uchar *, 4> &samples, int width, int zSize)
{
    const uchar *first = samples[0];
    switch (zSize) {
    case 1:
        for (int x = 0; x < width; ++x)
            line[x] = 0xFF000000u | first[x] * 0x010101u;
        break;
    case 2:
        for (int x = 0; x < width; ++x)
            line[x] = quint32(samples[1][x]) << 24 | first[x] * 0x010101u;
        break;
    case 3:
        for (int x = 0; x < width; ++x)
            line[x] = 0xFF000000u | quint32(first[x]) << 16 | quint32(samples[1][x]) << 8
                    | samples[2][x];
        break;
    default:
        for (int x = 0; x < width; ++x)
            line[x] = quint32(samples[3][x]) << 24 | quint32(first[x]) << 16
                    | quint32(samples[1][x]) << 8 | samples[2][x];
        break;
    }
}

// Reads count big-endian 32-bit entries; false when the device ends first.
bool readTable(QIODevice *device, quint32 count, std::vector<quint32> &table)
{
    table.clear();
    qint64 remaining = qint64(count) * 4;
    QByteArray slice;
    while (remaining > 0) {
        slice = device->read(std::min(remaining, TableSliceBytes));
        if (slice.isEmpty() || slice.size() % 4 != 0)
            return false;
        const auto *bytes = reinterpret_cast<const uchar *>(slice.constData());
        for (qsizetype i = 0; i < slice.size(); i += 4)
            table.push_back(qFromBigEndian<quint32>(bytes + i));
        remaining -= slice.size();
    }
    return true;
}

uchar *emitLiteral(const uchar *bytes, qsizetype count, uchar *out)
{
    while (count > 0) {
        const int n = int(std::min<qsizetype>(count, MaxPacket));
        *out++ = uchar(0x80 | n);
        std::memcpy(out, bytes, size_t(n));
        out += n;
        bytes += n;
        count -= n;
    }
    return out;
}

uchar *emitRun(uchar value, qsizetype count, uchar *out)
{
    while (count > 0) {
        const int n = int(std::min<qsizetype>(count, MaxPacket));
        *out++ = uchar(n);
        *out++ = value;
        count -= n;
    }
    return out;
}

// Compresses one channel row into out (room for 2 * length + 1 bytes) and
// returns the compressed length, terminating zero included. Bytes go out
// literally up to the first three equal bytes in a row; runs are then
// replicated. The last two bytes of a row never start a literal.
qsizetype compressRow(const uchar *in, qsizetype length, uchar *out)
{
    uchar *const begin = out;
    qsizetype position = 0;
    while (position < length) {
        if (length - position >= 3) {
            // Three equal bytes at i or at i + 1 both need in[i + 1] == in[i + 2].
            qsizetype i = position;
            while (i + 2 < length) {
                if (in[i + 1] != in[i + 2])
                    i += 2;
                else if (in[i] == in[i + 1])
                    break;
                else
                    ++i;
            }
            const qsizetype literal = i + 2 < length ? i - position : length - position - 2;
            out = emitLiteral(in + position, literal, out);
            position += literal;
        }
        if (position >= length)
            break;
        const uchar value = in[position];
        qsizetype end = position + 1;
        while (end < length && in[end] == value)
            ++end;
        out = emitRun(value, end - position, out);
        position = end;
    }
    *out++ = 0;
    return out - begin;
}

void appendHeader(QByteArray &out, quint8 storage, quint16 dimension, quint16 width, quint16 height,
                  quint16 zSize, quint32 pixMin, quint32 pixMax)
{
    QDataStream stream(&out, QIODevice::WriteOnly);
    stream.setByteOrder(QDataStream::BigEndian);
    stream << SgiMagic << storage << quint8(1) << dimension << width << height << zSize << pixMin
           << pixMax << quint32(0);
    out.append(SgiNameSize, '\0');
    out.append(4, '\0'); // normal colour map
    out.append(SgiHeaderTailSize, '\0');
}

} // namespace

RleRowPool::RleRowPool(quint64 firstOffset) : m_nextOffset(firstOffset) { }

quint32 RleRowPool::add(const uchar *bytes, qsizetype length)
{
    const QByteArray key = QByteArray::fromRawData(reinterpret_cast<const char *>(bytes), length);
    const auto found = m_rows.find(key);
    if (found != m_rows.end())
        return found->second.index;
    const quint32 index = quint32(m_rowsByIndex.size());
    const auto inserted =
            m_rows.emplace(QByteArray(key.constData(), length), RowRecord{ m_nextOffset, index });
    m_rowsByIndex.push_back(inserted.first);
    m_nextOffset += quint64(length);
    m_storedBytes += quint64(length);
    return index;
}

SgiCodec::SgiCodec(QIODevice *device) : m_device(device) { }

SgiCodec::~SgiCodec() = default;

bool SgiCodec::readHeader()
{
    const QByteArray header = m_device->read(SgiHeaderSize);
    if (header.size() < SgiHeaderSize)
        return false;
    QDataStream stream(header);
    stream.setByteOrder(QDataStream::BigEndian);
    quint16 magic = 0;
    stream >> magic;
    if (magic != SgiMagic)
        return false;
    stream >> m_storage;
    if (m_storage > StorageRle)
        return false;
    stream >> m_bytesPerChannel;
    if (m_bytesPerChannel != 1 && m_bytesPerChannel != 2)
        return false;
    stream >> m_dimension;
    if (m_dimension < 1 || m_dimension > 3)
        return false;
    quint32 unused = 0;
    stream >> m_xSize >> m_ySize >> m_zSize >> m_pixMin >> m_pixMax >> unused;
    stream.readRawData(m_imageName, SgiNameSize);
    m_imageName[SgiNameSize - 1] = '\0';
    stream >> m_colorMap;
    if (m_colorMap != 0)
        return false;
    return m_dimension != 1 && !m_device->atEnd();
}

bool SgiCodec::readRleTables()
{
    if (!readTable(m_device, m_count, m_startTable) || !readTable(m_device, m_count, m_lengthTable))
        return false;
    // Start entries become offsets into the data that follows the tables.
    const quint32 tablesEnd = quint32(SgiHeaderSize) + 8u * m_count;
    for (quint32 &start : m_startTable)
        start -= tablesEnd;
    return true;
}

const uchar *SgiCodec::channelRow(int channel, int row, uchar *scratch) const
{
    if (m_storage == StorageRle)
        return decodeRleRow(m_startTable[size_t(channel) * m_ySize + size_t(row)], scratch)
                ? scratch
                : nullptr;
    // Verbatim rows follow each other, channel by channel.
    const int step = m_bytesPerChannel;
    const qsizetype start = (qsizetype(channel) * m_ySize + row) * m_xSize * step;
    if (start + qsizetype(m_xSize - 1) * step >= m_data.size())
        return nullptr;
    const auto *data = reinterpret_cast<const uchar *>(m_data.constData()) + start;
    if (step == 1)
        return data;
    for (int x = 0; x < m_xSize; ++x)
        scratch[x] = data[qsizetype(x) * step];
    return scratch;
}

bool SgiCodec::decodeRleRow(qsizetype cursor, uchar *samples) const
{
    const qsizetype size = m_data.size();
    const auto *data = reinterpret_cast<const uchar *>(m_data.constData());
    const int step = m_bytesPerChannel;
    const int width = m_xSize;
    int produced = 0;
    while (produced < width) {
        if (step == 2)
            ++cursor; // high byte of the 16-bit count word
        if (cursor >= size)
            return false;
        const uchar control = data[cursor++];
        int count = control & 0x7F;
        if (count == 0)
            break;
        if (control & 0x80) {
            while (count-- > 0 && produced < width && cursor < size) {
                samples[produced++] = data[cursor];
                cursor += step;
            }
        } else {
            const uchar value = cursor < size ? data[cursor] : 0;
            const int n = std::min(count, width - produced);
            std::memset(samples + produced, value, size_t(n));
            produced += n;
            cursor += step;
        }
    }
    return produced == width;
}

// Every row decodes from the data in memory on its own, so rows are shared
// out over threads for large pictures.
bool SgiCodec::decodeChannels(QImage &image) const
{
    const int channels = decodedChannelCount(m_zSize);
    uchar *const bits = image.bits();
    const qsizetype bytesPerLine = image.bytesPerLine();
    const qint64 failed = vexo::parallelFor(
            m_ySize, qint64(m_xSize) * m_ySize, [&](qint64 first, qint64 end) -> qint64 {
                std::vector<uchar> scratch(size_t(m_xSize) * channels);
                std::array<const uchar *, 4> samples{};
                for (qint64 row = first; row < end; ++row) {
                    for (int channel = 0; channel < channels; ++channel) {
                        samples[channel] = channelRow(channel, int(row),
                                                      scratch.data() + size_t(channel) * m_xSize);
                        if (!samples[channel])
                            return row;
                    }
                    auto *line =
                            reinterpret_cast<QRgb *>(bits + (m_ySize - 1 - row) * bytesPerLine);
                    assembleLine(line, samples, m_xSize, m_zSize);
                }
                return end;
            });
    return failed == m_ySize;
}

bool SgiCodec::read(QImage *outImage)
{
    if (!readHeader())
        return false;
    // Past the header the caller's image is replaced: by the picture, or by
    // a null image when the rest of the file fails.
    *outImage = decodeImage();
    return !outImage->isNull();
}

QImage SgiCodec::decodeImage()
{
    if (m_zSize == 0 || (m_zSize >= 5 && 2147483647 / m_zSize < m_ySize))
        return {};
    m_count = quint32(m_zSize) * m_ySize;

    // A random-access device must hold the tables, or every sample the
    // picture needs, before anything is read or allocated; the tables and
    // the data are read before the picture is allocated.
    if (!m_device->isSequential()) {
        const qint64 available = m_device->size() - m_device->pos();
        const qint64 samples = qint64(decodedChannelCount(m_zSize)) * m_xSize * m_ySize;
        const qint64 needed = m_storage == StorageRle ? qint64(m_count) * 8 + 1
                                                      : (samples - 1) * m_bytesPerChannel + 1;
        if (available < needed)
            return {};
    }

    if (m_storage == StorageRle && !readRleTables())
        return {};
    m_memory = std::make_unique<vexo::DeviceMemory>(m_device);
    m_data = m_memory->bytes();
    if (m_storage == StorageRle) {
        const quint64 dataSize = quint64(m_data.size());
        for (quint32 i = 0; i < m_count; ++i) {
            if (quint32(m_startTable[i] + m_lengthTable[i]) > dataSize)
                return {};
        }
    }

    const QImage::Format format =
            m_zSize == 2 || m_zSize == 4 ? QImage::Format_ARGB32 : QImage::Format_RGB32;
    QImage image = vexo::allocateImageOrNull(m_xSize, m_ySize, format);
    if (image.isNull()) {
        qWarning() << "Failed to allocate image, invalid dimensions?" << QSize(m_xSize, m_ySize);
        return {};
    }
    if (!decodeChannels(image))
        return {};
    return image;
}

bool SgiCodec::write(const QImage &source)
{
    if (source.isNull())
        return false;
    const bool grey = source.allGray();
    const bool alpha = source.hasAlphaChannel();
    const QImage::Format format = alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32;
    const QImage image = source.format() == format ? source : source.convertToFormat(format);
    if (image.isNull() || image.width() > MaxSide || image.height() > MaxSide)
        return false;

    const int width = image.width();
    const int height = image.height();
    const quint16 dimension = grey && !alpha ? 2 : 3;
    const quint16 zSize = (grey ? 1 : 3) + (alpha ? 1 : 0);
    // Bit positions of red (grey), green, blue and alpha in a 32-bit pixel.
    std::array<int, 4> shifts{};
    int channelCount = 0;
    shifts[channelCount++] = 16;
    if (!grey) {
        shifts[channelCount++] = 8;
        shifts[channelCount++] = 0;
    }
    if (alpha)
        shifts[channelCount++] = 24;

    const quint32 count = quint32(zSize) * quint32(height);
    RleRowPool pool(SgiHeaderSize + 8ull * count);
    std::vector<quint32> rowTable;
    rowTable.reserve(count);
    std::vector<uchar> samples(static_cast<size_t>(width));
    std::vector<uchar> compressed(static_cast<size_t>(width) * 2 + 1);
    quint32 pixMin = 0xFFFFFFFF;
    quint32 pixMax = 0;
    for (int channel = 0; channel < channelCount; ++channel) {
        const int shift = shifts[channel];
        for (int y = height - 1; y >= 0; --y) {
            const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
            if (!line) {
                qWarning() << "Failed to get scanline for" << y;
                return false;
            }
            uchar low = 255;
            uchar high = 0;
            for (int x = 0; x < width; ++x) {
                const uchar value = uchar(line[x] >> shift);
                samples[size_t(x)] = value;
                low = std::min(low, value);
                high = std::max(high, value);
            }
            pixMin = std::min<quint32>(pixMin, low);
            pixMax = std::max<quint32>(pixMax, high);
            const qsizetype length = compressRow(samples.data(), width, compressed.data());
            rowTable.push_back(pool.add(compressed.data(), length));
        }
    }

    const quint64 rleSize = 8ull * count + pool.storedBytes();
    const quint64 verbatimSize = quint64(count) * quint64(width);
    // Start entries are 32-bit: larger run-length files would lose rows.
    const bool rle = rleSize < verbatimSize && pool.nextOffset() <= 0xFFFFFFFFull;

    QByteArray out;
    out.reserve(qsizetype(SgiHeaderSize + (rle ? rleSize : verbatimSize)));
    appendHeader(out, rle ? StorageRle : StorageVerbatim, dimension, quint16(width),
                 quint16(height), zSize, pixMin, pixMax);
    if (rle) {
        const qsizetype tablesAt = out.size();
        out.resize(tablesAt + qsizetype(count) * 8);
        auto *tables = reinterpret_cast<uchar *>(out.data()) + tablesAt;
        for (quint32 i = 0; i < count; ++i) {
            const quint32 row = rowTable[i];
            qToBigEndian(quint32(pool.rowOffset(row)), tables + 4 * size_t(i));
            qToBigEndian(quint32(pool.rowBytes(row).size()), tables + 4 * (size_t(count) + i));
        }
        for (qsizetype row = 0; row < pool.distinctRowCount(); ++row)
            out.append(pool.rowBytes(quint32(row)));
    } else {
        for (int channel = 0; channel < channelCount; ++channel) {
            const int shift = shifts[channel];
            for (int y = height - 1; y >= 0; --y) {
                const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
                const qsizetype rowAt = out.size();
                out.resize(rowAt + width);
                auto *bytes = reinterpret_cast<uchar *>(out.data()) + rowAt;
                for (int x = 0; x < width; ++x)
                    bytes[x] = uchar(line[x] >> shift);
            }
        }
    }
    return m_device->write(out) == out.size();
}
