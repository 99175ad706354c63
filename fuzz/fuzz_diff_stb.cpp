// TGA, PSD, Radiance HDR and Softimage PIC, ours against stb_image; the
// target's STBI_ONLY_* definition names the format. The rules for what we
// do differently on purpose are given with each format's reference reading.

#include "differential.h"
#include "qtcompat.h"

#include <stb/stb_image.h>

#include <QRegularExpression>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

namespace {

using differential::Alpha;
using differential::mismatch;

struct StbFree
{
    void operator()(void *pixels) const { stbi_image_free(pixels); }
};
using StbPixels = std::unique_ptr<void, StbFree>;

// The reference's 8-bit RGBA reading, or a null image when it refuses.
[[maybe_unused]] QImage referenceRgba8(const uint8_t *data, size_t size)
{
    int width = 0, height = 0, channels = 0;
    StbPixels pixels(stbi_load_from_memory(data, int(size), &width, &height, &channels, 4));
    if (!pixels)
        return QImage();
    return QImage(static_cast<const uchar *>(pixels.get()), width, height, qsizetype(width) * 4,
                  QImage::Format_RGBA8888)
            .copy();
}

#if defined(STBI_ONLY_TGA)
constexpr const char *Format = "tga";

// Rules:
// - stb_image does not read the right-to-left bit of the descriptor, which
//   we honour: the reference's rows are mirrored when it is set.
// - We deliver alpha only where the descriptor gives alpha bits, scaled up
//   from fewer than 8; stb_image takes a fourth byte (second for grey) as it
//   is. Alpha is compared only for 32-bit true colour and 16-bit grey with 8
//   alpha bits.
// - stb_image reads grey pixels wider than 16 bits as colour; we take their
//   first byte. Such files are not compared.
// - stb_image leaves the pixels of a cut-short uncompressed file unset where
//   we give zeros, so such a file is compared only when it holds every pixel.
// - stb_image widens 5-bit channels of 16-bit pixels to c * 255 / 31,
//   truncated; we repeat the top bits. They agree within one 8-bit level.
// - An index beyond the colour map is black for us and the map's first
//   entry for stb_image: a pixel black in ours and that colour in the
//   reference is passed over in colour-mapped files.
// - stb_image reads a colour map whose first entry index is not 0 from the
//   wrong place (it skips that many bytes), and takes 16-bit indices whole
//   where we take their first byte: colour-mapped files are compared only
//   with a map starting at 0 and 8-bit indices.
QRgb firstMapEntry = 0;

bool beyondColourMap(const quint16 *ours, const quint16 *theirs)
{
    return ours[0] == 0 && ours[1] == 0 && ours[2] == 0 && theirs[0] == qRed(firstMapEntry) * 257
            && theirs[1] == qGreen(firstMapEntry) * 257 && theirs[2] == qBlue(firstMapEntry) * 257;
}

void compare(const uint8_t *data, size_t size, const QImage &ours)
{
    if (size < 18)
        return;
    const int idLength = data[0];
    const int type = data[2];
    const int mapLength = qFromLittleEndian<quint16>(data + 5);
    const int mapDepth = data[7];
    const int width = qFromLittleEndian<quint16>(data + 12);
    const int height = qFromLittleEndian<quint16>(data + 14);
    const int pixelSize = data[16];
    const int descriptor = data[17];
    if (type < 8) {
        const quint64 needed = 18 + quint64(idLength)
                + quint64(data[1] ? mapLength * ((mapDepth + 7) / 8) : 0)
                + quint64(width) * height * ((pixelSize + 7) / 8);
        if (needed > size)
            return;
    }
    QImage theirs = referenceRgba8(data, size);
    if (theirs.isNull())
        return;
    if (descriptor & 0x10)
        vexo::flip(theirs, true, false);
    const bool colourMapped = (type & 7) == 1;
    if (colourMapped && (qFromLittleEndian<quint16>(data + 3) != 0 || pixelSize != 8))
        return;
    const size_t map = 18 + size_t(idLength);
    firstMapEntry =
            colourMapped && map + 3 <= size ? qRgb(data[map + 2], data[map + 1], data[map]) : 0;
    const bool grey = (type & 7) == 3;
    if (grey && pixelSize > 16)
        return;
    const bool alpha = (descriptor & 0x0F) == 8 && (grey ? pixelSize == 16 : pixelSize == 32);
    differential::comparePixels(ours, theirs, pixelSize == 16 ? 257 : 0,
                                alpha ? Alpha::Compare : Alpha::Ignore, 0,
                                colourMapped ? beyondColourMap : nullptr);
}

#elif defined(STBI_ONLY_PSD)
constexpr const char *Format = "psd";

bool unmattedAlike(const quint16 *ours, const quint16 *theirs)
{
    return ours[3] == theirs[3] && ours[3] != 0 && ours[3] != 0xffff;
}

bool unmattedByReference(const quint16 *, const quint16 *theirs)
{
    return theirs[3] != 0 && theirs[3] != 0xffff;
}

// Where the merged image starts: after the header, the colour mode data,
// the resources and the layer section, each led by its length; 0 when the
// file ends first.
quint64 imageDataOffset(const uint8_t *data, size_t size)
{
    quint64 offset = 26;
    for (int section = 0; section < 3; ++section) {
        if (offset + 4 > size)
            return 0;
        offset += 4 + quint64(qFromBigEndian<quint32>(data + offset));
    }
    return offset + 2 <= size ? offset : 0;
}

int compression(const uint8_t *data, size_t size)
{
    const quint64 offset = imageDataOffset(data, size);
    return offset ? qFromBigEndian<quint16>(data + offset) : -1;
}

// Whether every run-length row of the first channels (the ones stb_image
// reads) unpacks to exactly the width from exactly its counted bytes.
bool rowsExact(const uint8_t *data, size_t size)
{
    const quint64 offset = imageDataOffset(data, size);
    const int channels = qFromBigEndian<quint16>(data + 12);
    const quint32 height = qFromBigEndian<quint32>(data + 14);
    const quint32 width = qFromBigEndian<quint32>(data + 18);
    const quint64 rows = quint64(channels) * height;
    quint64 at = offset + 2 + 2 * rows;
    if (!offset || at > size)
        return false;
    const quint64 checked = quint64(std::min(channels, 4)) * height;
    for (quint64 row = 0; row < checked; ++row) {
        const quint64 end = at + qFromBigEndian<quint16>(data + offset + 2 + 2 * row);
        if (end > size)
            return false;
        quint64 pixels = 0;
        while (at < end) {
            const int count = data[at++];
            if (count < 128) {
                pixels += quint64(count) + 1;
                at += quint64(count) + 1;
            } else if (count > 128) {
                pixels += 257 - quint64(count);
                ++at;
            }
        }
        if (at != end || pixels != width)
            return false;
    }
    return true;
}

// Rules:
// - stb_image reads only RGB documents, and takes a fourth channel as
//   alpha whatever the document says; we decide from the document whether
//   it is transparency. Alpha is compared only where we deliver it.
// - Both read 16-bit documents in 16 bits, but stb_image takes run-length
//   rows of 16-bit documents for 8-bit samples: those are not compared.
// - stb_image unpacks each channel's run-length rows as one stream, ignoring
//   the byte count of each row; we unpack every row from its counted bytes.
//   Run-length documents are compared only when every row unpacks to the
//   width from exactly its count.
// - We remove the white matte of partly transparent pixels by our own
//   arithmetic, stb_image by its own: only the alpha of such pixels is
//   compared. The colour of a fully transparent pixel is not compared.
// - stb_image reads past the end of the file as zeros when the sections
//   before the merged image claim more than the file holds; we stop. Such
//   files are not compared.
// - Where we deliver no alpha, stb_image still removes the matte by the
//   fourth channel: only pixels that channel leaves alone (0 or full) are
//   compared.
void compare(const uint8_t *data, size_t size, const QImage &ours)
{
    if (size < 26)
        return;
    const int depth = qFromBigEndian<quint16>(data + 22);
    if (!imageDataOffset(data, size))
        return;
    const int packing = compression(data, size);
    if ((depth == 16 && packing != 0) || (packing == 1 && !rowsExact(data, size)))
        return;
    int width = 0, height = 0, channels = 0;
    QImage theirs;
    if (depth == 16) {
        StbPixels pixels(stbi_load_16_from_memory(data, int(size), &width, &height, &channels, 4));
        if (!pixels)
            return;
        theirs = QImage(static_cast<const uchar *>(pixels.get()), width, height,
                        qsizetype(width) * 8, QImage::Format_RGBA64)
                         .copy();
    } else {
        theirs = referenceRgba8(data, size);
        if (theirs.isNull())
            return;
    }
    differential::comparePixels(ours, theirs, 0,
                                ours.hasAlphaChannel() ? Alpha::CompareVisible : Alpha::Ignore, 0,
                                ours.hasAlphaChannel() ? unmattedAlike : unmattedByReference);
}

#elif defined(STBI_ONLY_HDR)
constexpr const char *Format = "hdr";

// Rules:
// - We scale a mantissa m with exponent e to m * 2^(e-128) / 255 and divide
//   by the product of the EXPOSURE values; stb_image gives m * 2^(e-136)
//   and ignores EXPOSURE. The two readings must agree up to one factor for
//   the whole picture, taken from the first sample compared, within float
//   rounding.
// - When a scan line after a run-length one is not in that form, stb_image
//   starts over at the top reading flat pixels, and it knows no old-style
//   repeat markers; Radiance's readers and ours read each line in its own
//   form. Only pictures whose every line is in the run-length form, or is
//   too narrow or wide for it, are compared.
// - stb_image leaves a flat pixel that the file cuts short unset: flat
//   pictures are compared only when the file holds every pixel.
// - We limit e - 128 to -31..31, stb_image does not: only pixels whose
//   largest reference sample lies in 2^-31..2^23, certainly inside that
//   range, are compared.
// - We find the resolution line's axes anywhere in the line, as Radiance's
//   reader does with text before them; stb_image reads them from the line's
//   start. Only lines that begin with them are compared.
// Whether every scan line is in the run-length form (02 02 and the width),
// walked from the end of the resolution line; lines too narrow or wide for
// it must hold no old-style repeat marker (01 01 01).
// Where the resolution line lies: from after the header's empty line to
// its newline; an empty span when the file holds no such line.
struct LineSpan
{
    qsizetype start = 0;
    qsizetype end = -1;
};

LineSpan resolutionLine(const QByteArray &bytes)
{
    const qsizetype headerEnd = bytes.indexOf("\n\n");
    if (headerEnd < 0)
        return {};
    return { headerEnd + 2, bytes.indexOf('\n', headerEnd + 2) };
}

bool uniformLines(const uint8_t *data, size_t size, int width, int height)
{
    const QByteArray bytes =
            QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    const LineSpan line = resolutionLine(bytes);
    if (line.end < 0)
        return false;
    size_t offset = size_t(line.end) + 1;
    if (width < 8 || width >= 32768) {
        if (quint64(offset) + quint64(width) * quint64(height) * 4 > size)
            return false;
        for (size_t at = offset; at + 4 <= size; at += 4) {
            if (data[at] == 1 && data[at + 1] == 1 && data[at + 2] == 1)
                return false;
        }
        return true;
    }
    auto runLengthStart = [&](size_t at) {
        return at + 4 <= size && data[at] == 2 && data[at + 1] == 2 && !(data[at + 2] & 0x80);
    };
    for (int y = 0; y < height; ++y) {
        if (offset >= size)
            return true;
        if (!runLengthStart(offset))
            return false;
        offset += 4;
        for (int channel = 0; channel < 4; ++channel) {
            for (int x = 0; x < width && offset < size;) {
                const int count = data[offset++];
                if (count > 128) {
                    x += count - 128;
                    ++offset;
                } else {
                    x += count ? count : width;
                    offset += size_t(count);
                }
            }
        }
    }
    return true;
}

// Whether the resolution line starts with its two axes and their sizes.
bool axesAtLineStart(const uint8_t *data, size_t size)
{
    const QByteArray bytes =
            QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    const LineSpan line = resolutionLine(bytes);
    if (line.end < 0)
        return false;
    static const QRegularExpression axes(
            QStringLiteral("^[+\\-][XY]\\s+[0-9]+\\s+[+\\-][XY]\\s+[0-9]+[ \\t]*$"));
    return axes.match(QString::fromLatin1(bytes.mid(line.start, line.end - line.start))).hasMatch();
}

void compare(const uint8_t *data, size_t size, const QImage &ours)
{
    if (!axesAtLineStart(data, size) || !uniformLines(data, size, ours.width(), ours.height()))
        return;
    int width = 0, height = 0, channels = 0;
    struct FloatFree
    {
        void operator()(float *pixels) const { stbi_image_free(pixels); }
    };
    std::unique_ptr<float, FloatFree> theirs(
            stbi_loadf_from_memory(data, int(size), &width, &height, &channels, 4));
    // stb_image accepts a resolution line whose number it cannot read as
    // an empty picture, which is nothing to compare.
    if (!theirs || width == 0 || height == 0)
        return;
    if (ours.width() != width || ours.height() != height)
        mismatch("size: ours %dx%d, theirs %dx%d", ours.width(), ours.height(), width, height);
    const QImage a = ours.convertToFormat(QImage::Format_RGBA32FPx4);
    const float low = std::ldexp(1.0f, -31);
    const float high = std::ldexp(1.0f, 23);
    double factor = 0;
    for (int y = 0; y < height; ++y) {
        const float *p = reinterpret_cast<const float *>(a.constScanLine(y));
        const float *q = theirs.get() + qsizetype(y) * width * 4;
        for (int x = 0; x < width * 4; x += 4) {
            const float largest = std::max({ q[x], q[x + 1], q[x + 2] });
            if (!(largest >= low && largest <= high))
                continue;
            for (int c = 0; c < 3; ++c) {
                const float mine = p[x + c];
                const float other = q[x + c];
                if ((mine == 0) != (other == 0))
                    mismatch("pixel (%d,%d) channel %d: ours %g, theirs %g", x / 4, y, c, mine,
                             other);
                if (other == 0)
                    continue;
                const double ratio = double(mine) / double(other);
                if (factor == 0)
                    factor = ratio;
                else if (!(std::abs(ratio / factor - 1) <= 1e-5))
                    mismatch(
                            "pixel (%d,%d) channel %d: ours %g, theirs %g, factor %g instead of %g",
                            x / 4, y, c, mine, other, ratio, factor);
            }
        }
    }
}

#elif defined(STBI_ONLY_PIC)
constexpr const char *Format = "pic";

// Rules: a channel that no packet of the file carries is 0 for us and 255
// for stb_image; only the channels the packets carry are compared (alpha
// not carried is opaque for both). The colour of a fully transparent pixel
// is not compared.
int carriedChannels = 0;

// The union of the channel masks of the packet chain after the header
// (red 0x80, green 0x40, blue 0x20, alpha 0x10).
int packetChannels(const uint8_t *data, size_t size)
{
    int channels = 0;
    for (size_t at = 104; at + 4 <= size && at < 104 + 8 * 4; at += 4) {
        channels |= data[at + 3];
        if (!data[at])
            break;
    }
    return channels;
}

bool carriedAlike(const quint16 *ours, const quint16 *theirs)
{
    static constexpr int Masks[4] = { 0x80, 0x40, 0x20, 0x10 };
    for (int c = 0; c < 4; ++c) {
        if ((carriedChannels & Masks[c]) && ours[c] != theirs[c])
            return false;
    }
    return true;
}

void compare(const uint8_t *data, size_t size, const QImage &ours)
{
    const QImage theirs = referenceRgba8(data, size);
    if (theirs.isNull())
        return;
    carriedChannels = packetChannels(data, size) | 0x10;
    differential::comparePixels(ours, theirs, 0, Alpha::CompareVisible, 0, carriedAlike);
}
#else
#  error "Define the one STBI_ONLY_* format this target compares"
#endif

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    fuzzsupport::initialise(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > size_t(std::numeric_limits<int>::max()))
        return 0;
    // Single-picture formats: only the first picture is compared (a reader
    // may go on to a second one stored after it; stb_image reads one).
    const differential::Decoded ours = differential::decodeOurs(data, size, Format, 1);
    if (ours.frames.isEmpty())
        return 0;
    compare(data, size, ours.frames.first());
    return 0;
}
