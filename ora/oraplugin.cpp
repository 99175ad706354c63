/*
 * Offers the keys ora and ORA for reading only and passes Qt's capability and handler requests on
 * to the engine member.
 */
#include "oraplugin.h"

OraPlugin::OraPlugin() : m_engine("ora", { { "ora", CanRead }, { "ORA", CanRead } }) { }

QImageIOPlugin::Capabilities OraPlugin::capabilities(QIODevice *device,
                                                     const QByteArray &format) const
{
    return m_engine.capabilities(device, format);
}

QImageIOHandler *OraPlugin::create(QIODevice *device, const QByteArray &format) const
{
    return m_engine.create(device, format);
}
