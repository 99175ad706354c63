#pragma once

#include <QImageIOHandler>

// The 14-byte QOI file header. The initial values make it invalid until a
// header has been read.
struct QoiHeader
{
    quint32 magic = 0;
    quint32 width = 0;
    quint32 height = 0;
    quint8 channels = 0;
    quint8 colorspace = 2;
};

class QOIHandler : public QImageIOHandler
{
public:
    bool canRead() const override;
    bool read(QImage *image) override;
    bool write(const QImage &image) override;

    QVariant option(ImageOption option) const override;
    bool supportsOption(ImageOption option) const override;

    static bool canRead(QIODevice *device);

private:
    mutable QoiHeader m_header;
};
