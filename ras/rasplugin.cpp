/*
 * Offers the Sun raster reader to Qt under several format keys, with RASHandler::canRead as the
 * content probe.
 */
#include "rasplugin.h"

#include "pluginframe.h"
#include "rashandler.h"

QImageIOPlugin::Capabilities RASPlugin::capabilities(QIODevice *device,
                                                     const QByteArray &format) const
{
    // RASHandler does not override write(), so no key has CanWrite. The key does not choose the
    // depth: data opened as im8 with depth 24 in its header is decoded as 24-bit.
    return vexo::pluginCapabilities(device, format,
                                    { { "im1", CanRead },
                                      { "im8", CanRead },
                                      { "im24", CanRead },
                                      { "im32", CanRead },
                                      { "ras", CanRead },
                                      { "sun", CanRead } },
                                    RASHandler::canRead);
}

QImageIOHandler *RASPlugin::create(QIODevice *device, const QByteArray &format) const
{
    return vexo::createHandler<RASHandler>(device, format);
}
