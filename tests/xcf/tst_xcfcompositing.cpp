// XCF layer compositing through the plug-in: every layer mode against the
// per-pixel reference on random pixels, the rules' edge values, the
// bookkeeping messages, and GIMP's own multi-layer documents.

#include "xcfreference.h"
#include "xcftestsupport.h"

#include <QColorSpace>
#include <QDir>
#include <QImageReader>
#include <QMetaEnum>
#include <QPainter>
#include <QRandomGenerator>
#include <QTemporaryFile>
#include <QTest>
#include <QtEndian>

#include <cstring>
#include <iterator>

using namespace testsupport;
using namespace xcftest;

Q_DECLARE_METATYPE(QList<xcftest::Layer>)

namespace {

constexpr int CanvasWidth = 70;
constexpr int CanvasHeight = 40;

QImage randomColors(int width, int height, bool alpha, quint32 seed)
{
    QRandomGenerator random(seed);
    QImage image(width, height, QImage::Format_RGBA8888);
    for (int y = 0; y < height; ++y) {
        uchar *line = image.scanLine(y);
        for (int x = 0; x < width * 4; ++x)
            line[x] = uchar(random.bounded(256));
        if (!alpha) {
            for (int x = 0; x < width; ++x)
                line[x * 4 + 3] = 255;
        } else {
            // Some fully transparent and some opaque pixels among the rest.
            for (int x = 0; x < width; x += 7)
                line[x * 4 + 3] = (x / 7) % 2 ? 0 : 255;
        }
    }
    return image;
}

QImage grayIndexed(const QByteArray &values, int width, int height)
{
    QImage image(width, height, QImage::Format_Indexed8);
    QList<QRgb> greys;
    for (int i = 0; i < 256; ++i)
        greys.append(qRgb(i, i, i));
    image.setColorTable(greys);
    for (int y = 0; y < height; ++y)
        memcpy(image.scanLine(y), values.constData() + y * width, size_t(width));
    return image;
}

QByteArray randomBytes(int count, quint32 seed)
{
    QRandomGenerator random(seed);
    QByteArray bytes(count, 0);
    for (char &b : bytes)
        b = char(random.bounded(256));
    return bytes;
}

Layer colourLayer(const QImage &rgba, qint32 type, const QByteArray &properties)
{
    Layer layer;
    layer.width = quint32(rgba.width());
    layer.height = quint32(rgba.height());
    layer.type = type;
    layer.bpp = type == Rgb ? 3 : 4;
    layer.pixels = layerBytes(rgba, type);
    layer.properties = properties;
    return layer;
}

Layer grayAlphaLayer(const QByteArray &grey, const QByteArray &alpha, int width, int height,
                     const QByteArray &properties)
{
    Layer layer;
    layer.width = quint32(width);
    layer.height = quint32(height);
    layer.type = GrayAlpha;
    layer.bpp = 2;
    for (int i = 0; i < width * height; ++i) {
        layer.pixels.append(grey[i]);
        layer.pixels.append(alpha[i]);
    }
    layer.properties = properties;
    return layer;
}

// A two-layer document: `bottom` at the bottom, `top` above it, of file
// version `version` (3 is what GIMP 2.8 saves, and GIMP 2.10 and 3 for
// documents in its modes).
QByteArray twoLayers(const Layer &bottom, const Layer &top, int version = 11)
{
    Document document;
    document.version = version;
    document.width = CanvasWidth;
    document.height = CanvasHeight;
    document.layers = { top, bottom };
    return writeDocument(document);
}

// The first pixel in which two images of the same format differ, or an
// empty text when none does.
QString firstDifference(const QImage &read, const QImage &expected)
{
    for (int y = 0; y < read.height(); ++y) {
        for (int x = 0; x < read.width(); ++x) {
            if (read.pixel(x, y) != expected.pixel(x, y))
                return QStringLiteral("pixel %1,%2: %3 instead of %4")
                        .arg(x)
                        .arg(y)
                        .arg(read.pixel(x, y), 8, 16)
                        .arg(expected.pixel(x, y), 8, 16);
        }
    }
    return QString();
}

// The largest channel difference between two images as 8-bit RGBA (pixels
// transparent in both ignored), and how many pixels differ by more than
// `allowed`.
int largestDifference(const QImage &read, const QImage &expected, int allowed, int *beyond)
{
    const QImage a = read.convertToFormat(QImage::Format_RGBA8888);
    const QImage b = expected.convertToFormat(QImage::Format_RGBA8888);
    int largest = 0;
    *beyond = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            if (qAlpha(p) == 0 && qAlpha(q) == 0)
                continue;
            const int d =
                    std::max({ std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                               std::abs(qBlue(p) - qBlue(q)), std::abs(qAlpha(p) - qAlpha(q)) });
            largest = std::max(largest, d);
            if (d > allowed)
                ++*beyond;
        }
    }
    return largest;
}

// Property records without those of one type.
QByteArray withoutProperty(const QByteArray &records, quint32 type)
{
    QByteArray kept;
    for (qsizetype at = 0; at + 8 <= records.size();) {
        const quint32 recordType = qFromBigEndian<quint32>(records.constData() + at);
        const qsizetype length =
                8 + qsizetype(qFromBigEndian<quint32>(records.constData() + at + 4));
        if (recordType != type)
            kept.append(records.mid(at, length));
        at += length;
    }
    return kept;
}

// GIMP's names of the stored layer modes 0 to 61.
QString modeName(int mode)
{
    static const char *const names[] = { "normal legacy",
                                         "dissolve",
                                         "behind legacy",
                                         "multiply legacy",
                                         "screen legacy",
                                         "overlay legacy",
                                         "difference legacy",
                                         "addition legacy",
                                         "subtract legacy",
                                         "darken only legacy",
                                         "lighten only legacy",
                                         "hsv hue legacy",
                                         "hsv saturation legacy",
                                         "hsl color legacy",
                                         "hsv value legacy",
                                         "divide legacy",
                                         "dodge legacy",
                                         "burn legacy",
                                         "hard light legacy",
                                         "soft light legacy",
                                         "grain extract legacy",
                                         "grain merge legacy",
                                         "color erase legacy",
                                         "overlay",
                                         "lch hue",
                                         "lch chroma",
                                         "lch color",
                                         "lch lightness",
                                         "normal",
                                         "behind",
                                         "multiply",
                                         "screen",
                                         "difference",
                                         "addition",
                                         "subtract",
                                         "darken only",
                                         "lighten only",
                                         "hsv hue",
                                         "hsv saturation",
                                         "hsl color",
                                         "hsv value",
                                         "divide",
                                         "dodge",
                                         "burn",
                                         "hard light",
                                         "soft light",
                                         "grain extract",
                                         "grain merge",
                                         "vivid light",
                                         "pin light",
                                         "linear light",
                                         "hard mix",
                                         "exclusion",
                                         "linear burn",
                                         "luma darken only",
                                         "luma lighten only",
                                         "luminance",
                                         "color erase",
                                         "erase",
                                         "merge",
                                         "split",
                                         "pass through" };
    return mode >= 0 && mode < int(std::size(names)) ? QString::fromLatin1(names[mode])
                                                     : QString::number(mode);
}

} // namespace

class XcfCompositingTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { useBuiltPluginsOnly(); }
    void modesMatchReference_data();
    void modesMatchReference();
    void ruleValues_data();
    void ruleValues();
    void transparentAndInvisible();
    void bookkeepingMessages();
    void grayLayers();
    void indexedAlphaLayers();
    void indexedOverIndexed_data();
    void indexedOverIndexed();
    void groups_data();
    void groups();
    void threadsGiveTheSameImage_data();
    void threadsGiveTheSameImage();
    void windowsMatchReference_data();
    void windowsMatchReference();
    void bottomLayerCopies_data();
    void bottomLayerCopies();
    void laterLayersKeepProperties();
    void gimpStacks_data();
    void gimpStacks();
    void gimpFlattening_data();
    void gimpFlattening();
};

void XcfCompositingTest::modesMatchReference_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("variant");
    const char *variants[] = { "rgba over rgba", "rgb at opacity 150 over rgba",
                               "masked rgba over rgb", "gray-alpha over gray",
                               "masked gray-alpha over rgba" };
    for (int mode = 0; mode <= 61; ++mode) {
        for (int variant = 0; variant < 5; ++variant)
            QTest::newRow(qPrintable(modeName(mode) + ", " + variants[variant])) << mode << variant;
    }
}

// Every mode on random pixels, bit for bit as the per-pixel reference.
void XcfCompositingTest::modesMatchReference()
{
    QFETCH(int, mode);
    QFETCH(int, variant);
    const quint32 seed = quint32(mode * 10 + variant);
    const int width = 50;
    const int height = 30;
    // Crosses tile edges and the canvas edge; the 39 visible pixels of a
    // row leave three after the groups of four the row loops blend at once.
    const QPoint offset(31, 15);
    const bool grayBottom = variant == 3;
    const bool opaqueBottom = variant == 2;
    const bool grayTop = variant >= 3;
    const bool masked = variant == 2 || variant == 4;
    const int opacity = variant == 1 ? 150 : 200;

    Layer bottom;
    QImage image;
    if (grayBottom) {
        const QByteArray grey = randomBytes(CanvasWidth * CanvasHeight, seed + 1000);
        bottom.width = CanvasWidth;
        bottom.height = CanvasHeight;
        bottom.type = Gray;
        bottom.bpp = 1;
        bottom.pixels = grey;
        image = grayIndexed(grey, CanvasWidth, CanvasHeight);
    } else {
        const QImage colours = randomColors(CanvasWidth, CanvasHeight, !opaqueBottom, seed + 1000);
        bottom = colourLayer(colours, opaqueBottom ? Rgb : Rgba, {});
        image = colours.convertToFormat(opaqueBottom ? QImage::Format_RGBX8888
                                                     : QImage::Format_RGBA8888);
    }

    const QByteArray properties = u32Property(PropMode, quint32(mode))
            + u32Property(PropOpacity, quint32(opacity)) + offsetsProperty(offset.x(), offset.y());
    ReferenceLayer reference;
    reference.mode = mode;
    reference.opacity = opacity;
    reference.offset = offset;
    Layer top;
    if (grayTop) {
        const QByteArray grey = randomBytes(width * height, seed + 2000);
        QByteArray alpha = randomBytes(width * height, seed + 3000);
        for (int i = 0; i < alpha.size(); i += 5)
            alpha[i] = 0;
        top = grayAlphaLayer(grey, alpha, width, height, properties);
        reference.type = GrayAlpha;
        reference.pixels = grayIndexed(grey, width, height);
        reference.alpha = grayIndexed(alpha, width, height);
    } else {
        const qint32 type = variant == 1 ? Rgb : Rgba;
        const QImage colours = randomColors(width, height, type == Rgba, seed + 2000);
        top = colourLayer(colours, type, properties);
        reference.type = type;
        reference.pixels = colours;
    }
    if (masked) {
        top.maskPixels = randomBytes(width * height, seed + 4000);
        reference.mask = grayIndexed(top.maskPixels, width, height);
    }

    MessageLog quiet;
    const QImage read = readXcf(twoLayers(bottom, top));
    QVERIFY(!read.isNull());
    if (mode <= 21) {
        // GIMP 2.8's modes, which GIMP 2.10 and 3 also save as version 3
        // when nothing else needs a later one: GIMP composites the document
        // as it does any other, and so do we, bit for bit.
        const QImage legacy = readXcf(twoLayers(bottom, top, 3));
        QCOMPARE(legacy.format(), read.format());
        const QString difference = firstDifference(legacy, read);
        QVERIFY2(difference.isEmpty(), qPrintable(difference));
        // Dissolve's noise is GIMP's own, checked against GIMP's documents.
        if (mode == 1)
            return;
    }
    // GIMP's float compositing, within rounding. Hard mix flips at d + s = 1
    // and the LCh, HSV and HSL modes at thresholds of 1e-6, where rounding
    // decides: a few pixels may go either way there.
    QImage expected = image.convertToFormat(QImage::Format_RGBA8888);
    compositeGimpReference(expected, reference);
    int beyond = 0;
    const int largest = largestDifference(read, expected, 1, &beyond);
    const bool thresholds = mode == 51 || (mode >= 24 && mode <= 25) || (mode >= 37 && mode <= 40);
    // LCh hue of a grey layer takes the hue of its rounding noise.
    if (mode == 24 && grayTop)
        return;
    QVERIFY2(beyond <= (thresholds ? 3 : 0),
             qPrintable(QStringLiteral("%1 pixels differ, by up to %2").arg(beyond).arg(largest)));
}

void XcfCompositingTest::ruleValues_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QRgb>("image");
    QTest::addColumn<QRgb>("layer");
    QTest::addColumn<QRgb>("expected");
    // GIMP's current modes in their own spaces: subtract in linear light,
    // linear and vivid light with the sRGB curve.
    QTest::newRow("subtract 200 - 50")
            << 34 << qRgb(200, 200, 200) << qRgb(50, 50, 50) << qRgb(195, 195, 195);
    QTest::newRow("subtract 50 - 200")
            << 8 << qRgb(50, 50, 50) << qRgb(200, 200, 200) << qRgb(0, 0, 0);
    QTest::newRow("linear light S 200 D 100")
            << 50 << qRgb(100, 100, 100) << qRgb(200, 200, 200) << qRgb(245, 245, 245);
    QTest::newRow("hard light at 128, masked")
            << 18 << qRgb(10, 90, 250) << qRgb(128, 128, 128) << qRgb(10, 90, 251);
    QTest::newRow("grain merge legacy")
            << 21 << qRgb(100, 10, 250) << qRgb(200, 60, 200) << qRgb(172, 0, 255);
    QTest::newRow("grain extract")
            << 20 << qRgb(100, 10, 250) << qRgb(200, 60, 20) << qRgb(28, 78, 255);
    QTest::newRow("divide") << 15 << qRgb(100, 255, 0) << qRgb(99, 0, 9) << qRgb(255, 255, 0);
    QTest::newRow("hsv hue of pure red onto grey")
            << 37 << qRgb(128, 128, 128) << qRgb(255, 0, 0) << qRgb(128, 128, 128);
    QTest::newRow("vivid light S 0 and S 255")
            << 48 << qRgb(100, 100, 100) << qRgb(0, 255, 0) << qRgb(0, 255, 0);
    // A grey or black layer pixel has no hue: the image keeps its colour.
    QTest::newRow("hsv hue legacy of a grey layer pixel")
            << 11 << qRgb(200, 100, 50) << qRgb(90, 90, 90) << qRgb(200, 100, 50);
    QTest::newRow("hsv hue of a grey layer pixel")
            << 37 << qRgb(200, 100, 50) << qRgb(90, 90, 90) << qRgb(200, 100, 50);
    QTest::newRow("hsv hue legacy of a black layer pixel")
            << 11 << qRgb(200, 100, 50) << qRgb(0, 0, 0) << qRgb(200, 100, 50);
    QTest::newRow("hsv hue legacy of a coloured layer pixel")
            << 11 << qRgb(200, 100, 50) << qRgb(0, 0, 255) << qRgb(50, 50, 200);
    // Saturation and colour take the grey layer's zero saturation, as GIMP
    // does: the image pixel turns grey at its own value or lightness.
    QTest::newRow("hsv saturation legacy of a grey layer pixel")
            << 12 << qRgb(200, 100, 50) << qRgb(90, 90, 90) << qRgb(200, 200, 200);
    QTest::newRow("hsl colour legacy of a grey layer pixel")
            << 13 << qRgb(200, 100, 50) << qRgb(90, 90, 90) << qRgb(125, 125, 125);
}

// Opaque pixels at opacity 255: the output is the rule's result, as the
// per-pixel GIMP reference has it too; legacy modes in a version 3
// document, as GIMP 2.8 and GIMP 2.10 and 3 save them.
void XcfCompositingTest::ruleValues()
{
    QFETCH(int, mode);
    QFETCH(QRgb, image);
    QFETCH(QRgb, layer);
    QFETCH(QRgb, expected);
    QImage bottom(4, 4, QImage::Format_ARGB32);
    bottom.fill(image);
    QImage top(4, 4, QImage::Format_ARGB32);
    top.fill(layer);
    Document document;
    document.version = mode <= 21 ? 3 : 11;
    document.width = document.height = 4;
    Layer upper = colourLayer(top, Rgba, u32Property(PropMode, quint32(mode)));
    if (QByteArray(QTest::currentDataTag()).contains("masked"))
        upper.maskPixels = QByteArray(16, char(255));
    document.layers = { upper, colourLayer(bottom, Rgba, {}) };
    const QImage read = readXcf(document);
    QImage reference(4, 4, QImage::Format_RGBA8888);
    reference.fill(QColor::fromRgba(image));
    ReferenceLayer given;
    given.pixels = top.convertToFormat(QImage::Format_RGBA8888);
    given.mode = mode;
    if (!upper.maskPixels.isEmpty())
        given.mask = grayIndexed(upper.maskPixels, 4, 4);
    compositeGimpReference(reference, given);
    QCOMPARE(read.pixel(1, 1), expected);
    QCOMPARE(reference.pixel(1, 1), expected);
}

void XcfCompositingTest::transparentAndInvisible()
{
    const QImage bottom = randomColors(CanvasWidth, CanvasHeight, true, 5);
    QImage top(CanvasWidth, CanvasHeight, QImage::Format_ARGB32);
    top.fill(qRgba(1, 2, 3, 0));
    top.setPixel(5, 5, qRgba(200, 100, 50, 255));
    const Layer base = colourLayer(bottom, Rgba, {});
    {
        // A transparent pixel changes nothing and the next pixel is still blended.
        const QImage read =
                readXcf(twoLayers(base, colourLayer(top, Rgba, u32Property(PropMode, 34))));
        QCOMPARE(read.pixel(4, 5), bottom.pixel(4, 5));
        QVERIFY(read.pixel(5, 5) != bottom.pixel(5, 5) || qAlpha(bottom.pixel(5, 5)) == 0);
    }
    {
        MessageLog log;
        const QImage read = readXcf(twoLayers(
                base,
                colourLayer(top, Rgba,
                            u32Property(PropOpacity, 0) + u32Property(PropBlendSpace, 0))));
        QVERIFY(sameArgbPixels(read, bottom));
        QVERIFY(!log.contains("Auto blend space"));
    }
    {
        const QImage read =
                readXcf(twoLayers(base, colourLayer(top, Rgba, u32Property(PropVisible, 0))));
        QVERIFY(sameArgbPixels(read, bottom));
    }
    {
        // Multiply of a semi-transparent pixel over a transparent one keeps alpha 0.
        QImage clear(4, 4, QImage::Format_ARGB32);
        clear.fill(qRgba(0, 0, 0, 0));
        QImage half(4, 4, QImage::Format_ARGB32);
        half.fill(qRgba(200, 100, 50, 128));
        Layer masked = colourLayer(half, Rgba, u32Property(PropMode, 30));
        masked.maskPixels = QByteArray(16, char(255));
        Document document;
        document.width = document.height = 4;
        document.layers = { masked, colourLayer(clear, Rgba, {}) };
        QCOMPARE(qAlpha(readXcf(document).pixel(2, 2)), 0);
    }
}

// Indexed documents keep the 8-bit compositing, which reports the spaces
// and composite modes it does not apply.
void XcfCompositingTest::bookkeepingMessages()
{
    const auto indexedLayer = [](const QByteArray &properties) {
        Layer layer;
        layer.width = layer.height = 8;
        layer.type = Indexed;
        layer.bpp = 1;
        layer.pixels = QByteArray(64, char(1));
        layer.properties = properties;
        return layer;
    };
    Document document;
    document.width = document.height = 8;
    document.properties = colormapProperty({ qRgb(0, 0, 0), qRgb(200, 30, 30) });
    document.layers = { indexedLayer(u32Property(PropBlendSpace, 0)
                                     + u32Property(PropCompositeSpace, 0)
                                     + u32Property(PropCompositeMode, 2)),
                        indexedLayer({}) };
    MessageLog log;
    QVERIFY(!readXcf(document).isNull());
    QVERIFY(log.contains(
            "Auto blend space, defaulting to RgbLinearSpace (same as Gimp when writing this)"));
    QVERIFY(log.contains("Blend color space XCFImageFormat::RgbLinearSpace"));
    QVERIFY(log.contains(
            "Auto composite space, defaulting to RgbLinearSpace (same as Gimp when writing this)"));
    QVERIFY(log.contains("Unhandled composite mode XCFImageFormat::CompositeClipBackdrop"));

    MessageLog other;
    document.layers.front().properties =
            u32Property(PropBlendSpace, 3) + u32Property(PropCompositeSpace, 2);
    QVERIFY(!readXcf(document).isNull());
    QVERIFY(other.contains("Unimplemented blend color space XCFImageFormat::LabSpace"));
    QVERIFY(other.contains(
            "Unimplemented composite color space XCFImageFormat::RgbPerceptualSpace"));
}

// Grey layers as GIMP composites them, legacy modes in version 3
// documents as GIMP saves them.
void XcfCompositingTest::grayLayers()
{
    Layer bottom;
    bottom.width = bottom.height = 4;
    bottom.type = Gray;
    bottom.bpp = 1;
    bottom.pixels = QByteArray(16, char(100));
    const int opacity = 200;
    for (int mode : { 0, 28, 3 }) {
        Layer top = grayAlphaLayer(QByteArray(16, char(60)), QByteArray(16, char(255)), 4, 4,
                                   u32Property(PropMode, quint32(mode))
                                           + u32Property(PropOpacity, opacity));
        Document document;
        document.version = mode <= 21 ? 3 : 11;
        document.width = document.height = 4;
        document.layers = { top, bottom };
        QImage expected(4, 4, QImage::Format_RGBA8888);
        expected.fill(qRgb(100, 100, 100));
        ReferenceLayer reference;
        reference.type = GrayAlpha;
        reference.pixels = grayIndexed(QByteArray(16, char(60)), 4, 4);
        reference.alpha = grayIndexed(QByteArray(16, char(255)), 4, 4);
        reference.opacity = opacity;
        reference.mode = mode;
        compositeGimpReference(expected, reference);
        const QImage read = readXcf(document);
        QCOMPARE(read.pixel(2, 2), expected.pixel(2, 2));
    }
    // An opaque grey layer over a grey image replaces it.
    Layer plain = bottom;
    plain.pixels = QByteArray(16, char(7));
    Document document;
    document.width = document.height = 4;
    document.layers = { plain, bottom };
    QCOMPARE(readXcf(document).pixelIndex(1, 1), 7);
}

void XcfCompositingTest::indexedAlphaLayers()
{
    for (int colours : { 16, 256 }) {
        QList<QRgb> palette;
        for (int i = 0; i < colours; ++i)
            palette.append(qRgb(i, 3, 200));
        Layer bottom;
        bottom.width = bottom.height = 2;
        bottom.type = IndexedAlpha;
        bottom.bpp = 2;
        bottom.pixels = QByteArray::fromHex("05ff05ff05ff05ff");
        Layer top = bottom;
        top.pixels = QByteArray::fromHex("097f09ff097f09ff");
        Document document;
        document.width = document.height = 2;
        document.properties = colormapProperty(palette);
        document.layers = { top, bottom };
        const QImage read = readXcf(document);
        if (colours == 16) {
            QCOMPARE(read.format(), QImage::Format_Indexed8);
            QCOMPARE(read.pixelIndex(0, 0), 6); // alpha 127: unchanged
            QCOMPARE(read.pixelIndex(1, 0), 10);
        } else {
            QCOMPARE(read.format(), QImage::Format_ARGB32);
            QCOMPARE(qAlpha(read.pixel(0, 0)), 0); // alpha 127: transparent
            QCOMPARE(read.pixel(1, 0), qRgb(9, 3, 200));
            // An indexed layer without alpha covers such an image too.
            Layer opaque;
            opaque.width = opaque.height = 2;
            opaque.type = Indexed;
            opaque.bpp = 1;
            opaque.pixels = QByteArray::fromHex("0c0c0c0c");
            document.layers = { opaque, bottom };
            QCOMPARE(readXcf(document).pixel(0, 1), qRgb(12, 3, 200));
        }
    }
}

void XcfCompositingTest::indexedOverIndexed_data()
{
    QTest::addColumn<qint32>("bottomType");
    QTest::addColumn<qint32>("topType");
    QTest::addColumn<bool>("masked");
    QTest::newRow("indexed over indexed-alpha") << qint32(IndexedAlpha) << qint32(Indexed) << false;
    QTest::newRow("masked indexed over indexed-alpha")
            << qint32(IndexedAlpha) << qint32(Indexed) << true;
    QTest::newRow("indexed-alpha over indexed") << qint32(Indexed) << qint32(IndexedAlpha) << false;
    QTest::newRow("masked indexed-alpha over indexed")
            << qint32(Indexed) << qint32(IndexedAlpha) << true;
    QTest::newRow("masked indexed over indexed") << qint32(Indexed) << qint32(Indexed) << true;
}

// Every layer's indices point at their own colours, whether or not the
// output's colour table starts with a transparent entry.
void XcfCompositingTest::indexedOverIndexed()
{
    QFETCH(qint32, bottomType);
    QFETCH(qint32, topType);
    QFETCH(bool, masked);
    const QList<QRgb> palette{ qRgb(0, 0, 0), qRgb(255, 255, 255), qRgb(200, 30, 30),
                               qRgb(30, 200, 30) };
    const auto indexedLayer = [](qint32 type, const QList<int> &indices) {
        Layer layer;
        layer.width = 4;
        layer.height = 1;
        layer.type = type;
        layer.bpp = type == Indexed ? 1 : 2;
        for (int index : indices) {
            layer.pixels.append(char(index));
            if (type == IndexedAlpha)
                layer.pixels.append(char(255));
        }
        return layer;
    };
    const QList<int> bottomIndices{ 2, 2, 3, 3 };
    const QList<int> topIndices{ 0, 1, 0, 1 };
    Layer top = indexedLayer(topType, topIndices);
    const QByteArray mask = QByteArray::fromHex("ff00ff80");
    if (masked)
        top.maskPixels = mask;
    Document document;
    document.width = 4;
    document.height = 1;
    document.properties = colormapProperty(palette);
    document.layers = { top, indexedLayer(bottomType, bottomIndices) };
    const QImage read = readXcf(document);
    QCOMPARE(read.format(), QImage::Format_Indexed8);
    for (int x = 0; x < 4; ++x) {
        const bool covered = !masked || uchar(mask[x]) >= 128;
        const QRgb expected = palette[covered ? topIndices[x] : bottomIndices[x]];
        QCOMPARE(read.pixel(x, 0), expected);
    }
}

void XcfCompositingTest::groups_data()
{
    // Each document lists its layers from the top down, and each is read
    // against the same document without the layers inside groups, whose
    // content the group's own pixels already hold.
    QTest::addColumn<QList<Layer>>("grouped");
    QTest::addColumn<QList<Layer>>("drawn");

    const Layer background =
            colourLayer(randomColors(CanvasWidth, CanvasHeight, false, 40), Rgb, {});
    const auto layer = [](quint32 seed, int width, int height, const QByteArray &properties) {
        return colourLayer(randomColors(width, height, true, seed), Rgba, properties);
    };
    const QByteArray group =
            xcftest::property(PropGroupItem, {}) + u32Property(PropGroupItemFlags, 1);
    const QByteArray normal = u32Property(PropMode, 28);

    const Layer semiGroup = layer(41, CanvasWidth, CanvasHeight, group + normal);
    const Layer child = layer(42, CanvasWidth, CanvasHeight, itemPathProperty({ 0, 0 }) + normal);
    QTest::newRow("group with a semi-transparent child")
            << QList<Layer>{ semiGroup, child, background }
            << QList<Layer>{ semiGroup, background };

    const Layer outer =
            layer(43, 50, 30, group + offsetsProperty(10, 5) + u32Property(PropOpacity, 180));
    const Layer inner =
            layer(44, 30, 20, group + itemPathProperty({ 0, 0 }) + offsetsProperty(12, 7));
    const Layer deepest = layer(45, 20, 20, itemPathProperty({ 0, 0, 0 }) + offsetsProperty(15, 9));
    const Layer sibling = layer(46, 50, 30, itemPathProperty({ 0, 1 }) + offsetsProperty(10, 5));
    const Layer above = layer(47, 25, 25, offsetsProperty(40, 10) + u32Property(PropMode, 30));
    QTest::newRow("nested groups with offsets")
            << QList<Layer>{ above, outer, inner, deepest, sibling, background }
            << QList<Layer>{ above, outer, background };

    Layer hiddenGroup = semiGroup;
    hiddenGroup.properties += u32Property(PropVisible, 0);
    QTest::newRow("hidden group") << QList<Layer>{ hiddenGroup, child, background }
                                  << QList<Layer>{ background };

    Layer hiddenChild = child;
    hiddenChild.properties += u32Property(PropVisible, 0);
    QTest::newRow("hidden child") << QList<Layer>{ semiGroup, hiddenChild, background }
                                  << QList<Layer>{ semiGroup, background };

    Layer passThrough = semiGroup;
    passThrough.properties += u32Property(PropMode, 61);
    QTest::newRow("pass-through group drawn as normal")
            << QList<Layer>{ passThrough, child, background }
            << QList<Layer>{ semiGroup, background };

    Layer masked = semiGroup;
    masked.maskPixels = randomBytes(CanvasWidth * CanvasHeight, 48);
    QTest::newRow("masked group") << QList<Layer>{ masked, child, background }
                                  << QList<Layer>{ masked, background };

    const Layer bottomGroup = colourLayer(randomColors(CanvasWidth, CanvasHeight, false, 49), Rgb,
                                          group + u32Property(PropOpacity, 150));
    const Layer bottomChild = colourLayer(randomColors(CanvasWidth, CanvasHeight, false, 50), Rgb,
                                          itemPathProperty({ 1, 0 }));
    // A group at the bottom is drawn from its stored pixels over nothing, as
    // GIMP draws it; its child is not drawn again.
    QTest::newRow("group at the bottom") << QList<Layer>{ semiGroup, bottomGroup, bottomChild }
                                         << QList<Layer>{ semiGroup, bottomGroup };

    // A layer after a group is no group itself, though it states nothing.
    const Layer plain = colourLayer(randomColors(CanvasWidth, CanvasHeight, true, 51), Rgba, {});
    QTest::newRow("layer below a group's children")
            << QList<Layer>{ semiGroup, child, plain, background }
            << QList<Layer>{ semiGroup, plain, background };
}

void XcfCompositingTest::groups()
{
    QFETCH(QList<Layer>, grouped);
    QFETCH(QList<Layer>, drawn);
    // GIMP states every layer's visibility, which a layer would otherwise
    // take over from the one read before it.
    for (QList<Layer> *layers : { &grouped, &drawn }) {
        for (Layer &layer : *layers)
            layer.properties.prepend(u32Property(PropVisible, 1));
    }
    Document document;
    document.width = CanvasWidth;
    document.height = CanvasHeight;
    document.layers = grouped;
    const QImage read = readXcf(document);
    QVERIFY(!read.isNull());
    document.layers = drawn;
    const QImage expected = readXcf(document);
    QCOMPARE(read.format(), expected.format());
    QVERIFY2(read == expected, qPrintable(firstDifference(read, expected)));

    // Drawn as well, the visible children would change the picture.
    if (QByteArray(QTest::currentDataTag()) == "hidden child")
        return;
    for (Layer &layer : grouped)
        layer.properties = withoutProperty(layer.properties, PropItemPath);
    document.layers = grouped;
    QVERIFY(readXcf(document) != expected);
}

void XcfCompositingTest::threadsGiveTheSameImage_data()
{
    // Documents above a megapixel, so that tiles are decoded and layers
    // blended on several threads: odd sizes, edge tiles, offset layers.
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("message"); // written on both paths; empty: any
    const int width = 1103;
    const int height = 1001;
    const auto rgbaLayer = [](int w, int h, quint32 seed, const QByteArray &properties) {
        return colourLayer(randomColors(w, h, true, seed), Rgba, properties);
    };
    Document stack;
    stack.width = width;
    stack.height = height;
    Layer masked = rgbaLayer(width - 40, height - 3, 63,
                             offsetsProperty(17, -5) + u32Property(PropOpacity, 200));
    masked.maskPixels = randomBytes(int(masked.width * masked.height), 64);
    stack.layers = {
        rgbaLayer(width + 77, height, 60,
                  offsetsProperty(-61, 13) + u32Property(PropMode, 30)), // multiply
        rgbaLayer(width, height + 5, 61,
                  offsetsProperty(3, -40) + u32Property(PropMode, 34)), // subtract
        rgbaLayer(width - 1, height - 1, 62,
                  offsetsProperty(1, 1) + u32Property(PropMode, 37)), // hsv hue
        masked,
        rgbaLayer(width, height, 65, u32Property(PropMode, 1)), // dissolve over the image: left out
        colourLayer(randomColors(width, height, false, 66), Rgb, offsetsProperty(-5, -7)),
    };
    QTest::newRow("rgba stack over rgb") << writeDocument(stack) << QString();

    Document dissolved = stack;
    dissolved.layers = { rgbaLayer(width, height, 67,
                                   u32Property(PropMode, 1) + offsetsProperty(9, 4)) };
    QTest::newRow("dissolved bottom layer") << writeDocument(dissolved) << QString();

    Document grey;
    grey.width = width;
    grey.height = height;
    Layer bottom;
    bottom.width = width;
    bottom.height = height;
    bottom.type = Gray;
    bottom.bpp = 1;
    bottom.pixels = randomBytes(width * height, 68);
    grey.layers = { grayAlphaLayer(randomBytes(width * height, 69), randomBytes(width * height, 70),
                                   width, height,
                                   u32Property(PropMode, 3) + offsetsProperty(-11, 29)),
                    bottom };
    QTest::newRow("gray-alpha over gray") << writeDocument(grey) << QString();

    // Opaque RGB bottom layers: covering the canvas in a version 3
    // document, inside it in a current one, and with damaged tiles.
    Document covered;
    covered.version = 3;
    covered.width = width;
    covered.height = height;
    covered.layers = { rgbaLayer(width - 30, height - 20, 77, offsetsProperty(11, 7)),
                       colourLayer(randomColors(width, height, false, 78), Rgb, {}) };
    QTest::newRow("rgb layer covering the canvas, version 3")
            << writeDocument(covered) << QString();
    Document inside = covered;
    inside.version = 11;
    inside.layers = { rgbaLayer(width, height, 79, u32Property(PropMode, 30)), // multiply
                      colourLayer(randomColors(width - 13, height - 70, false, 80), Rgb,
                                  offsetsProperty(13, 70)) };
    QTest::newRow("rgb layer inside the canvas") << writeDocument(inside) << QString();
    Layer opaque = colourLayer(randomColors(width, height, false, 81), Rgb, {});
    for (int y = 0; y < 64 * 3; y += 64) {
        for (int x = 0; x < width; x += 64) {
            const int pixels = std::min(64, width - x) * std::min(64, height - y);
            const QByteArray colour(pixels * 3, char(opaque.rawTiles.size()));
            opaque.rawTiles +=
                    encodeRleTile(reinterpret_cast<const uchar *>(colour.constData()), pixels, 3);
        }
    }
    opaque.rawTiles[44] = QByteArray::fromHex("7f");
    Document damagedOpaque = covered;
    damagedOpaque.layers = { opaque };
    // More than 8 MiB of tile data: read in batches, one decoded while the
    // next is read (and, from a file, given back once decoded); the bad
    // runs lie in the second batch.
    Document large;
    large.version = 3;
    large.width = 1800;
    large.height = 1700;
    Layer noise;
    noise.width = large.width;
    noise.height = large.height;
    noise.type = Rgb;
    noise.bpp = 3;
    for (int y = 0; y < int(large.height); y += 64) {
        for (int x = 0; x < int(large.width); x += 64) {
            const int pixels =
                    std::min(64, int(large.width) - x) * std::min(64, int(large.height) - y);
            const QByteArray colours = randomBytes(pixels * 3, quint32(82 + noise.rawTiles.size()));
            noise.rawTiles +=
                    encodeRleTile(reinterpret_cast<const uchar *>(colours.constData()), pixels, 3);
        }
    }
    large.layers = { noise };
    QTest::newRow("rgb layer of several batches") << writeDocument(large) << QString();
    noise.rawTiles[760] = QByteArray::fromHex("7f");
    large.layers = { noise };
    QTest::newRow("bad runs in an rgb layer's second batch")
            << writeDocument(large)
            << QStringLiteral("The run length encoding could not be decoded properly");
    QTest::newRow("damaged tiles of an rgb layer covering the canvas")
            << writeDocument(damagedOpaque)
            << QStringLiteral("The run length encoding could not be decoded properly");

    Document deep;
    deep.width = width;
    deep.height = height;
    deep.precision = 350; // 32-bit integers, narrowed while loading
    Layer wide;
    wide.width = width;
    wide.height = height;
    wide.type = Rgba;
    wide.bpp = 16;
    wide.pixels = randomBytes(width * height * 16, 71);
    deep.layers = { wide };
    QTest::newRow("32-bit rgba") << writeDocument(deep) << QString();
    deep.compression = 0;
    deep.precision = 250;
    wide.bpp = 8;
    wide.pixels = randomBytes(width * height * 8, 72);
    deep.layers = { wide };
    QTest::newRow("uncompressed 16-bit rgba") << writeDocument(deep) << QString();

    // Damaged tiles in the middle and further on: the first decides.
    Layer damaged = rgbaLayer(width, height, 73, {});
    damaged.rawTiles = QList<QByteArray>(60, QByteArray());
    for (int i = 0; i < 60; ++i)
        damaged.rawTiles[i] = encodeRleTile(
                reinterpret_cast<const uchar *>(QByteArray(64 * 64 * 4, char(i)).constData()),
                64 * 64, 4);
    damaged.rawTiles[40] = QByteArray::fromHex("7f");
    damaged.rawTiles[50] = QByteArray::fromHex("ff");
    Document broken;
    broken.width = width;
    broken.height = height;
    broken.layers = { damaged };
    const QString badRuns = QStringLiteral("The run length encoding could not be decoded properly");
    QTest::newRow("damaged tiles") << writeDocument(broken) << badRuns;

    // Tiles whose sizes are refused while they are read, and tiles whose
    // runs fail only when decoded, in one batch of tiles and in two: the
    // first in file order decides.
    QList<QByteArray> sound;
    for (int y = 0; y < height; y += 64) {
        for (int x = 0; x < width; x += 64) {
            const int pixels = std::min(64, width - x) * std::min(64, height - y);
            const QByteArray grey(pixels * 4, char(sound.size()));
            sound += encodeRleTile(reinterpret_cast<const uchar *>(grey.constData()), pixels, 4);
        }
    }
    const QByteArray oversized(30000, '\0'); // more than the data of a tile may be
    const QString oversizedMessage = QStringLiteral("XCF: invalid tile data length 30000");
    const QByteArray truncated = QByteArray::fromHex("7f");
    const auto withTiles = [&](const QList<QPair<int, QByteArray>> &changes) {
        Layer layer = rgbaLayer(width, height, 74, {});
        layer.rawTiles = sound;
        for (const auto &[index, data] : changes)
            layer.rawTiles[index] = data;
        Document document;
        document.width = width;
        document.height = height;
        document.layers = { layer };
        return writeDocument(document);
    };
    QTest::newRow("sound tiles") << withTiles({}) << QString();
    QTest::newRow("bad runs before an oversized tile")
            << withTiles({ { 40, truncated }, { 45, oversized } }) << badRuns;
    QTest::newRow("oversized tile before bad runs")
            << withTiles({ { 30, oversized }, { 40, truncated } }) << oversizedMessage;
    QTest::newRow("bad runs far on") << withTiles({ { 270, truncated } }) << badRuns;
    QTest::newRow("bad runs, then an oversized tile far on")
            << withTiles({ { 250, truncated }, { 270, oversized } }) << badRuns;
    QTest::newRow("oversized tile far on") << withTiles({ { 270, oversized } }) << oversizedMessage;

    // Two layers on one hierarchy: the second reading of its tiles runs out
    // of the file's bytes part of the way.
    Document shared;
    shared.width = width;
    shared.height = height;
    shared.layers = { rgbaLayer(width, height, 75, {}), rgbaLayer(width, height, 76, {}) };
    shared.layers[0].pixels.clear();
    QByteArray sharing = writeDocument(shared);
    std::memcpy(sharing.data() + hierarchyFieldOf(sharing, 0),
                sharing.constData() + hierarchyFieldOf(sharing, 1), 8);
    QTest::newRow("tiles read twice")
            << sharing << QStringLiteral("XCF: the layers refer to more data than the file holds");
}

// One thread and all of them give the same pixels and the same messages,
// read from memory and from a file (which threads read mapped).
void XcfCompositingTest::threadsGiveTheSameImage()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, message);
    QTemporaryFile file;
    QVERIFY(file.open());
    QCOMPARE(file.write(bytes), bytes.size());
    file.close();
    const QByteArray previous = qgetenv("VEXO_THREADS");
    const auto read = [&bytes, &file](const QByteArray &threads, bool fromFile,
                                      QStringList &messages) {
        qputenv("VEXO_THREADS", threads);
        MessageLog log;
        const QImage image =
                fromFile ? QImageReader(file.fileName(), "xcf").read() : readXcf(bytes);
        messages = log.messages();
        return image;
    };
    QStringList alone;
    QStringList together;
    QStringList fromFile;
    const QImage one = read("1", false, alone);
    const QImage all = read("16", false, together);
    const QImage mapped = read("16", true, fromFile);
    if (previous.isNull())
        qunsetenv("VEXO_THREADS");
    else
        qputenv("VEXO_THREADS", previous);
    QCOMPARE(all.isNull(), one.isNull());
    QCOMPARE(all, one);
    QCOMPARE(together, alone);
    QCOMPARE(mapped, one);
    QCOMPARE(fromFile, alone);
    if (!message.isEmpty())
        QVERIFY2(alone.contains(message), qPrintable(alone.join(QLatin1Char('\n'))));
}

void XcfCompositingTest::windowsMatchReference_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("masked");
    QTest::newRow("normal") << 28 << false;
    QTest::newRow("multiply") << 30 << false;
    QTest::newRow("normal, masked") << 28 << true;
    QTest::newRow("subtract, masked") << 34 << true;
    QTest::newRow("hsv hue") << 37 << false;
}

// A tall layer is read and drawn a window of tile rows at a time: offset
// so that its windows straddle the canvas rows, with its mask read window
// by window too, it blends exactly as the per-pixel reference does.
void XcfCompositingTest::windowsMatchReference()
{
    QFETCH(int, mode);
    QFETCH(bool, masked);
    const int width = 130;
    const int height = 9000;
    const quint32 seed = quint32(mode) + (masked ? 100 : 0);
    const QImage colours = randomColors(width, height, true, seed);
    Layer bottom = colourLayer(colours, Rgba, {});
    QImage image = colours.convertToFormat(QImage::Format_RGBA8888);

    const QImage topColours = randomColors(width + 20, height - 50, true, seed + 1);
    const QPoint offset(-20, 37);
    const int opacity = 200;
    Layer top = colourLayer(topColours, Rgba,
                            u32Property(PropMode, quint32(mode))
                                    + u32Property(PropOpacity, quint32(opacity))
                                    + offsetsProperty(offset.x(), offset.y()));
    ReferenceLayer reference;
    reference.mode = mode;
    reference.opacity = opacity;
    reference.offset = offset;
    reference.pixels = topColours;
    if (masked) {
        top.maskPixels = randomBytes(int(top.width * top.height), seed + 2);
        reference.mask = grayIndexed(top.maskPixels, int(top.width), int(top.height));
    }
    Document document;
    document.width = width;
    document.height = height;
    document.layers = { top, bottom };

    MessageLog quiet;
    const QImage read = readXcf(document);
    QVERIFY(!read.isNull());
    compositeGimpReference(image, reference);
    QCOMPARE(read.format(), image.format());
    int beyond = 0;
    const int largest = largestDifference(read, image, 1, &beyond);
    QVERIFY2(beyond == 0,
             qPrintable(QStringLiteral("%1 pixels differ, by up to %2").arg(beyond).arg(largest)));
}

void XcfCompositingTest::bottomLayerCopies_data()
{
    QTest::addColumn<int>("precision");
    QTest::addColumn<int>("version");
    QTest::addColumn<QPoint>("offset");
    QTest::addColumn<QSize>("canvas");
    const QPoint across(-9, 31);
    const QPoint inside(5, 7);
    QTest::newRow("8-bit") << 150 << 11 << across << QSize(130, 120);
    QTest::newRow("16-bit") << 250 << 11 << across << QSize(130, 120);
    // Decoded onto the canvas: inside it, and covering it.
    QTest::newRow("8-bit, inside") << 150 << 11 << inside << QSize(170, 110);
    QTest::newRow("8-bit, covering") << 150 << 11 << QPoint() << QSize(150, 97);
    // GIMP 2.8's file version, without a precision field: 8-bit non-linear.
    QTest::newRow("version 3") << 150 << 3 << across << QSize(130, 120);
    QTest::newRow("version 3, inside") << 150 << 3 << inside << QSize(170, 110);
    QTest::newRow("version 3, covering") << 150 << 3 << QPoint() << QSize(150, 97);
}

// An opaque bottom layer is laid on the canvas as QPainter's Source
// composition lays it, across the canvas edges or inside them, on
// transparency as GIMP flattens it, in the document's precision.
void XcfCompositingTest::bottomLayerCopies()
{
    QFETCH(int, precision);
    QFETCH(int, version);
    QFETCH(QPoint, offset);
    QFETCH(QSize, canvas);
    const int sampleBytes = precision == 250 ? 2 : 1;
    const int width = 150;
    const int height = 97;
    Layer layer;
    layer.width = width;
    layer.height = height;
    layer.type = Rgb;
    layer.bpp = 3 * sampleBytes;
    layer.pixels = randomBytes(width * height * 3 * sampleBytes, quint32(precision));
    layer.properties = offsetsProperty(offset.x(), offset.y());
    Document document;
    document.version = version;
    document.width = quint32(canvas.width());
    document.height = quint32(canvas.height());
    document.precision = precision;
    document.layers = { layer };

    const QImage::Format format =
            sampleBytes == 2 ? QImage::Format_RGBX64 : QImage::Format_RGBX8888;
    QImage pixels(width, height, format);
    const uchar *sample = reinterpret_cast<const uchar *>(layer.pixels.constData());
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x, sample += 3 * sampleBytes) {
            if (sampleBytes == 2) {
                auto *out = reinterpret_cast<quint16 *>(pixels.scanLine(y)) + 4 * x;
                for (int c = 0; c < 3; ++c)
                    out[c] = qFromBigEndian<quint16>(sample + 2 * c);
                out[3] = 0xFFFF;
            } else {
                uchar *out = pixels.scanLine(y) + 4 * x;
                std::memcpy(out, sample, 3);
                out[3] = 255;
            }
        }
    }
    QImage expected(int(document.width), int(document.height),
                    sampleBytes == 2 ? QImage::Format_RGBA64 : QImage::Format_RGBA8888);
    expected.fill(Qt::transparent);
    QPainter painter(&expected);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.drawImage(offset, pixels);
    painter.end();
    // Opaque all over, the picture has no alpha channel.
    if (offset.isNull() && canvas == QSize(width, height))
        expected.reinterpretAsFormat(sampleBytes == 2 ? QImage::Format_RGBX64
                                                      : QImage::Format_RGBX8888);

    const QImage read = readXcf(document);
    QCOMPARE(read.format(), expected.format());
    for (int y = 0; y < read.height(); ++y)
        QVERIFY2(std::memcmp(read.constScanLine(y), expected.constScanLine(y),
                             size_t(read.width()) * (read.depth() / 8))
                         == 0,
                 qPrintable(QStringLiteral("row %1").arg(y)));
}

// A property that a later layer does not state keeps the earlier value.
void XcfCompositingTest::laterLayersKeepProperties()
{
    QImage dot(1, 1, QImage::Format_ARGB32);
    dot.fill(qRgb(255, 0, 0));
    Layer first = colourLayer(dot, Rgba, offsetsProperty(3, 2));
    QImage blue(1, 1, QImage::Format_ARGB32);
    blue.fill(qRgb(0, 0, 255));
    Layer second = colourLayer(blue, Rgba, {});
    Document document;
    document.width = document.height = 8;
    document.layers = { second, first };
    const QImage read = readXcf(document);
    QCOMPARE(read.pixel(3, 2), qRgb(0, 0, 255));
    QCOMPARE(qAlpha(read.pixel(0, 0)), 0);
}

void XcfCompositingTest::gimpStacks_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("tolerance");
    QTest::newRow("normal legacy") << "stack-normal-legacy" << 2;
    QTest::newRow("normal") << "stack-normal" << 2;
    QTest::newRow("gray") << "stack-gray" << 2;
    QTest::newRow("multiply") << "stack-multiply" << 2;
    QTest::newRow("subtract legacy") << "stack-subtract-legacy" << 2;
    QTest::newRow("grain merge") << "stack-grain-merge" << 2;
    QTest::newRow("hsv hue legacy") << "stack-hsv-hue-legacy" << 2;
}

// GIMP's documents with an offset layer, a masked layer at opacity 60 and a
// hidden one match GIMP's flattened export.
void XcfCompositingTest::gimpStacks()
{
    QFETCH(QString, name);
    QFETCH(int, tolerance);
    const QImage read = readXcf(readFixture("xcf/data/" + name + ".xcf"));
    QVERIFY(!read.isNull());
    const QImage exported(fixturePath("xcf/data/" + name + ".png"));
    QCOMPARE(read.size(), exported.size());
    QVERIFY2(visibleDifference(read, exported) <= tolerance,
             qPrintable(QString::number(visibleDifference(read, exported))));
}

void XcfCompositingTest::gimpFlattening_data()
{
    QTest::addColumn<QString>("name");
    // Made by data/make-gimp210-modes.scm (GIMP 2.10) and
    // data/make-gimp3-modes.py (GIMP 3): every mode over a backdrop with
    // translucent and transparent rows, the group shapes, stated spaces and
    // composite modes, and a stack that leaves light above 1.0; and GIMP
    // 2.10's documents in GIMP 2.8's modes only, which it saves in GIMP
    // 2.8's file versions 0 and 2 (gimp210-legacy-mode-NN).
    const QDir folder(fixturePath("xcf/data/gimp"));
    const QStringList names =
            folder.entryList({ QStringLiteral("*.xcf") }, QDir::Files, QDir::Name);
    QVERIFY(names.size() >= 120);
    for (const QString &name : names)
        QTest::newRow(qPrintable(name)) << name.chopped(4);
}

// Documents made by GIMP 2.10 and 3, one mode or group shape each, within 3
// levels of GIMP's own flattening (merge visible layers, clip to image).
void XcfCompositingTest::gimpFlattening()
{
    QFETCH(QString, name);
    const QImage read = readXcf(readFixture("xcf/data/gimp/" + name + ".xcf"));
    QVERIFY(!read.isNull());
    const QImage flattened(fixturePath("xcf/data/gimp/" + name + ".png"));
    QCOMPARE(read.size(), flattened.size());
    // GIMP 2.8's modes in its 8-bit file versions come within one level.
    const int allowed = name.startsWith(QLatin1String("gimp210-legacy-")) ? 1 : 3;
    int beyond = 0;
    const int largest = largestDifference(read, flattened, allowed, &beyond);
    QVERIFY2(beyond == 0, qPrintable(QStringLiteral("differs by up to %1").arg(largest)));
}

QTEST_MAIN(XcfCompositingTest)
#include "tst_xcfcompositing.moc"
