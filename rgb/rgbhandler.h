#pragma once

#include <QImageIOHandler>

// SGI images. The handler keeps no state: every read() and write() runs a
// fresh SgiCodec on the device.
class RGBHandler : public QImageIOHandler
{
public:
    bool canRead() const override;
    bool read(QImage *image) override;
    bool write(const QImage &image) override;

    static bool canRead(QIODevice *device);
};
