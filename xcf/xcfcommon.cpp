/*
 * What the units of the XCF reader share: the readers of file offsets, the
 * sample sizes of the precisions, the pixel formats of layers, the grey
 * colour table, the dissolve noise and the claims on the file's bytes. The
 * tile, conversion and compositing units build on these alone; the
 * structure unit drives them all.
 */

#include "xcfcommon.h"
#include "xcfdissolveseeds.h"

#include <QDebug>

namespace {

// The dissolve noise generator: state = state * A + C modulo 2^32.
constexpr quint32 NoiseMultiplier = 0x807DBCB5;
constexpr quint32 NoiseIncrement = 0xA70427DF;

// The state after `steps` advances, in logarithmic time.
quint32 advanceNoise(quint32 state, quint64 steps)
{
    // multiplier and increment describe 1, 2, 4... advances as one step, and the totals collect
    // the steps whose bit is set. For 2 advances the first round only doubles the step, to A * A
    // and (A + 1) * C; the second takes it, giving state * A * A + A * C + C. With 0 advances the
    // state comes back unchanged.
    quint32 multiplier = NoiseMultiplier;
    quint32 increment = NoiseIncrement;
    quint32 totalMultiplier = 1;
    quint32 totalIncrement = 0;
    while (steps) {
        if (steps & 1) {
            totalMultiplier *= multiplier;
            totalIncrement = totalIncrement * multiplier + increment;
        }
        // Needs the multiplier before it is squared, so this must stay above the next line.
        increment = (multiplier + 1) * increment;
        multiplier *= multiplier;
        steps >>= 1;
    }
    return state * totalMultiplier + totalIncrement;
}

// Calls dissolve(i, j, noise) for every pixel of a tile at (x, y) in its layer.
template<typename Dissolve>
void forEachNoise(const QImage &tile, int x, int y, Dissolve dissolve)
{
    for (int j = 0; j < tile.height(); ++j) {
        // The seed follows the row in the layer, and the x pixels left of the tile are skipped, so
        // neighbouring tiles continue one sequence whatever order they are processed in.
        quint32 state = advanceNoise(xcf::dissolveSeeds[size_t(y + j) % xcf::dissolveSeeds.size()],
                                     quint64(x));
        for (int i = 0; i < tile.width(); ++i) {
            state = state * NoiseMultiplier + NoiseIncrement;
            dissolve(i, j, int((state >> 16) & 0xFF));
        }
    }
}

} // namespace

namespace xcf {

qint64 readFileOffset(QDataStream &stream)
{
    // The stream's version number stands for the XCF file version here, so it must be set before
    // the first offset is read.
    if (stream.version() >= 11) {
        qint64 offset = 0;
        stream >> offset;
        return offset;
    }
    // Read unsigned, so that offsets from 2 GiB to 4 GiB stay positive when widened.
    quint32 offset = 0;
    stream >> offset;
    return offset;
}

int channelBytes(XCFImageFormat::GimpPrecision precision)
{
    switch (precision) {
    case XCFImageFormat::GIMP_PRECISION_U8_LINEAR:
    case XCFImageFormat::GIMP_PRECISION_U8_NON_LINEAR:
    case XCFImageFormat::GIMP_PRECISION_U8_PERCEPTUAL:
        return 1;
    case XCFImageFormat::GIMP_PRECISION_U16_LINEAR:
    case XCFImageFormat::GIMP_PRECISION_U16_NON_LINEAR:
    case XCFImageFormat::GIMP_PRECISION_U16_PERCEPTUAL:
    case XCFImageFormat::GIMP_PRECISION_HALF_LINEAR:
    case XCFImageFormat::GIMP_PRECISION_HALF_NON_LINEAR:
    case XCFImageFormat::GIMP_PRECISION_HALF_PERCEPTUAL:
        return 2;
    case XCFImageFormat::GIMP_PRECISION_U32_LINEAR:
    case XCFImageFormat::GIMP_PRECISION_U32_NON_LINEAR:
    case XCFImageFormat::GIMP_PRECISION_U32_PERCEPTUAL:
    case XCFImageFormat::GIMP_PRECISION_FLOAT_LINEAR:
    case XCFImageFormat::GIMP_PRECISION_FLOAT_NON_LINEAR:
    case XCFImageFormat::GIMP_PRECISION_FLOAT_PERCEPTUAL:
        return 4;
    case XCFImageFormat::GIMP_PRECISION_DOUBLE_LINEAR:
    case XCFImageFormat::GIMP_PRECISION_DOUBLE_NON_LINEAR:
    case XCFImageFormat::GIMP_PRECISION_DOUBLE_PERCEPTUAL:
        return 8;
    }
    // The switch has no default, so a value outside the enumeration ends up here.
    qCDebug(LOG_XCFPLUGIN) << "Layer has invalid precision" << precision;
    return 0;
}

XCFImageFormat::GimpPrecision tilePrecision(XCFImageFormat::GimpPrecision precision)
{
    // A double's 8 bytes match no tile format in layerImageFormat(), so a colour layer's precision
    // has to pass through here before its tile format is chosen.
    switch (precision) {
    case XCFImageFormat::GIMP_PRECISION_DOUBLE_LINEAR:
        return XCFImageFormat::GIMP_PRECISION_FLOAT_LINEAR;
    case XCFImageFormat::GIMP_PRECISION_DOUBLE_NON_LINEAR:
        return XCFImageFormat::GIMP_PRECISION_FLOAT_NON_LINEAR;
    case XCFImageFormat::GIMP_PRECISION_DOUBLE_PERCEPTUAL:
        return XCFImageFormat::GIMP_PRECISION_FLOAT_PERCEPTUAL;
    default:
        return precision;
    }
}

bool isLinearPrecision(int precision)
{
    // Non-linear, perceptual and unknown values all count as not linear.
    switch (precision) {
    case XCFImageFormat::GIMP_PRECISION_U8_LINEAR:
    case XCFImageFormat::GIMP_PRECISION_U16_LINEAR:
    case XCFImageFormat::GIMP_PRECISION_U32_LINEAR:
    case XCFImageFormat::GIMP_PRECISION_HALF_LINEAR:
    case XCFImageFormat::GIMP_PRECISION_FLOAT_LINEAR:
    case XCFImageFormat::GIMP_PRECISION_DOUBLE_LINEAR:
        return true;
    default:
        return false;
    }
}

QImage::Format layerImageFormat(const XcfLayer &layer, XCFImageFormat::GimpPrecision precision,
                                int numColors, bool forOutput)
{
    int bpc = channelBytes(precision);
    // Output channels have 8 bits whatever the precision. An unknown precision keeps its 0, so
    // colour layers still end in Format_Invalid.
    if (forOutput && bpc > 0)
        bpc = 1;
    // The range tests rely on the linear, non-linear and perceptual variants of a precision being
    // neighbours in the enumeration.
    const bool half = !forOutput && precision >= XCFImageFormat::GIMP_PRECISION_HALF_LINEAR
            && precision <= XCFImageFormat::GIMP_PRECISION_HALF_PERCEPTUAL;
    const bool single = !forOutput && precision >= XCFImageFormat::GIMP_PRECISION_FLOAT_LINEAR
            && precision <= XCFImageFormat::GIMP_PRECISION_FLOAT_PERCEPTUAL;
    switch (layer.type) {
    case XCFImageFormat::RGB_GIMAGE:
        if (layer.opacity == 255) {
            // The float tests come before the sample size: half floats also take 2 bytes and would
            // otherwise get the 16-bit integer format.
            if (half)
                return QImage::Format_RGBX16FPx4;
            if (single)
                return QImage::Format_RGBX32FPx4;
            if (bpc == 1)
                return QImage::Format_RGBX8888;
            // 32-bit integer samples share the format with 16 bits per channel, so their tiles
            // hold less precision than the file.
            if (bpc == 2 || bpc == 4)
                return QImage::Format_RGBX64;
            qCDebug(LOG_XCFPLUGIN) << "Layer has invalid bpc" << bpc << precision;
            return QImage::Format_Invalid;
        }
        // Below full opacity the pixels need an alpha channel, so the layer is treated as RGBA.
        Q_FALLTHROUGH();
    case XCFImageFormat::RGBA_GIMAGE:
        if (half)
            return QImage::Format_RGBA16FPx4;
        if (single)
            return QImage::Format_RGBA32FPx4;
        if (bpc == 1)
            return QImage::Format_RGBA8888;
        if (bpc == 2 || bpc == 4)
            return QImage::Format_RGBA64;
        qCDebug(LOG_XCFPLUGIN) << "Layer has invalid bpc" << bpc;
        return QImage::Format_Invalid;
    case XCFImageFormat::GRAY_GIMAGE:
        // Indexed8 has no room for a separate opacity, so a translucent grey layer becomes RGBA.
        // The precision plays no part in the grey and indexed cases.
        return layer.opacity == 255 ? QImage::Format_Indexed8 : QImage::Format_RGBA8888;
    case XCFImageFormat::GRAYA_GIMAGE:
        return QImage::Format_RGBA8888;
    case XCFImageFormat::INDEXED_GIMAGE:
        return numColors == 1 || numColors == 2 ? QImage::Format_MonoLSB : QImage::Format_Indexed8;
    case XCFImageFormat::INDEXEDA_GIMAGE:
        // Unlike the case above, two colours already take Indexed8 here; only a single colour fits
        // the one-bit format.
        return numColors == 1 ? QImage::Format_MonoLSB : QImage::Format_Indexed8;
    }
    qCWarning(LOG_XCFPLUGIN) << "Unhandled layer mode" << XCFImageFormat::LayerModeType(layer.type);
    return QImage::Format_Invalid;
}

const QList<QRgb> &grayTable()
{
    // Built once, on first use, and then shared by reference. Entry i is grey i, so a grey sample
    // can be stored directly as a pixel index.
    static const QList<QRgb> table = [] {
        QList<QRgb> greys;
        greys.reserve(256);
        for (int i = 0; i < 256; ++i)
            greys.append(qRgb(i, i, i));
        return greys;
    }();
    return table;
}

void applyGrayTable(QImage &image)
{
    image.setColorTable(grayTable());
}

void dissolveColorTile(QImage &tile, int x, int y)
{
    if (tile.format() == QImage::Format_RGBA8888) {
        forEachNoise(tile, x, y, [&tile](int i, int j, int noise) {
            uchar *p = tile.scanLine(j) + i * 4;
            // The test is strict: alpha 128 survives noise 128 but not 129, and alpha 255 always
            // survives, as noise ends at 255. Only alpha is cleared; the colour bytes stay.
            if (noise > p[3])
                p[3] = 0;
        });
        return;
    }
    forEachNoise(tile, x, y, [&tile](int i, int j, int noise) {
        // Other formats go through QRgb, so the comparison uses alpha reduced to 8 bits. Pixels
        // that survive are not written back and keep their full depth.
        const QRgb p = tile.pixel(i, j);
        if (noise > qAlpha(p))
            tile.setPixel(i, j, p & 0x00FFFFFF);
    });
}

void dissolveAlphaTile(QImage &tile, int x, int y)
{
    forEachNoise(tile, x, y, [&tile](int i, int j, int noise) {
        // Takes one byte per pixel, so the tile must have an 8-bit format.
        uchar *p = tile.scanLine(j) + i;
        if (noise > *p)
            *p = 0;
    });
}

void dissolveTiles(XcfLayer &layer)
{
    // The end row and column are exclusive. Layer types without an alpha channel are left alone.
    // As the noise depends only on the position, running this twice gives the same result as once.
    for (quint32 r = layer.reach.firstRow; r < layer.reach.endRow; ++r) {
        for (quint32 c = layer.reach.firstColumn; c < layer.reach.endColumn; ++c) {
            if (layer.type == XCFImageFormat::GRAYA_GIMAGE)
                dissolveAlphaTile(layer.alphaTile(r, c), int(XcfTileSide * c),
                                  int(XcfTileSide * r));
            else if (layer.type == XCFImageFormat::RGBA_GIMAGE)
                dissolveColorTile(layer.imageTile(r, c), int(XcfTileSide * c),
                                  int(XcfTileSide * r));
        }
    }
}

} // namespace xcf

bool XCFImageFormat::claimBytes(qint64 bytes)
{
    // Tested before subtracting, so a refused claim leaves the budget as it was. With 100 bytes
    // left, a claim of 60 leaves 40, a claim of 50 is then refused, and one of 40 still succeeds.
    // Only the sum is tracked, not the ranges, so data referred to twice counts twice.
    if (bytes > m_unclaimedBytes) {
        qCDebug(LOG_XCFPLUGIN) << "XCF: the layers refer to more data than the file holds";
        return false;
    }
    // A negative size must not enlarge the budget, so it counts as 0.
    m_unclaimedBytes -= std::max<qint64>(bytes, 0);
    return true;
}
