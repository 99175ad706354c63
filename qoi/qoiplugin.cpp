/*
 * Connects the QOI reader and writer to Qt's image plugin lookup, with QOIHandler::canRead as the
 * probe for a device's content.
 */
#include "qoiplugin.h"

#include "pluginframe.h"
#include "qoihandler.h"

QImageIOPlugin::Capabilities QOIPlugin::capabilities(QIODevice *device,
                                                     const QByteArray &format) const
{
    // Both spellings of the key get the same capabilities.
    return vexo::pluginCapabilities(
            device, format, { { "qoi", CanRead | CanWrite }, { "QOI", CanRead | CanWrite } },
            QOIHandler::canRead);
}

QImageIOHandler *QOIPlugin::create(QIODevice *device, const QByteArray &format) const
{
    return vexo::createHandler<QOIHandler>(device, format);
}
