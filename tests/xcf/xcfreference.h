// A straightforward per-pixel implementation of GIMP's float compositing,
// which the XCF reader follows (within rounding) for every document but
// those of indexed layers.
#pragma once

#include <QImage>
#include <QPoint>

namespace xcftest {

struct ReferenceLayer
{
    int type = 1; // GIMP layer type: 0 RGB, 1 RGBA, 2 grey, 3 grey-alpha
    QImage pixels; // RGB(A): 8-bit colours; grey: Format_Indexed8 with 256 greys
    QImage alpha; // grey-alpha: Format_Indexed8 alpha values
    QImage mask; // applied mask: Format_Indexed8 values, or null
    int opacity = 255;
    int mode = 0;
    QPoint offset;
};

// GIMP's own compositing (its current modes, in linear light, and its
// legacy ones), one pixel at a time in double precision: `layer` onto
// `image` (8-bit sRGB RGBA), as the bottom layer of the stack or above it.
// Dissolve is left out (its noise is checked against GIMP's documents).
// On a linear float canvas (linearCanvas(), Format_RGBA32FPx4) results are
// kept unquantised and unclamped between layers, as GIMP keeps them;
// encodedCanvas() makes the 8-bit sRGB picture of such a canvas.
void compositeGimpReference(QImage &image, const ReferenceLayer &layer, bool bottom = false);
QImage linearCanvas(const QImage &image);
QImage encodedCanvas(const QImage &canvas);

} // namespace xcftest
