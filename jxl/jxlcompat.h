// What differs between the libjxl versions we build against (0.7 to 0.11):
// the one place that checks JPEGXL_NUMERIC_VERSION.
#pragma once

#include <jxl/decode.h>
#include <jxl/version.h>

namespace vexo::jxlcompat {

// The colour-profile queries: libjxl 0.9 dropped their pixel-format
// argument, unused since 0.7.
#if JPEGXL_NUMERIC_VERSION >= JPEGXL_COMPUTE_NUMERIC_VERSION(0, 9, 0)
inline JxlDecoderStatus colorAsEncodedProfile(const JxlDecoder *decoder, JxlColorEncoding *encoding)
{
    // The DATA target asks for the profile of the pixels the decoder outputs, which can differ
    // from the original profile in the file's metadata.
    return JxlDecoderGetColorAsEncodedProfile(decoder, JXL_COLOR_PROFILE_TARGET_DATA, encoding);
}

inline JxlDecoderStatus iccProfileSize(const JxlDecoder *decoder, size_t *size)
{
    return JxlDecoderGetICCProfileSize(decoder, JXL_COLOR_PROFILE_TARGET_DATA, size);
}

// The caller owns the buffer: icc must have room for at least the byte count iccProfileSize
// reports, otherwise libjxl returns an error.
inline JxlDecoderStatus colorAsIccProfile(const JxlDecoder *decoder, uint8_t *icc, size_t size)
{
    return JxlDecoderGetColorAsICCProfile(decoder, JXL_COLOR_PROFILE_TARGET_DATA, icc, size);
}
#else
// Signatures in this branch must stay the same as those above, so that callers compile unchanged
// against either libjxl.
inline JxlDecoderStatus colorAsEncodedProfile(const JxlDecoder *decoder, JxlColorEncoding *encoding)
{
    return JxlDecoderGetColorAsEncodedProfile(decoder, nullptr, JXL_COLOR_PROFILE_TARGET_DATA,
                                              encoding);
}

inline JxlDecoderStatus iccProfileSize(const JxlDecoder *decoder, size_t *size)
{
    // Uses the same target as colorAsIccProfile below; with a different one, the size could belong
    // to another profile.
    return JxlDecoderGetICCProfileSize(decoder, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, size);
}

inline JxlDecoderStatus colorAsIccProfile(const JxlDecoder *decoder, uint8_t *icc, size_t size)
{
    return JxlDecoderGetColorAsICCProfile(decoder, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, icc,
                                          size);
}
#endif

} // namespace vexo::jxlcompat
