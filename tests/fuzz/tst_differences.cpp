// The differences between our readers and the independent decoders that the
// differential fuzz targets allow on purpose, each shown on a small picture
// built here: what we deliver, what the reference delivers, and why they
// differ. A change on either side that removes or alters a difference shows
// up here, and the target's rule is then revisited.

#include "testsupport.h"

#include <QTest>
#include <QtEndian>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO
#define STBI_ONLY_TGA
#define STBI_ONLY_HDR
#define STBI_ONLY_PIC
#include <stb/stb_image.h>

#define QOI_IMPLEMENTATION
#define QOI_NO_STDIO
#include <qoi.h>

#include <cmath>
#include <cstdlib>
#include <memory>

using namespace testsupport;

namespace {

struct StbFree
{
    void operator()(void *pixels) const { stbi_image_free(pixels); }
};

// The reference's first pixel as RGBA bytes.
QList<int> stbPixel(const QByteArray &file, int index = 0)
{
    int width = 0, height = 0, channels = 0;
    std::unique_ptr<stbi_uc, StbFree> pixels(
            stbi_load_from_memory(reinterpret_cast<const stbi_uc *>(file.constData()),
                                  int(file.size()), &width, &height, &channels, 4));
    if (!pixels || index >= width * height)
        return {};
    const stbi_uc *p = pixels.get() + 4 * index;
    return { p[0], p[1], p[2], p[3] };
}

QList<int> ourPixel(const QByteArray &file, const QByteArray &format, int x = 0, int y = 0)
{
    const QImage image = readImage(file, format).convertToFormat(QImage::Format_RGBA8888);
    if (image.isNull() || x >= image.width() || y >= image.height())
        return {};
    const uchar *p = image.constScanLine(y) + 4 * x;
    return { p[0], p[1], p[2], p[3] };
}

QByteArray le16(int value)
{
    QByteArray bytes(2, 0);
    qToLittleEndian<quint16>(quint16(value), bytes.data());
    return bytes;
}

// A TGA header: type, colour map (first entry, length, depth), size, pixel
// size and descriptor.
QByteArray tgaHeader(int type, int mapLength, int width, int height, int pixelSize, int descriptor)
{
    QByteArray header;
    header += char(0);
    header += char(mapLength ? 1 : 0);
    header += char(type);
    header += le16(0) + le16(mapLength) + char(mapLength ? 24 : 0);
    header += le16(0) + le16(0) + le16(width) + le16(height);
    header += char(pixelSize);
    header += char(descriptor);
    return header;
}

QByteArray hdrFile(const QByteArray &extraHeader, const QByteArray &pixels, int width)
{
    return "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n" + extraHeader + "\n-Y 1 +X "
            + QByteArray::number(width) + "\n" + pixels;
}

float ourHdrRed(const QByteArray &file)
{
    const QImage image = readImage(file, "hdr").convertToFormat(QImage::Format_RGBA32FPx4);
    return image.isNull() ? -1.0f : reinterpret_cast<const float *>(image.constScanLine(0))[0];
}

float stbHdrRed(const QByteArray &file)
{
    int width = 0, height = 0, channels = 0;
    std::unique_ptr<float, StbFree> pixels(
            stbi_loadf_from_memory(reinterpret_cast<const stbi_uc *>(file.constData()),
                                   int(file.size()), &width, &height, &channels, 4));
    return pixels ? pixels.get()[0] : -1.0f;
}

} // namespace

class DifferencesTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { useBuiltPluginsOnly(); }

    void tgaFiveBitWidening();
    void tgaIndexBeyondMap();
    void tgaWideIndexFirstByte();
    void tgaRightToLeft();
    void hdrScaleAndExposure();
    void hdrExponentRange();
    void picUncarriedChannels();
    void qoiThreeChannelAlpha();
};

// We repeat the top bits of a 5-bit channel (8 gives 66); stb_image computes
// 8 * 255 / 31, truncated (65). Within one level.
void DifferencesTest::tgaFiveBitWidening()
{
    const QByteArray file = tgaHeader(2, 0, 1, 1, 16, 0) + le16(8 << 10);
    QCOMPARE(ourPixel(file, "tga"), QList<int>({ 66, 0, 0, 255 }));
    QCOMPARE(stbPixel(file), QList<int>({ 65, 0, 0, 255 }));
}

// An index beyond the colour map: black for us, the map's first entry for
// stb_image.
void DifferencesTest::tgaIndexBeyondMap()
{
    const QByteArray map = QByteArray("\x30\x20\x10") + QByteArray("\x60\x50\x40");
    const QByteArray file = tgaHeader(1, 2, 1, 1, 8, 0) + map + char(5);
    QCOMPARE(ourPixel(file, "tga"), QList<int>({ 0, 0, 0, 255 }));
    QCOMPARE(stbPixel(file), QList<int>({ 0x10, 0x20, 0x30, 255 }));
}

// A 16-bit index: we take its first byte, stb_image the whole value (and an
// out-of-range one as entry 0).
void DifferencesTest::tgaWideIndexFirstByte()
{
    const QByteArray map = QByteArray("\x30\x20\x10") + QByteArray("\x60\x50\x40");
    const QByteArray file = tgaHeader(1, 2, 1, 1, 16, 0) + map + le16(0x0101);
    QCOMPARE(ourPixel(file, "tga"), QList<int>({ 0x40, 0x50, 0x60, 255 }));
    QCOMPARE(stbPixel(file), QList<int>({ 0x10, 0x20, 0x30, 255 }));
}

// The descriptor's right-to-left bit: we mirror the rows, stb_image ignores it.
void DifferencesTest::tgaRightToLeft()
{
    const QByteArray file =
            tgaHeader(2, 0, 2, 1, 24, 0x30) + QByteArray("\x00\x00\xff\xff\x00\x00", 6);
    QCOMPARE(ourPixel(file, "tga", 0), QList<int>({ 0, 0, 255, 255 }));
    QCOMPARE(stbPixel(file, 0), QList<int>({ 255, 0, 0, 255 }));
}

// We scale by 2^(e-128) / 255 and divide by EXPOSURE; stb_image scales by
// 2^(e-136) and ignores EXPOSURE.
void DifferencesTest::hdrScaleAndExposure()
{
    const QByteArray pixel("\x80\x40\x20\x81", 4);
    const QByteArray plain = hdrFile({}, pixel, 1);
    QCOMPARE(ourHdrRed(plain), 128.0f * 2.0f / 255.0f);
    QCOMPARE(stbHdrRed(plain), 1.0f);
    const QByteArray exposed = hdrFile("EXPOSURE=2\n", pixel, 1);
    QCOMPARE(ourHdrRed(exposed), 128.0f * 2.0f / 255.0f / 2.0f);
    QCOMPARE(stbHdrRed(exposed), 1.0f);
}

// We limit e - 128 to -31..31; stb_image does not.
void DifferencesTest::hdrExponentRange()
{
    const QByteArray file = hdrFile({}, QByteArray("\x80\x00\x00\xc8", 4), 1);
    QCOMPARE(ourHdrRed(file), 128.0f * std::ldexp(1.0f, 31) / 255.0f);
    QCOMPARE(stbHdrRed(file), std::ldexp(128.0f, 200 - 136));
}

// A channel that no packet carries: 0 for us, 255 for stb_image.
void DifferencesTest::picUncarriedChannels()
{
    // The 104-byte header: magic, version, comment, "PICT", a 1 x 1 size,
    // ratio and fields; then one uncompressed 8-bit packet of red alone.
    QByteArray file(104, 0);
    qToBigEndian<quint32>(0x5380F634, file.data());
    file.replace(88, 4, "PICT");
    qToBigEndian<quint16>(1, file.data() + 92);
    qToBigEndian<quint16>(1, file.data() + 94);
    qToBigEndian<quint16>(3, file.data() + 100);
    file += QByteArray("\x00\x08\x00\x80\x40", 5);
    QCOMPARE(ourPixel(file, "pic"), QList<int>({ 0x40, 0, 0, 255 }));
    QCOMPARE(stbPixel(file), QList<int>({ 0x40, 255, 255, 255 }));
}

// A 3-channel QOI file is opaque for us whatever alpha its chunks carry;
// qoi.h asked for four channels passes the chunks' alpha on.
void DifferencesTest::qoiThreeChannelAlpha()
{
    QByteArray file("qoif", 4);
    file += QByteArray("\x00\x00\x00\x01\x00\x00\x00\x01\x03\x00", 10);
    file += QByteArray("\xff\x10\x20\x30\x80", 5); // QOI_OP_RGBA
    file += QByteArray("\x00\x00\x00\x00\x00\x00\x00\x01", 8);
    QCOMPARE(ourPixel(file, "qoi"), QList<int>({ 0x10, 0x20, 0x30, 255 }));
    qoi_desc desc{};
    std::unique_ptr<void, decltype(&std::free)> pixels(
            qoi_decode(file.constData(), int(file.size()), &desc, 4), &std::free);
    QVERIFY(pixels);
    const auto *p = static_cast<const uchar *>(pixels.get());
    QCOMPARE(QList<int>({ p[0], p[1], p[2], p[3] }), QList<int>({ 0x10, 0x20, 0x30, 0x80 }));
}

QTEST_MAIN(DifferencesTest)
#include "tst_differences.moc"
