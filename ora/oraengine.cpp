// The OpenRaster engine: the merged-image handler and the ZIP archive layer over
// libzip, loaded by the OpenRaster plug-in when a document is first probed or read.
#include "orahandler.h"
#include "pluginengineentry.h"
#include "pluginframe.h"

int vexo_engine_capabilities(QIODevice *device, const QByteArray *format)
{
    return vexo::pluginCapabilities(
                   device, *format,
                   { { "ora", QImageIOPlugin::CanRead }, { "ORA", QImageIOPlugin::CanRead } },
                   OraHandler::canRead)
            .toInt();
}

QImageIOHandler *vexo_engine_create(QIODevice *device, const QByteArray *format)
{
    return vexo::createHandler<OraHandler>(device, *format);
}
