/*
 * Forwards Qt's capability queries and handler requests to one vexo::PluginEngine member, which
 * the constructor sets up for the formats avif and avifs, and holds no codec logic itself.
 */
#pragma once

#include "pluginengine.h"

#include <QImageIOPlugin>

// The AVIF handler and libavif live in the engine vexo_avif_engine.so.
class QAVIFPlugin : public QImageIOPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QImageIOHandlerFactoryInterface_iid FILE "avif.json")

public:
    QAVIFPlugin();

    Capabilities capabilities(QIODevice *device, const QByteArray &format) const override;
    QImageIOHandler *create(QIODevice *device,
                            const QByteArray &format = QByteArray()) const override;

private:
    vexo::PluginEngine m_engine;
};
