// GIMP's layer-mode operation, one pixel at a time in double precision with
// the exact sRGB curve, from GIMP's description of its compositing: the
// truth the reader's float compositing is held to (within rounding).

#include "xcfreference.h"

#include <algorithm>
#include <cmath>

namespace xcftest {

namespace {

// Blends one layer into a canvas pixel by pixel, with linear-light RGB as the meeting point of all
// the steps. For each covered pixel both colours go from linear into the composite space, blend
// modes that need it move copies on to the blend space and back, the result is mixed by alpha, and
// the backdrop returns to linear before it is stored. defaultsOf() picks the spaces and the
// composite mode from the layer's mode number. Modes up to 21, apart from 0, take a separate
// legacy path that leaves the backdrop's alpha alone. The two canvas functions wrap this sequence
// when results must stay in float between layers.
enum Space { Linear = 1, Curve = 2, Lab = 3 };
enum CompositeMode { Union = 1, ClipToBackdrop = 2, ClipToLayer = 3, Intersection = 4 };

// Negative input falls into the straight segment, so pow() is not handed a negative base and
// unclamped values between layers cannot turn into NaN here. encode() has the same property.
double decode(double v)
{
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

double encode(double v)
{
    return v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
}

// Linear RGB to XYZ, one row each for X, Y and Z. The middle row also supplies the weights in
// luminance(), so a change here has to be made there too.
const double Matrix[3][3] = { { 0.4360348, 0.3851167, 0.1430514 },
                              { 0.2224879, 0.7169038, 0.0606083 },
                              { 0.0139159, 0.0970605, 0.7139290 } };
// The sums of the matrix rows, for example 0.4360348 + 0.3851167 + 0.1430514 = 0.9642029. RGB (1,
// 1, 1) therefore becomes exactly L = 100, a = b = 0 up to rounding, and greys carry no chroma.
const double White[3] = { 0.9642029, 1.0, 0.8249054 };

// The two pieces meet at t = 216/24389: the cube root gives 6/29, and the line gives (8 + 16) /
// 116, which is the same 0.2069. Small and negative t use the line.
double labF(double t)
{
    return t > 216.0 / 24389.0 ? std::cbrt(t) : (24389.0 / 27.0 * t + 16.0) / 116.0;
}

// Tests the cube of f against the threshold of labF(), so each value returns through the piece it
// came from.
double labFInverse(double f)
{
    return f * f * f > 216.0 / 24389.0 ? f * f * f : (116.0 * f - 16.0) / (24389.0 / 27.0);
}

// Solves m * x = b. The determinant of m must not be zero, and x must not overlap b or m, because
// x is filled while they are still being read.
void solve3(const double m[3][3], const double b[3], double x[3])
{
    // Cramer's rule.
    const auto det = [](const double a[3][3]) {
        return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1])
                - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0])
                + a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    };
    const double d = det(m);
    for (int c = 0; c < 3; ++c) {
        // The matrix with column c replaced by b; its determinant over that of m is unknown c.
        double t[3][3];
        for (int r = 0; r < 3; ++r)
            for (int k = 0; k < 3; ++k)
                t[r][k] = k == c ? b[r] : m[r][k];
        x[c] = det(t) / d;
    }
}

// Linear light to and from a space.
void into(int space, double *c)
{
    if (space == Curve) {
        for (int i = 0; i < 3; ++i)
            c[i] = encode(c[i]);
    } else if (space == Lab) {
        // All three values are computed before c is overwritten, since each one needs the full RGB
        // triple. A fourth element, the alpha, is left untouched in both directions.
        double f[3];
        for (int r = 0; r < 3; ++r)
            f[r] = labF((Matrix[r][0] * c[0] + Matrix[r][1] * c[1] + Matrix[r][2] * c[2])
                        / White[r]);
        c[0] = 116 * f[1] - 16;
        c[1] = 500 * (f[0] - f[1]);
        c[2] = 200 * (f[1] - f[2]);
    }
}

void outOf(int space, double *c)
{
    if (space == Curve) {
        for (int i = 0; i < 3; ++i)
            c[i] = decode(c[i]);
    } else if (space == Lab) {
        // Undoes into(): fy comes from L alone, then a and b give the X and Z terms relative to
        // it. Solving against the same matrix, instead of a separately rounded inverse, keeps the
        // round trip exact up to double precision.
        const double fy = (c[0] + 16) / 116;
        const double xyz[3] = { labFInverse(fy + c[1] / 500) * White[0], labFInverse(fy),
                                labFInverse(fy - c[2] / 200) * White[2] };
        solve3(Matrix, xyz, c);
    }
}

// The spaces and composite mode that a layer mode uses. Spaces are Space values, which start at 1
// so that 0 is free to mean "same as composite" in blend.
struct Defaults
{
    int blend; // 0: the composite space
    int composite;
    int compositeMode;
};

// Legacy modes blend and composite on the sRGB curve. The newer ones composite in linear light,
// whichever space they blend in.
Defaults defaultsOf(int mode)
{
    if (mode <= 21)
        return { Curve, Curve, mode == 0 ? Union : ClipToBackdrop };
    switch (mode) {
    case 24:
    case 25:
    case 26:
    case 27:
        return { Lab, Linear, ClipToBackdrop };
    case 30:
    case 33:
    case 34:
    case 41:
    case 54:
    case 55:
    case 56:
    case 57:
        return { Linear, Linear, ClipToBackdrop };
    case 35:
    case 36:
    case 58:
        return { 0, Linear, ClipToBackdrop };
    case 37:
    case 38:
    case 39:
    case 40:
        return { Curve, Linear, ClipToBackdrop };
    case 28:
    case 59:
        return { 0, Linear, Union };
    case 60:
        return { 0, Linear, ClipToBackdrop };
    default:
        if (mode == 23 || (mode >= 31 && mode <= 53))
            return { Curve, Linear, ClipToBackdrop };
        return { 0, Linear, Union }; // refused: normal
    }
}

// Division that stays finite. A numerator within 1e-6 of zero gives 0 even for 0 / 0, and a zero
// divisor gives 1e6 with the sign of p.
double sdiv(double p, double q)
{
    if (std::fabs(p) <= 1e-6)
        return 0;
    if (q == 0)
        return p > 0 ? 1e6 : -1e6;
    return std::clamp(p / q, -1e6, 1e6);
}

double luminance(const double *c)
{
    return 0.2224879 * c[0] + 0.7169038 * c[1] + 0.0606083 * c[2];
}

double maxOf(const double *c)
{
    return std::max({ c[0], c[1], c[2] });
}

double minOf(const double *c)
{
    return std::min({ c[0], c[1], c[2] });
}

// GIMP 2.10 and 3's blend functions.
void blendOf(int mode, const double *d, const double *s, double *x)
{
    for (int i = 0; i < 3; ++i) {
        const double a = d[i], b = s[i];
        // Starting from the source means that a mode with no formula in this switch yields the
        // layer's colour. The second switch replaces all three channels for the modes that need
        // the whole pixel.
        double r = b;
        switch (mode) {
        case 23:
            r = a < 0.5 ? 2 * a * b : 1 - 2 * (1 - a) * (1 - b);
            break;
        case 30:
            r = a * b;
            break;
        case 31:
            r = 1 - (1 - a) * (1 - b);
            break;
        case 32:
            r = std::fabs(a - b);
            break;
        case 33:
            r = a + b;
            break;
        case 34:
            r = a - b;
            break;
        case 35:
            r = std::min(a, b);
            break;
        case 36:
            r = std::max(a, b);
            break;
        case 41:
            r = sdiv(a, b);
            break;
        case 42:
            r = sdiv(a, 1 - b);
            break;
        case 43:
            r = 1 - sdiv(1 - a, b);
            break;
        case 44:
            r = b > 0.5 ? std::min(1.0, 1 - (1 - a) * (2 - 2 * b)) : std::min(1.0, 2 * a * b);
            break;
        case 45:
            r = (1 - a) * (a * b) + a * (1 - (1 - a) * (1 - b));
            break;
        case 46:
            r = a - b + 0.5;
            break;
        case 47:
            r = a + b - 0.5;
            break;
        // Burns with 2b up to the middle and dodges with 2(1 - b) above it. At b = 0.5 the first
        // form is 1 - (1 - a) / 1 = a, so a mid grey changes nothing.
        case 48:
            r = b <= 0.5 ? std::max(0.0, 1 - sdiv(1 - a, 2 * b))
                         : std::min(1.0, sdiv(a, 2 * (1 - b)));
            break;
        case 49:
            r = b > 0.5 ? std::max(a, 2 * (b - 0.5)) : std::min(a, 2 * b);
            break;
        case 50:
            r = a + 2 * b - 1;
            break;
        case 51:
            r = a + b < 1 ? 0 : 1;
            break;
        case 52:
            r = 0.5 - 2 * (a - 0.5) * (b - 0.5);
            break;
        case 53:
            r = a + b - 1;
            break;
        default:
            break;
        }
        x[i] = r;
    }
    switch (mode) {
    // Takes one of the two pixels whole instead of choosing per channel. Equal luminances keep the
    // backdrop in both modes.
    case 54:
    case 55: {
        const bool backdrop =
                mode == 54 ? luminance(d) <= luminance(s) : luminance(d) >= luminance(s);
        std::copy(backdrop ? d : s, (backdrop ? d : s) + 3, x);
        break;
    }
    // Scales the backdrop to the source's luminance. A black backdrop stays black, because sdiv()
    // returns a finite factor that is then multiplied by 0.
    case 56:
        for (int i = 0; i < 3; ++i)
            x[i] = d[i] * sdiv(luminance(s), luminance(d));
        break;
    // Maps the source's channel range linearly onto the backdrop's. With s = (0, 0.5, 1) and d =
    // (0.6, 0.4, 0.2), k is 0.4 and offset 0.2, giving (0.2, 0.4, 0.6). A grey source has no hue
    // to give, so the backdrop is kept.
    case 37:
        if (maxOf(s) - minOf(s) > 1e-6) {
            const double k = maxOf(d) == 0 ? 0 : (maxOf(d) - minOf(d)) / (maxOf(s) - minOf(s));
            const double offset = maxOf(d) - maxOf(s) * k;
            for (int i = 0; i < 3; ++i)
                x[i] = s[i] * k + offset;
        } else {
            std::copy(d, d + 3, x);
        }
        break;
    // Stretches the backdrop's distance from its largest channel until its saturation equals the
    // source's. With d = (0.8, 0.6, 0.4) and a source of saturation 1, k is 2 and the result is
    // (0.8, 0.4, 0).
    case 38:
        if (maxOf(d) - minOf(d) > 1e-6) {
            const double sigma = maxOf(s) == 0 ? 0 : (maxOf(s) - minOf(s)) / maxOf(s);
            const double k = sigma * maxOf(d) / (maxOf(d) - minOf(d));
            for (int i = 0; i < 3; ++i)
                x[i] = k * d[i] + (1 - k) * maxOf(d);
        } else {
            x[0] = x[1] = x[2] = maxOf(d);
        }
        break;
    // Gives the source the backdrop's lightness. With s = (1, 0.5, 0.5) and a backdrop lightness
    // of 0.25, k is 1 and f is -0.5, so the result is (0.5, 0, 0), again of lightness 0.25. A
    // source lightness of 0 or 1 would make ts zero, hence the grey fallback.
    case 39: {
        const double ld = (maxOf(d) + minOf(d)) / 2, ls = (maxOf(s) + minOf(s)) / 2;
        if (std::fabs(ls) > 1e-6 && std::fabs(1 - ls) > 1e-6) {
            const double td = std::min(ld, 1 - ld), ts = std::min(ls, 1 - ls);
            const double k = td / ts;
            const double f = (ld > 0.5 ? 1 - 2 * td : 0) + (ls > 0.5 ? 2 * td - k : 0);
            for (int i = 0; i < 3; ++i)
                x[i] = k * s[i] + f;
        } else {
            x[0] = x[1] = x[2] = ld;
        }
        break;
    }
    // Scales the backdrop until its largest channel equals the source's: (0.8, 0.4, 0) with a
    // source maximum of 0.4 becomes (0.4, 0.2, 0). Black has no proportions to scale and becomes
    // grey.
    case 40:
        if (std::fabs(maxOf(d)) > 1e-6) {
            for (int i = 0; i < 3; ++i)
                x[i] = d[i] * maxOf(s) / maxOf(d);
        } else {
            x[0] = x[1] = x[2] = maxOf(s);
        }
        break;
    // Here the triples are Lab. Mode 24 keeps the backdrop's chroma length and takes the source's
    // direction; mode 25 does the reverse. For (a, b) = (3, 4) in the backdrop and (0, 10) in the
    // source they give (0, 5) and (6, 8). When the pixel that supplies the direction is grey, the
    // backdrop stays.
    case 24:
    case 25: {
        const double cd = std::hypot(d[1], d[2]), cs = std::hypot(s[1], s[2]);
        std::copy(d, d + 3, x);
        if (mode == 24 && cs > 1e-6) {
            x[1] = cd * s[1] / cs;
            x[2] = cd * s[2] / cs;
        } else if (mode == 25 && cd > 1e-6) {
            x[1] = cs * d[1] / cd;
            x[2] = cs * d[2] / cd;
        }
        break;
    }
    case 26:
        x[0] = d[0];
        x[1] = s[1];
        x[2] = s[2];
        break;
    case 27:
        x[0] = s[0];
        x[1] = d[1];
        x[2] = d[2];
        break;
    default:
        break;
    }
}

// GIMP's legacy blend, with 128/255 as the middle.
double legacyChannel(int mode, double d, double s)
{
    const double half = 128.0 / 255.0;
    // Handles the plain divisions of modes 15 and 16: x / 0 is infinite and clamps to 1, while 0 /
    // 0 is NaN and becomes 0. NaN must be caught first, as clamp() would pass it through.
    const auto unit = [](double v) { return std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0); };
    switch (mode) {
    case 3:
        return d * s;
    case 4:
        return 1 - (1 - d) * (1 - s);
    case 6:
        return std::fabs(d - s);
    case 7:
        return std::clamp(d + s, 0.0, 1.0);
    case 8:
        return std::clamp(d - s, 0.0, 1.0);
    case 9:
        return std::min(d, s);
    case 10:
        return std::max(d, s);
    case 15:
        return unit(d / s);
    case 16:
        return unit(d / (1 - s));
    // With s = 0 the result is 0 for every d in range: the quotient is infinite below d = 1 and
    // NaN at d = 1.
    case 17: {
        const double q = (1 - d) / s;
        return std::isnan(q) ? 0.0 : std::clamp(1 - q, 0.0, 1.0);
    }
    // Because the middle is slightly above 0.5, a white source does not quite reach white: d = 0
    // and s = 1 give 1 - (1 - 254/255) = 254/255.
    case 18:
        return s > half ? std::min(1.0, 1 - (1 - d) * (1 - 2 * (s - half)))
                        : std::min(1.0, 2 * d * s);
    case 5:
    case 19:
        return (1 - d) * d * s + d * (1 - (1 - d) * (1 - s));
    case 20:
        return std::clamp(d - s + half, 0.0, 1.0);
    case 21:
        return std::clamp(d + s - half, 0.0, 1.0);
    default:
        return s;
    }
}

// Hue comes out as a fraction of a turn. Adding 6 when red is largest and green is below blue
// keeps it from going negative. Near-greys get hue and saturation 0.
void hsv(const double *c, double &h, double &s, double &v)
{
    v = maxOf(c);
    const double delta = v - minOf(c);
    if (delta <= 0.0001) {
        h = s = 0;
        return;
    }
    s = delta / v;
    if (c[0] == v)
        h = (c[1] - c[2]) / delta + (c[1] < c[2] ? 6 : 0);
    else if (c[1] == v)
        h = 2 + (c[2] - c[0]) / delta;
    else
        h = 4 + (c[0] - c[1]) / delta;
    h /= 6;
}

void fromHsv(double h, double s, double v, double *c)
{
    if (s == 0) {
        c[0] = c[1] = c[2] = v;
        return;
    }
    // A full turn wraps to 0, so that i stays within the six rows of the table; h must not be
    // negative.
    const double hh = h >= 1 ? 0 : h * 6;
    const int i = int(hh);
    const double f = hh - i, p = v * (1 - s), q = v * (1 - s * f), t = v * (1 - s * (1 - f));
    const double table[6][3] = { { v, t, p }, { q, v, p }, { p, v, t },
                                 { p, q, v }, { t, p, v }, { v, p, q } };
    std::copy(table[i], table[i] + 3, c);
}

// Grey is reported as hue -1 with saturation 0, so callers must test the saturation before using
// the hue.
void hsl(const double *c, double &h, double &s, double &l)
{
    const double mx = maxOf(c), mn = minOf(c);
    l = (mx + mn) / 2;
    if (mx == mn) {
        h = -1;
        s = 0;
        return;
    }
    const double delta = mx - mn;
    s = l <= 0.5 ? delta / (mx + mn) : delta / (2 - mx - mn);
    h = c[0] == mx       ? (c[1] - c[2]) / delta
            : c[1] == mx ? 2 + (c[2] - c[0]) / delta
                         : 4 + (c[0] - c[1]) / delta;
    h /= 6;
    if (h < 0)
        h += 1;
}

// One channel of the HSL colour wheel, h counted in sixths of a turn. The caller passes values
// from -2 to 8, so one wrap is enough. It rises from m1 to m2 over 0 to 1, holds to 3, and falls
// back by 4.
double hslValue(double m1, double m2, double h)
{
    if (h < 0)
        h += 6;
    if (h > 6)
        h -= 6;
    return h < 1 ? m1 + (m2 - m1) * h : h < 3 ? m2 : h < 4 ? m1 + (m2 - m1) * (4 - h) : m1;
}

void legacyBlend(int mode, const double *d, const double *s, double *x)
{
    double h1, s1, v1, h2, s2, v2;
    switch (mode) {
    case 11:
    case 12:
    case 14:
        hsv(d, h1, s1, v1);
        hsv(s, h2, s2, v2);
        // A grey source has no hue, so the backdrop's is kept; otherwise hue 0 would tint the
        // result red.
        if (mode == 11 && s2 != 0)
            h1 = h2;
        if (mode == 12)
            s1 = s2;
        if (mode == 14)
            v1 = v2;
        fromHsv(h1, s1, v1, x);
        return;
    case 13: {
        hsl(d, h1, s1, v1);
        hsl(s, h2, s2, v2);
        // Colour mode takes hue and saturation from the source and lightness from the backdrop,
        // held in v1. This test also keeps the hue of -1 out of hslValue().
        if (s2 == 0) {
            x[0] = x[1] = x[2] = v1;
            return;
        }
        // m1 and m2 are the smallest and largest channels, with the lightness as their mean:
        // lightness 0.25 and saturation 1 give m2 = 0.5 and m1 = 0.
        const double m2 = v1 <= 0.5 ? v1 * (1 + s2) : v1 + s2 - v1 * s2;
        const double m1 = 2 * v1 - m2;
        x[0] = hslValue(m1, m2, h2 * 6 + 2);
        x[1] = hslValue(m1, m2, h2 * 6);
        x[2] = hslValue(m1, m2, h2 * 6 - 2);
        return;
    }
    default:
        for (int i = 0; i < 3; ++i)
            x[i] = legacyChannel(mode, d[i], s[i]);
    }
}

// Colour erase: the part of the backdrop left, and its colour.
double colorErase(const double *d, const double *s, double *x)
{
    // The smallest opacity at which some colour within range, laid over s, can give d; the channel
    // that needs most decides. For white s and d = (1, 0.5, 0.5), kappa is 0.5 and the colour left
    // is (1, 0, 0).
    double kappa = 0;
    for (int i = 0; i < 3; ++i) {
        const double dc = std::clamp(d[i], 0.0, 1.0), sc = std::clamp(s[i], 0.0, 1.0);
        // Neither divisor can be zero: dc > sc implies sc < 1, and dc < sc implies sc > 0.
        if (std::fabs(dc - sc) > 1e-6)
            kappa = std::max(kappa, dc > sc ? (dc - sc) / (1 - sc) : (sc - dc) / sc);
    }
    for (int i = 0; i < 3; ++i)
        x[i] = kappa > 1e-6 ? (d[i] - s[i]) / kappa + s[i] : 0;
    return kappa;
}

// The result R of compositing S (alpha a) onto D with blend X (kappa: the
// part of the backdrop colour erase leaves).
void compositeOf(int mode, int compositeMode, double *d, const double *s, const double *x, double a,
                 double kappa)
{
    // The result is built in r and copied at the end, because d is both the backdrop being read
    // and the output. Starting from the backdrop lets branches that change only alpha keep its
    // colour.
    const double da = d[3];
    double r[4] = { d[0], d[1], d[2], da };
    if (mode == 57 && compositeMode == ClipToBackdrop) {
        // The share of the backdrop that remains: the part the layer does not cover, plus kappa of
        // the part it does. It is 0 for a = 1 and kappa = 0, which the loop condition below keeps
        // out of the division.
        const double keep = 1 - a + a * kappa;
        for (int i = 0; da != 0 && a * kappa != 0 && i < 3; ++i)
            r[i] = d[i] + (x[i] - d[i]) * a * kappa / keep;
        r[3] = da * keep;
    } else if (mode == 58) { // erase
        if (compositeMode == Union) {
            r[3] = da + a - 2 * da * a;
            for (int i = 0; r[3] != 0 && i < 3; ++i)
                r[i] = d[i] + (s[i] - d[i]) * (1 - da) * a / r[3];
        } else if (compositeMode == ClipToBackdrop) {
            r[3] = (1 - a) * da;
        } else if (compositeMode == ClipToLayer) {
            r[3] = (1 - da) * a;
            if (r[3] != 0)
                std::copy(s, s + 3, r);
        } else {
            r[3] = 0;
        }
    } else if (mode == 59 && compositeMode == Union) { // merge
        // The layer first fills the transparent part of the backdrop. With da = a = 0.5 the alpha
        // is 1, where the union formula would give 0.75.
        r[3] = std::min(da, 1 - a) + a;
        for (int i = 0; r[3] != 0 && i < 3; ++i)
            r[i] = d[i] + (s[i] - d[i]) * a / r[3];
    } else if (mode == 60 && compositeMode == ClipToBackdrop) { // split
        r[3] = std::max(0.0, da - a);
    } else if (compositeMode == Union) {
        // The three colour weights add up to this alpha: blend where both cover, source where only
        // the layer does, backdrop where only it does. At da = 1 this is the plain mix a * x + (1
        // - a) * d.
        r[3] = a + da * (1 - a);
        if (a != 0 && r[3] != 0) {
            for (int i = 0; i < 3; ++i)
                r[i] = da == 0 ? s[i]
                               : (a * da * x[i] + a * (1 - da) * s[i] + (1 - a) * da * d[i]) / r[3];
        }
    } else if (compositeMode == ClipToBackdrop) {
        // Alpha stays da, so the layer cannot paint outside the backdrop, and the mix is not
        // weighted by da.
        for (int i = 0; da != 0 && a != 0 && i < 3; ++i)
            r[i] = a * x[i] + (1 - a) * d[i];
    } else if (compositeMode == ClipToLayer) {
        r[3] = a;
        for (int i = 0; a != 0 && i < 3; ++i)
            r[i] = da == 0 ? s[i] : da * x[i] + (1 - da) * s[i];
    } else {
        r[3] = da * a;
        if (r[3] != 0)
            std::copy(x, x + 3, r);
    }
    std::copy(r, r + 4, d);
}

// Clamps, then rounds halves up: 0.5 becomes 127.5 and then 128.
int quantize(double v)
{
    return int(std::floor(std::clamp(v, 0.0, 1.0) * 255 + 0.5));
}

} // namespace

void compositeGimpReference(QImage &image, const ReferenceLayer &given, bool bottom)
{
    // GIMP refuses behind, colour erase (legacy), pass through and the
    // paint and filter modes on a layer: it stays in normal mode.
    ReferenceLayer layer = given;
    if (layer.mode == 2 || layer.mode == 22 || layer.mode == 29 || layer.mode >= 61)
        layer.mode = 28;
    const Defaults defaults = defaultsOf(layer.mode);
    const int compositeSpace = defaults.composite;
    // Must follow the mode replacement above, since both spaces depend on the final mode.
    const int blendSpace = defaults.blend ? defaults.blend : compositeSpace;
    const bool colour = layer.type == 0 || layer.type == 1;
    const bool floatCanvas = image.format() == QImage::Format_RGBA32FPx4;
    for (int y = 0; y < layer.pixels.height(); ++y) {
        for (int x = 0; x < layer.pixels.width(); ++x) {
            const int cx = x + layer.offset.x();
            const int cy = y + layer.offset.y();
            if (cx < 0 || cy < 0 || cx >= image.width() || cy >= image.height())
                continue;
            // pixel() looks up the colour table, so an indexed grey layer needs a table of greys.
            // Alpha and mask are read with pixelIndex(), where the index itself is the value.
            const QRgb sp = layer.pixels.pixel(x, y);
            const QRgb dp = image.pixel(cx, cy);
            double s[4] = {
                decode(qRed(sp) / 255.0), decode(qGreen(sp) / 255.0), decode(qBlue(sp) / 255.0),
                (colour || layer.alpha.isNull() ? qAlpha(sp) : layer.alpha.pixelIndex(x, y)) / 255.0
            };
            double d[4] = { decode(qRed(dp) / 255.0), decode(qGreen(dp) / 255.0),
                            decode(qBlue(dp) / 255.0), qAlpha(dp) / 255.0 };
            // On a float canvas the stored samples replace the values from pixel(), which have
            // only 8 bits per channel. They are already linear and are not decoded.
            float *kept = floatCanvas
                    ? reinterpret_cast<float *>(image.scanLine(cy)) + 4 * qsizetype(cx)
                    : nullptr;
            if (kept)
                std::copy(kept, kept + 4, d);
            const double m = layer.mask.isNull() ? 1.0 : layer.mask.pixelIndex(x, y) / 255.0;
            const double a = s[3] * layer.opacity / 255.0 * m;
            // The bottom layer replaces what the canvas held, whatever its mode. Its colour is
            // still linear here, so no space conversion is needed.
            if (bottom) {
                std::copy(s, s + 3, d);
                d[3] = a;
            } else {
                into(compositeSpace, d);
                into(compositeSpace, s);
                double blended[3] = { s[0], s[1], s[2] };
                if (layer.mode <= 21 && layer.mode != 0) {
                    // Legacy modes limit the layer's alpha to the backdrop's and leave d[3]
                    // unchanged. With d[3] = 0.5 and an opaque, unmasked layer at full opacity, al
                    // is 0.5, t is 0.75 and the blend gets a weight of 2/3.
                    const double al = std::min(d[3], s[3]) * layer.opacity / 255.0 * m;
                    const double t = d[3] + (1 - d[3]) * al;
                    if (al != 0 && t != 0) {
                        legacyBlend(layer.mode, d, s, blended);
                        for (int i = 0; i < 3; ++i)
                            d[i] = al / t * blended[i] + (1 - al / t) * d[i];
                    }
                } else {
                    double kappa = 0;
                    // Where either pixel is transparent, and for the two normal modes, blended
                    // keeps the source colour it was given above.
                    if (d[3] != 0 && s[3] != 0 && layer.mode != 0 && layer.mode != 28) {
                        // Blending works on copies, because compositeOf() still needs d and s in
                        // the composite space.
                        double bd[3] = { d[0], d[1], d[2] };
                        double bs[3] = { s[0], s[1], s[2] };
                        outOf(compositeSpace, bd);
                        outOf(compositeSpace, bs);
                        into(blendSpace, bd);
                        into(blendSpace, bs);
                        if (layer.mode == 57)
                            kappa = colorErase(bd, bs, blended);
                        else
                            blendOf(layer.mode, bd, bs, blended);
                        outOf(blendSpace, blended);
                        into(compositeSpace, blended);
                    }
                    compositeOf(layer.mode, defaults.compositeMode, d, s, blended, a, kappa);
                }
                outOf(compositeSpace, d);
            }
            // Stored without clamping, so that out-of-range values reach the next layer intact.
            if (kept) {
                std::copy(d, d + 4, kept);
                continue;
            }
            image.setPixel(cx, cy,
                           qRgba(quantize(encode(d[0])), quantize(encode(d[1])),
                                 quantize(encode(d[2])), quantize(d[3])));
        }
    }
}

QImage linearCanvas(const QImage &image)
{
    const QImage source = image.convertToFormat(QImage::Format_RGBA8888);
    QImage canvas(source.size(), QImage::Format_RGBA32FPx4);
    for (int y = 0; y < source.height(); ++y) {
        const uchar *in = source.constScanLine(y);
        auto *out = reinterpret_cast<float *>(canvas.scanLine(y));
        // Alpha is a coverage, not a light level, and so skips the curve here and in
        // encodedCanvas().
        for (int x = 0; x < source.width() * 4; ++x)
            out[x] = float(x % 4 == 3 ? in[x] / 255.0 : decode(in[x] / 255.0));
    }
    return canvas;
}

QImage encodedCanvas(const QImage &canvas)
{
    QImage image(canvas.size(), QImage::Format_RGBA8888);
    for (int y = 0; y < canvas.height(); ++y) {
        const auto *in = reinterpret_cast<const float *>(canvas.constScanLine(y));
        uchar *out = image.scanLine(y);
        // Clamping to the displayable range happens at this point, after the layers are done.
        for (int x = 0; x < canvas.width() * 4; ++x)
            out[x] = uchar(quantize(x % 4 == 3 ? in[x] : encode(in[x])));
    }
    return image;
}

} // namespace xcftest
