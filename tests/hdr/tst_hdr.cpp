// Radiance HDR reading through the plug-in: the header and its variables,
// the orientation, the three scan-line encodings, data that ends early and
// files written by ImageMagick and OpenImageIO.

#include "testsupport.h"

#include <QBuffer>
#include <QColorSpace>
#include <QImageReader>
#include <QTest>

#include <cmath>

using namespace testsupport;

namespace {

// One pixel in file order: three mantissas and the exponent they share, as raw bytes. The
// initialisers in the tests and flat() rely on this order.
struct Rgbe
{
    quint8 r, g, b, e;
};

// Takes ints so that values above 127 and zeros can be written plainly; each is cut to its low
// eight bits.
QByteArray bytesOf(std::initializer_list<int> values)
{
    QByteArray bytes;
    for (int value : values)
        bytes += char(value);
    return bytes;
}

// Puts the variables between the magic and the FORMAT line, so each one passed in must end with
// its own newline. An empty magic gives a file that can be recognised by its header alone.
QByteArray hdrFile(const QByteArray &pixels, int width, int height,
                   const QByteArray &variables = QByteArray(),
                   const QByteArray &magic = "#?RADIANCE\n")
{
    return magic + variables + "FORMAT=32-bit_rle_rgbe\n\n-Y " + QByteArray::number(height) + " +X "
            + QByteArray::number(width) + "\n" + pixels;
}

// Four bytes per pixel with no line header. A pixel 1 1 1 n in the list therefore acts as an old
// run-length marker when it is read, which encodings_data() uses on purpose.
QByteArray flat(const QList<Rgbe> &pixels)
{
    QByteArray bytes;
    for (const Rgbe &p : pixels)
        bytes += bytesOf({ p.r, p.g, p.b, p.e });
    return bytes;
}

// One new run-length line of literals only.
QByteArray newRunLengthLine(const QList<Rgbe> &pixels)
{
    // The line header is 2 2 and the width in two bytes, high byte first. The four components
    // follow one after the other, not pixel by pixel. A line of 9 pixels takes 4 + 4 * (1 + 9) =
    // 44 bytes. Only widths of 8 and more are read back this way.
    const int width = int(pixels.size());
    QByteArray bytes = bytesOf({ 2, 2, width >> 8, width & 0xFF });
    for (int component = 0; component < 4; ++component) {
        for (int start = 0; start < width; start += 128) {
            // A literal holds at most 128 bytes, because larger counts mean a run. A width of 1031
            // becomes eight literals of 128 and one of 7 for each component.
            const int count = std::min(128, width - start);
            bytes += char(count);
            for (int i = start; i < start + count; ++i) {
                const Rgbe &p = pixels[i];
                bytes += char(component == 0           ? p.r
                                      : component == 1 ? p.g
                                      : component == 2 ? p.b
                                                       : p.e);
            }
        }
    }
    return bytes;
}

// Test pixels that differ along the line and between seeds, so a shifted or swapped line is
// noticed. Values wrap at 8 bits. No seed makes a line start with 2 2, as red 2 comes with green
// 4, and no pixel is 1 1 1 n, so flat() of a ramp holds neither a line header nor a repeat marker.
QList<Rgbe> ramp(int width, int seed)
{
    QList<Rgbe> pixels;
    // The exponent stays within 120 to 135, clear of the limits that channelValue() applies.
    for (int x = 0; x < width; ++x)
        pixels.append({ quint8(x * 7 + seed), quint8(x * 3 + 2 * seed), quint8(255 - x - seed),
                        quint8(120 + (x + seed) % 16) });
    return pixels;
}

// The expected float for one channel. Mantissa 128 with exponent 129 gives 128 * 2 / 255, about
// 1.004. The scale is computed first and then multiplied by the mantissa; lineIs() compares
// exactly, so another order of operations could differ in the last bit.
float channelValue(quint8 mantissa, quint8 exponent, float divisor = 1.0f)
{
    const int c = std::clamp(int(exponent) - 128, -31, 31);
    return float(mantissa) * (std::ldexp(1.0f, c) / 255.0f / divisor);
}

// Checks that line y of image holds exactly the given RGBE pixels.
bool lineIs(const QImage &image, int y, const QList<Rgbe> &pixels, float divisor = 1.0f)
{
    // The cast needs an image with four floats per pixel. The list must not be longer than the
    // line, and pixels beyond the end of a shorter list are not checked.
    const auto *line = reinterpret_cast<const float *>(image.constScanLine(y));
    for (int x = 0; x < pixels.size(); ++x) {
        const Rgbe &p = pixels[x];
        const float expected[4] = { channelValue(p.r, p.e, divisor),
                                    channelValue(p.g, p.e, divisor),
                                    channelValue(p.b, p.e, divisor), 1.0f };
        for (int c = 0; c < 4; ++c) {
            if (line[x * 4 + c] != expected[c]) {
                // QVERIFY would report only that the result was false, so the first differing
                // value is printed here.
                qWarning() << "line" << y << "pixel" << x << "channel" << c << line[x * 4 + c]
                           << expected[c];
                return false;
            }
        }
    }
    return true;
}

// Zero mantissas give 0 whatever the exponent is, and lineIs() still demands alpha 1.
bool lineIsBlack(const QImage &image, int y)
{
    return lineIs(image, y, QList<Rgbe>(image.width(), Rgbe{ 0, 0, 0, 0 }));
}

} // namespace

// Lets pixel lists travel through test data columns. The macro specialises a Qt template, so it
// stands outside the unnamed namespace.
Q_DECLARE_METATYPE(QList<Rgbe>)

class HdrTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { useBuiltPluginsOnly(); }
    void probe_data();
    void probe();
    void probeReadsTheHeadOnly();
    void orientation_data();
    void orientation();
    void exposure_data();
    void exposure();
    void primariesAndSoftware();
    void paddedResolutionLine_data();
    void paddedResolutionLine();
    void encodings_data();
    void encodings();
    void newRunLengthRuns();
    void dataEnds_data();
    void dataEnds();
    void lazyHeader();
    void deviceEndsAfterThePicture();
    void lineStartsAtTheLastByteOfARead();
    void toolFiles_data();
    void toolFiles();
    void corruptedFilesFailCleanly();
    void threadsGiveTheSameResult_data();
    void threadsGiveTheSameResult();
};

// The two flags differ where the magic is present: it is enough for canRead(), even if the rest of
// the header is missing or names another format, and only read() then fails. Without the magic the
// whole header has to be valid before the file is accepted.
void HdrTest::probe_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<bool>("readable");
    const QByteArray pixels = flat(ramp(2, 0));
    QTest::newRow("radiance magic") << hdrFile(pixels, 2, 1) << true << true;
    QTest::newRow("rgbe magic, nothing else") << QByteArray("#?RGBE\n") << true << false;
    QTest::newRow("no magic, valid header") << hdrFile(pixels, 2, 1, "", "") << true << true;
    QTest::newRow("no magic, other format")
            << QByteArray("FORMAT=32-bit_rle_xyze\n\n-Y 1 +X 2\n") << false << false;
    QTest::newRow("no magic, no format line")
            << QByteArray("EXPOSURE=1\n\n-Y 1 +X 2\n") << false << false;
    QTest::newRow("no magic, bad resolution")
            << QByteArray("FORMAT=32-bit_rle_rgbe\n\nY 1 X 2\n") << false << false;
    QTest::newRow("no magic, zero width")
            << QByteArray("FORMAT=32-bit_rle_rgbe\n\n-Y 1 +X 0\n") << false << false;
    // 4294967297 is 2^32 + 1. Cut to 32 bits it would become a valid height of 1.
    QTest::newRow("no magic, height over 32 bits")
            << QByteArray("FORMAT=32-bit_rle_rgbe\n\n-Y 4294967297 +X 2\n") << false << false;
    QTest::newRow("radiance magic, bad format")
            << QByteArray("#?RADIANCE\nFORMAT=rgbe\n\n-Y 1 +X 2\n") << true << false;
    QTest::newRow("text") << QByteArray("Hello, world.\nThis is text.\n\n") << false << false;
}

// The probe and read() agree on the header; the probe consumes nothing.
void HdrTest::probe()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, accepted);
    QFETCH(bool, readable);
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    // The name "x" is a marker: it must survive a refused probe and be replaced by "hdr" after an
    // accepted one, which the format check below looks at.
    const auto handler = createHandler("hdr", &buffer, "x");
    QCOMPARE(handler->canRead(), accepted);
    QCOMPARE(buffer.pos(), qint64(0));
    QCOMPARE(handler->format(), accepted ? QByteArray("hdr") : QByteArray("x"));
    QImage image;
    // Called on the same handler after canRead(), also when that refused, so the probe must leave
    // the device ready for a full read.
    QCOMPARE(handler->read(&image), readable);
    QCOMPARE(image.isNull(), !readable);
}

// A buffer that counts the bytes the device layer pulls from it.
class CountingBuffer : public QBuffer
{
public:
    // A running total, so bytes that are looked at twice count twice.
    qint64 pulled = 0;

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 got = QBuffer::readData(data, maxSize);
        // readData() can return -1, which must not lower the total.
        pulled += qMax<qint64>(got, 0);
        return got;
    }
};

// Format detection over a large file of another kind (here 8 MiB of text
// without an empty line) looks at its first bytes only.
void HdrTest::probeReadsTheHeadOnly()
{
    // An empty line ends the header. With a newline only at every hundredth byte there is none, so
    // a search for the end of the header without a limit would run through all 8 MiB.
    QByteArray bytes(8 * 1024 * 1024, 'a');
    for (qint64 i = 100; i < bytes.size(); i += 100)
        bytes[i] = '\n';
    CountingBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    const auto handler = createHandler("hdr", &buffer, "x");
    QVERIFY(!handler->canRead());
    QCOMPARE(buffer.pos(), qint64(0));
    // 128 KiB is 1/64 of the data. The position alone would not show a long look ahead, because
    // peeking restores it.
    QVERIFY2(buffer.pulled <= 128 * 1024, QByteArray::number(buffer.pulled));

    // The counterpart: with the limited look ahead, a small file without the magic must still be
    // recognised by its header.
    QByteArray header = hdrFile(flat(ramp(2, 0)), 2, 1, "", "");
    QBuffer headerFirst(&header);
    headerFirst.open(QIODevice::ReadOnly);
    QVERIFY(createHandler("hdr", &headerFirst, "x")->canRead());
}

// The numbers are values of QImageIOHandler::Transformation, from 0 for none to 7 for a rotation
// by 270 degrees. The first number of the resolution line is the count of stored lines and the
// second their length, whichever axis is named, so "-X 512 +Y 768" also has the size 768 x 512
// before it is turned.
void HdrTest::orientation_data()
{
    QTest::addColumn<QByteArray>("resolution");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("transformation");
    QTest::newRow("-Y +X") << QByteArray("-Y 512 +X 768") << QSize(768, 512) << 0;
    QTest::newRow("-Y -X") << QByteArray("-Y 512 -X 768") << QSize(768, 512) << 1;
    QTest::newRow("+Y +X") << QByteArray("+Y 512 +X 768") << QSize(768, 512) << 2;
    QTest::newRow("+Y -X") << QByteArray("+Y 512 -X 768") << QSize(768, 512) << 3;
    QTest::newRow("-X +Y") << QByteArray("-X 512 +Y 768") << QSize(768, 512) << 4;
    QTest::newRow("-X -Y") << QByteArray("-X 512 -Y 768") << QSize(768, 512) << 5;
    QTest::newRow("+X +Y") << QByteArray("+X 512 +Y 768") << QSize(768, 512) << 6;
    QTest::newRow("+X -Y") << QByteArray("+X 512 -Y 768") << QSize(768, 512) << 7;
    QTest::newRow("text before, tabs between")
            << QByteArray("size:\t-Y\t3  +X 4") << QSize(4, 3) << 0;
    QTest::newRow("blanks before the newline")
            << QByteArray("-Y 128      +X 128     ") << QSize(128, 128) << 0;
    QTest::newRow("tabs and blanks before the newline")
            << QByteArray("+Y 5 -X 6\t \t") << QSize(6, 5) << 3;
}

void HdrTest::orientation()
{
    QFETCH(QByteArray, resolution);
    QFETCH(QSize, size);
    QFETCH(int, transformation);
    // No pixel data follows, so size, transformation and format must come from the header alone.
    QByteArray bytes = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n" + resolution + "\n";
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "hdr");
    QCOMPARE(reader.size(), size);
    QCOMPARE(int(reader.transformation()), transformation);
    QCOMPARE(reader.imageFormat(), QImage::Format_RGBX32FPx4);
}

// The divisor is the product of all EXPOSURE values that parse. A product of 0 or below is dropped
// as a whole: -2 * 3 = -6 leaves 1. In the last row "2,5" is no number and only the 8 counts.
void HdrTest::exposure_data()
{
    QTest::addColumn<QByteArray>("variables");
    QTest::addColumn<float>("divisor");
    QTest::newRow("none") << QByteArray() << 1.0f;
    QTest::newRow("2 and 0.5 cancel") << QByteArray("EXPOSURE=2\nEXPOSURE= 0.5 \n") << 1.0f;
    QTest::newRow("4 divides") << QByteArray("EXPOSURE=4\n") << 4.0f;
    QTest::newRow("0 is ignored") << QByteArray("EXPOSURE=0\n") << 1.0f;
    QTest::newRow("negative product is ignored") << QByteArray("EXPOSURE=-2\nEXPOSURE=3\n") << 1.0f;
    QTest::newRow("unparsable is skipped") << QByteArray("EXPOSURE=2,5\nEXPOSURE=8\n") << 8.0f;
}

void HdrTest::exposure()
{
    QFETCH(QByteArray, variables);
    QFETCH(float, divisor);
    // The exponents cover an ordinary value (129 gives 2^1) and both limits: 0 is held at 2^-31
    // and 255 at 2^31.
    const QList<Rgbe> pixels{ { 128, 64, 32, 129 }, { 255, 1, 0, 0 }, { 10, 20, 30, 255 } };
    const QImage image = readImage(hdrFile(flat(pixels), 3, 1, variables), "hdr");
    QCOMPARE(image.format(), QImage::Format_RGBX32FPx4);
    QVERIFY(lineIs(image, 0, pixels, divisor));
    if (variables.isEmpty()) {
        const auto *first = reinterpret_cast<const float *>(image.constScanLine(0));
        // Written out by hand, so the scale is also checked without channelValue(), which could
        // otherwise share a mistake with the reader.
        QCOMPARE(first[0], 128 * 2 / 255.0f);
        QCOMPARE(first[2], 32 * 2 / 255.0f);
        // Red of the second pixel: 255 * 2^-31 / 255 is about 4.7e-10, tiny but not zero.
        QVERIFY(first[4] < 1e-9f); // exponent 0 is limited to 2^-31
    }
}

void HdrTest::primariesAndSoftware()
{
    const QByteArray pixels = flat(ramp(2, 1));
    const QImage plain = readImage(hdrFile(pixels, 2, 1), "hdr");
    QCOMPARE(plain.colorSpace(), QColorSpace(QColorSpace::SRgbLinear));
    QVERIFY(plain.text(QStringLiteral("Software")).isEmpty());

    // One number short of the eight needed, so the line is ignored and the default colour space
    // stays.
    const QImage seven = readImage(
            hdrFile(pixels, 2, 1, "PRIMARIES=0.64 0.33 0.30 0.60 0.15 0.06 0.3127\n"), "hdr");
    QCOMPARE(seven.colorSpace(), QColorSpace(QColorSpace::SRgbLinear));

    // Repeated blanks between the numbers are accepted. Of two SOFTWARE lines the last one counts,
    // without its surrounding blanks and read as UTF-8.
    const QImage eight = readImage(hdrFile(pixels, 2, 1,
                                           "PRIMARIES= 0.64 0.33  0.21 0.71 0.15 0.06 0.3127 "
                                           "0.3290\nSOFTWARE=old\nSOFTWARE= Lumière 2 \n"),
                                   "hdr");
    const QColorSpace space = eight.colorSpace();
    QVERIFY(space.isValid());
    QCOMPARE(space.description(), QStringLiteral("Embedded RGB"));
    QCOMPARE(space.transferFunction(), QColorSpace::TransferFunction::Linear);
    // The eight numbers are the Adobe RGB primaries and white point. With its transfer function
    // made linear, this space should map colours as the embedded one does.
    const QColorSpace adobeLinear =
            QColorSpace(QColorSpace::AdobeRgb)
                    .withTransferFunction(QColorSpace::TransferFunction::Linear);
    // The spaces are compared by what they do to colours, within 0.01, because the rounded numbers
    // in the header need not give identical matrices.
    for (const QColor &color :
         { QColor(Qt::red), QColor(Qt::green), QColor(Qt::blue), QColor(Qt::white) }) {
        const QColor mapped = space.transformationToColorSpace(QColorSpace::SRgbLinear).map(color);
        const QColor reference =
                adobeLinear.transformationToColorSpace(QColorSpace::SRgbLinear).map(color);
        QVERIFY(std::abs(mapped.redF() - reference.redF()) < 0.01f);
        QVERIFY(std::abs(mapped.greenF() - reference.greenF()) < 0.01f);
        QVERIFY(std::abs(mapped.blueF() - reference.blueF()) < 0.01f);
    }
    QCOMPARE(eight.text(QStringLiteral("Software")), QStringLiteral("Lumière 2"));
}

void HdrTest::paddedResolutionLine_data()
{
    QTest::addColumn<QByteArray>("padding");
    QTest::newRow("blanks") << QByteArray("     ");
    QTest::newRow("tab") << QByteArray("\t");
    QTest::newRow("blanks and tabs") << QByteArray(" \t  \t");
}

void HdrTest::paddedResolutionLine()
{
    QFETCH(QByteArray, padding);
    const QList<Rgbe> a = ramp(9, 1);
    const QList<Rgbe> b = ramp(9, 4);
    // The pixels must begin right behind the newline. Any padding taken for pixel data would shift
    // the 2 2 header of the first line and spoil both lines.
    const QByteArray bytes = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 2      +X 9" + padding + "\n"
            + newRunLengthLine(a) + newRunLengthLine(b);
    const QImage image = readImage(bytes, "hdr");
    QCOMPARE(image.size(), QSize(9, 2));
    QVERIFY(lineIs(image, 0, a));
    QVERIFY(lineIs(image, 1, b));
}

// Each row gives the encoded bytes and the decoded lines. The width matters as well, since it
// decides whether the new encoding is possible at all.
void HdrTest::encodings_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("width");
    QTest::addColumn<QList<QList<Rgbe>>>("lines");

    const QList<Rgbe> a = ramp(9, 0);
    const QList<Rgbe> b = ramp(9, 5);
    QTest::newRow("flat") << flat(a + b) << 9 << QList<QList<Rgbe>>{ a, b };
    QTest::newRow("new run-length")
            << newRunLengthLine(a) + newRunLengthLine(b) << 9 << QList<QList<Rgbe>>{ a, b };
    // The encoding is chosen for each line anew, not once for the file.
    QTest::newRow("new then flat")
            << newRunLengthLine(a) + flat(b) << 9 << QList<QList<Rgbe>>{ a, b };

    // Markers 1 1 1 3 and 1 1 1 1: 3 repeats, then 1 << 8 = 256 more.
    const Rgbe p{ 9, 8, 7, 130 };
    // The pixel itself, 3 repeats and 256 more make 260. The second marker counts in units of 256
    // only because it directly follows another marker.
    const QList<Rgbe> long260 = QList<Rgbe>(260, p);
    QTest::newRow("old run-length, combined markers")
            << flat({ p, { 1, 1, 1, 3 }, { 1, 1, 1, 1 } }) << 260 << QList<QList<Rgbe>>{ long260 };

    // Narrow lines never use the new encoding, even when they start 2 2.
    QList<Rgbe> narrow{ { 2, 2, 0, 7 }, { 5, 6, 7, 128 }, { 1, 1, 1, 2 } };
    // The first pixel, 2 2 0 7, would be a fitting line header for width 7, but it must come out
    // as a pixel. The marker 1 1 1 2 then repeats the second pixel twice: 1 + 1 + 2 + 3 = 7.
    QList<Rgbe> narrowDecoded{
        { 2, 2, 0, 7 }, { 5, 6, 7, 128 }, { 5, 6, 7, 128 }, { 5, 6, 7, 128 }
    };
    narrowDecoded += QList<Rgbe>{ { 1, 2, 3, 140 }, { 4, 5, 6, 140 }, { 7, 8, 9, 140 } };
    QTest::newRow("width 7 starting 2 2")
            << flat(narrow + QList<Rgbe>{ { 1, 2, 3, 140 }, { 4, 5, 6, 140 }, { 7, 8, 9, 140 } })
            << 7 << QList<QList<Rgbe>>{ narrowDecoded };

    // 2 2 with the high bit of the length byte set is an ordinary first pixel.
    QList<Rgbe> highBit = ramp(8, 3);
    // Width 8 would allow the new encoding, so only the third byte decides here.
    highBit[0] = { 2, 2, 0x81, 140 };
    QTest::newRow("2 2 0x81 is old data") << flat(highBit) << 8 << QList<QList<Rgbe>>{ highBit };

    // A marker right after a leading 2 2 x y pixel repeats that pixel.
    QList<Rgbe> leading{ { 2, 2, 0x90, 131 } };
    // One pixel and seven repeats fill the width of 8. The four bytes read to tell the encodings
    // apart must therefore also be kept as the previous pixel.
    leading += QList<Rgbe>(7, Rgbe{ 2, 2, 0x90, 131 });
    QTest::newRow("marker after 2 2 pixel")
            << flat({ { 2, 2, 0x90, 131 }, { 1, 1, 1, 7 } }) << 8 << QList<QList<Rgbe>>{ leading };
}

void HdrTest::encodings()
{
    QFETCH(QByteArray, data);
    QFETCH(int, width);
    QFETCH(QList<QList<Rgbe>>, lines);
    // The height comes from the number of expected lines, so the data has to fill the picture
    // exactly.
    const QImage image = readImage(hdrFile(data, width, int(lines.size())), "hdr");
    QCOMPARE(image.size(), QSize(width, int(lines.size())));
    for (int y = 0; y < lines.size(); ++y)
        QVERIFY(lineIs(image, y, lines[y]));
}

void HdrTest::newRunLengthRuns()
{
    // Width 10; red: run of 6 then literal 4; green: run 130 - 128 = 2 then
    // run of 8; blue: literal 10; exponent: run of 20, of which 10 are dropped.
    QByteArray line = bytesOf({ 2, 2, 0, 10 });
    // Each component fills the 10 pixels by itself. For red, 0x86 is 134 - 128 = 6 times 0x11, and
    // 04 announces the four literal bytes 21 to 24.
    line += QByteArray::fromHex("8611") + QByteArray::fromHex("0421222324");
    line += QByteArray::fromHex("8233") + QByteArray::fromHex("8844");
    line += QByteArray::fromHex("0a") + QByteArray::fromHex("00010203040506070809");
    // A count of 0 carries no data and is passed over. 0x94 is 148 - 128 = 20 repeats, cut at the
    // end of the line.
    line += QByteArray::fromHex("00") + QByteArray::fromHex("9482");
    QList<Rgbe> expected;
    for (int x = 0; x < 10; ++x)
        expected.append({ quint8(x < 6 ? 0x11 : 0x21 + x - 6), quint8(x < 2 ? 0x33 : 0x44),
                          quint8(x), 0x82 });
    const QImage image = readImage(hdrFile(line + flat(ramp(10, 1)), 10, 2), "hdr");
    QVERIFY(lineIs(image, 0, expected));
    QVERIFY(lineIs(image, 1, ramp(10, 1)));

    // A line header that gives 11 for a picture 10 wide makes the whole read fail.
    QVERIFY(readImage(hdrFile(bytesOf({ 2, 2, 0, 11 }) + line.mid(4), 10, 1), "hdr").isNull());
}

// The pictures are 4 lines high and the data stops earlier. An end between lines succeeds and an
// end inside a new run-length line fails; decodedLines has no meaning in the failing row.
void HdrTest::dataEnds_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("decodedLines");
    QTest::addColumn<bool>("succeeds");
    const QByteArray twoNew = newRunLengthLine(ramp(9, 0)) + newRunLengthLine(ramp(9, 5));
    QTest::newRow("new run-length, at a line start") << twoNew << 9 << 2 << true;
    // The four header bytes alone still count as an end between lines.
    QTest::newRow("new run-length, after the line header")
            << twoNew + bytesOf({ 2, 2, 0, 9 }) << 9 << 2 << true;
    // 20 bytes are the line header, all 10 bytes of red and 6 of green.
    QTest::newRow("new run-length, inside a line")
            << twoNew + newRunLengthLine(ramp(9, 2)).left(20) << 9 << 0 << false;
    QTest::newRow("flat, at a line start") << flat(ramp(9, 0) + ramp(9, 5)) << 9 << 2 << true;
    QTest::newRow("narrow flat, at a line start") << flat(ramp(5, 0)) << 5 << 1 << true;
    QTest::newRow("no pixels") << QByteArray() << 9 << 0 << true;
}

// Lines the data did not reach are black with alpha 1.
void HdrTest::dataEnds()
{
    QFETCH(QByteArray, data);
    QFETCH(int, width);
    QFETCH(int, decodedLines);
    QFETCH(bool, succeeds);
    QImage image = readImage(hdrFile(data, width, 4), "hdr");
    QCOMPARE(!image.isNull(), succeeds);
    if (!succeeds)
        return;
    // Only the first line is compared with its ramp; the loop below then checks the lines from
    // decodedLines on.
    QVERIFY(lineIs(image, 0,
                   decodedLines > 0 ? ramp(width, 0) : QList<Rgbe>(width, Rgbe{ 0, 0, 0, 0 })));
    for (int y = decodedLines; y < 4; ++y)
        QVERIFY(lineIsBlack(image, y));
}

void HdrTest::lazyHeader()
{
    // 14 bytes are three whole pixels and the red and green of the fourth. Unlike a new run-length
    // line, a flat line that is cut short does not fail the read.
    QList<Rgbe> partial = ramp(9, 0).mid(0, 4);
    const QByteArray bytes = hdrFile(flat(ramp(9, 0)) + flat(partial).left(14), 9, 2, "", "");
    // A sequential device cannot seek back, so it shows whether the header, once consumed for an
    // option, is kept for the read.
    for (bool sequential : { false, true }) {
        SequentialDevice sequentialBuffer(bytes);
        QBuffer randomAccess;
        randomAccess.setData(bytes);
        randomAccess.open(QIODevice::ReadOnly);
        QIODevice *device =
                sequential ? static_cast<QIODevice *>(&sequentialBuffer) : &randomAccess;
        const auto handler = createHandler("hdr", device, "hdr");
        // The order is the point: probe, then options, then read, all on one handler, and the
        // pixels must still start at the right byte.
        QVERIFY(handler->canRead());
        QCOMPARE(handler->option(QImageIOHandler::Size).toSize(), QSize(9, 2));
        QCOMPARE(handler->option(QImageIOHandler::ImageFormat).value<QImage::Format>(),
                 QImage::Format_RGBX32FPx4);
        QImage image;
        QVERIFY(handler->read(&image));
        QVERIFY(lineIs(image, 0, ramp(9, 0)));
        // Three and a half pixels came: the rest of that line is black.
        partial[3] = { partial[3].r, partial[3].g, 0, 0 };
        // The missing exponent byte counts as 0, so red and green of the fourth pixel are scaled
        // by 2^-31 and are not quite zero.
        QVERIFY(lineIs(image, 1, partial + QList<Rgbe>(5, Rgbe{ 0, 0, 0, 0 })));
        // Restores the fourth pixel for the second pass. The file bytes were built before and are
        // not affected.
        partial = ramp(9, 0).mid(0, 4);
        QVERIFY(device->atEnd());
    }

    // Without a device the pixel format is still known, because it is the same for every file,
    // while size and transformation would need a header.
    const auto noDevice = createHandler("hdr", nullptr, "hdr");
    QCOMPARE(noDevice->option(QImageIOHandler::ImageFormat).value<QImage::Format>(),
             QImage::Format_RGBX32FPx4);
    QVERIFY(!noDevice->option(QImageIOHandler::Size).isValid());
    QVERIFY(!noDevice->option(QImageIOHandler::ImageTransformation).isValid());
    // Must come before the call that warns; the test also fails if the warning does not appear.
    QTest::ignoreMessage(QtWarningMsg, "HDRHandler::canRead() called with no device");
    QVERIFY(!noDevice->canRead());
}

// The pixel data is read in chunks; what was read ahead goes back to the
// device, so a second picture right behind the first reads as well.
void HdrTest::deviceEndsAfterThePicture()
{
    // The first picture ends with a flat line, so nothing but the size in its header tells where
    // the second one starts.
    const QByteArray first = hdrFile(newRunLengthLine(ramp(9, 0)) + flat(ramp(9, 1)), 9, 2);
    const QByteArray second = hdrFile(flat(ramp(3, 2)), 3, 1);
    for (bool sequential : { false, true }) {
        SequentialDevice sequentialBuffer(first + second);
        QBuffer randomAccess;
        randomAccess.setData(first + second);
        randomAccess.open(QIODevice::ReadOnly);
        QIODevice *device =
                sequential ? static_cast<QIODevice *>(&sequentialBuffer) : &randomAccess;
        QImage image;
        QVERIFY(createHandler("hdr", device, "hdr")->read(&image));
        QVERIFY(lineIs(image, 1, ramp(9, 1)));
        // All of the second file must be visible again, not only the part that was not read ahead.
        QCOMPARE(device->peek(second.size()), second);
        QVERIFY(createHandler("hdr", device, "hdr")->read(&image));
        QVERIFY(lineIs(image, 0, ramp(3, 2)));
    }
}

// The reader takes the pixel data in reads of 64 KiB. A line whose first
// byte is the last byte of a read is told apart by that byte and still
// decodes from it.
void HdrTest::lineStartsAtTheLastByteOfARead()
{
    // New run-length lines of 19 bytes (three runs and a literal), then
    // flat lines of 32 bytes: 3429 * 19 + 12 * 32 = 65535.
    QByteArray runLine = bytesOf({ 2, 2, 0, 8, 0x88, 0x10, 0x88, 0x20, 0x88, 0x30, 8 });
    for (int x = 0; x < 8; ++x)
        runLine += char(128 + x);
    QList<Rgbe> runPixels;
    for (int x = 0; x < 8; ++x)
        runPixels.append({ 0x10, 0x20, 0x30, quint8(128 + x) });
    QByteArray pixels = runLine.repeated(3429);
    for (int i = 0; i < 12; ++i)
        pixels += flat(ramp(8, i));
    // Guards the layout: with 65535 bytes in front, the next line's first byte is number 65536,
    // the last of the first 64 KiB. If a line length above changes, the test would miss this
    // border.
    QCOMPARE(pixels.size(), 65535);
    // The first of these lines starts at the border; the second shows that the reader is still in
    // step after it.
    pixels += flat(ramp(8, 40)) + flat(ramp(8, 41));
    const int height = 3429 + 12 + 2;

    const QImage image = readImage(hdrFile(pixels, 8, height), "hdr");
    QCOMPARE(image.size(), QSize(8, height));
    QVERIFY(lineIs(image, 0, runPixels));
    QVERIFY(lineIs(image, 3428, runPixels));
    // Flat lines begin at 3429, so 3440 is the twelfth of them and 3441 the line that starts at
    // the border.
    QVERIFY(lineIs(image, 3440, ramp(8, 11)));
    QVERIFY(lineIs(image, 3441, ramp(8, 40)));
    QVERIFY(lineIs(image, 3442, ramp(8, 41)));
}

void HdrTest::toolFiles_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("embeddedPrimaries");
    QTest::newRow("ImageMagick") << QStringLiteral("hdr/data/gradient-imagemagick.hdr") << true;
    QTest::newRow("oiiotool") << QStringLiteral("hdr/data/gradient-oiiotool.hdr") << false;
}

// The tools store the 8-bit source values scaled to 0..1; RGBE keeps about
// eight bits of the largest channel of each pixel.
void HdrTest::toolFiles()
{
    QFETCH(QString, file);
    QFETCH(bool, embeddedPrimaries);
    const QImage source = QImage(fixturePath(QStringLiteral("hdr/data/gradient.png")))
                                  .convertToFormat(QImage::Format_RGB32);
    QVERIFY(!source.isNull());
    // No format name is given, so the files written by the tools must also be recognised by their
    // content.
    const QImage image = readImage(readFixture(file), "");
    QCOMPARE(image.size(), source.size());
    QCOMPARE(image.format(), QImage::Format_RGBX32FPx4);
    QCOMPARE(image.colorSpace().description() == QStringLiteral("Embedded RGB"), embeddedPrimaries);
    for (int y = 0; y < image.height(); ++y) {
        const auto *line = reinterpret_cast<const float *>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const QRgb rgb = source.pixel(x, y);
            const float expected[3] = { qRed(rgb) / 255.0f, qGreen(rgb) / 255.0f,
                                        qBlue(rgb) / 255.0f };
            // The channels share the exponent of the largest one, so the error follows that
            // channel even in the small ones. With a largest value of 1.0 the tolerance is 1/64,
            // about 0.016. The small constant keeps it above zero for black pixels.
            const float tolerance =
                    std::max({ expected[0], expected[1], expected[2] }) / 64 + 1e-6f;
            for (int c = 0; c < 3; ++c)
                QVERIFY2(std::abs(line[x * 4 + c] - expected[c]) <= tolerance,
                         qPrintable(QString("%1,%2").arg(x).arg(y)));
            QCOMPARE(line[x * 4 + 3], 1.0f);
        }
    }
}

void HdrTest::corruptedFilesFailCleanly()
{
    const QByteArray valid = readFixture(QStringLiteral("hdr/data/gradient-imagemagick.hdr"));
    QVERIFY(!valid.isEmpty());
    // Damaged primaries make Qt warn about the colour space; that is expected.
    const QuietMessages quiet;
    // Cut files may give a picture or none, so the result is not looked at; the reads only have to
    // return.
    for (int length = 0; length < valid.size(); length += 3)
        readImage(valid.left(length), "hdr");
    for (int offset = 0; offset < valid.size(); ++offset) {
        // The flips change the lowest bit, the highest bit and all bits of a byte, which gives
        // small steps, large jumps and broken text in turn.
        for (char flip : { char(0x01), char(0x80), char(0xFF) }) {
            QByteArray corrupted = valid;
            corrupted[offset] = char(corrupted[offset] ^ flip);
            const QImage image = readImage(corrupted, "hdr");
            // Damage in the pixel data can go unnoticed, so a picture is allowed, but only in the
            // one format the reader delivers.
            QVERIFY(image.isNull() || image.format() == QImage::Format_RGBX32FPx4);
        }
    }
}

void HdrTest::threadsGiveTheSameResult_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("readable");
    // Over a million pixels, with sides that are no round numbers, so that the work does not
    // divide evenly.
    constexpr int width = 1031;
    constexpr int height = 1029;
    QByteArray runLength;
    QByteArray flatLines;
    for (int y = 0; y < height; ++y) {
        const QList<Rgbe> line = ramp(width, y);
        runLength += newRunLengthLine(line);
        flatLines += flat(line);
    }
    const QByteArray exposure = "EXPOSURE=0.5\n";
    QTest::newRow("new run-length") << hdrFile(runLength, width, height, exposure) << true;
    QTest::newRow("flat") << hdrFile(flatLines, width, height) << true;
    // Two thirds of this file end 17 bytes before the end of the 686th line. Since 1029 divides by
    // 3, the cut lies close to a line border; check it again when the size or the header changes.
    const QByteArray shortFile = hdrFile(runLength, width, height);
    // Ends inside a line: a failure; at a line's start: black from there on.
    QTest::newRow("ends inside a line") << shortFile.left(shortFile.size() * 2 / 3) << false;
    // The first two terms give the length of the header. Lines made of literals only are equally
    // long for every seed, 4 + 4 * (1031 + 9) = 4164 bytes, so 700 times that is a line start and
    // 329 lines stay black.
    const qsizetype lineStart =
            shortFile.size() - runLength.size() + newRunLengthLine(ramp(width, 0)).size() * 700;
    QTest::newRow("ends at a line's start") << shortFile.left(lineStart) << true;
}

void HdrTest::threadsGiveTheSameResult()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, readable);
    // Pins the outcome with the thread setting "1" first. A comparison between reads alone would
    // also pass if all of them were wrong in the same way.
    QCOMPARE(readWithThreads(bytes, "hdr", "1", false).ok, readable);
    compareThreadedReads(bytes, "hdr");
}

QTEST_MAIN(HdrTest)
#include "tst_hdr.moc"
