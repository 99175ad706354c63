// A straightforward per-pixel implementation of how the XCF reader blends
// a layer above the first onto the output image: QPainter for the modes it
// knows, otherwise QImage::pixel()/setPixel() and GIMP's legacy formulas
// one pixel at a time. The tests hold the reader to it bit for bit, and
// the benchmark measures the reader against it.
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

} // namespace xcftest
