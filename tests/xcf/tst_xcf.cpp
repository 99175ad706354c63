// XCF reading through the plug-in: GIMP's own documents of every precision
// and layer type against GIMP's flattened export, and documents written
// here byte by byte for the header, property, tile, conversion and handler
// rules and their failures.

#include "xcftestsupport.h"

#include <QBuffer>
#include <QColorSpace>
#include <QDataStream>
#include <QImageReader>
#include <QRandomGenerator>
#include <QTest>
#include <QtEndian>

#include <cmath>
#include <limits>

using namespace testsupport;
using namespace xcftest;

namespace {

// A picture with gradients, flat areas and (optionally) varied alpha.
QImage pattern(int width, int height, bool alpha, quint32 seed = 1)
{
    // The seed fixes every random draw, so two calls with the same arguments give identical
    // pictures. Tests rely on this when they build the same layer twice, as gimp3Structures_data
    // does with seed 3 for a group's child.
    QRandomGenerator random(seed);
    QImage image(width, height, QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int a = alpha ? int(random.bounded(256)) : 255;
            // Blocks of 5 x 3 pixels share one colour whenever their column and row numbers add up
            // to a multiple of 3: x 0 to 4 with y 0 to 2 is flat, x 5 to 9 beside it is not, x 15
            // to 19 is again. The encoder thus meets both runs and varied bytes.
            const bool flat = (x / 5 + y / 3) % 3 == 0;
            // The gradients wrap at 256 (x = 37 gives 259 & 255 = 3), so wide pictures stay in
            // range. A blue value is drawn in the varied blocks but not in the flat ones.
            image.setPixel(
                    x, y,
                    flat ? qRgba(40, 90, 200, a)
                         : qRgba((x * 7) & 255, (y * 11) & 255, int(random.bounded(256)), a));
        }
    }
    return image;
}

// Wraps a picture as a layer of 8-bit samples, with the sample bytes made by layerBytes() for the
// given type. A test that needs another precision has to set bpp and pixels itself.
Layer imageLayer(const QImage &image, qint32 type, const QByteArray &properties = {})
{
    Layer layer;
    layer.width = quint32(image.width());
    layer.height = quint32(image.height());
    layer.type = type;
    // One byte per channel: 3 for Rgb, 4 for Rgba, 2 for the two types with an alpha byte beside a
    // single value, and 1 for what remains, Gray and Indexed.
    layer.bpp = type == Rgb                               ? 3
            : type == Rgba                                ? 4
            : (type == GrayAlpha || type == IndexedAlpha) ? 2
                                                          : 1;
    layer.pixels = layerBytes(image, type);
    layer.properties = properties;
    return layer;
}

// A width or height of 0 means the layer's own, so this helper cannot make a canvas with a zero
// side. Tests that want the layer to hang over or fall short of the canvas pass both sizes.
Document singleLayer(const Layer &layer, quint32 width = 0, quint32 height = 0)
{
    Document document;
    document.width = width ? width : layer.width;
    document.height = height ? height : layer.height;
    document.layers = { layer };
    return document;
}

// XCF stores numbers with the most significant byte first, so each value takes four bytes in that
// order whatever the host: 0.25f becomes 3e 80 00 00.
QByteArray bigEndianFloats(const QList<float> &values)
{
    QByteArray bytes(values.size() * 4, 0);
    for (int i = 0; i < values.size(); ++i)
        qToBigEndian(values[i], bytes.data() + i * 4);
    return bytes;
}

// Asks the reader whether it would take the bytes, without decoding an image. Tests use it beside
// readXcf() because a document can pass here and still fail to read.
bool probe(const QByteArray &bytes)
{
    // QBuffer needs a pointer to a byte array it could write to, so it gets a copy that lives as
    // long as the buffer.
    QByteArray copy = bytes;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    return QImageReader(&buffer, "xcf").canRead();
}

// Restores the process-wide allocation limit when it goes out of scope.
struct AllocationLimit
{
    // The old limit is saved in the member initialiser, which runs before the body changes it.
    // Swapping the two would save the new limit and leave it set for the tests that follow.
    explicit AllocationLimit(int megabytes) : previous(QImageReader::allocationLimit())
    {
        QImageReader::setAllocationLimit(megabytes);
    }
    // A failed QVERIFY returns from the test function at once. Restoring in the destructor covers
    // that path too, so a failing row cannot pass its limit on to the next one.
    ~AllocationLimit() { QImageReader::setAllocationLimit(previous); }
    int previous;
};

} // namespace

// Qt Test runs the private slots in the order declared here, and a slot named x_data fills the
// table whose rows x() is then run with. Most tests build a Document in memory, write it with
// writeDocument() or readXcf(), and compare the image or the logged messages; the GIMP fixtures
// are the exception. No state is kept in the class, so tests can be added or moved freely after
// initTestCase().
class XcfTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this once before the first test, so the plug-in setup is done before the first
    // reader is created.
    void initTestCase() { useBuiltPluginsOnly(); }
    void gimpDocuments_data();
    void gimpDocuments();
    void versionTags_data();
    void versionTags();
    void precisionField_data();
    void precisionField();
    void canvasLimit();
    void offsetWidths_data();
    void offsetWidths();
    void propertyRecords_data();
    void propertyRecords();
    void layerProperties();
    void layerPlacement_data();
    void layerPlacement();
    void masks_data();
    void masks();
    void invisibleLayers();
    void dissolve();
    void parasites();
    void defaultColorSpaces_data();
    void defaultColorSpaces();
    void resolution();
    void grayDocuments();
    void indexedDocuments_data();
    void indexedDocuments();
    void outOfRangeIndex();
    void runLengthForms_data();
    void runLengthForms();
    void tileFailures_data();
    void tileFailures();
    void zlibTiles_data();
    void zlibTiles();
    void gimp3Structures_data();
    void gimp3Structures();
    void gimp3Documents_data();
    void gimp3Documents();
    void emptyLevel();
    void gridEdges_data();
    void gridEdges();
    void uncompressedTiles_data();
    void uncompressedTiles();
    void noCompressionProperty();
    void allocationLimit_data();
    void allocationLimit();
    void sharedData_data();
    void sharedData();
    void offCanvasTiles_data();
    void offCanvasTiles();
    void floatSamplesClamped_data();
    void floatSamplesClamped();
    void doublePrecision();
    void sizeOption();
    void probeRules();
    void corruptedInputs_data();
    void corruptedInputs();
};

// Each row names a fixture pair, an .xcf and the .png beside it, with the image format and colour
// space the reader must choose for it.
void XcfTest::gimpDocuments_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QImage::Format>("format");
    QTest::addColumn<bool>("linear");
    // The largest difference allowed from GIMP's export. The 8-bit and indexed rows must match
    // exactly; deeper samples are reduced to 8 bits while reading, where one level of rounding is
    // accepted.
    QTest::addColumn<int>("tolerance");

    // The expected format follows the layer type, not the precision: colour without alpha is
    // RGBX8888, colour with alpha RGBA8888.
    const QImage::Format rgbx = QImage::Format_RGBX8888;
    const QImage::Format rgba = QImage::Format_RGBA8888;
    const QImage::Format indexed = QImage::Format_Indexed8;
    QTest::newRow("rgb 8-bit") << "rgb-u8" << rgbx << false << 0;
    QTest::newRow("rgba 8-bit") << "rgba-u8" << rgba << false << 0;
    QTest::newRow("rgba 8-bit linear") << "rgba-u8-linear" << rgba << true << 0;
    QTest::newRow("rgb 16-bit") << "rgb-u16" << rgbx << false << 1;
    QTest::newRow("rgba 16-bit") << "rgba-u16" << rgba << false << 1;
    QTest::newRow("rgb 32-bit linear") << "rgb-u32" << rgbx << true << 1;
    QTest::newRow("rgba 32-bit") << "rgba-u32" << rgba << false << 1;
    QTest::newRow("rgb half linear") << "rgb-half" << rgbx << true << 1;
    QTest::newRow("rgba half") << "rgba-half" << rgba << false << 1;
    QTest::newRow("rgb float linear") << "rgb-float" << rgbx << true << 1;
    QTest::newRow("rgba float") << "rgba-float" << rgba << false << 1;
    QTest::newRow("rgba double") << "rgba-double" << rgba << false << 1;
    // Grey without alpha comes out as Indexed8 at every depth, while the grey-alpha rows further
    // down expect RGBA8888.
    QTest::newRow("gray 8-bit") << "gray-u8" << indexed << false << 0;
    QTest::newRow("gray 16-bit") << "gray-u16" << indexed << false << 1;
    QTest::newRow("gray float linear") << "gray-float" << indexed << true << 1;
    QTest::newRow("gray-alpha 8-bit") << "graya-u8" << rgba << false << 0;
    QTest::newRow("gray-alpha 16-bit") << "graya-u16" << rgba << false << 1;
    QTest::newRow("gray-alpha 32-bit") << "graya-u32" << rgba << false << 1;
    QTest::newRow("gray-alpha half") << "graya-half" << rgba << false << 1;
    QTest::newRow("gray-alpha float") << "graya-float" << rgba << false << 1;
    QTest::newRow("indexed") << "indexed" << indexed << false << 0;
    QTest::newRow("indexed-alpha") << "indexed-alpha" << indexed << false << 0;
}

void XcfTest::gimpDocuments()
{
    QFETCH(QString, name);
    QFETCH(QImage::Format, format);
    QFETCH(bool, linear);
    QFETCH(int, tolerance);
    const QByteArray bytes = readFixture("xcf/data/" + name + ".xcf");
    // Checked first so that an absent fixture is reported as such and not as a failure of the
    // reader.
    QVERIFY2(!bytes.isEmpty(), "fixture missing");
    QVERIFY(probe(bytes));
    const QImage image = readXcf(bytes);
    QVERIFY(!image.isNull());
    QCOMPARE(image.format(), format);
    QCOMPARE(image.size(), QSize(24, 16));
    QCOMPARE(image.colorSpace(), QColorSpace(linear ? QColorSpace::SRgbLinear : QColorSpace::SRgb));
    const QImage exported(fixturePath("xcf/data/" + name + ".png"));
    QVERIFY(!exported.isNull());
    // A negative result fails the row just as one above the tolerance does, so both ends are
    // tested and the number is printed.
    const int difference = visibleDifference(image, exported);
    QVERIFY2(difference >= 0 && difference <= tolerance, qPrintable(QString::number(difference)));
}

// The tag is the four characters after "gimp xcf ". Every accepted row also expects the version
// number in the log, which shows that the tag was parsed and not merely let through.
void XcfTest::versionTags_data()
{
    QTest::addColumn<QByteArray>("tag");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("message");
    QTest::newRow("file") << QByteArray("file") << true << "version 0";
    // The number is padded to three digits, so 7 becomes "v007" and 26 becomes "v026", the highest
    // version taken.
    for (int v = 1; v <= 26; ++v)
        QTest::newRow(qPrintable("v" + QString::number(v)))
                << ("v" + QByteArray::number(v).rightJustified(3, '0')) << true
                << "version " + QString::number(v);
    // One above the highest accepted version, to pin the boundary; v100 checks that all three
    // digits count.
    QTest::newRow("v027") << QByteArray("v027") << false << "Unsupported version 27";
    QTest::newRow("v100") << QByteArray("v100") << false << "Unsupported version 100";
    QTest::newRow("letters") << QByteArray("vabc") << false << "Failed to parse version";
}

void XcfTest::versionTags()
{
    QFETCH(QByteArray, tag);
    QFETCH(bool, accepted);
    QFETCH(QString, message);
    // Nine bytes of signature, four of tag and a closing zero byte make the 14 bytes that come
    // before the canvas width.
    QByteArray bytes = "gimp xcf " + tag + QByteArray(1, '\0');
    // QDataStream writes big-endian by default, as XCF wants. The fields are width 8, height 8,
    // type 0 and precision 150. No layer table follows, so an accepted row also shows that probing
    // needs no more than the header.
    QDataStream(&bytes, QIODevice::Append) << quint32(8) << quint32(8) << qint32(0) << qint32(150);
    // The log has to exist before probe() is called, because the version message is produced
    // during the probe.
    MessageLog log;
    QCOMPARE(probe(bytes), accepted);
    QVERIFY2(log.contains(message), qPrintable(log.messages().join('\n')));
}

// Version 5 numbers its precisions from a short list (1, 4), version 7 uses the larger codes
// (250). A version 3 document has no such field, which the row marks with -1.
void XcfTest::precisionField_data()
{
    QTest::addColumn<int>("version");
    QTest::addColumn<int>("stored");
    QTest::addColumn<int>("bytesPerChannel");
    QTest::addColumn<bool>("linear");
    QTest::addColumn<QString>("message");
    QTest::newRow("version 3 has no precision: 8-bit linear") << 3 << -1 << 1 << true << QString();
    QTest::newRow("version 5 index 1: 16-bit non-linear") << 5 << 1 << 2 << false << QString();
    QTest::newRow("version 5 index 4: float linear") << 5 << 4 << 4 << true << QString();
    // A value that belongs to the later scheme is accepted in version 5 with a warning, and keeps
    // its later meaning: 8-bit, non-linear.
    QTest::newRow("version 5 value 150 kept")
            << 5 << 150 << 1 << false << "Unexpected precision 150 in version 5";
    QTest::newRow("version 7 value 250") << 7 << 250 << 2 << false << QString();
}

// The precision decides how samples are stored and the default colour space.
void XcfTest::precisionField()
{
    QFETCH(int, version);
    QFETCH(int, stored);
    QFETCH(int, bytesPerChannel);
    QFETCH(bool, linear);
    QFETCH(QString, message);
    // A grey layer of two pixels is enough: it is read as an indexed image, so pixelIndex() gives
    // the converted sample directly.
    Layer layer;
    layer.width = 2;
    layer.height = 1;
    layer.type = Gray;
    layer.bpp = bytesPerChannel;
    // The samples are chosen to show how the conversion drops precision. The 16-bit value 0x40ff
    // must become 0x40, so its low byte is cut off; rounding would give 0x41.
    if (bytesPerChannel == 1)
        layer.pixels = QByteArray::fromHex("40c0");
    else if (bytesPerChannel == 2)
        layer.pixels = QByteArray::fromHex("40ffc0ff");
    else
        layer.pixels = bigEndianFloats({ 0.25f, 0.75f });
    Document document = singleLayer(layer);
    document.version = version;
    document.precision = stored;
    MessageLog log;
    const QImage image = readXcf(document);
    QVERIFY(!image.isNull());
    // Float grey is truncated as well: 0.25 * 255 = 63.75 gives 63, and 0.75 * 255 = 191.25 gives
    // 191.
    QCOMPARE(image.pixelIndex(0, 0), bytesPerChannel == 4 ? 63 : 0x40);
    QCOMPARE(image.pixelIndex(1, 0), bytesPerChannel == 4 ? 191 : 0xC0);
    QCOMPARE(image.colorSpace(), QColorSpace(linear ? QColorSpace::SRgbLinear : QColorSpace::SRgb));
    if (!message.isEmpty())
        QVERIFY(log.contains(message));
}

void XcfTest::canvasLimit()
{
    Document document = singleLayer(imageLayer(pattern(2, 2, false), Rgb));
    // The largest canvas allowed. It is probed and not read, so no image of that size is ever
    // made.
    document.width = 300000;
    document.height = 300000;
    QVERIFY(probe(writeDocument(document)));
    // One pixel too wide but only one pixel high, which shows that the limit is on each side and
    // not on the area.
    document.width = 300001;
    document.height = 1;
    // ignoreMessage() does more than silence the warning: Qt Test fails the test if the message
    // does not come.
    QTest::ignoreMessage(QtWarningMsg, "The maximum image size is limited to 300000 x 300000 px");
    QVERIFY(!probe(writeDocument(document)));

    Document invalid = singleLayer(imageLayer(pattern(2, 2, false), Rgb));
    // Version 5 uses the short precision list, in which 7 has no meaning. Unlike the stray 150 in
    // precisionField_data, it makes the read fail.
    invalid.version = 5;
    invalid.precision = 7;
    QTest::ignoreMessage(QtWarningMsg, "Invalid precision read 7");
    QVERIFY(readXcf(invalid).isNull());
}

void XcfTest::offsetWidths_data()
{
    QTest::addColumn<int>("version");
    // File offsets are 4 bytes wide up to version 10 and 8 bytes from version 11, so 10 and 11 are
    // the two sides of the change and the others sample the ranges around it.
    for (int version : { 0, 3, 7, 10, 11, 12 })
        QTest::newRow(qPrintable(QString::number(version))) << version;
}

void XcfTest::offsetWidths()
{
    QFETCH(int, version);
    // At 70 pixels the layer needs two tiles side by side (64 + 6), so the reader must step
    // correctly from one tile offset to the next. A wrong offset width would show there at the
    // latest.
    const QImage source = pattern(70, 20, true, 5);
    Document document = singleLayer(imageLayer(source, Rgba));
    document.version = version;
    const QImage image = readXcf(document);
    QCOMPARE(visibleDifference(image, source), 0);
}

// Each row adds one image property to an otherwise plain RGB document and says whether the
// document must still read. The colours of a colormap are irrelevant here, since RGB pixels do not
// use it; what matters is the size of the record.
void XcfTest::propertyRecords_data()
{
    QTest::addColumn<QByteArray>("properties");
    QTest::addColumn<bool>("readable");
    QTest::addColumn<QString>("message");
    QTest::newRow("unknown type skipped")
            << xcftest::property(50, QByteArray(10, 'x')) << true
            << "XCF: unimplemented image property XCFImageFormat::MAX_SUPPORTED_PROPTYPE";
    // The largest payload accepted. The row after it is one byte longer and must end the read.
    QTest::newRow("size 1024000 read")
            << xcftest::property(18, QByteArray(1024000, 0)) << true << "PROP_GUIDES";
    QTest::newRow("size 1024001 ends the read") << xcftest::property(18, QByteArray(1024001, 0))
                                                << false << "due to size being too large";
    // A colormap holds a 4-byte count and 3 bytes per colour. 21843 colours take 4 + 65529 = 65533
    // bytes and are read; one more makes 65536 and is refused, well below the general property
    // limit.
    QTest::newRow("colormap of 21843 colours")
            << colormapProperty(QList<QRgb>(21843, qRgb(1, 2, 3))) << true << QString();
    QTest::newRow("colormap of 21844 colours")
            << colormapProperty(QList<QRgb>(21844, qRgb(1, 2, 3))) << false
            << "XCF: error loading global image properties";
}

void XcfTest::propertyRecords()
{
    QFETCH(QByteArray, properties);
    QFETCH(bool, readable);
    QFETCH(QString, message);
    const QImage source = pattern(3, 2, false);
    Document document = singleLayer(imageLayer(source, Rgb));
    document.properties = properties;
    MessageLog log;
    const QImage image = readXcf(document);
    QCOMPARE(!image.isNull(), readable);
    // The property must leave the pixels untouched, which also proves that the reader found the
    // start of the layer table after it.
    if (readable)
        QVERIFY(sameArgbPixels(image, source));
    if (!message.isEmpty())
        QVERIFY2(log.contains(message), qPrintable(log.messages().join('\n')));
    // One unknown record must give one warning; a second would mean that bytes of its payload were
    // taken for another property.
    if (QByteArray(QTest::currentDataTag()) == "unknown type skipped")
        QCOMPARE(log.count("unimplemented image property"), 1);
}

void XcfTest::layerProperties()
{
    const QImage source = pattern(4, 4, false);
    {
        // An opacity above 255 counts as fully opaque. The format shows it: a value below 255
        // would turn the image into RGBA8888, as layerPlacement checks.
        MessageLog log;
        const QImage image =
                readXcf(singleLayer(imageLayer(source, Rgb, u32Property(PropOpacity, 300))));
        QCOMPARE(image.format(), QImage::Format_RGBX8888);
        QVERIFY(sameArgbPixels(image, source));
    }
    {
        // An unknown layer mode falls back to mode 0, with a message, so the layer is still drawn
        // with its own colours.
        MessageLog log;
        const QImage image =
                readXcf(singleLayer(imageLayer(source, Rgb, u32Property(PropMode, 62))));
        QVERIFY(sameArgbPixels(image, source));
        QVERIFY(log.contains("Found layer with unsupported mode"));
        QVERIFY(log.contains("Defaulting to mode 0"));
    }
    {
        // The two spaces are stored negated, and the float opacity has 3 bytes where a float needs
        // 4. The bad size is reported, but the document still reads.
        MessageLog log;
        const QByteArray spaces = u32Property(PropCompositeSpace, quint32(-2))
                + u32Property(PropBlendSpace, quint32(-2))
                + xcftest::property(PropFloatOpacity, QByteArray(3, 0));
        QVERIFY(!readXcf(singleLayer(imageLayer(source, Rgb, spaces))).isNull());
        QVERIFY(log.contains("XCF: Invalid data size for float: 3"));
    }
}

void XcfTest::layerPlacement_data()
{
    QTest::addColumn<int>("opacity");
    QTest::addColumn<QPoint>("offset");
    QTest::newRow("inside, opaque") << 255 << QPoint(3, 2);
    QTest::newRow("inside, opacity 128") << 128 << QPoint(3, 2);
    // A 20 x 16 layer moved by -10 in both directions leaves its last 10 columns and 6 rows on the
    // canvas.
    QTest::newRow("cut at the top left") << 255 << QPoint(-10, -10);
    // The layer misses the canvas altogether. The read must still succeed, giving nothing but
    // background.
    QTest::newRow("far outside") << 255 << QPoint(300000, 0);
}

// Places a 20 x 16 layer on a 24 x 20 canvas and checks every canvas pixel, covered or not.
void XcfTest::layerPlacement()
{
    QFETCH(int, opacity);
    QFETCH(QPoint, offset);
    const QImage source = pattern(20, 16, false, 3);
    const QByteArray properties =
            offsetsProperty(offset.x(), offset.y()) + u32Property(PropOpacity, quint32(opacity));
    const QImage image = readXcf(singleLayer(imageLayer(source, Rgb, properties), 24, 20));
    QCOMPARE(image.size(), QSize(24, 20));
    // A single opaque RGB layer gives an image without alpha even where the layer does not reach;
    // any lower opacity calls for an alpha channel.
    QCOMPARE(image.format(), opacity == 255 ? QImage::Format_RGBX8888 : QImage::Format_RGBA8888);
    // What shows where no layer lies: white in the format without alpha, full transparency in the
    // other.
    const QRgb uncovered = opacity == 255 ? qRgb(255, 255, 255) : qRgba(0, 0, 0, 0);
    for (int y = 0; y < 20; ++y) {
        for (int x = 0; x < 24; ++x) {
            // Maps the canvas point back into the layer. With offset (3, 2), canvas (0, 0) becomes
            // (-3, -2), outside, and (3, 2) becomes (0, 0).
            const QPoint inLayer = QPoint(x, y) - offset;
            const QRgb pixel = image.pixel(x, y);
            if (!source.rect().contains(inLayer)) {
                // Two fully transparent pixels count as equal whatever colour they carry, so both
                // sides are reduced to 0 first.
                QCOMPARE(qAlpha(pixel) == 0 ? 0u : pixel, qAlpha(uncovered) == 0 ? 0u : uncovered);
                continue;
            }
            const QRgb expected = source.pixel(inLayer);
            // QPainter's constant alpha may round one level down.
            QVERIFY(std::abs(qAlpha(pixel) - opacity) <= 1);
            // An opaque layer must keep its red exactly, while blending at a lower opacity may
            // move it by one level.
            QVERIFY(std::abs(qRed(pixel) - qRed(expected)) <= (opacity == 255 ? 0 : 1));
        }
    }
}

// The opacity row checks that layer opacity and mask are combined; the last row stores a mask but
// switches it off, so the alpha must come through unchanged.
void XcfTest::masks_data()
{
    QTest::addColumn<qint32>("type");
    QTest::addColumn<QByteArray>("properties");
    QTest::addColumn<bool>("applied");
    QTest::newRow("rgba") << qint32(Rgba) << QByteArray() << true;
    QTest::newRow("rgba, opacity 200") << qint32(Rgba) << u32Property(PropOpacity, 200) << true;
    QTest::newRow("gray-alpha") << qint32(GrayAlpha) << QByteArray() << true;
    QTest::newRow("rgba, mask not applied")
            << qint32(Rgba) << u32Property(PropApplyMask, 0) << false;
}

// The layer is 70 pixels wide so that the mask, like the pixels, is spread over two tiles.
void XcfTest::masks()
{
    QFETCH(qint32, type);
    QFETCH(QByteArray, properties);
    QFETCH(bool, applied);
    const QImage source = pattern(70, 9, true, 11);
    Layer layer = imageLayer(source, type, properties);
    // The mask has its own seeded generator, so its values are unrelated to the picture's alpha
    // and a mix-up of the two would show.
    QRandomGenerator random(4);
    for (int i = 0; i < 70 * 9; ++i)
        layer.maskPixels.append(char(random.bounded(256)));
    const QImage image = readXcf(singleLayer(layer));
    QCOMPARE(image.format(), QImage::Format_RGBA8888);
    // Read this as (empty or not applied) ? 255 : 200. The row with the mask switched off has
    // properties too, but they set no opacity.
    const int opacity = properties.isEmpty() || !applied ? 255 : 200;
    for (int y = 0; y < 9; ++y) {
        for (int x = 0; x < 70; ++x) {
            // char may be signed, in which case a mask byte of 200 would turn into -56 without the
            // cast.
            const int mask = uchar(layer.maskPixels[y * 70 + x]);
            const int alpha = qAlpha(source.pixel(x, y));
            // Opacity and alpha are multiplied first and the mask is applied to that product. The
            // comparison is exact, so the nesting must match the reader's; another grouping could
            // round differently.
            const int expected = applied ? (type == Rgba ? xcfMul(xcfMul(opacity, alpha), mask)
                                                         : xcfMul(mask, xcfMul(alpha, opacity)))
                                         : alpha;
            QCOMPARE(qAlpha(image.pixel(x, y)), expected);
        }
    }
}

void XcfTest::invisibleLayers()
{
    const QImage source = pattern(8, 8, false);
    Layer hidden = imageLayer(pattern(8, 8, false, 9), Rgb, u32Property(PropVisible, 0));
    hidden.hierarchyOffset = 0x7FFFFFF0; // never read
    Document document = singleLayer(imageLayer(source, Rgb));
    // The hidden layer goes on top with colours of its own. If it were drawn, it would cover the
    // visible layer; if its pixel data were looked up, the offset far beyond the file would fail
    // the read.
    document.layers.prepend(hidden);
    QVERIFY(sameArgbPixels(readXcf(document), source));

    // A document with layers but none visible is an error, and its message differs from that of a
    // document without layers below.
    document.layers = { hidden };
    {
        MessageLog log;
        QVERIFY(readXcf(document).isNull());
        QVERIFY(log.contains("XCF: no visible layers!"));
    }
    document.layers.clear();
    {
        MessageLog log;
        QVERIFY(readXcf(document).isNull());
        QVERIFY(log.contains("XCF: no layers!"));
    }
}

// The noise depends only on the place of a pixel in its layer.
void XcfTest::dissolve()
{
    // 100 x 70 pixels take two tiles in each direction, so noise that restarted or depended on
    // tile order would be noticed in the comparisons below.
    QImage source(100, 70, QImage::Format_ARGB32);
    source.fill(qRgba(10, 200, 30, 128));
    // Mode 1 is dissolve: each pixel is either kept with its alpha or dropped entirely.
    Layer layer = imageLayer(source, Rgba, u32Property(PropMode, 1));
    const QImage first = readXcf(singleLayer(layer));
    // Reading the same document twice must give the same noise, so it cannot come from a generator
    // with changing state.
    QVERIFY(sameArgbPixels(first, readXcf(singleLayer(layer))));
    int dropped = 0;
    for (int y = 0; y < 70; ++y) {
        for (int x = 0; x < 100; ++x) {
            const int alpha = qAlpha(first.pixel(x, y));
            // No value in between is allowed; the layer's alpha decides how many pixels survive,
            // not how strongly they show.
            QVERIFY(alpha == 0 || alpha == 128);
            dropped += alpha == 0;
        }
    }
    // An alpha of 128 should drop about half of the 7000 pixels. The bounds of 2800 and 4200 leave
    // room for the noise pattern without accepting a lopsided one.
    QVERIFY2(dropped > 7000 * 0.4 && dropped < 7000 * 0.6, qPrintable(QString::number(dropped)));

    // The layer moves by (5, 3) on a canvas enlarged by as much. Cutting the layer's area out
    // again must give the first image, which would fail if the noise followed canvas coordinates.
    layer.properties += offsetsProperty(5, 3);
    const QImage shifted = readXcf(singleLayer(layer, 105, 73));
    QCOMPARE(shifted.copy(5, 3, 100, 70), first);
}

void XcfTest::parasites()
{
    const QByteArray icc = QColorSpace(QColorSpace::AdobeRgb).iccProfile();
    Document document = singleLayer(imageLayer(pattern(2, 2, false), Rgb));
    // The comment is stored with its closing zero byte, which must not end up in the text. The
    // parasite named "other" must leave no trace, hence the count of two text keys below.
    document.properties = parasitesProperty({ { "gimp-comment", QByteArray("ab\0", 3) },
                                              { "gimp-image-metadata", "<xml/>" },
                                              { "icc-profile", icc },
                                              { "other", "ignored" } });
    const QImage image = readXcf(document);
    QCOMPARE(image.text("Comment"), QStringLiteral("ab"));
    QCOMPARE(image.text("XML:org.gimp.xml"), QStringLiteral("<xml/>"));
    // An embedded profile takes the place of the colour space that the precision would give.
    QCOMPARE(image.colorSpace(), QColorSpace(QColorSpace::AdobeRgb));
    QCOMPARE(image.textKeys().size(), 2);

    // An empty profile counts as none, so the default for the precision returns. When a name
    // occurs twice, even in separate property records, the later value wins.
    document.properties = parasitesProperty({ { "icc-profile", {} }, { "gimp-comment", "first" } })
            + parasitesProperty({ { "gimp-comment", "second" } });
    const QImage plain = readXcf(document);
    QCOMPARE(plain.colorSpace(), QColorSpace(QColorSpace::SRgb));
    QCOMPARE(plain.text("Comment"), QStringLiteral("second"));
}

// Without a profile, the precision alone decides between linear and non-linear sRGB: here 600 and
// 100 are linear and 150 is not.
void XcfTest::defaultColorSpaces_data()
{
    QTest::addColumn<int>("precision");
    QTest::addColumn<bool>("linear");
    QTest::newRow("float linear") << 600 << true;
    QTest::newRow("8-bit non-linear") << 150 << false;
    QTest::newRow("8-bit linear") << 100 << true;
}

void XcfTest::defaultColorSpaces()
{
    QFETCH(int, precision);
    QFETCH(bool, linear);
    Layer layer;
    layer.width = layer.height = 1;
    layer.type = Gray;
    // One grey pixel needs four bytes as a float and one as an 8-bit sample; bpp and pixels have
    // to change together with the precision.
    layer.bpp = precision == 600 ? 4 : 1;
    layer.pixels = precision == 600 ? bigEndianFloats({ 0.5f }) : QByteArray(1, 'x');
    Document document = singleLayer(layer);
    document.precision = precision;
    QCOMPARE(readXcf(document).colorSpace(),
             QColorSpace(linear ? QColorSpace::SRgbLinear : QColorSpace::SRgb));
}

void XcfTest::resolution()
{
    Document document = singleLayer(imageLayer(pattern(2, 2, false), Rgb));
    document.properties = resolutionProperty(72.0f, 300.0f);
    const QImage image = readXcf(document);
    // Dots per inch are divided by 0.0254 and truncated: 72 gives 2834.6, so 2834, and 300 gives
    // 11811.02, so 11811.
    QCOMPARE(image.dotsPerMeterX(), 2834);
    QCOMPARE(image.dotsPerMeterY(), 11811);
    // 1e30 dots per inch cannot be expressed as an int of dots per metre; the whole read fails
    // then, not just the resolution.
    document.properties = resolutionProperty(1e30f, 72.0f);
    QVERIFY(readXcf(document).isNull());
}

void XcfTest::grayDocuments()
{
    const QImage source = pattern(30, 10, false).convertToFormat(QImage::Format_Grayscale8);
    const QImage opaque = readXcf(singleLayer(imageLayer(source, Gray)));
    // Opaque grey is read as an indexed image whose 256 entries are the grey levels themselves, so
    // index 17 is the colour (17, 17, 17).
    QCOMPARE(opaque.format(), QImage::Format_Indexed8);
    QCOMPARE(opaque.colorCount(), 256);
    QCOMPARE(opaque.color(17), qRgb(17, 17, 17));
    QVERIFY(sameArgbPixels(opaque, source));

    // An opacity below 255 calls for alpha, so the image is no longer indexed. The canvas is two
    // columns wider than the 30-pixel layer, and column 31 must therefore be transparent.
    const QImage translucent =
            readXcf(singleLayer(imageLayer(source, Gray, u32Property(PropOpacity, 128)), 32, 10));
    QCOMPARE(translucent.format(), QImage::Format_RGBA8888);
    QCOMPARE(translucent.pixel(3, 4),
             qRgba(qGray(source.pixel(3, 4)), qGray(source.pixel(3, 4)), qGray(source.pixel(3, 4)),
                   128));
    QCOMPARE(qAlpha(translucent.pixel(31, 0)), 0);
}

void XcfTest::indexedDocuments_data()
{
    QTest::addColumn<qint32>("type");
    QTest::addColumn<int>("colors");
    QTest::addColumn<QImage::Format>("format");
    // The number of palette entries in the image. An indexed layer with alpha needs one extra
    // entry for transparency, so 16 colours become 17; 0 stands for a format without a palette.
    QTest::addColumn<int>("colorCount");
    QTest::newRow("indexed, 16 colours") << qint32(Indexed) << 16 << QImage::Format_Indexed8 << 16;
    // Two entries fit into one bit per pixel, so MonoLSB is expected; the single colour with alpha
    // below gets there too, as 1 + 1 entries.
    QTest::newRow("indexed, 2 colours") << qint32(Indexed) << 2 << QImage::Format_MonoLSB << 2;
    QTest::newRow("indexed-alpha, 16 colours")
            << qint32(IndexedAlpha) << 16 << QImage::Format_Indexed8 << 17;
    QTest::newRow("indexed-alpha, 1 colour")
            << qint32(IndexedAlpha) << 1 << QImage::Format_MonoLSB << 2;
    // 256 colours plus the transparent entry make 257, more than an 8-bit index can hold, so the
    // image falls back to ARGB32.
    QTest::newRow("indexed-alpha, 256 colours")
            << qint32(IndexedAlpha) << 256 << QImage::Format_ARGB32 << 0;
}

void XcfTest::indexedDocuments()
{
    QFETCH(qint32, type);
    QFETCH(int, colors);
    QFETCH(QImage::Format, format);
    QFETCH(int, colorCount);
    // The three channels run differently over the index, so every entry is a distinct colour and a
    // shifted index shows at once.
    QList<QRgb> palette;
    for (int i = 0; i < colors; ++i)
        palette.append(qRgb(i, 255 - i, (i * 37) & 255));
    Layer layer;
    layer.width = 20;
    layer.height = 3;
    layer.type = type;
    layer.bpp = type == Indexed ? 1 : 2;
    // Values on both sides of the threshold: an alpha of 127 becomes fully transparent, 128 shows
    // the colour.
    const int alphas[] = { 0, 127, 128, 255 };
    for (int i = 0; i < 60; ++i) {
        layer.pixels.append(char(i % colors));
        if (type == IndexedAlpha)
            layer.pixels.append(char(alphas[i % 4]));
    }
    Document document = singleLayer(layer);
    document.properties = colormapProperty(palette);
    const QImage image = readXcf(document);
    QCOMPARE(image.format(), format);
    QCOMPARE(image.colorCount(), colorCount);
    for (int i = 0; i < 60; ++i) {
        const QRgb expected = palette[i % colors];
        const QRgb pixel = image.pixel(i % 20, i / 20);
        // The alpha byte is forced to 255 before comparing, so this line checks the colour alone.
        // Pixels whose alpha lies below 128 need only be transparent, whatever their colour.
        if (type == Indexed || alphas[i % 4] >= 128)
            QCOMPARE(pixel | 0xFF000000, expected);
        else
            QCOMPARE(qAlpha(pixel), 0);
    }
    // The transparent entry sits at index 0 and moves the stored palette up by one. With 256
    // colours there is no palette left to look at.
    if (type == IndexedAlpha && colors < 256)
        QCOMPARE(image.color(0), 0x00FFFFFFu);

    // The same kind of layer without any colormap must be refused. The expected warning names the
    // format chosen for an empty palette.
    document.properties.clear();
    layer.type = Indexed;
    layer.bpp = 1;
    layer.pixels = QByteArray(60, 0);
    document.layers = { layer };
    QTest::ignoreMessage(
            QtWarningMsg,
            "Selected wrong format: QImage::Format_MonoLSB expected QImage::Format_Indexed8");
    QVERIFY(readXcf(document).isNull());
}

// A stored index beyond the palette leaves the tile pixel at index 0.
void XcfTest::outOfRangeIndex()
{
    // The stored indexes are 3, 2 and 7 with full alpha, and the palette has entries 0 to 2, so
    // the first and the last are out of range.
    const QList<QRgb> palette{ qRgb(10, 20, 30), qRgb(40, 50, 60), qRgb(70, 80, 90) };
    Layer layer;
    layer.width = 3;
    layer.height = 1;
    layer.type = IndexedAlpha;
    layer.bpp = 2;
    layer.pixels = QByteArray::fromHex("03ff02ff07ff");
    Document document = singleLayer(layer);
    document.properties = colormapProperty(palette);
    const QImage image = readXcf(document);
    // Palette index n appears as n + 1, after the transparent entry. The stored 2 therefore
    // becomes 3, and the two bad ones count as 0 and become 1.
    QCOMPARE(image.pixelIndex(0, 0), 1);
    QCOMPARE(image.pixelIndex(1, 0), 3);
    QCOMPARE(image.pixelIndex(2, 0), 1);
}

// An opcode up to 126 repeats the next byte opcode + 1 times, and one from 129 up is followed by
// 256 - opcode literal bytes. 127 and 128 are the long forms, with the count in the next two
// bytes.
void XcfTest::runLengthForms_data()
{
    QTest::addColumn<int>("pixels");
    QTest::addColumn<QByteArray>("plane");
    QTest::addColumn<QByteArray>("expected");
    // 7f announces a long run, 01 00 is its length of 256, and 42 the repeated byte.
    QTest::newRow("long run: 127 then 256")
            << 256 << QByteArray::fromHex("7f010042") << QByteArray(256, 0x42);
    // The long literal form is legal for short counts too: 80, then 00 03, then three bytes.
    QTest::newRow("long literal: 128 then 3")
            << 3 << QByteArray::fromHex("800003010203") << QByteArray::fromHex("010203");
    QTest::newRow("one literal byte: 255")
            << 1 << QByteArray::fromHex("ff09") << QByteArray::fromHex("09");
    QTest::newRow("one repeat: 0") << 1 << QByteArray::fromHex("0009") << QByteArray::fromHex("09");
    // 02 07 repeats 7 three times, then fe (254) brings 256 - 254 = 2 literal bytes, which makes
    // five pixels.
    QTest::newRow("run then literals")
            << 5 << QByteArray::fromHex("0207fe0102") << QByteArray::fromHex("0707070102");
}

void XcfTest::runLengthForms()
{
    QFETCH(int, pixels);
    QFETCH(QByteArray, plane);
    QFETCH(QByteArray, expected);
    Layer layer;
    // 256 pixels are laid out as 64 x 4 so that the plane stays within a single tile; smaller
    // counts make one row.
    layer.width = quint32(pixels > 64 ? 64 : pixels);
    layer.height = quint32(pixels > 64 ? pixels / 64 : 1);
    layer.type = Gray;
    layer.bpp = 1;
    layer.rawTiles = { plane };
    const QImage image = readXcf(singleLayer(layer));
    QVERIFY(!image.isNull());
    for (int i = 0; i < pixels; ++i)
        QCOMPARE(image.pixelIndex(i % 64, i / 64), int(uchar(expected[i])));
}

// Every row must fail to read and log its message. Most start from a sound document and change one
// thing, so that the failure can be traced to it.
void XcfTest::tileFailures_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("message");

    const Layer good = imageLayer(pattern(70, 3, false), Rgb);
    // The plane has 4 pixels, while 04 09 asks for 4 + 1 = 5 repeats, one beyond its end.
    Layer overlong = imageLayer(pattern(1, 4, false), Gray);
    overlong.rawTiles = { QByteArray::fromHex("0409") };
    QTest::newRow("run beyond the plane")
            << writeDocument(singleLayer(overlong))
            << "The run length encoding could not be decoded properly";
    Document fractal = singleLayer(good);
    fractal.compression = 3;
    QTest::newRow("fractal") << writeDocument(fractal)
                             << "Unhandled compression XCFImageFormat::COMPRESS_FRACTAL";
    // Twelve bytes for a 4 x 3 grey tile, the size that the zlib messages below name.
    const QByteArray grayPixels = QByteArray::fromHex("0102030405060708090a0b0c");
    Layer zlibGray = imageLayer(pattern(4, 3, false), Gray);
    Document zlibDocument = singleLayer(zlibGray);
    zlibDocument.compression = 2;
    // The lambda changes one shared document and writes it out at once, so each row keeps its own
    // bytes although the next call replaces the tile.
    const auto zlibRow = [&](const char *name, const QByteArray &tile, const QString &message) {
        zlibDocument.layers[0].rawTiles = { tile };
        QTest::newRow(name) << writeDocument(zlibDocument) << message;
    };
    // A valid two-byte zlib header with bytes after it that do not form a deflate stream.
    zlibRow("zlib: damaged stream", QByteArray::fromHex("789c0102030405060708"),
            "The zlib compressed tile data could not be inflated properly");
    // The last four bytes of a zlib stream are its checksum; cutting five also removes a byte of
    // the compressed data.
    zlibRow("zlib: stream cut short", encodeZlibTile(grayPixels).chopped(5),
            "The zlib compressed tile data could not be inflated properly");
    // One byte short here and one too many in the next row: the inflated size must match the tile
    // exactly.
    zlibRow("zlib: too few bytes", encodeZlibTile(grayPixels.left(11)),
            "The zlib compressed tile data inflates to fewer bytes than the tile's 12");
    zlibRow("zlib: too many bytes", encodeZlibTile(grayPixels + "x"),
            "The zlib compressed tile data inflates to more bytes than the tile's 12");
    zlibRow("zlib: no data", QByteArray(), "XCF: read failure on tile");
    // A stream longer than any tile's data may be, its length taken from
    // the distance to the next tile.
    Layer farApart = imageLayer(pattern(70, 1, false), Gray);
    // The first tile inflates correctly, but 64 * 6144 = 393216 zero bytes follow before the
    // second tile begins, and these count as part of its length.
    farApart.rawTiles = { encodeZlibTile(QByteArray(64, 'a')) + QByteArray(64 * 6144, 0) };
    Document farApartDocument = singleLayer(farApart);
    farApartDocument.compression = 2;
    QTest::newRow("zlib: tile data longer than a tile's")
            << writeDocument(farApartDocument) << "XCF: invalid tile data length";
    Layer missing = good;
    missing.missingTiles = 1;
    QTest::newRow("missing tile") << writeDocument(singleLayer(missing))
                                  << "XCF: incorrect number of tiles in layer";
    Layer wrongBpp = good;
    wrongBpp.storedBpp = 4;
    QTest::newRow("rgb with bpp 4") << writeDocument(singleLayer(wrongBpp))
                                    << "Found layer of type RGB but with bpp != 3 4";
    Layer negative = good;
    negative.hierarchyOffset = -8;
    QTest::newRow("negative hierarchy offset")
            << writeDocument(singleLayer(negative)) << "XCF: negative layer hierarchy_offset";
    Layer negativeMask = good;
    negativeMask.maskOffset = -8;
    QTest::newRow("negative mask offset")
            << writeDocument(singleLayer(negativeMask)) << "XCF: negative layer mask_offset";
    QByteArray negativeLayer = writeDocument(singleLayer(good));
    // The sum is 47: 14 bytes of signature and tag, 16 for four header fields, 9 for the
    // compression property and 8 for the end marker. Adding an image property to this document
    // would move the table.
    const int layerTable = 14 + 16 + 9 + 8; // header, compression property, end of properties
    qToBigEndian(qint64(-1), negativeLayer.data() + layerTable);
    QTest::newRow("negative layer offset") << negativeLayer << "XCF: negative layer offset";
    // Layers in this row and the next two have no tile data; their sizes alone must get them
    // refused before any memory is taken for them.
    Layer wide = imageLayer(pattern(1, 1, false), Rgb);
    wide.width = 300001;
    wide.emptyLevel = true;
    QTest::newRow("layer too wide")
            << writeDocument(singleLayer(wide, 1, 1)) << "The maximum layer size is limited to";
    Layer huge = wide;
    huge.width = 20000;
    huge.height = 20000;
    QTest::newRow("layer far larger than canvas")
            << writeDocument(singleLayer(huge, 1, 1)) << "Euristic sanity check";
    // 3000 pixels take 47 tiles of 64, so the grid has 47 * 47 = 2209 tiles, more offsets than
    // this small file has room for.
    Layer unbacked = wide;
    unbacked.width = 3000;
    unbacked.height = 3000;
    QTest::newRow("tile grid larger than the file")
            << writeDocument(singleLayer(unbacked, 3000, 3000))
            << "XCF: incorrect number of tiles in layer";
    // Grey with alpha at 4 bytes a channel makes 8 bytes a pixel. The layer itself fits its
    // precision; the byte-wide mask is what does not.
    Layer integers;
    integers.width = integers.height = 70;
    integers.type = GrayAlpha;
    integers.bpp = 8;
    integers.pixels = QByteArray(70 * 70 * 8, char(0x40));
    integers.maskPixels =
            QByteArray(70 * 70, char(0x80)); // one byte a pixel: too wide once spread out
    Document narrowMask = singleLayer(integers);
    narrowMask.precision = 350;
    narrowMask.compression = 0;
    QTest::newRow("uncompressed byte mask in a 32-bit document")
            << writeDocument(narrowMask) << "Tile data too big, we can only fit 6144";
    // The same mask, now run-length encoded, fails in a different step and so with a different
    // message.
    narrowMask.compression = 1;
    QTest::newRow("run-length byte mask in a 32-bit document")
            << writeDocument(narrowMask) << "Ran out of space when trying to unpack image";
    Document deep = singleLayer(imageLayer(pattern(2, 2, false), Rgb));
    deep.precision = 150;
    // The pixels are proper 8-bit RGB, but the hierarchy claims 6 bytes a pixel, which does not
    // match 3 channels of one byte.
    deep.layers[0].storedBpp = 6;
    QTest::newRow("bpp above four channels")
            << writeDocument(deep) << "Found layer of type RGB but with bpp != 3 6";
}

void XcfTest::tileFailures()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, message);
    MessageLog log;
    QVERIFY(readXcf(bytes).isNull());
    QVERIFY2(log.contains(message), qPrintable(log.messages().join('\n')));
}

// The sizes leave narrow edge tiles, such as 70 x 66 with tiles 6 wide and 2 high at the edges.
// bpp is the whole pixel, so 16-bit RGBA has 4 * 2 = 8.
void XcfTest::zlibTiles_data()
{
    QTest::addColumn<qint32>("type");
    QTest::addColumn<int>("precision");
    QTest::addColumn<int>("bpp");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("masked");
    QTest::newRow("rgb 8-bit") << qint32(Rgb) << 150 << 3 << QSize(70, 66) << false;
    QTest::newRow("rgba 8-bit, masked") << qint32(Rgba) << 150 << 4 << QSize(70, 66) << true;
    QTest::newRow("gray 8-bit") << qint32(Gray) << 150 << 1 << QSize(65, 3) << false;
    QTest::newRow("gray-alpha 8-bit") << qint32(GrayAlpha) << 150 << 2 << QSize(3, 65) << true;
    QTest::newRow("indexed-alpha") << qint32(IndexedAlpha) << 150 << 2 << QSize(20, 20) << false;
    QTest::newRow("rgba 16-bit, masked") << qint32(Rgba) << 250 << 8 << QSize(70, 66) << true;
    QTest::newRow("rgb 16-bit") << qint32(Rgb) << 250 << 6 << QSize(70, 66) << false;
    QTest::newRow("rgba 32-bit") << qint32(Rgba) << 350 << 16 << QSize(70, 66) << true;
    QTest::newRow("gray-alpha 32-bit") << qint32(GrayAlpha) << 350 << 8 << QSize(70, 66) << true;
    QTest::newRow("rgba 8-bit, 1100 x 1000 (on threads)")
            << qint32(Rgba) << 150 << 4 << QSize(1100, 1000) << true;
}

// Zlib tiles (one stream of packed pixels per tile) read exactly like their
// run-length twins, in every sample size, masks and edge tiles included.
void XcfTest::zlibTiles()
{
    QFETCH(qint32, type);
    QFETCH(int, precision);
    QFETCH(int, bpp);
    QFETCH(QSize, size);
    QFETCH(bool, masked);
    // The seed depends on pixel size and width, so a row repeats exactly while rows of different
    // shapes get different data.
    QRandomGenerator random(quint32(bpp * 1000 + size.width()));
    const int pixels = size.width() * size.height();
    // Divides by the channel count: 8 / 4 = 2 for 16-bit RGBA, 8 / 2 = 4 for 32-bit grey with
    // alpha.
    const int bytesPerChannel = bpp / (type == Rgb ? 3 : type == Rgba ? 4 : type == Gray ? 1 : 2);
    Layer layer;
    layer.width = quint32(size.width());
    layer.height = quint32(size.height());
    layer.type = type;
    layer.bpp = bpp;
    // In an indexed layer with alpha the even bytes are indexes and must stay below 4, the size of
    // the palette set further down; the odd ones are alpha and may be anything.
    for (int i = 0; i < pixels * bpp; ++i)
        layer.pixels.append(
                char(type == IndexedAlpha && i % 2 == 0 ? random.bounded(4) : random.bounded(256)));
    if (masked) {
        // The mask uses the sample width of the layer's channels. A byte-wide mask in a deeper
        // document is one of the failures in tileFailures_data.
        layer.maskBpp = bytesPerChannel;
        for (int i = 0; i < pixels * bytesPerChannel; ++i)
            layer.maskPixels.append(char(random.bounded(256)));
    }
    Document document = singleLayer(layer);
    document.precision = precision;
    if (type == IndexedAlpha)
        document.properties = colormapProperty(
                { qRgb(250, 0, 0), qRgb(0, 250, 0), qRgb(0, 0, 250), qRgb(9, 9, 9) });
    const QImage runLength = readXcf(document);
    QVERIFY(!runLength.isNull());
    // The same document is written a second time with zlib tiles and a newer version; the pixels
    // are not touched, so any difference comes from the reading.
    document.compression = 2;
    document.version = 23;
    const QImage inflated = readXcf(document);
    QCOMPARE(inflated.format(), runLength.format());
    QVERIFY(inflated == runLength);
}

void XcfTest::gimp3Structures_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("twin"); // what it must read as
    QTest::addColumn<QString>("message"); // empty: none asked for

    // A masked layer over an opaque one, with a user unit and the
    // resolution after it; the twin is the same document in version 12.
    const auto document = [](int version) {
        // The generators are seeded inside the lambda, so every call gives the same document apart
        // from the version. Rows and twin can be compared pixel by pixel because of that.
        Layer top = imageLayer(pattern(70, 20, true, 3), Rgba);
        QRandomGenerator random(5);
        for (int i = 0; i < 70 * 20; ++i)
            top.maskPixels.append(char(random.bounded(256)));
        Document d;
        d.version = version;
        d.width = 70;
        d.height = 20;
        // The resolution is placed after the user unit on purpose: if the unit's length were
        // misjudged, the resolution would be lost and the comparison of dots per metre would fail.
        d.properties = userUnitProperty(version) + resolutionProperty(150.0f, 75.0f);
        d.layers = { top, imageLayer(pattern(70, 20, false, 4), Rgb) };
        return d;
    };
    const QByteArray twin = writeDocument(document(12));
    const auto row = [&](const char *name, const Document &d, const QString &message = {}) {
        QTest::newRow(name) << writeDocument(d) << twin << message;
    };

    // The masked layer becomes a group and its picture moves into a child with the path 0, 0, the
    // first item of the first group. The mask now acts on the group, so the result must equal the
    // twin's masked layer.
    Document groupMask = document(13);
    groupMask.layers[0].properties = u32Property(PropGroupItem, 0);
    Layer child = imageLayer(pattern(70, 20, true, 3), Rgba, itemPathProperty({ 0, 0 }));
    groupMask.layers.insert(1, child);
    QTest::newRow("13: a mask on a layer group")
            << writeDocument(groupMask) << twin << "is drawn as part of its group";

    Document active = document(14);
    active.layers[0].properties = xcftest::property(PropActiveLayer, {});
    active.layers[1].properties = xcftest::property(PropActiveLayer, {});
    row("14: two active layers", active);

    // The item set is declared in the image properties and then referred to from a layer and from
    // a mask, so all three places are read past.
    Document itemSets = document(16);
    itemSets.properties += itemSetProperty("set");
    itemSets.layers[0].properties = u32Property(PropItemSetItem, 0);
    itemSets.layers[0].maskProperties = u32Property(PropItemSetItem, 0);
    row("16: item sets", itemSets);

    Document locked = document(17);
    locked.layers[0].properties = u32Property(PropLockVisibility, 1);
    locked.layers[0].maskProperties = u32Property(PropLockVisibility, 1);
    row("17: visibility locks", locked);

    row("18: the path list", document(18));

    // Two effect records follow the layer. They must be skipped without losing the place in the
    // file, and their number is reported.
    Document effects = document(20);
    effects.layers[0].effects = 2;
    row("20: effects are noted, not drawn", effects,
        "XCF: the 2 effects of layer \"Layer\" are not drawn");
    row("21: a user unit of three strings", document(21));
    Document versioned = document(22);
    versioned.layers[1].effects = 1;
    row("22: an effect with its version", versioned, "XCF: the 1 effects of layer");

    // GIMP stores a space or mode it chose itself negated; 4 is the sRGB
    // curve. The twin states the same ones outright.
    Document spaces = document(23);
    // -4 and -1 stand for the automatic choice of 4 and 1; reading them must give the same picture
    // as the plain values in statedSpaces.
    spaces.layers[0].properties = u32Property(PropCompositeSpace, quint32(-4))
            + u32Property(PropBlendSpace, 4) + u32Property(PropCompositeMode, quint32(-1));
    Document statedSpaces = document(12);
    // This row has its own twin, because stating the spaces and the composite mode may change the
    // blending compared with the common one.
    statedSpaces.layers[0].properties = u32Property(PropCompositeSpace, 4)
            + u32Property(PropBlendSpace, 4) + u32Property(PropCompositeMode, 1);
    QTest::newRow("23: the colour spaces of GIMP 3")
            << writeDocument(spaces) << writeDocument(statedSpaces) << QString();

    // The payload is all zeros: it need not make sense, since the layer is drawn from its stored
    // pixels and the property is just noted.
    Document vector = document(24);
    vector.layers[0].properties = xcftest::property(PropVectorLayer, QByteArray(16, 0));
    row("24: a vector layer", vector,
        "XCF: layer drawn from its stored pixels, not from XCFImageFormat::PROP_VECTOR_LAYER");
    Document link = document(25);
    link.layers[0].properties =
            linkLayerProperty("picture.png") + xcftest::property(PropTransform, QByteArray(48, 0));
    row("25: a link layer", link,
        "XCF: layer drawn from its stored pixels, not from XCFImageFormat::PROP_LINK_LAYER");

    Document maskEffects = document(26);
    maskEffects.layers[0].effects = 1;
    maskEffects.layers[0].maskEffects = 3;
    row("26: effects on a mask", maskEffects, "XCF: the 3 effects of mask \"Layer\"");
    // The previous row has already been written to bytes, so the document can be reused here with
    // zlib tiles.
    maskEffects.compression = 2;
    row("26: zlib tiles", maskEffects);
}

// Each structure GIMP 3 adds is read past, the document reading as its
// version 12 twin does.
void XcfTest::gimp3Structures()
{
    // The document must pass the probe as well as the read, since a version refused there would
    // never be decoded through QImageReader.
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, twin);
    QFETCH(QString, message);
    QVERIFY(probe(bytes));
    MessageLog log;
    const QImage image = readXcf(bytes);
    QVERIFY2(!image.isNull(), qPrintable(log.messages().join('\n')));
    const QImage expected = readXcf(twin);
    QCOMPARE(image.format(), expected.format());
    QVERIFY(image == expected);
    // Comparing two QImages does not cover their resolution, so it is checked on its own.
    QCOMPARE(image.dotsPerMeterX(), expected.dotsPerMeterX());
    QCOMPARE(image.dotsPerMeterY(), expected.dotsPerMeterY());
    if (!message.isEmpty())
        QVERIFY2(log.contains(message), qPrintable(log.messages().join('\n')));
}

// The version column is the tag expected in the file itself, and the size is that of the canvas.
void XcfTest::gimp3Documents_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("version");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("tolerance"); // -1: pixels are the compositing tests' to compare

    QTest::newRow("two selected layers")
            << "gimp3-multisel" << QByteArray("v014") << QSize(24, 16) << 0;
    QTest::newRow("a masked group")
            << "gimp3-group-mask" << QByteArray("v013") << QSize(24, 16) << -1;
    QTest::newRow("a text layer") << "gimp3-text" << QByteArray("v019") << QSize(24, 16) << -1;
    // The reference is the document before its layer got the effect.
    QTest::newRow("a layer effect") << "gimp3-effect" << QByteArray("v022") << QSize(24, 16) << 0;
    QTest::newRow("a screen layer") << "gimp3-screen" << QByteArray("v023") << QSize(24, 16) << 0;
    QTest::newRow("3.2: a vector layer")
            << "gimp32-vector" << QByteArray("v024") << QSize(24, 16) << -1;
    QTest::newRow("3.2: a link layer") << "gimp32-link" << QByteArray("v025") << QSize(24, 16) << 0;
    QTest::newRow("3.2: a layer effect")
            << "gimp32-effects" << QByteArray("v022") << QSize(24, 16) << 0;
    QTest::newRow("zlib tiles") << "gimp3-zlib" << QByteArray("v011") << QSize(80, 70) << -1;
    QTest::newRow("zlib tiles, 16-bit")
            << "gimp3-zlib-u16" << QByteArray("v012") << QSize(80, 70) << -1;
}

// Documents saved by GIMP 3.0.4 (tests/xcf/data/gimp3-*) and 3.2.6
// (gimp32-*), with GIMP's flattened picture beside each.
void XcfTest::gimp3Documents()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, version);
    QFETCH(QSize, size);
    QFETCH(int, tolerance);
    const QByteArray bytes = readFixture("xcf/data/" + name + ".xcf");
    QVERIFY2(!bytes.isEmpty(), "fixture missing");
    // The tag sits after the nine bytes of "gimp xcf ". Checking it guards against a fixture being
    // saved again in another version and no longer covering its case.
    QCOMPARE(bytes.mid(9, 4), version);
    QVERIFY(probe(bytes));
    QByteArray copy = bytes;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    // The size is asked of a fresh handler, so it must come from the header and not from an
    // earlier read.
    QCOMPARE(createHandler("xcf", &buffer, "xcf")->option(QImageIOHandler::Size).toSize(), size);
    MessageLog log;
    const QImage image = readXcf(bytes);
    QVERIFY2(!image.isNull(), qPrintable(log.messages().join('\n')));
    QCOMPARE(image.size(), size);
    // For these rows it is enough that the document reads and has the right size.
    if (tolerance < 0)
        return;
    const QImage exported(fixturePath("xcf/data/" + name + ".png"));
    QVERIFY(!exported.isNull());
    const int difference = visibleDifference(image, exported);
    QVERIFY2(difference >= 0 && difference <= tolerance, qPrintable(QString::number(difference)));
}

// A layer whose level holds no tile data is legal and reads as fully transparent, in the format
// its type asks for.
void XcfTest::emptyLevel()
{
    Layer layer = imageLayer(pattern(10, 10, true), Rgba);
    layer.emptyLevel = true;
    const QImage image = readXcf(singleLayer(layer));
    QCOMPARE(image.format(), QImage::Format_RGBA8888);
    QCOMPARE(qAlpha(image.pixel(4, 4)), 0);
}

// Each size is a multiple of 64 plus 1 or 2 in at least one direction (129 = 2 * 64 + 1), the
// place where an off-by-one in the tile count or tile size appears.
void XcfTest::gridEdges_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<qint32>("type");
    QTest::newRow("65 x 65 rgba") << QSize(65, 65) << qint32(Rgba);
    QTest::newRow("129 x 1 rgb") << QSize(129, 1) << qint32(Rgb);
    QTest::newRow("1 x 130 gray-alpha") << QSize(1, 130) << qint32(GrayAlpha);
    QTest::newRow("193 x 65 rgba") << QSize(193, 65) << qint32(Rgba);
}

// The 1 x 1 corner tile of a 65 x 65 layer is what GIMP writes too.
void XcfTest::gridEdges()
{
    QFETCH(QSize, size);
    QFETCH(qint32, type);
    QImage source = pattern(size.width(), size.height(), type != Rgb, 21);
    // A grey layer stores one value per pixel, so the source is turned grey first; otherwise the
    // exact comparison below would fail on colour the layer never held.
    if (type == GrayAlpha) {
        for (int y = 0; y < source.height(); ++y)
            for (int x = 0; x < source.width(); ++x) {
                const QRgb p = source.pixel(x, y);
                source.setPixel(x, y, qRgba(qGray(p), qGray(p), qGray(p), qAlpha(p)));
            }
    }
    const QImage image = readXcf(singleLayer(imageLayer(source, type)));
    QCOMPARE(image.size(), size);
    QCOMPARE(visibleDifference(image, source), 0);
}

void XcfTest::uncompressedTiles_data()
{
    QTest::addColumn<qint32>("type");
    QTest::newRow("rgb") << qint32(Rgb);
    QTest::newRow("rgba") << qint32(Rgba);
    QTest::newRow("gray") << qint32(Gray);
    QTest::newRow("gray-alpha") << qint32(GrayAlpha);
    QTest::newRow("indexed") << qint32(Indexed);
    QTest::newRow("indexed-alpha") << qint32(IndexedAlpha);
}

// Uncompressed tiles read like their run-length twins, edge tiles included.
void XcfTest::uncompressedTiles()
{
    QFETCH(qint32, type);
    QList<QRgb> palette;
    // The palette has 200 greys for the two indexed rows. The other types get it as well, which
    // must not affect them.
    for (int i = 0; i < 200; ++i)
        palette.append(qRgb(i, i, i));
    Document document = singleLayer(imageLayer(pattern(70, 66, type != Rgb, 8), type));
    document.properties = colormapProperty(palette);
    // A constant mask is added to every type, so mask tiles are read uncompressed too.
    document.layers[0].maskPixels = QByteArray(70 * 66, char(200));
    const QImage encoded = readXcf(document);
    QVERIFY(!encoded.isNull());
    document.compression = 0;
    QCOMPARE(readXcf(document), encoded);

    // The same uncompressed document is refused as soon as its version is 12, with a message and
    // not with a wrong picture.
    document.version = 12;
    MessageLog log;
    QVERIFY(readXcf(document).isNull());
    QVERIFY(log.contains("Component reading not supported yet"));
}

// Without a compression property the tiles are stored as they are.
void XcfTest::noCompressionProperty()
{
    const QImage source = pattern(70, 66, true, 9);
    Document document = singleLayer(imageLayer(source, Rgba));
    document.compressionProperty = false;
    document.compression = 0;
    QCOMPARE(visibleDifference(readXcf(document), source), 0);

    // The tiles are now run-length encoded, but without the property nothing says so. They are
    // taken as raw bytes, and the read must fail instead of giving noise.
    document.compression = 1;
    MessageLog log;
    QVERIFY(readXcf(document).isNull());
}

void XcfTest::allocationLimit_data()
{
    QTest::addColumn<int>("limit");
    QTest::addColumn<int>("side");
    QTest::addColumn<int>("canvas");
    QTest::addColumn<bool>("readable");
    // 1000 * 1000 * 4 bytes are almost 4 MB, beyond the limit, while the 256 x 256 layer in the
    // next row needs 256 KB.
    QTest::newRow("1 MB, 1000 x 1000 rgba") << 1 << 1000 << 1000 << false;
    QTest::newRow("1 MB, 256 x 256 rgba") << 1 << 256 << 16 << true;
    // Only the one tile that reaches the canvas is allocated.
    QTest::newRow("1 MB, 1000 x 1000 rgba on a 16 x 16 canvas") << 1 << 1000 << 16 << true;
    // A limit of 0 switches the check off.
    QTest::newRow("no limit, 1000 x 1000 rgba") << 0 << 1000 << 16 << true;
}

void XcfTest::allocationLimit()
{
    QFETCH(int, limit);
    QFETCH(int, side);
    QFETCH(int, canvas);
    QFETCH(bool, readable);
    Layer layer;
    layer.width = layer.height = quint32(side);
    layer.type = Rgba;
    layer.pixels = QByteArray(side * side * 4, char(0x80));
    // The layer's tiles are checked before the output image is made.
    Document document = singleLayer(layer, quint32(canvas), quint32(canvas));
    // The document is written before the limit is lowered, so the limit is in force for the read
    // alone.
    const QByteArray bytes = writeDocument(document);
    AllocationLimit scope(limit);
    MessageLog log;
    QCOMPARE(!readXcf(bytes).isNull(), readable);
    if (!readable)
        QVERIFY(log.contains(
                "Rejecting image as it exceeds the current allocation limit of 1 megabytes"));
}

// Two kinds of reuse are covered, a layer record listed twice and a hierarchy shared by two
// records, each beside a sound document of the same build.
void XcfTest::sharedData_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("message"); // empty: the document reads

    const QImage source = pattern(300, 200, true, 30);
    Document twoLayers;
    twoLayers.width = 300;
    twoLayers.height = 200;
    twoLayers.layers = { imageLayer(pattern(300, 200, true, 31), Rgba), imageLayer(source, Rgba) };
    const QByteArray apart = writeDocument(twoLayers);
    QTest::newRow("two layers of their own") << apart << QString();

    QByteArray listedTwice = apart;
    const qsizetype layerTable = 14 + 16 + 9 + 8; // header, compression property, end of properties
    // Copies the first 8-byte entry of the layer table over the second, so both entries lead to
    // one record.
    std::memcpy(listedTwice.data() + layerTable + 8, listedTwice.constData() + layerTable, 8);
    QTest::newRow("one layer listed twice")
            << listedTwice << "XCF: a layer is listed more than once";

    // Two records, one hierarchy: its tiles would be decoded twice. The
    // upper layer's own tiles (all zeros) take a few bytes.
    Document shared = twoLayers;
    shared.layers[0].pixels.clear();
    QByteArray sharing = writeDocument(shared);
    // Points the upper layer at the lower layer's hierarchy. Both records stay valid by
    // themselves; only the sum of the data they refer to gives the sharing away.
    std::memcpy(sharing.data() + hierarchyFieldOf(sharing, 0),
                sharing.constData() + hierarchyFieldOf(sharing, 1), 8);
    QTest::newRow("two layers share their pixels")
            << sharing << "XCF: the layers refer to more data than the file holds";

    // Tiles without data are charged as if each had its offset: two such
    // grids do not fit in a file that holds one.
    Layer blank = imageLayer(pattern(1, 1, false), Rgb);
    // 3000 pixels need 47 tiles a side, 2209 in all. The padding parasite adds 4 bytes for each of
    // them, which makes the file large enough for one such grid but not for two.
    blank.width = blank.height = 3000;
    blank.emptyLevel = true;
    Document blanks;
    blanks.width = blanks.height = 3000;
    blanks.properties = parasitesProperty({ { "padding", QByteArray(47 * 47 * 4, 'p') } });
    blanks.layers = { blank };
    QTest::newRow("one grid without data") << writeDocument(blanks) << QString();
    blanks.layers = { blank, blank };
    QTest::newRow("two grids without data")
            << writeDocument(blanks) << "XCF: the layers refer to more data than the file holds";
}

// The work of a read is bounded by the data the file holds: records and
// tiles used twice are refused instead of being decoded and drawn again.
void XcfTest::sharedData()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, message);
    MessageLog log;
    const QImage image = readXcf(bytes);
    // The image must be null exactly when the row has a message.
    QCOMPARE(image.isNull(), !message.isEmpty());
    if (!message.isEmpty())
        QVERIFY2(log.contains(message), qPrintable(log.messages().join('\n')));
}

void XcfTest::offCanvasTiles_data()
{
    QTest::addColumn<QPoint>("offset");
    // The layer is 640 pixels wide, ten tiles. Shifted by -576, its last tile covers canvas
    // columns 0 to 63.
    QTest::newRow("last tile on the canvas") << QPoint(-64 * 9, 0);
    // Shifted by -596, the last tile covers -20 to 43. The ninth ends at -21 and still does not
    // touch the canvas.
    QTest::newRow("last tile partly on the canvas") << QPoint(-64 * 9 - 20, 0);
}

// Tiles that cannot reach the canvas are neither allocated nor decoded:
// the others may hold anything, and the allocation limit counts only what
// reaches the canvas.
void XcfTest::offCanvasTiles()
{
    QFETCH(QPoint, offset);
    const QImage source = pattern(640, 64, true, 32);
    Layer layer = imageLayer(source, Rgba, offsetsProperty(offset.x(), offset.y()));
    // The first nine tiles hold a single opcode that promises one literal byte and then end, so
    // decoding any of them would fail the read. The tenth comes from the real pixels.
    layer.rawTiles = QList<QByteArray>(9, QByteArray::fromHex("ff"));
    const QImage image = readXcf(singleLayer(layer, 64, 64));
    QVERIFY(!image.isNull());
    // The part to compare is 640 + offset wide, 64 or 44 columns, and starts at -offset in the
    // source.
    QCOMPARE(visibleDifference(image.copy(0, 0, 640 + offset.x(), 64),
                               source.copy(-offset.x(), 0, 640 + offset.x(), 64)),
             0);

    // A layer of 20000 x 64 pixels (almost 4 MB) on a 1 x 1 canvas needs
    // one tile, well within a limit of 1 MB.
    AllocationLimit scope(1);
    Layer wide = imageLayer(pattern(1, 1, false), Rgb);
    wide.width = 20000;
    wide.height = 64;
    wide.pixels = QByteArray(qsizetype(wide.width) * wide.height * 3, char(0x30));
    QCOMPARE(readXcf(singleLayer(wide, 1, 1)).pixel(0, 0), qRgb(0x30, 0x30, 0x30));
}

// Codes ending in 50 are the non-linear variants: 550 is half, 650 float and 750 double.
void XcfTest::floatSamplesClamped_data()
{
    QTest::addColumn<int>("precision");
    QTest::addColumn<qint32>("type");
    QTest::newRow("gray float") << 650 << qint32(Gray);
    QTest::newRow("gray-alpha float") << 650 << qint32(GrayAlpha);
    QTest::newRow("gray-alpha half") << 550 << qint32(GrayAlpha);
    QTest::newRow("gray double") << 750 << qint32(Gray);
}

// Out-of-range and NaN samples become 0 or 255 instead of wrapping around.
void XcfTest::floatSamplesClamped()
{
    QFETCH(int, precision);
    QFETCH(qint32, type);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Below zero and NaN give 0, above one gives 255. In between the value is truncated: 0.25 *
    // 255 = 63.75 gives 63 and 0.5 * 255 = 127.5 gives 127.
    const QList<float> values{ -0.5f, 0.25f, 1.5f, nan, 1e9f, 0.5f };
    const QList<int> expected{ 0, 63, 255, 0, 255, 127 };
    const int bpc = precision == 550 ? 2 : precision == 750 ? 8 : 4;
    const int channels = type == GrayAlpha ? 2 : 1;
    Layer layer;
    layer.width = quint32(values.size());
    layer.height = 1;
    layer.type = type;
    layer.bpp = bpc * channels;
    // Narrows or widens the float to the sample size of the row before storing it big-endian. As a
    // half, 1e9 becomes infinity, which must be clamped to 255 as well.
    const auto encode = [bpc](float sample) {
        QByteArray bytes(bpc, 0);
        if (bpc == 2)
            qToBigEndian(qfloat16(sample), bytes.data());
        else if (bpc == 4)
            qToBigEndian(sample, bytes.data());
        else
            qToBigEndian(double(sample), bytes.data());
        return bytes;
    };
    // Grey-alpha pixels carry the values in mirrored order as alpha, and
    // the mask repeats the grey values.
    for (int i = 0; i < values.size(); ++i) {
        layer.pixels.append(encode(values[i]));
        if (type == GrayAlpha) {
            // Mirroring pairs each grey value with a different alpha: pixel 0 has grey -0.5 and
            // alpha 0.5, pixel 2 has grey 1.5 and a NaN alpha.
            layer.pixels.append(encode(values[values.size() - 1 - i]));
            layer.maskPixels.append(encode(values[i]));
        }
    }
    layer.maskBpp = bpc;
    Document document = singleLayer(layer);
    document.precision = precision;
    const QImage image = readXcf(document);
    QVERIFY(!image.isNull());
    for (int i = 0; i < values.size(); ++i) {
        const int grey = expected[i];
        QCOMPARE(qRed(image.pixel(i, 0)), grey);
        if (type == GrayAlpha) {
            // alpha sample and mask sample: the value at the mirrored place and this value
            const int alpha = expected[values.size() - 1 - i];
            // The clamped mask value equals the expected grey, because the mask repeats the grey
            // samples; 255 is the layer's full opacity.
            QCOMPARE(qAlpha(image.pixel(i, 0)), xcfMul(grey, xcfMul(alpha, 255)));
        }
    }
}

void XcfTest::doublePrecision()
{
    const QByteArray bytes = readFixture("xcf/data/rgba-double.xcf");
    {
        // The log is kept in its own block so that it covers the probe of the fixture and nothing
        // else.
        MessageLog log;
        QVERIFY(probe(bytes));
        QVERIFY(!log.contains("unsupported precision"));
    }
    Layer layer;
    layer.width = 3;
    layer.height = 1;
    layer.type = Rgb;
    layer.bpp = 24;
    // Nine samples for three RGB pixels of 3 * 8 = 24 bytes each.
    for (double v : { 0.0, 0.5, 1.0, 1.0, 0.0, 0.25, 0.75, 0.75, 0.75 }) {
        QByteArray sample(8, 0);
        qToBigEndian(v, sample.data());
        layer.pixels.append(sample);
    }
    Document document = singleLayer(layer);
    document.precision = 700;
    const QImage image = readXcf(document);
    QCOMPARE(image.format(), QImage::Format_RGBX8888);
    // Colour samples are rounded, unlike the grey ones in floatSamplesClamped: 0.5 gives 128 here
    // and not 127, and 0.25 gives 64 and not 63.
    QCOMPARE(image.pixel(0, 0), qRgb(0, 128, 255));
    QCOMPARE(image.pixel(1, 0), qRgb(255, 0, 64));
    QCOMPARE(image.pixel(2, 0), qRgb(191, 191, 191));
    QCOMPARE(image.colorSpace(), QColorSpace(QColorSpace::SRgbLinear));
}

void XcfTest::sizeOption()
{
    // The canvas (9 x 6) differs from the layer (7 x 5), so the test can tell which of the two the
    // option reports.
    QByteArray bytes = writeDocument(singleLayer(imageLayer(pattern(7, 5, false), Rgb), 9, 6));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    auto handler = createHandler("xcf", &buffer, "xcf");
    QVERIFY(handler);
    QVERIFY(handler->supportsOption(QImageIOHandler::Size));
    QVERIFY(!handler->supportsOption(QImageIOHandler::ImageFormat));
    QCOMPARE(handler->option(QImageIOHandler::Size).toSize(), QSize(9, 6));
    // Asking for the size must leave the device where it was, or the read that follows would start
    // in the wrong place.
    QCOMPARE(buffer.pos(), qint64(0));
    QImage image;
    QVERIFY(handler->read(&image));
    // The answer must stay the same once the read has moved the device. Writing is not supported
    // and has to say so.
    QCOMPARE(handler->option(QImageIOHandler::Size).toSize(), QSize(9, 6));
    QVERIFY(!handler->write(image));

    QByteArray noSpace = bytes;
    // Byte 8 is the space between "gimp xcf" and the version tag; without it the signature does
    // not match and no size is given.
    noSpace[8] = '\0';
    QBuffer noSpaceBuffer(&noSpace);
    noSpaceBuffer.open(QIODevice::ReadOnly);
    QVERIFY(!createHandler("xcf", &noSpaceBuffer, "xcf")->option(QImageIOHandler::Size).isValid());

    // 13 bytes end just before the zero byte that closes the tag, so the width and height are not
    // there.
    QByteArray shortHeader = bytes.left(13);
    QBuffer shortBuffer(&shortHeader);
    shortBuffer.open(QIODevice::ReadOnly);
    QVERIFY(!createHandler("xcf", &shortBuffer, "xcf")->option(QImageIOHandler::Size).isValid());

    QByteArray negative = bytes;
    // The width starts at byte 14. The size option hands out the stored -5 unchecked, while read()
    // refuses it and leaves the image null.
    qToBigEndian(qint32(-5), negative.data() + 14);
    QBuffer negativeBuffer(&negative);
    negativeBuffer.open(QIODevice::ReadOnly);
    auto failing = createHandler("xcf", &negativeBuffer, "xcf");
    QCOMPARE(failing->option(QImageIOHandler::Size).toSize(), QSize(-5, 6));
    QImage untouched;
    QVERIFY(!failing->read(&untouched));
    QVERIFY(untouched.isNull());
    // After the failed read the device is put back to the start, and the handler must still report
    // the same size.
    negativeBuffer.seek(0);
    QCOMPARE(failing->option(QImageIOHandler::Size).toSize(), QSize(-5, 6));
}

void XcfTest::probeRules()
{
    QByteArray bytes = writeDocument(singleLayer(imageLayer(pattern(3, 3, false), Rgb)));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    buffer.seek(0);
    // The handler starts with a format other than its own. A successful canRead() sets it to
    // "xcf", and calling it twice shows that the position is restored in between.
    auto handler = createHandler("xcf", &buffer, "other");
    QVERIFY(handler->canRead());
    QVERIFY(handler->canRead());
    QCOMPARE(buffer.pos(), qint64(0));
    QCOMPARE(handler->format(), QByteArray("xcf"));

    // The text begins with the full signature, but "is a" is no version tag. A refused probe must
    // leave the format as it was.
    QByteArray text("gimp xcf is a file format, not this text");
    QBuffer textBuffer(&text);
    textBuffer.open(QIODevice::ReadOnly);
    auto refused = createHandler("xcf", &textBuffer, "other");
    QVERIFY(!refused->canRead());
    QCOMPARE(refused->format(), QByteArray("other"));

    // A device that cannot seek is never probed.
    struct SequentialBuffer : QBuffer
    {
        bool isSequential() const override { return true; }
    } sequential;
    sequential.setData(bytes);
    sequential.open(QIODevice::ReadOnly);
    // The data is the valid document from above, so the refusal can come only from isSequential().
    QVERIFY(!createHandler("xcf", &sequential, "xcf")->canRead());

    MessageLog log;
    auto noDevice = createHandler("xcf", nullptr, "xcf");
    QVERIFY(!noDevice->canRead());
    QVERIFY(log.contains("XCFHandler::canRead() called with no device"));

    QByteArray badTail = bytes;
    // Byte 13 is the zero byte that closes the version tag; anything else there means that the
    // file is not XCF.
    badTail[13] = 'x';
    QVERIFY(!probe(badTail));
    QVERIFY(log.contains("XCF: read called on non-XCF file"));
}

// Fixtures cover several sample layouts; the two written documents add a mask, a layer partly off
// the canvas, dissolve and uncompressed tiles.
void XcfTest::corruptedInputs_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("gimp rgba 16-bit") << readFixture("xcf/data/rgba-u16.xcf");
    QTest::newRow("gimp indexed-alpha") << readFixture("xcf/data/indexed-alpha.xcf");
    QTest::newRow("gimp gray-alpha float") << readFixture("xcf/data/graya-float.xcf");
    QTest::newRow("gimp rgba double") << readFixture("xcf/data/rgba-double.xcf");
    Layer masked = imageLayer(pattern(70, 5, true), Rgba, offsetsProperty(-3, 2));
    masked.maskPixels = QByteArray(70 * 5, char(90));
    Document document = singleLayer(masked, 60, 8);
    document.layers.prepend(imageLayer(pattern(8, 8, true), GrayAlpha, u32Property(PropMode, 1)));
    QTest::newRow("two layers with a mask") << writeDocument(document);
    document.compression = 0;
    document.version = 10;
    QTest::newRow("uncompressed, version 10") << writeDocument(document);
}

// Cut and damaged documents fail or read, but never crash or hang.
void XcfTest::corruptedInputs()
{
    QFETCH(QByteArray, bytes);
    QVERIFY(!bytes.isEmpty());
    MessageLog quiet;
    // Cuts at about 300 evenly spaced lengths, starting with the empty file: 5000 bytes give a
    // step of 16. The minimum of 1 keeps the loop moving for inputs under 300 bytes.
    for (int length = 0; length < bytes.size(); length += std::max(1, int(bytes.size() / 300)))
        readXcf(bytes.left(length));
    // The fixed seed makes a round that crashes repeatable.
    QRandomGenerator random(77);
    for (int round = 0; round < 300; ++round) {
        QByteArray damaged = bytes;
        // One to four bytes are overwritten, few enough that much of the damage lands in documents
        // whose header still passes. The results are ignored, since a damaged document may read or
        // fail.
        const int flips = 1 + int(random.bounded(4));
        for (int i = 0; i < flips; ++i)
            damaged[int(random.bounded(int(damaged.size())))] = char(random.bounded(256));
        readXcf(damaged);
    }
}

QTEST_MAIN(XcfTest)
#include "tst_xcf.moc"
