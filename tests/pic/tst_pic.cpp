// Softimage PIC reading and writing through the plug-in: the writer's exact
// bytes and run-length choices, the description and compression options,
// the read state across pictures, decoding failures with their messages,
// damaged files, and OpenImageIO's reader on our files.

#include "testsupport.h"

#include <QBuffer>
#include <QDataStream>
#include <QFile>
#include <QImageReader>
#include <QImageWriter>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QVersionNumber>

#include <algorithm>
#include <cstring>

using namespace testsupport;

namespace {

// One channel packet as it follows the header, four bytes in this order. The tables below build
// files from lists of these, so fields can be set to values the reader must refuse.
struct Packet
{
    // 1 when another packet follows, 0 on the last one. The reader accepts at most eight packets
    // in a chain.
    quint8 chained;
    // Bits per channel. 8 is used throughout, and a size of 16 is the case that must be refused.
    quint8 size;
    // 0 stands for uncompressed pixels and 2 for run-length data. Types 1 and 3 serve as unknown
    // encodings in the failure tables.
    quint8 type;
    // Bit mask of the channels held: 0x80 red, 0x40 green, 0x20 blue, 0x10 alpha. 0xE0 is
    // therefore colour without alpha. Within a pixel the bytes follow that order, so alpha comes
    // last.
    quint8 channels;
};

// Builds the 104 header bytes independently of the writer: magic at 0, version at 4, comment at 8,
// id at 88, width at 92, height at 94, ratio at 96, fields at 100 and padding at 102. The id must
// hold at least four bytes, since four are copied without a length check. QDataStream's default
// big-endian order is what the format needs.
QByteArray picHeader(quint16 width, quint16 height, const QByteArray &comment = QByteArray(),
                     const QByteArray &id = "PICT", quint32 magic = 0x5380F634)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    // Without this QDataStream writes a float as an eight-byte double, and every field after the
    // version would be shifted.
    stream.setFloatingPointPrecision(QDataStream::SinglePrecision);
    stream << magic << 3.71f;
    // Cutting to 80 first keeps the padding count on the next line from going negative. A comment
    // of exactly 80 bytes gets no terminating zero.
    QByteArray field = comment.left(80);
    field.append(QByteArray(80 - field.size(), '\0'));
    stream.writeRawData(field.constData(), 80);
    stream.writeRawData(id.constData(), 4);
    // The casts fix the width of the last two fields: a plain int would be written as four bytes
    // instead of two.
    stream << width << height << 1.0f << quint16(3) << quint16(0);
    return bytes;
}

// Serialises the list as given, without correcting the chained flags, so tests can produce chains
// that never end.
QByteArray packets(const QList<Packet> &list)
{
    QByteArray bytes;
    for (const Packet &p : list) {
        bytes += char(p.chained);
        bytes += char(p.size);
        bytes += char(p.type);
        bytes += char(p.channels);
    }
    return bytes;
}

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// Makes a picture one row high from the given pixels. Alpha is kept only if the format has it.
QImage row(QImage::Format format, const QList<QRgb> &pixels)
{
    QImage image(int(pixels.size()), 1, format);
    for (int x = 0; x < image.width(); ++x)
        image.setPixel(x, 0, pixels[x]);
    return image;
}

// fill() takes a raw pixel value here, not a colour to convert, so the format has to be one of the
// 32-bit ones that share the QRgb layout.
QImage filled(int width, int height, QImage::Format format, QRgb color)
{
    QImage image(width, height, format);
    image.fill(color);
    return image;
}

// Makes a picture that exercises both runs and literals. The seed fixes the content, so a test can
// call this again with the same arguments to get the expected picture instead of keeping a copy.
QImage varied(int width, int height, bool alpha, quint32 seed)
{
    QRandomGenerator random(seed);
    QImage image(width, height, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            // Diagonal bands, nine pixels wide and shifted every three rows. Band 0 has one colour
            // and gives colour runs, the others have noise in red. At x = 9, y = 0 the band is 9 /
            // 9 % 4 = 1.
            const int band = (x / 9 + y / 3) % 4;
            // Drawn for band 0 too, although unused there, so that the noise at a position depends
            // only on the seed and the picture size.
            const int noise = int(random.bounded(256));
            // With alpha, band 1 is opaque and gives alpha runs, while elsewhere alpha changes
            // from pixel to pixel. Colour runs and alpha runs thus fall in different places, which
            // tests that the two packets are encoded separately.
            const int a = alpha ? (band == 1 ? 255 : (x * 11 + y) & 255) : 255;
            line[x] = band == 0 ? qRgba(200, 100, 50, a)
                                : qRgba(noise, (x * 3) & 255, (y * 5) & 255, a);
        }
    }
    return image;
}

// Writes one picture through the plug-in's handler and returns the file's bytes, or an empty array
// if the handler refuses. A null description leaves the option unset, which is different from
// setting it to some text.
QByteArray writePic(const QImage &image, bool compression = true,
                    const QString &description = QString())
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    const auto handler = createHandler("pic", &buffer, "pic");
    handler->setOption(QImageIOHandler::CompressionRatio, compression);
    if (!description.isNull())
        handler->setOption(QImageIOHandler::Description, description);
    if (!handler->write(image))
        return {};
    return bytes;
}

// The version of the installed oiiotool ("oiiotool --version").
QVersionNumber openImageIoVersion()
{
    QByteArray output;
    if (!runTool(QStringLiteral("oiiotool"), { QStringLiteral("--version") }, &output))
        return {};
    // fromString() reads the leading numbers and stops at the first part that is not one, so a
    // suffix after the version does no harm.
    return QVersionNumber::fromString(QString::fromLatin1(output).trimmed());
}

} // namespace

// QTest runs the private slots in the order of their declaration. Where a slot has a partner
// ending in _data, that one fills the table first and the test then runs once for each row.
class PicTest : public QObject
{
    Q_OBJECT

private slots:
    // QTest calls this once before the other slots, so the plug-in setup is in place before the
    // first handler is created.
    void initTestCase() { useBuiltPluginsOnly(); }
    void writesHeader();
    void encodes_data();
    void encodes();
    void decodes_data();
    void decodes();
    void failures_data();
    void failures();
    void hugeHeaderOnLittleData_data();
    void hugeHeaderOnLittleData();
    void description_data();
    void description();
    void descriptionFromImageWriter();
    void optionsAndState();
    void picturesInSequence_data();
    void picturesInSequence();
    void roundTrip_data();
    void roundTrip();
    void writerRefuses();
    void corruptedFilesFailCleanly();
    void openImageIoReadsOurs_data();
    void openImageIoReadsOurs();
    void oursMatchesOpenImageIo_data();
    void oursMatchesOpenImageIo();

private:
    // Declared outside the slots section, otherwise QTest would try to treat it as a test.
    QImage decodeWithOpenImageIo(const QByteArray &file, bool alpha, QString *error);
};

void PicTest::writesHeader()
{
    // Only the text after "Description: " belongs in the comment field, as the comparison with a
    // header holding just "hello" shows.
    const QByteArray bytes =
            writePic(filled(3, 2, QImage::Format_RGB32, qRgb(1, 2, 3)), true, "Description: hello");
    QCOMPARE(bytes.left(104).toHex(), picHeader(3, 2, "hello").toHex());
    // Checks the bytes of 3.71f as a literal. picHeader() uses QDataStream as well, so a wrong
    // float precision or byte order shared with the writer would not show in the comparison above.
    QCOMPARE(bytes.mid(4, 4).toHex(), QByteArray("406d70a4"));
    QCOMPARE(bytes.mid(96, 4).toHex(), QByteArray("3f800000"));
}

// Expected packets and pixel data after the header; the pictures are one row high. A count byte
// below 128 means that many plus one literal pixels, above 128 it means count - 127 repeats, and
// exactly 128 is followed by a 16-bit repeat count. For example, 82 gives 130 - 127 = 3 repeats.
void PicTest::encodes_data()
{
    QTest::addColumn<QImage>("image");
    QTest::addColumn<bool>("compression");
    QTest::addColumn<QByteArray>("data");
    const auto rgb = QImage::Format_RGB32;
    const QRgb a = qRgb(1, 2, 3), b = qRgb(4, 5, 6), c = qRgb(7, 8, 9);

    QTest::newRow("one colour, 3 pixels") << filled(3, 1, rgb, qRgb(10, 20, 30)) << true
                                          << hex("000802e0"
                                                 "820a141e");
    // 200 does not fit the short form, so the run is 80, then 00c8 as the 16-bit count, then the
    // pixel once.
    QTest::newRow("200 equal pixels") << filled(200, 1, rgb, qRgb(10, 20, 30)) << true
                                      << hex("000802e0"
                                             "8000c80a141e");
    // The longest run of the short form: ff is 255 - 127 = 128. The next row, one pixel longer,
    // has to switch to the long form with 0081.
    QTest::newRow("128 equal pixels") << filled(128, 1, rgb, a) << true
                                      << hex("000802e0"
                                             "ff010203");
    QTest::newRow("129 equal pixels") << filled(129, 1, rgb, a) << true
                                      << hex("000802e0"
                                             "800081010203");
    // The largest width the header can hold is also the largest 16-bit count, so a whole row
    // always fits in one run.
    QTest::newRow("widest row of one colour") << filled(65535, 1, rgb, a) << true
                                              << hex("000802e0"
                                                     "80ffff010203");
    // A single pixel before a run is a literal of one, count byte 00. The pair after it already
    // counts as a run, 81 being 129 - 127 = 2.
    QTest::newRow("A B B") << row(rgb, { a, b, b }) << true
                           << hex("000802e0"
                                  "00010203"
                                  "81040506");
    QTest::newRow("A B C") << row(rgb, { a, b, c }) << true
                           << hex("000802e0"
                                  "02010203040506070809");
    // The literal must not swallow the first C: two pixels as 01, then the run of two as 81.
    QTest::newRow("A B C C: literal stops at the run") << row(rgb, { a, b, c, c }) << true
                                                       << hex("000802e0"
                                                              "01010203040506"
                                                              "81070809");
    QTest::newRow("A B") << row(rgb, { a, b }) << true
                         << hex("000802e0"
                                "01010203040506");
    QTest::newRow("one pixel") << row(rgb, { a }) << true
                               << hex("000802e0"
                                      "00010203");
    QImage literals(130, 1, rgb);
    // A literal holds at most 128 pixels, count byte 127. The remaining two of the 130 pixels
    // start a new literal with count byte 1, inserted in the loop before pixel 128.
    QByteArray literalData = hex("000802e0") + char(127);
    for (int x = 0; x < 130; ++x) {
        literals.setPixel(x, 0, qRgb(x, 0, 0));
        if (x == 128)
            literalData += char(1);
        // Red is x, green and blue are zero, which makes neighbouring pixels differ and rules out
        // runs.
        literalData += char(x) + QByteArray(2, '\0');
    }
    QTest::newRow("130 different pixels: literals of 128 and 2") << literals << true << literalData;
    // The first two pixels share a colour but not alpha, the last two share alpha but not colour.
    // The colour packet must therefore give a run of two and a literal, and the alpha packet a
    // literal and a run of two.
    QImage alpha =
            row(QImage::Format_ARGB32, { qRgba(1, 2, 3, 9), qRgba(1, 2, 3, 8), qRgba(4, 5, 6, 8) });
    QTest::newRow("alpha packet after colour") << alpha << true
                                               << hex("010802e0"
                                                      "000802"
                                                      "10")
                    + hex("81010203"
                          "00040506")
                    + hex("0009"
                          "8108");
    // Uncompressed packets are still separate: all colours of the row come first, then its alpha
    // bytes 09, 08, 08, without counts.
    QTest::newRow("alpha packet, uncompressed") << alpha << false
                                                << hex("010800e0"
                                                       "000800"
                                                       "10")
                    + hex("010203010203040506") + hex("090808");
    QTest::newRow("uncompressed") << filled(3, 1, rgb, qRgb(10, 20, 30)) << false
                                  << hex("000800e0"
                                         "0a141e0a141e0a141e");
    QTest::newRow("colour equality ignores alpha bits of opaque sources")
            << filled(2, 1, QImage::Format_RGB32, qRgb(1, 2, 3)) << true
            << hex("000802e0"
                   "81010203");
}

// Compares the file in two parts, so that a failure shows whether the header or the packets and
// pixels are wrong, and then reads the file back.
void PicTest::encodes()
{
    QFETCH(QImage, image);
    QFETCH(bool, compression);
    QFETCH(QByteArray, data);
    const QByteArray bytes = writePic(image, compression);
    // The height is fixed at 1, so new table rows need pictures of one row. The empty comment also
    // checks that no description leaves the field all zero.
    QCOMPARE(bytes.left(104).toHex(), picHeader(quint16(image.width()), 1).toHex());
    QCOMPARE(bytes.mid(104).toHex(), data.toHex());
    QVERIFY(sameArgbPixels(readImage(bytes, "pic"), image));
}

// Files put together by hand, most of them laid out in ways the writer does not use. The expected
// format is part of the check: ARGB32 if some packet has the alpha bit, RGB32 if not.
void PicTest::decodes_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QImage>("expected");
    const auto rgb = QImage::Format_RGB32;
    const auto argb = QImage::Format_ARGB32;

    // 01 announces two literal alpha values, 80 and 40. Colours that no packet provides must come
    // out as 0, not as leftover memory.
    QTest::newRow("alpha only leaves colour black") << picHeader(2, 1)
                    + packets({ { 0, 8, 2, 0x10 } })
                    + hex("0180"
                          "40") << row(argb, { 0x80000000, 0x40000000 });
    // Encodings may be mixed between packets of one row: red is plain 01 02, green is the run 81
    // 09, blue is plain 03 04. The first pixel is thus 01, 09, 03, opaque because no packet has
    // alpha.
    QTest::newRow("one packet per channel") << picHeader(2, 1)
                    + packets({ { 1, 8, 0, 0x80 }, { 1, 8, 2, 0x40 }, { 0, 8, 0, 0x20 } })
                    + hex("0102"
                          "8109"
                          "0304") << row(rgb, { 0xff010903, 0xff020904 });
    // In the file the order is red, green, blue, alpha, so 01 02 03 04 becomes 0x04010203 with
    // alpha in the top byte.
    QTest::newRow("all four channels in one packet") << picHeader(2, 1)
                    + packets({ { 0, 8, 2, 0xF0 } })
                    + hex("81"
                          "01020304") << row(argb, { 0x04010203, 0x04010203 });
    // Green is 02 from the first packet and then ff from the second, while red and blue keep their
    // values.
    QTest::newRow("later packet overrides earlier channels") << picHeader(1, 1)
                    + packets({ { 1, 8, 0, 0xE0 }, { 0, 8, 0, 0x40 } })
                    + hex("010203"
                          "ff") << row(rgb, { 0xff01ff03 });
    QTest::newRow("long run of 1") << picHeader(2, 1) + packets({ { 0, 8, 2, 0xE0 } })
                    + hex("800001"
                          "010203"
                          "00040506")
                                   << row(rgb, { 0xff010203, 0xff040506 });
    // A count of zero still has a pixel value after it. The reader must consume 01 02 03 without
    // storing it, or it would take 01 as the next count byte.
    QTest::newRow("long run of 0 reads its value and moves on") << picHeader(1, 1)
                    + packets({ { 0, 8, 2, 0xE0 } })
                    + hex("800000"
                          "010203"
                          "00040506") << row(rgb, { 0xff040506 });
    // Without channels a pixel takes no bytes, so the data is only the count byte 00 for a literal
    // of one pixel. The result is opaque black.
    QTest::newRow("no channel bits") << picHeader(1, 1) + packets({ { 0, 8, 2, 0x00 } }) + hex("00")
                                     << row(rgb, { 0xff000000 });
    // The longest chain accepted. Each packet sets red again, so the last value, 08, remains.
    QList<Packet> eight(8, Packet{ 1, 8, 0, 0x80 });
    eight.last().chained = 0;
    QTest::newRow("eight packets") << picHeader(1, 1) + packets(eight) + hex("0102030405060708")
                                   << row(rgb, { 0xff080000 });
    QTest::newRow("trailing bytes are left alone") << picHeader(1, 1)
                    + packets({ { 0, 8, 0, 0xE0 } })
                    + hex("010203"
                          "ffffff") << row(rgb, { 0xff010203 });
    QTest::newRow("uncompressed, nothing after the pixels") << picHeader(2, 1)
                    + packets({ { 0, 8, 0, 0xE0 } })
                    + hex("010203"
                          "040506") << row(rgb, { 0xff010203, 0xff040506 });
    // The run takes all 129 pixels (0081) and the file ends right behind its value. A reader that
    // fetches another count byte before checking that the row is full would fail here.
    QTest::newRow("long run, nothing after it") << picHeader(129, 1)
                    + packets({ { 0, 8, 2, 0xE0 } })
                    + hex("800081"
                          "010203") << filled(129, 1, rgb, 0xff010203);
    // The mask 0x90 skips green and blue, so 11 22 is red 11 and alpha 22, giving 0x22110000.
    QTest::newRow("red and alpha in one packet") << picHeader(2, 1) + packets({ { 0, 8, 0, 0x90 } })
                    + hex("1122"
                          "3344") << row(argb, { 0x22110000, 0x44330000 });
}

void PicTest::decodes()
{
    QFETCH(QByteArray, file);
    QFETCH(QImage, expected);
    const QImage image = readImage(file, "pic");
    QCOMPARE(image.format(), expected.format());
    QCOMPARE(image.size(), expected.size());
    // Compares hex strings so that a failure shows the pixel values readably. Only row 0 is looked
    // at, which suffices for the one-row pictures of the table.
    for (int x = 0; x < image.width(); ++x)
        QCOMPARE(QString::number(image.pixel(x, 0), 16), QString::number(expected.pixel(x, 0), 16));
    QVERIFY(sameArgbPixels(readImage(file, ""), expected));
}

// Files that must be refused, with the debug messages in the order they come. An empty list means
// the header or packet chain is rejected without a message.
void PicTest::failures_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QStringList>("messages");
    const QByteArray rgb = packets({ { 0, 8, 2, 0xE0 } });

    QTest::newRow("bad magic") << picHeader(1, 1, {}, "PICT", 0x5380F635) + rgb + hex("00010203")
                               << QStringList();
    QTest::newRow("bad id") << picHeader(1, 1, {}, "PICS") + rgb + hex("00010203") << QStringList();
    // One byte short of the 104 of a full header.
    QTest::newRow("header cut") << picHeader(1, 1).left(103) << QStringList();
    QTest::newRow("no packets") << picHeader(1, 1) << QStringList();
    // The flag promises another packet but the file ends, so the chain cannot be completed.
    QTest::newRow("last packet chained")
            << picHeader(1, 1) + packets({ { 1, 8, 2, 0xE0 } }) << QStringList();
    QTest::newRow("ninth packet never read") << picHeader(1, 1)
                    + packets(QList<Packet>(9, Packet{ 1, 8, 0, 0x80 }))
                    + QByteArray(16, '\1') << QStringList();
    QTest::newRow("channel size 16") << picHeader(1, 1) + packets({ { 0, 16, 2, 0xE0 } })
                    + hex("00010203") << QStringList{ "Channel size was 16" };
    QTest::newRow("zero size") << picHeader(0, 0) + rgb
                               << QStringList{
                                      "Failed to allocate image, invalid dimensions? QSize(0, 0) "
                                      "QImage::Format_RGB32"
                                  };
    QTest::newRow("zero height with alpha")
            << picHeader(5, 0) + packets({ { 0, 8, 2, 0x10 } })
            << QStringList{ "Failed to allocate image, invalid dimensions? QSize(5, 0) "
                            "QImage::Format_ARGB32" };
    QTest::newRow("zero width") << picHeader(0, 5) + rgb
                                << QStringList{
                                       "Failed to allocate image, invalid dimensions? QSize(0, 5) "
                                       "QImage::Format_RGB32"
                                   };
    // The allocation fails first: the unknown encoding would only be noticed when a row is
    // decoded, and there is none.
    QTest::newRow("zero height, unknown encoding")
            << picHeader(5, 0) + packets({ { 0, 8, 3, 0xE0 } })
            << QStringList{
                   "Failed to allocate image, invalid dimensions? QSize(5, 0) QImage::Format_RGB32"
               };
    // The chain is ended properly by its ninth packet, unlike the case above where it goes on. It
    // is still refused, because the limit is eight.
    QList<Packet> nine(9, Packet{ 1, 8, 0, 0x80 });
    nine.last().chained = 0;
    QTest::newRow("eight chained packets, then a ninth")
            << picHeader(1, 1) + packets(nine) + QByteArray(16, '\1') << QStringList();
    // Count byte 04 asks for 5 pixels in a row of 3. The message gives the run length and the
    // pixels still free in the row.
    QTest::newRow("literal past the row end")
            << picHeader(3, 1) + rgb + hex("04") + QByteArray(15, '\1')
            << QStringList{ "Row overrun: 5 > 3", "decodeRLEData failed", "readRow failed" };
    // One literal pixel leaves 2 of the 3, and 83 asks for 131 - 127 = 4, hence "4 > 2".
    QTest::newRow("run past the row end")
            << picHeader(3, 1) + rgb
                    + hex("00010203"
                          "83010203")
            << QStringList{ "Row overrun: 4 > 2", "decodeRLEData failed", "readRow failed" };
    QTest::newRow("long run past the row end")
            << picHeader(3, 1) + rgb + hex("800004010203")
            << QStringList{ "Row overrun: 4 > 3", "decodeRLEData failed", "readRow failed" };
    // The first row is complete, the second has a count and only one of three colour bytes. Status
    // 1 is QDataStream::ReadPastEnd.
    QTest::newRow("run-length row cut")
            << picHeader(3, 2) + rgb
                    + hex("82010203"
                          "8201")
            << QStringList{ "DataStream status was 1", "decodeRLEData failed", "readRow failed" };
    QTest::newRow("uncompressed row cut") << picHeader(2, 2) + packets({ { 0, 8, 0, 0xE0 } })
                    + hex("010203040506"
                          "07") << QStringList{ "DataStream status was 1", "readRow failed" };
    QTest::newRow("last byte missing")
            << picHeader(2, 1) + packets({ { 0, 8, 0, 0xE0 } }) + hex("0102030405")
            << QStringList{ "DataStream status was 1", "readRow failed" };
    QTest::newRow("pure run-length") << picHeader(1, 1) + packets({ { 0, 8, 1, 0xE0 } })
                    + hex("01010203") << QStringList{ "Unknown encoding", "readRow failed" };
}

void PicTest::failures()
{
    QFETCH(QByteArray, file);
    QFETCH(QStringList, messages);
    QBuffer buffer(&file);
    buffer.open(QIODevice::ReadOnly);
    const auto handler = createHandler("pic", &buffer, "pic");
    // Has to come before the read: QTest also fails the test if an announced message does not
    // appear.
    for (const QString &message : messages)
        QTest::ignoreMessage(QtDebugMsg, qPrintable(message));
    // A small picture in a format the reader does not produce, so the size check below can tell
    // that a failed read left the caller's image alone.
    QImage image(1, 1, QImage::Format_Mono);
    QVERIFY(!handler->read(&image));
    QCOMPARE(image.size(), QSize(1, 1));
    // Decoding failures are final; a refused allocation is not.
    const bool allocation =
            !messages.isEmpty() && messages.first().startsWith("Failed to allocate");
    // The second attempt gets as far as the first and prints the message again. After a decoding
    // failure the second read fails, and the Size option is no longer valid either.
    if (allocation)
        QTest::ignoreMessage(QtDebugMsg, qPrintable(messages.first()));
    QVERIFY(!handler->read(&image));
    QCOMPARE(handler->option(QImageIOHandler::Size).isValid(), allocation);
}

// Each header claims 60000 x 60000 pixels, which at four bytes each would need 14.4 GB, while the
// data covers only a fraction of that.
void PicTest::hugeHeaderOnLittleData_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QStringList>("messages");
    QTest::newRow("run-length") << picHeader(60000, 60000) + packets({ { 0, 8, 2, 0xE0 } })
                    + hex("82010203")
                                << QStringList{ "DataStream status was 1", "decodeRLEData failed",
                                                "readRow failed" };
    // One row would need 60000 * 4 = 240000 bytes, so the 4096 given run out within the first.
    QTest::newRow("uncompressed") << picHeader(60000, 60000) + packets({ { 0, 8, 0, 0xF0 } })
                    + QByteArray(4096, '\1')
                                  << QStringList{ "DataStream status was 1", "readRow failed" };
    QTest::newRow("unknown encoding")
            << picHeader(60000, 60000) + packets({ { 0, 8, 3, 0xF0 } }) + QByteArray(4096, '\1')
            << QStringList{ "Unknown encoding", "readRow failed" };
    // As many bytes as 60000 rows of one long run each would take.
    QTest::newRow("unknown encoding, bytes enough for run-length rows")
            << picHeader(60000, 60000) + packets({ { 0, 8, 3, 0xF0 } })
                    + QByteArray(60000 * 7, '\1')
            << QStringList{ "Unknown encoding", "readRow failed" };
}

// Fails as a full decode would, without allocating the picture, even
// without an allocation limit.
void PicTest::hugeHeaderOnLittleData()
{
    QFETCH(QByteArray, file);
    QFETCH(QStringList, messages);
    QBuffer buffer(&file);
    buffer.open(QIODevice::ReadOnly);
    const auto handler = createHandler("pic", &buffer, "pic");
    for (const QString &message : messages)
        QTest::ignoreMessage(QtDebugMsg, qPrintable(message));
    const int previous = QImageReader::allocationLimit();
    // 0 switches off Qt's limit, which would otherwise refuse such a picture by itself and hide
    // what the handler does.
    QImageReader::setAllocationLimit(0);
    QImage image;
    const bool read = handler->read(&image);
    // Restored before the checks, because a failing QVERIFY returns at once and would leave the
    // limit off for the tests that follow.
    QImageReader::setAllocationLimit(previous);
    QVERIFY(!read);
    QVERIFY(!handler->option(QImageIOHandler::Size).isValid());
}

// The option holds "key: value" entries separated by blank lines. Only the value after
// "Description: " reaches the file, with its white space collapsed.
void PicTest::description_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<QByteArray>("comment");
    QTest::newRow("other keys ignored, text simplified")
            << "Title: x\n\nDescription:  a   b " << QByteArray("a b");
    QTest::newRow("last description wins")
            << "Description: one\n\nDescription: two" << QByteArray("two");
    QTest::newRow("prefix is case-sensitive") << "description: one" << QByteArray();
    // The two non-ASCII letters take two bytes each, so the field holds six bytes of text.
    QTest::newRow("UTF-8") << QString::fromUtf8("Description: gr\u00fc\u00df")
                           << QString::fromUtf8("gr\u00fc\u00df").toUtf8();
    // Of 90 letters 80 fit and fill the field completely, so the reader must stop at the field's
    // end and not look for a zero byte.
    QTest::newRow("cut at 80 bytes without a terminator")
            << "Description: " + QString(90, 'z') << QByteArray(80, 'z');
}

void PicTest::description()
{
    QFETCH(QString, option);
    QFETCH(QByteArray, comment);
    const QByteArray bytes =
            writePic(filled(1, 1, QImage::Format_RGB32, qRgb(1, 2, 3)), true, option);
    // The comment field is the 80 bytes from offset 8, padded with zeros.
    QCOMPARE(bytes.mid(8, 80).toHex(), (comment + QByteArray(80 - comment.size(), '\0')).toHex());
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    const auto handler = createHandler("pic", &buffer, "pic");
    const QVariant description = handler->option(QImageIOHandler::Description);
    QVERIFY(description.isValid());
    // Reading gives the text back in the form the writer accepts, with its key and the blank line.
    QCOMPARE(description.toString(),
             comment.isEmpty() ? QString() : "Description: " + QString::fromUtf8(comment) + "\n\n");
    // Needed in addition to the comparison above, since QString treats null and empty as equal
    // there.
    QCOMPARE(description.toString().isNull(), comment.isEmpty());
}

void PicTest::descriptionFromImageWriter()
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "pic");
    writer.setText("Title", "ignored");
    writer.setText("Description", "written  by Qt");
    QVERIFY(writer.write(filled(2, 2, QImage::Format_RGB32, qRgb(1, 2, 3))));
    // "written by Qt" is 13 bytes once the double space is collapsed, followed by three zeros of
    // padding. The length is given explicitly because the literal itself contains zeros.
    QCOMPARE(buffer.data().mid(8, 16), QByteArray("written by Qt\0\0\0", 16));
}

void PicTest::optionsAndState()
{
    QByteArray bytes = writePic(varied(6, 4, true, 1));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    // Created with an upper-case name on purpose: format() returns "pic" after canRead() has
    // recognised the file, but keeps "PIC" on the garbage further down.
    const auto handler = createHandler("pic", &buffer, "PIC");
    for (auto option : { QImageIOHandler::Size, QImageIOHandler::Description,
                         QImageIOHandler::CompressionRatio, QImageIOHandler::ImageFormat })
        QVERIFY(handler->supportsOption(option));
    QVERIFY(!handler->supportsOption(QImageIOHandler::Quality));
    QVERIFY(handler->canRead());
    // canRead() may only peek. If it consumed bytes, the read after it would start in the middle
    // of the header.
    QCOMPARE(buffer.pos(), qint64(0));
    QCOMPARE(handler->format(), QByteArray("pic"));
    QCOMPARE(handler->option(QImageIOHandler::CompressionRatio), QVariant(true));
    handler->setOption(QImageIOHandler::CompressionRatio, false);
    QCOMPARE(handler->option(QImageIOHandler::CompressionRatio), QVariant(false));
    QCOMPARE(handler->option(QImageIOHandler::Size).toSize(), QSize(6, 4));
    const QVariant format = handler->option(QImageIOHandler::ImageFormat);
    // The format is handed over as a plain int, not as the enum type, so the type is checked as
    // well as the value.
    QCOMPARE(format.typeId(), QMetaType::Int);
    QCOMPARE(format.toInt(), int(QImage::Format_ARGB32));
    QVERIFY(!handler->option(QImageIOHandler::Quality).isValid());
    QImage image;
    // The options above already needed the header, and the read must still deliver the whole
    // picture afterwards.
    QVERIFY(handler->read(&image));
    QVERIFY(sameArgbPixels(image, varied(6, 4, true, 1)));
    // A successful read starts over at the next header: here the end.
    QVERIFY(!handler->option(QImageIOHandler::Size).isValid());
    QVERIFY(!handler->read(&image));

    QByteArray opaque = writePic(varied(3, 3, false, 2));
    QBuffer opaqueBuffer(&opaque);
    opaqueBuffer.open(QIODevice::ReadOnly);
    QImageReader reader(&opaqueBuffer, "pic");
    QCOMPARE(reader.imageFormat(), QImage::Format_RGB32);
    QCOMPARE(reader.size(), QSize(3, 3));
    QVERIFY(sameArgbPixels(reader.read(), varied(3, 3, false, 2)));

    // Begins with the id instead of the magic number, so matching "PICT" alone is not enough to be
    // accepted.
    QByteArray garbage("PICT but not a picture");
    QBuffer garbageBuffer(&garbage);
    garbageBuffer.open(QIODevice::ReadOnly);
    const auto refused = createHandler("pic", &garbageBuffer, "PIC");
    QVERIFY(!refused->canRead());
    QCOMPARE(refused->format(), QByteArray("PIC"));
    QVERIFY(!refused->option(QImageIOHandler::Size).isValid());
    QVERIFY(!refused->option(QImageIOHandler::ImageFormat).isValid());
    // Description stays a valid variant holding a null string even without a readable header,
    // unlike Size and ImageFormat.
    QCOMPARE(refused->option(QImageIOHandler::Description), QVariant(QString()));

    // Without a device each of these calls must return failure instead of using the null pointer.
    QVERIFY(!createHandler("pic", nullptr, "pic")->canRead());
    const auto noDevice = createHandler("pic", nullptr, "pic");
    QVERIFY(!noDevice->read(&image));
    QVERIFY(!noDevice->option(QImageIOHandler::Size).isValid());
    QVERIFY(!noDevice->write(varied(2, 2, false, 3)));
}

void PicTest::picturesInSequence_data()
{
    QTest::addColumn<bool>("sequential");
    QTest::newRow("random access") << false;
    QTest::newRow("sequential") << true;
}

// Each read leaves the device just after its picture.
void PicTest::picturesInSequence()
{
    QFETCH(bool, sequential);
    // Three sizes with and without alpha, so anything kept from one picture, such as its packets
    // or format, would spoil the next.
    const QList<QImage> images = { varied(300, 200, true, 3), varied(5, 7, false, 4),
                                   varied(64, 3, true, 5) };
    QByteArray bytes;
    for (const QImage &image : images)
        bytes += writePic(image, image.width() != 5);
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    SequentialDevice pipe(bytes);
    QIODevice *device = sequential ? static_cast<QIODevice *>(&pipe) : &buffer;
    const auto handler = createHandler("pic", device, "pic");
    for (const QImage &expected : images) {
        // Asking for the size first makes the handler read the header early. A sequential device
        // cannot seek back, so the handler has to keep what it read for the following read().
        QCOMPARE(handler->option(QImageIOHandler::Size).toSize(), expected.size());
        QImage image;
        QVERIFY(handler->read(&image));
        QVERIFY(sameArgbPixels(image, expected));
    }
    // Also shows that no byte is left over after the last picture.
    QVERIFY(device->atEnd());
}

void PicTest::roundTrip_data()
{
    QTest::addColumn<QImage>("image");
    QTest::addColumn<bool>("compression");
    for (bool compression : { true, false }) {
        const char *mode = compression ? "run-length" : "uncompressed";
        QTest::addRow("rgb, %s", mode) << varied(67, 31, false, 6) << compression;
        QTest::addRow("argb, %s", mode) << varied(31, 67, true, 7) << compression;
        // The three converted formats are not ones the reader returns, so the writer has to turn
        // them into plain colour and alpha values itself.
        QTest::addRow("premultiplied, %s", mode)
                << varied(20, 20, true, 8).convertToFormat(QImage::Format_ARGB32_Premultiplied)
                << compression;
        QTest::addRow("grey, %s", mode)
                << varied(20, 10, false, 9).convertToFormat(QImage::Format_Grayscale8)
                << compression;
        QTest::addRow("indexed, %s", mode)
                << varied(20, 10, false, 10).convertToFormat(QImage::Format_Indexed8)
                << compression;
    }
    // The largest height the 16-bit field can hold. One more is refused in writerRefuses().
    QTest::newRow("tallest") << varied(1, 65535, true, 11) << true;
}

void PicTest::roundTrip()
{
    QFETCH(QImage, image);
    QFETCH(bool, compression);
    const QByteArray bytes = writePic(image, compression);
    QVERIFY(!bytes.isEmpty());
    const QImage back = readImage(bytes, "pic");
    // Whether the file gets an alpha packet depends on the format having an alpha channel, not on
    // the pixel values.
    QCOMPARE(back.format(), image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    // Converts the source to the format read back, so the loss from premultiplying or a palette is
    // in both pictures and does not count as a difference.
    QVERIFY(sameArgbPixels(back, image.convertToFormat(back.format())));

    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "pic");
    QVERIFY(writer.write(image));
    // QImageWriter is given no options here, so equal bytes show that run-length compression is
    // the default.
    QCOMPARE(buffer.data(), writePic(image));
}

void PicTest::writerRefuses()
{
    // One more than the 16-bit fields can hold; written anyway, 65536 would wrap to 0.
    for (const QSize size : { QSize(65536, 1), QSize(1, 65536) }) {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        const auto handler = createHandler("pic", &buffer, "pic");
        QTest::ignoreMessage(
                QtDebugMsg,
                qPrintable(QString("Image too big: %1 %2").arg(size.width()).arg(size.height())));
        QVERIFY(!handler->write(
                filled(size.width(), size.height(), QImage::Format_RGB32, qRgb(1, 2, 3))));
        // The size has to be checked before the first byte goes out, so a refused picture leaves
        // no partial header behind.
        QVERIFY(bytes.isEmpty());
    }
    FailingDevice failing;
    failing.open(QIODevice::WriteOnly);
    QVERIFY(!createHandler("pic", &failing, "pic")->write(varied(4, 4, true, 12)));
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    QVERIFY(!createHandler("pic", &buffer, "pic")->write(QImage()));
    QVERIFY(buffer.data().isEmpty());
}

// Every prefix of valid files and files with bytes changed must fail or load
// without a crash or a sanitizer report.
void PicTest::corruptedFilesFailCleanly()
{
    const QList<QByteArray> files = {
        writePic(varied(23, 9, true, 13)), writePic(varied(9, 5, false, 14), false),
        picHeader(4, 3) + packets({ { 1, 8, 2, 0x80 }, { 1, 8, 0, 0x60 }, { 0, 8, 2, 0x10 } })
                + hex("8300"
                      "ffeeddccbbaa9988"
                      "800004ff"
                      "00112233445566778899aabb"
                      "01ff00"
                      "8100"
                      "7f")
    };
    const QuietMessages quiet;
    // The fixed seed makes the same damage on every run, so a crash can be repeated.
    QRandomGenerator random(15);
    for (const QByteArray &file : files) {
        // Starts with the empty file and ends one byte short of the full one. The results are
        // ignored here, since a prefix may fail or load.
        for (qsizetype cut = 0; cut < file.size(); ++cut)
            readImage(file.left(cut), "pic");
        for (int round = 0; round < 300; ++round) {
            QByteArray damaged = file;
            // Changes up to three bytes, as a position can be drawn twice. bounded() excludes its
            // upper limit, so the index stays inside the file, which must not be empty.
            for (int i = 0; i < 3; ++i)
                damaged[qsizetype(random.bounded(int(damaged.size())))] = char(random.bounded(256));
            readImage(damaged, "pic");
        }
    }
}

// OpenImageIO's decoding of a PIC file, taken out as a PNG of the colour
// channels and one of the alpha channel (a PNG with alpha would hold
// un-premultiplied colours). Not PPM and PGM: OpenImageIO 2.5 and later
// write those bottom row first.
QImage PicTest::decodeWithOpenImageIo(const QByteArray &file, bool alpha, QString *error)
{
    // The directory and its files vanish when the function returns. The pictures are loaded into
    // memory before that.
    QTemporaryDir dir;
    const QString path = dir.filePath("in.pic");
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(file) != file.size())
        return {};
    // Closing flushes the data, so that oiiotool, a separate process, sees the complete file.
    out.close();
    // Runs oiiotool once for the named channels and loads the result, or returns a null image if
    // the tool fails. The error text can only come from there: a problem writing the input file
    // gives a null image and leaves it as it was.
    const auto extract = [&](const QString &channels, const QString &output) {
        if (runTool("oiiotool",
                    { path, "-d", "uint8", "--ch", channels, "-o", dir.filePath(output) }, nullptr,
                    error))
            return QImage(dir.filePath(output));
        return QImage();
    };
    QImage image = extract("R,G,B", "rgb.png").convertToFormat(QImage::Format_ARGB32);
    if (!alpha || image.isNull())
        return image;
    const QImage alphaChannel = extract("A", "a.png").convertToFormat(QImage::Format_Grayscale8);
    // Catches a failed extraction too, because a null image has size 0 x 0.
    if (alphaChannel.size() != image.size())
        return {};
    for (int y = 0; y < image.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        const uchar *alphas = alphaChannel.constScanLine(y);
        // Replaces the opaque alpha of the colour picture by the separately read value: 0xff090807
        // with alpha 06 becomes 0x06090807.
        for (int x = 0; x < image.width(); ++x)
            line[x] = (line[x] & 0x00FFFFFFu) | QRgb(alphas[x]) << 24;
    }
    return image;
}

void PicTest::openImageIoReadsOurs_data()
{
    QTest::addColumn<QImage>("image");
    QTest::newRow("rgb") << varied(67, 31, false, 16);
    QTest::newRow("argb") << varied(31, 67, true, 17);
    // 300 pixels exceed the 128 of the short form, so the colour and the alpha packet both use the
    // long one with count 012c.
    QTest::newRow("long runs") << filled(300, 3, QImage::Format_ARGB32, qRgba(9, 8, 7, 6));
}

void PicTest::openImageIoReadsOurs()
{
    QFETCH(QImage, image);
    if (externalTool("oiiotool").isEmpty())
        QSKIP("oiiotool (OpenImageIO) is not installed");
    QString error;
    const QImage theirs = decodeWithOpenImageIo(writePic(image), image.hasAlphaChannel(), &error);
    QVERIFY2(!theirs.isNull(), qPrintable(error));
    QVERIFY(sameArgbPixels(theirs, image));
}

// Files laid out unlike our writer's, decoded by both readers. OpenImageIO
// 2.4 decodes uncompressed packets as black and stops on files with one
// packet per channel, so these use run-length packets of several channels.
void PicTest::oursMatchesOpenImageIo_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<bool>("alpha");
    // Row one is a run of two (81) and one literal (00), row two a long run of three (0003), each
    // value being four bytes.
    QTest::newRow("red-green-blue-alpha in one packet") << picHeader(3, 2, "four channels")
                    + packets({ { 0, 8, 2, 0xF0 } })
                    + hex("8101020304"
                          "0005060708")
                    + hex("800003090a0b0c") << true;
    // The packets alternate within each row: two alphas of 80, then two pixels 01 02 03; in the
    // second row alphas 40 and ff, then the two colours as literals.
    QTest::newRow("alpha first") << picHeader(2, 2)
                    + packets({ { 1, 8, 2, 0x10 }, { 0, 8, 2, 0xE0 } })
                    + hex("8180"
                          "81010203")
                    + hex("0140ff"
                          "01040506070809")
                                 << true;
}

void PicTest::oursMatchesOpenImageIo()
{
    QFETCH(QByteArray, file);
    QFETCH(bool, alpha);
    if (externalTool("oiiotool").isEmpty())
        QSKIP("oiiotool (OpenImageIO) is not installed");
    QString error;
    const QImage theirs = decodeWithOpenImageIo(file, alpha, &error);
    QVERIFY2(!theirs.isNull(), qPrintable(error));
    const QImage ours = readImage(file, "pic");
    QCOMPARE(ours.format(), alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    // Applies to the next check only and to this one table row, so it has to stay directly before
    // the comparison. Should a later version decode the file correctly, QTest reports an
    // unexpected pass, which shows that the exception can go. An unknown version counts as lower
    // and expects no failure.
    if (openImageIoVersion() >= QVersionNumber(3, 1))
        QEXPECT_FAIL("alpha first",
                     "OpenImageIO 3.1 decodes packets that give alpha before the colours wrongly",
                     Continue);
    QVERIFY(sameArgbPixels(ours, theirs));
}

// The moc output is included below because the Q_OBJECT class is defined in this source file and
// not in a header.
QTEST_MAIN(PicTest)
#include "tst_pic.moc"
