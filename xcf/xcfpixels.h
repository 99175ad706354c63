// Scan-line access shared by the copy of the first layer and the blending
// of later ones: which part of a tile lands on the canvas, a tile row as
// 8-bit ARGB colours exactly as QImage::pixel() gives them, and writes into
// the output image exactly as QImage::setPixel() makes them.
#pragma once

#include "xcfcommon.h"

#include "parallel.h"

#include <QImage>

#include <algorithm>
#include <atomic>

namespace xcf {

// The part of tile (row, column) of a layer that lies on the image: tile
// pixels x0 <= x < x1, y0 <= y < y1, placed at canvas (originX + x, originY + y).
struct TileSpan
{
    int x0 = 0;
    int x1 = 0;
    int y0 = 0;
    int y1 = 0;
    qint64 originX = 0;
    qint64 originY = 0;

    bool isEmpty() const { return x0 >= x1 || y0 >= y1; }
};

// The part of a tile span that lies in canvas rows top to bottom - 1.
inline TileSpan bandSpan(TileSpan span, int top, int bottom)
{
    span.y0 = int(std::max<qint64>(span.y0, top - span.originY));
    span.y1 = int(std::min<qint64>(span.y1, bottom - span.originY));
    return span;
}

inline TileSpan tileSpan(const XcfLayer &layer, int row, int column, const QImage &tile,
                         const QImage &image)
{
    TileSpan span;
    span.originX = qint64(column) * XcfTileSide + layer.xOffset;
    span.originY = qint64(row) * XcfTileSide + layer.yOffset;
    span.x0 = int(std::clamp<qint64>(-span.originX, 0, tile.width()));
    span.x1 = int(std::clamp<qint64>(image.width() - span.originX, 0, tile.width()));
    span.y0 = int(std::clamp<qint64>(-span.originY, 0, tile.height()));
    span.y1 = int(std::clamp<qint64>(image.height() - span.originY, 0, tile.height()));
    return span;
}

// Pixels x0 .. x0 + count - 1 of tile row y as QImage::pixel() returns them.
inline void fetchTileRow(const QImage &tile, int y, int x0, int count, QRgb *out)
{
    switch (tile.format()) {
    case QImage::Format_RGBX8888:
    case QImage::Format_RGBA8888: {
        const uchar *p = tile.constScanLine(y) + x0 * 4;
        for (int i = 0; i < count; ++i, p += 4)
            out[i] = qRgba(p[0], p[1], p[2], p[3]);
        return;
    }
    case QImage::Format_Indexed8: {
        const uchar *p = tile.constScanLine(y) + x0;
        const QList<QRgb> table = tile.colorTable();
        const int size = int(table.size());
        for (int i = 0; i < count; ++i)
            out[i] = p[i] < size ? table[p[i]] : 0;
        return;
    }
    default:
        for (int i = 0; i < count; ++i)
            out[i] = tile.pixel(x0 + i, y);
        return;
    }
}

// Writes one colour into a 32-bit output line as setPixel() stores it.
inline void storeColor(uchar *line, int x, QImage::Format format, QRgb color)
{
    switch (format) {
    case QImage::Format_RGBX8888:
    case QImage::Format_RGBA8888: {
        uchar *p = line + x * 4;
        p[0] = uchar(qRed(color));
        p[1] = uchar(qGreen(color));
        p[2] = uchar(qBlue(color));
        p[3] = format == QImage::Format_RGBX8888 ? 255 : uchar(qAlpha(color));
        return;
    }
    default: // Format_ARGB32 and Format_RGB32
        reinterpret_cast<QRgb *>(line)[x] =
                format == QImage::Format_RGB32 ? color | 0xFF000000 : color;
        return;
    }
}

// Reads one colour of a 32-bit output line as pixel() returns it.
inline QRgb loadColor(const uchar *line, int x, QImage::Format format)
{
    if (format == QImage::Format_RGBX8888 || format == QImage::Format_RGBA8888) {
        const uchar *p = line + x * 4;
        return qRgba(p[0], p[1], p[2], p[3]);
    }
    return reinterpret_cast<const QRgb *>(line)[x];
}

// Writes a colour index into an indexed output line; indices beyond the
// image's colour table are not written, as setPixel() refuses them.
inline void storeIndex(uchar *line, int x, const QImage &image, int index)
{
    if (index < 0 || index >= image.colorCount())
        return;
    if (image.format() == QImage::Format_MonoLSB) {
        if (index)
            line[x >> 3] |= uchar(1 << (x & 7));
        else
            line[x >> 3] &= uchar(~(1 << (x & 7)));
    } else {
        line[x] = uchar(index);
    }
}

// Calls visit(row, column, tile, span) for each tile held whose span on
// the canvas has rows from top to bottom - 1, the span cut to those rows.
// Stops, and returns true, when a call returns true.
template<typename Visit>
bool forEachTileInBand(const XcfLayer &layer, const QImage &image, int top, int bottom, Visit visit)
{
    for (quint32 r = layer.reach.firstRow; r < layer.reach.endRow; ++r) {
        for (quint32 c = layer.reach.firstColumn; c < layer.reach.endColumn; ++c) {
            const QImage &tile = layer.imageTile(r, c);
            const TileSpan span =
                    bandSpan(tileSpan(layer, int(r), int(c), tile, image), top, bottom);
            if (!span.isEmpty() && visit(r, c, tile, span))
                return true;
        }
    }
    return false;
}

// The mask tile of (row, column) when the layer's mask takes part.
inline const QImage *maskTile(const XcfLayer &layer, quint32 row, quint32 column)
{
    if (layer.applyMask != 1 || layer.maskTiles.isEmpty())
        return nullptr;
    return &layer.maskTiles[row - layer.reach.firstRow][column - layer.reach.firstColumn];
}

// Calls draw(top, bottom) for bands of canvas rows that together cover the
// rows of the window of tiles held, on several threads when the layer's
// part on the canvas is large enough; each band only writes its own rows.
// True when a call returned true.
template<typename Draw>
bool forEachBand(const XcfLayer &layer, const QImage &image, Draw draw)
{
    // The canvas rows the window of tiles being drawn covers.
    const TileRange &reach = layer.reach;
    const int first = int(std::clamp<qint64>(qint64(reach.firstRow) * XcfTileSide + layer.yOffset,
                                             0, image.height()));
    const int end = int(std::clamp<qint64>(qint64(reach.endRow) * XcfTileSide + layer.yOffset, 0,
                                           image.height()));
    if (reach.isEmpty() || first >= end)
        return false;
    // Threads when the whole layer is large enough; four bands a thread,
    // for an even share, of at least 8 rows.
    const qint64 work = layer.parallel ? vexo::ParallelMinimumWork : 0;
    const int bandRows = std::max(8, (end - first) / (4 * vexo::threadCount()));
    const qint64 bands = (end - first + bandRows - 1) / bandRows;
    std::atomic<bool> any{ false };
    vexo::parallelFor(bands, work, [&](qint64 begin, qint64 stop) {
        for (qint64 band = begin; band < stop; ++band) {
            const int top = first + int(band * bandRows);
            if (draw(top, int(std::min<qint64>(end, top + qint64(bandRows)))))
                any = true;
        }
    });
    return any;
}

} // namespace xcf
