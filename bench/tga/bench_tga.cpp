// TGA decode of 2048 x 2048 pictures, uncompressed and run-length encoded,
// through the plug-in (our time includes the QImage allocation) against
// stb_image on the same files, both producing 32-bit pixels; and our encode.

#include "benchsupport.h"

#include <benchmark/benchmark.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_TGA
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

#include <QImage>

#include <cstring>

namespace {

// Times TGA decoding and encoding of square pictures held in memory. Each decode benchmark takes a
// Kind and asks file() for the matching bytes before its timed loop, so building a picture and
// encoding it stay out of the measurement. The run-length files come from encodeRunLength() here,
// while the raw ones come from benchsupport::writeImage(). Both decoders share the cache behind
// file(), so results captured under the same label are for identical bytes.
constexpr int Side = 2048;

// A picture whose colours repeat in runs, as in drawings and screenshots.
QImage flat(bool alpha)
{
    QImage image = benchsupport::photographic(Side, Side, alpha);
    for (int y = 0; y < Side; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        // The mask keeps the top two bits of each colour channel and the top three of alpha, so
        // close neighbours collapse into equal pixels: 0x47 and 0x7F both become 0x40.
        for (int x = 0; x < Side; ++x)
            line[x] = line[x] & 0xE0C0C0C0u;
    }
    return image;
}

// Run-length TGA, bottom row first: repeat packets for runs of two or more
// equal pixels, literal packets otherwise.
QByteArray encodeRunLength(const QImage &image)
{
    const bool alpha = image.hasAlphaChannel();
    const int bytes = alpha ? 4 : 3;
    QByteArray file(18, '\0');
    file[2] = 10;
    // Sizes are little-endian 16-bit values: 2048 is 0x0800, stored as 0x00 then 0x08.
    file[12] = char(Side & 0xFF);
    file[13] = char(Side >> 8);
    file[14] = char(Side & 0xFF);
    file[15] = char(Side >> 8);
    file[16] = char(bytes * 8);
    // The low bits give the alpha depth. The origin bits stay zero, meaning bottom-left, which is
    // why the loop below starts at the last row.
    file[17] = char(alpha ? 8 : 0);
    const auto put = [&](QRgb pixel) {
        file += char(qBlue(pixel));
        file += char(qGreen(pixel));
        file += char(qRed(pixel));
        if (alpha)
            file += char(qAlpha(pixel));
    };
    for (int y = Side - 1; y >= 0; --y) {
        const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < Side;) {
            int run = 1;
            // A packet's count has seven bits and holds length minus one, hence the limit of 128.
            // Stopping at Side keeps packets from crossing rows.
            while (run < 128 && x + run < Side && line[x + run] == line[x])
                ++run;
            if (run >= 2) {
                file += char(0x80 | (run - 1));
                put(line[x]);
                x += run;
                continue;
            }
            // The run test has already shown that this pixel differs from its right neighbour or
            // ends the row, so it is literal. The loop stops before a pixel that starts an equal
            // pair: A B C C C gives header 0x01 with A B, then 0x82 with C.
            int literal = 1;
            while (literal < 128 && x + literal < Side
                   && !(x + literal + 1 < Side && line[x + literal] == line[x + literal + 1]))
                ++literal;
            file += char(literal - 1);
            for (int i = 0; i < literal; ++i)
                put(line[x + i]);
            x += literal;
        }
    }
    return file;
}

enum Kind { RawRgb, RawRgba, RlePhotoRgb, RlePhotoRgba, RleFlatRgb, RleFlatRgba, KindCount };

// Builds a file on first request and returns a reference into a static array, so it stays valid
// for later calls. An empty entry means not built yet.
const QByteArray &file(Kind kind)
{
    static QByteArray files[KindCount];
    QByteArray &f = files[kind];
    if (f.isEmpty()) {
        switch (kind) {
        case RawRgb:
        case RawRgba:
            f = benchsupport::writeImage(benchsupport::photographic(Side, Side, kind == RawRgba), "tga");
            break;
        case RlePhotoRgb:
        case RlePhotoRgba:
            f = encodeRunLength(benchsupport::photographic(Side, Side, kind == RlePhotoRgba));
            break;
        default:
            f = encodeRunLength(flat(kind == RleFlatRgba));
            break;
        }
    }
    return f;
}

void decodeOurs(benchmark::State &state, Kind kind)
{
    const QByteArray &bytes = file(kind);
    for (auto _ : state) {
        QImage image = benchsupport::readImage(bytes, "tga");
        if (image.isNull())
            state.SkipWithError("decoding failed");
        benchmark::DoNotOptimize(image.constBits());
    }
    // Items are pixels, so the reported rate is pixels per second.
    state.SetItemsProcessed(state.iterations() * Side * Side);
    state.counters["bytes"] = double(bytes.size());
}

void decodeStb(benchmark::State &state, Kind kind)
{
    const QByteArray &bytes = file(kind);
    for (auto _ : state) {
        int width = 0, height = 0, channels = 0;
        // The final 4 requests four channels even for RGB files, matching the 32-bit output of the
        // other decoder; `channels` receives the file's own count.
        stbi_uc *pixels = stbi_load_from_memory(reinterpret_cast<const stbi_uc *>(bytes.constData()),
                                                int(bytes.size()), &width, &height, &channels, 4);
        if (!pixels)
            state.SkipWithError("stb_image failed");
        benchmark::DoNotOptimize(pixels);
        // Freed inside the loop, so the release is timed, as the QImage's destruction is in
        // decodeOurs().
        stbi_image_free(pixels);
    }
    state.SetItemsProcessed(state.iterations() * Side * Side);
}

void encodeOurs(benchmark::State &state, bool alpha)
{
    const QImage image = benchsupport::photographic(Side, Side, alpha);
    for (auto _ : state) {
        QByteArray bytes = benchsupport::writeImage(image, "tga");
        benchmark::DoNotOptimize(bytes.constData());
    }
    state.SetItemsProcessed(state.iterations() * Side * Side);
}

} // namespace

BENCHMARK_CAPTURE(decodeOurs, raw_rgb, RawRgb)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeStb, raw_rgb, RawRgb)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeOurs, raw_rgba, RawRgba)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeStb, raw_rgba, RawRgba)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeOurs, rle_photo_rgb, RlePhotoRgb)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeStb, rle_photo_rgb, RlePhotoRgb)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeOurs, rle_photo_rgba, RlePhotoRgba)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeStb, rle_photo_rgba, RlePhotoRgba)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeOurs, rle_flat_rgb, RleFlatRgb)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeStb, rle_flat_rgb, RleFlatRgb)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeOurs, rle_flat_rgba, RleFlatRgba)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeStb, rle_flat_rgba, RleFlatRgba)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encodeOurs, rgb, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encodeOurs, rgba, true)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    // Runs ahead of the benchmarks, and so before file() first uses benchsupport to make a
    // picture.
    benchsupport::initialise(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
