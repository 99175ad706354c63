/*
 * Declares the Qt image plug-in for OpenRaster, which Qt identifies by the interface id and
 * ora.json; both overrides work through the one engine member, so no format code is needed here.
 */
#pragma once

#include "pluginengine.h"

#include <QImageIOPlugin>

// The OpenRaster handler and libzip live in the engine vexo_ora_engine.so.
class OraPlugin : public QImageIOPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QImageIOHandlerFactoryInterface_iid FILE "ora.json")

public:
    OraPlugin();

    Capabilities capabilities(QIODevice *device, const QByteArray &format) const override;
    QImageIOHandler *create(QIODevice *device,
                            const QByteArray &format = QByteArray()) const override;

private:
    vexo::PluginEngine m_engine;
};
