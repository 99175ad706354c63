// QOI reading and writing through the plug-in: exact encodings, header
// limits, streams that run out, colour spaces and the reference encoder.

#include "testsupport.h"

#include <QBuffer>
#include <QColorSpace>
#include <QDataStream>
#include <QImageReader>
#include <QImageWriter>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <array>
#include <initializer_list>

using namespace testsupport;

namespace {

// The length is given because the marker begins with zero bytes; from the literal alone the array
// would be empty.
const QByteArray EndMarker("\0\0\0\0\0\0\0\1", 8);

// QDataStream writes big-endian by default, as the format requires, so the magic comes out as the
// letters qoif. The result is 14 bytes long, with the channel count at offset 12 and the colour
// space at 13. Values are not checked, so headers beyond the limits can be built too.
QByteArray qoiHeader(quint32 width, quint32 height, quint8 channels, quint8 colorspace)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream << quint32(0x716F6966) << width << height << channels << colorspace;
    return bytes;
}

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// fill() takes a raw pixel value, which matches a QRgb only in 32-bit formats such as RGB32.
QImage filled(int width, int height, QImage::Format format, QRgb color)
{
    QImage image(width, height, format);
    image.fill(color);
    return image;
}

// A picture with smooth gradients, noise and flat areas, so that every
// operation of the format occurs.
QImage varied(int width, int height, bool alpha, quint32 seed)
{
    QRandomGenerator random(seed);
    QImage image(width, height, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            // Tiles of 7 x 5 pixels cycle through four kinds. Along the top row, x 0 to 6 is a
            // gradient with noise of 0 to 5, 7 to 13 is flat grey 40, 14 to 20 gets random alpha
            // if `alpha` is set, and 21 to 27 has noise up to 255.
            const int band = (x / 7 + y / 5) % 4;
            // Drawn for flat tiles too, where it goes unused; leaving it out there would change
            // the rest of the picture for the same seed.
            const int noise = int(random.bounded(band == 3 ? 256 : 6));
            const int a = alpha ? (band == 2 ? int(random.bounded(256)) : 255) : 255;
            line[x] = band == 1
                    ? qRgba(40, 40, 40, a)
                    : qRgba((x * 3 + noise) & 255, (y * 2 + noise) & 255, (x + y + noise) & 255, a);
        }
    }
    return image;
}

// A one-line picture that starts at grey 100 and moves by the given steps.
QImage steps(std::initializer_list<std::array<int, 3>> deltas)
{
    QImage image(int(deltas.size()) + 1, 1, QImage::Format_RGB32);
    int r = 100, g = 100, b = 100;
    image.setPixel(0, 0, qRgb(r, g, b));
    int x = 1;
    for (const auto &delta : deltas) {
        // Channels wrap modulo 256, as the differences in the format do, so a step may cross 0 or
        // 255.
        r = (r + delta[0]) & 255;
        g = (g + delta[1]) & 255;
        b = (b + delta[2]) & 255;
        image.setPixel(x++, 0, qRgb(r, g, b));
    }
    return image;
}

// Reports zero bytes taken for each write, which is neither progress nor an error. A writer that
// retries without a limit would hang on it.
class ZeroAcceptingDevice : public QIODevice
{
public:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *, qint64) override { return 0; }
};

// Takes the first `accepted` bytes, then answers the next `refusals` writes
// (all of them when negative) with `refusal`, then takes everything.
class RefusingDevice : public QIODevice
{
public:
    // Opens itself, so it can go straight to a writer. `refusal` is what a refused write returns:
    // 0 for a stall, -1 for an error.
    RefusingDevice(qint64 accepted, int refusals, qint64 refusal)
        : m_accepted(accepted), m_refusals(refusals), m_refusal(refusal)
    {
        open(QIODevice::WriteOnly);
    }
    QByteArray written;
    int writeCalls = 0;

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *data, qint64 size) override
    {
        // Refused calls count as well, so a test can see how often the writer tried.
        ++writeCalls;
        // A negative count is not decremented and stays non-zero, which makes the refusal
        // permanent.
        if (written.size() >= m_accepted && m_refusals != 0) {
            if (m_refusals > 0)
                --m_refusals;
            return m_refusal;
        }
        // A write that crosses the limit is taken in part: with `accepted` at 14, a first write of
        // 20 bytes returns 14. Once the refusals are used up, writes are taken whole.
        const qint64 count =
                written.size() < m_accepted ? std::min(size, m_accepted - written.size()) : size;
        written.append(data, count);
        return count;
    }

private:
    const qint64 m_accepted;
    int m_refusals;
    const qint64 m_refusal;
};

} // namespace

// Whole pictures go through writeImage() and readImage(), device behaviour through QImageReader
// and QImageWriter, and the probe's effect on position and key through a bare handler. Qt Test
// runs a slot once for each row that its `_data` partner adds.
class QoiTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { useBuiltPluginsOnly(); }
    void encodes_data();
    void encodes();
    void headerLimits_data();
    void headerLimits();
    void optionsBeforeRead();
    void canReadKeepsPositionAndSetsKey();
    void allocationRefused();
    void streamRunsOut_data();
    void streamRunsOut();
    void roundTrip_data();
    void roundTrip();
    void linearColorSpace();
    void deepSourcesWriteAsEightBit_data();
    void deepSourcesWriteAsEightBit();
    void refusesToWrite_data();
    void refusesToWrite();
    void stalledDeviceFailsWrite();
    void refusedWrites_data();
    void refusedWrites();
    void referenceCodec_data();
    void referenceCodec();
};

void QoiTest::encodes_data()
{
    QTest::addColumn<QImage>("image");
    QTest::addColumn<QByteArray>("operations");

    // Decoding starts from an opaque black previous pixel, so even the first black pixel is a
    // repeat: 0xC0 is a run of 1.
    QTest::newRow("one opaque black pixel is a run")
            << filled(1, 1, QImage::Format_RGB32, qRgb(0, 0, 0)) << hex("c0");
    // A run byte is 0xC0 plus the length minus 1, so 62 gives 0xFD. No longer run fits, because
    // 0xFE and 0xFF are the RGB and RGBA tags; a 63rd pixel starts a new run.
    QTest::newRow("62 equal pixels")
            << filled(62, 1, QImage::Format_RGB32, qRgb(0, 0, 0)) << hex("fd");
    QTest::newRow("63 equal pixels ending the image")
            << filled(63, 1, QImage::Format_RGB32, qRgb(0, 0, 0)) << hex("fdc0");
    QTest::newRow("rgb then run") << filled(3, 1, QImage::Format_RGB32, qRgb(100, 150, 200))
                                  << hex("fe6496c8c1");

    QImage diffLuma(3, 1, QImage::Format_RGB32);
    diffLuma.setPixel(0, 0, qRgb(1, 255, 0)); // dr 1, dg -1, db 0: DIFF
    diffLuma.setPixel(1, 0, qRgb(21, 15, 12)); // dg 16, dr-dg 4, db-dg -4: LUMA
    diffLuma.setPixel(2, 0, qRgb(1, 255, 0)); // seen before: INDEX
    // 0x76 is the DIFF tag 0x40 with 1, -1 and 0, each plus 2, in two bits apiece. For LUMA, green
    // goes from 255 to 15, which is +16 modulo 256: 0xB0 is 0x80 + 16 + 32, and 0xC4 holds 4 + 8
    // and -4 + 8. The last byte is the colour's slot, 4083 % 64 = 51, under the zero tag of INDEX.
    QTest::newRow("diff, luma, index")
            << diffLuma << hex("76b0c4") + char((1 * 3 + 255 * 5 + 0 * 7 + 255 * 11) % 64);

    QImage alpha(2, 1, QImage::Format_ARGB32);
    alpha.setPixel(0, 0, qRgba(10, 20, 30, 40));
    alpha.setPixel(1, 0, qRgba(10, 20, 30, 40));
    // Only an RGBA operation can take alpha from 255 to 40. The second pixel is equal, alpha
    // included, and becomes a run of 1.
    QTest::newRow("alpha change is rgba") << alpha << hex("ff0a141e28c0");

    // Each difference at the edges of what DIFF and LUMA hold, then one step beyond.
    QTest::newRow("diff at its edges, luma beyond them")
            << steps({ { 1, 1, 1 },
                       { -2, -2, -2 },
                       { -3, 0, 0 },
                       { 0, -3, 0 },
                       { 0, 0, -3 },
                       { 2, 0, 0 },
                       { 0, 2, 0 },
                       { 0, 0, 2 } })
            << hex("fe6464647f40a0589dbba085a0a8a266a08a");
    // LUMA holds a green step of -32 to 31, and red and blue steps of -8 to 7 relative to green.
    // The first step gives 80 88: -32 + 32 = 0, then 0 + 8 twice. The seventh, -33, no longer
    // fits, so the colour 65, 66, 65 is written out as fe 41 42 41.
    QTest::newRow("luma at its edges, rgb beyond them")
            << steps({ { -32, -32, -32 },
                       { 31, 31, 31 },
                       { -8, 0, 0 },
                       { 7, 0, 0 },
                       { 0, 0, -8 },
                       { 0, 0, 7 },
                       { -33, -33, -33 },
                       { 32, 32, 32 },
                       { -9, 0, 0 },
                       { 8, 0, 0 },
                       { 0, 0, -9 },
                       { 0, 0, 8 } })
            << hex("fe6464648088bf88a008a0f8a080a08ffe414241fe616261fe586261fe606261fe606258fe60626"
                   "0");
}

// The rows list only the operations; header and end marker are added here. The whole file must
// match byte for byte before it is decoded again.
void QoiTest::encodes()
{
    QFETCH(QImage, image);
    QFETCH(QByteArray, operations);
    const QByteArray bytes = writeImage(image, "qoi");
    const quint8 channels = image.hasAlphaChannel() ? 4 : 3;
    QCOMPARE(bytes.toHex(),
             (qoiHeader(image.width(), image.height(), channels, 0) + operations + EndMarker)
                     .toHex());
    QVERIFY(sameArgbPixels(readImage(bytes, "qoi"), image));
}

void QoiTest::headerLimits_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<bool>("valid");
    QTest::newRow("width 300000") << qoiHeader(300000, 1, 3, 0) << true;
    QTest::newRow("height 300000") << qoiHeader(1, 300000, 4, 1) << true;
    QTest::newRow("width 300001") << qoiHeader(300001, 1, 3, 0) << false;
    QTest::newRow("height 300001") << qoiHeader(1, 300001, 3, 0) << false;
    QTest::newRow("width 0") << qoiHeader(0, 1, 3, 0) << false;
    QTest::newRow("colorspace 2") << qoiHeader(1, 1, 3, 2) << false;
    QTest::newRow("channels 2") << qoiHeader(1, 1, 2, 0) << false;
    QTest::newRow("channels 5 reads as 4") << qoiHeader(1, 1, 5, 0) << true;
    QByteArray badMagic = qoiHeader(1, 1, 3, 0);
    badMagic[0] = 'Q';
    QTest::newRow("magic") << badMagic << false;
    QTest::newRow("short") << qoiHeader(1, 1, 3, 0).left(13) << false;
}

// One validity rule for the probe, the options and read().
void QoiTest::headerLimits()
{
    QFETCH(QByteArray, header);
    QFETCH(bool, valid);
    // Each 0xC0 decodes to one pixel, far too few for the rows with a side of 300000. That is why
    // a valid header is checked only through the probe and the size, not through read().
    QByteArray bytes = header + QByteArray(16, char(0xC0)) + EndMarker;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "qoi");
    QCOMPARE(reader.canRead(), valid);
    // QSize(0, 1) counts as valid in Qt, so the row with width 0 passes only if the plug-in
    // reports no size at all.
    QCOMPARE(reader.size().isValid(), valid);
    if (!valid)
        QVERIFY(reader.read().isNull());
}

// Size and format have to come from the header without moving the device, so that read() still
// finds the whole file. The stored channel count decides the format: four give ARGB32, three
// RGB32.
void QoiTest::optionsBeforeRead()
{
    QByteArray bytes = writeImage(varied(33, 17, true, 1), "qoi");
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "qoi");
    QCOMPARE(reader.size(), QSize(33, 17));
    QCOMPARE(reader.imageFormat(), QImage::Format_ARGB32);
    QCOMPARE(buffer.pos(), qint64(0));
    const QImage image = reader.read();
    QCOMPARE(image.format(), QImage::Format_ARGB32);
    QCOMPARE(image.colorSpace(), QColorSpace(QColorSpace::SRgb));

    QByteArray rgb = writeImage(varied(4, 4, false, 2), "qoi");
    QBuffer rgbBuffer(&rgb);
    rgbBuffer.open(QIODevice::ReadOnly);
    QCOMPARE(QImageReader(&rgbBuffer, "qoi").imageFormat(), QImage::Format_RGB32);
}

// The key is passed in capitals to make its change visible: a successful canRead() sets it to
// "qoi", a failed one leaves "QOI". Probing twice shows that the first probe did not use up the
// header.
void QoiTest::canReadKeepsPositionAndSetsKey()
{
    QByteArray bytes = writeImage(varied(5, 5, false, 3), "qoi");
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    const auto handler = createHandler("qoi", &buffer, "QOI");
    QVERIFY(handler);
    QVERIFY(handler->canRead());
    QVERIFY(handler->canRead());
    QCOMPARE(buffer.pos(), qint64(0));
    QCOMPARE(handler->format(), QByteArray("qoi"));

    QByteArray garbage("not a qoi file at all");
    QBuffer garbageBuffer(&garbage);
    garbageBuffer.open(QIODevice::ReadOnly);
    const auto refused = createHandler("qoi", &garbageBuffer, "QOI");
    QVERIFY(!refused->canRead());
    QCOMPARE(refused->format(), QByteArray("QOI"));

    // With no device, the probe, the options and read() must each refuse instead of using the null
    // pointer.
    QTest::ignoreMessage(QtWarningMsg, "QOIHandler::canRead() called with no device");
    const auto noDevice = createHandler("qoi", nullptr, "qoi");
    QVERIFY(!noDevice->canRead());
    QVERIFY(!noDevice->option(QImageIOHandler::Size).isValid());
    QImage image;
    QVERIFY(!noDevice->read(&image));
    QVERIFY(!handler->option(QImageIOHandler::Quality).isValid());

    QBuffer detected(&bytes);
    detected.open(QIODevice::ReadOnly);
    QImageReader autodetect(&detected);
    QCOMPARE(autodetect.format(), QByteArray("qoi"));
}

// 300000 x 300000 pixels are far over Qt's allocation limit.
void QoiTest::allocationRefused()
{
    QByteArray bytes = qoiHeader(300000, 300000, 4, 0) + QByteArray(64, char(0xFD)) + EndMarker;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "qoi");
    // Each side is within the limit, so the header is valid and the size is reported. The 360 GB
    // of pixels are refused only when read() creates the image.
    QCOMPARE(reader.size(), QSize(300000, 300000));
    QVERIFY(reader.read().isNull());
}

// What decides is whether the complete end marker is there, not whether each pixel has an
// operation. Pixels without one repeat the last colour, so streamRunsOut() can expect a picture in
// a single colour.
void QoiTest::streamRunsOut_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("succeeds");
    QTest::addColumn<int>("height");
    // Four pixels: one RGB operation, then nothing left to decode.
    const QByteArray operations = hex("fe102030");
    QTest::newRow("without end marker")
            << qoiHeader(4, 1, 3, 0) + operations + hex("0000000000") << false << 1;
    QTest::newRow("end marker still found")
            << qoiHeader(4, 1, 3, 0) + operations + EndMarker << true << 1;
    // 0xC2 is a run of 3 and completes the four pixels; the bytes behind the marker do not matter.
    QTest::newRow("trailing bytes after marker")
            << qoiHeader(4, 1, 3, 0) + hex("fe102030c2") + EndMarker + "tail" << true << 1;
    QTest::newRow("fewer than 8 bytes") << qoiHeader(4, 1, 3, 0) + hex("fe1020") << false << 1;
    // The 5-byte RGBA operation reaches into the last 8 bytes read.
    const QByteArray rgba = hex("ff102030ff");
    // mid(1) leaves seven marker bytes, so the last eight bytes of the file begin with the
    // operation's alpha, 0xFF, and are no marker.
    QTest::newRow("rgba operation, end marker cut short")
            << qoiHeader(4, 1, 3, 0) + rgba + EndMarker.mid(1) << false << 1;
    QTest::newRow("rgba operation, then end marker")
            << qoiHeader(4, 1, 3, 0) + rgba + EndMarker << true << 1;
    // The second line starts with just the end marker buffered, and the
    // device has nothing more to give.
    QTest::newRow("second line finds only the end marker")
            << qoiHeader(4, 2, 3, 0) + operations + EndMarker << true << 2;
    QTest::newRow("second line, end marker cut short")
            << qoiHeader(4, 2, 3, 0) + rgba + EndMarker.mid(1) << false << 2;
    // The first line's last four bytes are those of an end marker, and stay
    // in the buffer behind what the second line reads: its last operation is
    // RGBA, followed by only four bytes of the end marker.
    QTest::newRow("rgba operation, end marker cut short after the buffer moved") << qoiHeader(6, 2,
                                                                                              3, 0)
                    + hex("ff102030ff"
                          "fe405060"
                          "00000001"
                          "ff112233ff"
                          "00000000") << false << 2;
}

// `height` counts only for rows that succeed, which are 4 pixels wide. In the 6 x 2 row, two
// colour operations and the bytes 00 00 00 01, read as four INDEX operations, fill the first line
// exactly, so the second starts at the next RGBA operation.
void QoiTest::streamRunsOut()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, succeeds);
    QFETCH(int, height);
    const QImage image = readImage(bytes, "qoi");
    QCOMPARE(!image.isNull(), succeeds);
    if (succeeds)
        QVERIFY(sameArgbPixels(image,
                               filled(4, height, QImage::Format_RGB32, qRgb(0x10, 0x20, 0x30))));
}

void QoiTest::roundTrip_data()
{
    QTest::addColumn<QImage>("image");
    // The longest sides a file may have are written too.
    for (const QSize &size : { QSize(1, 1), QSize(7, 3), QSize(64, 64), QSize(301, 97),
                               QSize(1, 700), QSize(300000, 1), QSize(1, 300000) }) {
        QTest::addRow("rgb %dx%d", size.width(), size.height())
                << varied(size.width(), size.height(), false, 7);
        QTest::addRow("rgba %dx%d", size.width(), size.height())
                << varied(size.width(), size.height(), true, 8);
    }
}

void QoiTest::roundTrip()
{
    QFETCH(QImage, image);
    const QByteArray bytes = writeImage(image, "qoi");
    // Tells a failed write apart from a failed read.
    QVERIFY(!bytes.isEmpty());
    const QImage back = readImage(bytes, "qoi");
    QCOMPARE(back.format(), image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    QVERIFY(sameArgbPixels(back, image));
}

void QoiTest::linearColorSpace()
{
    QImage image = varied(9, 9, false, 4);
    image.setColorSpace(QColorSpace::SRgbLinear);
    const QByteArray bytes = writeImage(image, "qoi");
    // Offset 13 is the header's colour space byte: 1 for linear, 0 for sRGB.
    QCOMPARE(bytes.at(13), char(1));
    const QImage back = readImage(bytes, "qoi");
    QCOMPARE(back.colorSpace(), QColorSpace(QColorSpace::SRgbLinear));
    QVERIFY(sameArgbPixels(back, image));

    // Another colour space is converted to sRGB on the way out.
    QImage p3 = varied(9, 9, false, 5);
    p3.setColorSpace(QColorSpace::DisplayP3);
    const QImage p3Back = readImage(writeImage(p3, "qoi"), "qoi");
    QCOMPARE(p3Back.colorSpace(), QColorSpace(QColorSpace::SRgb));
    // The writer's conversion and the one made here may round differently, so a channel may be off
    // by one.
    QVERIFY(maxChannelDifference(p3Back, p3.convertedToColorSpace(QColorSpace::SRgb)) <= 1);
}

void QoiTest::deepSourcesWriteAsEightBit_data()
{
    QTest::addColumn<QImage::Format>("format");
    QTest::newRow("RGBA64") << QImage::Format_RGBA64;
    QTest::newRow("RGBX64") << QImage::Format_RGBX64;
    QTest::newRow("RGBA32FPx4") << QImage::Format_RGBA32FPx4;
    QTest::newRow("Grayscale16") << QImage::Format_Grayscale16;
    QTest::newRow("Indexed8") << QImage::Format_Indexed8;
}

// The expected picture is made from `source`, not from `eightBit`, because converting to
// Grayscale16 or Indexed8 already loses colours before the writer is involved.
void QoiTest::deepSourcesWriteAsEightBit()
{
    QFETCH(QImage::Format, format);
    const QImage eightBit = varied(40, 20, true, 6);
    const QImage source = eightBit.convertToFormat(format);
    const QByteArray bytes = writeImage(source, "qoi");
    QCOMPARE(quint8(bytes.at(12)), quint8(source.hasAlphaChannel() ? 4 : 3));
    QVERIFY(sameArgbPixels(readImage(bytes, "qoi"),
                           source.convertToFormat(source.hasAlphaChannel()
                                                          ? QImage::Format_RGBA8888
                                                          : QImage::Format_RGB888)));
}

void QoiTest::refusesToWrite_data()
{
    QTest::addColumn<QImage>("image");
    QTest::newRow("null") << QImage();
    // One pixel over the limit. Mono takes one bit a pixel, which keeps the source near 37 KB.
    QTest::newRow("too wide") << QImage(300001, 1, QImage::Format_Mono);
}

void QoiTest::refusesToWrite()
{
    QFETCH(QImage, image);
    QVERIFY(writeImage(image, "qoi").isEmpty());
}

// write() has to give up and return false; waiting for progress would hang the test here.
void QoiTest::stalledDeviceFailsWrite()
{
    ZeroAcceptingDevice device;
    device.open(QIODevice::WriteOnly);
    QImageWriter writer(&device, "qoi");
    QVERIFY(!writer.write(varied(8, 8, false, 9)));
}

void QoiTest::refusedWrites_data()
{
    QTest::addColumn<qint64>("accepted");
    QTest::addColumn<int>("refusals");
    QTest::addColumn<qint64>("refusal");
    QTest::addColumn<bool>("succeeds");
    // The picture is one line: after the 14-byte header come the line's
    // write and the final flush of the end marker.
    QTest::newRow("header taken, a few stalls, then the rest")
            << qint64(14) << 4 << qint64(0) << true;
    QTest::newRow("header taken, then stalls for good") << qint64(14) << -1 << qint64(0) << false;
    QTest::newRow("header taken, then one write error") << qint64(14) << 1 << qint64(-1) << false;
    // The device would take everything from the second write on, so the writer must not forget
    // that the header failed.
    QTest::newRow("write error on the header only") << qint64(0) << 1 << qint64(-1) << false;
}

// A device that takes nothing for a while must neither hang the writer nor
// lose bytes; a write error fails the write even when the device recovers.
void QoiTest::refusedWrites()
{
    QFETCH(qint64, accepted);
    QFETCH(int, refusals);
    QFETCH(qint64, refusal);
    QFETCH(bool, succeeds);
    const QImage image = varied(40, 1, true, 12);
    RefusingDevice device(accepted, refusals, refusal);
    QImageWriter writer(&device, "qoi");
    QCOMPARE(writer.write(image), succeeds);
    // Leaves ample room for one line and four stalls, yet catches a writer that goes on retrying
    // for long.
    QVERIFY2(device.writeCalls < 64, qPrintable(QString::number(device.writeCalls)));
    // After a stall, writing must resume at the first byte not yet taken; a gap or a repeated
    // piece would differ from the file written without stalls.
    if (succeeds)
        QCOMPARE(device.written.toHex(), writeImage(image, "qoi").toHex());
}

void QoiTest::referenceCodec_data()
{
    QTest::addColumn<QImage>("image");
    QTest::newRow("rgb") << varied(123, 45, false, 10);
    QTest::newRow("rgba") << varied(67, 89, true, 11);
}

// Files of the reference encoder read here, and ours decode there, pixel for pixel.
void QoiTest::referenceCodec()
{
    QFETCH(QImage, image);
    EXTERNAL_TOOL(qoiconv, "qoiconv", "Debian package qoi");
    QTemporaryDir dir;
    const QString png = dir.filePath("source.png");
    const QString theirs = dir.filePath("theirs.qoi");
    const QString ours = dir.filePath("ours.qoi");
    const QString decoded = dir.filePath("decoded.png");
    // PNG stores the pixels without loss, so it can carry them to and from the tool and the
    // comparisons can be exact. The tool picks its direction from the file extensions.
    QVERIFY(image.save(png, "png"));
    QVERIFY(runTool(qoiconv, { png, theirs }));
    QImage fromReference(theirs, "qoi");
    QVERIFY(sameArgbPixels(fromReference, image));

    QVERIFY(image.save(ours, "qoi"));
    QVERIFY(runTool(qoiconv, { ours, decoded }));
    QVERIFY(sameArgbPixels(QImage(decoded, "png"), image));
}

QTEST_MAIN(QoiTest)
#include "tst_qoi.moc"
