// The guarded allocation, the scan-line converter and the colour-space
// attachment shared by the plug-ins.

#include "colorspaceattach.h"
#include "imageallocation.h"
#include "rowformatconverter.h"
#include "testsupport.h"

#include <QColorSpace>
#include <QImageReader>
#include <QTest>

// Checks allocateImageOrNull, RowFormatConverter, needsColorSpaceConversion and attachColorSpace
// on images small enough to work out by hand. Slots ending in _data fill a table, and Qt Test then
// runs the slot of the same stem once per row. Expected pixels come either from literal values or
// from Qt's own whole-image conversions, so the row-wise converter is held to what QImage would
// give. The slots share no members; the one process-wide setting touched, Qt's allocation limit,
// is put back by the slot that changes it.
class HelpersTest : public QObject
{
    Q_OBJECT

private slots:
    void allocateRefusesBadSizes_data();
    void allocateRefusesBadSizes();
    void allocateHonoursLimit();
    void fastPathReturnsOwnScanLine();
    void indexedSourceExpandsThroughColorTable();
    void convertedLines_data();
    void convertedLines();
    void needsConversion_data();
    void needsConversion();
    void zeroWidthSourceGivesNull();
    void attachedColorSpaceHolds_data();
    void attachedColorSpaceHolds();
};

// Each bad row spoils one side and leaves the other positive, so width and height must both be
// checked on their own.
void HelpersTest::allocateRefusesBadSizes_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<bool>("valid");
    QTest::newRow("ordinary") << 3 << 2 << true;
    QTest::newRow("zero width") << 0 << 2 << false;
    QTest::newRow("zero height") << 2 << 0 << false;
    QTest::newRow("negative width") << -1 << 2 << false;
    QTest::newRow("negative height") << 2 << -5 << false;
}

void HelpersTest::allocateRefusesBadSizes()
{
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(bool, valid);
    // Both overloads, two ints and a QSize, have to agree on every row.
    QCOMPARE(!vexo::allocateImageOrNull(width, height, QImage::Format_ARGB32).isNull(), valid);
    const QImage image = vexo::allocateImageOrNull(QSize(width, height), QImage::Format_RGB32);
    QCOMPARE(!image.isNull(), valid);
    if (valid) {
        QCOMPARE(image.size(), QSize(width, height));
        QCOMPARE(image.format(), QImage::Format_RGB32);
    }
}

// The limit counts megabytes: 1024 x 1024 pixels of 4 bytes are 4 MB, which a limit of 1 refuses
// and a limit of 0, meaning none, lets through.
void HelpersTest::allocateHonoursLimit()
{
    const int previous = QImageReader::allocationLimit();
    QImageReader::setAllocationLimit(1);
    // This has to come before the call that warns. It also makes the warning compulsory, since Qt
    // Test fails a slot whose announced message never arrives.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("exceeds the current allocation limit"));
    QVERIFY(vexo::allocateImageOrNull(1024, 1024, QImage::Format_ARGB32).isNull());
    QImageReader::setAllocationLimit(0);
    QVERIFY(!vexo::allocateImageOrNull(1024, 1024, QImage::Format_ARGB32).isNull());
    QImageReader::setAllocationLimit(previous);
    // A default QSize is -1 x -1, so the QSize overload must refuse it even though no unusual
    // limit applies any more.
    QVERIFY(vexo::allocateImageOrNull(QSize(), QImage::Format_ARGB32).isNull());
    QVERIFY(vexo::allocateImageOrNull(4, 4, QImage::Format_Invalid).isNull());
}

// With equal source and target formats and no output colour space set, no copy is made. The
// comparison is of addresses, not of pixel bytes, so a converter that copied the row into a buffer
// of its own would fail.
void HelpersTest::fastPathReturnsOwnScanLine()
{
    QImage image(5, 3, QImage::Format_RGBA8888);
    image.fill(Qt::red);
    vexo::RowFormatConverter converter(QImage::Format_RGBA8888);
    QCOMPARE(converter.convertRow(image, 2), image.constScanLine(2));
}

void HelpersTest::indexedSourceExpandsThroughColorTable()
{
    QImage image(4, 2, QImage::Format_Indexed8);
    image.setColorTable({ qRgb(10, 20, 30), qRgb(200, 100, 50) });
    // The two rows differ, so a converter that returned the first line again for y = 1 would be
    // caught.
    const uchar indices[2][4] = { { 0, 1, 1, 0 }, { 1, 1, 0, 0 } };
    for (int y = 0; y < 2; ++y)
        memcpy(image.scanLine(y), indices[y], 4);
    vexo::RowFormatConverter converter(QImage::Format_RGB888);
    for (int y = 0; y < 2; ++y) {
        const uchar *line = converter.convertRow(image, y);
        QVERIFY(line);
        for (int x = 0; x < 4; ++x) {
            const QRgb expected = image.color(indices[y][x]);
            // RGB888 packs three bytes a pixel. Pixel 1 of row 0 has index 1, so bytes 3, 4 and 5
            // must be 200, 100 and 50.
            QCOMPARE(line[3 * x], uchar(qRed(expected)));
            QCOMPARE(line[3 * x + 1], uchar(qGreen(expected)));
            QCOMPARE(line[3 * x + 2], uchar(qBlue(expected)));
        }
    }
}

// Each row pairs a one-line source with the RGBA8888 line that Qt's whole-image conversion gives
// for the same output space.
void HelpersTest::convertedLines_data()
{
    QTest::addColumn<QImage>("source");
    QTest::addColumn<QColorSpace>("output");
    QTest::addColumn<QImage>("expected");

    // No colour space is set here, so the sRGB output must change nothing but the byte layout. The
    // alphas 255, 128 and 0 show that colours are neither premultiplied nor dropped under
    // transparency.
    QImage plain(3, 1, QImage::Format_ARGB32);
    plain.setPixel(0, 0, qRgba(255, 0, 0, 255));
    plain.setPixel(1, 0, qRgba(0, 128, 0, 128));
    plain.setPixel(2, 0, qRgba(10, 20, 30, 0));
    QTest::newRow("no colour space: format only") << plain << QColorSpace(QColorSpace::SRgb)
                                                  << plain.convertToFormat(QImage::Format_RGBA8888);

    QImage srgb(3, 1, QImage::Format_RGB32);
    srgb.setPixel(0, 0, qRgb(128, 64, 200));
    srgb.setPixel(1, 0, qRgb(0, 255, 30));
    srgb.setPixel(2, 0, qRgb(250, 5, 90));
    srgb.setColorSpace(QColorSpace::SRgb);
    QTest::newRow("sRGB to linear") << srgb << QColorSpace(QColorSpace::SRgbLinear)
                                    << srgb.convertedToColorSpace(QColorSpace::SRgbLinear)
                                               .convertToFormat(QImage::Format_RGBA8888);

    QImage grey(3, 1, QImage::Format_Grayscale8);
    grey.scanLine(0)[0] = 0;
    grey.scanLine(0)[1] = 100;
    grey.scanLine(0)[2] = 255;
    grey.setColorSpace(QColorSpace::SRgbLinear);
    // The order matters: grey is widened to RGB32 first, then taken from linear to sRGB, then put
    // in the target layout. The linear grey 100 becomes about 168 in sRGB.
    QImage greyExpected = grey.convertToFormat(QImage::Format_RGB32);
    greyExpected.convertToColorSpace(QColorSpace::SRgb);
    QTest::newRow("grey through RGB32") << grey << QColorSpace(QColorSpace::SRgb)
                                        << greyExpected.convertToFormat(QImage::Format_RGBA8888);
}

void HelpersTest::convertedLines()
{
    QFETCH(QImage, source);
    QFETCH(QColorSpace, output);
    QFETCH(QImage, expected);
    vexo::RowFormatConverter converter(QImage::Format_RGBA8888);
    converter.setOutputColorSpace(output);
    const uchar *line = converter.convertRow(source, 0);
    QVERIFY(line);
    // Only the pixels are compared, 3 x 4 = 12 bytes, so any padding after them plays no part.
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(line), source.width() * 4),
             QByteArray(reinterpret_cast<const char *>(expected.constScanLine(0)),
                        source.width() * 4));
}

void HelpersTest::needsConversion_data()
{
    QTest::addColumn<QColorSpace>("source");
    QTest::addColumn<QColorSpace>("output");
    QTest::addColumn<bool>("needed");
    const QColorSpace srgb(QColorSpace::SRgb);
    const QColorSpace linear(QColorSpace::SRgbLinear);
    const QColorSpace gamma22(QColorSpace::Primaries::SRgb, 2.2f);
    const QColorSpace gamma18(QColorSpace::Primaries::SRgb, 1.8f);
    // These points are given as numbers instead of a named set of primaries. The last row passes
    // this space on both sides and still expects a conversion, unlike the row of equal named
    // spaces.
    const QColorSpace custom(QPointF(0.3127, 0.3290), QPointF(0.64, 0.33), QPointF(0.30, 0.60),
                             QPointF(0.15, 0.06), QColorSpace::TransferFunction::SRgb);
    QTest::newRow("invalid source") << QColorSpace() << srgb << false;
    QTest::newRow("invalid output") << srgb << QColorSpace() << false;
    QTest::newRow("equal") << srgb << srgb << false;
    QTest::newRow("transfer differs") << srgb << linear << true;
    QTest::newRow("primaries differ") << QColorSpace(QColorSpace::DisplayP3) << srgb << true;
    // Both sides have the same primaries and a plain gamma transfer function; a difference in the
    // exponent by itself does not count as needing a conversion.
    QTest::newRow("gamma values alone") << gamma22 << gamma18 << false;
    QTest::newRow("custom always") << custom << custom << true;
}

void HelpersTest::needsConversion()
{
    QFETCH(QColorSpace, source);
    QFETCH(QColorSpace, output);
    QFETCH(bool, needed);
    QImage image(1, 1, QImage::Format_RGB32);
    image.setColorSpace(source);
    QCOMPARE(vexo::needsColorSpaceConversion(image, output), needed);
}

// A null image has width 0, so there is no line to hand out and the result is a null pointer.
void HelpersTest::zeroWidthSourceGivesNull()
{
    vexo::RowFormatConverter converter(QImage::Format_RGB888);
    QCOMPARE(converter.convertRow(QImage(), 0), nullptr);
}

void HelpersTest::attachedColorSpaceHolds_data()
{
    QTest::addColumn<QImage::Format>("format");
    QTest::addColumn<QColorSpace>("space");
    QTest::addColumn<int>("srgbGrey"); // what grey 128 is in sRGB
    const QColorSpace grey = QColorSpace::fromIccProfile(testsupport::greyIccProfile());
    QTest::newRow("grey profile, RGB") << QImage::Format_RGB32 << grey << 129;
    QTest::newRow("grey profile, ARGB") << QImage::Format_ARGB32 << grey << 129;
    QTest::newRow("grey profile, 16-bit RGBA") << QImage::Format_RGBA64 << grey << 129;
    QTest::newRow("grey profile, indexed") << QImage::Format_Indexed8 << grey << 129;
    // The 0 in the grey and invalid-space rows is a filler: attachedColorSpaceHolds() returns
    // before it looks at srgbGrey for them.
    QTest::newRow("grey profile, grey") << QImage::Format_Grayscale8 << grey << 0;
    QTest::newRow("grey profile, 16-bit grey") << QImage::Format_Grayscale16 << grey << 0;
    QTest::newRow("sRGB, RGB") << QImage::Format_RGB32 << QColorSpace(QColorSpace::SRgb) << 128;
    QTest::newRow("linear sRGB, grey")
            << QImage::Format_Grayscale16 << QColorSpace(QColorSpace::SRgbLinear) << 0;
    QTest::newRow("none") << QImage::Format_RGB32 << QColorSpace() << 0;
}

// Every image ends with a valid colour space of the same curve, whether Qt
// takes the space as it is or (from Qt 6.8, a grey profile's Gray space on
// a colour or indexed image) only its RGB equivalent; a mid grey then means
// the same in sRGB on every Qt.
void HelpersTest::attachedColorSpaceHolds()
{
    QFETCH(QImage::Format, format);
    QFETCH(QColorSpace, space);
    QFETCH(int, srgbGrey);
    QImage image(2, 1, format);
    if (format == QImage::Format_Indexed8) {
        image.setColorTable({ qRgb(128, 128, 128) });
        // For an indexed image this fills with table index 0, the single grey entry, while the
        // other formats take the colour itself.
        image.fill(0);
    } else {
        image.fill(QColor(128, 128, 128));
    }
    vexo::attachColorSpace(image, space);
    // Attaching an invalid space must leave the image without a valid one, and there is nothing
    // further to compare then.
    QCOMPARE(image.colorSpace().isValid(), space.isValid());
    if (!space.isValid())
        return;
    QCOMPARE(image.colorSpace().transferFunction(), space.transferFunction());
    // The transfer function alone is not enough: two gamma curves with different exponents report
    // the same function.
    QCOMPARE(image.colorSpace().gamma(), space.gamma());
    if (format == QImage::Format_Grayscale8 || format == QImage::Format_Grayscale16)
        return;
    // Going to RGB32 first brings indexed and 16-bit images to one 8-bit form, so a single
    // expected pixel serves them all.
    const QImage inSrgb =
            image.convertToFormat(QImage::Format_RGB32).convertedToColorSpace(QColorSpace::SRgb);
    QCOMPARE(inSrgb.pixel(0, 0), qRgb(srgbGrey, srgbGrey, srgbGrey));
}

QTEST_GUILESS_MAIN(HelpersTest)
#include "tst_helpers.moc"
