// JPEG XL through the plug-in: files made by cjxl against djxl's decodes,
// animations, jumps, options, broken input, and written files decoded by djxl.

#include "testsupport.h"

#include <QBuffer>
#include <QColorSpace>
#include <QtEndian>
#include <QImageReader>
#include <QImageWriter>
#include <QTemporaryDir>
#include <QTest>

#include <jxl/decode.h>
#include <jxl/decode_cxx.h>
#include <jxl/encode_cxx.h>

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace testsupport;

namespace {

// Gives a path rather than bytes, for the reference PNGs that QImage opens by name; jxlFixture
// looks in the same directory but loads the content.
QString dataPath(const QString &name)
{
    return fixturePath(QStringLiteral("jxl/data/") + name);
}

QByteArray jxlFixture(const QString &name)
{
    return readFixture(QStringLiteral("jxl/data/") + name);
}

// Smooth 16-bit shading with, when asked, varying alpha.
QImage shaded(int width, int height, bool alpha)
{
    // Red follows x, green follows y and blue both, so swapped channels, mirrored rows or a
    // shifted line change the picture and show up in a comparison.
    QImage image(width, height, QImage::Format_RGBA64);
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<QRgba64 *>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            // Dividing by the last index makes the right edge reach 65535 exactly; std::max keeps
            // a picture one pixel wide from dividing by zero.
            const quint16 r = quint16(x * 65535 / std::max(1, width - 1));
            const quint16 g = quint16(y * 65535 / std::max(1, height - 1));
            // x + 2 * y stays below width + 2 * height, so blue stays between 9000 and 49000 and
            // fits 16 bits.
            const quint16 b = quint16(9000 + (x + 2 * y) * 40000 / (width + 2 * height));
            // Alpha falls from 65535 at the top left but never reaches 0 in 16 bits, because x + y
            // is at most width + height - 2. At 37 x 23 the last pixel gets 65535 - 58 * 65535 /
            // 60 = 2185.
            const quint16 a = alpha ? quint16(65535 - (x + y) * 65535 / (width + height)) : 65535;
            line[x] = QRgba64::fromRgba64(r, g, b, a);
        }
    }
    return image;
}

// Hands out the plug-in's handler itself, for tests of calls and states that QImageReader would
// cover with its own logic. The buffer stays the caller's: it must be open already and must
// outlive the handler.
std::unique_ptr<QImageIOHandler> handlerFor(QBuffer &buffer)
{
    return createHandler("jxl", &buffer, "jxl");
}

// Lists the images a reader delivers in one pass, with the delay after each.
QList<QImage> readAllFrames(QImageReader &reader, QList<int> *delays)
{
    QList<QImage> frames;
    // The cap of 100 frames ends the loop even when a damaged file keeps canRead() true, which
    // cutAndFlippedFiles relies on.
    while (reader.canRead() && frames.size() < 100) {
        QImage frame = reader.read();
        if (frame.isNull())
            break;
        // A null frame has ended the loop by now, so frames and delays stay the same length, and
        // the delay asked for after the read belongs to the frame just appended.
        frames.append(frame);
        delays->append(reader.nextImageDelay());
    }
    return frames;
}

// A little-endian bit writer for hand-made codestream headers.
class BitWriter
{
public:
    // Appends the lowest bits of value, least significant first, filling each byte from its low
    // end. Writing 1 in one bit and then 2 in two bits gives binary 101, the byte 5. At most 32
    // bits may be asked for, since value is shifted by the bit index.
    void write(quint32 value, int bits)
    {
        for (int i = 0; i < bits; ++i) {
            if (m_bit == 0)
                m_bytes.append('\0');
            if (value >> i & 1)
                m_bytes.back() = char(m_bytes.back() | (1 << m_bit));
            m_bit = (m_bit + 1) % 8;
        }
    }
    // A dimension in the header's U32 form (selectors of 9, 13, 18, 30 bits).
    void writeDimension(quint32 value)
    {
        // Each dimension is a 2-bit selector followed by the value less one, in the shortest of
        // these widths that holds it.
        static const int bits[] = { 9, 13, 18, 30 };
        for (int selector = 0; selector < 4; ++selector) {
            // The value must lie between 1 and 2^30. 4096 is stored as 4095, which needs the
            // second width (selector 1, 13 bits); 65536 is stored as 65535, which exceeds 13 bits
            // and takes selector 2 with 18.
            if (value - 1 < (1u << bits[selector])) {
                write(quint32(selector), 2);
                write(value - 1, bits[selector]);
                return;
            }
        }
    }
    // A byte that is not full yet is included with zeros in its upper bits, because write()
    // appends bytes as zero and then sets single bits. That is the padding to a byte boundary
    // which alphaStillHeaders needs.
    QByteArray bytes() const { return m_bytes; }

private:
    QByteArray m_bytes;
    // Position of the next bit within the last byte; 0 means that the next bit starts a new byte.
    int m_bit = 0;
};

// A codestream that declares the given size with default metadata; the
// picture data after the headers is missing.
QByteArray codestreamOfSize(quint32 width, quint32 height)
{
    BitWriter bits;
    // The two bytes FF 0A are the signature of a bare codestream.
    bits.write(0xFF, 8);
    bits.write(0x0A, 8);
    bits.write(0, 1); // not small
    bits.writeDimension(height);
    bits.write(0, 3); // explicit width
    bits.writeDimension(width);
    bits.write(1, 1); // default image metadata
    // For 65536 x 1 the headers take 52 bits, which is 7 bytes; the zeros bring the data over the
    // 12 bytes that probe() shows to be the least the plug-in accepts.
    return bits.bytes() + QByteArray(16, '\0');
}

// An integer sample depth as the headers store it.
void writeBitDepth(BitWriter &bits, int depth)
{
    bits.write(0, 1); // integer samples
    // Eight bits have a selector of their own. The other form gives the depth less one in six
    // bits, so 16 is written as selector 3 and then 15.
    if (depth == 8) {
        bits.write(0, 2);
    } else {
        bits.write(3, 2);
        bits.write(quint32(depth - 1), 6);
    }
}

// The headers of a still with one alpha channel of the image's depth, the
// default colour encoding (sRGB, relative intent) and no extra fields,
// padded to the byte where the first frame begins; the alpha is described
// as associated when asked.
QByteArray alphaStillHeaders(quint32 width, quint32 height, int depth, bool associated)
{
    // The result has to match libjxl's own headers bit for bit in the straight case, because
    // associatedAlphaStill compares the two before it exchanges them. Changing a field here
    // without changing the encoder settings there makes that function return nothing.
    BitWriter bits;
    bits.write(0xFF, 8);
    bits.write(0x0A, 8);
    bits.write(0, 1); // not small
    bits.writeDimension(height);
    bits.write(0, 3); // explicit width
    bits.writeDimension(width);
    bits.write(0, 1); // image metadata given
    bits.write(0, 1); // no extra fields
    writeBitDepth(bits, depth);
    bits.write(depth <= 12 ? 1 : 0, 1); // 16-bit buffers suffice
    bits.write(1, 2); // one extra channel
    // The one-bit short form stands for straight 8-bit alpha only. Associated alpha has to be
    // spelled out even at 8 bits, since the flag that marks it exists only in the long form.
    if (depth == 8 && !associated) {
        bits.write(1, 1); // the default channel: straight 8-bit alpha
    } else {
        bits.write(0, 1);
        bits.write(0, 2); // type alpha
        writeBitDepth(bits, depth);
        bits.write(0, 2); // no dimension shift
        bits.write(0, 2); // no name
        bits.write(associated ? 1 : 0, 1);
    }
    bits.write(0, 1); // not XYB
    bits.write(1, 1); // default colour encoding
    bits.write(0, 2); // no extensions
    bits.write(1, 1); // default transform data
    // The two variants can differ in length. For 5 x 2 pixels at 8 bits the straight headers take
    // 56 bits (7 bytes) and the associated ones 66 bits (9 bytes); at 16 bits both take 78 bits
    // (10 bytes).
    return bits.bytes();
}

// The codestream of a file: the file itself, or the content of the "jxlc"
// box of a container whose boxes give their sizes in 32 bits.
QByteArray codestreamOf(const QByteArray &file)
{
    if (file.startsWith("\xFF\x0A"))
        return file;
    // Walks the boxes, each of which starts with a big-endian 32-bit size, counting its own 8-byte
    // header, and a four-letter type.
    for (qsizetype at = 0; at + 8 <= file.size();) {
        const quint32 size = qFromBigEndian<quint32>(file.constData() + at);
        // Sizes below 8 are refused: 0 and 1 have special meanings in this box format, and a size
        // of 0 would also keep the loop in place. A box that claims more than the rest of the file
        // is refused too.
        if (size < 8 || size > file.size() - at)
            return {};
        // The 8 bytes of size and type are skipped, so the result begins with the codestream's own
        // signature.
        if (file.mid(at + 4, 4) == "jxlc")
            return file.mid(at + 8, size - 8);
        at += size;
    }
    return {};
}

// Straight pixels (red, green, blue, alpha in 16-bit levels) of the still
// below, two rows of five: opaque, half, faint, nearly and fully transparent.
constexpr quint16 StraightPixels[2][5][4] = {
    { { 51400, 25700, 12850, 65535 },
      { 51400, 25700, 12850, 32896 },
      { 61680, 4112, 32896, 8224 },
      { 23130, 46260, 64250, 257 },
      { 0, 0, 0, 0 } },
    { { 51234, 12345, 60001, 65535 },
      { 51234, 12345, 60001, 30000 },
      { 40000, 65535, 1000, 700 },
      { 65535, 65535, 65535, 3 },
      { 123, 456, 789, 0 } },
};

// A lossless still of the pixels above at 8 or 16 bits whose colour samples
// are stored multiplied by alpha, as files with associated alpha hold them;
// empty on failure. libjxl 0.7 writes straight alpha only, so these samples
// are encoded as they are and the headers are then replaced by ones that
// describe the alpha as associated.
QByteArray associatedAlphaStill(int depth)
{
    // 255 or 65535, the highest sample at the given depth.
    const int maximum = (1 << depth) - 1;
    // Scales a 16-bit level to the file's depth with rounding: 51400 becomes 200 and 32896 becomes
    // 128 at 8 bits, while at 16 bits values stay as they are.
    const auto level = [&](quint16 value) {
        return int(std::lround(value * double(maximum) / 65535.0));
    };
    QByteArray pixels;
    for (const auto &row : StraightPixels) {
        for (const auto &pixel : row) {
            const int alpha = level(pixel[3]);
            for (int c = 0; c < 4; ++c) {
                // Colour is first brought to the file's depth and then multiplied, as the file's
                // own integers would be. With colour 200 and alpha 128 the stored sample is 200 *
                // 128 / 255 = 100.4, rounded to 100.
                const int value = c == 3
                        ? alpha
                        : int(std::lround(level(pixel[c]) * double(alpha) / maximum));
                // The 16-bit samples are appended in the machine's byte order, which has to agree
                // with JXL_NATIVE_ENDIAN in the pixel format below.
                const quint16 sample = quint16(value);
                if (depth == 8)
                    pixels.append(char(sample));
                else
                    pixels.append(reinterpret_cast<const char *>(&sample), 2);
            }
        }
    }
    const quint32 width = 5;
    const quint32 height = 2;
    JxlEncoderPtr encoder = JxlEncoderMake(nullptr);
    JxlBasicInfo info;
    JxlEncoderInitBasicInfo(&info);
    info.xsize = width;
    info.ysize = height;
    info.bits_per_sample = uint32_t(depth);
    info.num_extra_channels = 1;
    info.alpha_bits = uint32_t(depth);
    // Keeps libjxl from converting to its internal XYB colour space; lossless coding needs this,
    // and the header written by alphaStillHeaders says "not XYB".
    info.uses_original_profile = JXL_TRUE;
    // libjxl wants level 10 for lossless samples this deep and then wraps the codestream in a
    // container, which is why the output goes through codestreamOf below.
    if (depth > 12)
        JxlEncoderSetCodestreamLevel(encoder.get(), 10);
    if (JxlEncoderSetBasicInfo(encoder.get(), &info) != JXL_ENC_SUCCESS)
        return {};
    JxlColorEncoding srgb;
    JxlColorEncodingSetToSRGB(&srgb, JXL_FALSE);
    // Relative intent makes this the format's default colour encoding, which the encoder writes as
    // a single bit. With another intent the encoding would be written out in full and the
    // comparison with alphaStillHeaders would fail.
    srgb.rendering_intent = JXL_RENDERING_INTENT_RELATIVE;
    JxlEncoderSetColorEncoding(encoder.get(), &srgb);
    JxlEncoderFrameSettings *settings = JxlEncoderFrameSettingsCreate(encoder.get(), nullptr);
    JxlEncoderSetFrameLossless(settings, JXL_TRUE);
    const JxlPixelFormat format = { 4, depth == 8 ? JXL_TYPE_UINT8 : JXL_TYPE_UINT16,
                                    JXL_NATIVE_ENDIAN, 0 };
    if (JxlEncoderAddImageFrame(settings, &format, pixels.constData(), size_t(pixels.size()))
        != JXL_ENC_SUCCESS)
        return {};
    // Declares that no more frames follow; without it the encoder would not finish the stream.
    JxlEncoderCloseInput(encoder.get());
    // Ample for ten pixels. If it were too small, the encoder would ask for more room instead of
    // reporting success, and the function would return nothing.
    QByteArray output(4096, '\0');
    auto *next = reinterpret_cast<uint8_t *>(output.data());
    size_t available = size_t(output.size());
    if (JxlEncoderProcessOutput(encoder.get(), &next, &available) != JXL_ENC_SUCCESS)
        return {};
    // The encoder has moved next past its last byte, so the distance from the start is the length
    // of the file.
    output.truncate(reinterpret_cast<char *>(next) - output.data());

    const QByteArray codestream = codestreamOf(output);
    const QByteArray straight = alphaStillHeaders(width, height, depth, false);
    // Proves that the first frame starts where the headers are about to be cut. If libjxl wrote
    // its headers differently, the cut would fall in the wrong place, so nothing is returned.
    if (!codestream.startsWith(straight))
        return {};
    // Only the headers change. The frame data begins on a byte boundary and can therefore follow
    // headers of another length without being shifted.
    return alphaStillHeaders(width, height, depth, true) + codestream.mid(straight.size());
}

// An animation of the given frame durations made with libjxl directly.
QByteArray animation(const QList<quint32> &durations, quint32 tpsNumerator, quint32 plays = 0)
{
    JxlEncoderPtr encoder = JxlEncoderMake(nullptr);
    JxlBasicInfo info;
    JxlEncoderInitBasicInfo(&info);
    info.xsize = 4;
    info.ysize = 3;
    info.bits_per_sample = 8;
    info.uses_original_profile = JXL_TRUE;
    info.have_animation = JXL_TRUE;
    // Durations are counted in ticks, with tpsNumerator ticks to the second: at 10 a duration of 3
    // lasts 300 ms.
    info.animation.tps_numerator = tpsNumerator;
    info.animation.tps_denominator = 1;
    // Counts how often the animation is played, with 0 for endless repetition; the plug-in's
    // loopCount() counts differently, as frameDelays_data shows.
    info.animation.num_loops = plays;
    JxlEncoderSetBasicInfo(encoder.get(), &info);
    JxlColorEncoding srgb;
    JxlColorEncodingSetToSRGB(&srgb, JXL_FALSE);
    JxlEncoderSetColorEncoding(encoder.get(), &srgb);
    JxlEncoderFrameSettings *settings = JxlEncoderFrameSettingsCreate(encoder.get(), nullptr);
    JxlEncoderSetFrameLossless(settings, JXL_TRUE);
    const JxlPixelFormat format = { 3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0 };
    for (int i = 0; i < durations.size(); ++i) {
        JxlFrameHeader header;
        JxlEncoderInitFrameHeader(&header);
        header.duration = durations[i];
        // The frame header applies to frames added after this call, so it has to be set before
        // JxlEncoderAddImageFrame.
        JxlEncoderSetFrameHeader(settings, &header);
        // Frame i is a uniform grey of 40 * i (0, 40, 80), so a test can tell from a single pixel
        // which frame it got.
        const QByteArray pixels(4 * 3 * 3, char(40 * i));
        if (JxlEncoderAddImageFrame(settings, &format, pixels.constData(), size_t(pixels.size()))
            != JXL_ENC_SUCCESS)
            return {};
    }
    JxlEncoderCloseInput(encoder.get());
    QByteArray output(4096, '\0');
    auto *next = reinterpret_cast<uint8_t *>(output.data());
    size_t available = size_t(output.size());
    if (JxlEncoderProcessOutput(encoder.get(), &next, &available) != JXL_ENC_SUCCESS)
        return {};
    output.truncate(reinterpret_cast<char *>(next) - output.data());
    return output;
}

// Samples of a file as libjxl hands them out unchanged, 4 channels per pixel
// of 8 or 16 bits, with the file's alpha flag; empty on failure.
struct RawSamples
{
    // In row order, red, green, blue and alpha for each pixel, as 0 to 255 or 0 to 65535 depending
    // on the depth asked for.
    QList<int> samples;
    bool premultiplied = false;
};

RawSamples rawSamples(const QByteArray &bytes, bool deep)
{
    RawSamples raw;
    JxlDecoderPtr decoder = JxlDecoderMake(nullptr);
    // Just these two events are subscribed. Together with the request for an output buffer they
    // are the only statuses the loop below accepts.
    JxlDecoderSubscribeEvents(decoder.get(), JXL_DEC_BASIC_INFO | JXL_DEC_FULL_IMAGE);
    JxlDecoderSetInput(decoder.get(), reinterpret_cast<const uint8_t *>(bytes.constData()),
                       size_t(bytes.size()));
    // The whole file is in memory, so the decoder is told that no more input will come.
    JxlDecoderCloseInput(decoder.get());
    const JxlPixelFormat format = { 4, deep ? JXL_TYPE_UINT16 : JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN,
                                    0 };
    JxlBasicInfo info = {};
    QByteArray pixels;
    // The decoder reports the basic info first, then asks for a buffer, whose size depends on that
    // info, and then reports the full image. Any other status, such as an error, gives up with an
    // empty result.
    for (;;) {
        const JxlDecoderStatus status = JxlDecoderProcessInput(decoder.get());
        if (status == JXL_DEC_BASIC_INFO) {
            JxlDecoderGetBasicInfo(decoder.get(), &info);
            raw.premultiplied = info.alpha_premultiplied;
        } else if (status == JXL_DEC_NEED_IMAGE_OUT_BUFFER) {
            // Four samples per pixel of one or two bytes: a 24 x 16 picture needs 1536 bytes at 8
            // bits and 3072 at 16. The decoder keeps writing to this memory until the full image
            // is reported, so it must not be resized in between.
            pixels.resize(qsizetype(info.xsize) * info.ysize * 4 * (deep ? 2 : 1));
            JxlDecoderSetImageOutBuffer(decoder.get(), &format, pixels.data(),
                                        size_t(pixels.size()));
        } else if (status == JXL_DEC_FULL_IMAGE) {
            break;
        } else {
            return {};
        }
    }
    // Steps by the size of a sample. For 16 bits memcpy replaces the single byte taken first by
    // both bytes, without demanding an aligned address.
    for (qsizetype i = 0; i < pixels.size(); i += deep ? 2 : 1) {
        quint16 sample = quint8(pixels[i]);
        if (deep)
            std::memcpy(&sample, pixels.constData() + i, 2);
        raw.samples.append(sample);
    }
    return raw;
}

// djxl's decode of bytes as PNG, or a null image (and a reason) on failure.
QImage decodedByDjxl(const QByteArray &bytes, QString *reason)
{
    const QString djxl = externalTool(QStringLiteral("djxl"));
    // The caller looks for "not installed" in this reason to skip its test instead of failing it,
    // so that wording has to stay.
    if (djxl.isEmpty()) {
        *reason = QStringLiteral("djxl (libjxl-tools) is not installed");
        return {};
    }
    // The directory and both files disappear when the function returns; the PNG has been loaded
    // into the returned image by then.
    QTemporaryDir dir;
    QFile input(dir.filePath(QStringLiteral("in.jxl")));
    if (!input.open(QIODevice::WriteOnly) || input.write(bytes) != bytes.size())
        return {};
    // Writes out what is still buffered before djxl opens the file.
    input.close();
    const QString output = dir.filePath(QStringLiteral("out.png"));
    if (!runTool(djxl, { input.fileName(), output, QStringLiteral("--quiet") }, nullptr, reason))
        return {};
    return QImage(output);
}

} // namespace

// Runs the plug-in both through QImageReader and through its bare handler. A slot whose name ends
// in _data fills a table, and the slot of the same name without that ending runs once for each
// row. The class has no fields: each slot opens its own buffers, so slots depend on no order
// beyond initTestCase coming first.
class JxlTest : public QObject
{
    Q_OBJECT

private slots:
    // QTest calls this before the other slots, so the choice of plug-ins is settled before the
    // first reader or handler is created.
    void initTestCase() { useBuiltPluginsOnly(); }
    void readsCjxlStills_data();
    void readsCjxlStills();
    void readsCjxlAnimation();
    void countAskedWhileReading_data();
    void countAskedWhileReading();
    void stillReadTwice();
    void deliversStraightAlpha_data();
    void deliversStraightAlpha();
    void jumps();
    void singleFrameAnimationIsStill();
    void frameDelays_data();
    void frameDelays();
    void optionsAndCounts();
    void probe();
    void sizeLimits_data();
    void sizeLimits();
    void brokenFiles_data();
    void brokenFiles();
    void cutAndFlippedFiles();
    void allocationLimit();
    void roundTripThroughDjxl_data();
    void roundTripThroughDjxl();
    void qualityClamp();
    void containerRules_data();
    void containerRules();
    void colorSpaces();
    void refusesToWrite();
};

void JxlTest::readsCjxlStills_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QImage::Format>("format");
    // Largest difference allowed in a channel, in 16-bit levels. 257 is one 8-bit step (65535 /
    // 255), so the lossy rows may be off by one 8-bit level.
    QTest::addColumn<int>("tolerance16");

    QTest::newRow("lossless 8-bit RGB") << "rgb8-lossless" << QImage::Format_RGB32 << 0;
    QTest::newRow("lossless 8-bit RGBA") << "rgba8-lossless" << QImage::Format_ARGB32 << 0;
    QTest::newRow("lossless 16-bit RGB") << "rgb16-lossless" << QImage::Format_RGBX64 << 0;
    QTest::newRow("lossless grey") << "grey-lossless" << QImage::Format_RGB32 << 0;
    // djxl rounds lossy pictures to 8 bits on its own path.
    QTest::newRow("lossy RGB") << "rgb8-lossy" << QImage::Format_RGB32 << 257;
    QTest::newRow("lossy RGBA") << "rgba8-lossy" << QImage::Format_ARGB32 << 257;
    QTest::newRow("lossy grey") << "grey-lossy" << QImage::Format_RGB32 << 257;
}

void JxlTest::readsCjxlStills()
{
    QFETCH(QString, name);
    QFETCH(QImage::Format, format);
    QFETCH(int, tolerance16);

    // QBuffer works on this array without taking it over, so the array must outlive the buffer and
    // the reader.
    QByteArray bytes = jxlFixture(name + ".jxl");
    QVERIFY(!bytes.isEmpty());
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "jxl");
    // The count and the size are asked for before the read on purpose: answering them must not use
    // up the picture.
    QCOMPARE(reader.imageCount(), 1);
    QCOMPARE(reader.size(), QSize(24, 16));
    const QImage image = reader.read();
    QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
    QCOMPARE(image.format(), format);
    QVERIFY(image.colorSpace().isValid());

    const QImage expected(dataPath(name + ".djxl.png"));
    QVERIFY(!expected.isNull());
    // A negative difference fails the row as well, whatever the tolerance.
    const int difference = maxChannelDifference(image, expected, Levels::SixteenBit);
    QVERIFY2(difference >= 0 && difference <= tolerance16, qPrintable(QString::number(difference)));
}

// A GIF of three frames of 10, 25 and 50 hundredths of a second, looping for
// ever, made lossless by cjxl; GIF frames carry an alpha channel.
void JxlTest::readsCjxlAnimation()
{
    const QString name = QStringLiteral("anim-forever");
    const QList<int> delays{ 100, 250, 500 };
    QByteArray bytes = jxlFixture(name + ".jxl");
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "jxl");
    QVERIFY(reader.supportsAnimation());
    QCOMPARE(reader.imageCount(), delays.size());
    // Qt's value for an animation that repeats for ever.
    QCOMPARE(reader.loopCount(), -1);
    // Before the first read the delay already is that of the first frame; after a read it belongs
    // to the frame just read, as the list below checks.
    QCOMPARE(reader.nextImageDelay(), delays.first());

    QList<int> delaysAfterRead;
    const QList<QImage> frames = readAllFrames(reader, &delaysAfterRead);
    QCOMPARE(frames.size(), delays.size());
    // After a frame is read, the delay is the one of that frame.
    QCOMPARE(delaysAfterRead, delays);
    for (int i = 0; i < frames.size(); ++i) {
        QCOMPARE(frames[i].format(), QImage::Format_ARGB32);
        QVERIFY2(
                sameArgbPixels(frames[i],
                               QImage(dataPath(QStringLiteral("%1.djxl-%2.png").arg(name).arg(i)))),
                qPrintable(QString::number(i)));
    }
    // After the last frame canRead() ends the pass although the position is back at 0. A caller
    // looping on canRead() would otherwise never stop.
    QVERIFY(!reader.canRead());
    QCOMPARE(reader.currentImageNumber(), 0);
}

void JxlTest::countAskedWhileReading_data()
{
    QTest::addColumn<int>("framesBeforeCount");
    // The loop index never equals -1, so this row makes no count during the pass and serves as the
    // baseline for the others.
    QTest::newRow("never asked") << -1;
    QTest::newRow("before the first frame") << 0;
    QTest::newRow("after the first frame") << 1;
    QTest::newRow("after the second frame") << 2;
}

// Frames are counted as they are decoded; the count asked for at any point
// takes nothing from the frames and delays the pass delivers.
void JxlTest::countAskedWhileReading()
{
    QFETCH(int, framesBeforeCount);
    const QList<int> delays{ 100, 250, 500 };
    QByteArray bytes = jxlFixture("anim-forever.jxl");
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    // The bare handler is used so that each call reaches the plug-in exactly as written here.
    const auto handler = handlerFor(buffer);
    QList<int> delaysAfterRead;
    for (int i = 0; i < delays.size(); ++i) {
        // The count covers the whole file wherever the pass stands, so the full 3 is expected even
        // after two frames have been read.
        if (i == framesBeforeCount)
            QCOMPARE(handler->imageCount(), delays.size());
        QVERIFY(handler->canRead());
        QImage image;
        QVERIFY(handler->read(&image));
        QVERIFY2(
                sameArgbPixels(image,
                               QImage(dataPath(QStringLiteral("anim-forever.djxl-%1.png").arg(i)))),
                qPrintable(QString::number(i)));
        delaysAfterRead.append(handler->nextImageDelay());
    }
    QCOMPARE(delaysAfterRead, delays);
    QVERIFY(!handler->canRead());
    QCOMPARE(handler->currentImageNumber(), 0);
    QCOMPARE(handler->imageCount(), delays.size());
    // A read after the last frame starts again at the first.
    QImage again;
    QVERIFY(handler->read(&again));
    QVERIFY(sameArgbPixels(again, QImage(dataPath(QStringLiteral("anim-forever.djxl-0.png")))));
    QCOMPARE(handler->currentImageNumber(), 1);
}

void JxlTest::stillReadTwice()
{
    QByteArray bytes = jxlFixture("rgba8-lossless.jxl");
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    const auto handler = handlerFor(buffer);
    QVERIFY(handler->canRead());
    QImage first;
    QImage second;
    QVERIFY(handler->read(&first));
    // canRead() and read() differ here: a still is offered once, which ends a reading loop, yet an
    // explicit second read succeeds and must give the same picture.
    QVERIFY(!handler->canRead());
    QVERIFY(handler->read(&second));
    QVERIFY(!first.isNull());
    QCOMPARE(second, first);
    // A still does not advance the position, unlike a frame of an animation.
    QCOMPARE(handler->currentImageNumber(), 0);
    QCOMPARE(handler->nextImageDelay(), 0);
}

void JxlTest::deliversStraightAlpha_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("premultiplied");
    QTest::addColumn<QImage::Format>("format");

    // associatedAlphaStill returns an empty array on failure, which the test checks first, so a
    // failed build of the file shows up as a failed row.
    QTest::newRow("8-bit associated alpha")
            << associatedAlphaStill(8) << true << QImage::Format_ARGB32;
    QTest::newRow("16-bit associated alpha")
            << associatedAlphaStill(16) << true << QImage::Format_RGBA64;
    QTest::newRow("8-bit straight alpha")
            << jxlFixture("rgba8-lossless.jxl") << false << QImage::Format_ARGB32;
}

// Associated alpha comes out straight: each colour sample is the stored one
// divided by its alpha. A picture with straight alpha keeps its samples.
void JxlTest::deliversStraightAlpha()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, premultiplied);
    QFETCH(QImage::Format, format);

    const bool deep = format == QImage::Format_RGBA64;
    const int maximum = deep ? 65535 : 255;
    QVERIFY(!bytes.isEmpty());
    const RawSamples raw = rawSamples(bytes, deep);
    // Confirms that the file really carries the flag the row claims; otherwise the division below
    // would be checked against the wrong kind of samples.
    QCOMPARE(raw.premultiplied, premultiplied);
    const QImage image = readImage(bytes, "jxl");
    QCOMPARE(image.format(), format);
    QCOMPARE(raw.samples.size(), qsizetype(image.width()) * image.height() * 4);

    // One pixel layout for both depths. An 8-bit sample is widened by 257 on the way, which is
    // undone below.
    const QImage samples = image.convertToFormat(QImage::Format_RGBA64);
    int changed = 0;
    for (int y = 0; y < image.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgba64 *>(samples.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            // Rows follow each other without padding: in a picture five wide, pixel (3, 1) starts
            // at (5 + 3) * 4 = 32.
            const int *stored = raw.samples.constData() + (qsizetype(y) * image.width() + x) * 4;
            const int alpha = stored[3];
            const int delivered[] = { line[x].red(), line[x].green(), line[x].blue(),
                                      line[x].alpha() };
            for (int c = 0; c < 4; ++c) {
                int expected = stored[c];
                // The expectation comes from the stored samples, not from StraightPixels, because
                // multiplying loses detail. Green 180 with alpha 1 at 8 bits is stored as 1 and
                // comes back as 255. Alpha itself is never divided, and with alpha 0 the stored
                // colour is expected unchanged.
                if (premultiplied && c < 3 && alpha > 0)
                    expected = std::min(maximum,
                                        int(std::lround(stored[c] * double(maximum) / alpha)));
                // Takes an 8-bit sample back from its widened form with rounding: 51400 gives
                // (51400 + 128) / 257 = 200.
                const int actual = deep ? delivered[c] : (delivered[c] + 128) / 257;
                changed += expected != stored[c];
                // One level of difference is allowed for rounding in the division.
                QVERIFY2(std::abs(actual - expected) <= 1,
                         qPrintable(QStringLiteral("pixel (%1, %2) channel %3: %4, expected %5")
                                            .arg(x)
                                            .arg(y)
                                            .arg(c)
                                            .arg(actual)
                                            .arg(expected)));
            }
        }
    }
    // The associated files have translucent pixels whose colour changes.
    QCOMPARE(changed > 0, premultiplied);
}

void JxlTest::jumps()
{
    QByteArray bytes = jxlFixture("anim-forever.jxl");
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    const auto handler = handlerFor(buffer);
    // Nothing has been parsed yet, which the handler reports as -1; optionsAndCounts shows the
    // change to 0.
    QCOMPARE(handler->currentImageNumber(), -1);
    const auto frame = [](int i) {
        return QImage(dataPath(QStringLiteral("anim-forever.djxl-%1.png").arg(i)));
    };
    QImage image;

    // The frames are numbered 0 to 2, so 3 is the first number past the end. A refused jump must
    // leave the handler usable for the valid one that follows.
    QVERIFY(!handler->jumpToImage(3));
    QVERIFY(!handler->jumpToImage(-1));
    QVERIFY(handler->jumpToImage(2));
    QCOMPARE(handler->currentImageNumber(), 2);
    QVERIFY(handler->read(&image));
    QVERIFY(sameArgbPixels(image, frame(2)));
    QCOMPARE(handler->nextImageDelay(), 500);
    // The last frame rewinds to the first.
    QCOMPARE(handler->currentImageNumber(), 0);
    QVERIFY(!handler->canRead());

    // A jump also lifts the end-of-pass state, so canRead() is true again although the pass had
    // finished.
    QVERIFY(handler->jumpToImage(1));
    QVERIFY(handler->canRead());
    QVERIFY(handler->read(&image));
    QVERIFY(sameArgbPixels(image, frame(1)));
    QVERIFY(handler->jumpToImage(0)); // backwards
    QVERIFY(handler->read(&image));
    QVERIFY(sameArgbPixels(image, frame(0)));
    // Reading frame 0 left the position at 1, and the jump moves it on to 2 without delivering
    // frame 1.
    QVERIFY(handler->jumpToNextImage()); // skips frame 1
    QCOMPARE(handler->currentImageNumber(), 2);
    QVERIFY(handler->read(&image));
    QVERIFY(sameArgbPixels(image, frame(2)));
    // Reading frame 2 already wrapped the position to 0, so this jump passes over frame 0 and
    // lands on 1.
    QVERIFY(handler->jumpToNextImage()); // past the end: back to the start
    QCOMPARE(handler->currentImageNumber(), 1);
    QVERIFY(handler->read(&image));
    QVERIFY(sameArgbPixels(image, frame(1)));
}

void JxlTest::singleFrameAnimationIsStill()
{
    QByteArray bytes = animation({ 7 }, 10);
    QVERIFY(!bytes.isEmpty());
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    const auto handler = handlerFor(buffer);
    // At this point the answer comes from the header, which does declare an animation.
    QVERIFY(handler->option(QImageIOHandler::Animation).toBool());
    // An expected message has to be announced before the call that prints it. Here the call is
    // imageCount(), which finds the single frame and turns the file into a still.
    QTest::ignoreMessage(QtWarningMsg,
                         "JXL file was marked as animation but it has only one frame.");
    QCOMPARE(handler->imageCount(), 1);
    QVERIFY(!handler->option(QImageIOHandler::Animation).toBool());
    QCOMPARE(handler->loopCount(), 0);
    QImage image;
    QVERIFY(handler->read(&image));
    // Frame 0 from animation() has the grey value 0, hence black.
    QCOMPARE(image.pixel(0, 0), qRgb(0, 0, 0));
    QVERIFY(!handler->canRead());
}

void JxlTest::frameDelays_data()
{
    QTest::addColumn<QList<quint32>>("durations");
    QTest::addColumn<quint32>("tpsNumerator");
    QTest::addColumn<quint32>("plays");
    QTest::addColumn<QList<int>>("delays");
    QTest::addColumn<int>("loops");

    // One tick lasts 1000 / 10 = 100 ms. Zero plays, meaning endless, is reported as a loop count
    // of -1.
    QTest::newRow("10 ticks per second, for ever")
            << QList<quint32>{ 1, 3, 0 } << 10u << 0u << QList<int>{ 100, 300, 0 } << -1;
    // 1000 / 3 = 333.3 and 2000 / 3 = 666.7 round to 333 and 667. The loop count is the number of
    // repeats after the first showing, so one play gives 0.
    QTest::newRow("rounded milliseconds, played once")
            << QList<quint32>{ 1, 2 } << 3u << 1u << QList<int>{ 333, 667 } << 0;
    // 4294967295 seconds do not fit an int as milliseconds, so the delay stops at the largest int.
    // Three plays are two repeats.
    QTest::newRow("huge durations are clamped, played 3 times")
            << QList<quint32>{ 0xFFFFFFFFu, 1 } << 1u << 3u
            << QList<int>{ std::numeric_limits<int>::max(), 1000 } << 2;
}

void JxlTest::frameDelays()
{
    QFETCH(QList<quint32>, durations);
    QFETCH(quint32, tpsNumerator);
    QFETCH(quint32, plays);
    QFETCH(QList<int>, delays);
    QFETCH(int, loops);

    QByteArray bytes = animation(durations, tpsNumerator, plays);
    QVERIFY(!bytes.isEmpty());
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "jxl");
    QCOMPARE(reader.imageCount(), delays.size());
    QCOMPARE(reader.loopCount(), loops);
    QList<int> read;
    const QList<QImage> frames = readAllFrames(reader, &read);
    QCOMPARE(read, delays);
    // The last pixel of the 4 x 3 frame is checked, which would be wrong if a row were shifted or
    // the end of the picture left unfilled.
    for (int i = 0; i < frames.size(); ++i)
        QCOMPARE(frames[i].pixel(3, 2), qRgb(40 * i, 40 * i, 40 * i));
}

void JxlTest::optionsAndCounts()
{
    QByteArray bytes = jxlFixture("rgb16-lossless.jxl");
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    const auto handler = handlerFor(buffer);
    QVERIFY(handler->supportsOption(QImageIOHandler::Size));
    QVERIFY(handler->supportsOption(QImageIOHandler::Quality));
    QVERIFY(handler->supportsOption(QImageIOHandler::Animation));
    QVERIFY(!handler->supportsOption(QImageIOHandler::ImageFormat));
    QVERIFY(!handler->option(QImageIOHandler::ImageFormat).isValid());
    // The quality before anyone sets it; qualityClamp shows that a negative setting leads back to
    // it.
    QCOMPARE(handler->option(QImageIOHandler::Quality).toInt(), 90);
    // Has to come before the question for the size: the options asked so far leave the file
    // unopened, while the size needs the headers, after which the number is 0.
    QCOMPARE(handler->currentImageNumber(), -1);
    QCOMPARE(handler->option(QImageIOHandler::Size).toSize(), QSize(24, 16));
    QCOMPARE(handler->option(QImageIOHandler::Animation).toBool(), false);
    QCOMPARE(handler->currentImageNumber(), 0);
    QCOMPARE(handler->imageCount(), 1);
    QCOMPARE(handler->loopCount(), 0);
    QCOMPARE(handler->nextImageDelay(), 0);
    QImage image;
    QVERIFY(handler->read(&image));
    QCOMPARE(image.format(), QImage::Format_RGBX64);
}

void JxlTest::probe()
{
    QByteArray bytes = jxlFixture("rgb8-lossy.jxl");
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    // The handler starts with a foreign format name, so canRead() has to recognise the content
    // itself and then set the name to "jxl".
    const auto handler = createHandler("jxl", &buffer, "other");
    QVERIFY(handler->canRead());
    QVERIFY(handler->canRead());
    // Probing twice must leave the device where it was, so that another handler or the later read
    // still sees the file from its first byte.
    QCOMPARE(buffer.pos(), qint64(0));
    QCOMPARE(handler->format(), QByteArray("jxl"));

    // This file starts with the container's signature instead of the bare codestream's, and the
    // reader is given no format, so both have to be detected from the content.
    QByteArray container = jxlFixture("anim-forever.jxl");
    QBuffer containerBuffer(&container);
    containerBuffer.open(QIODevice::ReadOnly);
    QImageReader detecting(&containerBuffer);
    QCOMPARE(detecting.format(), QByteArray("jxl"));

    QByteArray wrong = bytes;
    // Damages the first signature byte; the array is a separate copy, so bytes keeps its content
    // for the tiny case below.
    wrong[0] = 'P';
    QBuffer wrongBuffer(&wrong);
    wrongBuffer.open(QIODevice::ReadOnly);
    const auto refused = createHandler("jxl", &wrongBuffer, "other");
    QVERIFY(!refused->canRead());
    QCOMPARE(refused->format(), QByteArray("other"));
    QImage image;
    // Reading without asking canRead() first must fail as well and leave the image null.
    QVERIFY(!refused->read(&image));
    QVERIFY(image.isNull());
    QVERIFY(!refused->canRead());

    // Fewer than 12 bytes are not enough, even with a valid signature.
    QByteArray tiny = bytes.left(11);
    QBuffer tinyBuffer(&tiny);
    tinyBuffer.open(QIODevice::ReadOnly);
    QVERIFY(!createHandler("jxl", &tinyBuffer, "jxl")->canRead());

    QByteArray empty;
    QBuffer emptyBuffer(&empty);
    emptyBuffer.open(QIODevice::ReadOnly);
    const auto nothing = createHandler("jxl", &emptyBuffer, "jxl");
    QVERIFY(!nothing->read(&image));
    QCOMPARE(nothing->currentImageNumber(), -1); // empty input may be retried
}

void JxlTest::sizeLimits_data()
{
    QTest::addColumn<quint32>("width");
    QTest::addColumn<quint32>("height");
    QTest::addColumn<QString>("message");

    // 65535 * 4096 = 268431360 lies just below 256 * 1024 * 1024 = 268435456 and is accepted,
    // while 16385 * 16385 = 268468225 lies just above. The two rows between exceed the limit of
    // 65535 per side with very few pixels, so each limit is tested alone.
    QTest::newRow("65535 x 4096") << 65535u << 4096u << QString();
    QTest::newRow("4096 x 65535") << 4096u << 65535u << QString();
    QTest::newRow("65536 wide") << 65536u << 1u << "JXL image (65536x1) is too large";
    QTest::newRow("65536 high") << 1u << 65536u << "JXL image (1x65536) is too large";
    QTest::newRow("16385 x 16385")
            << 16385u << 16385u
            << "JXL image (16385x16385) is bigger than security limit 256 megapixels";
}

void JxlTest::sizeLimits()
{
    QFETCH(quint32, width);
    QFETCH(quint32, height);
    QFETCH(QString, message);

    QByteArray bytes = codestreamOfSize(width, height);
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    const auto handler = handlerFor(buffer);
    if (!message.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, qPrintable(message));
    // The headers alone answer this question, which is why codestreamOfSize can do without picture
    // data. It is also the call that prints the announced warning.
    const QSize size = handler->option(QImageIOHandler::Size).toSize();
    if (message.isEmpty()) {
        QCOMPARE(size, QSize(int(width), int(height)));
    } else {
        QVERIFY(!size.isValid());
        QVERIFY(!handler->canRead());
        // A refused file counts as having no images, unlike a still, which counts one.
        QCOMPARE(handler->imageCount(), 0);
    }
}

void JxlTest::brokenFiles_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // Number of frames that must still be delivered before the read that fails.
    QTest::addColumn<int>("goodFrames");
    QTest::addColumn<QString>("message");

    // libjxl reports a closed input that ends early as an error.
    const QByteArray still = jxlFixture("rgb8-lossless.jxl");
    const QByteArray moving = jxlFixture("anim-forever.jxl");
    QTest::newRow("codestream cut after the headers")
            << still.left(12) << 0 << "Unexpected event 1 instead of JXL_DEC_NEED_IMAGE_OUT_BUFFER";
    // The headers are whole here, so decoding gets as far as the pixels before libjxl reports its
    // error status, which has the value 1 in the message.
    QTest::newRow("codestream cut in the pixels")
            << still.left(still.size() / 2) << 0
            << "Unexpected event 1 instead of JXL_DEC_FULL_IMAGE";
    // Frames are counted as they are decoded, so those before the cut are delivered.
    QTest::newRow("container cut in the first frame")
            << moving.left(30) << 0 << "Unexpected event 1 instead of JXL_DEC_FULL_IMAGE";
    QTest::newRow("container cut in the second frame's header")
            << moving.left(48) << 1 << "ERROR: JXL decoding failed";
    QTest::newRow("container cut in the last frame")
            << moving.left(moving.size() - 40) << 2
            << "Unexpected event 1 instead of JXL_DEC_FULL_IMAGE";
}

void JxlTest::brokenFiles()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, goodFrames);
    QFETCH(QString, message);

    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    const auto handler = handlerFor(buffer);
    // True even for the cut files, since their signature is whole and the damage is met only while
    // reading.
    QVERIFY(handler->canRead());
    QImage image;
    for (int i = 0; i < goodFrames; ++i)
        QVERIFY(handler->read(&image));
    QTest::ignoreMessage(QtWarningMsg, qPrintable(message));
    // Clears the last good frame, so that the null check below is about the failed read.
    image = QImage();
    QVERIFY(!handler->read(&image));
    QVERIFY(image.isNull());
    // The failure is final: neither another read nor a jump to the first frame revives the
    // handler, even if earlier frames had been delivered. The count falls to 0 as well.
    QVERIFY(!handler->canRead());
    QVERIFY(!handler->read(&image));
    QVERIFY(!handler->jumpToNextImage());
    QVERIFY(!handler->jumpToImage(0));
    QCOMPARE(handler->imageCount(), 0);
    QCOMPARE(handler->currentImageNumber(), 0);
}

// Every cut and a flipped byte at each position read without crash or hang.
void JxlTest::cutAndFlippedFiles()
{
    // Only the plug-in's own messages and Qt's allocation limit may appear.
    const QString expected =
            QStringLiteral("ERROR|Unexpected|ICC|profile|frame|JXL|Memory|allocation limit");
    // The negative lookahead matches a message that contains none of the words above, so any other
    // warning fails the test while the listed ones pass.
    QTest::failOnWarning(QRegularExpression(QStringLiteral("^(?!.*(%1)).*").arg(expected)));
    for (const char *name : { "anim-forever.jxl", "rgba8-lossy.jxl", "rgb16-lossless.jxl" }) {
        const QByteArray original = jxlFixture(QString::fromLatin1(name));
        // The step spreads about a hundred cuts over the file, starting with an empty one: a file
        // of 970 bytes is cut at every tenth. Files shorter than 194 bytes are cut at each length.
        for (int length = 0; length < original.size();
             length += std::max(1, int(original.size() / 97))) {
            QList<int> delays;
            QByteArray cut = original.left(length);
            QBuffer buffer(&cut);
            buffer.open(QIODevice::ReadOnly);
            QImageReader reader(&buffer, "jxl");
            // The frames are ignored on purpose, since a cut file may still deliver some of them;
            // what counts is that reading ends and prints nothing unexpected.
            readAllFrames(reader, &delays);
        }
        for (int position = 0; position < original.size();
             position += std::max(1, int(original.size() / 61))) {
            QList<int> delays;
            QByteArray flipped = original;
            // Inverts four bits of one byte in a copy, so each round has exactly one damaged byte.
            flipped[position] = char(flipped[position] ^ 0x5A);
            QBuffer buffer(&flipped);
            buffer.open(QIODevice::ReadOnly);
            QImageReader reader(&buffer, "jxl");
            readAllFrames(reader, &delays);
        }
    }
}

void JxlTest::allocationLimit()
{
    QByteArray bytes = writeImage(shaded(1024, 512, true), "jxl", 90); // 2 MB as RGBA8888
    QVERIFY(!bytes.isEmpty());
    // The limit belongs to the whole process and is counted in megabytes. The file is written
    // before the limit is lowered, so that the limit bears on reading alone.
    const int previous = QImageReader::allocationLimit();
    QImageReader::setAllocationLimit(1);
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    const auto handler = handlerFor(buffer);
    QTest::ignoreMessage(
            QtWarningMsg,
            QRegularExpression(QStringLiteral("exceeds the current allocation limit")));
    // Two messages are due: the one above and this one, with which the handler reports that it got
    // no image.
    QTest::ignoreMessage(QtWarningMsg, "Memory cannot be allocated");
    QImage image;
    QVERIFY(!handler->read(&image));
    // Put back before the remaining checks, so that the slots that follow read under the usual
    // limit.
    QImageReader::setAllocationLimit(previous);
    QVERIFY(image.isNull());
    QVERIFY(!handler->canRead());
}

void JxlTest::roundTripThroughDjxl_data()
{
    QTest::addColumn<QImage>("image");
    QTest::addColumn<int>("quality");
    QTest::addColumn<QImage::Format>("format");

    const QImage rgba = shaded(37, 23, true);
    const QImage rgb = shaded(37, 23, false);
    // The width decides whether RGB888 rows have padding. QImage aligns rows to 4 bytes, so 37
    // pixels take 111 bytes plus one of padding, while 40 pixels take exactly 120 and lie packed.
    const QImage wide = shaded(40, 9, false);
    struct Row
    {
        const char *name;
        QImage image;
        // The format expected on reading back, which need not be the one written: grey returns as
        // RGB, and floating point as 16-bit integers.
        QImage::Format readAs;
    };
    const Row rows[] = {
        { "RGB32", rgb.convertToFormat(QImage::Format_RGB32), QImage::Format_RGB32 },
        { "ARGB32", rgba.convertToFormat(QImage::Format_ARGB32), QImage::Format_ARGB32 },
        { "ARGB32 of many rows", shaded(70, 130, true).convertToFormat(QImage::Format_ARGB32),
          QImage::Format_ARGB32 },
        { "RGB888 repacked", rgb.convertToFormat(QImage::Format_RGB888), QImage::Format_RGB32 },
        { "RGB888 packed", wide.convertToFormat(QImage::Format_RGB888), QImage::Format_RGB32 },
        { "Grayscale8", rgb.convertToFormat(QImage::Format_Grayscale8), QImage::Format_RGB32 },
        { "RGBX64", rgb.convertToFormat(QImage::Format_RGBX64), QImage::Format_RGBX64 },
        { "RGBA64", rgba, QImage::Format_RGBA64 },
        { "Grayscale16", rgb.convertToFormat(QImage::Format_Grayscale16), QImage::Format_RGBX64 },
        { "RGBA32FPx4", rgba.convertToFormat(QImage::Format_RGBA32FPx4), QImage::Format_RGBA64 },
    };
    for (const Row &row : rows) {
        // Each source runs twice, because quality 100 has to be exact while 90 is lossy and is
        // judged by its average error.
        QTest::addRow("%s quality 100", row.name) << row.image << 100 << row.readAs;
        QTest::addRow("%s quality 90", row.name) << row.image << 90 << row.readAs;
    }
}

void JxlTest::roundTripThroughDjxl()
{
    QFETCH(QImage, image);
    QFETCH(int, quality);
    QFETCH(QImage::Format, format);

    const QByteArray bytes = writeImage(image, "jxl", quality);
    QVERIFY(!bytes.isEmpty());
    // The plug-in's own reading is checked before djxl is needed, so this half of the test runs
    // even where the tool is not installed.
    const QImage ours = readImage(bytes, "jxl");
    QCOMPARE(ours.format(), format);
    const bool deep = format == QImage::Format_RGBX64 || format == QImage::Format_RGBA64;
    // 8-bit files hold 8-bit samples: compare with the source at that depth.
    const QImage source = deep ? image : image.convertToFormat(QImage::Format_ARGB32);
    if (quality == 100)
        QCOMPARE(maxChannelDifference(ours, source, Levels::SixteenBit), 0);
    else
        QVERIFY2(meanPixelDifference(ours, source) < 6,
                 qPrintable(QString::number(meanPixelDifference(ours, source))));

    QString reason;
    const QImage theirs = decodedByDjxl(bytes, &reason);
    // A missing tool skips the rest, while a djxl that runs and fails is a failure of the written
    // file.
    if (theirs.isNull() && reason.contains(QLatin1String("not installed")))
        QSKIP(qPrintable(reason));
    QVERIFY2(!theirs.isNull(), qPrintable(reason));
    // A PNG with 16-bit samples loads with 64 bits per pixel and one with 8-bit samples with at
    // most 32, so this shows which depth the file really holds.
    QCOMPARE(theirs.depth() > 32, deep);
    QCOMPARE(theirs.hasAlphaChannel(), ours.hasAlphaChannel());
    // The same decoder on another path: equal up to rounding.
    QVERIFY2(maxChannelDifference(theirs, ours, Levels::SixteenBit) <= (quality == 100 ? 0 : 257),
             qPrintable(QString::number(maxChannelDifference(theirs, ours, Levels::SixteenBit))));
}

void JxlTest::qualityClamp()
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    const auto handler = handlerFor(buffer);
    const QImage image = shaded(16, 16, false).convertToFormat(QImage::Format_RGB32);
    // Values above the range are cut to 100, and 100 means lossless, which the exact comparison
    // after writing confirms.
    handler->setOption(QImageIOHandler::Quality, 150);
    QCOMPARE(handler->option(QImageIOHandler::Quality).toInt(), 100);
    QVERIFY(handler->write(image));
    QVERIFY(sameArgbPixels(readImage(buffer.data(), "jxl"), image)); // lossless

    // A negative value selects the default of 90 and is not raised to 0; 0 itself is a valid
    // quality and is kept.
    handler->setOption(QImageIOHandler::Quality, -5);
    QCOMPARE(handler->option(QImageIOHandler::Quality).toInt(), 90);
    handler->setOption(QImageIOHandler::Quality, 0);
    QCOMPARE(handler->option(QImageIOHandler::Quality).toInt(), 0);

    // A lower quality gives a smaller file.
    const QImage picture = shaded(64, 64, false).convertToFormat(QImage::Format_RGB32);
    QVERIFY(writeImage(picture, "jxl", 10).size() < writeImage(picture, "jxl", 90).size());
}

void JxlTest::containerRules_data()
{
    QTest::addColumn<QImage>("image");
    QTest::addColumn<int>("quality");
    QTest::addColumn<bool>("container");

    const QImage rgba = shaded(8, 8, true);
    const QImage rgb = shaded(8, 8, false).convertToFormat(QImage::Format_RGBX64);
    QImage rgbWithoutSpace = rgb;
    rgbWithoutSpace.setColorSpace(QColorSpace());
    QImage rgbSrgb = rgb;
    rgbSrgb.setColorSpace(QColorSpace::SRgb);

    // Together the rows give the rule: 16-bit pictures get a container when they have alpha or are
    // lossless. Lossy 16-bit colour without alpha and the 8-bit rows stay bare codestreams, and an
    // attached sRGB space makes no difference.
    QTest::newRow("16-bit alpha") << rgba << 90 << true;
    QTest::newRow("16-bit alpha lossless") << rgba << 100 << true;
    QTest::newRow("16-bit lossless") << rgbWithoutSpace << 100 << true;
    QTest::newRow("16-bit with ICC lossless") << rgbSrgb << 100 << true;
    QTest::newRow("16-bit lossy") << rgbWithoutSpace << 90 << false;
    QTest::newRow("16-bit sRGB lossy") << rgbSrgb << 90 << false;
    QTest::newRow("8-bit alpha") << rgba.convertToFormat(QImage::Format_ARGB32) << 90 << false;
    QTest::newRow("8-bit lossless") << rgb.convertToFormat(QImage::Format_RGB32) << 100 << false;
}

void JxlTest::containerRules()
{
    QFETCH(QImage, image);
    QFETCH(int, quality);
    QFETCH(bool, container);

    const QByteArray bytes = writeImage(image, "jxl", quality);
    QVERIFY(!bytes.isEmpty());
    // libjxl itself judges the first bytes, so the check does not depend on the plug-in's own
    // detection.
    const JxlSignature signature = JxlSignatureCheck(
            reinterpret_cast<const uint8_t *>(bytes.constData()), size_t(bytes.size()));
    QCOMPARE(signature, container ? JXL_SIG_CONTAINER : JXL_SIG_CODESTREAM);
    if (container) {
        // The level box: size 9, "jxll", level 10.
        QVERIFY(bytes.contains(QByteArray::fromHex("000000096a786c6c0a")));
    }
    QVERIFY(!readImage(bytes, "jxl").isNull());
}

void JxlTest::colorSpaces()
{
    QImage p3 = shaded(32, 16, false).convertToFormat(QImage::Format_RGB32);
    // setColorSpace() only labels the pixels and leaves their values alone, unlike
    // convertedToColorSpace() below.
    p3.setColorSpace(QColorSpace::DisplayP3);

    // Lossy: the pixels are brought into sRGB.
    const QImage lossy = readImage(writeImage(p3, "jxl", 90), "jxl");
    QCOMPARE(lossy.colorSpace(), QColorSpace(QColorSpace::SRgb));
    const double converted =
            meanPixelDifference(lossy, p3.convertedToColorSpace(QColorSpace::SRgb));
    const double unconverted = meanPixelDifference(lossy, p3);
    // The result must be close to the converted picture and also at least twice as far from the
    // unconverted one. Without the second condition, pixels relabelled as sRGB but never converted
    // might pass.
    QVERIFY2(converted < 6 && unconverted > 2 * converted,
             qPrintable(QStringLiteral("%1 %2").arg(converted).arg(unconverted)));

    // Lossless: the pixels and the profile stay as they are.
    const QImage lossless = readImage(writeImage(p3, "jxl", 100), "jxl");
    // D65 P3 primaries with the sRGB transfer function are what defines Display P3, so the profile
    // has survived the file.
    QCOMPARE(lossless.colorSpace().primaries(), QColorSpace::Primaries::DciP3D65);
    QCOMPARE(lossless.colorSpace().transferFunction(), QColorSpace::TransferFunction::SRgb);
    QVERIFY(sameArgbPixels(lossless, p3));

    // sRGB is stored as it is.
    QImage srgb = p3;
    // The same pixel values as before under another label: now they already are sRGB, so lossy
    // writing has to leave them close to the source.
    srgb.setColorSpace(QColorSpace::SRgb);
    const QImage kept = readImage(writeImage(srgb, "jxl", 90), "jxl");
    QCOMPARE(kept.colorSpace(), QColorSpace(QColorSpace::SRgb));
    QVERIFY(meanPixelDifference(kept, srgb) < 6);

    // Linear sRGB is converted.
    QImage linear = shaded(32, 16, false).convertToFormat(QImage::Format_RGBX64);
    linear.setColorSpace(QColorSpace::SRgbLinear);
    const QImage fromLinear = readImage(writeImage(linear, "jxl", 90), "jxl");
    QCOMPARE(fromLinear.colorSpace(), QColorSpace(QColorSpace::SRgb));
    QVERIFY(meanPixelDifference(fromLinear, linear.convertedToColorSpace(QColorSpace::SRgb)) < 6);
}

void JxlTest::refusesToWrite()
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    const auto handler = handlerFor(buffer);
    QTest::ignoreMessage(QtWarningMsg, "No image data to save");
    QVERIFY(!handler->write(QImage()));
    QTest::ignoreMessage(QtWarningMsg, "Image (65536x1) is too large to save!");
    // One bit per pixel keeps these oversized pictures small: 16385 x 16385 takes about 34 MB
    // here, against about 1 GB at 32 bits.
    QVERIFY(!handler->write(QImage(65536, 1, QImage::Format_Mono)));
    QTest::ignoreMessage(
            QtWarningMsg,
            "Image (16385x16385) will not be saved because it has more than 256 megapixels");
    QVERIFY(!handler->write(QImage(16385, 16385, QImage::Format_Mono)));
    // All three refusals happen before anything reaches the device, so no partial file is left.
    QCOMPARE(buffer.size(), qint64(0));

    QByteArray readOnlyBytes;
    QBuffer readOnly(&readOnlyBytes);
    readOnly.open(QIODevice::ReadOnly);
    const auto cannotWrite = handlerFor(readOnly);
    // Qt warns first that the device is read-only, and then the plug-in reports its own write
    // error. Both have to be announced before write() is called.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^QIODevice::write")));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Write error: ")));
    QVERIFY(!cannotWrite->write(shaded(4, 4, false)));
}

QTEST_MAIN(JxlTest)
#include "tst_jxl.moc"
