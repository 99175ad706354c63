// PSD and PSB reading through the plug-in: every colour mode and depth from
// documents written in the test, PackBits edge cases, resources, the layer
// section's transparency rule, limits, damaged documents, and real files
// written by GIMP and ImageMagick.

#include "psdwriter.h"
#include "testsupport.h"

#include <QBuffer>
#include <QColorSpace>
#include <QDataStream>
#include <QImageReader>
#include <QRegularExpression>
#include <QTest>

#include <cmath>
#include <cstring>
#include <limits>

using namespace testsupport;

namespace {

// Feeds the 32-bit grey case, where a sample that no comparison can order has to come out as 0
// instead of an arbitrary level.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

using Samples = QList<QList<double>>; // [channel][x] of a one-row document

// Derives the header from the samples: { { 10, 200 } } gives one channel and a width of 2. The
// width comes from the first channel alone, so the others must hold at least as many values, or
// samples[c][x] runs past their end. An empty sample list gives width 0.
PsdDocument document(quint16 mode, quint16 depth, const Samples &samples)
{
    PsdDocument d;
    d.mode = mode;
    d.depth = depth;
    d.channels = quint16(samples.size());
    d.width = quint32(samples.value(0).size());
    d.height = 1;
    // Mode, depth, channel count and size are set before this call, since channelRows() works from
    // the document it is handed.
    d.rows = channelRows(d, [&](int c, int x, int) { return samples[c][x]; });
    return d;
}

// Relies on QDataStream writing big-endian by default, the byte order of the format. The type is
// signed so that negative layer counts can be passed: -1 becomes ff ff.
QByteArray bigEndian16(qint16 value)
{
    QByteArray bytes;
    QDataStream(&bytes, QIODevice::WriteOnly) << value;
    return bytes;
}

QByteArray bigEndian32(quint32 value)
{
    QByteArray bytes;
    QDataStream(&bytes, QIODevice::WriteOnly) << value;
    return bytes;
}

// Large documents store this length in eight bytes and classic ones in four. The upper half is
// written as zero, so both forms carry the same 32-bit value.
QByteArray sectionLength(bool large, quint32 value)
{
    return (large ? bigEndian32(0) : QByteArray()) + bigEndian32(value);
}

// A layer section whose layer information holds only a layer count.
QByteArray layerSectionWithCount(bool large, qint16 count,
                                 const QByteArray &extraInfo = QByteArray())
{
    // The layer information is 2 bytes long, just the count, followed by a zero-length global mask
    // and then any extra blocks. A classic section with count -1 is 00000002 ffff 00000000. The
    // flag must match the version of the document that takes the section, or its lengths are read
    // at the wrong width.
    return sectionLength(large, 2) + bigEndian16(count) + bigEndian32(0) + extraInfo;
}

// The table is planar: 256 reds, then 256 greens, then 256 blues. The three ramps differ, so
// swapped planes or a wrong offset show up in the colours: entry 5 is (5, 250, 2) and entry 255 is
// (255, 0, 127).
QByteArray palette768()
{
    QByteArray bytes(768, '\0');
    for (int i = 0; i < 256; ++i) {
        bytes[i] = char(i);
        bytes[256 + i] = char(255 - i);
        bytes[512 + i] = char(i / 2);
    }
    return bytes;
}

// The 72 dpi resolution resource in both directions.
QByteArray resolution(quint32 fixedDpi)
{
    // The value is 16.16 fixed point, so 0x00480000 stands for 72 and 0x012C8000 for 300.5. The
    // same value goes into both directions, each followed by two 16-bit fields set to 1.
    return bigEndian32(fixedDpi) + QByteArray::fromHex("00010001") + bigEndian32(fixedDpi)
            + QByteArray::fromHex("00010001");
}

// Returns the largest difference between two bytes at the same place, after bringing both images
// to one premultiplied 8-bit format. The loops run over the size of the first image, so the caller
// has to make sure that the second is the same size.
int premultipliedDifference(const QImage &a, const QImage &b)
{
    const QImage pa = a.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    const QImage pb = b.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    int worst = 0;
    for (int y = 0; y < pa.height(); ++y) {
        for (int i = 0; i < pa.width() * 4; ++i)
            worst = std::max(worst,
                             std::abs(int(pa.constScanLine(y)[i]) - int(pb.constScanLine(y)[i])));
    }
    return worst;
}

// The hex text shows memory order, so on a little-endian machine the 16-bit sample 0x1234 reads
// "3412". The count must stay within the scan line, because nothing here checks it.
QByteArray firstLine(const QImage &image, int bytes)
{
    return QByteArray(reinterpret_cast<const char *>(image.constScanLine(0)), bytes).toHex();
}

// Stops the whole run when the plug-in is missing, since no test could then mean anything. The
// handler works on the caller's device, which therefore has to outlive it.
std::unique_ptr<QImageIOHandler> handlerFor(QIODevice *device)
{
    auto handler = createHandler("psd", device, "psd");
    if (!handler)
        qFatal("vexo_psd cannot be loaded");
    return handler;
}

// Reads through the plug-in's handler directly, so that messages are exactly ours.
bool readDirect(const QByteArray &bytes, QImage *image)
{
    // The buffer is declared before the temporary handler and outlives it. The result is the
    // handler's own return value, and the caller's image is passed straight in, which lets a test
    // see whether a failed read touched it.
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    return handlerFor(&buffer)->read(image);
}

// For tests that judge the image alone: the return value is dropped, and a failed read shows up as
// the null image that was passed in.
QImage readDirect(const QByteArray &bytes)
{
    QImage image;
    readDirect(bytes, &image);
    return image;
}

// Works on its own copy. "rle" is a classic document with PackBits rows, while "psb" passes both
// conditions and becomes a large document that is packed as well. Add a layer section after this
// call, because the width of its lengths follows the version set here.
PsdDocument withVariant(PsdDocument d, const QByteArray &variant)
{
    if (variant != "raw")
        d.compression = 1;
    if (variant == "psb")
        d.version = 2;
    return d;
}

} // namespace

// Qt Test pairs a slot with its _data slot by name and runs it once per row. The data slots mostly
// build complete documents in memory with writePsd(); the test slots read them through
// handlerFor() or readDirect() and compare format, bytes and log messages. An expected message is
// registered before the call that logs it, and a registered message that does not arrive fails the
// test, so the number and order of the ignoreMessage() calls belong to the expectations.
class PsdTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this slot before the others, so the plug-in choice is settled before a handler
    // is created.
    void initTestCase() { useBuiltPluginsOnly(); }
    void decodes_data();
    void decodes();
    void header_data();
    void header();
    void sequentialProbe_data();
    void sequentialProbe();
    void packBits_data();
    void packBits();
    void mergedAlpha_data();
    void mergedAlpha();
    void palette();
    void resources();
    void resourceErrors_data();
    void resourceErrors();
    void colorModeData();
    void failures_data();
    void failures();
    void invalidChannelCount_data();
    void invalidChannelCount();
    void sizeOption();
    void lengthsPastTheEnd_data();
    void lengthsPastTheEnd();
    void realFiles_data();
    void realFiles();
    void damaged_data();
    void damaged();
    void threadsGiveTheSameResult_data();
    void threadsGiveTheSameResult();
};

// Turns each case into three rows, one per storage variant, that share a single expected line.
// Compression and document version must therefore have no influence on the decoded pixels.
void PsdTest::decodes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QImage::Format>("format");
    QTest::addColumn<QByteArray>("line");

    // One picture of a single row, described apart from how it is stored, so that the loop below
    // can write it in several ways.
    struct Case
    {
        const char *name;
        quint16 mode;
        quint16 depth;
        Samples samples;
        qint16 layerCount; // 0: no layer section
        QImage::Format format;
        // Hex of the first scan line in memory order. Its length also decides how much is
        // compared: "0ac8" checks two bytes, and padding after them is ignored.
        const char *line;
    };
    // The sign of the layer count says what the extra channel means: a negative count marks it as
    // the transparency of the merged picture, a positive one leaves it an ordinary channel.
    const qint16 transparency = -1;
    const qint16 opaqueLayers = 1;
    // Bits are inverted: 00001111 decodes to f0. CMYK is stored inverted too, so 255 means no ink.
    // RGB with transparency has a white matte to take off, sample - (255 - alpha): with alpha 128,
    // 255 becomes 128 and 127 becomes 0, giving 80000080. An empty layer count is 0, so no layer
    // section is written; RGB then still takes its fourth channel as transparency, while CMYK
    // ignores its fifth without a negative count. Float samples are clamped for grey but kept for
    // RGB, where 2.0 stays 2.0.
    const QList<Case> cases = {
        { "bitmap", 0, 1, { { 0, 0, 0, 0, 1, 1, 1, 1 } }, 0, QImage::Format_Mono, "f0" },
        { "gray8", 1, 8, { { 10, 200 } }, 0, QImage::Format_Grayscale8, "0ac8" },
        { "gray8 reads channel 0 only",
          1,
          8,
          { { 10, 20 }, { 99, 99 } },
          0,
          QImage::Format_Grayscale8,
          "0a14" },
        { "gray16", 1, 16, { { 0x1234, 0xfedc } }, 0, QImage::Format_Grayscale16, "3412dcfe" },
        { "gray32", 1, 32, { { 1.0, 0.5 } }, 0, QImage::Format_Grayscale16, "ffff0080" },
        { "gray32 out of range",
          1,
          32,
          { { -1.0, 2.0 } },
          0,
          QImage::Format_Grayscale16,
          "0000ffff" },
        { "gray32 NaN", 1, 32, { { NaN, -0.25 } }, 0, QImage::Format_Grayscale16, "00000000" },
        { "gray1", 1, 1, { { 1, 0, 1 } }, 0, QImage::Format_Grayscale16, "0000ffff0000" },
        { "duotone8", 8, 8, { { 7, 9 } }, 0, QImage::Format_Grayscale8, "0709" },
        { "duotone1", 8, 1, { { 0, 1 } }, 0, QImage::Format_Grayscale16, "ffff0000" },
        { "duotone32", 8, 32, { { 1.0, 0.25 } }, 0, QImage::Format_Grayscale16, "ffff0040" },
        { "indexed", 2, 8, { { 5, 7 } }, 0, QImage::Format_Indexed8, "0507" },
        { "rgb8",
          3,
          8,
          { { 255, 0 }, { 0, 255 }, { 16, 32 } },
          0,
          QImage::Format_RGB888,
          "ff001000ff20" },
        { "rgb8 extra channel",
          3,
          8,
          { { 255, 0 }, { 0, 255 }, { 16, 32 }, { 0, 0 } },
          opaqueLayers,
          QImage::Format_RGB888,
          "ff001000ff20" },
        { "rgba8",
          3,
          8,
          { { 255, 255 }, { 127, 255 }, { 127, 255 }, { 128, 0 } },
          {},
          QImage::Format_RGBA8888_Premultiplied,
          "8000008000000000" },
        { "rgb1",
          3,
          1,
          { { 1, 0 }, { 0, 0 }, { 0, 1 } },
          0,
          QImage::Format_RGB888,
          "00ffffffff00" },
        { "rgba1",
          3,
          1,
          { { 1, 0 }, { 0, 0 }, { 0, 0 }, { 0, 1 } },
          0,
          QImage::Format_RGBA8888_Premultiplied,
          "00ffffff00000000" },
        { "rgb16",
          3,
          16,
          { { 0xffff, 0 }, { 0x1234, 0 }, { 0, 0xabcd } },
          0,
          QImage::Format_RGBX64,
          "ffff34120000ffff00000000cdabffff" },
        { "rgb16 extra channel stays out of the padding",
          3,
          16,
          { { 0xffff, 0 }, { 0x1234, 0 }, { 0, 0xabcd }, { 0, 0 } },
          opaqueLayers,
          QImage::Format_RGBX64,
          "ffff34120000ffff00000000cdabffff" },
        { "rgba16",
          3,
          16,
          { { 0xffff, 0 }, { 0x7fff, 0 }, { 0x7fff, 0 }, { 0x8000, 0xffff } },
          {},
          QImage::Format_RGBA64_Premultiplied,
          "0080000000000080000000000000ffff" },
        { "rgb32",
          3,
          32,
          { { 1.0, 0.5 }, { 0.25, 0.0 }, { 0.0, 2.0 } },
          0,
          QImage::Format_RGBX32FPx4,
          "0000803f0000803e000000000000803f0000003f00000000000000400000803f" },
        { "rgba32",
          3,
          32,
          { { 1.0 }, { 0.5 }, { 0.5 }, { 0.5 } },
          0,
          QImage::Format_RGBA32FPx4_Premultiplied,
          "0000003f00000000000000000000003f" },
        { "cmyk8 white and black",
          4,
          8,
          { { 255, 0 }, { 255, 0 }, { 255, 0 }, { 255, 0 } },
          0,
          QImage::Format_RGB888,
          "ffffff000000" },
        { "cmyk8 cyan",
          4,
          8,
          { { 0, 128 }, { 255, 255 }, { 255, 255 }, { 255, 255 } },
          0,
          QImage::Format_RGB888,
          "00ffff80ffff" },
        { "cmyk8 without alpha layers",
          4,
          8,
          { { 255 }, { 255 }, { 255 }, { 255 }, { 0 } },
          0,
          QImage::Format_RGB888,
          "ffffff" },
        { "cmyka8",
          4,
          8,
          { { 127, 0 }, { 255, 0 }, { 255, 0 }, { 255, 0 }, { 128, 0 } },
          transparency,
          QImage::Format_RGBA8888,
          "00ffff8000000000" },
        { "cmyk16",
          4,
          16,
          { { 0xffff, 0 }, { 0xffff, 0 }, { 0xffff, 0 }, { 0xffff, 0 } },
          0,
          QImage::Format_RGBX64,
          "ffffffffffffffff000000000000ffff" },
        { "cmyka16",
          4,
          16,
          { { 0xffff }, { 0xffff }, { 0xffff }, { 0xffff }, { 0x8000 } },
          transparency,
          QImage::Format_RGBA64,
          "ffffffffffff0080" },
        { "multichannel alpha keeps its matte",
          7,
          8,
          { { 255 }, { 255 }, { 255 }, { 255 }, { 100 } },
          transparency,
          QImage::Format_RGBA8888,
          "ffffff64" },
        { "cmy8 multichannel",
          7,
          8,
          { { 255, 0 }, { 0, 255 }, { 255, 255 } },
          0,
          QImage::Format_RGB888,
          "ff00ff00ffff" },
        { "lab8",
          9,
          8,
          { { 255, 0 }, { 128, 128 }, { 128, 128 } },
          0,
          QImage::Format_RGB888,
          "fafafa000000" },
        { "laba8",
          9,
          8,
          { { 255, 0 }, { 128, 128 }, { 128, 128 }, { 255, 0 } },
          transparency,
          QImage::Format_RGBA8888,
          "fafafaff00000000" },
        { "lab8 colour", 9, 8, { { 128 }, { 200 }, { 60 } }, 0, QImage::Format_RGB888, "b23bea" },
        { "lab16",
          9,
          16,
          { { 65535, 30000 }, { 32896, 10000 }, { 32896, 50000 } },
          0,
          QImage::Format_RGBX64,
          "6afb6efb68fbffff00009f870000ffff" },
        { "lab16 black",
          9,
          16,
          { { 0 }, { 32896 }, { 32896 } },
          0,
          QImage::Format_RGBX64,
          "000000000000ffff" },
    };
    for (const Case &c : cases) {
        PsdDocument d = document(c.mode, c.depth, c.samples);
        // Indexed samples are positions in a table, so these documents need a palette to have
        // colours at all.
        if (c.mode == 2)
            d.colorModeData = palette768();
        const QByteArray expected(c.line);
        // Starts again from d for each variant, because the layer section has to be built for the
        // version that withVariant() has just set.
        for (const char *variant : { "raw", "rle", "psb" }) {
            PsdDocument v = withVariant(d, variant);
            if (c.layerCount != 0)
                v.layerSection = layerSectionWithCount(v.version == 2, c.layerCount);
            QTest::addRow("%s %s", c.name, variant) << writePsd(v) << c.format << expected;
        }
    }
}

// The format is compared before the bytes, since the same hex text means different pixels in
// another format.
void PsdTest::decodes()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QImage::Format, format);
    QFETCH(QByteArray, line);

    const QImage image = readImage(bytes, "psd");
    QVERIFY(!image.isNull());
    QCOMPARE(image.format(), format);
    // Two hex digits make one byte, hence the division by two.
    QCOMPARE(firstLine(image, int(line.size() / 2)), line);
}

// "valid" says whether the header yields a size, "supported" whether the probe accepts the
// document. They are separate because a well-formed header can describe a picture that the handler
// does not decode. A message is given for the rows whose header is refused.
void PsdTest::header_data()
{
    QTest::addColumn<quint16>("version");
    QTest::addColumn<quint16>("channels");
    QTest::addColumn<quint32>("width");
    QTest::addColumn<quint32>("height");
    QTest::addColumn<quint16>("depth");
    QTest::addColumn<quint16>("mode");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<bool>("supported");
    QTest::addColumn<QString>("message");

    QTest::newRow("classic") << quint16(1) << quint16(3) << 4u << 3u << quint16(8) << quint16(3)
                             << true << true << "";
    QTest::newRow("large") << quint16(2) << quint16(3) << 4u << 3u << quint16(8) << quint16(3)
                           << true << true << "";
    QTest::newRow("version 3") << quint16(3) << quint16(3) << 4u << 3u << quint16(8) << quint16(3)
                               << false << false << "PSD header: invalid version 3";
    QTest::newRow("depth 4") << quint16(1) << quint16(3) << 4u << 3u << quint16(4) << quint16(3)
                             << false << false << "PSD header: invalid depth 4";
    QTest::newRow("mode 5") << quint16(1) << quint16(3) << 4u << 3u << quint16(8) << quint16(5)
                            << false << false << "PSD header: invalid color mode 5";
    QTest::newRow("mode 10") << quint16(1) << quint16(3) << 4u << 3u << quint16(8) << quint16(10)
                             << false << false << "PSD header: invalid color mode 10";
    // The channel limit from both sides: 57 passes here and 58 fails in the next row.
    QTest::newRow("57 channels") << quint16(1) << quint16(57) << 4u << 3u << quint16(8)
                                 << quint16(3) << true << true << "";
    QTest::newRow("58 channels") << quint16(1) << quint16(58) << 4u << 3u << quint16(8)
                                 << quint16(3) << false << false
                                 << "PSD header: invalid number of channels 58";
    QTest::newRow("no channels") << quint16(1) << quint16(0) << 4u << 3u << quint16(8) << quint16(3)
                                 << false << false << "PSD header: invalid number of channels 0";
    // The size limit applies to each side by itself: 300000 on both passes, even in a version 1
    // document, while 300001 on either axis is refused whatever the other one is.
    QTest::newRow("300000 square") << quint16(1) << quint16(3) << 300000u << 300000u << quint16(8)
                                   << quint16(3) << true << true << "";
    QTest::newRow("too wide") << quint16(1) << quint16(3) << 300001u << 5u << quint16(8)
                              << quint16(3) << false << false
                              << "PSD header: invalid image size 300001 x 5";
    QTest::newRow("too high") << quint16(1) << quint16(3) << 5u << 300001u << quint16(8)
                              << quint16(3) << false << false
                              << "PSD header: invalid image size 5 x 300001";
    // The header is sound, so the size is reported, but two channels are too few to make a colour
    // picture from this mode. The probe and the read both refuse it, and no message is expected.
    QTest::newRow("multichannel 2") << quint16(1) << quint16(2) << 4u << 3u << quint16(8)
                                    << quint16(7) << true << false << "";
}

// Asks one handler three things in turn: whether it can read, the size, and the picture. A refused
// header is parsed anew for each question and logs its message each time, so the message is
// registered before all three.
void PsdTest::header()
{
    QFETCH(quint16, version);
    QFETCH(quint16, channels);
    QFETCH(quint32, width);
    QFETCH(quint32, height);
    QFETCH(quint16, depth);
    QFETCH(quint16, mode);
    QFETCH(bool, valid);
    QFETCH(bool, supported);
    QFETCH(QString, message);

    PsdDocument d;
    d.version = version;
    d.channels = channels;
    d.width = width;
    d.height = height;
    d.depth = depth;
    d.mode = mode;
    // The rows are left empty because the questions below are answered from the header. That keeps
    // the 300000 x 300000 case small.
    const QByteArray bytes = writePsd(d);

    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    auto handler = handlerFor(&buffer);
    if (!message.isEmpty())
        QTest::ignoreMessage(QtDebugMsg, qPrintable(message));
    QCOMPARE(handler->canRead(), supported);
    // Probing has to put the device back where it was, or a later read would start in the middle
    // of the header.
    QCOMPARE(buffer.pos(), 0);
    if (!message.isEmpty())
        QTest::ignoreMessage(QtDebugMsg, qPrintable(message));
    const QVariant size = handler->option(QImageIOHandler::Size);
    QCOMPARE(size.isValid(), valid);
    if (valid)
        QCOMPARE(size.toSize(), QSize(int(width), int(height)));
    QCOMPARE(buffer.pos(), 0);
    // The picture is read only in the failing cases. A refused header logs its message a third
    // time, while a valid but unsupported one is expected to fail without a registered message.
    if (!valid) {
        QTest::ignoreMessage(QtDebugMsg, qPrintable(message));
        QImage image;
        QVERIFY(!handler->read(&image));
    } else if (!supported) {
        QImage image;
        QVERIFY(!handler->read(&image));
    }
}

// The accepted rows are those whose channels can be filled one after another in file order. The
// others combine several channels into a pixel and so need rows from different places in the file
// at the same time, which a pipe cannot deliver.
void PsdTest::sequentialProbe_data()
{
    QTest::addColumn<quint16>("mode");
    QTest::addColumn<quint16>("channels");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("rgb 3 channels") << quint16(3) << quint16(3) << true;
    QTest::newRow("rgb 4 channels") << quint16(3) << quint16(4) << false;
    QTest::newRow("grayscale 2 channels") << quint16(1) << quint16(2) << true;
    QTest::newRow("cmyk") << quint16(4) << quint16(4) << false;
    QTest::newRow("multichannel") << quint16(7) << quint16(3) << false;
    QTest::newRow("lab") << quint16(9) << quint16(3) << false;
}

void PsdTest::sequentialProbe()
{
    QFETCH(quint16, mode);
    QFETCH(quint16, channels);
    QFETCH(bool, accepted);

    // Gives as many identical channels as the row asks for, each with the samples 255 and 0, so
    // the document is 2 x 1 whatever the mode.
    Samples samples(channels, QList<double>{ 255, 0 });
    PsdDocument d = document(mode, 8, samples);
    d.compression = 1;
    const QByteArray bytes = writePsd(d);
    SequentialDevice sequential(bytes);
    auto handler = handlerFor(&sequential);
    QCOMPARE(handler->canRead(), accepted);
    QImage image;
    if (accepted) {
        QVERIFY(handler->read(&image));
        QCOMPARE(image.size(), QSize(2, 1));
    } else if (mode != 3) {
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression("Cannot call seek on a sequential device"));
        QTest::ignoreMessage(QtDebugMsg, "Error while seeking the stream of channel 0 line 0");
        QVERIFY(!handler->read(&image));
        QVERIFY(image.isNull());
    }
}

void PsdTest::packBits_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<QList<QByteArray>>("storedRows");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QByteArray>("pixels");

    using Rows = QList<QByteArray>;
    // Shortens the rows below. A header byte n from 0 to 127 announces n + 1 literal bytes, and a
    // negative n from -1 to -127 repeats the next byte 1 - n times.
    const auto hex = [](const char *text) { return QByteArray::fromHex(text); };
    // fe is -2, so 2a is written three times.
    QTest::newRow("repeat") << 3 << Rows{ hex("fe2a") } << true << hex("2a2a2a");
    QTest::newRow("literal") << 3 << Rows{ hex("02010203") } << true << hex("010203");
    // 80 is -128, which does nothing and has no data byte; decoding goes on with fe 2a.
    QTest::newRow("no-op header skipped") << 3 << Rows{ hex("80fe2a") } << true << hex("2a2a2a");
    // 05 announces six bytes and only two are stored. The row of eight has room for the run, so
    // the missing input is what makes the read fail.
    QTest::newRow("literal short of input") << 8 << Rows{ hex("050102") } << false << QByteArray();
    QTest::newRow("literal longer than the row")
            << 4 << Rows{ hex("050102") } << true << hex("00000000");
    // fd asks for four copies in a row of two. The run is dropped as a whole instead of being cut
    // to fit, and the row stays zero.
    QTest::newRow("repeat longer than the row") << 2 << Rows{ hex("fd07") } << true << hex("0000");
    // 00 09 writes one literal byte. The ff after it is a repeat header without its value; it ends
    // the row without an error, and the rest stays zero.
    QTest::newRow("repeat header at the end")
            << 3 << Rows{ hex("0009ff") } << true << hex("090000");
    QTest::newRow("short row keeps the previous row")
            << 3 << Rows{ hex("02010203"), hex("0009") } << true << hex("010203090203");
    // No stored bytes at all is still an accepted row. As there is no row before it, both pixels
    // are 0.
    QTest::newRow("empty row") << 2 << Rows{ QByteArray() } << true << hex("0000");
}

// Uses one grey 8-bit channel, so a decoded byte is a pixel and the output of the unpacker can be
// compared directly.
void PsdTest::packBits()
{
    QFETCH(int, width);
    QFETCH(QList<QByteArray>, storedRows);
    QFETCH(bool, accepted);
    QFETCH(QByteArray, pixels);

    PsdDocument d;
    d.mode = 1;
    d.channels = 1;
    d.width = quint32(width);
    d.height = quint32(storedRows.size());
    d.compression = 1;
    // The stored rows go into the file as they stand, which is what allows malformed data. The
    // height follows from their number, while the width is given apart from them so that rows can
    // be too long or too short for it.
    d.storedRows = storedRows;
    // Both versions are tried because the table of packed row lengths has 2-byte entries in a
    // classic document and 4-byte entries in a large one.
    for (const bool large : { false, true }) {
        d.version = large ? 2 : 1;
        if (!accepted)
            QTest::ignoreMessage(QtDebugMsg, "Error while reading the stream of channel 0 line 0");
        QImage image;
        QCOMPARE(readDirect(writePsd(d), &image), accepted);
        if (!accepted)
            continue;
        QByteArray decoded;
        // Takes just the pixels of each line, since QImage pads scan lines to a multiple of four
        // bytes.
        for (int y = 0; y < image.height(); ++y)
            decoded += QByteArray(reinterpret_cast<const char *>(image.constScanLine(y)), width);
        QCOMPARE(decoded.toHex(), pixels.toHex());
    }
}

// Lists what makes the fourth channel of an RGB document transparency: no layer section at all, a
// negative layer count, or one of three block keys. The rows run for both versions, as the lengths
// inside the section differ in width.
void PsdTest::mergedAlpha_data()
{
    QTest::addColumn<quint16>("version");
    QTest::addColumn<QByteArray>("layerSection");
    QTest::addColumn<bool>("alpha");

    for (const quint16 version : { quint16(1), quint16(2) }) {
        const bool large = version == 2;
        const auto section = [&](qint16 count, const QByteArray &extra) {
            return layerSectionWithCount(large, count, extra);
        };
        const char *v = large ? "psb" : "psd";
        QTest::addRow("%s no layer section", v) << version << QByteArray() << true;
        QTest::addRow("%s positive layer count", v) << version << section(1, {}) << false;
        QTest::addRow("%s negative layer count", v) << version << section(-1, {}) << true;
        // A section that is present but holds no layers is not the same as a missing one: here the
        // fourth channel is not transparency.
        QTest::addRow("%s no layers, empty mask", v)
                << version << (sectionLength(large, 0) + bigEndian32(0)) << false;
        // These keys win over a positive layer count, which by itself would mean no transparency.
        for (const char *key : { "Mt16", "Mt32", "Mtrn" }) {
            QTest::addRow("%s %s block", v, key)
                    << version << section(1, extraInfoBlock(key, "abcd")) << true;
            // The key comes second, so the search has to step over the first block by its stored
            // length to find it. The second block is empty, which shows that its presence counts
            // and not its content.
            QTest::addRow("%s %s after another block", v, key)
                    << version << section(1, extraInfoBlock("Lr16", "xy") + extraInfoBlock(key, {}))
                    << true;
        }
        // 8B64 is accepted as a block signature beside 8BIM.
        QTest::addRow("%s 8B64 block", v)
                << version << section(1, extraInfoBlock("Mt16", "ab", "8B64")) << true;
        QTest::addRow("%s other block", v)
                << version << section(1, extraInfoBlock("Lr16", "ab")) << false;
        // The key would match, but the signature in front of it is wrong, so the block does not
        // count and the positive layer count decides.
        QTest::addRow("%s bad block signature", v)
                << version << section(1, QByteArray("XXXXMtrn") + bigEndian32(0)) << false;
    }
}

void PsdTest::mergedAlpha()
{
    QFETCH(quint16, version);
    QFETCH(QByteArray, layerSection);
    QFETCH(bool, alpha);

    // One pixel that tells the two readings apart. As transparency, alpha 128 takes 127 off each
    // colour: 255 becomes 128 and 127 becomes 0, giving 80 00 00 80. As an ordinary channel it is
    // ignored and the colours stay ff 7f 7f.
    PsdDocument d = document(3, 8, { { 255 }, { 127 }, { 127 }, { 128 } });
    d.version = version;
    d.layerSection = layerSection;
    const QImage image = readDirect(writePsd(d));
    QCOMPARE(image.format(), alpha ? QImage::Format_RGBA8888_Premultiplied : QImage::Format_RGB888);
    QCOMPARE(firstLine(image, alpha ? 4 : 3), QByteArray(alpha ? "80000080" : "ff7f7f"));
}

// Covers the colour table together with resource 1047, which names the transparent entry.
void PsdTest::palette()
{
    PsdDocument d = document(2, 8, { { 5, 6 } });
    d.colorModeData = palette768();
    d.resources = resourceBlock(1047, bigEndian16(5));
    const QImage image = readDirect(writePsd(d));
    QCOMPARE(image.format(), QImage::Format_Indexed8);
    QCOMPARE(image.colorCount(), 256);
    // The transparent entry loses its alpha and keeps its colour: index 5 is (5, 250, 2) with
    // alpha 0, while its neighbour 6 stays opaque.
    QCOMPARE(image.color(5), qRgba(5, 250, 2, 0));
    QCOMPARE(image.color(6), qRgb(6, 249, 3));
    QCOMPARE(image.color(255), qRgb(255, 0, 127));
    QCOMPARE(image.pixel(1, 0), qRgb(6, 249, 3));

    // Any mode takes the palette; a transparent entry leaves the samples as they are.
    PsdDocument bitmap = document(0, 1, { { 1, 0, 1, 1, 0, 0, 0, 0 } });
    bitmap.colorModeData = palette768();
    bitmap.resources = resourceBlock(1047, bigEndian16(0));
    const QImage mono = readDirect(writePsd(bitmap));
    QCOMPARE(mono.format(), QImage::Format_Mono);
    // The samples 1011 0000 are b0 in the file and 4f once inverted. The transparent entry changes
    // the table, not the bits.
    QCOMPARE(firstLine(mono, 1), QByteArray("4f"));
    QCOMPARE(qAlpha(mono.color(0)), 0);
    PsdDocument rgb = document(3, 8, { { 1, 2 }, { 3, 4 }, { 5, 6 } });
    rgb.colorModeData = palette768();
    rgb.resources = resourceBlock(1047, bigEndian16(0));
    const QImage opaqueRgb = readDirect(writePsd(rgb));
    // An RGB picture has no use for the transparent index: it stays an opaque format, and its
    // samples are merely interleaved.
    QCOMPARE(opaqueRgb.format(), QImage::Format_RGB888);
    QCOMPARE(firstLine(opaqueRgb, 6), QByteArray("010305020406"));

    // An index beyond the table, or a resource too short to hold one, changes nothing.
    for (const QByteArray &index : { bigEndian16(256), QByteArray(1, '\5') }) {
        // The resource is replaced, not added to, so no valid index from the earlier part of the
        // test is left in the document.
        d.resources = resourceBlock(1047, index);
        const QImage opaque = readDirect(writePsd(d));
        QVERIFY(!opaque.isNull());
        for (const QRgb color : opaque.colorTable())
            QCOMPARE(qAlpha(color), 255);
    }
}

// Runs through the resources that end up as properties of the image: resolution, colour profile
// and XMP text.
void PsdTest::resources()
{
    PsdDocument d = document(3, 8, { { 1 }, { 2 }, { 3 } });
    const QByteArray icc = QColorSpace(QColorSpace::DisplayP3).iccProfile();
    // The resolution occurs twice and the later one counts: 96 dpi comes first, 72 dpi last. Block
    // 1000 has a name and three data bytes, so the reader must skip the padding correctly to find
    // the blocks behind it. The profile carries the signature MeSa, which is accepted like 8BIM.
    // In 1057 the fifth byte is 1, which says that a merged picture is present.
    d.resources = resourceBlock(1005, resolution(0x00600000)) + resourceBlock(1000, "odd", "name")
            + resourceBlock(1039, icc, "", "MeSa") + resourceBlock(1060, "<x:xmpmeta/>")
            + resourceBlock(1005, resolution(0x00480000))
            + resourceBlock(1057, QByteArray::fromHex("0000000101"));
    const QImage image = readDirect(writePsd(d));
    QVERIFY(!image.isNull());
    // 72 dpi is 72 * 1000 / 25.4 = 2834.6 dots per metre, cut to 2834 and not rounded up.
    QCOMPARE(image.dotsPerMeterX(), 2834);
    QCOMPARE(image.dotsPerMeterY(), 2834);
    QCOMPARE(image.colorSpace(), QColorSpace(QColorSpace::DisplayP3));
    QCOMPARE(image.text("XML:com.adobe.xmp"), QStringLiteral("<x:xmpmeta/>"));
    // The document has no colour mode data, so no duotone text may appear.
    QVERIFY(image.text("PSDDuotoneOptions").isEmpty());

    // A fractional resolution, an unusable profile, and Lab documents always in sRGB.
    d.resources =
            resourceBlock(1005, resolution(0x012C8000)) + resourceBlock(1039, "not a profile");
    // The warning comes from QColorSpace, which rejects the data. The picture is still read, just
    // without a colour space.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("fromIccProfile"));
    const QImage fractional = readDirect(writePsd(d));
    // Half a dpi must survive: 300.5 gives 11830 dots per metre, while 300 would give 11811.
    QCOMPARE(fractional.dotsPerMeterX(), int(300.5 * 1000 / 25.4));
    QVERIFY(!fractional.colorSpace().isValid());
    PsdDocument lab = document(9, 8, { { 0 }, { 128 }, { 128 } });
    lab.resources = resourceBlock(1039, icc);
    // Lab samples are converted to sRGB, so attaching the Display P3 profile of the document would
    // describe the pixels wrongly.
    QCOMPARE(readDirect(writePsd(lab)).colorSpace(), QColorSpace(QColorSpace::SRgb));

    // A grey profile: grey documents are read in a grey format, which keeps
    // its Gray colour space (Qt 6.8 and later); a bitmap document, read as
    // mono, which refuses it, gets the profile's RGB equivalent. Either way
    // a valid space with the profile's curve on every Qt.
    const QColorSpace grey = QColorSpace::fromIccProfile(greyIccProfile());
    // A grey document with one channel, one with an extra channel, and a bitmap. The list elements
    // are const here, so the profile is added to a copy.
    for (const PsdDocument &greyDocument :
         { document(1, 8, { { 128 } }), document(1, 8, { { 128 }, { 200 } }),
           document(0, 1, { { 1, 0, 1 } }) }) {
        PsdDocument withProfile = greyDocument;
        withProfile.resources = resourceBlock(1039, greyIccProfile());
        const QImage greyImage = readDirect(writePsd(withProfile));
        QVERIFY(!greyImage.isNull());
        QVERIFY(greyImage.colorSpace().isValid());
        // Compares the curve and not the whole colour space, because the space may be Gray or RGB
        // depending on the image format.
        QCOMPARE(greyImage.colorSpace().transferFunction(), grey.transferFunction());
        QCOMPARE(greyImage.colorSpace().gamma(), grey.gamma());
    }
}

void PsdTest::resourceErrors_data()
{
    QTest::addColumn<QByteArray>("resources");
    QTest::addColumn<QString>("message");

    // The block is well formed apart from its signature, so that check alone can refuse it.
    QByteArray badSignature = resourceBlock(1005, "ab", "", "8BPS");
    QByteArray cut = resourceBlock(1060, QByteArray(40, 'x'));
    // The length field still says 40 bytes, but only 10 of them are left.
    cut.chop(30);
    QTest::newRow("bad signature") << badSignature << "Invalid Image Resource Block Signature!";
    QTest::newRow("block past the end") << cut << "Image Resource Block Read Error!";
    // Spelled out by hand: signature, resource number, empty name and a length of 0xfffffff0 with
    // no data behind it. The length must not wrap or turn negative when it is added to a position.
    QTest::newRow("huge block") << (QByteArray("8BIM") + QByteArray::fromHex("03f40000fffffff0"))
                                << "Image Resource Block Read Error!";
}

// Two messages are expected per read, first the precise cause and then the section that failed.
void PsdTest::resourceErrors()
{
    QFETCH(QByteArray, resources);
    QFETCH(QString, message);

    PsdDocument d = document(3, 8, { { 1 }, { 2 }, { 3 } });
    d.resources = resources;
    QByteArray bytes = writePsd(d);
    if (message.contains("Read Error")) {
        // The block claims more than the document holds: cut it where the block ends.
        const int sectionStart = 26 + 4;
        // 26 bytes of header, 4 for the length of the empty colour mode data, 4 for the length of
        // the resource section, then the blocks. Without the cut, the block that claims too much
        // could take its missing bytes from the sections that follow. The row with the bad
        // signature needs no cut.
        bytes.truncate(sectionStart + 4 + resources.size());
    }
    // Both kinds of device must give the same two messages and leave the image null.
    for (const bool sequential : { false, true }) {
        QTest::ignoreMessage(QtDebugMsg, qPrintable(message));
        QTest::ignoreMessage(QtDebugMsg, "Error while reading Image Resources Section");
        QImage image;
        if (sequential) {
            SequentialDevice buffer(bytes);
            QVERIFY(!handlerFor(&buffer)->read(&image));
        } else {
            QVERIFY(!readDirect(bytes, &image));
        }
        QVERIFY(image.isNull());
    }
}

// The size of the section decides what becomes of it: 768 bytes are a colour table, and the ten
// bytes used first are kept as text.
void PsdTest::colorModeData()
{
    PsdDocument d = document(8, 8, { { 1, 2 } });
    d.colorModeData = QByteArray::fromHex("00010203040506070809");
    const QImage duotone = readDirect(writePsd(d));
    QCOMPARE(duotone.format(), QImage::Format_Grayscale8);
    // The bytes are stored as hex digits, so binary data passes through a text field unchanged.
    QCOMPARE(duotone.text("PSDDuotoneOptions"), QStringLiteral("00010203040506070809"));

    // A 768-byte section is a palette in any mode and no text.
    d.colorModeData = palette768();
    const QImage gray = readDirect(writePsd(d));
    QCOMPARE(gray.colorCount(), 256);
    QVERIFY(gray.text("PSDDuotoneOptions").isEmpty());
}

// Each row pairs a document with the one message its failure logs, including the level: most
// failures are debug messages, while unsupported combinations and impossible sizes are warnings.
void PsdTest::failures_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QtMsgType>("level");
    QTest::addColumn<QString>("message");

    PsdDocument rgb = document(3, 8, { { 1, 2 }, { 3, 4 }, { 5, 6 } });
    PsdDocument zip = rgb;
    zip.compression = 2;
    QTest::newRow("zip") << writePsd(zip) << QtDebugMsg << "Unknown compression type";

    // Mode and depth are both valid by themselves; it is the combination that cannot be decoded.
    // The same holds for the indexed 16-bit and bitmap 8-bit rows.
    PsdDocument cmyk32 = document(4, 32, { { 1 }, { 1 }, { 1 }, { 1 } });
    QTest::newRow("cmyk 32")
            << writePsd(cmyk32) << QtWarningMsg
            << "Unsupported image format. color_mode: 4 depth: 32 channel_count: 4";
    PsdDocument indexed16 = document(2, 16, { { 1 } });
    QTest::newRow("indexed 16")
            << writePsd(indexed16) << QtWarningMsg
            << "Unsupported image format. color_mode: 2 depth: 16 channel_count: 1";
    PsdDocument bitmap8 = document(0, 8, { { 1 } });
    QTest::newRow("bitmap 8")
            << writePsd(bitmap8) << QtWarningMsg
            << "Unsupported image format. color_mode: 0 depth: 8 channel_count: 1";

    PsdDocument empty = rgb;
    empty.width = 0;
    // The rows were made for a width of 2, so they are removed along with it.
    empty.rows.clear();
    QTest::newRow("zero width") << writePsd(empty) << QtWarningMsg
                                << "Failed to allocate image, invalid dimensions? QSize(0, 1)";

    QByteArray truncated = writePsd(rgb);
    truncated.chop(1);
    QTest::newRow("raw row cut") << truncated << QtDebugMsg
                                 << "Error while reading the stream of channel 2 line 0";
    PsdDocument packed = rgb;
    packed.compression = 1;
    truncated = writePsd(packed);
    truncated.chop(1);
    QTest::newRow("packed row cut")
            << truncated << QtDebugMsg << "Error while reading the stream of channel 2 line 0";
    // Four channels put the last byte in channel 3, which checks that the message names the right
    // channel in a mode that converts its pixels too.
    PsdDocument cmyk = document(4, 8, { { 1 }, { 2 }, { 3 }, { 4 } });
    truncated = writePsd(cmyk);
    truncated.chop(1);
    QTest::newRow("cmyk row cut") << truncated << QtDebugMsg
                                  << "Error while reading the stream of channel 3 line 0";

    PsdDocument noMerged = rgb;
    // The fifth byte of resource 1057 is 0 here, which says that the file holds no merged picture.
    // The rows are in the document all the same, so the flag alone makes the read fail.
    noMerged.resources = resourceBlock(1057, QByteArray::fromHex("0000000100"));
    QTest::newRow("no merged data") << writePsd(noMerged) << QtDebugMsg << "No merged data found";
    // Four bytes end just before that flag, and the missing flag counts as no merged picture.
    noMerged.resources = resourceBlock(1057, QByteArray::fromHex("00000001"));
    QTest::newRow("short version info")
            << writePsd(noMerged) << QtDebugMsg << "No merged data found";
}

// Starts from a red pixel instead of a null image, so that the test also proves that a failed read
// leaves the caller's image alone.
void PsdTest::failures()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QtMsgType, level);
    QFETCH(QString, message);

    QTest::ignoreMessage(level, qPrintable(message));
    QImage image(1, 1, QImage::Format_RGB32);
    image.fill(Qt::red);
    QVERIFY(!readDirect(bytes, &image));
    QCOMPARE(image.size(), QSize(1, 1));
    QCOMPARE(image.pixel(0, 0), qRgb(255, 0, 0));
}

// Lab needs three channels and CMYK at least three, but the documents built from these rows have
// two. The read does not fail: it reports the problem and gives black pixels.
void PsdTest::invalidChannelCount_data()
{
    QTest::addColumn<quint16>("mode");
    QTest::addColumn<QString>("message");

    QTest::newRow("cmyk") << quint16(4) << "cmykToRgb: image is not a valid CMY/CMYK!";
    QTest::newRow("lab") << quint16(9) << "labToRgb: image is not a valid LAB!";
}

void PsdTest::invalidChannelCount()
{
    QFETCH(quint16, mode);
    QFETCH(QString, message);

    PsdDocument d = document(mode, 8, { { 200, 100 }, { 50, 20 } });
    // document() makes a single row, so after changing the height the rows are built again to
    // match it. The samples are 77 throughout, which means that black in the result cannot have
    // come from the file.
    d.height = 2;
    d.rows = channelRows(d, [](int, int, int) { return 77; });
    // Registered twice to match the two rows of the picture.
    QTest::ignoreMessage(QtDebugMsg, qPrintable(message));
    QTest::ignoreMessage(QtDebugMsg, qPrintable(message));
    const QImage image = readDirect(writePsd(d));
    QCOMPARE(image.format(), QImage::Format_RGB888);
    QCOMPARE(firstLine(image, 6), QByteArray("000000000000"));
}

// Checks what the handler answers without decoding: which options it offers, the size, and the
// format name.
void PsdTest::sizeOption()
{
    PsdDocument d = document(3, 8, { { 1, 2, 3 }, { 1, 2, 3 }, { 1, 2, 3 } });
    const QByteArray bytes = writePsd(d);
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    auto handler = handlerFor(&buffer);
    QVERIFY(handler->supportsOption(QImageIOHandler::Size));
    QVERIFY(!handler->supportsOption(QImageIOHandler::ImageFormat));
    QVERIFY(!handler->option(QImageIOHandler::ImageFormat).isValid());
    QCOMPARE(handler->option(QImageIOHandler::Size).toSize(), QSize(3, 1));
    QCOMPARE(buffer.pos(), 0);
    // Once known, the size no longer needs the device.
    buffer.seek(10);
    // A header read from offset 10 would not be recognised, so a correct size here must come from
    // the earlier answer.
    QCOMPARE(handler->option(QImageIOHandler::Size).toSize(), QSize(3, 1));

    QBuffer shortBuffer;
    // 20 bytes are fewer than the 26 of a header, so there is no size to report.
    shortBuffer.setData(bytes.left(20));
    shortBuffer.open(QIODevice::ReadOnly);
    QVERIFY(!handlerFor(&shortBuffer)->option(QImageIOHandler::Size).isValid());

    // A "psb" reader reports the "psd" key once the probe has accepted the document.
    d.version = 2;
    QBuffer large;
    large.setData(writePsd(d));
    large.open(QIODevice::ReadOnly);
    auto psb = createHandler("psd", &large, "psb");
    QVERIFY(psb->canRead());
    QCOMPARE(psb->format(), QByteArray("psd"));

    // The warning is logged by canRead() below, which must return false instead of using the null
    // device.
    QTest::ignoreMessage(QtWarningMsg, "PSDHandler::canRead() called with no device");
    auto noDevice = createHandler("psd", nullptr, "psd");
    QVERIFY(!noDevice->canRead());
}

// Overwrites length fields at fixed offsets. With no colour mode data and no resources, the colour
// length sits at 26, the resource length at 30 and the layer length at 34, where it takes 4 bytes
// in a classic and 8 in a large document. Adding either kind of data to this document would move
// the offsets.
void PsdTest::lengthsPastTheEnd_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("message");

    PsdDocument d = document(3, 8, { { 1 }, { 2 }, { 3 } });
    const QByteArray valid = writePsd(d);
    // The file ends straight after the length, which promises about 2 GB.
    QByteArray hugeColorData = valid.left(26) + bigEndian32(0x7FFFFFF0);
    QTest::newRow("colour mode data")
            << hugeColorData << "Error while skipping Color Mode Data section";
    // As a signed 32-bit number this is -16, so a reader that adds it to its position would go
    // backwards. The rest of the document is kept, leaving the length as the only fault.
    QByteArray negativeColorData = valid.left(26) + bigEndian32(0xFFFFFFF0) + valid.mid(30);
    QTest::newRow("negative colour mode data")
            << negativeColorData << "Error while skipping Color Mode Data section";
    QByteArray hugeLayers = valid.left(34) + bigEndian32(0xFFFFFFF0) + valid.mid(38);
    QTest::newRow("layer section") << hugeLayers << "Error while skipping Layer and Mask section";
    d.version = 2;
    const QByteArray large = writePsd(d);
    // The 8-byte form of the same trap: -16 when taken as signed 64-bit.
    QByteArray negativeLayers =
            large.left(34) + QByteArray::fromHex("fffffffffffffff0") + large.mid(42);
    QTest::newRow("negative large layer section")
            << negativeLayers << "Error while skipping Layer and Mask section";
    // Positive and about 17.6 TB, so a test for negative values alone does not catch it.
    QByteArray hugeLargeLayers =
            large.left(34) + QByteArray::fromHex("00000fffffffffff") + large.mid(42);
    QTest::newRow("huge large layer section")
            << hugeLargeLayers << "Error while skipping Layer and Mask section";
}

// The document is read from a random-access buffer and then as a stream. The message is registered
// before each read, because both have to report it.
void PsdTest::lengthsPastTheEnd()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, message);

    QTest::ignoreMessage(QtDebugMsg, qPrintable(message));
    QImage image;
    QVERIFY(!readDirect(bytes, &image));
    QTest::ignoreMessage(QtDebugMsg, qPrintable(message));
    SequentialDevice sequential(bytes);
    QVERIFY(!handlerFor(&sequential)->read(&image));
    QVERIFY(image.isNull());
}

// The tolerance is the largest difference allowed in a colour byte. It is 0 where samples are
// copied unchanged and 1 where CMYK is converted or transparency is involved, since those
// calculations round.
void PsdTest::realFiles_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QImage::Format>("format");
    QTest::addColumn<int>("tolerance");

    QTest::newRow("im rgb8 rle") << "im-rgb8-rle.psd"
                                 << "source-rgb.png" << QImage::Format_RGB888 << 0;
    QTest::newRow("im rgb8 raw") << "im-rgb8-raw.psd"
                                 << "source-rgb.png" << QImage::Format_RGB888 << 0;
    QTest::newRow("im rgb8 psb") << "im-rgb8-rle.psb"
                                 << "source-rgb.png" << QImage::Format_RGB888 << 0;
    QTest::newRow("im rgb16 rle") << "im-rgb16-rle.psd"
                                  << "source-rgb16.png" << QImage::Format_RGBX64 << 0;
    // ImageMagick stores the colours of partly transparent pixels without
    // Photoshop's white matte, so its document has only opaque and clear pixels
    // (clear black ones keep one level from taking the matte off).
    QTest::newRow("im rgba8 rle") << "im-rgba8-binary-rle.psd"
                                  << "source-rgba-binary.png"
                                  << QImage::Format_RGBA8888_Premultiplied << 1;
    QTest::newRow("im cmyk8 rle") << "im-cmyk8-rle.psd"
                                  << "source-rgb.png" << QImage::Format_RGB888 << 1;
    QTest::newRow("im gray8 raw") << "im-gray8-raw.psd"
                                  << "source-gray.png" << QImage::Format_Grayscale8 << 0;
    QTest::newRow("gimp rgb8 rle") << "gimp-rgb8-rle.psd"
                                   << "source-rgb.png" << QImage::Format_RGB888 << 0;
    QTest::newRow("gimp rgba8 rle")
            << "gimp-rgba8-rle.psd"
            << "source-rgba.png" << QImage::Format_RGBA8888_Premultiplied << 1;
    QTest::newRow("gimp gray8 raw") << "gimp-gray8-raw.psd"
                                    << "source-gray.png" << QImage::Format_Grayscale8 << 0;
}

// Compares a picture written by another program with the PNG it was made from.
void PsdTest::realFiles()
{
    QFETCH(QString, file);
    QFETCH(QString, source);
    QFETCH(QImage::Format, format);
    QFETCH(int, tolerance);

    const QImage expected(fixturePath("psd/data/" + source));
    QVERIFY(!expected.isNull());
    const QByteArray bytes = readFixture("psd/data/" + file);
    QString error;
    // No format name is given, so the document has to be recognised without that hint, for .psd
    // and .psb alike.
    const QImage image = readImage(bytes, "", &error);
    QVERIFY2(!image.isNull(), qPrintable(error));
    QCOMPARE(image.format(), format);
    // Has to come before the comparisons below, which walk both images using the size of one.
    QCOMPARE(image.size(), expected.size());
    // Loading by file name has to give the same image as loading from memory.
    QCOMPARE(QImage(fixturePath("psd/data/" + file)), image);
    // Eight bytes per pixel are compared exactly, whatever the tolerance. The reference is
    // converted to RGBX64, so this suits opaque 16-bit pictures; one with transparency would need
    // another format here.
    if (image.depth() == 64) {
        // Compare the full 16 bits.
        const QImage wide = expected.convertToFormat(QImage::Format_RGBX64);
        for (int y = 0; y < image.height(); ++y)
            QCOMPARE(QByteArray(reinterpret_cast<const char *>(image.constScanLine(y)),
                                image.width() * 8),
                     QByteArray(reinterpret_cast<const char *>(wide.constScanLine(y)),
                                image.width() * 8));
    }
    // Premultiplied pixels are compared premultiplied: unpremultiplying a
    // faint pixel magnifies its rounding.
    const int difference = image.hasAlphaChannel() ? premultipliedDifference(image, expected)
                                                   : maxChannelDifference(image, expected);
    QVERIFY2(difference <= tolerance, qPrintable(QString::number(difference)));
}

// Real files supply the usual structure, and the last row adds what they may lack: Lab with a
// fourth channel, an extra layer block, a resolution and a transparent index. Its layer section is
// written in the classic form, matching the default version of the document.
void PsdTest::damaged_data()
{
    QTest::addColumn<QByteArray>("bytes");

    for (const char *file :
         { "im-rgb8-rle.psd", "im-rgb16-rle.psd", "im-rgba8-binary-rle.psd", "im-cmyk8-rle.psd",
           "im-rgb8-rle.psb", "gimp-rgba8-rle.psd", "gimp-gray8-raw.psd" })
        QTest::newRow(file) << readFixture(QStringLiteral("psd/data/") + file);
    PsdDocument lab = document(9, 16, { { 1, 2 }, { 3, 4 }, { 5, 6 }, { 7, 8 } });
    lab.layerSection = layerSectionWithCount(false, -1, extraInfoBlock("Mtrn", "ab"));
    lab.resources =
            resourceBlock(1005, resolution(0x00480000)) + resourceBlock(1047, bigEndian16(1));
    lab.compression = 1;
    QTest::newRow("lab16 with layers") << writePsd(lab);
}

// Cuts and flips bytes: every damaged document must fail or decode, cleanly.
void PsdTest::damaged()
{
    QFETCH(QByteArray, bytes);

    // The undamaged document must decode first, otherwise the damaged ones would fail early and
    // exercise very little.
    QVERIFY(!readDirect(bytes).isNull());
    const QuietMessages quiet;
    // Keeps the number of cuts in the hundreds whatever the file size: 9000 bytes are cut every 30
    // bytes, and files under 600 bytes at each length.
    const int step = std::max<int>(1, int(bytes.size() / 300));
    for (int length = 0; length < bytes.size(); length += step) {
        readDirect(bytes.left(length));
        // The same cut is also read as a stream, where the handler cannot seek. The results are
        // not looked at; getting through the loop is the test.
        SequentialDevice sequential(bytes.left(length));
        QImage image;
        handlerFor(&sequential)->read(&image);
    }
    // Damage stays within the first 400 bytes, where the header and the section lengths are found.
    // The three masks invert the whole byte, its top bit, which turns small lengths into huge or
    // negative ones, and its lowest bit, which gives values that are off by one.
    for (int offset = 0; offset < std::min<int>(int(bytes.size()), 400); ++offset) {
        for (const char flip : { char(0xFF), char(0x80), char(0x01) }) {
            QByteArray damaged = bytes;
            damaged[offset] = char(damaged[offset] ^ flip);
            readDirect(damaged);
        }
    }
}

// Builds large documents, some of them broken, for comparing reads with different thread counts.
// Inside this function the lambda named document hides the helper of that name and takes other
// arguments.
void PsdTest::threadsGiveTheSameResult_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("readable");
    // Plane by plane (no conversion): a pipe can read it too.
    QTest::addColumn<bool>("planes");

    // Odd sizes just over a megapixel, so that rows are shared out over
    // threads; runs and literals in every row.
    const auto document = [](quint16 mode, quint16 channels, quint16 depth, quint16 compression,
                             quint16 version) {
        PsdDocument d;
        d.version = version;
        d.mode = mode;
        d.channels = channels;
        d.depth = depth;
        // 1031 x 1029 is 1060899 pixels. Neither side is a multiple of a usual block or thread
        // count, so uneven shares of rows occur too.
        d.width = 1031;
        d.height = 1029;
        d.compression = compression;
        // Maps the 8-bit pattern to the full range of each depth: 255 * 257 is 65535, and 255 /
        // 255 is 1.0.
        const double scale = depth == 16 ? 257.0 : depth == 32 ? 1.0 / 255.0 : 1.0;
        d.rows = channelRows(d, [scale](int c, int x, int y) {
            // About a third of the 9-pixel spans are flat at 200 and pack as runs; elsewhere the
            // value moves by 13 per pixel and packs as literals. The pattern shifts with row and
            // channel, so a row that ends up in the wrong place changes the picture.
            const int value = (x / 9 + y / 7 + c) % 3 == 0 ? 200 : (x * 13 + y * 7 + c * 31) & 255;
            return value * scale;
        });
        return d;
    };
    // Stored rows replace the packed form of all rows, so the whole list is built before single
    // entries are damaged. The :: is needed because the test slot packBits() hides the function of
    // that name here.
    const auto packed = [](const PsdDocument &d) {
        QList<QByteArray> stored;
        for (const QByteArray &row : d.rows)
            stored.append(::packBits(row));
        return stored;
    };

    QTest::newRow("RGB 8-bit PackBits") << writePsd(document(3, 3, 8, 1, 1)) << true << true;
    QTest::newRow("RGB 16-bit raw") << writePsd(document(3, 3, 16, 0, 1)) << true << true;
    QTest::newRow("RGB 32-bit PackBits, large document")
            << writePsd(document(3, 3, 32, 1, 2)) << true << true;
    QTest::newRow("grey 8-bit PackBits") << writePsd(document(1, 1, 8, 1, 1)) << true << true;
    QTest::newRow("RGB with transparency, PackBits")
            << writePsd(document(3, 4, 8, 1, 1)) << true << false;
    QTest::newRow("CMYK 8-bit PackBits") << writePsd(document(4, 4, 8, 1, 1)) << true << false;
    QTest::newRow("CMYK with transparency, 16-bit raw")
            << writePsd(document(4, 5, 16, 0, 1)) << true << false;
    QTest::newRow("Lab 8-bit PackBits, large document")
            << writePsd(document(9, 3, 8, 1, 2)) << true << false;

    // A row that decodes short keeps the rest of the row before it.
    for (const quint16 mode : { quint16(3), quint16(4) }) {
        PsdDocument d = document(mode, mode == 3 ? 3 : 4, 8, 1, 1);
        d.storedRows = packed(d);
        d.storedRows[1029 + 700] = ::packBits(d.rows[1029 + 700].left(500));
        d.storedRows[2 * 1029 + 1028] = ::packBits(d.rows[2 * 1029 + 1028].left(3));
        QTest::newRow(mode == 3 ? "RGB, short rows" : "CMYK, short rows")
                << writePsd(d) << true << (mode == 3);
        // A literal run past its row's stored bytes fails, twice: the first
        // in file order is reported.
        d.storedRows[2 * 1029 + 900] = QByteArray("\x7f\x01\x02", 3);
        d.storedRows[1029 + 400] = QByteArray("\x7f\x01\x02", 3);
        QTest::newRow(mode == 3 ? "RGB, broken rows" : "CMYK, broken rows")
                << writePsd(d) << false << (mode == 3);
    }
    // Keeps three fifths of the file, so the data ends well before the last rows, and many rows in
    // a row have nothing to read.
    const QByteArray whole = writePsd(document(3, 3, 8, 1, 1));
    QTest::newRow("RGB PackBits cut short") << whole.left(whole.size() * 3 / 5) << false << true;
    const QByteArray converting = writePsd(document(4, 4, 8, 1, 1));
    QTest::newRow("CMYK PackBits cut short")
            << converting.left(converting.size() * 3 / 5) << false << false;
    const QByteArray raw = writePsd(document(3, 3, 16, 0, 1));
    // A 16-bit row takes 2062 bytes, so 1000 missing bytes damage just the last line of the last
    // channel.
    QTest::newRow("RGB raw cut short") << raw.left(raw.size() - 1000) << false << true;
}

// First settles whether the document can be read at all with one thread, then has the threaded
// reads compared, which also covers the documents that must fail.
void PsdTest::threadsGiveTheSameResult()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, readable);
    QFETCH(bool, planes);
    const ThreadedRead one = readWithThreads(bytes, "psd", "1", false);
    QCOMPARE(one.ok, readable);
    compareThreadedReads(bytes, "psd");
    // A pipe is read row by row in file order, the way every picture is
    // read on a random-access device when something is unusual.
    if (readable && planes) {
        // Broken documents and those that combine channels are left out, since a pipe cannot seek
        // between channels. For the rest, the stream must give the same bits as the read with one
        // thread.
        SequentialDevice pipe(bytes);
        QImage image;
        QVERIFY(handlerFor(&pipe)->read(&image));
        QVERIFY(sameBits(image, one.image));
    }
}

// Runs with a core application, as QImage needs no window system. The moc file is included below
// because the class with Q_OBJECT is declared in a source file and not in a header.
QTEST_GUILESS_MAIN(PsdTest)
#include "tst_psd.moc"
