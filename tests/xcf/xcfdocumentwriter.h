// A small writer of GIMP documents for the tests and benchmarks, so that
// every case states its bytes: header, property records, layers with their
// hierarchies and levels, masks, run-length, zlib or uncompressed tiles,
// and the records GIMP 3 adds: effect lists, the path list, item sets.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QList>

namespace xcftest {

enum PropertyType : quint32 {
    PropEnd = 0,
    PropColormap = 1,
    PropActiveLayer = 2,
    PropOpacity = 6,
    PropMode = 7,
    PropVisible = 8,
    PropApplyMask = 11,
    PropOffsets = 15,
    PropCompression = 17,
    PropResolution = 19,
    PropParasites = 21,
    PropUserUnit = 24,
    PropGroupItem = 29,
    PropItemPath = 30,
    PropGroupItemFlags = 31,
    PropFloatOpacity = 33,
    PropCompositeMode = 35,
    PropCompositeSpace = 36,
    PropBlendSpace = 37,
    PropItemSet = 40,
    PropItemSetItem = 41,
    PropLockVisibility = 42,
    PropVectorLayer = 47,
    PropLinkLayer = 48,
    PropTransform = 49,
};

enum LayerType : qint32 {
    Rgb = 0,
    Rgba = 1,
    Gray = 2,
    GrayAlpha = 3,
    Indexed = 4,
    IndexedAlpha = 5
};

QByteArray property(quint32 type, const QByteArray &payload);
QByteArray u32Property(quint32 type, quint32 value);
QByteArray offsetsProperty(qint32 x, qint32 y);
QByteArray resolutionProperty(float x, float y);
QByteArray colormapProperty(const QList<QRgb> &colors);
// The place of an item in the layer tree, one index per level from the top.
QByteArray itemPathProperty(const QList<quint32> &path);
// One parasite record per (name, data) pair, in one PROP_PARASITES property.
QByteArray parasitesProperty(const QList<QPair<QByteArray, QByteArray>> &parasites);
// A user-defined unit as `version` stores it: five strings up to version
// 20, three from version 21.
QByteArray userUnitProperty(int version);
// A named set of layers.
QByteArray itemSetProperty(const QByteArray &name);
// A link layer's record as GIMP 3.2 writes it, whose stated size leaves out
// the length field of the file's name.
QByteArray linkLayerProperty(const QByteArray &file);

struct Layer
{
    quint32 width = 0;
    quint32 height = 0;
    qint32 type = Rgba;
    QByteArray name = "Layer";
    QByteArray properties; // property records; PROP_END is added
    int bpp = 4; // bytes per pixel of the hierarchy
    QByteArray pixels; // width * height * bpp bytes, row after row
    QByteArray maskPixels; // width * height * maskBpp bytes; empty: no mask
    int maskBpp = 1;
    bool emptyLevel = false; // a level whose first tile offset is 0
    int missingTiles = 0; // tile offsets left out at the end of the level
    QList<QByteArray> rawTiles; // tile data as stored, instead of encoding pixels
    int storedBpp = 0; // bpp written into the hierarchy; 0: bpp
    qint64 hierarchyOffset = 0; // written instead of the real offset when not 0
    qint64 maskOffset = 0; // likewise for the mask
    // Effects (GIMP 3 filters) listed after the mask pointer from version
    // 20 on, and after the mask's hierarchy pointer from version 26 on.
    int effects = 0;
    int maskEffects = 0;
    QByteArray maskProperties; // property records of the mask; PROP_END is added
};

struct Document
{
    int version = 11;
    quint32 width = 0;
    quint32 height = 0;
    qint32 baseType = 0;
    qint32 precision = 150; // stored from version 4 on
    quint8 compression = 1; // 0 none, 1 run-length, 2 zlib (one stream per tile)
    bool compressionProperty =
            true; // false: the tiles are written as `compression` says, the property left out
    QByteArray properties; // image property records besides PROP_COMPRESSION
    QList<Layer> layers; // from the top of the stack down
};

QByteArray writeDocument(const Document &document);

// Where layer `index`'s hierarchy offset is stored in a document of
// version 11 or later written by writeDocument().
qsizetype hierarchyFieldOf(const QByteArray &bytes, int index);

// One tile's packed pixels as one zlib stream, as GIMP writes them.
QByteArray encodeZlibTile(const QByteArray &pixels);

// Run-length encoding of one tile as GIMP writes it: byte planes in order,
// runs of equal bytes and literal stretches, long forms beyond 128.
QByteArray encodeRleTile(const uchar *pixels, int pixelCount, int bpp);

// The layer's pixels as GIMP stores them, from an 8-bit image: RGBA8888
// bytes for colour layers, one grey byte (and alpha) for grey layers.
QByteArray layerBytes(const QImage &image, qint32 type);

} // namespace xcftest
