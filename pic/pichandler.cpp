/*
 * Softimage PIC reader and writer.
 *
 * A file is a 104-byte big-endian header (magic 0x5380F634, version, an
 * 80-byte comment, "PICT", width, height, ratio, fields), a chain of at most
 * eight 4-byte channel packets (chained flag, bits per channel, encoding,
 * channel mask red 0x80, green 0x40, blue 0x20, alpha 0x10), then for every
 * row, top first, the row of every packet in chain order, uncompressed or in
 * mixed run-length encoding. Only 8-bit channels and encodings 0 and 2 are
 * read; one file may follow another on the same device.
 *
 * The writer stores red, green and blue in one packet and alpha, when the
 * image has it, in a second, run-length encoded unless compression is off.
 *
 * A picture whose rows cannot all fit in what a random-access device still
 * holds is decoded into one scratch row, which finds the failure without
 * allocating the picture. Pixel data is read in large chunks; the bytes read beyond the picture are
 * handed back to the device when it is done, so a following picture starts
 * where this one ended.
 */

#include "pichandler.h"

#include "chunkedreader.h"
#include "imageallocation.h"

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

namespace {

constexpr quint32 PicMagic = 0x5380F634;
constexpr int PicCommentSize = 80;
constexpr int PicMaxChannels = 8;
constexpr int PicMaxSide = 65535;
constexpr float PicVersion = 3.71f;
constexpr float PicRatio = 1.0f;
constexpr quint16 PicFields = 3;

constexpr quint8 PicUncompressed = 0;
constexpr quint8 PicMixedRunLength = 2;

constexpr quint8 PicRed = 0x80;
constexpr quint8 PicGreen = 0x40;
constexpr quint8 PicBlue = 0x20;
constexpr quint8 PicAlpha = 0x10;

constexpr quint8 PicLongRun = 128;
constexpr int PicMaxLiteral = 128;
constexpr int PicMaxShortRun = 128;
constexpr int PicMaxLongRun = 65535;

constexpr qint64 ReadChunkSize = 256 * 1024;
constexpr qsizetype WriteChunkSize = 1024 * 1024;

// Where each channel of a packet lands in a 32-bit pixel: the bit shifts of
// the channels present, in the order the pixel value stores them.
struct ChannelLayout
{
    std::array<int, 4> shifts{};
    int count = 0;
    QRgb kept = 0xFFFFFFFFu;
};

ChannelLayout channelLayout(quint8 channels)
{
    ChannelLayout layout;
    const std::array<std::pair<quint8, int>, 4> order = {
        { { PicRed, 16 }, { PicGreen, 8 }, { PicBlue, 0 }, { PicAlpha, 24 } }
    };
    for (const auto &[bit, shift] : order) {
        if (channels & bit) {
            layout.shifts[size_t(layout.count++)] = shift;
            layout.kept &= ~(0xFFu << shift);
        }
    }
    return layout;
}

// The pixel data is read in large chunks, like a QDataStream that reads
// ahead: bytes past the end read as zero and mark the status ReadPastEnd.
// What was read but not used goes back to the device when decoding is done.
QDataStream::Status readerStatus(const vexo::ChunkedReader &reader)
{
    return reader.pastEnd() ? QDataStream::ReadPastEnd : QDataStream::Ok;
}

quint16 bigEndian16(vexo::ChunkedReader &reader)
{
    const uchar *bytes = reader.take(2);
    return quint16(bytes[0] << 8 | bytes[1]);
}

template<int Count>
inline QRgb pixelValue(const uchar *bytes, const ChannelLayout &layout)
{
    QRgb value = 0;
    for (int c = 0; c < Count; ++c)
        value |= QRgb(bytes[c]) << layout.shifts[size_t(c)];
    return value;
}

template<int Count>
void storeLiteral(const uchar *bytes, int length, const ChannelLayout &layout, QRgb *out)
{
    for (int i = 0; i < length; ++i, bytes += Count)
        out[i] = (out[i] & layout.kept) | pixelValue<Count>(bytes, layout);
}

void storeLiteral(const uchar *bytes, int length, const ChannelLayout &layout, QRgb *out)
{
    switch (layout.count) {
    case 1:
        storeLiteral<1>(bytes, length, layout, out);
        break;
    case 2:
        storeLiteral<2>(bytes, length, layout, out);
        break;
    case 3:
        storeLiteral<3>(bytes, length, layout, out);
        break;
    case 4:
        storeLiteral<4>(bytes, length, layout, out);
        break;
    default:
        break;
    }
}

void storeRun(const uchar *bytes, int length, const ChannelLayout &layout, QRgb *out)
{
    QRgb value = 0;
    for (int c = 0; c < layout.count; ++c)
        value |= QRgb(bytes[c]) << layout.shifts[size_t(c)];
    for (int i = 0; i < length; ++i)
        out[i] = (out[i] & layout.kept) | value;
}

void logDataStreamStatus(QDataStream::Status status)
{
    qDebug() << "DataStream status was" << int(status);
}

// One row of a mixed run-length packet.
bool decodeRLEData(vexo::ChunkedReader &reader, const ChannelLayout &layout, QRgb *row, int width)
{
    for (int i = 0; i < width;) {
        const int code = *reader.take(1);
        const int remaining = width - i;
        const bool run = code >= PicLongRun;
        const int length = code < PicLongRun ? code + 1
                : code == PicLongRun         ? bigEndian16(reader)
                                             : code - 127;
        if (length > remaining) {
            qDebug() << "Row overrun:" << length << ">" << remaining;
            return false;
        }
        if (run)
            storeRun(reader.take(layout.count), length, layout, row + i);
        else
            storeLiteral(reader.take(qint64(length) * layout.count), length, layout, row + i);
        i += length;
    }
    if (readerStatus(reader) != QDataStream::Ok) {
        logDataStreamStatus(readerStatus(reader));
        return false;
    }
    return true;
}

bool readRow(vexo::ChunkedReader &reader, const QList<PicChannel> &channels,
             const std::vector<ChannelLayout> &layouts, QRgb *row, int width)
{
    for (qsizetype p = 0; p < channels.size(); ++p) {
        const ChannelLayout &layout = layouts[size_t(p)];
        switch (channels[p].type) {
        case PicUncompressed:
            storeLiteral(reader.take(qint64(width) * layout.count), width, layout, row);
            break;
        case PicMixedRunLength:
            if (!decodeRLEData(reader, layout, row, width)) {
                qDebug() << "decodeRLEData failed";
                return false;
            }
            break;
        default:
            qDebug() << "Unknown encoding";
            return false;
        }
    }
    if (readerStatus(reader) != QDataStream::Ok) {
        logDataStreamStatus(readerStatus(reader));
        return false;
    }
    return true;
}

// The pixel values of one row of a packet: red, green and blue of each
// pixel, or its alpha.
using PixelKey = quint32 (*)(QRgb pixel);

quint32 rgbKey(QRgb pixel)
{
    return pixel & 0x00FFFFFFu;
}

quint32 alphaKey(QRgb pixel)
{
    return pixel >> 24;
}

inline uchar *putValue(uchar *out, quint32 key, int bytes)
{
    if (bytes == 3) {
        *out++ = uchar(key >> 16);
        *out++ = uchar(key >> 8);
    }
    *out++ = uchar(key);
    return out;
}

// Mixed run-length encoding of one row: runs of two or more equal values,
// literals that stop where a run of two begins.
uchar *encodeRow(const std::vector<quint32> &keys, int bytes, uchar *out)
{
    const int width = int(keys.size());
    for (int i = 0; i < width;) {
        const int remaining = width - i;
        const int limit = std::min(remaining, PicMaxLongRun);
        if (limit >= 2) {
            int run = 1;
            while (run < limit && keys[size_t(i + run)] == keys[size_t(i)])
                ++run;
            if (run >= 2) {
                if (run > PicMaxShortRun) {
                    *out++ = PicLongRun;
                    *out++ = uchar(run >> 8);
                    *out++ = uchar(run);
                } else {
                    *out++ = uchar(run + 127);
                }
                out = putValue(out, keys[size_t(i)], bytes);
                i += run;
                continue;
            }
        }
        const int most = std::min(remaining, PicMaxLiteral);
        int length = most;
        if (most > 2) {
            if (keys[size_t(i + 1)] == keys[size_t(i + 2)]) {
                length = 1;
            } else {
                for (int k = 0; k <= most - 4; ++k) {
                    if (keys[size_t(i + 3 + k)] == keys[size_t(i + 2 + k)]) {
                        length = k + 2;
                        break;
                    }
                }
            }
        }
        *out++ = uchar(length - 1);
        for (int k = 0; k < length; ++k)
            out = putValue(out, keys[size_t(i + k)], bytes);
        i += length;
    }
    return out;
}

uchar *storeRowValues(const std::vector<quint32> &keys, int bytes, uchar *out)
{
    for (const quint32 key : keys)
        out = putValue(out, key, bytes);
    return out;
}

// Whether QImageReader's allocation limit admits a 32-bit image of this size.
bool withinAllocationLimit(int width, int height)
{
    const qint64 limit = QImageReader::allocationLimit();
    return limit == 0 || qint64(width) * height * 4 <= limit * 1024 * 1024;
}

// The fewest bytes that can hold the rows of these packets; -1 when a
// packet's encoding cannot be read at all.
qint64 minimumPixelBytes(const QList<PicChannel> &channels,
                         const std::vector<ChannelLayout> &layouts, int width, int height)
{
    qint64 perRow = 0;
    for (qsizetype p = 0; p < channels.size(); ++p) {
        const int count = layouts[size_t(p)].count;
        if (channels[p].type == PicUncompressed)
            perRow += qint64(width) * count;
        else if (channels[p].type != PicMixedRunLength)
            return -1;
        else if (width <= PicMaxShortRun)
            perRow += 1 + count;
        else
            perRow += std::min(3 + count, 2 * (1 + count));
    }
    return perRow * height;
}

} // namespace

bool SoftimagePICHandler::canRead() const
{
    QIODevice *dev = device();
    if (!dev || !dev->isReadable() || dev->peek(4) != QByteArray("\x53\x80\xF6\x34", 4))
        return false;
    setFormat("pic");
    return true;
}

bool SoftimagePICHandler::readPicHeader() const
{
    if (m_state != State::Ready)
        return m_state != State::Error;
    m_state = State::Error;
    QIODevice *dev = device();
    if (!dev || !dev->isReadable())
        return false;
    m_dataStream.setDevice(dev);
    m_dataStream.setByteOrder(QDataStream::BigEndian);
    m_dataStream.setFloatingPointPrecision(QDataStream::SinglePrecision);
    m_dataStream.resetStatus();

    m_header = PicHeader();
    m_dataStream >> m_header.magic >> m_header.version;
    char comment[PicCommentSize] = {};
    m_dataStream.readRawData(comment, PicCommentSize);
    m_header.comment = QByteArray(comment, int(qstrnlen(comment, PicCommentSize)));
    char id[4] = {};
    const int idLength = m_dataStream.readRawData(id, 4);
    m_header.id = QByteArray(id, std::max(idLength, 0));
    quint16 padding = 0;
    m_dataStream >> m_header.width >> m_header.height >> m_header.ratio >> m_header.fields
            >> padding;
    if (m_header.magic == PicMagic && m_header.id == "PICT"
        && m_dataStream.status() == QDataStream::Ok)
        m_state = State::ReadHeader;
    return m_state != State::Error;
}

bool SoftimagePICHandler::readPicChannels() const
{
    if (!readPicHeader())
        return false;
    if (m_state == State::ReadChannels)
        return true;
    m_state = State::Error;
    m_channels.clear();
    bool chained = false;
    while (m_channels.size() < PicMaxChannels && m_dataStream.status() == QDataStream::Ok) {
        quint8 chainedByte = 0;
        PicChannel channel;
        m_dataStream >> chainedByte >> channel.size >> channel.type >> channel.channels;
        m_channels.append(channel);
        chained = chainedByte != 0;
        if (!chained)
            break;
    }
    if (chained)
        m_dataStream.setStatus(QDataStream::ReadCorruptData);
    if (m_dataStream.status() != QDataStream::Ok)
        return false;
    m_state = State::ReadChannels;
    return true;
}

bool SoftimagePICHandler::read(QImage *outImage)
{
    if (!readPicChannels())
        return false;
    bool alpha = false;
    std::vector<ChannelLayout> layouts;
    for (const PicChannel &channel : std::as_const(m_channels)) {
        if (channel.size != 8) {
            qDebug() << "Channel size was" << channel.size;
            m_state = State::Error;
            return false;
        }
        alpha = alpha || (channel.channels & PicAlpha);
        layouts.push_back(channelLayout(channel.channels));
    }

    const QImage::Format format = alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32;
    const int width = m_header.width;
    const int height = m_header.height;
    QIODevice *dev = device();
    const qint64 minimum = minimumPixelBytes(m_channels, layouts, width, height);
    if (!dev->isSequential() && (minimum < 0 || dev->size() - dev->pos() < minimum) && width > 0
        && height > 0 && withinAllocationLimit(width, height)) {
        // The rows cannot all be there, so decoding fails; decoding into one
        // scratch row finds where, without the memory of the whole picture.
        std::vector<QRgb> scratch(static_cast<size_t>(width), 0xFF000000u);
        vexo::ChunkedReader reader(dev, ReadChunkSize, vexo::ChunkedReader::GiveBackUnused);
        for (int y = 0; y < height; ++y) {
            if (!readRow(reader, m_channels, layouts, scratch.data(), width))
                break;
        }
        qDebug() << "readRow failed";
        m_state = State::Error;
        return false;
    }
    QImage image = vexo::allocateImageOrNull(width, height, format);
    if (image.isNull()) {
        qDebug() << "Failed to allocate image, invalid dimensions?" << QSize(width, height)
                 << format;
        return false;
    }
    image.fill(0xFF000000u);

    {
        vexo::ChunkedReader reader(dev, ReadChunkSize, vexo::ChunkedReader::GiveBackUnused);
        for (int y = 0; y < height; ++y) {
            auto *row = reinterpret_cast<QRgb *>(image.scanLine(y));
            if (!readRow(reader, m_channels, layouts, row, width)) {
                qDebug() << "readRow failed";
                m_state = State::Error;
                return false;
            }
        }
    }

    *outImage = image;
    m_state = State::Ready;
    return true;
}

bool SoftimagePICHandler::write(const QImage &image)
{
    QIODevice *dev = device();
    if (!dev || image.isNull())
        return false;
    const bool alpha = image.hasAlphaChannel();
    const QImage::Format format = alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32;
    const QImage pixels = image.format() == format ? image : image.convertToFormat(format);
    const int width = pixels.width();
    const int height = pixels.height();
    if (pixels.isNull())
        return false;
    if (width < 0 || height < 0) {
        qDebug() << "Image size invalid:" << width << height;
        return false;
    }
    if (width > PicMaxSide || height > PicMaxSide) {
        qDebug() << "Image too big:" << width << height;
        return false;
    }

    QDataStream stream(dev);
    stream.setByteOrder(QDataStream::BigEndian);
    stream.setFloatingPointPrecision(QDataStream::SinglePrecision);
    char comment[PicCommentSize] = {};
    std::memcpy(comment, m_description.constData(),
                size_t(std::min<qsizetype>(m_description.size(), PicCommentSize)));
    stream << PicMagic << PicVersion;
    stream.writeRawData(comment, PicCommentSize);
    stream.writeRawData("PICT", 4);
    stream << quint16(width) << quint16(height) << PicRatio << PicFields << quint16(0);

    const quint8 type = m_compression ? PicMixedRunLength : PicUncompressed;
    stream << quint8(alpha ? 1 : 0) << quint8(8) << type << quint8(PicRed | PicGreen | PicBlue);
    if (alpha)
        stream << quint8(0) << quint8(8) << type << PicAlpha;

    // No encoding of a row is longer than a code byte before every value.
    const qsizetype rowBytes = qsizetype(width) * (alpha ? 6 : 4);
    QByteArray pending;
    pending.reserve(WriteChunkSize + rowBytes);
    std::vector<quint32> keys(static_cast<size_t>(width));
    const auto appendPacketRow = [&](const QRgb *line, PixelKey key, int bytes) {
        std::transform(line, line + width, keys.begin(), key);
        const qsizetype used = pending.size();
        pending.resize(used + qsizetype(width) * (bytes + 1));
        auto *start = reinterpret_cast<uchar *>(pending.data());
        const uchar *end = m_compression ? encodeRow(keys, bytes, start + used)
                                         : storeRowValues(keys, bytes, start + used);
        pending.resize(end - start);
    };
    for (int y = 0; y < height && stream.status() == QDataStream::Ok; ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(pixels.constScanLine(y));
        appendPacketRow(line, rgbKey, 3);
        if (alpha)
            appendPacketRow(line, alphaKey, 1);
        if (pending.size() >= WriteChunkSize || y == height - 1) {
            stream.writeRawData(pending.constData(), int(pending.size()));
            pending.clear();
        }
    }
    return stream.status() == QDataStream::Ok;
}

bool SoftimagePICHandler::supportsOption(ImageOption option) const
{
    return option == Size || option == Description || option == CompressionRatio
            || option == ImageFormat;
}

QVariant SoftimagePICHandler::option(ImageOption option) const
{
    const bool headerValid = readPicHeader();
    switch (option) {
    case Size:
        return headerValid ? QVariant(QSize(m_header.width, m_header.height)) : QVariant();
    case Description:
        if (headerValid && !m_header.comment.isEmpty())
            return QString(QLatin1String("Description: ") + QString::fromUtf8(m_header.comment)
                           + QLatin1String("\n\n"));
        return QString();
    case CompressionRatio:
        return m_compression;
    case ImageFormat: {
        if (!readPicChannels())
            return {};
        const bool alpha =
                std::any_of(m_channels.cbegin(), m_channels.cend(),
                            [](const PicChannel &channel) { return channel.channels & PicAlpha; });
        return int(alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    }
    default:
        return {};
    }
}

void SoftimagePICHandler::setOption(ImageOption option, const QVariant &value)
{
    switch (option) {
    case Description: {
        m_description.clear();
        const QString prefix = QStringLiteral("Description: ");
        const QStringList parts = value.toString().split(QStringLiteral("\n\n"));
        for (const QString &part : parts) {
            if (part.startsWith(prefix))
                m_description = part.mid(prefix.size()).simplified().toUtf8();
        }
        break;
    }
    case CompressionRatio:
        m_compression = value.toBool();
        break;
    default:
        break;
    }
}
