// Decoding 2048 x 2048 Photoshop documents through the plug-in (our time
// includes the QImage allocation) against stb_image on the same files; stb
// reads only RGB documents, so the CMYK document is timed for us alone.

#include "benchsupport.h"
#include "psdwriter.h"

#include <benchmark/benchmark.h>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PSD
#include <stb/stb_image.h>

#include <algorithm>

namespace {

constexpr int Side = 2048;

enum class Kind { RawRgb8, PackBitsRgba8, RawRgb16, RawCmyk8 };

// Fills in a PsdDocument and lets channelRows ask the lambda for one sample at a time, by channel
// c and position. writePsd then turns the rows into the file's bytes. A new Kind needs its own
// case here, or the final return 0 fills its channels with zeros.
QByteArray makeDocument(Kind kind)
{
    const bool alpha = kind == Kind::PackBitsRgba8;
    const QImage picture = benchsupport::photographic(Side, Side, alpha);
    PsdDocument d;
    d.width = Side;
    d.height = Side;
    d.channels = kind == Kind::RawRgb8 || kind == Kind::RawRgb16 ? 3 : 4;
    d.depth = kind == Kind::RawRgb16 ? 16 : 8;
    d.mode = kind == Kind::RawCmyk8 ? 4 : 3;
    d.compression = kind == Kind::PackBitsRgba8 ? 1 : 0;
    d.rows = channelRows(d, [&](int c, int x, int y) -> double {
        const QRgb pixel = reinterpret_cast<const QRgb *>(picture.constScanLine(y))[x];
        const int rgb[3] = {qRed(pixel), qGreen(pixel), qBlue(pixel)};
        switch (kind) {
        case Kind::RawRgb8:
            return rgb[c];
        case Kind::PackBitsRgba8: {
            // Photoshop's merged image: colours blended with white.
            const int a = qAlpha(pixel);
            // Channel 3 holds the alpha itself. A colour of 100 at alpha 128 becomes 100 * 128 /
            // 255 + 255 - 128 = 50 + 127 = 177.
            return c == 3 ? a : rgb[c] * a / 255 + 255 - a;
        }
        case Kind::RawRgb16:
            // The factor 257 repeats the 8-bit value in both bytes (128 gives 0x8080), and the
            // position term then makes the low byte vary from pixel to pixel.
            return rgb[c] * 257 + (x + y) % 200;
        case Kind::RawCmyk8: {
            const int key = 255 - std::max({rgb[0], rgb[1], rgb[2]});
            // Inks are stored inverted, 255 meaning none. For RGB (200, 100, 50) the key is 55, so
            // the four samples are 255, 155, 105 and, for black, 200.
            return c == 3 ? 255 - key : 255 - std::max(0, 255 - rgb[c] - key);
        }
        }
        return 0;
    });
    return writePsd(d);
}

// Each document is made on first use and kept, so both decoders get the same bytes. The enum value
// is the index, so the array must grow along with Kind.
const QByteArray &document(Kind kind)
{
    static QByteArray documents[4];
    QByteArray &bytes = documents[int(kind)];
    if (bytes.isEmpty())
        bytes = makeDocument(kind);
    return bytes;
}

void decodeOurs(benchmark::State &state, Kind kind)
{
    const QByteArray &bytes = document(kind);
    for (auto _ : state) {
        QImage image = benchsupport::readImage(bytes, "psd");
        if (image.isNull())
            state.SkipWithError("the plug-in did not decode the document");
        benchmark::DoNotOptimize(image.constBits());
    }
    // One item is one pixel, so the reported rate is pixels per second.
    state.SetItemsProcessed(state.iterations() * Side * Side);
}

void decodeStb(benchmark::State &state, Kind kind)
{
    const QByteArray &bytes = document(kind);
    const auto *data = reinterpret_cast<const stbi_uc *>(bytes.constData());
    const int length = int(bytes.size());
    for (auto _ : state) {
        int width = 0;
        int height = 0;
        int channels = 0;
        // 16-bit documents need the 16-bit entry point, as the other one reduces samples to 8
        // bits. The last argument 0 keeps the file's own channel count.
        void *pixels = kind == Kind::RawRgb16 ? static_cast<void *>(stbi_load_16_from_memory(data, length, &width, &height, &channels, 0))
                                              : static_cast<void *>(stbi_load_from_memory(data, length, &width, &height, &channels, 0));
        if (!pixels)
            state.SkipWithError("stb_image did not decode the document");
        benchmark::DoNotOptimize(pixels);
        // Freed inside the loop, just as the QImage is destroyed inside ours, so both timings
        // include the release.
        stbi_image_free(pixels);
    }
    state.SetItemsProcessed(state.iterations() * Side * Side);
}

} // namespace

BENCHMARK_CAPTURE(decodeOurs, raw_rgb8, Kind::RawRgb8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeStb, raw_rgb8, Kind::RawRgb8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeOurs, packbits_rgba8, Kind::PackBitsRgba8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeStb, packbits_rgba8, Kind::PackBitsRgba8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeOurs, raw_rgb16, Kind::RawRgb16)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeStb, raw_rgb16, Kind::RawRgb16)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeOurs, raw_cmyk8, Kind::RawCmyk8)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    benchsupport::initialise(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
