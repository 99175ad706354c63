#pragma once

#include <QByteArray>
#include <QImage>
#include <QImageIOHandler>
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(LOG_PXRPLUGIN)

// The 512-byte header of a Pixar raster file, kept as read. Every field
// answers 0 unless the record holds a whole header with the right magic.
class PXRHeader
{
public:
    static constexpr int Size = 512;

    PXRHeader() = default;
    explicit PXRHeader(const QByteArray &bytes) : m_bytes(bytes) { }

    bool isValid() const;
    quint16 height() const { return field(416); }
    quint16 width() const { return field(418); }
    quint16 channelMask() const { return field(424); }
    quint16 sampleType() const { return field(426); }
    quint16 dataOffset() const { return field(428); }

    // RGB888 or Grayscale8 for 8-bit samples; Invalid otherwise.
    QImage::Format format() const;
    // Bytes of one stored row; 0 for an unsupported format.
    qint64 rowLength() const;

private:
    quint16 field(int offset) const;

    QByteArray m_bytes;
};

class PXRHandler : public QImageIOHandler
{
public:
    bool canRead() const override;
    bool read(QImage *image) override;

    QVariant option(ImageOption option) const override;
    bool supportsOption(ImageOption option) const override;

    static bool canRead(QIODevice *device);

private:
    bool skipToImageData();

    mutable PXRHeader m_header;
};
