// The cross-plug-in benchmark suite: shared types of the runner, the peer
// libraries and the format cases.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace suite {

enum class SampleType { U8, U16, F32 };

// Decoded or to-be-encoded pixels in the layout peer libraries use: packed
// interleaved channels (grey, RGB or RGBA), top row first. The buffer is the
// one the library returned, released with the library's own function, so a
// peer's time holds no copy. A decoder that delivers a QImage (Qt's own
// readers) leaves it in `image`; it is converted for comparison afterwards.
struct Pixels
{
    int width = 0;
    int height = 0;
    int channels = 0;
    SampleType type = SampleType::U8;
    std::shared_ptr<uint8_t> buffer;
    QImage image;

    static Pixels ofImage(const QImage &image);
    static Pixels allocate(int width, int height, int channels, SampleType type);
    static Pixels adopt(int width, int height, int channels, SampleType type, void *data,
                        void (*release)(void *));

    bool isNull() const { return !buffer && image.isNull(); }
    uint8_t *data() const { return buffer.get(); }
    size_t sampleBytes() const
    {
        return type == SampleType::U8 ? 1 : type == SampleType::U16 ? 2 : 4;
    }
    size_t rowBytes() const { return size_t(width) * size_t(channels) * sampleBytes(); }
    size_t size() const { return rowBytes() * size_t(height); }
};

// An encoded file in the buffer its encoder returned.
struct Blob
{
    std::shared_ptr<const char> buffer;
    size_t size = 0;

    static Blob adopt(void *data, size_t size, void (*release)(void *));
    static Blob of(QByteArray bytes);

    bool isNull() const { return !buffer; }
    // A copy, for checking outside the timed work.
    QByteArray bytes() const
    {
        return buffer ? QByteArray(buffer.get(), qsizetype(size)) : QByteArray();
    }
};

// A QImage's pixels in the given layout (grey is the luminance Qt computes).
Pixels pixelsOf(const QImage &image, int channels, SampleType type);
// An image of packed pixels, for writers that take a QImage.
QImage imageOf(const Pixels &pixels);

// One peer library's way of doing a case's work. Decoders take the file's
// bytes; encoders take the source pixels and return the file.
struct Peer
{
    QString name;
    std::function<Pixels(const QByteArray &file)> decode;
    std::function<Blob(const Pixels &source)> encode;
};

// What bounds a read's peak memory beside the output picture.
enum class MemoryRule {
    Picture, // 1.25 x the picture
    PictureAndFile, // 1.25 x the picture plus the file's size
    PictureAndExtra, // 1.25 x the picture plus extraBytes (one layer's tiles)
};

struct Case
{
    QByteArray format; // our plug-in key
    QString name; // what the case does, e.g. "decode RLE RGBA"
    bool encode = false;
    int megapixels100 = 0; // work in hundredths of a megapixel (all frames)
    double goal = 1.0; // allowed ratio to the fastest peer
    bool referenceOnly = false; // the "peers" are a reference, not a library doing the same work

    // Decode cases: the file, where it is cached, and how our output is
    // compared with the peers' (channels and sample type of the comparison).
    QByteArray file;
    QString filePath;
    int frames = 1;
    int compareChannels = 4;
    SampleType compareType = SampleType::U8;
    MemoryRule memoryRule = MemoryRule::Picture;
    // The pixels the file was made from, where it stores them losslessly.
    Pixels expected;
    qint64 extraBytes = 0;

    // Encode cases: what we write, the same pixels for the peers, our
    // writer's quality, and the decoder that checks a lossless round trip
    // (null for lossy writers, which are compared by size).
    QImage source;
    Pixels sourcePixels;
    int quality = -1;
    std::function<Pixels(const QByteArray &file)> verify;

    std::vector<Peer> peers;
    QString note; // shown under the table
    int index = 0; // position among its format's cases
};

// The cases of every plug-in that is built; formats without a plug-in are
// listed in `skipped`. Files are made once and kept in cacheDir.
std::vector<Case> makeCases(const QString &cacheDir, const QList<QByteArray> &only,
                            QStringList *skipped);

// Through our plug-ins.
QImage readOurs(const QByteArray &file, const QByteArray &format, int frames);

// Runs work with VEXO_THREADS=1, the plug-ins' way of keeping to the
// caller's thread.
bool onOneThread(const std::function<bool()> &work);
Blob writeOurs(const QImage &image, const QByteArray &format, int quality);

} // namespace suite
