/*
 * Reads Sun raster images; read() and option() share one cached header, whose zero defaults count
 * as not valid yet.
 */
#pragma once

#include <QImageIOHandler>

// The 32-byte Sun raster header: eight big-endian 32-bit values.
struct RasHeader
{
    quint32 magic = 0;
    quint32 width = 0;
    quint32 height = 0;
    quint32 depth = 0;
    quint32 length = 0;
    quint32 type = 0;
    quint32 colorMapType = 0;
    quint32 colorMapLength = 0;
};

class RASHandler : public QImageIOHandler
{
public:
    bool canRead() const override;
    bool read(QImage *image) override;

    QVariant option(ImageOption option) const override;
    bool supportsOption(ImageOption option) const override;

    static bool canRead(QIODevice *device);

private:
    // Mutable because the const option() fills it when it holds no valid header, within a
    // transaction it rolls back.
    mutable RasHeader m_header;
};
