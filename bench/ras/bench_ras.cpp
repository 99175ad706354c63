// Decoding 2048 x 2048 Sun raster pictures through the plug-in: 24-bit raw
// and byte-encoded, 8-bit with a colour map and 32-bit; the time includes
// the QImage allocation.

#include "benchsupport.h"

#include <benchmark/benchmark.h>

#include <QDataStream>
#include <QIODevice>

namespace {

constexpr int Side = 2048;

// Writes eight 32-bit words, 32 bytes in all, in QDataStream's default big-endian order. The
// parameters do not follow the file's order: length comes last here but is written straight after
// depth.
QByteArray header(quint32 depth, quint32 type, quint32 mapType, quint32 mapLength, quint32 length)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream << quint32(0x59A66A95) << quint32(Side) << quint32(Side) << depth << length << type << mapType << mapLength;
    return bytes;
}

// Byte runs of at least three equal bytes, and 0x80 escaped.
QByteArray byteEncoded(const QByteArray &raw)
{
    QByteArray out;
    for (qsizetype i = 0; i < raw.size();) {
        qsizetype run = 1;
        // A run stops at 256 bytes because the count byte holds the run minus one, at most 255.
        while (i + run < raw.size() && run < 256 && raw[i + run] == raw[i])
            ++run;
        // A run costs three bytes, so two equal bytes are copied as they are. 07 07 07 07 becomes
        // 80 03 07, while 05 05 stays 05 05. 0x80 introduces a run and can't stand alone: a single
        // one becomes 80 00, and two become 80 01 80.
        if (run >= 3 || raw[i] == char(0x80)) {
            if (run == 1) {
                out += char(0x80);
                out += char(0);
            } else {
                out += char(0x80);
                out += char(run - 1);
                out += raw[i];
            }
        } else {
            out.append(raw.constData() + i, run);
        }
        i += run;
    }
    return out;
}

// Joins the scan lines without their padding.
QByteArray rows(const QImage &image, int bytesPerPixel)
{
    QByteArray raw;
    for (int y = 0; y < Side; ++y)
        raw.append(reinterpret_cast<const char *>(image.constScanLine(y)), Side * bytesPerPixel);
    return raw;
}

QByteArray picture(int depth, bool encoded)
{
    const QImage photo = benchsupport::photographic(Side, Side, false);
    if (depth == 8) {
        // ThresholdDither picks the closest colour for each pixel instead of spreading the error
        // over its neighbours.
        const QImage indexed = photo.convertToFormat(QImage::Format_Indexed8, Qt::ThresholdDither);
        // The map holds 256 reds, then 256 greens, then 256 blues, so colour 10 lies at 10, 266
        // and 522. Entries beyond the image's colour count stay black.
        QByteArray map(768, '\0');
        for (int i = 0; i < indexed.colorCount(); ++i) {
            map[i] = char(qRed(indexed.color(i)));
            map[256 + i] = char(qGreen(indexed.color(i)));
            map[512 + i] = char(qBlue(indexed.color(i)));
        }
        const QByteArray raw = rows(indexed, 1);
        return header(8, 1, 1, 768, quint32(raw.size())) + map + raw;
    }
    const QByteArray raw = depth == 24 ? rows(photo.convertToFormat(QImage::Format_BGR888), 3)
                                       : rows(photo.convertToFormat(QImage::Format_RGBX8888), 4);
    const QByteArray data = encoded ? byteEncoded(raw) : raw;
    // The length field gives the bytes as stored, so for an encoded picture it is the encoded
    // size.
    return header(quint32(depth), encoded ? 2 : 3, 0, 0, quint32(data.size())) + data;
}

void decode(benchmark::State &state, int depth, bool encoded)
{
    // Made outside the timed loop, so the conversion and the run-length coding are not measured.
    const QByteArray bytes = picture(depth, encoded);
    for (auto _ : state) {
        QImage image = benchsupport::readImage(bytes, "ras");
        if (image.isNull())
            state.SkipWithError("the plug-in could not read the picture");
        benchmark::DoNotOptimize(image.constBits());
    }
    state.SetItemsProcessed(state.iterations() * Side * Side);
    state.SetBytesProcessed(state.iterations() * bytes.size());
}

} // namespace

BENCHMARK_CAPTURE(decode, rgb24_raw_2048, 24, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, bgr24_byte_encoded_2048, 24, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, rgb32_raw_2048, 32, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, indexed8_2048, 8, false)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    benchsupport::initialise(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
