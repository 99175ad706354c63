#include "jxlplugin.h"

#include "jxlhandler.h"
#include "pluginframe.h"

QImageIOPlugin::Capabilities QJpegXLPlugin::capabilities(QIODevice *device, const QByteArray &format) const
{
    return vexo::pluginCapabilities(device, format, {{"jxl", CanRead | CanWrite}}, QJpegXLHandler::canRead);
}

QImageIOHandler *QJpegXLPlugin::create(QIODevice *device, const QByteArray &format) const
{
    return vexo::createHandler<QJpegXLHandler>(device, format);
}
