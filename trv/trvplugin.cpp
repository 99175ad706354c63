/*
 * Forwards Qt's probe and create calls to m_engine, without touching the device or format itself.
 */
#include "trvplugin.h"

// These keys repeat the list in vexo_engine_capabilities(); change both together.
TrvPlugin::TrvPlugin() : m_engine("trv", { { "trv", CanRead }, { "TRV", CanRead } }) { }

QImageIOPlugin::Capabilities TrvPlugin::capabilities(QIODevice *device,
                                                     const QByteArray &format) const
{
    return m_engine.capabilities(device, format);
}

QImageIOHandler *TrvPlugin::create(QIODevice *device, const QByteArray &format) const
{
    return m_engine.create(device, format);
}
