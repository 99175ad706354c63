// The records that the document structure reader and the pixel decoder
// share (the file header, the sections in front of the image data), and the
// bounded byte reads both use.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QRgb>
#include <QString>

class QDataStream;
class QIODevice;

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
struct PSDFileHeader
{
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

struct PSDResourceBlock
{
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
struct PSDDocumentSections
{
    QList<QRgb> palette; // from a 768-byte colour mode data section
    QByteArray colorModeData; // any other colour mode data (duotone options)
    PSDResourceMap resources;
    bool mergedAlpha = false; // the merged image's extra channel is transparency
};

// Reads exactly `length` bytes into `bytes`. A length beyond what a
// random-access device still holds fails before anything is allocated; on a
// sequential device the buffer grows only as the bytes arrive.
bool readBytes(QDataStream &stream, quint64 length, QByteArray &bytes);

// Bytes a random-access device still holds; -1 for a sequential device.
qint64 bytesLeft(const QIODevice *device);

// Marks the stream as read past its end; false.
bool failStream(QDataStream &stream);
