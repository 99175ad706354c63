/*
 * Photoshop document structure: everything in front of the image data.
 *
 * Reads classic (version 1) and large (version 2, PSB) documents. The header
 * is checked against the format's limits (1 to 57 channels, at most 300000
 * pixels per side, depths 1, 8, 16 and 32, the colour modes Bitmap,
 * Grayscale, Indexed, RGB, CMYK, Multichannel, Duotone and Lab). The colour
 * mode data becomes a palette when it holds 768 bytes and is kept as duotone
 * options otherwise. Image resources are collected by identifier; resolution,
 * ICC profile, XMP and the version information (documents saved without
 * merged data are refused) are used. Layers are never decoded: a look-ahead
 * through the layer and mask information only decides whether the merged
 * image's extra channel is transparency.
 *
 * Every length read from the file is checked against what a random-access
 * device still holds before it is read, allocated or skipped; sequential
 * devices are read in bounded pieces.
 */

#include "psdformat.h"

#include "colorspaceattach.h"
#include "psdpixels.h"

#include <QColorSpace>
#include <QDataStream>
#include <QDebug>
#include <QIODevice>

#include <algorithm>
#include <climits>

namespace {

constexpr quint32 PsdSignature = 0x38425053; // "8BPS"
constexpr quint32 ResourceSignature = 0x3842494D; // "8BIM"
constexpr quint32 ResourceSignatureMeSa = 0x4D655361; // "MeSa"
constexpr quint32 ExtraInfoSignature = 0x3842494D; // "8BIM"
constexpr quint32 ExtraInfoSignature64 = 0x38423634; // "8B64"
constexpr quint32 MergedAlphaKeys[] = {
    0x4D743136, // "Mt16"
    0x4D743332, // "Mt32"
    0x4D74726E, // "Mtrn"
};
// Bounds later arithmetic as well as size: at depth 32 a row has at most 32 * 300000 = 9600000
// bits, so the quint32 row size in decodeImageData cannot overflow.
constexpr quint32 MaxSide = 300000;
constexpr int MaxChannels = 57;
constexpr int PaletteDataSize = 768;

// The head of one tagged block behind the global mask. The payload is skipped unread, and `length`
// counts the payload alone, without the signature, key and length field.
struct PSDExtraInfoRecord
{
    quint32 signature = 0;
    quint32 key = 0;
    qint64 length = 0;
};

// What the look-ahead found out. A length of -1 means the field was not reached or could not be
// read, which differs from a length of 0 that was read.
struct PSDLayerSectionSummary
{
    qint64 sectionLength = -1;
    qint64 layerInfoLength = -1;
    qint16 layerCount = 0;
    qint64 globalMaskLength = -1;
    QHash<quint32, PSDExtraInfoRecord> extraInfo;
    qint64 extraInfoBytes = 0;

    // Tells whether the parts read so far account for the whole section, counting each part's own
    // length field. In a classic document with sectionLength 8, an empty layer info (0 + 4) and an
    // empty global mask (0 + 4) use up everything. A sectionLength of 0 or -1 is used up from the
    // start, so nothing further is read.
    bool usedUp(bool largeDocument) const
    {
        qint64 used = 0;
        if (layerInfoLength >= 0)
            used += layerInfoLength + (largeDocument ? 8 : 4);
        if (globalMaskLength >= 0)
            used += globalMaskLength + 4;
        return used + extraInfoBytes >= sectionLength;
    }
};

// Skips `length` bytes in pieces that QDataStream can take.
bool skipBytes(QDataStream &stream, qint64 length)
{
    if (length < 0)
        return failStream(stream);
    const qint64 left = bytesLeft(stream.device());
    // A negative `left` gives no bound to check against; the loop below then notices the end of
    // the data when a skip makes no progress.
    if (left >= 0 && length > left)
        return failStream(stream);
    while (length > 0) {
        // skipRawData takes an int, so 3000000000 bytes go as 2147483647 and then 852516353. A
        // skip may also fall short, which is why the count actually skipped is subtracted.
        const int skipped = stream.skipRawData(int(std::min<qint64>(length, INT_MAX)));
        if (skipped <= 0)
            return false;
        length -= skipped;
    }
    return true;
}

// A section length of the layer and mask information: 4 bytes unsigned, or
// 8 bytes signed in a large document; -1 after a stream error.
qint64 readSectionLength(QDataStream &stream, bool largeDocument)
{
    qint64 length = 0;
    if (largeDocument) {
        stream >> length;
    } else {
        // Read as unsigned so that a length of 2 GiB or more stays positive once widened. Only the
        // 8-byte form can deliver a negative value from the file, and callers treat that like the
        // error value.
        quint32 length32 = 0;
        stream >> length32;
        length = length32;
    }
    return stream.status() == QDataStream::Ok ? length : -1;
}

qint64 readUnsigned32Length(QDataStream &stream)
{
    quint32 length = 0;
    stream >> length;
    return stream.status() == QDataStream::Ok ? qint64(length) : -1;
}

// The length alone decides between palette and opaque data; the colour mode is not consulted here.
bool readColorModeData(QDataStream &stream, PSDDocumentSections &sections)
{
    qint32 length = 0;
    stream >> length;
    if (length == PaletteDataSize) {
        QByteArray rgb;
        if (!readBytes(stream, PaletteDataSize, rgb)) {
            qDebug() << "Error while skipping Color Mode Data section";
            return false;
        }
        const auto *bytes = reinterpret_cast<const uchar *>(rgb.constData());
        sections.palette.resize(256);
        // The palette is planar: 256 reds, then 256 greens, then 256 blues. Entry 5 is made of
        // bytes 5, 261 and 517.
        for (int i = 0; i < 256; ++i)
            sections.palette[i] = qRgb(bytes[i], bytes[256 + i], bytes[512 + i]);
        return true;
    }
    if (length < 0 || !readBytes(stream, quint32(length), sections.colorModeData)) {
        qDebug() << "Error while skipping Color Mode Data section";
        return false;
    }
    return true;
}

bool failResources(const char *reason)
{
    qDebug() << reason;
    qDebug() << "Error while reading Image Resources Section";
    return false;
}

// Reads blocks until their counted bytes use up the declared length. Nothing seeks to the end of
// the section afterwards, so the count has to match what the stream consumed, padding included,
// for the next section to start in the right place. A length of zero or less means no resources
// and is not an error.
bool readImageResources(QDataStream &stream, PSDResourceMap &resources)
{
    qint32 sectionLength = 0;
    stream >> sectionLength;
    qint64 remaining = sectionLength;
    while (remaining > 0) {
        quint32 signature = 0;
        stream >> signature;
        // A section that ends early also stops here, because a failed read leaves the signature at
        // 0.
        if (signature != ResourceSignature && signature != ResourceSignatureMeSa)
            return failResources("Invalid Image Resource Block Signature!");
        quint16 id = 0;
        quint8 nameLength = 0;
        stream >> id >> nameLength;
        PSDResourceBlock block;
        // Counts the name's length byte, the name and its padding, which together take an even
        // number of bytes: a name of 3 gives 4 without padding, a name of 4 gives 5 plus 1, and an
        // empty name gives 1 plus 1.
        qint64 nameFieldSize = 1;
        if (nameLength > 0) {
            QByteArray name(nameLength, '\0');
            const int got = int(std::max<qint64>(stream.readRawData(name.data(), nameLength), 0));
            name.truncate(got);
            block.name = QString::fromLatin1(name);
            nameFieldSize += got;
            if (nameFieldSize % 2 != 0)
                nameFieldSize += std::max<qint64>(stream.skipRawData(1), 0);
        } else {
            nameFieldSize += std::max<qint64>(stream.skipRawData(1), 0);
        }
        qint32 dataSize = 0;
        stream >> dataSize;
        const bool complete = readBytes(stream, quint32(dataSize), block.data);
        // The 10 covers the signature (4), the identifier (2) and the data size (4). An unnamed
        // block with 5 data bytes takes 2 + 5 + 10 = 17 here and 1 more for the padding below, 18
        // in all.
        remaining -= nameFieldSize + block.data.size() + 10;
        if (!complete)
            return failResources("Image Resource Block Read Error!");
        if (dataSize % 2 != 0)
            remaining -= std::max<qint64>(stream.skipRawData(1), 0);
        resources.insert(id, block);
    }
    return true;
}

// Documents saved without "maximize compatibility" hold no real merged image.
bool hasMergedData(const PSDResourceMap &resources)
{
    const auto version = resources.constFind(VersionInfo);
    // Without the version resource the merged image is assumed to be real. When the resource
    // exists, the byte behind its 4-byte version number decides, and data too short to hold that
    // byte counts as no merged data.
    if (version == resources.constEnd())
        return true;
    return version->data.size() >= 5 && version->data.at(4) != 0;
}

// Gathers tagged blocks until the section is used up. An unknown signature or a read error just
// ends the walk, and the blocks found before it still count.
void readExtraInfo(QDataStream &stream, bool largeDocument, PSDLayerSectionSummary &summary)
{
    while (!summary.usedUp(largeDocument)) {
        PSDExtraInfoRecord record;
        stream >> record.signature;
        if (record.signature != ExtraInfoSignature && record.signature != ExtraInfoSignature64)
            return;
        stream >> record.key;
        if (stream.status() != QDataStream::Ok)
            return;
        // The block's own signature selects the width of its length field, not the document
        // version.
        const bool wide = record.signature == ExtraInfoSignature64;
        if (wide) {
            stream >> record.length;
            // A failed read leaves 0, which would pass for an empty block; -1 makes the check
            // below end the walk.
            if (stream.status() != QDataStream::Ok)
                record.length = -1;
        } else {
            record.length = readUnsigned32Length(stream);
        }
        if (record.length < 0 || !skipBytes(stream, record.length))
            return;
        summary.extraInfo.insert(record.key, record);
        // Adds the head to the payload: signature, key and length field are 4 + 4 + 8 or 4 + 4 + 4
        // bytes. A repeated key replaces its entry in the hash, but its bytes are still added.
        summary.extraInfoBytes += record.length + (wide ? 16 : 12);
    }
}

// Walks the layer and mask information without consuming it.
PSDLayerSectionSummary lookAheadLayerSection(QDataStream &stream, bool largeDocument)
{
    PSDLayerSectionSummary summary;
    QIODevice *device = stream.device();
    // The transaction lets the rollback restore the position even on a sequential device, where
    // QIODevice keeps the bytes read in its buffer.
    device->startTransaction();
    summary.sectionLength = readSectionLength(stream, largeDocument);
    if (stream.status() == QDataStream::Ok && !summary.usedUp(largeDocument)) {
        summary.layerInfoLength = readSectionLength(stream, largeDocument);
        if (summary.layerInfoLength > 0) {
            stream >> summary.layerCount;
            // The layer count just read is the first 2 bytes of the layer info, so only the rest
            // is skipped.
            skipBytes(stream, summary.layerInfoLength - 2);
        }
    }
    if (stream.status() == QDataStream::Ok && !summary.usedUp(largeDocument)) {
        summary.globalMaskLength = readUnsigned32Length(stream);
        if (summary.globalMaskLength > 0)
            skipBytes(stream, summary.globalMaskLength);
    }
    if (stream.status() == QDataStream::Ok)
        readExtraInfo(stream, largeDocument, summary);
    device->rollbackTransaction();
    // Running into the end of the data while looking ahead must not count as a failure of the real
    // reading, which starts again at the section's length field.
    stream.resetStatus();
    return summary;
}

bool mergedAlphaFlag(const PSDLayerSectionSummary &summary, const PSDFileHeader &header)
{
    // With no layer section, or an unreadable length, an RGB document's extra channel is taken as
    // transparency. imageFormat still asks for at least 4 channels before it picks a format with
    // alpha.
    if (summary.sectionLength <= 0)
        return header.colorMode == PSDColorMode::RGB;
    // The format uses a negative layer count as a flag: its absolute value is the number of
    // layers, and the first extra channel holds the merged image's transparency.
    if (summary.layerCount < 0)
        return true;
    return std::any_of(std::begin(MergedAlphaKeys), std::end(MergedAlphaKeys),
                       [&](quint32 key) { return summary.extraInfo.contains(key); });
}

// Consumes the section that the look-ahead rewound. Unlike there, a bad length is fatal here,
// since the image data could not be found behind it.
bool skipLayerSection(QDataStream &stream, bool largeDocument)
{
    const qint64 length = readSectionLength(stream, largeDocument);
    if (length < 0 || !skipBytes(stream, length)) {
        qDebug() << "Error while skipping Layer and Mask section";
        return false;
    }
    return true;
}

// 16.16 fixed-point dots per inch to dots per metre.
int dotsPerMeter(qint32 fixedDpi)
{
    // The upper 16 bits are whole dots and the lower 16 the fraction: 0x00488000 is 72 + 32768 /
    // 65536 = 72.5. At 72 dpi the result is 2834.6, cut to 2834.
    const double dpi = (fixedDpi >> 16) + (fixedDpi & 0xFFFF) / 65536.0;
    return int(dpi * 1000 / 25.4);
}

// Sets both resolutions or neither. Data that is too short reads as 0 and is turned away by the
// same checks as a non-positive value.
void setResolution(QImage &image, const QByteArray &data)
{
    QDataStream stream(data);
    stream.setByteOrder(QDataStream::BigEndian);
    qint32 horizontal = 0;
    stream >> horizontal;
    if (horizontal <= 0)
        return;
    qint32 vertical = 0;
    // Passes over the display units between the two values; the resolutions are stored per inch
    // whatever unit is shown.
    stream.skipRawData(4);
    stream >> vertical;
    if (vertical <= 0)
        return;
    image.setDotsPerMeterX(dotsPerMeter(horizontal));
    image.setDotsPerMeterY(dotsPerMeter(vertical));
}

void setMetadata(QImage &image, const PSDFileHeader &header, const PSDDocumentSections &sections)
{
    const PSDResourceMap &resources = sections.resources;
    const auto resolution = resources.constFind(ResolutionInfo);
    if (resolution != resources.constEnd())
        setResolution(image, resolution->data);

    // The decoder has already turned Lab samples into sRGB-encoded values, so a profile in the
    // file would no longer describe the pixels.
    if (header.colorMode == PSDColorMode::Lab) {
        image.setColorSpace(QColorSpace(QColorSpace::SRgb));
    } else {
        const auto profile = resources.constFind(IccProfile);
        if (profile != resources.constEnd()) {
            vexo::attachColorSpace(image, QColorSpace::fromIccProfile(profile->data));
        }
    }

    const auto xmp = resources.constFind(XmpMetadata);
    if (xmp != resources.constEnd()) {
        const QString text = QString::fromUtf8(xmp->data);
        if (!text.isEmpty())
            image.setText(QStringLiteral("XML:com.adobe.xmp"), text);
    }

    // Filled only when the data was not 768 bytes long. It is binary, so hex digits carry it
    // through a text field unchanged.
    if (!sections.colorModeData.isEmpty())
        image.setText(QStringLiteral("PSDDuotoneOptions"),
                      QString::fromLatin1(sections.colorModeData.toHex()));
}

} // namespace

bool headerIsValid(const PSDFileHeader &header)
{
    // Returns without a message, unlike the checks that follow.
    if (header.signature != PsdSignature)
        return false;
    if (header.version != 1 && header.version != 2) {
        qDebug() << "PSD header: invalid version" << header.version;
        return false;
    }
    if (header.depth != 1 && header.depth != 8 && header.depth != 16 && header.depth != 32) {
        qDebug() << "PSD header: invalid depth" << header.depth;
        return false;
    }
    switch (header.colorMode) {
    case PSDColorMode::Bitmap:
    case PSDColorMode::Grayscale:
    case PSDColorMode::Indexed:
    case PSDColorMode::RGB:
    case PSDColorMode::CMYK:
    case PSDColorMode::Multichannel:
    case PSDColorMode::Duotone:
    case PSDColorMode::Lab:
        break;
    default:
        qDebug() << "PSD header: invalid color mode" << quint16(header.colorMode);
        return false;
    }
    // The lower bound also protects decodeImageData, which divides by the channel count.
    if (header.channelCount < 1 || header.channelCount > MaxChannels) {
        qDebug() << "PSD header: invalid number of channels" << header.channelCount;
        return false;
    }
    if (header.width > MaxSide || header.height > MaxSide) {
        qDebug() << "PSD header: invalid image size" << header.width << "x" << header.height;
        return false;
    }
    return true;
}

bool headerIsSupported(const PSDFileHeader &header)
{
    if (!headerIsValid(header))
        return false;
    // The conversion takes the first three channels as inks and stores no line when there are
    // fewer.
    return header.colorMode != PSDColorMode::Multichannel || header.channelCount >= 3;
}

// The sections are read strictly in file order, because each one starts where the one before it
// ended. The header is not checked again here, so callers need to have done that.
bool LoadPSD(QDataStream &stream, const PSDFileHeader &header, QImage &image)
{
    PSDDocumentSections sections;
    if (!readColorModeData(stream, sections))
        return false;
    if (!readImageResources(stream, sections.resources))
        return false;
    if (!hasMergedData(sections.resources)) {
        qDebug() << "No merged data found";
        return false;
    }
    const PSDLayerSectionSummary summary = lookAheadLayerSection(stream, header.isLargeDocument());
    // Has to be known before decoding, because it takes part in choosing the pixel format and the
    // reading path.
    sections.mergedAlpha = mergedAlphaFlag(summary, header);
    if (!skipLayerSection(stream, header.isLargeDocument()))
        return false;
    if (!decodeImageData(stream, header, sections, image))
        return false;
    // Comes last because decodeImageData assigns a newly built image, which would discard anything
    // set on `image` earlier.
    setMetadata(image, header, sections);
    return true;
}
