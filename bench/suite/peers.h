// The peer libraries, each used the way an application using it directly
// would: decode a file held in memory into its own packed buffer, or encode
// packed pixels into a file in memory. Each block exists only when the
// library's development package was found.
#pragma once

#include "suite.h"

#include <vector>

namespace suite::peers {

#ifdef VEXO_PEER_STB
Pixels stbDecode(const QByteArray &file, int channels, SampleType type);
Blob stbWriteTga(const Pixels &pixels, bool runLength);
Blob stbWriteHdr(const Pixels &pixels);
#endif

#ifdef VEXO_PEER_QOI
Pixels qoiDecode(const QByteArray &file, int channels);
Blob qoiEncode(const Pixels &pixels);
#endif

#ifdef VEXO_PEER_JXL
// RGBA 8-bit output, the decoder on half the ideal thread count like the plug-in.
Pixels jxlDecode(const QByteArray &file);
// Every frame of an animation, each into a buffer of its own; the last one.
Pixels jxlDecodeFrames(const QByteArray &file);
// RGB 8-bit input, the plug-in's settings for a picture without alpha.
Blob jxlEncode(const Pixels &pixels, int quality);
// Several frames make an animation of 10 ticks per second, one tick each.
Blob jxlEncodeFrames(const std::vector<Pixels> &frames, int quality);
#endif

#ifdef VEXO_PEER_AVIF
// Every frame into an RGBA buffer of its own, 16 bits for deep pictures; the
// last frame.
Pixels avifDecode(const QByteArray &file);
// A file to read: 8-bit RGB or 16-bit RGBA frames (alpha ignored) stored in
// `depth` bits, 4:2:0, quality 68, one tick of 1/30 s per frame.
Blob avifEncodeFixture(const std::vector<Pixels> &frames, int depth);
// RGB 8-bit input, the plug-in's settings for a picture without alpha.
Blob avifEncode(const Pixels &pixels, int quality);
#endif

#ifdef VEXO_PEER_MAGICK
// magick is ImageMagick's format name ("TGA", "SGI", ...); compression one of
// its CompressionType names ("None", "RLE", ...) or null for the default.
// flatten composes a layered document's images (XCF) the way `convert -flatten` does.
Pixels magickDecode(const QByteArray &file, const char *magick, int channels, SampleType type,
                    bool flatten = false);
Blob magickEncode(const Pixels &pixels, const char *magick, const char *compression);
QString magickVersion();
#endif

#ifdef VEXO_PEER_OIIO
// extension names the format ("tga", "sgi", ...); the file is read through
// an in-memory proxy where the format's reader takes one, else from path.
Pixels oiioDecode(const QByteArray &file, const QString &path, const char *extension, int channels,
                  SampleType type);
Blob oiioEncode(const Pixels &pixels, const char *extension, const char *compression);
QString oiioVersion();
#endif

} // namespace suite::peers
