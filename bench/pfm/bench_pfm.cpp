// Decoding 2048 x 2048 portable float maps (colour, both byte orders, and
// grey) through the plug-in; the time includes the QImage allocation.

#include "benchsupport.h"

#include <benchmark/benchmark.h>

#include <QDataStream>
#include <QIODevice>

namespace {

// The header in floatMap repeats this size as text and must change with it.
constexpr int Side = 2048;

// Pf announces one float per pixel and PF three. The sign of the scale gives the byte order,
// negative for little-endian, so it must agree with the order set on the stream.
QByteArray floatMap(bool grey, QDataStream::ByteOrder order)
{
    const QImage image = benchsupport::photographic(Side, Side, false);
    QByteArray bytes = QByteArray(grey ? "Pf\n" : "PF\n") + "2048 2048\n"
        + (order == QDataStream::LittleEndian ? "-1.0\n" : "1.0\n");
    // Append keeps the header already in bytes and writes after it.
    QDataStream stream(&bytes, QIODevice::Append);
    stream.setByteOrder(order);
    // By default the stream would write each float as an eight-byte double.
    stream.setFloatingPointPrecision(QDataStream::SinglePrecision);
    // The format stores the bottom row first.
    for (int y = Side - 1; y >= 0; --y) {
        const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < Side; ++x) {
            if (grey) {
                // Maps 0 to 255 onto 0 to 1, so 51 becomes 0.2.
                stream << qGray(line[x]) / 255.0f;
            } else {
                stream << qRed(line[x]) / 255.0f << qGreen(line[x]) / 255.0f << qBlue(line[x]) / 255.0f;
            }
        }
    }
    return bytes;
}

void decode(benchmark::State &state, bool grey, QDataStream::ByteOrder order)
{
    // Built outside the timed loop.
    const QByteArray bytes = floatMap(grey, order);
    for (auto _ : state) {
        QImage image = benchsupport::readImage(bytes, "pfm");
        if (image.isNull())
            state.SkipWithError("the plug-in could not read the map");
        benchmark::DoNotOptimize(image.constBits());
    }
    state.SetItemsProcessed(state.iterations() * Side * Side);
    // A little-endian colour map has 18 header bytes and 50331648 bytes of samples.
    state.SetBytesProcessed(state.iterations() * bytes.size());
}

} // namespace

BENCHMARK_CAPTURE(decode, colour_little_endian_2048, false, QDataStream::LittleEndian)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, colour_big_endian_2048, false, QDataStream::BigEndian)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, grey_little_endian_2048, true, QDataStream::LittleEndian)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    // Has to precede the benchmarks, which need the plug-in path.
    benchsupport::initialise(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
