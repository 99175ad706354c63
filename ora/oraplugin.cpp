#include "oraplugin.h"

#include "pluginframe.h"
#include "orahandler.h"

QImageIOPlugin::Capabilities OraPlugin::capabilities(QIODevice *device, const QByteArray &format) const
{
    return vexo::pluginCapabilities(device, format, {{"ora", CanRead}, {"ORA", CanRead}}, OraHandler::canRead);
}

QImageIOHandler *OraPlugin::create(QIODevice *device, const QByteArray &format) const
{
    return vexo::createHandler<OraHandler>(device, format);
}
