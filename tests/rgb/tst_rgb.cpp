// SGI reading and writing through the plug-in: hand-made verbatim and
// run-length files, the writer's exact bytes and row sharing, damaged files,
// and files exchanged with ImageMagick, Pillow and OpenImageIO.

#include "testsupport.h"

#include <QBuffer>
#include <QDataStream>
#include <QImageReader>
#include <QImageWriter>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtEndian>
#include <QTest>

using namespace testsupport;

namespace {

// The header headerBytes() builds is this long: 24 bytes of fields, 80 of padding, 4 for the
// colour map and 404 of fill. Samples or the run-length tables start right after it.
constexpr int HeaderSize = 512;

// Tests fill this by position, as in { 1, 1, 2, 3, 2, 1 }, so the order of the members must not
// change. Such lists leave out colorMap, which then stays 0.
struct SgiHeader
{
    // 0 is verbatim and 1 is run-length. verbatimFile() and rleFile() overwrite it, so a value
    // given here counts only when headerBytes() is called directly.
    quint8 storage = 0;
    quint8 bytesPerChannel = 1;
    quint16 dimension = 3;
    quint16 width = 1;
    quint16 height = 1;
    quint16 channels = 1;
    quint32 colorMap = 0;
};

// QDataStream writes big-endian by default, as the format needs, so 474 comes out as the bytes 01
// da. No field is checked, which lets the tests build headers that must be refused.
QByteArray headerBytes(const SgiHeader &h)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream << quint16(474) << h.storage << h.bytesPerChannel << h.dimension << h.width << h.height
           << h.channels << quint32(0) << quint32(255) << quint32(0);
    bytes.append(80, '\0');
    // A second stream in append mode is needed because the first one still stands at offset 24 and
    // would overwrite the padding. This puts the colour map at offset 104.
    QDataStream tail(&bytes, QIODevice::Append);
    tail << h.colorMap;
    bytes.append(404, '\0');
    return bytes;
}

// The header is taken by value, so the caller's copy keeps its storage field. The number of
// samples is not checked against the size, which allows files that are too short.
QByteArray verbatimFile(SgiHeader h, const QByteArray &samples)
{
    h.storage = 0;
    return headerBytes(h) + samples;
}

// A run-length file: entry i of the tables points at rows[rowOfEntry[i]];
// startShift moves every start entry (to build broken tables).
QByteArray rleFile(SgiHeader h, const QList<QByteArray> &rows, const QList<int> &rowOfEntry,
                   qint64 startShift = 0)
{
    h.storage = 1;
    QByteArray bytes = headerBytes(h);
    QList<quint32> offsets;
    // Each entry takes 4 bytes in the start table and 4 in the length table. With two entries the
    // first row therefore starts at 512 + 16 = 528.
    quint32 offset = quint32(HeaderSize + 8 * rowOfEntry.size());
    // Offsets are worked out per stored row, not per entry, so entries naming the same row get the
    // same start.
    for (const QByteArray &row : rows) {
        offsets.append(offset);
        offset += quint32(row.size());
    }
    QDataStream stream(&bytes, QIODevice::Append);
    // All starts come before all lengths. The sum is made in 64 bits so that a negative shift
    // works: with one entry and -8 the start becomes 520 - 8 = 512, inside the tables.
    for (int row : rowOfEntry)
        stream << quint32(qint64(offsets[row]) + startShift);
    for (int row : rowOfEntry)
        stream << quint32(rows[row].size());
    // The rows must follow in list order and without gaps, because the offsets above were added up
    // that way.
    for (const QByteArray &row : rows)
        bytes.append(row);
    return bytes;
}

// fromHex() skips characters that are not hex digits, so the spaces in the test strings only group
// bytes for the eye and may not match the real fields.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// Values run left to right from the top row down, unlike the bottom-up order in the file. Pass
// width * height of them, since the image's memory starts uninitialised.
QImage pixels(int width, int height, QImage::Format format, const QList<QRgb> &values)
{
    QImage image(width, height, format);
    // With width 2, value 2 lands at x = 0, y = 1.
    for (int i = 0; i < values.size(); ++i)
        image.setPixel(i % width, i / width, values[i]);
    return image;
}

QImage greyRow(const QList<int> &values)
{
    QImage image(int(values.size()), 1, QImage::Format_Grayscale8);
    for (int x = 0; x < values.size(); ++x)
        image.scanLine(0)[x] = uchar(values[x]);
    return image;
}

// The values travel through a test table as int and are cast back in otherPrograms().
enum class Layout { Grey, GreyAlpha, Rgb, Rgba };

// Smooth shading, flat runs and noise, in the given layout.
QImage picture(int width, int height, Layout layout, quint32 seed)
{
    // A fixed seed gives the same picture on each call, so tests can be repeated exactly.
    QRandomGenerator random(seed);
    const bool alpha = layout == Layout::GreyAlpha || layout == Layout::Rgba;
    const bool grey = layout == Layout::Grey || layout == Layout::GreyAlpha;
    QImage image(width, height, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            // Blocks 9 pixels wide and 4 high, one in three along each direction, hold a single
            // colour and give the run-length coder something to shorten.
            const bool flat = (x / 9 + y / 4) % 3 == 0;
            const int noise = int(random.bounded(flat ? 1 : 40));
            // The mask applies only to the shaded branch. Green and blue copy red in the grey
            // layouts, so that the picture really is grey pixel by pixel.
            const int r = flat ? 70 : (x * 5 + noise) & 255;
            const int g = grey ? r : (y * 3 + noise) & 255;
            const int b = grey ? r : (x + y * 2 + noise) & 255;
            // Alpha outside the flat blocks is 1 to 255, never 0, because a fully transparent
            // pixel would lose its colour in the premultiplied round trip.
            const int a = alpha ? (flat ? 255 : 1 + int(random.bounded(255))) : 255;
            line[x] = qRgba(r, g, b, a);
        }
    }
    return image;
}

// The leading fields of a written file, read independently of the plug-in. The zero defaults keep
// a file without the right magic from passing as valid.
struct ParsedHeader
{
    quint16 magic = 0;
    quint8 storage = 0;
    quint8 bytesPerChannel = 0;
    quint16 dimension = 0;
    quint16 width = 0;
    quint16 height = 0;
    quint16 channels = 0;
    quint32 pixMin = 0;
    quint32 pixMax = 0;
};

ParsedHeader parseHeader(const QByteArray &bytes)
{
    ParsedHeader h;
    QDataStream stream(bytes);
    // The order and widths must mirror the stream in headerBytes(). Reading is big-endian by
    // default too.
    stream >> h.magic >> h.storage >> h.bytesPerChannel >> h.dimension >> h.width >> h.height
            >> h.channels >> h.pixMin >> h.pixMax;
    return h;
}

// Index 0 gives the start table and index 1 the length table; count is height times channels. For
// 20 entries, index 1 covers bytes 592 to 671.
QList<quint32> table(const QByteArray &bytes, int index, int count)
{
    QDataStream stream(bytes.mid(HeaderSize + 4 * index * count, 4 * count));
    // The list gets its full size first so the loop can fill it in place.
    QList<quint32> entries(count);
    for (quint32 &entry : entries)
        stream >> entry;
    return entries;
}

// Run with python's -c, so argv[1] is the input and argv[2] the output. Pillow picks the output
// format from the file extension.
const char *PillowConvert =
        "import sys\nfrom PIL import Image\nImage.open(sys.argv[1]).save(sys.argv[2])\n";

} // namespace

// Qt Test runs each private slot as a test, once per row of the matching slot ending in _data. The
// names must keep that pairing.
class RgbTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this once before the first test, so the plug-in setup holds for all of them.
    void initTestCase() { useBuiltPluginsOnly(); }
    void decodes_data();
    void decodes();
    void probe();
    void sequentialDevice();
    void failedReadLeavesNoPixels();
    void allocationRefused();
    void damagedFilesFail_data();
    void damagedFilesFail();
    void writesExactRows_data();
    void writesExactRows();
    void compressionMatchesRule();
    void sharesIdenticalRows();
    void headerOfWrittenFile_data();
    void headerOfWrittenFile();
    void roundTrip_data();
    void roundTrip();
    void refusesToWrite_data();
    void refusesToWrite();
    void deviceErrorFailsWrite();
    void otherPrograms_data();
    void otherPrograms();
    void threadsGiveTheSameResult_data();
    void threadsGiveTheSameResult();
};

void RgbTest::decodes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QImage>("expected"); // null: the read fails

    // The 12 samples are three planes of 4 bytes. In the red plane 01 02 is the bottom row and 03
    // 04 the top one, so the top left pixel has red 3.
    SgiHeader rgb{ 0, 1, 3, 2, 2, 3 };
    // Rows bottom-up, channel by channel.
    QTest::newRow("verbatim rgb") << verbatimFile(rgb,
                                                  hex("01020304"
                                                      "11121314"
                                                      "21222324"))
                                  << pixels(2, 2, QImage::Format_RGB32,
                                            { qRgb(3, 0x13, 0x23), qRgb(4, 0x14, 0x24),
                                              qRgb(1, 0x11, 0x21), qRgb(2, 0x12, 0x22) });
    // Samples are big-endian pairs: 0x1234 becomes 0x12 and 0xabcd becomes 0xab, with the low byte
    // dropped.
    SgiHeader grey16{ 0, 2, 2, 2, 1, 1 };
    QTest::newRow("16-bit keeps the high byte")
            << verbatimFile(grey16, hex("1234abcd"))
            << pixels(2, 1, QImage::Format_RGB32, { 0xFF121212, 0xFFababab });
    SgiHeader greyAlpha{ 0, 1, 3, 1, 1, 2 };
    QTest::newRow("grey with alpha")
            << verbatimFile(greyAlpha, hex("4080"))
            << pixels(1, 1, QImage::Format_ARGB32, { qRgba(0x40, 0x40, 0x40, 0x80) });
    SgiHeader rgba{ 0, 1, 3, 1, 1, 4 };
    QTest::newRow("rgba") << verbatimFile(rgba, hex("10203040"))
                          << pixels(1, 1, QImage::Format_ARGB32, { qRgba(0x10, 0x20, 0x30, 0x40) });
    // Five channels decode as opaque RGB. The 0x40 that would be alpha in a four-channel file is
    // ignored along with the fifth sample.
    SgiHeader fiveChannels{ 0, 1, 3, 1, 1, 5 };
    QTest::newRow("channels past four are skipped")
            << verbatimFile(fiveChannels, hex("10203040ff"))
            << pixels(1, 1, QImage::Format_RGB32, { qRgb(0x10, 0x20, 0x30) });
    // One byte short of the 12 that a 2x2 file with three channels needs, so the whole read must
    // fail.
    QTest::newRow("verbatim too short") << verbatimFile(rgb,
                                                        hex("01020304"
                                                            "11121314"
                                                            "212223"))
                                        << QImage();

    // Here 0x83 is a literal of three bytes, 01 02 03, and the final 00 ends the row. Both table
    // entries point at it, so the two rows come out equal.
    SgiHeader grey3x2{ 1, 1, 2, 3, 2, 1 };
    QTest::newRow("rows sharing one start offset")
            << rleFile(grey3x2, { hex("830102 0300") }, { 0, 0 })
            << pixels(3, 2, QImage::Format_RGB32,
                      { 0xFF010101, 0xFF020202, 0xFF030303, 0xFF010101, 0xFF020202, 0xFF030303 });
    // 81 09 is one literal byte, 02 02 a run of two and 00 the end. Entry 0 is the bottom row, so
    // the run of ee from entry 1 is expected on top.
    QTest::newRow("literal and run")
            << rleFile(grey3x2, { hex("8109020200"), hex("03ee00") }, { 0, 1 })
            << pixels(3, 2, QImage::Format_RGB32,
                      { 0xFFeeeeee, 0xFFeeeeee, 0xFFeeeeee, 0xFF090909, 0xFF020202, 0xFF020202 });
    SgiHeader grey2x1{ 1, 1, 2, 2, 1, 1 };
    // A run of five in a row two pixels wide: the surplus is dropped and the read still succeeds.
    QTest::newRow("overlong run is cut")
            << rleFile(grey2x1, { hex("050700") }, { 0 })
            << pixels(2, 1, QImage::Format_RGB32, { 0xFF070707, 0xFF070707 });
    QTest::newRow("overlong literal is cut")
            << rleFile(grey2x1, { hex("8501020304050000") }, { 0 })
            << pixels(2, 1, QImage::Format_RGB32, { 0xFF010101, 0xFF020202 });
    SgiHeader grey3x1{ 1, 1, 2, 3, 1, 1 };
    // The row ends after two of its three pixels. Unlike surplus data, missing pixels make the
    // read fail.
    QTest::newRow("row ending early") << rleFile(grey3x1, { hex("020700") }, { 0 }) << QImage();
    QTest::newRow("row without terminator at the end")
            << rleFile(grey3x1, { hex("0207") }, { 0 }) << QImage();
    // The shift moves the start from 520 to 512, which lies in the start table itself and must be
    // refused.
    QTest::newRow("start below the tables")
            << rleFile(grey3x1, { hex("030700") }, { 0 }, -8) << QImage();
    // The start becomes 522 while the length stays 3, so the row would end at 525 in a file of 523
    // bytes.
    QTest::newRow("row past the data") << rleFile(grey3x1, { hex("030700") }, { 0 }, 2) << QImage();
    SgiHeader rle16{ 1, 2, 2, 3, 1, 1 };
    // Counts are 16 bits wide here as well: 0081 is one literal sample, 0002 a run of two and 0000
    // the end.
    QTest::newRow("16-bit run-length")
            << rleFile(rle16, { hex("0081 1234 0002 abcd 0000") }, { 0 })
            << pixels(3, 1, QImage::Format_RGB32, { 0xFF121212, 0xFFababab, 0xFFababab });
    // Table entries go channel by channel, and by row within a channel. With a height of 1,
    // entries 0 to 3 are simply red, green, blue and alpha.
    SgiHeader rleRgba{ 1, 1, 3, 1, 1, 4 };
    QTest::newRow("rle rgba") << rleFile(
            rleRgba, { hex("011100"), hex("012200"), hex("013300"), hex("014400") }, { 0, 1, 2, 3 })
                              << pixels(1, 1, QImage::Format_ARGB32,
                                        { qRgba(0x11, 0x22, 0x33, 0x44) });

    // The same samples decode well in the first case, so a failure below comes from the changed
    // header field alone.
    const QByteArray sample = hex("01020304"
                                  "11121314"
                                  "21222324");
    const auto broken = [&](SgiHeader h) { return verbatimFile(h, sample); };
    // Each case starts again from the valid header and changes one field; without the reset the
    // changes would pile up.
    SgiHeader h = rgb;
    h.dimension = 1;
    QTest::newRow("dimension 1") << broken(h) << QImage();
    h = rgb;
    h.dimension = 0;
    QTest::newRow("dimension 0") << broken(h) << QImage();
    h = rgb;
    h.dimension = 4;
    QTest::newRow("dimension 4") << broken(h) << QImage();
    h = rgb;
    h.bytesPerChannel = 3;
    QTest::newRow("3 bytes per channel") << broken(h) << QImage();
    h = rgb;
    h.channels = 0;
    QTest::newRow("no channels") << broken(h) << QImage();
    h = rgb;
    h.colorMap = 1;
    QTest::newRow("colour map") << broken(h) << QImage();
    // verbatimFile() forces the storage field to 0, so the bad value is patched in afterwards, at
    // offset 2 behind the magic number.
    QByteArray storage2 = broken(rgb);
    storage2[2] = 2;
    QTest::newRow("storage 2") << storage2 << QImage();
    QTest::newRow("header only") << headerBytes(rgb) << QImage();
    QTest::newRow("short header") << headerBytes(rgb).left(300) << QImage();
}

void RgbTest::decodes()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QImage, expected);
    const QImage image = readImage(bytes, "rgb");
    // Whether the read succeeded is settled first, so the checks below deal only with files that
    // must decode.
    QCOMPARE(image.isNull(), expected.isNull());
    if (expected.isNull())
        return;
    // Compared apart from the pixels: files with an alpha channel must give ARGB32 and others
    // RGB32, even if all pixels are opaque.
    QCOMPARE(image.format(), expected.format());
    QVERIFY(sameArgbPixels(image, expected));
}

void RgbTest::probe()
{
    QByteArray bytes = writeImage(picture(5, 4, Layout::Rgb, 1), "sgi");
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    buffer.seek(0);
    // The handler is created under the name "sgi" but must report "rgb" once canRead() has
    // accepted the data.
    const auto handler = createHandler("rgb", &buffer, "sgi");
    QVERIFY(handler);
    QVERIFY(handler->canRead());
    // A second probe must give the same answer and leave the position at 0, since the read that
    // follows starts from there.
    QVERIFY(handler->canRead());
    QCOMPARE(buffer.pos(), qint64(0));
    QCOMPARE(handler->format(), QByteArray("rgb"));

    // In turn: storage 2, three bytes per channel, zero bytes per channel (the padding supplies
    // the last byte) and the magic number with its bytes swapped.
    for (const QByteArray &head :
         { hex("01da0201"), hex("01da0003"), hex("01da00"), hex("da010001") }) {
        // The padding makes the data longer than a header, so the refusal cannot be put down to a
        // short file.
        QByteArray refused = head + QByteArray(600, '\0');
        QBuffer refusedBuffer(&refused);
        refusedBuffer.open(QIODevice::ReadOnly);
        const auto refusing = createHandler("rgb", &refusedBuffer, "bw");
        QVERIFY2(!refusing->canRead(), head.toHex().constData());
        // A refused probe leaves the name given at creation untouched.
        QCOMPARE(refusing->format(), QByteArray("bw"));
    }

    // This must come before the call. The test also fails if the warning does not appear.
    QTest::ignoreMessage(QtWarningMsg, "RGBHandler::canRead() called with no device");
    QVERIFY(!createHandler("rgb", nullptr, "rgb")->canRead());

    // No format is given, so QImageReader has to recognise the file from its content.
    QBuffer detected(&bytes);
    detected.open(QIODevice::ReadOnly);
    QCOMPARE(QImageReader(&detected).format(), QByteArray("rgb"));
}

// The probe pushes its bytes back, and the reader takes the file in one pass.
void RgbTest::sequentialDevice()
{
    for (const QImage &source :
         { picture(31, 9, Layout::Rgba, 2), picture(300, 2, Layout::Grey, 3) }) {
        SequentialDevice device(writeImage(source, "rgb"));
        device.open(QIODevice::ReadOnly);
        const auto handler = createHandler("rgb", &device, "rgb");
        // Probing first is the point: bytes lost here could not be fetched again by the read on a
        // sequential device.
        QVERIFY(handler->canRead());
        QImage image;
        QVERIFY(handler->read(&image));
        QVERIFY(sameArgbPixels(image, source));
    }
}

void RgbTest::failedReadLeavesNoPixels()
{
    QByteArray bytes = writeImage(picture(40, 30, Layout::Rgba, 4), "rgb");
    // Enough is left for the header to be accepted, so the failure comes later, while the rows are
    // being read.
    bytes.chop(3);
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    // Starting with a valid image lets the null check show that the failed read cleared it.
    QImage image(2, 2, QImage::Format_RGB32);
    QVERIFY(!createHandler("rgb", &buffer, "rgb")->read(&image));
    QVERIFY(image.isNull());

    // A header that is refused leaves the caller's image alone.
    QByteArray text("plain text, no picture");
    QBuffer textBuffer(&text);
    textBuffer.open(QIODevice::ReadOnly);
    QImage kept(2, 2, QImage::Format_RGB32);
    QVERIFY(!createHandler("rgb", &textBuffer, "rgb")->read(&kept));
    QCOMPARE(kept.size(), QSize(2, 2));
}

void RgbTest::allocationRefused()
{
    // 65535 x 65535 run-length rows, all sharing one tiny row: far over the allocation limit.
    const SgiHeader huge{ 1, 1, 2, 65535, 65535, 1 };
    // The file is only about half a megabyte, 65535 entries of 8 bytes plus the header and one
    // row, yet it asks for over 4 billion pixels, some 17 GB at 4 bytes each.
    const QByteArray bytes = rleFile(huge, { hex("7f00") }, QList<int>(65535, 0));
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    // The question mark and brackets are escaped because they are special in a regular expression.
    // The warning has to appear for the test to pass.
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression("Failed to allocate image, invalid dimensions\\? "
                                            "QSize\\(65535, 65535\\)"));
    QImage image(2, 2, QImage::Format_RGB32);
    QVERIFY(!createHandler("rgb", &buffer, "rgb")->read(&image));
    QVERIFY(image.isNull());
}

void RgbTest::damagedFilesFail_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("run-length rgba") << writeImage(picture(23, 17, Layout::Rgba, 5), "rgb");
    // Ten rows of three samples take 30 bytes, while the run-length tables alone would need 80, so
    // the writer stores this one verbatim.
    QTest::newRow("verbatim grey alpha") << writeImage(picture(3, 5, Layout::GreyAlpha, 6), "rgb");
    // The count 0083 takes the three samples 1234, 0002 and abcd, so 0002 is a value here and not
    // a run. Both grey rows share the first stored row and both alpha rows the second.
    QTest::newRow("16-bit run-length") << rleFile(
            SgiHeader{ 1, 2, 3, 3, 2, 2 },
            { hex("0083 1234 0002 abcd 0000 0000"), hex("0003 ffff 0000") }, { 0, 0, 1, 1 });
}

// Cut at every offset past the header, then with bytes flipped: clean
// failure when cut, and no fault (crash or sanitizer report) at all.
void RgbTest::damagedFilesFail()
{
    QFETCH(QByteArray, bytes);
    // The whole file has to read first, or failures of the cut copies would prove nothing.
    QVERIFY(!readImage(bytes, "rgb").isNull());
    // The step is 37 bytes while the length is below HeaderSize and 1 after that. The full length
    // is left out, because that file does read.
    for (qsizetype length = 0; length < bytes.size(); length += length < HeaderSize ? 37 : 1)
        QVERIFY2(readImage(bytes.left(length), "rgb").isNull(),
                 qPrintable(QString::number(length)));
    QRandomGenerator random(7);
    for (int round = 0; round < 300; ++round) {
        QByteArray damaged = bytes;
        // Each flip changes one random bit. The fixed seed repeats the same damage on every run,
        // so a crash can be reproduced.
        for (int flip = 0; flip < 4; ++flip)
            damaged[random.bounded(int(damaged.size()))] ^= char(1 << random.bounded(8));
        // The result is ignored, since a flipped sample can still leave a readable file.
        readImage(damaged, "rgb");
    }
}

void RgbTest::writesExactRows_data()
{
    QTest::addColumn<QImage>("image");
    QTest::addColumn<QByteArray>("row"); // the one distinct compressed row

    // A count goes up to 126, so 300 splits into 126, 126 and 48, written as 7e, 7e and 30.
    QTest::newRow("300 equal bytes") << greyRow(QList<int>(300, 9)) << hex("7e097e09300900");
    QList<int> alternating;
    for (int x = 0; x < 200; ++x)
        alternating.append(x % 2 ? 20 : 10);
    // fe is 0x80 | 126, the longest literal. No three equal bytes occur, so literals cover all but
    // the last two bytes: 198 = 126 + 72.
    QByteArray literal = hex("fe");
    for (int x = 0; x < 126; ++x)
        literal.append(char(x % 2 ? 20 : 10));
    literal.append(char(0x80 | 72));
    for (int x = 126; x < 198; ++x)
        literal.append(char(x % 2 ? 20 : 10));
    // The two bytes left over differ, so each becomes a run of one: 01 0a and 01 14.
    QTest::newRow("alternating bytes") << greyRow(alternating) << literal + hex("010a011400");
    // The literal stops where three equal bytes begin, then 14 05 is the run of twenty. The single
    // 3 left over is too short for a literal and is stored as a run of one.
    QTest::newRow("literal then run")
            << greyRow(QList<int>{ 1, 2 } + QList<int>(20, 5) + QList<int>{ 3 })
            << hex("820102 1405 0103 00");
    QTest::newRow("run then literal tail")
            << greyRow(QList<int>(20, 4) + QList<int>{ 1, 2 }) << hex("1404 0101 0102 00");
    QList<int> rising;
    // 0x98 is 0x80 | 24, a literal of the 24 rising values. The last two bytes stay out of it and,
    // being equal, form one run of two.
    QByteArray risingRow = hex("98");
    for (int x = 1; x <= 24; ++x) {
        rising.append(x);
        risingRow.append(char(x));
    }
    QTest::newRow("two equal at the end")
            << greyRow(rising + QList<int>{ 9, 9 }) << risingRow + hex("0209 00");
}

// Each picture is stacked 20 times, so that the run-length form (one shared
// row) is smaller than verbatim storage.
void RgbTest::writesExactRows()
{
    QFETCH(QImage, image);
    QFETCH(QByteArray, row);
    QImage stacked(image.width(), 20, QImage::Format_Grayscale8);
    // Only width bytes are copied per row, because scan lines may carry padding at the end that is
    // not part of the picture.
    for (int y = 0; y < 20; ++y)
        memcpy(stacked.scanLine(y), image.constScanLine(0), size_t(image.width()));
    const QByteArray bytes = writeImage(stacked, "rgb");
    const ParsedHeader h = parseHeader(bytes);
    QCOMPARE(h.storage, quint8(1));
    QCOMPARE(h.channels, quint16(1));
    QCOMPARE(h.dimension, quint16(2));
    // All 20 entries point to 512 + 160 = 672, right behind the tables, so the row is shared by
    // every line.
    QCOMPARE(table(bytes, 0, 20), QList<quint32>(20, quint32(HeaderSize + 8 * 20)));
    QCOMPARE(table(bytes, 1, 20), QList<quint32>(20, quint32(row.size())));
    // Comparing everything up to the end of the file also shows that no second copy and no padding
    // follows the row.
    QCOMPARE(bytes.mid(HeaderSize + 8 * 20).toHex(), row.toHex());
    QVERIFY(sameArgbPixels(readImage(bytes, "rgb"), stacked));
}

// The row compression, step by step: literals up to the first three equal
// bytes (all but the last two bytes when none come), then the run there.
static QByteArray compressedByRule(const QByteArray &in)
{
    QByteArray out;
    const qsizetype n = in.size();
    qsizetype position = 0;
    while (position < n) {
        // With fewer than three bytes left there is no literal; the run step below stores them.
        if (n - position >= 3) {
            qsizetype i = position;
            // Stops at the first of three equal bytes, or at n - 2 when there are none.
            while (i + 2 < n && !(in[i] == in[i + 1] && in[i + 1] == in[i + 2]))
                ++i;
            // If three equal bytes were found, the literal reaches up to them, which may be no
            // bytes at all; otherwise it leaves the last two bytes. For 1, 2, 5, 5, 5 it takes two
            // bytes.
            for (qsizetype literal = i + 2 < n ? i - position : n - position - 2; literal > 0;) {
                const qsizetype k = std::min<qsizetype>(literal, 126);
                out += char(0x80 | k);
                out += in.mid(position, k);
                position += k;
                literal -= k;
            }
        }
        if (position >= n)
            break;
        // The run takes every equal byte from here, even if there is just one, so the outer loop
        // always moves forward.
        qsizetype end = position + 1;
        while (end < n && in[end] == in[position])
            ++end;
        // Long runs are cut at 126: a run of 130 gives counts of 126 and 4.
        for (qsizetype run = end - position; run > 0; run -= 126)
            out += char(std::min<qsizetype>(run, 126)) + QByteArray(1, in[position]);
        position = end;
    }
    return out + QByteArray(1, '\0');
}

void RgbTest::compressionMatchesRule()
{
    QRandomGenerator random(15);
    for (int round = 0; round < 200; ++round) {
        const int width = 10 + int(random.bounded(400));
        // One to four different values make runs of equal bytes frequent at all lengths; with a
        // single value the whole row is one run.
        const int alphabet = 1 + int(random.bounded(4));
        QImage stacked(width, 20, QImage::Format_Grayscale8);
        QByteArray row;
        for (int x = 0; x < width; ++x)
            row += char(random.bounded(alphabet) * 60);
        for (int y = 0; y < 20; ++y)
            memcpy(stacked.scanLine(y), row.constData(), size_t(width));
        const QByteArray bytes = writeImage(stacked, "rgb");
        // The row comparison below makes sense only for run-length files. Even at width 10 this
        // holds: the tables take 160 bytes plus one short row, against 200 samples.
        QCOMPARE(parseHeader(bytes).storage, quint8(1));
        QCOMPARE(bytes.mid(HeaderSize + 8 * 20).toHex(), compressedByRule(row).toHex());
    }
}

void RgbTest::sharesIdenticalRows()
{
    // Converting to ARGB32 adds an alpha channel that is opaque throughout. The writer keeps it,
    // as the four channels checked below show.
    const QImage image = picture(64, 48, Layout::Rgb, 8).convertToFormat(QImage::Format_ARGB32);
    const QByteArray bytes = writeImage(image, "rgb");
    const ParsedHeader h = parseHeader(bytes);
    QCOMPARE(h.storage, quint8(1));
    QCOMPARE(h.channels, quint16(4));
    const QList<quint32> starts = table(bytes, 0, 4 * 48);
    // Entries go channel by channel, so alpha, the fourth, begins at entry 3 * 48 = 144.
    const QList<quint32> alphaStarts = starts.mid(3 * 48);
    QCOMPARE(alphaStarts, QList<quint32>(48, alphaStarts.first()));
    // The opaque row, stored once after the colour rows: one run of 64.
    QCOMPARE(bytes.mid(int(alphaStarts.first())).toHex(), hex("40ff00").toHex());
    QVERIFY(sameArgbPixels(readImage(bytes, "rgb"), image));
}

void RgbTest::headerOfWrittenFile_data()
{
    QTest::addColumn<QImage>("image");
    QTest::addColumn<int>("storage");
    QTest::addColumn<int>("dimension");
    QTest::addColumn<int>("channels");
    QTest::addColumn<int>("pixMin");
    QTest::addColumn<int>("pixMax");
    QTest::addColumn<int>("size");

    QImage one(1, 1, QImage::Format_Grayscale8);
    one.fill(77);
    // A single row needs 8 bytes of tables before any data, so one sample is cheaper verbatim.
    QTest::newRow("1x1 grey is verbatim") << one << 0 << 2 << 1 << 77 << 77 << HeaderSize + 1;
    // The smallest value, 5, and the largest, 255, both occur only in alpha, which shows that the
    // range covers that channel too.
    QImage range =
            pixels(3, 1, QImage::Format_ARGB32,
                   { qRgba(20, 30, 40, 200), qRgba(90, 200, 60, 5), qRgba(20, 30, 40, 255) });
    QTest::newRow("range includes alpha") << range << 0 << 3 << 4 << 5 << 255 << HeaderSize + 12;
    // Red, green and blue agree in each pixel, so an ARGB32 image is written with only two
    // channels: two grey and two alpha bytes.
    QImage greyAlpha =
            pixels(2, 1, QImage::Format_ARGB32, { qRgba(9, 9, 9, 10), qRgba(100, 100, 100, 11) });
    QTest::newRow("grey with alpha") << greyAlpha << 0 << 3 << 2 << 9 << 100 << HeaderSize + 4;
    // 300 rows need 2400 bytes of tables, but only three different rows of 3 bytes are stored,
    // such as 64 01 00. That beats 30000 verbatim samples.
    QImage flat(100, 100, QImage::Format_RGB32);
    flat.fill(qRgb(1, 2, 3));
    QTest::newRow("flat rgb is run-length")
            << flat << 1 << 3 << 3 << 1 << 3 << HeaderSize + 8 * 300 + 3 * 3;
}

void RgbTest::headerOfWrittenFile()
{
    QFETCH(QImage, image);
    QFETCH(int, storage);
    QFETCH(int, dimension);
    QFETCH(int, channels);
    QFETCH(int, pixMin);
    QFETCH(int, pixMax);
    QFETCH(int, size);
    const QByteArray bytes = writeImage(image, "rgb");
    QCOMPARE(int(bytes.size()), size);
    const ParsedHeader h = parseHeader(bytes);
    QCOMPARE(h.magic, quint16(474));
    QCOMPARE(int(h.storage), storage);
    QCOMPARE(int(h.bytesPerChannel), 1);
    QCOMPARE(int(h.dimension), dimension);
    QCOMPARE(int(h.width), image.width());
    QCOMPARE(int(h.height), image.height());
    QCOMPARE(int(h.channels), channels);
    QCOMPARE(int(h.pixMin), pixMin);
    QCOMPARE(int(h.pixMax), pixMax);
    // From offset 24 to the end of the header all bytes must be zero, the colour map field
    // included.
    QCOMPARE(bytes.mid(24, 488), QByteArray(488, '\0'));
    QVERIFY(sameArgbPixels(readImage(bytes, "rgb"), image));
}

void RgbTest::roundTrip_data()
{
    QTest::addColumn<QImage>("image");
    const QList<QPair<const char *, Layout>> layouts{ { "grey", Layout::Grey },
                                                      { "grey alpha", Layout::GreyAlpha },
                                                      { "rgb", Layout::Rgb },
                                                      { "rgba", Layout::Rgba } };
    for (const auto &layout : layouts) {
        // 127 is one more than a single count can hold, 300 needs several counts, and a width of 1
        // gives the shortest rows. The width also serves as the seed.
        for (const QSize &size :
             { QSize(1, 1), QSize(2, 3), QSize(127, 5), QSize(300, 41), QSize(1, 400) })
            QTest::addRow("%s %dx%d", layout.first, size.width(), size.height())
                    << picture(size.width(), size.height(), layout.second, quint32(size.width()));
    }
    QTest::newRow("indexed")
            << picture(33, 20, Layout::Rgb, 9).convertToFormat(QImage::Format_Indexed8);
    QTest::newRow("mono") << picture(33, 20, Layout::Grey, 10).convertToFormat(QImage::Format_Mono);
    // Reading gives back plain ARGB32, so this row also covers the conversion from premultiplied
    // colours.
    QTest::newRow("premultiplied") << picture(33, 20, Layout::Rgba, 11)
                                              .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QTest::newRow("rgb888")
            << picture(33, 20, Layout::Rgb, 12).convertToFormat(QImage::Format_RGB888);
}

void RgbTest::roundTrip()
{
    QFETCH(QImage, image);
    // Written under one format name and read back under the other, so both have to reach the
    // plug-in.
    const QByteArray bytes = writeImage(image, "sgi");
    QVERIFY(!bytes.isEmpty());
    const QImage back = readImage(bytes, "rgb");
    // The source format alone decides this: an image type with alpha comes back as ARGB32 even
    // when its pixels are opaque.
    QCOMPARE(back.format(), image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    // Indexed, mono and premultiplied sources are converted first, because the reader returns only
    // 32-bit formats.
    QVERIFY(sameArgbPixels(back, image.convertToFormat(back.format())));
}

void RgbTest::refusesToWrite_data()
{
    QTest::addColumn<QImage>("image");
    QTest::newRow("null") << QImage();
    // The header holds sizes in 16 bits, so 65535 is the limit and 65536 would wrap to 0. Mono
    // keeps the images small in memory.
    QTest::newRow("65536 wide") << QImage(65536, 1, QImage::Format_Mono);
    QTest::newRow("65536 high") << QImage(1, 65536, QImage::Format_Mono);
}

void RgbTest::refusesToWrite()
{
    QFETCH(QImage, image);
    // An empty result stands for a refused write.
    QVERIFY(writeImage(image, "rgb").isEmpty());
}

void RgbTest::deviceErrorFailsWrite()
{
    FailingDevice device;
    device.open(QIODevice::WriteOnly);
    QImageWriter writer(&device, "rgb");
    // The device's error has to reach the caller as a false result from write().
    QVERIFY(!writer.write(picture(8, 8, Layout::Rgb, 13)));
}

// Each row names a tool and a layout. The compression is used for ImageMagick alone, and readsOurs
// set to false leaves only the direction from their file to our reader.
void RgbTest::otherPrograms_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<int>("layout");
    QTest::addColumn<QString>("compression");
    QTest::addColumn<bool>("readsOurs");
    const QList<QPair<const char *, Layout>> layouts{ { "grey", Layout::Grey },
                                                      { "grey alpha", Layout::GreyAlpha },
                                                      { "rgb", Layout::Rgb },
                                                      { "rgba", Layout::Rgba } };
    for (const auto &layout : layouts) {
        // ImageMagick 6 reads a two-channel file as grey without alpha (and
        // writes grey with alpha as four channels): only its files are read.
        const bool magickReads = layout.second != Layout::GreyAlpha;
        QTest::addRow("ImageMagick rle %s", layout.first)
                << "imagemagick" << int(layout.second) << "RLE" << magickReads;
        QTest::addRow("ImageMagick verbatim %s", layout.first)
                << "imagemagick" << int(layout.second) << "None" << magickReads;
        QTest::addRow("OpenImageIO %s", layout.first)
                << "oiiotool" << int(layout.second) << "" << true;
        // Pillow has no mode for two-channel files either.
        QTest::addRow("Pillow %s", layout.first)
                << "pillow" << int(layout.second) << "" << magickReads;
    }
}

// Our files through the other program's reader into PNG, and their SGI
// files (made from the same PNG) through ours: both pixel for pixel.
void RgbTest::otherPrograms()
{
    QFETCH(QString, tool);
    QFETCH(int, layout);
    QFETCH(QString, compression);
    QFETCH(bool, readsOurs);
    QString program;
    if (tool == "imagemagick") {
        // A tool that is not installed skips the row instead of failing it.
        program = imageMagick();
        if (program.isEmpty())
            QSKIP("ImageMagick (Debian package imagemagick) is not installed");
    } else if (tool == "oiiotool") {
        program = externalTool("oiiotool");
        if (program.isEmpty())
            QSKIP("oiiotool (OpenImageIO) is not installed");
    } else {
        program = pillowPython();
        if (program.isEmpty())
            QSKIP("Pillow for /usr/bin/python3 (Debian package python3-pil) is not installed");
    }
    const Layout kind = Layout(layout);
    const bool grey = kind == Layout::Grey || kind == Layout::GreyAlpha;
    const bool alpha = kind == Layout::GreyAlpha || kind == Layout::Rgba;
    const QImage image = picture(77, 35, kind, 14);
    // The directory and all files in it are removed when this object goes out of scope, also when
    // a check returns early.
    QTemporaryDir dir;
    const auto path = [&dir](const char *name) { return dir.filePath(name); };
    QImage png = image;
    // Saved this way, source.png holds a single grey channel instead of RGB.
    if (kind == Layout::Grey)
        png = image.convertToFormat(QImage::Format_Grayscale8);
    QVERIFY(png.save(path("source.png"), "png"));
    QVERIFY(image.save(path("ours.sgi"), "rgb"));

    if (readsOurs) {
        QImage decoded;
        if (tool == "imagemagick") {
            // The PNG32: prefix makes ImageMagick write RGBA with 8 bits per channel, whatever the
            // picture holds.
            QVERIFY(runTool(program, { path("ours.sgi"), "PNG32:" + path("decoded.png") }));
            decoded = QImage(path("decoded.png"), "png");
        } else if (tool == "pillow") {
            QVERIFY(runTool(program,
                            { "-c", PillowConvert, path("ours.sgi"), path("decoded.png") }));
            decoded = QImage(path("decoded.png"), "png");
        } else {
            // OpenImageIO takes SGI alpha as premultiplied and would divide
            // the colours on the way to PNG: compare the channels one by one.
            QVERIFY(runTool(
                    program,
                    { path("ours.sgi"), "--ch", grey ? "0" : "0,1,2", "-o", path("colour.png") }));
            // ARGB32 gives the pixels an alpha byte, which the loop below replaces with the values
            // from alpha.png.
            decoded = QImage(path("colour.png"), "png").convertToFormat(QImage::Format_ARGB32);
            if (alpha) {
                QVERIFY(runTool(
                        program,
                        { path("ours.sgi"), "--ch", grey ? "1" : "3", "-o", path("alpha.png") }));
                const QImage alphaChannel =
                        QImage(path("alpha.png"), "png").convertToFormat(QImage::Format_Grayscale8);
                // This has to hold before the loop, which indexes the alpha rows with the size of
                // the colour image.
                QCOMPARE(alphaChannel.size(), decoded.size());
                for (int y = 0; y < decoded.height(); ++y) {
                    // The colour bits are kept and the alpha byte goes into the top 8 bits; the
                    // shift binds tighter than the bitwise or.
                    auto *line = reinterpret_cast<QRgb *>(decoded.scanLine(y));
                    for (int x = 0; x < decoded.width(); ++x)
                        line[x] = (line[x] & 0xFFFFFF)
                                | quint32(alphaChannel.constScanLine(y)[x]) << 24;
                }
            }
        }
        QVERIFY(sameArgbPixels(decoded, image));
    }

    // The SGI: prefix fixes ImageMagick's output format. For oiiotool the option must stand before
    // the input file it applies to; it keeps colours from being multiplied by alpha on reading.
    if (tool == "imagemagick")
        QVERIFY(runTool(
                program,
                { path("source.png"), "-compress", compression, "SGI:" + path("theirs.sgi") }));
    else if (tool == "pillow")
        QVERIFY(runTool(program, { "-c", PillowConvert, path("source.png"), path("theirs.sgi") }));
    else
        QVERIFY(runTool(program,
                        { "--iconfig", "oiio:UnassociatedAlpha", "1", path("source.png"), "-o",
                          path("theirs.sgi") }));
    const QImage fromTheirs(path("theirs.sgi"), "rgb");
    QVERIFY(!fromTheirs.isNull());
    QVERIFY(sameArgbPixels(fromTheirs, image));
}

void RgbTest::threadsGiveTheSameResult_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("readable");
    // Odd sizes just over a megapixel, so that rows are shared out over threads.
    QImage image(1031, 1029, QImage::Format_ARGB32);
    // Coloured blocks of one value make runs, and the other pixels vary in all four channels, so
    // rows hold both runs and literals.
    for (int y = 0; y < image.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x)
            line[x] = (x / 9 + y / 7) % 3 == 0 ? 0x80402010u
                                               : qRgba(x * 13, y * 7, x + y, (x * y) & 0xFF);
    }
    const QByteArray rle = writeImage(image, "rgb");
    // The damage below relies on a start table, which exists only in a run-length file.
    QCOMPARE(quint8(rle.at(2)), quint8(1));
    QTest::newRow("run-length RGBA") << rle << true;
    QTest::newRow("run-length RGB")
            << writeImage(image.convertToFormat(QImage::Format_RGB32), "rgb") << true;
    // A start table entry in the middle pointing at the last byte.
    QByteArray broken = rle;
    // Row 600 of the third channel: entry 2 * 1029 + 600 = 2658, at byte 512 + 10632 = 11144. The
    // file's rows before and after it stay intact.
    const int entry = 512 + (2 * 1029 + 600) * 4;
    // Table entries are big-endian. With its length unchanged, a row starting at the last byte
    // runs past the end of the file.
    qToBigEndian<quint32>(quint32(rle.size() - 1), broken.data() + entry);
    QTest::newRow("run-length, broken row") << broken << false;

    QImage noise(1031, 1029, QImage::Format_RGB32);
    // The unsigned product wraps and scatters its bits, and the shift moves the upper 24 into the
    // colour. Equal neighbours become rare, so runs save nothing and verbatim storage is chosen,
    // as checked below.
    for (int y = 0; y < noise.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(noise.scanLine(y));
        for (int x = 0; x < noise.width(); ++x)
            line[x] = 0xFF000000u | quint32(x * 2654435761u + y * 40503u) >> 8;
    }
    const QByteArray verbatim = writeImage(noise, "rgb");
    QCOMPARE(quint8(verbatim.at(2)), quint8(0));
    QTest::newRow("verbatim RGB") << verbatim << true;
}

void RgbTest::threadsGiveTheSameResult()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, readable);
    // The read with one thread must first give the expected outcome; otherwise matching results
    // could all be wrong in the same way.
    QCOMPARE(readWithThreads(bytes, "rgb", "1", false).ok, readable);
    // This also runs for the broken file, so a failed read is compared as well.
    compareThreadedReads(bytes, "rgb");
}

// Provides main() with an application object and runs the slots. The moc output is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(RgbTest)
#include "tst_rgb.moc"
