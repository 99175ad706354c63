// Portable float map reading through the plug-in: both byte orders, both
// dimension layouts, grey maps, header rules, data that ends early and files
// written by ImageMagick.

#include "testsupport.h"

#include <QBuffer>
#include <QColorSpace>
#include <QDataStream>
#include <QImageReader>
#include <QTest>
#include <QtEndian>

#include <cstring>

using namespace testsupport;

namespace {

// Stored sample n of a test map: distinct, exactly representable values.
float sampleValue(int n)
{
    // Quarter steps have an exact binary form, and neighbours lie 0.25 apart, so a swapped
    // channel, column or row gives a clearly different number. Sample 0 is -3.0, sample 12 is 0.0
    // and sample 17 is 1.25. Values below 0 and above 1 therefore occur, and a reader that clamped
    // them would fail the comparison.
    return float(n) * 0.25f - 3.0f;
}

// Builds the pixel data that follows a header: count floats of four bytes each, in the given byte
// order.
QByteArray samples(int count, QDataStream::ByteOrder order)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream.setByteOrder(order);
    // QDataStream writes a float as an eight-byte double by default. Without this line the data
    // would be twice as long and would not match the map's layout.
    stream.setFloatingPointPrecision(QDataStream::SinglePrecision);
    for (int n = 0; n < count; ++n)
        stream << sampleValue(n);
    return bytes;
}

// The pixel at image line y, column x for a map whose stored row `row` holds
// sample numbers from row * width * channels on.
void checkPixel(const QImage &image, int x, int y, int row, int channels)
{
    // Each decoded pixel is four floats, so column x starts 4 * x floats into the line.
    const auto *pixel = reinterpret_cast<const float *>(image.constScanLine(y)) + x * 4;
    // With width 3 and three channels, stored row 1 and column 2 give (1 * 3 + 2) * 3 = 15, so the
    // pixel must hold samples 15, 16 and 17: 0.75, 1.0 and 1.25.
    const int first = (row * image.width() + x) * channels;
    QCOMPARE(pixel[0], sampleValue(first));
    // A grey map stores one sample per pixel, which must appear unchanged in red, green and blue.
    // A failing QCOMPARE leaves only this helper; the test is marked as failed, but the caller's
    // loop goes on.
    QCOMPARE(pixel[1], sampleValue(channels == 3 ? first + 1 : first));
    QCOMPARE(pixel[2], sampleValue(channels == 3 ? first + 2 : first));
    QCOMPARE(pixel[3], 1.0f);
}

} // namespace

// Qt Test runs the private slots as tests, with initTestCase() before all the others. A slot
// ending in _data fills a table, and the test of the same name runs once for each row of it.
class PfmTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { useBuiltPluginsOnly(); }
    void layouts_data();
    void layouts();
    void headers_data();
    void headers();
    void optionsPeek();
    void optionsAfterRead();
    void dataEndsEarly();
    void allocationRefused();
    void imageMagickFiles_data();
    void imageMagickFiles();
    void corruptedFilesFailCleanly();
    void threadsGiveTheSameResult_data();
    void threadsGiveTheSameResult();
};

// Each row pairs a header for a 3 x 2 map with the layout it must select. The sign of the scale
// decides the byte order, and the dimensions on one line or on two decide whether the bottom or
// the top row is stored first.
void PfmTest::layouts_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<int>("channels");
    QTest::addColumn<bool>("littleEndian");
    QTest::addColumn<bool>("bottomFirst");
    QTest::newRow("colour, little-endian") << QByteArray("PF\n3 2\n-1.0\n") << 3 << true << true;
    QTest::newRow("colour, big-endian") << QByteArray("PF\n3 2\n1.0\n") << 3 << false << true;
    // A scale that parses as not a number is accepted and must be read as little-endian.
    QTest::newRow("colour, scale not a number")
            << QByteArray("PF\n3 2\nnan\n") << 3 << true << true;
    // The scale's size must not change the samples: with 0.5 here, and 2 in the last row, the same
    // unscaled values are expected.
    QTest::newRow("grey, big-endian") << QByteArray("Pf\n3 2\n0.5\n") << 1 << false << true;
    QTest::newRow("colour, dimensions on two lines")
            << QByteArray("PF\n3\n2\n-1\n") << 3 << true << false;
    QTest::newRow("grey, dimensions on two lines, big-endian")
            << QByteArray("Pf\n3\n2\n2\n") << 1 << false << false;
}

void PfmTest::layouts()
{
    QFETCH(QByteArray, header);
    QFETCH(int, channels);
    QFETCH(bool, littleEndian);
    QFETCH(bool, bottomFirst);
    // Three channels need 18 samples or 72 bytes, one channel needs 6 samples or 24 bytes.
    QByteArray bytes = header
            + samples(3 * 2 * channels,
                      littleEndian ? QDataStream::LittleEndian : QDataStream::BigEndian);
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    // No format is named, so the plug-in has to be found from the content alone.
    QImageReader reader(&buffer);
    QCOMPARE(reader.format(), QByteArray("pfm"));
    const QImage image = reader.read();
    QCOMPARE(image.size(), QSize(3, 2));
    QCOMPARE(image.format(), QImage::Format_RGBX32FPx4);
    QCOMPARE(image.colorSpace(), QColorSpace(QColorSpace::SRgbLinear));
    for (int row = 0; row < 2; ++row) {
        for (int x = 0; x < 3; ++x)
            checkPixel(image, x, bottomFirst ? 1 - row : row, row, channels);
    }
}

void PfmTest::headers_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<bool>("valid");
    QTest::newRow("scale 0") << QByteArray("PF\n3 2\n0\n") << false;
    QTest::newRow("scale missing") << QByteArray("PF\n3 2\n\n") << false;
    QTest::newRow("two spaces") << QByteArray("PF\n3  2\n-1\n") << false;
    QTest::newRow("three numbers") << QByteArray("PF\n3 2 1\n-1\n") << false;
    QTest::newRow("width 0") << QByteArray("PF\n0 2\n-1\n") << false;
    QTest::newRow("height 0") << QByteArray("PF\n3 0\n-1\n") << false;
    QTest::newRow("negative height") << QByteArray("PF\n3 -2\n-1\n") << false;
    // 4294967299 is 2^32 + 3. Cut down to 32 bits it would pass as the width 3, so the number has
    // to be refused before it is narrowed.
    QTest::newRow("width over 32 bits") << QByteArray("PF\n4294967299 2\n-1\n") << false;
    QTest::newRow("lower-case magic without newline") << QByteArray("Pf 3 2\n-1\n") << false;
    QTest::newRow("portable pixmap") << QByteArray("P6\n3 2\n255\n") << false;
    QTest::newRow("valid") << QByteArray("PF\n3 2\n-1\n") << true;
    // A header line is read up to 127 bytes, its newline included.
    QTest::newRow("dimension line of 127 bytes") << "PF\n3 " + QByteArray(123, '0') + "2\n-1\n"
                                                 << true;
    QTest::newRow("dimension line of 128 bytes") << "PF\n3 " + QByteArray(124, '0') + "2\n-1\n"
                                                 << false;
    // The value is 1e-124, which a double can hold but a float would round to zero, and a zero
    // scale is invalid.
    QTest::newRow("scale line of 127 bytes") << "PF\n3 2\n0." + QByteArray(123, '0') + "1\n"
                                             << true;
    // "0." and 125 zeros already fill the 127 bytes, so the closing 1 is cut off and the scale
    // reads as zero.
    QTest::newRow("scale line cut to a zero") << "PF\n3 2\n0." + QByteArray(125, '0') + "1\n"
                                              << false;
}

// One header rule for the probe, the options and read().
void PfmTest::headers()
{
    QFETCH(QByteArray, header);
    QFETCH(bool, valid);
    // The 3 x 2 colour map needs 72 bytes of pixels. With 256 at hand, a failed read can only come
    // from the header.
    QByteArray bytes = header + QByteArray(256, '\0');
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    const auto handler = createHandler("pfm", &buffer, "x");
    QCOMPARE(handler->canRead(), valid);
    QCOMPARE(handler->option(QImageIOHandler::Size).isValid(), valid);
    // The probe and the size query must leave the device at the start, or the read() below would
    // begin in the wrong place.
    QCOMPARE(buffer.pos(), qint64(0));
    QImage image;
    // The expected message has to be registered before the call that logs it; the test also fails
    // if it never comes.
    if (!valid)
        QTest::ignoreMessage(QtWarningMsg, "PFMHandler::read() invalid header");
    QCOMPARE(handler->read(&image), valid);
    // read() keeps the header it parsed; after a failed read there is none,
    // and the device is past the header, so no size is answered.
    QCOMPARE(handler->option(QImageIOHandler::Size).isValid(), valid);
}

void PfmTest::optionsPeek()
{
    QByteArray bytes = QByteArray("Pf\n5 4\n-2.5\n") + samples(20, QDataStream::LittleEndian);
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    const auto handler = createHandler("pfm", &buffer, "pfm");
    QCOMPARE(handler->option(QImageIOHandler::ImageFormat).value<QImage::Format>(),
             QImage::Format_RGBX32FPx4);
    QCOMPARE(handler->option(QImageIOHandler::Size).toSize(), QSize(5, 4));
    QCOMPARE(handler->option(QImageIOHandler::Endianness).value<QDataStream::ByteOrder>(),
             QDataStream::LittleEndian);
    QCOMPARE(buffer.pos(), qint64(0));
    QImage image;
    QVERIFY(handler->read(&image));
    // The top line is the last stored row: (3 * 5 + 4) * 1 = 19, so the pixel must hold sample 19,
    // which is 1.75.
    checkPixel(image, 4, 0, 3, 1);

    QByteArray big = QByteArray("PF\n1 1\n1\n") + samples(3, QDataStream::BigEndian);
    QBuffer bigBuffer(&big);
    bigBuffer.open(QIODevice::ReadOnly);
    const auto bigHandler = createHandler("pfm", &bigBuffer, "pfm");
    QCOMPARE(bigHandler->option(QImageIOHandler::Endianness).value<QDataStream::ByteOrder>(),
             QDataStream::BigEndian);

    // Without a device an option gives an invalid value, and the probe gives a warning and false.
    const auto noDevice = createHandler("pfm", nullptr, "pfm");
    QVERIFY(!noDevice->option(QImageIOHandler::ImageFormat).isValid());
    QTest::ignoreMessage(QtWarningMsg, "PFMHandler::canRead() called with no device");
    QVERIFY(!noDevice->canRead());
}

// After read() the device has moved on: the options come from the header read.
void PfmTest::optionsAfterRead()
{
    // The three samples of this 1 x 1 map use up the data, so after read() no second header is
    // left to parse.
    QByteArray bytes = QByteArray("PF\n1 1\n1\n") + samples(3, QDataStream::BigEndian);
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    const auto handler = createHandler("pfm", &buffer, "pfm");
    QImage image;
    QVERIFY(handler->read(&image));
    QCOMPARE(handler->option(QImageIOHandler::Size).toSize(), QSize(1, 1));
    QCOMPARE(handler->option(QImageIOHandler::Endianness).value<QDataStream::ByteOrder>(),
             QDataStream::BigEndian);
    QCOMPARE(handler->option(QImageIOHandler::ImageFormat).value<QImage::Format>(),
             QImage::Format_RGBX32FPx4);
    for (auto option :
         { QImageIOHandler::Size, QImageIOHandler::Endianness, QImageIOHandler::ImageFormat })
        QVERIFY(handler->supportsOption(option));
    for (auto option :
         { QImageIOHandler::Quality, QImageIOHandler::Animation, QImageIOHandler::Gamma }) {
        QVERIFY(!handler->supportsOption(option));
        QVERIFY(!handler->option(option).isValid());
    }
}

void PfmTest::dataEndsEarly()
{
    const QByteArray full = QByteArray("PF\n3 2\n-1\n") + samples(18, QDataStream::LittleEndian);
    // The pixel data is 72 bytes, 36 a row. The cuts remove part of a sample, one whole sample,
    // all but one byte of the second row, exactly that row, and all but a single byte of the data.
    for (int cut : { 1, 4, 35, 36, 71 }) {
        // The caller's image starts as a 1 x 1 picture, so the size check after the read shows
        // that a failed read did not replace it with a partly filled one.
        QImage image(1, 1, QImage::Format_RGB32);
        image.fill(Qt::red);
        QByteArray bytes = full.left(full.size() - cut);
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::ReadOnly);
        const auto handler = createHandler("pfm", &buffer, "pfm");
        QTest::ignoreMessage(QtWarningMsg, "PFMHandler::read() detected corrupted data");
        QVERIFY(!handler->read(&image));
        QCOMPARE(image.size(), QSize(1, 1));
    }
}

// 30000 x 30000 float pixels are 14 GB, far over Qt's allocation limit.
void PfmTest::allocationRefused()
{
    // Only 30 samples follow the header, yet the message expected below is the one about
    // allocation, not the one about corrupted data. The size can still be queried, since that
    // needs no pixels.
    QByteArray bytes = QByteArray("PF\n30000 30000\n-1\n") + samples(30, QDataStream::LittleEndian);
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    const auto handler = createHandler("pfm", &buffer, "pfm");
    QCOMPARE(handler->option(QImageIOHandler::Size).toSize(), QSize(30000, 30000));
    QImage image;
    QTest::ignoreMessage(QtWarningMsg, "PFMHandler::read() error while allocating the image");
    QVERIFY(!handler->read(&image));
    QVERIFY(image.isNull());
}

void PfmTest::imageMagickFiles_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("source");
    QTest::newRow("colour") << QStringLiteral("pfm/data/gradient-imagemagick.pfm")
                            << QStringLiteral("pfm/data/gradient.png");
    QTest::newRow("grey") << QStringLiteral("pfm/data/gradient-grey-imagemagick.pfm")
                          << QStringLiteral("pfm/data/gradient-grey.png");
}

// ImageMagick stores the 8-bit source values scaled to 0..1, big-endian.
void PfmTest::imageMagickFiles()
{
    QFETCH(QString, file);
    QFETCH(QString, source);
    // Converting to RGB32 lets the grey source go through the same three-channel comparison as the
    // colour one.
    const QImage expected = QImage(fixturePath(source)).convertToFormat(QImage::Format_RGB32);
    QVERIFY(!expected.isNull());
    const QImage image = readImage(readFixture(file), "pfm");
    QCOMPARE(image.size(), expected.size());
    for (int y = 0; y < image.height(); ++y) {
        const auto *line = reinterpret_cast<const float *>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const QRgb rgb = expected.pixel(x, y);
            // The tolerance allows for rounding in the stored floats. Adjacent 8-bit values are
            // 1/255, about 0.0039, apart, so a value that is off by one step still fails.
            QVERIFY(std::abs(line[x * 4] - qRed(rgb) / 255.0f) < 1e-6f);
            QVERIFY(std::abs(line[x * 4 + 1] - qGreen(rgb) / 255.0f) < 1e-6f);
            QVERIFY(std::abs(line[x * 4 + 2] - qBlue(rgb) / 255.0f) < 1e-6f);
        }
    }
}

void PfmTest::corruptedFilesFailCleanly()
{
    const QuietMessages quiet;
    const QByteArray valid = readFixture(QStringLiteral("pfm/data/gradient-grey-imagemagick.pfm"));
    QVERIFY(!valid.isEmpty());
    // Every shorter prefix, from the empty file to the one lacking just its last byte, must give a
    // null image.
    for (int length = 0; length < valid.size(); ++length)
        QVERIFY(readImage(valid.left(length), "pfm").isNull());
    for (int offset = 0; offset < 40; ++offset) {
        // Each pass flips one bit of one byte. Flipping 0x20 changes the case of a letter, so "Pf"
        // becomes "PF" and the data should then hold three samples a pixel. Other flips may leave
        // a readable header, so both a null image and one in the usual format are accepted.
        for (char flip : { char(0x01), char(0x20), char(0x80) }) {
            QByteArray corrupted = valid;
            corrupted[offset] = char(corrupted[offset] ^ flip);
            const QImage image = readImage(corrupted, "pfm");
            QVERIFY(image.isNull() || image.format() == QImage::Format_RGBX32FPx4);
        }
    }
}

void PfmTest::threadsGiveTheSameResult_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("readable");
    for (const bool grey : { false, true }) {
        for (const bool little : { false, true }) {
            QByteArray bytes = QByteArray(grey ? "Pf\n" : "PF\n") + "1031 1029\n"
                    + (little ? "-1.0\n" : "1.0\n");
            const int channels = grey ? 1 : 3;
            // This local array hides the samples() function. It starts uninitialised, and the loop
            // below writes every four-byte slot.
            QByteArray samples(1031 * 1029 * channels * 4, Qt::Uninitialized);
            for (qsizetype i = 0; i < samples.size() / 4; ++i) {
                // The pattern repeats every 977 samples, which does not divide a row of 1031 or
                // 3093 samples. Each row therefore starts at a shifted point, by 54 in grey and
                // 162 in colour, and a row put in its neighbour's place would show.
                const float value = float(i % 977) / 97.0f;
                // The byte order is changed on the integer bits, so a swapped pattern is never
                // handled as a float, where it might be a NaN.
                quint32 bits;
                std::memcpy(&bits, &value, 4);
                bits = little ? qToLittleEndian(bits) : qToBigEndian(bits);
                std::memcpy(samples.data() + i * 4, &bits, 4);
            }
            bytes += samples;
            const QByteArray name = QByteArray(grey ? "grey" : "colour")
                    + (little ? ", little-endian" : ", big-endian");
            QTest::newRow(name.constData()) << bytes << true;
            // Two thirds of the bytes keep the header whole and end the pixels around row 686 of
            // 1029, so the read must fail in the middle of the data.
            QTest::newRow((name + ", cut short").constData())
                    << bytes.left(bytes.size() * 2 / 3) << false;
        }
    }
}

void PfmTest::threadsGiveTheSameResult()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, readable);
    // Checks one read against the row's own flag first: whole maps must succeed, shortened ones
    // must fail.
    QCOMPARE(readWithThreads(bytes, "pfm", "1", false).ok, readable);
    compareThreadedReads(bytes, "pfm");
}

QTEST_MAIN(PfmTest)
#include "tst_pfm.moc"
