/*
 * Hands Qt's plug-in calls for the tga key to shared helpers, with TGAHandler::canRead as the
 * check on the device and TGAHandler as the handler created.
 */
#include "tgaplugin.h"

#include "pluginframe.h"
#include "tgahandler.h"

QImageIOPlugin::Capabilities TGAPlugin::capabilities(QIODevice *device,
                                                     const QByteArray &format) const
{
    return vexo::pluginCapabilities(device, format, { { "tga", CanRead | CanWrite } },
                                    TGAHandler::canRead);
}

QImageIOHandler *TGAPlugin::create(QIODevice *device, const QByteArray &format) const
{
    return vexo::createHandler<TGAHandler>(device, format);
}
