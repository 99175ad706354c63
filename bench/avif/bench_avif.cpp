// AVIF decode and encode through the plug-in (our time includes the QImage
// allocation and the trip through QImageReader/QImageWriter) against libavif
// used directly on the same files and pixels, with the same thread count and
// conversion settings: a 2048 x 2048 still in 8 and 10 bits, a 10-frame
// 512 x 512 sequence, and the still encoded at quality 68 and 100.

#include "benchsupport.h"

#include <benchmark/benchmark.h>

#include <QBuffer>
#include <QImageReader>
#include <QThread>

#include <avif/avif.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

constexpr int StillSide = 2048;
constexpr int SequenceSide = 512;
constexpr int SequenceFrames = 10;
// libavif speeds run from 0, the slowest, to 10, the fastest. Only the timed encode in
// encodeLibavif uses this one.
constexpr int EncoderSpeed = 6;
// The fixtures themselves are made quickly; their content is what matters.
constexpr int FixtureSpeed = 10;

// Shared by the libavif encoders and decoders here. The lower bound keeps the count valid, and the
// upper one caps it on very large machines.
int threadCount()
{
    return std::clamp(QThread::idealThreadCount(), 1, 64);
}

// Maps quality 0..100 onto libavif's quantizer scale, which runs the other way: 63 is coarsest and
// 0 is lossless. Adding 50 before the division rounds to nearest, so 68 gives (32 * 63 + 50) / 100
// = 20 and 100 gives 0.
int quantizerForQuality(int quality)
{
    return ((100 - quality) * 63 + 50) / 100;
}

// libavif objects must be released by their own destroy functions, so each unique_ptr type needs a
// matching deleter.
struct ImageDeleter {
    void operator()(avifImage *image) const { avifImageDestroy(image); }
};
struct EncoderDeleter {
    void operator()(avifEncoder *encoder) const { avifEncoderDestroy(encoder); }
};
struct DecoderDeleter {
    void operator()(avifDecoder *decoder) const { avifDecoderDestroy(decoder); }
};
using ImagePtr = std::unique_ptr<avifImage, ImageDeleter>;

// An avifImage of `source` (RGB888 or RGBX64) in the given depth and subsampling.
ImagePtr yuvImage(const QImage &source, int depth, avifPixelFormat format, avifMatrixCoefficients matrix)
{
    ImagePtr image(avifImageCreate(quint32(source.width()), quint32(source.height()), quint32(depth), format));
    image->colorPrimaries = AVIF_COLOR_PRIMARIES_BT709;
    image->transferCharacteristics = AVIF_TRANSFER_CHARACTERISTICS_SRGB;
    // The matrix must be set before avifImageRGBToYUV, which reads it to compute the planes.
    image->matrixCoefficients = matrix;
    avifRGBImage rgb;
    // The defaults take size and depth from the image, so the pixel layout has to be overridden
    // afterwards: a 10-bit image is still fed from 16-bit channels.
    avifRGBImageSetDefaults(&rgb, image.get());
    const bool deep = source.format() == QImage::Format_RGBX64;
    rgb.depth = deep ? 16 : 8;
    rgb.format = deep ? AVIF_RGB_FORMAT_RGBA : AVIF_RGB_FORMAT_RGB;
    // The fourth channel of RGBX64 is padding, so it must not become an alpha plane.
    rgb.ignoreAlpha = deep ? AVIF_TRUE : AVIF_FALSE;
    // The conversion only reads these pixels, but the field is not const. The buffer still belongs
    // to `source`, so `rgb` must not free it.
    rgb.pixels = const_cast<uint8_t *>(source.constBits());
    rgb.rowBytes = quint32(source.bytesPerLine());
    if (avifImageRGBToYUV(image.get(), &rgb) != AVIF_RESULT_OK)
        return nullptr;
    return image;
}

std::unique_ptr<avifEncoder, EncoderDeleter> encoder(int speed, int quality)
{
    std::unique_ptr<avifEncoder, EncoderDeleter> encoder(avifEncoderCreate());
    encoder->maxThreads = threadCount();
    encoder->speed = speed;
    // Equal bounds leave the encoder no room to vary the quantizer, which ties the result to the
    // requested quality.
    encoder->minQuantizer = encoder->maxQuantizer = quantizerForQuality(quality);
    return encoder;
}

// Copies the encoded bytes into a QByteArray before releasing libavif's buffer, so the result owns
// its memory and `output` must not be read afterwards.
QByteArray take(avifRWData &output)
{
    QByteArray bytes(reinterpret_cast<const char *>(output.data), qsizetype(output.size));
    avifRWDataFree(&output);
    return bytes;
}

QByteArray encodeStill(const QImage &source, int depth)
{
    ImagePtr image = yuvImage(source, depth, AVIF_PIXEL_FORMAT_YUV420, AVIF_MATRIX_COEFFICIENTS_BT709);
    avifRWData output = AVIF_DATA_EMPTY;
    // The temporary encoder lives until the end of this condition. The encoded bytes belong to
    // `output`, so they outlast it. A failure yields an empty array.
    if (!image || avifEncoderWrite(encoder(FixtureSpeed, 68).get(), image.get(), &output) != AVIF_RESULT_OK)
        return {};
    return take(output);
}

QByteArray encodeSequence()
{
    auto sequenceEncoder = encoder(FixtureSpeed, 68);
    // With a timescale of 30 and a duration of 1 per added image, each frame lasts 1/30 s.
    sequenceEncoder->timescale = 30;
    const QImage base = benchsupport::photographic(SequenceSide * 2, SequenceSide, false);
    for (int frame = 0; frame < SequenceFrames; ++frame) {
        // Slides a window 16 pixels right per frame to create motion. The last frame starts at x =
        // 144 and ends at 656, well inside the 1024-pixel-wide base.
        const QImage source = base.copy(frame * 16, 0, SequenceSide, SequenceSide).convertToFormat(QImage::Format_RGB888);
        ImagePtr image = yuvImage(source, 8, AVIF_PIXEL_FORMAT_YUV420, AVIF_MATRIX_COEFFICIENTS_BT709);
        if (!image || avifEncoderAddImage(sequenceEncoder.get(), image.get(), 1, AVIF_ADD_IMAGE_FLAG_NONE) != AVIF_RESULT_OK)
            return {};
    }
    avifRWData output = AVIF_DATA_EMPTY;
    if (avifEncoderFinish(sequenceEncoder.get(), &output) != AVIF_RESULT_OK)
        return {};
    return take(output);
}

struct Fixtures {
    QImage still;         // RGB32, what the plug-in is given to encode
    QImage stillRgb;      // the same pixels as packed RGB bytes for libavif
    QByteArray still8;    // 8-bit 4:2:0
    QByteArray still10;   // 10-bit 4:2:0
    QByteArray sequence;  // 10 frames, 8-bit 4:2:0
};

// Built once, on the first call. The benchmarks call this before their timed loops, so making the
// fixtures is not measured.
const Fixtures &fixtures()
{
    static const Fixtures f = [] {
        Fixtures made;
        made.still = benchsupport::photographic(StillSide, StillSide, false);
        made.stillRgb = made.still.convertToFormat(QImage::Format_RGB888);
        made.still8 = encodeStill(made.stillRgb, 8);
        made.still10 = encodeStill(made.still.convertToFormat(QImage::Format_RGBX64), 10);
        made.sequence = encodeSequence();
        return made;
    }();
    return f;
}

// Index 0 is the 8-bit still, 1 the 10-bit still and any other value the sequence. The reference
// stays valid because the fixtures are static.
const QByteArray &file(int which)
{
    const Fixtures &f = fixtures();
    return which == 0 ? f.still8 : which == 1 ? f.still10 : f.sequence;
}

void decodeOurs(benchmark::State &state, int which)
{
    const QByteArray &bytes = file(which);
    for (auto _ : state) {
        QBuffer buffer;
        // The data must be set before opening, since QBuffer ignores setData while open. The bytes
        // are implicitly shared, not copied.
        buffer.setData(bytes);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer, "avif");
        int frames = 0;
        // Reading before asking canRead guarantees at least one decode, so an unreadable file
        // reports an error instead of timing an empty loop.
        do {
            QImage image = reader.read();
            benchmark::DoNotOptimize(image.constBits());
            if (image.isNull()) {
                state.SkipWithError("the plug-in failed to decode");
                return;
            }
            ++frames;
        } while (reader.canRead());
        benchmark::DoNotOptimize(frames);
    }
}

// What an application using libavif itself does: decode every frame and
// convert it into an RGB buffer of its own.
void decodeLibavif(benchmark::State &state, int which)
{
    const QByteArray &bytes = file(which);
    for (auto _ : state) {
        std::unique_ptr<avifDecoder, DecoderDeleter> decoder(avifDecoderCreate());
        decoder->maxThreads = threadCount();
        decoder->ignoreExif = AVIF_TRUE;
        decoder->ignoreXMP = AVIF_TRUE;
        // libavif reads from this memory without copying it, so the bytes must outlive the
        // decoder; the static fixtures do. Parsing has to succeed before the first frame can be
        // requested.
        if (avifDecoderSetIOMemory(decoder.get(), reinterpret_cast<const uint8_t *>(bytes.constData()),
                                   size_t(bytes.size())) != AVIF_RESULT_OK
            || avifDecoderParse(decoder.get()) != AVIF_RESULT_OK) {
            state.SkipWithError("libavif failed to parse");
            return;
        }
        // The decoder owns its image and reuses it for the next frame, so each frame is converted
        // before the loop advances.
        while (avifDecoderNextImage(decoder.get()) == AVIF_RESULT_OK) {
            avifRGBImage rgb;
            avifRGBImageSetDefaults(&rgb, decoder->image);
            const bool deep = decoder->image->depth > 8;
            rgb.depth = deep ? 16 : 8;
            // On little-endian machines these layouts match QImage's RGB32 for 8 bits and RGBX64
            // for deeper images.
            rgb.format = deep ? AVIF_RGB_FORMAT_RGBA : AVIF_RGB_FORMAT_BGRA;
            // Only 8-bit sequences take the fastest chroma upsampling; stills and deeper images
            // keep libavif's default.
            if (!deep && decoder->imageCount > 1)
                rgb.chromaUpsampling = AVIF_CHROMA_UPSAMPLING_FASTEST;
            // The pixel size depends on depth and format, so both are set first. Rows are
            // unpadded: 2048 pixels take 8192 bytes at 8 bits and 16384 at 16.
            rgb.rowBytes = rgb.width * avifRGBImagePixelSize(&rgb);
            // A new buffer per frame keeps allocation within the measured time, as it is for the
            // plug-in.
            std::vector<uint8_t> pixels(size_t(rgb.rowBytes) * rgb.height);
            rgb.pixels = pixels.data();
            avifImageYUVToRGB(decoder->image, &rgb);
            benchmark::DoNotOptimize(pixels.data());
        }
    }
}

void encodeOurs(benchmark::State &state, int quality)
{
    const Fixtures &f = fixtures();
    for (auto _ : state) {
        QByteArray bytes = benchsupport::writeImage(f.still, "avif", quality);
        if (bytes.isEmpty()) {
            state.SkipWithError("the plug-in failed to encode");
            return;
        }
        // Each iteration overwrites the counter, so it reports the size of the last encoded file,
        // not a sum.
        state.counters["bytes"] = double(bytes.size());
    }
}

// libavif with the plug-in's settings for an sRGB picture: 4:2:0 and the
// BT.709 matrix at quality 68, lossless 4:4:4 with the identity matrix at 100.
void encodeLibavif(benchmark::State &state, int quality)
{
    const Fixtures &f = fixtures();
    const bool lossless = quality == 100;
    for (auto _ : state) {
        // The conversion to YUV stays inside the loop because the plug-in also starts from RGB
        // pixels. The identity matrix needs 4:4:4, as it stores the colour channels themselves in
        // the planes.
        ImagePtr image = yuvImage(f.stillRgb, 8, lossless ? AVIF_PIXEL_FORMAT_YUV444 : AVIF_PIXEL_FORMAT_YUV420,
                                  lossless ? AVIF_MATRIX_COEFFICIENTS_IDENTITY : AVIF_MATRIX_COEFFICIENTS_BT709);
        avifRWData output = AVIF_DATA_EMPTY;
        if (!image || avifEncoderWrite(encoder(EncoderSpeed, quality).get(), image.get(), &output) != AVIF_RESULT_OK) {
            state.SkipWithError("libavif failed to encode");
            return;
        }
        // The size must be read before the buffer is freed.
        state.counters["bytes"] = double(output.size);
        avifRWDataFree(&output);
    }
}

} // namespace

// The last argument is the index for file(). Wall-clock time is used because the codecs work on
// several threads, which the main thread's CPU time would miss.
BENCHMARK_CAPTURE(decodeOurs, still8, 0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(decodeLibavif, still8, 0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(decodeOurs, still10, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(decodeLibavif, still10, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(decodeOurs, sequence, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(decodeLibavif, sequence, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
// Here the last argument is the quality, and the iteration count is fixed rather than chosen by
// the library.
BENCHMARK_CAPTURE(encodeOurs, q68, 68)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(encodeLibavif, q68, 68)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(encodeOurs, q100, 100)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK_CAPTURE(encodeLibavif, q100, 100)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

int main(int argc, char **argv)
{
    benchsupport::initialise(argc, argv);
    // Takes the library's own flags out of argv, and must run before the benchmarks so that
    // filters and output options apply.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
