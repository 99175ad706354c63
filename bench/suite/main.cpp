// The cross-plug-in benchmark: for every built plug-in, decode (and for
// writers encode) a large picture through the plug-in and the same work with
// the peer libraries, best of N runs each in the same process, compare the
// outputs, measure the peak memory of one read of ours in a fresh child
// process, and print one Markdown table.
//
// Usage: vexo_bench_suite [--cache DIR] [--repeat N] [--budget SECONDS] [--only key,key] [--match
// TEXT]
//        vexo_bench_suite --peak-read KEY FILE FRAMES   (the child of a memory measurement)

#include "benchsupport.h"
#include "suite.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImageReader>
#include <QImageWriter>
#include <QLibraryInfo>
#include <QProcess>

#include <functional>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <malloc.h>

namespace suite {

// The bytes come from malloc uninitialised, so the caller has to fill the buffer before it is
// compared or encoded. Copies of the result share it, and free runs when the last copy goes.
Pixels Pixels::allocate(int width, int height, int channels, SampleType type)
{
    Pixels pixels;
    pixels.width = width;
    pixels.height = height;
    pixels.channels = channels;
    pixels.type = type;
    pixels.buffer.reset(static_cast<uint8_t *>(std::malloc(pixels.size())), std::free);
    return pixels;
}

// Keeps the picture as a QImage and leaves the buffer unset. compare() notices this and converts
// with pixelsOf() to the layout of the other side, outside the timed work.
Pixels Pixels::ofImage(const QImage &image)
{
    Pixels pixels;
    pixels.image = image;
    return pixels;
}

// Takes over memory a library allocated, without copying it. release has to match the allocator,
// as stbi_image_free does for stb's decoder and free for the QOI one, and runs once, when the last
// copy sharing the buffer is gone.
Pixels Pixels::adopt(int width, int height, int channels, SampleType type, void *data,
                     void (*release)(void *))
{
    Pixels pixels;
    pixels.width = width;
    pixels.height = height;
    pixels.channels = channels;
    pixels.type = type;
    pixels.buffer.reset(static_cast<uint8_t *>(data), release);
    return pixels;
}

Blob Blob::adopt(void *data, size_t size, void (*release)(void *))
{
    Blob blob;
    blob.buffer.reset(static_cast<const char *>(data),
                      [release](const char *p) { release(const_cast<char *>(p)); });
    blob.size = size;
    return blob;
}

// The shared pointer owns the heap-held QByteArray but points at its characters, so the array
// lives as long as any copy of the Blob. Taking the array by value and moving it keeps the bytes
// themselves from being copied.
Blob Blob::of(QByteArray bytes)
{
    auto owner = std::make_shared<QByteArray>(std::move(bytes));
    Blob blob;
    blob.buffer = std::shared_ptr<const char>(owner, owner->constData());
    blob.size = size_t(owner->size());
    return blob;
}

namespace {

QImage::Format qtFormatFor(int channels, SampleType type)
{
    switch (type) {
    case SampleType::U8:
        return channels == 1    ? QImage::Format_Grayscale8
                : channels == 3 ? QImage::Format_RGB888
                                : QImage::Format_RGBA8888;
    case SampleType::U16:
        return channels == 1    ? QImage::Format_Grayscale16
                : channels == 3 ? QImage::Format_RGBX64
                                : QImage::Format_RGBA64;
    case SampleType::F32:
        return channels == 3 ? QImage::Format_RGBX32FPx4 : QImage::Format_RGBA32FPx4;
    }
    return QImage::Format_Invalid;
}

} // namespace

Pixels pixelsOf(const QImage &image, int channels, SampleType type)
{
    const QImage converted = image.convertToFormat(qtFormatFor(channels, type));
    if (converted.isNull())
        return {};
    Pixels pixels = Pixels::allocate(converted.width(), converted.height(), channels, type);
    const size_t sample = pixels.sampleBytes();
    // Qt keeps a fourth (padding) channel for 16-bit and float RGB.
    const int stored = (type != SampleType::U8 && channels == 3) ? 4 : channels;
    // Rows are copied one at a time because QImage pads each scan line to a multiple of four
    // bytes: five RGB888 pixels fill 15 bytes of a 16-byte line, while the target advances by its
    // own rowBytes().
    for (int y = 0; y < converted.height(); ++y) {
        const uchar *source = converted.constScanLine(y);
        uint8_t *target = pixels.data() + size_t(y) * pixels.rowBytes();
        if (stored == channels) {
            std::memcpy(target, source, pixels.rowBytes());
            continue;
        }
        // Drops the fourth sample of each pixel. With 16-bit samples, pixel 2 moves from source
        // byte 16 to target byte 12; with float samples, from byte 32 to byte 24.
        for (int x = 0; x < converted.width(); ++x)
            std::memcpy(target + size_t(x) * 3 * sample, source + size_t(x) * 4 * sample,
                        3 * sample);
    }
    return pixels;
}

QImage imageOf(const Pixels &pixels)
{
    // view only borrows the samples, so returning it would leave the QImage pointing into memory
    // that pixels may release. copy() gives the result its own.
    const QImage view(pixels.data(), pixels.width, pixels.height, qsizetype(pixels.rowBytes()),
                      qtFormatFor(pixels.channels, pixels.type));
    return view.copy();
}

QImage readOurs(const QByteArray &file, const QByteArray &format, int frames)
{
    QBuffer buffer;
    buffer.setData(file);
    buffer.open(QIODevice::ReadOnly);
    // One reader serves all the frames, so its position in an animation carries over from read to
    // read. The caller gets the last frame; one failed frame makes the whole result null, and so
    // does a count of zero.
    QImageReader reader(&buffer, format);
    QImage image;
    for (int i = 0; i < frames; ++i) {
        image = reader.read();
        if (image.isNull())
            return {};
    }
    return image;
}

Blob writeOurs(const QImage &image, const QByteArray &format, int quality)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    if (quality >= 0)
        writer.setQuality(quality);
    if (!writer.write(image))
        return {};
    buffer.close();
    return Blob::of(bytes);
}

// Runs work with VEXO_THREADS=1, the plug-ins' way of keeping to the
// caller's thread, and puts the variable back as it was.
bool onOneThread(const std::function<bool()> &work)
{
    // Set-but-empty and unset are different states, so whether the variable existed is kept apart
    // from its value. Without the flag, an unset variable would come back as an empty one.
    const bool wasSet = qEnvironmentVariableIsSet("VEXO_THREADS");
    const QByteArray previous = qgetenv("VEXO_THREADS");
    qputenv("VEXO_THREADS", "1");
    const bool ok = work();
    if (wasSet)
        qputenv("VEXO_THREADS", previous);
    else
        qunsetenv("VEXO_THREADS");
    return ok;
}

} // namespace suite

namespace {

using namespace suite;

struct Settings
{
    QString cacheDir;
    int repeat = 7;
    // Multiplied by the number of works in bestSeconds(), so a case with two runs of ours and two
    // peers may take 24 seconds before its rounds are cut short.
    double budgetSeconds = 6.0;
    QList<QByteArray> only;
    QString match; // only the cases whose name contains it
};

// Best wall time of each work over `repeat` rounds after one untimed warm-up
// round. The works take turns, so a burst of load from elsewhere on the
// machine falls on ours and the peers' alike. Fewer rounds (at least three)
// when the budget per work is spent. A work that fails gets a negative time.
std::vector<double> bestSeconds(const Settings &settings,
                                const std::vector<std::function<bool()>> &works)
{
    // Any real time beats 1e30, so the first timed round replaces it. parseSettings() keeps repeat
    // at one or more, so a work that succeeds is sure to get a real time.
    std::vector<double> best(works.size(), 1e30);
    std::vector<bool> failed(works.size());
    // The warm-up loads plug-ins and fills caches outside the timing, and it sorts out the works
    // that cannot run: one that fails here is not called again.
    for (size_t i = 0; i < works.size(); ++i)
        failed[i] = !works[i]();
    QElapsedTimer total;
    total.start();
    for (int round = 0; round < settings.repeat; ++round) {
        for (size_t i = 0; i < works.size(); ++i) {
            if (failed[i])
                continue;
            QElapsedTimer timer;
            timer.start();
            // A failure in a late round also counts: the flag set here turns the whole entry into
            // -1 at the end, whatever good times the earlier rounds gave.
            failed[i] = !works[i]();
            best[i] = std::min(best[i], double(timer.nsecsElapsed()) * 1e-9);
        }
        // round counts from 0, so the test first holds after the third round. With four works and
        // a budget of 6 seconds the loop ends once more than 24 seconds have passed; the warm-up
        // is not part of that time.
        if (round >= 2
            && double(total.elapsed()) * 1e-3 > settings.budgetSeconds * double(works.size()))
            break;
    }
    for (size_t i = 0; i < works.size(); ++i) {
        if (failed[i])
            best[i] = -1.0;
    }
    return best;
}

// How far two decodings of the same picture differ: 0 is identical; for
// float samples the largest relative difference.
struct Difference
{
    bool comparable = false;
    double maximum = 0.0;
};

// a sets the terms: if delivered carries a QImage, it is first converted to a's channel count and
// sample type. Raw buffers are taken as they are and must agree with a in size, channels and type,
// or the pair is not comparable.
Difference compare(const Pixels &a, const Pixels &delivered)
{
    const Pixels b =
            delivered.image.isNull() ? delivered : pixelsOf(delivered.image, a.channels, a.type);
    Difference difference;
    if (a.isNull() || b.isNull() || a.width != b.width || a.height != b.height
        || a.channels != b.channels || a.type != b.type)
        return difference;
    difference.comparable = true;
    const size_t samples = size_t(a.width) * size_t(a.height) * size_t(a.channels);
    switch (a.type) {
    case SampleType::U8: {
        int largest = 0;
        for (size_t i = 0; i < samples; ++i)
            largest = std::max(largest, std::abs(int(a.data()[i]) - int(b.data()[i])));
        difference.maximum = largest;
        break;
    }
    case SampleType::U16: {
        const auto *p = reinterpret_cast<const uint16_t *>(a.data());
        const auto *q = reinterpret_cast<const uint16_t *>(b.data());
        int largest = 0;
        for (size_t i = 0; i < samples; ++i)
            largest = std::max(largest, std::abs(int(p[i]) - int(q[i])));
        difference.maximum = largest;
        break;
    }
    case SampleType::F32: {
        const auto *p = reinterpret_cast<const float *>(a.data());
        const auto *q = reinterpret_cast<const float *>(b.data());
        double largest = 0.0;
        for (size_t i = 0; i < samples; ++i) {
            // The larger magnitude is the scale, so 2.0 against 2.1 gives 0.1 / 2.1, about 0.048.
            // The floor of 1e-6 avoids a division by zero when both are 0 and keeps tiny values
            // near 0 from looking far apart: 0 against 1e-9 gives 0.001, not 1.
            const double scale =
                    std::max({ std::fabs(double(p[i])), std::fabs(double(q[i])), 1e-6 });
            largest = std::max(largest, std::fabs(double(p[i]) - double(q[i])) / scale);
        }
        difference.maximum = largest;
        break;
    }
    }
    return difference;
}

QString describe(const Difference &difference, SampleType type)
{
    if (!difference.comparable)
        return QStringLiteral("not comparable");
    if (difference.maximum == 0.0)
        return QStringLiteral("identical");
    if (type == SampleType::F32)
        return QStringLiteral("max rel. diff %1").arg(difference.maximum, 0, 'g', 2);
    return QStringLiteral("max diff %1").arg(difference.maximum);
}

struct PeerResult
{
    QString name;
    // Negative means failed, the same sign that bestSeconds() gives; printTable() passes such a
    // peer over when it looks for the fastest.
    double seconds = -1.0;
    qint64 peakBytes = -1; // measured where our read misses its memory bound
    QString output; // how its output compares with ours
};

struct Row
{
    // Borrowed from the vector of cases in main(), which is complete before the first row is made
    // and outlives the rows.
    const Case *testCase = nullptr;
    double ours = -1.0; // with the threads the plug-ins use by default
    double oursOneThread = -1.0; // with VEXO_THREADS=1
    std::vector<PeerResult> peers;
    QString output;
    // -1 stands for not measured and prints as a dash; rows of encoding cases keep it, since
    // runEncode() measures no memory.
    qint64 peakBytes = -1;
    qint64 pictureBytes = -1;
};

// Runs this program as a measuring child and returns the two numbers it
// reports (peak growth, picture size), or false.
bool measureInChild(const QStringList &arguments, qint64 *peak, qint64 *picture)
{
    // A fresh process starts without the heap and caches that earlier cases left in this one. Its
    // errors go straight to our stderr, apart from the result line on stdout.
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), arguments);
    // The limit is ten minutes. A child that cannot start ends up here as well, and the outputs
    // then keep the values the caller gave them.
    if (!child.waitForFinished(10 * 60 * 1000))
        return false;
    const QList<QByteArray> words = child.readAllStandardOutput().trimmed().split(' ');
    if (words.size() != 3 || words[0] != "PEAK")
        return false;
    *peak = words[1].toLongLong();
    *picture = words[2].toLongLong();
    return true;
}

// A line "VmHWM:   1234 kB" yields 1234 * 1024 = 1263616 bytes. The colon is part of the key so
// that a longer field name with the same start does not match. -1 means the file or the field was
// not there.
qint64 statusBytes(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray key = QByteArray(field) + ':';
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
}

// Sets the peak resident size to the current one; false where the kernel
// does not offer that.
bool resetPeak()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

// The child: open the reader (which loads the plug-in), then for each frame
// release the previous one, reset the peak resident size to the current one,
// read, and keep the largest growth. Every allocation from 64 KiB up is
// mapped on its own and returned when freed, so memory that one read freed
// cannot hide what the next one needs.
int peakRead(const QByteArray &format, const QString &path, int frames)
{
    // Setting the thresholds by hand also stops glibc from raising them on its own: by default it
    // lifts the mapping threshold when a mapped block is freed, and later blocks could then come
    // from the heap and stay resident.
    mallopt(M_MMAP_THRESHOLD, 64 * 1024);
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    // Load Qt's cursor reader, which the ANI reader hands its frames to, so
    // its code is not counted as the read's memory.
    QBuffer empty;
    empty.open(QIODevice::ReadOnly);
    QImageReader(&empty, "cur").canRead();
    QImageReader reader(path, format);
    if (!reader.canRead()) {
        std::fprintf(stderr, "%s: cannot read %s\n", format.constData(), qPrintable(path));
        return 1;
    }
    qint64 peak = 0;
    qint64 largest = 0;
    QImage image;
    for (int i = 0; i < frames; ++i) {
        image = QImage();
        const bool reset = resetPeak();
        // Without a reset the old peak is the baseline, so only growth beyond it is seen. With
        // one, a resident size of 40 MiB and a later peak of 100 MiB make 60 MiB for the frame,
        // its picture included.
        const qint64 baseline = statusBytes(reset ? "VmRSS" : "VmHWM");
        image = reader.read();
        if (image.isNull()) {
            std::fprintf(stderr, "%s: reading %s failed\n", format.constData(), qPrintable(path));
            return 1;
        }
        peak = std::max(peak, statusBytes("VmHWM") - baseline);
        largest = std::max(largest, qint64(image.sizeInBytes()));
    }
    // These are the three words measureInChild() splits at the spaces. The largest growth and the
    // largest picture are kept separately and need not come from the same frame.
    std::printf("PEAK %lld %lld\n", static_cast<long long>(peak), static_cast<long long>(largest));
    return 0;
}

// The child measuring a peer: the same growth of the peak resident size
// over the peer's decode of the file already held in memory.
int peakPeer(const QString &cacheDir, const QByteArray &format, int caseIndex, int peerIndex)
{
    mallopt(M_MMAP_THRESHOLD, 64 * 1024);
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    QStringList skipped;
    // Builds the cases of this one format again and uses caseIndex as a position in that list, so
    // Case::index has to count within a format. The parent passes its own cache directory along.
    const std::vector<Case> cases = makeCases(cacheDir, { format }, &skipped);
    if (caseIndex >= int(cases.size()) || peerIndex >= int(cases[size_t(caseIndex)].peers.size()))
        return 1;
    const Case &c = cases[size_t(caseIndex)];
    const bool reset = resetPeak();
    const qint64 baseline = statusBytes(reset ? "VmRSS" : "VmHWM");
    const Pixels pixels = c.peers[size_t(peerIndex)].decode(c.file);
    if (pixels.isNull())
        return 1;
    std::printf("PEAK %lld 0\n", static_cast<long long>(statusBytes("VmHWM") - baseline));
    return 0;
}

qint64 memoryBound(const Case &c, qint64 pictureBytes);

// What the peers need for the same read, to show what bounds ours.
void measurePeers(const Settings &settings, const Case &c, Row &row)
{
    // runDecode() adds one result per peer in order, so i names the same peer here and in the
    // child. A failed measurement leaves peakBytes at -1.
    for (size_t i = 0; i < row.peers.size(); ++i) {
        qint64 unused = 0;
        measureInChild({ QStringLiteral("--peak-peer"), settings.cacheDir,
                         QString::fromLatin1(c.format), QString::number(c.index),
                         QString::number(i) },
                       &row.peers[i].peakBytes, &unused);
    }
}

// Our read (on all threads and on one) and each peer's, their outputs
// compared, and our read's peak memory.
void runDecode(const Settings &settings, const Case &c, Row &row)
{
    QImage ours;
    std::vector<Pixels> theirs(c.peers.size());
    // Works 0 and 1 are ours and share one result. The one-thread run comes second in each round,
    // so its picture is the one compared unless it has dropped out.
    std::vector<std::function<bool()>> works = { [&] {
                                                    // Clearing the old result first keeps two large
                                                    // pictures from being alive at once; the release
                                                    // counts in the time.
                                                    ours = QImage();
                                                    ours = readOurs(c.file, c.format, c.frames);
                                                    return !ours.isNull();
                                                },
                                                 [&] {
                                                     return onOneThread([&] {
                                                         ours = QImage();
                                                         ours = readOurs(c.file, c.format,
                                                                         c.frames);
                                                         return !ours.isNull();
                                                     });
                                                 } };
    for (size_t i = 0; i < c.peers.size(); ++i) {
        works.push_back([&, i] {
            theirs[i] = Pixels();
            theirs[i] = c.peers[i].decode(c.file);
            return !theirs[i].isNull();
        });
    }
    const std::vector<double> seconds = bestSeconds(settings, works);
    row.ours = seconds[0];
    row.oursOneThread = seconds[1];
    const Pixels ourPixels =
            ours.isNull() ? Pixels() : pixelsOf(ours, c.compareChannels, c.compareType);
    // ourPixels now holds the samples in the layout for comparing, so the picture itself can go.
    // Each peer's output is dropped in the same way once it is described.
    ours = QImage();
    QStringList outputs;
    if (!c.expected.isNull())
        outputs << QStringLiteral("%1 to the source")
                           .arg(describe(compare(ourPixels, c.expected), c.compareType));
    for (size_t i = 0; i < c.peers.size(); ++i) {
        PeerResult result;
        result.name = c.peers[i].name;
        // Peer i sits two places on in seconds, behind our two runs: peer 0 is seconds[2].
        result.seconds = seconds[i + 2];
        result.output = result.seconds < 0 ? QStringLiteral("failed")
                                           : describe(compare(ourPixels, theirs[i]), c.compareType);
        theirs[i] = Pixels();
        outputs << QStringLiteral("%1 %2").arg(result.output, result.name);
        row.peers.push_back(result);
    }
    row.output = outputs.join(QStringLiteral("; "));
    // The peers cost one more child process each, so they are measured only when our read went
    // over its bound.
    if (!measureInChild({ QStringLiteral("--peak-read"), QString::fromLatin1(c.format), c.filePath,
                          QString::number(c.frames) },
                        &row.peakBytes, &row.pictureBytes))
        std::fprintf(stderr, "  the memory measurement failed\n");
    else if (row.peakBytes > memoryBound(c, row.pictureBytes))
        measurePeers(settings, c, row);
}

// Our write and each peer's, with the round trip of ours and the file sizes.
void runEncode(const Settings &settings, const Case &c, Row &row)
{
    Blob ours;
    std::vector<Blob> theirs(c.peers.size());
    std::vector<std::function<bool()>> works = { [&] {
                                                    ours = Blob();
                                                    ours = writeOurs(c.source, c.format, c.quality);
                                                    return !ours.isNull();
                                                },
                                                 [&] {
                                                     return onOneThread([&] {
                                                         ours = Blob();
                                                         ours = writeOurs(c.source, c.format,
                                                                          c.quality);
                                                         return !ours.isNull();
                                                     });
                                                 } };
    for (size_t i = 0; i < c.peers.size(); ++i) {
        works.push_back([&, i] {
            theirs[i] = Blob();
            theirs[i] = c.peers[i].encode(c.sourcePixels);
            return !theirs[i].isNull();
        });
    }
    const std::vector<double> seconds = bestSeconds(settings, works);
    row.ours = seconds[0];
    row.oursOneThread = seconds[1];
    QStringList outputs;
    if (c.verify && !ours.isNull()) {
        // The decoded picture sets the layout for the comparison. A null decode comes out as
        // "round trip: not comparable", and only a maximum of exactly 0 earns the word lossless.
        const Difference d = compare(c.verify(ours.bytes()), c.sourcePixels);
        outputs << (d.comparable && d.maximum == 0.0
                            ? QStringLiteral("lossless round trip")
                            : QStringLiteral("round trip: ") + describe(d, c.compareType));
    }
    if (!ours.isNull())
        outputs << QStringLiteral("%1 KiB").arg(ours.size / 1024);
    for (size_t i = 0; i < c.peers.size(); ++i) {
        PeerResult result;
        result.name = c.peers[i].name;
        result.seconds = seconds[i + 2];
        result.output = result.seconds < 0 ? QStringLiteral("failed")
                                           : QStringLiteral("%1 KiB").arg(theirs[i].size / 1024);
        outputs << QStringLiteral("%1 %2").arg(result.name, result.output);
        row.peers.push_back(result);
    }
    row.output = outputs.join(QStringLiteral("; "));
}

Row run(const Settings &settings, const Case &c)
{
    Row row;
    row.testCase = &c;
    // Progress goes to stderr, which leaves stdout to the Markdown tables.
    std::fprintf(stderr, "%s %s\n", c.format.constData(), qPrintable(c.name));
    if (c.encode)
        runEncode(settings, c, row);
    else
        runDecode(settings, c, row);
    return row;
}

QString milliseconds(double seconds)
{
    if (seconds < 0)
        return QStringLiteral("failed");
    // Two decimals below a tenth of a second, one from there on: 0.01234 s prints as 12.34 and
    // 0.25 s as 250.0.
    return QString::number(seconds * 1e3, 'f', seconds < 0.1 ? 2 : 1);
}

QString mebibytes(qint64 bytes)
{
    return QString::number(double(bytes) / (1024.0 * 1024.0), 'f', 1);
}

qint64 memoryBound(const Case &c, qint64 pictureBytes)
{
    // A read may use a quarter more than the picture it returns. In whole bytes, a picture of
    // 48000000 gives a limit of 60000000.
    const qint64 picture = pictureBytes + pictureBytes / 4;
    switch (c.memoryRule) {
    case MemoryRule::Picture:
        return picture;
    case MemoryRule::PictureAndFile:
        return picture + c.file.size();
    case MemoryRule::PictureAndExtra:
        return picture + c.extraBytes;
    }
    return picture;
}

// Prints the main table with the verdicts, then one with each peer's time, then the notes. Columns
// match by position only, so a header, its alignment row and the format string must change
// together.
void printTable(const std::vector<Row> &rows, const QStringList &skipped)
{
    std::printf("| Format | Case | Ours, 1 thread (ms) | Ours, all threads (ms) | Threads' gain | "
                "Fastest peer (ms) | Peer "
                "| Ratio, 1 thread | Ratio, all threads | Goal | Our MP/s | Peak memory (MiB) | "
                "Picture (MiB) "
                "| Bound (MiB) | Output |\n");
    std::printf("|---|---|--:|--:|--:|--:|---|--:|--:|---|--:|--:|--:|--:|---|\n");
    for (const Row &row : rows) {
        const Case &c = *row.testCase;
        // Failed peers have negative times and are passed over; on a tie the earlier peer stays.
        // If none succeeded, fastest stays null and the peer columns show dashes.
        const PeerResult *fastest = nullptr;
        for (const PeerResult &peer : row.peers) {
            if (peer.seconds >= 0 && (!fastest || peer.seconds < fastest->seconds))
                fastest = &peer;
        }
        QString ratio = QStringLiteral("–");
        QString ratioAll = QStringLiteral("–");
        QString goal = QStringLiteral("no peer");
        if (fastest && row.ours > 0)
            ratioAll = QString::number(row.ours / fastest->seconds, 'f', 2);
        // The goal holds on one thread.
        if (fastest && row.oursOneThread > 0) {
            // Below 1, ours is faster; 30 ms against 20 ms gives 1.50. The unrounded value is held
            // against the goal, so 1.504 prints as 1.50 and still misses a goal of 1.5. A case
            // marked referenceOnly gets the ratio but no verdict.
            const double value = row.oursOneThread / fastest->seconds;
            ratio = QString::number(value, 'f', 2);
            goal = c.referenceOnly ? QStringLiteral("reference")
                                   : QStringLiteral("%1 %2")
                                             .arg(value <= c.goal ? QStringLiteral("met")
                                                                  : QStringLiteral("**missed**"))
                                             .arg(QString::number(c.goal, 'f', 1));
        }
        const QString gain = row.ours > 0 && row.oursOneThread > 0
                ? QStringLiteral("%1×").arg(row.oursOneThread / row.ours, 0, 'f', 1)
                : QStringLiteral("–");
        // megapixels100 is divided by 100 first, so 2400 counts as 24 megapixels; done in 0.05 s
        // that is 480 MP/s.
        const QString throughput = row.ours > 0
                ? QString::number(c.megapixels100 / 100.0 / row.ours, 'f', 0)
                : QStringLiteral("–");
        QString peak = QStringLiteral("–");
        QString picture = QStringLiteral("–");
        QString bound = QStringLiteral("–");
        // pictureBytes is set together with peakBytes, so testing the one covers both. A peak over
        // the limit is set in bold.
        if (row.peakBytes >= 0) {
            const qint64 limit = memoryBound(c, row.pictureBytes);
            peak = mebibytes(row.peakBytes);
            if (row.peakBytes > limit)
                peak = QStringLiteral("**%1**").arg(peak);
            picture = mebibytes(row.pictureBytes);
            bound = mebibytes(limit);
        }
        std::printf(
                "| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n",
                c.format.constData(), qPrintable(c.name),
                qPrintable(milliseconds(row.oursOneThread)), qPrintable(milliseconds(row.ours)),
                qPrintable(gain), fastest ? qPrintable(milliseconds(fastest->seconds)) : "–",
                fastest ? qPrintable(fastest->name) : "–", qPrintable(ratio), qPrintable(ratioAll),
                qPrintable(goal), qPrintable(throughput), qPrintable(peak), qPrintable(picture),
                qPrintable(bound), qPrintable(row.output));
    }

    std::printf("\nEvery peer's time (ms), and its peak memory where ours exceeds the bound (the "
                "peers decode\n"
                "from memory, so their peak holds no file):\n\n| Format | Case | Ours, 1 thread | "
                "Ours, all threads "
                "| Peers |\n|---|---|--:|--:|---|\n");
    for (const Row &row : rows) {
        QStringList peers;
        for (const PeerResult &peer : row.peers)
            peers << QStringLiteral("%1 %2").arg(peer.name, milliseconds(peer.seconds))
                            + (peer.peakBytes >= 0 ? QStringLiteral(" (peak %1 MiB)")
                                                             .arg(mebibytes(peer.peakBytes))
                                                   : QString());
        std::printf("| %s | %s | %s | %s | %s |\n", row.testCase->format.constData(),
                    qPrintable(row.testCase->name), qPrintable(milliseconds(row.oursOneThread)),
                    qPrintable(milliseconds(row.ours)),
                    peers.isEmpty() ? "–" : qPrintable(peers.join(QStringLiteral(", "))));
    }

    QStringList notes;
    for (const Row &row : rows) {
        if (!row.testCase->note.isEmpty())
            notes << QStringLiteral("- %1 %2: %3")
                             .arg(QString::fromLatin1(row.testCase->format), row.testCase->name,
                                  row.testCase->note);
    }
    for (const QString &line : skipped)
        notes << QStringLiteral("- %1").arg(line);
    if (!notes.isEmpty())
        std::printf("\nNotes:\n\n%s\n", qPrintable(notes.join(QLatin1Char('\n'))));
}

Settings parseSettings(const QStringList &arguments)
{
    Settings settings;
    settings.cacheDir = QDir::tempPath() + QStringLiteral("/vexo-bench-suite");
    // Options come in pairs of name and value. An unknown name is skipped with its value, and a
    // last option without a value is ignored. A --repeat that is no number reads as 0 and is
    // raised to 1.
    for (int i = 1; i + 1 < arguments.size(); i += 2) {
        const QString &option = arguments[i];
        const QString &value = arguments[i + 1];
        if (option == QLatin1String("--cache"))
            settings.cacheDir = value;
        else if (option == QLatin1String("--repeat"))
            settings.repeat = std::max(1, value.toInt());
        else if (option == QLatin1String("--budget"))
            settings.budgetSeconds = value.toDouble();
        else if (option == QLatin1String("--only"))
            settings.only = value.toLatin1().split(',');
        else if (option == QLatin1String("--match"))
            settings.match = value;
    }
    return settings;
}

} // namespace

int main(int argc, char **argv)
{
    benchsupport::initialise(argc, argv);
    // Qt's own plug-ins too, after ours (the first directory to offer a key
    // keeps it, and Qt's directory may hold another TGA reader): the cursor
    // reader decodes ANI frames.
    QCoreApplication::setLibraryPaths(QCoreApplication::libraryPaths()
                                      << QLibraryInfo::path(QLibraryInfo::PluginsPath));
    const QStringList arguments = QCoreApplication::arguments();
    // The child modes are recognised by their first argument and the exact argument count, the
    // program name included. They return before the options are parsed, so a child prints no
    // table.
    if (arguments.size() == 5 && arguments[1] == QLatin1String("--peak-read"))
        return peakRead(arguments[2].toLatin1(), arguments[3], arguments[4].toInt());
    if (arguments.size() == 6 && arguments[1] == QLatin1String("--peak-peer"))
        return peakPeer(arguments[2], arguments[3].toLatin1(), arguments[4].toInt(),
                        arguments[5].toInt());

    const Settings settings = parseSettings(arguments);
    QDir().mkpath(settings.cacheDir);
    QStringList skipped;
    // Has to stay alive and unmoved until the table is printed, since the rows point into it.
    const std::vector<Case> cases = makeCases(settings.cacheDir, settings.only, &skipped);
    std::vector<Row> rows;
    for (const Case &c : cases) {
        // An empty match is contained in every name, so without --match all the cases run.
        if (c.name.contains(settings.match))
            rows.push_back(run(settings, c));
    }
    printTable(rows, skipped);
    return 0;
}
