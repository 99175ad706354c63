// Decoding 2048 x 2048 Pixar raster pictures (RGB and grey) through the
// plug-in; the time includes the QImage allocation.

#include "benchsupport.h"

#include <benchmark/benchmark.h>

#include <QtEndian>

namespace {

constexpr int Side = 2048;
// Where the pixels begin. The same value goes into the header field at 428, so the two cannot
// drift apart.
constexpr int DataOffset = 1024;

// Starts from a zero-filled header, so fields not set below read as 0, and writes the others as
// little-endian 16-bit numbers. The rows follow directly after it.
QByteArray picture(bool grey)
{
    const QImage image = benchsupport::photographic(Side, Side, false)
                             .convertToFormat(grey ? QImage::Format_Grayscale8 : QImage::Format_RGB888);
    QByteArray bytes(DataOffset, '\0');
    bytes[0] = char(0x80);
    bytes[1] = char(0xE8);
    qToLittleEndian<quint16>(Side, bytes.data() + 416);
    qToLittleEndian<quint16>(Side, bytes.data() + 418);
    qToLittleEndian<quint16>(grey ? 8 : 14, bytes.data() + 424);
    qToLittleEndian<quint16>(2, bytes.data() + 426);
    qToLittleEndian<quint16>(DataOffset, bytes.data() + 428);
    // Appends exactly width times bytes per pixel from each scan line, which keeps any QImage row
    // padding out of the file.
    for (int y = 0; y < Side; ++y)
        bytes.append(reinterpret_cast<const char *>(image.constScanLine(y)), Side * (grey ? 1 : 3));
    return bytes;
}

void decode(benchmark::State &state, bool grey)
{
    // Built before the timed loop, so making the picture does not count.
    const QByteArray bytes = picture(grey);
    for (auto _ : state) {
        QImage image = benchsupport::readImage(bytes, "pxr");
        if (image.isNull())
            state.SkipWithError("the plug-in could not read the picture");
        benchmark::DoNotOptimize(image.constBits());
    }
    state.SetItemsProcessed(state.iterations() * Side * Side);
    // Counts the file's bytes, header included, beside the pixel rate above.
    state.SetBytesProcessed(state.iterations() * bytes.size());
}

} // namespace

BENCHMARK_CAPTURE(decode, rgb_2048, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, grey_2048, true)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    benchsupport::initialise(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
