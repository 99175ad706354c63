/*
 * Photoshop image data: the merged image's channel planes.
 *
 * The planes follow one another (all rows of channel 0, then channel 1 ...),
 * each row raw or PackBits compressed (ZIP compression is not read). Depths
 * 1, 8, 16 and 32 are read; CMYK, Multichannel and Lab only at 8 and 16 bits.
 * Documents that need no conversion are read in one forward pass without
 * seeking, which also serves sequential devices. CMYK, Multichannel, Lab and
 * RGB with transparency are read row by row, one row of every channel at a
 * time, seeking to precomputed positions; their colours are converted to RGB
 * and the white matte Photoshop blends into transparent pixels is removed.
 *
 * Depth-1 channels outside Bitmap mode expand each bit to one sample, 1 being
 * the dark end (black, no light in an RGB channel). An RGB channel beyond the
 * third is never put into the padding slot of an opaque format, where it
 * would read as transparency.
 */

#include "psdpixels.h"

#include "imageallocation.h"
#include "parallel.h"

#include <QBuffer>
#include <QDataStream>
#include <QDebug>
#include <QFile>
#include <QIODevice>
#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

namespace {

constexpr quint32 MaxPackedRowBytes = 2147483615;
constexpr quint32 RowTableLimit = 2147483615;
// Large pictures on random-access devices are read in batches of stored
// rows, whose lines are decoded on several threads. A batch that is mapped
// or copied from a file holds at most this many bytes and a sixteenth of the
// picture, so that the read needs little memory beside the picture; one in a
// buffer's memory can be the whole picture.
constexpr quint64 BatchBytes = 8 * 1024 * 1024;
constexpr quint64 MinimumBatchBytes = 1024 * 1024;

enum Compression : quint16 {
    Raw = 0,
    PackBits = 1,
};

// Where the decoded samples go and how the file's rows are laid out.
struct Layout
{
    PSDColorMode mode;
    int depth = 0;
    int width = 0;
    int height = 0;
    int channels = 0; // channels in the file
    int outputChannels = 0; // samples per pixel of the image format
    quint32 rowSize = 0; // bytes of one raw channel row
    bool alpha = false; // the pixel format has an alpha channel
};

QImage::Format imageFormat(const PSDFileHeader &header, bool mergedAlpha)
{
    const int channels = header.channelCount;
    if (channels == 0)
        return QImage::Format_Invalid;
    switch (header.colorMode) {
    case PSDColorMode::Bitmap:
        return header.depth == 1 ? QImage::Format_Mono : QImage::Format_Invalid;
    case PSDColorMode::Grayscale:
    case PSDColorMode::Duotone:
        return header.depth == 8 ? QImage::Format_Grayscale8 : QImage::Format_Grayscale16;
    case PSDColorMode::Indexed:
        return header.depth == 8 ? QImage::Format_Indexed8 : QImage::Format_Invalid;
    case PSDColorMode::RGB: {
        const bool alpha = mergedAlpha && channels >= 4;
        switch (header.depth) {
        case 1:
        case 8:
            return alpha ? QImage::Format_RGBA8888_Premultiplied : QImage::Format_RGB888;
        case 16:
            return alpha ? QImage::Format_RGBA64_Premultiplied : QImage::Format_RGBX64;
        default:
            return alpha ? QImage::Format_RGBA32FPx4_Premultiplied : QImage::Format_RGBX32FPx4;
        }
    }
    case PSDColorMode::CMYK:
    case PSDColorMode::Multichannel:
    case PSDColorMode::Lab: {
        const int alphaChannel = header.colorMode == PSDColorMode::Lab ? 4 : 5;
        const bool alpha = mergedAlpha && channels >= alphaChannel;
        if (header.depth == 8)
            return alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888;
        if (header.depth == 16)
            return alpha ? QImage::Format_RGBA64 : QImage::Format_RGBX64;
        return QImage::Format_Invalid;
    }
    }
    return QImage::Format_Invalid;
}

int outputChannelCount(QImage::Format format)
{
    switch (format) {
    case QImage::Format_Mono:
    case QImage::Format_Indexed8:
    case QImage::Format_Grayscale8:
    case QImage::Format_Grayscale16:
        return 1;
    case QImage::Format_RGB888:
        return 3;
    default:
        return 4;
    }
}

// Channels the decoder stores: an opaque four-slot format keeps its padding
// slot opaque.
int storedChannelCount(const Layout &layout)
{
    const int filled = layout.outputChannels == 4 && !layout.alpha ? 3 : layout.outputChannels;
    return std::min(layout.channels, filled);
}

float floatFromBits(quint32 bits)
{
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// PackBits; false only when a literal run promises more bytes than the row
// holds. `produced` is the number of output bytes written.
bool decodePackBits(const uchar *in, qsizetype inSize, uchar *out, qsizetype outSize,
                    qsizetype &produced)
{
    qsizetype i = 0;
    qsizetype j = 0;
    while (i < inSize && j < outSize) {
        const int header = qint8(in[i]);
        if (header == -128) {
            ++i;
        } else if (header >= 0) {
            const qsizetype length = header + 1;
            if (length > outSize - j)
                break;
            if (length > inSize - i - 1)
                return false;
            std::memcpy(out + j, in + i + 1, size_t(length));
            i += length + 1;
            j += length;
        } else {
            const qsizetype length = 1 - header;
            if (i + 1 >= inSize || length > outSize - j)
                break;
            std::memset(out + j, in[i + 1], size_t(length));
            i += 2;
            j += length;
        }
    }
    produced = j;
    return true;
}

// decodePackBits for a row that must fill its buffer: true exactly when
// decodePackBits succeeds and writes all of it, with the same bytes. Where
// the buffers have room, every packet copies its longest length, 128 bytes
// of fixed size, and the next packets overwrite what lies beyond it.
bool decodePackBitsWhole(const uchar *in, qsizetype inSize, uchar *out, qsizetype outSize)
{
    constexpr qsizetype Longest = 128;
    qsizetype i = 0;
    qsizetype j = 0;
    while (i < inSize && j < outSize) {
        const int header = qint8(in[i]);
        if (header == -128) {
            ++i;
        } else if (header >= 0) {
            const qsizetype length = header + 1;
            if (length > outSize - j || length > inSize - i - 1)
                return false;
            if (outSize - j >= Longest && inSize - i - 1 >= Longest)
                std::memcpy(out + j, in + i + 1, Longest);
            else
                std::memcpy(out + j, in + i + 1, size_t(length));
            i += length + 1;
            j += length;
        } else {
            const qsizetype length = 1 - header;
            if (i + 1 >= inSize || length > outSize - j)
                return false;
            if (outSize - j >= Longest)
                std::memset(out + j, in[i + 1], Longest);
            else
                std::memset(out + j, in[i + 1], size_t(length));
            i += 2;
            j += length;
        }
    }
    return j == outSize;
}

// Decodes a stored row that fills the whole row buffer; false when it fails
// or leaves bytes undecoded (those keep the previous row's, which only the
// row-by-row path knows).
bool decodeWholeRow(const uchar *stored, quint32 count, bool packBits, uchar *row,
                    qsizetype rowSize)
{
    if (!packBits) {
        std::memcpy(row, stored, size_t(rowSize));
        return true;
    }
    return decodePackBitsWhole(stored, count, row, rowSize);
}

// Fills `row` (the raw row size) with the next channel row of `byteCount`
// stored bytes. Bytes a short compressed row does not reach keep their value.
bool readChannelRow(QByteArray &row, QDataStream &stream, quint32 byteCount, bool packBits,
                    QByteArray &packed)
{
    if (!packBits) {
        if (stream.readRawData(row.data(), int(row.size())) != row.size())
            return false;
    } else {
        if (byteCount > MaxPackedRowBytes || !readBytes(stream, byteCount, packed))
            return false;
        qsizetype produced = 0;
        if (!decodePackBits(reinterpret_cast<const uchar *>(packed.constData()), packed.size(),
                            reinterpret_cast<uchar *>(row.data()), row.size(), produced))
            return false;
    }
    return stream.status() == QDataStream::Ok;
}

void logRowError(const char *what, int channel, int y)
{
    qDebug() << what << channel << "line" << y;
}

// The stored byte count of every row; the raw row size when uncompressed.
class RowTable
{
public:
    RowTable(const Layout &layout, bool packBits) : m_layout(layout), m_packBits(packBits) { }

    bool readCounts(QDataStream &stream, bool largeDocument)
    {
        if (!m_packBits)
            return true;
        const quint64 entries = quint64(m_layout.height) * quint64(m_layout.channels);
        const int entrySize = largeDocument ? 4 : 2;
        QByteArray table;
        if (!readBytes(stream, entries * entrySize, table))
            return false;
        m_counts.resize(entries);
        const auto *bytes = reinterpret_cast<const uchar *>(table.constData());
        for (quint64 k = 0; k < entries; ++k) {
            m_counts[k] = largeDocument ? qFromBigEndian<quint32>(bytes + k * 4)
                                        : qFromBigEndian<quint16>(bytes + k * 2);
        }
        return true;
    }

    quint32 count(int channel, int y) const
    {
        return m_packBits ? m_counts[index(channel, y)] : m_layout.rowSize;
    }

    // The row positions, starting at the device's current position.
    void computePositions(qint64 start)
    {
        m_start = start;
        if (!m_packBits)
            return;
        m_positions.resize(m_counts.size());
        qint64 position = start;
        for (size_t k = 0; k < m_counts.size(); ++k) {
            m_positions[k] = position;
            position += m_counts[k];
        }
    }

    qint64 position(int channel, int y) const
    {
        if (m_packBits)
            return m_positions[index(channel, y)];
        return m_start + qint64(index(channel, y)) * m_layout.rowSize;
    }

private:
    size_t index(int channel, int y) const
    {
        return size_t(channel) * size_t(m_layout.height) + size_t(y);
    }

    const Layout &m_layout;
    bool m_packBits;
    qint64 m_start = 0;
    std::vector<quint32> m_counts;
    std::vector<qint64> m_positions;
};

// One sample of a depth-1 row: 1 is the dark end.
inline bool bitSet(const uchar *row, int x)
{
    return (row[x >> 3] >> (7 - (x & 7))) & 1;
}

// Stores channel row `row` into scan line `line` (sequential path).
void storeRow(const Layout &layout, const uchar *row, uchar *line, int lineBytes, int channel)
{
    const int width = layout.width;
    const int step = layout.outputChannels;
    switch (layout.depth) {
    case 1:
        if (layout.mode == PSDColorMode::Bitmap) {
            // The file's 1 (black) becomes index 0, black in Mono's default table.
            const int bytes = std::min(int(layout.rowSize), lineBytes);
            for (int i = 0; i < bytes; ++i)
                line[i] = uchar(~row[i]);
        } else if (step == 1) {
            auto *out = reinterpret_cast<quint16 *>(line);
            for (int x = 0; x < width; ++x)
                out[x] = bitSet(row, x) ? 0 : 0xFFFF;
        } else {
            for (int x = 0; x < width; ++x)
                line[x * step + channel] = bitSet(row, x) ? 0 : 0xFF;
        }
        break;
    case 8:
        if (step == 1) {
            std::memcpy(line, row, size_t(width));
        } else {
            uchar *out = line + channel;
            for (int x = 0; x < width; ++x, out += step)
                *out = row[x];
        }
        break;
    case 16: {
        quint16 *out = reinterpret_cast<quint16 *>(line) + channel;
        for (int x = 0; x < width; ++x, out += step)
            *out = qFromBigEndian<quint16>(row + 2 * x);
        break;
    }
    case 32:
        if (layout.mode == PSDColorMode::RGB) {
            float *out = reinterpret_cast<float *>(line) + channel;
            for (int x = 0; x < width; ++x, out += step)
                *out = floatFromBits(qFromBigEndian<quint32>(row + 4 * x));
        } else {
            // Grayscale and Duotone: [0, 1] to 16 bits; negative and NaN samples are 0.
            auto *out = reinterpret_cast<quint16 *>(line);
            for (int x = 0; x < width; ++x) {
                const float scaled = floatFromBits(qFromBigEndian<quint32>(row + 4 * x)) * 65535.0f;
                const double value = double(scaled) + 0.5;
                out[x] = value >= 0 ? quint16(std::min(value, 65535.0)) : 0;
            }
        }
        break;
    }
}

// The converting path: one row of every channel at a time. The channels a
// conversion uses are kept side by side as native samples, one plane each.
class ConvertingReader
{
public:
    ConvertingReader(QDataStream &stream, const Layout &layout, const RowTable &table,
                     bool packBits, bool mergedAlpha, const std::vector<quint8> &cmykTable)
        : m_stream(stream),
          m_layout(layout),
          m_table(table),
          m_packBits(packBits),
          m_mergedAlpha(mergedAlpha),
          m_used(std::min(layout.channels, usedChannels(layout.mode))),
          m_row(qsizetype(layout.rowSize), '\0'),
          m_planes(size_t(layout.width) * size_t(m_used) * size_t(sampleBytes(layout.depth)), 0),
          m_cmykTable(cmykTable)
    {
    }

    // Every 8-bit (ink, key) pair converted once, for 8-bit CMYK and
    // Multichannel documents; empty for the others.
    static std::vector<quint8> cmykTableFor(const Layout &layout)
    {
        std::vector<quint8> table;
        if (layout.depth != 8
            || (layout.mode != PSDColorMode::CMYK && layout.mode != PSDColorMode::Multichannel))
            return table;
        table.resize(256 * 256);
        for (int key = 0; key < 256; ++key) {
            const double inverseKey = 1.0 - key / 255.0;
            for (int ink = 0; ink < 256; ++ink)
                table[size_t(key) * 256 + size_t(ink)] =
                        cmykChannel<quint8>(quint8(ink), inverseKey);
        }
        return table;
    }

    // Lines [first, end) read from the device, row by row in file order.
    bool readLines(int first, int end, QImage &image)
    {
        for (int y = first; y < end; ++y) {
            if (!readLine(y))
                return false;
            storeConverted(image.scanLine(y));
        }
        return true;
    }

    // Line y from its channels' stored rows, already in memory: false when
    // a row fails or does not fill the row buffer, which leaves the line to
    // readLines().
    bool convertStoredLine(const uchar *const *rows, int y, uchar *scanLine)
    {
        for (int c = 0; c < m_layout.channels; ++c) {
            if (!decodeStoredRow(rows[c], m_table.count(c, y)))
                return false;
            if (c < m_used)
                storePlane(c);
        }
        storeConverted(scanLine);
        return true;
    }

    // Leaves the row buffer as reading this stored row would.
    bool decodeStoredRow(const uchar *stored, quint32 count)
    {
        return decodeWholeRow(stored, count, m_packBits, reinterpret_cast<uchar *>(m_row.data()),
                              m_row.size());
    }

private:
    void storeConverted(uchar *scanLine)
    {
        switch (m_layout.depth) {
        case 1:
            storeBitLine(scanLine);
            break;
        case 8:
            storeLine<quint8>(scanLine);
            break;
        case 16:
            storeLine<quint16>(scanLine);
            break;
        case 32:
            storeFloatLine(scanLine);
            break;
        }
    }

    static constexpr int MaxUsed = 5;

    static int usedChannels(PSDColorMode mode)
    {
        return mode == PSDColorMode::CMYK || mode == PSDColorMode::Multichannel ? MaxUsed : 4;
    }

    static int sampleBytes(int depth) { return depth <= 8 ? 1 : depth / 8; }

    template<typename T>
    T *plane(int channel)
    {
        return reinterpret_cast<T *>(m_planes.data()) + size_t(channel) * size_t(m_layout.width);
    }

    // Every channel's row is read, in file order, even those no output uses.
    bool readLine(int y)
    {
        for (int c = 0; c < m_layout.channels; ++c) {
            if (!m_stream.device()->seek(m_table.position(c, y))) {
                logRowError("Error while seeking the stream of channel", c, y);
                return false;
            }
            if (!readChannelRow(m_row, m_stream, m_table.count(c, y), m_packBits, m_packed)) {
                logRowError("Error while reading the stream of channel", c, y);
                return false;
            }
            if (c < m_used)
                storePlane(c);
        }
        return true;
    }

    void storePlane(int channel)
    {
        const auto *row = reinterpret_cast<const uchar *>(m_row.constData());
        const int width = m_layout.width;
        switch (m_layout.depth) {
        case 1: {
            uchar *out = plane<uchar>(channel);
            for (int x = 0; x < width; ++x)
                out[x] = bitSet(row, x) ? 0 : 0xFF;
            break;
        }
        case 8:
            std::memcpy(plane<uchar>(channel), row, size_t(width));
            break;
        case 16: {
            quint16 *out = plane<quint16>(channel);
            for (int x = 0; x < width; ++x)
                out[x] = qFromBigEndian<quint16>(row + 2 * x);
            break;
        }
        case 32: {
            quint32 *out = plane<quint32>(channel);
            for (int x = 0; x < width; ++x)
                out[x] = qFromBigEndian<quint32>(row + 4 * x);
            break;
        }
        }
    }

    // Depth-1 RGB with transparency: samples are 0 or 255, so premultiplying
    // only clears the colour of transparent pixels.
    void storeBitLine(uchar *out)
    {
        const uchar *r = plane<uchar>(0);
        const uchar *g = plane<uchar>(1);
        const uchar *b = plane<uchar>(2);
        const uchar *a = plane<uchar>(3);
        for (int x = 0; x < m_layout.width; ++x, out += 4) {
            out[0] = a[x] ? r[x] : 0;
            out[1] = a[x] ? g[x] : 0;
            out[2] = a[x] ? b[x] : 0;
            out[3] = a[x];
        }
    }

    // Only RGB documents with transparency come here at 32 bits.
    void storeFloatLine(uchar *scanLine)
    {
        const quint32 *r = plane<quint32>(0);
        const quint32 *g = plane<quint32>(1);
        const quint32 *b = plane<quint32>(2);
        const quint32 *a = plane<quint32>(3);
        auto *out = reinterpret_cast<float *>(scanLine);
        for (int x = 0; x < m_layout.width; ++x, out += 4) {
            const float alpha = floatFromBits(a[x]);
            out[0] = (alpha + floatFromBits(r[x])) + -1.0f;
            out[1] = (alpha + floatFromBits(g[x])) + -1.0f;
            out[2] = (alpha + floatFromBits(b[x])) + -1.0f;
            out[3] = alpha;
        }
    }

    template<typename T>
    void storeLine(uchar *scanLine)
    {
        T *samples[MaxUsed] = {};
        for (int c = 0; c < m_used; ++c)
            samples[c] = plane<T>(c);
        T *out = reinterpret_cast<T *>(scanLine);
        switch (m_layout.mode) {
        case PSDColorMode::CMYK:
        case PSDColorMode::Multichannel:
            if (m_layout.alpha && m_layout.mode == PSDColorMode::CMYK)
                removeCmykMatte(samples);
            if (m_layout.channels < 3) {
                qDebug() << "cmykToRgb: image is not a valid CMY/CMYK!";
                return;
            }
            cmykToRgb(samples, out);
            break;
        case PSDColorMode::Lab:
            if (m_layout.alpha)
                removeLabMatte(samples);
            if (m_layout.channels < 3) {
                qDebug() << "labToRgb: image is not a valid LAB!";
                return;
            }
            labToRgb(samples, out);
            break;
        default:
            storeRgbLine(samples, out);
            break;
        }
    }

    template<typename T>
    static constexpr qint64 maxValue()
    {
        return std::numeric_limits<T>::max();
    }

    template<typename T>
    static T unmatte(qint64 sample, qint64 alpha, qint64 offset)
    {
        constexpr qint64 M = maxValue<T>();
        return T(((sample + offset) * M + alpha / 2) / alpha);
    }

    template<typename T>
    void removeCmykMatte(T *const *samples)
    {
        constexpr qint64 M = maxValue<T>();
        const T *a = samples[4];
        for (int x = 0; x < m_layout.width; ++x) {
            const qint64 alpha = a[x];
            if (alpha == 0)
                continue;
            for (int k = 0; k < 4; ++k)
                samples[k][x] = unmatte<T>(samples[k][x], alpha, alpha - M);
        }
    }

    template<typename T>
    void removeLabMatte(T *const *samples)
    {
        constexpr qint64 M = maxValue<T>();
        const T *a = samples[3];
        for (int x = 0; x < m_layout.width; ++x) {
            const qint64 alpha = a[x];
            if (alpha == 0)
                continue;
            const qint64 chroma = (alpha - (M - 1)) / 2;
            samples[0][x] = unmatte<T>(samples[0][x], alpha, alpha - M);
            samples[1][x] = unmatte<T>(samples[1][x], alpha, chroma);
            samples[2][x] = unmatte<T>(samples[2][x], alpha, chroma);
        }
    }

    // Photoshop blends transparent pixels with white; taking (M - alpha) off,
    // that is adding alpha + 1 modulo M + 1, leaves premultiplied colours.
    template<typename T>
    void storeRgbLine(T *const *samples, T *out)
    {
        const T *r = samples[0];
        const T *g = samples[1];
        const T *b = samples[2];
        const T *a = samples[3];
        const int width = m_layout.width;
        for (int x = 0; x < width; ++x, out += 4) {
            const unsigned alpha = a[x];
            out[0] = T(r[x] + alpha + 1);
            out[1] = T(g[x] + alpha + 1);
            out[2] = T(b[x] + alpha + 1);
            out[3] = T(alpha);
        }
    }

    template<typename T>
    static T cmykChannel(T ink, double inverseKey)
    {
        constexpr double M = double(maxValue<T>());
        const double inverse = 1.0 - ink / M;
        const double value = M - (inverse * (1.0 - inverseKey) + inverseKey) * M + 0.5;
        return T(std::clamp(value, 0.0, M));
    }

    template<typename T>
    void cmykToRgb(T *const *samples, T *out)
    {
        constexpr T M = T(maxValue<T>());
        const int step = m_layout.outputChannels;
        const bool hasKey = m_layout.channels >= 4;
        const bool alphaFromFile = step == 4 && m_layout.channels >= 5 && m_mergedAlpha;
        const T *c = samples[0];
        const T *m = samples[1];
        const T *y = samples[2];
        const T *k = samples[3];
        const T *a = samples[4];
        for (int x = 0; x < m_layout.width; ++x, out += step) {
            const T key = hasKey ? k[x] : M;
            if constexpr (sizeof(T) == 1) {
                const quint8 *table = m_cmykTable.data() + size_t(key) * 256;
                out[0] = table[c[x]];
                out[1] = table[m[x]];
                out[2] = table[y[x]];
            } else {
                const double inverseKey = 1.0 - key / double(M);
                out[0] = cmykChannel<T>(c[x], inverseKey);
                out[1] = cmykChannel<T>(m[x], inverseKey);
                out[2] = cmykChannel<T>(y[x], inverseKey);
            }
            if (step == 4)
                out[3] = alphaFromFile ? a[x] : M;
        }
    }

    // x^(1/2.4) through exponent arithmetic on the upper word of the double.
    static double approximateRoot(double value)
    {
        quint64 bits;
        std::memcpy(&bits, &value, sizeof bits);
        const qint32 upper = qint32(bits >> 32);
        const qint32 root = qint32((upper - 1072632447) * 0.4166666666666667 + 1072632447);
        bits = quint64(quint32(root)) << 32;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }

    static double srgbTransfer(double value)
    {
        return value > 0.0031308 ? 1.055 * approximateRoot(value) - 0.055 : 12.92 * value;
    }

    static double labInverse(double t)
    {
        return t > 0.20689655172413793 ? t * t * t : (t - 0.13793103448275862) / 7.787;
    }

    template<typename T>
    void labToRgb(T *const *samples, T *out)
    {
        constexpr double M = double(maxValue<T>());
        const int step = m_layout.outputChannels;
        const bool alphaFromFile = step == 4 && m_layout.channels >= 4 && m_mergedAlpha;
        for (int x = 0; x < m_layout.width; ++x, out += step) {
            const double L = samples[0][x] / M * 100;
            const double a = samples[1][x] / M * 255 - 128;
            const double b = samples[2][x] / M * 255 - 128;
            const double fy = (L + 16) * 0.008620689655172414;
            const double fx = a * 0.002 + fy;
            const double fz = b * -0.005 + fy;
            const double X = labInverse(fx) * 0.9504;
            const double Y = labInverse(fy);
            const double Z = labInverse(fz) * 1.0888;
            const double rgb[3] = {
                (3.24071 * X - 1.53726 * Y) - 0.498571 * Z,
                (-0.969258 * X + 1.87599 * Y) + 0.0415557 * Z,
                (0.0556352 * X - 0.203996 * Y) + 1.05707 * Z,
            };
            for (int k = 0; k < 3; ++k) {
                // The inputs are bounded, so the value is finite.
                const double value = srgbTransfer(rgb[k]) * M + 0.5;
                out[k] = T(std::clamp(value, 0.0, M));
            }
            if (step == 4)
                out[3] = alphaFromFile ? samples[3][x] : T(M);
        }
    }

    QDataStream &m_stream;
    const Layout &m_layout;
    const RowTable &m_table;
    bool m_packBits;
    bool m_mergedAlpha;
    int m_used;
    QByteArray m_row;
    QByteArray m_packed;
    std::vector<uchar> m_planes;
    const std::vector<quint8> &m_cmykTable;
};

// The stored bytes behind the device's position, for batches of rows: the
// memory of a QBuffer, a mapping of the batch where the device is a QFile
// (so that threads fetch the bytes in parallel; one batch is mapped at a
// time), read into one buffer per slot otherwise.
class BatchSource
{
public:
    static constexpr int MaxSlots = 57;

    explicit BatchSource(QDataStream &stream)
        : m_stream(stream),
          m_device(stream.device()),
          m_start(m_device->pos()),
          m_available(m_device->size() - m_start)
    {
        if (auto *buffer = qobject_cast<QBuffer *>(m_device))
            m_memory = reinterpret_cast<const uchar *>(buffer->data().constData()) + m_start;
        else
            m_file = qobject_cast<QFile *>(m_device);
    }

    ~BatchSource()
    {
        for (uchar *mapped : m_mapped) {
            if (mapped)
                m_file->unmap(mapped);
        }
    }

    BatchSource(const BatchSource &) = delete;
    BatchSource &operator=(const BatchSource &) = delete;

    qint64 start() const { return m_start; }

    // The most bytes one batch should hold for a picture of this size.
    quint64 batchBytes(qsizetype pictureBytes) const
    {
        if (m_memory)
            return std::numeric_limits<quint64>::max();
        return std::clamp<quint64>(quint64(pictureBytes) / 16, MinimumBatchBytes, BatchBytes);
    }

    // The `length` bytes `offset` bytes behind the start; null when the
    // device does not hold them all.
    const uchar *bytesAt(quint64 offset, quint64 length, int slot)
    {
        if (offset > quint64(m_available) || length > quint64(m_available) - offset)
            return nullptr;
        if (m_memory)
            return m_memory + offset;
        if (m_file && length > 0) {
            uchar *&mapped = m_mapped[size_t(slot)];
            if (mapped)
                m_file->unmap(mapped);
            mapped = m_file->map(m_start + qint64(offset), qint64(length));
            if (mapped)
                return mapped;
        }
        std::vector<uchar> &copy = m_copies[size_t(slot)];
        copy.resize(size_t(length));
        if (!m_device->seek(m_start + qint64(offset))
            || m_device->read(reinterpret_cast<char *>(copy.data()), qint64(length))
                    != qint64(length))
            return nullptr;
        return copy.data();
    }

    // Puts the device `offset` bytes behind the start, as the row-by-row
    // reading would have left it.
    void seekTo(quint64 offset)
    {
        m_device->seek(m_start + qint64(offset));
        m_stream.resetStatus();
    }

private:
    QDataStream &m_stream;
    QIODevice *m_device;
    const qint64 m_start;
    const qint64 m_available;
    const uchar *m_memory = nullptr;
    QFile *m_file = nullptr;
    uchar *m_mapped[MaxSlots] = {};
    std::vector<uchar> m_copies[MaxSlots];
};

// Batches pay for large pictures on random-access devices: their lines are
// shared out over threads, and on one thread each line is finished while it
// is in the cache.
bool readsInBatches(const QIODevice *device, const Layout &layout)
{
    return !device->isSequential()
            && qint64(layout.width) * layout.height >= vexo::ParallelMinimumWork;
}

// Rows [first, end) of channel c, read from the device one after the other.
bool readPlaneRows(QDataStream &stream, const Layout &layout, const RowTable &table, bool packBits,
                   QImage &image, int c, int first, int end, QByteArray &row, QByteArray &packed)
{
    const int lineBytes = int(image.bytesPerLine());
    for (int y = first; y < end; ++y) {
        if (!readChannelRow(row, stream, table.count(c, y), packBits, packed)) {
            logRowError("Error while reading the stream of channel", c, y);
            return false;
        }
        storeRow(layout, reinterpret_cast<const uchar *>(row.constData()), image.scanLine(y),
                 lineBytes, c);
    }
    return true;
}

// Every row from channel c, line y on, read row by row.
bool readPlanesFrom(QDataStream &stream, const Layout &layout, const RowTable &table, bool packBits,
                    QImage &image, int c, int y, QByteArray &row, QByteArray &packed)
{
    const int channels = storedChannelCount(layout);
    for (; c < channels; ++c, y = 0) {
        if (!readPlaneRows(stream, layout, table, packBits, image, c, y, layout.height, row,
                           packed))
            return false;
    }
    return true;
}

// Walks the lines in bands whose stored rows of the first `channels`
// channels together fit batchBytes; each channel's rows of a band lie one after
// the other in the file. convertBand(y, lines, rowsOf) converts lines
// [y, y + lines), where rowsOf(i, rows) gives line y + i's stored row of
// every channel, and answers whether all went well. False as soon as the
// device does not hold a band or a band fails.
template<typename ConvertBand>
bool forEachBand(BatchSource &source, const RowTable &table, int channels, int height,
                 quint64 batchBytes, ConvertBand &&convertBand)
{
    std::vector<quint64> offsets; // per channel: the band's rows in its block
    std::vector<const uchar *> blocks(size_t(channels), nullptr);
    for (int y = 0; y < height;) {
        int end = y;
        quint64 bytes = 0;
        while (end < height) {
            quint64 line = 0;
            for (int c = 0; c < channels; ++c)
                line += table.count(c, end);
            if (bytes + line > batchBytes)
                break;
            bytes += line;
            ++end;
        }
        const int lines = end - y;
        if (lines == 0)
            return false;
        offsets.assign(size_t(channels) * size_t(lines + 1), 0);
        for (int c = 0; c < channels; ++c) {
            quint64 *channelOffsets = offsets.data() + size_t(c) * size_t(lines + 1);
            for (int i = 0; i < lines; ++i)
                channelOffsets[i + 1] = channelOffsets[i] + table.count(c, y + i);
            blocks[size_t(c)] = source.bytesAt(quint64(table.position(c, y) - source.start()),
                                               channelOffsets[lines], c);
            if (!blocks[size_t(c)])
                return false;
        }
        const auto rowsOf = [&](qint64 i, const uchar **rows) {
            for (int c = 0; c < channels; ++c)
                rows[c] = blocks[size_t(c)] + offsets[size_t(c) * size_t(lines + 1) + size_t(i)];
        };
        if (!convertBand(y, lines, rowsOf))
            return false;
        y = end;
    }
    return true;
}

// Where the row-by-row reading leaves the device: behind the last row of
// the last channel read.
quint64 endOfRows(const BatchSource &source, const RowTable &table, int channels, int height)
{
    return quint64(table.position(channels - 1, height - 1) - source.start())
            + table.count(channels - 1, height - 1);
}

// The plane-by-plane documents in bands of lines, every line with all its
// channels on one thread, the lines on several. A band the device does not
// hold, a row that fails and a row that does not fill the row buffer (whose
// rest the row before decides) send the whole picture to the row-by-row
// reading from its start, so the result and the message are that reading's.
bool readPlanesInBands(QDataStream &stream, const Layout &layout, RowTable &table, bool packBits,
                       QImage &image)
{
    table.computePositions(stream.device()->pos());
    BatchSource source(stream);
    uchar *const bits = image.bits();
    const qsizetype bytesPerLine = image.bytesPerLine();
    const int lineBytes = int(bytesPerLine);
    const qint64 workSize = qint64(layout.width) * layout.height;
    const int channels = storedChannelCount(layout);
    const quint64 batchBytes = source.batchBytes(image.sizeInBytes());
    const bool converted = forEachBand(
            source, table, channels, layout.height, batchBytes,
            [&](int y, int lines, const auto &rowsOf) {
                return vexo::parallelFor(
                               lines, workSize,
                               [&](qint64 first, qint64 last) -> qint64 {
                                   std::vector<uchar> row(layout.rowSize);
                                   std::vector<const uchar *> rows(size_t(channels), nullptr);
                                   for (qint64 i = first; i < last; ++i) {
                                       rowsOf(i, rows.data());
                                       for (int c = 0; c < channels; ++c) {
                                           if (!decodeWholeRow(rows[size_t(c)],
                                                               table.count(c, int(y + i)), packBits,
                                                               row.data(), qsizetype(row.size())))
                                               return i;
                                           storeRow(layout, row.data(),
                                                    bits + (y + i) * bytesPerLine, lineBytes, c);
                                       }
                                   }
                                   return last;
                               })
                        == lines;
            });
    if (!converted) {
        source.seekTo(0);
        QByteArray row(qsizetype(layout.rowSize), '\0');
        QByteArray packed;
        return readPlanesFrom(stream, layout, table, packBits, image, 0, 0, row, packed);
    }
    source.seekTo(endOfRows(source, table, channels, layout.height));
    return true;
}

bool readSequential(QDataStream &stream, const Layout &layout, RowTable &table, bool packBits,
                    QImage &image)
{
    if (readsInBatches(stream.device(), layout))
        return readPlanesInBands(stream, layout, table, packBits, image);
    QByteArray row(qsizetype(layout.rowSize), '\0');
    QByteArray packed;
    return readPlanesFrom(stream, layout, table, packBits, image, 0, 0, row, packed);
}

// The converting reading in bands of lines, converted on several threads;
// as with the planes, anything unusual sends the whole picture to the
// line-by-line reading from its start.
bool readConverting(QDataStream &stream, const Layout &layout, RowTable &table, bool packBits,
                    bool mergedAlpha, QImage &image)
{
    table.computePositions(stream.device()->pos());
    const std::vector<quint8> cmykTable = ConvertingReader::cmykTableFor(layout);
    const auto readLineByLine = [&] {
        ConvertingReader reader(stream, layout, table, packBits, mergedAlpha, cmykTable);
        return reader.readLines(0, layout.height, image);
    };
    // Conversions that cannot use a line log for every line: one thread.
    if (!readsInBatches(stream.device(), layout) || layout.channels < 3)
        return readLineByLine();

    BatchSource source(stream);
    uchar *const bits = image.bits();
    const qsizetype bytesPerLine = image.bytesPerLine();
    const qint64 workSize = qint64(layout.width) * layout.height;
    const int channels = layout.channels;
    const quint64 batchBytes = source.batchBytes(image.sizeInBytes());
    const bool converted = forEachBand(
            source, table, channels, layout.height, batchBytes,
            [&](int y, int lines, const auto &rowsOf) {
                return vexo::parallelFor(
                               lines, workSize,
                               [&](qint64 first, qint64 last) -> qint64 {
                                   ConvertingReader worker(stream, layout, table, packBits,
                                                           mergedAlpha, cmykTable);
                                   std::vector<const uchar *> rows(size_t(channels), nullptr);
                                   for (qint64 i = first; i < last; ++i) {
                                       rowsOf(i, rows.data());
                                       if (!worker.convertStoredLine(rows.data(), int(y + i),
                                                                     bits + (y + i) * bytesPerLine))
                                           return i;
                                   }
                                   return last;
                               })
                        == lines;
            });
    if (!converted) {
        source.seekTo(0);
        return readLineByLine();
    }
    source.seekTo(endOfRows(source, table, channels, layout.height));
    return true;
}

// image.fill(0xff000000), one line filled by Qt and copied to every line,
// on several threads for large pictures.
void fillOpaque(QImage &image)
{
    QImage line(image.width(), 1, image.format());
    if (line.isNull()) {
        image.fill(0xff000000);
        return;
    }
    line.fill(0xff000000);
    const size_t bytes = size_t(std::min(line.bytesPerLine(), image.bytesPerLine()));
    uchar *const bits = image.bits();
    const qsizetype bytesPerLine = image.bytesPerLine();
    const uchar *pattern = line.constBits();
    vexo::parallelFor(image.height(), qint64(image.width()) * image.height(),
                      [&](qint64 first, qint64 end) {
                          for (qint64 y = first; y < end; ++y)
                              std::memcpy(bits + y * bytesPerLine, pattern, bytes);
                      });
}

void setPalette(QImage &image, const PSDDocumentSections &sections)
{
    if (sections.palette.isEmpty())
        return;
    image.setColorTable(sections.palette);
    const auto index = sections.resources.constFind(TransparencyIndex);
    if (index == sections.resources.constEnd())
        return;
    QDataStream stream(index->data);
    stream.setByteOrder(QDataStream::BigEndian);
    quint16 entry = 0;
    stream >> entry;
    QList<QRgb> colors = image.colorTable();
    if (stream.status() != QDataStream::Ok || entry >= quint32(colors.size()))
        return;
    colors[entry] &= 0x00FFFFFF;
    image.setColorTable(colors);
}

// Conversions need one row of every channel at a time; so does RGB with
// transparency, to take the matte off. Everything else is stored plane by
// plane (a transparent palette entry gives Bitmap and Indexed images an alpha
// channel, but their samples need no conversion).
bool needsConversion(const Layout &layout)
{
    switch (layout.mode) {
    case PSDColorMode::CMYK:
    case PSDColorMode::Multichannel:
    case PSDColorMode::Lab:
        return true;
    case PSDColorMode::RGB:
        return layout.alpha;
    default:
        return false;
    }
}

} // namespace

bool decodeImageData(QDataStream &stream, const PSDFileHeader &header,
                     const PSDDocumentSections &sections, QImage &result)
{
    quint16 compression = Raw;
    stream >> compression;
    if (compression != Raw && compression != PackBits) {
        qDebug() << "Unknown compression type";
        return false;
    }
    const QImage::Format format = imageFormat(header, sections.mergedAlpha);
    if (format == QImage::Format_Invalid) {
        qWarning() << "Unsupported image format. color_mode:" << quint16(header.colorMode)
                   << "depth:" << header.depth << "channel_count:" << header.channelCount;
        return false;
    }
    const QSize size(int(header.width), int(header.height));
    QImage image = vexo::allocateImageOrNull(size, format);
    if (image.isNull()) {
        qWarning() << "Failed to allocate image, invalid dimensions?" << size;
        return false;
    }
    fillOpaque(image);
    setPalette(image, sections);

    if (header.height > (RowTableLimit / header.channelCount) / 4) {
        qWarning() << "LoadPSD() header height/channel_count too big" << header.height
                   << header.channelCount;
        return false;
    }

    Layout layout;
    layout.mode = header.colorMode;
    layout.depth = header.depth;
    layout.width = int(header.width);
    layout.height = int(header.height);
    layout.channels = header.channelCount;
    layout.outputChannels = outputChannelCount(format);
    layout.rowSize = (quint32(header.depth) * header.width + 7) / 8;
    layout.alpha = QImage::toPixelFormat(format).alphaUsage() == QPixelFormat::UsesAlpha;

    const bool packBits = compression == PackBits;
    RowTable table(layout, packBits);
    if (!table.readCounts(stream, header.isLargeDocument())) {
        logRowError("Error while reading the stream of channel", 0, 0);
        return false;
    }

    const bool decoded = needsConversion(layout)
            ? readConverting(stream, layout, table, packBits, sections.mergedAlpha, image)
            : readSequential(stream, layout, table, packBits, image);
    if (!decoded)
        return false;
    result = image;
    return true;
}
