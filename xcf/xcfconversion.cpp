/*
 * XCF layer conversion, for the indexed documents compositing in 8 bits
 * serves (xcfcompositing.cpp): the bottom visible layer decides the output
 * image (its palette as MonoLSB or Indexed8, with a transparent entry 0 for
 * indexed-alpha layers, or ARGB32 for indexed-alpha layers of 256 colours)
 * and is copied into it with its opacity, mask and offsets. Layers in
 * dissolve mode lose the pixels whose alpha lies below a noise that
 * depends only on the pixel's place in the layer.
 *
 * Layers are copied by scan lines, by bands of canvas rows, on several
 * threads for large layers, and the output image is cleared the same way.
 * The resolution of every output image, this unit's or the canvas's, is
 * set here too.
 */

#include "xcfcommon.h"
#include "xcfpixels.h"

#include "imageallocation.h"

#include <QDebug>

#include <cstring>
#include <vector>

namespace {

constexpr float InchesPerMetre = 39.37008f;
constexpr float MaxDotsPerMetre = 2147483648.0f;
constexpr QRgb TransparentWhite = 0x00FFFFFF;

using Format = QImage::Format;

struct CopyRow
{
    const XcfLayer &layer;
    const QImage &tile;
    const QImage *alpha;
    const QImage *mask;
    const QImage &image;
    uchar *bits; // the image's pixels, detached on the caller's thread
    std::vector<QRgb> &colors;
};

int alphaAfterOpacityAndMask(const XcfLayer &layer, int alpha, const uchar *mask, int x)
{
    int a = xcf::mulDiv255(alpha, int(layer.opacity));
    if (mask)
        a = xcf::mulDiv255(mask[x], a);
    return a;
}

void copyIndexedPixel(uchar *out, qint64 canvasX, const QImage &image, int index)
{
    xcf::storeIndex(out, int(canvasX), image, index);
}

void copyIndexedAlphaPixel(const CopyRow &row, int x, uchar *out, qint64 canvasX, int index,
                           const uchar *alpha, const uchar *mask)
{
    const int a = alphaAfterOpacityAndMask(row.layer, alpha[x], mask, x);
    xcf::storeIndex(out, int(canvasX), row.image, a >= 128 ? index + 1 : 0);
}

void copyIndexedAlphaToRgbPixel(const CopyRow &row, int x, uchar *out, qint64 canvasX, QRgb src,
                                const uchar *alpha, const uchar *mask)
{
    const int a = alphaAfterOpacityAndMask(row.layer, alpha[x], mask, x);
    xcf::storeColor(out, int(canvasX), row.image.format(),
                    qRgba(qRed(src), qGreen(src), qBlue(src), a >= 128 ? 255 : 0));
}

// QImage::fill(value) of the whole output image: one line filled by QImage
// itself and copied to every line, on several threads for large images.
template<typename Value>
void fillImage(QImage &image, Value value)
{
    QImage line(image.width(), 1, image.format());
    line.setColorTable(image.colorTable());
    line.fill(value);
    const size_t lineBytes = size_t(std::min(line.bytesPerLine(), image.bytesPerLine()));
    uchar *const bits = image.bits();
    const qsizetype bytesPerLine = image.bytesPerLine();
    vexo::parallelFor(image.height(), qint64(image.width()) * image.height(),
                      [&](qint64 begin, qint64 end) {
                          for (qint64 y = begin; y < end; ++y)
                              std::memcpy(bits + y * bytesPerLine, line.constBits(), lineBytes);
                      });
}

// Copies the visible part of one tile row into the output image line.
void copyTileRow(const CopyRow &row, const xcf::TileSpan &span, int y)
{
    const XcfLayer &layer = row.layer;
    uchar *out = row.bits + (span.originY + y) * row.image.bytesPerLine();
    const uchar *index = row.tile.constScanLine(y);
    const uchar *alpha = row.alpha ? row.alpha->constScanLine(y) : nullptr;
    const uchar *mask = row.mask ? row.mask->constScanLine(y) : nullptr;
    const int count = span.x1 - span.x0;
    const bool needsColors = layer.type == XCFImageFormat::INDEXEDA_GIMAGE && row.image.depth() > 8;
    if (needsColors)
        xcf::fetchTileRow(row.tile, y, span.x0, count, row.colors.data());
    for (int i = 0; i < count; ++i) {
        const int x = span.x0 + i;
        const qint64 canvasX = span.originX + x;
        if (layer.type == XCFImageFormat::INDEXED_GIMAGE)
            copyIndexedPixel(out, canvasX, row.image, index[x]);
        else if (!needsColors)
            copyIndexedAlphaPixel(row, x, out, canvasX, index[x], alpha, mask);
        else
            copyIndexedAlphaToRgbPixel(row, x, out, canvasX, row.colors[size_t(i)], alpha, mask);
    }
}

} // namespace

bool xcf::applyResolution(const XcfDocument &document, QImage &image)
{
    if (document.xResolution > 0 && document.yResolution > 0) {
        const float dotsX = document.xResolution * InchesPerMetre;
        const float dotsY = document.yResolution * InchesPerMetre;
        if (dotsX > MaxDotsPerMetre || dotsY > MaxDotsPerMetre)
            return false;
        image.setDotsPerMeterX(int(std::min<double>(dotsX, INT_MAX)));
        image.setDotsPerMeterY(int(std::min<double>(dotsY, INT_MAX)));
    }
    return true;
}

bool XCFImageFormat::createOutputImage(XcfDocument &document)
{
    const XcfLayer &layer = document.layer;
    const int width = int(document.width);
    const int height = int(document.height);
    QImage &image = document.image;

    switch (layer.type) {
    case INDEXED_GIMAGE:
        if (document.numColors <= 256) {
            image = vexo::allocateImageOrNull(width, height,
                                              document.numColors <= 2 ? QImage::Format_MonoLSB
                                                                      : QImage::Format_Indexed8);
            if (image.isNull())
                return false;
            image.setColorTable(document.palette);
            fillImage(image, 0u);
        }
        break;
    case INDEXEDA_GIMAGE:
        if (document.numColors >= 256) {
            image = vexo::allocateImageOrNull(width, height, QImage::Format_ARGB32);
            if (image.isNull())
                return false;
            fillImage(image, TransparentWhite);
        } else {
            // Entry 0 of the output becomes the transparent colour and the
            // palette moves up one place; the layers' own tiles keep it as
            // stored, and every index is moved up as it is written.
            QList<QRgb> colorTable = document.palette;
            colorTable.prepend(TransparentWhite);
            image = vexo::allocateImageOrNull(width, height,
                                              colorTable.size() == 2 ? QImage::Format_MonoLSB
                                                                     : QImage::Format_Indexed8);
            if (image.isNull())
                return false;
            image.setColorTable(colorTable);
            fillImage(image, 0u);
            document.paletteShift = 1;
        }
        break;
    default:
        break;
    }

    const QImage::Format expected = layer.type == INDEXEDA_GIMAGE
            ? image.format()
            : xcf::layerImageFormat(layer, document.precision, document.numColors, true);
    if (image.isNull() || image.format() != expected) {
        qCWarning(LOG_XCFPLUGIN) << "Selected wrong format:" << image.format() << "expected"
                                 << xcf::layerImageFormat(layer, document.precision, 0, false);
        return false;
    }

    return xcf::applyResolution(document, image);
}

void XCFImageFormat::copyFirstLayer(XcfDocument &document)
{
    XcfLayer &layer = document.layer;
    QImage &image = document.image;
    if (layer.type != INDEXED_GIMAGE && layer.type != INDEXEDA_GIMAGE)
        return;
    if (layer.mode == GIMP_LAYER_MODE_DISSOLVE)
        xcf::dissolveTiles(layer);
    const bool hasAlpha = layer.type == INDEXEDA_GIMAGE;
    uchar *const bits = image.bits();
    const XcfLayer &tiles = layer;
    xcf::forEachBand(layer, image, [&](int top, int bottom) {
        std::vector<QRgb> colors(XcfTileSide);
        return xcf::forEachTileInBand(
                tiles, image, top, bottom,
                [&](quint32 r, quint32 c, const QImage &tile, const xcf::TileSpan &span) {
                    const CopyRow row{ tiles,
                                       tile,
                                       hasAlpha ? &tiles.alphaTile(r, c) : nullptr,
                                       xcf::maskTile(tiles, r, c),
                                       image,
                                       bits,
                                       colors };
                    for (int y = span.y0; y < span.y1; ++y)
                        copyTileRow(row, span, y);
                    return false;
                });
    });
}
