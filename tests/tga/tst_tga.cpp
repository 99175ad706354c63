// TGA reading and writing through the plug-in: every stored layout, the
// header rules, orientation, truncated and corrupted files, the writer's
// exact bytes and limits, and files exchanged with ImageMagick and Pillow.

#include "testsupport.h"

#include <QBuffer>
#include <QDataStream>
#include <QImageReader>
#include <QImageWriter>
#include <QFile>
#include <QRegularExpression>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstring>

using namespace testsupport;

namespace {

// The fields of a TGA header in file order, except the two image origin fields, which tgaHeader()
// writes as zero. The defaults describe an uncompressed 24-bit image of one pixel, stored top row
// first, so a test sets only the fields it is about.
struct Header
{
    quint8 idLength = 0;
    quint8 colorMapType = 0;
    // 1, 2 and 3 are colour-mapped, true colour and grey without compression. Adding 8 gives the
    // run-length form, so 2 becomes 10.
    quint8 imageType = 2;
    quint16 colorMapIndex = 0;
    quint16 colorMapLength = 0;
    // Bits per colour map entry. It stays 0 for images without a map, and the reader refuses a
    // grey header that sets it to 24.
    quint8 colorMapDepth = 0;
    quint16 width = 1;
    quint16 height = 1;
    quint8 pixelSize = 24;
    // The low four bits count alpha bits, 0x10 means right to left and 0x20 means top row first.
    // For example, 0x28 is top row first with 8 alpha bits, and 0x00 is bottom row first without
    // alpha.
    quint8 descriptor = 0x20;
};

// Serialises the header to exactly 18 bytes with no padding, whatever the layout of the struct in
// memory. Tests append the image ID, colour map and pixel data to the result in that order, and
// some of them overwrite the descriptor at index 17.
QByteArray tgaHeader(const Header &h)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    // QDataStream writes big-endian by default, which would store a width of 2 as 00 02 instead of
    // 02 00.
    stream.setByteOrder(QDataStream::LittleEndian);
    // The stream writes as many bytes as each operand's type has, so the two zeros must be
    // quint16. A plain int would add four bytes and shift the width and everything after it.
    stream << h.idLength << h.colorMapType << h.imageType << h.colorMapIndex << h.colorMapLength
           << h.colorMapDepth << quint16(0) << quint16(0) << h.width << h.height << h.pixelSize
           << h.descriptor;
    return bytes;
}

// Takes the descriptor from the caller, because orientation and alpha bits are what many
// true-colour cases vary. The colour map fields stay zero, which the reader insists on for this
// type.
Header trueColor(quint16 width, quint16 height, quint8 pixelSize, quint8 descriptor,
                 bool rle = false)
{
    Header h;
    h.imageType = rle ? 10 : 2;
    h.width = width;
    h.height = height;
    h.pixelSize = pixelSize;
    h.descriptor = descriptor;
    return h;
}

// Builds a header for 8-bit indexes into a map of 24-bit entries, the one map depth the reader
// accepts. The caller must append entries * 3 bytes of map before the indexes. The default
// descriptor makes it top row first.
Header colorMapped(quint16 width, quint16 height, quint16 entries, bool rle = false)
{
    Header h;
    h.colorMapType = 1;
    h.imageType = rle ? 9 : 1;
    h.colorMapLength = entries;
    h.colorMapDepth = 24;
    h.width = width;
    h.height = height;
    h.pixelSize = 8;
    return h;
}

// Starts from a true-colour header and swaps the image type. It declares no alpha bits even for
// 16-bit pixels, so a test that wants the second byte read as alpha sets the descriptor
// afterwards.
Header grey(quint16 width, quint16 height, quint8 pixelSize, bool rle = false)
{
    Header h = trueColor(width, height, pixelSize, 0x20, rle);
    h.imageType = rle ? 11 : 3;
    return h;
}

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// An image from rows of ARGB values, top row first.
QImage pixels(QImage::Format format, const QList<QList<QRgb>> &rows)
{
    // The width comes from the first row, so there must be at least one row and none may be
    // shorter than the first. The values go in through setPixel(), so the format must be one that
    // takes colours rather than palette indexes.
    QImage image(int(rows.first().size()), int(rows.size()), format);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, rows[y][x]);
    }
    return image;
}

// Makes a repeatable test picture. Blocks of 6 by 4 pixels are flat where (x / 6 + y / 4) % 3 is 0
// and noisy elsewhere, so a run-length coder meets both repeats and literals. In row 0, for
// example, pixels 0 to 5 are flat and 6 to 17 are noisy. The same size, alpha flag and seed give
// the same image.
QImage varied(int width, int height, bool alpha, quint32 seed)
{
    QRandomGenerator random(seed);
    QImage image(width, height, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const bool flat = (x / 6 + y / 4) % 3 == 0;
            // Drawn for flat pixels too, so the random sequence depends only on the pixel's
            // position and the seed, not on the block pattern.
            const int noise = int(random.bounded(256));
            // Without alpha the top byte must be 255, because the pixels are written straight into
            // an RGB32 scan line.
            line[x] = flat ? qRgba(30, 60, 90, alpha ? 128 : 255)
                           : qRgba((x * 5 + noise) & 255, (y * 3) & 255, noise,
                                   alpha ? (x * 7 + y) & 255 : 255);
        }
    }
    return image;
}

// Drops the result of runTool(), so callers must judge success themselves, either by non-empty
// output or by an empty error string.
QByteArray toolOutput(const QString &program, const QStringList &arguments, QString *error)
{
    QByteArray output;
    runTool(program, arguments, &output, error);
    return output;
}

// The tool's own decoding of a file as 8-bit RGBA.
QImage fromRgba(const QByteArray &rgba, int width, int height)
{
    // A failed tool run or a picture of another size gives a wrong byte count. Returning a null
    // image here also keeps the QImage below from reading past the end of the array.
    if (rgba.size() != qsizetype(width) * height * 4)
        return {};
    // The inner QImage only borrows the bytes of rgba. Converting to another format makes a copy
    // that owns its pixels, so the result outlives the array. Rows are packed, hence the stride of
    // width * 4.
    return QImage(reinterpret_cast<const uchar *>(rgba.constData()), width, height, width * 4,
                  QImage::Format_RGBA8888)
            .convertToFormat(QImage::Format_ARGB32);
}

// The inverse of fromRgba(): packed rows of R, G, B, A with no header. Whoever reads the bytes
// must be told the width and height separately.
QByteArray toRgba(const QImage &image)
{
    const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
    QByteArray bytes;
    for (int y = 0; y < rgba.height(); ++y)
        bytes.append(reinterpret_cast<const char *>(rgba.constScanLine(y)), rgba.width() * 4);
    return bytes;
}

// Converting to RGBA makes the output four bytes per pixel whatever mode the file was stored in,
// which is what fromRgba() expects.
const char *PillowDecode = "import sys\n"
                           "from PIL import Image\n"
                           "im = Image.open(sys.argv[1])\n"
                           "sys.stdout.buffer.write(im.convert('RGBA').tobytes())\n";

// The arguments are, in order, the raw RGBA file, width, height, mode, compression, output path
// and orientation. An empty compression argument becomes None. Mode P goes through RGB, which
// drops alpha, and is then reduced to at most 200 colours, so it does not preserve the source
// pixels.
const char *PillowEncode =
        "import sys\n"
        "from PIL import Image\n"
        "w, h = int(sys.argv[2]), int(sys.argv[3])\n"
        "im = Image.frombytes('RGBA', (w, h), open(sys.argv[1], 'rb').read())\n"
        "im = im.convert(sys.argv[4]) if sys.argv[4] != 'P' else im.convert('RGB').quantize(200)\n"
        "im.save(sys.argv[6], compression=sys.argv[5] or None, orientation=int(sys.argv[7]))\n";

} // namespace

// Qt Test runs the private slots as tests. A slot whose name ends in _data fills a table, and the
// slot without that ending runs once per row and picks up the columns with QFETCH. The tests go
// through the image plug-in, either with QImageReader and QImageWriter or directly on a handler
// from createHandler() when they need to see its options or its reaction to a bad device.
class TgaTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this once before the first test, so the choice of plug-ins is made before any
    // image is read or written.
    void initTestCase() { useBuiltPluginsOnly(); }
    void decodes_data();
    void decodes();
    void headerRules_data();
    void headerRules();
    void alphaBitsAboveEightFailAtAllocation();
    void truncatedUncompressedLoads_data();
    void truncatedUncompressedLoads();
    void runLengthMustFillExactly_data();
    void runLengthMustFillExactly();
    void hugeHeaderOnLittleData_data();
    void hugeHeaderOnLittleData();
    void optionsAndProbe();
    void sequentialDevice();
    void writesExactBytes_data();
    void writesExactBytes();
    void roundTrip_data();
    void roundTrip();
    void writerRefuses();
    void corruptedFilesFailCleanly();
    void threadsGiveTheSameResult_data();
    void threadsGiveTheSameResult();
    void imageMagickReadsOurs_data();
    void imageMagickReadsOurs();
    void oursReadsImageMagick_data();
    void oursReadsImageMagick();
    void pillowReadsOurs_data();
    void pillowReadsOurs();
    void oursReadsPillow_data();
    void oursReadsPillow();

private:
    // Kept out of the slots so that Qt Test does not take it for a test function.
    // oursReadsImageMagick_data() calls it to fill its table.
    void externalTools_data();
};

// Each row pairs a complete file with the picture it must give, including the QImage format. Pixel
// bytes are stored blue, green, red and then alpha, so 0000ff in a file is the red pixel
// 0xffff0000.
void TgaTest::decodes_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QImage>("expected");
    const auto rgb = QImage::Format_RGB32;
    const auto argb = QImage::Format_ARGB32;

    QTest::newRow("24 bit, top row first")
            << tgaHeader(trueColor(2, 2, 24, 0x20))
                    + hex("0000ff00ff00"
                          "ff0000ffffff")
            << pixels(rgb, { { 0xffff0000, 0xff00ff00 }, { 0xff0000ff, 0xffffffff } });
    // This row and the next two hold the same pixel bytes as the row above. Only the descriptor
    // differs, so the expected pictures are its vertical, horizontal and double mirror images.
    QTest::newRow("24 bit, bottom row first")
            << tgaHeader(trueColor(2, 2, 24, 0x00))
                    + hex("0000ff00ff00"
                          "ff0000ffffff")
            << pixels(rgb, { { 0xff0000ff, 0xffffffff }, { 0xffff0000, 0xff00ff00 } });
    QTest::newRow("24 bit, right to left")
            << tgaHeader(trueColor(2, 2, 24, 0x30))
                    + hex("0000ff00ff00"
                          "ff0000ffffff")
            << pixels(rgb, { { 0xff00ff00, 0xffff0000 }, { 0xffffffff, 0xff0000ff } });
    QTest::newRow("24 bit, right to left, bottom row first")
            << tgaHeader(trueColor(2, 2, 24, 0x10))
                    + hex("0000ff00ff00"
                          "ff0000ffffff")
            << pixels(rgb, { { 0xffffffff, 0xff0000ff }, { 0xff00ff00, 0xffff0000 } });
    // The second pixel has alpha 0 but keeps its colour: 01020300 must give 0x00030201. Decoding
    // through a premultiplied format would turn it into plain zero.
    QTest::newRow("32 bit, 8 alpha bits") << tgaHeader(trueColor(2, 1, 32, 0x28))
                    + hex("10203040"
                          "01020300") << pixels(argb, { { 0x40302010, 0x00030201 } });
    // With no alpha bits declared, the fourth byte, 0x40 here, is dropped and the image is opaque
    // RGB32.
    QTest::newRow("32 bit, no alpha bits") << tgaHeader(trueColor(1, 1, 32, 0x20)) + hex("10203040")
                                           << pixels(rgb, { { 0xff302010 } });
    // Only the lowest bit of the alpha byte counts and it ends up as the top bit: 01 gives alpha
    // 0x80, and 02, whose lowest bit is clear, gives 0.
    QTest::newRow("32 bit, 1 alpha bit") << tgaHeader(trueColor(2, 1, 32, 0x21))
                    + hex("10203001"
                          "10203002") << pixels(argb, { { 0x80302010, 0x00302010 } });
    // Pixels are little-endian words. The bytes e0 83 make 0x83e0, which has the top bit and all
    // five green bits set, and must still be plain opaque green.
    QTest::newRow("16 bit 5-5-5, top bit ignored") << tgaHeader(trueColor(3, 1, 16, 0x20))
                    + hex("007c"
                          "e083"
                          "1f00") << pixels(rgb, { { 0xffff0000, 0xff00ff00, 0xff0000ff } });
    // The bytes 68 44 make 0x4468, which splits into red 17, green 3 and blue 8. Each widens as (v
    // << 3) | (v >> 2), so 17 gives 136 + 4 = 0x8c, 3 gives 0x18 and 8 gives 0x42. A shift alone
    // would give 0x88 for red.
    QTest::newRow("16 bit expands 5 bits by repetition") << tgaHeader(trueColor(1, 1, 16, 0x20))
                    + hex("6844") << pixels(rgb, { { 0xff8c1842 } });
    QTest::newRow("8 bit true colour is grey") << tgaHeader(trueColor(2, 1, 8, 0x20)) + hex("0080")
                                               << pixels(rgb, { { 0xff000000, 0xff808080 } });
    // A packet byte with the top bit set repeats one pixel, and its low seven bits hold the count
    // minus one. 0x82 therefore means three pixels of 0x7f.
    QTest::newRow("8 bit run-length true colour is grey")
            << tgaHeader(trueColor(3, 1, 8, 0x20, true)) + hex("827f")
            << pixels(rgb, { { 0xff7f7f7f, 0xff7f7f7f, 0xff7f7f7f } });
    QTest::newRow("grey") << tgaHeader(grey(2, 1, 8)) + hex("ff40")
                          << pixels(rgb, { { 0xffffffff, 0xff404040 } });
    QTest::newRow("grey with alpha takes the grey byte") << tgaHeader(grey(2, 1, 16))
                    + hex("1180"
                          "22ff") << pixels(rgb, { { 0xff111111, 0xff222222 } });
    // The same pixel bytes as the row before, but declaring 8 alpha bits turns the second byte of
    // each pixel into alpha and the result into ARGB32.
    Header greyAlpha = grey(2, 1, 16);
    greyAlpha.descriptor = 0x28;
    QTest::newRow("grey with 8 alpha bits") << tgaHeader(greyAlpha)
                    + hex("1180"
                          "22ff") << pixels(argb, { { 0x80111111, 0xff222222 } });
    // 0x08 declares 8 alpha bits and bottom row first. The first packet, 82 with pixel 40 00,
    // therefore fills the bottom row, and the literal packet 02 with its three pixels fills the
    // top one.
    Header greyAlphaRle = grey(3, 2, 16, true);
    greyAlphaRle.descriptor = 0x08;
    QTest::newRow("run-length grey with 8 alpha bits, bottom row first")
            << tgaHeader(greyAlphaRle)
                    + hex("82"
                          "4000"
                          "02"
                          "0102"
                          "0304"
                          "0506")
            << pixels(argb,
                      { { 0x02010101, 0x04030303, 0x06050505 },
                        { 0x00404040, 0x00404040, 0x00404040 } });
    QTest::newRow("run-length grey") << tgaHeader(grey(3, 1, 8, true))
                    + hex("0033"
                          "8144") << pixels(rgb, { { 0xff333333, 0xff444444, 0xff444444 } });
    QTest::newRow("colour-mapped") << tgaHeader(colorMapped(3, 1, 2))
                    + hex("030201"
                          "0a0b0c")
                    + hex("010001") << pixels(rgb, { { 0xff0c0b0a, 0xff010203, 0xff0c0b0a } });
    // The map has one entry and the pixel asks for index 5. The result must be opaque black,
    // neither a failure nor a read beyond the map.
    QTest::newRow("colour-mapped index past the map is black") << tgaHeader(colorMapped(1, 1, 1))
                    + hex("030201") + hex("05") << pixels(rgb, { { 0xff000000 } });
    // The header says the map starts at index 7, yet pixel value 0 must still pick the first
    // stored entry. Subtracting the first index would put it outside the map.
    Header mappedFirstIndex = colorMapped(1, 1, 1);
    mappedFirstIndex.colorMapIndex = 7;
    QTest::newRow("colour map first index not applied") << tgaHeader(mappedFirstIndex)
                    + hex("030201") + hex("00") << pixels(rgb, { { 0xff010203 } });
    QTest::newRow("run-length colour-mapped")
            << tgaHeader(colorMapped(2, 2, 2, true))
                    + hex("030201"
                          "0a0b0c")
                    + hex("8201"
                          "0000")
            << pixels(rgb, { { 0xff0c0b0a, 0xff0c0b0a }, { 0xff0c0b0a, 0xff010203 } });
    // The packet 83 repeats blue four times, which fills the first row of three and one pixel of
    // the second. The literal packet 01 supplies the last two pixels. A decoder that restarted its
    // packets at each row would go wrong here.
    QTest::newRow("run-length packets span rows")
            << tgaHeader(trueColor(3, 2, 24, 0x20, true))
                    + hex("83ff0000"
                          "01000100000002")
            << pixels(rgb,
                      { { 0xff0000ff, 0xff0000ff, 0xff0000ff },
                        { 0xff0000ff, 0xff000100, 0xff020000 } });
    QTest::newRow("run-length 32 bit, bottom row first")
            << tgaHeader(trueColor(1, 2, 32, 0x08, true))
                    + hex("0011223344"
                          "00556677ff")
            << pixels(argb, { { 0xff776655 }, { 0x44332211 } });
    // The three ID bytes lie between the header and the pixels. If they were not skipped, the
    // pixel would be read from the letters abc.
    Header withId = trueColor(1, 1, 24, 0x20);
    withId.idLength = 3;
    QTest::newRow("image ID skipped")
            << tgaHeader(withId) + "abc" + hex("112233") << pixels(rgb, { { 0xff332211 } });
}

// Format and size are compared before the pixels, so the loops read both images only at positions
// they share.
void TgaTest::decodes()
{
    QFETCH(QByteArray, file);
    QFETCH(QImage, expected);
    const QImage image = readImage(file, "tga");
    QCOMPARE(image.format(), expected.format());
    QCOMPARE(image.size(), expected.size());
    for (int y = 0; y < image.height(); ++y) {
        // Comparing hexadecimal strings makes a failure print both ARGB values in readable form.
        for (int x = 0; x < image.width(); ++x)
            QCOMPARE(QString::number(image.pixel(x, y), 16),
                     QString::number(expected.pixel(x, y), 16));
    }
    QVERIFY(sameArgbPixels(readImage(file, ""), expected));
}

// Refused rows mostly change one field of a header that is otherwise accepted, so each shows that
// its own rule causes the refusal. The limit of 256 map entries matches what an 8-bit index can
// address.
void TgaTest::headerRules_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<bool>("supported");

    QTest::newRow("colour-mapped, 24-bit entries, 256 of them")
            << tgaHeader(colorMapped(1, 1, 256)) << true;
    QTest::newRow("colour-mapped, 257 entries") << tgaHeader(colorMapped(1, 1, 257)) << false;
    for (quint8 depth : { 16, 32 }) {
        Header h = colorMapped(1, 1, 2);
        h.colorMapDepth = depth;
        QTest::addRow("colour-mapped, %d-bit entries", depth) << tgaHeader(h) << false;
    }
    Header noMap = colorMapped(1, 1, 2);
    noMap.colorMapType = 0;
    QTest::newRow("colour-mapped without a colour map") << tgaHeader(noMap) << false;
    Header trueWithMap = trueColor(1, 1, 24, 0x20);
    trueWithMap.colorMapType = 1;
    QTest::newRow("true colour with a colour map type") << tgaHeader(trueWithMap) << false;
    Header firstIndex = trueColor(1, 1, 24, 0x20);
    firstIndex.colorMapIndex = 1;
    QTest::newRow("true colour with a first index") << tgaHeader(firstIndex) << false;
    Header entrySize = grey(1, 1, 8);
    entrySize.colorMapDepth = 24;
    QTest::newRow("grey with a colour map entry size") << tgaHeader(entrySize) << false;
    for (quint8 type : { 0, 4, 8, 12, 32 }) {
        Header h = trueColor(1, 1, 24, 0x20);
        h.imageType = type;
        QTest::addRow("image type %d", type) << tgaHeader(h) << false;
    }
    QTest::newRow("width 0") << tgaHeader(trueColor(0, 1, 24, 0x20)) << false;
    QTest::newRow("height 0") << tgaHeader(trueColor(1, 0, 24, 0x20)) << false;
    QTest::newRow("pixel size 15") << tgaHeader(trueColor(1, 1, 15, 0x20)) << false;
    QTest::newRow("pixel size 32, run-length")
            << tgaHeader(trueColor(1, 1, 32, 0x28, true)) << true;
    // Only the header is judged here. headerRules() calls read() for refused rows only, so this
    // row does not try to decode a picture of more than four billion pixels.
    QTest::newRow("largest size") << tgaHeader(trueColor(65535, 65535, 16, 0x20)) << true;
    QTest::newRow("17 bytes") << tgaHeader(trueColor(1, 1, 24, 0x20)).left(17) << false;
}

// One validity rule for the probe, the options and read().
void TgaTest::headerRules()
{
    QFETCH(QByteArray, header);
    QFETCH(bool, supported);
    // A full header gets four bytes of body. The 17-byte case must stay short, because padding it
    // would complete the header and hide what the row tests.
    QByteArray bytes = header.size() == 18 ? header + QByteArray(4, '\x01') : header;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "tga");
    QCOMPARE(reader.canRead(), supported);
    QCOMPARE(reader.size().isValid(), supported);
    // Probing and asking for the size must leave the device where it was, so that another handler
    // or a later read() still starts at the header.
    QCOMPARE(buffer.pos(), qint64(0));
    if (!supported)
        QVERIFY(reader.read().isNull());
}

// 0x29 declares 9 alpha bits. Such a header passes the probe but has no matching QImage format, so
// the failure comes only when read() allocates the picture. The body holds all 3 * 2 * 4 = 24
// bytes, which rules out missing data as the cause.
void TgaTest::alphaBitsAboveEightFailAtAllocation()
{
    QByteArray bytes = tgaHeader(trueColor(3, 2, 32, 0x29)) + QByteArray(24, '\x01');
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    const auto handler = createHandler("tga", &buffer, "tga");
    QVERIFY(handler->canRead());
    QCOMPARE(handler->option(QImageIOHandler::ImageFormat).value<QImage::Format>(),
             QImage::Format_Invalid);
    // A small image that differs from the file's size shows that a failed read() leaves the
    // caller's image in place.
    QImage image(1, 1, QImage::Format_Mono);
    // The expected message must be announced before the call that prints it, and the test fails if
    // it does not appear.
    QTest::ignoreMessage(QtWarningMsg, "Failed to allocate image, invalid dimensions? QSize(3, 2)");
    QVERIFY(!handler->read(&image));
    QCOMPARE(image.size(), QSize(1, 1));
}

// Each file is 2 by 2 pixels but stores only the first one. Missing bytes count as zero, and what
// zero means depends on the layout: map entry 0, transparent black, or opaque black when there is
// no alpha.
void TgaTest::truncatedUncompressedLoads_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QRgb>("missing");
    QTest::newRow("colour-mapped takes entry 0") << tgaHeader(colorMapped(2, 2, 2))
                    + hex("030201"
                          "0a0b0c")
                    + hex("01") << QRgb(0xff010203);
    QTest::newRow("32 bit with alpha is transparent black")
            << tgaHeader(trueColor(2, 2, 32, 0x28)) + hex("01020304") << QRgb(0);
    QTest::newRow("24 bit is opaque black")
            << tgaHeader(trueColor(2, 2, 24, 0x20)) + hex("010203") << QRgb(0xff000000);
}

void TgaTest::truncatedUncompressedLoads()
{
    QFETCH(QByteArray, file);
    QFETCH(QRgb, missing);
    const QImage image = readImage(file, "tga");
    QCOMPARE(image.size(), QSize(2, 2));
    QCOMPARE(image.pixel(1, 0), missing);
    QCOMPARE(image.pixel(1, 1), missing);
    // The stored pixel must differ from the filler, which shows that the data present was decoded
    // and not replaced.
    QVERIFY(image.pixel(0, 0) != missing);
}

// The image holds four pixels, so packet counts must add up to exactly four. In the second row 82
// gives three and 81 gives two, five in all, and the file is refused instead of being clipped.
void TgaTest::runLengthMustFillExactly_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QRgb>("lastPixel");
    const QByteArray header = tgaHeader(trueColor(2, 2, 24, 0x20, true));
    QTest::newRow("exact") << header + hex("83010203") << true << QRgb(0xff030201);
    QTest::newRow("last packet past the image") << header
                    + hex("82010203"
                          "81040506") << false << QRgb();
    QTest::newRow("single packet past the image") << header + hex("84010203") << false << QRgb();
    QTest::newRow("ends before the image is full") << header + hex("82010203") << false << QRgb();
    // The counts are right, 3 + 1, but the literal has only its blue byte ff. Green and red read
    // as zero, giving 0xff0000ff. Missing pixel bytes are tolerated, while a missing packet is
    // not.
    QTest::newRow("last literal short of bytes reads zeros") << header
                    + hex("82010203"
                          "00ff") << true << QRgb(0xff0000ff);
    QTest::newRow("header only") << header << false << QRgb();
}

void TgaTest::runLengthMustFillExactly()
{
    QFETCH(QByteArray, file);
    QFETCH(bool, valid);
    QFETCH(QRgb, lastPixel);
    const QImage image = readImage(file, "tga");
    QCOMPARE(!image.isNull(), valid);
    if (valid)
        QCOMPARE(image.pixel(1, 1), lastPixel);
}

// At 32 bits per pixel these dimensions need about 17 GB, against 4096 bytes of data. In the
// run-length row each packet of five 0xff bytes stands for 128 pixels, so even the best case
// reaches only about 105,000 pixels. The colour-mapped row has an empty map, so its whole body is
// indexes.
void TgaTest::hugeHeaderOnLittleData_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::newRow("uncompressed") << tgaHeader(trueColor(65535, 65535, 32, 0x28))
                    + QByteArray(4096, '\x55');
    QTest::newRow("run-length") << tgaHeader(trueColor(65535, 65535, 32, 0x28, true))
                    + QByteArray(4096, '\xff');
    QTest::newRow("colour-mapped")
            << tgaHeader(colorMapped(65535, 65535, 0)) + QByteArray(4096, '\x01');
}

// Refused without allocating the picture, even without an allocation limit.
void TgaTest::hugeHeaderOnLittleData()
{
    QFETCH(QByteArray, file);
    // The limit is shared by the whole process, and 0 switches it off. It is restored before the
    // check because a failing QVERIFY returns at once and would leave later tests without a limit.
    const int previous = QImageReader::allocationLimit();
    QImageReader::setAllocationLimit(0);
    const QImage image = readImage(file, "tga");
    QImageReader::setAllocationLimit(previous);
    QVERIFY(image.isNull());
}

// Checks what a handler reports before any decoding: its options, a probe that can be repeated,
// and a device position that does not move.
void TgaTest::optionsAndProbe()
{
    QByteArray bytes = writeImage(varied(7, 5, true, 1), "tga");
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    const auto handler = createHandler("tga", &buffer, "TGA");
    QVERIFY(handler->supportsOption(QImageIOHandler::Size));
    QVERIFY(handler->supportsOption(QImageIOHandler::ImageFormat));
    QVERIFY(!handler->supportsOption(QImageIOHandler::Description));
    QCOMPARE(handler->option(QImageIOHandler::Size).toSize(), QSize(7, 5));
    QCOMPARE(handler->option(QImageIOHandler::ImageFormat).value<QImage::Format>(),
             QImage::Format_ARGB32);
    QVERIFY(!handler->option(QImageIOHandler::Description).isValid());
    QCOMPARE(buffer.pos(), qint64(0));
    // Reading options leaves the format name as it was given, in capitals. Only a successful
    // canRead() changes it to "tga", as the check after the two probes shows, and a refused probe
    // leaves it alone.
    QCOMPARE(handler->format(), QByteArray("TGA"));
    QVERIFY(handler->canRead());
    QVERIFY(handler->canRead());
    QCOMPARE(buffer.pos(), qint64(0));
    QCOMPARE(handler->format(), QByteArray("tga"));

    // Read as a header, the third byte of this text, the letter i, would be image type 0x69, which
    // is not a supported type.
    QByteArray garbage("this is plain text, not a picture");
    QBuffer garbageBuffer(&garbage);
    garbageBuffer.open(QIODevice::ReadOnly);
    const auto refused = createHandler("tga", &garbageBuffer, "TGA");
    QVERIFY(!refused->canRead());
    QCOMPARE(refused->format(), QByteArray("TGA"));
    QVERIFY(!refused->option(QImageIOHandler::Size).isValid());

    const auto noDevice = createHandler("tga", nullptr, "tga");
    QTest::ignoreMessage(QtWarningMsg, "TGAHandler::canRead() called with no device");
    QVERIFY(!noDevice->canRead());
    QVERIFY(!noDevice->option(QImageIOHandler::Size).isValid());
}

// Puts five bytes before the picture and four after it, so the handler must work from the current
// position and stop at the end of the pixels. On a sequential device it cannot seek back either,
// so what canRead() and the size option look at must still be available to read().
void TgaTest::sequentialDevice()
{
    const QImage source = varied(9, 4, false, 2);
    QByteArray bytes = QByteArray(5, 'x') + writeImage(source, "tga") + "tail";
    SequentialDevice buffer(bytes);
    buffer.read(5);
    const auto handler = createHandler("tga", &buffer, "tga");
    QVERIFY(handler->canRead());
    QCOMPARE(handler->option(QImageIOHandler::Size).toSize(), QSize(9, 4));
    QImage image;
    QVERIFY(handler->read(&image));
    QVERIFY(sameArgbPixels(image, source));

    // A random-access device positioned inside a larger buffer.
    QBuffer offset(&bytes);
    offset.open(QIODevice::ReadOnly);
    offset.seek(5);
    QImageReader reader(&offset, "tga");
    QVERIFY(sameArgbPixels(reader.read(), source));
}

// Pins the complete output: an 18-byte header and then uncompressed pixels, top row first. In the
// header, 18 20 at the end means 24 bits without alpha and 20 28 means 32 bits with 8 alpha bits.
void TgaTest::writesExactBytes_data()
{
    QTest::addColumn<QImage>("image");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("opaque: 24 bit, top row first") << pixels(
            QImage::Format_RGB32, { { 0xff102030, 0xff405060 }, { 0xff708090, 0xffa0b0c0 } })
                                                   << hex("000002000000000000000000020002001820")
                    + hex("302010"
                          "605040"
                          "908070"
                          "c0b0a0");
    QTest::newRow("alpha: 32 bit, 8 alpha bits")
            << pixels(QImage::Format_ARGB32, { { 0x80102030 } })
            << hex("000002000000000000000000010001002028") + hex("30201080");
    // Premultiplied, this pixel is held as about 0x80800000. The file must contain full red again,
    // 00 00 ff 80, because TGA readers take the colour as independent of alpha.
    QTest::newRow("premultiplied is written straight")
            << pixels(QImage::Format_ARGB32, { { 0x80ff0000 } })
                       .convertToFormat(QImage::Format_ARGB32_Premultiplied)
            << hex("000002000000000000000000010001002028") + hex("0000ff80");
    QTest::newRow("indexed without alpha")
            << pixels(QImage::Format_RGB32, { { 0xff0000ff } })
                       .convertToFormat(QImage::Format_Indexed8)
            << hex("000002000000000000000000010001001820") + hex("ff0000");
}

void TgaTest::writesExactBytes()
{
    QFETCH(QImage, image);
    QFETCH(QByteArray, bytes);
    // Hexadecimal text lets a mismatch show the differing bytes, which raw binary would not.
    QCOMPARE(writeImage(image, "tga").toHex(), bytes.toHex());
}

void TgaTest::roundTrip_data()
{
    QTest::addColumn<QImage>("image");
    QTest::newRow("rgb") << varied(67, 31, false, 3);
    QTest::newRow("argb") << varied(31, 67, true, 4);
    QTest::newRow("grey") << varied(20, 10, false, 5).convertToFormat(QImage::Format_Grayscale8);
    QTest::newRow("rgb16") << varied(20, 10, false, 6).convertToFormat(QImage::Format_RGB16);
    QTest::newRow("one pixel") << varied(1, 1, true, 7);
    // 65535 is the largest width the 16-bit header field can hold. writerRefuses() tries the next
    // value up.
    QTest::newRow("widest") << varied(65535, 1, false, 8);
}

void TgaTest::roundTrip()
{
    QFETCH(QImage, image);
    const QByteArray bytes = writeImage(image, "tga");
    QVERIFY(!bytes.isEmpty());
    const QImage back = readImage(bytes, "tga");
    // The writer stores only 24-bit or 32-bit true colour, so grey and 16-bit sources come back as
    // RGB32. Pixel values survive, the original format does not.
    QCOMPARE(back.format(), image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    QVERIFY(sameArgbPixels(back, image));
}

void TgaTest::writerRefuses()
{
    // 65536 does not fit the 16-bit size field and would be stored as 0. The refusal must come
    // before the first byte is written, so that no partial file is left on the device.
    for (const QSize size : { QSize(65536, 1), QSize(1, 65536) }) {
        QImage tooBig(size, QImage::Format_RGB32);
        tooBig.fill(Qt::red);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        const auto handler = createHandler("tga", &buffer, "tga");
        QVERIFY(!handler->write(tooBig));
        QVERIFY(bytes.isEmpty());
    }

    // The image itself is fine here, so the refusal can come only from the device, whose write
    // error must reach the caller as a false result.
    FailingDevice failing;
    failing.open(QIODevice::WriteOnly);
    QVERIFY(!createHandler("tga", &failing, "tga")->write(varied(4, 4, false, 9)));

    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QTest::ignoreMessage(QtDebugMsg, "TGAHandler::write: image conversion to 32 bits failed!");
    QVERIFY(!createHandler("tga", &buffer, "tga")->write(QImage()));
}

// Every prefix of valid files and files with bytes changed must fail or load
// without a crash or a sanitizer report.
void TgaTest::corruptedFilesFailCleanly()
{
    QList<QByteArray> files = { writeImage(varied(13, 9, true, 11), "tga"),
                                tgaHeader(colorMapped(4, 4, 3, true)) + hex("010203040506070809")
                                        + hex("83018502"
                                              "0700"
                                              "0102"
                                              "8700"),
                                tgaHeader(trueColor(5, 3, 16, 0x10, true))
                                        + hex("84ff7f"
                                              "0000"
                                              "01"
                                              "11223344"
                                              "88aabb"
                                              "00ffff") };
    // Damaged files can trigger many warnings. This object stays alive to the end of the function,
    // so it covers all the reads below.
    const QuietMessages quiet;
    // A fixed seed makes the same damage on each run, so a crash can be reproduced.
    QRandomGenerator random(12);
    for (const QByteArray &file : files) {
        // The result is ignored on purpose: some prefixes load, since missing uncompressed pixels
        // read as zero, and others fail. What matters is that the call returns.
        for (qsizetype cut = 0; cut < file.size(); ++cut)
            readImage(file.left(cut), "tga");
        for (int round = 0; round < 300; ++round) {
            QByteArray damaged = file;
            // Up to three bytes change per round, as the same position can be drawn twice or
            // receive the value it already had. Header, colour map and packets are equally
            // exposed, because positions come from the whole file.
            for (int i = 0; i < 3; ++i)
                damaged[qsizetype(random.bounded(int(damaged.size())))] = char(random.bounded(256));
            readImage(damaged, "tga");
            readImage(damaged, "");
        }
    }
}

// Layouts written by an external tool, with the tool's arguments.
void TgaTest::externalTools_data()
{
    QTest::addColumn<QImage>("image");
    QTest::addColumn<QStringList>("arguments");
    const QImage opaque = varied(37, 23, false, 13);
    const QImage alpha = varied(23, 37, true, 14);
    for (const char *orientation : { "TopLeft", "BottomLeft" }) {
        for (const char *compression : { "None", "RLE" }) {
            const QString suffix = QString(", %1, %2").arg(orientation, compression);
            QTest::newRow(qPrintable("rgb" + suffix))
                    << opaque << QStringList{ "TrueColor", compression, orientation };
            QTest::newRow(qPrintable("rgba" + suffix))
                    << alpha << QStringList{ "TrueColorAlpha", compression, orientation };
            QTest::newRow(qPrintable("grey" + suffix))
                    << opaque << QStringList{ "Grayscale", compression, orientation };
            QTest::newRow(qPrintable("palette" + suffix))
                    << opaque << QStringList{ "Palette", compression, orientation };
        }
    }
}

// Fills the table for pillowReadsOurs_data() as well, so both tools are given the same two
// pictures.
void TgaTest::imageMagickReadsOurs_data()
{
    QTest::addColumn<QImage>("image");
    QTest::newRow("rgb") << varied(37, 23, false, 15);
    QTest::newRow("rgba") << varied(23, 37, true, 16);
}

// Checks the writer against an independent decoder: a mistake that our reader and writer share
// would pass roundTrip() but not this.
void TgaTest::imageMagickReadsOurs()
{
    QFETCH(QImage, image);
    const QString convert = imageMagick();
    if (convert.isEmpty())
        QSKIP("ImageMagick (Debian package imagemagick) is not installed");
    QTemporaryDir dir;
    const QString path = dir.filePath("ours.tga");
    QImageWriter writer(path, "tga");
    QVERIFY(writer.write(image));
    QString error;
    // Asking for 8-bit raw RGBA on standard output gives the byte layout fromRgba() needs. A
    // failed run leaves the output empty, and the next check then prints the tool's error.
    const QByteArray rgba =
            toolOutput(convert, { path, "-auto-orient", "-depth", "8", "rgba:-" }, &error);
    QVERIFY2(!rgba.isEmpty(), qPrintable(error));
    QVERIFY(sameArgbPixels(fromRgba(rgba, image.width(), image.height()), image));
}

void TgaTest::oursReadsImageMagick_data()
{
    externalTools_data();
}

// Has the tool write a file from raw pixels, then decodes it both with the tool and with our
// reader. The tool's own decoding is the reference, because turning colours into grey or a palette
// loses information and the source no longer matches.
void TgaTest::oursReadsImageMagick()
{
    QFETCH(QImage, image);
    QFETCH(QStringList, arguments);
    const QString convert = imageMagick();
    if (convert.isEmpty())
        QSKIP("ImageMagick (Debian package imagemagick) is not installed");
    QTemporaryDir dir;
    const QString raw = dir.filePath("in.rgba");
    const QString path = dir.filePath("theirs.tga");
    QFile file(raw);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(toRgba(image));
    // Closing flushes the raw pixels to disk before the other process opens the file.
    file.close();
    const QString size = QString("%1x%2").arg(image.width()).arg(image.height());
    QString error;
    // Raw RGBA has no header, so size and depth must come before the input name. The options after
    // it apply to the file being written.
    toolOutput(convert,
               { "-size", size, "-depth", "8", "rgba:" + raw, "-orient", arguments[2], "-type",
                 arguments[0], "-compress", arguments[1], path },
               &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // ImageMagick stores its rows in memory order and only marks the
    // orientation, so its own decoding is compared after -auto-orient.
    const QImage theirs =
            fromRgba(toolOutput(convert, { path, "-auto-orient", "-depth", "8", "rgba:-" }, &error),
                     image.width(), image.height());
    QVERIFY2(!theirs.isNull(), qPrintable(error));
    QImageReader reader(path, "tga");
    const QImage ours = reader.read();
    QVERIFY2(!ours.isNull(), qPrintable(reader.errorString()));
    QVERIFY(sameArgbPixels(ours, theirs));
    // Only true colour keeps the source pixels unchanged. Bottom-left files are left out because
    // their rows keep the source order under a flipped orientation mark, so they decode upside
    // down relative to the source.
    if (arguments[0].startsWith("TrueColor") && arguments[2] == "TopLeft")
        QVERIFY(sameArgbPixels(ours, image));
}

void TgaTest::pillowReadsOurs_data()
{
    imageMagickReadsOurs_data();
}

void TgaTest::pillowReadsOurs()
{
    QFETCH(QImage, image);
    if (pillowPython().isEmpty())
        QSKIP("Pillow (python3-pil for /usr/bin/python3) is not installed");
    QTemporaryDir dir;
    const QString path = dir.filePath("ours.tga");
    QImageWriter writer(path, "tga");
    QVERIFY(writer.write(image));
    QString error;
    // Because the script is passed with -c, the path after it arrives as sys.argv[1].
    const QByteArray rgba = toolOutput("/usr/bin/python3", { "-c", PillowDecode, path }, &error);
    QVERIFY2(!rgba.isEmpty(), qPrintable(error));
    QVERIFY(sameArgbPixels(fromRgba(rgba, image.width(), image.height()), image));
}

// The list holds the mode, the compression and the orientation. Here -1 stores the bottom row
// first and 1 the top row first. Each mode is tried with both orientations and with and without
// run-length packets.
void TgaTest::oursReadsPillow_data()
{
    QTest::addColumn<QImage>("image");
    QTest::addColumn<QStringList>("arguments");
    const QImage opaque = varied(37, 23, false, 17);
    const QImage alpha = varied(23, 37, true, 18);
    for (const char *compression : { "", "tga_rle" }) {
        for (const char *orientation : { "-1", "1" }) {
            const QString suffix = QString(", %1, %2")
                                           .arg(*compression ? "run-length" : "uncompressed",
                                                QString(orientation) == "1" ? "top row first"
                                                                            : "bottom row first");
            QTest::newRow(qPrintable("RGB" + suffix))
                    << opaque << QStringList{ "RGB", compression, orientation };
            QTest::newRow(qPrintable("RGBA" + suffix))
                    << alpha << QStringList{ "RGBA", compression, orientation };
            QTest::newRow(qPrintable("L" + suffix))
                    << opaque << QStringList{ "L", compression, orientation };
            QTest::newRow(qPrintable("P" + suffix))
                    << opaque << QStringList{ "P", compression, orientation };
            QTest::newRow(qPrintable("LA" + suffix))
                    << alpha << QStringList{ "LA", compression, orientation };
        }
    }
}

void TgaTest::oursReadsPillow()
{
    QFETCH(QImage, image);
    QFETCH(QStringList, arguments);
    if (pillowPython().isEmpty())
        QSKIP("Pillow (python3-pil for /usr/bin/python3) is not installed");
    QTemporaryDir dir;
    const QString raw = dir.filePath("in.rgba");
    const QString path = dir.filePath("theirs.tga");
    QFile file(raw);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(toRgba(image));
    file.close();
    QString error;
    // The output path goes between the compression and the orientation, because PillowEncode reads
    // it as argument 6 and the orientation as argument 7.
    toolOutput("/usr/bin/python3",
               { "-c", PillowEncode, raw, QString::number(image.width()),
                 QString::number(image.height()), arguments[0], arguments[1], path, arguments[2] },
               &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const QImage theirs =
            fromRgba(toolOutput("/usr/bin/python3", { "-c", PillowDecode, path }, &error),
                     image.width(), image.height());
    QVERIFY2(!theirs.isNull(), qPrintable(error));
    QImageReader reader(path, "tga");
    const QImage ours = reader.read();
    QVERIFY2(!ours.isNull(), qPrintable(reader.errorString()));
    QVERIFY(sameArgbPixels(ours, theirs));
    // This covers RGB and RGBA, which keep the source pixels. L, LA and P change the colours, so
    // for them only the tool's own decoding is a fair reference. Both orientations are included,
    // since Pillow reorders the rows to match the mark it writes.
    if (arguments[0].startsWith("RGB"))
        QVERIFY(sameArgbPixels(ours, image));
}

// Builds large files for the comparison between thread counts. The readable column gives the
// expected outcome, which differs for cut files: uncompressed data may end early, run-length data
// may not.
void TgaTest::threadsGiveTheSameResult_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("readable");
    // Odd sizes just over a megapixel, so that rows are shared out over threads.
    const QImage opaque = varied(1031, 1029, false, 7);
    const QImage alpha = varied(1029, 1031, true, 8);
    QByteArray plain = writeImage(opaque, "tga");
    // Byte 17 is the descriptor. Changing it alone leaves the pixel bytes as written, so the
    // picture turns upside down, which does no harm because the source picture is not the
    // reference here.
    plain[17] = char(0x00); // bottom row first
    QTest::newRow("24 bit, bottom row first") << plain << true;
    QTest::newRow("24 bit, cut short") << plain.left(plain.size() / 2) << true;
    QByteArray mirrored = writeImage(alpha, "tga");
    // 0x38 combines top row first, right to left and 8 alpha bits. The alpha bits must stay, or
    // the fourth byte of each pixel would be ignored.
    mirrored[17] = char(0x38); // right to left
    QTest::newRow("32 bit, right to left") << mirrored << true;

    // Run-length: a repeat packet for every run of two or more, literals between.
    const auto runLength = [](const QImage &image) {
        Header h = trueColor(quint16(image.width()), quint16(image.height()), 32, 0x28, true);
        QByteArray bytes = tgaHeader(h);
        for (int y = 0; y < image.height(); ++y) {
            const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
            for (int x = 0; x < image.width();) {
                int run = 1;
                while (x + run < image.width() && run < 128 && line[x + run] == line[x])
                    ++run;
                if (run == 1) {
                    bytes += char(0);
                    // Copies the QRgb as it lies in memory, which on a little-endian machine is
                    // blue, green, red, alpha, the order the file uses.
                    bytes.append(reinterpret_cast<const char *>(line + x), 4);
                } else {
                    // A flat block of six pixels gives 0x80 | 5 = 0x85 followed by one pixel, five
                    // bytes instead of 24.
                    bytes += char(0x80 | (run - 1));
                    bytes.append(reinterpret_cast<const char *>(line + x), 4);
                }
                x += run;
            }
        }
        return bytes;
    };
    const QByteArray rle = runLength(alpha);
    QTest::newRow("run-length 32 bit") << rle << true;
    // Two thirds of the packets cannot fill the image, so the read must fail with several threads
    // just as it does with one.
    QTest::newRow("run-length, cut short") << rle.left(rle.size() * 2 / 3) << false;
}

void TgaTest::threadsGiveTheSameResult()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, readable);
    // The single-thread result is checked against the expected outcome first. Without this, a
    // reader that failed in the same way at each thread count would still look consistent.
    QCOMPARE(readWithThreads(bytes, "tga", "1", false).ok, readable);
    compareThreadedReads(bytes, "tga");
}

// Supplies main() and runs the class. Because the Q_OBJECT class is defined in this source file,
// the moc output has to be included after it, or its meta-object code would be missing at link
// time.
QTEST_MAIN(TgaTest)
#include "tst_tga.moc"
