// GIMP's layer-mode operation on straight (not premultiplied) RGBA in
// float: a layer's pixels composited onto the pixels below them with the
// layer's mode, blend space, composite space and composite mode, as GIMP
// 2.10 and 3 do it. Pixels come and go in linear light.
#pragma once

#include <QtGlobal>

namespace xcf {

// The sRGB transfer curve and its inverse, exact (slow) and by tables
// (for values in [0, 1], within 1e-7 of the exact curve; others exact).
float srgbEncodeExact(float linear);
float srgbDecodeExact(float encoded);
float srgbEncode(float linear);
float srgbDecode(float encoded);
// Linear light of each 8-bit sRGB-encoded value.
const float *srgbDecodeBytes();

enum class Space : quint8 { None, Linear, NonLinear, Lab };
enum class Composite : quint8 { Union, ClipToBackdrop, ClipToLayer, Intersection };

// One layer's operation with everything "auto" resolved.
struct LayerOperation
{
    quint32 mode = 28;
    Space blendSpace = Space::Linear;
    Space compositeSpace = Space::Linear;
    Composite composite = Composite::Union;
    float opacity = 1.0f;
    // Nothing lies below the layer in its stack: GIMP draws it as if normal.
    bool bottom = false;
};

// The operation of a layer in `mode` with the stored spaces and composite
// mode (as the file holds them, negative for "auto"), as GIMP loads it.
LayerOperation resolveOperation(quint32 mode, qint32 blendSpace, qint32 compositeSpace,
                                qint32 compositeMode, float opacity, bool bottom);

// Composites `count` layer pixels (RGBA) onto the backdrop pixels (RGBA, in
// place); `mask` holds a value per pixel or is null. The pixels start at
// canvas column x of row y (which place dissolve's noise).
void applyOperation(const LayerOperation &operation, float *backdrop, const float *layer,
                    const float *mask, int count, qint64 x, qint64 y);

// The pass-through group's mix of the backdrop below the group towards
// what its children made of it, by opacity times mask, in linear light.
void mixPassThrough(float *backdrop, const float *children, const float *mask, float opacity,
                    int count);

// The dissolve draw of GIMP for each pixel of a row (0 to 254): the layer
// pixel is taken where the draw lies below alpha * 255.
void dissolveDraws(qint64 x, qint64 y, int count, int *draws);

} // namespace xcf
