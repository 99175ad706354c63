#pragma once

#include "pluginengine.h"

#include <QImageIOPlugin>

// The JPEG XL handler and libjxl live in the engine vexo_jxl_engine.so.
class QJpegXLPlugin : public QImageIOPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QImageIOHandlerFactoryInterface_iid FILE "jxl.json")

public:
    QJpegXLPlugin();

    Capabilities capabilities(QIODevice *device, const QByteArray &format) const override;
    QImageIOHandler *create(QIODevice *device,
                            const QByteArray &format = QByteArray()) const override;

private:
    vexo::PluginEngine m_engine;
};
