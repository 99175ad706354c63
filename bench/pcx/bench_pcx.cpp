// PCX decode and encode of 2048 x 2048 pictures through the plug-in (our
// time includes the QImage allocation), against ImageMagick's MagickCore on
// the same files and pixels when it is present (one thread): a photograph
// as 24-bit colour and the same photograph reduced to 256 colours.

#include "benchsupport.h"

#include <benchmark/benchmark.h>

#ifdef VEXO_BENCH_MAGICKCORE
#include <magick/MagickCore.h>
#endif

#include <QByteArray>
#include <QImage>

namespace {

// Both sides of the picture, also passed to MagickCore as the width and height.
constexpr int Side = 2048;

// The values index the array in picture(), so they must stay 0 and 1 unless that array changes
// too.
enum class Kind { TrueColor, Indexed };

// One test picture and its PCX file, so that encoders and decoders work on the same content.
struct Picture {
    QImage image;
    QByteArray encoded; // our writer's file
};

// Builds each kind on first use and keeps it; a null image marks an entry not yet made.
const Picture &picture(Kind kind)
{
    static Picture pictures[2];
    Picture &p = pictures[int(kind)];
    if (p.image.isNull()) {
        p.image = benchsupport::photographic(Side, Side, false);
        // ThresholdDither picks the closest palette colour without spreading the error to
        // neighbouring pixels.
        if (kind == Kind::Indexed)
            p.image = p.image.convertToFormat(QImage::Format_Indexed8, Qt::ThresholdDither);
        p.encoded = benchsupport::writeImage(p.image, "pcx");
    }
    return p;
}

// Called after the timed loop, when the iteration count is final. The file size is given in units
// of 1000000 bytes.
void setCounters(benchmark::State &state, const Picture &p)
{
    state.SetItemsProcessed(state.iterations() * Side * Side);
    state.counters["file_MB"] = double(p.encoded.size()) / 1e6;
}

void decodeOurs(benchmark::State &state, Kind kind)
{
    // Fetched ahead of the loop so that creating the picture is not timed.
    const Picture &p = picture(kind);
    for (auto _ : state) {
        QImage image = benchsupport::readImage(p.encoded, "pcx");
        benchmark::DoNotOptimize(image.constBits());
    }
    setCounters(state, p);
}

void encodeOurs(benchmark::State &state, Kind kind)
{
    const Picture &p = picture(kind);
    for (auto _ : state) {
        QByteArray bytes = benchsupport::writeImage(p.image, "pcx");
        benchmark::DoNotOptimize(bytes.constData());
    }
    setCounters(state, p);
}

#ifdef VEXO_BENCH_MAGICKCORE
// Ties MagickCore's start and shutdown to the lifetime of an object.
struct Magick {
    Magick()
    {
        // MagickFalse leaves the process's signal handlers alone.
        MagickCoreGenesis(nullptr, MagickFalse);
        SetMagickResourceLimit(ThreadResource, 1);
    }
    ~Magick() { MagickCoreTerminus(); }
};

void decodeMagick(benchmark::State &state, Kind kind)
{
    // Being static, it starts the library on the first call only and keeps it running until the
    // program exits.
    static Magick magick;
    const Picture &p = picture(kind);
    ImageInfo *info = CloneImageInfo(nullptr);
    // The blob has no file name to tell the format from, so it is named here.
    CopyMagickString(info->magick, "PCX", MaxTextExtent);
    ExceptionInfo *exception = AcquireExceptionInfo();
    for (auto _ : state) {
        Image *image = BlobToImage(info, p.encoded.constData(), size_t(p.encoded.size()), exception);
        if (!image) {
            state.SkipWithError("MagickCore could not read the file");
            // Leaves the loop rather than the function, so the clean-up below still runs.
            break;
        }
        // Freed in every iteration, so the release is part of the measured time.
        DestroyImage(image);
    }
    DestroyExceptionInfo(exception);
    DestroyImageInfo(info);
    setCounters(state, p);
}

// MagickCore writes the pixels it is given: for the indexed picture it
// chooses its own palette layout from the colours.
void encodeMagick(benchmark::State &state, Kind kind)
{
    static Magick magick;
    const Picture &p = picture(kind);
    ExceptionInfo *exception = AcquireExceptionInfo();
    // On a little-endian machine RGB32 lies in memory as blue, green, red and a filler byte, which
    // is what BGRP describes. Four bytes per pixel leave no padding between lines, so the whole
    // block can be passed at once.
    const QImage pixels = p.image.convertToFormat(QImage::Format_RGB32);
    Image *image = ConstituteImage(Side, Side, "BGRP", CharPixel, pixels.constBits(), exception);
    // Turns the true-colour pixels back into a palette image before timing starts.
    if (kind == Kind::Indexed)
        SetImageType(image, PaletteType);
    image->depth = 8;
    ImageInfo *info = CloneImageInfo(nullptr);
    CopyMagickString(info->magick, "PCX", MaxTextExtent);
    CopyMagickString(image->magick, "PCX", MaxTextExtent);
    for (auto _ : state) {
        size_t length = 0;
        void *blob = ImageToBlob(info, image, &length, exception);
        benchmark::DoNotOptimize(blob);
        // ImageToBlob allocates a new block on each call, which the caller must release.
        RelinquishMagickMemory(blob);
    }
    DestroyImage(image);
    DestroyImageInfo(info);
    DestroyExceptionInfo(exception);
    setCounters(state, p);
}
#endif

} // namespace

// The second argument becomes part of the benchmark's name and the third is passed as the kind.
BENCHMARK_CAPTURE(decodeOurs, rgb24, Kind::TrueColor)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeOurs, indexed256, Kind::Indexed)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encodeOurs, rgb24, Kind::TrueColor)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encodeOurs, indexed256, Kind::Indexed)->Unit(benchmark::kMillisecond);
#ifdef VEXO_BENCH_MAGICKCORE
BENCHMARK_CAPTURE(decodeMagick, rgb24, Kind::TrueColor)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeMagick, indexed256, Kind::Indexed)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encodeMagick, rgb24, Kind::TrueColor)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encodeMagick, indexed256, Kind::Indexed)->Unit(benchmark::kMillisecond);
#endif

int main(int argc, char **argv)
{
    // Sets the plug-in path before any picture is written or read.
    benchsupport::initialise(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
