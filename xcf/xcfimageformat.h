// The XCF reader engine: the records of one document being read and the
// steps that turn it into a flattened image. The structure unit reads the
// header, property lists and layer records; the tile unit builds and fills
// each layer's grid of 64 x 64 tile images; the conversion unit creates the
// output image and copies the bottom visible layer into it; the compositing
// unit writes every further visible layer into it, for documents of
// indexed layers, which keep their palette. For every other document the
// structure unit plans a step for each layer record (its resolved mode
// and spaces, the groups GIMP draws from their stored pixels, the
// pass-through groups drawn child by child) and the canvas unit carries
// them out in float with the modes unit's GIMP layer-mode operation.
//
// The units depend one way: the tile, conversion, compositing and canvas
// units use only what xcfcommon.h (and xcfpixels.h, xcfmodes.h) offer; the
// structure unit, which drives a read, uses them all.
#pragma once

#include <QByteArray>
#include <QColorSpace>
#include <QDataStream>
#include <QDebug>
#include <QHash>
#include <QImage>
#include <QList>
#include <QLoggingCategory>
#include <QString>
#include <QVector>

#include "xcfmodes.h"

#include <array>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

Q_DECLARE_LOGGING_CATEGORY(LOG_XCFPLUGIN)

struct XcfDocument;
struct XcfLayer;
struct TileRange;
struct TileInflater;

// How a tile's zlib stream inflated: to exactly the tile's bytes, or not.
enum class InflateResult : quint8 { Inflated, Damaged, TooShort, TooLong };

class QFile;

class XCFImageFormat
{
    Q_GADGET

public:
    enum PropType : qint32 {
        PROP_END = 0,
        PROP_COLORMAP = 1,
        PROP_ACTIVE_LAYER = 2,
        PROP_ACTIVE_CHANNEL = 3,
        PROP_SELECTION = 4,
        PROP_FLOATING_SELECTION = 5,
        PROP_OPACITY = 6,
        PROP_MODE = 7,
        PROP_VISIBLE = 8,
        PROP_LINKED = 9,
        PROP_LOCK_ALPHA = 10,
        PROP_APPLY_MASK = 11,
        PROP_EDIT_MASK = 12,
        PROP_SHOW_MASK = 13,
        PROP_SHOW_MASKED = 14,
        PROP_OFFSETS = 15,
        PROP_COLOR = 16,
        PROP_COMPRESSION = 17,
        PROP_GUIDES = 18,
        PROP_RESOLUTION = 19,
        PROP_TATTOO = 20,
        PROP_PARASITES = 21,
        PROP_UNIT = 22,
        PROP_PATHS = 23,
        PROP_USER_UNIT = 24,
        PROP_VECTORS = 25,
        PROP_TEXT_LAYER_FLAGS = 26,
        PROP_OLD_SAMPLE_POINTS = 27,
        PROP_LOCK_CONTENT = 28,
        PROP_GROUP_ITEM = 29,
        PROP_ITEM_PATH = 30,
        PROP_GROUP_ITEM_FLAGS = 31,
        PROP_LOCK_POSITION = 32,
        PROP_FLOAT_OPACITY = 33,
        PROP_COLOR_TAG = 34,
        PROP_COMPOSITE_MODE = 35,
        PROP_COMPOSITE_SPACE = 36,
        PROP_BLEND_SPACE = 37,
        PROP_FLOAT_COLOR = 38,
        PROP_SAMPLE_POINTS = 39,
        PROP_ITEM_SET = 40,
        PROP_ITEM_SET_ITEM = 41,
        PROP_LOCK_VISIBILITY = 42,
        PROP_SELECTED_PATH = 43,
        PROP_FILTER_REGION = 44,
        PROP_FILTER_ARGUMENT = 45,
        PROP_FILTER_CLIP = 46,
        PROP_VECTOR_LAYER = 47,
        PROP_LINK_LAYER = 48,
        PROP_TRANSFORM = 49,
        MAX_SUPPORTED_PROPTYPE = 50,
    };
    Q_ENUM(PropType)

    enum XcfCompressionType : qint32 {
        COMPRESS_INVALID = -1,
        COMPRESS_NONE = 0,
        COMPRESS_RLE = 1,
        COMPRESS_ZLIB = 2,
        COMPRESS_FRACTAL = 3,
    };
    Q_ENUM(XcfCompressionType)

    enum GimpImageType : qint32 {
        RGB_GIMAGE = 0,
        RGBA_GIMAGE = 1,
        GRAY_GIMAGE = 2,
        GRAYA_GIMAGE = 3,
        INDEXED_GIMAGE = 4,
        INDEXEDA_GIMAGE = 5,
    };
    Q_ENUM(GimpImageType)

    // RgbPerceptualSpace is R'G'B', the curve of the image's colour
    // profile, which GIMP 3 calls "from the colour profile"; from version
    // 23 on, 4 is GIMP 3's "RGB perceptual", the sRGB curve whatever the
    // profile.
    enum GimpColorSpace : qint32 {
        AutoColorSpace = 0,
        RgbLinearSpace = 1,
        RgbPerceptualSpace = 2,
        LabSpace = 3,
        RgbSrgbCurveSpace = 4,
    };
    Q_ENUM(GimpColorSpace)

    enum GimpCompositeMode : qint32 {
        CompositeAuto = 0,
        CompositeUnion = 1,
        CompositeClipBackdrop = 2,
        CompositeClipLayer = 3,
        CompositeIntersect = 4,
    };
    Q_ENUM(GimpCompositeMode)

    enum GimpPrecision : qint32 {
        GIMP_PRECISION_U8_LINEAR = 100,
        GIMP_PRECISION_U8_NON_LINEAR = 150,
        GIMP_PRECISION_U8_PERCEPTUAL = 175,
        GIMP_PRECISION_U16_LINEAR = 200,
        GIMP_PRECISION_U16_NON_LINEAR = 250,
        GIMP_PRECISION_U16_PERCEPTUAL = 275,
        GIMP_PRECISION_U32_LINEAR = 300,
        GIMP_PRECISION_U32_NON_LINEAR = 350,
        GIMP_PRECISION_U32_PERCEPTUAL = 375,
        GIMP_PRECISION_HALF_LINEAR = 500,
        GIMP_PRECISION_HALF_NON_LINEAR = 550,
        GIMP_PRECISION_HALF_PERCEPTUAL = 575,
        GIMP_PRECISION_FLOAT_LINEAR = 600,
        GIMP_PRECISION_FLOAT_NON_LINEAR = 650,
        GIMP_PRECISION_FLOAT_PERCEPTUAL = 675,
        GIMP_PRECISION_DOUBLE_LINEAR = 700,
        GIMP_PRECISION_DOUBLE_NON_LINEAR = 750,
        GIMP_PRECISION_DOUBLE_PERCEPTUAL = 775,
    };
    Q_ENUM(GimpPrecision)

    enum LayerModeType : quint32 {
        GIMP_LAYER_MODE_NORMAL_LEGACY,
        GIMP_LAYER_MODE_DISSOLVE,
        GIMP_LAYER_MODE_BEHIND_LEGACY,
        GIMP_LAYER_MODE_MULTIPLY_LEGACY,
        GIMP_LAYER_MODE_SCREEN_LEGACY,
        GIMP_LAYER_MODE_OVERLAY_LEGACY,
        GIMP_LAYER_MODE_DIFFERENCE_LEGACY,
        GIMP_LAYER_MODE_ADDITION_LEGACY,
        GIMP_LAYER_MODE_SUBTRACT_LEGACY,
        GIMP_LAYER_MODE_DARKEN_ONLY_LEGACY,
        GIMP_LAYER_MODE_LIGHTEN_ONLY_LEGACY,
        GIMP_LAYER_MODE_HSV_HUE_LEGACY,
        GIMP_LAYER_MODE_HSV_SATURATION_LEGACY,
        GIMP_LAYER_MODE_HSL_COLOR_LEGACY,
        GIMP_LAYER_MODE_HSV_VALUE_LEGACY,
        GIMP_LAYER_MODE_DIVIDE_LEGACY,
        GIMP_LAYER_MODE_DODGE_LEGACY,
        GIMP_LAYER_MODE_BURN_LEGACY,
        GIMP_LAYER_MODE_HARDLIGHT_LEGACY,
        GIMP_LAYER_MODE_SOFTLIGHT_LEGACY,
        GIMP_LAYER_MODE_GRAIN_EXTRACT_LEGACY,
        GIMP_LAYER_MODE_GRAIN_MERGE_LEGACY,
        GIMP_LAYER_MODE_COLOR_ERASE_LEGACY,
        GIMP_LAYER_MODE_OVERLAY,
        GIMP_LAYER_MODE_LCH_HUE,
        GIMP_LAYER_MODE_LCH_CHROMA,
        GIMP_LAYER_MODE_LCH_COLOR,
        GIMP_LAYER_MODE_LCH_LIGHTNESS,
        GIMP_LAYER_MODE_NORMAL,
        GIMP_LAYER_MODE_BEHIND,
        GIMP_LAYER_MODE_MULTIPLY,
        GIMP_LAYER_MODE_SCREEN,
        GIMP_LAYER_MODE_DIFFERENCE,
        GIMP_LAYER_MODE_ADDITION,
        GIMP_LAYER_MODE_SUBTRACT,
        GIMP_LAYER_MODE_DARKEN_ONLY,
        GIMP_LAYER_MODE_LIGHTEN_ONLY,
        GIMP_LAYER_MODE_HSV_HUE,
        GIMP_LAYER_MODE_HSV_SATURATION,
        GIMP_LAYER_MODE_HSL_COLOR,
        GIMP_LAYER_MODE_HSV_VALUE,
        GIMP_LAYER_MODE_DIVIDE,
        GIMP_LAYER_MODE_DODGE,
        GIMP_LAYER_MODE_BURN,
        GIMP_LAYER_MODE_HARDLIGHT,
        GIMP_LAYER_MODE_SOFTLIGHT,
        GIMP_LAYER_MODE_GRAIN_EXTRACT,
        GIMP_LAYER_MODE_GRAIN_MERGE,
        GIMP_LAYER_MODE_VIVID_LIGHT,
        GIMP_LAYER_MODE_PIN_LIGHT,
        GIMP_LAYER_MODE_LINEAR_LIGHT,
        GIMP_LAYER_MODE_HARD_MIX,
        GIMP_LAYER_MODE_EXCLUSION,
        GIMP_LAYER_MODE_LINEAR_BURN,
        GIMP_LAYER_MODE_LUMA_DARKEN_ONLY,
        GIMP_LAYER_MODE_LUMA_LIGHTEN_ONLY,
        GIMP_LAYER_MODE_LUMINANCE,
        GIMP_LAYER_MODE_COLOR_ERASE,
        GIMP_LAYER_MODE_ERASE,
        GIMP_LAYER_MODE_MERGE,
        GIMP_LAYER_MODE_SPLIT,
        GIMP_LAYER_MODE_PASS_THROUGH,
        GIMP_LAYER_MODE_COUNT,
    };
    Q_ENUM(LayerModeType)

    // Reads the whole document from device into *image; false on failure,
    // leaving *image untouched.
    bool readDocument(QIODevice *device, QImage *image);

    // Header of the document; on success the stream carries the file version.
    static bool parseHeader(QDataStream &stream, XcfDocument &document);

private:
    // Structure (xcfstructure.cpp).
    bool loadProperty(QDataStream &stream, PropType &type, QByteArray &payload, quint32 &rawType);
    bool readImageProperties(QDataStream &stream, XcfDocument &document);
    bool readLayerProperties(QDataStream &stream, XcfLayer &layer);
    bool readChannelProperties(QDataStream &stream, XcfLayer &layer);
    bool readLayer(QDataStream &stream, XcfDocument &document);
    bool readLayerPixels(QDataStream &stream, XcfDocument &document);
    bool drawWindow(XcfDocument &document, bool bottomLayer);
    // Reads every layer's properties ahead, and when the document needs
    // compositing as GIMP does it, the step of each layer record.
    bool planCompositing(QDataStream &stream, XcfDocument &document,
                         const QList<qint64> &layerOffsets);
    // Reads the list of effects that follows a layer's or a mask's record
    // from version 20 (masks 26) on; effects are not drawn.
    bool skipEffects(QDataStream &stream, const QByteArray &owner, const char *what);
    void applyDocumentMetadata(const XcfDocument &document, QImage &image);

    // Tiles (xcftiles.cpp).
    static TileRange visibleTileRange(const XcfDocument &document);
    static qint64 tileGridBytes(const XcfDocument &document, const TileRange &range);
    static bool checkLayerLimits(const XcfDocument &document, const TileRange &range);
    static std::vector<TileRange> tileWindows(const XcfDocument &document);
    bool allocateTileGrid(XcfDocument &document, const TileRange &range);
    bool prepareTileGrid(XcfDocument &document);

    // Where a level's tile offsets lie in the file.
    struct TileTable
    {
        qint64 start = 0;
        qint64 entrySize = 4;
    };
    bool fillEmptyLevel(XcfLayer &layer);
    // What the tiles of one level have in common.
    struct TileLevel
    {
        TileLevel(int bpp, GimpPrecision precision, qint8 compression);
        const int bpp;
        const int stride; // of a pixel's slot in a decoded tile
        const int blockSize; // the most data one tile may hold
        const qint8 compression;
        const bool convert; // 32-bit integers and doubles are narrowed after decoding
        const bool doubles;
        const GimpPrecision storePrecision;
        const qsizetype targetSize; // of the buffer tiles are decoded into
    };
    // One tile read from the file and checked as far as its offsets and
    // sizes go, waiting for its runs to be followed and its pixels stored.
    struct TileJob
    {
        quint32 row = 0;
        quint32 column = 0;
        bool intoTile = false; // decoded straight into its image
        bool storable = false; // its image can take the decoded pixels
        int got = 0; // bytes of the compressed data that the file held
        qint64 bytesWritten = 0; // into the decoded slots
        qint64 bytesRead = 0; // of the file; for compressed data known once it was decoded
        // Why zlib data did not inflate to the tile's pixels.
        InflateResult inflated = InflateResult::Inflated;
        // A copy of the compressed data (zeros past the end of the file) or
        // the packed pixels.
        std::vector<uchar> data;
        // The compressed data: in `data`, or where the device holds it in
        // memory.
        const uchar *encoded = nullptr;
        qsizetype encodedSize = 0;
    };
    // The buffers of one thread decoding tiles.
    struct TileWorkspace
    {
        explicit TileWorkspace(const TileLevel &level);
        ~TileWorkspace();
        // The byte planes of run-length data, or the packed pixels of zlib
        // data.
        std::vector<uchar> planes;
        std::unique_ptr<TileInflater> inflater; // of zlib data
        std::vector<uchar> target; // the decoded slots
        std::vector<uchar> narrowed; // the slots after narrowing
    };
    // Tiles decoded together on the threads: up to BatchTiles, so that a
    // window is usually one batch (each start of the threads costs), with at
    // most BatchBytes of tile data copied from the device. One batch is read
    // while the one before it is decoded.
    static constexpr qsizetype BatchTiles = 4096;
    static constexpr qint64 BatchBytes = qint64(8) << 20;
    // A layer is read and drawn by windows of whole tile rows holding at
    // least this many tiles, so that its tiles are held a window at a time
    // and drawn while their pixels are still in the caches.
    static constexpr qsizetype WindowTiles = 256;
    // The buffers a hierarchy's tiles are read and decoded with, kept from
    // window to window: the batches of tile data and a decoding workspace
    // for each range of tiles decoded at the same time.
    struct TileBuffers
    {
        explicit TileBuffers(const TileLevel &level) : level(level) { }
        std::unique_ptr<TileWorkspace> acquire();
        void release(std::unique_ptr<TileWorkspace> workspace);
        const TileLevel level;
        std::array<std::vector<TileJob>, 2> batches;
        std::mutex lock; // of `spare`
        std::vector<std::unique_ptr<TileWorkspace>> spare;
    };
    // A hierarchy's first level with its header read: its tile table.
    struct LevelCursor
    {
        int bpp = 0;
        GimpPrecision precision = GIMP_PRECISION_U8_LINEAR;
        TileTable table;
        bool empty = false; // the level lists no tiles
        std::unique_ptr<TileBuffers> buffers; // made by the first window read
    };
    bool openHierarchy(QDataStream &stream, XcfLayer &layer, GimpPrecision precision,
                       LevelCursor &cursor);
    bool openLayerMask(QDataStream &stream, XcfLayer &layer, GimpPrecision precision,
                       LevelCursor &cursor);
    bool readWindowTiles(QDataStream &stream, XcfLayer &layer, LevelCursor &cursor);
    bool targetCanvas(XcfDocument &document, const LevelCursor &tiles);

    bool loadTile(QDataStream &stream, XcfLayer &layer, quint32 row, quint32 column,
                  const TileTable &table, const TileLevel &level, TileJob &job);
    bool loadRleTile(QDataStream &stream, const TileLevel &level, int pixelCount,
                     qsizetype bufferSize, qint64 dataLength, TileJob &job);
    bool loadRawTile(QDataStream &stream, const TileLevel &level, int pixelCount, TileJob &job);
    bool loadZlibTile(QDataStream &stream, const TileLevel &level, int pixelCount,
                      qint64 dataLength, TileJob &job);
    bool checkRleTile(QDataStream &stream, const TileLevel &level, int pixelCount,
                      qsizetype bufferSize, qint64 dataLength, TileJob &job);
    // Reads a tile's encoded bytes into `data`; the number read, or -1.
    int readEncodedTile(QDataStream &stream, qint64 dataLength, TileJob &job);
    bool canStoreTile(XcfLayer &layer, quint32 row, quint32 column);
    bool runLengthFailure();
    // Says why the zlib data of a tile did not inflate to its pixels.
    static void zlibFailure(const TileJob &job, const TileLevel &level);
    // Checks and claims decoded tiles in file order, the runs of tile
    // `badRuns` not fitting; false, with the message of the first that fails.
    bool checkTiles(XcfLayer &layer, const TileLevel &level, const TileTable &table,
                    const std::vector<TileJob> &jobs, qsizetype count, qint64 badRuns);
    // False where the tile's runs, or its zlib data, do not fit its pixels.
    static bool decodeTile(XcfLayer &layer, const TileLevel &level, TileJob &job,
                           TileWorkspace &workspace);
    // The index of the first tile whose runs do not fit, or `count`.
    static qint64 decodeTiles(XcfLayer &layer, std::vector<TileJob> &jobs, qsizetype count,
                              TileBuffers &buffers);
    static qint64 decodeTilesInParallel(XcfLayer &layer, std::vector<TileJob> &jobs,
                                        qsizetype count, TileBuffers &buffers);
    static void storeTilePixels(XcfLayer &layer, const uchar *source, quint32 row, quint32 column,
                                GimpPrecision precision);
    static void storeMaskPixels(XcfLayer &layer, const uchar *source, quint32 row, quint32 column,
                                GimpPrecision precision);

    // Conversion of the first visible layer (xcfconversion.cpp).
    bool createOutputImage(XcfDocument &document);
    void copyFirstLayer(XcfDocument &document);

    // Compositing of every later visible layer (xcfcompositing.cpp).
    void compositeLayer(XcfDocument &document);

    // Charges the records and tile data of a layer against the bytes of the
    // file; false, with a message, once they add up to more than it holds.
    bool claimBytes(qint64 bytes);

    // Bytes of the file not yet claimed. Layer and mask records, hierarchies
    // and tiles (four bytes for a tile without data) never share bytes in
    // a document GIMP writes; records or tile data read more than once
    // exhaust it, which bounds the work of a read by the file's size.
    qint64 m_unclaimedBytes = 0;

    // The messages of reading a tile are held while its file offsets and
    // sizes are checked, since tiles before it whose runs are followed
    // later may fail first; they are written once those have passed.
    struct HeldMessage
    {
        QtMsgType type = QtDebugMsg;
        QString text;
    };
    QDebug tileMessage(QtMsgType type);
    void writeHeldMessages(std::deque<HeldMessage> &messages);
    bool m_holdMessages = false;
    std::deque<HeldMessage> m_heldMessages;

    // A file's bytes mapped into memory for the read, where tile data is
    // decoded as it lies, as a QBuffer's is; null when not mapped.
    QFile *m_mappedFile = nullptr;
    uchar *m_mappedBytes = nullptr;
    qint64 m_mappedSize = 0;
    void mapFile(QIODevice *device);
    void unmapFile();
    // Gives back the pages of a decoded batch's tile data in the mapping.
    void releaseMappedData(const std::vector<TileJob> &jobs, qsizetype count);
};

// Properties of a layer's mask, filled by the mask's property list.
struct XcfMaskChannel
{
    quint32 opacity = 255;
    float floatOpacity = 1.0f;
    quint32 visible = 1;
    quint32 showMasked = 0;
    quint8 red = 0;
    quint8 green = 0;
    quint8 blue = 0;
    float floatRed = 0.0f;
    float floatGreen = 0.0f;
    float floatBlue = 0.0f;
    quint32 tattoo = 0;
};

using TileGrid = QVector<QVector<QImage>>;

// The tiles of a layer that can reach the canvas: rows firstRow to
// endRow - 1 and columns firstColumn to endColumn - 1 of the layer's grid.
// Only these are allocated, decoded and drawn.
struct TileRange
{
    quint32 firstRow = 0;
    quint32 endRow = 0;
    quint32 firstColumn = 0;
    quint32 endColumn = 0;

    quint32 rowCount() const { return endRow - firstRow; }
    quint32 columnCount() const { return endColumn - firstColumn; }
    bool isEmpty() const { return endRow <= firstRow || endColumn <= firstColumn; }
};

// Tiles are squares of XcfTileSide pixels (smaller at the right and bottom
// edges of a layer).
constexpr int XcfTileSide = 64;
constexpr int XcfTilePixels = XcfTileSide * XcfTileSide;
// The slots a tile's data may fill: run-length data may run half as long
// again as the tile's pixels.
constexpr int XcfTileDataSlots = XcfTilePixels * 3 / 2;
// Decoded bytes of one tile: slots of up to 16 bytes.
constexpr int XcfTileBufferSize = XcfTileDataSlots * 16;

// The layer being read. One record serves every layer of a document in
// turn; properties a later layer does not state keep the earlier value.
struct XcfLayer
{
    quint32 width = 0;
    quint32 height = 0;
    qint32 type = 0;
    QByteArray name;
    qint64 hierarchyOffset = 0;
    qint64 maskOffset = 0;
    quint32 rows = 0; // of the whole tile grid
    quint32 columns = 0;
    TileRange onCanvas; // the tiles that reach the canvas
    // The tiles held in the grids below: the window of rows of `onCanvas`
    // being read and drawn.
    TileRange reach;
    bool parallel = false; // whether the layer is large enough for threads
    // Where the layer's tiles are the canvas's pixels as they will stand (an
    // opaque 8-bit RGB bottom layer at full opacity inside the canvas), the
    // canvas they are decoded onto at the layer's offset; null otherwise.
    uchar *canvasBits = nullptr;
    qsizetype canvasBytesPerLine = 0;
    bool firstWindow = true; // whether the window being drawn is the layer's first
    TileGrid imageTiles;
    TileGrid alphaTiles;
    TileGrid maskTiles;
    XcfMaskChannel maskChannel;
    qint8 compression = XCFImageFormat::COMPRESS_INVALID;
    bool active = false;
    quint32 opacity = 255;
    float floatOpacity = 1.0f;
    quint32 visible = 1;
    quint32 linked = 0;
    quint32 preserveTransparency = 0;
    quint32 applyMask = 9; // 9: no property gave a value
    quint32 editMask = 0;
    quint32 showMask = 0;
    qint32 xOffset = 0;
    qint32 yOffset = 0;
    quint32 mode = 0;
    quint32 tattoo = 0;
    // As stored: 0 (or a property left out) for "auto", a negative value
    // for what "auto" meant when the document was saved.
    qint32 blendSpace = XCFImageFormat::AutoColorSpace;
    qint32 compositeSpace = XCFImageFormat::AutoColorSpace;
    qint32 compositeMode = XCFImageFormat::CompositeAuto;
    // A group layer stores its children already composited, so a layer
    // inside a group (one whose item path has a parent) is not drawn
    // again. Unlike the properties above, these hold for one layer only.
    bool isGroup = false;
    bool insideGroup = false;
    int pathDepth = 1; // levels of the layer tree down to the layer
    bool readingMask = false; // whether the hierarchy being read is the mask's

    // Tile (row, column) of the layer's grid, which must lie in `reach`.
    QImage &imageTile(quint32 row, quint32 column)
    {
        return imageTiles[row - reach.firstRow][column - reach.firstColumn];
    }
    QImage &alphaTile(quint32 row, quint32 column)
    {
        return alphaTiles[row - reach.firstRow][column - reach.firstColumn];
    }
    QImage &maskTile(quint32 row, quint32 column)
    {
        return maskTiles[row - reach.firstRow][column - reach.firstColumn];
    }
    const QImage &imageTile(quint32 row, quint32 column) const
    {
        return imageTiles[row - reach.firstRow][column - reach.firstColumn];
    }
    const QImage &alphaTile(quint32 row, quint32 column) const
    {
        return alphaTiles[row - reach.firstRow][column - reach.firstColumn];
    }
};

// What compositing as GIMP does it makes of one layer record.
struct LayerStep
{
    enum Kind : quint8 {
        Skip, // not drawn: invisible, or drawn by its group's stored pixels
        Draw, // composited onto the canvas with `operation`
        MixPassThrough, // a pass-through group's opacity and mask applied
    };
    Kind kind = Skip;
    // Copies of the canvas kept before the layer is read, one for each
    // pass-through group whose first child it is.
    int keepCanvas = 0;
    xcf::LayerOperation operation;
};

// Everything known about the document during one read.
struct XcfDocument
{
    XCFImageFormat::GimpPrecision precision = XCFImageFormat::GIMP_PRECISION_U8_LINEAR;
    quint32 width = 0;
    quint32 height = 0;
    qint32 type = 0;
    qint8 compression = XCFImageFormat::COMPRESS_NONE; // without the property, tiles are stored raw
    float xResolution = -1.0f;
    float yResolution = -1.0f;
    quint32 tattoo = 0;
    quint32 unit = 0;
    qint32 numColors = 0;
    QList<QRgb> palette;
    // 1 when the output's colour table starts with the transparent entry
    // in front of the palette, so that palette index i is image index i + 1.
    int paletteShift = 0;
    XcfLayer layer;
    bool initialized = false;
    QImage image;
    QHash<QString, QByteArray> parasites;
    qint64 fileSize = 0; // bytes the device holds, which bounds every layer's tile table
    // Compositing as GIMP does it: one step for each layer record, in the
    // order they are read, and the canvases kept for pass-through groups.
    bool gimpCompositing = false;
    bool opaqueBottom = false; // the bottom layer drawn has no alpha: the output has none
    bool grayBottom = false; // and is grey: an opaque grey output keeps the grey colour table
    // The output image is composited on directly: one layer is drawn, or
    // the output holds linear floats; otherwise a float canvas in linear
    // light is, and becomes the output at the end.
    bool canvasIsOutput = false;
    // Every layer drawn on the float canvas blends and composites in
    // perceptual values (GIMP's legacy modes among them): the canvas holds
    // those values, so that no layer converts it to and from linear light.
    bool canvasPerceptual = false;
    std::vector<LayerStep> steps;
    size_t nextStep = 0;
    LayerStep currentStep;
    std::vector<QImage> snapshots;
};
