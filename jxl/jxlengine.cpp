// The JPEG XL engine: the handler and everything that needs libjxl, loaded
// by the JPEG XL plug-in when a picture is first probed, read or written.
#include "jxlhandler.h"
#include "pluginengineentry.h"
#include "pluginframe.h"

int vexo_engine_capabilities(QIODevice *device, const QByteArray *format)
{
    return vexo::pluginCapabilities(
                   device, *format,
                   { { "jxl", QImageIOPlugin::CanRead | QImageIOPlugin::CanWrite } },
                   QJpegXLHandler::canRead)
            .toInt();
}

QImageIOHandler *vexo_engine_create(QIODevice *device, const QByteArray *format)
{
    return vexo::createHandler<QJpegXLHandler>(device, *format);
}
