/*
 * Declares the Qt plugin for SGI images; the metadata from rgb.json is embedded for Qt's plugin
 * loader to read.
 */
#pragma once

#include <QImageIOPlugin>

class RGBPlugin : public QImageIOPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QImageIOHandlerFactoryInterface_iid FILE "rgb.json")

public:
    Capabilities capabilities(QIODevice *device, const QByteArray &format) const override;
    QImageIOHandler *create(QIODevice *device,
                            const QByteArray &format = QByteArray()) const override;
};
