/*
 * XCF tiles: a layer's pixels are a hierarchy of levels, of which the first
 * is read; a level is a grid of 64 x 64 tiles, each compressed on its own:
 * run-length encoded byte plane after byte plane, one zlib stream of the
 * packed pixels (which must inflate to exactly the tile's width x height x
 * bpp bytes), or stored uncompressed.
 *
 * Each tile is decoded into a buffer where byte k of pixel p sits at
 * p * stride + k (stride 4, 8, 16 or, for double samples, 32), then moved
 * into a small QImage of a format chosen from the layer type and the
 * precision; an 8-bit RGBA tile, whose image has that very layout, and an
 * 8-bit RGB one, whose fourth bytes are set to 255 on the way, are decoded
 * straight into their images. 32-bit integer samples are reduced to 16 bits and 64-bit float
 * samples narrowed to 32-bit floats on the way; grey, indexed and mask
 * samples of every precision become bytes. Layers are limited to 300000
 * pixels a side; only the tiles that reach the canvas are allocated and
 * decoded (their offsets are looked up in the level's table), and those
 * must fit the host's allocation limit. Every tile read claims its table
 * entry and the bytes its data used (for zlib data, the bytes its stream
 * took) from the bytes the file holds, so data listed twice cannot
 * multiply the work; a zlib stream inflates into the tile's own buffer and
 * never beyond its pixels.
 *
 * A layer is read in windows of whole tile rows (at least 256 tiles; on
 * threads up to a quarter of the canvas), its mask's tiles window by window
 * too, and each window is drawn before the next is read: the tiles held
 * are one window's, whose images the next window takes over. An opaque
 * 8-bit RGB bottom layer at full opacity that lies inside the canvas is
 * decoded straight onto it instead, as one window without tile images.
 *
 * Tiles are read one after the other, their offsets and sizes checked as
 * they come; compressed data a QBuffer holds, or a file mapped on threads,
 * is used where it lies (a batch's pages of the mapping given back once it
 * is decoded), other devices' is copied. Following the runs (or inflating
 * the stream) and storing the tiles is independent work, done for large
 * layers in batches (usually a whole window) on the plug-in's threads,
 * each with its own buffers, while the next batch is read. A batch's tiles
 * are then claimed in file order, and the messages of a tile refused while
 * read wait for the tiles before it, so that the first bad tile in file
 * order decides the message, as it does on one thread.
 */

#include "xcfcommon.h"

#include "imageallocation.h"
#include "parallel.h"

#include <QBuffer>
#include <QFile>
#include <QDebug>
#include <QImageReader>
#include <QIODevice>
#include <QtEndian>
#include <QFloat16>

#include <zlib.h>

#ifdef Q_OS_LINUX
#  include <sys/mman.h>
#  include <unistd.h>
#endif

#include <cmath>
#include <cstring>
#include <future>
#include <system_error>
#include <limits>

#if defined(__SSE2__)
#  include <emmintrin.h>
#endif

namespace {

constexpr quint32 MaxLayerSide = 300000;
constexpr qint64 LayerAreaForSanityCheck = 268435456;

// The slot size of a pixel of bpp bytes in the decoded tile buffer; 0 for
// pixel sizes that are never stored.
int tileStride(int bpp)
{
    switch (bpp) {
    case 1:
    case 2:
    case 3:
    case 4:
        return 4;
    case 6:
    case 8:
        return 8;
    case 12:
    case 16:
        return 16;
    case 24:
    case 32:
        return 32; // double-precision RGB and RGBA, narrowed afterwards
    default:
        return 0;
    }
}

bool needsConversion(XCFImageFormat::GimpPrecision precision)
{
    switch (precision) {
    case XCFImageFormat::GIMP_PRECISION_U32_LINEAR:
    case XCFImageFormat::GIMP_PRECISION_U32_NON_LINEAR:
    case XCFImageFormat::GIMP_PRECISION_U32_PERCEPTUAL:
    case XCFImageFormat::GIMP_PRECISION_DOUBLE_LINEAR:
    case XCFImageFormat::GIMP_PRECISION_DOUBLE_NON_LINEAR:
    case XCFImageFormat::GIMP_PRECISION_DOUBLE_PERCEPTUAL:
        return true;
    default:
        return false;
    }
}

bool isDoublePrecision(XCFImageFormat::GimpPrecision precision)
{
    return precision >= XCFImageFormat::GIMP_PRECISION_DOUBLE_LINEAR
            && precision <= XCFImageFormat::GIMP_PRECISION_DOUBLE_PERCEPTUAL;
}

// A double sample as the nearest float; values beyond the float range
// become infinities.
inline float narrowToFloat(double value)
{
    if (value > double(std::numeric_limits<float>::max()))
        return std::numeric_limits<float>::infinity();
    if (value < -double(std::numeric_limits<float>::max()))
        return -std::numeric_limits<float>::infinity();
    return float(value);
}

// A float sample scaled to a byte: clamped to 0-255, NaN as 0, truncated.
inline uchar floatToByte(float value)
{
    const float scaled = value * 255.0f;
    if (!(scaled > 0.0f))
        return 0;
    if (scaled >= 255.0f)
        return 255;
    return uchar(int(scaled));
}

inline uchar halfToByte(const uchar *p)
{
    return floatToByte(float(qFromBigEndian<qfloat16>(p)));
}

inline uchar floatBytesToByte(const uchar *p)
{
    return floatToByte(qFromBigEndian<float>(p));
}

inline uchar u16ToByte(const uchar *p)
{
    return uchar(qFromBigEndian<quint16>(p) / 257);
}

// One grey, indexed or mask sample of the given precision as a byte, and
// the byte step from one sample to the next in the tile buffer.
struct ByteSampler
{
    enum Kind { Byte, U16, Half, Float } kind = Byte;

    explicit ByteSampler(XCFImageFormat::GimpPrecision precision)
    {
        const int bpc = xcf::channelBytes(precision);
        const bool floating = precision >= XCFImageFormat::GIMP_PRECISION_HALF_LINEAR;
        if (bpc == 2)
            kind = floating ? Half : U16;
        else if (bpc == 4)
            kind = floating ? Float : U16;
    }

    uchar operator()(const uchar *p) const
    {
        switch (kind) {
        case U16:
            return u16ToByte(p);
        case Half:
            return halfToByte(p);
        case Float:
            return floatBytesToByte(p);
        case Byte:
            break;
        }
        return p[0];
    }

    // Bytes from one sample to its alpha sample.
    int alphaDistance() const { return kind == Byte ? 1 : kind == Float ? 4 : 2; }
};

void setTileColorSpace(QImage &tile, XCFImageFormat::GimpPrecision precision)
{
    static const QColorSpace linear(QColorSpace::SRgbLinear);
    static const QColorSpace srgb(QColorSpace::SRgb);
    if (xcf::isLinearPrecision(precision)) {
        tile.setColorSpace(linear);
        return;
    }
    switch (precision) {
    case XCFImageFormat::GIMP_PRECISION_U8_NON_LINEAR:
    case XCFImageFormat::GIMP_PRECISION_U8_PERCEPTUAL:
    case XCFImageFormat::GIMP_PRECISION_U16_NON_LINEAR:
    case XCFImageFormat::GIMP_PRECISION_U16_PERCEPTUAL:
    case XCFImageFormat::GIMP_PRECISION_U32_NON_LINEAR:
    case XCFImageFormat::GIMP_PRECISION_U32_PERCEPTUAL:
    case XCFImageFormat::GIMP_PRECISION_HALF_NON_LINEAR:
    case XCFImageFormat::GIMP_PRECISION_HALF_PERCEPTUAL:
    case XCFImageFormat::GIMP_PRECISION_FLOAT_NON_LINEAR:
    case XCFImageFormat::GIMP_PRECISION_FLOAT_PERCEPTUAL:
    case XCFImageFormat::GIMP_PRECISION_DOUBLE_NON_LINEAR:
    case XCFImageFormat::GIMP_PRECISION_DOUBLE_PERCEPTUAL:
        tile.setColorSpace(srgb);
        break;
    default:
        break;
    }
}

// Whether a tile image of the window before can be used again as it is.
bool fits(const QImage &tile, int width, int height, QImage::Format format)
{
    return tile.width() == width && tile.height() == height && tile.format() == format;
}

// A tile image, cleared so that no pixel is left undefined: the one held
// already when it has the size, or a new one.
void makeTile(QImage &tile, int width, int height, QImage::Format format)
{
    if (!fits(tile, width, height, format))
        tile = QImage(width, height, format);
    if (!tile.isNull())
        tile.fill(0);
}

void makeGrayTile(QImage &tile, int width, int height)
{
    makeTile(tile, width, height, QImage::Format_Indexed8);
    if (!tile.isNull())
        xcf::applyGrayTable(tile);
}

} // namespace

namespace {

// The tiles of a layer with `tiles` tiles of 64 pixels along an axis,
// placed at `offset` on a canvas side of `canvas` pixels, that reach it.
std::pair<quint32, quint32> visibleTiles(qint64 offset, quint32 tiles, quint32 canvas)
{
    const qint64 side = XcfTileSide;
    // Tile t covers offset + side * t up to side pixels further.
    const qint64 first = offset >= 0 ? 0 : -offset / side;
    const qint64 end = canvas > offset ? (qint64(canvas) - offset + side - 1) / side : 0;
    const qint64 clampedEnd = std::clamp<qint64>(end, 0, tiles);
    return { quint32(std::min<qint64>(first, clampedEnd)), quint32(clampedEnd) };
}

// The size of tile (row, column) of the layer's grid: 64 x 64 pixels but
// at the right and bottom edges.
QSize tileSize(const XcfLayer &layer, quint32 row, quint32 column)
{
    const int width =
            column + 1 == layer.columns ? int(layer.width - column * XcfTileSide) : XcfTileSide;
    const int height = row + 1 == layer.rows ? int(layer.height - row * XcfTileSide) : XcfTileSide;
    return QSize(width, height);
}

bool isLayerType(qint32 type)
{
    return type >= XCFImageFormat::RGB_GIMAGE && type <= XCFImageFormat::INDEXEDA_GIMAGE;
}

} // namespace

TileRange XCFImageFormat::visibleTileRange(const XcfDocument &document)
{
    const XcfLayer &layer = document.layer;
    const auto [firstRow, endRow] = visibleTiles(layer.yOffset, layer.rows, document.height);
    const auto [firstColumn, endColumn] =
            visibleTiles(layer.xOffset, layer.columns, document.width);
    TileRange range{ firstRow, endRow, firstColumn, endColumn };
    if (range.isEmpty())
        range = TileRange{};
    return range;
}

qint64 XCFImageFormat::tileGridBytes(const XcfDocument &document, const TileRange &range)
{
    const XcfLayer &layer = document.layer;
    if (range.isEmpty())
        return 0;
    const qint64 width = std::min<qint64>(layer.width, qint64(range.endColumn) * XcfTileSide)
            - qint64(range.firstColumn) * XcfTileSide;
    const qint64 height = std::min<qint64>(layer.height, qint64(range.endRow) * XcfTileSide)
            - qint64(range.firstRow) * XcfTileSide;
    const QImage::Format format =
            xcf::layerImageFormat(layer, xcf::tilePrecision(document.precision), 0, false);
    qint64 bytesPerPixel =
            format == QImage::Format_Invalid ? 1 : QImage::toPixelFormat(format).bitsPerPixel() / 8;
    if (layer.type == GRAYA_GIMAGE || layer.type == INDEXEDA_GIMAGE)
        ++bytesPerPixel;
    if (layer.maskOffset != 0)
        ++bytesPerPixel;
    return width * height * bytesPerPixel;
}

bool XCFImageFormat::checkLayerLimits(const XcfDocument &document, const TileRange &range)
{
    const XcfLayer &layer = document.layer;
    const quint64 rows = (quint64(layer.height) + XcfTileSide - 1) / XcfTileSide;
    const quint64 columns = (quint64(layer.width) + XcfTileSide - 1) / XcfTileSide;
    qCDebug(LOG_XCFPLUGIN) << "IMAGE: height=" << document.height << ", width=" << document.width;
    qCDebug(LOG_XCFPLUGIN) << "LAYER: height=" << layer.height << ", width=" << layer.width;
    qCDebug(LOG_XCFPLUGIN) << "LAYER: rows=" << rows << ", columns=" << columns;

    if (layer.width > MaxLayerSide || layer.height > MaxLayerSide) {
        qCWarning(LOG_XCFPLUGIN) << "The maximum layer size is limited to" << MaxLayerSide << "x"
                                 << MaxLayerSide << "px";
        return false;
    }
    const qint64 pixels = qint64(layer.width) * qint64(layer.height);
    if (pixels > LayerAreaForSanityCheck
        && pixels / 10 > qint64(document.width) * qint64(document.height)) {
        qCWarning(LOG_XCFPLUGIN) << "Euristic sanity check: the image may be corrupted!";
        return false;
    }
    // Only the tiles that reach the canvas are allocated. A limit of 0 means
    // no limit, as it does for Qt's own allocation.
    const int limit = QImageReader::allocationLimit();
    if (limit > 0 && tileGridBytes(document, range) > (qint64(limit) << 20)) {
        qCDebug(LOG_XCFPLUGIN) << "Rejecting image as it exceeds the current allocation limit of"
                               << limit << "megabytes";
        return false;
    }

    // Every tile has an offset of at least four bytes in the file, so a grid
    // the file cannot hold is refused before any tile image is made.
    if (rows * columns * 4 > quint64(std::max<qint64>(document.fileSize, 0))) {
        qCDebug(LOG_XCFPLUGIN) << "XCF: incorrect number of tiles in layer " << layer.name;
        return false;
    }
    return isLayerType(layer.type);
}

bool XCFImageFormat::allocateTileGrid(XcfDocument &document, const TileRange &range)
{
    XcfLayer &layer = document.layer;
    layer.reach = range;
    const bool hasAlphaTiles = layer.type == GRAYA_GIMAGE || layer.type == INDEXEDA_GIMAGE;
    const bool hasMask = layer.maskOffset != 0;
    // The images of the window before are kept where they fit, so that a
    // layer's windows share their memory.
    const auto resize = [&range](TileGrid &grid, bool used) {
        if (!used) {
            grid.clear();
            return;
        }
        grid.resize(qsizetype(range.rowCount()));
        for (QVector<QImage> &row : grid)
            row.resize(qsizetype(range.columnCount()));
    };
    resize(layer.imageTiles, true);
    resize(layer.alphaTiles, hasAlphaTiles);
    resize(layer.maskTiles, hasMask);

    const GimpPrecision precision = xcf::tilePrecision(document.precision);
    const QImage::Format format = xcf::layerImageFormat(layer, precision, 0, false);
    const QImage::Format expected = layer.type == GRAY_GIMAGE ? QImage::Format_Indexed8 : format;
    for (quint32 r = range.firstRow; r < range.endRow; ++r) {
        for (quint32 c = range.firstColumn; c < range.endColumn; ++c) {
            const QSize size = tileSize(layer, r, c);
            const int w = size.width();
            const int h = size.height();
            if (hasMask) {
                makeGrayTile(layer.maskTile(r, c), w, h);
                if (layer.maskTile(r, c).isNull())
                    return false;
            }
            // Tiles decoded onto the canvas have no images of their own.
            if (layer.canvasBits)
                continue;
            QImage &tile = layer.imageTile(r, c);
            switch (layer.type) {
            case RGB_GIMAGE:
            case RGBA_GIMAGE:
                // Every pixel of a colour tile is written when its tile is stored.
                if (!fits(tile, w, h, format))
                    tile = QImage(w, h, format);
                break;
            case GRAY_GIMAGE:
            case GRAYA_GIMAGE:
                makeGrayTile(tile, w, h);
                break;
            default: // the indexed types
                makeTile(tile, w, h, QImage::Format_Indexed8);
                if (!tile.isNull())
                    tile.setColorTable(document.palette);
                break;
            }
            if (tile.isNull())
                return false;
            if (hasAlphaTiles) {
                makeGrayTile(layer.alphaTile(r, c), w, h);
                if (layer.alphaTile(r, c).isNull())
                    return false;
            }
            if (layer.type != GRAYA_GIMAGE && tile.format() != expected) {
                qCWarning(LOG_XCFPLUGIN)
                        << "Selected wrong tile format" << tile.format() << "expected" << expected;
                return false;
            }
            setTileColorSpace(tile, precision);
        }
    }
    return true;
}

bool XCFImageFormat::prepareTileGrid(XcfDocument &document)
{
    XcfLayer &layer = document.layer;
    layer.rows = quint32((quint64(layer.height) + XcfTileSide - 1) / XcfTileSide);
    layer.columns = quint32((quint64(layer.width) + XcfTileSide - 1) / XcfTileSide);
    layer.onCanvas = layer.width <= MaxLayerSide && layer.height <= MaxLayerSide
            ? visibleTileRange(document)
            : TileRange{};
    layer.reach = TileRange{};
    const qint64 pixels =
            qint64(layer.onCanvas.rowCount()) * layer.onCanvas.columnCount() * XcfTilePixels;
    layer.parallel = vexo::threadCount() > 1 && pixels >= vexo::ParallelMinimumWork;
    return checkLayerLimits(document, layer.onCanvas);
}

// The bottom layer's pixels are the canvas's where it is drawn as it is
// stored: an opaque 8-bit RGB layer at full opacity without an applied
// mask, whose run-length tiles (RGBX) lie in the layout of an 8-bit canvas.
// Lying wholly inside the canvas, its tiles are then decoded onto it, and
// the tiles' images and the copy are left out. In the 8-bit compositing
// the output image is then made before the layer's tiles are read.
bool XCFImageFormat::targetCanvas(XcfDocument &document, const LevelCursor &tiles)
{
    XcfLayer &layer = document.layer;
    layer.canvasBits = nullptr;
    layer.canvasBytesPerLine = 0;
    if (tiles.empty)
        return true; // a level without tiles is drawn as it always was
    const QImage::Format tileFormat =
            xcf::layerImageFormat(layer, xcf::tilePrecision(document.precision), 0, false);
    const bool rgbTiles = layer.type == RGB_GIMAGE && layer.compression == COMPRESS_RLE
            && xcf::channelBytes(document.precision) == 1
            && (tileFormat == QImage::Format_RGBX8888 || tileFormat == QImage::Format_RGBA8888)
            && layer.width > 0 && layer.height > 0 && layer.applyMask != 1;
    const bool inside = layer.xOffset >= 0 && layer.yOffset >= 0
            && qint64(layer.xOffset) + layer.width <= document.width
            && qint64(layer.yOffset) + layer.height <= document.height;
    if (!rgbTiles || !inside)
        return true;
    // Only the bottom layer of a canvas that is the output image, drawn at
    // full opacity, is decoded onto it.
    const LayerStep &step = document.currentStep;
    if (!document.gimpCompositing || !document.canvasIsOutput || step.kind != LayerStep::Draw
        || !step.operation.bottom || step.operation.opacity < 1.0f)
        return true;
    QImage &canvas = document.image;
    if (canvas.format() != QImage::Format_RGBA8888 && canvas.format() != QImage::Format_RGBX8888)
        return true;
    layer.canvasBits = canvas.bits() + qsizetype(layer.yOffset) * canvas.bytesPerLine()
            + qsizetype(layer.xOffset) * 4;
    layer.canvasBytesPerLine = canvas.bytesPerLine();
    return true;
}

std::vector<TileRange> XCFImageFormat::tileWindows(const XcfDocument &document)
{
    const TileRange &visible = document.layer.onCanvas;
    if (visible.isEmpty())
        return { visible };
    // Whole tile rows, at least WindowTiles tiles a window. On threads a
    // window holds up to a quarter of the canvas, so that each of the
    // window's jobs is large enough to share out.
    // Tiles decoded onto the canvas hold no memory: without a mask, whose
    // tiles are held, the layer is one window.
    const qint64 canvasTiles = (qint64(document.width) * document.height) / XcfTilePixels;
    const qint64 windowTiles = document.layer.canvasBits && document.layer.maskOffset == 0
            ? qint64(visible.rowCount()) * visible.columnCount()
            : document.layer.parallel ? std::max(WindowTiles, canvasTiles / 4)
                                      : WindowTiles;
    const quint32 rowsPerWindow = quint32(
            std::clamp<qint64>((windowTiles + visible.columnCount() - 1) / visible.columnCount(), 1,
                               visible.rowCount()));
    std::vector<TileRange> windows;
    for (quint32 first = visible.firstRow; first < visible.endRow;) {
        const quint32 end = first + std::min(rowsPerWindow, visible.endRow - first);
        windows.push_back(TileRange{ first, end, visible.firstColumn, visible.endColumn });
        first = end;
    }
    return windows;
}

bool XCFImageFormat::openHierarchy(QDataStream &stream, XcfLayer &layer, GimpPrecision precision,
                                   LevelCursor &cursor)
{
    quint32 width = 0;
    quint32 height = 0;
    quint32 bpp = 0;
    stream >> width >> height >> bpp;
    const qint64 offset = xcf::readFileOffset(stream);
    qCDebug(LOG_XCFPLUGIN) << "width" << width << "height" << height << "bpp" << bpp << "offset"
                           << offset;
    if (offset < 0) {
        qCDebug(LOG_XCFPLUGIN) << "XCF: negative hierarchy offset";
        return false;
    }

    const quint32 bpc = quint32(xcf::channelBytes(precision));
    const bool mask = layer.readingMask;
    switch (layer.type) {
    case RGB_GIMAGE:
        if (bpp != 3 * bpc) {
            qCDebug(LOG_XCFPLUGIN) << "Found layer of type RGB but with bpp != 3" << bpp;
            if (!mask)
                return false;
        }
        break;
    case RGBA_GIMAGE:
        if (bpp != 4 * bpc) {
            qCDebug(LOG_XCFPLUGIN)
                    << "Found layer of type RGBA but with bpp != 4, got" << bpp << "bpp";
            if (!mask)
                return false;
        }
        break;
    case GRAY_GIMAGE:
        if (bpp != bpc) {
            qCDebug(LOG_XCFPLUGIN) << "Found layer of type Gray but with bpp != 1" << bpp;
            return false;
        }
        break;
    case GRAYA_GIMAGE:
        if (bpp != 2 * bpc) {
            qCDebug(LOG_XCFPLUGIN) << "Found layer of type Gray+Alpha but with bpp != 2" << bpp;
            if (!mask)
                return false;
        }
        break;
    case INDEXED_GIMAGE:
        if (bpp != bpc) {
            qCDebug(LOG_XCFPLUGIN) << "Found layer of type Indexed but with bpp != 1" << bpp;
            return false;
        }
        break;
    case INDEXEDA_GIMAGE:
        if (bpp != 2 * bpc) {
            qCDebug(LOG_XCFPLUGIN) << "Found layer of type Indexed+Alpha but with bpp != 2" << bpp;
            if (!mask)
                return false;
        }
        break;
    default:
        break;
    }
    if (bpp > 4 * bpc) {
        qCDebug(LOG_XCFPLUGIN) << "bpp is" << bpp << "We don't support layers with bpp > 4";
        return false;
    }

    // Levels below the first are smaller copies that are not read.
    const qint64 headerStart = stream.device()->pos() - 12 - (stream.version() >= 11 ? 8 : 4);
    while (true) {
        quint32 levelOffset = 0;
        stream >> levelOffset;
        if (stream.device()->atEnd()) {
            qCDebug(LOG_XCFPLUGIN)
                    << "XCF: read failure on layer " << layer.name << " level offsets";
            return false;
        }
        if (levelOffset == 0)
            break;
    }

    QIODevice *device = stream.device();
    if (!claimBytes(device->pos() - headerStart))
        return false;
    if (offset > device->size() || !device->seek(offset))
        return false;

    // The level: its size, then the table of tile offsets in the grid's row
    // order, ended by a 0.
    quint32 levelWidth = 0;
    quint32 levelHeight = 0;
    stream >> levelWidth >> levelHeight;
    cursor.bpp = int(bpp);
    cursor.precision = precision;
    cursor.table.start = device->pos();
    cursor.table.entrySize = stream.version() >= 11 ? 8 : 4;
    const qint64 first = xcf::readFileOffset(stream);
    if (first < 0) {
        qCDebug(LOG_XCFPLUGIN) << "XCF: negative level offset";
        return false;
    }
    cursor.empty = first == 0;
    return true;
}

bool XCFImageFormat::readWindowTiles(QDataStream &stream, XcfLayer &layer, LevelCursor &cursor)
{
    if (cursor.empty)
        return fillEmptyLevel(layer);

    if (!cursor.buffers)
        cursor.buffers = std::make_unique<TileBuffers>(
                TileLevel(cursor.bpp, cursor.precision, layer.compression));
    TileBuffers &buffers = *cursor.buffers;
    const TileTable &table = cursor.table;
    const TileLevel &level = buffers.level;
    const TileRange &range = layer.reach;
    // Tiles are read from the file one after the other and their offsets
    // and sizes checked as they come; following their runs, storing them
    // and claiming their bytes wait for a batch, whose runs are followed on
    // several threads for large layers and then claimed in file order.
    const bool parallel = layer.parallel;
    const qsizetype batchTiles =
            parallel ? std::max<qsizetype>(vexo::threadCount() * 8, BatchTiles) : 1;
    // Two batches: one is read while the other one is decoded.
    std::array<std::vector<TileJob>, 2> &batches = buffers.batches;
    for (std::vector<TileJob> &jobs : batches)
        jobs.resize(size_t(batchTiles));
    int current = 0; // the batch being read; the other one may be decoding
    qsizetype loaded = 0;
    qint64 loadedBytes = 0;
    qsizetype handedOver = 0;
    std::future<qint64> decoding; // of the other batch, on the threads
    const auto finishOther = [&] {
        if (!decoding.valid())
            return true;
        const qint64 badRuns = decoding.get();
        std::vector<TileJob> &jobs = batches[size_t(1 - current)];
        releaseMappedData(jobs, handedOver);
        return checkTiles(layer, level, table, jobs, handedOver, badRuns);
    };
    // Decodes the batch being read here, after the other one.
    const auto finishCurrent = [&] {
        if (!finishOther())
            return false;
        std::vector<TileJob> &jobs = batches[size_t(current)];
        if (loaded == 0)
            return true;
        const qint64 badRuns = decodeTiles(layer, jobs, loaded, buffers);
        releaseMappedData(jobs, loaded);
        return checkTiles(layer, level, table, jobs, loaded, badRuns);
    };
    // Hands the batch being read to the threads and reads into the other.
    const auto handOver = [&] {
        if (!finishOther())
            return false;
        std::vector<TileJob> &jobs = batches[size_t(current)];
        try {
            decoding = std::async(std::launch::async, [&layer, &jobs, &buffers, count = loaded] {
                return decodeTilesInParallel(layer, jobs, count, buffers);
            });
        } catch (const std::system_error &) {
            // No thread to spare: this batch is decoded before reading on.
            if (!finishCurrent())
                return false;
            loaded = 0;
            loadedBytes = 0;
            return true;
        }
        handedOver = loaded;
        current = 1 - current;
        loaded = 0;
        loadedBytes = 0;
        return true;
    };
    for (quint32 r = range.firstRow; r < range.endRow; ++r) {
        for (quint32 c = range.firstColumn; c < range.endColumn; ++c) {
            TileJob &job = batches[size_t(current)][size_t(loaded)];
            m_holdMessages = true;
            const bool read = loadTile(stream, layer, r, c, table, level, job);
            m_holdMessages = false;
            if (!read) {
                // The tiles before this one have their say first.
                std::deque<HeldMessage> fault;
                fault.swap(m_heldMessages);
                if (finishCurrent())
                    writeHeldMessages(fault);
                return false;
            }
            m_heldMessages.clear();
            ++loaded;
            // Copied data, and that of a mapped file, which is resident
            // until its batch is decoded.
            loadedBytes += job.data.empty() && m_mappedBytes ? qint64(job.encodedSize)
                                                             : qint64(job.data.size());
            // The window's last batch is decoded with this thread's help.
            const bool last = r + 1 == range.endRow && c + 1 == range.endColumn;
            if (!last && (loaded == batchTiles || loadedBytes >= BatchBytes)) {
                const bool going = parallel ? handOver() : finishCurrent();
                if (!going)
                    return false;
                if (!parallel) {
                    loaded = 0;
                    loadedBytes = 0;
                }
            }
        }
    }
    return finishCurrent();
}

bool XCFImageFormat::checkTiles(XcfLayer &layer, const TileLevel &level, const TileTable &table,
                                const std::vector<TileJob> &jobs, qsizetype count, qint64 badRuns)
{
    for (qsizetype i = 0; i < count; ++i) {
        const TileJob &job = jobs[size_t(i)];
        if (i == badRuns) {
            if (level.compression == COMPRESS_ZLIB) {
                zlibFailure(job, level);
                return false;
            }
            runLengthFailure();
            qCDebug(LOG_XCFPLUGIN) << "Failed to read RLE";
            return false;
        }
        if (level.convert && job.bytesWritten > level.targetSize) {
            qCDebug(LOG_XCFPLUGIN)
                    << "Invalid number of bytes parsed" << job.bytesWritten << level.targetSize;
            return false;
        }
        if (!claimBytes(table.entrySize + job.bytesRead))
            return false;
        if (!job.storable) {
            canStoreTile(layer, job.row, job.column);
            return false;
        }
    }
    return true;
}

void XCFImageFormat::zlibFailure(const TileJob &job, const TileLevel &level)
{
    const qint64 expected = job.bytesWritten / level.stride * level.bpp;
    switch (job.inflated) {
    case InflateResult::TooShort:
        qCDebug(LOG_XCFPLUGIN)
                << "The zlib compressed tile data inflates to fewer bytes than the tile's"
                << expected;
        break;
    case InflateResult::TooLong:
        qCDebug(LOG_XCFPLUGIN)
                << "The zlib compressed tile data inflates to more bytes than the tile's"
                << expected;
        break;
    default:
        qCDebug(LOG_XCFPLUGIN) << "The zlib compressed tile data could not be inflated properly";
        break;
    }
}

QDebug XCFImageFormat::tileMessage(QtMsgType type)
{
    if (!m_holdMessages)
        return type == QtWarningMsg ? QMessageLogger().warning(LOG_XCFPLUGIN())
                                    : QMessageLogger().debug(LOG_XCFPLUGIN());
    m_heldMessages.push_back(HeldMessage{ type, QString() });
    return QDebug(&m_heldMessages.back().text);
}

void XCFImageFormat::writeHeldMessages(std::deque<HeldMessage> &messages)
{
    for (HeldMessage &message : messages) {
        // A message written to the log loses the space after its last
        // item; one written into a string keeps it.
        if (message.text.endsWith(QLatin1Char(' ')))
            message.text.chop(1);
        tileMessage(message.type).noquote() << message.text;
    }
    messages.clear();
}

bool XCFImageFormat::fillEmptyLevel(XcfLayer &layer)
{
    const TileRange &range = layer.reach;
    const bool hasAlphaTiles = layer.type == GRAYA_GIMAGE || layer.type == INDEXEDA_GIMAGE;
    // Tiles without data: each is charged as much as an offset would hold.
    if (!claimBytes(qint64(range.rowCount()) * range.columnCount() * 4))
        return false;
    for (quint32 r = range.firstRow; r < range.endRow; ++r) {
        for (quint32 c = range.firstColumn; c < range.endColumn; ++c) {
            layer.imageTile(r, c).fill(Qt::transparent);
            if (hasAlphaTiles)
                layer.alphaTile(r, c).fill(Qt::transparent);
        }
    }
    return true;
}

// A zlib stream kept from tile to tile of one workspace.
struct TileInflater
{
    TileInflater() { ready = inflateInit(&stream) == Z_OK; }
    ~TileInflater()
    {
        if (ready)
            inflateEnd(&stream);
    }
    TileInflater(const TileInflater &) = delete;
    TileInflater &operator=(const TileInflater &) = delete;

    // Inflates one tile's stream into exactly `expected` bytes at `out`;
    // `used` is the number of input bytes the stream took.
    InflateResult inflate(const uchar *in, qsizetype inSize, uchar *out, qsizetype expected,
                          qint64 &used)
    {
        if (!ready || inflateReset(&stream) != Z_OK)
            return InflateResult::Damaged;
        stream.next_in = const_cast<Bytef *>(in);
        stream.avail_in = uInt(inSize);
        stream.next_out = out;
        stream.avail_out = uInt(expected);
        int result = ::inflate(&stream, Z_FINISH);
        if (result != Z_STREAM_END && (result == Z_OK || result == Z_BUF_ERROR)
            && stream.avail_out == 0) {
            // The tile is full: the stream must end here, without a byte more.
            uchar extra = 0;
            stream.next_out = &extra;
            stream.avail_out = 1;
            result = ::inflate(&stream, Z_FINISH);
            if (stream.avail_out == 0) {
                used = qint64(stream.total_in);
                return InflateResult::TooLong;
            }
        }
        used = qint64(stream.total_in);
        if (result != Z_STREAM_END)
            return InflateResult::Damaged;
        return qsizetype(stream.total_out) == expected ? InflateResult::Inflated
                                                       : InflateResult::TooShort;
    }

    z_stream stream{};
    bool ready = false;
};

XCFImageFormat::TileLevel::TileLevel(int bpp, GimpPrecision precision, qint8 compression)
    : bpp(bpp),
      stride(tileStride(bpp)),
      blockSize(bpp * XcfTileDataSlots),
      compression(compression),
      convert(needsConversion(precision)),
      doubles(isDoublePrecision(precision)),
      storePrecision(xcf::tilePrecision(precision)),
      targetSize(convert ? qsizetype(bpp == 2 ? 2 * blockSize : blockSize)
                         : qsizetype(XcfTileBufferSize))
{
}

XCFImageFormat::TileWorkspace::TileWorkspace(const TileLevel &level)
    : planes(level.compression == COMPRESS_RLE || level.compression == COMPRESS_ZLIB
                     ? size_t(XcfTilePixels) * size_t(level.bpp)
                     : 0),
      inflater(level.compression == COMPRESS_ZLIB ? std::make_unique<TileInflater>() : nullptr),
      target(size_t(level.targetSize)),
      narrowed(level.convert ? size_t(XcfTileBufferSize) : 0)
{
}

XCFImageFormat::TileWorkspace::~TileWorkspace() = default;

bool XCFImageFormat::loadTile(QDataStream &stream, XcfLayer &layer, quint32 row, quint32 column,
                              const TileTable &table, const TileLevel &level, TileJob &job)
{
    QIODevice *device = stream.device();
    const qint64 index = qint64(row) * layer.columns + column;
    if (!device->seek(table.start + index * table.entrySize))
        return false;
    const qint64 offset = xcf::readFileOffset(stream);
    if (offset == 0) {
        tileMessage(QtDebugMsg) << "XCF: incorrect number of tiles in layer " << layer.name;
        return false;
    }
    const qint64 nextOffset = xcf::readFileOffset(stream);
    if (offset < 0 || nextOffset < 0) {
        tileMessage(QtDebugMsg) << "XCF: negative level offset";
        return false;
    }
    const qint64 end = nextOffset != 0 ? nextOffset : offset + level.blockSize;
    if (offset > device->size() || !device->seek(offset))
        return false;

    job.row = row;
    job.column = column;
    const QSize size = tileSize(layer, row, column);
    const int pixelCount = size.width() * size.height();
    // Onto the canvas, or into its image, as its RGBX rows.
    if (layer.canvasBits && !layer.readingMask) {
        job.intoTile = true;
        job.storable = true;
        return level.compression == COMPRESS_RLE && level.bpp == 3
                && loadRleTile(stream, level, pixelCount, qsizetype(pixelCount) * 4, end - offset,
                               job);
    }
    const QImage &tile = layer.imageTile(row, column);
    // An 8-bit RGBA tile, and an RGB one with 255 as its fourth bytes, is
    // decoded straight into its image, whose lines of four-byte pixels lie
    // back to back as the slots do.
    const bool rgba =
            level.bpp == 4 && layer.type == RGBA_GIMAGE && tile.format() == QImage::Format_RGBA8888;
    const bool rgb = level.bpp == 3 && layer.type == RGB_GIMAGE
            && (tile.format() == QImage::Format_RGBX8888
                || tile.format() == QImage::Format_RGBA8888);
    job.intoTile = level.compression == COMPRESS_RLE && !level.convert && (rgba || rgb)
            && !layer.readingMask && tile.bytesPerLine() == qsizetype(tile.width()) * 4;
    switch (level.compression) {
    case COMPRESS_RLE:
        if (!loadRleTile(stream, level, pixelCount,
                         job.intoTile ? tile.sizeInBytes() : level.targetSize, end - offset, job))
            return false;
        break;
    case COMPRESS_NONE:
        if (!loadRawTile(stream, level, pixelCount, job))
            return false;
        break;
    case COMPRESS_ZLIB:
        if (!loadZlibTile(stream, level, pixelCount, end - offset, job))
            return false;
        break;
    default:
        tileMessage(QtDebugMsg) << "Unhandled compression" << XcfCompressionType(level.compression);
        return false;
    }
    job.storable = job.intoTile || canStoreTile(layer, row, column);
    return true;
}

bool XCFImageFormat::loadRleTile(QDataStream &stream, const TileLevel &level, int pixelCount,
                                 qsizetype bufferSize, qint64 dataLength, TileJob &job)
{
    const int bpp = level.bpp;
    if (level.convert) {
        if (qint64(pixelCount) * bpp >= level.targetSize) {
            tileMessage(QtDebugMsg) << "Tile data too big, we can only fit" << level.targetSize
                                    << "but need" << pixelCount * bpp;
            return false;
        }
    } else {
        if (qint64(pixelCount) * bpp > XcfTileBufferSize) {
            tileMessage(QtDebugMsg) << "Tile data too big, we can only fit" << XcfTileBufferSize
                                    << "but need" << pixelCount * bpp;
            return false;
        }
        if (level.blockSize > XcfTileBufferSize) {
            tileMessage(QtWarningMsg) << "Too small tiles" << XcfTileBufferSize
                                      << "this image requires" << level.blockSize << 8 << bpp;
            return false;
        }
    }
    if (!checkRleTile(stream, level, pixelCount, bufferSize, dataLength, job)) {
        tileMessage(QtDebugMsg) << "Failed to read RLE";
        return false;
    }
    return true;
}

bool XCFImageFormat::loadRawTile(QDataStream &stream, const TileLevel &level, int pixelCount,
                                 TileJob &job)
{
    const int bpp = level.bpp;
    if (bpp > 8 || stream.version() >= 12) {
        tileMessage(QtDebugMsg) << "Component reading not supported yet";
        return false;
    }
    if (level.stride == 0) {
        tileMessage(QtDebugMsg) << "XCF: unhandled bit depth" << bpp;
        return false;
    }
    // Uncompressed tiles hold their pixels packed; the consumers read them
    // in the strided layout of decoded tiles.
    if (qint64(pixelCount) * level.stride > level.targetSize) {
        tileMessage(QtDebugMsg) << "Tile data too big, we can only fit" << level.targetSize
                                << "but need" << qint64(pixelCount) * level.stride;
        return false;
    }
    const int expected = pixelCount * bpp;
    job.data.resize(size_t(expected));
    const int got = stream.readRawData(reinterpret_cast<char *>(job.data.data()), expected);
    if (got != expected) {
        tileMessage(QtDebugMsg) << "short read, expected" << expected << "got" << std::max(got, 0);
        return false;
    }
    job.bytesWritten = qint64(pixelCount) * level.stride;
    job.bytesRead = expected;
    return true;
}

bool XCFImageFormat::loadZlibTile(QDataStream &stream, const TileLevel &level, int pixelCount,
                                  qint64 dataLength, TileJob &job)
{
    if (level.stride == 0) {
        tileMessage(QtDebugMsg) << "XCF: unhandled bit depth" << level.bpp;
        return false;
    }
    if (qint64(pixelCount) * level.stride > level.targetSize) {
        tileMessage(QtDebugMsg) << "Tile data too big, we can only fit" << level.targetSize
                                << "but need" << qint64(pixelCount) * level.stride;
        return false;
    }
    // The stream lies between this tile's offset and the next one's.
    if (dataLength <= 0 || dataLength > qint64(level.stride) * XcfTileDataSlots) {
        tileMessage(QtDebugMsg) << "XCF: invalid tile data length" << dataLength;
        return false;
    }
    job.got = readEncodedTile(stream, dataLength, job);
    if (job.got < 0)
        return false;
    // The stream is inflated when the tile is decoded.
    job.inflated = InflateResult::Inflated;
    job.bytesWritten = qint64(pixelCount) * level.stride;
    return true;
}

bool XCFImageFormat::runLengthFailure()
{
    tileMessage(QtDebugMsg) << "The run length encoding could not be decoded properly";
    return false;
}

namespace {

// Decodes the run-length encoded byte planes of one tile, each on its own,
// into `planes`; returns the position after the last byte used, or null
// where the runs do not fit.
const uchar *runLengthPlanes(const uchar *in, const uchar *inEnd, uchar *planes, int pixelCount,
                             int bpp)
{
    for (int plane = 0; plane < bpp; ++plane) {
        uchar *out = planes + size_t(plane) * size_t(pixelCount);
        qint64 remaining = pixelCount;
        while (remaining > 0) {
            if (in >= inEnd)
                return nullptr;
            const uchar control = *in++;
            if (control <= 127) {
                qint64 length = control + 1;
                if (control == 127) {
                    if (inEnd - in < 2)
                        return nullptr;
                    length = qFromBigEndian<quint16>(in);
                    in += 2;
                }
                remaining -= length;
                if (remaining < 0 || in >= inEnd)
                    return nullptr;
                std::memset(out, *in, size_t(length));
                out += length;
                ++in;
            } else {
                qint64 length = 256 - control;
                if (control == 128) {
                    if (inEnd - in < 2)
                        return nullptr;
                    length = qFromBigEndian<quint16>(in);
                    in += 2;
                }
                remaining -= length;
                if (remaining < 0 || inEnd - in < length)
                    return nullptr;
                std::memcpy(out, in, size_t(length));
                out += length;
                in += length;
            }
        }
    }
    return in;
}

// Four byte planes into four-byte slots.
// Opaque: three planes, the fourth byte of every slot 255 (an RGB tile
// stored as RGBX).
template<bool Opaque>
void interleaveFourPlanes(const uchar *p0, const uchar *p1, const uchar *p2, const uchar *p3,
                          uchar *buffer, int pixelCount)
{
    int p = 0;
#if defined(__SSE2__)
    // Sixteen pixels at a time: bytes of planes 0 and 1, and of 2 and 3,
    // paired, then the pairs paired into four-byte slots.
    const auto load = [](const uchar *plane) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i *>(plane));
    };
    const auto store = [](uchar *slot, __m128i value) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(slot), value);
    };
    for (; p + 16 <= pixelCount; p += 16) {
        const __m128i first = load(p0 + p);
        const __m128i second = load(p1 + p);
        const __m128i third = load(p2 + p);
        const __m128i fourth = Opaque ? _mm_set1_epi8(char(0xFF)) : load(p3 + p);
        const __m128i lowPairs = _mm_unpacklo_epi8(first, second);
        const __m128i highPairs = _mm_unpackhi_epi8(first, second);
        const __m128i lowRest = _mm_unpacklo_epi8(third, fourth);
        const __m128i highRest = _mm_unpackhi_epi8(third, fourth);
        uchar *out = buffer + qsizetype(p) * 4;
        store(out, _mm_unpacklo_epi16(lowPairs, lowRest));
        store(out + 16, _mm_unpackhi_epi16(lowPairs, lowRest));
        store(out + 32, _mm_unpacklo_epi16(highPairs, highRest));
        store(out + 48, _mm_unpackhi_epi16(highPairs, highRest));
    }
#endif
    for (; p < pixelCount; ++p) {
        uchar *slot = buffer + qsizetype(p) * 4;
        slot[0] = p0[p];
        slot[1] = p1[p];
        slot[2] = p2[p];
        slot[3] = Opaque ? 255 : p3[p];
    }
}

template<bool Opaque>
void interleaveFourPlanes(const uchar *planes, uchar *buffer, int pixelCount)
{
    interleaveFourPlanes<Opaque>(planes, planes + pixelCount, planes + 2 * pixelCount,
                                 planes + 3 * pixelCount, buffer, pixelCount);
}

// The three byte planes of an opaque RGB tile of width x height pixels as
// RGBX rows of the canvas the layer is decoded onto.
void interleaveOntoCanvas(const XcfLayer &layer, const uchar *planes, quint32 row, quint32 column,
                          int width, int height)
{
    const int pixelCount = width * height;
    uchar *line = layer.canvasBits + qsizetype(row) * XcfTileSide * layer.canvasBytesPerLine
            + qsizetype(column) * XcfTileSide * 4;
    for (int y = 0; y < height; ++y, line += layer.canvasBytesPerLine) {
        const uchar *first = planes + qsizetype(y) * width;
        interleaveFourPlanes<true>(first, first + pixelCount, first + 2 * pixelCount, nullptr, line,
                                   width);
    }
}

// Spreads the byte planes into slots of `stride` bytes.
void interleavePlanes(const uchar *planes, uchar *buffer, int pixelCount, int bpp, int stride)
{
    if (bpp == 4 && stride == 4) {
        interleaveFourPlanes<false>(planes, buffer, pixelCount);
        return;
    }
    for (int plane = 0; plane < bpp; ++plane) {
        const uchar *source = planes + size_t(plane) * size_t(pixelCount);
        uchar *slot = buffer + plane;
        for (int p = 0; p < pixelCount; ++p, slot += stride)
            *slot = source[p];
    }
}

template<int Bpp>
void spreadPixels(const uchar *source, uchar *out, int pixelCount, int stride)
{
    for (int p = 0; p < pixelCount; ++p)
        std::memcpy(out + qsizetype(p) * stride, source + qsizetype(p) * Bpp, Bpp);
}

// Packed pixels of `bpp` bytes into slots of `stride` bytes.
void spreadPixels(const uchar *source, uchar *out, int pixelCount, int bpp, int stride)
{
    switch (bpp) {
    case 1:
        return spreadPixels<1>(source, out, pixelCount, stride);
    case 2:
        return spreadPixels<2>(source, out, pixelCount, stride);
    case 3:
        return spreadPixels<3>(source, out, pixelCount, stride);
    case 4:
        return spreadPixels<4>(source, out, pixelCount, stride);
    case 6:
        return spreadPixels<6>(source, out, pixelCount, stride);
    case 8:
        return spreadPixels<8>(source, out, pixelCount, stride);
    default:
        for (int p = 0; p < pixelCount; ++p)
            std::memcpy(out + qsizetype(p) * stride, source + qsizetype(p) * bpp, size_t(bpp));
        return;
    }
}

// 32-bit integer samples to 16 bits and doubles to floats, from the slots
// of `in` into those of half the size in `out`.
void narrowSamples(const uchar *in, qsizetype extent, bool doubles, uchar *out)
{
    if (doubles) {
        for (qsizetype i = 0; i + 8 <= extent; i += 8)
            qToBigEndian(narrowToFloat(qFromBigEndian<double>(in + i)), out + i / 2);
    } else {
        for (qsizetype i = 0; i + 4 <= extent; i += 4)
            qToBigEndian(quint16(qFromBigEndian<quint32>(in + i) / 65537), out + i / 2);
    }
}

} // namespace

bool XCFImageFormat::checkRleTile(QDataStream &stream, const TileLevel &level, int pixelCount,
                                  qsizetype bufferSize, qint64 dataLength, TileJob &job)
{
    const int bpp = level.bpp;
    const int stride = level.stride;
    if (stride == 0) {
        tileMessage(QtDebugMsg) << "XCF: unhandled bit depth" << bpp;
        return false;
    }
    if (dataLength < 0 || dataLength > qint64(stride) * XcfTileDataSlots) {
        tileMessage(QtDebugMsg) << "XCF: invalid tile data length" << dataLength;
        return false;
    }
    // The last byte of the last plane must land inside the buffer; the
    // planes' pixel counts keep every other byte before it.
    const qint64 lastByte = qint64(pixelCount - 1) * stride + bpp - 1;
    if (pixelCount > 0 && lastByte >= bufferSize) {
        tileMessage(QtDebugMsg) << "Ran out of space when trying to unpack image, over:"
                                << lastByte + 1 - bufferSize << lastByte + 1 << pixelCount << bpp;
        return runLengthFailure();
    }

    job.got = readEncodedTile(stream, dataLength, job);
    if (job.got < 0)
        return false;
    // The runs are followed when the tile is decoded.
    job.bytesWritten = qint64(pixelCount) * stride + bpp - 1;
    return true;
}

// On threads, the thread reading the tiles is what the others wait for,
// and a mapped file spares it the copy of their data (on one thread the
// copy costs less than the faults of the mapped pages). A file is mapped
// only where the pages a batch's data used can be given back once it is
// decoded: otherwise the whole file would stay resident through the read.
void XCFImageFormat::mapFile(QIODevice *device)
{
#if !defined(Q_OS_LINUX) || !defined(MADV_DONTNEED)
    if (device)
        return;
#endif
    auto *file = qobject_cast<QFile *>(device);
    if (!file || file->isSequential() || file->size() <= 0 || vexo::threadCount() == 1)
        return;
    m_mappedBytes = file->map(0, file->size());
    if (!m_mappedBytes)
        return;
    m_mappedFile = file;
    m_mappedSize = file->size();
}

void XCFImageFormat::unmapFile()
{
    if (m_mappedBytes)
        m_mappedFile->unmap(m_mappedBytes);
    m_mappedFile = nullptr;
    m_mappedBytes = nullptr;
    m_mappedSize = 0;
}

void XCFImageFormat::releaseMappedData(const std::vector<TileJob> &jobs, qsizetype count)
{
#if defined(Q_OS_LINUX) && defined(MADV_DONTNEED)
    if (!m_mappedBytes)
        return;
    const auto mappedEnd = quintptr(m_mappedBytes) + quintptr(m_mappedSize);
    quintptr first = mappedEnd;
    quintptr end = quintptr(m_mappedBytes);
    for (qsizetype i = 0; i < count; ++i) {
        const TileJob &job = jobs[size_t(i)];
        const auto at = quintptr(job.encoded);
        if (!job.data.empty() || at < quintptr(m_mappedBytes) || at >= mappedEnd)
            continue;
        first = std::min(first, at);
        end = std::max(end, at + quintptr(job.encodedSize));
    }
    // The whole pages between: the file keeps them, the read's resident
    // size does not; a page touched again is read back from the file.
    static const auto page = quintptr(sysconf(_SC_PAGESIZE));
    const quintptr begin = (first + page - 1) & ~(page - 1);
    end &= ~(page - 1);
    if (end > begin)
        madvise(reinterpret_cast<void *>(begin), size_t(end - begin), MADV_DONTNEED);
#else
    Q_UNUSED(jobs);
    Q_UNUSED(count);
#endif
}

int XCFImageFormat::readEncodedTile(QDataStream &stream, qint64 dataLength, TileJob &job)
{
    // Data held whole in memory (a QBuffer's, or a file mapped) is decoded
    // where it lies.
    QIODevice *device = stream.device();
    const uchar *memory = m_mappedBytes;
    qint64 memorySize = m_mappedSize;
    if (auto *buffer = qobject_cast<QBuffer *>(device)) {
        memory = reinterpret_cast<const uchar *>(buffer->data().constData());
        memorySize = buffer->data().size();
    }
    if (memory) {
        const qint64 at = device->pos();
        if (dataLength > 0 && at >= 0 && dataLength <= memorySize - at
            && device->seek(at + dataLength)) {
            job.data.clear();
            job.encoded = memory + at;
            job.encodedSize = qsizetype(dataLength);
            return int(dataLength);
        }
    }
    std::vector<uchar> &data = job.data;
    data.resize(size_t(dataLength));
    job.encoded = data.data();
    job.encodedSize = qsizetype(data.size());
    const int got = dataLength > 0
            ? stream.readRawData(reinterpret_cast<char *>(data.data()), int(dataLength))
            : 0;
    if (got <= 0) {
        tileMessage(QtDebugMsg) << "XCF: read failure on tile" << dataLength;
        return -1;
    }
    if (!stream.device()->isOpen()) {
        tileMessage(QtDebugMsg) << "XCF: read failure on tile";
        return -1;
    }
    // Bytes missing at the end of the file count as zeros.
    std::fill(data.begin() + got, data.end(), 0);
    return got;
}

bool XCFImageFormat::canStoreTile(XcfLayer &layer, quint32 row, quint32 column)
{
    if (layer.readingMask) {
        const QImage &tile = layer.maskTile(row, column);
        if (tile.depth() != 8) {
            tileMessage(QtWarningMsg)
                    << "invalid bytes per pixel, we only do 8 bit masks" << tile.depth();
            return false;
        }
        return true;
    }
    if (layer.type == GRAY_GIMAGE || layer.type == GRAYA_GIMAGE || layer.type == INDEXEDA_GIMAGE)
        return true;
    const QImage &tile = layer.imageTile(row, column);
    switch (tile.format()) {
    case QImage::Format_Indexed8:
    case QImage::Format_RGBX8888:
    case QImage::Format_RGBA8888:
    case QImage::Format_RGBX64:
    case QImage::Format_RGBA64:
    case QImage::Format_RGBX16FPx4:
    case QImage::Format_RGBA16FPx4:
    case QImage::Format_RGBX32FPx4:
    case QImage::Format_RGBA32FPx4:
        return true;
    default:
        tileMessage(QtWarningMsg) << "Unhandled image format" << tile.format()
                                  << "and/or layer type" << GimpImageType(layer.type);
        return false;
    }
}

bool XCFImageFormat::decodeTile(XcfLayer &layer, const TileLevel &level, TileJob &job,
                                TileWorkspace &workspace)
{
    const QSize size = tileSize(layer, job.row, job.column);
    const int pixelCount = size.width() * size.height();
    if (level.compression == COMPRESS_RLE) {
        const uchar *const encoded = job.encoded;
        const uchar *const used = runLengthPlanes(encoded, encoded + job.encodedSize,
                                                  workspace.planes.data(), pixelCount, level.bpp);
        if (!used)
            return false;
        // Only the bytes the runs used count as read; those past the end of
        // the file never were.
        job.bytesRead = std::min<qint64>(used - encoded, job.got);
    } else if (level.compression == COMPRESS_ZLIB) {
        qint64 used = 0;
        job.inflated =
                workspace.inflater->inflate(job.encoded, job.encodedSize, workspace.planes.data(),
                                            qsizetype(pixelCount) * level.bpp, used);
        job.bytesRead = std::min<qint64>(used, job.got);
        if (job.inflated != InflateResult::Inflated)
            return false;
    }
    // A tile refused later is left as it is.
    if (!job.storable || (level.convert && job.bytesWritten > level.targetSize))
        return true;
    if (job.intoTile && layer.canvasBits) {
        interleaveOntoCanvas(layer, workspace.planes.data(), job.row, job.column, size.width(),
                             size.height());
        return true;
    }
    QImage &tile = layer.imageTile(job.row, job.column);
    uchar *const target = job.intoTile ? tile.bits() : workspace.target.data();
    if (job.intoTile && level.bpp == 3)
        interleaveFourPlanes<true>(workspace.planes.data(), target, pixelCount);
    else if (level.compression == COMPRESS_RLE)
        interleavePlanes(workspace.planes.data(), target, pixelCount, level.bpp, level.stride);
    else if (level.compression == COMPRESS_ZLIB)
        spreadPixels(workspace.planes.data(), target, pixelCount, level.bpp, level.stride);
    else
        spreadPixels(job.data.data(), target, pixelCount, level.bpp, level.stride);
    if (job.intoTile)
        return true;
    const uchar *pixels = target;
    if (level.convert) {
        // Only the decoded extent of the slots is ever read back.
        const qsizetype extent =
                std::min<qsizetype>(level.targetSize, qsizetype(pixelCount) * level.stride);
        narrowSamples(target, extent, level.doubles, workspace.narrowed.data());
        pixels = workspace.narrowed.data();
    }
    if (layer.readingMask)
        storeMaskPixels(layer, pixels, job.row, job.column, level.storePrecision);
    else
        storeTilePixels(layer, pixels, job.row, job.column, level.storePrecision);
    return true;
}

std::unique_ptr<XCFImageFormat::TileWorkspace> XCFImageFormat::TileBuffers::acquire()
{
    {
        const std::lock_guard<std::mutex> guard(lock);
        if (!spare.empty()) {
            std::unique_ptr<TileWorkspace> workspace = std::move(spare.back());
            spare.pop_back();
            return workspace;
        }
    }
    return std::make_unique<TileWorkspace>(level);
}

void XCFImageFormat::TileBuffers::release(std::unique_ptr<TileWorkspace> workspace)
{
    const std::lock_guard<std::mutex> guard(lock);
    spare.push_back(std::move(workspace));
}

qint64 XCFImageFormat::decodeTiles(XcfLayer &layer, std::vector<TileJob> &jobs, qsizetype count,
                                   TileBuffers &buffers)
{
    if (count > 1)
        return decodeTilesInParallel(layer, jobs, count, buffers);
    std::unique_ptr<TileWorkspace> workspace = buffers.acquire();
    const bool decoded = decodeTile(layer, buffers.level, jobs.front(), *workspace);
    buffers.release(std::move(workspace));
    return decoded ? 1 : 0;
}

qint64 XCFImageFormat::decodeTilesInParallel(XcfLayer &layer, std::vector<TileJob> &jobs,
                                             qsizetype count, TileBuffers &buffers)
{
    // Called for the batches of layers large enough for threads, however
    // few tiles a batch holds.
    const qint64 work = std::max(qint64(count) * XcfTilePixels, vexo::ParallelMinimumWork);
    return vexo::parallelFor(count, work, [&](qint64 begin, qint64 end) -> qint64 {
        // One workspace per range of tiles, so one per running thread.
        std::unique_ptr<TileWorkspace> workspace = buffers.acquire();
        qint64 reached = end;
        for (qint64 i = begin; i < end; ++i) {
            if (!decodeTile(layer, buffers.level, jobs[size_t(i)], *workspace)) {
                reached = i;
                break;
            }
        }
        buffers.release(std::move(workspace));
        return reached;
    });
}

void XCFImageFormat::storeTilePixels(XcfLayer &layer, const uchar *source, quint32 row,
                                     quint32 column, GimpPrecision precision)
{
    QImage &tile = layer.imageTile(row, column);
    const int width = tile.width();
    const int height = tile.height();

    if (layer.type == GRAY_GIMAGE || layer.type == GRAYA_GIMAGE || layer.type == INDEXEDA_GIMAGE) {
        const ByteSampler sample(precision);
        const bool hasAlphaGrid = layer.type != GRAY_GIMAGE && !layer.alphaTiles.isEmpty();
        QImage *alphaTile = hasAlphaGrid ? &layer.alphaTile(row, column) : nullptr;
        const int colorCount = tile.colorCount();
        const int alphaDistance = sample.alphaDistance();
        for (int y = 0; y < height; ++y) {
            uchar *alpha = alphaTile && alphaTile->width() >= width && y < alphaTile->height()
                    ? alphaTile->scanLine(y)
                    : nullptr;
            int step = 4;
            if (sample.kind == ByteSampler::Float)
                step = alpha ? 8 : 4;
            else if (sample.kind == ByteSampler::U16 && xcf::channelBytes(precision) == 4)
                step = alpha ? 4 : 2;
            uchar *line = tile.scanLine(y);
            for (int x = 0; x < width; ++x, source += step) {
                const uchar value = sample(source);
                if (value < colorCount)
                    line[x] = value;
                if (alpha)
                    alpha[x] = sample(source + alphaDistance);
            }
        }
        return;
    }

    const bool opaque = layer.type == RGB_GIMAGE;
    switch (tile.format()) {
    case QImage::Format_Indexed8:
        for (int y = 0; y < height; ++y) {
            uchar *line = tile.scanLine(y);
            for (int x = 0; x < width; ++x, source += 4)
                line[x] = source[0];
        }
        return;
    case QImage::Format_RGBX8888:
    case QImage::Format_RGBA8888:
        for (int y = 0; y < height; ++y) {
            uchar *line = tile.scanLine(y);
            if (opaque) {
                for (int x = 0; x < width; ++x, source += 4, line += 4) {
                    line[0] = source[0];
                    line[1] = source[1];
                    line[2] = source[2];
                    line[3] = 255;
                }
            } else {
                std::memcpy(line, source, size_t(width) * 4);
                source += width * 4;
            }
        }
        return;
    case QImage::Format_RGBX64:
    case QImage::Format_RGBA64:
    case QImage::Format_RGBX16FPx4:
    case QImage::Format_RGBA16FPx4: {
        const bool halfFloat = tile.format() == QImage::Format_RGBX16FPx4
                || tile.format() == QImage::Format_RGBA16FPx4;
        const quint16 one = halfFloat ? 0x3C00 : 0xFFFF;
        for (int y = 0; y < height; ++y) {
            auto *line = reinterpret_cast<quint16 *>(tile.scanLine(y));
            for (int x = 0; x < width; ++x, source += 8, line += 4) {
                line[0] = qFromBigEndian<quint16>(source);
                line[1] = qFromBigEndian<quint16>(source + 2);
                line[2] = qFromBigEndian<quint16>(source + 4);
                line[3] = opaque || tile.format() == QImage::Format_RGBX64
                                || tile.format() == QImage::Format_RGBX16FPx4
                        ? one
                        : qFromBigEndian<quint16>(source + 6);
            }
        }
        return;
    }
    case QImage::Format_RGBX32FPx4:
    case QImage::Format_RGBA32FPx4: {
        const bool withAlpha = !opaque && tile.format() == QImage::Format_RGBA32FPx4;
        for (int y = 0; y < height; ++y) {
            auto *line = reinterpret_cast<float *>(tile.scanLine(y));
            for (int x = 0; x < width; ++x, source += 16, line += 4) {
                line[0] = qFromBigEndian<float>(source);
                line[1] = qFromBigEndian<float>(source + 4);
                line[2] = qFromBigEndian<float>(source + 8);
                line[3] = withAlpha ? qFromBigEndian<float>(source + 12) : 1.0f;
            }
        }
        return;
    }
    default: // refused by canStoreTile()
        return;
    }
}

void XCFImageFormat::storeMaskPixels(XcfLayer &layer, const uchar *source, quint32 row,
                                     quint32 column, GimpPrecision precision)
{
    QImage &tile = layer.maskTile(row, column);
    const ByteSampler sample(precision);
    const int step = sample.kind == ByteSampler::U16 && xcf::channelBytes(precision) == 4 ? 2 : 4;
    const int width = tile.width();
    const int height = tile.height();
    for (int y = 0; y < height; ++y) {
        uchar *line = tile.scanLine(y);
        if (sample.kind == ByteSampler::Byte) {
            for (int x = 0; x < width; ++x, source += step)
                line[x] = source[0];
        } else {
            for (int x = 0; x < width; ++x, source += step)
                line[x] = sample(source);
        }
    }
}
