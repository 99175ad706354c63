// What the units of the XCF reader share, below all of them: readers of
// the file's offsets, the sample sizes of the precisions, the pixel formats
// of layers, the grey colour table, the dissolve noise and the byte product.
#pragma once

#include "xcfimageformat.h"

namespace xcf {

// A file offset: 32 bits up to version 10, 64 bits from version 11.
qint64 readFileOffset(QDataStream &stream);

// Bytes of one sample of the precision; 0 for an unknown precision.
int channelBytes(XCFImageFormat::GimpPrecision precision);

// The pixel format of a layer's tiles (forOutput false) or of the output
// image made for it (forOutput true).
QImage::Format layerImageFormat(const XcfLayer &layer, XCFImageFormat::GimpPrecision precision,
                                int numColors, bool forOutput);

// a * b / 255, rounded, for bytes (and the overlay rule's 2 * S up to 510).
inline int mulDiv255(int a, int b)
{
    const int t = a * b + 128;
    return (t + (t >> 8)) >> 8;
}

// 256 opaque greys, entry i = (i, i, i).
const QList<QRgb> &grayTable();
void applyGrayTable(QImage &image);

// The dissolve noise: pixels whose alpha lies below the noise of their
// position in the layer become fully transparent.
void dissolveColorTile(QImage &tile, int x, int y);
void dissolveAlphaTile(QImage &tile, int x, int y);
// The noise applied to every tile of the layer that reaches the canvas.
void dissolveTiles(XcfLayer &layer);

// Precisions whose samples are narrowed to 32-bit floats while loading are
// handled as the matching float precision afterwards.
XCFImageFormat::GimpPrecision tilePrecision(XCFImageFormat::GimpPrecision precision);
bool isLinearPrecision(int precision);

// Compositing as GIMP does it (xcfcanvas.cpp): the output image made for
// the document's precision, a layer's step carried out on it, and the
// image's format without alpha when every pixel came out opaque (the grey
// colour table for an opaque 8-bit grey document).
QImage::Format canvasFormat(XCFImageFormat::GimpPrecision precision);
bool createCanvas(XcfDocument &document);
void compositeOnCanvas(XcfDocument &document);
void settleCanvas(XcfDocument &document);

// The document's resolution set on its image; false when it is too large.
bool applyResolution(const XcfDocument &document, QImage &image);

} // namespace xcf
