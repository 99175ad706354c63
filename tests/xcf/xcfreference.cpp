/*
 * Blends one layer onto an image, pixel by pixel, and keeps no state between calls.
 * compositeReference() hands unmasked colour layers to QPainter when painterComposition() knows
 * the mode. Other layers go through a loop that asks rgbN() or channel() for the blended value N,
 * works out a weight from layer alpha, opacity and mask, and lets mix() combine N with the image.
 * Rounding, truncation and float width are part of the result, so an algebraically equal rewrite
 * can still change output bytes.
 */
#include "xcfreference.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

namespace xcftest {

// Adding 128 rounds, and folding t >> 8 back in turns a division by 256 into one by 255. For 255
// and 128, t is 32768 and the result (32768 + 128) >> 8 = 128.
int referenceMulDiv255(int a, int b)
{
    const int t = a * b + 128;
    return (t + (t >> 8)) >> 8;
}

namespace {

int mul(int a, int b)
{
    return referenceMulDiv255(a, b);
}

// Paired mode numbers share one composition. On false, `composition` is left unset and the caller
// falls back to the per-pixel formulas. Mode 52 is known only here: channel() has no rule for it,
// so a masked layer in that mode changes nothing.
bool painterComposition(int mode, QPainter::CompositionMode &composition)
{
    switch (mode) {
    case 0:
    case 28:
        composition = QPainter::CompositionMode_SourceOver;
        return true;
    case 3:
    case 30:
        composition = QPainter::CompositionMode_Multiply;
        return true;
    case 4:
    case 31:
        composition = QPainter::CompositionMode_Screen;
        return true;
    case 5:
    case 23:
        composition = QPainter::CompositionMode_Overlay;
        return true;
    case 6:
    case 32:
        composition = QPainter::CompositionMode_Difference;
        return true;
    case 7:
    case 33:
        composition = QPainter::CompositionMode_Plus;
        return true;
    case 9:
    case 35:
        composition = QPainter::CompositionMode_Darken;
        return true;
    case 10:
    case 36:
        composition = QPainter::CompositionMode_Lighten;
        return true;
    case 16:
    case 42:
        composition = QPainter::CompositionMode_ColorDodge;
        return true;
    case 17:
    case 43:
        composition = QPainter::CompositionMode_ColorBurn;
        return true;
    case 18:
    case 44:
        composition = QPainter::CompositionMode_HardLight;
        return true;
    case 19:
    case 45:
        composition = QPainter::CompositionMode_SoftLight;
        return true;
    case 52:
        composition = QPainter::CompositionMode_Exclusion;
        return true;
    default:
        return false;
    }
}

// Works in place: r, g and b come back as hue, saturation and value, each 0 to 255 and truncated.
// A sixth of the hue circle is 42.5, so pure green gives 2 * 42.5 = 85. Greys get hue 0 and
// saturation 0.
void toHsv(int &r, int &g, int &b)
{
    const int mx = std::max({ r, g, b });
    const int mn = std::min({ r, g, b });
    double h = 0, s = 0;
    if (mx != 0) {
        const int delta = mx - mn;
        s = delta * 255.0 / mx;
        if (s != 0) {
            h = r == mx       ? (g - b) / double(delta)
                    : g == mx ? 2 + (b - r) / double(delta)
                              : 4 + (r - g) / double(delta);
            h *= 42.5;
            if (h < 0)
                h += 255;
            if (h > 255)
                h -= 255;
        }
    }
    const int v = mx;
    r = int(h);
    g = int(s);
    b = v;
}

// Inverse of toHsv(), also in place. Hue 85 with full saturation and value gives x = 2, f = 0 and
// row 2 of the table, which is pure green again.
void fromHsv(int &h, int &s, int &v)
{
    if (s == 0) {
        h = s = v;
        return;
    }
    const double x = h * 6.0 / 255.0;
    const int i = int(x);
    // Keeps the index inside the six rows: a hue of 255 would give i = 6.
    if (i > 5)
        return;
    const double sv = s / 255.0, vv = v / 255.0, f = x - i;
    const double p = (1 - sv) * vv, q = (1 - sv * f) * vv, t = (1 - (1 - f) * sv) * vv;
    const double table[6][3] = { { vv, t, p }, { q, vv, p }, { p, vv, t },
                                 { p, q, vv }, { t, p, vv }, { vv, p, q } };
    h = int(table[i][0] * 255);
    s = int(table[i][1] * 255);
    v = int(table[i][2] * 255);
}

// The results come back in the order hue, lightness, saturation, so the caller finds saturation in
// the third argument.
void toHls(int &r, int &g, int &b)
{
    const int mx = std::max({ r, g, b });
    const int mn = std::min({ r, g, b });
    const double l = (mx + mn) / 2.0;
    double h = 0, s = 0;
    if (mx != mn) {
        const int delta = mx - mn;
        // Neither divisor can be zero, because mx and mn differ here. For 200, 100, 100 the
        // lightness is 150 and the saturation 100 * 255 / 211, truncated to 120.
        s = l < 128 ? delta * 255.0 / (mx + mn) : delta * 255.0 / (511 - mx - mn);
        h = r == mx       ? (g - b) / double(delta)
                : g == mx ? 2 + (b - r) / double(delta)
                          : 4 + (r - g) / double(delta);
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

// A channel follows a trapezoid around the hue circle: up from m1 to m2 until 42.5, level until
// 127.5, down to m1 at 170, then flat. The hue is wrapped first, since callers shift it by 85
// either way.
int hlsChannel(double m1, double m2, double hue)
{
    if (hue > 255)
        hue -= 255;
    else if (hue < 0)
        hue += 255;
    double value;
    if (hue < 42.5)
        value = m1 + (m2 - m1) * hue / 42.5;
    else if (hue < 127.5)
        value = m2;
    else if (hue < 170)
        value = m1 + (m2 - m1) * (170 - hue) / 42.5;
    else
        value = m1;
    return int(value * 255);
}

// N of one channel (red is channel 0); -1 when the mode has no channel rule.
int channel(int mode, int S, int D, int c)
{
    switch (mode) {
    case 0:
    case 28:
        return S;
    case 3:
    case 30:
        return mul(D, S);
    case 4:
    case 31:
        return 255 - mul(255 - S, 255 - D);
    case 5:
    case 23:
        return mul(D, D + mul(2 * S, 255 - D));
    case 6:
    case 32:
        return std::abs(S - D);
    case 7:
    case 33:
        return std::min(S + D, 255);
    case 8:
    case 34:
        return D >= S ? D - S : 0;
    case 9:
    case 35:
        return std::min(S, D);
    case 10:
    case 36:
        return std::max(S, D);
    case 15:
    case 41:
        // The + 1 avoids a zero divisor and the cap keeps a byte: D = 100 gives 128 for S = 199,
        // but 501, capped to 255, for S = 50.
        return std::min(D * 256 / (S + 1), 255);
    case 16:
    case 42:
        return std::min(D * 256 / (256 - S), 255);
    case 17:
    case 43:
        return 255 - std::min((255 - D) * 256 / (S + 1), 255);
    case 18:
    case 44:
        return S <= 128 ? std::min((S * D) >> 7, 255) : 255 - (((511 - 2 * S) * (255 - D)) >> 8);
    case 19:
    case 45:
        // Mixes the multiply and screen results, weighted by the image value D: dark pixels lean
        // to multiply, bright ones to screen.
        return mul(D, 255 - mul(255 - S, 255 - D)) + mul(255 - D, mul(D, S));
    case 20:
    case 46:
        // Clamping before the bias keeps the sum in 0 to 255; equal values give the neutral 128.
        return std::clamp(D - S, -128, 127) + 128;
    case 21:
    case 47:
        return std::clamp(S + D - 128, 0, 255);
    case 48: {
        const float s = float(S / 255.0), d = float(D / 255.0);
        float r = 0;
        // The bounds also rule out zero divisors: at S = 0 and S = 255 neither branch runs and r
        // stays 0.
        if (s <= 0.5f && s > 0)
            r = 1 - (1 - d) / (2 * s);
        if (s > 0.5f && s < 1)
            r = d / (2 * (1 - s));
        return int(std::clamp(r * 255, 0.0f, 255.0f));
    }
    case 50:
        if (S <= 128)
            return std::clamp(D + 2 * S - 255, 0, 255);
        // The constant depends on the channel: S = 200 over D = 0 gives 144 for red but 146 for
        // green and blue.
        return std::min(D + 2 * S - (c == 0 ? 256 : 254), 255);
    default:
        return -1;
    }
}

bool layerAlphaMode(int mode)
{
    return mode == 0 || mode == 28 || mode == 48 || mode == 50;
}

// Modes 48 and 50 are in layerAlphaMode() but not here: the layer's own alpha weighs their colour,
// while the image keeps its alpha.
bool newAlphaMode(int mode)
{
    return mode == 0 || mode == 1 || mode == 2 || mode == 28;
}

// N for an RGB pixel; false when the mode is not blended.
bool rgbN(int mode, QRgb s, QRgb d, int n[3])
{
    // These modes treat the pixel as a whole, so they cannot go through channel(). The a values
    // hold the layer's pixel, the b values the image's.
    if ((mode >= 11 && mode <= 14) || (mode >= 37 && mode <= 40)) {
        const bool hsl = mode == 13 || mode == 39;
        int a0 = qRed(s), a1 = qGreen(s), a2 = qBlue(s);
        int b0 = qRed(d), b1 = qGreen(d), b2 = qBlue(d);
        if (hsl) {
            toHls(a0, a1, a2);
            toHls(b0, b1, b2);
            if (a2 == 0) {
                n[0] = n[1] = n[2] = b1;
                return true;
            }
            const double l = b1, sat = a2;
            // m1 + m2 equals 2 * l / 255, which keeps the image's lightness. With l = 100 and sat
            // = 255, m2 is about 0.784 and m1 about 0.
            const double m2 = l >= 128 ? (sat + l - sat * l / 255) / 255 : (sat + 255) * l / 65025;
            const double m1 = l / 127.5 - m2;
            n[0] = hlsChannel(m1, m2, a0 + 85);
            n[1] = hlsChannel(m1, m2, a0);
            n[2] = hlsChannel(m1, m2, a0 - 85);
            return true;
        }
        toHsv(a0, a1, a2);
        toHsv(b0, b1, b2);
        // One component moves from layer to image: hue, saturation or value. A grey image pixel
        // has hue 0, so taking over a layer's saturation tints it red.
        if (mode == 11 || mode == 37) {
            if (a1 != 0) // a grey layer pixel leaves the hue alone
                b0 = a0;
        } else if (mode == 12 || mode == 38)
            b1 = a1;
        else
            b2 = a2;
        fromHsv(b0, b1, b2);
        n[0] = b0;
        n[1] = b1;
        n[2] = b2;
        return true;
    }
    for (int c = 0; c < 3; ++c) {
        const int shift = 16 - 8 * c;
        n[c] = channel(mode, int((s >> shift) & 0xFF), int((d >> shift) & 0xFF), c);
        if (n[c] < 0)
            return false;
    }
    return true;
}

// Modes 48 and 50 have a channel rule but are refused for grey layers, so this test must come
// before channel().
bool grayMode(int mode)
{
    return (mode >= 3 && mode <= 10) || (mode >= 15 && mode <= 21) || mode == 23
            || (mode >= 30 && mode <= 36) || (mode >= 41 && mode <= 47) || mode == 0 || mode == 28;
}

// The sum is made in float, then widened; 0.0001 lifts results just under a whole number before
// truncation, so 99.99999 becomes 100.
int mix(int n, int d, float ratio)
{
    return int(double(float(n) * ratio + float(d) * (1.0f - ratio)) + 0.0001) & 0xFF;
}

} // namespace

// A mode without a rule ends the call at the first visible pixel. Since that depends on the mode
// alone, no pixel has been changed by then.
void compositeReference(QImage &image, const ReferenceLayer &layer)
{
    if (layer.opacity == 0)
        return;
    const bool colour = layer.type == 0 || layer.type == 1;
    QPainter::CompositionMode composition;
    if (colour && layer.mask.isNull() && painterComposition(layer.mode, composition)) {
        QPainter painter(&image);
        painter.setOpacity(layer.opacity / 255.0);
        painter.setCompositionMode(composition);
        // Tile by tile, as the layer is stored: QPainter's blend of a
        // span's last pixels may round differently from its middle.
        for (int y = 0; y < layer.pixels.height(); y += 64) {
            for (int x = 0; x < layer.pixels.width(); x += 64)
                painter.drawImage(QPointF(layer.offset + QPoint(x, y)),
                                  layer.pixels.copy(x, y, std::min(64, layer.pixels.width() - x),
                                                    std::min(64, layer.pixels.height() - y)));
        }
        return;
    }
    // An 8-bit image holds grey values as indices, so setPixel() takes an index there and a colour
    // otherwise.
    const bool grayImage = image.depth() <= 8;
    for (int y = 0; y < layer.pixels.height(); ++y) {
        for (int x = 0; x < layer.pixels.width(); ++x) {
            const int cx = x + layer.offset.x();
            const int cy = y + layer.offset.y();
            if (cx < 0 || cy < 0 || cx >= image.width() || cy >= image.height())
                continue;
            // -1 stands for no mask, because 0 is a real mask value that hides the pixel.
            const int m = layer.mask.isNull() ? -1 : layer.mask.pixelIndex(x, y);
            const QRgb s = layer.pixels.pixel(x, y);
            // These pixels replace the image's instead of blending; mode and mask play no part.
            if (layer.type == 2) {
                if (layer.opacity == 255 && grayImage)
                    image.setPixel(cx, cy, uint(layer.pixels.pixelIndex(x, y)));
                else
                    image.setPixel(cx, cy, qRgba(qRed(s), qGreen(s), qBlue(s), layer.opacity));
                continue;
            }
            const int as = colour ? qAlpha(s) : layer.alpha.pixelIndex(x, y);
            if (as == 0)
                continue;
            if (!colour && grayImage) {
                int n = 0;
                const int d = image.pixelIndex(cx, cy);
                if (!grayMode(layer.mode) || (n = channel(layer.mode, qGray(s), d, 1)) < 0)
                    return;
                int a = mul(as, layer.opacity);
                if (m >= 0)
                    a = mul(m, a);
                const float f = float(a) / 255.0f;
                image.setPixel(
                        cx, cy,
                        uint(int(double(float(n) * f + float(d) * (1.0f - f)) + 0.0001) & 0xFF));
                continue;
            }
            const QRgb d = image.pixel(cx, cy);
            int n[3] = { 0, 0, 0 };
            if (colour) {
                if (!rgbN(layer.mode, s, d, n))
                    return;
            } else {
                if (!grayMode(layer.mode)
                    || (n[0] = channel(layer.mode, qGray(s), qGray(d), 1)) < 0)
                    return;
            }
            const int ad = qAlpha(d);
            // Other modes are limited by the image's alpha, so a fully transparent image pixel
            // stays transparent.
            const int alpha = layerAlphaMode(layer.mode) ? as : std::min(as, ad);
            // The order matters because each product is rounded: alpha 1 with opacity and mask 128
            // gives 1, but multiplying opacity by mask first would give 0.
            int a = mul(alpha, layer.opacity);
            if (m >= 0)
                a = mul(m, a);
            // With ad and a both 128, newAlpha is 128 + 64 = 192 and the ratio 2/3, so N = 255
            // over 0 becomes 170. newAlpha is never below a, which keeps the ratio within 0 to 1.
            const int newAlpha = ad + mul(a, 255 - ad);
            const float ratio = newAlpha == 0 ? 1.0f : float(a) / float(newAlpha);
            const int outAlpha = newAlphaMode(layer.mode) ? newAlpha : ad;
            if (colour) {
                image.setPixel(cx, cy,
                               qRgba(mix(n[0], qRed(d), ratio), mix(n[1], qGreen(d), ratio),
                                     mix(n[2], qBlue(d), ratio), outAlpha));
            } else {
                const int v = mix(n[0], qGray(d), ratio);
                image.setPixel(cx, cy, qRgba(v, v, v, outAlpha));
            }
        }
    }
}

} // namespace xcftest
