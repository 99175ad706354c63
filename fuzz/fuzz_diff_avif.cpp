// AVIF, ours against libavif used directly.
//
// Rules:
// - Both read leniently (no strict checks), as our reader does.
// - Our reader applies the container's clean aperture, rotation and
//   mirroring; libavif leaves them to the caller. The reference frame is
//   cropped by libavif's own reading of the aperture box, then turned and
//   mirrored. When libavif finds the box unusable the pictures are not
//   compared (our reader then keeps its own rounding of the box).
// - 8-bit frames of a sequence are converted with libavif's fastest chroma
//   upsampling, as our reader does for speed; the reference does the same.
// - Grey pictures come out of our reader through Qt's 16-bit grey
//   conversion, which is off by up to 128/65535; other pictures must agree
//   exactly.

#include "avifcompat.h"
#include "differential.h"
#include "qtcompat.h"

#include <avif/avif.h>

#include <QTransform>

#include <memory>

namespace {

using differential::mismatch;

struct DecoderFree
{
    void operator()(avifDecoder *decoder) const { avifDecoderDestroy(decoder); }
};

// The frame libavif decoded, converted and transformed for display; a null
// image when the aperture box is unusable.
QImage referenceFrame(const avifDecoder &decoder)
{
    const avifImage &avif = *decoder.image;
    const bool deep = avif.depth > 8;
    QImage frame(int(avif.width), int(avif.height),
                 deep ? QImage::Format_RGBA64 : QImage::Format_RGBA8888);
    if (frame.isNull())
        return QImage();
    avifRGBImage rgb;
    avifRGBImageSetDefaults(&rgb, &avif);
    rgb.depth = deep ? 16 : 8;
    rgb.format = AVIF_RGB_FORMAT_RGBA;
    if (!deep && decoder.imageCount > 1)
        rgb.chromaUpsampling = AVIF_CHROMA_UPSAMPLING_FASTEST;
    rgb.pixels = frame.bits();
    rgb.rowBytes = quint32(frame.bytesPerLine());
    if (avifImageYUVToRGB(&avif, &rgb) != AVIF_RESULT_OK)
        return QImage();
    if (avif.transformFlags & AVIF_TRANSFORM_CLAP) {
        avifCropRect rect{};
        avifDiagnostics diagnostics{};
        if (!avifCropRectConvertCleanApertureBox(&rect, &avif.clap, avif.width, avif.height,
                                                 avif.yuvFormat, &diagnostics))
            return QImage();
        frame = frame.copy(int(rect.x), int(rect.y), int(rect.width), int(rect.height));
    }
    if (avif.transformFlags & AVIF_TRANSFORM_IROT) {
        // irot turns anti-clockwise by 90 degrees per step.
        const int steps = avif.irot.angle & 3;
        if (steps)
            frame = frame.transformed(QTransform().rotate(-90.0 * steps));
    }
    if (avif.transformFlags & AVIF_TRANSFORM_IMIR) {
        // Mode 0 mirrors about the horizontal axis (top and bottom swap),
        // mode 1 about the vertical axis.
        frame = vexo::avifcompat::mirrorAxis(avif) == 0 ? vexo::flipped(frame, false, true)
                                                        : vexo::flipped(frame, true, false);
    }
    return frame;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    fuzzsupport::initialise(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const differential::Decoded ours = differential::decodeOurs(data, size, "avif");
    if (ours.frames.isEmpty())
        return 0;
    std::unique_ptr<avifDecoder, DecoderFree> decoder(avifDecoderCreate());
    if (!decoder)
        return 0;
    decoder->ignoreExif = AVIF_TRUE;
    decoder->ignoreXMP = AVIF_TRUE;
    decoder->strictFlags = AVIF_STRICT_DISABLED;
    if (avifDecoderSetIOMemory(decoder.get(), data, size) != AVIF_RESULT_OK
        || avifDecoderParse(decoder.get()) != AVIF_RESULT_OK)
        return 0;
    if (decoder->imageCount != ours.frameCount)
        mismatch("frame count: ours %d, theirs %d", ours.frameCount, decoder->imageCount);
    for (int i = 0; i < ours.frames.size() || i < differential::MaxFrames; ++i) {
        if (avifDecoderNextImage(decoder.get()) != AVIF_RESULT_OK)
            return 0;
        if (i >= ours.frames.size())
            mismatch("frames read: ours %lld, theirs at least %d",
                     static_cast<long long>(ours.frames.size()), i + 1);
        const QImage theirs = referenceFrame(*decoder);
        if (theirs.isNull())
            return 0;
        const QImage &frame = ours.frames[i];
        const bool grey = frame.format() == QImage::Format_Grayscale8
                || frame.format() == QImage::Format_Grayscale16;
        differential::comparePixels(frame, theirs, grey ? 128 : 0, differential::Alpha::Compare, i);
    }
    return 0;
}
