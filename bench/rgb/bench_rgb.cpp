// SGI decode and encode of 2048 x 2048 pictures through the plug-in (our
// time includes the QImage allocation), against ImageMagick's MagickCore on
// the same files and pixels when it is present (one thread). The writer
// picks the storage: a photograph goes out verbatim, a posterised picture
// run-length encoded; the RGBA photograph's alpha rows are all alike.

#include "benchsupport.h"

#include <benchmark/benchmark.h>

#ifdef VEXO_BENCH_MAGICKCORE
#include <magick/MagickCore.h>
#endif

#include <QByteArray>
#include <QImage>

namespace {

constexpr int Side = 2048;

// The values index the array in picture(), which has one slot for each.
enum class Kind { Photo, Posterised, PhotoAlpha };

struct Picture {
    QImage image;
    QByteArray encoded; // our writer's file
};

// Makes a picture and its file on first use and keeps both, so the decoders and encoders of one
// Kind share the same input.
const Picture &picture(Kind kind)
{
    static Picture pictures[3];
    Picture &p = pictures[int(kind)];
    if (p.image.isNull()) {
        p.image = benchsupport::photographic(Side, Side, kind == Kind::PhotoAlpha);
        // Keeps the top three bits of each colour and leaves alpha alone: 0xB7 becomes 0xA0. The
        // flat areas this makes give the long runs that lead the writer to run-length storage.
        if (kind == Kind::Posterised) {
            for (int y = 0; y < Side; ++y) {
                auto *line = reinterpret_cast<QRgb *>(p.image.scanLine(y));
                for (int x = 0; x < Side; ++x)
                    line[x] &= 0xFFE0E0E0;
            }
        }
        p.encoded = benchsupport::writeImage(p.image, "sgi");
    }
    return p;
}

void setCounters(benchmark::State &state, const Picture &p)
{
    state.SetItemsProcessed(state.iterations() * Side * Side);
    state.counters["file_MB"] = double(p.encoded.size()) / 1e6;
    // Byte 2 of an SGI header tells the storage. -1 stands for a file too short to have that byte.
    state.counters["storage"] = p.encoded.size() > 2 ? double(p.encoded.at(2)) : -1; // 1 = run-length
}

void decodeOurs(benchmark::State &state, Kind kind)
{
    const Picture &p = picture(kind);
    for (auto _ : state) {
        QImage image = benchsupport::readImage(p.encoded, "rgb");
        benchmark::DoNotOptimize(image.constBits());
    }
    setCounters(state, p);
}

void encodeOurs(benchmark::State &state, Kind kind)
{
    const Picture &p = picture(kind);
    for (auto _ : state) {
        QByteArray bytes = benchsupport::writeImage(p.image, "rgb");
        benchmark::DoNotOptimize(bytes.constData());
    }
    setCounters(state, p);
}

#ifdef VEXO_BENCH_MAGICKCORE
// Starts MagickCore when constructed and shuts it down when destroyed. As a static inside the
// benchmark functions it starts at the first MagickCore case, ahead of the timed loop, and stays
// up until the program ends.
struct Magick {
    Magick()
    {
        MagickCoreGenesis(nullptr, MagickFalse);
        SetMagickResourceLimit(ThreadResource, 1);
    }
    ~Magick() { MagickCoreTerminus(); }
};

void decodeMagick(benchmark::State &state, Kind kind)
{
    static Magick magick;
    const Picture &p = picture(kind);
    ImageInfo *info = CloneImageInfo(nullptr);
    // A blob has no file name to tell its format by, so the format is named here.
    CopyMagickString(info->magick, "SGI", MaxTextExtent);
    ExceptionInfo *exception = AcquireExceptionInfo();
    for (auto _ : state) {
        Image *image = BlobToImage(info, p.encoded.constData(), size_t(p.encoded.size()), exception);
        if (!image) {
            state.SkipWithError("MagickCore could not read the file");
            // Leaves the loop rather than the function, so the cleanup below still runs.
            break;
        }
        DestroyImage(image);
    }
    DestroyExceptionInfo(exception);
    DestroyImageInfo(info);
    setCounters(state, p);
}

void encodeMagick(benchmark::State &state, Kind kind)
{
    static Magick magick;
    const Picture &p = picture(kind);
    ExceptionInfo *exception = AcquireExceptionInfo();
    const bool alpha = p.image.hasAlphaChannel();
    // A QRgb lies in little-endian memory as B, G, R, A, and P marks a byte to skip. Pixels of
    // four bytes leave no padding between rows, so constBits() can be passed as one block.
    Image *image = ConstituteImage(Side, Side, alpha ? "BGRA" : "BGRP", CharPixel, p.image.constBits(), exception);
    // Takes the storage our writer chose for the same picture, so both encoders do the same kind
    // of work.
    image->compression = p.encoded.at(2) == 1 ? RLECompression : NoCompression;
    // Asks for one byte per sample even when MagickCore holds more bits internally.
    image->depth = 8;
    ImageInfo *info = CloneImageInfo(nullptr);
    CopyMagickString(info->magick, "SGI", MaxTextExtent);
    CopyMagickString(image->magick, "SGI", MaxTextExtent);
    for (auto _ : state) {
        size_t length = 0;
        void *blob = ImageToBlob(info, image, &length, exception);
        benchmark::DoNotOptimize(blob);
        // The blob belongs to the caller, so each iteration must give it back.
        RelinquishMagickMemory(blob);
    }
    DestroyImage(image);
    DestroyImageInfo(info);
    DestroyExceptionInfo(exception);
    setCounters(state, p);
}
#endif

} // namespace

// The words verbatim and rle in these names state what the writer is expected to choose; the
// storage counter shows what it did choose.
BENCHMARK_CAPTURE(decodeOurs, photo_verbatim, Kind::Photo)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeOurs, posterised_rle, Kind::Posterised)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeOurs, photo_rgba, Kind::PhotoAlpha)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encodeOurs, photo_verbatim, Kind::Photo)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encodeOurs, posterised_rle, Kind::Posterised)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encodeOurs, photo_rgba, Kind::PhotoAlpha)->Unit(benchmark::kMillisecond);
#ifdef VEXO_BENCH_MAGICKCORE
BENCHMARK_CAPTURE(decodeMagick, photo_verbatim, Kind::Photo)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeMagick, posterised_rle, Kind::Posterised)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeMagick, photo_rgba, Kind::PhotoAlpha)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encodeMagick, photo_verbatim, Kind::Photo)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encodeMagick, posterised_rle, Kind::Posterised)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encodeMagick, photo_rgba, Kind::PhotoAlpha)->Unit(benchmark::kMillisecond);
#endif

int main(int argc, char **argv)
{
    benchsupport::initialise(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
