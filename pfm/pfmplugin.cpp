/*
 * Offers portable float maps to Qt's image plugin system through PFMHandler and shared helpers.
 */
#include "pfmplugin.h"

#include "pfmhandler.h"
#include "pluginframe.h"

QImageIOPlugin::Capabilities PFMPlugin::capabilities(QIODevice *device,
                                                     const QByteArray &format) const
{
    // CanWrite is left out because PFMHandler does not override write().
    return vexo::pluginCapabilities(device, format, { { "pfm", CanRead } }, PFMHandler::canRead);
}

QImageIOHandler *PFMPlugin::create(QIODevice *device, const QByteArray &format) const
{
    return vexo::createHandler<PFMHandler>(device, format);
}
