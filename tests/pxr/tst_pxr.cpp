// Pixar raster reading through the plug-in: the header record, RGB and grey
// rows, positioning at the data offset on random-access and sequential
// devices, short files, and Pillow's reader on the same bytes.

#include "testsupport.h"

#include <QBuffer>
#include <QImageReader>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

using namespace testsupport;

namespace {

// Starts from 512 zero bytes, so whatever is not set below reads as 0. The arguments are not
// checked against each other or the data, which lets the tests build contradictory files, such as
// an offset of 60000 in a file of 518 bytes.
QByteArray pxrHeader(int width, int height, int channelMask, int sampleType, int dataOffset)
{
    QByteArray header(512, '\0');
    header[0] = char(0x80);
    header[1] = char(0xE8);
    // Each field is little-endian on any host and 16 bits wide; a value above 65535 would lose its
    // upper bits.
    const auto put = [&header](int offset, int value) {
        qToLittleEndian<quint16>(quint16(value), header.data() + offset);
    };
    put(416, height);
    put(418, width);
    put(424, channelMask);
    put(426, sampleType);
    put(428, dataOffset);
    return header;
}

// The bytes run 11, 48, 85 and so on modulo 256. As 37 is odd, a value comes back only after 256
// bytes, so rows taken from a slightly wrong position do not match. A shorter result is a prefix
// of a longer one.
QByteArray pixelBytes(int count)
{
    QByteArray bytes;
    for (int i = 0; i < count; ++i)
        bytes += char(i * 37 + 11);
    return bytes;
}

// A picture with its rows at `dataOffset`, the gap after the header filled
// with 0xEE.
QByteArray pxrFile(int width, int height, int channelMask, int dataOffset)
{
    // Mask 14 means three bytes a pixel and any other mask one, so the other layouts are built
    // from pxrHeader() directly.
    const int channels = channelMask == 14 ? 3 : 1;
    QByteArray bytes = pxrHeader(width, height, channelMask, 2, dataOffset);
    // An offset below 512 points into the header; no gap is added then and the pixels start at
    // 512.
    if (dataOffset > 512)
        bytes += QByteArray(dataOffset - 512, char(0xEE));
    return bytes + pixelBytes(width * height * channels);
}

// Goes row by row because QImage pads scan lines to four bytes: a 3-pixel RGB888 row has 9 bytes
// of pixels in 12. `pixels` is packed and must hold height * length bytes. An image without rows
// compares equal, so callers first check that the read worked.
bool rowsAre(const QImage &image, const QByteArray &pixels, int channels)
{
    const int length = image.width() * channels;
    for (int y = 0; y < image.height(); ++y) {
        if (memcmp(image.constScanLine(y), pixels.constData() + y * length, size_t(length)) != 0)
            return false;
    }
    return true;
}

} // namespace

class PxrTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { useBuiltPluginsOnly(); }
    void formats_data();
    void formats();
    void unsupportedFormats_data();
    void unsupportedFormats();
    void positioning_data();
    void positioning();
    void failures_data();
    void failures();
    void pillowReadsTheSameBytes();
    void corruptedFilesFailCleanly();
};

void PxrTest::formats_data()
{
    QTest::addColumn<int>("channelMask");
    QTest::addColumn<QImage::Format>("format");
    QTest::newRow("rgb") << 14 << QImage::Format_RGB888;
    QTest::newRow("grey") << 8 << QImage::Format_Grayscale8;
}

// The reader gets no format name, so the plug-in has to recognise the content. The three queries
// before read() must leave the device at its start.
void PxrTest::formats()
{
    QFETCH(int, channelMask);
    QFETCH(QImage::Format, format);
    QByteArray bytes = pxrFile(3, 2, channelMask, 512);
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    QCOMPARE(reader.format(), QByteArray("pxr"));
    QCOMPARE(reader.size(), QSize(3, 2));
    QCOMPARE(reader.imageFormat(), format);
    QCOMPARE(buffer.pos(), qint64(0));
    const QImage image = reader.read();
    QCOMPARE(image.format(), format);
    // RGB needs all 3 * 2 * 3 = 18 bytes; grey compares only the first 6.
    QVERIFY(rowsAre(image, pixelBytes(18), channelMask == 14 ? 3 : 1));
}

void PxrTest::unsupportedFormats_data()
{
    QTest::addColumn<int>("channelMask");
    QTest::addColumn<int>("sampleType");
    QTest::newRow("rgb with alpha") << 15 << 2;
    QTest::newRow("12-bit samples") << 14 << 1;
    QTest::newRow("no channels") << 0 << 2;
}

// The header is sound except for the layout it asks for, so the size is still reported while the
// probe, the image format and read() refuse it. The 24 bytes would cover even four channels, so
// missing data cannot be the reason.
void PxrTest::unsupportedFormats()
{
    QFETCH(int, channelMask);
    QFETCH(int, sampleType);
    QByteArray bytes = pxrHeader(3, 2, channelMask, sampleType, 512) + pixelBytes(24);
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    const auto handler = createHandler("pxr", &buffer, "pxr");
    QVERIFY(!handler->canRead());
    QCOMPARE(handler->option(QImageIOHandler::ImageFormat).value<QImage::Format>(),
             QImage::Format_Invalid);
    QCOMPARE(handler->option(QImageIOHandler::Size).toSize(), QSize(3, 2));
    QImage image;
    QTest::ignoreMessage(QtWarningMsg, "PXRHandler::read() error while allocating the image");
    QVERIFY(!handler->read(&image));
    QVERIFY(image.isNull());
}

// The pixels lie at 1024 in each file, behind filler from 512 on. Random access goes straight to
// the offset, even to 100, where the header holds zeros. A sequential device cannot go back once
// the header is read: offset 100 leaves it at 512, in the filler, and 1024 makes it drop 512 more
// bytes.
void PxrTest::positioning_data()
{
    QTest::addColumn<int>("dataOffset");
    QTest::addColumn<bool>("sequential");
    QTest::addColumn<int>("pixelsStartAt");
    QTest::newRow("random access, 512") << 512 << false << 512;
    QTest::newRow("random access, 1024") << 1024 << false << 1024;
    QTest::newRow("random access, 100") << 100 << false << 100;
    QTest::newRow("sequential, 1024 skips 512") << 1024 << true << 1024;
    QTest::newRow("sequential, 100 starts after the header") << 100 << true << 512;
}

void PxrTest::positioning()
{
    QFETCH(int, dataOffset);
    QFETCH(bool, sequential);
    QFETCH(int, pixelsStartAt);
    const QByteArray bytes =
            pxrHeader(4, 3, 14, 2, dataOffset) + QByteArray(512, char(0xEE)) + pixelBytes(36);
    QBuffer randomAccess;
    randomAccess.setData(bytes);
    randomAccess.open(QIODevice::ReadOnly);
    SequentialDevice sequentialDevice(bytes);
    QIODevice *device = sequential ? static_cast<QIODevice *>(&sequentialDevice) : &randomAccess;
    const auto handler = createHandler("pxr", device, "pxr");
    // Size and canRead() come before read(), so even on the sequential device they must not lose
    // the header that read() needs.
    QCOMPARE(handler->option(QImageIOHandler::Size).toSize(), QSize(4, 3));
    QVERIFY(handler->canRead());
    QImage image;
    QVERIFY(handler->read(&image));
    QVERIFY(rowsAre(image, bytes.mid(pixelsStartAt, 36), 3));
}

// The rows follow the stages of a read, header, allocation, seek and scan lines, and the message
// shows which one stopped it.
void PxrTest::failures_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("sequential");
    QTest::addColumn<QString>("message");
    const QByteArray valid = pxrFile(3, 2, 14, 512);
    QByteArray badMagic = valid;
    badMagic[1] = 'x';
    QTest::newRow("short header") << valid.left(511) << false
                                  << "PXRHandler::read() invalid header";
    QTest::newRow("wrong magic") << badMagic << false << "PXRHandler::read() invalid header";
    QTest::newRow("zero width") << pxrHeader(0, 2, 8, 2, 512) + pixelBytes(4) << false
                                << "PXRHandler::read() error while allocating the image";
    QTest::newRow("offset past the end, random access") << pxrHeader(3, 2, 8, 2, 60000)
                    + pixelBytes(6) << false << "PXRHandler::read() error while seeking image data";
    // Reaching 2000 means skipping 1488 bytes after the header, but only 600 follow.
    QTest::newRow("offset past the end, sequential")
            << pxrHeader(3, 2, 8, 2, 2000) + pixelBytes(600) << true
            << "PXRHandler::read() error while seeking image data";
    // Of the two 9-byte rows the first is complete and the second has 8 bytes.
    QTest::newRow("last row short") << valid.left(valid.size() - 1) << false
                                    << "PXRHandler::read() error while reading image scanline";
}

void PxrTest::failures()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, sequential);
    QFETCH(QString, message);
    QBuffer randomAccess;
    randomAccess.setData(bytes);
    randomAccess.open(QIODevice::ReadOnly);
    SequentialDevice sequentialDevice(bytes);
    QIODevice *device = sequential ? static_cast<QIODevice *>(&sequentialDevice) : &randomAccess;
    const auto handler = createHandler("pxr", device, "pxr");
    QImage image(1, 1, QImage::Format_RGB32);
    // A read-only QBuffer warns by itself about a seek past its end, which happens only in the
    // 60000 row. The size test keeps out the short header: its offset of 512 exceeds its 511
    // bytes, but read() stops before seeking, and an expected warning that does not come fails the
    // test.
    if (!sequential && bytes.size() > 512
        && qFromLittleEndian<quint16>(bytes.constData() + 428) > bytes.size())
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^QBuffer::seek: Invalid pos"));
    QTest::ignoreMessage(QtWarningMsg, qPrintable(message));
    QVERIFY(!handler->read(&image));
    // A failed read() must leave the caller's image as it was.
    QCOMPARE(image.size(), QSize(1, 1));
}

// Pillow's reader takes the rows from offset 1024.
void PxrTest::pillowReadsTheSameBytes()
{
    const QString python = pillowPython(QStringLiteral("PIL.PixarImagePlugin"));
    if (python.isEmpty())
        QSKIP("Pillow is not installed for /usr/bin/python3");
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("picture.pxr"));
    const QByteArray bytes = pxrFile(5, 4, 14, 1024);
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    file.close();
    QByteArray output;
    QVERIFY(runTool(python,
                    { "-c",
                      "import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
                      "print(im.mode, im.size[0], im.size[1]); print(im.tobytes().hex())",
                      path },
                    &output));
    const QList<QByteArray> lines = output.split('\n');
    QVERIFY(lines.size() >= 2);
    QCOMPARE(lines[0], QByteArray("RGB 5 4"));
    const QImage image = readImage(bytes, "pxr");
    // Pillow's dump is packed at 15 bytes a row while a scan line here takes 16, so the padding is
    // left out.
    QByteArray ours;
    for (int y = 0; y < image.height(); ++y)
        ours += QByteArray(reinterpret_cast<const char *>(image.constScanLine(y)),
                           image.width() * 3);
    QCOMPARE(ours.toHex(), lines[1]);
}

void PxrTest::corruptedFilesFailCleanly()
{
    const QuietMessages quiet;
    // The file has 600 + 7 * 5 * 3 = 705 bytes and the longest cut keeps 700, so each cut damages
    // at least the last row.
    const QByteArray valid = pxrFile(7, 5, 14, 600);
    for (int length = 0; length < valid.size(); length += 7)
        QVERIFY(readImage(valid.left(length), "pxr").isNull());
    // Flips one bit at a time. The result is not checked because some changes leave a readable
    // picture: height 5 can become 4. Others ask for far more than the file has, such as 32773
    // rows after the top bit of byte 417 flips; the read only has to return.
    for (int offset : { 0, 3, 416, 417, 418, 419, 424, 426, 428, 429 }) {
        for (char flip : { char(0x01), char(0x10), char(0x80) }) {
            QByteArray corrupted = valid;
            corrupted[offset] = char(corrupted[offset] ^ flip);
            readImage(corrupted, "pxr");
        }
    }
}

QTEST_MAIN(PxrTest)
#include "tst_pxr.moc"
