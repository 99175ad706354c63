// What differs between the libavif versions we build against (0.11 to 1.4):
// the one place that checks AVIF_VERSION.
#pragma once

#include <avif/avif.h>

#include <QtGlobal>

namespace vexo::avifcompat {

// libavif 1.1 reports how often a sequence repeats (avifDecoder's
// repetitionCount); before it, the colour track's edit list is read by hand
// (avifeditlist.cpp).
#if AVIF_VERSION >= 1010000
#  define VEXO_AVIF_HAS_REPETITION_COUNT 1
#endif

// Whether the "imir" property turns the picture over top to bottom (mirror
// axis 0, a horizontal axis) rather than left to right (axis 1). libavif 1.0
// renamed the field from mode to axis.
inline quint8 mirrorAxis(const avifImage &image)
{
#if AVIF_VERSION >= 1000000
    return image.imir.axis;
#else
    return image.imir.mode;
#endif
}

// Attaches an ICC profile: AVIF_RESULT_OK, or why libavif refused it. Before
// libavif 1.0 the call reports nothing; a profile it did not keep is then
// reported as out of memory.
inline avifResult setProfileIcc(avifImage *image, const uint8_t *data, size_t size)
{
#if AVIF_VERSION >= 1000000
    return avifImageSetProfileICC(image, data, size);
#else
    avifImageSetProfileICC(image, data, size);
    return image->icc.size == size ? AVIF_RESULT_OK : AVIF_RESULT_OUT_OF_MEMORY;
#endif
}

} // namespace vexo::avifcompat
