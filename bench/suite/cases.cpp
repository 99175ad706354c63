// The cases of every format: the files each read starts from (made once
// with our writers where they exist, else with a peer's writer or a small
// byte writer here, and kept in the cache directory) and the peers that do
// the same work.

#include "benchsupport.h"
#include "peers.h"
#include "qtcompat.h"
#include "suite.h"

#include <QBuffer>
#include <QDataStream>
#include <QFile>
#include <QImageReader>
#include <QImageWriter>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#ifdef VEXO_SUITE_ZIP
#  include <zip.h>
#endif

#ifdef VEXO_SUITE_XCF_WRITER
#  include "xcfdocumentwriter.h"
#  include "xcfreference.h"
#endif

#ifdef VEXO_SUITE_PSD_WRITER
#  include "psdwriter.h"
#endif

#include <QtEndian>

#include <cmath>
#include <cstring>
#include <deque>
#include <memory>

namespace suite {

namespace {

constexpr int LargeSide = 4096; // plain codecs: 16.8 megapixels
constexpr int CodecSide = 2048; // JPEG XL, AVIF and EPS: 4.2 megapixels
constexpr int CursorSide = 256;
// The frames are cut from the large picture, 16 to a row of 4096 pixels and so two rows of them.
constexpr int CursorFrames = 32;
constexpr int FrameSide = 512; // JPEG XL animations and AVIF sequences
constexpr int FrameCount = 10;
constexpr int HugeSide = 6000; // the PSD a user opens on a many-core machine

// Keeps one picture for LargeSide and one for all other sizes, each with and without alpha. The
// second slot keeps the first size it was asked for, so CodecSide is the only other side that may
// be passed; writtenPsd makes its 6000-pixel picture separately for that reason.
const QImage &picture(int side, bool alpha)
{
    static QImage pictures[2][2];
    QImage &image = pictures[side == LargeSide][alpha];
    if (image.isNull())
        image = benchsupport::photographic(side, side, alpha);
    return image;
}

// The picture as linear light with highlights up to 16, for the float formats.
Pixels floatPicture()
{
    const QImage &source = picture(LargeSide, false);
    Pixels pixels = Pixels::allocate(LargeSide, LargeSide, 3, SampleType::F32);
    // The pointer runs through all rows without a jump, so it relies on the float rows being
    // packed.
    auto *target = reinterpret_cast<float *>(pixels.data());
    for (int y = 0; y < LargeSide; ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(source.constScanLine(y));
        for (int x = 0; x < LargeSide; ++x) {
            // The gain grows from 1 at the left edge to just under 16 at the right. At x = 2048 it
            // is 8.5, so a full 255 there becomes 8.5. The power of 2.2 undoes the display curve.
            const float gain = 1.0f + 15.0f * float(x) / LargeSide;
            *target++ = std::pow(qRed(line[x]) / 255.0f, 2.2f) * gain;
            *target++ = std::pow(qGreen(line[x]) / 255.0f, 2.2f) * gain;
            *target++ = std::pow(qBlue(line[x]) / 255.0f, 2.2f) * gain;
        }
    }
    return pixels;
}

// Returns an empty array both for a file that can't be opened and for an empty one; cached()
// treats the two alike, as not there yet.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The cached file of that name, made by `make` when it is not there yet.
QByteArray cached(const QString &dir, const QString &name, const std::function<QByteArray()> &make,
                  QString *path)
{
    *path = dir + QLatin1Char('/') + name;
    // The file name is the only key. When a maker changes what it writes, its file needs a new
    // name or the old one must be deleted, or the earlier bytes stay in use. The path is set
    // before this point, so the caller has it even when making the file fails.
    QByteArray bytes = readFile(*path);
    if (!bytes.isEmpty())
        return bytes;
    std::fprintf(stderr, "making %s\n", qPrintable(name));
    bytes = make();
    QFile file(*path);
    // The tests run in order: nothing is opened for empty bytes, and a short write counts as
    // failure. Removing the file then matters, since the next run would otherwise take the partial
    // file for a finished one.
    if (bytes.isEmpty() || !file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
        file.remove();
        return {};
    }
    return bytes;
}

int work100(int width, int height, int frames = 1)
{
    return int(qint64(width) * height * frames / 10000);
}

// Gathers the cases while the add functions run. decode() and encode() store a case first and
// return a reference to it, and the caller then adds peers, notes and expected pixels in place.
// The list of skipped items belongs to the caller of makeCases.
struct Builder
{
    QString cacheDir;
    std::deque<Case> cases; // references to earlier cases stay valid while more are added
    QStringList *skipped;

    // A decode case of a file made by `make`.
    Case &decode(const QByteArray &format, const QString &name, const QString &fileName,
                 const std::function<QByteArray()> &make, int width, int height)
    {
        Case c;
        c.format = format;
        c.name = name;
        // Reads or makes the file at once and sets filePath as well. So `make` has finished before
        // decode() returns and may capture the caller's locals by reference, while the functions
        // stored in peers and verify must own what they capture.
        c.file = cached(cacheDir, fileName, make, &c.filePath);
        c.megapixels100 = work100(width, height);
        // A case without a file is still added, so that the caller gets a valid reference to work
        // on; prune() removes it at the end.
        if (c.file.isEmpty())
            skipped->append(QStringLiteral("%1 %2: the file could not be made")
                                    .arg(QLatin1String(format), name));
        cases.push_back(std::move(c));
        return cases.back();
    }

    // The same picture is passed twice: as a QImage for our writer and as packed samples for the
    // peers. The samples also decide how many channels of which type are compared.
    Case &encode(const QByteArray &format, const QString &name, const QImage &source,
                 const Pixels &pixels)
    {
        Case c;
        c.format = format;
        c.name = name;
        c.encode = true;
        c.source = source;
        c.sourcePixels = pixels;
        c.compareChannels = pixels.channels;
        c.compareType = pixels.type;
        c.megapixels100 = work100(source.width(), source.height());
        cases.push_back(std::move(c));
        return cases.back();
    }

    // Drops the cases whose file could not be made.
    void prune()
    {
        // Encode cases have no file by nature and must stay. Erasing makes references into the
        // deque invalid, so this may run only after the add functions are done.
        cases.erase(std::remove_if(cases.begin(), cases.end(),
                                   [](const Case &c) { return !c.encode && c.file.isEmpty(); }),
                    cases.end());
    }
};

QByteArray bytesOf(const Blob &blob)
{
    return blob.bytes();
}

QByteArray ourFile(const QImage &image, const QByteArray &format, int quality = -1)
{
    return bytesOf(writeOurs(image, format, quality));
}

Pixels rgba(int side)
{
    return pixelsOf(picture(side, true), 4, SampleType::U8);
}

Pixels rgb(int side)
{
    return pixelsOf(picture(side, false), 3, SampleType::U8);
}

#ifdef VEXO_PEER_MAGICK
// The picture in 16 bits with the low byte varying too, as in a real deep picture.
Pixels deep(int channels)
{
    Pixels pixels = pixelsOf(picture(LargeSide, channels == 4), channels, SampleType::U16);
    auto *samples = reinterpret_cast<quint16 *>(pixels.data());
    const size_t count = pixels.size() / 2;
    for (size_t i = 0; i < count; ++i)
        samples[i] = quint16(std::max(0, int(samples[i]) - int(i % 7) * 3));
    return pixels;
}
#endif

// Ten frames of 512² panning across a wider picture, as packed RGB.
std::vector<Pixels> movingFrames()
{
    // The picture is 512 + 10 * 16 = 672 pixels wide and each frame starts 16 further right. The
    // last one covers columns 144 to 655, so no copy reaches past the edge.
    const QImage wide = benchsupport::photographic(FrameSide + FrameCount * 16, FrameSide, false);
    std::vector<Pixels> frames;
    for (int i = 0; i < FrameCount; ++i)
        frames.push_back(pixelsOf(wide.copy(i * 16, 0, FrameSide, FrameSide), 3, SampleType::U8));
    return frames;
}

// Peers --------------------------------------------------------------------

#ifdef VEXO_PEER_STB
Peer stbDecoder(int channels, SampleType type = SampleType::U8)
{
    // A Peer is a name, a decoder and an encoder. The empty braces leave out the encoder, as this
    // peer is used for reading only.
    return { QStringLiteral("stb_image"),
             [=](const QByteArray &file) { return peers::stbDecode(file, channels, type); },
             {} };
}
#endif

#ifdef VEXO_PEER_MAGICK
// The returned function keeps the pointer to the format name, not a copy of the text, so the name
// has to outlive the case. String literals do; a temporary string would not.
Peer magickDecoder(const char *magick, int channels, SampleType type = SampleType::U8)
{
    return { QStringLiteral("MagickCore"),
             [=](const QByteArray &file) {
                 return peers::magickDecode(file, magick, channels, type);
             },
             {} };
}

// The decoder's place is left empty here. `compression` may be null, as the PCX case passes it,
// and the pointer is kept just as in magickDecoder.
Peer magickEncoder(const char *magick, const char *compression)
{
    return { QStringLiteral("MagickCore"), {}, [=](const Pixels &pixels) {
                return peers::magickEncode(pixels, magick, compression);
            } };
}
#endif

#ifdef VEXO_PEER_OIIO
// Needs the path of the cached file as well as its bytes, so it can be called only after
// b.decode() has set filePath. The path is copied into the function.
Peer oiioDecoder(const char *extension, const QString &path, int channels,
                 SampleType type = SampleType::U8)
{
    return { QStringLiteral("OpenImageIO"),
             [=](const QByteArray &file) {
                 return peers::oiioDecode(file, path, extension, channels, type);
             },
             {} };
}

Peer oiioEncoder(const char *extension, const char *compression)
{
    return { QStringLiteral("OpenImageIO"), {}, [=](const Pixels &pixels) {
                return peers::oiioEncode(pixels, extension, compression);
            } };
}
#endif

// Formats ------------------------------------------------------------------

void addQoi(Builder &b)
{
#ifdef VEXO_PEER_QOI
    const Pixels pixels = rgba(LargeSide);
    // The peer writes this file, so our reader is tried on bytes that did not come from our own
    // writer.
    Case &read = b.decode(
            "qoi", QStringLiteral("decode RGBA 4096²"), QStringLiteral("rgba-4096.qoi"),
            [&] { return bytesOf(peers::qoiEncode(pixels)); }, LargeSide, LargeSide);
    read.expected = pixels;
    read.peers.push_back({ QStringLiteral("qoi.h"),
                           [](const QByteArray &file) { return peers::qoiDecode(file, 4); },
                           {} });
    Case &write =
            b.encode("qoi", QStringLiteral("encode RGBA 4096²"), picture(LargeSide, true), pixels);
    write.peers.push_back({ QStringLiteral("qoi.h"), {}, peers::qoiEncode });
    // Reads our encoder's output back with the peer, so that a mistake shared by our writer and
    // our reader could not hide.
    write.verify = [](const QByteArray &file) { return peers::qoiDecode(file, 4); };
#else
    b.skipped->append(QStringLiteral("qoi: no peer (qoi.h missing)"));
#endif
}

void addTga(Builder &b)
{
    const Pixels pixels = rgba(LargeSide);
#ifdef VEXO_PEER_STB
    // stb_image_write makes this file because our writer stores TGA uncompressed, and run-length
    // decoding would otherwise go unmeasured.
    Case &rle = b.decode(
            "tga", QStringLiteral("decode RLE RGBA 4096²"), QStringLiteral("rgba-rle-4096.tga"),
            [&] { return bytesOf(peers::stbWriteTga(pixels, true)); }, LargeSide, LargeSide);
    rle.expected = pixels;
    rle.peers.push_back(stbDecoder(4));
#  ifdef VEXO_PEER_MAGICK
    rle.peers.push_back(magickDecoder("TGA", 4));
#  endif
#  ifdef VEXO_PEER_OIIO
    rle.peers.push_back(oiioDecoder("tga", rle.filePath, 4));
#  endif
#endif
    Case &plain = b.decode(
            "tga", QStringLiteral("decode RGB 4096² (our file)"),
            QStringLiteral("rgb-ours-4096.tga"),
            [] { return ourFile(picture(LargeSide, false), "tga"); }, LargeSide, LargeSide);
    // The picture is opaque, so three channels are compared and a filler alpha in the decoded
    // image can't cause a difference.
    plain.compareChannels = 3;
    plain.expected = rgb(LargeSide);
#ifdef VEXO_PEER_STB
    plain.peers.push_back(stbDecoder(3));
#endif
#ifdef VEXO_PEER_MAGICK
    plain.peers.push_back(magickDecoder("TGA", 3));
#endif
#ifdef VEXO_PEER_OIIO
    plain.peers.push_back(oiioDecoder("tga", plain.filePath, 3));
#endif

    Case &write =
            b.encode("tga", QStringLiteral("encode RGBA 4096²"), picture(LargeSide, true), pixels);
    write.note = QStringLiteral(
            "our writer stores uncompressed pixels; the peers are asked for the same");
#ifdef VEXO_PEER_STB
    // The argument false turns run-length coding off, to match the uncompressed file our writer
    // makes.
    write.peers.push_back({ QStringLiteral("stb_image_write"), {}, [](const Pixels &p) {
                               return peers::stbWriteTga(p, false);
                           } });
    write.verify = [](const QByteArray &file) { return peers::stbDecode(file, 4, SampleType::U8); };
#endif
#ifdef VEXO_PEER_MAGICK
    write.peers.push_back(magickEncoder("TGA", "None"));
#endif
#ifdef VEXO_PEER_OIIO
    write.peers.push_back(oiioEncoder("tga", "none"));
#endif
}

void addSgi(Builder &b)
{
    const Pixels pixels = rgba(LargeSide);
    Case &ours = b.decode(
            "rgb", QStringLiteral("decode RGBA 4096² (our file)"),
            QStringLiteral("rgba-ours-4096.rgb"),
            [] { return ourFile(picture(LargeSide, true), "rgb"); }, LargeSide, LargeSide);
    ours.memoryRule = MemoryRule::PictureAndFile;
    ours.expected = pixels;
#ifdef VEXO_PEER_MAGICK
    ours.peers.push_back(magickDecoder("SGI", 4));
    Case &rle = b.decode(
            "rgb", QStringLiteral("decode RLE RGBA 4096² (MagickCore's file)"),
            QStringLiteral("rgba-rle-4096.rgb"),
            [&] { return bytesOf(peers::magickEncode(pixels, "SGI", "RLE")); }, LargeSide,
            LargeSide);
    rle.memoryRule = MemoryRule::PictureAndFile;
    rle.expected = pixels;
    rle.peers.push_back(magickDecoder("SGI", 4));
#endif
#ifdef VEXO_PEER_OIIO
    ours.peers.push_back(oiioDecoder("sgi", ours.filePath, 4));
#  ifdef VEXO_PEER_MAGICK
    rle.peers.push_back(oiioDecoder("sgi", rle.filePath, 4));
#  endif
#endif
#ifdef VEXO_PEER_MAGICK
    const Pixels deepPixels = deep(4);
    Case &sixteen = b.decode(
            "rgb", QStringLiteral("decode RLE 16-bit RGBA 4096² (MagickCore's file)"),
            QStringLiteral("rgba16-rle-4096.rgb"),
            [&] { return bytesOf(peers::magickEncode(deepPixels, "SGI", "RLE")); }, LargeSide,
            LargeSide);
    sixteen.memoryRule = MemoryRule::PictureAndFile;
    sixteen.compareType = SampleType::U16;
    sixteen.expected = deepPixels;
    sixteen.note = QStringLiteral(
            "our reader delivers 8 bits per sample (ARGB32), so it differs from the source "
            "and the peers' 16 bits by the dropped low byte");
    sixteen.peers.push_back(magickDecoder("SGI", 4, SampleType::U16));
#  ifdef VEXO_PEER_OIIO
    sixteen.peers.push_back(oiioDecoder("sgi", sixteen.filePath, 4, SampleType::U16));
#  endif
#endif
    [[maybe_unused]] Case &write =
            b.encode("rgb", QStringLiteral("encode RGBA 4096²"), picture(LargeSide, true), pixels);
#ifdef VEXO_PEER_MAGICK
    write.peers.push_back(magickEncoder("SGI", "RLE"));
    write.verify = [](const QByteArray &file) {
        return peers::magickDecode(file, "SGI", 4, SampleType::U8);
    };
#endif
#ifdef VEXO_PEER_OIIO
    write.peers.push_back(oiioEncoder("sgi", "rle"));
#endif
}

void addJxl(Builder &b)
{
#ifdef VEXO_PEER_JXL
    // The file is lossy, so no expected pixels are set: a correct decoder would not give back the
    // source exactly.
    Case &read = b.decode(
            "jxl", QStringLiteral("decode lossy RGB 2048² (q90)"),
            QStringLiteral("rgb-q90-2048.jxl"),
            [] { return ourFile(picture(CodecSide, false), "jxl", 90); }, CodecSide, CodecSide);
    read.goal = 1.1;
    read.memoryRule = MemoryRule::PictureAndFile;
    read.peers.push_back({ QStringLiteral("libjxl"), peers::jxlDecode, {} });
    Case &write = b.encode("jxl", QStringLiteral("encode lossy RGB 2048² (q90)"),
                           picture(CodecSide, false), rgb(CodecSide));
    write.goal = 1.1;
    // Must stay the same number as the one in the peer's function below, or the two encoders would
    // do different work.
    write.quality = 90;
    write.peers.push_back({ QStringLiteral("libjxl"), {}, [](const Pixels &p) {
                               return peers::jxlEncode(p, 90);
                           } });

    // libjxl writes this file through the peer, since ourFile() takes a single image.
    Case &animation = b.decode(
            "jxl", QStringLiteral("decode animation, 10 frames of 512² (q90)"),
            QStringLiteral("rgb-10x512-q90.jxl"),
            [] { return bytesOf(peers::jxlEncodeFrames(movingFrames(), 90)); }, FrameSide,
            FrameSide);
    animation.frames = FrameCount;
    // decode() counted a single frame, 26 hundredths of a megapixel. This replaces it with the
    // work of all ten, 262.
    animation.megapixels100 = work100(FrameSide, FrameSide, FrameCount);
    animation.goal = 1.1;
    animation.memoryRule = MemoryRule::PictureAndFile;
    animation.peers.push_back({ QStringLiteral("libjxl"), peers::jxlDecodeFrames, {} });

    Case &lossless = b.encode("jxl", QStringLiteral("encode lossless RGB 2048² (q100)"),
                              picture(CodecSide, false), rgb(CodecSide));
    lossless.goal = 1.1;
    lossless.quality = 100;
    // Only the lossless case is read back for checking, as only there do the pixels have to return
    // unchanged. Our own reader does it.
    lossless.verify = [](const QByteArray &file) {
        return pixelsOf(readOurs(file, "jxl", 1), 3, SampleType::U8);
    };
    lossless.peers.push_back({ QStringLiteral("libjxl"), {}, [](const Pixels &p) {
                                  return peers::jxlEncode(p, 100);
                              } });
#else
    b.skipped->append(QStringLiteral("jxl: libjxl not found for the peer"));
#endif
}

void addAvif(Builder &b)
{
#ifdef VEXO_PEER_AVIF
    Case &read = b.decode(
            "avif", QStringLiteral("decode 8-bit 4:2:0 2048² (q68)"),
            QStringLiteral("rgb-q68-2048.avif"),
            [] { return ourFile(picture(CodecSide, false), "avif", 68); }, CodecSide, CodecSide);
    read.goal = 1.1;
    read.memoryRule = MemoryRule::PictureAndFile;
    read.peers.push_back({ QStringLiteral("libavif"), peers::avifDecode, {} });
    Case &write = b.encode("avif", QStringLiteral("encode 8-bit 4:2:0 2048² (q68)"),
                           picture(CodecSide, false), rgb(CodecSide));
    write.goal = 1.1;
    write.quality = 68;
    write.peers.push_back({ QStringLiteral("libavif"), {}, [](const Pixels &p) {
                               return peers::avifEncode(p, 68);
                           } });

    // Our maker starts from an 8-bit picture, so libavif writes the 10-bit file from 16-bit
    // samples. They are compared as 16 bits, since 8 would drop the two extra ones.
    Case &deepRead = b.decode(
            "avif", QStringLiteral("decode 10-bit 4:2:0 2048² (q68)"),
            QStringLiteral("rgb10-q68-2048.avif"),
            [] {
                const Pixels deepPixels = pixelsOf(picture(CodecSide, false), 4, SampleType::U16);
                return bytesOf(peers::avifEncodeFixture({ deepPixels }, 10));
            },
            CodecSide, CodecSide);
    deepRead.goal = 1.1;
    deepRead.memoryRule = MemoryRule::PictureAndFile;
    deepRead.compareType = SampleType::U16;
    deepRead.peers.push_back({ QStringLiteral("libavif"), peers::avifDecode, {} });

    Case &sequence = b.decode(
            "avif", QStringLiteral("decode sequence, 10 frames of 512² (q68)"),
            QStringLiteral("rgb-10x512-q68.avif"),
            [] { return bytesOf(peers::avifEncodeFixture(movingFrames(), 8)); }, FrameSide,
            FrameSide);
    sequence.frames = FrameCount;
    // Replaces the work of one frame, which decode() filled in, with that of the whole sequence.
    sequence.megapixels100 = work100(FrameSide, FrameSide, FrameCount);
    sequence.goal = 1.1;
    sequence.memoryRule = MemoryRule::PictureAndFile;
    sequence.peers.push_back({ QStringLiteral("libavif"), peers::avifDecode, {} });

    Case &lossless = b.encode("avif", QStringLiteral("encode lossless 2048² (q100)"),
                              picture(CodecSide, false), rgb(CodecSide));
    lossless.goal = 1.1;
    lossless.quality = 100;
    // Works as for lossless JPEG XL: our reader must get back the very samples that were encoded.
    lossless.verify = [](const QByteArray &file) {
        return pixelsOf(readOurs(file, "avif", 1), 3, SampleType::U8);
    };
    lossless.peers.push_back({ QStringLiteral("libavif"), {}, [](const Pixels &p) {
                                  return peers::avifEncode(p, 100);
                              } });
#else
    b.skipped->append(QStringLiteral("avif: libavif not found for the peer"));
#endif
}

// Ghostscript run on the file, rendering one pixel per point into a PPM.
Pixels ghostscriptDecode(const QByteArray &file)
{
    // The directory and both files in it vanish when this function returns, on failure too, so the
    // result has to be loaded before then.
    QTemporaryDir dir;
    QFile input(dir.filePath(QStringLiteral("in.eps")));
    // An unusable directory, a file that can't be opened and a short write all end in empty
    // pixels, before Ghostscript is started.
    if (!dir.isValid() || !input.open(QIODevice::WriteOnly) || input.write(file) != file.size())
        return {};
    // Closing flushes the buffered bytes to disk; without it Ghostscript could find an incomplete
    // file.
    input.close();
    const QString output = dir.filePath(QStringLiteral("out.ppm"));
    QProcess gs;
    // Ghostscript's messages go straight to our own output, so its errors can be seen on the
    // console.
    gs.setProcessChannelMode(QProcess::ForwardedChannels);
    gs.start(QStringLiteral("gs"),
             { QStringLiteral("-q"), QStringLiteral("-dSAFER"), QStringLiteral("-dBATCH"),
               QStringLiteral("-dNOPAUSE"), QStringLiteral("-dEPSCrop"),
               QStringLiteral("-sDEVICE=ppmraw"), QStringLiteral("-sOutputFile=") + output,
               input.fileName() });
    // Waits up to five minutes. A program that is not installed or can't start also makes
    // waitForFinished return false.
    if (!gs.waitForFinished(5 * 60 * 1000) || gs.exitCode() != 0)
        return {};
    return Pixels::ofImage(QImage(output, "PPM"));
}

void addEps(Builder &b)
{
    Case &read = b.decode(
            "eps", QStringLiteral("decode RGB 2048² (our file)"),
            QStringLiteral("rgb-ours-2048.eps"),
            [] { return ourFile(picture(CodecSide, false), "eps"); }, CodecSide, CodecSide);
    read.compareChannels = 3;
    read.expected = rgb(CodecSide);
    read.goal = 1.1;
    read.peers.push_back({ QStringLiteral("gs to PPM"), ghostscriptDecode, {} });
    read.note = QStringLiteral(
            "the peer runs Ghostscript on the file into a PPM and reads it with Qt, the way "
            "applications without a PostScript library do (Debian's ImageMagick policy refuses "
            "EPS, so MagickCore is no peer here)");
    Case &write = b.encode("eps", QStringLiteral("encode RGB 2048²"), picture(CodecSide, false),
                           rgb(CodecSide));
    write.note = QStringLiteral(
            "no peer: MagickCore's EPS writer is refused by Debian's ImageMagick policy");
}

// A Windows icon of each frame, gathered into a RIFF "ACON" animated cursor.
QByteArray animatedCursor()
{
    const QImage &strip = picture(LargeSide, true);
    // Gathers complete "icon" chunks first, because the sizes in the file header below depend on
    // their total length.
    QByteArray frames;
    for (int i = 0; i < CursorFrames; ++i) {
        QByteArray icon;
        QBuffer buffer(&icon);
        buffer.open(QIODevice::WriteOnly);
        // Takes the tiles row by row: frame 17 starts at x = 256, y = 256.
        const QImage frame =
                strip.copy((i % 16) * CursorSide, (i / 16) * CursorSide, CursorSide, CursorSide);
        if (!QImageWriter(&buffer, "ico").write(frame))
            return {};
        QDataStream chunk(&frames, QIODevice::Append);
        chunk.setByteOrder(QDataStream::LittleEndian);
        chunk.writeRawData("icon", 4);
        chunk << quint32(icon.size());
        chunk.writeRawData(icon.constData(), int(icon.size()));
        // RIFF chunks start at even offsets. The padding byte is not counted in the size written
        // above, but it does count in the size of the enclosing list.
        if (icon.size() % 2)
            chunk << quint8(0);
    }
    QByteArray file;
    QDataStream out(&file, QIODevice::WriteOnly);
    out.setByteOrder(QDataStream::LittleEndian);
    out.writeRawData("RIFF", 4);
    // The size leaves out the first eight bytes, "RIFF" and the size itself. It adds 4 for "ACON",
    // 8 for the anih chunk's head, 36 for its body, 12 for "LIST", its size and "fram", and then
    // the frames.
    out << quint32(4 + 8 + 36 + 12 + frames.size());
    out.writeRawData("ACON", 4);
    out.writeRawData("anih", 4);
    // The first 36 is the chunk's length; the second opens its body of nine 32-bit words and gives
    // that structure's own size. Then come frames, steps, width, height, bits, planes, the display
    // time of 6/60 second and the flag for frames stored as icons.
    out << quint32(36) << quint32(36) << quint32(CursorFrames) << quint32(CursorFrames)
        << quint32(CursorSide) << quint32(CursorSide) << quint32(32) << quint32(1) << quint32(6)
        << quint32(1);
    out.writeRawData("LIST", 4);
    // The list's size covers the four letters "fram" and the chunks, not its own eight-byte head.
    out << quint32(4 + frames.size());
    out.writeRawData("fram", 4);
    out.writeRawData(frames.constData(), int(frames.size()));
    return file;
}

void addAni(Builder &b)
{
    Case &read =
            b.decode("ani", QStringLiteral("decode 32 frames of 256² ARGB"),
                     QStringLiteral("argb-32x256.ani"), animatedCursor, CursorSide, CursorSide);
    read.frames = CursorFrames;
    // Counts all 32 frames, 209 hundredths of a megapixel, in place of the single one decode()
    // assumed.
    read.megapixels100 = work100(CursorSide, CursorSide, CursorFrames);
    read.note = QStringLiteral(
            "no peer library reads ANI; the peak memory is that of the largest frame's read");
}

#ifdef VEXO_SUITE_ZIP
// A zipped layered document: the stored mimetype entry first, a stack and
// the merged picture.
QByteArray zippedDocument(const QString &path, const char *mimeType, const QByteArray &png)
{
    // libzip writes to a path here, so the archive is built in a .part file beside the cached one,
    // read back and deleted. cached() then stores the bytes under the final name, so an archive
    // that failed halfway is never taken for a finished file.
    int error = 0;
    zip_t *archive =
            zip_open(qPrintable(path + QStringLiteral(".part")), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive)
        return {};
    static const char stack[] =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<image w=\"4096\" h=\"4096\"><stack>"
            "<layer name=\"background\" src=\"mergedimage.png\"/></stack></image>\n";
    auto add = [&](const char *name, const void *data, size_t size, bool store) {
        // The 0 leaves the memory with us. libzip reads it only when the archive is closed, so the
        // buffers must live until zip_close; the three used here last as long as the call.
        zip_source_t *source = zip_source_buffer(archive, data, size, 0);
        const zip_int64_t index =
                source ? zip_file_add(archive, name, source, ZIP_FL_ENC_UTF_8) : -1;
        // The archive takes over the source only when adding succeeds; after a failure it is still
        // ours to free.
        if (index < 0) {
            zip_source_free(source);
            return false;
        }
        // Stored entries are the mimetype, which readers expect uncompressed at the start of the
        // file, and the PNG, whose data is compressed already.
        return !store
                || zip_set_file_compression(archive, zip_uint64_t(index), ZIP_CM_STORE, 0) == 0;
    };
    // The order of the calls is the order of the entries, so mimetype has to stay first. The chain
    // stops at the first failure, and sizeof minus 1 leaves out the string's terminating zero.
    const bool added = add("mimetype", mimeType, std::strlen(mimeType), true)
            && add("stack.xml", stack, sizeof stack - 1, false)
            && add("mergedimage.png", png.constData(), size_t(png.size()), true);
    // The entries are written by zip_close. When it fails, the archive handle stays open and must
    // be discarded.
    if (!added || zip_close(archive) != 0) {
        zip_discard(archive);
        return {};
    }
    const QByteArray bytes = readFile(path + QStringLiteral(".part"));
    QFile::remove(path + QStringLiteral(".part"));
    return bytes;
}

void addZipped(Builder &b, const QByteArray &format, const char *mimeType)
{
    QString pngPath;
    const QByteArray png = cached(
            b.cacheDir, QStringLiteral("rgba-4096.png"),
            [] {
                QByteArray bytes;
                QBuffer buffer(&bytes);
                buffer.open(QIODevice::WriteOnly);
                picture(LargeSide, true).save(&buffer, "PNG");
                return bytes;
            },
            &pngPath);
    const QString name = QStringLiteral("rgba-4096.") + QLatin1String(format);
    const QString path = b.cacheDir + QLatin1Char('/') + name;
    Case &read = b.decode(
            format, QStringLiteral("decode RGBA 4096² (stored PNG)"), name,
            [=] { return zippedDocument(path, mimeType, png); }, LargeSide, LargeSide);
    read.memoryRule = MemoryRule::PictureAndFile;
    read.expected = rgba(LargeSide);
    read.peers.push_back(
            { QStringLiteral("Qt PNG, entry alone"),
              [png](const QByteArray &) { return Pixels::ofImage(QImage::fromData(png, "PNG")); },
              {} });
    read.referenceOnly = true;
    read.note = QStringLiteral(
            "no peer library reads the format; the reference is Qt's PNG reader on the merged "
            "entry already in memory, so the ratio shows what taking the entry out of the archive "
            "costs");
}
#endif

#ifdef VEXO_SUITE_XCF_WRITER
// A version-3 GIMP document (ImageMagick 6 reads no later version) of the
// picture as one RGB layer, or with a second one above it: the picture
// mirrored, half opaque, normal mode.
QByteArray gimpDocument(bool twoLayers)
{
    const QImage &source = picture(LargeSide, false);
    xcftest::Layer bottom;
    bottom.width = LargeSide;
    bottom.height = LargeSide;
    bottom.type = xcftest::Rgb;
    bottom.bpp = 3;
    bottom.pixels = xcftest::layerBytes(source, xcftest::Rgb);
    // Visible and opaque are GIMP's defaults; ImageMagick needs them written.
    bottom.properties = xcftest::u32Property(xcftest::PropVisible, 1)
            + xcftest::u32Property(xcftest::PropOpacity, 255);
    xcftest::Document document;
    document.version = 3;
    document.width = LargeSide;
    document.height = LargeSide;
    document.layers = { bottom };
    if (twoLayers) {
        xcftest::Layer top = bottom;
        top.name = "Mirrored";
        top.pixels = xcftest::layerBytes(vexo::flipped(source, true, false), xcftest::Rgb);
        top.properties = xcftest::u32Property(xcftest::PropVisible, 1)
                + xcftest::u32Property(xcftest::PropOpacity, 128);
        document.layers.prepend(top);
    }
    return xcftest::writeDocument(document);
}

// One 4000 x 3000 RGBA layer in 16 bits (version 7, precision 250), each
// sample the 8-bit picture's times 257 with a little noise in the low byte.
QByteArray deepXcfDocument()
{
    constexpr int width = 4000;
    constexpr int height = 3000;
    const QImage source = benchsupport::photographic(width, height, true);
    const QByteArray bytes = xcftest::layerBytes(source, xcftest::Rgba);
    xcftest::Layer layer;
    layer.width = width;
    layer.height = height;
    layer.type = xcftest::Rgba;
    // Four channels of two bytes each, which is why the pixel buffer is twice as long as the 8-bit
    // one.
    layer.bpp = 8;
    layer.pixels.resize(bytes.size() * 2);
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const quint16 sample = quint16(uchar(bytes[i]) * 257 - (i % 3));
        // XCF stores samples with the high byte first, whatever the machine's own order. Sample i
        // starts at byte 2 * i.
        qToBigEndian(sample, layer.pixels.data() + i * 2);
    }
    xcftest::Document document;
    document.version = 7;
    document.precision = 250;
    document.width = width;
    document.height = height;
    document.layers = { layer };
    return xcftest::writeDocument(document);
}

void addDeepXcf(Builder &b)
{
    Case &deep = b.decode("xcf", QStringLiteral("decode 16-bit RGBA 4000×3000"),
                          QStringLiteral("rgba16-4000x3000.xcf"), deepXcfDocument, 4000, 3000);
    deep.memoryRule = MemoryRule::PictureAndExtra;
    deep.extraBytes = qint64(4000) * 3000 * 8; // the layer's tiles at 8 bytes per pixel
    deep.note = QStringLiteral(
            "no peer: MagickCore reads XCF only up to version 3, without precisions");
}

// Eight 2000² RGBA layers with offsets, opacities, two masks and modes that
// go through QPainter (normal, multiply, screen) and per pixel (subtract,
// grain merge, HSV hue, overlay).
constexpr int StackSide = 2000;

// What sets one layer of the stack apart: its blend mode number, opacity from 0 to 255, position
// on the canvas and whether it has a mask. The pixels come from stackLayer() and the mask from
// stackMask(), both by the layer's index.
struct StackLayer
{
    int mode;
    int opacity;
    QPoint offset;
    bool masked;
};

// Listed from the bottom up. The loops over this table count to 8 by themselves, so a layer added
// or removed here needs them changed too.
const StackLayer stackLayers[] = {
    { 28, 255, { 0, 0 }, false }, // bottom
    { 30, 220, { 13, 7 }, false }, // multiply
    { 31, 180, { -9, 21 }, false }, // screen
    { 34, 200, { 30, -4 }, false }, // subtract
    { 47, 255, { 5, 5 }, false }, // grain merge
    { 37, 160, { -20, 11 }, false }, // HSV hue
    { 23, 230, { 7, -13 }, true }, // overlay, masked
    { 28, 210, { 17, 3 }, true }, // normal, masked
};

// Makes a slanted ramp that wraps round after 255, steeper downwards for a higher seed, so that
// each masked layer gets its own pattern. With seed 6 the value at (10, 2) is 30 + 14 = 44.
QByteArray stackMask(int seed)
{
    QByteArray mask(StackSide * StackSide, 0);
    for (int y = 0; y < StackSide; ++y) {
        for (int x = 0; x < StackSide; ++x)
            mask[y * StackSide + x] = char((x * 3 + y * (seed + 1)) & 255);
    }
    return mask;
}

xcftest::Layer stackLayer(int index)
{
    static const QImage base = benchsupport::photographic(StackSide, StackSide, true);
    xcftest::Layer layer;
    layer.width = layer.height = StackSide;
    layer.type = xcftest::Rgba;
    layer.bpp = 4;
    layer.pixels =
            xcftest::layerBytes(vexo::flipped(base, index % 2 == 1, index % 3 == 1), xcftest::Rgba);
    layer.name = "Layer " + QByteArray::number(index);
    return layer;
}

// The whole stack as one document.
QByteArray stackDocument()
{
    xcftest::Document document;
    document.width = document.height = StackSide;
    for (int i = 0; i < 8; ++i) {
        const StackLayer &entry = stackLayers[i];
        xcftest::Layer layer = stackLayer(i);
        layer.properties = xcftest::u32Property(xcftest::PropMode, quint32(entry.mode))
                + xcftest::u32Property(xcftest::PropOpacity, quint32(entry.opacity))
                + xcftest::offsetsProperty(entry.offset.x(), entry.offset.y());
        if (entry.masked)
            layer.maskPixels = stackMask(i);
        // The table runs from the bottom up and the document from the top down, so each layer goes
        // in front of the earlier ones.
        document.layers.prepend(layer);
    }
    return xcftest::writeDocument(document);
}

// Layer i alone (the bottom one with its properties), or its mask as a grey layer.
QByteArray stackPart(int index, bool mask)
{
    // Layers above the bottom get no mode, opacity or offset in their file. The reference
    // compositor applies these itself, so setting them here as well would apply them twice.
    xcftest::Document single;
    single.width = single.height = StackSide;
    xcftest::Layer layer = stackLayer(index);
    // The mask becomes a one-byte grey picture, so the plug-in can read it like any other layer.
    if (mask) {
        layer.type = xcftest::Gray;
        layer.bpp = 1;
        layer.pixels = stackMask(index);
    } else if (index == 0) {
        layer.properties = xcftest::u32Property(xcftest::PropMode, 28)
                + xcftest::u32Property(xcftest::PropOpacity, 255);
    }
    single.layers = { layer };
    return xcftest::writeDocument(single);
}

void addXcfStack(Builder &b)
{
    Case &stack =
            b.decode("xcf", QStringLiteral("decode 8 RGBA layers 2000², eight modes"),
                     QStringLiteral("rgba-8-layers-2000.xcf"), stackDocument, StackSide, StackSide);
    // Counts the pixels of all eight layers, 3200 hundredths of a megapixel, as each of them has
    // to be blended, not just the 4 megapixels of the result.
    stack.megapixels100 = work100(StackSide, StackSide, 8);
    stack.memoryRule = MemoryRule::PictureAndExtra;
    stack.extraBytes = qint64(StackSide) * StackSide * 4; // one layer's tiles
    stack.referenceOnly = true;
    // The per-pixel reference blends the same layers, each decoded through the
    // plug-in on its own (that decoding is part of its time).
    auto parts = std::make_shared<std::vector<std::pair<QByteArray, QByteArray>>>();
    for (int i = 0; i < 8; ++i) {
        QString unused;
        const QByteArray layer = cached(
                b.cacheDir, QStringLiteral("rgba-8-layers-2000-part%1.xcf").arg(i),
                [i] { return stackPart(i, false); }, &unused);
        // An empty array means the layer has no mask, and the reference below tests for just that.
        const QByteArray mask = stackLayers[i].masked
                ? cached(
                        b.cacheDir, QStringLiteral("rgba-8-layers-2000-mask%1.xcf").arg(i),
                        [i] { return stackPart(i, true); }, &unused)
                : QByteArray();
        parts->emplace_back(layer, mask);
    }
    stack.peers.push_back({ QStringLiteral("per-pixel reference"),
                            [parts](const QByteArray &) {
                                // The reference works on one thread, its layers'
                                // decoding too.
                                QImage image;
                                onOneThread([&] {
                                    // The bottom layer serves as the starting canvas, so the loop
                                    // begins at 1 and blends upwards in table order.
                                    image = readOurs(parts->front().first, "xcf", 1);
                                    for (int i = 1; i < int(parts->size()); ++i) {
                                        const auto &[pixels, mask] = (*parts)[size_t(i)];
                                        xcftest::ReferenceLayer layer;
                                        layer.type = xcftest::Rgba;
                                        layer.pixels = readOurs(pixels, "xcf", 1);
                                        if (!mask.isEmpty())
                                            layer.mask = readOurs(mask, "xcf", 1);
                                        // Takes the same table entry that stackDocument() wrote
                                        // into the file, so both results follow the same settings.
                                        layer.mode = stackLayers[i].mode;
                                        layer.opacity = stackLayers[i].opacity;
                                        layer.offset = stackLayers[i].offset;
                                        xcftest::compositeReference(image, layer);
                                    }
                                    return true;
                                });
                                return Pixels::ofImage(image);
                            },
                            {} });
    stack.note = QStringLiteral(
            "the peer is the tests' per-pixel reference compositor (QPainter for the modes it "
            "knows, QImage::pixel and GIMP's formulas for the others) on the same layers");
}

void addXcf(Builder &b)
{
    Case &one = b.decode(
            "xcf", QStringLiteral("decode 1 RGB layer 4096²"),
            QStringLiteral("rgb-1-layer-4096.xcf"), [] { return gimpDocument(false); }, LargeSide,
            LargeSide);
    Case &two = b.decode(
            "xcf", QStringLiteral("decode 2 RGB layers 4096², 50 % normal"),
            QStringLiteral("rgb-2-layers-4096.xcf"), [] { return gimpDocument(true); }, LargeSide,
            LargeSide);
    // Both documents get the same rules and peer. The references are collected only after the two
    // decode() calls and stay valid.
    for (Case *c : { &one, &two }) {
        c->compareChannels = 3;
        c->memoryRule = MemoryRule::PictureAndExtra;
        c->extraBytes =
                qint64(LargeSide) * LargeSide * 3; // one layer's pixels, as its tiles store them
#  ifdef VEXO_PEER_MAGICK
        c->peers.push_back({ QStringLiteral("MagickCore"),
                             [](const QByteArray &file) {
                                 return peers::magickDecode(file, "XCF", 3, SampleType::U8, true);
                             },
                             {} });
#  endif
    }
    // Only the single layer must come out equal to the source. The blended pair has no known
    // result to set here.
    one.expected = rgb(LargeSide);
    two.note = QStringLiteral(
            "MagickCore reads the layers and flattens them as `convert -flatten` does");
    addDeepXcf(b);
    addXcfStack(b);
}
#else
void addXcf(Builder &b)
{
    b.skipped->append(QStringLiteral("xcf: the tests' document writer is missing"));
}
#endif

#ifdef VEXO_SUITE_PSD_WRITER
// Each value fixes channel count, depth, colour mode and compression together; writtenPsd derives
// them all from it.
enum class PsdKind { RawRgb8, PackBitsRgba8, RawRgb16, RawCmyk8, PackBitsRgb8 };

// A document made by the tests' PSD writer from the picture.
QByteArray writtenPsd(PsdKind kind, int side)
{
    const bool alpha = kind == PsdKind::PackBitsRgba8;
    // picture() keeps just two sizes, so any other side is generated afresh instead of going
    // through that cache.
    const QImage image = side == LargeSide || side == CodecSide
            ? picture(side, alpha)
            : benchsupport::photographic(side, side, alpha);
    PsdDocument d;
    d.width = quint32(side);
    d.height = quint32(side);
    d.channels = kind == PsdKind::PackBitsRgba8 || kind == PsdKind::RawCmyk8 ? 4 : 3;
    d.depth = kind == PsdKind::RawRgb16 ? 16 : 8;
    d.mode = kind == PsdKind::RawCmyk8 ? 4 : 3;
    d.compression = kind == PsdKind::PackBitsRgba8 || kind == PsdKind::PackBitsRgb8 ? 1 : 0;
    d.rows = channelRows(d, [&](int c, int x, int y) -> double {
        const QRgb pixel = reinterpret_cast<const QRgb *>(image.constScanLine(y))[x];
        const int rgb[3] = { qRed(pixel), qGreen(pixel), qBlue(pixel) };
        switch (kind) {
        case PsdKind::RawRgb8:
        case PsdKind::PackBitsRgb8:
            return rgb[c];
        case PsdKind::PackBitsRgba8: {
            // Photoshop's merged image: colours blended with white.
            const int a = qAlpha(pixel);
            // At alpha 0 a colour becomes 255, plain white, whatever it was; at alpha 255 it is
            // unchanged.
            return c == 3 ? a : rgb[c] * a / 255 + 255 - a;
        }
        case PsdKind::RawRgb16:
            // Doubles the 8-bit value into both bytes, then moves the low one by up to 199
            // depending on position.
            return rgb[c] * 257 + (x + y) % 200;
        case PsdKind::RawCmyk8: {
            const int key = 255 - std::max({ rgb[0], rgb[1], rgb[2] });
            // Stored inverted, so 255 means no ink. RGB (10, 20, 30) has key 225 and gives 235,
            // 245, 255 and, for black, 30.
            return c == 3 ? 255 - key : 255 - std::max(0, 255 - rgb[c] - key);
        }
        }
        return 0;
    });
    return writePsd(d);
}

void addWrittenPsds(Builder &b)
{
    struct Written
    {
        // One row of the table below: what to write, how large, the case's name, its file in the
        // cache and how the results are compared.
        PsdKind kind;
        int side;
        const char *name;
        const char *file;
        int channels;
        SampleType type;
    };
    // The CMYK row has four channels in the file but compares three, since readers deliver it as
    // RGB. The last row takes the large side, 36 megapixels.
    const Written written[] = {
        { PsdKind::RawRgb8, CodecSide, "decode raw RGB 2048²", "rgb-raw-2048.psd", 3,
          SampleType::U8 },
        { PsdKind::PackBitsRgba8, CodecSide, "decode PackBits RGBA 2048²", "rgba-packbits-2048.psd",
          4, SampleType::U8 },
        { PsdKind::RawRgb16, CodecSide, "decode raw 16-bit RGB 2048²", "rgb16-raw-2048.psd", 3,
          SampleType::U16 },
        { PsdKind::RawCmyk8, CodecSide, "decode raw CMYK 2048²", "cmyk-raw-2048.psd", 3,
          SampleType::U8 },
        { PsdKind::PackBitsRgb8, HugeSide, "decode PackBits RGB 6000²", "rgb-packbits-6000.psd", 3,
          SampleType::U8 },
    };
    // The names contain a superscript two and so are read as UTF-8; the file names are plain
    // ASCII.
    for (const Written &w : written) {
        const PsdKind kind = w.kind;
        const int side = w.side;
        Case &c = b.decode(
                "psd", QString::fromUtf8(w.name), QString::fromLatin1(w.file),
                [kind, side] { return writtenPsd(kind, side); }, side, side);
        c.compareChannels = w.channels;
        c.compareType = w.type;
        if (kind == PsdKind::RawCmyk8) {
            c.note = QStringLiteral(
                    "stb_image reads no CMYK; MagickCore's and OpenImageIO's conversions to RGB "
                    "differ from Photoshop's, so their outputs are only timed");
        } else {
#  ifdef VEXO_PEER_STB
            c.peers.push_back(stbDecoder(w.channels, w.type));
#  endif
        }
#  ifdef VEXO_PEER_MAGICK
        c.peers.push_back(magickDecoder("PSD", w.channels, w.type));
#  endif
#  ifdef VEXO_PEER_OIIO
        c.peers.push_back(oiioDecoder("psd", c.filePath, w.channels, w.type));
#  endif
    }
}
#else
void addWrittenPsds(Builder &b)
{
    b.skipped->append(QStringLiteral("psd: the tests' document writer is missing"));
}
#endif

void addPsd(Builder &b)
{
#ifdef VEXO_PEER_MAGICK
    const Pixels pixels = rgb(LargeSide);
    // MagickCore writes the file, so the whole case depends on it and not just one of the peers.
    Case &read = b.decode(
            "psd", QStringLiteral("decode RLE RGB 4096²"), QStringLiteral("rgb-rle-4096.psd"),
            [&] { return bytesOf(peers::magickEncode(pixels, "PSD", "RLE")); }, LargeSide,
            LargeSide);
    read.compareChannels = 3;
    read.expected = pixels;
    read.note = QStringLiteral(
            "opaque, since readers disagree on the colours of a merged image with alpha "
            "(ours and stb_image remove a white matte, MagickCore writes none)");
#  ifdef VEXO_PEER_STB
    read.peers.push_back(stbDecoder(3));
#  endif
    read.peers.push_back(magickDecoder("PSD", 3));
#  ifdef VEXO_PEER_OIIO
    read.peers.push_back(oiioDecoder("psd", read.filePath, 3));
#  endif
    const Pixels deepPixels = deep(3);
    Case &sixteen = b.decode(
            "psd", QStringLiteral("decode RLE 16-bit RGB 4096²"),
            QStringLiteral("rgb16-rle-4096.psd"),
            [&] { return bytesOf(peers::magickEncode(deepPixels, "PSD", "RLE")); }, LargeSide,
            LargeSide);
    sixteen.compareChannels = 3;
    sixteen.compareType = SampleType::U16;
    sixteen.expected = deepPixels;
    sixteen.note = QStringLiteral("stb_image's 16-bit result differs from the source");
#  ifdef VEXO_PEER_STB
    sixteen.peers.push_back(stbDecoder(3, SampleType::U16));
#  endif
    sixteen.peers.push_back(magickDecoder("PSD", 3, SampleType::U16));
#  ifdef VEXO_PEER_OIIO
    sixteen.peers.push_back(oiioDecoder("psd", sixteen.filePath, 3, SampleType::U16));
#  endif
#else
    b.skipped->append(QStringLiteral("psd: no writer for the file (MagickCore missing)"));
#endif
    // Stands outside the condition, because these documents come from another writer and don't
    // need MagickCore to be made.
    addWrittenPsds(b);
}

void addHdr(Builder &b)
{
#ifdef VEXO_PEER_STB
    const Pixels pixels = floatPicture();
    // No expected pixels are set: RGBE keeps 8 bits per colour with a shared exponent, so the
    // floats do not come back exactly.
    Case &read = b.decode(
            "hdr", QStringLiteral("decode RLE RGBE 4096²"), QStringLiteral("rgb-rle-4096.hdr"),
            [&] { return bytesOf(peers::stbWriteHdr(pixels)); }, LargeSide, LargeSide);
    read.compareChannels = 3;
    read.compareType = SampleType::F32;
    read.note = QStringLiteral(
            "ours scales mantissas by 2^e/255, stb_image and OpenImageIO by 2^e/256 (a relative "
            "difference of 1/256); MagickCore Q16 clamps to [0, 1]");
    read.peers.push_back(stbDecoder(3, SampleType::F32));
#  ifdef VEXO_PEER_OIIO
    read.peers.push_back(oiioDecoder("hdr", read.filePath, 3, SampleType::F32));
#  endif
#  ifdef VEXO_PEER_MAGICK
    read.peers.push_back(magickDecoder("HDR", 3, SampleType::F32));
#  endif
#else
    b.skipped->append(QStringLiteral("hdr: no writer for the file (stb_image_write missing)"));
#endif
}

QByteArray floatMap(const Pixels &pixels)
{
    // The header reads "PF", the size and -1.0, whose minus sign announces little-endian samples.
    // The floats are copied as they lie in memory, which agrees with that on a little-endian
    // machine.
    QByteArray file = QByteArrayLiteral("PF\n") + QByteArray::number(pixels.width) + ' '
            + QByteArray::number(pixels.height) + QByteArrayLiteral("\n-1.0\n");
    // Little-endian samples, bottom row first.
    for (int y = pixels.height - 1; y >= 0; --y)
        file.append(reinterpret_cast<const char *>(pixels.data() + size_t(y) * pixels.rowBytes()),
                    qsizetype(pixels.rowBytes()));
    return file;
}

void addPfm(Builder &b)
{
    const Pixels pixels = floatPicture();
    Case &read = b.decode(
            "pfm", QStringLiteral("decode RGB float 4096²"), QStringLiteral("rgb-4096.pfm"),
            [&] { return floatMap(pixels); }, LargeSide, LargeSide);
    read.compareChannels = 3;
    read.compareType = SampleType::F32;
    // PFM stores the floats themselves, so here, unlike with HDR, an exact result can be expected.
    read.expected = pixels;
#ifdef VEXO_PEER_OIIO
    read.peers.push_back(oiioDecoder("pfm", read.filePath, 3, SampleType::F32));
#endif
#ifdef VEXO_PEER_MAGICK
    read.peers.push_back(magickDecoder("PFM", 3, SampleType::F32));
    read.note = QStringLiteral("MagickCore Q16 clamps to [0, 1] and rounds to 16 bits");
#endif
}

void addRas(Builder &b)
{
#ifdef VEXO_PEER_MAGICK
    const Pixels pixels = rgb(LargeSide);
    // The null compression names no scheme for MagickCore's writer.
    Case &read = b.decode(
            "ras", QStringLiteral("decode RGB 4096²"), QStringLiteral("rgb-4096.ras"),
            [&] { return bytesOf(peers::magickEncode(pixels, "SUN", nullptr)); }, LargeSide,
            LargeSide);
    read.compareChannels = 3;
    read.expected = pixels;
    read.peers.push_back(magickDecoder("SUN", 3));
#else
    b.skipped->append(QStringLiteral("ras: no writer for the file (MagickCore missing)"));
#endif
}

void addPcx(Builder &b)
{
    Case &read = b.decode(
            "pcx", QStringLiteral("decode RGB 4096² (our file)"),
            QStringLiteral("rgb-ours-4096.pcx"),
            [] { return ourFile(picture(LargeSide, false), "pcx"); }, LargeSide, LargeSide);
    read.compareChannels = 3;
    read.expected = rgb(LargeSide);
    [[maybe_unused]] Case &write = b.encode("pcx", QStringLiteral("encode RGB 4096²"),
                                            picture(LargeSide, false), rgb(LargeSide));
#ifdef VEXO_PEER_MAGICK
    read.peers.push_back(magickDecoder("PCX", 3));
    write.peers.push_back(magickEncoder("PCX", nullptr));
    write.verify = [](const QByteArray &file) {
        return peers::magickDecode(file, "PCX", 3, SampleType::U8);
    };
#endif
}

void addPic(Builder &b)
{
    Case &read = b.decode(
            "pic", QStringLiteral("decode RGBA 4096² (our file)"),
            QStringLiteral("rgba-ours-4096.pic"),
            [] { return ourFile(picture(LargeSide, true), "pic"); }, LargeSide, LargeSide);
    read.expected = rgba(LargeSide);
    Case &write = b.encode("pic", QStringLiteral("encode RGBA 4096²"), picture(LargeSide, true),
                           rgba(LargeSide));
    write.note = QStringLiteral("no peer library writes PIC");
#ifdef VEXO_PEER_STB
    read.peers.push_back(stbDecoder(4));
    // stb_image can read PIC though it can't write it, so it can check our output even without a
    // peer to time the encoding against.
    write.verify = [](const QByteArray &file) { return peers::stbDecode(file, 4, SampleType::U8); };
#endif
#ifdef VEXO_PEER_OIIO
    read.peers.push_back(oiioDecoder("pic", read.filePath, 4));
#endif
}

QByteArray pixarRaster(const Pixels &pixels)
{
    // A zeroed 512-byte header in front of the packed RGB rows. The field at 428 repeats that
    // length, as it tells the reader where the pixels begin; the two must change together.
    QByteArray file(512, '\0');
    // Stores the low byte first: 4096 is 0x1000 and becomes 00 10. It holds values up to 65535.
    auto put16 = [&](int offset, int value) {
        file[offset] = char(value & 0xff);
        file[offset + 1] = char(value >> 8);
    };
    file[0] = char(0x80);
    file[1] = char(0xe8);
    put16(416, pixels.height);
    put16(418, pixels.width);
    put16(424, 14);
    put16(426, 2);
    put16(428, 512);
    file.append(reinterpret_cast<const char *>(pixels.data()), qsizetype(pixels.size()));
    return file;
}

void addPxr(Builder &b)
{
    const Pixels pixels = rgb(LargeSide);
    Case &read = b.decode(
            "pxr", QStringLiteral("decode RGB 4096²"), QStringLiteral("rgb-4096.pxr"),
            [&] { return pixarRaster(pixels); }, LargeSide, LargeSide);
    read.compareChannels = 3;
    read.expected = pixels;
    read.note = QStringLiteral("no peer library reads PXR");
}

} // namespace

// Runs the add function of each wanted format, drops the cases without a file, numbers the rest
// and returns them. An empty `only` means all formats; reasons for leaving something out are
// appended to `skipped`.
std::vector<Case> makeCases(const QString &cacheDir, const QList<QByteArray> &only,
                            QStringList *skipped)
{
    // Asks Qt which formats have a reader at run time, so a plug-in that was not built or not
    // found leads to a skipped note instead of failing cases.
    const QList<QByteArray> built = QImageReader::supportedImageFormats();
    Builder builder{ cacheDir, {}, skipped };
    // The cases come out in the order of this table. A format needs an entry here to be offered at
    // all, under the name Qt knows it by.
    const std::vector<std::pair<QByteArray, std::function<void(Builder &)>>> formats = {
        { "xcf", addXcf },
        { "psd", addPsd },
        { "eps", addEps },
        { "hdr", addHdr },
        { "rgb", addSgi },
        { "pcx", addPcx },
        { "pic", addPic },
        { "jxl", addJxl },
        { "avif", addAvif },
        { "ani", addAni },
        { "ras", addRas },
        { "qoi", addQoi },
        { "pfm", addPfm },
        { "tga", addTga },
        { "pxr", addPxr },
#ifdef VEXO_SUITE_ZIP
        { "trv", [](Builder &b) { addZipped(b, "trv", "application/x-tarvo"); } },
        { "ora", [](Builder &b) { addZipped(b, "ora", "image/openraster"); } },
#endif
    };
    for (const auto &[format, add] : formats) {
        if (!only.isEmpty() && !only.contains(format))
            continue;
        if (!built.contains(format)) {
            skipped->append(
                    QStringLiteral("%1: the plug-in is not built").arg(QLatin1String(format)));
            continue;
        }
        add(builder);
    }
    builder.prune();
    QHash<QByteArray, int> counts;
    // Numbers the cases within their format from 0. This follows prune(), so the numbers have no
    // gaps, but a file that could not be made shifts those after it.
    for (Case &c : builder.cases)
        c.index = counts[c.format]++;
    // Moves the cases rather than copying them, as they hold whole files and pictures. The change
    // to a vector waits until here, when the add functions no longer hold references into the
    // deque.
    return std::vector<Case>(std::make_move_iterator(builder.cases.begin()),
                             std::make_move_iterator(builder.cases.end()));
}

} // namespace suite
