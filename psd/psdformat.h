// The structure of Photoshop documents (classic PSD and large PSB) in front
// of the image data: the file header, the colour mode data, the image
// resources and the layer and mask information, and LoadPSD, which reads
// them and hands the image data section to the pixel decoder.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QImage>
#include <QList>
#include <QRgb>
#include <QString>

class QDataStream;

enum class PSDColorMode : quint16 {
    Bitmap = 0,
    Grayscale = 1,
    Indexed = 2,
    RGB = 3,
    CMYK = 4,
    Multichannel = 7,
    Duotone = 8,
    Lab = 9,
};

// The 26-byte file header; all zero until a header has been read.
struct PSDFileHeader {
    // option(Size) peeks a little more than the header itself.
    static constexpr int PeekSize = 28;

    quint32 signature = 0;
    quint16 version = 0;
    quint8 reserved[6] = {};
    quint16 channelCount = 0;
    quint32 height = 0;
    quint32 width = 0;
    quint16 depth = 0;
    PSDColorMode colorMode = PSDColorMode::Bitmap;

    bool isLargeDocument() const { return version == 2; }
};

QDataStream &operator>>(QDataStream &stream, PSDFileHeader &header);

// Signature, version, depth, colour mode, channel count and size within the
// format's limits; logs the first offending field.
bool headerIsValid(const PSDFileHeader &header);
// Valid, and decodable: Multichannel documents need at least 3 channels.
bool headerIsSupported(const PSDFileHeader &header);

struct PSDResourceBlock {
    QString name;
    QByteArray data;
};

enum PSDResourceId : quint16 {
    ResolutionInfo = 1005,
    IccProfile = 1039,
    TransparencyIndex = 1047,
    VersionInfo = 1057,
    XmpMetadata = 1060,
};

using PSDResourceMap = QHash<quint16, PSDResourceBlock>;

// What the pixel decoder needs from the sections in front of the image data.
struct PSDDocumentSections {
    QList<QRgb> palette;        // from a 768-byte colour mode data section
    QByteArray colorModeData;   // any other colour mode data (duotone options)
    PSDResourceMap resources;
    bool mergedAlpha = false;   // the merged image's extra channel is transparency
};

// Decodes the document behind `header` from `stream` (big-endian, just behind
// the header) into `image`; false, with a message, when it cannot.
bool LoadPSD(QDataStream &stream, const PSDFileHeader &header, QImage &image);

// Reads exactly `length` bytes into `bytes`. A length beyond what a
// random-access device still holds fails before anything is allocated; on a
// sequential device the buffer grows only as the bytes arrive.
bool readBytes(QDataStream &stream, quint64 length, QByteArray &bytes);
