// JPEG XL, ours against libjxl used directly.
//
// Rule: the reference is asked for what our reader delivers: RGBA in 8 bits
// per sample, or 16 when the file stores more than 8, straight alpha (libjxl
// divides associated alpha out), and colour sRGB for pictures stored in
// XYB, grey ones included: asked for grey sRGB, libjxl makes one grey level
// per pixel, which can lie a level away from the R, G and B it makes for a
// colour request where a sample falls near a half. With the same library
// underneath and the same request, the pixels must agree exactly.
// Frames are counted from libjxl's frame events, coalesced as it shows them.

#include "differential.h"

#include <jxl/decode.h>
#include <jxl/decode_cxx.h>
#include <jxl/encode.h>

#include <limits>
#include <vector>

namespace {

using differential::mismatch;

// The number of frames libjxl shows, from their headers alone; -1 on error.
int referenceFrameCount(const uint8_t *data, size_t size)
{
    JxlDecoderPtr decoder = JxlDecoderMake(nullptr);
    if (!decoder || JxlDecoderSubscribeEvents(decoder.get(), JXL_DEC_FRAME) != JXL_DEC_SUCCESS
        || JxlDecoderSetInput(decoder.get(), data, size) != JXL_DEC_SUCCESS)
        return -1;
    JxlDecoderCloseInput(decoder.get());
    int frames = 0;
    for (;;) {
        const JxlDecoderStatus status = JxlDecoderProcessInput(decoder.get());
        if (status == JXL_DEC_FRAME)
            ++frames;
        else if (status == JXL_DEC_SUCCESS)
            return frames;
        else
            return -1;
    }
}

// The first frames as libjxl decodes them; empty on error.
QList<QImage> referenceFrames(const uint8_t *data, size_t size)
{
    JxlDecoderPtr decoder = JxlDecoderMake(nullptr);
    if (!decoder
        || JxlDecoderSubscribeEvents(
                   decoder.get(), JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING | JXL_DEC_FULL_IMAGE)
                != JXL_DEC_SUCCESS
        || JxlDecoderSetUnpremultiplyAlpha(decoder.get(), JXL_TRUE) != JXL_DEC_SUCCESS
        || JxlDecoderSetInput(decoder.get(), data, size) != JXL_DEC_SUCCESS)
        return {};
    JxlDecoderCloseInput(decoder.get());
    JxlBasicInfo info{};
    JxlPixelFormat format{ 4, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0 };
    QImage frame;
    QList<QImage> frames;
    while (frames.size() < differential::MaxFrames) {
        switch (JxlDecoderProcessInput(decoder.get())) {
        case JXL_DEC_BASIC_INFO:
            if (JxlDecoderGetBasicInfo(decoder.get(), &info) != JXL_DEC_SUCCESS)
                return {};
            if (info.bits_per_sample > 8)
                format.data_type = JXL_TYPE_UINT16;
            break;
        case JXL_DEC_COLOR_ENCODING:
            if (!info.uses_original_profile) {
                // Colour sRGB even for grey pictures, as our reader asks.
                JxlColorEncoding srgb{};
                JxlColorEncodingSetToSRGB(&srgb, JXL_FALSE);
                JxlDecoderSetPreferredColorProfile(decoder.get(), &srgb);
            }
            break;
        case JXL_DEC_NEED_IMAGE_OUT_BUFFER: {
            frame = QImage(int(info.xsize), int(info.ysize),
                           format.data_type == JXL_TYPE_UINT8 ? QImage::Format_RGBA8888
                                                              : QImage::Format_RGBA64);
            if (frame.isNull())
                return {};
            size_t needed = 0;
            if (JxlDecoderImageOutBufferSize(decoder.get(), &format, &needed) != JXL_DEC_SUCCESS
                || needed != size_t(frame.sizeInBytes())
                || JxlDecoderSetImageOutBuffer(decoder.get(), &format, frame.bits(), needed)
                        != JXL_DEC_SUCCESS)
                return {};
            break;
        }
        case JXL_DEC_FULL_IMAGE:
            frames.append(frame);
            break;
        case JXL_DEC_SUCCESS:
            return frames;
        default:
            return {};
        }
    }
    return frames;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    fuzzsupport::initialise(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const differential::Decoded ours = differential::decodeOurs(data, size, "jxl");
    if (ours.frames.isEmpty())
        return 0;
    const int count = referenceFrameCount(data, size);
    const QList<QImage> theirs = referenceFrames(data, size);
    if (count < 0 || theirs.isEmpty())
        return 0;
    if (count != ours.frameCount)
        mismatch("frame count: ours %d, theirs %d", ours.frameCount, count);
    if (ours.frames.size() < theirs.size())
        mismatch("frames read: ours %lld, theirs %lld", static_cast<long long>(ours.frames.size()),
                 static_cast<long long>(theirs.size()));
    for (qsizetype i = 0; i < theirs.size(); ++i)
        differential::comparePixels(ours.frames[i], theirs[i], 0, differential::Alpha::Compare,
                                    int(i));
    return 0;
}
