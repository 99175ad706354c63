// Softimage PIC decode of 2048 x 2048 pictures written by the plug-in (run-
// length encoded and uncompressed, with and without alpha) through the
// plug-in (our time includes the QImage allocation) against stb_image on the
// same files, both producing 32-bit pixels; and our encode.

#include "benchsupport.h"

#include <benchmark/benchmark.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PIC
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

#include <QBuffer>
#include <QImage>
#include <QImageWriter>

namespace {

constexpr int Side = 2048;

// The values index the cache in file(), and KindCount gives its size, so new kinds belong before
// it.
enum Kind { RleRgb, RleRgba, RawRgb, RawRgba, KindCount };

// Sets up its own writer because benchsupport::writeImage offers no compression setting. One asks
// for run-length encoding and zero for raw pixels.
QByteArray writePic(const QImage &image, bool compression)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "pic");
    writer.setCompression(compression ? 1 : 0);
    writer.write(image);
    return bytes;
}

// Writes each kind once and returns the stored bytes afterwards, so both decoders get the same
// file. An empty entry means it has not been written yet.
const QByteArray &file(Kind kind)
{
    static QByteArray files[KindCount];
    QByteArray &f = files[kind];
    if (f.isEmpty()) {
        // The kind is split into two independent choices, alpha here and compression in the call
        // below; RawRgba, for instance, gives alpha without compression.
        const bool alpha = kind == RleRgba || kind == RawRgba;
        f = writePic(benchsupport::photographic(Side, Side, alpha), kind == RleRgb || kind == RleRgba);
    }
    return f;
}

void decodeOurs(benchmark::State &state, Kind kind)
{
    // Fetched before the loop so that writing the file is not timed.
    const QByteArray &bytes = file(kind);
    for (auto _ : state) {
        QImage image = benchsupport::readImage(bytes, "pic");
        if (image.isNull())
            state.SkipWithError("decoding failed");
        benchmark::DoNotOptimize(image.constBits());
    }
    state.SetItemsProcessed(state.iterations() * Side * Side);
    // Reports the file size, which shows how much the run-length encoding saves against the raw
    // kinds.
    state.counters["bytes"] = double(bytes.size());
}

void decodeStb(benchmark::State &state, Kind kind)
{
    const QByteArray &bytes = file(kind);
    for (auto _ : state) {
        int width = 0, height = 0, channels = 0;
        // The final 4 asks for four channels even when the file has no alpha, so the output is 32
        // bits per pixel for every kind.
        stbi_uc *pixels = stbi_load_from_memory(reinterpret_cast<const stbi_uc *>(bytes.constData()),
                                                int(bytes.size()), &width, &height, &channels, 4);
        if (!pixels)
            state.SkipWithError("stb_image failed");
        benchmark::DoNotOptimize(pixels);
        stbi_image_free(pixels);
    }
    state.SetItemsProcessed(state.iterations() * Side * Side);
}

// Goes through writeImage, which sets no compression, so this measures the plug-in's default mode.
// Only the alpha flag varies.
void encodeOurs(benchmark::State &state, bool alpha)
{
    // The picture is made once per call, ahead of the timing.
    const QImage image = benchsupport::photographic(Side, Side, alpha);
    for (auto _ : state) {
        QByteArray bytes = benchsupport::writeImage(image, "pic");
        benchmark::DoNotOptimize(bytes.constData());
    }
    state.SetItemsProcessed(state.iterations() * Side * Side);
}

} // namespace

// Each kind is registered for both decoders in turn, so their results appear next to each other.
BENCHMARK_CAPTURE(decodeOurs, rle_rgb, RleRgb)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeStb, rle_rgb, RleRgb)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeOurs, rle_rgba, RleRgba)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeStb, rle_rgba, RleRgba)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeOurs, raw_rgb, RawRgb)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeStb, raw_rgb, RawRgb)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeOurs, raw_rgba, RawRgba)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeStb, raw_rgba, RawRgba)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encodeOurs, rgb, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encodeOurs, rgba, true)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    // Sets the plug-in path first, since file() already needs the plug-in to write its pictures.
    benchsupport::initialise(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
