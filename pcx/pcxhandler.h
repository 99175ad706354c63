#pragma once

#include <QImageIOHandler>

#include <array>

// The 128-byte little-endian PCX file header. The defaults are the parse of
// 128 zero bytes.
struct PcxHeader
{
    quint8 manufacturer = 0;
    quint8 version = 0;
    quint8 encoding = 0;
    quint8 bitsPerPixel = 0;
    quint16 xMin = 0;
    quint16 yMin = 0;
    quint16 xMax = 0;
    quint16 yMax = 0;
    quint16 horizontalDpi = 0;
    quint16 verticalDpi = 0;
    std::array<quint8, 48> colorMap{}; // 16 entries of red, green, blue
    quint8 reserved = 0;
    quint8 planes = 0;
    quint16 bytesPerLine = 0; // per plane
    quint16 paletteInfo = 0;
    quint16 horizontalScreenSize = 0;
    quint16 verticalScreenSize = 0;

    // Unsigned, so a maximum below its minimum gives a size no image can have.
    quint32 width() const { return quint32(xMax) - xMin + 1; }
    quint32 height() const { return quint32(yMax) - yMin + 1; }
    bool isRunLengthEncoded() const { return encoding == 1; }
};

// ZSoft PCX pictures. The handler keeps no state between calls.
class PCXHandler : public QImageIOHandler
{
public:
    bool canRead() const override;
    bool read(QImage *image) override;
    bool write(const QImage &image) override;

    static bool canRead(QIODevice *device);
};
