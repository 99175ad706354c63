// Decoding a 2048 x 2048 Radiance picture in the new run-length encoding
// through the plug-in (our time includes the QImage allocation) against
// stb_image on the same file.

#include "benchsupport.h"

#include <benchmark/benchmark.h>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_HDR
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wunused-function"
#include <stb_image.h>
#pragma GCC diagnostic pop

#include <cmath>
#include <cstdlib>

namespace {

// The header text in encodedPicture spells this size out as 2048, so both must change together.
constexpr int Side = 2048;
// A run costs two bytes and splitting a literal costs another count byte, so shorter repeats stay
// inside literals.
constexpr int MinRun = 4;

// Encodes one component of a line as runs (128 + length, value) and literals (length, values). For
// example 5 5 5 5 5 7 8 becomes 133 5 for the run, then 2 7 8 for the literal.
void appendComponent(QByteArray &out, const uchar *values, int width)
{
    int x = 0;
    while (x < width) {
        int run = 1;
        // The cap of 127 keeps the count byte within 255.
        while (x + run < width && run < 127 && values[x + run] == values[x])
            ++run;
        if (run >= MinRun) {
            out += char(128 + run);
            out += char(values[x]);
            x += run;
            continue;
        }
        int literal = 0;
        // Extends the literal until four equal values begin, the line ends or 128 values are
        // gathered. It takes at least one value, since a run starting at x was handled above, so
        // the outer loop advances.
        while (x + literal < width && literal < 128) {
            int ahead = 1;
            while (x + literal + ahead < width && ahead < MinRun && values[x + literal + ahead] == values[x + literal])
                ++ahead;
            if (ahead >= MinRun)
                break;
            ++literal;
        }
        out += char(literal);
        out.append(reinterpret_cast<const char *>(values + x), literal);
        x += literal;
    }
}

// The photographic test picture scaled to 0..4, in RGBE with run-length lines.
QByteArray encodedPicture()
{
    const QImage image = benchsupport::photographic(Side, Side, false);
    QByteArray out = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 2048 +X 2048\n";
    // The format stores each line as separate R, G, B and exponent planes, so this holds four rows
    // of Side bytes and is refilled for every line.
    QByteArray planes(Side * 4, '\0');
    auto *plane = reinterpret_cast<uchar *>(planes.data());
    for (int y = 0; y < Side; ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < Side; ++x) {
            const float rgb[3] = {qRed(line[x]) / 64.0f, qGreen(line[x]) / 64.0f, qBlue(line[x]) / 64.0f};
            const float largest = std::max({rgb[0], rgb[1], rgb[2]});
            int exponent = 0;
            // frexp gives a mantissa from 0.5 up to 1, so the largest channel lands in 128 to 255.
            // A red of 128 becomes 2.0 with mantissa 0.5 and exponent 2; the scale is 64, the
            // stored red is 128 and the exponent byte is 130.
            const float scale = largest < 1e-32f ? 0.0f : std::frexp(largest, &exponent) * 256.0f / largest;
            for (int c = 0; c < 3; ++c)
                plane[c * Side + x] = uchar(rgb[c] * scale);
            plane[3 * Side + x] = largest < 1e-32f ? 0 : uchar(exponent + 128);
        }
        // Two bytes of 2 mark a line in the new encoding, followed by the width with its high byte
        // first, here 8 and 0.
        out += char(2);
        out += char(2);
        out += char(Side >> 8);
        out += char(Side & 0xFF);
        for (int c = 0; c < 4; ++c)
            appendComponent(out, plane + c * Side, Side);
    }
    return out;
}

// Encodes on the first call and hands the same bytes to both decoders afterwards.
const QByteArray &picture()
{
    static const QByteArray bytes = encodedPicture();
    return bytes;
}

void decodeOurs(benchmark::State &state)
{
    // Fetched before the loop so that building the file is not timed.
    const QByteArray &bytes = picture();
    for (auto _ : state) {
        QImage image = benchsupport::readImage(bytes, "hdr");
        if (image.isNull())
            state.SkipWithError("the plug-in could not read the picture");
        benchmark::DoNotOptimize(image.constBits());
    }
    state.SetItemsProcessed(state.iterations() * Side * Side);
    // Counts encoded bytes, not decoded pixels.
    state.SetBytesProcessed(state.iterations() * bytes.size());
}

void decodeStb(benchmark::State &state)
{
    const QByteArray &bytes = picture();
    for (auto _ : state) {
        int width = 0;
        int height = 0;
        int channels = 0;
        // The final 0 keeps the file's own channel count.
        float *pixels = stbi_loadf_from_memory(reinterpret_cast<const stbi_uc *>(bytes.constData()), int(bytes.size()),
                                               &width, &height, &channels, 0);
        if (!pixels)
            state.SkipWithError("stb_image could not read the picture");
        benchmark::DoNotOptimize(pixels);
        stbi_image_free(pixels);
    }
    state.SetItemsProcessed(state.iterations() * Side * Side);
    state.SetBytesProcessed(state.iterations() * bytes.size());
}

} // namespace

BENCHMARK(decodeOurs)->Name("hdr_decode_new_rle_2048/vexo")->Unit(benchmark::kMillisecond);
BENCHMARK(decodeStb)->Name("hdr_decode_new_rle_2048/stb_image")->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    // Must run before the benchmarks, or the plug-in path would not yet be set.
    benchsupport::initialise(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
