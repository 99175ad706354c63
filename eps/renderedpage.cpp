/*
 * Reading back the page Ghostscript's "ppmraw" device wrote.
 *
 * The file is binary PPM: "P6", then the width, the height and the maximum
 * sample value as decimal numbers, separated by whitespace and by comments
 * from "#" to the end of a line, one whitespace byte, then three bytes a
 * pixel (red, green, blue), rows top to bottom. gs writes 255 as the
 * maximum; other maxima, and pictures wider or taller than 32767 pixels, are
 * refused. Bytes after the first picture are ignored. The samples are
 * delivered as Format_RGB32, read in large bands straight from the file.
 */

#include "renderedpage.h"

#include "chunkedreader.h"
#include "imageallocation.h"
#include "rowbands.h"

#include <QFile>
#include <QImage>

namespace {

constexpr qint64 HeaderChunkSize = 64 * 1024;
constexpr qint64 MaxSide = 32767;
constexpr int MaxSampleValue = 255;
constexpr qint64 BytesPerPixel = 3;

bool isWhitespace(int byte)
{
    return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r' || byte == '\v'
            || byte == '\f';
}

// The next header number: whitespace and comments before it are skipped and
// the one byte after it, which must be whitespace, is consumed. Numbers above
// `maximum` are refused as soon as they pass it.
bool readHeaderNumber(vexo::ChunkedReader &reader, qint64 maximum, qint64 *value)
{
    int byte = reader.getByte();
    while (isWhitespace(byte) || byte == '#') {
        if (byte == '#') {
            while (byte >= 0 && byte != '\n' && byte != '\r')
                byte = reader.getByte();
        }
        byte = reader.getByte();
    }
    if (byte < '0' || byte > '9')
        return false;
    qint64 number = 0;
    for (; byte >= '0' && byte <= '9'; byte = reader.getByte()) {
        number = number * 10 + (byte - '0');
        if (number > maximum)
            return false;
    }
    *value = number;
    return isWhitespace(byte);
}

void rgbToRgb32(const uchar *src, QRgb *dst, qint64 width)
{
    for (qint64 x = 0; x < width; ++x, src += BytesPerPixel)
        dst[x] = 0xFF000000u | quint32(src[0]) << 16 | quint32(src[1]) << 8 | src[2];
}

} // namespace

bool readRenderedPage(const QString &fileName, QImage *image, QString *error)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return false;
    }
    vexo::ChunkedReader reader(&file, HeaderChunkSize, vexo::ChunkedReader::FailOnReadError);
    char magic[2];
    if (reader.read(reinterpret_cast<uchar *>(magic), 2) != 2 || magic[0] != 'P'
        || magic[1] != '6') {
        *error = QStringLiteral("not a binary PPM file");
        return false;
    }
    qint64 width = 0, height = 0, maximum = 0;
    if (!readHeaderNumber(reader, MaxSide, &width) || !readHeaderNumber(reader, MaxSide, &height)
        || !readHeaderNumber(reader, MaxSampleValue, &maximum) || width == 0 || height == 0) {
        *error = QStringLiteral("invalid PPM header");
        return false;
    }
    if (maximum != MaxSampleValue) {
        *error = QStringLiteral("PPM maximum value %1 instead of 255").arg(maximum);
        return false;
    }
    // Both sides are at most MaxSide, so the sizes fit in 64 bits.
    const qint64 rowBytes = width * BytesPerPixel;
    const qint64 headerBytes = file.pos() - reader.buffered();
    if (file.size() - headerBytes < rowBytes * height) {
        *error = QStringLiteral("PPM pixel data truncated");
        return false;
    }
    QImage page = vexo::allocateImageOrNull(int(width), int(height), QImage::Format_RGB32);
    if (page.isNull()) {
        *error = QStringLiteral("image of %1 x %2 pixels cannot be allocated")
                         .arg(width)
                         .arg(height);
        return false;
    }
    uchar *const pixels = page.bits();
    const qsizetype bytesPerLine = page.bytesPerLine();
    const auto readRows = [&](qint64, qint64 count, uchar *bytes) -> qint64 {
        return reader.readInto(bytes, count * rowBytes) && !reader.pastEnd() ? count : 0;
    };
    const auto convertRows = [&](qint64 first, qint64 count, const uchar *bytes) {
        for (qint64 row = 0; row < count; ++row)
            rgbToRgb32(bytes + row * rowBytes,
                       reinterpret_cast<QRgb *>(pixels + (first + row) * bytesPerLine), width);
    };
    if (vexo::readRowBands(height, rowBytes, width * height * 4, readRows, convertRows) < height) {
        *error = QStringLiteral("PPM pixel data could not be read");
        return false;
    }
    *image = page;
    return true;
}
