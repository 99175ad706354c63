/*
 * Offers PCX reading and writing to Qt's image plugin system by handing PCXHandler to shared
 * helpers.
 */
#include "pcxplugin.h"

#include "pcxhandler.h"
#include "pluginframe.h"

QImageIOPlugin::Capabilities PCXPlugin::capabilities(QIODevice *device,
                                                     const QByteArray &format) const
{
    // The probe is the static canRead, since no handler exists at this point.
    return vexo::pluginCapabilities(device, format, { { "pcx", CanRead | CanWrite } },
                                    PCXHandler::canRead);
}

QImageIOHandler *PCXPlugin::create(QIODevice *device, const QByteArray &format) const
{
    return vexo::createHandler<PCXHandler>(device, format);
}
