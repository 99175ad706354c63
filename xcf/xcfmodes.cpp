/*
 * GIMP's layer modes in float, as GIMP 2.10 and 3 composite layers: the
 * layer and the pixels below it (the backdrop) are taken into the mode's
 * composite space (linear light, the sRGB curve, or CIE Lab), the mode's
 * blend function runs in its blend space where both pixels have alpha, and
 * the composite mode (union, clip to backdrop, clip to layer, intersection)
 * mixes backdrop, layer and blend by the layer's alpha times opacity and
 * mask. Legacy modes blend and composite with the sRGB curve by GIMP's
 * legacy rule; dissolve draws GIMP's own noise (a Mersenne Twister seeded
 * per canvas row from a fixed table).
 *
 * Limits: the sRGB curve stands for the "non-linear" and "perceptual"
 * spaces whatever ICC profile the document holds; results are not clamped
 * between layers, as in GIMP, but leave through the output image's format.
 */

#include "xcfmodes.h"

#include <QtNumeric>

#include <algorithm>
#include <array>
#include <cmath>

namespace {

using xcf::Composite;
using xcf::Space;

// ---- the sRGB curve by tables over [0, 1], linearly interpolated.

constexpr int CurveSteps = 65536;

// Each curve table holds 65537 samples from 0 to 1 inclusive and one more past the end, because
// lookUp() always reads the entry after the one it lands on.
struct CurveTables
{
    std::array<float, CurveSteps + 2> encode{};
    std::array<float, CurveSteps + 2> decode{};
    std::array<float, 256> bytes{};
    CurveTables()
    {
        // The last two entries are v = 1 and one step beyond. A lookup of exactly 1 lands on index
        // 65536 and still reads 65537, with weight 0.
        for (int i = 0; i <= CurveSteps + 1; ++i) {
            const float v = float(i) / CurveSteps;
            // The tables must be filled from the exact functions: srgbEncode() and srgbDecode()
            // call curveTables(), which would re-enter the static's own initialisation.
            encode[size_t(i)] = xcf::srgbEncodeExact(v);
            decode[size_t(i)] = xcf::srgbDecodeExact(v);
        }
        for (int i = 0; i < 256; ++i)
            bytes[size_t(i)] = xcf::srgbDecodeExact(float(i) / 255.0f);
    }
};

// Built on the first call and read-only afterwards; the language runs a local static's constructor
// once even when several threads arrive together.
const CurveTables &curveTables()
{
    static const CurveTables tables;
    return tables;
}

// v must lie in [0, 1], or the index leaves the table; srgbEncode() and srgbDecode() test the
// range first.
inline float lookUp(const std::array<float, CurveSteps + 2> &table, float v)
{
    const float position = v * CurveSteps;
    // Truncation equals floor here because v is not negative, so f stays in [0, 1).
    const int i = int(position);
    const float f = position - float(i);
    return table[size_t(i)] + (table[size_t(i) + 1] - table[size_t(i)]) * f;
}

// ---- CIE Lab (D50) of linear sRGB.

constexpr float ToXyz[3][3] = { { 0.4360348f, 0.3851167f, 0.1430514f },
                                { 0.2224879f, 0.7169038f, 0.0606083f },
                                { 0.0139159f, 0.0970605f, 0.7139290f } };
// The white point is the row sum of ToXyz: 0.4360348 + 0.3851167 + 0.1430514 = 0.9642029 for X,
// and likewise for Z. The Y row sums to 1, so Y needs no constant. Changing the matrix means
// changing these too, or white gains a tint in Lab.
constexpr float WhiteX = 0.9642029f;
constexpr float WhiteZ = 0.8249054f;
// Epsilon is (6/29)^3 and kappa (29/3)^3, so the two branches of labF() meet: at epsilon the cube
// root is 6/29, and the line gives (8 + 16) / 116 = 6/29.
constexpr float LabEpsilon = 216.0f / 24389.0f;
constexpr float LabKappa = 24389.0f / 27.0f;

// The inverse is computed from ToXyz rather than typed in, so the two directions cannot drift
// apart when the matrix is edited. It works in double and rounds to float only at the end.
struct InverseMatrix
{
    float m[3][3];
    InverseMatrix()
    {
        const auto &a = ToXyz;
        const double det = double(a[0][0]) * (double(a[1][1]) * a[2][2] - double(a[1][2]) * a[2][1])
                - double(a[0][1]) * (double(a[1][0]) * a[2][2] - double(a[1][2]) * a[2][0])
                + double(a[0][2]) * (double(a[1][0]) * a[2][1] - double(a[1][1]) * a[2][0]);
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                // Inverse by cofactors. Rows and columns swap roles for the transpose, and the
                // cyclic indices bring the alternating sign with them: r = 0, c = 1 gives a21*a02
                // - a22*a01, already negated.
                const int r1 = (c + 1) % 3, r2 = (c + 2) % 3;
                const int c1 = (r + 1) % 3, c2 = (r + 2) % 3;
                m[r][c] = float((double(a[r1][c1]) * a[r2][c2] - double(a[r1][c2]) * a[r2][c1])
                                / det);
            }
        }
    }
};

const InverseMatrix &fromXyz()
{
    static const InverseMatrix inverse;
    return inverse;
}

// The straight line below epsilon also carries zero and negative values, which linear colours
// outside the sRGB gamut can produce.
inline float labF(float t)
{
    return t > LabEpsilon ? std::cbrt(t) : (LabKappa * t + 16.0f) / 116.0f;
}

// The branch is chosen by the cube, the value labF() started from, so both functions switch at the
// same point and undo each other.
inline float labFInverse(float f)
{
    const float cube = f * f * f;
    return cube > LabEpsilon ? cube : (116.0f * f - 16.0f) / LabKappa;
}

// Converts in place: all of x, y and z are computed before c is overwritten. Linear white (1, 1,
// 1) gives x = y = z = 1 and so L = 100, a = b = 0.
void linearToLab(float *c)
{
    const float x = (ToXyz[0][0] * c[0] + ToXyz[0][1] * c[1] + ToXyz[0][2] * c[2]) / WhiteX;
    const float y = ToXyz[1][0] * c[0] + ToXyz[1][1] * c[1] + ToXyz[1][2] * c[2];
    const float z = (ToXyz[2][0] * c[0] + ToXyz[2][1] * c[1] + ToXyz[2][2] * c[2]) / WhiteZ;
    const float fx = labF(x), fy = labF(y), fz = labF(z);
    c[0] = 116.0f * fy - 16.0f;
    c[1] = 500.0f * (fx - fy);
    c[2] = 200.0f * (fy - fz);
}

// Undoes linearToLab() step by step. Y is not scaled because the white point's Y is 1. Colours
// outside the gamut come back as values below 0 or above 1 and are not clipped.
void labToLinear(float *c)
{
    const float fy = (c[0] + 16.0f) / 116.0f;
    const float fx = fy + c[1] / 500.0f;
    const float fz = fy - c[2] / 200.0f;
    const float xyz[3] = { labFInverse(fx) * WhiteX, labFInverse(fy), labFInverse(fz) * WhiteZ };
    const auto &m = fromXyz().m;
    for (int i = 0; i < 3; ++i)
        c[i] = m[i][0] * xyz[0] + m[i][1] * xyz[1] + m[i][2] * xyz[2];
}

// Changes the three colour channels in place and leaves a fourth, alpha, alone. Linear and None
// pass through unchanged, so None has to be resolved by the caller if it should mean something
// else.
void fromLinear(Space space, float *c)
{
    if (space == Space::NonLinear) {
        for (int i = 0; i < 3; ++i)
            c[i] = xcf::srgbEncode(c[i]);
    } else if (space == Space::Lab) {
        linearToLab(c);
    }
}

// The inverse of fromLinear() for the same space. A change between two other spaces goes through
// linear: toLinear() with the old one, then fromLinear() with the new one.
void toLinear(Space space, float *c)
{
    if (space == Space::NonLinear) {
        for (int i = 0; i < 3; ++i)
            c[i] = xcf::srgbDecode(c[i]);
    } else if (space == Space::Lab) {
        labToLinear(c);
    }
}

// ---- the modes.

enum class Operation : quint8 { Normal, Dissolve, Legacy, Blend, ColorErase, Erase, Merge, Split };

// A mode's defaults and which of them the layer may override. Where a fixed flag is true,
// resolveOperation() ignores the number stored with the layer and uses the default.
struct ModeInfo
{
    Operation operation;
    // None means that the mode has no space of its own: applyOperation() then blends in the
    // composite space, and composites in linear light if that is None too.
    Space blend;
    Space composite;
    Composite compositeMode;
    bool fixedBlend;
    bool fixedComposite;
    bool fixedCompositeMode;
};

constexpr Space N = Space::None;
constexpr Space L = Space::Linear;
constexpr Space P = Space::NonLinear;
constexpr Space Lab = Space::Lab;
constexpr Composite Un = Composite::Union;
constexpr Composite Bk = Composite::ClipToBackdrop;

// Maps a layer's mode number to its row. resolveOperation() needs the whole row, while
// applyOperation() looks it up again only for the operation.
ModeInfo modeInfo(quint32 mode)
{
    using Op = Operation;
    if (mode == 0)
        return { Op::Normal, N, P, Un, true, true, true };
    if (mode == 1)
        return { Op::Dissolve, N, N, Un, true, true, false };
    // Number 2 is not in this range and ends as normal at the bottom. Number 5 is, but
    // resolveOperation() rewrites it to 19.
    if (mode >= 3 && mode <= 21)
        return { Op::Legacy, P, P, Bk, true, true, true };
    switch (mode) {
    case 23:
        return { Op::Blend, P, L, Bk, false, false, false };
    case 24:
    case 25:
    case 26:
    case 27:
        // The blend space is fixed because pixelBlend() reads the channels of these modes as L, a
        // and b; in another space its arithmetic would mean nothing.
        return { Op::Blend, Lab, L, Bk, true, false, false };
    case 30:
    case 33:
    case 34:
    case 41:
    case 54:
    case 55:
        return { Op::Blend, L, L, Bk, false, false, false };
    case 31:
    case 32:
    case 42:
    case 43:
    case 44:
    case 45:
    case 46:
    case 47:
    case 48:
    case 49:
    case 50:
    case 51:
    case 52:
    case 53:
        return { Op::Blend, P, L, Bk, false, false, false };
    case 35:
    case 36:
        // Minimum and maximum per channel run in whichever composite space the layer selects, so
        // no conversion is done around the blend.
        return { Op::Blend, N, L, Bk, true, false, false };
    case 37:
    case 38:
    case 39:
    case 40:
        return { Op::Blend, P, L, Bk, true, false, false };
    case 56:
        return { Op::Blend, L, L, Bk, true, false, false };
    case 57:
        return { Op::ColorErase, L, L, Bk, false, false, false };
    case 58:
        return { Op::Erase, N, L, Bk, true, false, false };
    case 59:
        return { Op::Merge, N, L, Un, true, false, false };
    case 60:
        return { Op::Split, N, N, Bk, true, true, false };
    default:
        break;
    }
    // Modes GIMP refuses on a layer (behind, colour erase legacy, pass
    // through, replace, overwrite, anti erase) leave it in normal mode;
    // numbers beyond its table fall back to the first entry.
    if (mode > 64)
        return { Op::Normal, N, P, Un, true, true, true };
    // Reached by 2, 22, 28, 29 and 61 to 64. Unlike mode 0, this row lets the stored composite
    // space and composite mode through and defaults to linear light.
    return { Op::Normal, N, L, Un, true, false, false };
}

// The sign is dropped, so -3 and 3 both select Lab. Zero and unknown numbers give the mode's own
// default.
Space storedSpace(qint32 value, Space fallback)
{
    switch (std::abs(value)) {
    case 1:
        return Space::Linear;
    case 2:
    case 4:
        return Space::NonLinear;
    case 3:
        return Space::Lab;
    default:
        return fallback;
    }
}

// Reads the number as storedSpace() does: the sign is ignored, and 0 or anything above 4 keeps the
// mode's default.
Composite storedComposite(qint32 value, Composite fallback)
{
    switch (std::abs(value)) {
    case 1:
        return Composite::Union;
    case 2:
        return Composite::ClipToBackdrop;
    case 3:
        return Composite::ClipToLayer;
    case 4:
        return Composite::Intersection;
    default:
        return fallback;
    }
}

// The numerator is tested first, so 0 / 0 is 0 and not a huge number. With q = 0 the sign comes
// from p alone: 0.5 / 0 gives 1e6. The bound of 1e6 keeps infinities out of the later mixing.
inline float safeDivide(float p, float q)
{
    if (std::fabs(p) <= 1e-6f)
        return 0.0f;
    if (q == 0.0f)
        return p > 0 ? 1e6f : -1e6f;
    return std::clamp(p / q, -1e6f, 1e6f);
}

// The Y row of ToXyz. The weights sum to 1, so a grey pixel's luma is its own channel value.
constexpr float LumaWeights[3] = { 0.2224879f, 0.7169038f, 0.0606083f };

inline float luma(const float *c)
{
    return LumaWeights[0] * c[0] + LumaWeights[1] * c[1] + LumaWeights[2] * c[2];
}

inline float maxOf(const float *c)
{
    return std::max({ c[0], c[1], c[2] });
}

inline float minOf(const float *c)
{
    return std::min({ c[0], c[1], c[2] });
}

// Blends one channel, d from the backdrop and s from the layer, both in the blend space. Many
// results may leave [0, 1], as with 33 at d = s = 0.8, which gives 1.6. An unknown mode yields the
// layer.
float channelBlend(quint32 mode, float d, float s)
{
    switch (mode) {
    case 30:
        return d * s;
    case 31:
        return 1.0f - (1.0f - d) * (1.0f - s);
    // The backdrop chooses the half, whereas in 44 the layer does. A layer value of 0.5 changes
    // nothing: d = 0.25 gives 0.25 and d = 0.75 gives 0.75.
    case 23:
        return d < 0.5f ? 2.0f * d * s : 1.0f - 2.0f * (1.0f - d) * (1.0f - s);
    case 32:
        return std::fabs(d - s);
    case 33:
        return d + s;
    case 34:
        return d - s;
    case 35:
        return std::min(d, s);
    case 36:
        return std::max(d, s);
    case 41:
        return safeDivide(d, s);
    // At s = 1 the divisor is 0, so a backdrop above 1e-6 jumps to 1e6 while a black one stays 0.
    case 42:
        return safeDivide(d, 1.0f - s);
    // At s = 0 a backdrop of 1 stays 1 because the numerator is 0, and a darker one falls to about
    // -1e6.
    case 43:
        return 1.0f - safeDivide(1.0f - d, s);
    case 44:
        return s > 0.5f ? std::min(1.0f, 1.0f - (1.0f - d) * (2.0f - 2.0f * s))
                        : std::min(1.0f, 2.0f * d * s);
    // Mixes the product and the screen of the two values, weighted by the backdrop: d = 0.5, s = 1
    // gives 0.5 * 0.5 + 0.5 * 1 = 0.75.
    case 45:
        return (1.0f - d) * (d * s) + d * (1.0f - (1.0f - d) * (1.0f - s));
    // 46 and 47 undo each other for the same s, with 0.5 as the neutral value: d = 0.7, s = 0.4
    // gives 0.8 here, and 0.8 + 0.4 - 0.5 is 0.7 again.
    case 46:
        return d - s + 0.5f;
    case 47:
        return d + s - 0.5f;
    // Burns with 2s in the lower half and dodges with 2(1 - s) in the upper. At s = 0.5 the
    // divisor is 1, so a backdrop in [0, 1] is unchanged.
    case 48:
        return s <= 0.5f ? std::max(0.0f, 1.0f - safeDivide(1.0f - d, 2.0f * s))
                         : std::min(1.0f, safeDivide(d, 2.0f * (1.0f - s)));
    // The layer sets a floor in its upper half and a ceiling in its lower: s = 0.8 lifts d = 0.3
    // to 0.6, and s = 0.2 lowers d = 0.7 to 0.4.
    case 49:
        return s > 0.5f ? std::max(d, 2.0f * (s - 0.5f)) : std::min(d, 2.0f * s);
    case 50:
        return d + 2.0f * s - 1.0f;
    case 51:
        // At d + s = 1, whichever way the curve's rounding leaves it.
        return d + s < 1.0f - 2e-5f ? 0.0f : 1.0f;
    // Multiplied out this is d + s - 2ds, so a white layer inverts the backdrop and a black one
    // leaves it.
    case 52:
        return 0.5f - 2.0f * (d - 0.5f) * (s - 0.5f);
    case 53:
        return d + s - 1.0f;
    default:
        return s;
    }
}

// The blend of the modes that take the whole pixel; false for the others.
bool pixelBlend(quint32 mode, const float *d, const float *s, float *x)
{
    switch (mode) {
    // One pixel is taken whole, by luma, so no new colour appears as it can with a choice per
    // channel. On equal luma both modes keep the backdrop.
    case 54:
    case 55: {
        const bool takeBackdrop = mode == 54 ? luma(d) <= luma(s) : luma(d) >= luma(s);
        std::copy(takeBackdrop ? d : s, (takeBackdrop ? d : s) + 3, x);
        return true;
    }
    // Luma is linear in the channels, so scaling d by the ratio gives it the layer's luma. A black
    // backdrop stays black, since even a ratio of 1e6 multiplies zeros.
    case 56: {
        const float ratio = safeDivide(luma(s), luma(d));
        for (int i = 0; i < 3; ++i)
            x[i] = d[i] * ratio;
        return true;
    }
    case 37: {
        // In GIMP's order of operations: far outside [0, 1] (a backdrop a
        // burn or dodge drove to 1e6) the rounding of the offset shows in
        // every channel, and GIMP's picture keeps it.
        const float maxS = maxOf(s);
        const float rangeS = maxS - minOf(s);
        // A grey layer has no hue to give, so the backdrop is kept; the test also guards the
        // division by rangeS.
        if (rangeS > 1e-6f) {
            const float maxD = maxOf(d);
            // Stretches the layer's channels until their maximum and minimum match the backdrop's,
            // which keeps the backdrop's value and saturation. With s = (0.8, 0.4, 0.2) and d =
            // (0.5, 0.3, 0.3) the ratio is 1/3, the offset 0.233, and the result (0.5, 0.367,
            // 0.3).
            const float ratio = maxD == 0.0f ? 0.0f : (maxD - minOf(d)) / rangeS;
            const float offset = maxD - maxS * ratio;
            for (int i = 0; i < 3; ++i)
                x[i] = s[i] * ratio + offset;
        } else {
            std::copy(d, d + 3, x);
        }
        return true;
    }
    case 38: {
        const float maxD = maxOf(d);
        const float rangeD = maxD - minOf(d);
        if (rangeD > 1e-6f) {
            const float maxS = maxOf(s);
            const float sigma = maxS == 0.0f ? 0.0f : (maxS - minOf(s)) / maxS;
            // Scales each channel's distance from the maximum, which fixes value and hue. For d =
            // (0.8, 0.6, 0.4) and a layer of saturation 0.25, k = 0.25 * 0.8 / 0.4 = 0.5 and the
            // result is (0.8, 0.7, 0.6), again of saturation 0.25.
            const float k = sigma * maxD / rangeD;
            for (int i = 0; i < 3; ++i)
                x[i] = k * d[i] + (1.0f - k) * maxD;
        } else {
            // A grey backdrop has no hue to saturate, so it stays grey whatever the layer's
            // saturation.
            x[0] = x[1] = x[2] = maxD;
        }
        return true;
    }
    case 39: {
        const float ld = (maxOf(d) + minOf(d)) / 2.0f;
        const float ls = (maxOf(s) + minOf(s)) / 2.0f;
        // At a lightness of 0 or 1 ts would be 0 and the division would fail. Such a layer gives
        // no usable hue, so the result is a grey of the backdrop's lightness.
        if (std::fabs(ls) > 1e-6f && std::fabs(1.0f - ls) > 1e-6f) {
            const float td = std::min(ld, 1.0f - ld);
            const float ts = std::min(ls, 1.0f - ls);
            // Takes hue and saturation from the layer and lightness from the backdrop. td and ts
            // are the distances to the nearer end of the scale, and f shifts the result when a
            // lightness is in the upper half. For s = (1, 0.5, 0.5) and ld = 0.25, k = 1 and f =
            // -0.5 give (0.5, 0, 0), whose lightness is 0.25.
            const float k = td / ts;
            const float f =
                    (ld > 0.5f ? 1.0f - 2.0f * td : 0.0f) + (ls > 0.5f ? 2.0f * td - k : 0.0f);
            for (int i = 0; i < 3; ++i)
                x[i] = k * s[i] + f;
        } else {
            x[0] = x[1] = x[2] = ld;
        }
        return true;
    }
    case 40: {
        const float maxD = maxOf(d);
        const float maxS = maxOf(s);
        // Scaling keeps the backdrop's hue and saturation while its maximum becomes the layer's.
        // Black cannot be scaled up, so it becomes a grey of that maximum.
        if (std::fabs(maxD) > 1e-6f) {
            for (int i = 0; i < 3; ++i)
                x[i] = d[i] * maxS / maxD;
        } else {
            x[0] = x[1] = x[2] = maxS;
        }
        return true;
    }
    case 24: { // LCh hue
        // Chroma is the length of (a, b) and hue its direction, so the layer's vector is rescaled
        // to the backdrop's length without computing an angle: (3, 4) at a backdrop chroma of 10
        // becomes (6, 8). A neutral layer has no direction and leaves the backdrop.
        const float chromaS = std::hypot(s[1], s[2]);
        if (chromaS > 1e-6f) {
            const float chromaD = std::hypot(d[1], d[2]);
            x[0] = d[0];
            x[1] = chromaD * s[1] / chromaS;
            x[2] = chromaD * s[2] / chromaS;
        } else {
            std::copy(d, d + 3, x);
        }
        return true;
    }
    case 25: { // LCh chroma
        // The reverse of the hue case: the backdrop's direction with the layer's length. A neutral
        // backdrop has no direction to lengthen, so it stays as it is.
        const float chromaD = std::hypot(d[1], d[2]);
        if (chromaD > 1e-6f) {
            const float chromaS = std::hypot(s[1], s[2]);
            x[0] = d[0];
            x[1] = chromaS * d[1] / chromaD;
            x[2] = chromaS * d[2] / chromaD;
        } else {
            std::copy(d, d + 3, x);
        }
        return true;
    }
    // Lightness comes from the backdrop and both colour axes from the layer; 27 swaps the roles.
    case 26:
        x[0] = d[0];
        x[1] = s[1];
        x[2] = s[2];
        return true;
    case 27:
        x[0] = s[0];
        x[1] = d[1];
        x[2] = d[2];
        return true;
    default:
        return false;
    }
}

// The whole-pixel modes must be tried first, because channelBlend() does not reject their numbers
// but returns the layer's channel for them.
void blend(quint32 mode, const float *d, const float *s, float *x)
{
    if (pixelBlend(mode, d, s, x))
        return;
    for (int i = 0; i < 3; ++i)
        x[i] = channelBlend(mode, d[i], s[i]);
}

// Colour erase: the colour s removed from d; returns the part of the
// backdrop that survives.
float colorErase(const float *d, const float *s, float *x)
{
    // kappa is the least opacity at which some colour x in [0, 1], laid over s, gives d. For d =
    // 0.75 and s = 0.5 it is 0.25 / 0.5 = 0.5, and x is 0.25 / 0.5 + 0.5 = 1.
    float kappa = 0.0f;
    for (int i = 0; i < 3; ++i) {
        const float dc = std::clamp(d[i], 0.0f, 1.0f);
        const float sc = std::clamp(s[i], 0.0f, 1.0f);
        float a = 0.0f;
        // Neither divisor can be zero: dc > sc means sc is below 1, and dc < sc means sc is above
        // 0.
        if (std::fabs(dc - sc) > 1e-6f)
            a = dc > sc ? (dc - sc) / (1.0f - sc) : (sc - dc) / sc;
        // One kappa serves all three channels, so the most demanding one decides; a smaller value
        // would push that channel's x out of range.
        kappa = std::max(kappa, a);
    }
    for (int i = 0; i < 3; ++i)
        x[i] = kappa > 1e-6f ? (d[i] - s[i]) / kappa + s[i] : 0.0f;
    return kappa;
}

// ---- legacy modes (in double, as GIMP's legacy colour models).

void toHsv(const double *c, double &h, double &s, double &v)
{
    const double max = std::max({ c[0], c[1], c[2] });
    const double min = std::min({ c[0], c[1], c[2] });
    const double delta = max - min;
    v = max;
    // Differences up to 0.0001 count as grey, with hue and saturation 0. legacyBlend() relies on
    // that zero saturation to recognise a layer without a hue.
    if (delta > 0.0001) {
        s = delta / max;
        // The exact comparison works because max is a copy of one of the channels. Hue is counted
        // in sixths of the circle from red, then divided to run from 0 to 1: (1, 0, 0.5) gives
        // -0.5, wrapped to 5.5, or about 0.917.
        if (c[0] == max) {
            h = (c[1] - c[2]) / delta;
            if (h < 0)
                h += 6.0;
        } else if (c[1] == max) {
            h = 2.0 + (c[2] - c[0]) / delta;
        } else {
            h = 4.0 + (c[0] - c[1]) / delta;
        }
        h /= 6.0;
    } else {
        s = h = 0.0;
    }
}

void fromHsv(double h, double s, double v, double *c)
{
    if (s == 0.0) {
        c[0] = c[1] = c[2] = v;
        return;
    }
    double hue = h * 6.0;
    // A full turn is red again, so it restarts at sector 0 instead of indexing a seventh row.
    if (hue >= 6.0)
        hue = 0.0;
    const int i = int(std::floor(hue));
    const double f = hue - i;
    const double p = v * (1 - s), q = v * (1 - s * f), t = v * (1 - s * (1 - f));
    // One row per sixth of the circle, holding which channel is at the top, at the bottom or on
    // the ramp. h = 0.5 with s = v = 1 picks row 3 with p = 0 and q = 1: cyan (0, 1, 1).
    const double table[6][3] = { { v, t, p }, { q, v, p }, { p, v, t },
                                 { p, q, v }, { t, p, v }, { v, p, q } };
    const int sector = std::clamp(i, 0, 5);
    std::copy(table[sector], table[sector] + 3, c);
}

void toHsl(const double *c, double &h, double &s, double &l)
{
    const double max = std::max({ c[0], c[1], c[2] });
    const double min = std::min({ c[0], c[1], c[2] });
    l = (max + min) / 2.0;
    if (max == min) {
        s = 0.0;
        // A marker for no hue. fromHsl() returns before using h when s is 0, so it does not reach
        // hslChannel().
        h = -1.0;
        return;
    }
    const double delta = max - min;
    // The largest difference possible at a given lightness shrinks towards both black and white,
    // hence two divisors, which agree at l = 0.5.
    s = l <= 0.5 ? delta / (max + min) : delta / (2.0 - max - min);
    if (c[0] == max)
        h = (c[1] - c[2]) / delta;
    else if (c[1] == max)
        h = 2.0 + (c[2] - c[0]) / delta;
    else
        h = 4.0 + (c[0] - c[1]) / delta;
    h /= 6.0;
    if (h < 0.0)
        h += 1.0;
}

// One channel's height at hue h, in sixths: a rise from m1 to m2 over 0 to 1, flat until 3, a fall
// until 4, then m1. The loops wrap the offsets of 2 that fromHsl() adds or subtracts.
double hslChannel(double m1, double m2, double h)
{
    while (h < 0)
        h += 6.0;
    while (h > 6.0)
        h -= 6.0;
    if (h < 1.0)
        return m1 + (m2 - m1) * h;
    if (h < 3.0)
        return m2;
    if (h < 4.0)
        return m1 + (m2 - m1) * (4.0 - h);
    return m1;
}

void fromHsl(double h, double s, double l, double *c)
{
    if (s == 0.0) {
        c[0] = c[1] = c[2] = l;
        return;
    }
    // m2 is the highest and m1 the lowest channel, and their mean is l. For s = 1, l = 0.5 they
    // are 1 and 0; hue 0 then reads the curve at 2, 0 and -2 and gives pure red.
    const double m2 = l <= 0.5 ? l * (1.0 + s) : l + s - l * s;
    const double m1 = 2.0 * l - m2;
    c[0] = hslChannel(m1, m2, h * 6.0 + 2.0);
    c[1] = hslChannel(m1, m2, h * 6.0);
    c[2] = hslChannel(m1, m2, h * 6.0 - 2.0);
}

float clampUnit(float v)
{
    // NaN needs its own test, since every comparison in std::clamp is false for it and it would
    // pass through. It arises from 0 / 0 in the legacy divisions; infinities clamp to 0 or 1.
    if (qIsNaN(v))
        return 0.0f;
    return std::clamp(v, 0.0f, 1.0f);
}

void legacyBlend(quint32 mode, const float *d, const float *s, float *x)
{
    // The middle of the byte scale, about 0.502, not 0.5. The legacy modes split and offset around
    // it.
    constexpr float Half = 128.0f / 255.0f;
    if (mode >= 11 && mode <= 14) {
        const double dd[3] = { d[0], d[1], d[2] };
        const double sd[3] = { s[0], s[1], s[2] };
        double out[3];
        // Hue and saturation come from the layer and lightness from the backdrop; the other three
        // values are computed but not used.
        if (mode == 13) {
            double hd, sdv, ld, hs, ss, ls;
            toHsl(dd, hd, sdv, ld);
            toHsl(sd, hs, ss, ls);
            fromHsl(hs, ss, ld, out);
        } else {
            double hd, sdv, vd, hs, ss, vs;
            toHsv(dd, hd, sdv, vd);
            toHsv(sd, hs, ss, vs);
            // A grey layer reports hue 0, which is red; without the saturation test it would turn
            // the backdrop's colours red.
            if (mode == 11 && ss != 0.0)
                hd = hs;
            else if (mode == 12)
                sdv = ss;
            else if (mode == 14)
                vd = vs;
            fromHsv(hd, sdv, vd, out);
        }
        for (int i = 0; i < 3; ++i)
            x[i] = float(out[i]);
        return;
    }
    for (int i = 0; i < 3; ++i) {
        const float dc = d[i], sc = s[i];
        float r = sc;
        switch (mode) {
        case 3:
            r = dc * sc;
            break;
        case 4:
            r = 1.0f - (1.0f - dc) * (1.0f - sc);
            break;
        case 6:
            r = std::fabs(dc - sc);
            break;
        case 7:
            r = std::clamp(dc + sc, 0.0f, 1.0f);
            break;
        case 8:
            r = std::clamp(dc - sc, 0.0f, 1.0f);
            break;
        case 9:
            r = std::min(dc, sc);
            break;
        case 10:
            r = std::max(dc, sc);
            break;
        // The plain float division is left to give infinity or NaN: 0.5 / 0 ends as 1 and 0 / 0 as
        // 0, where safeDivide() would let mode 41 reach 1e6.
        case 15:
            r = clampUnit(dc / sc);
            break;
        case 16:
            r = clampUnit(dc / (1.0f - sc));
            break;
        // With sc = 0 a backdrop of 1 gives 0 / 0 and so 0, where mode 43 keeps it at 1. Darker
        // backdrops give infinity and clamp to 0 as well.
        case 17: {
            const float q = (1.0f - dc) / sc;
            r = qIsNaN(q) ? 0.0f : std::clamp(1.0f - q, 0.0f, 1.0f);
            break;
        }
        case 18:
            r = sc > Half ? std::min(1.0f, 1.0f - (1.0f - dc) * (1.0f - 2.0f * (sc - Half)))
                          : std::min(1.0f, 2.0f * dc * sc);
            break;
        // The same formula as mode 45, but run under the legacy alpha rule and in the sRGB curve.
        case 5:
        case 19:
            r = (1.0f - dc) * dc * sc + dc * (1.0f - (1.0f - dc) * (1.0f - sc));
            break;
        case 20:
            r = std::clamp(dc - sc + Half, 0.0f, 1.0f);
            break;
        case 21:
            r = std::clamp(dc + sc - Half, 0.0f, 1.0f);
            break;
        default:
            break;
        }
        x[i] = r;
    }
}

// ---- composite modes.

inline void lerp3(const float *p, const float *q, float t, float *r)
{
    // r may be the same array as p, as in most calls here, because each channel is read before it
    // is written.
    for (int i = 0; i < 3; ++i)
        r[i] = p[i] + (q[i] - p[i]) * t;
}

// d is the backdrop and the result; s the layer, x the blend.
void compositeNormal(Composite mode, float *d, const float *s, const float *x, float alpha)
{
    const float da = d[3];
    switch (mode) {
    case Composite::Union: {
        // The three weights below are the area covered by both (blend), by the layer alone and by
        // the backdrop alone; they sum to ra. With both alphas 0.5 each is 0.25 and ra is 0.75.
        const float ra = alpha + da * (1.0f - alpha);
        // Nothing to mix, and ra may be 0 as a divisor. The break leads to the last line of the
        // function, which still stores the alpha.
        if (alpha == 0.0f || ra == 0.0f)
            break;
        if (da == 0.0f) {
            std::copy(s, s + 3, d);
        } else {
            for (int i = 0; i < 3; ++i)
                d[i] = (alpha * da * x[i] + alpha * (1.0f - da) * s[i] + (1.0f - alpha) * da * d[i])
                        / ra;
        }
        d[3] = ra;
        return;
    }
    // The backdrop's alpha is left as it was, so the layer shows only where there was already
    // something below.
    case Composite::ClipToBackdrop:
        if (da != 0.0f && alpha != 0.0f) {
            for (int i = 0; i < 3; ++i)
                d[i] = alpha * x[i] + (1.0f - alpha) * d[i];
        }
        return;
    // The result has the layer's shape: the backdrop colours it through the blend but adds no area
    // of its own, and at alpha 0 the pixel becomes clear.
    case Composite::ClipToLayer:
        if (alpha != 0.0f) {
            if (da == 0.0f) {
                std::copy(s, s + 3, d);
            } else {
                for (int i = 0; i < 3; ++i)
                    d[i] = da * x[i] + (1.0f - da) * s[i];
            }
        }
        d[3] = alpha;
        return;
    // Only the area covered by both remains, so the colour is the blend alone.
    case Composite::Intersection: {
        const float ra = da * alpha;
        if (ra != 0.0f)
            std::copy(x, x + 3, d);
        d[3] = ra;
        return;
    }
    }
    d[3] = alpha + da * (1.0f - alpha);
}

void compositeSubtractive(Composite mode, float *d, const float *s, const float *x, float alpha,
                          float kappa)
{
    const float da = d[3];
    switch (mode) {
    case Composite::Union: {
        // As in the normal union, but only the part kappa of the shared area survives. Two opaque
        // pixels leave an alpha of kappa, and kappa = 1 gives the ordinary union.
        const float ra = da + alpha - (2.0f - kappa) * da * alpha;
        if (!(alpha == 0.0f || ra == 0.0f)) {
            if (da == 0.0f) {
                std::copy(s, s + 3, d);
            } else {
                for (int i = 0; i < 3; ++i)
                    d[i] = (da * alpha * kappa * x[i] + alpha * (1.0f - da) * s[i]
                            + da * (1.0f - alpha) * d[i])
                            / ra;
            }
        }
        d[3] = ra;
        return;
    }
    case Composite::ClipToBackdrop: {
        // The share of the backdrop left after erasing. With alpha and kappa both 0.5 it is 0.75,
        // of which 0.25 is blend, so the colour moves a third of the way to x.
        const float keep = 1.0f - alpha + alpha * kappa;
        if (da != 0.0f && alpha * kappa != 0.0f)
            lerp3(d, x, alpha * kappa / keep, d);
        d[3] = da * keep;
        return;
    }
    case Composite::ClipToLayer: {
        // The same sum with backdrop and layer exchanged, since here the layer's alpha is the one
        // that gets reduced.
        const float keep = 1.0f - da + da * kappa;
        if (alpha != 0.0f) {
            if (da == 0.0f) {
                std::copy(s, s + 3, d);
            } else {
                float r[3];
                lerp3(s, x, da * kappa / keep, r);
                std::copy(r, r + 3, d);
            }
        }
        d[3] = alpha * keep;
        return;
    }
    case Composite::Intersection: {
        const float ra = da * alpha * kappa;
        if (ra != 0.0f)
            std::copy(x, x + 3, d);
        d[3] = ra;
        return;
    }
    }
}

void compositeErase(Composite mode, float *d, const float *s, float alpha)
{
    const float da = d[3];
    switch (mode) {
    case Composite::Union: {
        // Shared area vanishes and what only one of them covers stays, so two opaque pixels erase
        // each other completely. The layer's part of the rest sets its share of the colour.
        const float ra = da + alpha - 2.0f * da * alpha;
        if (ra != 0.0f)
            lerp3(d, s, (1.0f - da) * alpha / ra, d);
        d[3] = ra;
        return;
    }
    // Only alpha falls; the colour is not touched, since the layer acts purely as an eraser.
    case Composite::ClipToBackdrop:
        d[3] = (1.0f - alpha) * da;
        return;
    case Composite::ClipToLayer: {
        const float ra = (1.0f - da) * alpha;
        if (ra != 0.0f)
            std::copy(s, s + 3, d);
        d[3] = ra;
        return;
    }
    // The shared area is exactly what this mode removes, so nothing is left.
    case Composite::Intersection:
        d[3] = 0.0f;
        return;
    }
}

void compositeMerge(Composite mode, float *d, const float *s, float alpha)
{
    const float da = d[3];
    switch (mode) {
    case Composite::Union: {
        // The two coverages are taken to lie side by side instead of overlapping at random: 0.5
        // and 0.5 make 1, where a union makes 0.75. If they exceed 1 the backdrop gives way.
        const float ra = std::min(da, 1.0f - alpha) + alpha;
        if (ra != 0.0f)
            lerp3(d, s, alpha / ra, d);
        d[3] = ra;
        return;
    }
    case Composite::ClipToBackdrop: {
        // The layer first fills the gap 1 - da, and only the excess covers the backdrop. For da =
        // 0.8 and alpha = 0.5 that is 0.3, so the colour moves by 0.3 / 0.8 while the alpha stays
        // 0.8.
        const float t = alpha - (1.0f - da);
        if (t > 0.0f)
            lerp3(d, s, t / da, d);
        return;
    }
    case Composite::ClipToLayer:
        if (alpha != 0.0f)
            std::copy(s, s + 3, d);
        d[3] = alpha;
        return;
    case Composite::Intersection: {
        const float t = std::max(0.0f, alpha - (1.0f - da));
        if (t != 0.0f)
            std::copy(s, s + 3, d);
        d[3] = t;
        return;
    }
    }
}

void compositeSplit(Composite mode, float *d, const float *s, float alpha)
{
    const float da = d[3];
    switch (mode) {
    // The alphas are subtracted and the larger side keeps its colour. This reverses a merge: 0.3
    // split from 0.8 leaves 0.5, and merging 0.3 back gives 0.8.
    case Composite::Union:
        if (alpha <= da) {
            d[3] = da - alpha;
        } else {
            std::copy(s, s + 3, d);
            d[3] = alpha - da;
        }
        return;
    // The backdrop keeps its colour and loses the layer's coverage, down to zero at most.
    case Composite::ClipToBackdrop:
        d[3] = std::max(0.0f, da - alpha);
        return;
    case Composite::ClipToLayer: {
        const float ra = std::max(0.0f, alpha - da);
        if (ra != 0.0f)
            std::copy(s, s + 3, d);
        d[3] = ra;
        return;
    }
    case Composite::Intersection:
        d[3] = 0.0f;
        return;
    }
}

// ---- dissolve's noise: GLib's GRand (MT19937) as GIMP seeds it.

class MersenneTwister
{
public:
    explicit MersenneTwister(quint32 seed)
    {
        m_state[0] = seed;
        // The generator's standard seeding. The arithmetic must wrap modulo 2^32, which quint32
        // provides; a wider type would change every later draw.
        for (quint32 i = 1; i < Size; ++i)
            m_state[i] = 1812433253u * (m_state[i - 1] ^ (m_state[i - 1] >> 30)) + i;
    }
    quint32 next()
    {
        // m_index starts at Size, so the first call already regenerates and the raw seeding is
        // never handed out.
        if (m_index >= Size)
            regenerate();
        quint32 y = m_state[m_index++];
        // The standard tempering works on a copy; the stored state must stay untempered for the
        // next regeneration.
        y ^= y >> 11;
        y ^= (y << 7) & 0x9D2C5680u;
        y ^= (y << 15) & 0xEFC60000u;
        y ^= y >> 18;
        return y;
    }

private:
    static constexpr quint32 Size = 624;
    void regenerate()
    {
        // The update runs in place and in rising order: from k = 227 on, (k + 397) % Size points
        // at words already renewed in this pass, and the sequence depends on that.
        for (quint32 k = 0; k < Size; ++k) {
            const quint32 y = (m_state[k] & 0x80000000u) | (m_state[(k + 1) % Size] & 0x7FFFFFFFu);
            m_state[k] = m_state[(k + 397) % Size] ^ (y >> 1) ^ ((y & 1u) ? 0x9908B0DFu : 0u);
        }
        m_index = 0;
    }
    std::array<quint32, Size> m_state{};
    quint32 m_index = Size;
};

// The noise repeats every 4096 canvas rows.
constexpr int DissolveRows = 4096;

const std::array<quint32, DissolveRows> &dissolveRowSeeds()
{
    static const std::array<quint32, DissolveRows> seeds = [] {
        std::array<quint32, DissolveRows> table{};
        // The fixed seed and the order of filling decide every row's noise; changing either moves
        // each dissolved pixel.
        MersenneTwister generator(314159265u);
        for (quint32 &seed : table)
            seed = generator.next();
        return table;
    }();
    return seeds;
}

// GLib's g_rand_int_range(0, 255).
int drawBelow255(MersenneTwister &generator)
{
    // 2^32 - 1 is the one value past the largest multiple of 255.
    quint32 value = 0;
    do
        value = generator.next();
    while (value == 0xFFFFFFFFu);
    // The accepted values number 2^32 - 1 = 255 * 16843009, so each result from 0 to 254 is
    // equally likely.
    return int(value % 255u);
}

} // namespace

namespace xcf {

float srgbEncodeExact(float linear)
{
    // The straight segment also takes negative values, which must not reach std::pow() with a
    // fractional exponent, since that returns NaN.
    if (linear <= 0.003130804954f)
        return linear * 12.92f;
    return 1.055f * std::pow(linear, 1.0f / 2.4f) - 0.055f;
}

float srgbDecodeExact(float encoded)
{
    if (encoded <= 0.04045f)
        return encoded / 12.92f;
    return std::pow((encoded + 0.055f) / 1.055f, 2.4f);
}

float srgbEncode(float linear)
{
    // Values outside [0, 1] take the slower exact curve rather than being clipped. NaN fails both
    // comparisons and goes there too, so it never becomes a table index.
    if (linear >= 0.0f && linear <= 1.0f)
        return lookUp(curveTables().encode, linear);
    return srgbEncodeExact(linear);
}

float srgbDecode(float encoded)
{
    if (encoded >= 0.0f && encoded <= 1.0f)
        return lookUp(curveTables().decode, encoded);
    return srgbDecodeExact(encoded);
}

// Points to 256 floats in the static tables, indexed by the encoded byte; the caller must not free
// it.
const float *srgbDecodeBytes()
{
    return curveTables().bytes.data();
}

// Turns a layer's stored numbers into the settings applyOperation() works with. The spaces may
// still be None afterwards, which applyOperation() resolves.
LayerOperation resolveOperation(quint32 mode, qint32 blendSpace, qint32 compositeSpace,
                                qint32 compositeMode, float opacity, bool bottom)
{
    const ModeInfo info = modeInfo(mode);
    LayerOperation operation;
    // 5 and 19 share one formula in legacyBlend(), so later code sees a single number.
    operation.mode = mode == 5 ? 19 : mode;
    operation.blendSpace = info.fixedBlend ? info.blend : storedSpace(blendSpace, info.blend);
    operation.compositeSpace =
            info.fixedComposite ? info.composite : storedSpace(compositeSpace, info.composite);
    operation.composite = info.fixedCompositeMode
            ? info.compositeMode
            : storedComposite(compositeMode, info.compositeMode);
    operation.opacity = std::clamp(opacity, 0.0f, 1.0f);
    operation.bottom = bottom;
    return operation;
}

void dissolveDraws(qint64 x, qint64 y, int count, int *draws)
{
    const auto &seeds = dissolveRowSeeds();
    // The remainder of a negative y is negative in C++, so the period is added and the remainder
    // taken again: y = -1 uses row 4095.
    MersenneTwister generator(seeds[size_t(((y % DissolveRows) + DissolveRows) % DissolveRows)]);
    // One number is discarded for each pixel left of x, so the noise belongs to the canvas
    // position and not to where a run begins. The cost grows with x, and a negative x discards
    // nothing.
    for (qint64 i = 0; i < x; ++i)
        generator.next();
    for (int i = 0; i < count; ++i)
        draws[i] = drawBelow255(generator);
}

// Works in place on count pixels of four floats, with linear colour not multiplied by alpha. The
// mask has one float per pixel, and a null mask counts as 1 everywhere. x and y matter only to
// dissolve.
void applyOperation(const LayerOperation &operation, float *backdrop, const float *layer,
                    const float *mask, int count, qint64 x, qint64 y)
{
    const ModeInfo info = modeInfo(operation.mode);
    const float opacity = operation.opacity;
    if (info.operation == Operation::Dissolve) {
        std::array<int, 64> draws{};
        // The bottom layer has nothing to clip to, so it is drawn as a union over pixels cleared
        // to transparent.
        const Composite mode = operation.bottom ? Composite::Union : operation.composite;
        for (int start = 0; start < count; start += int(draws.size())) {
            const int chunk = std::min(count - start, int(draws.size()));
            dissolveDraws(x + start, y, chunk, draws.data());
            for (int i = 0; i < chunk; ++i) {
                float *d = backdrop + 4 * (start + i);
                const float *s = layer + 4 * (start + i);
                if (operation.bottom)
                    d[0] = d[1] = d[2] = d[3] = 0.0f;
                const float m = mask ? mask[start + i] : 1.0f;
                // Draws run from 0 to 254, so a full alpha (255) always takes the layer and an
                // alpha of 0 never does. At 0.5 the limit is 127.5, and 128 of the 255 values
                // pass.
                const bool takeLayer = float(draws[size_t(i)]) < s[3] * opacity * 255.0f * m;
                if (takeLayer) {
                    // A pixel is taken whole or not at all, so union and clip to layer make it
                    // opaque; the two modes bounded by the backdrop keep its alpha.
                    const bool opaque = mode == Composite::Union || mode == Composite::ClipToLayer;
                    std::copy(s, s + 3, d);
                    d[3] = opaque ? 1.0f : d[3];
                } else if (mode == Composite::ClipToLayer || mode == Composite::Intersection) {
                    // These two modes show nothing outside the layer, so a pixel that was not
                    // drawn is cleared; in the others the backdrop stays.
                    d[3] = 0.0f;
                }
            }
        }
        return;
    }
    // The composite space must be settled first, because a blend space of None takes its value
    // from it.
    const Space compositeSpace =
            operation.compositeSpace == Space::None ? Space::Linear : operation.compositeSpace;
    const Space blendSpace =
            operation.blendSpace == Space::None ? compositeSpace : operation.blendSpace;
    for (int i = 0; i < count; ++i) {
        float *out = backdrop + 4 * i;
        const float *in = layer + 4 * i;
        const float m = mask ? mask[i] : 1.0f;
        const float alpha = in[3] * opacity * m;
        // With nothing below there is nothing to blend, so the layer's colour is stored as it is,
        // whatever the mode, with opacity and mask in the alpha.
        if (operation.bottom) {
            std::copy(in, in + 3, out);
            out[3] = alpha;
            continue;
        }
        // Skipping leaves the backdrop bit for bit, without a rounding trip through the composite
        // space. Clip to layer and intersection must still run, since for them an alpha of 0
        // clears the backdrop.
        if (alpha == 0.0f && info.operation != Operation::Split
            && info.operation != Operation::Merge && operation.composite != Composite::ClipToLayer
            && operation.composite != Composite::Intersection)
            continue;
        float d[4] = { out[0], out[1], out[2], out[3] };
        float s[4] = { in[0], in[1], in[2], in[3] };
        fromLinear(compositeSpace, d);
        fromLinear(compositeSpace, s);
        // Starts as the layer's colour in composite space, which stands in for the blend wherever
        // the blend is not run.
        float x[3] = { s[0], s[1], s[2] };
        switch (info.operation) {
        case Operation::Normal:
            compositeNormal(operation.composite, d, s, s, alpha);
            break;
        case Operation::Legacy: {
            // The layer's alpha is capped by the backdrop's, and d[3] is never changed, so legacy
            // modes do not extend the picture. With da = 0.5 and an opaque layer, legacyAlpha is
            // 0.5, t is 0.75 and the blend gets 2/3.
            const float legacyAlpha = std::min(d[3], s[3]) * opacity * m;
            const float t = d[3] + (1.0f - d[3]) * legacyAlpha;
            if (legacyAlpha != 0.0f && t != 0.0f) {
                legacyBlend(operation.mode, d, s, x);
                const float ratio = legacyAlpha / t;
                for (int c = 0; c < 3; ++c)
                    d[c] = ratio * x[c] + (1.0f - ratio) * d[c];
            }
            break;
        }
        case Operation::Blend:
        case Operation::ColorErase: {
            float kappa = 0.0f;
            // A pixel with alpha 0 has no meaningful colour, so the blend is skipped. kappa stays
            // 0, which does no harm because the missing alpha cancels its term.
            if (d[3] != 0.0f && s[3] != 0.0f) {
                // Copies, because compositing below still needs d and s in the composite space.
                float bd[3] = { d[0], d[1], d[2] };
                float bs[3] = { s[0], s[1], s[2] };
                if (blendSpace != compositeSpace) {
                    toLinear(compositeSpace, bd);
                    toLinear(compositeSpace, bs);
                    fromLinear(blendSpace, bd);
                    fromLinear(blendSpace, bs);
                }
                if (info.operation == Operation::ColorErase)
                    kappa = colorErase(bd, bs, x);
                else
                    blend(operation.mode, bd, bs, x);
                // The blend has to return to the composite space before it is mixed with d and s
                // there.
                if (blendSpace != compositeSpace) {
                    toLinear(blendSpace, x);
                    fromLinear(compositeSpace, x);
                }
            }
            if (info.operation == Operation::ColorErase)
                compositeSubtractive(operation.composite, d, s, x, alpha, kappa);
            else
                compositeNormal(operation.composite, d, s, x, alpha);
            break;
        }
        case Operation::Erase:
            compositeErase(operation.composite, d, s, alpha);
            break;
        case Operation::Merge:
            compositeMerge(operation.composite, d, s, alpha);
            break;
        case Operation::Split:
            compositeSplit(operation.composite, d, s, alpha);
            break;
        case Operation::Dissolve:
            break;
        }
        // Every layer hands the backdrop on in linear light, so the next one is free to use a
        // different composite space.
        toLinear(compositeSpace, d);
        std::copy(d, d + 4, out);
    }
}

void mixPassThrough(float *backdrop, const float *children, const float *mask, float opacity,
                    int count)
{
    for (int i = 0; i < count; ++i) {
        float *d = backdrop + 4 * i;
        const float *p = children + 4 * i;
        const float w = opacity * (mask ? mask[i] : 1.0f);
        // The alpha is mixed by w = opacity times mask: 0 keeps the backdrop's pixel and 1 gives
        // the children's.
        const float ra = d[3] + w * (p[3] - d[3]);
        // Colours are mixed by the alpha each side contributes, so a clear pixel lends no colour.
        // With da = 1, p[3] = 0.5 and w = 0.5, ra is 0.75 and t is 0.25 / 0.75 = 1/3. Where ra is
        // 0 the plain weight avoids 0 / 0.
        const float t = ra == 0.0f ? w : w * p[3] / ra;
        for (int c = 0; c < 3; ++c)
            d[c] = d[c] + (p[c] - d[c]) * t;
        d[3] = ra;
    }
}

} // namespace xcf
