// The Tarvo engine: the merged-image handler and the ZIP archive layer over
// libzip, loaded by the Tarvo plug-in when a document is first probed or read.
#include "trvhandler.h"
#include "pluginengineentry.h"
#include "pluginframe.h"

int vexo_engine_capabilities(QIODevice *device, const QByteArray *format)
{
    return vexo::pluginCapabilities(
                   device, *format,
                   { { "trv", QImageIOPlugin::CanRead }, { "TRV", QImageIOPlugin::CanRead } },
                   TrvHandler::canRead)
            .toInt();
}

QImageIOHandler *vexo_engine_create(QIODevice *device, const QByteArray *format)
{
    return vexo::createHandler<TrvHandler>(device, *format);
}
