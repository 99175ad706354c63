/*
 * Connects the Radiance reader to Qt's image plug-in interface, passing both queries to helpers
 * shared with other formats.
 */
#include "hdrplugin.h"

#include "hdrhandler.h"
#include "pluginframe.h"

QImageIOPlugin::Capabilities HDRPlugin::capabilities(QIODevice *device,
                                                     const QByteArray &format) const
{
    // CanRead alone, because HDRHandler has no write().
    return vexo::pluginCapabilities(device, format, { { "hdr", CanRead } }, HDRHandler::canRead);
}

QImageIOHandler *HDRPlugin::create(QIODevice *device, const QByteArray &format) const
{
    return vexo::createHandler<HDRHandler>(device, format);
}
