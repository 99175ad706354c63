/*
 * Answers Qt's image plug-in queries for animated cursors: "ani" is offered for reading alone,
 * ANIHandler::canRead serves as probe, and create() builds the handler.
 */
#include "aniplugin.h"

#include "anihandler.h"
#include "pluginframe.h"

QImageIOPlugin::Capabilities ANIPlugin::capabilities(QIODevice *device,
                                                     const QByteArray &format) const
{
    return vexo::pluginCapabilities(device, format, { { "ani", CanRead } }, ANIHandler::canRead);
}

QImageIOHandler *ANIPlugin::create(QIODevice *device, const QByteArray &format) const
{
    return vexo::createHandler<ANIHandler>(device, format);
}
