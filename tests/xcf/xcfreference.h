// Straightforward per-pixel implementations of how the XCF reader blends a
// layer above the first onto the output image. compositeReference: GIMP's
// legacy modes in 8 bits (QPainter for the modes it knows, otherwise
// QImage::pixel()/setPixel() and GIMP's legacy integer formulas), what the
// reader does for documents in legacy modes only, bit for bit.
// compositeGimpReference: GIMP's float compositing, which the reader
// follows (within rounding) for every other document.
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

// Blends `layer` onto `image` (Format_RGBA8888, Format_RGBX8888 or the
// grey Format_Indexed8 of a grey document).
void compositeReference(QImage &image, const ReferenceLayer &layer);

int referenceMulDiv255(int a, int b);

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
