// Write-then-read round trips for one writer (FUZZ_FORMAT): the input
// becomes a small picture of varied format, size, colour space and options,
// which is written and read back.

#include "fuzzsupport.h"

#include <QBuffer>
#include <QColorSpace>
#include <QImageWriter>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// Volatile, so the compiler must keep the store and with it the pass over the pixels that computes
// the value.
volatile unsigned sink;

constexpr QImage::Format Formats[] = {
    QImage::Format_Mono,       QImage::Format_MonoLSB,     QImage::Format_Indexed8,
    QImage::Format_RGB32,      QImage::Format_ARGB32,      QImage::Format_ARGB32_Premultiplied,
    QImage::Format_RGB16,      QImage::Format_RGB888,      QImage::Format_RGBX8888,
    QImage::Format_RGBA8888,   QImage::Format_BGR30,       QImage::Format_A2RGB30_Premultiplied,
    QImage::Format_Alpha8,     QImage::Format_Grayscale8,  QImage::Format_RGBX64,
    QImage::Format_RGBA64,     QImage::Format_Grayscale16, QImage::Format_BGR888,
    QImage::Format_RGBA16FPx4, QImage::Format_RGBA32FPx4
};

// Consumes the input front to back; zeros once it is exhausted.
class Bytes
{
public:
    // Borrows the data without copying it, so the input must outlive this object.
    Bytes(const uint8_t *data, size_t size) : m_data(data), m_size(size) { }
    uint8_t next() { return m_offset < m_size ? m_data[m_offset++] : 0; }
    // Hands out what next() has not yet taken, without consuming it. The size is 0 once the input
    // is exhausted, because the offset stops at m_size.
    const uint8_t *rest(size_t *size) const
    {
        *size = m_size - m_offset;
        return m_data + m_offset;
    }

private:
    const uint8_t *m_data;
    size_t m_size;
    size_t m_offset = 0;
};

// Takes format, width, height and colour space first, then any colour table, and leaves the
// remaining bytes as pixels. Changing this order changes the picture an existing input stands for.
QImage pictureFrom(Bytes &bytes)
{
    const QImage::Format target = Formats[bytes.next() % std::size(Formats)];
    // Arbitrary bits are not valid premultiplied pixels: those are made from straight ones.
    const bool premultiplied = target == QImage::Format_ARGB32_Premultiplied
            || target == QImage::Format_A2RGB30_Premultiplied;
    const QImage::Format format = premultiplied ? QImage::Format_ARGB32 : target;
    // Sizes run from 1 to 48, so the picture is never empty: a byte of 100 gives 1 + 100 % 48 = 5.
    const int width = 1 + bytes.next() % 48;
    const int height = 1 + bytes.next() % 48;
    const uint8_t colorSpace = bytes.next() % 4;
    QImage image(width, height, format);
    if (format == QImage::Format_Indexed8) {
        // Gives 1 to 256 entries; at least one is needed because the indices are later reduced
        // modulo the table's size.
        const int colors = 1 + bytes.next();
        QList<QRgb> table;
        for (int i = 0; i < colors; ++i)
            table.append(qRgba(bytes.next(), bytes.next(), bytes.next(), bytes.next()));
        image.setColorTable(table);
    } else if (format == QImage::Format_Mono || format == QImage::Format_MonoLSB) {
        image.setColorTable(
                { qRgb(bytes.next(), bytes.next(), bytes.next()), qRgb(255, 255, 255) });
    }
    size_t size = 0;
    const uint8_t *pixels = bytes.rest(&size);
    // Bytes that hold pixels, without the row's padding: 9 pixels at 1 bit give (9 + 7) / 8 = 2.
    const qsizetype lineBytes = (qsizetype(width) * image.depth() + 7) / 8;
    qsizetype offset = 0;
    for (int y = 0; y < height; ++y) {
        uchar *line = image.scanLine(y);
        // The offset runs on across rows and wraps around the remaining input. With nothing left,
        // the pattern 0, 7, 14 and so on avoids a modulo by zero.
        for (qsizetype i = 0; i < lineBytes; ++i, ++offset)
            line[i] = size ? pixels[size_t(offset) % size] : uchar(offset * 7);
    }
    // Folds each index into the table: with 10 colours, 23 becomes 3. One-bit pictures need no
    // such step, as both their values have an entry.
    if (format == QImage::Format_Indexed8) {
        for (int y = 0; y < height; ++y) {
            uchar *line = image.scanLine(y);
            for (int x = 0; x < width; ++x)
                line[x] = uchar(line[x] % image.colorCount());
        }
    }
    if (format == QImage::Format_RGBA16FPx4 || format == QImage::Format_RGBA32FPx4) {
        // Arbitrary bits make NaNs and infinities, which pictures do not hold.
        image = image.convertToFormat(QImage::Format_RGBA8888).convertToFormat(format);
    }
    if (premultiplied)
        image = image.convertToFormat(target);
    static const QColorSpace spaces[] = { QColorSpace(), QColorSpace(QColorSpace::SRgb),
                                          QColorSpace(QColorSpace::SRgbLinear),
                                          QColorSpace(QColorSpace::DisplayP3) };
    // Entry 0 is an invalid colour space, which leaves the picture without one.
    image.setColorSpace(spaces[colorSpace]);
    return image;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    fuzzsupport::initialise(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Bytes bytes(data, size);
    // Spans -1, Qt's default quality, to 100: a byte of 0 gives -1 and 101 gives 100.
    const int quality = int(bytes.next() % 102) - 1;
    const bool description = bytes.next() & 1;
    const QImage image = pictureFrom(bytes);

    QByteArray encoded;
    {
        QBuffer buffer(&encoded);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, FUZZ_FORMAT);
        writer.setQuality(quality);
        if (description)
            writer.setText(QStringLiteral("Description"), QStringLiteral("fuzzed picture"));
        // A writer may refuse a picture; that ends the run without a finding.
        if (!writer.write(image))
            return 0;
    }
    QBuffer buffer(&encoded);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, FUZZ_FORMAT);
    const QImage back = reader.read();
    // A failed read gives a null image, which has no rows to touch.
    sink = fuzzsupport::touchPixels(back);
    return 0;
}
