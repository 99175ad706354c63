/*
 * XCF layer compositing in 8 bits, for documents of GIMP 2.8 and before in
 * its modes (file versions 0 to 3) and for indexed layers: every visible
 * layer above the first is blended onto the output image with its layer
 * mode, opacity and mask, in 8 bits per channel. Every other document is
 * composited as GIMP 2.10 and 3 do it (xcfcanvas.cpp), and this unit hands
 * its layers over.
 *
 * Colour layers in the modes that QPainter knows (normal, multiply, screen,
 * overlay, difference, addition, darken, lighten, dodge, burn, hard and soft
 * light, exclusion) are drawn tile by tile with the matching composition
 * mode. Masked layers, grey and indexed layers and the other modes are
 * blended by scan lines with GIMP's legacy integer formulas. Dissolve over
 * an existing image, behind, colour erase, the LCH modes, pin light, hard
 * mix, linear burn, the luma and luminance modes, erase, merge, split and
 * pass-through (and exclusion of a masked layer) are not blended: such a
 * layer is reported once and left out. The blend and composite spaces and
 * the composite mode of a layer are reported but do not change the
 * arithmetic.
 *
 * A layer is blended by bands of canvas rows, on several threads when its
 * part on the canvas is large: every pixel is blended on its own, and
 * QPainter draws each band through an image of its own over the same rows.
 */

#include "xcfcommon.h"
#include "xcfpixels.h"

#include <QDebug>
#include <QPainter>
#include <QtEndian>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#  include <emmintrin.h>
#endif

namespace {

using Mode = XCFImageFormat::LayerModeType;

bool painterMode(quint32 mode, QPainter::CompositionMode &composition)
{
    switch (mode) {
    case XCFImageFormat::GIMP_LAYER_MODE_NORMAL_LEGACY:
    case XCFImageFormat::GIMP_LAYER_MODE_NORMAL:
        composition = QPainter::CompositionMode_SourceOver;
        return true;
    case XCFImageFormat::GIMP_LAYER_MODE_MULTIPLY_LEGACY:
    case XCFImageFormat::GIMP_LAYER_MODE_MULTIPLY:
        composition = QPainter::CompositionMode_Multiply;
        return true;
    case XCFImageFormat::GIMP_LAYER_MODE_SCREEN_LEGACY:
    case XCFImageFormat::GIMP_LAYER_MODE_SCREEN:
        composition = QPainter::CompositionMode_Screen;
        return true;
    case XCFImageFormat::GIMP_LAYER_MODE_OVERLAY_LEGACY:
    case XCFImageFormat::GIMP_LAYER_MODE_OVERLAY:
        composition = QPainter::CompositionMode_Overlay;
        return true;
    case XCFImageFormat::GIMP_LAYER_MODE_DIFFERENCE_LEGACY:
    case XCFImageFormat::GIMP_LAYER_MODE_DIFFERENCE:
        composition = QPainter::CompositionMode_Difference;
        return true;
    case XCFImageFormat::GIMP_LAYER_MODE_ADDITION_LEGACY:
    case XCFImageFormat::GIMP_LAYER_MODE_ADDITION:
        composition = QPainter::CompositionMode_Plus;
        return true;
    case XCFImageFormat::GIMP_LAYER_MODE_DARKEN_ONLY_LEGACY:
    case XCFImageFormat::GIMP_LAYER_MODE_DARKEN_ONLY:
        composition = QPainter::CompositionMode_Darken;
        return true;
    case XCFImageFormat::GIMP_LAYER_MODE_LIGHTEN_ONLY_LEGACY:
    case XCFImageFormat::GIMP_LAYER_MODE_LIGHTEN_ONLY:
        composition = QPainter::CompositionMode_Lighten;
        return true;
    case XCFImageFormat::GIMP_LAYER_MODE_DODGE_LEGACY:
    case XCFImageFormat::GIMP_LAYER_MODE_DODGE:
        composition = QPainter::CompositionMode_ColorDodge;
        return true;
    case XCFImageFormat::GIMP_LAYER_MODE_BURN_LEGACY:
    case XCFImageFormat::GIMP_LAYER_MODE_BURN:
        composition = QPainter::CompositionMode_ColorBurn;
        return true;
    case XCFImageFormat::GIMP_LAYER_MODE_HARDLIGHT_LEGACY:
    case XCFImageFormat::GIMP_LAYER_MODE_HARDLIGHT:
        composition = QPainter::CompositionMode_HardLight;
        return true;
    case XCFImageFormat::GIMP_LAYER_MODE_SOFTLIGHT_LEGACY:
    case XCFImageFormat::GIMP_LAYER_MODE_SOFTLIGHT:
        composition = QPainter::CompositionMode_SoftLight;
        return true;
    case XCFImageFormat::GIMP_LAYER_MODE_EXCLUSION:
        composition = QPainter::CompositionMode_Exclusion;
        return true;
    default:
        return false;
    }
}

Q_ALWAYS_INLINE bool modeUsesNewAlpha(quint32 mode)
{
    return mode == XCFImageFormat::GIMP_LAYER_MODE_NORMAL_LEGACY
            || mode == XCFImageFormat::GIMP_LAYER_MODE_DISSOLVE
            || mode == XCFImageFormat::GIMP_LAYER_MODE_BEHIND_LEGACY
            || mode == XCFImageFormat::GIMP_LAYER_MODE_NORMAL;
}

// ---- colour models: bytes in, bytes out, as GIMP's legacy modes use them.

// The HSV models of GIMP's legacy modes in bytes. The quotients that depend
// on one or two bytes only are kept in tables made once with the very same
// double expressions, so the results are those of computing them per pixel.
struct HsvTables
{
    std::array<double, 256> unit{}; // k / 255.0
    std::array<double, 256> sixths{}; // h * 6.0 / 255.0
    std::array<uchar, 256 * 256> saturation{}; // int(delta * 255.0 / max), index max * 256 + delta
    // The hue byte of a colour whose largest channel is red (sector 0),
    // green (1) or blue (2), from the difference of the other two in their
    // order (-delta to delta) and delta = max - min: see hueIndex().
    std::array<uchar, 3 * 65536> hue{};
    // The bytes of value (v) and of p = (1 - s) * v, index s * 256 + v.
    std::array<uchar, 256> valueByte{};
    std::array<uchar, 256 * 256> pByte{};

    static size_t hueIndex(int sector, int difference, int delta)
    {
        // The entries of delta d start at d * d - 1, after those of 1 to d - 1.
        return size_t(sector) * 65536 + size_t(delta * delta - 1 + difference + delta);
    }

    HsvTables()
    {
        for (int k = 0; k < 256; ++k) {
            unit[size_t(k)] = k / 255.0;
            sixths[size_t(k)] = k * 6.0 / 255.0;
        }
        for (int max = 1; max < 256; ++max) {
            for (int delta = 0; delta <= max; ++delta)
                saturation[size_t(max * 256 + delta)] = uchar(int(delta * 255.0 / max));
        }
        for (int v = 0; v < 256; ++v) {
            valueByte[size_t(v)] = uchar(int(unit[size_t(v)] * 255));
            for (int sat = 0; sat < 256; ++sat)
                pByte[size_t(sat * 256 + v)] =
                        uchar(int((1 - unit[size_t(sat)]) * unit[size_t(v)] * 255));
        }
        for (int sector = 0; sector < 3; ++sector) {
            for (int delta = 1; delta < 256; ++delta) {
                for (int difference = -delta; difference <= delta; ++difference) {
                    double h = 2.0 * sector + difference / double(delta);
                    if (sector == 0)
                        h = difference / double(delta);
                    h *= 42.5;
                    if (h < 0)
                        h += 255;
                    if (h > 255)
                        h -= 255;
                    hue[hueIndex(sector, difference, delta)] = uchar(int(h));
                }
            }
        }
    }
};

const HsvTables &hsvTables()
{
    static const HsvTables tables;
    return tables;
}

// The hue byte of (r, g, b); 0 for greys, whose saturation is 0.
inline int hsvHue(int red, int green, int blue)
{
    const int max = std::max({ red, green, blue });
    const int min = std::min({ red, green, blue });
    const int delta = max - min;
    if (delta == 0)
        return 0;
    const int sector = red == max ? 0 : green == max ? 1 : 2;
    const int difference = sector == 0 ? green - blue : sector == 1 ? blue - red : red - green;
    return hsvTables().hue[HsvTables::hueIndex(sector, difference, delta)];
}

inline int hsvSaturation(int red, int green, int blue)
{
    const int max = std::max({ red, green, blue });
    const int min = std::min({ red, green, blue });
    return hsvTables().saturation[size_t(max * 256 + max - min)];
}

inline int hsvValue(int red, int green, int blue)
{
    return std::max({ red, green, blue });
}

// Hue, saturation and value bytes (each 0 to 255) back to RGB bytes.
Q_ALWAYS_INLINE void hsvToRgb(int &h, int &s, int &v)
{
    if (s == 0) {
        h = v;
        s = v;
        return;
    }
    const HsvTables &tables = hsvTables();
    const double x = tables.sixths[size_t(h)];
    const int i = int(x);
    if (i > 5)
        return;
    const double saturation = tables.unit[size_t(s)];
    const double value = tables.unit[size_t(v)];
    const double f = x - i;
    const double q = (1 - saturation * f) * value;
    const double t = (1 - (1 - f) * saturation) * value;
    // The sector picks which of value, p, q and t each channel takes; a
    // table instead of a switch keeps the unpredictable sector off the
    // branch predictor. Value and p depend on two bytes only and come from
    // tables made with the same arithmetic.
    static constexpr uchar pick[6][3] = { { 0, 3, 1 }, { 2, 0, 1 }, { 1, 0, 3 },
                                          { 1, 2, 0 }, { 3, 1, 0 }, { 0, 1, 2 } };
    const int candidates[4] = { tables.valueByte[size_t(v)], tables.pByte[size_t(s * 256 + v)],
                                int(q * 255), int(t * 255) };
    h = candidates[pick[i][0]];
    s = candidates[pick[i][1]];
    v = candidates[pick[i][2]];
}

void rgbToHls(int &r, int &g, int &b)
{
    const int red = r;
    const int green = g;
    const int blue = b;
    const int max = std::max({ red, green, blue });
    const int min = std::min({ red, green, blue });
    const double l = (max + min) / 2.0;
    double h = 0;
    double s = 0;
    if (max != min) {
        const int delta = max - min;
        s = l < 128 ? delta * 255.0 / (max + min) : delta * 255.0 / (511 - max - min);
        if (red == max)
            h = (green - blue) / double(delta);
        else if (green == max)
            h = 2 + (blue - red) / double(delta);
        else
            h = 4 + (red - green) / double(delta);
        h *= 42.5;
        if (h < 0)
            h += 255;
        else if (h > 255)
            h -= 255;
    }
    r = int(h);
    g = int(l);
    b = int(s);
}

int hlsValue(double m1, double m2, double hue)
{
    if (hue > 255)
        hue -= 255;
    else if (hue < 0)
        hue += 255;
    double value = m1;
    if (hue < 42.5)
        value = m1 + (m2 - m1) * hue / 42.5;
    else if (hue < 127.5)
        value = m2;
    else if (hue < 170)
        value = m1 + (m2 - m1) * (170 - hue) / 42.5;
    return int(value * 255);
}

// ---- the per-channel rules of the modes.

inline int vividLight(int source, int destination)
{
    const float s = float(source / 255.0);
    const float d = float(destination / 255.0);
    float r = 0;
    if (s <= 0.5f && s > 0)
        r = 1 - (1 - d) / (2 * s);
    else if (s > 0.5f && s < 1)
        r = d / (2 * (1 - s));
    return int(std::clamp(r * 255, 0.0f, 255.0f));
}

// N of one channel for the modes that work channel by channel; `channel`
// 0 is red (linear light treats it apart). False for other modes.
Q_ALWAYS_INLINE bool channelRule(quint32 mode, int S, int D, int channel, int &N)
{
    switch (mode) {
    case XCFImageFormat::GIMP_LAYER_MODE_NORMAL_LEGACY:
    case XCFImageFormat::GIMP_LAYER_MODE_NORMAL:
        N = S;
        return true;
    case XCFImageFormat::GIMP_LAYER_MODE_MULTIPLY_LEGACY:
    case XCFImageFormat::GIMP_LAYER_MODE_MULTIPLY:
        N = xcf::mulDiv255(D, S);
        return true;
    case XCFImageFormat::GIMP_LAYER_MODE_SCREEN_LEGACY:
    case XCFImageFormat::GIMP_LAYER_MODE_SCREEN:
        N = 255 - xcf::mulDiv255(255 - S, 255 - D);
        return true;
    case XCFImageFormat::GIMP_LAYER_MODE_OVERLAY_LEGACY:
    case XCFImageFormat::GIMP_LAYER_MODE_OVERLAY:
        N = xcf::mulDiv255(D, D + xcf::mulDiv255(2 * S, 255 - D));
        return true;
    case XCFImageFormat::GIMP_LAYER_MODE_DIFFERENCE_LEGACY:
    case XCFImageFormat::GIMP_LAYER_MODE_DIFFERENCE:
        N = std::abs(S - D);
        return true;
    case XCFImageFormat::GIMP_LAYER_MODE_ADDITION_LEGACY:
    case XCFImageFormat::GIMP_LAYER_MODE_ADDITION:
        N = std::min(S + D, 255);
        return true;
    case XCFImageFormat::GIMP_LAYER_MODE_SUBTRACT_LEGACY:
    case XCFImageFormat::GIMP_LAYER_MODE_SUBTRACT:
        N = D >= S ? D - S : 0;
        return true;
    case XCFImageFormat::GIMP_LAYER_MODE_DARKEN_ONLY_LEGACY:
    case XCFImageFormat::GIMP_LAYER_MODE_DARKEN_ONLY:
        N = std::min(S, D);
        return true;
    case XCFImageFormat::GIMP_LAYER_MODE_LIGHTEN_ONLY_LEGACY:
    case XCFImageFormat::GIMP_LAYER_MODE_LIGHTEN_ONLY:
        N = std::max(S, D);
        return true;
    case XCFImageFormat::GIMP_LAYER_MODE_DIVIDE_LEGACY:
    case XCFImageFormat::GIMP_LAYER_MODE_DIVIDE:
        N = std::min((D * 256) / (S + 1), 255);
        return true;
    case XCFImageFormat::GIMP_LAYER_MODE_DODGE_LEGACY:
    case XCFImageFormat::GIMP_LAYER_MODE_DODGE:
        N = std::min((D * 256) / (256 - S), 255);
        return true;
    case XCFImageFormat::GIMP_LAYER_MODE_BURN_LEGACY:
    case XCFImageFormat::GIMP_LAYER_MODE_BURN:
        N = 255 - std::min(((255 - D) * 256) / (S + 1), 255);
        return true;
    case XCFImageFormat::GIMP_LAYER_MODE_HARDLIGHT_LEGACY:
    case XCFImageFormat::GIMP_LAYER_MODE_HARDLIGHT:
        N = S <= 128 ? std::min((S * D) >> 7, 255) : 255 - (((511 - 2 * S) * (255 - D)) >> 8);
        return true;
    case XCFImageFormat::GIMP_LAYER_MODE_SOFTLIGHT_LEGACY:
    case XCFImageFormat::GIMP_LAYER_MODE_SOFTLIGHT:
        N = xcf::mulDiv255(D, 255 - xcf::mulDiv255(255 - S, 255 - D))
                + xcf::mulDiv255(255 - D, xcf::mulDiv255(D, S));
        return true;
    case XCFImageFormat::GIMP_LAYER_MODE_GRAIN_EXTRACT_LEGACY:
    case XCFImageFormat::GIMP_LAYER_MODE_GRAIN_EXTRACT:
        N = std::clamp(D - S, -128, 127) + 128;
        return true;
    case XCFImageFormat::GIMP_LAYER_MODE_GRAIN_MERGE_LEGACY:
    case XCFImageFormat::GIMP_LAYER_MODE_GRAIN_MERGE:
        N = std::clamp(S + D - 128, 0, 255);
        return true;
    case XCFImageFormat::GIMP_LAYER_MODE_VIVID_LIGHT:
        N = vividLight(S, D);
        return true;
    case XCFImageFormat::GIMP_LAYER_MODE_LINEAR_LIGHT:
        if (S <= 128)
            N = std::clamp(D + 2 * S - 255, 0, 255);
        else
            N = std::min(D + 2 * S - (channel == 0 ? 256 : 254), 255);
        return true;
    default:
        return false;
    }
}

// Whether a mode takes the layer's alpha (true) or min(A_s, A_d) (false).
Q_ALWAYS_INLINE bool takesLayerAlpha(quint32 mode)
{
    return mode == XCFImageFormat::GIMP_LAYER_MODE_NORMAL_LEGACY
            || mode == XCFImageFormat::GIMP_LAYER_MODE_NORMAL
            || mode == XCFImageFormat::GIMP_LAYER_MODE_VIVID_LIGHT
            || mode == XCFImageFormat::GIMP_LAYER_MODE_LINEAR_LIGHT;
}

// The new colour of an RGB blend; false when the mode is not blended.
Q_ALWAYS_INLINE bool rgbRule(quint32 mode, QRgb layer, QRgb image, int &red, int &green, int &blue)
{
    switch (mode) {
    case XCFImageFormat::GIMP_LAYER_MODE_HSV_HUE_LEGACY:
    case XCFImageFormat::GIMP_LAYER_MODE_HSV_HUE:
    case XCFImageFormat::GIMP_LAYER_MODE_HSV_SATURATION_LEGACY:
    case XCFImageFormat::GIMP_LAYER_MODE_HSV_SATURATION:
    case XCFImageFormat::GIMP_LAYER_MODE_HSV_VALUE_LEGACY:
    case XCFImageFormat::GIMP_LAYER_MODE_HSV_VALUE: {
        // Only the channel the layer gives and the two the image keeps are worked out.
        const int sr = qRed(layer), sg = qGreen(layer), sb = qBlue(layer);
        const int dr = qRed(image), dg = qGreen(image), db = qBlue(image);
        if (mode == XCFImageFormat::GIMP_LAYER_MODE_HSV_HUE_LEGACY
            || mode == XCFImageFormat::GIMP_LAYER_MODE_HSV_HUE) {
            // A grey layer pixel has no hue to give: the image keeps its own,
            // rather than taking hue 0 (red).
            const bool grey = sr == sg && sg == sb;
            red = grey ? hsvHue(dr, dg, db) : hsvHue(sr, sg, sb);
            green = hsvSaturation(dr, dg, db);
            blue = hsvValue(dr, dg, db);
        } else if (mode == XCFImageFormat::GIMP_LAYER_MODE_HSV_SATURATION_LEGACY
                   || mode == XCFImageFormat::GIMP_LAYER_MODE_HSV_SATURATION) {
            red = hsvHue(dr, dg, db);
            green = hsvSaturation(sr, sg, sb);
            blue = hsvValue(dr, dg, db);
        } else {
            red = hsvHue(dr, dg, db);
            green = hsvSaturation(dr, dg, db);
            blue = hsvValue(sr, sg, sb);
        }
        hsvToRgb(red, green, blue);
        return true;
    }
    case XCFImageFormat::GIMP_LAYER_MODE_HSL_COLOR_LEGACY:
    case XCFImageFormat::GIMP_LAYER_MODE_HSL_COLOR: {
        int sh = qRed(layer), sl = qGreen(layer), ss = qBlue(layer);
        rgbToHls(sh, sl, ss);
        int dh = qRed(image), dl = qGreen(image), ds = qBlue(image);
        rgbToHls(dh, dl, ds);
        if (ss == 0) {
            red = green = blue = dl;
            return true;
        }
        const double l = dl;
        const double s = ss;
        const double m2 = l >= 128 ? (s + l - s * l / 255) / 255 : (s + 255) * l / 65025;
        const double m1 = l / 127.5 - m2;
        red = hlsValue(m1, m2, sh + 85);
        green = hlsValue(m1, m2, sh);
        blue = hlsValue(m1, m2, sh - 85);
        return true;
    }
    default:
        return channelRule(mode, qRed(layer), qRed(image), 0, red)
                && channelRule(mode, qGreen(layer), qGreen(image), 1, green)
                && channelRule(mode, qBlue(layer), qBlue(image), 2, blue);
    }
}

// The grey modes: the channel rules of the legacy modes 3 to 10, 15 to 21,
// overlay and their newer twins, and the normal modes.
bool grayRule(quint32 mode, int S, int D, int &N)
{
    const bool handled = (mode >= 3 && mode <= 10) || (mode >= 15 && mode <= 21) || mode == 23
            || (mode >= 30 && mode <= 36) || (mode >= 41 && mode <= 47) || mode == 0 || mode == 28;
    return handled && channelRule(mode, S, D, 1, N);
}

// One output channel of the common blend step.
inline int mixChannel(int N, int D, float ratio)
{
    const float s = float(N) * ratio + float(D) * (1.0f - ratio);
    return int(double(s) + 0.0001) & 0xFF;
}

struct Blender
{
    // Made on the caller's thread: the image's pixels are detached there
    // once, and bands of rows on other threads only write through `bits`.
    Blender(const XcfLayer &layer, QImage &image, int paletteShift)
        : layer(layer),
          image(image),
          bits(image.bits()),
          bytesPerLine(image.bytesPerLine()),
          format(image.format()),
          trueColor(image.depth() == 32),
          colorCount(image.colorCount()),
          opacity(int(layer.opacity)),
          paletteShift(paletteShift)
    {
    }

    uchar *line(qint64 y) const { return bits + y * bytesPerLine; }

    const XcfLayer &layer;
    const QImage &image;
    uchar *const bits;
    const qsizetype bytesPerLine;
    const QImage::Format format;
    const bool trueColor;
    const int colorCount;
    const int opacity;
    const int paletteShift; // image index of palette entry 0

    // Steps 1 to 3 of the common blend step: the layer's share of the new
    // pixel and the new alpha.
    Q_ALWAYS_INLINE void shares(int A, int Ad, int mask, float &ratio, int &newAlpha) const
    {
        int a = xcf::mulDiv255(A, opacity);
        if (mask >= 0)
            a = xcf::mulDiv255(mask, a);
        newAlpha = Ad + xcf::mulDiv255(a, 255 - Ad);
        ratio = newAlpha == 0 ? 1.0f : float(a) / float(newAlpha);
    }

    // Writes a colour as QImage::setPixel() does on this image.
    Q_ALWAYS_INLINE void store(uchar *line, int x, QRgb color) const
    {
        if (trueColor)
            xcf::storeColor(line, x, format, color);
        else
            xcf::storeIndex(line, x, image, color > 255 ? -1 : int(color));
    }

    Q_ALWAYS_INLINE QRgb load(const uchar *line, int x) const
    {
        if (trueColor)
            return xcf::loadColor(line, x, format);
        const int index = loadIndex(line, x);
        return index < colorCount ? image.color(index) : 0;
    }

    int loadIndex(const uchar *line, int x) const
    {
        if (image.format() == QImage::Format_MonoLSB)
            return (line[x >> 3] >> (x & 7)) & 1;
        if (image.depth() == 8)
            return line[x];
        return 0;
    }
};

enum class Result { Done, Stop };

// The mode is a parameter of its own so that each mode's row loop below
// is compiled with its rule folded in.
Q_ALWAYS_INLINE Result mergeRgbPixel(const Blender &b, quint32 mode, uchar *line, int x, QRgb src,
                                     int mask)
{
    const int As = qAlpha(src);
    if (As == 0)
        return Result::Done;
    const QRgb dst = b.load(line, x);
    int red = 0, green = 0, blue = 0;
    if (!rgbRule(mode, src, dst, red, green, blue))
        return Result::Stop;
    const int Ad = qAlpha(dst);
    const int A = takesLayerAlpha(mode) ? As : std::min(As, Ad);
    float ratio = 0;
    int newAlpha = 0;
    b.shares(A, Ad, mask, ratio, newAlpha);
    b.store(line, x,
            qRgba(mixChannel(red, qRed(dst), ratio), mixChannel(green, qGreen(dst), ratio),
                  mixChannel(blue, qBlue(dst), ratio), modeUsesNewAlpha(mode) ? newAlpha : Ad));
    return Result::Done;
}

using RgbRow = Result (*)(const Blender &b, uchar *line, int canvasX, const QRgb *src,
                          const uchar *mask, int count);

template<quint32 Mode>
Result mergeRgbRow(const Blender &b, uchar *line, int canvasX, const QRgb *src, const uchar *mask,
                   int count)
{
    for (int i = 0; i < count; ++i) {
        if (mergeRgbPixel(b, Mode, line, canvasX + i, src[i], mask ? mask[i] : -1) == Result::Stop)
            return Result::Stop;
    }
    return Result::Done;
}

template<std::size_t... Modes>
constexpr std::array<RgbRow, sizeof...(Modes)> rgbRows(std::index_sequence<Modes...>)
{
    return { { &mergeRgbRow<quint32(Modes)>... } };
}

// One row function per stored layer mode, 0 to 61.
constexpr auto rgbRowForMode =
        rgbRows(std::make_index_sequence<XCFImageFormat::GIMP_LAYER_MODE_COUNT>());

// The same blend for the usual case of an 8-bit RGBA tile over an RGBA8888
// or RGBX8888 output, both rows read and written as bytes in place, in two
// passes over up to one tile row: the mode's rule and the integer shares
// per pixel, then the common step's float mix. The layer's constants are
// held in locals, since byte stores may alias anything the compiler would
// otherwise have to reload.
struct RgbaShares
{
    alignas(16) qint32 red[XcfTileSide]; // N of each channel
    alignas(16) qint32 green[XcfTileSide];
    alignas(16) qint32 blue[XcfTileSide];
    alignas(16) qint32 alpha[XcfTileSide]; // the alpha byte to store
    alignas(16) qint32 share[XcfTileSide]; // a, or -1 where the pixel is left as it is
    alignas(16) qint32 total[XcfTileSide]; // the new alpha, 1 where the pixel is left
};

// The float mix of the common blend step for pixels first to last of `out`.
inline void mixRgbaPixels(uchar *out, const RgbaShares &shares, int first, int last)
{
    for (int i = first; i < last; ++i) {
        if (shares.share[i] < 0)
            continue;
        const int newAlpha = shares.total[i];
        const float ratio = newAlpha == 0 ? 1.0f : float(shares.share[i]) / float(newAlpha);
        uchar *p = out + qsizetype(i) * 4;
        p[0] = uchar(mixChannel(shares.red[i], p[0], ratio));
        p[1] = uchar(mixChannel(shares.green[i], p[1], ratio));
        p[2] = uchar(mixChannel(shares.blue[i], p[2], ratio));
        p[3] = uchar(shares.alpha[i]);
    }
}

#if defined(__SSE2__)
// mixChannel() on four lanes. The float sum is the scalar code's; for the
// sums from 0 to 257 that occur, int(double(sum) + 0.0001) is the integer
// part plus one where the fraction (exact in floats) is at least 0.9999,
// that is at least the float 0x3F7FF973, as checked for every float of
// that range.
Q_ALWAYS_INLINE __m128i mixLanes(__m128i n, __m128i d, __m128 ratio, __m128 rest)
{
    const __m128 mixed =
            _mm_add_ps(_mm_mul_ps(_mm_cvtepi32_ps(n), ratio), _mm_mul_ps(_mm_cvtepi32_ps(d), rest));
    const __m128i whole = _mm_cvttps_epi32(mixed);
    const __m128 fraction = _mm_sub_ps(mixed, _mm_cvtepi32_ps(whole));
    const __m128 nearlyOne = _mm_castsi128_ps(_mm_set1_epi32(0x3F7FF973));
    const __m128i carry = _mm_castps_si128(_mm_cmpge_ps(fraction, nearlyOne));
    return _mm_and_si128(_mm_sub_epi32(whole, carry), _mm_set1_epi32(0xFF));
}

// The float mix of four pixels of `out` (RGBA bytes in `destination`) with
// their shares, new colours and alpha bytes; lanes whose share is negative
// keep their pixel.
Q_ALWAYS_INLINE void mixFourPixels(uchar *out, __m128i destination, __m128i share, __m128i total,
                                   __m128i red, __m128i green, __m128i blue, __m128i alpha)
{
    const __m128i byteMask = _mm_set1_epi32(0xFF);
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 noAlpha = _mm_castsi128_ps(_mm_cmpeq_epi32(total, _mm_setzero_si128()));
    const __m128 quotient = _mm_div_ps(
            _mm_cvtepi32_ps(share),
            _mm_or_ps(_mm_and_ps(noAlpha, one), _mm_andnot_ps(noAlpha, _mm_cvtepi32_ps(total))));
    const __m128 ratio = _mm_or_ps(_mm_and_ps(noAlpha, one), _mm_andnot_ps(noAlpha, quotient));
    const __m128 rest = _mm_sub_ps(one, ratio);
    const __m128i mixedRed = mixLanes(red, _mm_and_si128(destination, byteMask), ratio, rest);
    const __m128i mixedGreen =
            mixLanes(green, _mm_and_si128(_mm_srli_epi32(destination, 8), byteMask), ratio, rest);
    const __m128i mixedBlue =
            mixLanes(blue, _mm_and_si128(_mm_srli_epi32(destination, 16), byteMask), ratio, rest);
    const __m128i mixed =
            _mm_or_si128(_mm_or_si128(mixedRed, _mm_slli_epi32(mixedGreen, 8)),
                         _mm_or_si128(_mm_slli_epi32(mixedBlue, 16), _mm_slli_epi32(alpha, 24)));
    const __m128i left = _mm_cmplt_epi32(share, _mm_setzero_si128());
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out),
                     _mm_or_si128(_mm_and_si128(left, destination), _mm_andnot_si128(left, mixed)));
}

// Four pixels at a time, the rest one by one.
inline void mixRgbaRow(uchar *out, const RgbaShares &shares, int count)
{
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        const auto lanes = [i](const qint32 *channel) {
            return _mm_load_si128(reinterpret_cast<const __m128i *>(channel + i));
        };
        uchar *p = out + qsizetype(i) * 4;
        mixFourPixels(p, _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), lanes(shares.share),
                      lanes(shares.total), lanes(shares.red), lanes(shares.green),
                      lanes(shares.blue), lanes(shares.alpha));
    }
    mixRgbaPixels(out, shares, i, count);
}
#else
inline void mixRgbaRow(uchar *out, const RgbaShares &shares, int count)
{
    mixRgbaPixels(out, shares, 0, count);
}
#endif

#if defined(__SSE2__)
// The channel modes that also have a rule on four 32-bit lanes below.
constexpr bool hasLaneRule(quint32 mode)
{
    switch (mode) {
    case XCFImageFormat::GIMP_LAYER_MODE_NORMAL_LEGACY:
    case XCFImageFormat::GIMP_LAYER_MODE_NORMAL:
    case XCFImageFormat::GIMP_LAYER_MODE_MULTIPLY_LEGACY:
    case XCFImageFormat::GIMP_LAYER_MODE_MULTIPLY:
    case XCFImageFormat::GIMP_LAYER_MODE_SCREEN_LEGACY:
    case XCFImageFormat::GIMP_LAYER_MODE_SCREEN:
    case XCFImageFormat::GIMP_LAYER_MODE_OVERLAY_LEGACY:
    case XCFImageFormat::GIMP_LAYER_MODE_OVERLAY:
    case XCFImageFormat::GIMP_LAYER_MODE_SUBTRACT_LEGACY:
    case XCFImageFormat::GIMP_LAYER_MODE_SUBTRACT:
    case XCFImageFormat::GIMP_LAYER_MODE_GRAIN_MERGE_LEGACY:
    case XCFImageFormat::GIMP_LAYER_MODE_GRAIN_MERGE:
        return true;
    default:
        return false;
    }
}

// xcf::mulDiv255() on lanes holding values from 0 to 32767 (the rules
// here use at most 510): such a lane is one 16-bit value above a zero
// half, so a multiply-add of 16-bit pairs gives the whole product.
Q_ALWAYS_INLINE __m128i mulDiv255Lanes(__m128i a, __m128i b)
{
    const __m128i t = _mm_add_epi32(_mm_madd_epi16(a, b), _mm_set1_epi32(128));
    return _mm_srli_epi32(_mm_add_epi32(t, _mm_srli_epi32(t, 8)), 8);
}

Q_ALWAYS_INLINE __m128i selectLanes(__m128i condition, __m128i ifTrue, __m128i ifFalse)
{
    return _mm_or_si128(_mm_and_si128(condition, ifTrue), _mm_andnot_si128(condition, ifFalse));
}

Q_ALWAYS_INLINE __m128i minLanes(__m128i a, __m128i b)
{
    return selectLanes(_mm_cmpgt_epi32(a, b), b, a);
}

// channelRule() of the modes of hasLaneRule() on four channel values.
template<quint32 Mode>
Q_ALWAYS_INLINE __m128i laneRule(__m128i S, __m128i D)
{
    const __m128i full = _mm_set1_epi32(255);
    switch (Mode) {
    case XCFImageFormat::GIMP_LAYER_MODE_MULTIPLY_LEGACY:
    case XCFImageFormat::GIMP_LAYER_MODE_MULTIPLY:
        return mulDiv255Lanes(D, S);
    case XCFImageFormat::GIMP_LAYER_MODE_SCREEN_LEGACY:
    case XCFImageFormat::GIMP_LAYER_MODE_SCREEN:
        return _mm_sub_epi32(full, mulDiv255Lanes(_mm_sub_epi32(full, S), _mm_sub_epi32(full, D)));
    case XCFImageFormat::GIMP_LAYER_MODE_OVERLAY_LEGACY:
    case XCFImageFormat::GIMP_LAYER_MODE_OVERLAY:
        return mulDiv255Lanes(
                D, _mm_add_epi32(D, mulDiv255Lanes(_mm_add_epi32(S, S), _mm_sub_epi32(full, D))));
    case XCFImageFormat::GIMP_LAYER_MODE_SUBTRACT_LEGACY:
    case XCFImageFormat::GIMP_LAYER_MODE_SUBTRACT:
        return _mm_andnot_si128(_mm_cmpgt_epi32(S, D), _mm_sub_epi32(D, S));
    case XCFImageFormat::GIMP_LAYER_MODE_GRAIN_MERGE_LEGACY:
    case XCFImageFormat::GIMP_LAYER_MODE_GRAIN_MERGE: {
        const __m128i sum = _mm_sub_epi32(_mm_add_epi32(S, D), _mm_set1_epi32(128));
        const __m128i positive = _mm_and_si128(sum, _mm_cmpgt_epi32(sum, _mm_setzero_si128()));
        return minLanes(positive, full);
    }
    default: // the normal modes
        return S;
    }
}

// Both passes of mergeRgbaBytesRow() on four pixels, in registers.
template<quint32 Mode, bool OpaqueOutput>
Q_ALWAYS_INLINE void blendFourPixels(const uchar *src, uchar *out, const uchar *mask, int opacity)
{
    const __m128i byteMask = _mm_set1_epi32(0xFF);
    const __m128i source = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src));
    const __m128i destination = _mm_loadu_si128(reinterpret_cast<const __m128i *>(out));
    const auto channel = [&byteMask](__m128i pixels, int shift) {
        return _mm_and_si128(_mm_srli_epi32(pixels, shift), byteMask);
    };
    const __m128i As = _mm_srli_epi32(source, 24);
    const __m128i Ad = _mm_srli_epi32(destination, 24);
    __m128i a =
            mulDiv255Lanes(takesLayerAlpha(Mode) ? As : minLanes(As, Ad), _mm_set1_epi32(opacity));
    if (mask) {
        const __m128i zero = _mm_setzero_si128();
        const __m128i bytes = _mm_cvtsi32_si128(int(qFromUnaligned<quint32>(mask)));
        a = mulDiv255Lanes(_mm_unpacklo_epi16(_mm_unpacklo_epi8(bytes, zero), zero), a);
    }
    const __m128i newAlpha =
            _mm_add_epi32(Ad, mulDiv255Lanes(a, _mm_sub_epi32(_mm_set1_epi32(255), Ad)));
    const __m128i left = _mm_cmpeq_epi32(As, _mm_setzero_si128());
    mixFourPixels(out, destination, _mm_or_si128(left, a),
                  selectLanes(left, _mm_set1_epi32(1), newAlpha),
                  laneRule<Mode>(channel(source, 0), channel(destination, 0)),
                  laneRule<Mode>(channel(source, 8), channel(destination, 8)),
                  laneRule<Mode>(channel(source, 16), channel(destination, 16)),
                  OpaqueOutput                     ? _mm_set1_epi32(255)
                          : modeUsesNewAlpha(Mode) ? newAlpha
                                                   : Ad);
}
#endif

template<quint32 Mode, bool OpaqueOutput>
Result mergeRgbaBytesRow(const Blender &b, uchar *out, const uchar *src, const uchar *mask,
                         int count)
{
    const int opacity = b.opacity;
    RgbaShares shares;
    for (int start = 0; start < count; start += XcfTileSide) {
        const int chunk = std::min(count - start, XcfTileSide);
        const uchar *s = src + qsizetype(start) * 4;
        uchar *d = out + qsizetype(start) * 4;
        int first = 0;
#if defined(__SSE2__)
        if (hasLaneRule(Mode)) {
            for (; first + 4 <= chunk; first += 4, s += 16, d += 16)
                blendFourPixels<Mode, OpaqueOutput>(s, d, mask ? mask + start + first : nullptr,
                                                    opacity);
        }
#endif
        for (int i = first; i < chunk; ++i, s += 4, d += 4) {
            const int As = s[3];
            if (As == 0) {
                shares.share[i] = -1;
                shares.total[i] = 1;
                continue;
            }
            const int Ad = d[3];
            int red = 0, green = 0, blue = 0;
            if (!rgbRule(Mode, qRgba(s[0], s[1], s[2], As), qRgba(d[0], d[1], d[2], Ad), red, green,
                         blue))
                return Result::Stop;
            int a = xcf::mulDiv255(takesLayerAlpha(Mode) ? As : std::min(As, Ad), opacity);
            if (mask)
                a = xcf::mulDiv255(mask[start + i], a);
            const int newAlpha = Ad + xcf::mulDiv255(a, 255 - Ad);
            const int storedAlpha = OpaqueOutput ? 255 : modeUsesNewAlpha(Mode) ? newAlpha : Ad;
            shares.share[i] = a;
            shares.total[i] = newAlpha;
            shares.red[i] = red;
            shares.green[i] = green;
            shares.blue[i] = blue;
            shares.alpha[i] = storedAlpha;
        }
        // Pixels blended four at a time are written already.
        if (first == 0)
            mixRgbaRow(out + qsizetype(start) * 4, shares, chunk);
        else
            mixRgbaPixels(out + qsizetype(start) * 4, shares, first, chunk);
    }
    return Result::Done;
}

using RgbaBytesRow = Result (*)(const Blender &b, uchar *out, const uchar *src, const uchar *mask,
                                int count);

template<bool OpaqueOutput, std::size_t... Modes>
constexpr std::array<RgbaBytesRow, sizeof...(Modes)> rgbaBytesRows(std::index_sequence<Modes...>)
{
    return { { &mergeRgbaBytesRow<quint32(Modes), OpaqueOutput>... } };
}

// Per stored layer mode, over an RGBA8888 and over an RGBX8888 output.
constexpr std::array<decltype(rgbaBytesRows<false>(
                             std::make_index_sequence<XCFImageFormat::GIMP_LAYER_MODE_COUNT>())),
                     2>
        rgbaBytesRowForMode = {
            rgbaBytesRows<false>(std::make_index_sequence<XCFImageFormat::GIMP_LAYER_MODE_COUNT>()),
            rgbaBytesRows<true>(std::make_index_sequence<XCFImageFormat::GIMP_LAYER_MODE_COUNT>())
        };

bool isRgbaBytes(QImage::Format format)
{
    return format == QImage::Format_RGBA8888 || format == QImage::Format_RGBX8888;
}

Result mergeGrayPixel(const Blender &b, uchar *line, int x, int index)
{
    xcf::storeIndex(line, x, b.image, index);
    return Result::Done;
}

Result mergeGrayToRgbPixel(const Blender &b, uchar *line, int x, QRgb src)
{
    b.store(line, x, qRgba(qRed(src), qGreen(src), qBlue(src), int(b.layer.opacity)));
    return Result::Done;
}

Result mergeGrayAlphaPixel(const Blender &b, uchar *line, int x, QRgb src, int As, int mask)
{
    if (As == 0)
        return Result::Done;
    const int S = qGray(src);
    const int D = b.loadIndex(line, x);
    int N = 0;
    if (!grayRule(b.layer.mode, S, D, N))
        return Result::Stop;
    int a = xcf::mulDiv255(As, int(b.layer.opacity));
    if (mask >= 0)
        a = xcf::mulDiv255(mask, a);
    const float f = float(a) / 255.0f;
    const float s = float(N) * f + float(D) * (1.0f - f);
    xcf::storeIndex(line, x, b.image, int(double(s) + 0.0001) & 0xFF);
    return Result::Done;
}

Result mergeGrayAlphaToRgbPixel(const Blender &b, uchar *line, int x, QRgb src, int As, int mask)
{
    if (As == 0)
        return Result::Done;
    const QRgb dst = b.load(line, x);
    const int S = qGray(src);
    const int D = qGray(dst);
    int N = 0;
    if (!grayRule(b.layer.mode, S, D, N))
        return Result::Stop;
    const int Ad = qAlpha(dst);
    const int A = takesLayerAlpha(b.layer.mode) ? As : std::min(As, Ad);
    float ratio = 0;
    int newAlpha = 0;
    b.shares(A, Ad, mask, ratio, newAlpha);
    const int v = mixChannel(N, D, ratio);
    b.store(line, x, qRgba(v, v, v, modeUsesNewAlpha(b.layer.mode) ? newAlpha : Ad));
    return Result::Done;
}

int indexedAlpha(const XcfLayer &layer, int alpha, int mask)
{
    int a = xcf::mulDiv255(alpha, int(layer.opacity));
    if (mask >= 0)
        a = xcf::mulDiv255(mask, a);
    return a;
}

// An indexed layer without alpha covers every pixel, unless an applied
// mask leaves the pixel's alpha (as for an opaque indexed-alpha pixel)
// below half.
Result mergeIndexedPixel(const Blender &b, uchar *line, int x, int index, int mask)
{
    if (mask < 0 || indexedAlpha(b.layer, 255, mask) >= 128)
        xcf::storeIndex(line, x, b.image, index + b.paletteShift);
    return Result::Done;
}

Result mergeIndexedAlphaPixel(const Blender &b, uchar *line, int x, int index, int alpha, int mask)
{
    if (indexedAlpha(b.layer, alpha, mask) >= 128)
        xcf::storeIndex(line, x, b.image, index + b.paletteShift);
    return Result::Done;
}

Result mergeIndexedAlphaToRgbPixel(const Blender &b, uchar *line, int x, QRgb src, int alpha,
                                   int mask)
{
    const int a = indexedAlpha(b.layer, alpha, mask) >= 128 ? 255 : 0;
    b.store(line, x, qRgba(qRed(src), qGreen(src), qBlue(src), a));
    return Result::Done;
}

enum class BlendFunction {
    Rgb,
    Gray,
    GrayToRgb,
    GrayAlpha,
    GrayAlphaToRgb,
    Indexed,
    IndexedAlpha,
    IndexedAlphaToRgb,
};

bool needsColors(BlendFunction function)
{
    return function == BlendFunction::Rgb || function == BlendFunction::GrayToRgb
            || function == BlendFunction::GrayAlpha || function == BlendFunction::GrayAlphaToRgb
            || function == BlendFunction::IndexedAlphaToRgb;
}

// Blends the visible part of one tile row; Stop when the mode is not blended.
Result mergeTileRow(const Blender &b, BlendFunction function, const QImage &tile,
                    const QImage *alphaTile, const QImage *maskTile, const xcf::TileSpan &span,
                    int y, std::vector<QRgb> &colors)
{
    uchar *line = b.line(span.originY + y);
    const uchar *index = tile.constScanLine(y);
    const uchar *alpha = alphaTile ? alphaTile->constScanLine(y) : nullptr;
    const uchar *mask = maskTile ? maskTile->constScanLine(y) : nullptr;
    const int count = span.x1 - span.x0;
    if (function == BlendFunction::Rgb && isRgbaBytes(tile.format()) && isRgbaBytes(b.format)) {
        const int canvasX = int(span.originX + span.x0);
        return rgbaBytesRowForMode[b.format == QImage::Format_RGBX8888][b.layer.mode](
                b, line + qsizetype(canvasX) * 4, index + span.x0 * 4,
                mask ? mask + span.x0 : nullptr, count);
    }
    if (needsColors(function))
        xcf::fetchTileRow(tile, y, span.x0, count, colors.data());
    if (function == BlendFunction::Rgb) {
        return rgbRowForMode[b.layer.mode](b, line, int(span.originX + span.x0), colors.data(),
                                           mask ? mask + span.x0 : nullptr, count);
    }
    for (int i = 0; i < count; ++i) {
        const int x = span.x0 + i;
        const int canvasX = int(span.originX + x);
        const int m = mask ? mask[x] : -1;
        const QRgb src = colors[size_t(i)];
        Result result = Result::Done;
        switch (function) {
        case BlendFunction::Rgb:
            break;
        case BlendFunction::Gray:
            result = mergeGrayPixel(b, line, canvasX, index[x]);
            break;
        case BlendFunction::GrayToRgb:
            result = mergeGrayToRgbPixel(b, line, canvasX, src);
            break;
        case BlendFunction::GrayAlpha:
            result = mergeGrayAlphaPixel(b, line, canvasX, src, alpha[x], m);
            break;
        case BlendFunction::GrayAlphaToRgb:
            result = mergeGrayAlphaToRgbPixel(b, line, canvasX, src, alpha[x], m);
            break;
        case BlendFunction::Indexed:
            result = mergeIndexedPixel(b, line, canvasX, index[x], m);
            break;
        case BlendFunction::IndexedAlpha:
            result = mergeIndexedAlphaPixel(b, line, canvasX, index[x], alpha[x], m);
            break;
        case BlendFunction::IndexedAlphaToRgb:
            result = mergeIndexedAlphaToRgbPixel(b, line, canvasX, src, alpha[x], m);
            break;
        }
        if (result == Result::Stop)
            return Result::Stop;
    }
    return Result::Done;
}

void logSpacesAndModes(XcfLayer &layer)
{
    if (layer.blendSpace != XCFImageFormat::RgbLinearSpace) {
        if (layer.blendSpace == XCFImageFormat::AutoColorSpace) {
            qCDebug(LOG_XCFPLUGIN) << "Auto blend space, defaulting to RgbLinearSpace (same as "
                                      "Gimp when writing this)";
            layer.blendSpace = XCFImageFormat::RgbLinearSpace;
        } else {
            qCDebug(LOG_XCFPLUGIN) << "Unimplemented blend color space"
                                   << XCFImageFormat::GimpColorSpace(layer.blendSpace);
        }
        qCDebug(LOG_XCFPLUGIN) << "Blend color space"
                               << XCFImageFormat::GimpColorSpace(layer.blendSpace);
    }
    if (layer.compositeSpace == XCFImageFormat::AutoColorSpace) {
        qCDebug(LOG_XCFPLUGIN) << "Auto composite space, defaulting to RgbLinearSpace (same as "
                                  "Gimp when writing this)";
        layer.compositeSpace = XCFImageFormat::RgbLinearSpace;
    } else if (layer.compositeSpace != XCFImageFormat::RgbLinearSpace) {
        qCDebug(LOG_XCFPLUGIN) << "Unimplemented composite color space"
                               << XCFImageFormat::GimpColorSpace(layer.compositeSpace);
    }
    if (layer.compositeMode != XCFImageFormat::CompositeUnion)
        qCDebug(LOG_XCFPLUGIN) << "Unhandled composite mode"
                               << XCFImageFormat::GimpCompositeMode(layer.compositeMode);
}

} // namespace

void XCFImageFormat::compositeLayer(XcfDocument &document)
{
    if (document.gimpCompositing) {
        xcf::compositeOnCanvas(document);
        return;
    }
    XcfLayer &layer = document.layer;
    QImage &image = document.image;
    // A mode that cannot be drawn changes no pixel, whichever window meets
    // it first; the message waits for the layer's last window.
    if (layer.opacity == 0 || layer.unhandledMode)
        return;
    if (layer.firstWindow)
        logSpacesAndModes(layer);
    if (layer.type < RGB_GIMAGE || layer.type > INDEXEDA_GIMAGE)
        return;

    const bool lowDepth = image.depth() <= 8;
    BlendFunction function = BlendFunction::Rgb;
    switch (layer.type) {
    case GRAY_GIMAGE:
        function =
                layer.opacity == 255 && lowDepth ? BlendFunction::Gray : BlendFunction::GrayToRgb;
        break;
    case GRAYA_GIMAGE:
        function = lowDepth ? BlendFunction::GrayAlpha : BlendFunction::GrayAlphaToRgb;
        break;
    case INDEXED_GIMAGE:
        function = BlendFunction::Indexed;
        break;
    case INDEXEDA_GIMAGE:
        function = lowDepth ? BlendFunction::IndexedAlpha : BlendFunction::IndexedAlphaToRgb;
        break;
    default: {
        QPainter::CompositionMode composition = QPainter::CompositionMode_SourceOver;
        const bool painterKnowsMode = painterMode(layer.mode, composition);
        if (!painterKnowsMode && layer.mode != GIMP_LAYER_MODE_DISSOLVE && layer.firstWindow)
            qCDebug(LOG_XCFPLUGIN) << "No QPainter equivalent to" << LayerModeType(layer.mode);
        if (painterKnowsMode && layer.applyMask != 1) {
            xcf::paintTiles(layer, image, composition, [&layer] {
                if (layer.firstWindow)
                    qCDebug(LOG_XCFPLUGIN)
                            << "Using QPainter for mode" << LayerModeType(layer.mode);
            });
            return;
        }
        break;
    }
    }

    if (layer.mode == GIMP_LAYER_MODE_DISSOLVE)
        xcf::dissolveTiles(layer);
    const Blender blender(layer, image, document.paletteShift);
    const bool hasAlphaTiles = layer.type == GRAYA_GIMAGE || layer.type == INDEXEDA_GIMAGE;
    // Pixels are blended each on its own, so bands of rows may be blended
    // in any order. A mode that is not blended stops at the first pixel
    // that is not transparent, before any pixel has changed, in every band.
    const XcfLayer &tiles = layer;
    const bool stopped = xcf::forEachBand(layer, image, [&](int top, int bottom) {
        std::vector<QRgb> colors(XcfTileSide, 0);
        return xcf::forEachTileInBand(
                tiles, image, top, bottom,
                [&](quint32 r, quint32 c, const QImage &tile, const xcf::TileSpan &span) {
                    const QImage *alphaTile = hasAlphaTiles ? &tiles.alphaTile(r, c) : nullptr;
                    const QImage *mask = xcf::maskTile(tiles, r, c);
                    for (int y = span.y0; y < span.y1; ++y) {
                        if (mergeTileRow(blender, function, tile, alphaTile, mask, span, y, colors)
                            == Result::Stop)
                            return true;
                    }
                    return false;
                });
    });
    if (stopped)
        layer.unhandledMode = true;
}
