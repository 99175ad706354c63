#pragma once

#include "pluginengine.h"

#include <QImageIOPlugin>

// The Tarvo handler and libzip live in the engine vexo_trv_engine.so.
class TrvPlugin : public QImageIOPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QImageIOHandlerFactoryInterface_iid FILE "trv.json")

public:
    TrvPlugin();

    Capabilities capabilities(QIODevice *device, const QByteArray &format) const override;
    QImageIOHandler *create(QIODevice *device,
                            const QByteArray &format = QByteArray()) const override;

private:
    vexo::PluginEngine m_engine;
};
