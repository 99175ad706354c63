/*
 * XCF document structure: the header with its version rules, the property
 * records of the image, its layers and their masks, the layer records, and
 * the parasites that become image text and colour space.
 *
 * File versions 0 to 26 are read (GIMP 3.2 writes 26); later ones are
 * refused. Offsets are 32-bit up to version 10 and 64-bit from version 11.
 * From version 20 each layer record ends with a list of effects
 * (non-destructive filters), and from version 26 each mask record too:
 * GIMP stores the pixels without them, and those are drawn, the effects
 * being noted and left out. Item sets, the visibility lock, and the
 * records of vector and link layers (whose pixels are stored as for any
 * layer) are organisational and skipped. Canvases are limited to 300000
 * pixels a side, property payloads to 1024000 bytes and colormaps to 21843
 * colours. Layers are read from the bottom of the stack up; the first
 * visible one becomes the output image and every later one is composited
 * onto it. A layer group is drawn once, from the pixels GIMP stores for it
 * (its children already composited) and through its own mask; the layers
 * inside it are not drawn again, and a pass-through group is drawn in
 * normal mode. Tiles are stored uncompressed unless the image's properties
 * say otherwise. Channels, paths (the list after the channels from version
 * 18 on) and guides are not read.
 */

#include "colorspaceattach.h"
#include "qtcompat.h"
#include "xcfcommon.h"

#include <QDebug>
#include <QIODevice>
#include <QScopeGuard>

#include <algorithm>

namespace {

constexpr quint32 MaxCanvasSide = 300000;
constexpr quint32 MaxPropertySize = 1024000;
constexpr quint64 MaxColormapBytes = 65531;
constexpr quint32 HighestLayerMode = XCFImageFormat::GIMP_LAYER_MODE_PASS_THROUGH;
// The newest file version known, and those that changed what is read.
constexpr int NewestVersion = 26;
constexpr int LayerEffectsVersion = 20;
constexpr int ShortUserUnitVersion = 21;
constexpr int MaskEffectsVersion = 26;

// A big-endian stream over a property payload; fields missing from a short
// payload read as zero.
struct PayloadStream : QDataStream
{
    explicit PayloadStream(const QByteArray &payload) : QDataStream(payload)
    {
        // XCF floats are 4 bytes long. QDataStream's default double precision would take 8 bytes
        // for each float and shift every field after it.
        setFloatingPointPrecision(QDataStream::SinglePrecision);
    }
};

// A length-prefixed string as GIMP stores it (the length counts the
// terminating zero; 0 means no string). The text ends at its first zero.
bool readString(QDataStream &stream, QByteArray &text)
{
    char *bytes = nullptr;
    vexo::DataStreamLength length = 0;
    stream.readBytes(bytes, length);
    std::unique_ptr<char[]> owner(bytes);
    if (!bytes) {
        text.clear();
        return false;
    }
    text = QByteArray(bytes, qstrnlen(bytes, length));
    return true;
}

// Refuses negative offsets and offsets past the end before moving the device, since some devices
// accept a seek beyond their size. An offset equal to the size still passes; reads from there find
// no data.
bool seekTo(QIODevice *device, qint64 offset)
{
    return offset >= 0 && offset <= device->size() && device->seek(offset);
}

} // namespace

bool XCFImageFormat::parseHeader(QDataStream &stream, XcfDocument &document)
{
    char header[14];
    if (stream.readRawData(header, sizeof(header)) != int(sizeof(header))) {
        qCDebug(LOG_XCFPLUGIN) << "XCF: read failure on header tag";
        return false;
    }
    if (qstrncmp(header, "gimp xcf", 8) != 0 || header[13] != 0) {
        qCDebug(LOG_XCFPLUGIN) << "XCF: read called on non-XCF file";
        return false;
    }
    const QByteArray tag(header, 13);
    int version = 0;
    if (!tag.endsWith("file")) {
        bool ok = false;
        version = tag.right(3).toInt(&ok, 10);
        if (!ok) {
            qCDebug(LOG_XCFPLUGIN) << "Failed to parse version" << tag;
            return false;
        }
    }
    stream.setVersion(version);
    qCDebug(LOG_XCFPLUGIN) << "version" << version;
    if (version > NewestVersion) {
        qCDebug(LOG_XCFPLUGIN) << "Unsupported version" << version;
        return false;
    }

    stream >> document.width >> document.height >> document.type;
    if (version >= 4) {
        qint32 precision = 0;
        stream >> precision;
        qCDebug(LOG_XCFPLUGIN) << "Precision" << GimpPrecision(precision);
        if (version < 7) {
            static const qint32 byIndex[] = { GIMP_PRECISION_U8_NON_LINEAR,
                                              GIMP_PRECISION_U16_NON_LINEAR,
                                              GIMP_PRECISION_U32_LINEAR, GIMP_PRECISION_HALF_LINEAR,
                                              GIMP_PRECISION_FLOAT_LINEAR };
            if (precision >= 0 && precision <= 4) {
                precision = byIndex[precision];
            } else if (precision <= 99) {
                qCWarning(LOG_XCFPLUGIN) << "Invalid precision read" << precision;
                return false;
            } else {
                qCDebug(LOG_XCFPLUGIN)
                        << "Unexpected precision" << precision << "in version" << version;
            }
        }
        document.precision = GimpPrecision(precision);
    } else {
        document.precision = GIMP_PRECISION_U8_NON_LINEAR;
    }
    qCDebug(LOG_XCFPLUGIN) << "tag:" << tag << " height: " << document.height
                           << " width: " << document.width << " type: " << document.type;
    if (document.width > MaxCanvasSide || document.height > MaxCanvasSide) {
        qCWarning(LOG_XCFPLUGIN) << "The maximum image size is limited to" << MaxCanvasSide << "x"
                                 << MaxCanvasSide << "px";
        return false;
    }
    return true;
}

bool XCFImageFormat::loadProperty(QDataStream &stream, PropType &type, QByteArray &payload,
                                  quint32 &rawType)
{
    payload.clear();
    stream >> rawType;
    if (rawType >= MAX_SUPPORTED_PROPTYPE) {
        quint32 size = 0;
        stream >> size;
        stream.skipRawData(int(std::min<quint32>(size, INT_MAX)));
        type = MAX_SUPPORTED_PROPTYPE;
        return true;
    }
    type = PropType(rawType);

    if (type == PROP_USER_UNIT) {
        quint32 size = 0;
        float factor = 0;
        quint32 digits = 0;
        stream >> size >> factor >> digits;
        // Identifier, symbol, abbreviation, then up to version 20 the
        // singular and plural names.
        const int strings = stream.version() >= ShortUserUnitVersion ? 3 : 5;
        for (int i = 0; i < strings; ++i) {
            QByteArray ignored;
            readString(stream, ignored);
            if (stream.device()->atEnd()) {
                qCDebug(LOG_XCFPLUGIN) << "XCF: read failure on property " << type;
                return false;
            }
        }
        return true;
    }

    if (type == PROP_LINK_LAYER) {
        // GIMP states a size that leaves out the length field of the
        // linked file's name, so the fields are read one by one: flags,
        // the name, the link's width and height.
        stream.resetStatus(); // a tile read before may have run past the end
        quint32 size = 0;
        quint32 flags = 0;
        stream >> size >> flags;
        QByteArray file;
        readString(stream, file);
        quint32 width = 0;
        quint32 height = 0;
        stream >> width >> height;
        if (stream.status() != QDataStream::Ok) {
            qCDebug(LOG_XCFPLUGIN) << "XCF: read failure on property " << type;
            return false;
        }
        return true;
    }

    quint32 size = 0;
    stream >> size;
    if (type == PROP_COLORMAP) {
        quint32 colors = 0;
        stream >> colors;
        if (quint64(colors) * 3 > MaxColormapBytes)
            return false;
        payload = QByteArray(4 + int(colors) * 3, 0);
        QDataStream(&payload, QIODevice::WriteOnly) << colors;
        stream.readRawData(payload.data() + 4, int(colors) * 3);
        return true;
    }

    if (size > MaxPropertySize) {
        qCDebug(LOG_XCFPLUGIN) << "XCF: loadProperty skips" << type
                               << "due to size being too large";
        return false;
    }
    payload = QByteArray(int(size), 0);
    const int got = size ? stream.readRawData(payload.data(), int(size)) : 0;
    if (got != int(size)) {
        qCDebug(LOG_XCFPLUGIN) << "XCF: loadProperty read less data than expected" << size
                               << std::max(got, 0);
        if (got < 0)
            payload.fill(0);
        else
            std::fill(payload.begin() + got, payload.end(), 0);
    }
    return true;
}

bool XCFImageFormat::readImageProperties(QDataStream &stream, XcfDocument &document)
{
    while (true) {
        PropType type;
        QByteArray payload;
        quint32 rawType = 0;
        if (!loadProperty(stream, type, payload, rawType)) {
            qCDebug(LOG_XCFPLUGIN) << "XCF: error loading global image properties";
            return false;
        }
        PayloadStream property(payload);
        switch (type) {
        case PROP_END:
            return true;
        case PROP_COLORMAP: {
            quint32 colors = 0;
            property >> colors;
            document.numColors = qint32(colors);
            document.palette.clear();
            document.palette.reserve(qsizetype(colors));
            for (quint32 i = 0; i < colors; ++i) {
                quint8 red = 0, green = 0, blue = 0;
                property >> red >> green >> blue;
                document.palette.append(qRgb(red, green, blue));
            }
            break;
        }
        case PROP_COMPRESSION:
            property >> document.compression;
            break;
        case PROP_RESOLUTION:
            property >> document.xResolution >> document.yResolution;
            break;
        case PROP_TATTOO:
            property >> document.tattoo;
            break;
        case PROP_PARASITES:
            while (!property.atEnd()) {
                QByteArray name;
                const bool named = readString(property, name);
                quint32 flags = 0;
                QByteArray data;
                property >> flags >> data;
                if (named)
                    document.parasites.insert(QString::fromUtf8(name), data);
            }
            break;
        case PROP_UNIT:
            property >> document.unit;
            break;
        case PROP_PATHS:
        case PROP_USER_UNIT:
        case PROP_ITEM_SET:
            break;
        default:
            qCDebug(LOG_XCFPLUGIN)
                    << "XCF: unimplemented image property" << type << "(" << rawType << ")"
                    << ", size " << payload.size();
            break;
        }
    }
}

bool XCFImageFormat::readLayerProperties(QDataStream &stream, XcfLayer &layer)
{
    while (true) {
        PropType type;
        QByteArray payload;
        quint32 rawType = 0;
        if (!loadProperty(stream, type, payload, rawType)) {
            qCDebug(LOG_XCFPLUGIN) << "XCF: error loading layer properties";
            return false;
        }
        PayloadStream property(payload);
        switch (type) {
        case PROP_END:
            return true;
        case PROP_ACTIVE_LAYER:
            layer.active = true;
            break;
        case PROP_OPACITY:
            property >> layer.opacity;
            layer.opacity = std::min<quint32>(layer.opacity, 255);
            layer.floatOpacity = float(layer.opacity) / 255.0f;
            break;
        case PROP_MODE:
            property >> layer.mode;
            if (layer.mode > HighestLayerMode) {
                qCDebug(LOG_XCFPLUGIN) << "Found layer with unsupported mode"
                                       << LayerModeType(layer.mode) << "Defaulting to mode 0";
                layer.mode = GIMP_LAYER_MODE_NORMAL_LEGACY;
            }
            break;
        case PROP_VISIBLE:
            property >> layer.visible;
            break;
        case PROP_LINKED:
            property >> layer.linked;
            break;
        case PROP_LOCK_ALPHA:
            property >> layer.preserveTransparency;
            break;
        case PROP_APPLY_MASK:
            property >> layer.applyMask;
            break;
        case PROP_EDIT_MASK:
            property >> layer.editMask;
            break;
        case PROP_SHOW_MASK:
            property >> layer.showMask;
            break;
        case PROP_TATTOO:
            property >> layer.tattoo;
            break;
        case PROP_OFFSETS:
            property >> layer.xOffset >> layer.yOffset;
            break;
        case PROP_FLOAT_OPACITY:
            if (payload.size() == 4)
                property >> layer.floatOpacity;
            else
                qCDebug(LOG_XCFPLUGIN) << "XCF: Invalid data size for float:" << payload.size();
            break;
        case PROP_GROUP_ITEM:
            layer.isGroup = true;
            break;
        case PROP_ITEM_PATH:
            // The path lists the item's place at every level of the tree;
            // two or more entries mean the layer has a parent group.
            layer.insideGroup = payload.size() >= 8;
            layer.pathDepth = int(std::max<qsizetype>(1, payload.size() / 4));
            break;
        case PROP_LOCK_CONTENT:
        case PROP_LOCK_POSITION:
        case PROP_LOCK_VISIBILITY:
        case PROP_COLOR_TAG:
        case PROP_GROUP_ITEM_FLAGS:
        case PROP_ITEM_SET_ITEM:
            break;
        case PROP_VECTOR_LAYER:
        case PROP_LINK_LAYER:
        case PROP_TRANSFORM:
            // What the layer is made from; its pixels are stored as they
            // were last drawn.
            qCDebug(LOG_XCFPLUGIN) << "XCF: layer drawn from its stored pixels, not from" << type;
            break;
        case PROP_COMPOSITE_MODE:
        case PROP_COMPOSITE_SPACE:
        case PROP_BLEND_SPACE: {
            qint32 value = 0;
            property >> value;
            // GIMP stores a negative value for a space chosen automatically.
            value = value == INT_MIN ? INT_MAX : std::abs(value);
            if (type == PROP_COMPOSITE_MODE)
                layer.compositeMode = value;
            else if (type == PROP_COMPOSITE_SPACE)
                layer.compositeSpace = value;
            else
                layer.blendSpace = value;
            break;
        }
        default:
            qCDebug(LOG_XCFPLUGIN)
                    << "XCF: unimplemented layer property " << type << "(" << rawType << ")"
                    << ", size " << payload.size();
            break;
        }
    }
}

bool XCFImageFormat::readChannelProperties(QDataStream &stream, XcfLayer &layer)
{
    XcfMaskChannel &mask = layer.maskChannel;
    while (true) {
        PropType type;
        QByteArray payload;
        quint32 rawType = 0;
        if (!loadProperty(stream, type, payload, rawType)) {
            qCDebug(LOG_XCFPLUGIN) << "XCF: error loading channel properties";
            return false;
        }
        PayloadStream property(payload);
        switch (type) {
        case PROP_END:
            return true;
        case PROP_OPACITY:
            property >> mask.opacity;
            mask.opacity = std::min<quint32>(mask.opacity, 255);
            break;
        case PROP_VISIBLE:
            property >> mask.visible;
            break;
        case PROP_SHOW_MASKED:
            property >> mask.showMasked;
            break;
        case PROP_TATTOO:
            property >> mask.tattoo;
            break;
        case PROP_COLOR:
            property >> mask.red >> mask.green >> mask.blue;
            break;
        case PROP_FLOAT_OPACITY:
            if (payload.size() == 4)
                property >> mask.floatOpacity;
            else
                qCDebug(LOG_XCFPLUGIN) << "XCF: Invalid data size for float:" << payload.size();
            break;
        case PROP_FLOAT_COLOR:
            property >> mask.floatRed >> mask.floatGreen >> mask.floatBlue;
            break;
        case PROP_LINKED:
        case PROP_LOCK_CONTENT:
        case PROP_LOCK_POSITION:
        case PROP_LOCK_VISIBILITY:
        case PROP_COLOR_TAG:
        case PROP_ITEM_SET_ITEM:
            break;
        default:
            qCDebug(LOG_XCFPLUGIN)
                    << "XCF: unimplemented channel property " << type << "(" << rawType << ")"
                    << ", size " << payload.size();
            break;
        }
    }
}

bool XCFImageFormat::readLayer(QDataStream &stream, XcfDocument &document)
{
    const qint64 recordStart = stream.device()->pos();
    XcfLayer &layer = document.layer;
    layer.name.clear();
    layer.isGroup = false;
    layer.insideGroup = false;
    layer.pathDepth = 1;
    stream >> layer.width >> layer.height >> layer.type;
    readString(stream, layer.name);
    layer.compression = document.compression;

    if (!readLayerProperties(stream, layer))
        return false;
    if (!claimBytes(stream.device()->pos() - recordStart))
        return false;

    qCDebug(LOG_XCFPLUGIN).nospace()
            << "layer: \"" << layer.name.constData() << "\", size: " << layer.width << " x "
            << layer.height << ", type: " << GimpImageType(layer.type)
            << ", mode: " << LayerModeType(layer.mode) << ", opacity: " << layer.opacity
            << ", visible: " << layer.visible << ", offset: " << layer.xOffset << ", "
            << layer.yOffset << ", compression " << XcfCompressionType(layer.compression);

    if (document.gimpCompositing) {
        document.currentStep = document.steps[document.nextStep++];
        for (int i = 0; i < document.currentStep.keepCanvas; ++i)
            document.snapshots.push_back(document.image.copy());
        if (document.currentStep.kind == LayerStep::Skip) {
            if (layer.insideGroup && layer.visible)
                qCDebug(LOG_XCFPLUGIN)
                        << "XCF: layer" << layer.name << "is drawn as part of its group";
            return true;
        }
    } else if (layer.visible == 0) {
        return true;
    } else if (layer.insideGroup) {
        // Its group draws it. The bottom visible layer still decides the
        // output image, as it does without groups; the group is then
        // blended onto that image like any later layer.
        qCDebug(LOG_XCFPLUGIN) << "XCF: layer" << layer.name << "is drawn as part of its group";
        if (!document.initialized) {
            if (!createOutputImage(document))
                return false;
            document.initialized = true;
        }
        return true;
    }

    layer.hierarchyOffset = xcf::readFileOffset(stream);
    layer.maskOffset = xcf::readFileOffset(stream);
    if (!claimBytes(2 * (stream.version() >= 11 ? 8 : 4)))
        return false;
    if (layer.hierarchyOffset < 0) {
        qCDebug(LOG_XCFPLUGIN) << "XCF: negative layer hierarchy_offset";
        return false;
    }
    if (layer.maskOffset < 0) {
        qCDebug(LOG_XCFPLUGIN) << "XCF: negative layer mask_offset";
        return false;
    }
    if (stream.version() >= LayerEffectsVersion && !skipEffects(stream, layer.name, "layer"))
        return false;

    if (!prepareTileGrid(document))
        return false;
    if (layer.maskOffset != 0) {
        if (layer.applyMask == 9)
            layer.applyMask = 1;
    } else {
        layer.applyMask = 0;
    }

    // A pass-through group's pixels are its children composited on their
    // own, which normal mode lays over the image as they would lie.
    const quint32 statedMode = layer.mode;
    if (layer.isGroup && layer.mode == GIMP_LAYER_MODE_PASS_THROUGH)
        layer.mode = GIMP_LAYER_MODE_NORMAL;
    const bool drawn = readLayerPixels(stream, document);
    layer.mode = statedMode;
    if (document.currentStep.kind == LayerStep::MixPassThrough && !document.snapshots.empty())
        document.snapshots.pop_back();
    // The tiles of the last window are not needed any more.
    layer.imageTiles.clear();
    layer.alphaTiles.clear();
    layer.maskTiles.clear();
    return drawn;
}

// Reads the layer's tiles and those of its mask a window of tile rows at a
// time, each window drawn once read: the layer's hierarchy first, its mask
// record and hierarchy when the first window needs them.
bool XCFImageFormat::readLayerPixels(QDataStream &stream, XcfDocument &document)
{
    XcfLayer &layer = document.layer;
    if (!seekTo(stream.device(), layer.hierarchyOffset))
        return false;
    layer.readingMask = false;
    LevelCursor tiles;
    if (!openHierarchy(stream, layer, document.precision, tiles))
        return false;
    const bool bottomLayer = !document.initialized;
    if (!targetCanvas(document, tiles))
        return false;
    LevelCursor mask;
    bool maskOpened = false;
    layer.firstWindow = true;
    for (const TileRange &window : tileWindows(document)) {
        if (!allocateTileGrid(document, window))
            return false;
        layer.readingMask = false;
        if (!readWindowTiles(stream, layer, tiles))
            return false;
        if (layer.maskOffset != 0) {
            layer.readingMask = true;
            if (!maskOpened) {
                if (!seekTo(stream.device(), layer.maskOffset)
                    || !openLayerMask(stream, layer, document.precision, mask))
                    return false;
                maskOpened = true;
            }
            if (!readWindowTiles(stream, layer, mask))
                return false;
        }
        if (!drawWindow(document, bottomLayer))
            return false;
        layer.firstWindow = false;
    }
    return true;
}

bool XCFImageFormat::drawWindow(XcfDocument &document, bool bottomLayer)
{
    if (document.layer.canvasBits)
        return true; // the tiles were decoded onto the canvas
    if (!bottomLayer) {
        compositeLayer(document);
        return true;
    }
    if (document.layer.firstWindow) {
        if (!createOutputImage(document))
            return false;
        document.initialized = true;
    }
    copyFirstLayer(document);
    return true;
}

namespace {

// A layer record as planning needs it.
struct LayerSummary
{
    int depth = 1;
    int parent = -1; // index of the group holding it, or -1
    bool isGroup = false;
    bool visible = true; // the layer and every group above it
    bool masked = false; // an applied mask
    quint32 mode = 0;
    float opacity = 1.0f;
    qint32 blendSpace = 0;
    qint32 compositeSpace = 0;
    qint32 compositeMode = 0;
    bool storedPixels = false; // a group drawn from the pixels it stores
    bool opaque = false; // a layer without alpha at full opacity, unmasked
    bool gray = false;
};

xcf::LayerOperation operationOf(const LayerSummary &layer, float opacity, bool bottom)
{
    return xcf::resolveOperation(layer.mode, layer.blendSpace, layer.compositeSpace,
                                 layer.compositeMode, opacity, bottom);
}

// Whether GIMP draws the pass-through group `group` as a normal group of
// its stored pixels: with no visible child, one, or only normal children
// in union and the same spaces (then at full opacity without a mask, or in
// the children's composite space). `mode` becomes the mode it is drawn in.
bool passThroughReduces(const std::vector<LayerSummary> &layers, int group, LayerSummary &mode)
{
    std::vector<int> children;
    for (int i = group + 1;
         i < int(layers.size()) && layers[size_t(i)].depth > layers[size_t(group)].depth; ++i) {
        if (layers[size_t(i)].parent == group && layers[size_t(i)].visible)
            children.push_back(i);
    }
    const LayerSummary &self = layers[size_t(group)];
    mode = self;
    mode.mode = XCFImageFormat::GIMP_LAYER_MODE_NORMAL;
    if (children.empty())
        return true;
    const xcf::LayerOperation groupOperation = operationOf(self, 1.0f, false);
    const xcf::LayerOperation first = operationOf(layers[size_t(children.front())], 1.0f, false);
    const bool plain = self.opacity >= 1.0f && !self.masked;
    const auto sameSpace = [&](const xcf::LayerOperation &child) {
        return plain || child.compositeSpace == groupOperation.compositeSpace;
    };
    if (children.size() == 1) {
        const LayerSummary &child = layers[size_t(children.front())];
        if ((child.isGroup && child.mode == XCFImageFormat::GIMP_LAYER_MODE_PASS_THROUGH)
            || !sameSpace(first))
            return false;
        mode.mode = child.mode;
        mode.blendSpace = child.blendSpace;
        mode.compositeSpace = child.compositeSpace;
        mode.compositeMode = child.compositeMode;
        return true;
    }
    for (int index : children) {
        const LayerSummary &child = layers[size_t(index)];
        const xcf::LayerOperation operation = operationOf(child, 1.0f, false);
        const bool normal = child.mode == XCFImageFormat::GIMP_LAYER_MODE_NORMAL
                || child.mode == XCFImageFormat::GIMP_LAYER_MODE_NORMAL_LEGACY;
        if (!normal || child.isGroup || operation.composite != xcf::Composite::Union
            || operation.compositeSpace != first.compositeSpace
            || operation.blendSpace != first.blendSpace || !sameSpace(operation))
            return false;
    }
    mode.mode = layers[size_t(children.front())].mode;
    mode.compositeSpace = layers[size_t(children.front())].compositeSpace;
    return true;
}

} // namespace

bool XCFImageFormat::planCompositing(QDataStream &stream, XcfDocument &document,
                                     const QList<qint64> &layerOffsets)
{
    std::vector<LayerSummary> layers(size_t(layerOffsets.size()));
    // The records are read as the layers are later, bottom first, so that
    // a property a record leaves out keeps the value of the one before.
    auto scratch = std::make_unique<XcfLayer>();
    // Documents of indexed layers (GIMP's indexed documents) keep their
    // palette and the 8-bit compositing; every other document is
    // composited as GIMP does it.
    bool indexedLayers = true;
    for (qsizetype i = layerOffsets.size() - 1; i >= 0; --i) {
        if (!seekTo(stream.device(), layerOffsets[i]))
            return false;
        XcfLayer &layer = *scratch;
        layer.isGroup = false;
        layer.pathDepth = 1;
        QByteArray name;
        stream >> layer.width >> layer.height >> layer.type;
        readString(stream, name);
        if (!readLayerProperties(stream, layer))
            return false;
        const qint64 hierarchy = xcf::readFileOffset(stream);
        const qint64 mask = xcf::readFileOffset(stream);
        Q_UNUSED(hierarchy);
        LayerSummary &summary = layers[size_t(i)];
        summary.depth = layer.pathDepth;
        summary.isGroup = layer.isGroup;
        summary.visible = layer.visible != 0;
        summary.masked = mask > 0 && layer.applyMask != 0;
        summary.mode = layer.mode;
        summary.opacity = std::clamp(layer.floatOpacity, 0.0f, 1.0f);
        summary.blendSpace = layer.blendSpace;
        summary.compositeSpace = layer.compositeSpace;
        summary.compositeMode = layer.compositeMode;
        summary.gray = layer.type == GRAY_GIMAGE;
        summary.opaque = (layer.type == RGB_GIMAGE || layer.type == GRAY_GIMAGE)
                && summary.opacity >= 1.0f && !summary.masked;
        if (layer.type != INDEXED_GIMAGE && layer.type != INDEXEDA_GIMAGE)
            indexedLayers = false;
    }
    if (indexedLayers)
        return true;

    // The tree: the group of a layer is the nearest group above it in the
    // list one level up.
    std::vector<int> open;
    for (int i = 0; i < int(layers.size()); ++i) {
        LayerSummary &layer = layers[size_t(i)];
        while (!open.empty() && layers[size_t(open.back())].depth >= layer.depth)
            open.pop_back();
        layer.parent = open.empty() ? -1 : open.back();
        if (layer.parent >= 0)
            layer.visible = layer.visible && layers[size_t(layer.parent)].visible;
        if (layer.isGroup)
            open.push_back(i);
    }
    std::vector<LayerSummary> drawnAs = layers;
    std::vector<bool> insideStored(layers.size(), false);
    for (int i = 0; i < int(layers.size()); ++i) {
        LayerSummary &layer = layers[size_t(i)];
        if (layer.parent >= 0)
            insideStored[size_t(i)] =
                    insideStored[size_t(layer.parent)] || layers[size_t(layer.parent)].storedPixels;
        if (!layer.isGroup)
            continue;
        layer.storedPixels = layer.mode != GIMP_LAYER_MODE_PASS_THROUGH
                || passThroughReduces(layers, i, drawnAs[size_t(i)]);
    }

    // As in the 8-bit compositing, the bottom visible layer that is not a
    // group tells whether the output has alpha.
    for (auto layer = layers.crbegin(); layer != layers.crend(); ++layer) {
        if (layer->visible && !layer->isGroup) {
            document.opaqueBottom = layer->opaque;
            document.grayBottom = layer->gray;
            break;
        }
    }
    document.steps.assign(layers.size(), LayerStep());
    bool drawnBelow = false;
    for (int i = int(layers.size()) - 1; i >= 0; --i) {
        const LayerSummary &layer = layers[size_t(i)];
        LayerStep &step = document.steps[size_t(int(layers.size()) - 1 - i)];
        if (!layer.visible || insideStored[size_t(i)])
            continue;
        if (layer.isGroup && !layer.storedPixels) {
            if (layer.opacity >= 1.0f && !layer.masked)
                continue;
            // The canvas is kept before the group's first child is read.
            int last = i;
            while (last + 1 < int(layers.size()) && layers[size_t(last + 1)].depth > layer.depth)
                ++last;
            document.steps[size_t(int(layers.size()) - 1 - last)].keepCanvas++;
            step.kind = LayerStep::MixPassThrough;
            step.operation.opacity = layer.opacity;
            continue;
        }
        step.kind = LayerStep::Draw;
        step.operation = operationOf(drawnAs[size_t(i)], layer.opacity, !drawnBelow);

        if (layer.opacity > 0.0f)
            drawnBelow = true;
    }
    // Without a visible layer the read fails as it always has.
    if (std::none_of(layers.cbegin(), layers.cend(),
                     [](const LayerSummary &layer) { return layer.visible; }))
        return true;
    const auto drawn =
            std::count_if(document.steps.cbegin(), document.steps.cend(),
                          [](const LayerStep &step) { return step.kind != LayerStep::Skip; });
    document.canvasIsOutput = drawn <= 1
            || (xcf::canvasFormat(document.precision) == QImage::Format_RGBA32FPx4
                && xcf::isLinearPrecision(document.precision));
    document.canvasPerceptual = !document.canvasIsOutput
            && !xcf::isLinearPrecision(document.precision)
            && std::all_of(document.steps.cbegin(), document.steps.cend(),
                           [](const LayerStep &step) {
                               return step.kind == LayerStep::Skip
                                       || (step.kind == LayerStep::Draw
                                           && step.operation.compositeSpace == xcf::Space::NonLinear
                                           && (step.operation.blendSpace == xcf::Space::NonLinear
                                               || step.operation.blendSpace == xcf::Space::None));
                           });
    document.gimpCompositing = true;
    return true;
}

bool XCFImageFormat::openLayerMask(QDataStream &stream, XcfLayer &layer, GimpPrecision precision,
                                   LevelCursor &cursor)
{
    const qint64 recordStart = stream.device()->pos();
    quint32 width = 0;
    quint32 height = 0;
    QByteArray name;
    stream >> width >> height;
    readString(stream, name);
    if (!readChannelProperties(stream, layer))
        return false;
    const qint64 hierarchyOffset = xcf::readFileOffset(stream);
    if (hierarchyOffset < 0) {
        qCDebug(LOG_XCFPLUGIN) << "XCF: negative mask hierarchy_offset";
        return false;
    }
    if (!claimBytes(stream.device()->pos() - recordStart))
        return false;
    if (stream.version() >= MaskEffectsVersion && !skipEffects(stream, layer.name, "mask"))
        return false;
    if (!seekTo(stream.device(), hierarchyOffset))
        return false;
    return openHierarchy(stream, layer, precision, cursor);
}

bool XCFImageFormat::skipEffects(QDataStream &stream, const QByteArray &owner, const char *what)
{
    // The effects' pointers, ended by a 0. Each claims its bytes, so a list
    // cannot outgrow the file.
    const qint64 entrySize = stream.version() >= 11 ? 8 : 4;
    // A tile read before may have run past the end of the file.
    stream.resetStatus();
    qint64 effects = 0;
    while (true) {
        const qint64 offset = xcf::readFileOffset(stream);
        if (stream.status() != QDataStream::Ok) {
            // As for GIMP, a list cut short by the end of the file ends there.
            qCDebug(LOG_XCFPLUGIN) << "XCF: read failure on the effects of" << what << owner;
            break;
        }
        if (offset < 0) {
            qCDebug(LOG_XCFPLUGIN) << "XCF: negative effect offset";
            return false;
        }
        if (!claimBytes(entrySize))
            return false;
        if (offset == 0)
            break;
        ++effects;
    }
    if (effects > 0)
        qCDebug(LOG_XCFPLUGIN) << "XCF: the" << effects << "effects of" << what << owner
                               << "are not drawn; its stored pixels are";
    return true;
}

void XCFImageFormat::applyDocumentMetadata(const XcfDocument &document, QImage &image)
{
    for (auto it = document.parasites.constBegin(); it != document.parasites.constEnd(); ++it) {
        const QByteArray &data = it.value();
        if (data.isEmpty())
            continue;
        if (it.key() == QLatin1String("icc-profile")) {
            vexo::attachColorSpace(image, QColorSpace::fromIccProfile(data));
        } else if (it.key() == QLatin1String("gimp-comment")) {
            image.setText(QStringLiteral("Comment"),
                          QString::fromUtf8(QByteArray(data).replace('\0', QByteArray())));
        } else if (it.key() == QLatin1String("gimp-image-metadata")) {
            image.setText(QStringLiteral("XML:org.gimp.xml"),
                          QString::fromUtf8(QByteArray(data).replace('\0', QByteArray())));
        }
    }
    if (!image.colorSpace().isValid())
        image.setColorSpace(QColorSpace(xcf::isLinearPrecision(document.precision)
                                                ? QColorSpace::SRgbLinear
                                                : QColorSpace::SRgb));
}

bool XCFImageFormat::readDocument(QIODevice *device, QImage *outImage)
{
    auto document = std::make_unique<XcfDocument>();
    document->fileSize = device->size();
    m_unclaimedBytes = std::max<qint64>(document->fileSize, 0);
    QDataStream stream(device);
    stream.setByteOrder(QDataStream::BigEndian);
    stream.setFloatingPointPrecision(QDataStream::SinglePrecision);
    mapFile(device);
    const auto unmap = qScopeGuard([this] { unmapFile(); });

    if (!parseHeader(stream, *document))
        return false;
    if (!readImageProperties(stream, *document))
        return false;

    QList<qint64> layerOffsets;
    while (true) {
        const qint64 offset = xcf::readFileOffset(stream);
        if (offset < 0) {
            qCDebug(LOG_XCFPLUGIN) << "XCF: negative layer offset";
            return false;
        }
        if (offset == 0)
            break;
        layerOffsets.append(offset);
    }
    if (layerOffsets.isEmpty()) {
        qCDebug(LOG_XCFPLUGIN) << "XCF: no layers!";
        return false;
    }
    // GIMP lists each layer once; a record listed again would be decoded
    // and drawn again for nothing.
    QList<qint64> sortedOffsets = layerOffsets;
    std::sort(sortedOffsets.begin(), sortedOffsets.end());
    if (std::adjacent_find(sortedOffsets.cbegin(), sortedOffsets.cend()) != sortedOffsets.cend()) {
        qCDebug(LOG_XCFPLUGIN) << "XCF: a layer is listed more than once";
        return false;
    }
    qCDebug(LOG_XCFPLUGIN) << layerOffsets.size() << "layers";

    if (!planCompositing(stream, *document, layerOffsets))
        return false;
    if (document->gimpCompositing) {
        if (!xcf::createCanvas(*document))
            return false;
        document->initialized = true;
    }
    // The file lists layers from the top of the stack down.
    for (auto it = layerOffsets.crbegin(); it != layerOffsets.crend(); ++it) {
        if (!seekTo(device, *it))
            return false;
        if (!readLayer(stream, *document))
            return false;
    }
    if (!document->initialized) {
        qCDebug(LOG_XCFPLUGIN) << "XCF: no visible layers!";
        return false;
    }
    if (document->gimpCompositing) {
        xcf::settleCanvas(*document);
        if (document->image.isNull())
            return false;
    }
    applyDocumentMetadata(*document, document->image);
    *outImage = document->image;
    return true;
}
