/*
 * ZSoft PCX reader and writer.
 *
 * A file is a 128-byte little-endian header, the scan lines (each row holds
 * one line of bytes-per-line bytes for every plane), and for 256-colour
 * pictures of versions 2 and 5 a trailing palette: the byte 12 and 256
 * red, green, blue entries. Run-length lines code a run as a byte of
 * 0xC1..0xFF (192 plus the count) followed by the value; runs never carry
 * over into the next line.
 *
 * The reader takes monochrome (1 bit, 1 plane), 16 colours in four bit
 * planes or in 4-bit pixels, 256 colours and 24-bit colour in three planes.
 * Lines are decoded from a buffer filled in large reads. Pixels that the
 * stored lines do not reach are index 0 (or black).
 *
 * The writer stores run-length encoded version 5 files: monochrome,
 * 16 colours as four bit planes, 256 colours (grey pictures with a grey
 * palette) and 24-bit colour.
 */

#include "pcxhandler.h"

#include "chunkedreader.h"
#include "deviceread.h"
#include "imageallocation.h"
#include "pluginframe.h"

#include <QDataStream>
#include <QDebug>
#include <QImage>
#include <QIODevice>
#include <QSize>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

namespace {

constexpr int PcxHeaderSize = 128;
// The header's fields take 74 bytes; this many zeros bring a written header to PcxHeaderSize: 74 +
// 54 = 128.
constexpr int PcxFillerSize = 54;
constexpr quint8 PcxManufacturer = 10;
constexpr quint8 PaletteMarker = 12;
constexpr int PaletteSize = 256 * 3;
// A count byte has six bits for the count: 0xC0 | 63 is 0xFF, so a longer run must be split.
constexpr int MaxRun = 63;
constexpr quint8 RunFlag = 0xC0;
constexpr qint64 ReadChunk = 64 * 1024;
// The header stores the last column and row in 16 bits, so a side of 65536, stored as 65535, is
// the longest that fits.
constexpr quint32 MaxWriteSide = 65536;

// Reads the fields in file order, which headerBytes has to mirror. QDataStream is big-endian by
// default, hence the explicit byte order. Nothing is validated here; readImage does that.
PcxHeader parseHeader(const QByteArray &bytes)
{
    PcxHeader h;
    QDataStream stream(bytes);
    stream.setByteOrder(QDataStream::LittleEndian);
    stream >> h.manufacturer >> h.version >> h.encoding >> h.bitsPerPixel >> h.xMin >> h.yMin
            >> h.xMax >> h.yMax >> h.horizontalDpi >> h.verticalDpi;
    for (quint8 &c : h.colorMap)
        stream >> c;
    stream >> h.reserved >> h.planes >> h.bytesPerLine >> h.paletteInfo >> h.horizontalScreenSize
            >> h.verticalScreenSize;
    return h;
}

// The counterpart of parseHeader. The result is exactly PcxHeaderSize bytes long, so the encoders
// append their scan lines straight to it.
QByteArray headerBytes(const PcxHeader &h)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream.setByteOrder(QDataStream::LittleEndian);
    stream << h.manufacturer << h.version << h.encoding << h.bitsPerPixel << h.xMin << h.yMin
           << h.xMax << h.yMax << h.horizontalDpi << h.verticalDpi;
    for (quint8 c : h.colorMap)
        stream << c;
    stream << h.reserved << h.planes << h.bytesPerLine << h.paletteInfo << h.horizontalScreenSize
           << h.verticalScreenSize;
    bytes.append(PcxFillerSize, '\0');
    return bytes;
}

// The index must lie in 0 to 15: entry 15 takes bytes 45 to 47 of the colour map.
QRgb headerColor(const PcxHeader &h, int index)
{
    return qRgb(h.colorMap[3 * index], h.colorMap[3 * index + 1], h.colorMap[3 * index + 2]);
}

// Adding 0.5 rounds to the nearest integer: 300 dpi is 11811.02 dots per metre and gives 11811,
// which writerHeader turns back into 300.
int dotsPerMeter(quint16 dpi)
{
    return int(dpi / 25.4 * 1000 + 0.5);
}

// Decodes packets that lie wholly in the reader's buffer into `line` from
// `filled` on; returns the new fill.
qsizetype decodeBuffered(vexo::ChunkedReader &source, uchar *line, qsizetype filled,
                         qsizetype length)
{
    const uchar *data = source.data();
    const qsizetype size = source.buffered();
    qsizetype position = 0;
    while (filled < length && position < size) {
        // Eight literals at once when none of them has both top bits set.
        if (length - filled >= 8 && size - position >= 8) {
            // The shift moves bit 6 of each byte onto its bit 7, so the masked AND is zero only if
            // no byte has both set. A byte 0x80 passes; 0xC0 fails and takes the bytewise path.
            // The test works within each byte, so the machine's byte order does not matter.
            quint64 word;
            std::memcpy(&word, data + position, 8);
            if (((word & (word << 1)) & 0x8080808080808080ull) == 0) {
                std::memcpy(line + filled, &word, 8);
                filled += 8;
                position += 8;
                continue;
            }
        }
        const uchar control = data[position];
        // 0xC0 would be a run of zero bytes and is taken as a literal. 0xC5 followed by 7, in
        // contrast, gives five bytes of 7.
        if (control <= RunFlag) {
            line[filled++] = control;
            ++position;
            continue;
        }
        // The value byte is not in the buffer yet. The count byte stays unconsumed, so that
        // readLine can finish this run.
        if (position + 1 == size)
            break;
        // A run that is longer than the rest of the line is cut, and its surplus is dropped with
        // the packet. The next line therefore starts at a new packet.
        const qsizetype n = std::min<qsizetype>(control - RunFlag, length - filled);
        std::memset(line + filled, data[position + 1], size_t(n));
        filled += n;
        position += 2;
    }
    // The packets are consumed in one step at the end, since data and position refer to the buffer
    // as it was on entry.
    source.skip(position);
    return filled;
}

// One scan line of `length` bytes, run-length decoded or raw; false when the
// data ends first.
bool readLine(vexo::ChunkedReader &source, uchar *line, qsizetype length, bool runLength)
{
    if (!runLength)
        return source.read(line, length) == length;
    qsizetype filled = 0;
    while (filled < length) {
        if (source.atEnd())
            return false;
        // This may return with the line still incomplete when the buffer runs out; the loop then
        // continues from the new fill.
        filled = decodeBuffered(source, line, filled, length);
        // A run whose value byte starts the next chunk.
        if (filled < length && source.buffered() == 1 && *source.data() > RunFlag) {
            // The count byte is the last one buffered, so the second getByte has to fetch the
            // value from the device. A negative result means that the data ended between the two.
            const int count = source.getByte() - RunFlag;
            const int value = source.getByte();
            if (value < 0)
                return false;
            const qsizetype n = std::min<qsizetype>(count, length - filled);
            std::memset(line + filled, value, size_t(n));
            filled += n;
        }
    }
    return true;
}

// Derived once from the header. It decides the image format, the size of the colour table, how a
// row is read and how its bytes become pixels.
enum class Layout { Mono, Planar16, Nibble16, Indexed256, TrueColor, Unsupported };

// Only these five pairs of depth and planes are taken. Any other, such as 2 bits in 1 plane, makes
// readImage stop before it allocates anything.
Layout layoutOf(const PcxHeader &h)
{
    if (h.bitsPerPixel == 1 && h.planes == 1)
        return Layout::Mono;
    if (h.bitsPerPixel == 1 && h.planes == 4)
        return Layout::Planar16;
    if (h.bitsPerPixel == 4 && h.planes == 1)
        return Layout::Nibble16;
    if (h.bitsPerPixel == 8 && h.planes == 1)
        return Layout::Indexed256;
    if (h.bitsPerPixel == 8 && h.planes == 3)
        return Layout::TrueColor;
    return Layout::Unsupported;
}

// The bytes one row of the layout needs at the least from the file.
qint64 minimumRowBytes(const PcxHeader &h, Layout layout)
{
    // Counts lines as decodeRows reads them: three for true colour, one long line for the four bit
    // planes. No packet yields more than 63 bytes, so a run-length line of 640 bytes needs at
    // least (640 + 62) / 63 = 11 stored bytes, and a true-colour row 33.
    const int lines = layout == Layout::TrueColor ? 3 : 1;
    const qint64 lineLength = qint64(h.bytesPerLine) * (layout == Layout::Planar16 ? 4 : 1);
    const qint64 stored = h.isRunLengthEncoded() ? (lineLength + MaxRun - 1) / MaxRun : lineLength;
    return lines * stored;
}

// How many pixels of a row the stored line reaches.
quint32 storedPixels(const PcxHeader &h, Layout layout)
{
    // With 10 bytes per line this is 80 pixels for the 1-bit layouts, 20 for nibbles and 10 for
    // the others. The header's bytesPerLine counts a single plane, so the number of planes plays
    // no part.
    switch (layout) {
    case Layout::Mono:
    case Layout::Planar16:
        return quint32(h.bytesPerLine) * 8;
    case Layout::Nibble16:
        return quint32(h.bytesPerLine) * 2;
    default:
        return h.bytesPerLine;
    }
}

QImage::Format formatOf(Layout layout)
{
    switch (layout) {
    case Layout::Mono:
        return QImage::Format_Mono;
    case Layout::TrueColor:
        return QImage::Format_RGB32;
    // The 16-colour layouts also use a byte per pixel, as QImage has no 4-bit format.
    default:
        return QImage::Format_Indexed8;
    }
}

int colorCountOf(Layout layout)
{
    switch (layout) {
    case Layout::Mono:
        return 2;
    case Layout::Indexed256:
        return 256;
    case Layout::TrueColor:
        return 0;
    default:
        return 16;
    }
}

// Reads each row into a line buffer and unpacks it into the image, which must already have the
// format that formatOf gives for the layout. Except in Planar16, pixels past the stored line are
// left untouched, so the caller has to fill them beforehand. The first incomplete row ends the
// decoding with false.
bool decodeRows(QIODevice *device, vexo::ChunkedReader &source, const PcxHeader &h, Layout layout,
                QImage &image)
{
    const int width = image.width();
    const int bytesPerLine = h.bytesPerLine;
    const bool runLength = h.isRunLengthEncoded();
    const int planes = layout == Layout::Planar16 ? 4 : layout == Layout::TrueColor ? 3 : 1;
    // A successful readLine overwrites its whole span, so the buffer is reused for the next row
    // without clearing.
    std::vector<uchar> line(size_t(bytesPerLine) * planes);
    for (int y = 0; y < image.height(); ++y) {
        if (source.buffered() == 0 && device->atEnd())
            return false;
        // Each colour plane is decoded as a line of its own, so a run is cut at the plane's end.
        // The four bit planes are decoded as one line below, where a run may pass from one plane
        // into the next.
        if (layout == Layout::TrueColor) {
            for (int plane = 0; plane < 3; ++plane) {
                if (!readLine(source, line.data() + plane * bytesPerLine, bytesPerLine, runLength))
                    return false;
            }
        } else if (!readLine(source, line.data(), qsizetype(line.size()), runLength)) {
            return false;
        }
        uchar *row = image.scanLine(y);
        switch (layout) {
        case Layout::Mono:
            // The stored line may be padded beyond the picture or be shorter than it, so the
            // smaller length counts. A width of 10 needs (10 + 7) / 8 = 2 bytes.
            std::memcpy(row, line.data(), size_t(std::min(bytesPerLine, (width + 7) / 8)));
            break;
        case Layout::Planar16: {
            // A plane's bits past its own bytes count as 0.
            const int pixels = std::min(width, bytesPerLine * 8);
            // The planes are combined with OR, so the row has to start at 0; readImage clears the
            // image only when the stored lines are too short.
            std::fill_n(row, width, uchar(0));
            // Plane p supplies bit p of the index, and the leftmost pixel is the top bit of a
            // byte. Pixel 10 is bit 5 of byte 1; set in planes 0 and 2 only, it gives index 5.
            for (int plane = 0; plane < 4; ++plane) {
                const uchar *bits = line.data() + plane * bytesPerLine;
                for (int x = 0; x < pixels; ++x)
                    row[x] |= uchar(((bits[x >> 3] >> (7 - (x & 7))) & 1) << plane);
            }
            break;
        }
        case Layout::Nibble16: {
            const int pixels = std::min(width, bytesPerLine * 2);
            // The left pixel of a pair is the high nibble: a byte 0x3A gives the indices 3 and 10.
            for (int x = 0; x < pixels; ++x)
                row[x] = x & 1 ? line[size_t(x) >> 1] & 0x0F : line[size_t(x) >> 1] >> 4;
            break;
        }
        case Layout::Indexed256:
            std::memcpy(row, line.data(), size_t(std::min(bytesPerLine, width)));
            break;
        case Layout::TrueColor: {
            auto *pixels = reinterpret_cast<QRgb *>(row);
            const uchar *red = line.data();
            const uchar *green = red + bytesPerLine;
            const uchar *blue = green + bytesPerLine;
            // Each plane holds only bytesPerLine bytes; reading red further would run into green.
            const int count = std::min(width, bytesPerLine);
            for (int x = 0; x < count; ++x)
                pixels[x] = 0xFF000000u | quint32(red[x]) << 16 | quint32(green[x]) << 8 | blue[x];
            break;
        }
        // readImage refuses this layout before it calls decodeRows.
        case Layout::Unsupported:
            return false;
        }
    }
    return true;
}

// The trailing palette of a 256-colour file; false when a sequential device
// ends without the marker or the palette is cut short.
bool readTrailingPalette(QIODevice *device, vexo::ChunkedReader &source, const PcxHeader &h,
                         QImage &image)
{
    QByteArray palette;
    bool found = false;
    // A sequential device cannot seek, and the palette may already be in the reader's buffer, so
    // everything is taken from source. Bytes before the marker are skipped.
    if (device->isSequential()) {
        int byte = 0;
        while (!found && byte >= 0)
            found = (byte = source.getByte()) == PaletteMarker;
        if (byte < 0)
            return false;
        if (found && (h.version == 5 || h.version == 2)) {
            palette.resize(PaletteSize);
            if (source.read(reinterpret_cast<uchar *>(palette.data()), PaletteSize) != PaletteSize)
                return false;
        }
    } else {
        // Marker and palette are the last 769 bytes: in a file of 1000 bytes the marker is at 231.
        // Seeking the device passes over whatever source has buffered, so source must not be used
        // afterwards. A missing marker is no error here; the palette just stays empty.
        const qint64 markerAt = device->size() - PaletteSize - 1;
        char marker = 0;
        found = markerAt >= 0 && device->seek(markerAt) && device->getChar(&marker)
                && marker == PaletteMarker;
        if (found && (h.version == 5 || h.version == 2)) {
            palette = device->read(PaletteSize);
            if (palette.size() != PaletteSize)
                return false;
        }
    }
    // An empty palette makes no pass and leaves the colour table as it is.
    for (int i = 0; i < palette.size() / 3; ++i)
        image.setColor(
                i,
                qRgb(uchar(palette[3 * i]), uchar(palette[3 * i + 1]), uchar(palette[3 * i + 2])));
    return true;
}

// The checks run from cheap to costly: header, layout and least file size come before the
// allocation. The caller's image is assigned only after everything has succeeded, so a failure
// leaves it unchanged.
bool readImage(QIODevice *device, QImage *outImage)
{
    if (device->size() < PcxHeaderSize)
        return false;
    const PcxHeader h = parseHeader(device->read(PcxHeaderSize));
    // With zero bytes per line every run-length line would count as complete without any data
    // being read.
    if (h.manufacturer != PcxManufacturer || h.bytesPerLine == 0 || device->atEnd())
        return false;
    const Layout layout = layoutOf(h);
    if (layout == Layout::Unsupported)
        return false;
    const quint32 width = h.width();
    const quint32 height = h.height();
    // The division rounds down: 12 pixels with 1 byte per plane pass, as 12 / 8 is 1, and the last
    // four pixels become index 0.
    if (layout == Layout::Planar16 && h.bytesPerLine < width / 8) {
        qWarning() << "PCX image has invalid BytesPerLine value";
        return false;
    }
    // Every row needs a few bytes at the least: a random-access device that
    // cannot hold them is refused before the picture is allocated.
    if (!device->isSequential() && width <= quint32(INT_MAX) && height <= quint32(INT_MAX)
        && device->size() - device->pos() < qint64(height) * minimumRowBytes(h, layout))
        return false;

    QImage image = vexo::allocateImageOrNull(qint32(width), qint32(height), formatOf(layout));
    if (image.isNull()) {
        qWarning() << "Failed to allocate image, invalid dimensions?"
                   << QSize(qint32(width), qint32(height));
        return false;
    }
    image.setColorCount(colorCountOf(layout));
    // Needed only if decodeRows cannot reach the end of a row: a mono line of 10 bytes leaves
    // pixels 80 to 99 of a row of 100 unset.
    if (storedPixels(h, layout) < width)
        image.fill(layout == Layout::TrueColor ? 0xFF000000u : 0u);

    // Created once the header has been consumed, so its data starts at the first scan line. Its
    // large reads can move the device well past the rows being decoded.
    vexo::ChunkedReader source(device, ReadChunk);
    if (!decodeRows(device, source, h, layout, image))
        return false;
    // The colours follow the rows because the 256-colour palette lies behind them, and a
    // sequential device cannot go back.
    switch (layout) {
    case Layout::Mono:
        // The table is fixed and the header's colour map is not consulted; encodeMono inverts its
        // bits where needed to suit this.
        image.setColor(0, 0xFF000000u);
        image.setColor(1, 0xFFFFFFFFu);
        break;
    case Layout::Planar16:
    case Layout::Nibble16:
        for (int i = 0; i < 16; ++i)
            image.setColor(i, headerColor(h, i));
        break;
    case Layout::Indexed256:
        if (!readTrailingPalette(device, source, h, image))
            return false;
        break;
    default:
        break;
    }
    image.setDotsPerMeterX(dotsPerMeter(h.horizontalDpi));
    image.setDotsPerMeterY(dotsPerMeter(h.verticalDpi));
    *outImage = image;
    return true;
}

// Appends one run-length encoded scan line: runs of up to 63 equal bytes,
// and single bytes of 0xC0 and above, go out as a count byte and the value.
void encodeLine(const uchar *line, qsizetype length, QByteArray &out)
{
    const qsizetype start = out.size();
    // The worst case is two bytes for each input byte, so that much room is made first and the
    // unused rest cut off at the end. The pointer is taken after the resize, which may move the
    // data.
    out.resize(start + 2 * length);
    auto *begin = reinterpret_cast<uchar *>(out.data()) + start;
    uchar *to = begin;
    // Seventy bytes of 7 become FF 07 C7 07. A single 0xC8 becomes C1 C8, since on its own it
    // would be read as a count.
    for (qsizetype i = 0; i < length;) {
        const uchar value = line[i];
        qsizetype run = 1;
        while (i + run < length && run < MaxRun && line[i + run] == value)
            ++run;
        if (run > 1 || value >= RunFlag)
            *to++ = uchar(RunFlag | run);
        *to++ = value;
        i += run;
    }
    out.resize(start + (to - begin));
}

// Sets what all encoders share; each gets the header by value and adds depth, planes and bytes per
// line. The image must not be null and its sides must be at most MaxWriteSide, which write checks
// first, so that the last column and row fit 16 bits.
PcxHeader writerHeader(const QImage &image)
{
    PcxHeader h;
    h.manufacturer = PcxManufacturer;
    h.version = 5;
    h.encoding = 1;
    h.xMax = quint16(image.width() - 1);
    h.yMax = quint16(image.height() - 1);
    h.horizontalDpi = quint16(qRound(image.dotsPerMeterX() * 25.4 / 1000));
    h.verticalDpi = quint16(qRound(image.dotsPerMeterY() * 25.4 / 1000));
    h.paletteInfo = 1;
    return h;
}

bool encodeMono(const QImage &source, PcxHeader h, QByteArray &out)
{
    const QImage image = source.format() == QImage::Format_Mono
            ? source
            : source.convertToFormat(QImage::Format_Mono);
    // The colour table must have an entry, since color(0) below decides the polarity.
    if (image.isNull() || image.colorCount() == 0 || image.bytesPerLine() == 0
        || image.bytesPerLine() > 0xFFFF)
        return false;
    h.bitsPerPixel = 1;
    h.planes = 1;
    // This is QImage's row length, aligned to 4 bytes: a width of 10 uses 2 bytes, and the other 2
    // stay 0 from the buffer's initialisation.
    h.bytesPerLine = quint16(image.bytesPerLine());
    const QRgb first = image.color(0);
    // The reader shows bit 0 as black. If entry 0 is light, its components adding up to more than
    // 380 of 765, the bits are flipped; white gives 765 and inverts. Entry 1 has no say in this.
    const bool invert = qRed(first) + qGreen(first) + qBlue(first) > 380;
    out = headerBytes(h);
    const int width = image.width();
    const qsizetype used = (width + 7) / 8;
    // Keeps the used top bits of the last byte. A width of 10 shifts by 6 and gives 0xC0; a width
    // of 16 shifts by 0 and keeps the whole byte.
    const uchar lastMask = uchar(0xFF << ((8 - width % 8) % 8));
    std::vector<uchar> line(size_t(image.bytesPerLine()), 0);
    for (int y = 0; y < image.height(); ++y) {
        const uchar *row = image.constScanLine(y);
        for (qsizetype i = 0; i < used; ++i)
            line[size_t(i)] = invert ? uchar(~row[i]) : row[i];
        // Bits past the picture's width go out as 0.
        line[size_t(used - 1)] &= lastMask;
        encodeLine(line.data(), qsizetype(line.size()), out);
    }
    return true;
}

bool encodePlanar16(const QImage &image, PcxHeader h, QByteArray &out)
{
    const int width = image.width();
    const int bytesPerLine = (width + 7) / 8;
    h.bitsPerPixel = 1;
    h.planes = 4;
    h.bytesPerLine = quint16(bytesPerLine);
    for (int i = 0; i < 16; ++i) {
        // Entries that the image's table lacks are written as black, so all 16 slots are defined.
        const QRgb color = i < image.colorCount() ? image.color(i) : 0;
        h.colorMap[3 * i] = uchar(qRed(color));
        h.colorMap[3 * i + 1] = uchar(qGreen(color));
        h.colorMap[3 * i + 2] = uchar(qBlue(color));
    }
    out = headerBytes(h);
    std::vector<uchar> planes(size_t(bytesPerLine) * 4);
    for (int y = 0; y < image.height(); ++y) {
        // Bits are only ever set below, so those of the previous row have to be cleared.
        std::fill(planes.begin(), planes.end(), uchar(0));
        const uchar *row = image.constScanLine(y);
        for (int x = 0; x < width; ++x) {
            // The reverse of decodeRows: pixel 10 has the mask 0x80 >> 2 = 0x20 in byte 1, and
            // index 5 sets it in planes 0 and 2. Only the low four bits of the index are stored.
            const uchar bit = uchar(0x80 >> (x & 7));
            for (int plane = 0; plane < 4; ++plane) {
                if (row[x] & (1 << plane))
                    planes[size_t(plane) * bytesPerLine + (x >> 3)] |= bit;
            }
        }
        // Runs end at each plane here. The reader takes the four planes as one line, which works
        // because their packets simply follow each other.
        for (int plane = 0; plane < 4; ++plane)
            encodeLine(planes.data() + size_t(plane) * bytesPerLine, bytesPerLine, out);
    }
    return true;
}

// 256 colours; an image without a colour table (grey) gets a grey palette.
bool encodeIndexed256(const QImage &image, PcxHeader h, QByteArray &out)
{
    const qsizetype bytesPerLine = image.bytesPerLine();
    // Rows are aligned to 4 bytes, so from a width of 65533 on the length is 65536, too large for
    // the 16-bit field.
    if (bytesPerLine > 0xFFFF)
        return false;
    h.bitsPerPixel = 8;
    h.planes = 1;
    h.bytesPerLine = quint16(bytesPerLine);
    out = headerBytes(h);
    // An estimate with one eighth to spare; encodeLine still enlarges the array if the runs
    // compress badly.
    out.reserve(PcxHeaderSize + qsizetype(image.height()) * bytesPerLine * 9 / 8 + PaletteSize + 1);
    // Row padding past the picture's width goes out as 0.
    std::vector<uchar> line(size_t(bytesPerLine), 0);
    for (int y = 0; y < image.height(); ++y) {
        std::memcpy(line.data(), image.constScanLine(y), size_t(image.width()));
        encodeLine(line.data(), bytesPerLine, out);
    }
    // Exactly 768 palette bytes have to follow and nothing after them, because the reader looks
    // for the marker 769 bytes before the end.
    out.append(char(PaletteMarker));
    const bool grey = image.colorCount() == 0;
    for (int i = 0; i < 256; ++i) {
        const QRgb color = grey ? qRgb(i, i, i) : i < image.colorCount() ? image.color(i) : 0;
        out.append(char(qRed(color))).append(char(qGreen(color))).append(char(qBlue(color)));
    }
    return true;
}

bool encodeTrueColor(const QImage &source, PcxHeader h, QByteArray &out)
{
    // Both formats hold a pixel as 0xAARRGGBB, so their rows can be split without a conversion.
    // The alpha byte is dropped.
    const bool direct =
            source.format() == QImage::Format_RGB32 || source.format() == QImage::Format_ARGB32;
    const QImage image = direct ? source : source.convertToFormat(QImage::Format_RGB32);
    // 65536 would wrap to 0 in the 16-bit bytesPerLine, although the last column still fits the
    // header.
    if (image.isNull() || quint32(image.width()) == MaxWriteSide)
        return false;
    const int width = image.width();
    h.bitsPerPixel = 8;
    h.planes = 3;
    h.bytesPerLine = quint16(width);
    out = headerBytes(h);
    out.reserve(PcxHeaderSize + qsizetype(image.height()) * width * 3 * 9 / 8);
    std::vector<uchar> planes(size_t(width) * 3);
    uchar *red = planes.data();
    uchar *green = red + width;
    uchar *blue = green + width;
    for (int y = 0; y < image.height(); ++y) {
        const auto *pixels = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < width; ++x) {
            red[x] = uchar(pixels[x] >> 16);
            green[x] = uchar(pixels[x] >> 8);
            blue[x] = uchar(pixels[x]);
        }
        encodeLine(red, width, out);
        encodeLine(green, width, out);
        encodeLine(blue, width, out);
    }
    return true;
}

} // namespace

bool PCXHandler::canRead() const
{
    return vexo::canReadWithProbe(*this, "pcx", PCXHandler::canRead);
}

// Tests the first byte only; a device accepted here can still be refused by read, which checks the
// rest of the header.
bool PCXHandler::canRead(QIODevice *device)
{
    if (!device) {
        vexo::logNoDevice("PCXHandler");
        return false;
    }
    // Taken before getChar moves the device, as restoreAfterRead is given the old position
    // together with the byte read.
    const qint64 position = device->pos();
    char first = 0;
    if (!device->getChar(&first))
        return false;
    vexo::restoreAfterRead(device, position, QByteArrayView(&first, 1));
    return quint8(first) == PcxManufacturer;
}

bool PCXHandler::read(QImage *image)
{
    QIODevice *dev = device();
    return dev && readImage(dev, image);
}

bool PCXHandler::write(const QImage &image)
{
    QIODevice *dev = device();
    if (!dev || image.isNull() || quint32(image.width()) > MaxWriteSide
        || quint32(image.height()) > MaxWriteSide)
        return false;
    const PcxHeader header = writerHeader(image);
    QByteArray out;
    // Stays false for depths without an encoder, such as 16 bits, so write fails for them. The
    // tests run in order: an 8-bit image with 1 to 16 colours goes out as bit planes, and any
    // other 8-bit image, grey included, with 256 colours.
    bool encoded = false;
    if (image.depth() == 1)
        encoded = encodeMono(image, header, out);
    else if (image.depth() == 8 && image.colorCount() > 0 && image.colorCount() <= 16)
        encoded = encodePlanar16(image, header, out);
    else if (image.depth() == 8)
        encoded = encodeIndexed256(image, header, out);
    else if (image.depth() > 23)
        encoded = encodeTrueColor(image, header, out);
    // The file is built in memory first, so nothing reaches the device if encoding fails. A short
    // write counts as a failure too.
    return encoded && dev->write(out) == out.size();
}
