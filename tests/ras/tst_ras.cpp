// Sun raster reading through the plug-in: every depth and type, colour maps,
// byte runs that cross rows, row padding, damaged files, and files written by
// ImageMagick and GIMP.

#include "testsupport.h"

#include <QBuffer>
#include <QDataStream>
#include <QImageReader>
#include <QTemporaryDir>
#include <QTest>

using namespace testsupport;

namespace {

// Casting to char keeps the low eight bits, so values such as 0xFF can be listed as plain ints
// without narrowing errors in the initializer list.
QByteArray bytesOf(std::initializer_list<int> values)
{
    QByteArray bytes;
    for (int value : values)
        bytes += char(value);
    return bytes;
}

// Builds a file from a 32-byte header of eight 32-bit fields, then the colour map, then the pixel
// data. The two length fields come from the arrays actually passed, so a test that needs a header
// which disagrees with its contents must patch the bytes afterwards, as failures_data() does. Row
// padding and run encoding are the caller's job.
QByteArray rasFile(quint32 width, quint32 height, quint32 depth, quint32 type, quint32 mapType,
                   const QByteArray &map, const QByteArray &data)
{
    QByteArray bytes;
    // QDataStream writes big-endian by default, which is the byte order of the Sun raster header,
    // so no byte order is set here.
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream << quint32(0x59A66A95) << width << height << depth << quint32(data.size()) << type
           << mapType << quint32(map.size());
    return bytes + map + data;
}

// Lists the pixels row by row from the top left. QImage::pixel() looks indexed and mono pixels up
// in the colour table, so expectations can be written as colours whatever the image format is.
QList<QRgb> pixelsOf(const QImage &image)
{
    QList<QRgb> pixels;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            pixels.append(image.pixel(x, y));
    return pixels;
}

} // namespace

// Qt Test runs the private slots as tests and pairs each one with the slot of the same name ending
// in _data, which supplies its rows. A renamed test must therefore keep its _data partner in step.
class RasTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this once before the first test, so the plug-in setup is in place before an
    // image is read.
    void initTestCase() { useBuiltPluginsOnly(); }
    void pixels_data();
    void pixels();
    void colorMap();
    void byteRuns_data();
    void byteRuns();
    void probe();
    void failures_data();
    void failures();
    void pillowAgreesOnGrey();
    void toolFiles_data();
    void toolFiles();
    void corruptedFilesFailCleanly();
    void threadsGiveTheSameResult_data();
    void threadsGiveTheSameResult();
};

// Each row holds a complete file, the image format the reader must choose, and the colours in the
// order pixelsOf() returns them.
void RasTest::pixels_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QImage::Format>("format");
    QTest::addColumn<QList<QRgb>>("expected");

    const QRgb black = 0xFF000000;
    const QRgb white = 0xFFFFFFFF;
    // Width 10 has rows of 2 bytes; set bits are black.
    QTest::newRow("1-bit, width 10")
            << rasFile(10, 2, 1, 1, 0, {}, bytesOf({ 0xA0, 0x40, 0x00, 0xC0 }))
            << QImage::Format_Mono
            << QList<QRgb>{ black, white, black, white, white, white, white, white, white, black,
                            white, white, white, white, white, white, white, white, black, black };
    // Width 17 needs 3 bytes, padded to 4.
    QList<QRgb> wide(34, white);
    // With 17 pixels per row, index 16 is the last pixel of row 0 and index 17 the first of row 1.
    // Both come from a 0x80 byte: the third byte of the first row and the first byte of the
    // second. The 0x55 padding would show up as stray black pixels if it were taken for data.
    wide[16] = black;
    wide[17] = black;
    QTest::newRow("1-bit, width 17")
            << rasFile(17, 2, 1, 1, 0, {}, bytesOf({ 0, 0, 0x80, 0x55, 0x80, 0, 0, 0x55 }))
            << QImage::Format_Mono << wide;
    // Three grey bytes are padded to four. The 0x99 filler must not appear, and a reader that
    // failed to skip it would start row 1 one byte early.
    QTest::newRow("8-bit grey, odd width")
            << rasFile(3, 2, 8, 1, 0, {}, bytesOf({ 0, 0x40, 0xFF, 0x99, 0x10, 0x20, 0x30, 0x99 }))
            << QImage::Format_Grayscale8 << QList<QRgb>{ 0xFF000000, 0xFF404040, 0xFFFFFFFF,
                                                         0xFF101010, 0xFF202020, 0xFF303030 };
    // The one pixel takes three bytes and a padding byte. 0xFF comes first and is blue in type 1,
    // while the same bytes in type 3 give red in the next row.
    QTest::newRow("24-bit standard is BGR")
            << rasFile(1, 1, 24, 1, 0, {}, bytesOf({ 0xFF, 0, 0, 0 })) << QImage::Format_RGB32
            << QList<QRgb>{ 0xFF0000FF };
    QTest::newRow("24-bit RGB order") << rasFile(1, 1, 24, 3, 0, {}, bytesOf({ 0xFF, 0, 0, 0 }))
                                      << QImage::Format_RGB32 << QList<QRgb>{ 0xFFFF0000 };
    // Six bytes are already an even row length, so no padding follows. Bytes 1, 2, 3 become
    // 0xFF030201.
    QTest::newRow("24-bit, two pixels")
            << rasFile(2, 1, 24, 1, 0, {}, bytesOf({ 1, 2, 3, 4, 5, 6 })) << QImage::Format_RGB32
            << QList<QRgb>{ 0xFF030201, 0xFF060504 };
    QTest::newRow("32-bit standard, first byte ignored")
            << rasFile(1, 1, 32, 1, 0, {}, bytesOf({ 0x7F, 0xFF, 0, 0 })) << QImage::Format_RGB32
            << QList<QRgb>{ 0xFF0000FF };
    QTest::newRow("32-bit RGB order")
            << rasFile(2, 1, 32, 3, 0, {}, bytesOf({ 0x7F, 0xFF, 0, 0, 0, 1, 2, 3 }))
            << QImage::Format_RGB32 << QList<QRgb>{ 0xFFFF0000, 0xFF010203 };
    // The map stores reds 10 20, greens 30 40 and blues 50 60, so entry 0 is 0x103050 and entry 1
    // is 0x204060. Data 0xC1 0x40 gives the indices 1 1 0 0 0 0 0 1 0 1. With a map, the set bits
    // are indices rather than black, and the result is Indexed8 instead of Mono.
    QTest::newRow("1-bit with a colour map")
            << rasFile(10, 1, 1, 1, 1, bytesOf({ 0x10, 0x20, 0x30, 0x40, 0x50, 0x60 }),
                       bytesOf({ 0xC1, 0x40 }))
            << QImage::Format_Indexed8
            << QList<QRgb>{ 0xFF204060, 0xFF204060, 0xFF103050, 0xFF103050, 0xFF103050,
                            0xFF103050, 0xFF103050, 0xFF204060, 0xFF103050, 0xFF204060 };
}

void RasTest::pixels()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QImage::Format, format);
    QFETCH(QList<QRgb>, expected);
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    QCOMPARE(reader.format(), QByteArray("ras"));
    // The format is asked for before read(), so it has to come from the header alone; the decoded
    // image must then agree with it.
    QCOMPARE(reader.imageFormat(), format);
    const QImage image = reader.read();
    QCOMPARE(image.format(), format);
    QCOMPARE(pixelsOf(image), expected);
}

void RasTest::colorMap()
{
    // Two colours; all reds, then all greens, then all blues.
    const QByteArray map = bytesOf({ 0x11, 0x44, 0x22, 0x55, 0x33, 0x66 });
    // The indices are 1, 0 and 200, followed by a padding byte. Index 200 lies beyond the two
    // colours in the map.
    const QImage image = readImage(rasFile(3, 1, 8, 1, 1, map, bytesOf({ 1, 0, 200, 0 })), "ras");
    QCOMPARE(image.format(), QImage::Format_Indexed8);
    // The table is filled up to 256 entries with white, so any 8-bit index in a file has a colour.
    QCOMPARE(image.colorCount(), 256);
    QCOMPARE(image.color(0), 0xFF112233u);
    QCOMPARE(image.color(1), 0xFF445566u);
    for (int i = 2; i < 256; ++i)
        QCOMPARE(image.color(i), 0xFFFFFFFFu);
    QCOMPARE(pixelsOf(image), (QList<QRgb>{ 0xFF445566, 0xFF112233, 0xFFFFFFFF }));
}

// Byte 0x80 starts an escape: 0x80 n v stands for n + 1 copies of v, and 0x80 0 for a single 0x80.
// Each decoded value is eight bytes, the two rows of four that byteRuns() reads.
void RasTest::byteRuns_data()
{
    QTest::addColumn<QByteArray>("encoded");
    QTest::addColumn<QByteArray>("decoded");
    QTest::newRow("literal bytes")
            << bytesOf({ 1, 2, 3, 4, 5, 6, 7, 8 }) << bytesOf({ 1, 2, 3, 4, 5, 6, 7, 8 });
    QTest::newRow("0x80 0 is one 0x80") << bytesOf({ 0x80, 0, 2, 3, 0x80, 0, 5, 6, 7, 8 })
                                        << bytesOf({ 0x80, 2, 3, 0x80, 5, 6, 7, 8 });
    // Count 5 gives six nines, filling bytes 1 to 6. Row 0 ends after byte 3, so half of the run
    // has to be carried over into row 1.
    QTest::newRow("run across rows")
            << bytesOf({ 1, 0x80, 5, 9, 8 }) << bytesOf({ 1, 9, 9, 9, 9, 9, 9, 8 });
    QTest::newRow("run covering every row")
            << bytesOf({ 0x80, 7, 0x42 }) << QByteArray(8, char(0x42));
    // Decodes to 1 80 7 7 and 5 6 6 80 in hex. Row 0 ends with a run, and the last escape is also
    // the end of the file.
    QTest::newRow("escapes at row ends")
            << bytesOf({ 1, 0x80, 0, 0x80, 1, 7, 5, 0x80, 1, 6, 0x80, 0 })
            << bytesOf({ 1, 0x80, 7, 7, 5, 6, 6, 0x80 });
}

// Two rows of 4 grey bytes; the decoder reads the file in pieces of a row,
// so escapes also straddle those pieces.
void RasTest::byteRuns()
{
    QFETCH(QByteArray, encoded);
    QFETCH(QByteArray, decoded);
    const QImage image = readImage(rasFile(4, 2, 8, 2, 0, {}, encoded), "ras");
    QCOMPARE(image.size(), QSize(4, 2));
    QByteArray rows;
    for (int y = 0; y < 2; ++y)
        rows += QByteArray(reinterpret_cast<const char *>(image.constScanLine(y)), 4);
    // Comparing spaced hex makes a failure show which byte differs.
    QCOMPARE(rows.toHex(' '), decoded.toHex(' '));
}

void RasTest::probe()
{
    const QByteArray bytes = rasFile(2, 2, 8, 1, 0, {}, QByteArray(4, '\1'));
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    // The handler starts with the name "sun" so that the test can tell whether canRead() has
    // changed it: recognised data turns it into "ras", while a refused device leaves it alone.
    const auto handler = createHandler("ras", &buffer, "sun");
    QVERIFY(handler->canRead());
    // Probing must leave the device at the start, since the later read begins from there. The size
    // query below has to keep the same rule.
    QCOMPARE(buffer.pos(), qint64(0));
    QCOMPARE(handler->format(), QByteArray("ras"));
    QCOMPARE(handler->option(QImageIOHandler::Size).toSize(), QSize(2, 2));
    QCOMPARE(buffer.pos(), qint64(0));

    // The same valid bytes are refused when the device is sequential.
    SequentialDevice sequential(bytes);
    const auto refused = createHandler("ras", &sequential, "sun");
    QVERIFY(!refused->canRead());
    QCOMPARE(refused->format(), QByteArray("sun"));

    // Types 0 and 4 lie just outside the types 1 to 3 that the other tests decode.
    for (quint32 type : { 0u, 4u }) {
        QByteArray otherType = rasFile(2, 2, 8, type, 0, {}, QByteArray(4, '\1'));
        QBuffer otherBuffer(&otherType);
        otherBuffer.open(QIODevice::ReadOnly);
        QVERIFY(!createHandler("ras", &otherBuffer, "ras")->canRead());
    }
    // ignoreMessage() also fails the test if the warning never arrives, so this checks the message
    // as well as hiding it.
    QTest::ignoreMessage(QtWarningMsg, "RASHandler::canRead() called with no device");
    QVERIFY(!createHandler("ras", nullptr, "ras")->canRead());
}

// Each row is a file that must not decode, with the warning it should raise. An empty message
// means that the row expects no particular warning.
void RasTest::failures_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("message");
    // Header bytes 28 to 31 hold the map length, high byte first. The patches make it 0x7FFFFFE0,
    // or 2147483616, and adding the 32-byte header gives exactly 2^31.
    QByteArray hugeMap = rasFile(2, 2, 8, 1, 1, {}, QByteArray(4, '\1'));
    hugeMap[31] = char(0xE0);
    hugeMap[28] = char(0x7F);
    hugeMap[29] = char(0xFF);
    hugeMap[30] = char(0xFF);
    QTest::newRow("colour map length over 2^31")
            << hugeMap << "LoadRAS() unsupported image color map length in file header 2147483616";
    // 771 bytes are 257 colours of three bytes, one more than an 8-bit index can reach.
    QTest::newRow("colour map over 768 bytes")
            << rasFile(2, 2, 8, 1, 1, QByteArray(771, '\0'), QByteArray(4, '\1')) << QString();
    // The patched low byte claims a map of six bytes, but three follow.
    QTest::newRow("colour map cut short")
            << rasFile(2, 2, 8, 1, 1, {}, {}).replace(31, 1, "\x06") + "abc" << QString();
    // The width of 0x80000000 at one byte per pixel gives a line of 2147483648 bytes, one more
    // than a signed 32-bit int can hold.
    QTest::newRow("line size over 2^31") << rasFile(0x80000000u, 1, 8, 1, 0, {}, {})
                                         << "LoadRAS() unsupported line size 2147483648";
    QTest::newRow("row cut short") << rasFile(3, 2, 24, 1, 0, {}, QByteArray(17, '\1'))
                                   << "LoadRAS() unable to read line 1 : the seems corrupted!";
    QTest::newRow("byte runs end early")
            << rasFile(4, 2, 8, 2, 0, {}, bytesOf({ 0x80, 4, 1, 0x80 }))
            << "LoadRAS() unable to read line 1 : the seems corrupted!";
    QTest::newRow("colour map with 24 bits")
            << rasFile(1, 1, 24, 1, 1, bytesOf({ 1, 2, 3 }), bytesOf({ 1, 2, 3, 0 }))
            << "LoadRAS() unsupported format! ColorMapType: 1 Type: 1 Depth: 24";
    QTest::newRow("raw colour map type")
            << rasFile(1, 1, 32, 1, 2, {}, bytesOf({ 1, 2, 3, 4 }))
            << "LoadRAS() unsupported format! ColorMapType: 2 Type: 1 Depth: 32";
    QTest::newRow("depth 16") << rasFile(1, 1, 16, 1, 0, {}, bytesOf({ 1, 2 })) << QString();
    QTest::newRow("zero height") << rasFile(1, 0, 8, 1, 0, {}, bytesOf({ 1, 2 })) << QString();
}

void RasTest::failures()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, message);
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    const auto handler = createHandler("ras", &buffer, "ras");
    // The caller's image starts as 1 by 1, so the size check after the failed read shows that it
    // was not replaced.
    QImage image(1, 1, QImage::Format_RGB32);
    // The expected message has to be registered before read() raises it.
    if (!message.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, qPrintable(message));
    QVERIFY(!handler->read(&image));
    QCOMPARE(image.size(), QSize(1, 1));
}

// 8-bit pictures without a colour map are grey levels with 0 as black, as
// Pillow and ImageMagick read them.
void RasTest::pillowAgreesOnGrey()
{
    const QString python = pillowPython(QStringLiteral("PIL.SunImagePlugin"));
    if (python.isEmpty())
        QSKIP("Pillow is not installed for /usr/bin/python3");
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("grey.ras"));
    const QByteArray bytes =
            rasFile(4, 2, 8, 1, 0, {}, bytesOf({ 0, 0x40, 0x80, 0xFF, 1, 2, 3, 4 }));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    // Closing flushes the data to disk before the other process opens the file.
    file.close();
    QByteArray output;
    // The script prints the mode on the first line and the pixels as hex on the second, which is
    // how the output is split below.
    QVERIFY(runTool(python,
                    { "-c",
                      "import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
                      "print(im.mode); print(im.tobytes().hex())",
                      path },
                    &output));
    const QList<QByteArray> lines = output.split('\n');
    QVERIFY(lines.size() >= 2);
    QCOMPARE(lines[0], QByteArray("L"));
    const QImage image = readImage(bytes, "ras");
    QByteArray ours;
    // Copying just width() bytes per row leaves out any padding at the end of a QImage scan line,
    // which Pillow's tobytes() does not have.
    for (int y = 0; y < image.height(); ++y)
        ours += QByteArray(reinterpret_cast<const char *>(image.constScanLine(y)), image.width());
    QCOMPARE(ours.toHex(), lines[1]);
}

// Each row pairs a raster file with the PNG that holds the same picture, and names the format the
// reader should produce for that depth and map.
void RasTest::toolFiles_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QImage::Format>("format");
    QTest::newRow("ImageMagick, 8-bit colour map") << "gradient-8bit-colormap-imagemagick.sun"
                                                   << "gradient.png" << QImage::Format_Indexed8;
    QTest::newRow("ImageMagick, 24-bit RGB") << "noise-24bit-rgb-imagemagick.sun"
                                             << "noise.png" << QImage::Format_RGB32;
    QTest::newRow("ImageMagick, 32-bit RGB") << "gradient-32bit-imagemagick.sun"
                                             << "gradient-alpha.png" << QImage::Format_RGB32;
    QTest::newRow("GIMP, 24-bit byte-encoded") << "noise-24bit-byte-encoded-gimp.ras"
                                               << "noise.png" << QImage::Format_RGB32;
    QTest::newRow("GIMP, 8-bit byte-encoded colour map")
            << "gradient-8bit-byte-encoded-gimp.ras"
            << "gradient.png" << QImage::Format_Indexed8;
    QTest::newRow("GIMP, 1-bit byte-encoded") << "mono-1bit-byte-encoded-gimp.ras"
                                              << "mono.png" << QImage::Format_Mono;
}

void RasTest::toolFiles()
{
    QFETCH(QString, file);
    QFETCH(QString, source);
    QFETCH(QImage::Format, format);
    // Both pictures are converted to RGB32 before comparing, so indexed and mono files can be
    // checked against a PNG of another format, and alpha in the PNG plays no part.
    const QImage expected =
            QImage(fixturePath("ras/data/" + source)).convertToFormat(QImage::Format_RGB32);
    QVERIFY(!expected.isNull());
    const QImage image = readImage(readFixture("ras/data/" + file), "");
    QCOMPARE(image.format(), format);
    QVERIFY(sameArgbPixels(image.convertToFormat(QImage::Format_RGB32), expected));
}

// The read results are ignored because some damaged files may still decode. The test is that the
// decoder returns from each input without crashing or hanging.
void RasTest::corruptedFilesFailCleanly()
{
    const QuietMessages quiet;
    for (const char *name :
         { "gradient-8bit-byte-encoded-gimp.ras", "mono-1bit-byte-encoded-gimp.ras" }) {
        const QByteArray valid = readFixture(QStringLiteral("ras/data/") + name);
        QVERIFY(!valid.isEmpty());
        // Tries each shorter length from the empty file to one byte missing, so the data ends at
        // each point of the header, map and encoded rows.
        for (int length = 0; length < valid.size(); ++length)
            readImage(valid.left(length), "ras");
        for (int offset = 0; offset < valid.size(); ++offset) {
            QByteArray corrupted = valid;
            // Flips the highest and lowest bit of one byte. This turns 0x80 into 0x01 and 0x01
            // into 0x80, so run escapes vanish or appear where the encoder put none.
            corrupted[offset] = char(corrupted[offset] ^ 0x81);
            readImage(corrupted, "ras");
        }
    }
}

// Makes two rows for each pair of type and depth: a whole file that must read, and the same file
// cut in half that must not.
void RasTest::threadsGiveTheSameResult_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("readable");
    constexpr int width = 1031;
    constexpr int height = 1029;
    for (const quint32 type : { 1u, 2u, 3u }) {
        for (const quint32 depth : { 24u, 32u }) {
            // Rows are padded to an even length: 1031 pixels take 3093 bytes at 24 bits, so 3094
            // are stored, while 4124 bytes at 32 bits need no padding.
            const int rowBytes = width * int(depth / 8) + (width * int(depth / 8)) % 2;
            QByteArray rows;
            for (int y = 0; y < height; ++y) {
                // Places stretches of eleven 0x80 bytes among changing values, shifting them every
                // five rows. In type 2 each of these bytes needs an escape, so escapes fall at
                // many different positions in the encoded data.
                for (int i = 0; i < rowBytes; ++i)
                    rows += char((i / 11 + y / 5) % 4 == 0 ? 0x80 : (i * 7 + y * 3) & 0xFF);
            }
            QByteArray data;
            if (type == 2) {
                // 0x80 0 is one 0x80; runs of 0x80 n v for everything else in groups of 8.
                for (qsizetype i = 0; i < rows.size(); ++i) {
                    if (rows[i] == char(0x80)) {
                        // The length is passed explicitly because the second byte is zero and
                        // would otherwise end the string.
                        data += QByteArray("\x80\x00", 2);
                    } else if (i % 16 == 0 && i + 8 <= rows.size()) {
                        // Runs start where i is a multiple of 16 and the byte is not 0x80; count 7
                        // means eight copies. In row 0, byte 16 is 0x70, so 80 07 70 covers bytes
                        // 16 to 23. The position counts through all rows together, so a run can
                        // cross a row end.
                        data += QByteArray("\x80\x07", 2) + rows[i];
                        for (int k = 1; k < 8; ++k)
                            rows[i + k] = rows[i];
                        // With the loop's own increment, this moves past the eight bytes the run
                        // covers.
                        i += 7;
                    } else {
                        data += rows[i];
                    }
                }
            } else {
                data = rows;
            }
            QByteArray header;
            QDataStream stream(&header, QIODevice::WriteOnly);
            // The length field is the size of the encoded data, which for type 2 differs from the
            // size of the rows. The last two zeros mean no colour map.
            stream << quint32(0x59A66A95) << quint32(width) << quint32(height) << depth
                   << quint32(data.size()) << type << quint32(0) << quint32(0);
            const QByteArray name =
                    "type " + QByteArray::number(type) + ", " + QByteArray::number(depth) + " bits";
            QTest::newRow(name.constData()) << header + data << true;
            // Half of the file still contains the full header, so the failure comes from missing
            // rows and not from an unreadable header.
            QTest::newRow((name + ", cut short").constData())
                    << (header + data).left((header.size() + data.size()) / 2) << false;
        }
    }
}

void RasTest::threadsGiveTheSameResult()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, readable);
    // The expected outcome is checked first, so that reads which merely agree with each other on a
    // wrong result do not pass.
    QCOMPARE(readWithThreads(bytes, "ras", "1", false).ok, readable);
    compareThreadedReads(bytes, "ras");
}

// Supplies main() and runs the tests. The moc file is included below because the Q_OBJECT class is
// defined in this source file and not in a header.
QTEST_MAIN(RasTest)
#include "tst_ras.moc"
