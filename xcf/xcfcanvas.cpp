/*
 * XCF compositing as GIMP 2.10 and 3 do it, for every document of every
 * file version but those of indexed layers only (which keep their palette,
 * xcfcompositing.cpp): every visible layer is composited by rows of pixels in
 * float linear light with GIMP's layer-mode operation (xcfmodes.cpp) onto
 * a float canvas, which becomes the output image of the document's
 * precision at the end (8-bit sRGB RGBA; RGBA64 for 16 and 32-bit integers
 * and for 8-bit linear light; half or single floats for the float
 * precisions). A non-linear document whose drawn layers all blend and
 * composite in perceptual values (GIMP's legacy modes do) keeps those
 * values on its float canvas, where the result is the same without
 * converting the canvas for every layer. A document of one drawn layer, or
 * in linear floats, is composited on its output image directly. A normal
 * group is
 * drawn from the pixels stored for it (its children composited on their
 * own, as GIMP keeps them); the children of a pass-through group are drawn
 * onto the canvas one by one, and the group's opacity and mask then mix
 * the canvas as it was before them towards what they made of it.
 *
 * Limits: where the float canvas would exceed the allocation limit, the
 * layers are composited on the output image itself, quantised (and
 * clamped) after each layer, where GIMP quantises at the end; a
 * pass-through group whose child clips to itself still keeps the backdrop.
 */

#include "xcfcommon.h"
#include "xcfmodes.h"
#include "xcfpixels.h"

#include "imageallocation.h"

#include <QFloat16>
#include <QImageReader>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

bool isEightBit(QImage::Format format)
{
    return format == QImage::Format_RGBA8888 || format == QImage::Format_RGBX8888;
}

bool isSixteenBit(QImage::Format format)
{
    return format == QImage::Format_RGBA64 || format == QImage::Format_RGBX64;
}

bool isHalf(QImage::Format format)
{
    return format == QImage::Format_RGBA16FPx4 || format == QImage::Format_RGBX16FPx4;
}

bool isSingle(QImage::Format format)
{
    return format == QImage::Format_RGBA32FPx4 || format == QImage::Format_RGBX32FPx4;
}

inline float toLinear(float v, bool linear)
{
    return linear ? v : xcf::srgbDecode(v);
}

inline float fromLinear(float v, bool linear)
{
    return linear ? v : xcf::srgbEncode(v);
}

inline int quantise(float v, int maximum)
{
    if (!(v > 0.0f))
        return 0;
    if (v >= 1.0f)
        return maximum;
    return int(v * float(maximum) + 0.5f);
}

// Pixels x0 .. x0 + count - 1 of a line of the canvas (or of a tile in one
// of the canvas formats) as straight linear RGBA.
void loadLine(const uchar *line, QImage::Format format, bool linear, int x0, int count, float *out)
{
    if (isEightBit(format)) {
        const float *decode = xcf::srgbDecodeBytes();
        const uchar *p = line + qsizetype(x0) * 4;
        for (int i = 0; i < count; ++i, p += 4, out += 4) {
            for (int c = 0; c < 3; ++c)
                out[c] = linear ? float(p[c]) / 255.0f : decode[p[c]];
            out[3] = format == QImage::Format_RGBX8888 ? 1.0f : float(p[3]) / 255.0f;
        }
    } else if (isSixteenBit(format)) {
        const auto *p = reinterpret_cast<const quint16 *>(line) + qsizetype(x0) * 4;
        for (int i = 0; i < count; ++i, p += 4, out += 4) {
            for (int c = 0; c < 3; ++c)
                out[c] = toLinear(float(p[c]) / 65535.0f, linear);
            out[3] = format == QImage::Format_RGBX64 ? 1.0f : float(p[3]) / 65535.0f;
        }
    } else if (isHalf(format)) {
        const auto *p = reinterpret_cast<const qfloat16 *>(line) + qsizetype(x0) * 4;
        for (int i = 0; i < count; ++i, p += 4, out += 4) {
            for (int c = 0; c < 3; ++c)
                out[c] = toLinear(float(p[c]), linear);
            out[3] = format == QImage::Format_RGBX16FPx4 ? 1.0f : float(p[3]);
        }
    } else if (isSingle(format)) {
        const auto *p = reinterpret_cast<const float *>(line) + qsizetype(x0) * 4;
        for (int i = 0; i < count; ++i, p += 4, out += 4) {
            for (int c = 0; c < 3; ++c)
                out[c] = toLinear(p[c], linear);
            out[3] = format == QImage::Format_RGBX32FPx4 ? 1.0f : p[3];
        }
    }
}

void storeLine(uchar *line, QImage::Format format, bool linear, int x0, int count, const float *in)
{
    if (isEightBit(format)) {
        uchar *p = line + qsizetype(x0) * 4;
        for (int i = 0; i < count; ++i, p += 4, in += 4) {
            for (int c = 0; c < 3; ++c)
                p[c] = uchar(quantise(fromLinear(in[c], linear), 255));
            p[3] = format == QImage::Format_RGBX8888 ? 255 : uchar(quantise(in[3], 255));
        }
    } else if (isSixteenBit(format)) {
        auto *p = reinterpret_cast<quint16 *>(line) + qsizetype(x0) * 4;
        for (int i = 0; i < count; ++i, p += 4, in += 4) {
            for (int c = 0; c < 3; ++c)
                p[c] = quint16(quantise(fromLinear(in[c], linear), 65535));
            p[3] = format == QImage::Format_RGBX64 ? 65535 : quint16(quantise(in[3], 65535));
        }
    } else if (isHalf(format)) {
        auto *p = reinterpret_cast<qfloat16 *>(line) + qsizetype(x0) * 4;
        for (int i = 0; i < count; ++i, p += 4, in += 4) {
            for (int c = 0; c < 3; ++c)
                p[c] = qfloat16(fromLinear(in[c], linear));
            p[3] = qfloat16(format == QImage::Format_RGBX16FPx4 ? 1.0f : in[3]);
        }
    } else if (isSingle(format)) {
        auto *p = reinterpret_cast<float *>(line) + qsizetype(x0) * 4;
        for (int i = 0; i < count; ++i, p += 4, in += 4) {
            for (int c = 0; c < 3; ++c)
                p[c] = fromLinear(in[c], linear);
            p[3] = format == QImage::Format_RGBX32FPx4 ? 1.0f : in[3];
        }
    }
}

// One row of a tile as straight linear RGBA: colour tiles directly, grey
// and indexed tiles through their colour table, with the alpha tile's
// values where the layer has one.
void loadTileRow(const QImage &tile, const QImage *alphaTile, bool linear, int y, int x0, int count,
                 std::vector<QRgb> &colors, float *out)
{
    const QImage::Format format = tile.format();
    if (isEightBit(format) || isSixteenBit(format) || isHalf(format) || isSingle(format)) {
        loadLine(tile.constScanLine(y), format, linear, x0, count, out);
        return;
    }
    xcf::fetchTileRow(tile, y, x0, count, colors.data());
    const uchar *alpha = alphaTile ? alphaTile->constScanLine(y) + x0 : nullptr;
    const float *decode = xcf::srgbDecodeBytes();
    for (int i = 0; i < count; ++i, out += 4) {
        const QRgb color = colors[size_t(i)];
        const int channels[3] = { qRed(color), qGreen(color), qBlue(color) };
        for (int c = 0; c < 3; ++c)
            out[c] = linear ? float(channels[c]) / 255.0f : decode[channels[c]];
        out[3] = float(alpha ? alpha[i] : qAlpha(color)) / 255.0f;
    }
}

void loadMaskRow(const QImage &mask, int y, int x0, int count, float *out)
{
    const uchar *values = mask.constScanLine(y) + x0;
    for (int i = 0; i < count; ++i)
        out[i] = float(values[i]) / 255.0f;
}

// Whether tiles of `tile` format hold the canvas's pixels byte for byte.
bool sameLayout(QImage::Format tile, QImage::Format canvas)
{
    return (isEightBit(tile) && isEightBit(canvas)) || (isSixteenBit(tile) && isSixteenBit(canvas))
            || (isHalf(tile) && isHalf(canvas)) || (isSingle(tile) && isSingle(canvas));
}

} // namespace

namespace xcf {

QImage::Format canvasFormat(XCFImageFormat::GimpPrecision precision)
{
    switch (precision) {
    case XCFImageFormat::GIMP_PRECISION_U8_NON_LINEAR:
    case XCFImageFormat::GIMP_PRECISION_U8_PERCEPTUAL:
        return QImage::Format_RGBA8888;
    case XCFImageFormat::GIMP_PRECISION_HALF_LINEAR:
    case XCFImageFormat::GIMP_PRECISION_HALF_NON_LINEAR:
    case XCFImageFormat::GIMP_PRECISION_HALF_PERCEPTUAL:
        return QImage::Format_RGBA16FPx4;
    case XCFImageFormat::GIMP_PRECISION_FLOAT_LINEAR:
    case XCFImageFormat::GIMP_PRECISION_FLOAT_NON_LINEAR:
    case XCFImageFormat::GIMP_PRECISION_FLOAT_PERCEPTUAL:
    case XCFImageFormat::GIMP_PRECISION_DOUBLE_LINEAR:
    case XCFImageFormat::GIMP_PRECISION_DOUBLE_NON_LINEAR:
    case XCFImageFormat::GIMP_PRECISION_DOUBLE_PERCEPTUAL:
        return QImage::Format_RGBA32FPx4;
    default: // 8-bit linear light, 16 and 32-bit integers
        return QImage::Format_RGBA64;
    }
}

bool createCanvas(XcfDocument &document)
{
    QImage &image = document.image;
    // A float canvas larger than the allocation limit allows gives way to
    // compositing on the output image, quantised after each layer.
    const int limit = QImageReader::allocationLimit();
    const qint64 floatBytes = qint64(document.width) * document.height * 16;
    if (limit > 0 && floatBytes > (qint64(limit) << 20))
        document.canvasIsOutput = true;
    image = vexo::allocateImageOrNull(int(document.width), int(document.height),
                                      document.canvasIsOutput ? canvasFormat(document.precision)
                                                              : QImage::Format_RGBA32FPx4);
    if (image.isNull())
        return false;
    const qsizetype lineBytes = image.bytesPerLine();
    uchar *const bits = image.bits();
    vexo::parallelFor(
            image.height(), qint64(image.width()) * image.height(), [&](qint64 begin, qint64 end) {
                std::memset(bits + begin * lineBytes, 0, size_t((end - begin) * lineBytes));
            });
    return applyResolution(document, image);
}

// Clip to layer and intersection keep nothing of the backdrop where the
// layer has no pixels: the canvas outside its rectangle becomes transparent.
void clearOutsideLayer(const XcfLayer &layer, QImage &image)
{
    const qint64 left = std::clamp<qint64>(layer.xOffset, 0, image.width());
    const qint64 right =
            std::clamp<qint64>(qint64(layer.xOffset) + layer.width, left, image.width());
    const qint64 top = std::clamp<qint64>(layer.yOffset, 0, image.height());
    const qint64 bottom =
            std::clamp<qint64>(qint64(layer.yOffset) + layer.height, top, image.height());
    const size_t pixelBytes = size_t(image.depth() / 8);
    for (int y = 0; y < image.height(); ++y) {
        uchar *line = image.scanLine(y);
        if (y < top || y >= bottom) {
            std::memset(line, 0, size_t(image.width()) * pixelBytes);
            continue;
        }
        std::memset(line, 0, size_t(left) * pixelBytes);
        std::memset(line + size_t(right) * pixelBytes, 0,
                    size_t(image.width() - right) * pixelBytes);
    }
}

void compositeOnCanvas(XcfDocument &document)
{
    XcfLayer &layer = document.layer;
    QImage &image = document.image;
    const LayerStep &step = document.currentStep;
    const bool linear = isLinearPrecision(document.precision);
    const bool canvasLinear = document.canvasIsOutput ? linear : true;
    const bool hasAlphaTiles = layer.type == XCFImageFormat::GRAYA_GIMAGE
            || layer.type == XCFImageFormat::INDEXEDA_GIMAGE;
    const QImage *before = step.kind == LayerStep::MixPassThrough && !document.snapshots.empty()
            ? &document.snapshots.back()
            : nullptr;
    if (step.kind == LayerStep::MixPassThrough && !before)
        return;
    // On a perceptual canvas the layer's values are taken as stored and
    // composited as they are.
    LayerOperation operation = step.operation;
    const bool storedValues = linear || document.canvasPerceptual;
    if (document.canvasPerceptual)
        operation.blendSpace = operation.compositeSpace = Space::Linear;
    const Composite composite = operation.composite;
    if (step.kind == LayerStep::Draw && !step.operation.bottom && layer.firstWindow
        && (composite == Composite::ClipToLayer || composite == Composite::Intersection))
        clearOutsideLayer(layer, image);
    const QImage::Format format = image.format();
    uchar *const bits = image.bits();
    const qsizetype bytesPerLine = image.bytesPerLine();
    const XcfLayer &tiles = layer;
    forEachBand(layer, image, [&](int top, int bottom) {
        std::vector<QRgb> colors(XcfTileSide, 0);
        std::vector<float> backdrop(XcfTileSide * 4);
        std::vector<float> source(XcfTileSide * 4);
        std::vector<float> mask(XcfTileSide);
        return forEachTileInBand(
                tiles, image, top, bottom,
                [&](quint32 r, quint32 c, const QImage &tile, const TileSpan &span) {
                    const QImage *alphaTile = hasAlphaTiles ? &tiles.alphaTile(r, c) : nullptr;
                    const QImage *maskImage = maskTile(tiles, r, c);
                    const int count = span.x1 - span.x0;
                    const int canvasX = int(span.originX + span.x0);
                    // The bottom layer at full opacity, unmasked, is its
                    // stored pixels.
                    const bool copy = !before && step.operation.bottom && !maskImage
                            && step.operation.mode != XCFImageFormat::GIMP_LAYER_MODE_DISSOLVE
                            && step.operation.opacity >= 1.0f && !alphaTile
                            && linear == canvasLinear && sameLayout(tile.format(), format);
                    const int pixelBytes = image.depth() / 8;
                    for (int y = span.y0; y < span.y1; ++y) {
                        const qint64 canvasY = span.originY + y;
                        uchar *line = bits + canvasY * bytesPerLine;
                        if (copy) {
                            std::memcpy(line + qsizetype(canvasX) * pixelBytes,
                                        tile.constScanLine(y) + qsizetype(span.x0) * pixelBytes,
                                        size_t(count) * size_t(pixelBytes));
                            continue;
                        }
                        if (maskImage)
                            loadMaskRow(*maskImage, y, span.x0, count, mask.data());
                        const float *maskValues = maskImage ? mask.data() : nullptr;
                        if (before) {
                            loadLine(before->constScanLine(int(canvasY)), format, canvasLinear,
                                     canvasX, count, backdrop.data());
                            loadLine(line, format, canvasLinear, canvasX, count, source.data());
                            mixPassThrough(backdrop.data(), source.data(), maskValues,
                                           step.operation.opacity, count);
                        } else {
                            loadLine(line, format, canvasLinear, canvasX, count, backdrop.data());
                            loadTileRow(tile, alphaTile, storedValues, y, span.x0, count, colors,
                                        source.data());
                            applyOperation(operation, backdrop.data(), source.data(), maskValues,
                                           count, canvasX, canvasY);
                        }
                        storeLine(line, format, canvasLinear, canvasX, count, backdrop.data());
                    }
                    return false;
                });
    });
}

// An opaque 8-bit image whose pixels are all grey as the grey colour table
// indexes them.
QImage grayIndexed(const QImage &image)
{
    QImage indexed =
            vexo::allocateImageOrNull(image.width(), image.height(), QImage::Format_Indexed8);
    if (indexed.isNull())
        return indexed;
    applyGrayTable(indexed);
    for (int y = 0; y < image.height(); ++y) {
        const uchar *p = image.constScanLine(y);
        uchar *out = indexed.scanLine(y);
        for (int x = 0; x < image.width(); ++x, p += 4) {
            if (p[0] != p[1] || p[0] != p[2])
                return QImage();
            out[x] = p[0];
        }
    }
    indexed.setDotsPerMeterX(image.dotsPerMeterX());
    indexed.setDotsPerMeterY(image.dotsPerMeterY());
    return indexed;
}

// Whether a pixel of the canvas (in one of its formats) is not opaque.
bool anyTranslucent(const QImage &image)
{
    const QImage::Format format = image.format();
    std::atomic<bool> translucent{ false };
    vexo::parallelFor(
            image.height(), qint64(image.width()) * image.height(), [&](qint64 begin, qint64 end) {
                for (qint64 y = begin; y < end && !translucent; ++y) {
                    const uchar *line = image.constScanLine(int(y));
                    for (int x = 0; x < image.width(); ++x) {
                        bool opaque = true;
                        if (isEightBit(format))
                            opaque = line[4 * x + 3] == 255;
                        else if (isSixteenBit(format))
                            opaque = reinterpret_cast<const quint16 *>(line)[4 * x + 3] == 65535;
                        else if (isHalf(format))
                            opaque = float(reinterpret_cast<const qfloat16 *>(line)[4 * x + 3])
                                    >= 1.0f;
                        else
                            opaque = reinterpret_cast<const float *>(line)[4 * x + 3] >= 1.0f;
                        if (!opaque) {
                            translucent = true;
                            break;
                        }
                    }
                }
            });
    return translucent;
}

void settleCanvas(XcfDocument &document)
{
    QImage &canvas = document.image;
    const bool linear = isLinearPrecision(document.precision);
    const QImage::Format format = canvasFormat(document.precision);
    const bool translucent = anyTranslucent(canvas);
    QImage image = canvas;
    if (!document.canvasIsOutput) {
        image = vexo::allocateImageOrNull(canvas.width(), canvas.height(), format);
        if (image.isNull()) {
            canvas = QImage();
            return;
        }
        vexo::parallelFor(canvas.height(), qint64(canvas.width()) * canvas.height(),
                          [&](qint64 begin, qint64 end) {
                              std::vector<float> pixels(size_t(canvas.width()) * 4);
                              for (qint64 y = begin; y < end; ++y) {
                                  loadLine(canvas.constScanLine(int(y)), canvas.format(), true, 0,
                                           canvas.width(), pixels.data());
                                  storeLine(image.scanLine(int(y)), format,
                                            linear || document.canvasPerceptual, 0, canvas.width(),
                                            pixels.data());
                              }
                          });
        image.setDotsPerMeterX(canvas.dotsPerMeterX());
        image.setDotsPerMeterY(canvas.dotsPerMeterY());
    }
    canvas = QImage();
    if (document.opaqueBottom && !translucent) {
        constexpr qint32 GrayDocument = 1;
        switch (format) {
        case QImage::Format_RGBA8888:
            image.reinterpretAsFormat(QImage::Format_RGBX8888);
            if (document.type == GrayDocument || document.grayBottom) {
                QImage indexed = grayIndexed(image);
                if (!indexed.isNull())
                    image = indexed;
            }
            break;
        case QImage::Format_RGBA64:
            image.reinterpretAsFormat(QImage::Format_RGBX64);
            break;
        case QImage::Format_RGBA16FPx4:
            image.reinterpretAsFormat(QImage::Format_RGBX16FPx4);
            break;
        default:
            image.reinterpretAsFormat(QImage::Format_RGBX32FPx4);
            break;
        }
    }
    canvas = image;
}

} // namespace xcf
