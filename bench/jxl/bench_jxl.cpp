// JPEG XL decode of a 2048 x 2048 lossy still and of a 10-frame 512 x 512
// animation, and encode of the still at quality 90 and 100, through the
// plug-in (our time includes the QImage allocation and format conversion)
// against libjxl used directly on a plain buffer with the same threads.

#include "benchsupport.h"

#include <QBuffer>
#include <QImageReader>
#include <QThread>

#include <benchmark/benchmark.h>

#include <jxl/decode_cxx.h>
#include <jxl/encode_cxx.h>
#include <jxl/thread_parallel_runner_cxx.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

// Both sides of each picture; the pixel counts reported below rely on it being square.
constexpr int StillSide = 2048;
constexpr int FrameSide = 512;
// Also the number of frames that the animation decoders must return to count as successful.
constexpr int FrameCount = 10;

// The plug-in's thread counts: half the ideal count for decoding, all of it
// for encoding.
size_t decoderThreads()
{
    // Zero tells decodeDirectly to set no parallel runner. An ideal count of 3 gives 0, 7 gives 3
    // and 200 gives 64.
    const int ideal = QThread::idealThreadCount();
    return ideal >= 4 ? size_t(std::min(ideal / 2, 64)) : 0;
}

size_t encoderThreads()
{
    // The cap applies before the test, so 1 gives 0, 16 gives 16 and 200 gives 64.
    const int ideal = std::min(QThread::idealThreadCount(), 64);
    return ideal >= 2 ? size_t(ideal) : 0;
}

std::vector<uint8_t> packedRgb(const QImage &image)
{
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    std::vector<uint8_t> pixels(size_t(rgb.width()) * rgb.height() * 3);
    for (int y = 0; y < rgb.height(); ++y)
        std::copy_n(rgb.constScanLine(y), size_t(rgb.width()) * 3, pixels.begin() + ptrdiff_t(y) * rgb.width() * 3);
    return pixels;
}

// libjxl's encoder with the plug-in's settings for an sRGB picture without
// alpha: distance (100 - quality) / 10, lossless at 100. Frames after the
// first make an animation of 10 ticks per second.
QByteArray encodeDirectly(const std::vector<std::vector<uint8_t>> &frames, int side, int quality)
{
    JxlEncoderPtr encoder = JxlEncoderMake(nullptr);
    // Declared outside the block below so that the thread pool lives on while the encoder uses it;
    // the encoder receives only a raw pointer.
    JxlThreadParallelRunnerPtr runner;
    if (const size_t threads = encoderThreads()) {
        runner = JxlThreadParallelRunnerMake(nullptr, threads);
        JxlEncoderSetParallelRunner(encoder.get(), JxlThreadParallelRunner, runner.get());
    }
    JxlBasicInfo info;
    // Fills in the defaults, so it must come before the assignments to single fields.
    JxlEncoderInitBasicInfo(&info);
    info.xsize = uint32_t(side);
    info.ysize = uint32_t(side);
    info.bits_per_sample = 8;
    // Lossless coding has to keep the original colour space; lossy coding may use the codec's
    // internal one.
    info.uses_original_profile = quality == 100 ? JXL_TRUE : JXL_FALSE;
    info.have_animation = frames.size() > 1 ? JXL_TRUE : JXL_FALSE;
    // With 10 ticks per second and a duration of one tick, each frame is shown for 0.1 seconds and
    // the 10 frames last one second.
    info.animation.tps_numerator = 10;
    info.animation.tps_denominator = 1;
    // The basic info has to be set before the colour encoding and the frames.
    JxlEncoderSetBasicInfo(encoder.get(), &info);
    JxlColorEncoding srgb;
    JxlColorEncodingSetToSRGB(&srgb, JXL_FALSE);
    JxlEncoderSetColorEncoding(encoder.get(), &srgb);
    JxlEncoderFrameSettings *settings = JxlEncoderFrameSettingsCreate(encoder.get(), nullptr);
    // Quality 90 gives a distance of 1.0 and quality 100 gives 0.
    JxlEncoderSetFrameDistance(settings, float(100 - quality) / 10.0f);
    JxlEncoderSetFrameLossless(settings, quality == 100 ? JXL_TRUE : JXL_FALSE);
    // Three 8-bit channels with no row alignment, matching the layout packedRgb produces.
    const JxlPixelFormat format = {3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    for (const std::vector<uint8_t> &pixels : frames) {
        if (info.have_animation) {
            JxlFrameHeader header;
            JxlEncoderInitFrameHeader(&header);
            header.duration = 1;
            JxlEncoderSetFrameHeader(settings, &header);
        }
        JxlEncoderAddImageFrame(settings, &format, pixels.data(), pixels.size());
    }
    // Tells the encoder that no more frames follow; without it the stream could not be finished.
    JxlEncoderCloseInput(encoder.get());

    QByteArray output(4096, Qt::Uninitialized);
    auto *next = reinterpret_cast<uint8_t *>(output.data());
    size_t available = size_t(output.size());
    // Doubles the buffer for as long as the encoder asks for room. Any other status, success or
    // error, ends the loop.
    while (JxlEncoderProcessOutput(encoder.get(), &next, &available) == JXL_ENC_NEED_MORE_OUTPUT) {
        // The offset is taken before the resize, which may move the data and leave next dangling.
        // If 4090 of 4096 bytes are filled, the buffer grows to 8192 and writing resumes at offset
        // 4090 with 4102 bytes available.
        const qsizetype produced = reinterpret_cast<char *>(next) - output.data();
        output.resize(output.size() * 2);
        next = reinterpret_cast<uint8_t *>(output.data()) + produced;
        available = size_t(output.size() - produced);
    }
    // Cuts off the unused tail left by the doubling.
    output.truncate(reinterpret_cast<char *>(next) - output.data());
    return output;
}

// Inputs shared by all the benchmarks here: the still as an image, as packed RGB and as a file,
// plus the animation as a file.
struct Pictures {
    QImage still;
    std::vector<uint8_t> stillPixels;
    QByteArray stillFile;
    QByteArray animationFile;
};

// Builds everything on the first call, using the null still as the sign that nothing has been made
// yet. Both files come from encodeDirectly, so the two decoders work on identical bytes that do
// not depend on the plug-in's encoder.
const Pictures &pictures()
{
    static Pictures p;
    if (p.still.isNull()) {
        p.still = benchsupport::photographic(StillSide, StillSide, false);
        p.stillPixels = packedRgb(p.still);
        p.stillFile = encodeDirectly({p.stillPixels}, StillSide, 90);
        // The frames are windows sliding 16 pixels at a time over one wider picture. It is 512 +
        // 160 = 672 pixels wide, and the last window covers columns 144 to 655.
        const QImage big = benchsupport::photographic(FrameSide + FrameCount * 16, FrameSide, false);
        std::vector<std::vector<uint8_t>> frames;
        for (int i = 0; i < FrameCount; ++i)
            frames.push_back(packedRgb(big.copy(i * 16, 0, FrameSide, FrameSide)));
        p.animationFile = encodeDirectly(frames, FrameSide, 90);
    }
    return p;
}

// libjxl's decoder on the whole file into a fresh RGBA buffer for each
// frame, the output the plug-in asks for.
int decodeDirectly(const QByteArray &file)
{
    JxlDecoderPtr decoder = JxlDecoderMake(nullptr);
    JxlThreadParallelRunnerPtr runner;
    if (const size_t threads = decoderThreads()) {
        runner = JxlThreadParallelRunnerMake(nullptr, threads);
        JxlDecoderSetParallelRunner(decoder.get(), JxlThreadParallelRunner, runner.get());
    }
    // Only subscribed events are reported, and the loop below relies on these two for the buffer
    // size and the frame count.
    JxlDecoderSubscribeEvents(decoder.get(), JXL_DEC_BASIC_INFO | JXL_DEC_FULL_IMAGE);
    JxlDecoderSetInput(decoder.get(), reinterpret_cast<const uint8_t *>(file.constData()), size_t(file.size()));
    // All the data is already there, so the decoder need not wait for more.
    JxlDecoderCloseInput(decoder.get());
    const JxlPixelFormat format = {4, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    JxlBasicInfo info;
    size_t size = 0;
    std::unique_ptr<uint8_t[]> buffer;
    int frames = 0;
    for (;;) {
        switch (JxlDecoderProcessInput(decoder.get())) {
        case JXL_DEC_BASIC_INFO:
            JxlDecoderGetBasicInfo(decoder.get(), &info);
            // Four bytes per pixel, to match the RGBA format above. The multiplication is done in
            // size_t; the still needs 16777216 bytes.
            size = size_t(info.xsize) * info.ysize * 4;
            break;
        case JXL_DEC_NEED_IMAGE_OUT_BUFFER:
            // Basic info arrives before this request, so size is set by now. The reset also frees
            // the previous frame's buffer.
            buffer.reset(new uint8_t[size]);
            JxlDecoderSetImageOutBuffer(decoder.get(), &format, buffer.get(), size);
            break;
        case JXL_DEC_FULL_IMAGE:
            ++frames;
            benchmark::DoNotOptimize(buffer.get());
            break;
        // The end of the file and errors both finish here, so callers compare the returned count
        // with the one they expect.
        default:
            return frames;
        }
    }
}

// Reads with a single reader for the whole file, so that successive reads step through the frames.
// A null image ends the count early, which the callers then see as a wrong number of frames.
int decodeThroughPlugin(const QByteArray &file)
{
    QBuffer buffer;
    buffer.setData(file);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "jxl");
    int frames = 0;
    while (reader.canRead()) {
        const QImage image = reader.read();
        if (image.isNull())
            break;
        benchmark::DoNotOptimize(image.constBits());
        ++frames;
    }
    return frames;
}

void decodeStillOurs(benchmark::State &state)
{
    // The first call to pictures() builds all the inputs, so it is kept outside the timed loop.
    const QByteArray &file = pictures().stillFile;
    for (auto _ : state) {
        // A still has exactly one frame; any other count is reported as a failure.
        if (decodeThroughPlugin(file) != 1)
            state.SkipWithError("plug-in decode failed");
    }
    state.SetItemsProcessed(state.iterations() * StillSide * StillSide);
}

void decodeStillLibjxl(benchmark::State &state)
{
    const QByteArray &file = pictures().stillFile;
    for (auto _ : state) {
        if (decodeDirectly(file) != 1)
            state.SkipWithError("libjxl decode failed");
    }
    state.SetItemsProcessed(state.iterations() * StillSide * StillSide);
}

void decodeAnimationOurs(benchmark::State &state)
{
    const QByteArray &file = pictures().animationFile;
    for (auto _ : state) {
        if (decodeThroughPlugin(file) != FrameCount)
            state.SkipWithError("plug-in decode failed");
    }
    // Counts the pixels of all frames, 10 x 512 x 512 = 2621440 per iteration.
    state.SetItemsProcessed(state.iterations() * FrameCount * FrameSide * FrameSide);
}

void decodeAnimationLibjxl(benchmark::State &state)
{
    const QByteArray &file = pictures().animationFile;
    for (auto _ : state) {
        if (decodeDirectly(file) != FrameCount)
            state.SkipWithError("libjxl decode failed");
    }
    state.SetItemsProcessed(state.iterations() * FrameCount * FrameSide * FrameSide);
}

void encodeStillOurs(benchmark::State &state, int quality)
{
    // The plug-in starts from the QImage, so any conversion it needs is part of its time.
    const QImage &image = pictures().still;
    for (auto _ : state) {
        const QByteArray bytes = benchsupport::writeImage(image, "jxl", quality);
        if (bytes.isEmpty())
            state.SkipWithError("plug-in encode failed");
        benchmark::DoNotOptimize(bytes.constData());
    }
    state.SetItemsProcessed(state.iterations() * StillSide * StillSide);
}

void encodeStillLibjxl(benchmark::State &state, int quality)
{
    // These pixels were converted beforehand by packedRgb, so that conversion is not part of the
    // libjxl time.
    const std::vector<uint8_t> &pixels = pictures().stillPixels;
    for (auto _ : state) {
        const QByteArray bytes = encodeDirectly({pixels}, StillSide, quality);
        if (bytes.isEmpty())
            state.SkipWithError("libjxl encode failed");
        benchmark::DoNotOptimize(bytes.constData());
    }
    state.SetItemsProcessed(state.iterations() * StillSide * StillSide);
}

} // namespace

// Wall-clock time is used because the work is spread over threads whose processor time the main
// thread's clock would miss.
BENCHMARK(decodeStillOurs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(decodeStillLibjxl)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(decodeAnimationOurs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(decodeAnimationLibjxl)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(encodeStillOurs, q90, 90)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(encodeStillLibjxl, q90, 90)->Unit(benchmark::kMillisecond)->UseRealTime();
// Quality 100 selects the lossless path in encodeDirectly, so these two measure a different mode
// from the q90 pair.
BENCHMARK_CAPTURE(encodeStillOurs, q100, 100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(encodeStillLibjxl, q100, 100)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv)
{
    // Comes first because the plug-in reads depend on the library path it sets.
    benchsupport::initialise(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
