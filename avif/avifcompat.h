// What differs between the libavif versions we build against (0.11 to 1.4):
// the one place that checks AVIF_VERSION.
#pragma once

#include <avif/avif.h>
#if AVIF_VERSION < 1010000
#  include "avifeditlist.h"
#endif

#include <QtGlobal>

namespace vexo::avifcompat {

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

// Whether libavif reports how often a sequence repeats (1.1 and later).
constexpr bool ReportsRepetitionCount = AVIF_VERSION >= 1010000;

// How often a parsed sequence of `file` repeats after its first pass, -1
// for ever. libavif 1.1 reports it (repetitionCount, negative when for ever
// or unknown); before it, the colour track's edit list read by hand says
// whether the sequence plays once or repeats.
inline int repetitionCount(const avifDecoder &decoder, const avifROData &file)
{
#if AVIF_VERSION >= 1010000
    Q_UNUSED(file);
    return decoder.repetitionCount < 0 ? -1 : decoder.repetitionCount;
#else
    Q_UNUSED(decoder);
    return colourTrackPlaysOnce(file.data, qint64(file.size)) ? 0 : -1;
#endif
}

} // namespace vexo::avifcompat
