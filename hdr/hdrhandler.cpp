/*
 * Radiance RGBE (.hdr) reader.
 *
 * A file is a text header of "NAME=value" lines ended by an empty line, a
 * resolution line such as "-Y 512 +X 768" and then the scan lines. Each
 * pixel is four bytes: red, green and blue mantissas sharing the exponent
 * byte E, so a colour is mantissa * 2^(E - 128) / 255. Scan lines are stored
 * flat, in the old run-length encoding (the marker 1 1 1 n repeats the
 * previous pixel, consecutive markers add higher count bytes) or in the new
 * one (2 2 and the 15-bit width, then the four components one after the
 * other, each as its own stream of runs and literals).
 *
 * Only the "32-bit_rle_rgbe" format is read. EXPOSURE values divide the
 * stored values, PRIMARIES give a linear colour space of their own and the
 * resolution line's orientation is reported as an image transformation, not
 * applied. Exponents are limited to +-31. When the data ends early the
 * picture is still delivered: what could not be decoded is black. Without
 * a magic line the probe looks for a valid header in the first 64 KiB.
 */

#include "hdrhandler.h"

#include "chunkedreader.h"
#include "colorspaceattach.h"
#include "imageallocation.h"
#include "pluginframe.h"
#include "rowbands.h"

#include <QBuffer>
#include <QByteArray>
#include <QDebug>
#include <QImage>
#include <QIODevice>
#include <QLocale>
#include <QPointF>
#include <QRegularExpression>
#include <QSize>
#include <QVariant>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

Q_LOGGING_CATEGORY(LOG_HDRPLUGIN, "tova.imageformats.plugins.hdr", QtWarningMsg)

namespace {

constexpr int MaxLineLength = 1024; // including the terminating zero
constexpr int MinRunLengthWidth = 8;
constexpr int MaxRunLengthWidth = 32767;
constexpr int MaxExponent = 31;
constexpr qint64 ReadChunk = 64 * 1024;
// A file without a magic line is taken for RGBE only when its header ends in
// its first bytes: Radiance's headers take a few kilobytes, and a probe must
// not read through a large file of another format line by line.
constexpr qint64 ProbeHeaderBytes = 64 * 1024;

// Reads the pixel data in chunks. Bytes read ahead but not used are given
// back to the device when the reader goes away, so the device ends up just
// after the last byte the decoder consumed.
class ChunkReader : public vexo::ChunkedReader
{
public:
    explicit ChunkReader(QIODevice *device) : vexo::ChunkedReader(device, ReadChunk, GiveBackUnused)
    {
    }
};

QByteArray readHeaderLine(QIODevice *device)
{
    char buffer[MaxLineLength + 1];
    const qint64 length = device->readLine(buffer, MaxLineLength);
    return length > 0 ? QByteArray(buffer, length) : QByteArray();
}

QImageIOHandler::Transformations orientation(const QString &firstAxis, QChar secondSign)
{
    const bool secondNegative = secondSign == QLatin1Char('-');
    if (firstAxis == QLatin1String("-Y"))
        return secondNegative ? QImageIOHandler::TransformationMirror
                              : QImageIOHandler::TransformationNone;
    if (firstAxis == QLatin1String("+Y"))
        return secondNegative ? QImageIOHandler::TransformationRotate180
                              : QImageIOHandler::TransformationFlip;
    if (firstAxis == QLatin1String("-X"))
        return secondNegative ? QImageIOHandler::TransformationMirrorAndRotate90
                              : QImageIOHandler::TransformationRotate90;
    return secondNegative ? QImageIOHandler::TransformationRotate270
                          : QImageIOHandler::TransformationFlipAndRotate90;
}

void parsePrimaries(const QByteArray &value, HDRHeader &header)
{
    QList<double> numbers;
    for (const QByteArray &piece : value.trimmed().split(' ')) {
        bool ok = false;
        const double number = QLocale::c().toDouble(QString::fromLatin1(piece), &ok);
        if (ok)
            numbers.append(number);
    }
    if (numbers.size() != 8)
        return;
    QColorSpace colorSpace(QPointF(numbers[6], numbers[7]), QPointF(numbers[0], numbers[1]),
                           QPointF(numbers[2], numbers[3]), QPointF(numbers[4], numbers[5]),
                           QColorSpace::TransferFunction::Linear);
    colorSpace.setDescription(QStringLiteral("Embedded RGB"));
    if (colorSpace.isValid())
        header.colorSpace = colorSpace;
}

// Reads the header lines and the resolution line. The result is invalid when
// the format is not RGBE or the resolution line cannot be understood.
HDRHeader parseHeader(QIODevice *device)
{
    HDRHeader header;
    QByteArray format;
    for (;;) {
        const QByteArray line = readHeaderLine(device);
        if (line.isEmpty())
            break;
        if (line.startsWith("FORMAT=")) {
            format = line.mid(7).trimmed();
        } else if (line.startsWith("SOFTWARE=")) {
            header.software = QString::fromUtf8(line.mid(9)).trimmed();
        } else if (line.startsWith("EXPOSURE=")) {
            bool ok = false;
            const float exposure =
                    QLocale::c().toFloat(QString::fromLatin1(line.mid(9)).trimmed(), &ok);
            if (ok)
                header.exposures.append(exposure);
        } else if (line.startsWith("PRIMARIES=")) {
            parsePrimaries(line.mid(10), header);
        }
        if (line.startsWith('\n'))
            break;
    }

    if (format != "32-bit_rle_rgbe") {
        qCDebug(LOG_HDRPLUGIN) << "Unknown HDR format:" << format;
        return header;
    }

    // Radiance itself pads the line with blanks before the newline.
    const QByteArray line = readHeaderLine(device);
    static const QRegularExpression resolution(
            QStringLiteral("([+\\-][XY])\\s+([0-9]+)\\s+([+\\-][XY])\\s+([0-9]+)[ \\t]*\\n"));
    const QRegularExpressionMatch match = resolution.match(QString::fromLatin1(line));
    if (!match.hasMatch()) {
        qCDebug(LOG_HDRPLUGIN) << "Invalid HDR file, the first line after the header didn't have "
                                  "the expected format:"
                               << line;
        return header;
    }
    header.transformation = orientation(match.captured(1), match.captured(3).at(0));
    header.height = match.captured(2).toInt();
    header.width = match.captured(4).toInt();
    return header;
}

// Reads `count` flat or old run-length pixels into `line` from pixel `start`
// on. A repeat marker at the start of the line has no pixel to repeat and
// ends the line; one right after a first pixel read by the caller repeats
// that pixel. When the data ends, the rest of the line is cleared.
void readOldScanline(ChunkReader &reader, uchar *line, int start, int count, int width)
{
    uchar *const lineEnd = line + qsizetype(width) * 4;
    uchar *pixel = line + qsizetype(start) * 4;
    int shift = 0;
    while (count > 0) {
        const qint64 got = reader.read(pixel, 4);
        if (got < 4) {
            std::fill(pixel + got, lineEnd, uchar(0));
            return;
        }
        if (pixel[0] == 1 && pixel[1] == 1 && pixel[2] == 1) {
            if (shift > 31)
                return;
            const qint32 repeats = qint32(quint32(pixel[3]) << shift);
            for (qint32 i = 0; i < repeats && count > 0; ++i) {
                if (pixel == line)
                    return;
                std::memcpy(pixel, pixel - 4, 4);
                pixel += 4;
                --count;
            }
            shift += 8;
        } else {
            pixel += 4;
            --count;
            shift = 0;
        }
    }
}

// Decodes the four component streams of a new run-length line; false when
// the data ends inside it.
bool readNewScanline(ChunkReader &reader, uchar *line, int width)
{
    for (int component = 0; component < 4; ++component) {
        uchar *const target = line + component;
        int i = 0;
        while (i < width) {
            const int code = reader.getByte();
            if (reader.atEnd()) {
                qCDebug(LOG_HDRPLUGIN) << "Truncated HDR file";
                return false;
            }
            if (code > 128) {
                const int count = code - 128;
                const uchar value = uchar(std::max(reader.getByte(), 0));
                const int end = std::min(i + count, width);
                for (int j = i; j < end; ++j)
                    target[qsizetype(j) * 4] = value;
                i += count;
            } else if (code > 0) {
                const int inside = std::min(code, width - i);
                if (reader.buffered() >= inside) {
                    const uchar *source = reader.data();
                    for (int j = 0; j < inside; ++j)
                        target[qsizetype(i + j) * 4] = source[j];
                    reader.skip(inside);
                } else {
                    for (int j = 0; j < inside; ++j)
                        target[qsizetype(i + j) * 4] = uchar(std::max(reader.getByte(), 0));
                }
                i += code;
            }
        }
    }
    return true;
}

// The factor for each exponent byte: 2^(E - 128) / 255, divided by the
// product of the exposures when that is positive.
std::array<float, 256> exponentScales(const HDRHeader &header)
{
    float exposure = 1.0f;
    for (float value : header.exposures)
        exposure *= value;
    const float divisor = exposure > 0 ? exposure : 1.0f;
    std::array<float, 256> scales;
    for (int e = 0; e < 256; ++e) {
        const int exponent = std::clamp(e - 128, -MaxExponent, MaxExponent);
        scales[size_t(e)] = std::ldexp(1.0f, exponent) / 255.0f / divisor;
    }
    return scales;
}

void rgbeToFloat(const uchar *line, float *target, int width, const std::array<float, 256> &scales)
{
    for (int x = 0; x < width; ++x, line += 4, target += 4) {
        const float scale = scales[line[3]];
        target[0] = float(line[0]) * scale;
        target[1] = float(line[1]) * scale;
        target[2] = float(line[2]) * scale;
        target[3] = 1.0f;
    }
}

void clearToBlack(QImage &image, int firstLine)
{
    for (int y = firstLine; y < image.height(); ++y) {
        auto *pixel = reinterpret_cast<float *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x, pixel += 4) {
            pixel[0] = pixel[1] = pixel[2] = 0.0f;
            pixel[3] = 1.0f;
        }
    }
}

enum class LineResult { Decoded, DataEnded, Failed };

LineResult readScanline(ChunkReader &reader, uchar *line, int width)
{
    if (reader.atEnd())
        return LineResult::DataEnded;
    if (width < MinRunLengthWidth || width > MaxRunLengthWidth) {
        readOldScanline(reader, line, 0, width, width);
        return LineResult::Decoded;
    }
    // The first byte tells the encodings apart; other lines start with it.
    if (reader.fill(2) < 2)
        return LineResult::DataEnded;
    if (*reader.data() != 2) {
        readOldScanline(reader, line, 0, width, width);
        return LineResult::Decoded;
    }
    reader.skip(1);
    reader.read(line + 1, 3);
    if (reader.atEnd())
        return LineResult::DataEnded;
    if (line[1] == 2 && line[2] < 128) {
        const int length = line[2] * 256 + line[3];
        if (length != width) {
            qCDebug(LOG_HDRPLUGIN) << "Line of pixels had width" << length << "instead of" << width;
            return LineResult::Failed;
        }
        return readNewScanline(reader, line, width) ? LineResult::Decoded : LineResult::Failed;
    }
    line[0] = 2;
    readOldScanline(reader, line, 1, width - 1, width);
    return LineResult::Decoded;
}

} // namespace

bool HDRHandler::canRead() const
{
    return vexo::canReadWithProbe(*this, "hdr", HDRHandler::canRead);
}

bool HDRHandler::canRead(QIODevice *device)
{
    if (!device) {
        vexo::logNoDevice("HDRHandler");
        return false;
    }
    if (device->peek(11) == "#?RADIANCE\n" || device->peek(7) == "#?RGBE\n")
        return true;
    QByteArray head = device->peek(ProbeHeaderBytes);
    QBuffer headDevice(&head);
    headDevice.open(QIODevice::ReadOnly);
    return parseHeader(&headDevice).isValid();
}

bool HDRHandler::ensureHeader() const
{
    if (m_header.isValid())
        return true;
    if (!device())
        return false;
    m_header = parseHeader(device());
    return m_header.isValid();
}

bool HDRHandler::read(QImage *outImage)
{
    if (!ensureHeader())
        return false;
    const int width = m_header.width;
    const int height = m_header.height;
    QImage image = vexo::allocateImageOrNull(width, height, QImage::Format_RGBX32FPx4);
    if (image.isNull()) {
        qCDebug(LOG_HDRPLUGIN) << "Couldn't create image with size" << width << height
                               << "and format RGB32";
        return false;
    }

    // Scan lines are decoded in file order into one line buffer, which
    // keeps what a line leaves undecoded for the next, and copied into
    // bands; the conversion of the bands to floats may run on other threads.
    const std::array<float, 256> scales = exponentScales(m_header);
    const qint64 rowBytes = qint64(width) * 4;
    QByteArray lineBuffer(qsizetype(rowBytes), '\0');
    auto *line = reinterpret_cast<uchar *>(lineBuffer.data());
    LineResult stop = LineResult::Decoded;
    qint64 decoded = 0;
    {
        ChunkReader reader(device());
        const auto readRows = [&](qint64, qint64 count, uchar *bytes) -> qint64 {
            for (qint64 i = 0; i < count; ++i, bytes += rowBytes) {
                const LineResult result = readScanline(reader, line, width);
                if (result != LineResult::Decoded) {
                    stop = result;
                    return i;
                }
                std::memcpy(bytes, line, size_t(rowBytes));
            }
            return count;
        };
        uchar *const bits = image.bits();
        const qsizetype bytesPerLine = image.bytesPerLine();
        const auto convertRows = [&](qint64 first, qint64 count, const uchar *bytes) {
            for (qint64 y = first; y < first + count; ++y, bytes += rowBytes)
                rgbeToFloat(bytes, reinterpret_cast<float *>(bits + y * bytesPerLine), width,
                            scales);
        };
        const qint64 workSize = qint64(width) * height;
        decoded = vexo::readRowBands(height, rowBytes, workSize, readRows, convertRows);
    }
    if (stop == LineResult::Failed)
        return false;
    if (stop == LineResult::DataEnded)
        clearToBlack(image, int(decoded));

    vexo::attachColorSpace(image, m_header.colorSpace);
    if (!m_header.software.isEmpty())
        image.setText(QStringLiteral("Software"), m_header.software);
    *outImage = image;
    return true;
}

bool HDRHandler::supportsOption(ImageOption option) const
{
    return option == Size || option == ImageFormat || option == ImageTransformation;
}

QVariant HDRHandler::option(ImageOption option) const
{
    if (option == ImageFormat)
        return QVariant::fromValue(QImage::Format_RGBX32FPx4);
    if (option != Size && option != ImageTransformation)
        return {};
    if (!ensureHeader())
        return {};
    if (option == Size)
        return QSize(m_header.width, m_header.height);
    return QVariant::fromValue(m_header.transformation);
}
