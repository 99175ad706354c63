// Shared part of the differential targets: each decodes the input with our
// plug-in through QImageReader and with an independent decoder in the same
// process. When both accept the input, their sizes, frame counts and pixels
// must agree, up to the rules a target documents for the differences we
// make on purpose. Refusals on one side only are not findings: the readers
// differ in how much damage they tolerate.
#pragma once

#include "fuzzsupport.h"

#include <QBuffer>
#include <QList>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace differential {

constexpr int MaxFrames = 4;

struct Decoded
{
    QList<QImage> frames;
    int frameCount = 0;
};

// Our reading: the frame count the reader announces, and up to maxFrames
// frames. Nothing is returned when the first frame fails.
inline Decoded decodeOurs(const uint8_t *data, size_t size, const char *format,
                          int maxFrames = MaxFrames)
{
    const QByteArray bytes =
            QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format);
    Decoded decoded;
    decoded.frameCount = reader.imageCount();
    for (int frame = 0; frame < maxFrames; ++frame) {
        QImage image = reader.read();
        if (image.isNull())
            break;
        decoded.frames.append(image);
        if (!reader.canRead())
            break;
    }
    return decoded;
}

[[noreturn]] inline void mismatch(const char *format, ...)
{
    char message[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    fuzzsupport::finding(message);
}

inline void compareSize(const QImage &ours, const QImage &theirs)
{
    if (ours.size() != theirs.size())
        mismatch("size: ours %dx%d, theirs %dx%d", ours.width(), ours.height(), theirs.width(),
                 theirs.height());
}

// How alpha is compared: exactly like the colours; only the colours of
// pixels that are not fully transparent on both sides (the colour of an
// invisible pixel is not part of the picture); or not at all.
enum class Alpha { Compare, CompareVisible, Ignore };

// A pixel the comparison passes over, as a target's rule says.
using PixelExemption = bool (*)(const quint16 *ours, const quint16 *theirs);

// Compares two pictures channel by channel in 16 bits per sample, allowing
// `tolerance` (in 1/65535 steps) per sample.
inline void comparePixels(const QImage &ours, const QImage &theirs, int tolerance, Alpha alpha,
                          int frame = 0, PixelExemption exempt = nullptr)
{
    compareSize(ours, theirs);
    const QImage a = ours.convertToFormat(QImage::Format_RGBA64);
    const QImage b = theirs.convertToFormat(QImage::Format_RGBA64);
    const int channels = alpha == Alpha::Compare ? 4 : 3;
    for (int y = 0; y < a.height(); ++y) {
        const quint16 *lineA = reinterpret_cast<const quint16 *>(a.constScanLine(y));
        const quint16 *lineB = reinterpret_cast<const quint16 *>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x) {
            const quint16 *p = lineA + 4 * x;
            const quint16 *q = lineB + 4 * x;
            if (alpha == Alpha::CompareVisible && p[3] == 0 && q[3] == 0)
                continue;
            if (exempt && exempt(p, q))
                continue;
            for (int c = 0; c < channels; ++c) {
                if (std::abs(int(p[c]) - int(q[c])) > tolerance)
                    mismatch("frame %d pixel (%d,%d) of %dx%d: ours %04x %04x %04x %04x, theirs "
                             "%04x %04x %04x %04x",
                             frame, x, y, a.width(), a.height(), p[0], p[1], p[2], p[3], q[0], q[1],
                             q[2], q[3]);
            }
        }
    }
}

} // namespace differential
