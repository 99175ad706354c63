/*
 * Connects XCFHandler to Qt's image plugin system: capabilities() offers reading of "xcf" and no
 * writing, and create() hands out the handler that decodes.
 */
#include "xcfplugin.h"

#include "pluginframe.h"
#include "xcfhandler.h"

QImageIOPlugin::Capabilities XCFPlugin::capabilities(QIODevice *device,
                                                     const QByteArray &format) const
{
    return vexo::pluginCapabilities(device, format, { { "xcf", CanRead } }, XCFHandler::canRead);
}

QImageIOHandler *XCFPlugin::create(QIODevice *device, const QByteArray &format) const
{
    return vexo::createHandler<XCFHandler>(device, format);
}
