/*
 * Offers PSDHandler to Qt's image plugin system under four format names, all for reading only, and
 * passes its canRead function to the shared capability check.
 */
#include "psdplugin.h"

#include "pluginframe.h"
#include "psdhandler.h"

QImageIOPlugin::Capabilities PSDPlugin::capabilities(QIODevice *device,
                                                     const QByteArray &format) const
{
    return vexo::pluginCapabilities(
            device, format,
            { { "psd", CanRead }, { "psb", CanRead }, { "pdd", CanRead }, { "psdt", CanRead } },
            PSDHandler::canRead);
}

QImageIOHandler *PSDPlugin::create(QIODevice *device, const QByteArray &format) const
{
    return vexo::createHandler<PSDHandler>(device, format);
}
