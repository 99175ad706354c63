/*
 * Offers PXRHandler to Qt's image plugin system under the single format name pxr, for reading
 * only, with its static canRead as the content probe.
 */
#include "pxrplugin.h"

#include "pxrhandler.h"
#include "pluginframe.h"

QImageIOPlugin::Capabilities PXRPlugin::capabilities(QIODevice *device,
                                                     const QByteArray &format) const
{
    return vexo::pluginCapabilities(device, format, { { "pxr", CanRead } }, PXRHandler::canRead);
}

QImageIOHandler *PXRPlugin::create(QIODevice *device, const QByteArray &format) const
{
    return vexo::createHandler<PXRHandler>(device, format);
}
