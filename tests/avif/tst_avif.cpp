// AVIF reading and writing through the plug-in: files made by avifenc
// against avifdec's decodes, transforms, colour spaces, sequences, limits,
// broken files, and written files inspected with libavif and avifdec.

#include "avifcompat.h"
#include "qtcompat.h"
#include "testsupport.h"

#include <QBuffer>
#include <QColorSpace>
#include <QImageIOPlugin>
#include <QImageReader>
#include <QImageWriter>
#include <QPluginLoader>
#include <QTemporaryDir>
#include <QTest>
#include <QTransform>

#include <avif/avif.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

using namespace testsupport;

namespace {

// Tables store this as an int next to the rotation. The names say which sides swap: an 'imir'
// value of 0 is TopBottom and 1 is LeftRight.
enum class Mirror { None, LeftRight, TopBottom };

QByteArray data(const QString &name)
{
    return readFixture(QStringLiteral("avif/data/") + name);
}

// The PNGs hold avifdec's decodes, loaded through Qt's own PNG reader. A file that is missing or
// cannot be read gives a null image, which decodesLikeAvifdec checks for before it compares
// anything.
QImage reference(const QString &name)
{
    return QImage(fixturePath(QStringLiteral("avif/data/") + name));
}

// A small picture with gradients, an edge and some texture.
QImage picture(int width, int height, QImage::Format format)
{
    // Pixels are computed once in ARGB32 and then converted, so pictures of the same size in
    // different formats come from the same source values. Formats without alpha lose it in the
    // conversion, and grey formats lose the colour.
    QImage image(width, height, QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            // The step of 60 in red starts right of the middle, and the mask wraps what passes
            // 255. At width 16, x = 15 gives 239 + 60 = 299, stored as 43. Alpha falls from 255 at
            // the left edge but stays above 55, so no pixel is fully transparent.
            const int edge = x > width / 2 ? 60 : 0;
            line[x] = qRgba((x * 255 / width + edge) & 255, y * 255 / height,
                            (x * y + 3 * ((x ^ y) & 7)) & 255, 255 - x * 200 / width);
        }
    }
    return image.convertToFormat(format);
}

// Smooth shading only, as in a photograph without fine detail.
QImage smooth(int width, int height, QImage::Format format)
{
    QImage image(width, height, QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        // The formulas stay in range for the 32 x 24 pictures used here: at the last pixel red is
        // 195, green 203, blue 200 - 54 * 3 = 38 and alpha 112. Once x + y passes 66 blue would go
        // below zero and wrap in qRgba, putting a hard edge into a picture that must have none.
        for (int x = 0; x < width; ++x)
            line[x] = qRgba(40 + x * 160 / width, 60 + y * 150 / height, 200 - (x + y) * 3,
                            255 - y * 150 / height);
    }
    return image.convertToFormat(format);
}

// The image is taken by value, so the caller's copy keeps its own colour space and one source can
// be tagged several ways. setColorSpace only attaches the space; the pixel values are not
// converted.
QImage withColorSpace(QImage image, const QColorSpace &space)
{
    image.setColorSpace(space);
    return image;
}

// What libavif itself finds in an encoded file.
struct Encoded
{
    // Stays false when any decoding step in inspect() fails; the other fields then hold their
    // defaults and say nothing about the file.
    bool ok = false;
    int depth = 0;
    avifPixelFormat yuvFormat = AVIF_PIXEL_FORMAT_NONE;
    // The three colour codes start at -1, which no code read from a file can equal because libavif
    // stores them as unsigned 16-bit numbers.
    int primaries = -1;
    int transfer = -1;
    int matrix = -1;
    QByteArray icc;
    bool alpha = false;
};

Encoded inspect(const QByteArray &bytes)
{
    Encoded result;
    std::unique_ptr<avifDecoder, void (*)(avifDecoder *)> decoder(avifDecoderCreate(),
                                                                  avifDecoderDestroy);
    // The order matters: the input is set, the boxes are parsed, then the first image is decoded,
    // and the chain stops at the first failure. Parsing alone would not be enough, because the
    // alpha plane pointer that is tested below is only filled by decoding. The decoder reads
    // `bytes` in place, so the array has to outlive it.
    if (avifDecoderSetIOMemory(decoder.get(), reinterpret_cast<const uint8_t *>(bytes.constData()),
                               size_t(bytes.size()))
                != AVIF_RESULT_OK
        || avifDecoderParse(decoder.get()) != AVIF_RESULT_OK
        || avifDecoderNextImage(decoder.get()) != AVIF_RESULT_OK)
        return result;
    const avifImage &image = *decoder->image;
    result.ok = true;
    result.depth = int(image.depth);
    result.yuvFormat = image.yuvFormat;
    result.primaries = image.colorPrimaries;
    result.transfer = image.transferCharacteristics;
    result.matrix = image.matrixCoefficients;
    // A deep copy is needed here, as the profile's memory belongs to the decoder and goes away
    // with it on return. A file without a profile gives an empty array.
    result.icc =
            QByteArray(reinterpret_cast<const char *>(image.icc.data), qsizetype(image.icc.size));
    result.alpha = image.alphaPlane != nullptr;
    return result;
}

// A 4:0:0 AVIF of mid grey made by libavif, with an alpha plane when asked,
// carrying a grey ICC profile; empty when libavif cannot encode.
QByteArray greyAvifWithProfile(bool alpha)
{
    // Eight by eight pixels of one value are enough: the tests using this file look at the format
    // and the colour space, not at picture detail.
    constexpr int Side = 8;
    std::unique_ptr<avifImage, void (*)(avifImage *)> image(
            avifImageCreate(Side, Side, 8, AVIF_PIXEL_FORMAT_YUV400), avifImageDestroy);
    const QByteArray icc = greyIccProfile();
    if (!image)
        return {};
    // In full range the stored 128 is grey 128. In limited range the same sample would stand for
    // (128 - 16) * 255 / 219, about 130.
    image->yuvRange = AVIF_RANGE_FULL;
    const avifPlanesFlags planes = alpha ? AVIF_PLANES_ALL : AVIF_PLANES_YUV;
    // The planes must exist before the rows are filled below. The profile goes through the
    // compatibility helper, whose result is checked like libavif's own, so a failure in either
    // gives the empty array that the caller tests for.
    if (avifImageAllocatePlanes(image.get(), planes) != AVIF_RESULT_OK
        || vexo::avifcompat::setProfileIcc(image.get(),
                                           reinterpret_cast<const uint8_t *>(icc.constData()),
                                           size_t(icc.size()))
                != AVIF_RESULT_OK)
        return {};
    // Rows are addressed through the row strides, which may be larger than the eight bytes of
    // visible samples. The alpha value 200 is neither opaque nor transparent, so the alpha plane
    // carries real information.
    for (int y = 0; y < Side; ++y) {
        std::memset(image->yuvPlanes[AVIF_CHAN_Y] + y * image->yuvRowBytes[AVIF_CHAN_Y], 128, Side);
        if (alpha)
            std::memset(image->alphaPlane + y * image->alphaRowBytes, 200, Side);
    }
    std::unique_ptr<avifEncoder, void (*)(avifEncoder *)> encoder(avifEncoderCreate(),
                                                                  avifEncoderDestroy);
    avifRWData output = AVIF_DATA_EMPTY;
    if (!encoder || avifEncoderWrite(encoder.get(), image.get(), &output) != AVIF_RESULT_OK)
        return {};
    // The encoded bytes are copied into Qt's own memory first, because the output buffer was
    // allocated by libavif and has to be released with avifRWDataFree.
    const QByteArray bytes(reinterpret_cast<const char *>(output.data), qsizetype(output.size));
    avifRWDataFree(&output);
    return bytes;
}

// avifdec's decode of `bytes` (16-bit PNG when deep), or a null image.
QImage avifdec(const QString &program, const QByteArray &bytes, bool deep)
{
    // The directory and both files in it are removed when this function returns. The PNG is loaded
    // into the returned image before that happens, so the result does not depend on the files.
    QTemporaryDir dir;
    QFile file(dir.filePath("in.avif"));
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return {};
    // Closing flushes QFile's buffer. Without it the external program could find a file that is
    // still short.
    file.close();
    const QString png = dir.filePath("out.png");
    // The "-d" option sets the depth of the PNG. Ten-bit pictures need 16 here, since an 8-bit PNG
    // would round away the two low bits that the deep comparisons look at.
    if (!runTool(program, { "-d", deep ? "16" : "8", file.fileName(), png }))
        return {};
    return QImage(png);
}

// The rectangle of near-white pixels: where the white marker block went.
QRect whiteArea(const QImage &image)
{
    // Starts as a null rectangle and is united with each matching pixel, so the result is the
    // bounding box of all near-white pixels. A stray one far from the block would enlarge it and
    // fail the comparison. With no match the result stays null.
    QRect area;
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < rgb.height(); ++y) {
        for (int x = 0; x < rgb.width(); ++x) {
            const QRgb p = rgb.pixel(x, y);
            // The limit is 230 rather than 255 so that a block slightly dimmed by lossy coding
            // still counts as white.
            if (qRed(p) > 230 && qGreen(p) > 230 && qBlue(p) > 230)
                area |= QRect(x, y, 1, 1);
        }
    }
    return area;
}

std::unique_ptr<QImageIOHandler> handlerFor(QBuffer &buffer, const QByteArray &bytes)
{
    // setData has to come before open, as QBuffer refuses new data while it is open. The handler
    // works on the caller's buffer, so the buffer must outlive it; the tests declare the buffer
    // first, which destroys the handler first. Naming the format gives a handler even for bytes
    // that are not AVIF, which notAvif relies on.
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    return createHandler("avif", &buffer, "avif");
}

// Overwrites the 32-bit big-endian values that follow the first `box` tag
// at `offset` bytes after the tag.
QByteArray patched(QByteArray bytes, const char *box, int offset, quint32 first, quint32 second)
{
    // `offset` counts from the first letter of the tag, not from its end. For "ispe" an offset of
    // 8 skips the four letters and the four bytes of version and flags, which lands on the width
    // with the height right behind it.
    const qsizetype at = bytes.indexOf(box);
    // A file without the box gives an empty array, so a changed fixture shows up as a failed check
    // rather than as an unpatched picture.
    if (at < 0)
        return {};
    // The highest byte goes first: 65536 is written as 00 01 00 00. The file keeps its length, so
    // no box size or offset needs adjusting.
    for (int i = 0; i < 4; ++i) {
        bytes[at + offset + i] = char(first >> (24 - 8 * i));
        bytes[at + offset + 4 + i] = char(second >> (24 - 8 * i));
    }
    return bytes;
}

// Collects the messages logged while it lives instead of printing them.
class CapturedMessages
{
public:
    // The list is emptied before the handler is installed, so an object starts without the
    // messages of an earlier one. While it lives the previous handler sees nothing. Two living
    // objects would share one list, and creating the second would clear what the first had
    // collected; each test therefore keeps at most one at a time.
    CapturedMessages() { s_messages.clear(), m_previous = qInstallMessageHandler(capture); }
    ~CapturedMessages() { qInstallMessageHandler(m_previous); }
    const QStringList &messages() const { return s_messages; }

private:
    // Severity and context are dropped; the tests compare the text alone, and messages of all
    // types land in the same list in the order they arrive.
    static void capture(QtMsgType, const QMessageLogContext &, const QString &message)
    {
        s_messages.append(message);
    }
    // Static because Qt's message handler is a plain function pointer and cannot carry an object
    // with it.
    static inline QStringList s_messages;
    QtMessageHandler m_previous;
};

// `bytes` with the big-endian words `values` written from `offset` bytes
// after the first `box` tag; `width` is the size of each word in bytes.
QByteArray patchedWords(QByteArray bytes, const char *box, int offset, int width,
                        const QList<quint32> &values)
{
    // As in patched(), the offset counts from the tag's first letter and a missing tag gives an
    // empty array. The words replace existing bytes, so the caller has to make sure they all fit
    // inside the file.
    const qsizetype at = bytes.indexOf(box);
    if (at < 0)
        return {};
    // Each word is written highest byte first and cut to its low `width` bytes. With offset 4 and
    // width 2, the values 12 and 13 become 00 0C 00 0D right behind the tag. The width has to stay
    // between 1 and 4, since the values have 32 bits.
    for (qsizetype i = 0; i < values.size(); ++i) {
        for (int b = 0; b < width; ++b)
            bytes[at + offset + i * width + b] = char(values[i] >> (8 * (width - 1 - b)));
    }
    return bytes;
}

quint32 bigEndian32(const QByteArray &bytes, qsizetype at)
{
    // The casts to uchar matter where char is signed: a byte such as 0xF0 would otherwise be
    // extended with ones and spoil the higher bytes. The caller guarantees that four bytes exist
    // at `at`.
    return quint32(uchar(bytes[at])) << 24 | quint32(uchar(bytes[at + 1])) << 16
            | quint32(uchar(bytes[at + 2])) << 8 | quint32(uchar(bytes[at + 3]));
}

void setBigEndian32(QByteArray &bytes, qsizetype at, quint32 value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = char(value >> (24 - 8 * i));
}

QByteArray bigEndian(quint64 value, int bytes)
{
    // Gives the low `bytes` bytes of the value, highest first, so 12 in four bytes is 00 00 00 0C.
    // Higher bits are dropped silently.
    QByteArray out;
    for (int i = bytes - 1; i >= 0; --i)
        out.append(char(value >> (8 * i)));
    return out;
}

// How an "elst" box is written: its version and flags, the entry count it
// declares and the entries it holds, and whether its size takes 64 bits.
struct EditList
{
    // The defaults describe a well-formed list that plays once. Version 1 switches the times in
    // the entries from 32 to 64 bits; other versions are written with 32-bit times.
    int version = 0;
    // The lowest bit asks for repetition; the rows with 0xFFFFFE show that the other bits must not
    // be taken for it.
    quint32 flags = 0;
    // Kept apart from `entries` so that a list can claim more entries than it holds.
    quint32 declaredEntries = 1;
    int entries = 1;
    bool largeSize = false;
};

// An "edts" box holding one "elst" box; each entry shows the whole track
// (media time 0) at normal rate.
QByteArray editBox(const EditList &list)
{
    // Version and flags share one 32-bit word, with the version in the top byte: version 1 with
    // the repeat flag is 0x01000001.
    QByteArray content = bigEndian(quint64(list.version) << 24 | list.flags, 4)
            + bigEndian(list.declaredEntries, 4);
    const int timeBytes = list.version == 1 ? 8 : 4;
    // An entry is a duration of 3 time units, a start at media time 0 and a rate of 1.0 in 16.16
    // fixed point. That makes 12 bytes with 32-bit times and 20 bytes with 64-bit ones.
    for (int i = 0; i < list.entries; ++i)
        content += bigEndian(3, timeBytes) + bigEndian(0, timeBytes) + bigEndian(0x00010000, 4);
    // A box size includes its own header. The plain form adds 8 bytes, so the default list has 20
    // bytes of content, an "elst" of 28 and an "edts" of 36. In the large form the 32-bit size is
    // 1, and the real size follows the tag in eight bytes, which makes the header 16 bytes long.
    const QByteArray elst = list.largeSize
            ? bigEndian(1, 4) + "elst" + bigEndian(quint64(content.size()) + 16, 8)
            : bigEndian(quint64(content.size()) + 8, 4) + "elst";
    const QByteArray inner = elst + content;
    return bigEndian(quint64(inner.size()) + 8, 4) + "edts" + inner;
}

// A sequence made by avifenc (which writes no edit list) with `edits`
// placed after the "tkhd" box of track `track` (0: colour, 1: alpha). The
// boxes that hold it grow by its size, and the chunk offsets of both tracks
// move with the picture data behind them. With `alphaFirst` the alpha
// track's box comes before the colour track's.
QByteArray sequenceWithEditList(int track, const QByteArray &edits, bool alphaFirst = false)
{
    QByteArray bytes = data("sequence-50-120-0.5ms.avifs");
    // A box starts with its size, four bytes before its tag, hence the subtraction. A tag that is
    // not found gives -1 - 4 = -5, which the check further down catches as a negative or too small
    // position.
    const qsizetype movie = bytes.indexOf("moov") - 4;
    qsizetype trak = bytes.indexOf("trak", movie) - 4;
    // The next search starts 8 bytes into the current box, just past its own tag, so it cannot
    // find the same track again.
    for (int i = 0; i < track; ++i)
        trak = bytes.indexOf("trak", trak + 8) - 4;
    // The track header is expected as the first child, directly behind the 8-byte header of the
    // track box. The check confirms this, because the insertion point below is computed from that
    // box's size.
    const qsizetype tkhd = trak + 8;
    if (movie < 0 || trak < movie || bytes.mid(tkhd + 4, 4) != "tkhd")
        return {};
    const quint32 grown = quint32(edits.size());
    // Chunk offsets are positions from the start of the file, so they have to grow by the inserted
    // size, or the decoder would read frames from the wrong place. The tables are corrected before
    // the insertion, while the positions found here are still those of the unchanged layout.
    for (qsizetype stco = bytes.indexOf("stco"); stco >= 0;
         stco = bytes.indexOf("stco", stco + 4)) {
        // Counted from the tag, version and flags sit at 4, the number of offsets at 8, and the
        // 32-bit offsets begin at 12.
        const quint32 count = bigEndian32(bytes, stco + 8);
        for (quint32 i = 0; i < count; ++i)
            setBigEndian32(bytes, stco + 12 + 4 * i, bigEndian32(bytes, stco + 12 + 4 * i) + grown);
    }
    // Only the two boxes around the insertion grow: the movie box and the chosen track. Other
    // boxes keep their size and merely move.
    setBigEndian32(bytes, movie, bigEndian32(bytes, movie) + grown);
    setBigEndian32(bytes, trak, bigEndian32(bytes, trak) + grown);
    // The position is the start of the track header plus its size, so the new box lands between it
    // and the next child of the track.
    bytes.insert(tkhd + bigEndian32(bytes, tkhd), edits);
    if (alphaFirst) {
        // The positions are looked up again, and the sizes read here already include the inserted
        // box. The second track is taken to follow the first directly.
        const qsizetype colourTrak = bytes.indexOf("trak", movie) - 4;
        const qsizetype alphaTrak = colourTrak + bigEndian32(bytes, colourTrak);
        const QByteArray colourBox = bytes.mid(colourTrak, alphaTrak - colourTrak);
        const QByteArray alphaBox = bytes.mid(alphaTrak, bigEndian32(bytes, alphaTrak));
        // Swapping two neighbouring boxes leaves their total length alone, so neither the movie
        // box's size nor any chunk offset has to change again.
        bytes.replace(colourTrak, colourBox.size() + alphaBox.size(), alphaBox + colourBox);
    }
    return bytes;
}

} // namespace

// Qt Test runs the private slots in the order of declaration, initTestCase first, and calls a slot
// ending in "_data" to fill the table for the test of the same name. A new test therefore needs
// its slot here. The tests share no members; each creates its own device and handler.
class AvifTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { useBuiltPluginsOnly(); }
    void deviceCapabilities();
    void decodesLikeAvifdec_data();
    void decodesLikeAvifdec();
    void transformsMoveTheMarker_data();
    void transformsMoveTheMarker();
    void colorSpaces_data();
    void colorSpaces();
    void invalidIccProfileWarns();
    void greyProfileKept_data();
    void greyProfileKept();
    void cicpCodes_data();
    void cicpCodes();
    void cleanApertureEdgeCases_data();
    void cleanApertureEdgeCases();
    void sequenceEndsAtBrokenFrame();
    void sequence();
    void sequenceThroughReader();
    void editListSaysHowOften_data();
    void editListSaysHowOften();
    void damagedEditListBoxes();
    void jumpToImage();
    void stillImageState();
    void containerLimits_data();
    void containerLimits();
    void sequenceTracksDisagree();
    void brokenFilesFailCleanly_data();
    void brokenFilesFailCleanly();
    void notAvif();
    void qualityOption();
    void writtenFileLayout_data();
    void writtenFileLayout();
    void losslessRoundTrip_data();
    void losslessRoundTrip();
    void lossyRoundTrip_data();
    void lossyRoundTrip();
    void alphaQuality();
    void refusesToWrite_data();
    void refusesToWrite();
    void wideImageWarns();
    void writeErrorIsReported();
};

// libavif here has AV1 decoders and encoders, so an AVIF file on a device
// that can be read and written offers both.
void AvifTest::deviceCapabilities()
{
    // Loading the plug-in directly gives access to capabilities(), which QImageReader and
    // QImageWriter do not expose. A failed load gives a null instance, and the cast then yields
    // null too.
    QPluginLoader loader(QString::fromUtf8(VEXO_PLUGIN_DIR "/vexo_avif.so"));
    auto *plugin = qobject_cast<QImageIOPlugin *>(loader.instance());
    QVERIFY(plugin);
    QVERIFY(avifCodecName(AVIF_CODEC_CHOICE_AUTO, AVIF_CODEC_FLAG_CAN_DECODE));
    QVERIFY(avifCodecName(AVIF_CODEC_CHOICE_AUTO, AVIF_CODEC_FLAG_CAN_ENCODE));
    using Caps = QImageIOPlugin::Capabilities;
    const Caps readWrite = QImageIOPlugin::CanRead | QImageIOPlugin::CanWrite;

    QByteArray bytes = data("sequence-50-120-0.5ms.avifs");
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadWrite);
    // Without a format name the answer has to come from the contents, and looking at them must not
    // move the device, because the reader that follows starts at the current position.
    QCOMPARE(plugin->capabilities(&buffer, QByteArray()), readWrite);
    QCOMPARE(buffer.pos(), 0);
    buffer.close();
    buffer.open(QIODevice::ReadOnly);
    // From here on the device cannot be written. Without a name only reading is left, whereas
    // naming "avif" still gives both: for that name the answer does not depend on the device's
    // mode. The name "avifs" offers reading only.
    QCOMPARE(plugin->capabilities(&buffer, QByteArray()), Caps(QImageIOPlugin::CanRead));
    QCOMPARE(plugin->capabilities(&buffer, "avifs"), Caps(QImageIOPlugin::CanRead));
    QCOMPARE(plugin->capabilities(&buffer, "avif"), readWrite);

    QByteArray text("plain text, no picture");
    QBuffer textBuffer(&text);
    textBuffer.open(QIODevice::ReadWrite);
    // The text cannot be read as a picture, but the device is writable, so writing is still
    // offered.
    QCOMPARE(plugin->capabilities(&textBuffer, QByteArray()), Caps(QImageIOPlugin::CanWrite));
}

void AvifTest::decodesLikeAvifdec_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("decoded");
    QTest::addColumn<int>("format");
    QTest::addColumn<QSize>("size");
    // The crop is given in the coordinates of the coded picture, while `size` is what remains
    // after cropping and turning. With "clap, irot 1, imir 1" the 20 x 16 area at (4, 2) ends as
    // 16 x 20.
    QTest::addColumn<QRect>("crop");
    // Degrees as QTransform takes them, positive being clockwise on screen. An 'irot' of 1 turns
    // anti-clockwise and is therefore -90 here.
    QTest::addColumn<int>("rotation");
    QTest::addColumn<int>("mirror");
    // Counted on the 16-bit scale for every row, including those with 8-bit pictures, because the
    // comparison runs at that scale.
    QTest::addColumn<int>("tolerance");

    const QSize full(32, 24);
    const int none = int(Mirror::None);
    // The expected format follows depth, alpha and layout: RGB32 and ARGB32 for 8-bit colour,
    // RGBX64 and RGBA64 for 10-bit colour, and a grey format when there are no chroma planes.
    QTest::newRow("8-bit 4:2:0") << "rgb8-420.avif"
                                 << "rgb8-420.png" << int(QImage::Format_RGB32) << full << QRect()
                                 << 0 << none << 0;
    QTest::newRow("10-bit 4:4:4") << "rgb10-444.avif"
                                  << "rgb10-444.png" << int(QImage::Format_RGBX64) << full
                                  << QRect() << 0 << none << 0;
    QTest::newRow("8-bit RGBA") << "rgba8.avif"
                                << "rgba8.png" << int(QImage::Format_ARGB32) << full << QRect() << 0
                                << none << 0;
    QTest::newRow("10-bit RGBA") << "rgba10.avif"
                                 << "rgba10.png" << int(QImage::Format_RGBA64) << full << QRect()
                                 << 0 << none << 0;
    QTest::newRow("8-bit 4:0:0") << "grey8-400.avif"
                                 << "grey8-400.png" << int(QImage::Format_Grayscale8) << full
                                 << QRect() << 0 << none << 0;
    // Qt's conversion of 16-bit RGB to 16-bit grey rounds through its colour
    // transform: within half a 10-bit step.
    QTest::newRow("10-bit 4:0:0") << "grey10-400.avif"
                                  << "grey10-400.png" << int(QImage::Format_Grayscale16) << full
                                  << QRect() << 0 << none << 128;
    QTest::newRow("irot 1") << "irot1.avif"
                            << "irot1.png" << int(QImage::Format_RGB32) << QSize(24, 32) << QRect()
                            << -90 << none << 0;
    QTest::newRow("irot 2") << "irot2.avif"
                            << "irot2.png" << int(QImage::Format_RGB32) << full << QRect() << 180
                            << none << 0;
    QTest::newRow("irot 3") << "irot3.avif"
                            << "irot3.png" << int(QImage::Format_RGB32) << QSize(24, 32) << QRect()
                            << 90 << none << 0;
    QTest::newRow("imir 0") << "imir0.avif"
                            << "imir0.png" << int(QImage::Format_RGB32) << full << QRect() << 0
                            << int(Mirror::TopBottom) << 0;
    QTest::newRow("imir 1") << "imir1.avif"
                            << "imir1.png" << int(QImage::Format_RGB32) << full << QRect() << 0
                            << int(Mirror::LeftRight) << 0;
    QTest::newRow("clap") << "clap-20x16-at-4-2.avif"
                          << "clap-20x16-at-4-2.png" << int(QImage::Format_RGB32) << QSize(20, 16)
                          << QRect(4, 2, 20, 16) << 0 << none << 0;
    QTest::newRow("clap, irot 1, imir 1")
            << "clap-irot1-imir1.avif"
            << "clap-irot1-imir1.png" << int(QImage::Format_RGB32) << QSize(16, 20)
            << QRect(4, 2, 20, 16) << -90 << int(Mirror::LeftRight) << 0;
    QTest::newRow("Display P3 CICP") << "displayp3-cicp.avif"
                                     << "displayp3-cicp.png" << int(QImage::Format_RGB32) << full
                                     << QRect() << 0 << none << 0;
    QTest::newRow("Adobe RGB ICC")
            << "adobergb-icc.avif"
            << "adobergb-icc.png" << int(QImage::Format_RGB32) << full << QRect() << 0 << none << 0;
}

// avifdec leaves the transform properties to the viewer: its decode, cropped,
// rotated and mirrored in that order, is what the plug-in must deliver.
void AvifTest::decodesLikeAvifdec()
{
    QFETCH(QString, file);
    QFETCH(QString, decoded);
    QFETCH(int, format);
    QFETCH(QSize, size);
    QFETCH(QRect, crop);
    QFETCH(int, rotation);
    QFETCH(int, mirror);
    QFETCH(int, tolerance);

    QBuffer buffer;
    auto handler = handlerFor(buffer, data(file));
    QVERIFY(handler);
    // The size is asked before anything is decoded and must already allow for cropping and
    // turning, since applications use it to lay out a picture that they have not read yet.
    QCOMPARE(handler->option(QImageIOHandler::Size).toSize(), size);
    QImage image;
    QVERIFY(handler->read(&image));
    QCOMPARE(int(image.format()), format);
    QCOMPARE(image.size(), size);

    QImage expected = reference(decoded);
    QVERIFY(!expected.isNull());
    if (!crop.isNull())
        expected = expected.copy(crop);
    // A turn by 90 degrees moves pixels without blending them, so the tolerance can stay at 0 for
    // the turned rows.
    if (rotation)
        expected = expected.transformed(QTransform().rotate(rotation));
    if (mirror != int(Mirror::None))
        expected = vexo::flipped(expected, mirror == int(Mirror::LeftRight),
                                 mirror == int(Mirror::TopBottom));
    // Comparing on the 16-bit scale keeps differences in the low bits of 10-bit pictures visible.
    // The lower bound matters as well: a negative result fails the row instead of passing as a
    // small difference.
    const int difference = maxChannelDifference(image, expected, Levels::SixteenBit);
    QVERIFY2(difference >= 0 && difference <= tolerance, qPrintable(QString::number(difference)));
    // Asked again because after reading the answer has to stay what it was from the header alone.
    QCOMPARE(handler->option(QImageIOHandler::Size).toSize(), size);
}

void AvifTest::transformsMoveTheMarker_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QRect>("marker");
    // The source has a 6 x 4 white block in its top-left corner.
    QTest::newRow("none") << "rgb8-420.avif" << QRect(0, 0, 6, 4);
    // Turning the 32 x 24 picture anti-clockwise moves (x, y) to (y, 31 - x). The columns 0 to 5
    // become the rows 26 to 31 and the rows 0 to 3 become columns, which gives the 4 x 6 block at
    // (0, 26).
    QTest::newRow("irot 1 turns 90 degrees anti-clockwise") << "irot1.avif" << QRect(0, 26, 4, 6);
    QTest::newRow("irot 2 turns 180 degrees") << "irot2.avif" << QRect(26, 20, 6, 4);
    QTest::newRow("irot 3 turns 90 degrees clockwise") << "irot3.avif" << QRect(20, 0, 4, 6);
    QTest::newRow("imir 0 swaps top and bottom") << "imir0.avif" << QRect(0, 20, 6, 4);
    QTest::newRow("imir 1 swaps left and right") << "imir1.avif" << QRect(26, 0, 6, 4);
    // The crop removes four columns and two rows of the 6 x 4 block, so 2 x 2 pixels of it are
    // left in the corner.
    QTest::newRow("clap crops from (4, 2)") << "clap-20x16-at-4-2.avif" << QRect(0, 0, 2, 2);
}

void AvifTest::transformsMoveTheMarker()
{
    QFETCH(QString, file);
    QFETCH(QRect, marker);
    // The fixed positions are a check that does not involve QTransform. If the other test's table
    // had a turn the wrong way round, matching a mistake in the plug-in, this one would still
    // fail.
    const QImage image = readImage(data(file), "avif");
    QVERIFY(!image.isNull());
    QCOMPARE(whiteArea(image), marker);
}

void AvifTest::colorSpaces_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QColorSpace>("expected");
    QTest::newRow("sRGB CICP") << "rgb8-420.avif" << QColorSpace(QColorSpace::SRgb);
    QTest::newRow("Display P3 CICP")
            << "displayp3-cicp.avif" << QColorSpace(QColorSpace::DisplayP3);
    QTest::newRow("Adobe RGB ICC") << "adobergb-icc.avif" << QColorSpace(QColorSpace::AdobeRgb);
}

void AvifTest::colorSpaces()
{
    QFETCH(QString, file);
    QFETCH(QColorSpace, expected);
    const QImage image = readImage(data(file), "avif");
    QVERIFY(!image.isNull());
    QVERIFY(image.colorSpace().isValid());
    // Primaries and transfer function are compared separately instead of the whole space, so a
    // space built from an ICC profile only has to be recognised as the named one.
    QCOMPARE(image.colorSpace().primaries(), expected.primaries());
    QCOMPARE(image.colorSpace().transferFunction(), expected.transferFunction());
}

void AvifTest::greyProfileKept_data()
{
    QTest::addColumn<bool>("alpha");
    QTest::addColumn<QImage::Format>("format");
    QTest::newRow("grey") << false << QImage::Format_Grayscale8;
    QTest::newRow("grey with alpha") << true << QImage::Format_ARGB32;
}

// A grey ICC profile gives a valid colour space with its curve on every Qt:
// the Gray space itself on a grey image, its RGB equivalent on a grey
// picture with alpha, which is read as ARGB (Qt 6.8 and later refuse a Gray
// space there).
void AvifTest::greyProfileKept()
{
    QFETCH(bool, alpha);
    QFETCH(QImage::Format, format);
    const QByteArray bytes = greyAvifWithProfile(alpha);
    QVERIFY(!bytes.isEmpty());
    const QImage image = readImage(bytes, "avif");
    QCOMPARE(image.format(), format);
    const QColorSpace profile = QColorSpace::fromIccProfile(greyIccProfile());
    QVERIFY(image.colorSpace().isValid());
    // Only the curve is compared with the profile, because the picture with alpha carries an RGB
    // space that cannot equal the Gray one as a whole.
    QCOMPARE(image.colorSpace().transferFunction(), profile.transferFunction());
    QCOMPARE(image.colorSpace().gamma(), profile.gamma());
}

void AvifTest::invalidIccProfileWarns()
{
    QByteArray bytes = data("adobergb-icc.avif");
    // "acsp" is the signature every ICC profile has in its header. Overwriting it with four other
    // letters makes the profile invalid without changing any length, so the AVIF boxes around it
    // stay intact.
    const qsizetype signature = bytes.indexOf("acsp");
    QVERIFY(signature > 0);
    bytes.replace(signature, 4, "xxxx");
    CapturedMessages captured;
    const QImage image = readImage(bytes, "avif");
    QVERIFY(!image.isNull());
    // A bad profile costs the image its colour space, not its pixels.
    QVERIFY(!image.colorSpace().isValid());
    QVERIFY(captured.messages().contains("AVIF image has Qt-unsupported or invalid ICC profile!"));
}

void AvifTest::cicpCodes_data()
{
    QTest::addColumn<quint32>("primaries");
    QTest::addColumn<quint32>("transfer");
    QTest::addColumn<QColorSpace>("expected");
    QTest::addColumn<QString>("warning");
    // The points are white (D65), red, green and blue. Qt has to be given them one by one here,
    // combined with the sRGB curve that transfer code 13 stands for.
    const QColorSpace bt2020(QPointF(0.3127, 0.329), QPointF(0.708, 0.292), QPointF(0.17, 0.797),
                             QPointF(0.131, 0.046), QColorSpace::TransferFunction::SRgb);
    QTest::newRow("sRGB, gamma 2.2")
            << 1u << 4u << QColorSpace(QColorSpace::Primaries::SRgb, 2.2f) << QString();
    QTest::newRow("sRGB, gamma 2.8")
            << 1u << 5u << QColorSpace(QColorSpace::Primaries::SRgb, 2.8f) << QString();
    // Code 2 means unspecified. For primaries it falls back to sRGB, and in the row below an
    // unspecified transfer falls back to the sRGB curve.
    QTest::newRow("unspecified primaries, linear")
            << 2u << 8u << QColorSpace(QColorSpace::SRgbLinear) << QString();
    QTest::newRow("Display P3, unspecified transfer")
            << 12u << 2u << QColorSpace(QColorSpace::DisplayP3) << QString();
    QTest::newRow("BT.2020 primaries") << 9u << 13u << bt2020 << QString();
    // An unsupported transfer still leaves a usable result: the primaries are kept, the sRGB curve
    // stands in, and a warning tells the user.
    QTest::newRow("PQ is not supported")
            << 1u << 16u << QColorSpace(QColorSpace::SRgb)
            << "CICP colorPrimaries: 1, transferCharacteristics: 16\nThe colorspace is unsupported "
               "by this plug-in yet.";
}

// The codes of the file's 'nclx' colour box are patched.
void AvifTest::cicpCodes()
{
    QFETCH(quint32, primaries);
    QFETCH(quint32, transfer);
    QFETCH(QColorSpace, expected);
    QFETCH(QString, warning);
    // Behind the tag come 16-bit codes, primaries first and transfer second. The matrix code after
    // them is left alone, so the pixels decode as before and only the colour space changes.
    const QByteArray bytes =
            patchedWords(data("displayp3-cicp.avif"), "nclx", 4, 2, { primaries, transfer });
    CapturedMessages captured;
    const QImage image = readImage(bytes, "avif");
    QVERIFY(!image.isNull());
    // The whole list is compared, so an unexpected message fails the supported rows just as a
    // missing warning fails the PQ row.
    QCOMPARE(captured.messages(), warning.isEmpty() ? QStringList() : QStringList{ warning });
    QCOMPARE(image.colorSpace(), expected);
}

void AvifTest::cleanApertureEdgeCases_data()
{
    // Four fractions, each as numerator and denominator: width, height, horizontal offset and
    // vertical offset. The offsets run from the centre of the picture to the centre of the crop.
    QTest::addColumn<QList<quint32>>("clap");
    QTest::addColumn<QRect>("area");
    QTest::addColumn<QString>("warning");
    // The offsets are signed, but the patching helper takes unsigned words, so -2 is passed in its
    // two's complement form.
    const quint32 minus2 = quint32(-2);
    // With the 32 x 24 picture, the left edge is 16 - 2 - 20 / 2 = 4 and the top edge is 12 - 2 -
    // 16 / 2 = 2.
    QTest::newRow("as written") << QList<quint32>{ 20, 1, 16, 1, minus2, 1, minus2, 1 }
                                << QRect(4, 2, 20, 16) << QString();
    // The size 20.5 x 16.5 rounds up to 21 x 17. The left edge 16 - 2 - 10.25 or 10.5 and the top
    // edge 12 + 0.25 - 8.25 or 8.5 both round to 4, whether the size is rounded first or not.
    QTest::newRow("fractions round")
            << QList<quint32>{ 41, 2, 33, 2, minus2, 1, 1, 4 } << QRect(4, 4, 21, 17) << QString();
    // The width is cut to the 32 columns there are and the left edge is held at 0; the height and
    // the top edge stay as the box says.
    QTest::newRow("wider than the image") << QList<quint32>{ 64, 1, 16, 1, minus2, 1, minus2, 1 }
                                          << QRect(0, 2, 32, 16) << QString();
    // The crop keeps its size and is pushed back inside: the left edge would be 16 + 100 - 10 =
    // 106 and is limited to 32 - 20 = 12. The next row does the same at the top, where 12 - 100 -
    // 8 is raised to 0.
    QTest::newRow("offset beyond the right edge")
            << QList<quint32>{ 20, 1, 16, 1, 100, 1, minus2, 1 } << QRect(12, 2, 20, 16)
            << QString();
    QTest::newRow("offset beyond the top edge")
            << QList<quint32>{ 20, 1, 16, 1, minus2, 1, quint32(-100), 1 } << QRect(4, 0, 20, 16)
            << QString();
    // A box that makes no sense leaves the picture uncropped. A zero denominator is reported,
    // while the zero width in the next row is passed over quietly.
    QTest::newRow("zero denominator")
            << QList<quint32>{ 20, 1, 16, 0, minus2, 1, minus2, 1 } << QRect(0, 0, 32, 24)
            << "ERROR: Wrong values in avifCleanApertureBox";
    QTest::newRow("zero width") << QList<quint32>{ 0, 1, 16, 1, minus2, 1, minus2, 1 }
                                << QRect(0, 0, 32, 24) << QString();
}

// The clean aperture box is patched; the picture is the matching part of
// avifdec's uncropped decode.
void AvifTest::cleanApertureEdgeCases()
{
    QFETCH(QList<quint32>, clap);
    QFETCH(QRect, area);
    QFETCH(QString, warning);
    const QByteArray bytes = patchedWords(data("clap-20x16-at-4-2.avif"), "clap", 4, 4, clap);
    QBuffer buffer;
    auto handler = handlerFor(buffer, bytes);
    QVERIFY(handler);
    QCOMPARE(handler->option(QImageIOHandler::Size).toSize(), area.size());
    // Capturing starts after the size has been asked, so the list compared below holds only what
    // read() logs.
    CapturedMessages captured;
    QImage image;
    QVERIFY(handler->read(&image));
    QCOMPARE(captured.messages(), warning.isEmpty() ? QStringList() : QStringList{ warning });
    QCOMPARE(maxChannelDifference(image, reference("clap-20x16-at-4-2.png").copy(area),
                                  Levels::SixteenBit),
             0);
}

// A sequence whose last frame is damaged: the frames before it are read, and
// the read that reaches it fails instead of repeating the previous frame.
void AvifTest::sequenceEndsAtBrokenFrame()
{
    QByteArray bytes = data("sequence-50-120-0.5ms.avifs");
    // This position belongs to this one fixture. If the file is made again, a new offset inside
    // its last frame has to be found, or the damage may hit another frame or a box.
    constexpr qsizetype InsideLastFrame = 2392;
    bytes[InsideLastFrame] = char(bytes[InsideLastFrame] ^ 0xFF);
    QBuffer buffer;
    auto handler = handlerFor(buffer, bytes);
    QVERIFY(handler);
    // The count comes from the container, which is undamaged, so it still includes the frame that
    // cannot be decoded.
    QCOMPARE(handler->imageCount(), 3);
    CapturedMessages captured;
    QImage image;
    QVERIFY(handler->read(&image));
    QVERIFY(handler->read(&image));
    QCOMPARE(maxChannelDifference(image, reference("sequence-frame1.png"), Levels::SixteenBit), 0);
    QVERIFY(!handler->read(&image));
    QVERIFY(!handler->canRead());
    // An intact sequence starts again when it is read past its end; after a failure that must not
    // happen. The single message counted below shows that this further attempt fails without
    // logging again.
    QVERIFY(!handler->read(&image));
    QCOMPARE(captured.messages().size(), 1);
    QVERIFY(captured.messages().constFirst().startsWith(
            "ERROR: Failed to decode Next image in sequence: "));
}

void AvifTest::sequence()
{
    QBuffer buffer;
    auto handler = handlerFor(buffer, data("sequence-50-120-0.5ms.avifs"));
    QVERIFY(handler);
    // -1 means that no frame has been decoded. The queries in between read the container only, so
    // the number is still -1 when it is asked again.
    QCOMPARE(handler->currentImageNumber(), -1);
    QCOMPARE(handler->imageCount(), 3);
    QCOMPARE(handler->loopCount(), -1);
    QCOMPARE(handler->option(QImageIOHandler::Animation).toBool(), true);
    QCOMPARE(handler->currentImageNumber(), -1);

    // Delays are whole milliseconds. The last frame lasts 0.5 ms and is reported as 1, not as 0.
    const int delays[] = { 50, 120, 1 };
    // The second pass shows that the restart gives the same frames, numbers and delays as the
    // first.
    for (int pass = 0; pass < 2; ++pass) {
        for (int frame = 0; frame < 3; ++frame) {
            // After the last frame canRead() is false, yet a further read
            // starts the sequence again.
            QCOMPARE(handler->canRead(), pass == 0 || frame > 0);
            QImage image;
            QVERIFY(handler->read(&image));
            QCOMPARE(handler->currentImageNumber(), frame);
            QCOMPARE(handler->nextImageDelay(), delays[frame]);
            // avifenc stores an opaque alpha track with every sequence.
            QCOMPARE(image.format(), QImage::Format_ARGB32);
            QCOMPARE(maxChannelDifference(
                             image, reference(QStringLiteral("sequence-frame%1.png").arg(frame)),
                             Levels::SixteenBit),
                     0);
        }
        QVERIFY(!handler->canRead());
    }
}

void AvifTest::sequenceThroughReader()
{
    QBuffer buffer;
    buffer.setData(data("sequence-50-120-0.5ms.avifs"));
    buffer.open(QIODevice::ReadOnly);
    // No format is named, so the plug-in has to be found from the contents of the buffer.
    QImageReader reader(&buffer);
    QCOMPARE(reader.format(), QByteArray("avif"));
    QVERIFY(reader.supportsAnimation());
    QCOMPARE(reader.size(), QSize(32, 24));
    int frames = 0;
    // The limit of 10 ends the loop should canRead() stay true after the last frame; the count
    // below then fails instead of the test hanging.
    while (reader.canRead() && frames < 10) {
        QVERIFY2(!reader.read().isNull(), qPrintable(reader.errorString()));
        ++frames;
    }
    QCOMPARE(frames, 3);
}

// The loop count of a sequence with an edit list: libavif from 1.1 reports
// it (the repetitions that fill the movie's duration; a malformed list is
// ignored, and the sequence plays once), older libavif leaves it to our
// reading of the colour track's list (plays once or repeats for ever; a
// malformed list counts as none). Both agree on every AVIF file made by
// other programs that we have.
void AvifTest::editListSaysHowOften_data()
{
    // Both counts use Qt's meaning: -1 repeats for ever, 0 plays once, and a positive number is
    // how many times the sequence repeats after the first pass.
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("loops"); // before libavif 1.1
    QTest::addColumn<int>("reported"); // libavif 1.1 and later

    // The braces in the rows below fill EditList in order: version, flags, declared entries,
    // entries held, 64-bit size.
    const auto colour = [](const EditList &list) { return sequenceWithEditList(0, editBox(list)); };
    QTest::newRow("no edit list") << data("sequence-50-120-0.5ms.avifs") << -1 << -1;
    QTest::newRow("plays once") << colour({}) << 0 << 0;
    QTest::newRow("plays once, 64-bit times") << colour({ 1, 0, 1, 1, false }) << 0 << 0;
    QTest::newRow("plays once, 64-bit box size") << colour({ 0, 0, 1, 1, true }) << 0 << 0;
    // All flag bits are set except the lowest. A reader that tests for non-zero flags instead of
    // that one bit would wrongly repeat.
    QTest::newRow("plays once, other flag bits") << colour({ 0, 0xFFFFFE, 1, 1, false }) << 0 << 0;
    QTest::newRow("plays once, no entries") << colour({ 0, 0, 0, 0, false }) << 0 << 0;
    // The edits last 3 of the movie's 1705 time units: libavif counts the
    // passes that reach the movie's end, 569, so 568 repetitions.
    QTest::newRow("repeats") << colour({ 0, 1, 1, 1, false }) << -1 << 568;
    QTest::newRow("repeats, 64-bit times") << colour({ 1, 1, 1, 1, false }) << -1 << 568;
    // The colour track decides. Here its own list is missing, so the result equals that of the
    // unedited file, wherever the alpha track stands.
    QTest::newRow("only the alpha track plays once")
            << sequenceWithEditList(1, editBox({})) << -1 << -1;
    QTest::newRow("alpha track first, it plays once")
            << sequenceWithEditList(1, editBox({}), true) << -1 << -1;
    QTest::newRow("alpha track first, colour plays once")
            << sequenceWithEditList(0, editBox({}), true) << 0 << 0;
    QTest::newRow("unknown version") << colour({ 2, 0, 1, 1, false }) << -1 << 0;
    QTest::newRow("more entries counted than held") << colour({ 0, 0, 2, 1, false }) << -1 << 0;
    // With such a count, multiplying by the 20 bytes of an entry needs more than 32 bits, so a
    // length check done in 32-bit arithmetic would give a wrong answer.
    QTest::newRow("entry count beyond any box")
            << colour({ 1, 0, 0xFFFFFFFF, 1, false }) << -1 << 0;
    // An edit-list box too short for its version, flags and count.
    QTest::newRow("cut edit list") << sequenceWithEditList(
            0, bigEndian(20, 4) + "edts" + bigEndian(12, 4) + "elst" + bigEndian(0, 4))
                                   << -1 << 0;
}

// The edit list says how often the sequence plays; the frames, their delays
// and the pass over them stay the same.
void AvifTest::editListSaysHowOften()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, loops);
    QFETCH(int, reported);
    // One table serves both kinds of libavif; the constant picks the column that applies to the
    // one in use.
    if (vexo::avifcompat::ReportsRepetitionCount)
        loops = reported;

    QVERIFY(!bytes.isEmpty());
    QBuffer buffer;
    auto handler = handlerFor(buffer, bytes);
    QVERIFY(handler);
    QCOMPARE(handler->loopCount(), loops);
    QCOMPARE(handler->imageCount(), 3);
    const int delays[] = { 50, 120, 1 };
    for (int frame = 0; frame < 3; ++frame) {
        QVERIFY(handler->canRead());
        QImage image;
        QVERIFY(handler->read(&image));
        QCOMPARE(handler->nextImageDelay(), delays[frame]);
        QCOMPARE(maxChannelDifference(image,
                                      reference(QStringLiteral("sequence-frame%1.png").arg(frame)),
                                      Levels::SixteenBit),
                 0);
    }
    QVERIFY(!handler->canRead());
    // Asked a second time because decoding the frames must not change the answer.
    QCOMPARE(handler->loopCount(), loops);
}

// Cuts and flipped bytes anywhere in the boxes around an edit list: the
// loop count is one of the answers above (our reader's three, or any
// repetition count libavif finds), without a crash.
void AvifTest::damagedEditListBoxes()
{
    // The 64-bit times and the 64-bit box size are both used, so the damage also reaches the
    // longer forms of the fields.
    const QByteArray bytes = sequenceWithEditList(0, editBox({ 1, 0, 1, 1, true }));
    QVERIFY(!bytes.isEmpty());
    const qsizetype movie = bytes.indexOf("moov") - 4;
    // The loop covers the movie box and ends before the tag of the picture data, so the frames
    // themselves are not damaged here.
    const qsizetype end = bytes.indexOf("mdat");
    CapturedMessages captured;
    for (qsizetype at = movie; at < end; ++at) {
        QByteArray flipped = bytes;
        flipped[at] = char(flipped[at] ^ 0xA5);
        // Each position gives two inputs, the file cut off there and the whole file with that byte
        // changed. The exclusive or with a non-zero value changes the byte whatever it was.
        for (const QByteArray &damaged : { bytes.left(at), flipped }) {
            QBuffer buffer;
            auto handler = handlerFor(buffer, damaged);
            const int loops = handler->loopCount();
            const bool expected = vexo::avifcompat::ReportsRepetitionCount
                    ? loops >= -1
                    : loops == 0 || loops == -1;
            // The position is the failure message, so a failing case can be rebuilt from it.
            QVERIFY2(expected, qPrintable(QString::number(at)));
        }
    }
}

void AvifTest::jumpToImage()
{
    QBuffer buffer;
    auto handler = handlerFor(buffer, data("sequence-50-120-0.5ms.avifs"));
    QVERIFY(handler);
    // Three frames are numbered 0 to 2, so 3 and -1 are the nearest numbers that must be refused.
    QVERIFY(!handler->jumpToImage(3));
    QVERIFY(!handler->jumpToImage(-1));
    QVERIFY(handler->jumpToImage(2));
    // After a jump the number is already that of the target, and the read that follows delivers
    // the target itself rather than the frame behind it.
    QCOMPARE(handler->currentImageNumber(), 2);
    QImage image;
    QVERIFY(handler->read(&image));
    QCOMPARE(maxChannelDifference(image, reference("sequence-frame2.png"), Levels::SixteenBit), 0);
    QVERIFY(!handler->canRead());
    QVERIFY(handler->jumpToImage(1));
    // Jumping twice to the same frame must not move past it; the read below still has to give
    // frame 1.
    QVERIFY(handler->jumpToImage(1));
    QVERIFY(handler->canRead());
    QVERIFY(handler->read(&image));
    QCOMPARE(maxChannelDifference(image, reference("sequence-frame1.png"), Levels::SixteenBit), 0);
    QVERIFY(handler->jumpToNextImage());
    QCOMPARE(handler->currentImageNumber(), 2);
    // From the last frame the next one is the first, in line with a read past the end, which
    // starts the sequence again.
    QVERIFY(handler->jumpToNextImage());
    QCOMPARE(handler->currentImageNumber(), 0);
}

void AvifTest::stillImageState()
{
    QBuffer buffer;
    auto handler = handlerFor(buffer, data("rgba8.avif"));
    QVERIFY(handler);
    QCOMPARE(handler->option(QImageIOHandler::Quality).toInt(), 68);
    QVERIFY(handler->canRead());
    // Repeated questions give the same answer, and the device stays at its start because canRead()
    // only looks ahead.
    QVERIFY(handler->canRead());
    QCOMPARE(buffer.pos(), 0);
    QCOMPARE(handler->currentImageNumber(), -1);
    QCOMPARE(handler->imageCount(), 1);
    // For a still image, counting the images moves the number from -1 to 0, unlike a sequence,
    // where it remains -1 until a frame is read.
    QCOMPARE(handler->currentImageNumber(), 0);
    QCOMPARE(handler->loopCount(), 0);
    QCOMPARE(handler->nextImageDelay(), 0);
    QCOMPARE(handler->option(QImageIOHandler::Animation).toBool(), false);
    QVERIFY(!handler->option(QImageIOHandler::ImageFormat).isValid());
    QVERIFY(!handler->jumpToImage(1));
    QImage image;
    QVERIFY(handler->read(&image));
    QVERIFY(!handler->canRead());
    QCOMPARE(handler->format(), QByteArray("avif"));
    // Once read, the image is used up and canRead() is false; jumping to image 0 makes it readable
    // again.
    QVERIFY(handler->jumpToImage(0));
    QVERIFY(handler->canRead());
}

void AvifTest::containerLimits_data()
{
    QTest::addColumn<quint32>("width");
    QTest::addColumn<quint32>("height");
    QTest::addColumn<bool>("parses");
    QTest::addColumn<QString>("message");
    const QString tooMuchMemory = QStringLiteral("Memory cannot be allocated");
    const QString parseError = QStringLiteral("ERROR: Failed to parse input: BMFF parsing failed");
    // 65535 x 4096 is 268431360 pixels, just below 16384 x 16384 = 268435456, so the file parses.
    // At four bytes a pixel it would need about 1 GiB, which is where reading stops.
    QTest::newRow("65535 x 4096") << 65535u << 4096u << true << tooMuchMemory;
    QTest::newRow("4096 x 65535") << 4096u << 65535u << true << tooMuchMemory;
    // One side is a single pixel over 65535 although the area is small, and the next row has small
    // sides but 268468225 pixels, so the two limits are tested apart.
    QTest::newRow("65536 x 16") << 65536u << 16u << false << parseError;
    QTest::newRow("16385 x 16385") << 16385u << 16385u << false << parseError;
    QTest::newRow("0 x 24") << 0u << 24u << false << parseError;
}

// The image's declared extent ('ispe') is patched: the size answered before
// decoding follows it, and the limits apply before any pixel is allocated
// (libavif decodes to the declared extent, so the allocation limit is hit).
void AvifTest::containerLimits()
{
    QFETCH(quint32, width);
    QFETCH(quint32, height);
    QFETCH(bool, parses);
    QFETCH(QString, message);
    // Offset 8 skips the tag and the word of version and flags, leaving width and height.
    const QByteArray bytes = patched(data("rgb8-420.avif"), "ispe", 8, width, height);
    QVERIFY(!bytes.isEmpty());
    QBuffer buffer;
    auto handler = handlerFor(buffer, bytes);
    QVERIFY(handler);
    CapturedMessages captured;
    QCOMPARE(handler->option(QImageIOHandler::Size).toSize(),
             parses ? QSize(int(width), int(height)) : QSize());
    QImage image;
    QVERIFY(!handler->read(&image));
    QVERIFY(!captured.messages().isEmpty());
    // Only the last message is compared, so others logged before it do not matter.
    QCOMPARE(captured.messages().constLast(), message);
    QVERIFY(image.isNull());
    // A failure is final: the handler no longer offers an image, and the count is 0 even where the
    // size could be answered before.
    QVERIFY(!handler->canRead());
    QCOMPARE(handler->imageCount(), 0);
}

// The colour track declares another size than the alpha track: the first
// frame fails and the handler stays failed.
void AvifTest::sequenceTracksDisagree()
{
    // The first track header is the colour track's. The offset 92 fits a version 1 header with its
    // 64-bit times, and the sizes are 16.16 fixed point, so 40 is written as 40 << 16.
    const QByteArray bytes =
            patched(data("sequence-50-120-0.5ms.avifs"), "tkhd", 92, 40u << 16, 24u << 16);
    QBuffer buffer;
    auto handler = handlerFor(buffer, bytes);
    QVERIFY(handler);
    // The size comes from the colour track's header and is answered before the disagreement with
    // the alpha track is noticed.
    QCOMPARE(handler->option(QImageIOHandler::Size).toSize(), QSize(40, 24));
    CapturedMessages captured;
    QImage image;
    QVERIFY(!handler->read(&image));
    QVERIFY(!handler->canRead());
    QVERIFY(!handler->jumpToNextImage());
    QCOMPARE(captured.messages(),
             QStringList{ "ERROR: Failed to decode Next image in sequence: Decoding of alpha plane "
                          "failed" });
}

void AvifTest::brokenFilesFailCleanly_data()
{
    QTest::addColumn<QString>("file");
    QTest::newRow("still") << "rgba10.avif";
    QTest::newRow("transformed") << "clap-irot1-imir1.avif";
    QTest::newRow("ICC") << "adobergb-icc.avif";
    QTest::newRow("sequence") << "sequence-50-120-0.5ms.avifs";
}

// Cuts at many offsets and flipped bytes: every read ends, without a crash.
void AvifTest::brokenFilesFailCleanly()
{
    QFETCH(QString, file);
    const QByteArray bytes = data(file);
    QVERIFY(!bytes.isEmpty());
    // A failed QVERIFY in here leaves only the lambda. The failure is still recorded, and the
    // loops go on with the next input.
    auto readAll = [](const QByteArray &input) {
        QBuffer buffer;
        auto handler = handlerFor(buffer, input);
        QVERIFY(handler);
        handler->option(QImageIOHandler::Size);
        QImage image;
        // The longest input has three frames and a read past the end starts again, so the limit of
        // four both tries the restart and keeps an undamaged sequence from looping without end.
        for (int frame = 0; frame < 4 && handler->read(&image); ++frame)
            handler->nextImageDelay();
    };
    CapturedMessages captured;
    // About a hundred cuts are spread over the file. The step is at least 1, since a file shorter
    // than 97 bytes would otherwise give a step of 0 and the loop would never finish.
    for (qsizetype length = 0; length < bytes.size();
         length += std::max<qsizetype>(1, bytes.size() / 97))
        readAll(bytes.left(length));
    for (qsizetype at = 0; at < bytes.size(); at += 7) {
        QByteArray flipped = bytes;
        flipped[at] = char(flipped[at] ^ 0x5A);
        readAll(flipped);
    }
}

// Bytes that are no AVIF file fail quietly, and the handler stays failed.
void AvifTest::notAvif()
{
    // The last input stops one byte short of the 12 that hold the first box's size, its tag and
    // the main brand, so the file type cannot be read completely.
    for (const QByteArray &bytes :
         { QByteArray(), QByteArray("hello, this is plain text and no picture at all"),
           data("rgb8-420.avif").left(11) }) {
        QBuffer buffer;
        auto handler = handlerFor(buffer, bytes);
        QVERIFY(handler);
        CapturedMessages captured;
        QVERIFY(!handler->canRead());
        QCOMPARE(handler->format(), QByteArray("avif"));
        QImage image;
        QVERIFY(!handler->read(&image));
        QVERIFY(!handler->canRead());
        QCOMPARE(handler->imageCount(), 0);
        // After a failed attempt the number is 0, not the -1 of a handler that has not been used
        // yet.
        QCOMPARE(handler->currentImageNumber(), 0);
        QVERIFY(!handler->option(QImageIOHandler::Size).isValid());
        QVERIFY(captured.messages().isEmpty());
    }
}

void AvifTest::qualityOption()
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    auto handler = createHandler("avif", &buffer, "avif");
    QVERIFY(handler);
    QVERIFY(handler->supportsOption(QImageIOHandler::Quality));
    QVERIFY(handler->supportsOption(QImageIOHandler::Size));
    QVERIFY(handler->supportsOption(QImageIOHandler::Animation));
    QVERIFY(!handler->supportsOption(QImageIOHandler::ImageFormat));
    QCOMPARE(handler->option(QImageIOHandler::Quality).toInt(), 68);
    // Values above 100 are cut to 100, whereas a negative one goes back to the default of 68
    // rather than to 0.
    handler->setOption(QImageIOHandler::Quality, 150);
    QCOMPARE(handler->option(QImageIOHandler::Quality).toInt(), 100);
    handler->setOption(QImageIOHandler::Quality, -3);
    QCOMPARE(handler->option(QImageIOHandler::Quality).toInt(), 68);
    handler->setOption(QImageIOHandler::Quality, 37);
    QCOMPARE(handler->option(QImageIOHandler::Quality).toInt(), 37);
}

void AvifTest::writtenFileLayout_data()
{
    QTest::addColumn<QImage>("image");
    QTest::addColumn<int>("quality");
    QTest::addColumn<int>("depth");
    QTest::addColumn<int>("yuvFormat");
    // The colour columns hold CICP codes. Primaries: 1 is sRGB, 12 Display P3. Transfer: 4 is
    // gamma 2.2, 5 gamma 2.8, 8 linear, 13 the sRGB curve. Matrix: 0 stores RGB directly, 1 is
    // BT.709, 12 is derived from the primaries. In all three, 2 means unspecified.
    QTest::addColumn<int>("primaries");
    QTest::addColumn<int>("transfer");
    QTest::addColumn<int>("matrix");
    QTest::addColumn<bool>("icc");

    const QImage rgb = picture(16, 12, QImage::Format_RGB32);
    const QImage srgb = withColorSpace(rgb, QColorSpace::SRgb);
    const int yuv444 = AVIF_PIXEL_FORMAT_YUV444;
    const int yuv422 = AVIF_PIXEL_FORMAT_YUV422;
    const int yuv420 = AVIF_PIXEL_FORMAT_YUV420;
    const int yuv400 = AVIF_PIXEL_FORMAT_YUV400;

    QTest::newRow("no colour space") << rgb << 68 << 8 << yuv420 << 2 << 2 << 1 << false;
    QTest::newRow("default quality") << srgb << -1 << 8 << yuv420 << 1 << 13 << 1 << false;
    QTest::newRow("colour Indexed8") << srgb.convertToFormat(QImage::Format_Indexed8) << 95 << 8
                                     << yuv444 << 1 << 13 << 1 << false;
    // Quality also selects the chroma layout: these three rows expect 4:2:0 at 79, 4:2:2 at 85 and
    // 4:4:4 at 90.
    QTest::newRow("sRGB, quality 79") << srgb << 79 << 8 << yuv420 << 1 << 13 << 1 << false;
    QTest::newRow("sRGB, quality 85") << srgb << 85 << 8 << yuv422 << 1 << 13 << 1 << false;
    QTest::newRow("sRGB, quality 90") << srgb << 90 << 8 << yuv444 << 1 << 13 << 1 << false;
    // Lossless needs matrix 0, because a conversion to YUV would round, and that matrix in turn
    // needs full-size planes, hence 4:4:4.
    QTest::newRow("sRGB lossless") << srgb << 100 << 8 << yuv444 << 1 << 13 << 0 << false;
    QTest::newRow("linear sRGB") << withColorSpace(rgb, QColorSpace::SRgbLinear) << 68 << 8
                                 << yuv420 << 1 << 8 << 1 << false;
    QTest::newRow("sRGB primaries, gamma 2.8")
            << withColorSpace(rgb, QColorSpace(QColorSpace::Primaries::SRgb, 2.8f)) << 68 << 8
            << yuv420 << 1 << 5 << 1 << false;
    QTest::newRow("Display P3 keeps its pixels") << withColorSpace(rgb, QColorSpace::DisplayP3)
                                                 << 68 << 8 << yuv420 << 12 << 13 << 12 << false;
    // A lossy file is described by codes alone, so a space that has none is converted to one that
    // does. The converted values are stored with 10 bits although the source has 8.
    QTest::newRow("Adobe RGB becomes 10-bit sRGB primaries, gamma 2.2")
            << withColorSpace(rgb, QColorSpace::AdobeRgb) << 68 << 10 << yuv420 << 1 << 4 << 1
            << false;
    QTest::newRow("ProPhoto RGB becomes 10-bit sRGB")
            << withColorSpace(rgb, QColorSpace::ProPhotoRgb) << 68 << 10 << yuv420 << 1 << 13 << 1
            << false;
    QTest::newRow("Display P3 primaries, ProPhoto transfer")
            << withColorSpace(
                       rgb,
                       QColorSpace(QColorSpace::DisplayP3)
                               .withTransferFunction(QColorSpace::TransferFunction::ProPhotoRgb))
            << 68 << 10 << yuv420 << 12 << 13 << 12 << false;
    // Converting would change the pixels, so at quality 100 they stay in their own space and the
    // ICC profile describes them. The primaries are then left unspecified.
    QTest::newRow("Adobe RGB lossless keeps its profile")
            << withColorSpace(rgb, QColorSpace::AdobeRgb) << 100 << 8 << yuv444 << 2 << 4 << 0
            << true;
    QTest::newRow("RGBA64 is 10-bit")
            << withColorSpace(picture(16, 12, QImage::Format_RGBA64), QColorSpace::SRgb) << 68 << 10
            << yuv420 << 1 << 13 << 1 << false;
    QTest::newRow("RGB30 is 10-bit")
            << picture(16, 12, QImage::Format_RGB30) << 95 << 10 << yuv444 << 2 << 2 << 1 << false;
    QTest::newRow("RGBA16FPx4 is 10-bit") << picture(16, 12, QImage::Format_RGBA16FPx4) << 68 << 10
                                          << yuv420 << 2 << 2 << 1 << false;
    QTest::newRow("Grayscale8 is 4:0:0") << picture(16, 12, QImage::Format_Grayscale8) << 68 << 8
                                         << yuv400 << 2 << 2 << 2 << false;
    QTest::newRow("Grayscale16 is 10-bit 4:0:0") << picture(16, 12, QImage::Format_Grayscale16)
                                                 << 68 << 10 << yuv400 << 2 << 2 << 2 << false;
    QTest::newRow("grey in sRGB") << withColorSpace(picture(16, 12, QImage::Format_Grayscale8),
                                                    QColorSpace::SRgb)
                                  << 95 << 8 << yuv400 << 1 << 13 << 1 << false;
    QTest::newRow("linear grey") << withColorSpace(picture(16, 12, QImage::Format_Grayscale8),
                                                   QColorSpace::SRgbLinear)
                                 << 68 << 8 << yuv400 << 1 << 8 << 1 << false;
    QTest::newRow("grey Indexed8")
            << picture(16, 12, QImage::Format_Grayscale8).convertToFormat(QImage::Format_Indexed8)
            << 68 << 8 << yuv400 << 2 << 2 << 2 << false;
    QTest::newRow("Mono") << picture(16, 12, QImage::Format_Mono) << 68 << 8 << yuv400 << 2 << 2
                          << 2 << false;
    QImage greyAlpha =
            picture(16, 12, QImage::Format_Grayscale8).convertToFormat(QImage::Format_ARGB32);
    // Every pixel is still a grey, one of them almost transparent. The row expects 4:2:0
    // nevertheless, because the 4:0:0 path is for pictures without alpha.
    greyAlpha.setPixel(0, 0, qRgba(1, 1, 1, 7));
    QTest::newRow("grey with alpha takes the colour path")
            << greyAlpha << 68 << 8 << yuv420 << 2 << 2 << 1 << false;
}

void AvifTest::writtenFileLayout()
{
    QFETCH(QImage, image);
    QFETCH(int, quality);
    QFETCH(int, depth);
    QFETCH(int, yuvFormat);
    QFETCH(int, primaries);
    QFETCH(int, transfer);
    QFETCH(int, matrix);
    QFETCH(bool, icc);

    const QByteArray bytes = writeImage(image, "avif", quality);
    QVERIFY(!bytes.isEmpty());
    // The file is examined with libavif directly, so a mistake shared by the plug-in's writer and
    // reader cannot hide.
    const Encoded encoded = inspect(bytes);
    QVERIFY(encoded.ok);
    QCOMPARE(encoded.depth, depth);
    QCOMPARE(int(encoded.yuvFormat), yuvFormat);
    QCOMPARE(encoded.primaries, primaries);
    QCOMPARE(encoded.transfer, transfer);
    QCOMPARE(encoded.matrix, matrix);
    QCOMPARE(!encoded.icc.isEmpty(), icc);
    // The stored profile has to give back the same colour space as the source, not merely be
    // present.
    if (icc)
        QCOMPARE(QColorSpace::fromIccProfile(encoded.icc), image.colorSpace());
    // An alpha plane is expected exactly when the image's format has an alpha channel.
    QCOMPARE(encoded.alpha, image.hasAlphaChannel());
}

void AvifTest::losslessRoundTrip_data()
{
    QTest::addColumn<QImage>("image");
    QTest::addColumn<bool>("deep");
    // `tolerance` applies to avifdec's decode and `readTolerance` to the plug-in's own, both on
    // the 16-bit scale. A 10-bit step there is 65535 / 1023, about 64, so half a step is just over
    // 32 and the deep rows allow 33.
    QTest::addColumn<int>("tolerance");
    QTest::addColumn<int>("readTolerance");
    QTest::newRow("RGB32") << picture(24, 16, QImage::Format_RGB32) << false << 0 << 0;
    QTest::newRow("ARGB32") << picture(24, 16, QImage::Format_ARGB32) << false << 0 << 0;
    QTest::newRow("RGB888 in Adobe RGB")
            << withColorSpace(picture(24, 16, QImage::Format_RGB888), QColorSpace::AdobeRgb)
            << false << 0 << 0;
    QTest::newRow("Grayscale8") << picture(24, 16, QImage::Format_Grayscale8) << false << 0 << 0;
    // 16-bit samples are stored with 10 bits: within half a 10-bit step, and
    // Qt's own conversion of the decoded RGB to grey adds up to another half.
    QTest::newRow("RGBA64") << picture(24, 16, QImage::Format_RGBA64) << true << 33 << 33;
    QTest::newRow("Grayscale16") << picture(24, 16, QImage::Format_Grayscale16) << true << 33
                                 << 128;
}

// Quality 100 with the AOM encoder is lossless: avifdec gives back the source.
void AvifTest::losslessRoundTrip()
{
    QFETCH(QImage, image);
    QFETCH(bool, deep);
    QFETCH(int, tolerance);
    QFETCH(int, readTolerance);
    EXTERNAL_TOOL(program, "avifdec", "Debian package libavif-bin");
    // Other encoders do not give back exact pixels at quality 100, so the comparison would fail
    // without anything being wrong in the plug-in.
    if (!avifCodecName(AVIF_CODEC_CHOICE_AOM, AVIF_CODEC_FLAG_CAN_ENCODE))
        QSKIP("libavif has no AOM encoder: quality 100 is not lossless");
    const QByteArray bytes = writeImage(image, "avif", 100);
    QVERIFY(!bytes.isEmpty());
    const QImage decoded = avifdec(program, bytes, deep);
    QVERIFY(!decoded.isNull());
    const int difference = maxChannelDifference(decoded, image, Levels::SixteenBit);
    QVERIFY2(difference >= 0 && difference <= tolerance, qPrintable(QString::number(difference)));
    // The same file is read back through the plug-in, which separates a fault in writing, seen by
    // both decoders, from one in reading, seen only here.
    const int readDifference =
            maxChannelDifference(readImage(bytes, "avif"), image, Levels::SixteenBit);
    QVERIFY2(readDifference >= 0 && readDifference <= readTolerance,
             qPrintable(QString::number(readDifference)));
}

void AvifTest::lossyRoundTrip_data()
{
    QTest::addColumn<QImage>("image");
    QTest::addColumn<int>("quality");
    QTest::addColumn<bool>("deep");
    // The smooth picture is used because chroma subsampling and quantisation damage hard edges and
    // fine texture, which would blur the limits checked below.
    const QImage srgb = withColorSpace(smooth(32, 24, QImage::Format_RGB32), QColorSpace::SRgb);
    QTest::newRow("RGB32 at 68") << srgb << 68 << false;
    QTest::newRow("RGB32 at 85") << srgb << 85 << false;
    QTest::newRow("ARGB32 at 68") << smooth(32, 24, QImage::Format_ARGB32) << 68 << false;
    QTest::newRow("RGBX64 at 68") << smooth(32, 24, QImage::Format_RGBX64) << 68 << true;
    QTest::newRow("Grayscale8 at 50") << smooth(32, 24, QImage::Format_Grayscale8) << 50 << false;
    QTest::newRow("Display P3 at 68")
            << withColorSpace(smooth(32, 24, QImage::Format_RGB32), QColorSpace::DisplayP3) << 68
            << false;
}

void AvifTest::lossyRoundTrip()
{
    QFETCH(QImage, image);
    QFETCH(int, quality);
    QFETCH(bool, deep);
    EXTERNAL_TOOL(program, "avifdec", "Debian package libavif-bin");
    const QByteArray bytes = writeImage(image, "avif", quality);
    QVERIFY(!bytes.isEmpty());
    const QImage decoded = avifdec(program, bytes, deep);
    QVERIFY(!decoded.isNull());
    QCOMPARE(decoded.size(), image.size());
    // The mean shows a shift of the whole picture, such as a wrong matrix or range would cause;
    // the maximum below bounds the damage to any single pixel.
    const double mean = meanChannelDifference(decoded, image);
    QVERIFY2(mean < 2.0, qPrintable(QString::number(mean)));
    QVERIFY(maxChannelDifference(decoded, image) < 24);
}

// Alpha is kept exactly from quality 51 up and only approximately below.
void AvifTest::alphaQuality()
{
    if (!avifCodecName(AVIF_CODEC_CHOICE_AOM, AVIF_CODEC_FLAG_CAN_ENCODE))
        QSKIP("libavif has no AOM encoder");
    QImage image = picture(32, 24, QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
        // Alpha is replaced by a pattern that jumps between neighbours: in the first row 0, 37, 74
        // and so on, wrapping at 251, so x = 7 gives 259 - 251 = 8. Such a pattern suffers visibly
        // from lossy coding, which smooth alpha might not.
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y,
                           (image.pixel(x, y) & 0xFFFFFF) | uint((x * 37 + y * 91) % 251) << 24);
    }
    // Writes the image at the given quality, reads it back through the plug-in and returns the
    // largest alpha difference over all pixels.
    auto alphaError = [&image](int quality) {
        const QImage decoded = readImage(writeImage(image, "avif", quality), "avif");
        int worst = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x)
                worst = std::max(worst,
                                 std::abs(qAlpha(decoded.pixel(x, y)) - qAlpha(image.pixel(x, y))));
        }
        return worst;
    };
    QCOMPARE(alphaError(51), 0);
    QCOMPARE(alphaError(60), 0);
    const int low = alphaError(20);
    // Some loss is required here: it shows that the pattern can reveal lossy alpha at all, without
    // which the two zeros above would prove little.
    QVERIFY(low > 0);
    QVERIFY(low < 64);
}

void AvifTest::refusesToWrite_data()
{
    QTest::addColumn<QImage>("image");
    QTest::addColumn<QString>("message");
    // One bit per pixel keeps the oversized pictures small in memory: 16385 x 16385 takes about 34
    // MB. The sizes match the reader's limits, as one breaks the limit for a side and the other
    // that for the area.
    QTest::newRow("null image") << QImage() << "No image data to save!";
    QTest::newRow("70000 wide") << QImage(70000, 1, QImage::Format_Mono)
                                << "Image (70000x1) is too large to save!";
    QTest::newRow("16385 x 16385")
            << QImage(16385, 16385, QImage::Format_Mono)
            << "Image (16385x16385) will not be saved because it has more than 256 megapixels!";
}

void AvifTest::refusesToWrite()
{
    QFETCH(QImage, image);
    QFETCH(QString, message);
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    auto handler = createHandler("avif", &buffer, "avif");
    QVERIFY(handler);
    // The expected warning must be announced before the call that logs it, and Qt Test fails the
    // test if it does not come.
    QTest::ignoreMessage(QtWarningMsg, qPrintable(message));
    QVERIFY(!handler->write(image));
    // The refusal has to come before any output, so the device is left empty rather than with part
    // of a file.
    QCOMPARE(buffer.size(), 0);
}

void AvifTest::wideImageWarns()
{
    // 40000 lies between the 32768 that triggers the warning and the 65535 that is still accepted,
    // so the image is saved in spite of the warning.
    QImage image(40000, 2, QImage::Format_Grayscale8);
    image.fill(90);
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    auto handler = createHandler("avif", &buffer, "avif");
    QVERIFY(handler);
    QTest::ignoreMessage(QtWarningMsg,
                         "Image (40000x2) has a dimension above 32768 pixels, saved AVIF may not "
                         "work in other software!");
    QVERIFY(handler->write(image));
    // Reading the file back shows that the plug-in handles such a width itself, whatever other
    // software does with it.
    const QImage decoded = readImage(buffer.data(), "avif");
    QCOMPARE(decoded.size(), image.size());
}

void AvifTest::writeErrorIsReported()
{
    FailingDevice device;
    auto handler = createHandler("avif", &device, "avif");
    QVERIFY(handler);
    QTest::ignoreMessage(QtWarningMsg, "Write error: disk full");
    // The picture is an ordinary small one that could be saved elsewhere, so the failure comes
    // from the device; write() has to pass it on as false instead of claiming success.
    QVERIFY(!handler->write(picture(8, 8, QImage::Format_RGB32)));
}

// The moc output is included below because the Q_OBJECT class is defined in this source file;
// without it the meta-object through which Qt Test finds the slots would be missing at link time.
QTEST_MAIN(AvifTest)
#include "tst_avif.moc"
