/*
 * XCF layer compositing in 8 bits, for indexed documents of indexed layers,
 * which keep their palette: every visible layer above the first writes its
 * colour indices into the output image where its alpha, after opacity and
 * mask, is at least half (indexed layers have no partial coverage), and
 * the layer mode does not change the arithmetic (dissolve aside, which
 * removes pixels by its noise first). An output image with more than 255
 * colours and alpha is ARGB32 and takes the colours instead. Every other
 * document is composited as GIMP 2.10 and 3 do it (xcfcanvas.cpp), and
 * this unit hands its layers over.
 *
 * The blend and composite spaces and the composite mode of a layer are
 * reported but do not change the arithmetic. A layer is blended by bands
 * of canvas rows, on several threads when its part on the canvas is large:
 * every pixel is written on its own.
 */

#include "xcfcommon.h"
#include "xcfpixels.h"

#include <QDebug>

#include <vector>

namespace {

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
          paletteShift(paletteShift)
    {
    }

    uchar *line(qint64 y) const { return bits + y * bytesPerLine; }

    const XcfLayer &layer;
    const QImage &image;
    uchar *const bits;
    const qsizetype bytesPerLine;
    const QImage::Format format;
    const int paletteShift; // image index of palette entry 0
};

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
void mergeIndexedPixel(const Blender &b, uchar *line, int x, int index, int mask)
{
    if (mask < 0 || indexedAlpha(b.layer, 255, mask) >= 128)
        xcf::storeIndex(line, x, b.image, index + b.paletteShift);
}

void mergeIndexedAlphaPixel(const Blender &b, uchar *line, int x, int index, int alpha, int mask)
{
    if (indexedAlpha(b.layer, alpha, mask) >= 128)
        xcf::storeIndex(line, x, b.image, index + b.paletteShift);
}

// The same over an ARGB32 output image: the layer's colour, opaque.
void mergeIndexedToRgbPixel(const Blender &b, uchar *line, int x, QRgb src, int mask)
{
    if (mask < 0 || indexedAlpha(b.layer, 255, mask) >= 128)
        xcf::storeColor(line, x, b.format, qRgba(qRed(src), qGreen(src), qBlue(src), 255));
}

void mergeIndexedAlphaToRgbPixel(const Blender &b, uchar *line, int x, QRgb src, int alpha,
                                 int mask)
{
    const int a = indexedAlpha(b.layer, alpha, mask) >= 128 ? 255 : 0;
    xcf::storeColor(line, x, b.format, qRgba(qRed(src), qGreen(src), qBlue(src), a));
}

enum class BlendFunction { Indexed, IndexedToRgb, IndexedAlpha, IndexedAlphaToRgb };

// Blends the visible part of one tile row.
void mergeTileRow(const Blender &b, BlendFunction function, const QImage &tile,
                  const QImage *alphaTile, const QImage *maskTile, const xcf::TileSpan &span, int y,
                  std::vector<QRgb> &colors)
{
    uchar *line = b.line(span.originY + y);
    const uchar *index = tile.constScanLine(y);
    const uchar *alpha = alphaTile ? alphaTile->constScanLine(y) : nullptr;
    const uchar *mask = maskTile ? maskTile->constScanLine(y) : nullptr;
    const int count = span.x1 - span.x0;
    if (function == BlendFunction::IndexedToRgb || function == BlendFunction::IndexedAlphaToRgb)
        xcf::fetchTileRow(tile, y, span.x0, count, colors.data());
    for (int i = 0; i < count; ++i) {
        const int x = span.x0 + i;
        const int canvasX = int(span.originX + x);
        const int m = mask ? mask[x] : -1;
        switch (function) {
        case BlendFunction::Indexed:
            mergeIndexedPixel(b, line, canvasX, index[x], m);
            break;
        case BlendFunction::IndexedToRgb:
            mergeIndexedToRgbPixel(b, line, canvasX, colors[size_t(i)], m);
            break;
        case BlendFunction::IndexedAlpha:
            mergeIndexedAlphaPixel(b, line, canvasX, index[x], alpha[x], m);
            break;
        case BlendFunction::IndexedAlphaToRgb:
            mergeIndexedAlphaToRgbPixel(b, line, canvasX, colors[size_t(i)], alpha[x], m);
            break;
        }
    }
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
    if (layer.opacity == 0)
        return;
    if (layer.firstWindow)
        logSpacesAndModes(layer);
    if (layer.type != INDEXED_GIMAGE && layer.type != INDEXEDA_GIMAGE)
        return;
    const bool indexedImage = image.depth() <= 8;
    BlendFunction function = indexedImage ? BlendFunction::Indexed : BlendFunction::IndexedToRgb;
    if (layer.type == INDEXEDA_GIMAGE)
        function = indexedImage ? BlendFunction::IndexedAlpha : BlendFunction::IndexedAlphaToRgb;
    if (layer.mode == GIMP_LAYER_MODE_DISSOLVE)
        xcf::dissolveTiles(layer);
    const Blender blender(layer, image, document.paletteShift);
    const bool hasAlphaTiles = layer.type == INDEXEDA_GIMAGE;
    // Pixels are blended each on its own, so bands of rows may be blended
    // in any order.
    const XcfLayer &tiles = layer;
    xcf::forEachBand(layer, image, [&](int top, int bottom) {
        std::vector<QRgb> colors(XcfTileSide, 0);
        return xcf::forEachTileInBand(
                tiles, image, top, bottom,
                [&](quint32 r, quint32 c, const QImage &tile, const xcf::TileSpan &span) {
                    const QImage *alphaTile = hasAlphaTiles ? &tiles.alphaTile(r, c) : nullptr;
                    const QImage *mask = xcf::maskTile(tiles, r, c);
                    for (int y = span.y0; y < span.y1; ++y)
                        mergeTileRow(blender, function, tile, alphaTile, mask, span, y, colors);
                    return false;
                });
    });
}
