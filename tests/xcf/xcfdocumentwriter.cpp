/*
 * Builds an XCF image in memory as one growing byte array, with settings that can leave out tiles
 * or replace stored offsets, pixel sizes and tile bytes. writeDocument() lays out the header, the
 * property list, the layer table and then the layers with their masks and pixel hierarchies. A
 * position is unknown until its data is reached, so zero slots are reserved first and patched
 * later; a slot left at zero ends a list or means that nothing is there. The property builders
 * return complete records, which documents and layers carry as ready bytes, and hierarchyFieldOf()
 * walks a finished file back to one slot.
 */
#include "xcfdocumentwriter.h"

#include <QDataStream>
#include <QIODevice>
#include <QtEndian>

#include <algorithm>
#include <vector>

#include <zlib.h>

namespace xcftest {

namespace {

QByteArray bigEndian32(quint32 value)
{
    QByteArray bytes(4, 0);
    qToBigEndian(value, bytes.data());
    return bytes;
}

// Writes eight bytes when wide and four otherwise. The narrow form keeps just the low 32 bits, so
// larger offsets need the wide one.
void appendOffset(QByteArray &out, qint64 value, bool wide)
{
    QByteArray bytes(wide ? 8 : 4, 0);
    if (wide)
        qToBigEndian(value, bytes.data());
    else
        qToBigEndian(quint32(value), bytes.data());
    out.append(bytes);
}

// Overwrites a slot that is already in `out`. `wide` must match the call that reserved it, since
// eight bytes put into a four-byte slot would run over the next field.
void patchOffset(QByteArray &out, qsizetype at, qint64 value, bool wide)
{
    if (wide)
        qToBigEndian(value, out.data() + at);
    else
        qToBigEndian(quint32(value), out.data() + at);
}

void appendString(QByteArray &out, const QByteArray &text)
{
    // The length counts the closing zero byte: "pc" is stored as 3, 'p', 'c', 0, and an empty text
    // as length 1 and a lone zero.
    out.append(bigEndian32(quint32(text.size() + 1)));
    out.append(text);
    out.append('\0');
}

// Appends a hierarchy of `bpp`-byte pixels at the end of `out` and returns
// its offset.
qint64 appendHierarchy(QByteArray &out, const Layer &layer, const QByteArray &pixels, int bpp,
                       quint8 compression, bool wide)
{
    const qint64 hierarchy = out.size();
    out.append(bigEndian32(layer.width));
    out.append(bigEndian32(layer.height));
    // A nonzero storedBpp changes just this header field; the tiles below are still cut and
    // encoded with `bpp`.
    out.append(bigEndian32(quint32(layer.storedBpp ? layer.storedBpp : bpp)));
    const qsizetype levelOffsetAt = out.size();
    appendOffset(out, 0, wide);
    out.append(bigEndian32(0)); // no further levels

    patchOffset(out, levelOffsetAt, out.size(), wide);
    out.append(bigEndian32(layer.width));
    out.append(bigEndian32(layer.height));
    // Rounds up so that a partial tile at the edge counts: a height of 100 gives 163 / 64 = 2
    // rows, a height of 64 gives 127 / 64 = 1.
    const int rows = int((layer.height + 63) / 64);
    const int columns = int((layer.width + 63) / 64);
    // Missing tiles are dropped from the end in row order, and the offset table shrinks with them,
    // so its zero terminator comes early instead of leaving gaps.
    const int tiles = layer.emptyLevel ? 0 : std::max(0, rows * columns - layer.missingTiles);
    const qsizetype tableAt = out.size();
    for (int i = 0; i <= tiles; ++i)
        appendOffset(out, 0, wide);
    int index = 0;
    for (int r = 0; r < rows && index < tiles; ++r) {
        for (int c = 0; c < columns && index < tiles; ++c, ++index) {
            const int w = std::min(64, int(layer.width) - c * 64);
            const int h = std::min(64, int(layer.height) - r * 64);
            QByteArray tile;
            for (int y = 0; y < h; ++y) {
                // Start of this tile row in the tightly packed layer. With width 100 and 4 bytes
                // per pixel, row 0 of the tile at r = 1, c = 1 starts at (64 * 100 + 64) * 4 =
                // 25856.
                const qsizetype start = (qsizetype(r * 64 + y) * layer.width + c * 64) * bpp;
                tile.append(pixels.mid(start, qsizetype(w) * bpp));
            }
            // mid() returns less than asked, or nothing, past the end of `pixels`. Zero padding
            // restores the full size, which encodeRleTile() needs because it reads w * h * bpp
            // bytes.
            tile.resize(qsizetype(w) * h * bpp, '\0');
            // Must come before the tile is appended, while out.size() is still the tile's start.
            patchOffset(out, tableAt + index * (wide ? 8 : 4), out.size(), wide);
            // A raw tile is written verbatim in place of the encoded one, whatever the
            // compression; tiles beyond the end of rawTiles are encoded as usual.
            if (index < layer.rawTiles.size())
                out.append(layer.rawTiles[index]);
            else if (compression == 1)
                out.append(encodeRleTile(reinterpret_cast<const uchar *>(tile.constData()), w * h,
                                         bpp));
            else if (compression == 2)
                out.append(encodeZlibTile(tile));
            else
                out.append(tile);
        }
    }
    return hierarchy;
}

// An effect record as GIMP 3 writes it: name, icon, operation (and from
// version 22 its version), properties, mask pointer. The reader skips it.
qint64 appendEffect(QByteArray &out, int version, bool wide)
{
    const qint64 at = out.size();
    appendString(out, "Gaussian Blur");
    appendString(out, "gimp-filter");
    appendString(out, "gegl:gaussian-blur");
    if (version >= 22)
        appendString(out, "0.1");
    out.append(property(PropEnd, {}));
    appendOffset(out, 0, wide);
    return at;
}

// A zero-terminated list of `count` effect pointers at the end of `out`,
// its records after it.
void appendEffectList(QByteArray &out, int count, int version, bool wide)
{
    const qsizetype listAt = out.size();
    for (int i = 0; i <= count; ++i)
        appendOffset(out, 0, wide);
    // The record is appended while the arguments are evaluated, before patchOffset() takes its
    // pointer into `out`, so a reallocation during the append does no harm.
    for (int i = 0; i < count; ++i)
        patchOffset(out, listAt + i * (wide ? 8 : 4), appendEffect(out, version, wide), wide);
}

} // namespace

QByteArray property(quint32 type, const QByteArray &payload)
{
    // The length covers the payload alone, so a property with no payload, such as PropEnd, takes
    // eight bytes.
    return bigEndian32(type) + bigEndian32(quint32(payload.size())) + payload;
}

QByteArray u32Property(quint32 type, quint32 value)
{
    return property(type, bigEndian32(value));
}

QByteArray offsetsProperty(qint32 x, qint32 y)
{
    // The casts keep the two's complement bits, so an offset of -1 is stored as 0xFFFFFFFF.
    return property(PropOffsets, bigEndian32(quint32(x)) + bigEndian32(quint32(y)));
}

QByteArray resolutionProperty(float x, float y)
{
    QByteArray payload;
    QDataStream stream(&payload, QIODevice::WriteOnly);
    // QDataStream writes floats as eight-byte doubles by default; single precision makes each
    // value four bytes, in the stream's default big-endian order.
    stream.setFloatingPointPrecision(QDataStream::SinglePrecision);
    stream << x << y;
    return property(PropResolution, payload);
}

QByteArray colormapProperty(const QList<QRgb> &colors)
{
    // The count is of colors, not bytes: 256 colors give a payload of 4 + 256 * 3 = 772 bytes.
    // Alpha is dropped.
    QByteArray payload = bigEndian32(quint32(colors.size()));
    for (QRgb color : colors) {
        payload.append(char(qRed(color)));
        payload.append(char(qGreen(color)));
        payload.append(char(qBlue(color)));
    }
    return property(PropColormap, payload);
}

QByteArray itemPathProperty(const QList<quint32> &path)
{
    QByteArray payload;
    // No count is stored; the number of indexes follows from the payload length divided by four.
    for (quint32 index : path)
        payload.append(bigEndian32(index));
    return property(PropItemPath, payload);
}

QByteArray parasitesProperty(const QList<QPair<QByteArray, QByteArray>> &parasites)
{
    QByteArray payload;
    for (const auto &parasite : parasites) {
        appendString(payload, parasite.first);
        payload.append(bigEndian32(0)); // flags
        payload.append(bigEndian32(quint32(parasite.second.size())));
        payload.append(parasite.second);
    }
    return property(PropParasites, payload);
}

QByteArray userUnitProperty(int version)
{
    QByteArray payload;
    QDataStream stream(&payload, QIODevice::WriteOnly);
    stream.setFloatingPointPrecision(QDataStream::SinglePrecision);
    stream << 72.0f << quint32(2);
    // These strings go straight into the array behind the stream. Nothing may be streamed after
    // them, because the stream's device keeps its own position and would write over them.
    appendString(payload, "picas");
    appendString(payload, "pc");
    appendString(payload, "pc");
    if (version < 21) {
        appendString(payload, "pica");
        appendString(payload, "picas");
    }
    return property(PropUserUnit, payload);
}

QByteArray itemSetProperty(const QByteArray &name)
{
    QByteArray payload = bigEndian32(0) + bigEndian32(0xFFFFFFFF);
    appendString(payload, name);
    return property(PropItemSet, payload);
}

QByteArray linkLayerProperty(const QByteArray &file)
{
    QByteArray payload = bigEndian32(0); // flags
    appendString(payload, file);
    payload.append(bigEndian32(24) + bigEndian32(16)); // the linked picture's size
    return bigEndian32(PropLinkLayer) + bigEndian32(quint32(payload.size() - 4)) + payload;
}

QByteArray encodeZlibTile(const QByteArray &pixels)
{
    // `size` goes in as the buffer's capacity and comes back as the number of bytes used, hence
    // the resize afterwards.
    uLongf size = compressBound(uLong(pixels.size()));
    QByteArray out(qsizetype(size), 0);
    compress2(reinterpret_cast<Bytef *>(out.data()), &size,
              reinterpret_cast<const Bytef *>(pixels.constData()), uLong(pixels.size()),
              Z_DEFAULT_COMPRESSION);
    out.resize(qsizetype(size));
    return out;
}

// Encodes one byte plane after another: first byte 0 of the pixels, then byte 1, and so on. Within
// a plane, three or more equal bytes become a run and the rest literals. The plane 5 5 5 5 7 8
// becomes 3 5 (run of 4, stored as length - 1) and 254 7 8 (literal of 2, stored as 256 - length).
// Runs and literals start afresh in each plane.
QByteArray encodeRleTile(const uchar *pixels, int pixelCount, int bpp)
{
    QByteArray out;
    std::vector<uchar> plane(static_cast<size_t>(pixelCount));
    for (int k = 0; k < bpp; ++k) {
        for (int p = 0; p < pixelCount; ++p)
            plane[size_t(p)] = pixels[qsizetype(p) * bpp + k];
        int i = 0;
        while (i < pixelCount) {
            int run = 1;
            while (i + run < pixelCount && plane[size_t(i + run)] == plane[size_t(i)]
                   && run < 65535)
                ++run;
            // Lengths from 128 up use marker 127 and two length bytes, high byte first: a run of
            // 300 is 127, 1, 44. The cap of 65535 above keeps the length within those two bytes.
            if (run >= 3) {
                if (run >= 128) {
                    out.append(char(127));
                    out.append(char(run >> 8));
                    out.append(char(run & 0xFF));
                } else {
                    out.append(char(run - 1));
                }
                out.append(char(plane[size_t(i)]));
                i += run;
                continue;
            }
            // A literal ends where three equal bytes begin, so pairs stay inside it. It holds at
            // least one byte, because three equal bytes at `i` would have been taken as a run;
            // that keeps the outer loop moving.
            int literal = 0;
            while (i + literal < pixelCount && literal < 65535) {
                const int at = i + literal;
                if (at + 2 < pixelCount && plane[size_t(at)] == plane[size_t(at + 1)]
                    && plane[size_t(at)] == plane[size_t(at + 2)])
                    break;
                ++literal;
            }
            // Short literals use the codes 129 to 255, which leaves 128 free to mark a two-byte
            // length.
            if (literal >= 128) {
                out.append(char(128));
                out.append(char(literal >> 8));
                out.append(char(literal & 0xFF));
            } else {
                out.append(char(256 - literal));
            }
            out.append(reinterpret_cast<const char *>(plane.data() + i), literal);
            i += literal;
        }
    }
    return out;
}

QByteArray writeDocument(const Document &document)
{
    const bool wide = document.version >= 11;
    QByteArray out("gimp xcf ");
    // With versions up to 999 the signature is 14 bytes: nine for "gimp xcf ", four for the
    // version and a zero. hierarchyFieldOf() counts on this.
    out.append(document.version == 0
                       ? QByteArray("file")
                       : "v" + QByteArray::number(document.version).rightJustified(3, '0'));
    out.append('\0');
    out.append(bigEndian32(document.width));
    out.append(bigEndian32(document.height));
    out.append(bigEndian32(quint32(document.baseType)));
    if (document.version >= 4)
        out.append(bigEndian32(quint32(document.precision)));
    // The flag governs just the property; tiles are encoded with document.compression either way.
    if (document.compressionProperty)
        out.append(property(PropCompression, QByteArray(1, char(document.compression))));
    out.append(document.properties);
    out.append(property(PropEnd, {}));

    const qsizetype layerTableAt = out.size();
    // One slot per layer, plus the zero that ends the table.
    for (int i = 0; i <= document.layers.size(); ++i)
        appendOffset(out, 0, wide);
    appendOffset(out, 0, wide); // no channels
    if (document.version >= 18)
        appendOffset(out, 0, wide); // no paths

    for (int i = 0; i < document.layers.size(); ++i) {
        const Layer &layer = document.layers[i];
        patchOffset(out, layerTableAt + i * (wide ? 8 : 4), out.size(), wide);
        out.append(bigEndian32(layer.width));
        out.append(bigEndian32(layer.height));
        out.append(bigEndian32(quint32(layer.type)));
        appendString(out, layer.name);
        // GIMP states whether a layer's mask applies; the layer's own
        // properties come after and may say otherwise.
        if (!layer.maskPixels.isEmpty())
            out.append(u32Property(PropApplyMask, 1));
        out.append(layer.properties);
        out.append(property(PropEnd, {}));
        // Two adjacent slots, hierarchy first and mask second; the mask slot stays zero for a
        // layer without a mask.
        const qsizetype hierarchyAt = out.size();
        appendOffset(out, 0, wide);
        appendOffset(out, 0, wide);
        if (document.version >= 20)
            appendEffectList(out, layer.effects, document.version, wide);
        const qint64 hierarchy =
                appendHierarchy(out, layer, layer.pixels, layer.bpp, document.compression, wide);
        // A nonzero hierarchyOffset replaces the stored pointer, though the real hierarchy has
        // still been written.
        patchOffset(out, hierarchyAt, layer.hierarchyOffset ? layer.hierarchyOffset : hierarchy,
                    wide);
        // This takes effect just for layers without mask pixels, as the block below patches the
        // same slot again with the real mask position.
        if (layer.maskOffset)
            patchOffset(out, hierarchyAt + (wide ? 8 : 4), layer.maskOffset, wide);
        if (!layer.maskPixels.isEmpty()) {
            patchOffset(out, hierarchyAt + (wide ? 8 : 4), out.size(), wide);
            out.append(bigEndian32(layer.width));
            out.append(bigEndian32(layer.height));
            appendString(out, "Mask");
            out.append(layer.maskProperties);
            out.append(property(PropEnd, {}));
            const qsizetype maskHierarchyAt = out.size();
            appendOffset(out, 0, wide);
            if (document.version >= 26)
                appendEffectList(out, layer.maskEffects, document.version, wide);
            // The copy keeps the layer's size but clears the settings that alter tiles, so they
            // affect the layer's own pixels and not its mask.
            Layer maskLayer = layer;
            maskLayer.emptyLevel = false;
            maskLayer.missingTiles = 0;
            maskLayer.rawTiles.clear();
            maskLayer.storedBpp = 0;
            const qint64 maskHierarchy = appendHierarchy(out, maskLayer, layer.maskPixels,
                                                         layer.maskBpp, document.compression, wide);
            patchOffset(out, maskHierarchyAt, maskHierarchy, wide);
        }
    }
    return out;
}

QByteArray layerBytes(const QImage &image, qint32 type)
{
    QByteArray bytes;
    if (type == Rgb || type == Rgba) {
        // This format fixes the byte order in memory as R, G, B, A on every platform, so the first
        // three bytes are the color and Rgb just leaves out the fourth.
        const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
        for (int y = 0; y < rgba.height(); ++y) {
            const uchar *line = rgba.constScanLine(y);
            for (int x = 0; x < rgba.width(); ++x)
                bytes.append(reinterpret_cast<const char *>(line + x * 4), type == Rgb ? 3 : 4);
        }
        return bytes;
    }
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = image.pixel(x, y);
            // For indexed types this byte serves as the palette index, so the image must hold the
            // index as a gray level: (7, 7, 7) gives (7 * 11 + 7 * 16 + 7 * 5) / 32 = 7.
            bytes.append(char(qGray(pixel)));
            if (type == GrayAlpha || type == IndexedAlpha)
                bytes.append(char(qAlpha(pixel)));
        }
    }
    return bytes;
}

// Where layer `index`'s hierarchy offset is stored in a document of
// version 11 or later written by writeDocument().
qsizetype hierarchyFieldOf(const QByteArray &bytes, int index)
{
    // The 16 bytes are width, height, base type and precision. The walks below step by 8 plus the
    // stated length, so each length must match its payload.
    qsizetype at = 14 + 16; // header and precision
    while (qFromBigEndian<quint32>(bytes.constData() + at) != PropEnd)
        at += 8 + qFromBigEndian<quint32>(bytes.constData() + at + 4);
    // Steps over the end property to the table slot. `index` must name an existing layer, since
    // the slot after the last one holds zero.
    at += 8 + index * 8;
    // Follows the pointer to the layer and skips its width, height and type, four bytes each.
    at = qsizetype(qFromBigEndian<qint64>(bytes.constData() + at)) + 12;
    at += 4 + qFromBigEndian<quint32>(bytes.constData() + at); // name
    while (qFromBigEndian<quint32>(bytes.constData() + at) != PropEnd)
        at += 8 + qFromBigEndian<quint32>(bytes.constData() + at + 4);
    // The hierarchy slot directly follows the eight bytes of the layer's end property.
    return at + 8;
}

} // namespace xcftest
