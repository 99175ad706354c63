#pragma once

#include <QImageIOHandler>

// The 18-byte TGA file header, field by field as stored (little-endian).
struct TgaHeader
{
    quint8 idLength = 0;
    quint8 colorMapType = 0;
    quint8 imageType = 0;
    quint16 colorMapIndex = 0;
    quint16 colorMapLength = 0;
    quint8 colorMapDepth = 0;
    quint16 xOrigin = 0;
    quint16 yOrigin = 0;
    quint16 width = 0;
    quint16 height = 0;
    quint8 pixelSize = 0;
    quint8 flags = 0;
};

class TGAHandler : public QImageIOHandler
{
public:
    bool canRead() const override;
    bool read(QImage *image) override;
    bool write(const QImage &image) override;

    QVariant option(ImageOption option) const override;
    bool supportsOption(ImageOption option) const override;

    static bool canRead(QIODevice *device);

private:
    // Filled by read() and, peeking at the device, by option().
    mutable TgaHeader m_header;
};
