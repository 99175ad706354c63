// PCX reading and writing through the plug-in: hand-made files of every
// layout, the writer's exact bytes, damaged files, and files exchanged with
// ImageMagick and Pillow.

#include "testsupport.h"

#include <QBuffer>
#include <QDataStream>
#include <QImageReader>
#include <QImageWriter>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>

using namespace testsupport;

namespace {

// Size of the fixed block that headerBytes() builds. The tests slice at this offset to reach the
// row data, and a file of this length or less must never decode.
constexpr int HeaderSize = 128;

// The header fields that the tests vary. The rows fill it by position, as in Header{ 5, 1, 8, 3,
// 2, 1, 2 }: version, encoding, bits, planes, width, height, bytes per line. Moving or inserting a
// field silently changes the meaning of all those lists.
struct Header
{
    quint8 version = 5;
    quint8 encoding = 1;
    quint8 bitsPerPixel = 8;
    quint8 planes = 1;
    quint16 width = 1;
    quint16 height = 1;
    quint16 bytesPerLine = 1;
    quint16 dpi = 0;
    // Used by 16-colour headers only; headerBytes() writes black for each of the 16 entries that
    // is not given.
    QList<QRgb> colorMap{};
    // Last on purpose for positional use: the lists stop before it and keep the valid 10, and the
    // test that needs a bad value assigns it by name.
    quint8 manufacturer = 10;
};

// Writes the fields in file order, so the offsets tested elsewhere follow from it: resolution at
// 12, colour map at 16 to 63, planes at 65, bytes per line at 66. Nothing is checked, so a test
// can build an inconsistent header.
QByteArray headerBytes(const Header &h)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream.setByteOrder(QDataStream::LittleEndian);
    // The two zeros are the left and top edges. The right and bottom edges are inclusive, so a
    // width of 10 is stored as 9, and 65536 is the largest size that 16 bits can express.
    stream << h.manufacturer << h.version << h.encoding << h.bitsPerPixel << quint16(0)
           << quint16(0) << quint16(h.width - 1) << quint16(h.height - 1) << h.dpi << h.dpi;
    // Always 16 entries of three bytes, even for an empty colour map; a shorter map must not shift
    // the fields behind it.
    for (int i = 0; i < 16; ++i) {
        const QRgb c = i < h.colorMap.size() ? h.colorMap[i] : 0;
        stream << quint8(qRed(c)) << quint8(qGreen(c)) << quint8(qBlue(c));
    }
    stream << quint8(0) << h.planes << h.bytesPerLine << quint16(1) << quint16(0) << quint16(0);
    // The stream has written 74 bytes by now, and 54 more make 128. The append goes straight to
    // the array, so nothing may be streamed after it.
    bytes.append(54, '\0');
    return bytes;
}

// QByteArray::fromHex skips characters that are not hex digits, so the spaces in the test strings
// only group the bytes.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// Red equals the index, so no two entries are alike, and no entry is black: entry 0 is (0, 0,
// 255). A wrong index or an ignored palette therefore shows up in a pixel comparison. Entry 3 is
// (3, 21, 252).
QRgb paletteColor(int i)
{
    return qRgb(i, (i * 7) & 255, 255 - i);
}

// The trailing palette as stored in a file: the marker byte 12, then 256 RGB triples, 769 bytes in
// all. Tests cut it or overwrite its first byte to damage it.
QByteArray paletteBytes()
{
    QByteArray bytes(1, 12);
    for (int i = 0; i < 256; ++i)
        bytes.append(char(qRed(paletteColor(i))))
                .append(char(qGreen(paletteColor(i))))
                .append(char(qBlue(paletteColor(i))));
    return bytes;
}

// Red rises in steps of 16, so the 16 entries are all different. Blue wraps: entry 7 has (280 &
// 255) = 24.
QList<QRgb> sixteenColors()
{
    QList<QRgb> colors;
    for (int i = 0; i < 16; ++i)
        colors << qRgb(i * 16, 255 - i * 16, (i * 40) & 255);
    return colors;
}

// An ARGB32 picture of the given colours, one per pixel.
QImage argb(int width, const QList<QRgb> &colors)
{
    // The height comes from the number of colours, which has to be a multiple of the width. Twenty
    // colours at width 10 make two rows.
    QImage image(width, int(colors.size()) / width, QImage::Format_ARGB32);
    for (int i = 0; i < colors.size(); ++i)
        image.setPixel(i % width, i / width, colors[i]);
    return image;
}

// Turns palette indices into the colours that decoding should give, so expected pictures can be
// listed as indices. Every index must lie within the colour list.
QList<QRgb> mapped(const QList<int> &indices, const QList<QRgb> &colors)
{
    QList<QRgb> out;
    for (int i : indices)
        out << colors[i];
    return out;
}

QList<QRgb> palette256()
{
    QList<QRgb> colors;
    for (int i = 0; i < 256; ++i)
        colors << paletteColor(i);
    return colors;
}

// Builds a repeatable palette picture: the generator is seeded, and the table is drawn before the
// pixels, so changing the number of colours changes the pixels as well. The table always has
// exactly the requested number of entries, which decides the layout the writer picks.
QImage indexed(int width, int height, int colors, quint32 seed)
{
    QRandomGenerator random(seed);
    QImage image(width, height, QImage::Format_Indexed8);
    QList<QRgb> table;
    for (int i = 0; i < colors; ++i)
        table << qRgb(int(random.bounded(256)), int(random.bounded(256)), int(random.bounded(256)));
    image.setColorTable(table);
    // Blocks of three pixels are forced to index 0, the others are random. Rows thus hold both
    // runs and single values for the run-length coder.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.scanLine(y)[x] = uchar((x / 3 + y) % 5 == 0 ? 0 : random.bounded(colors));
    return image;
}

// A repeatable 24-bit picture whose planes compress differently. Green is constant along a row,
// while red changes from pixel to pixel.
QImage colour(int width, int height, quint32 seed)
{
    QRandomGenerator random(seed);
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // bounded(1) can only return 0, so the first 8 of every 20 columns have no noise and a
            // constant blue of 200. That is above 0xBF, so it also exercises values that cannot be
            // stored as a plain byte. The other columns get blue from 190 to 239.
            const int noise = int(random.bounded(x % 20 < 8 ? 1 : 50));
            image.setPixel(
                    x, y,
                    qRgb((x * 4 + noise) & 255, (y * 3) & 255, x % 20 < 8 ? 200 : noise + 190));
        }
    return image;
}

// A repeatable 1-bit picture. The pixel indices do not depend on whiteFirst, only the colour table
// is swapped, so both polarities of the same bits can be tested with one seed.
QImage mono(int width, int height, bool whiteFirst, quint32 seed)
{
    QRandomGenerator random(seed);
    QImage image(width, height, QImage::Format_Mono);
    image.setColorTable(whiteFirst ? QList<QRgb>{ 0xFFFFFFFF, 0xFF000000 }
                                   : QList<QRgb>{ 0xFF000000, 0xFFFFFFFF });
    // Groups of four pixels are forced to index 1 in one of three positions, which shifts with
    // each row; the rest are random bits.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, (x / 4 + y) % 3 == 0 ? 1 : random.bounded(2));
    return image;
}

// A diagonal ramp that wraps at 256, so wide pictures contain values below and above 0xC0.
QImage grey(int width, int height)
{
    QImage image(width, height, QImage::Format_Grayscale8);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.scanLine(y)[x] = uchar((x * 9 + y * 5) & 255);
    return image;
}

QImage readBack(const QByteArray &bytes)
{
    return readImage(bytes, "pcx");
}

// Reads through a device that cannot seek, which makes the reader find the palette by reading on
// after the rows instead of looking at the end of the file.
QImage readSequential(const QByteArray &bytes)
{
    SequentialDevice device(bytes);
    device.open(QIODevice::ReadOnly);
    QImageReader reader(&device, "pcx");
    return reader.read();
}

// Run with python's -c option, where sys.argv[0] is "-c" and the two paths follow as 1 and 2.
// Pillow picks the output format from the file extension.
const char *PillowConvert =
        "import sys\nfrom PIL import Image\nImage.open(sys.argv[1]).save(sys.argv[2])\n";

} // namespace

// Qt Test runs the private slots in order of declaration. A slot ending in _data runs before its
// namesake and fills the table whose rows QFETCH then reads, so column names and types must agree
// in both.
class PcxTest : public QObject
{
    Q_OBJECT

private slots:
    // Runs before every other slot, so the plug-ins are settled before the first image is read or
    // written.
    void initTestCase() { useBuiltPluginsOnly(); }
    void decodes_data();
    void decodes();
    void trailingPalette_data();
    void trailingPalette();
    void sequentialPaletteCutShort();
    void runAcrossReadChunks();
    void runStartsRowAtChunkEnd();
    void colorTableSizes_data();
    void colorTableSizes();
    void invalidBytesPerLine();
    void allocationRefused();
    void resolution();
    void probe();
    void damagedFilesFail_data();
    void damagedFilesFail();
    void encodes_data();
    void encodes();
    void writtenLayout_data();
    void writtenLayout();
    void roundTrip_data();
    void roundTrip();
    void refusesToWrite_data();
    void refusesToWrite();
    void deviceErrorFailsWrite();
    void monochromeRows_data();
    void monochromeRows();
    void paletteBeyondColorTable();
    void otherPrograms_data();
    void otherPrograms();
};

void PcxTest::decodes_data()
{
    // Rows for failing files give a null image and format 0; decodes() stops after the null check,
    // so that format is never compared.
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QImage>("expected"); // null: the read fails
    QTest::addColumn<int>("format");

    const QRgb k = 0xFF000000;
    const QRgb w = 0xFFFFFFFF;
    // A set bit is white. The run c2f0 gives f0 f0, of which ten bits are used: four white, four
    // black, two white. In the second row 0xC0 and 0xFF have to be stored as runs of one, since
    // their top two bits would mark them as counts.
    Header monoHeader{ 5, 1, 1, 1, 10, 2, 2 };
    QTest::newRow("monochrome") << headerBytes(monoHeader)
                    + hex("c2f0"
                          "c1c0 c1ff")
                                << argb(10, { w, w, w, w, k, k, k, k, w, w,
                                              w, w, k, k, k, k, k, k, w, w })
                                << int(QImage::Format_Mono);

    const QList<QRgb> p = palette256();
    // Also the base for the bad headers further down, which copy it and change a single field, so
    // that field alone explains the failure.
    Header eight{ 5, 1, 8, 1, 3, 1, 3 };
    // A count byte has its two top bits set and the length in the lower six. For 0xC0 the length
    // is 0, and the byte stands for itself instead of swallowing the next one.
    QTest::newRow("0xC0 is a value")
            << headerBytes(eight) + hex("c0c205") + paletteBytes()
            << argb(3, mapped({ 0xC0, 5, 5 }, p)) << int(QImage::Format_Indexed8);
    Header twoByTwo{ 5, 1, 8, 1, 2, 2, 2 };
    // The run c307 holds three sevens but the line has room for two. The third is dropped and not
    // carried over, so the second row is 1, 2.
    QTest::newRow("run is cut at the line end")
            << headerBytes(twoByTwo) + hex("c307 0102") + paletteBytes()
            << argb(2, mapped({ 7, 7, 1, 2 }, p)) << int(QImage::Format_Indexed8);
    // 0xFF carries the length 0x3F, or 63, the most that six bits can hold.
    QTest::newRow("longest run") << headerBytes(Header{ 5, 1, 8, 1, 63, 1, 63 }) + hex("ff09")
                    + paletteBytes()
                                 << argb(63, mapped(QList<int>(63, 9), p))
                                 << int(QImage::Format_Indexed8);
    // With encoding 0 the bytes are taken as they are. Read as runs, c5ff would be five times
    // 0xFF.
    Header raw{ 5, 0, 8, 1, 2, 1, 2 };
    QTest::newRow("raw lines") << headerBytes(raw) + hex("c5ff") + paletteBytes()
                               << argb(2, mapped({ 0xC5, 0xFF }, p))
                               << int(QImage::Format_Indexed8);
    // Four bytes are stored for two pixels. The extra two must be consumed as part of the line but
    // must not reach the picture.
    Header wideLine{ 5, 1, 8, 1, 2, 1, 4 };
    QTest::newRow("bytes per line past the width")
            << headerBytes(wideLine) + hex("01020304") + paletteBytes()
            << argb(2, mapped({ 1, 2 }, p)) << int(QImage::Format_Indexed8);
    // The third pixel has no stored byte and comes out as index 0, not as whatever follows in the
    // file.
    Header narrowLine{ 5, 1, 8, 1, 3, 1, 2 };
    QTest::newRow("bytes per line short of the width")
            << headerBytes(narrowLine) + hex("0102") + paletteBytes()
            << argb(3, mapped({ 1, 2, 0 }, p)) << int(QImage::Format_Indexed8);

    // Each row stores all its red bytes, then green, then blue: red 10 20, green 30 30 from the
    // run c230, blue 50 60.
    Header rgb{ 5, 1, 8, 3, 2, 1, 2 };
    QTest::newRow("24-bit planes") << headerBytes(rgb)
                    + hex("1020"
                          "c230"
                          "5060") << argb(2, { qRgb(0x10, 0x30, 0x50), qRgb(0x20, 0x30, 0x60) })
                                   << int(QImage::Format_RGB32);
    // The run of three reds overshoots a plane of two. The surplus must not spill into green,
    // which starts afresh at 20.
    QTest::newRow("24-bit, run cut at the end of its plane") << headerBytes(rgb)
                    + hex("c310"
                          "2030"
                          "4050") << argb(2, { qRgb(0x10, 0x20, 0x40), qRgb(0x10, 0x30, 0x50) })
                                                             << int(QImage::Format_RGB32);

    const QList<QRgb> c16 = sixteenColors();
    // Width 10 in two bytes per plane: pixel x has bit v of its index in plane v.
    Header planar{ 5, 0, 1, 4, 10, 1, 2, 0, c16 };
    QTest::newRow("16 colours in planes") << headerBytes(planar)
                    + hex("ff80"
                          "0f40"
                          "3300"
                          "5500") << argb(10, mapped({ 1, 9, 5, 13, 3, 11, 7, 15, 1, 2 }, c16))
                                          << int(QImage::Format_Indexed8);
    // Width 12 in one byte per plane: pixels 8 to 11 are not stored.
    Header planarShort{ 5, 0, 1, 4, 12, 1, 1, 0, c16 };
    QTest::newRow("16 colours, last pixels not stored") << headerBytes(planarShort)
                    + hex("ff"
                          "0f"
                          "33"
                          "55") << argb(12, mapped({ 1, 9, 5, 13, 3, 11, 7, 15, 0, 0, 0, 0 }, c16))
                                                        << int(QImage::Format_Indexed8);
    // The high half of each byte is the left pixel, so 12 30 gives 1, 2, 3 and the final 0 is
    // padding.
    Header nibbles{ 5, 1, 4, 1, 3, 1, 2, 0, c16 };
    QTest::newRow("4-bit pixels, odd width")
            << headerBytes(nibbles) + hex("1230") << argb(3, mapped({ 1, 2, 3 }, c16))
            << int(QImage::Format_Indexed8);
    Header nibblesSix{ 5, 1, 4, 1, 6, 1, 3, 0, c16 };
    QTest::newRow("4-bit pixels, six")
            << headerBytes(nibblesSix) + hex("123456") << argb(6, mapped({ 1, 2, 3, 4, 5, 6 }, c16))
            << int(QImage::Format_Indexed8);
    Header nibblesShort{ 5, 1, 4, 1, 3, 1, 1, 0, c16 };
    QTest::newRow("4-bit pixels, last pixel not stored")
            << headerBytes(nibblesShort) + hex("12") << argb(3, mapped({ 1, 2, 0 }, c16))
            << int(QImage::Format_Indexed8);

    // One byte less than a header, so even the fixed fields cannot all be read.
    QTest::newRow("shorter than a header") << headerBytes(eight).left(127) << QImage() << 0;
    QTest::newRow("header only") << headerBytes(eight) << QImage() << 0;
    Header notPcx = eight;
    notPcx.manufacturer = 11;
    QTest::newRow("manufacturer") << headerBytes(notPcx) + hex("010203") + paletteBytes()
                                  << QImage() << 0;
    Header noBytes = eight;
    noBytes.bytesPerLine = 0;
    QTest::newRow("zero bytes per line")
            << headerBytes(noBytes) + hex("010203") + paletteBytes() << QImage() << 0;
    Header twoBits = eight;
    twoBits.bitsPerPixel = 2;
    QTest::newRow("2 bits per pixel")
            << headerBytes(twoBits) + hex("010203") + paletteBytes() << QImage() << 0;
    // Needs two rows of three 2-byte planes. The first row is complete as 1020, c230, 5060; the
    // second has a single byte.
    QTest::newRow("rows cut short")
            << headerBytes(Header{ 5, 1, 8, 3, 2, 2, 2 }) + hex("1020c230506010") << QImage() << 0;
    // Here and in the next row there is enough data for every plane, so the failure can only come
    // from the combination of bits and planes.
    QTest::newRow("8 bits in 4 planes")
            << headerBytes(Header{ 5, 1, 8, 4, 2, 1, 2 }) + hex("0102030405060708") << QImage()
            << 0;
    QTest::newRow("8 bits in 2 planes")
            << headerBytes(Header{ 5, 1, 8, 2, 2, 1, 2 }) + hex("01020304") << QImage() << 0;
    // One byte per line is as short as a 24-bit file can be.
    QTest::newRow("24-bit, one byte per line, nothing after")
            << headerBytes(Header{ 5, 1, 8, 3, 1, 2, 1 })
                    + hex("102030"
                          "405060")
            << argb(1, { qRgb(0x10, 0x20, 0x30), qRgb(0x40, 0x50, 0x60) })
            << int(QImage::Format_RGB32);
    // Pixel 8 is past the stored byte of every plane, although each plane's
    // next byte (the following plane's first) has its top bit set.
    Header planarNine{ 5, 0, 1, 4, 9, 1, 1, 0, c16 };
    QTest::newRow("16 colours, ninth pixel not stored") << headerBytes(planarNine)
                    + hex("ff"
                          "80"
                          "80"
                          "80") << argb(9, mapped({ 15, 1, 1, 1, 1, 1, 1, 1, 0 }, c16))
                                                        << int(QImage::Format_Indexed8);
    // The last byte, c2, promises two values of blue but the file ends before the value.
    QTest::newRow("run value missing")
            << headerBytes(Header{ 5, 1, 8, 3, 2, 1, 2 }) + hex("1020c230 50c2") << QImage() << 0;
}

// Every file goes through both a seekable and a sequential device, and both must give the same
// result.
void PcxTest::decodes()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QImage, expected);
    QFETCH(int, format);
    for (const QImage &image : { readBack(bytes), readSequential(bytes) }) {
        QCOMPARE(image.isNull(), expected.isNull());
        if (expected.isNull())
            continue;
        // sameArgbPixels() is about colours, so the pixel format is checked separately.
        QCOMPARE(int(image.format()), format);
        QVERIFY(sameArgbPixels(image, expected));
    }
}

void PcxTest::trailingPalette_data()
{
    QTest::addColumn<int>("version");
    QTest::addColumn<bool>("marker");
    QTest::addColumn<bool>("sequential");
    QTest::addColumn<bool>("succeeds");
    QTest::addColumn<bool>("paletteUsed");
    QTest::newRow("version 5") << 5 << true << false << true << true;
    QTest::newRow("version 2") << 2 << true << false << true << true;
    // The marker and palette are present, but version 3 means they do not apply: the read
    // succeeds, and all 769 bytes are left unused.
    QTest::newRow("version 3 ignores it") << 3 << true << false << true << false;
    // Without the marker a seekable file still loads, with an unset palette. The sequential case
    // below fails instead.
    QTest::newRow("no marker") << 5 << false << false << true << false;
    QTest::newRow("sequential version 5") << 5 << true << true << true << true;
    QTest::newRow("sequential version 3") << 3 << true << true << true << false;
    QTest::newRow("sequential without marker") << 5 << false << true << false << false;
}

void PcxTest::trailingPalette()
{
    QFETCH(int, version);
    QFETCH(bool, marker);
    QFETCH(bool, sequential);
    QFETCH(bool, succeeds);
    QFETCH(bool, paletteUsed);
    // Any warning fails the row, so the missing palette has to be handled silently. This must be
    // set before the read.
    QTest::failOnWarning(QRegularExpression(".*"));
    Header h{ quint8(version), 1, 8, 1, 4, 1, 4 };
    QByteArray bytes = headerBytes(h) + hex("01020304");
    QByteArray palette = paletteBytes();
    // Only the marker is overwritten; the 768 colour bytes stay, so the file keeps its length.
    if (!marker)
        palette[0] = 0;
    bytes += palette;
    const QImage image = sequential ? readSequential(bytes) : readBack(bytes);
    QCOMPARE(!image.isNull(), succeeds);
    if (!succeeds)
        return;
    // The table has all 256 entries even when no palette was used; they are then 0, which no entry
    // of paletteColor() can be.
    QCOMPARE(image.colorCount(), 256);
    QCOMPARE(image.color(3), paletteUsed ? paletteColor(3) : QRgb(0));
}

// A sequential device cannot look for the palette at the end: it must find
// the marker and all 768 bytes after it.
void PcxTest::sequentialPaletteCutShort()
{
    Header h{ 5, 1, 8, 1, 4, 1, 4 };
    // Keeps the marker and 299 of the 768 colour bytes, so the marker is found but the palette is
    // incomplete.
    const QByteArray bytes = headerBytes(h) + hex("01020304") + paletteBytes().left(300);
    QVERIFY(readSequential(bytes).isNull());
}

// The reader takes the file in 64 KiB chunks: a run whose count byte ends
// one chunk takes its value from the next.
void PcxTest::runAcrossReadChunks()
{
    constexpr int Width = 40000;
    // 40000 bytes of the first row and 25535 of the second make 65535, so the count byte c5 is the
    // 65536th byte after the header and its value 07 opens the next chunk.
    constexpr int BeforeRun = 65535 - Width; // in the second row
    Header h{ 5, 1, 8, 1, quint16(Width), 2, quint16(Width) };
    // The value 5 is below 0xC0, so each plain byte is exactly one pixel; that keeps file offsets
    // and pixel positions in step. The tail is shortened by the five pixels of the run.
    const QByteArray bytes = headerBytes(h) + QByteArray(Width + BeforeRun, char(5)) + hex("c507")
            + QByteArray(Width - BeforeRun - 5, char(5)) + paletteBytes();
    for (const QImage &image : { readBack(bytes), readSequential(bytes) }) {
        QCOMPARE(image.size(), QSize(Width, 2));
        const uchar *row = image.constScanLine(1);
        QCOMPARE(int(row[BeforeRun - 1]), 5);
        // Six bytes are compared to see both that all five sevens arrived and that the run stopped
        // there.
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(row) + BeforeRun, 6),
                 QByteArray("\7\7\7\7\7\5"));
        QCOMPARE(int(row[Width - 1]), 5);
    }
}

// A line that ends one byte before a chunk does: the next line's first
// packet is a run whose count byte is the chunk's last byte.
void PcxTest::runStartsRowAtChunkEnd()
{
    constexpr int Width = 13107; // five rows are 65535 bytes
    Header h{ 5, 1, 8, 1, quint16(Width), 6, quint16(Width) };
    const QByteArray bytes = headerBytes(h) + QByteArray(5 * Width, char(5)) + hex("c507")
            + QByteArray(Width - 5, char(5)) + paletteBytes();
    for (const QImage &image : { readBack(bytes), readSequential(bytes) }) {
        QCOMPARE(image.size(), QSize(Width, 6));
        // The end of the fifth row is checked as well, as the run must not leak back over the row
        // boundary.
        QCOMPARE(int(image.constScanLine(4)[Width - 1]), 5);
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(image.constScanLine(5)), 6),
                 QByteArray("\7\7\7\7\7\5"));
        QCOMPARE(int(image.constScanLine(5)[Width - 1]), 5);
    }
}

// The size of the colour table follows from the layout and not from the indices in use: the
// 256-colour row has one pixel, the 24-bit one has no table at all.
void PcxTest::colorTableSizes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("colors");
    QTest::newRow("monochrome") << headerBytes(Header{ 5, 1, 1, 1, 8, 1, 1 }) + hex("c1f0") << 2;
    QTest::newRow("16 colours in planes")
            << headerBytes(Header{ 5, 0, 1, 4, 8, 1, 1, 0, sixteenColors() }) + hex("ff000000")
            << 16;
    QTest::newRow("4-bit pixels") << headerBytes(Header{ 5, 1, 4, 1, 2, 1, 1, 0, sixteenColors() })
                    + hex("12") << 16;
    QTest::newRow("256 colours") << headerBytes(Header{ 5, 1, 8, 1, 1, 1, 1 }) + hex("05")
                    + paletteBytes()
                                 << 256;
    QTest::newRow("24-bit") << headerBytes(Header{ 5, 1, 8, 3, 1, 1, 1 }) + hex("102030") << 0;
}

void PcxTest::colorTableSizes()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, colors);
    const QImage image = readBack(bytes);
    QVERIFY(!image.isNull());
    QCOMPARE(image.colorCount(), colors);
}

void PcxTest::invalidBytesPerLine()
{
    // Seventeen 1-bit pixels need three bytes per plane, and the header claims one. A line that is
    // one byte short is accepted, as with 12 pixels in one byte in decodes_data(); this one is two
    // short.
    Header h{ 5, 1, 1, 4, 17, 1, 1 };
    // The test also fails if the announced message does not appear, which pins the reason for the
    // refusal.
    QTest::ignoreMessage(QtWarningMsg, "PCX image has invalid BytesPerLine value");
    QVERIFY(readBack(headerBytes(h) + hex("00000000 00000000")).isNull());
}

void PcxTest::allocationRefused()
{
    // 40000 by 40000 pixels at one byte each is 1.6 billion bytes. The expected warning shows that
    // the refusal came from the allocation and not from an earlier check.
    Header h{ 5, 1, 8, 1, 40000, 40000, 40000 };
    QByteArray bytes = headerBytes(h);
    // Enough bytes for every row, so only the allocation limit refuses it.
    bytes.append(QByteArray(40000 * (40000 / 63 + 1), char(0xFF)));
    QTest::ignoreMessage(QtWarningMsg,
                         "Failed to allocate image, invalid dimensions? QSize(40000, 40000)");
    QVERIFY(readBack(bytes).isNull());
}

void PcxTest::resolution()
{
    Header h{ 5, 1, 8, 1, 1, 1, 1, 72 };
    const QImage image = readBack(headerBytes(h) + hex("05") + paletteBytes());
    // 72 dots per inch divided by 0.0254 is 2834.6, so the result has to be rounded, not cut off.
    QCOMPARE(image.dotsPerMeterX(), 2835);
    QCOMPARE(image.dotsPerMeterY(), 2835);

    QImage dpi300 = colour(4, 4, 1);
    // 11811 dots per metre times 0.0254 is 299.9994. Rounded it is 300, or 0x012C, stored low byte
    // first as 2c01; cutting it off would give 299.
    dpi300.setDotsPerMeterX(11811);
    dpi300.setDotsPerMeterY(11811);
    const QByteArray bytes = writeImage(dpi300, "pcx");
    QCOMPARE(bytes.mid(12, 4).toHex(), QByteArray("2c012c01"));

    QImage dpi1000 = colour(4, 4, 1);
    // By the same sum 39370 gives 999.998, which has to become 1000, or 0x03E8.
    dpi1000.setDotsPerMeterX(39370);
    dpi1000.setDotsPerMeterY(39370);
    QCOMPARE(writeImage(dpi1000, "pcx").mid(12, 4).toHex(), QByteArray("e803e803"));
}

// Probing must leave the device as it was, since other handlers may be asked next and the read
// itself starts from the same position.
void PcxTest::probe()
{
    QByteArray bytes = writeImage(colour(5, 4, 2), "pcx");
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    const auto handler = createHandler("pcx", &buffer, "pcx");
    QVERIFY(handler);
    QVERIFY(handler->canRead());
    // The second call would fail if the first had moved the position.
    QVERIFY(handler->canRead());
    QCOMPARE(buffer.pos(), qint64(0));
    QCOMPARE(handler->format(), QByteArray("pcx"));

    SequentialDevice sequential(bytes);
    sequential.open(QIODevice::ReadOnly);
    const auto sequentialHandler = createHandler("pcx", &sequential, "pcx");
    // On a sequential device a consumed byte cannot be fetched again, so the successful read below
    // proves that the probe only peeked.
    QVERIFY(sequentialHandler->canRead());
    QImage image;
    QVERIFY(sequentialHandler->read(&image));
    QVERIFY(sameArgbPixels(image, colour(5, 4, 2)));

    // Only the first byte differs from a valid start: 0b instead of 0a.
    QByteArray other = hex("0b05010800");
    QBuffer otherBuffer(&other);
    otherBuffer.open(QIODevice::ReadOnly);
    QVERIFY(!createHandler("pcx", &otherBuffer, "pcx")->canRead());

    QTest::ignoreMessage(QtWarningMsg, "PCXHandler::canRead() called with no device");
    QVERIFY(!createHandler("pcx", nullptr, "pcx")->canRead());

    QBuffer detected(&bytes);
    detected.open(QIODevice::ReadOnly);
    // No format is named here, so the reader has to recognise the file from its contents.
    QCOMPARE(QImageReader(&detected).format(), QByteArray("pcx"));
}

void PcxTest::damagedFilesFail_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("cutFails"); // every cut into the rows fails
    QTest::newRow("24-bit") << writeImage(colour(37, 11, 3), "pcx") << true;
    QTest::newRow("16 colours") << writeImage(indexed(29, 9, 16, 4), "pcx") << true;
    QTest::newRow("monochrome") << writeImage(mono(45, 7, true, 5), "pcx") << true;
    // A random-access 256-colour file without its palette still reads.
    QTest::newRow("256 colours") << writeImage(indexed(31, 13, 200, 6), "pcx") << false;
}

// Cut at every offset and with bytes flipped: clean failure, no fault
// (crash or sanitizer report).
void PcxTest::damagedFilesFail()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, cutFails);
    // The untouched file has to decode first; otherwise the failures below would prove nothing.
    QVERIFY(!readBack(bytes).isNull());
    // Damaged headers make the reader log; only its results matter here.
    const QuietMessages quiet;
    for (qsizetype length = 0; length < bytes.size(); ++length) {
        const QImage image = readBack(bytes.left(length));
        // Cuts up to and including the bare header must fail for every layout. Beyond that a
        // 256-colour file may still read, so only the others are held to failure.
        if (cutFails || length <= HeaderSize)
            QVERIFY2(image.isNull(), qPrintable(QString::number(length)));
        // The result is ignored; this call only has to come back without a fault, as do the reads
        // of flipped files below.
        readSequential(bytes.left(length));
    }
    // The fixed seed repeats the same damage on every run. Up to three bits are flipped per round,
    // and a hit in plain pixel data may leave a file that still decodes, so no result is demanded.
    QRandomGenerator random(8);
    for (int round = 0; round < 300; ++round) {
        QByteArray damaged = bytes;
        for (int flip = 0; flip < 3; ++flip)
            damaged[random.bounded(int(damaged.size()))] ^= char(1 << random.bounded(8));
        readBack(damaged);
        readSequential(damaged);
    }
}

void PcxTest::encodes_data()
{
    QTest::addColumn<QImage>("image");
    QTest::addColumn<QByteArray>("rows");

    // A hundred equal pixels and a different last one. They split into runs of 63 and 37 (ff and
    // e5), and the last value of each plane is a plain byte for 06 and 01 but the pair c1ff for
    // 0xFF.
    QImage runs(101, 1, QImage::Format_RGB32);
    runs.fill(qRgb(0x05, 0xC0, 0x07));
    runs.setPixel(100, 0, qRgb(0x06, 0x01, 0xFF));
    QTest::newRow("runs of 63, lone 0xC0 and above") << runs
                                                     << hex("ff05e505 06"
                                                            "ffc0e5c0 01"
                                                            "ff07e507 c1ff");
    QImage greyRow(5, 1, QImage::Format_Grayscale8);
    // Five pixels are padded to a line of eight bytes. The single 0xC0 and 0xC5 each need a run of
    // one, and the three padding bytes go out as zeros in the run c300.
    memcpy(greyRow.scanLine(0), "\x01\x02\x02\xc0\xc5", 5);
    QTest::newRow("grey row, padded") << greyRow << hex("01c202c1c0c1c5c300");
}

void PcxTest::encodes()
{
    QFETCH(QImage, image);
    QFETCH(QByteArray, rows);
    const QByteArray bytes = writeImage(image, "pcx");
    // Manufacturer 10, version 5, run-length encoding, 8 bits per pixel: the start shared by both
    // pictures in this table.
    QVERIFY(bytes.startsWith(hex("0a050108")));
    QCOMPARE(bytes.mid(HeaderSize, rows.size()).toHex(), rows.toHex());
    QVERIFY(sameArgbPixels(readBack(bytes), image));
}

void PcxTest::writtenLayout_data()
{
    QTest::addColumn<QImage>("image");
    QTest::addColumn<int>("bitsPerPixel");
    QTest::addColumn<int>("planes");
    QTest::addColumn<int>("bytesPerLine");
    QTest::addColumn<bool>("trailingPalette");

    // 1-bit lines keep the 32-bit padding of QImage: 45 pixels need 6 bytes and take 8.
    QTest::newRow("monochrome") << mono(45, 3, false, 9) << 1 << 1 << 8 << false;
    QTest::newRow("monochrome, white first") << mono(45, 3, true, 10) << 1 << 1 << 8 << false;
    // Planes are padded only to whole bytes: 12 pixels take 2, and 17 take 3.
    QTest::newRow("16 colours, width 12") << indexed(12, 3, 16, 11) << 1 << 4 << 2 << false;
    QTest::newRow("16 colours, width 3") << indexed(3, 3, 5, 12) << 1 << 4 << 1 << false;
    // An indexed picture of two colours still goes out in four planes; the single-plane form is
    // for the mono formats.
    QTest::newRow("2 colours indexed") << indexed(17, 3, 2, 13) << 1 << 4 << 3 << false;
    // One byte per pixel, padded to a multiple of four: 17 becomes 20. The 24-bit rows below stay
    // at 17 because their planes are not padded.
    QTest::newRow("256 colours") << indexed(17, 3, 100, 14) << 8 << 1 << 20 << true;
    QTest::newRow("grey") << grey(17, 3) << 8 << 1 << 20 << true;
    QTest::newRow("rgb") << colour(17, 3, 15) << 8 << 3 << 17 << false;
    QTest::newRow("rgb888") << colour(17, 3, 16).convertToFormat(QImage::Format_RGB888) << 8 << 3
                            << 17 << false;
    QTest::newRow("16 colours, width 16") << indexed(16, 3, 16, 30) << 1 << 4 << 2 << false;
    QTest::newRow("1 colour indexed") << indexed(5, 3, 1, 31) << 1 << 4 << 1 << false;
    // The first colour count that no longer fits four planes, so it changes to 8 bits and a
    // trailing palette.
    QTest::newRow("17 colours") << indexed(17, 3, 17, 32) << 8 << 1 << 20 << true;
}

void PcxTest::writtenLayout()
{
    QFETCH(QImage, image);
    QFETCH(int, bitsPerPixel);
    QFETCH(int, planes);
    QFETCH(int, bytesPerLine);
    QFETCH(bool, trailingPalette);
    const QByteArray bytes = writeImage(image, "pcx");
    QCOMPARE(int(quint8(bytes[3])), bitsPerPixel);
    QCOMPARE(int(quint8(bytes[65])), planes);
    QCOMPARE(int(quint8(bytes[66]) | quint8(bytes[67]) << 8), bytesPerLine);
    QCOMPARE(bytes.mid(68, 2), hex("0100"));
    // The trailing palette is 769 bytes long, so its marker stands exactly that far from the end.
    if (trailingPalette)
        QCOMPARE(bytes.at(bytes.size() - 769), char(12));
    const QImage back = readBack(bytes);
    QVERIFY(sameArgbPixels(back, image));
    // The colour map is compared with the one headerBytes() builds from the same table. For a
    // table of 5 colours this also demands that the other 11 entries are black.
    if (planes == 4)
        QCOMPARE(bytes.mid(16, 48),
                 headerBytes(Header{ 5, 1, 1, 4, 1, 1, 1, 0, image.colorTable() }).mid(16, 48));
}

void PcxTest::roundTrip_data()
{
    QTest::addColumn<QImage>("image");
    // 7, 8 and 9 straddle a byte of 1-bit pixels, and 301 needs a second byte in the size fields.
    // Odd widths also get the white-first colour table.
    for (int width : { 1, 2, 7, 8, 9, 64, 301 }) {
        QTest::addRow("mono %d", width) << mono(width, 5, width % 2, quint32(width));
        QTest::addRow("16 colours %d", width) << indexed(width, 5, 16, quint32(width));
        QTest::addRow("256 colours %d", width) << indexed(width, 5, 256, quint32(width));
        QTest::addRow("grey %d", width) << grey(width, 5);
        QTest::addRow("rgb %d", width) << colour(width, 5, quint32(width));
    }
    QTest::newRow("mono lsb") << mono(30, 4, true, 17).convertToFormat(QImage::Format_MonoLSB);
    QTest::newRow("alpha dropped") << colour(30, 4, 18).convertToFormat(QImage::Format_ARGB32);
    QTest::newRow("rgba64") << colour(30, 4, 19).convertToFormat(QImage::Format_RGBA64);
    // The largest size: the header stores 65535. It works for 1-bit pictures because the line is
    // only 8192 bytes.
    QTest::newRow("mono 65536 wide") << mono(65536, 1, false, 33);
    QTest::newRow("mono 65536 high") << mono(1, 65536, false, 34);
}

void PcxTest::roundTrip()
{
    QFETCH(QImage, image);
    const QByteArray bytes = writeImage(image, "pcx");
    QVERIFY(!bytes.isEmpty());
    QImage expected = image;
    // The format has no alpha, so the picture is compared with a copy that dropped it as well.
    if (image.hasAlphaChannel())
        expected = image.convertToFormat(QImage::Format_RGB32);
    QVERIFY(sameArgbPixels(readBack(bytes), expected));
    QVERIFY(sameArgbPixels(readSequential(bytes), expected));
}

void PcxTest::refusesToWrite_data()
{
    QTest::addColumn<QImage>("image");
    QTest::newRow("null") << QImage();
    QTest::newRow("RGB16") << colour(4, 4, 20).convertToFormat(QImage::Format_RGB16);
    QTest::newRow("Grayscale16") << grey(4, 4).convertToFormat(QImage::Format_Grayscale16);
    // Width minus one would be 65536, one more than the 16-bit field can hold.
    QTest::newRow("65537 wide") << QImage(65537, 1, QImage::Format_Mono);
    QTest::newRow("65537 high") << QImage(1, 65537, QImage::Format_Mono);
    // The width itself would fit, but each plane needs 65536 bytes per line, which the 16-bit
    // field cannot hold.
    QTest::newRow("24-bit 65536 wide") << QImage(65536, 1, QImage::Format_RGB32);
    // 256-colour lines are padded to 32 bits: 65536 bytes do not fit the header.
    QTest::newRow("256 colours 65533 wide") << QImage(65533, 1, QImage::Format_Grayscale8);
}

void PcxTest::refusesToWrite()
{
    QFETCH(QImage, image);
    QVERIFY(writeImage(image, "pcx").isEmpty());
}

// The picture is valid, so the only cause of failure is the device, and the writer has to pass
// that on in its result.
void PcxTest::deviceErrorFailsWrite()
{
    FailingDevice device;
    device.open(QIODevice::WriteOnly);
    QImageWriter writer(&device, "pcx");
    QVERIFY(!writer.write(colour(8, 8, 21)));
}

void PcxTest::monochromeRows_data()
{
    QTest::addColumn<QRgb>("firstColor");
    QTest::addColumn<QByteArray>("row");
    // Eight pixels 10110000 in a line of 32 bits whose padding holds ones:
    // the padding goes out as 0, and the bits are inverted when colour 0 is
    // light (red + green + blue over 380).
    QTest::newRow("colour 0 dark") << qRgb(0, 0, 0) << hex("b0c300");
    QTest::newRow("colour 0 sums to 380") << qRgb(127, 127, 126) << hex("b0c300");
    // One more than the limit inverts the pixels, 0xB0 to 0x4F, while the padding stays zero.
    QTest::newRow("colour 0 sums to 381") << qRgb(127, 127, 127) << hex("4fc300");
}

void PcxTest::monochromeRows()
{
    QFETCH(QRgb, firstColor);
    QFETCH(QByteArray, row);
    QImage image(8, 1, QImage::Format_Mono);
    image.setColorTable({ firstColor, qRgb(255, 255, 255) });
    // The whole line is set to ones first and the pixel byte written after it, so padding copied
    // unmasked would show in the output.
    std::memset(image.scanLine(0), 0xFF, size_t(image.bytesPerLine()));
    image.scanLine(0)[0] = 0xB0;
    const QByteArray bytes = writeImage(image, "pcx");
    // One plane, then 4 bytes per line with the low byte first.
    QCOMPARE(bytes.mid(65, 3).toHex(), QByteArray("010400"));
    // Compares everything after the header, so it also shows that no palette follows the row.
    QCOMPARE(bytes.mid(HeaderSize).toHex(), row.toHex());
}

// A 256-colour file's palette entries past the picture's colour table are black.
void PcxTest::paletteBeyondColorTable()
{
    // 100 colours use entries 0 to 99 of the palette. The last used entry is checked next to the
    // first unused one, which catches an error by one at the border.
    const QImage image = indexed(17, 3, 100, 35);
    const QByteArray palette = writeImage(image, "pcx").right(768);
    const QRgb last = image.color(99);
    QByteArray lastEntry;
    lastEntry.append(char(qRed(last))).append(char(qGreen(last))).append(char(qBlue(last)));
    QCOMPARE(palette.mid(99 * 3, 3).toHex(), lastEntry.toHex());
    QCOMPARE(palette.mid(100 * 3).toHex(), QByteArray(156 * 3, '\0').toHex());
}

void PcxTest::otherPrograms_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QImage>("image");
    // ImageMagick 6 stores and reads 1-bit files with set bits black, the
    // opposite of Pillow and of the palette it writes itself: it is left out
    // for monochrome pictures.
    // Pillow reads only lines of exactly (width + 7) / 8 or width bytes,
    // rounded up to even: its pictures have widths where ours are that long.
    const QList<std::tuple<const char *, QImage, bool>> pictures{
        { "mono", mono(61, 17, false, 22), false },
        { "mono white first", mono(61, 17, true, 23), false },
        { "16 colours", indexed(61, 17, 16, 24), true },
        { "16 colours narrow", indexed(5, 17, 7, 25), true },
        { "256 colours", indexed(60, 17, 256, 26), true },
        { "grey", grey(60, 17), true },
        { "rgb", colour(61, 17, 27), true },
    };
    for (const auto &[name, image, magick] : pictures) {
        if (magick)
            QTest::addRow("ImageMagick %s", name) << "imagemagick" << image;
        QTest::addRow("Pillow %s", name) << "pillow" << image;
    }
}

// Our files through the other program's reader into PNG, and their PCX
// files (made from the same PNG) through ours: both pixel for pixel.
void PcxTest::otherPrograms()
{
    QFETCH(QString, tool);
    QFETCH(QImage, image);
    QString program;
    QStringList prefix;
    // A missing program skips the row and does not fail it; QSKIP leaves the function, so nothing
    // below runs with an empty program name.
    if (tool == "imagemagick") {
        program = imageMagick();
        if (program.isEmpty())
            QSKIP("ImageMagick (Debian package imagemagick) is not installed");
    } else {
        program = pillowPython();
        if (program.isEmpty())
            QSKIP("Pillow for /usr/bin/python3 (Debian package python3-pil) is not installed");
        // Put in front of the file arguments, so the calls below are the same for both tools.
        prefix = QStringList{ "-c", PillowConvert };
    }
    // The directory and its files are removed when this object goes out of scope, also when a
    // check returns early.
    QTemporaryDir dir;
    const auto path = [&dir](const char *name) { return dir.filePath(name); };
    QVERIFY(image.save(path("source.png"), "png"));
    QVERIFY(image.save(path("ours.pcx"), "pcx"));
    // The PNG32: and PCX: prefixes make ImageMagick write that format whatever the picture holds;
    // Pillow goes by the extension.
    const QString decoded =
            tool == "imagemagick" ? "PNG32:" + path("decoded.png") : path("decoded.png");
    QVERIFY(runTool(program, prefix + QStringList{ path("ours.pcx"), decoded }));
    // Only the other program has read our PCX here, so an error that our writer and reader share
    // cannot hide as it could in roundTrip().
    QVERIFY(sameArgbPixels(QImage(path("decoded.png"), "png"), image));

    const QString theirs = tool == "imagemagick" ? "PCX:" + path("theirs.pcx") : path("theirs.pcx");
    QVERIFY(runTool(program, prefix + QStringList{ path("source.png"), theirs }));
    const QImage fromTheirs(path("theirs.pcx"), "pcx");
    QVERIFY(!fromTheirs.isNull());
    QVERIFY(sameArgbPixels(fromTheirs, image));
}

// The class with Q_OBJECT is defined in this source file, so its moc output has to be included
// below it, where the class is complete.
QTEST_MAIN(PcxTest)
#include "tst_pcx.moc"
