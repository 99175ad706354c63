#include "trvplugin.h"

#include "pluginframe.h"
#include "trvhandler.h"

QImageIOPlugin::Capabilities TrvPlugin::capabilities(QIODevice *device, const QByteArray &format) const
{
    return vexo::pluginCapabilities(device, format, {{"trv", CanRead}, {"TRV", CanRead}}, TrvHandler::canRead);
}

QImageIOHandler *TrvPlugin::create(QIODevice *device, const QByteArray &format) const
{
    return vexo::createHandler<TrvHandler>(device, format);
}
