// The guarded allocation and the scan-line converter shared by the plug-ins.

#include "imageallocation.h"
#include "rowformatconverter.h"

#include <QColorSpace>
#include <QImageReader>
#include <QTest>

// Checks the image allocation helper, the row-by-row format converter and the test for whether a
// colour conversion is needed, all with small images built in memory. Qt Test runs a slot ending
// in _data first and then the slot of the same name once per row, so the column names and types
// must match the QFETCH calls. Converter results are checked against bytes worked out by hand or
// against what QImage's own whole-image conversions give. The slots share no members; the one
// state that outlives a slot is Qt's global allocation limit.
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
};

// Each refused row has one bad side and one legal side, so a failure points at the check for that
// side.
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

// Runs both overloads, separate width and height as well as QSize, since they must agree on which
// sizes give a null image.
void HelpersTest::allocateRefusesBadSizes()
{
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(bool, valid);
    QCOMPARE(!vexo::allocateImageOrNull(width, height, QImage::Format_ARGB32).isNull(), valid);
    const QImage image = vexo::allocateImageOrNull(QSize(width, height), QImage::Format_RGB32);
    QCOMPARE(!image.isNull(), valid);
    if (valid) {
        QCOMPARE(image.size(), QSize(width, height));
        QCOMPARE(image.format(), QImage::Format_RGB32);
    }
}

void HelpersTest::allocateHonoursLimit()
{
    // The limit applies to the whole process, so the old value is kept and put back for whatever
    // runs afterwards.
    const int previous = QImageReader::allocationLimit();
    QImageReader::setAllocationLimit(1);
    // Has to be set up before the call that warns; the test also fails if the expected warning
    // never arrives.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("exceeds the current allocation limit"));
    // 1024 x 1024 pixels at 4 bytes each take 4 MiB, over the limit of 1 MB.
    QVERIFY(vexo::allocateImageOrNull(1024, 1024, QImage::Format_ARGB32).isNull());
    // Zero turns the limit off, so the same request now has to succeed.
    QImageReader::setAllocationLimit(0);
    QVERIFY(!vexo::allocateImageOrNull(1024, 1024, QImage::Format_ARGB32).isNull());
    QImageReader::setAllocationLimit(previous);
    // A default QSize is -1 by -1 and so counts as a bad size; the next check has a good size but
    // no usable format.
    QVERIFY(vexo::allocateImageOrNull(QSize(), QImage::Format_ARGB32).isNull());
    QVERIFY(vexo::allocateImageOrNull(4, 4, QImage::Format_Invalid).isNull());
}

void HelpersTest::fastPathReturnsOwnScanLine()
{
    QImage image(5, 3, QImage::Format_RGBA8888);
    image.fill(Qt::red);
    vexo::RowFormatConverter converter(QImage::Format_RGBA8888);
    // Compares addresses, not pixels: with equal formats and no output colour space the converter
    // must hand back the image's own line without copying.
    QCOMPARE(converter.convertRow(image, 2), image.constScanLine(2));
}

void HelpersTest::indexedSourceExpandsThroughColorTable()
{
    QImage image(4, 2, QImage::Format_Indexed8);
    image.setColorTable({ qRgb(10, 20, 30), qRgb(200, 100, 50) });
    // The two rows differ, so a converter that returned the first row again for y = 1 would be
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
            // RGB888 packs three bytes per pixel in the order red, green, blue: x = 1 in row 0 has
            // index 1, so bytes 3 to 5 must be 200, 100, 50.
            QCOMPARE(line[3 * x], uchar(qRed(expected)));
            QCOMPARE(line[3 * x + 1], uchar(qGreen(expected)));
            QCOMPARE(line[3 * x + 2], uchar(qBlue(expected)));
        }
    }
}

void HelpersTest::convertedLines_data()
{
    QTest::addColumn<QImage>("source");
    QTest::addColumn<QColorSpace>("output");
    QTest::addColumn<QImage>("expected");

    // This image has no colour space, so the output space set later must have no effect. The last
    // pixel also shows that colour under zero alpha survives, as neither format is premultiplied.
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
    // The expected line takes the same route as the row's name says: grey to RGB32, then to sRGB,
    // then to RGBA8888. Black and white stay put, while linear 100 rises to about 168, so the
    // middle pixel shows whether the conversion ran.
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
    // Wrapping both lines in byte arrays compares contents instead of pointers; three pixels of
    // four bytes make 12 bytes.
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
    const QColorSpace custom(QPointF(0.3127, 0.3290), QPointF(0.64, 0.33), QPointF(0.30, 0.60),
                             QPointF(0.15, 0.06), QColorSpace::TransferFunction::SRgb);
    QTest::newRow("invalid source") << QColorSpace() << srgb << false;
    QTest::newRow("invalid output") << srgb << QColorSpace() << false;
    QTest::newRow("equal") << srgb << srgb << false;
    QTest::newRow("transfer differs") << srgb << linear << true;
    // Display P3 shares the sRGB transfer function, so only the primaries can trigger this
    // conversion.
    QTest::newRow("primaries differ") << QColorSpace(QColorSpace::DisplayP3) << srgb << true;
    // Both spaces have sRGB primaries and a gamma transfer function; a different exponent alone is
    // expected not to count.
    QTest::newRow("gamma values alone") << gamma22 << gamma18 << false;
    // Custom primaries are expected to ask for conversion even when source and output are the same
    // space.
    QTest::newRow("custom always") << custom << custom << true;
}

void HelpersTest::needsConversion()
{
    QFETCH(QColorSpace, source);
    QFETCH(QColorSpace, output);
    QFETCH(bool, needed);
    // One pixel is enough, but the image must not be null, because a null QImage does not keep a
    // colour space.
    QImage image(1, 1, QImage::Format_RGB32);
    image.setColorSpace(source);
    QCOMPARE(vexo::needsColorSpaceConversion(image, output), needed);
}

void HelpersTest::zeroWidthSourceGivesNull()
{
    vexo::RowFormatConverter converter(QImage::Format_RGB888);
    QCOMPARE(converter.convertRow(QImage(), 0), nullptr);
}

QTEST_GUILESS_MAIN(HelpersTest)
#include "tst_helpers.moc"
