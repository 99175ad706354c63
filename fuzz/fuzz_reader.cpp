// Feeds the input to one plug-in's reader (FUZZ_FORMAT), or lets
// QImageReader detect the format among all plug-ins when it is not defined:
// options first, then up to a few frames. The whole read stays within the
// work bound.

#include "fuzzsupport.h"

#include <QBuffer>

#include <cstddef>
#include <cstdint>

#ifndef FUZZ_FORMAT
#  define FUZZ_FORMAT ""
#endif

namespace {
constexpr int MaxFrames = 8;
volatile unsigned sink;
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    fuzzsupport::initialise(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes =
            QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, FUZZ_FORMAT);
    fuzzsupport::WorkBound work;
    // The format is taken before the reads: once the last frame is read the
    // reader no longer names it, and detection would hold every format,
    // JPEG XL and AVIF too, to the work bound.
    const QByteArray format = reader.format();
    unsigned sum = 0;
    sum += unsigned(reader.size().width()) + unsigned(reader.imageFormat());
    sum += unsigned(reader.imageCount()) + unsigned(reader.loopCount())
            + unsigned(reader.nextImageDelay());
    sum += unsigned(reader.textKeys().size());
    for (int frame = 0; frame < MaxFrames; ++frame) {
        const QImage image = reader.read();
        if (image.isNull())
            break;
        work.delivered(image);
        sum += fuzzsupport::touchPixels(image);
        if (!reader.canRead())
            break;
    }
    work.check(format);
    sink = sum;
    return 0;
}
