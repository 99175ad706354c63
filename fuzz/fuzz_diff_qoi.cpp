// QOI, ours against the reference decoder qoi.h.
//
// Rule: the reference is asked for the channel count the header states.
// For a 3-channel file our reader delivers opaque RGB32, so any alpha the
// chunks carry is not compared; for a 4-channel file it is.

#include "differential.h"

#include <qoi.h>

#include <cstdlib>
#include <memory>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    fuzzsupport::initialise(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > size_t(std::numeric_limits<int>::max()))
        return 0;
    const differential::Decoded ours = differential::decodeOurs(data, size, "qoi");
    if (ours.frames.isEmpty())
        return 0;
    qoi_desc desc{};
    std::unique_ptr<void, decltype(&std::free)> pixels(qoi_decode(data, int(size), &desc, 0),
                                                       &std::free);
    if (!pixels)
        return 0;
    const QImage::Format format =
            desc.channels == 4 ? QImage::Format_RGBA8888 : QImage::Format_RGB888;
    const QImage theirs(static_cast<const uchar *>(pixels.get()), int(desc.width), int(desc.height),
                        qsizetype(desc.width) * desc.channels, format);
    if (ours.frameCount != 1 || ours.frames.size() != 1)
        differential::mismatch("frames: ours %d, theirs 1", ours.frameCount);
    differential::comparePixels(ours.frames.first(), theirs, 0,
                                desc.channels == 4 ? differential::Alpha::Compare
                                                   : differential::Alpha::Ignore);
    return 0;
}
