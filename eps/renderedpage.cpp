/*
 * Reading back the page Ghostscript's "ppmraw" device wrote.
 *
 * The file is binary PPM: "P6", then the width, the height and the maximum
 * sample value as decimal numbers, separated by whitespace and by comments
 * from "#" to the end of a line, one whitespace byte, then three bytes a
 * pixel (red, green, blue), rows top to bottom. gs writes 255 as the
 * maximum; other maxima, and pictures wider or taller than 32767 pixels, are
 * refused. Bytes after the first picture are ignored. The samples are
 * delivered as Format_RGB32: read with one call straight into the picture's
 * memory and widened there, so the read needs no memory beside the picture.
 */

#include "renderedpage.h"

#include "chunkedreader.h"
#include "imageallocation.h"

#include <QFile>
#include <QImage>

#include <algorithm>
#include <cstring>

namespace {

constexpr qint64 HeaderChunkSize = 4096;
constexpr qint64 WidenBlockPixels = 4096;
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

void rgbToRgb32(const uchar *src, QRgb *dst, qint64 count)
{
    for (qint64 i = 0; i < count; ++i, src += BytesPerPixel)
        dst[i] = 0xFF000000u | quint32(src[0]) << 16 | quint32(src[1]) << 8 | src[2];
}

// The samples of `count` pixels lie in the last three quarters of `pixels`
// and are widened forward into all of it. Pixel i's four bytes end before
// the samples of pixel i + 1 begin, so no sample is overwritten before it is
// read; blocks are copied out first so the widening runs on memory that does
// not overlap.
void widenInPlace(uchar *pixels, qint64 count)
{
    const uchar *samples = pixels + count;
    QRgb *const out = reinterpret_cast<QRgb *>(pixels);
    uchar block[WidenBlockPixels * BytesPerPixel];
    for (qint64 first = 0; first < count; first += WidenBlockPixels) {
        const qint64 n = std::min(WidenBlockPixels, count - first);
        std::memcpy(block, samples + first * BytesPerPixel, size_t(n * BytesPerPixel));
        rgbToRgb32(block, out + first, n);
    }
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
    // Format_RGB32 lines carry no padding, so the picture is one run of
    // four bytes a pixel; the samples are read straight into its memory.
    const qint64 pixelCount = width * height;
    if (!reader.readInto(page.bits() + pixelCount, pixelCount * BytesPerPixel)
        || reader.pastEnd()) {
        *error = QStringLiteral("PPM pixel data could not be read");
        return false;
    }
    widenInPlace(page.bits(), pixelCount);
    *image = page;
    return true;
}
