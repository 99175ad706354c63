// QOI decode and encode of 2048 x 2048 pictures through the plug-in (our
// time includes the QImage allocation) against the reference implementation
// on the same pixels.

#include "benchsupport.h"

#include <benchmark/benchmark.h>

#define QOI_IMPLEMENTATION
#include <qoi.h>

#include <cstdlib>

namespace {

constexpr int Side = 2048;

// One picture in the forms the four benchmarks start from, so that all of them work on the same
// pixels.
struct Picture {
    QImage image;        // ARGB32 or RGB32, what the plug-in reads back
    QByteArray pixels;   // the same pixels as packed RGB or RGBA bytes
    QByteArray encoded;  // the reference encoder's file
    int channels;
};

// Fills the slot for this alpha setting on the first call and returns the kept picture afterwards.
// A null image marks a slot not yet made, and the static array keeps the returned reference valid
// for the whole run.
const Picture &picture(bool alpha)
{
    static Picture pictures[2];
    Picture &p = pictures[alpha];
    if (p.image.isNull()) {
        p.image = benchsupport::photographic(Side, Side, alpha);
        p.channels = alpha ? 4 : 3;
        // The reference encoder takes bytes in R, G, B(, A) order without gaps. The conversion
        // sets the order, and the loop below drops any padding at the end of a scan line.
        const QImage packed = p.image.convertToFormat(alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
        for (int y = 0; y < Side; ++y)
            p.pixels.append(reinterpret_cast<const char *>(packed.constScanLine(y)), Side * p.channels);
        // The colour space is only recorded in the file header; it does not change how the pixels
        // are coded.
        qoi_desc desc{Side, Side, uchar(p.channels), QOI_SRGB};
        int length = 0;
        // qoi_encode returns memory from malloc, so the bytes are copied into the QByteArray
        // before the buffer is freed.
        void *data = qoi_encode(p.pixels.constData(), &desc, &length);
        p.encoded = QByteArray(static_cast<const char *>(data), length);
        free(data);
    }
    return p;
}

void decodeOurs(benchmark::State &state, bool alpha)
{
    const Picture &p = picture(alpha);
    for (auto _ : state) {
        QImage image = benchsupport::readImage(p.encoded, "qoi");
        benchmark::DoNotOptimize(image.constBits());
    }
    state.SetItemsProcessed(state.iterations() * Side * Side);
}

void decodeReference(benchmark::State &state, bool alpha)
{
    const Picture &p = picture(alpha);
    for (auto _ : state) {
        qoi_desc desc;
        // With 0 as the last argument the decoder delivers the channel count named in the file, 3
        // or 4.
        void *pixels = qoi_decode(p.encoded.constData(), int(p.encoded.size()), &desc, 0);
        benchmark::DoNotOptimize(pixels);
        free(pixels);
    }
    state.SetItemsProcessed(state.iterations() * Side * Side);
}

void encodeOurs(benchmark::State &state, bool alpha)
{
    const Picture &p = picture(alpha);
    for (auto _ : state) {
        // Our encoder starts from the QImage and the reference from packed bytes, so any
        // conversion between the two layouts counts in our time only.
        QByteArray bytes = benchsupport::writeImage(p.image, "qoi");
        benchmark::DoNotOptimize(bytes.constData());
    }
    state.SetItemsProcessed(state.iterations() * Side * Side);
}

void encodeReference(benchmark::State &state, bool alpha)
{
    const Picture &p = picture(alpha);
    for (auto _ : state) {
        qoi_desc desc{Side, Side, uchar(p.channels), QOI_SRGB};
        int length = 0;
        void *data = qoi_encode(p.pixels.constData(), &desc, &length);
        benchmark::DoNotOptimize(data);
        // The encoder allocates a new buffer in each iteration, so it has to be released here; the
        // release is part of the measured time.
        free(data);
    }
    state.SetItemsProcessed(state.iterations() * Side * Side);
}

} // namespace

BENCHMARK_CAPTURE(decodeOurs, rgb, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeReference, rgb, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeOurs, rgba, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeReference, rgba, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encodeOurs, rgb, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encodeReference, rgb, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encodeOurs, rgba, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encodeReference, rgba, true)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    benchsupport::initialise(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
